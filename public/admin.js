// The admin page's shell: header, main tabs with deep links, the page-wide caches and their
// refresh, the live socket and the event log. Each tab is a module of its own under admin/.
//
// Tab modules: public/admin/<tab>-tab.js exports mount(panel, page). mount runs once, the first
// time the tab opens, with the tab's empty panel element. It may return hooks:
//   open()       every time the tab opens, the first time included (right after mount);
//   refreshed()  after every full refresh while the tab is the active one.
// `page` is shared by every tab:
//   page.api, page.roles        the API client (api.js) and the slot rules (roles.js)
//   page.order                  instance ids in the server's order
//   page.instances              Map id -> { id, driver, manifest, running, label, state }
//   page.shownName(id)          label, else the manifest's displayName, else the id
//   page.caches                 { bindings, macros, configs: Map id -> config }: tabs that load
//                               them keep them here for the others (null until loaded)
//   page.refresh()              a full refresh now (a promise); page.scheduleRefresh() soon
//   page.log, page.onLog(fn)    the event log (newest last, at most 1000) and its listeners
//   page.onLive(fn)             every live message, after the page's own handling
//   page.socket                 the live socket (request/onPush/onStatus of live-socket.js)
//   page.wireCards(root)        makes the cards under root collapsible (each card once)
//   page.activeTab()            the hash name of the tab shown
//   page.viewer3d               the 3D tab's viewer once that tab has opened (for the console)
import * as api from './api.js';
import * as roles from './roles.js';
import { connectLiveSocket, startRefreshRhythm } from './live-socket.js';
import { el } from './admin/dom.js';
import { wireCards } from './admin/cards.js';

const TABS = [
  { hash: 'driver', label: 'Driver' },
  { hash: 'dashboard', label: 'Dashboard' },
  { hash: 'camera', label: 'Camera' },
  { hash: 'automation', label: 'Automation' },
  { hash: 'macro', label: 'Macro' },
  { hash: 'scenes', label: 'Scenes', soon: "Coming soon - captured-state snapshots aren't built yet." },
  { hash: 'trends', label: 'Trends', soon: "Coming soon - numeric state history/charts aren't built yet." },
  { hash: '3d', label: '3D' },
  { hash: 'layout', label: 'Layout' },
  { hash: 'templates', label: 'Templates', soon: "Coming soon - pre-built dashboard templates aren't built yet." },
  { hash: 'health', label: 'Health' },
  { hash: 'customers', label: 'Customers', soon: 'Coming soon - Vorn is single-tenant today, no per-customer isolation yet.' },
];
const LOG_LIMIT = 1000;

const logListeners = [];
const liveListeners = [];
const mounted = new Map();  // hash -> hooks, or a promise while the module loads
let active = null;

const page = {
  api,
  roles,
  order: [],
  instances: new Map(),
  caches: { bindings: null, macros: null, configs: new Map() },
  log: [],
  socket: null,
  shownName(id) {
    const inst = page.instances.get(id);
    return inst?.label || inst?.manifest?.displayName || id;
  },
  addLog(instanceId, text) {
    const line = { instanceId, name: page.shownName(instanceId), text };
    page.log.push(line);
    if (page.log.length > LOG_LIMIT) page.log.splice(0, page.log.length - LOG_LIMIT);
    logListeners.forEach((fn) => fn(line));
  },
  onLog: (fn) => logListeners.push(fn),
  onLive: (fn) => liveListeners.push(fn),
  wireCards,
  activeTab: () => active,
  refresh,
  scheduleRefresh: () => {},
  forget(id) {
    page.instances.delete(id);
    page.caches.configs.delete(id);
    page.order = page.order.filter((x) => x !== id);
  },
};
window.vornAdmin = page;  // for the browser console

async function refreshInstance(row) {
  const known = page.instances.get(row.id);
  const inst = known ?? { id: row.id, manifest: null, state: {} };
  inst.driver = row.driver;
  inst.running = row.running === true;
  inst.label = typeof row.label === 'string' ? row.label : undefined;
  const [manifest, state] = await Promise.all([
    inst.manifest ? inst.manifest : api.getManifest(row.id).catch(() => null),
    api.getState(row.id).catch(() => null),
  ]);
  if (manifest && typeof manifest === 'object' && !manifest.error) inst.manifest = manifest;
  if (state && typeof state === 'object' && !Array.isArray(state) && !state.error) inst.state = state;
  page.instances.set(row.id, inst);
}

