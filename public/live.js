// The household's page: a sidebar of categories, one card per dashboard slot that shows and
// switches its device, an optional 3D view of the home, voice commands and the chat panel.
// The 3D and chat panels are separate modules loaded on demand; the page works without them.
import * as api from './api.js';
import {
  CATEGORY_ORDER, bindingSlot, callFn, effectiveCategoryIcon, resolveMeshOnLevel, slotCallParams, UNKNOWN_CATEGORY_ICON,
} from './roles.js';
import { connectWS, startRefreshRhythm } from './live-socket.js';
import { createLevelKeys } from './level-keys.js';
import { el } from './admin/dom.js';
import { TEXTS, langOf, categoryLabel } from './live-text.js';
import { shownSlots, sidebarCategories, allSlots } from './live-categories.js';
import { createRingCard, createPlainCard } from './live-cards.js';
import { planVoiceCommand, voiceAnswer, feedbackLine } from './live-voice.js';
import { createVoiceButton } from './live-voice-button.js';
import { toggleFeedback, speak } from './live-feedback.js';
import * as settings from './live-settings.js';

const REFRESH_EVERY_MS = 10000;
const VOICE_FEEDBACK_MS = 4000;

const params = new URLSearchParams(location.search);
const commOnly = params.get('openComm') === '1';
const $ = (id) => document.getElementById(id);

const emptyBindings = () => Object.fromEntries([...CATEGORY_ORDER.map((id) => [id, []]), ['customCategories', []]]);
const isObject = (v) => v != null && typeof v === 'object' && !Array.isArray(v);

let lang = langOf(navigator.language);
let bindings = emptyBindings();
let active = 'all';
let size = settings.storedSize();
let theme = settings.storedTheme();
let sound = settings.storedSound();
let connected = false;
let panel3d = null;
let comm = null;
let scheduleRefresh = () => {};
let sidebarDrawn = '';
const cards = new Map(); // key -> card, in the order they were made

const texts = () => TEXTS[lang];
// Whether the 3D panel has a scene with a model (a flag or a function, either is taken).
function has3dScene() {
  try {
    const has = panel3d?.hasScenes;
    return Boolean(typeof has === 'function' ? has.call(panel3d) : has);
  } catch (err) {
    console.warn('3D panel failed', err);
    return false;
  }
}

// What every card reads and calls.
const page = {
  running: Object.create(null),
  states: Object.create(null),
  icons: effectiveCategoryIcon([]),  // made once per render, not once per card
  texts,
  glyphFor: (category) => page.icons[category] ?? UNKNOWN_CATEGORY_ICON,
  toggle,
  // Settles when the server has answered (never rejects). The level goes under its action's own key.
  async sendLevel(slot, value) {
    const fn = slot.levelFn;
    if (!fn) return;
    const key = await levelKeys.keyFor(fn.instanceId, fn.actionId);
    await api.callAction(fn.instanceId, fn.actionId, slotCallParams(slot, { [key]: value }))
      .then(logFailure('level'), logFailure('level'));
  },
};
const levelKeys = createLevelKeys(api.getManifest);

function logFailure(what) {
  return (answer) => {
    if (answer instanceof Error) console.error(`${what} failed:`, answer.message);
    else if (isObject(answer) && answer.error) console.error(`${what} failed:`, answer.error);
  };
}

// Runs the slot's On or Off, with the sound that says which, then looks again soon.
async function toggle(slot, turnOn) {
  const fn = turnOn ? slot.onFn : slot.offFn;
  if (!fn) return;
  toggleFeedback(sound, turnOn, texts().spokenSwitch(String(slot.name ?? ''), turnOn), texts().speechLang);
  try {
    logFailure('action')(await callFn(fn, slot, api.callAction, api.runMacro));
  } catch (err) {
    logFailure('action')(err);
  }
  scheduleRefresh();
}

// ---- refresh: running flags and states, then the cards in place

async function readInstances() {
  const list = await api.listInstances();
  if (!Array.isArray(list)) return;
  // Instance ids may be any word, "__proto__" too: maps without a prototype.
  const running = Object.create(null);
  const states = Object.create(null);
  await Promise.all(list.map(async (row) => {
    if (!isObject(row) || typeof row.id !== 'string') return;
    running[row.id] = row.running === true;
    try {
      const state = await api.getState(row.id);
      states[row.id] = isObject(state) && !('error' in state) ? state : {};
    } catch (err) {
      states[row.id] = page.states[row.id] ?? {}; // keep what was shown
      console.warn('state of', row.id, err.message);
    }
  }));
  page.running = running;
  page.states = states;
  levelKeys.track(list);
}

