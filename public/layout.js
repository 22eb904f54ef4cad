// The layout page: the custom pages built on the admin Layout tab, as a row of page tabs and a
// 12-column grid of live widgets. Devices are read by a refresh (on pushes and every 10 s); the
// bindings document comes again with every "bindings" push.
import { callAction, getBindings, getManifest, getState, listCameras, listInstances, listMacros, runMacro } from './api.js';
import { vornUrl } from './base.js';
import { el } from './admin/dom.js';
import { recordText } from './admin/record-text.js';
import { connectWS, startRefreshRhythm } from './live-socket.js';
import { choosePage, placedCells, stackOrder } from './layout-model.js';
import { drawWidget } from './layout-widgets.js';
import { createLevelKeys } from './level-keys.js';

const STORED_PAGE_KEY = 'vorn_layout_page';
const params = new URLSearchParams(location.search);
const preview = params.has('preview');

const tabsRow = document.getElementById('layoutTabs');
const connection = document.getElementById('layoutConnection');
const canvas = document.getElementById('layoutCanvas');

let scheduleRefresh = () => {};
const view = {
  doc: { pages: [] },
  cameras: [],
  macros: [],
  states: {},   // instance id -> state map
  running: {},  // instance id -> running flag
  api: { callAction, runMacro },
  levelKeys: createLevelKeys(getManifest),
  refresh: () => scheduleRefresh(),
  goToPage,
};
let currentId;
let drawn = [];  // { node, redraw, cleanup } per widget on the canvas

const pages = () => (Array.isArray(view.doc.pages) ? view.doc.pages.filter((p) => p && typeof p === 'object') : []);
const currentPage = () => pages().find((p) => p.id === currentId);
const records = (value) => (Array.isArray(value) ? value.filter((r) => r && typeof r === 'object') : []);

function storedPage() {
  if (preview) return undefined;
  try {
    return localStorage.getItem(STORED_PAGE_KEY) ?? undefined;
  } catch {
    return undefined;
  }
}

function goToPage(id) {
  if (!pages().some((p) => p.id === id)) return;
  currentId = id;
  if (!preview) {
    try {
      localStorage.setItem(STORED_PAGE_KEY, id);
    } catch {
      // storage off: the page is still shown, just not remembered
    }
  }
  drawAll();
}

function drawTabs() {
  const buttons = pages().map((p) => el('button', {
    type: 'button', class: p.id === currentId ? 'layout-tab active' : 'layout-tab', onclick: () => goToPage(p.id),
  }, recordText(p.name)));
  tabsRow.replaceChildren(...buttons, connection);
  tabsRow.querySelector('.layout-tab.active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

function placeWidget(node, widget) {
  const { x, y, w, h } = placedCells(widget);
  node.style.gridColumn = `${x + 1} / span ${w}`;
  node.style.gridRow = `${y + 1} / span ${h}`;
  node.classList.toggle('lw-one-row', h === 1);
  const z = stackOrder(widget);
  if (z !== undefined) node.style.zIndex = String(Math.round(z));
  node.dataset.widget = recordText(widget.id);
  node.dataset.type = recordText(widget.type);
}

function drawCanvas() {
  for (const widget of drawn) widget.cleanup();
  drawn = [];
  const page = currentPage();
  canvas.style.backgroundImage = '';
  if (!page) {
    canvas.replaceChildren(el('p', { class: 'layout-empty' }, 'No layout pages configured yet - add one on the admin Layout tab.'));
    return;
  }
  const background = page.background;
  if (background && typeof background.url === 'string' && background.url) {
    // A quoted CSS string: whatever the stored text holds stays inside url().
    canvas.style.backgroundImage = `url(${JSON.stringify(vornUrl(background.url))})`;
  }
  const widgets = records(page.widgets);
  if (!widgets.length) {
    canvas.replaceChildren(el('p', { class: 'layout-empty' }, 'This page has no widgets yet.'));
    return;
  }
  drawn = widgets.map((widget) => {
    const entry = drawWidget(widget, view);
    placeWidget(entry.node, widget);
    return entry;
  });
  canvas.replaceChildren(...drawn.map((entry) => entry.node));
  for (const entry of drawn) entry.redraw();
}

function drawAll() {
  if (!pages().some((p) => p.id === currentId)) currentId = choosePage(pages(), storedPage());
  drawTabs();
  drawCanvas();
}

async function refresh() {
  const rows = await listInstances();
  if (!Array.isArray(rows)) return;
  view.levelKeys.track(rows);
  await Promise.all(rows.filter((row) => row && typeof row === 'object').map(async (row) => {
    view.running[row.id] = row.running === true;
    const state = await getState(row.id).catch(() => null);
    if (state && typeof state === 'object' && !Array.isArray(state) && !state.error) view.states[row.id] = state;
  }));
  for (const entry of drawn) entry.redraw();
}

async function loadMacros() {
  view.macros = records(await listMacros().catch(() => []));
}

function setConnected(up) {
  connection.className = up ? 'layout-conn up' : 'layout-conn';
  connection.lastChild.textContent = up ? 'connected' : 'connecting';
}

function onPush(msg) {
  if (msg?.type === 'bindings' && msg.bindings && typeof msg.bindings === 'object') {
    view.doc = msg.bindings;
    drawAll();
  } else if (msg?.type === 'macrosChanged') {
    loadMacros();
  }
  scheduleRefresh();
}

async function start() {
  const [cameras] = await Promise.all([listCameras().catch(() => []), loadMacros()]);
  view.cameras = records(cameras);
  const doc = await getBindings().catch(() => null);
  if (doc && typeof doc === 'object' && !doc.error) view.doc = doc;
  currentId = choosePage(pages(), params.get('page'), storedPage());
  drawAll();
  scheduleRefresh = startRefreshRhythm(refresh);
  scheduleRefresh();
  const socket = connectWS();
  socket.onPush(onPush);
  socket.onStatus((up) => {
    setConnected(up);
    if (up) scheduleRefresh();
  });
}

start();
