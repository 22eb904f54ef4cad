// The live page's two kinds of card. A card is made once per shown slot and then only updated in
// place (a rebuilt card would cut a drag off), and it touches the DOM only where something changed,
// so a refresh of a few hundred cards stays well inside a frame.
import { el } from './admin/dom.js';
import { vornUrl } from './base.js';
import { createHold, HOLD_MS } from './live-hold.js';
import { createLevelSender } from './live-level-sender.js';
import { ringReading, plainReading, slotRunning } from './live-reading.js';
import {
  RING_BOX, RING_CENTRE, trackPath, valuePath, thumbPoint, pointerAngle, angleToLevel, isDrag,
} from './live-ring-geometry.js';

const SVG = 'http://www.w3.org/2000/svg';
// A level call waits for the card's previous one to be answered, so the device takes the values in
// the order they were dragged (the release could otherwise overtake the last trickled value), but
// never longer than this for a call that hangs.
const LEVEL_ORDER_WAIT_MS = 2000;
const NO_VALUE = '—';

function svg(tag, attrs) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// Writes a property or attribute only when its value changes.
function painter() {
  const last = new Map();
  return function paint(key, value, write) {
    if (last.get(key) === value) return;
    last.set(key, value);
    write(value);
  };
}

const imageFor = (slot, on) => {
  const url = on ? slot.imageOn : slot.imageOff;
  return typeof url === 'string' && url ? vornUrl(url) : '';
};

// Common parts under the picture: value, name, offline badge.
function cardFoot() {
  const value = el('div', { class: 'live-card-value' });
  const name = el('div', { class: 'live-card-name' });
  const badge = el('span', { class: 'live-badge-offline' });
  return { value, name, badge };
}

// `page` gives: texts(), running (id -> bool), states (id -> map), glyphFor(category),
// toggle(slot, turnOn, onDone), sendLevel(slot, value), scheduleRefresh().
export function createRingCard(key, page) {
  const track = svg('path', { class: 'live-ring-track', d: trackPath() });
  const arc = svg('path', { class: 'live-ring-value' });
  const thumb = svg('circle', { class: 'live-ring-thumb', r: 9 });
  const glyph = svg('text', { class: 'live-ring-glyph', x: RING_CENTRE, y: 88, 'text-anchor': 'middle' });
  const image = svg('image', { class: 'live-ring-image', x: 50, y: 50, width: 60, height: 60 });
  const ring = svg('svg', { class: 'live-ring', viewBox: `0 0 ${RING_BOX} ${RING_BOX}` });
  ring.append(track, arc, thumb, glyph, image);
  const foot = cardFoot();
  const root = el('div', { class: 'live-card live-ring-card' }, ring, foot.value, foot.name, foot.badge);
  const paint = painter();
  const hold = createHold();
  let slot = null;
  let category = '';
  let shown = { value: 0, on: false };
  let drag = null; // { x, y, dragging, value, sender }
  let holdEnd = null;
  let lastLevelCall = Promise.resolve();

  function sendLevelInOrder(target, value) {
    const previous = lastLevelCall;
    const waited = new Promise((resolve) => {
      const limit = setTimeout(resolve, LEVEL_ORDER_WAIT_MS);
      previous.then(() => { clearTimeout(limit); resolve(); });
    });
    lastLevelCall = waited.then(() => page.sendLevel(target, value));
  }

  function draw(view, running) {
    const texts = page.texts();
    shown = view;
    paint('value', view.value, (v) => {
      arc.setAttribute('d', valuePath(v));
      const p = thumbPoint(v);
      thumb.setAttribute('cx', p.x.toFixed(2));
      thumb.setAttribute('cy', p.y.toFixed(2));
      root.dataset.value = String(v);
    });
    paint('on', view.on, (on) => {
      root.classList.toggle('is-on', on);
      root.dataset.on = String(on);
    });
    paint('text', view.on ? String(view.value) : NO_VALUE, (t) => { foot.value.textContent = t; });
    const img = imageFor(slot, view.on);
    paint('image', img, (url) => {
      image.setAttribute('href', url);
      image.style.display = url ? '' : 'none';
      glyph.style.display = url ? 'none' : '';
    });
    paint('glyph', page.glyphFor(category), (g) => { glyph.textContent = g; });
    paint('opacity', view.on ? Math.max(0.35, view.value / 100) : 0.25, (o) => { glyph.setAttribute('opacity', o); });
    paint('name', String(slot.name ?? ''), (n) => { foot.name.textContent = n; });
    paint('running', running, (r) => { root.classList.toggle('is-offline', !r); foot.badge.hidden = r; });
    paint('offlineText', texts.offline, (t) => { foot.badge.textContent = t; });
  }

  function update(nextSlot, nextCategory) {
    slot = nextSlot;
    category = nextCategory;
    paint('slotId', String(slot.id ?? ''), (id) => { root.dataset.slotId = id; });
    if (drag?.dragging) return; // nothing else changes under a finger
    draw(hold.view(ringReading(slot, page.states)), slotRunning(slot, page.running));
  }

  function levelAt(e) {
    const box = ring.getBoundingClientRect();
    return angleToLevel(pointerAngle(e.clientX - (box.left + box.width / 2), e.clientY - (box.top + box.height / 2)));
  }

  // Paints a target at once and holds it; when the hold runs out the card shows the reading
  // again by itself (a failed call must not leave the target up until the next refresh).
  function holdAndDraw(value, on) {
    hold.set(value, on);
    draw({ value, on }, slotRunning(slot, page.running));
    clearTimeout(holdEnd);
    holdEnd = setTimeout(() => { if (slot) update(slot, category); }, HOLD_MS + 50);
  }
  const setByPointer = (value) => holdAndDraw(value, value > 0);

  ring.addEventListener('pointerdown', (e) => {
    if (!slot || (e.pointerType === 'mouse' && e.button !== 0)) return;
    ring.setPointerCapture(e.pointerId);
    const sent = slot;
    drag = { x: e.clientX, y: e.clientY, dragging: false, value: null,
      sender: createLevelSender((value) => sendLevelInOrder(sent, value)) };
  });
  ring.addEventListener('pointermove', (e) => {
    if (!drag) return;
    if (!drag.dragging && !isDrag(e.clientX - drag.x, e.clientY - drag.y)) return;
    drag.dragging = true;
    root.classList.add('is-dragging');
    const value = levelAt(e);
    if (value === drag.value) return;
    drag.value = value;
    setByPointer(value);
    drag.sender.update(value);
  });
  function release(e, cancelled) {
    if (!drag) return;
    const { dragging, sender } = drag;
    drag = null;
    root.classList.remove('is-dragging');
    if (dragging) {
      const value = cancelled ? shown.value : levelAt(e);
      setByPointer(value);
      sender.finish(value);
      return;
    }
    if (cancelled || !(slot.onFn || slot.offFn)) return;
    const turnOn = !shown.on;
    holdAndDraw(turnOn ? 100 : 0, turnOn);
    page.toggle(slot, turnOn);
  }
  ring.addEventListener('pointerup', (e) => release(e, false));
  ring.addEventListener('pointercancel', (e) => release(e, true));

  return { kind: 'ring', key, el: root, update, get dragging() { return Boolean(drag?.dragging); } };
}

