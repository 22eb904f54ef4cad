// Where this page lives. BASE is the page's folder path: empty at a host's root, "/prefix" when a
// reverse proxy serves the site under a path. Every request a page makes is BASE followed by a path
// from the server's root, so the pages work in both places.
export const BASE = location.pathname.replace(/\/[^/]*$/, '');

// A stored URL as this page reaches it: one from the server's root ("/models/x.glb") gets BASE in
// front; full URLs, protocol-relative ones ("//host/x"), relative ones and non-texts stay as they are.
export function vornUrl(url) {
  if (typeof url === 'string' && url.startsWith('/') && !url.startsWith('//')) return BASE + url;
  return url;
}

// Page shell: no two-finger zoom on iOS (the other zoom rules live in style.css and the viewport).
document.addEventListener('gesturestart', (e) => e.preventDefault());
