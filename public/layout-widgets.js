// The layout page's widgets. Each draws itself from the page's caches (`view`) and returns its
// element, a redraw that updates it in place after a refresh, and a clean-up that stops whatever
// it started. A widget whose target is gone stays at its place as a dashed warning, so a broken
// page never looks empty.
import { vornUrl } from './base.js';
import { el } from './admin/dom.js';
import { recordText } from './admin/record-text.js';
import { attachCameraPlayer, cameraVideo } from './camera-player.js';
import { isAllowedLinkUrl } from './layout-model.js';
import {
  bindingSlot, callFn, effectiveCategoryIcon, primaryInstanceId, resolveMeshOnLevel, slotCallParams, UNKNOWN_CATEGORY_ICON,
} from './roles.js';

const nothing = () => {};
const simple = (node) => ({ node, redraw: nothing, cleanup: nothing });
const textOr = (value, fallback) => (typeof value === 'string' ? value : fallback);

// A name that may be cut where the widget is short: the title holds it whole.
const nameLine = (text) => el('div', { class: 'lw-name', title: text }, text);

function missing(reason) {
  return simple(el('div', { class: 'lw lw-missing' }, `⚠ ${reason}`));
}

// A tap that does something, reachable by keyboard too. Not a <button>: a slot widget holds its own
// level slider, and a control inside a button gets no events of its own in some browsers.
function tappable(className, onTap, ...children) {
  const node = el('div', { class: `lw lw-tap ${className}`, role: 'button', tabindex: 0, onclick: onTap }, ...children);
  node.addEventListener('keydown', (e) => {
    if (e.target !== node || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    onTap();
  });
  return node;
}

function slotWidget(widget, view) {
  const binding = { cat: widget.cat, id: widget.slotId };
  const slot = bindingSlot(view.doc, binding);
  if (!slot) return missing('Widget binding missing');
  const glyph = effectiveCategoryIcon(view.doc.customCategories)[widget.cat] ?? UNKNOWN_CATEGORY_ICON;
  const showsLevel = Boolean(slot.levelFn) && widget.showLevel !== false;
  const icon = el('span', { class: 'lw-icon' });
  const sub = el('div', { class: 'lw-sub' });
  const slider = showsLevel ? el('input', { type: 'range', class: 'lw-level', min: 0, max: 100, step: 1 }) : null;
  let on = false;

  const toggle = async () => {
    if (!slot.onFn && !slot.offFn) return;
    try {
      await callFn(on ? slot.offFn : slot.onFn, slot, view.api.callAction, view.api.runMacro);
    } catch (err) {
      console.error('slot call failed', err);
    }
    view.refresh();
  };
  const node = tappable('lw-slot', toggle, icon, el('div', { class: 'lw-name' }, recordText(slot.name)), sub, slider);
  if (slider) {
    // The slider is its own control: moving or clicking it never toggles the widget.
    for (const type of ['click', 'pointerdown', 'keydown']) slider.addEventListener(type, (e) => e.stopPropagation());
    slider.addEventListener('change', async () => {
      const fn = slot.levelFn;
      try {
        const key = await view.levelKeys.keyFor(fn.instanceId, fn.actionId);
        await view.api.callAction(fn.instanceId, fn.actionId, slotCallParams(slot, { [key]: Number(slider.value) }));
      } catch (err) {
        console.error('level call failed', err);
      }
      view.refresh();
    });
  }

  function redraw() {
    const reading = resolveMeshOnLevel(view.doc, view.states, binding);
    on = reading.on;
    const level = Number(reading.level) || 0;
    node.classList.toggle('on', on);
    const instance = primaryInstanceId(slot);
    node.classList.toggle('lw-stopped', instance !== undefined && view.running[instance] === false);
    const image = on ? slot.imageOn : slot.imageOff;
    if (typeof image === 'string' && image) {
      const src = vornUrl(image);
      if (icon.firstElementChild?.getAttribute('src') !== src) {
        icon.replaceChildren(el('img', { class: 'lw-custom-icon', src, alt: '' }));
      }
    } else if (icon.textContent !== glyph || icon.firstElementChild) {
      icon.replaceChildren(glyph);
    }
    sub.textContent = !on ? 'Off' : showsLevel ? `On · ${level}%` : 'On';
    if (slider && document.activeElement !== slider) slider.value = String(level);
  }
  redraw();
  return { node, redraw, cleanup: nothing };
}

function cameraWidget(widget, view) {
  const camera = view.cameras.find((c) => c?.id === widget.cameraId);
  if (!camera) return missing('Camera missing');
  const video = cameraVideo('lw-video');
  const node = el('div', { class: 'lw lw-camera' }, el('div', { class: 'lw-name' }, `📷 ${recordText(camera.name)}`), video);
  // The player starts once the element is in the page, so it can tell when it leaves it.
  let player = null;
  return {
    node,
    redraw: () => { if (!player && node.isConnected) player = attachCameraPlayer(video, recordText(camera.rtspUrl)); },
    cleanup: () => player?.stop(),
  };
}

function macroWidget(widget, view) {
  const macro = view.macros.find((m) => m?.id === widget.macroId);
  if (!macro) return missing('Macro missing');
  const run = () => view.api.runMacro(widget.macroId).catch((err) => console.error('macro run failed', err));
  return simple(tappable('lw-macro', run, el('span', { class: 'lw-icon' }, '▶️'), nameLine(recordText(macro.name))));
}

function pageLinkWidget(widget, view) {
  return simple(tappable('lw-pagelink', () => view.goToPage(widget.targetPageId), el('span', { class: 'lw-icon' }, '🔗'),
    nameLine(textOr(widget.label, 'Link'))));
}

// A stored file may be old or hand-edited: an address the Layout tab would refuse is never opened.
function appUrlWidget(widget) {
  if (!isAllowedLinkUrl(widget.url)) return missing('Link address not allowed');
  const url = vornUrl(widget.url.trim());
  const open = () => {
    if (widget.openInNewTab === true) window.open(url, '_blank', 'noopener');
    else location.assign(url);
  };
  return simple(tappable('lw-appurl', open, el('span', { class: 'lw-icon' }, '🌐'), nameLine(textOr(widget.label, 'Link'))));
}

function webObjectWidget(widget) {
  const empty = widget.url == null || widget.url === '';
  if (!empty && !isAllowedLinkUrl(widget.url)) return missing('Web address not allowed');
  const src = empty ? 'about:blank' : vornUrl(widget.url.trim());
  return simple(el('div', { class: 'lw lw-web' }, el('iframe', { class: 'lw-frame', src, title: textOr(widget.label, 'Web Object') })));
}

function labelWidget(widget) {
  const text = recordText(widget.text);
  return simple(el('div', { class: 'lw lw-label', title: text }, el('span', { class: 'lw-text' }, text)));
}

function varDisplayWidget(widget, view) {
  const value = el('div', { class: 'lw-value' });
  const node = el('div', { class: 'lw lw-var' }, el('div', { class: 'lw-name' }, textOr(widget.label, 'Value')), value);
  const key = widget.stateSuffix ? `${widget.stateId}#${widget.stateSuffix}` : widget.stateId;
  function redraw() {
    const state = view.states[widget.instanceId];
    const has = state && typeof state === 'object' && Object.hasOwn(state, key);
    value.textContent = has && state[key] !== undefined && state[key] !== null ? recordText(state[key]) : '—';
  }
  redraw();
  return { node, redraw, cleanup: nothing };
}

const DRAWERS = {
  slot: slotWidget,
  camera: cameraWidget,
  macro: macroWidget,
  pageLink: pageLinkWidget,
  appUrl: appUrlWidget,
  webObject: webObjectWidget,
  label: labelWidget,
  varDisplay: varDisplayWidget,
};

export function drawWidget(widget, view) {
  const draw = Object.hasOwn(DRAWERS, widget?.type) ? DRAWERS[widget.type] : null;
  return draw ? draw(widget, view) : missing('Unknown widget type');
}