async function refresh() {
  const rows = await api.listInstances();
  if (!Array.isArray(rows)) throw new Error(rows?.error || 'instances list failed');
  const ids = rows.map((r) => r.id);
  await Promise.all(rows.map(refreshInstance));
  for (const id of page.instances.keys()) if (!ids.includes(id)) page.forget(id);
  page.order = ids;
  showRunningCount();
  for (const [hash, hooks] of mounted) {
    if (hooks.refreshed && (hash === active || hash === 'driver')) hooks.refreshed();
  }
}

function showRunningCount() {
  const pill = document.getElementById('running-count');
  const running = page.order.filter((id) => page.instances.get(id)?.running).length;
  pill.className = `pill ${running ? 'on' : 'off'}`;
  pill.textContent = running ? `${running} instance${running === 1 ? '' : 's'} running` : 'no instances running';
}

function onLiveMessage(msg) {
  if (!msg || typeof msg !== 'object') return;
  if (msg.type === 'event' && msg.event) {
    page.addLog(msg.instanceId, `[event] ${msg.event.id} ${JSON.stringify(msg.event.params ?? null)}`);
  } else if (msg.type === 'state' && msg.state) {
    const s = msg.state;
    const key = s.instanceKey != null && s.instanceKey !== '' ? `${s.id}#${s.instanceKey}` : s.id;
    page.addLog(msg.instanceId, `[state] ${key} = ${typeof s.value === 'string' ? s.value : JSON.stringify(s.value)}`);
  }
  liveListeners.forEach((fn) => fn(msg));
  page.scheduleRefresh();
}

async function mountTab(tab, panel) {
  if (mounted.has(tab.hash)) return mounted.get(tab.hash);
  const loading = (async () => {
    if (tab.soon) return {};
    const module = await import(`./admin/${tab.hash}-tab.js`);
    const hooks = (await module.mount(panel, page)) ?? {};
    wireCards(panel);
    return hooks;
  })();
  mounted.set(tab.hash, loading);
  const hooks = await loading.catch((err) => {
    console.error(`tab ${tab.hash} failed to load`, err);
    return {};
  });
  mounted.set(tab.hash, hooks);
  return hooks;
}

async function showTab(hash) {
  const tab = TABS.find((t) => t.hash === hash);
  if (!tab) return;
  active = hash;
  for (const t of TABS) {
    document.getElementById(`tab-${t.hash}`).classList.toggle('active', t.hash === hash);
    document.getElementById(`panel-${t.hash}`).hidden = t.hash !== hash;
  }
  const hooks = await mountTab(tab, document.getElementById(`panel-${hash}`));
  if (active === hash && hooks.open) await hooks.open();
}

function buildShell() {
  const bar = document.getElementById('tabbar');
  const panels = document.getElementById('panels');
  for (const tab of TABS) {
    bar.append(el('button', { id: `tab-${tab.hash}`, type: 'button', onclick: () => { location.hash = tab.hash; } },
      tab.label));
    const panel = el('section', { id: `panel-${tab.hash}`, class: 'tab-panel', hidden: true });
    if (tab.soon) panel.append(el('p', { class: 'coming-soon' }, tab.soon));
    panels.append(panel);
  }
}

async function start() {
  buildShell();
  page.socket = connectLiveSocket(onLiveMessage);
  page.scheduleRefresh = startRefreshRhythm(refresh);
  // The Driver tab's list and count are kept current whichever tab is shown.
  await mountTab(TABS[0], document.getElementById('panel-driver'));
  try {
    await refresh();
  } catch (err) {
    console.error('refresh failed', err);
  }
  // Only now, with the caches filled, does a bookmarked tab build its pickers.
  window.addEventListener('hashchange', () => showTab(location.hash.slice(1)));
  const wanted = location.hash.slice(1);
  await showTab(TABS.some((t) => t.hash === wanted) ? wanted : 'driver');
}

start();