async function refresh() {
  const started = performance.now();
  await readInstances();
  const fetched = performance.now();
  render();
  const done = performance.now();
  // For a watching benchmark (a PerformanceObserver): the DOM work alone, and the whole round.
  // Cleared at once so a page left open for weeks keeps no timeline.
  performance.measure('vorn-live-render', { start: fetched, end: done });
  performance.measure('vorn-live-refresh', { start: started, end: done });
  performance.clearMeasures('vorn-live-render');
  performance.clearMeasures('vorn-live-refresh');
  try {
    panel3d?.refresh();
  } catch (err) {
    console.warn('3D refresh failed', err);
  }
}

function render() {
  const grid = $('liveGrid');
  page.icons = effectiveCategoryIcon(bindings.customCategories);
  const met = new Set();
  for (const { key, category, slot } of shownSlots(bindings)) {
    met.add(key);
    const kind = slot.levelFn ? 'ring' : 'plain';
    let card = cards.get(key);
    if (card && card.kind !== kind && !card.dragging) {
      card.el.remove();
      card = null;
    }
    if (!card) {
      card = kind === 'ring' ? createRingCard(key, page) : createPlainCard(key, page);
      cards.set(key, card);
      grid.append(card.el);
    }
    card.category = category;
    card.update(slot, category);
  }
  for (const [key, card] of cards) {
    if (met.has(key)) continue;
    card.el.remove();
    cards.delete(key);
  }
  drawSidebar();
  applyCategory(false);
}

// ---- sidebar and the active category

function drawSidebar() {
  const custom = bindings.customCategories;
  const icons = effectiveCategoryIcon(custom);
  const has3d = has3dScene();
  if (active === '3d' && !has3d) active = 'all'; // the last model went away
  const items = [{ id: 'all', glyph: '☰', label: texts().all }];
  for (const id of sidebarCategories(bindings)) items.push({ id, glyph: icons[id] ?? UNKNOWN_CATEGORY_ICON, label: categoryLabel(id, custom, lang) });
  if (has3d) items.push({ id: '3d', glyph: '🏠', label: '3D' });
  const drawn = JSON.stringify([active, items]);
  if (drawn === sidebarDrawn) return;
  sidebarDrawn = drawn;
  $('liveSidebar').replaceChildren(...items.map((item) => el('button', {
    type: 'button',
    class: `live-side-item${item.id === active ? ' is-active' : ''}`,
    dataset: { category: item.id },
    onclick: () => setActive(item.id),
  }, el('span', { class: 'live-side-glyph' }, item.glyph), el('span', { class: 'live-side-label' }, item.label))));
}

function setActive(id) {
  active = id;
  drawSidebar();
  applyCategory(true);
}

// `opening`: the user (or the page's start) chose the category now, so the 3D panel is asked to show.
function applyCategory(opening) {
  const in3d = active === '3d';
  if (in3d && opening) {
    let shown = false;
    try {
      shown = Boolean(panel3d?.show());
    } catch (err) {
      console.warn('3D panel failed', err);
    }
    if (!shown) {
      setActive('all');
      return;
    }
  }
  $('liveGrid').hidden = in3d;
  $('live3d').hidden = !in3d;
  let visible = 0;
  for (const card of cards.values()) {
    const show = !in3d && (active === 'all' || card.category === active);
    if (card.el.hidden === show) card.el.hidden = !show;
    if (show) visible += 1;
  }
  const empty = $('liveEmpty');
  empty.hidden = in3d || visible > 0;
  if (empty.textContent !== texts().empty) empty.textContent = texts().empty;
}

// ---- top bar

function drawTopBar() {
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.dataset.size = size;
  root.style.setProperty('--live-card-min', `${settings.SIZE_MIN_WIDTH[size]}px`);
  $('liveSize').textContent = settings.sizeLabel(size);
  $('liveTheme').textContent = settings.themeIcon(theme);
  $('liveSound').textContent = settings.soundIcon(sound);
  $('liveLang').textContent = lang === 'zh' ? '中' : 'EN';
  root.lang = lang === 'zh' ? 'zh-CN' : 'en';
  const conn = $('liveConn');
  conn.classList.toggle('is-connected', connected);
  conn.querySelector('.live-conn-label').textContent = connected ? texts().connected : texts().connecting;
}

