// The layout grid's arithmetic and rules, shared by the layout page and the admin Layout tab, apart
// from any page so they can be checked without one: cells under a pointer, where a dropped or
// resized widget may sit, stacking order, and which link addresses a widget may carry.

export const GRID_COLUMNS = 12;
export const ROW_PX = 60;

const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));

// A stored number as a whole cell count; hand-edited files may hold texts or nothing.
function whole(value, fallback) {
  const n = Math.round(Number(value));
  return Number.isFinite(n) ? n : fallback;
}

// The cell under a pointer on a canvas of `width` pixels whose top-left corner is at (left, top).
export function cellAt(pointerX, pointerY, { left, top, width }) {
  const column = width > 0 ? clamp(Math.floor((pointerX - left) / (width / GRID_COLUMNS)), 0, GRID_COLUMNS - 1) : 0;
  const row = Math.max(0, Math.floor((pointerY - top) / ROW_PX));
  return { column, row };
}

// Where a widget `w` columns wide lands when dropped on a cell: it never sticks out on the right.
export function dropPosition(cell, w) {
  return { x: clamp(cell.column, 0, GRID_COLUMNS - clamp(whole(w, 1), 1, GRID_COLUMNS)), y: Math.max(0, cell.row) };
}

// The size while the resize handle has moved (dx, dy) pixels: whole columns and rows, never wider
// than the columns right of x, never less than one cell.
export function resizedSize(start, dx, dy, columnWidth) {
  const x = clamp(whole(start.x, 0), 0, GRID_COLUMNS - 1);
  const w = whole(start.w, 1) + Math.round(dx / columnWidth);
  const h = whole(start.h, 1) + Math.round(dy / ROW_PX);
  return { w: clamp(Number.isFinite(w) ? w : 1, 1, GRID_COLUMNS - x), h: Math.max(1, Number.isFinite(h) ? h : 1) };
}

// A stored widget's cells as drawn: a hand-edited file may put it partly off the grid.
export function placedCells(widget) {
  const x = clamp(whole(widget?.x, 0), 0, GRID_COLUMNS - 1);
  const y = Math.max(0, whole(widget?.y, 0));
  const w = clamp(whole(widget?.w, 2) || 2, 1, GRID_COLUMNS - x);
  const h = Math.max(1, whole(widget?.h, 2) || 2);
  return { x, y, w, h };
}

// The stacking order, or nothing when the widget has none it could use.
export function stackOrder(widget) {
  const z = Number(widget?.z);
  return widget?.z != null && widget.z !== '' && Number.isFinite(z) ? z : undefined;
}

// "Bring to front": one above the highest, counting 0; "Send to back": one below the lowest, counting 0.
export function frontZ(widgets) {
  return Math.max(0, ...widgets.map(stackOrder).filter((z) => z !== undefined)) + 1;
}
export function backZ(widgets) {
  return Math.min(0, ...widgets.map(stackOrder).filter((z) => z !== undefined)) - 1;
}

// Rows the editor's canvas shows: every widget, and room below to drop more.
export function canvasRows(widgets, spare = 4, least = 8) {
  const bottom = Math.max(0, ...widgets.map((w) => { const c = placedCells(w); return c.y + c.h; }));
  return Math.max(least, bottom + spare);
}

// Link and embedded-page widgets take http:, https: and relative addresses only: any other scheme
// ("javascript:", "data:", "file:") could run script in this page or reach what it shouldn't. The
// scheme is read the way a browser reads it: tabs and newlines anywhere, and control characters and
// spaces around the address, are dropped first.
const SCHEME = /^([a-zA-Z][a-zA-Z0-9+.-]*):/;
export function isAllowedLinkUrl(url) {
  if (typeof url !== 'string') return false;
  // eslint-disable-next-line no-control-regex
  const cleaned = url.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');
  const scheme = SCHEME.exec(cleaned)?.[1].toLowerCase();
  return scheme === undefined || scheme === 'http' || scheme === 'https';
}
// Why the server will not keep a widget as it stands, or nothing: it drops a Variable Display that
// names no instance or no state, so one that was just placed lives only in this tab until then.
export function notSavedReason(widget) {
  if (widget?.type !== 'varDisplay') return undefined;
  const named = (value) => typeof value === 'string' && value !== '';
  if (named(widget.instanceId) && named(widget.stateId)) return undefined;
  return 'Not saved yet: a Variable Display is kept once it shows a state - choose an instance and a state. Until then a reload loses it.';
}

export const LINK_URL_REFUSED = 'Only http:, https: or relative addresses can be used here - the address was not saved.';

// 8 random hexadecimal digits: the id of a new page or widget.
export function shortRandomId() {
  const values = crypto.getRandomValues(new Uint8Array(4));
  return Array.from(values, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Which page a layout page shows: the asked-for one, else the current one, else the stored one,
// else the first; each only while such a page exists.
export function choosePage(pages, ...candidates) {
  const ids = pages.map((p) => p?.id);
  for (const id of candidates) if (id != null && ids.includes(id)) return id;
  return pages.length ? pages[0]?.id : undefined;
}
