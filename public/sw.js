// The service worker: shows the Web Push notifications the server sends for calls and messages,
// and brings the live page forward when one is tapped. Nothing else: no caching.
// Addresses are taken under the registration's scope, so the worker works under a path prefix.
const ICON = 'vornchat-icon.png';
const CALL_VIBRATION = [500, 200, 500, 200, 500, 200, 500];
const MESSAGE_VIBRATION = [200, 100, 200];

const underScope = (path) => new URL(path, self.registration.scope).href;

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

// The push's JSON over the defaults; a payload that is not a JSON object leaves the defaults.
function readPayload(data) {
  const payload = { title: 'Chat', body: '', data: {} };
  try {
    const parsed = data.json();
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) Object.assign(payload, parsed);
  } catch {
    // not JSON
  }
  return payload;
}

const text = (value, fallback = '') => (typeof value === 'string' ? value : fallback);

self.addEventListener('push', (event) => {
  if (!event.data) return;
  const payload = readPayload(event.data);
  const data = payload.data && typeof payload.data === 'object' ? payload.data : {};
  const isCall = data.type === 'call';
  // One tag per call and per sender: a new push replaces the old notification and rings again.
  const tag = isCall ? 'vorn-comm-call' : `vorn-comm-${text(data.type, 'message') || 'message'}-${text(data.from)}`;
  event.waitUntil(self.registration.showNotification(text(payload.title, 'Chat'), {
    body: text(payload.body),
    icon: underScope(text(payload.icon) || ICON),
    badge: underScope(ICON),
    vibrate: isCall ? CALL_VIBRATION : MESSAGE_VIBRATION,
    tag,
    renotify: true,
    requireInteraction: isCall,
    data,
  }));
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil((async () => {
    const scope = self.registration.scope;
    const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    const page = windows.find((w) => w.url.startsWith(scope));
    if (page) {
      page.postMessage({ type: 'openComm' });
      await page.focus().catch(() => {});
      return;
    }
    await self.clients.openWindow(underScope('client?openComm=1'));
  })());
});