function wireTopBar() {
  $('liveSize').addEventListener('click', () => {
    size = settings.nextSize(size);
    settings.saveSize(size);
    drawTopBar();
  });
  $('liveTheme').addEventListener('click', () => {
    theme = theme === 'dark' ? 'light' : 'dark';
    settings.saveTheme(theme);
    drawTopBar();
  });
  $('liveSound').addEventListener('click', () => {
    sound = settings.nextSound(sound);
    settings.saveSound(sound);
    drawTopBar();
  });
  $('liveLang').addEventListener('click', () => {
    lang = lang === 'zh' ? 'en' : 'zh';
    drawTopBar();
    render();
    voice.setTitle(texts());
    try {
      comm?.refreshLangText();
    } catch (err) {
      console.warn('chat panel texts', err);
    }
  });
}

// ---- voice

let feedbackTimer = null;
function showVoiceFeedback(line) {
  const box = $('liveVoiceFeedback');
  box.textContent = line;
  box.hidden = false;
  clearTimeout(feedbackTimer);
  feedbackTimer = setTimeout(() => { box.hidden = true; }, VOICE_FEEDBACK_MS);
}

// The one way into a command, spoken or typed: resolves with the answer shown (null for blank text).
export async function handleVoiceText(heard) {
  const plan = planVoiceCommand(heard, allSlots(bindings));
  if (!plan) return null;
  let error = null;
  if (plan.slot && plan.fn) {
    try {
      const answer = await callFn(plan.fn, plan.slot, api.callAction, api.runMacro);
      if (isObject(answer) && answer.error) error = new Error(String(answer.error));
    } catch (err) {
      error = err;
    }
  }
  const answer = voiceAnswer(plan, texts(), error);
  if (error) console.error('voice command failed:', error.message);
  showVoiceFeedback(feedbackLine(plan.text, answer));
  if (plan.slot && plan.fn) {
    speak(answer, texts().speechLang);
    scheduleRefresh();
  }
  return answer;
}

const voice = createVoiceButton($('liveVoice'), { texts, onText: (t) => { handleVoiceText(t); } });

// ---- 3D and chat panels, each optional

async function load3DPanel() {
  try {
    const { create3DPanel } = await import('./live-3d.js');
    panel3d = create3DPanel({
      sceneRowId: 'live3dScenes',
      getBindingsData: () => bindings,
      getStatesByInstance: () => page.states,
      dispatchToggle: toggleMesh,
    });
  } catch (err) {
    console.info('no 3D panel:', err.message);
  }
}

// A tap on a bound mesh switches its slot the other way, then the scene looks again.
async function toggleMesh(binding) {
  const slot = bindingSlot(bindings, binding);
  if (!slot) return;
  const { on } = resolveMeshOnLevel(bindings, page.states, binding);
  await toggle(slot, !on);
  try {
    panel3d?.refresh();
  } catch (err) {
    console.warn('3D refresh failed', err);
  }
}

async function loadCommPanel(socket) {
  const button = $('chatBtn');
  try {
    const { createCommPanel } = await import('./comm.js');
    // The panel wires the button (opening, the unread dot and the alert warning) itself.
    comm = createCommPanel(socket, () => lang === 'zh', { button });
    button.hidden = false;
    await comm.init();
    if (commOnly) comm.open?.();
  } catch (err) {
    comm = null;
    button.hidden = true;
    console.info('no chat panel:', err.message);
  }
}

// ---- start

function onPush(msg) {
  if (isObject(msg) && msg.type === 'bindings' && isObject(msg.bindings)) {
    bindings = msg.bindings;
    sidebarDrawn = '';
  }
  scheduleRefresh();
}

async function start() {
  wireTopBar();
  drawTopBar();
  voice.setTitle(texts());
  const threeD = load3DPanel();
  try {
    const doc = await api.getBindings();
    if (isObject(doc) && !('error' in doc)) bindings = doc;
  } catch (err) {
    console.warn('bindings', err.message);
  }
  await threeD;
  try {
    await refresh();
  } catch (err) {
    console.error('refresh failed', err);
  }
  if (params.get('view') === '3d' && has3dScene()) setActive('3d');
  const socket = connectWS();
  socket.onPush(onPush);
  socket.onStatus((up) => {
    connected = up;
    drawTopBar();
  });
  scheduleRefresh = startRefreshRhythm(refresh, { everyMs: REFRESH_EVERY_MS });
  await loadCommPanel(socket);
  document.documentElement.dataset.liveReady = '1';
}

// The service worker carries the chat's alerts; a page without one still works.
window.addEventListener('load', () => {
  navigator.serviceWorker?.register('sw.js').catch(() => {});
});

start();