export function createPlainCard(key, page) {
  const glyph = el('div', { class: 'live-plain-glyph' });
  const image = el('img', { class: 'live-plain-image', alt: '', width: 36, height: 36 });
  const foot = cardFoot();
  const button = el('button', { class: 'live-plain-button', type: 'button' });
  const root = el('div', { class: 'live-card live-plain-card' },
    el('div', { class: 'live-plain-picture' }, glyph, image), foot.value, foot.name, foot.badge, button);
  const paint = painter();
  let slot = null;
  let on = false;

  function update(nextSlot, category) {
    slot = nextSlot;
    const texts = page.texts();
    const reading = plainReading(slot, page.states);
    const running = slotRunning(slot, page.running);
    on = reading.on;
    paint('slotId', String(slot.id ?? ''), (id) => { root.dataset.slotId = id; });
    paint('on', on, (v) => { root.classList.toggle('is-on', v); root.dataset.on = String(v); });
    paint('value', reading.hasOnEntry ? (on ? texts.on : texts.off) : NO_VALUE, (t) => { foot.value.textContent = t; });
    const img = imageFor(slot, on);
    paint('image', img, (url) => {
      if (url) image.src = url;
      else image.removeAttribute('src');
      image.style.display = url ? '' : 'none';
      glyph.style.display = url ? 'none' : '';
    });
    paint('glyph', page.glyphFor(category), (g) => { glyph.textContent = g; });
    paint('name', String(slot.name ?? ''), (n) => { foot.name.textContent = n; });
    paint('running', running, (r) => { root.classList.toggle('is-offline', !r); foot.badge.hidden = r; });
    paint('offlineText', texts.offline, (t) => { foot.badge.textContent = t; });
    paint('button', slot.onFn || slot.offFn ? (on ? texts.turnOff : texts.turnOn) : '', (t) => { button.textContent = t; });
    paint('buttonHidden', !(slot.onFn || slot.offFn) || !running, (h) => { button.hidden = h; });
  }

  button.addEventListener('click', () => {
    if (slot) page.toggle(slot, !on);
  });

  return { kind: 'plain', key, el: root, update, dragging: false };
}
