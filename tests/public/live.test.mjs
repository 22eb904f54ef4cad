// The live page against the real server: cards show the devices' states and follow them live, a
// dragged ring sends a trickle of level calls and one at release, a small wobble is still a tap,
// a phone gets one column, a typed voice command switches the slot it names, and an embedding
// app's page never shows the sidebar or the top bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signIn, apiAs, screenshot } from './harness.mjs';
import { until } from './stores.mjs';

const login = { username: 'admin', password: 'correct horse' };
const LEVEL_SEND_INTERVAL_MS = 200;

const action = (instanceId, actionId) => ({ kind: 'action', instanceId, actionId });
const BINDINGS = {
  light: [
    {
      id: 'aaaa0001', name: 'Kitchen light', fixedArgs: { zone: '1' }, stateSuffix: '1',
      onFn: action('hub', 'zoneOn'), offFn: action('hub', 'zoneOff'), levelFn: { instanceId: 'hub', actionId: 'zoneLevel' },
      onState: { instanceId: 'hub', stateId: 'zone.on' }, levelState: { instanceId: 'hub', stateId: 'zone.level' },
    },
    {
      id: 'aaaa0002', name: 'Kitchen', fixedArgs: {},
      onFn: action('lamp', 'turnOn'), offFn: action('lamp', 'turnOff'), onState: { instanceId: 'lamp', stateId: 'power.on' },
    },
  ],
  switch: [
    { id: 'aaaa0003', name: 'Hall <b>fan</b>', fixedArgs: { zone: '2' }, stateSuffix: '2',
      onFn: action('hub', 'zoneOn'), offFn: action('hub', 'zoneOff'), onState: { instanceId: 'hub', stateId: 'zone.on' } },
    { id: 'aaaa0004', name: 'Note only', fixedArgs: {} },
  ],
};

let server;
let browser;
let page;
let api;
// Every action call the page sends: { instance, action, body, at }.
const calls = [];
// Action calls not answered yet: one still on its way could land after a later call.
const inFlight = new Set();

before(async () => {
  server = await startServer({ login });
  api = await apiAs(server, login.username, login.password);
  for (const [id, driver] of [['hub', 'zone-hub'], ['lamp', 'test-lamp']]) {
    const added = await api('POST', '/api/instances', { id, driver, connection: { transport: 'http' } });
    assert.deepEqual(added.body, { ok: true });
  }
  const saved = await api('PUT', '/api/bindings', BINDINGS);
  assert.equal(saved.status, 200);
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('request', (req) => {
    const m = /\/api\/instances\/([^/]+)\/action\/([^/?]+)$/.exec(req.url());
    if (!m) return;
    calls.push({ instance: m[1], action: m[2], body: req.postDataJSON(), at: Date.now() });
    inFlight.add(req);
  });
  for (const settled of ['requestfinished', 'requestfailed']) page.on(settled, (req) => inFlight.delete(req));
  await signIn(page, `${server.url}/login.html?next=live.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/live.html`);
  await page.locator('.live-conn.is-connected').waitFor();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const card = (p, slotId) => p.locator(`.live-card[data-slot-id="${slotId}"]`);
const hubState = async () => (await api('GET', '/api/instances/hub/state')).body;
// Waits until the server's hub holds a zone level (polls the API within a limit).
async function hubLevelBecomes(zone, level) {
  const limit = Date.now() + 15000;
  while ((await hubState())[`zone.level#${zone}`] !== level) {
    if (Date.now() > limit) throw new Error(`zone ${zone} never reached level ${level}`);
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
}
const callsOf = (name) => calls.filter((c) => c.action === name);

// The ring's centre and radius in page pixels, and the point at an angle on its arc.
async function ringGeometry(slotId) {
  const box = await card(page, slotId).locator('svg.live-ring').boundingBox();
  const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const radius = (64 / 160) * box.width;
  const at = (deg) => ({ x: centre.x + radius * Math.cos((deg * Math.PI) / 180), y: centre.y + radius * Math.sin((deg * Math.PI) / 180) });
  return { centre, at };
}

test('cards show the states, follow them live, and skip slots that do nothing', async () => {
  await card(page, 'aaaa0002').locator('.live-card-value', { hasText: 'OFF' }).waitFor();
  assert.equal(await card(page, 'aaaa0002').locator('.live-plain-button').textContent(), 'Turn On');
  // A slot with no On, Off or Level has no card; stored names are text, never markup.
  assert.equal(await card(page, 'aaaa0004').count(), 0);
  assert.equal(await card(page, 'aaaa0003').locator('.live-card-name').textContent(), 'Hall <b>fan</b>');
  assert.deepEqual(await page.locator('.live-side-item').allTextContents(), ['☰All', '💡Light', '🔌Switch']);

  await api('POST', '/api/instances/lamp/action/turnOn', {});
  await card(page, 'aaaa0002').locator('.live-card-value', { hasText: 'ON' }).waitFor();
  // The button runs Off while on, and the card follows the lamp.
  await card(page, 'aaaa0002').locator('.live-plain-button', { hasText: 'Turn Off' }).click();
  await card(page, 'aaaa0002').locator('.live-card-value', { hasText: 'OFF' }).waitFor();
  await card(page, 'aaaa0002').locator('.live-plain-button', { hasText: 'Turn On' }).click();
  await card(page, 'aaaa0002').locator('.live-card-value', { hasText: 'ON' }).waitFor();
  await api('POST', '/api/instances/hub/action/zoneLevel', { zone: '1', level: 40 });
  await page.locator('.live-card[data-slot-id="aaaa0001"][data-value="40"][data-on="true"]').waitFor();
  assert.equal(await card(page, 'aaaa0001').locator('.live-card-value').textContent(), '40');

  // A stopped instance shows its cards offline, without the switch button.
  await api('POST', '/api/instances/lamp/stop');
  await card(page, 'aaaa0002').locator('.live-badge-offline:not([hidden])', { hasText: 'offline' }).waitFor();
  assert.equal(await card(page, 'aaaa0002').locator('.live-plain-button').isHidden(), true);
  await api('POST', '/api/instances/lamp/start');
  await card(page, 'aaaa0002').locator('.live-badge-offline[hidden]').waitFor({ state: 'attached' });

  await page.click('.live-side-item[data-category="switch"]');
  await card(page, 'aaaa0001').waitFor({ state: 'hidden' });
  assert.equal(await card(page, 'aaaa0003').isVisible(), true);
  await page.click('.live-side-item[data-category="all"]');
  await card(page, 'aaaa0001').waitFor();
  await screenshot(page, 'live-desktop');
});

test('a ring drag sends at most one level call per 200 ms and a final one at release', async () => {
  const { at } = await ringGeometry('aaaa0001');
  calls.length = 0;
  const from = at(140);
  await page.mouse.move(from.x, from.y);
  const began = Date.now(); // before the press and after the release: the window holds the whole drag
  await page.mouse.down();
  for (let deg = 142; deg <= 350; deg += 4) {
    const p = at(deg);
    await page.mouse.move(p.x, p.y);
  }
  const to = at(350);
  await page.mouse.up();
  const ended = Date.now();
  const shown = Number(await card(page, 'aaaa0001').getAttribute('data-value'));
  // Request events reach the test in the order they were sent: once the release's is here, all are.
  await until('the release\'s level call', () => callsOf('zoneLevel').at(-1)?.body.level === shown);
  await hubLevelBecomes('1', shown);
  const levelCalls = callsOf('zoneLevel');
  // The drag lasted at most ended - began on the page; one call may go at its start.
  const allowed = Math.floor((ended - began) / LEVEL_SEND_INTERVAL_MS) + 1 + 1;
  assert.ok(levelCalls.length >= 2, `a drag and a release send at least two calls (${levelCalls.length})`);
  assert.ok(levelCalls.length <= allowed, `${levelCalls.length} level calls in ${ended - began} ms, at most ${allowed}`);
  assert.ok(levelCalls.every((c) => c.instance === 'hub' && c.body.zone === '1'), 'the slot\'s fixed arguments ride along');
  assert.ok(Math.abs(shown - 80) <= 1, `released at 350° reads 80 (${shown}); pointer at ${to.x},${to.y}`);
  assert.deepEqual(callsOf('zoneOn').concat(callsOf('zoneOff')), [], 'a drag never toggles');
});

test('a move of 7 px is still a tap that toggles; 9 px sets a level instead', async () => {
  await page.locator('.live-card[data-slot-id="aaaa0001"][data-on="true"]').waitFor();
  const { centre } = await ringGeometry('aaaa0001');
  calls.length = 0;
  await page.mouse.move(centre.x, centre.y);
  await page.mouse.down();
  await page.mouse.move(centre.x + 7, centre.y);
  await page.mouse.up();
  await until('the Off call', () => callsOf('zoneOff').length === 1);
  assert.deepEqual(callsOf('zoneLevel'), []);
  assert.deepEqual(callsOf('zoneOff')[0].body, { zone: '1' });
  // The tap paints its target at once.
  await page.locator('.live-card[data-slot-id="aaaa0001"][data-on="false"]').waitFor();

  calls.length = 0;
  await page.mouse.move(centre.x, centre.y);
  await page.mouse.down();
  await page.mouse.move(centre.x + 9, centre.y);
  await page.mouse.up();
  // Straight right of the centre lies in the gap nearer the arc's end: 0° is 225/270 of the way.
  await until('the level call', () => callsOf('zoneLevel').length >= 1);
  assert.equal(callsOf('zoneLevel').at(-1).body.level, 83);
  assert.deepEqual(callsOf('zoneOn').concat(callsOf('zoneOff')), []);
});

test('a typed voice command switches the slot with the longest name it holds', async () => {
  await until('the earlier calls to be answered', () => inFlight.size === 0);
  await page.locator('.live-card[data-slot-id="aaaa0001"][data-on="true"]').waitFor();
  calls.length = 0;
  const answer = await page.evaluate(() => import('./live.js').then((m) => m.handleVoiceText('  turn off kitchen light ')));
  assert.equal(answer, 'Turned off Kitchen light');
  assert.deepEqual(calls.map((c) => [c.instance, c.action, c.body]), [['hub', 'zoneOff', { zone: '1' }]]);
  assert.equal(await page.locator('#liveVoiceFeedback').textContent(), '"turn off kitchen light" → Turned off Kitchen light');
  await page.locator('.live-card[data-slot-id="aaaa0001"][data-on="false"]').waitFor();

  const unknown = await page.evaluate(() => import('./live.js').then((m) => m.handleVoiceText('open the garage')));
  assert.equal(unknown, 'not understood, or no matching device name in that command');
  assert.equal(calls.length, 1);
});

test('a phone-sized window shows one column, the categories above the cards', async () => {
  const phone = await browser.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(`${server.url}/live.html`);
  await card(phone, 'aaaa0003').waitFor();
  const boxes = await phone.locator('.live-card').evaluateAll((els) => els.map((e) => e.getBoundingClientRect())
    .map((r) => ({ left: Math.round(r.left), width: r.width })));
  assert.equal(boxes.length, 3);
  assert.equal(new Set(boxes.map((b) => b.left)).size, 1, `one column: ${JSON.stringify(boxes)}`);
  assert.ok(boxes.every((b) => b.width >= 340), `the column spans the phone: ${JSON.stringify(boxes)}`);
  const side = await phone.locator('#liveSidebar').boundingBox();
  const grid = await phone.locator('#liveGrid').boundingBox();
  assert.ok(side.y + side.height <= grid.y, 'the categories sit above the cards');
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `nothing wider than the phone (${width})`);
  await screenshot(phone, 'live-phone');
  await phone.close();
});

test('the language button turns the page Chinese; size, theme and sound are kept', async () => {
  const other = await browser.newPage();
  await other.goto(`${server.url}/live.html`);
  await card(other, 'aaaa0002').waitFor();
  await other.click('#liveLang');
  assert.deepEqual(await other.locator('.live-side-label').allTextContents(), ['全部', '灯光', '开关']);
  assert.match(await card(other, 'aaaa0002').locator('.live-card-value').textContent(), /^[开关]$/);
  assert.match(await card(other, 'aaaa0002').locator('.live-plain-button').textContent(), /^(开启|关闭)$/);
  assert.equal(await other.locator('.live-conn-label').textContent(), '已连接');
  assert.equal(await other.locator('#liveLang').textContent(), '中');

  const buttons = () => other.evaluate(() => ['liveSize', 'liveTheme', 'liveSound']
    .map((id) => document.getElementById(id).textContent).concat(document.documentElement.dataset.theme));
  const [size0, theme0] = await buttons();
  assert.deepEqual([size0, (await buttons())[2]], ['M', '🎵'], 'medium cards and tones by default');
  await other.click('#liveSize');
  await other.click('#liveTheme');
  await other.click('#liveSound');
  const changed = await buttons();
  assert.deepEqual(changed.slice(0, 1).concat(changed[2]), ['S', '🗣️']);
  assert.notEqual(changed[1], theme0);
  assert.equal(await card(other, 'aaaa0002').evaluate((e) => Math.round(e.getBoundingClientRect().width) < 160), true);
  await screenshot(other, 'live-small-other-theme-zh');
  // The language is not kept; the rest is.
  await other.reload();
  await card(other, 'aaaa0002').waitFor();
  assert.deepEqual(await buttons(), changed);
  assert.equal(await other.locator('.live-side-label').first().textContent(), 'All');
  await other.evaluate(() => localStorage.clear());
  await other.close();
});

// The 3D panel is its own module; this stand-in has the same shape and records what the page asks.
const FAKE_3D_PANEL = `
export function create3DPanel(options) {
  window.fake3d = { options, shows: 0, refreshes: 0 };
  const hasModel = () => (options.getBindingsData().glbs ?? []).some((g) => g.url);
  return {
    show() { window.fake3d.shows += 1; return hasModel(); },
    refresh() { window.fake3d.refreshes += 1; },
    hasScenes: hasModel,
  };
}`;

test('view=3d opens the 3D panel only when a scene has a model; a mesh tap switches its slot', async () => {
  const open3d = async (url) => {
    const p = await browser.newPage();
    await p.route('**/live-3d.js', (route) => route.fulfill({ contentType: 'text/javascript', body: FAKE_3D_PANEL }));
    await p.goto(url);
    await card(p, 'aaaa0001').waitFor({ state: 'attached' });
    await p.waitForFunction(() => document.documentElement.dataset.liveReady === '1');
    return p;
  };
  const noModel = await open3d(`${server.url}/live.html?view=3d`);
  assert.equal(await noModel.locator('#liveGrid').isVisible(), true, 'no model: the page stays on all');
  assert.equal(await noModel.locator('.live-side-item[data-category="3d"]').count(), 0);
  await noModel.close();

  const withModel = { ...BINDINGS, glbs: [{ id: 'feed0001', name: 'Home', url: '/models/home.glb',
    meshBindings: { Lamp: { cat: 'light', id: 'aaaa0001', animType: 'light' } } }] };
  assert.equal((await api('PUT', '/api/bindings', withModel)).status, 200);
  const p = await open3d(`${server.url}/live.html?view=3d`);
  await p.locator('#live3d').waitFor();
  assert.equal(await p.locator('#liveGrid').isVisible(), false);
  assert.equal(await p.locator('.live-side-item.is-active').getAttribute('data-category'), '3d');
  assert.equal(await p.evaluate(() => window.fake3d.options.sceneRowId), 'live3dScenes');

  const wasOn = (await hubState())['zone.on#1'] === true;
  const mine = [];
  p.on('request', (req) => { if (req.url().includes('/action/')) mine.push(req.url()); });
  await p.evaluate(() => window.fake3d.options.dispatchToggle({ cat: 'light', id: 'aaaa0001', animType: 'light' }));
  assert.deepEqual(mine.map((u) => u.split('/action/')[1]), [wasOn ? 'zoneOff' : 'zoneOn']);
  assert.ok(await p.evaluate(() => window.fake3d.refreshes > 0), 'the scene looks again');

  // The model goes away: the page leaves the 3D view by itself.
  assert.equal((await api('PUT', '/api/bindings', BINDINGS)).status, 200);
  await p.locator('#liveGrid').waitFor();
  assert.equal(await p.locator('.live-side-item[data-category="3d"]').count(), 0);
  await p.close();
});

// The chat panel is its own module too; this stand-in records how the page drives it.
const FAKE_COMM_PANEL = `
export function createCommPanel(socket, isZh, options) {
  window.fakeComm = { zh: [], opened: 0, button: options?.button?.id, socketOk: typeof socket.request === 'function' };
  return {
    init() { window.fakeComm.inited = true; },
    refreshLangText() { window.fakeComm.zh.push(isZh()); },
    open() { window.fakeComm.opened += 1; },
  };
}`;

test('openComm=1 shows only the chat panel, opened once the page has started', async () => {
  const p = await browser.newPage();
  await p.route('**/comm.js', (route) => route.fulfill({ contentType: 'text/javascript', body: FAKE_COMM_PANEL }));
  await p.goto(`${server.url}/live.html?openComm=1`);
  await p.waitForFunction(() => document.documentElement.dataset.liveReady === '1');
  assert.deepEqual(await p.evaluate(() => window.fakeComm),
    { zh: [], opened: 1, button: 'chatBtn', socketOk: true, inited: true });
  assert.equal(await p.locator('#liveMain').isVisible(), false);
  assert.equal(await p.evaluate(() => getComputedStyle(document.body).backgroundImage), 'none');
  assert.deepEqual(p.errors, []);
  await p.close();

  // On the ordinary page the chat button shows, and the language button reaches the panel.
  const q = await browser.newPage();
  await q.route('**/comm.js', (route) => route.fulfill({ contentType: 'text/javascript', body: FAKE_COMM_PANEL }));
  await q.goto(`${server.url}/live.html`);
  await q.waitForFunction(() => document.documentElement.dataset.liveReady === '1');
  await q.locator('#chatBtn').waitFor();
  await q.click('#liveLang');
  assert.deepEqual(await q.evaluate(() => [window.fakeComm.opened, window.fakeComm.zh]), [0, [true]]);
  await q.close();
});

test('an embedded page never shows the sidebar or the top bar', async () => {
  const embedded = await browser.newPage();
  // Hold the page's script back: what shows meanwhile is what the first paint shows.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await embedded.route('**/live.js', async (route) => {
    await held;
    await route.continue();
  });
  // The module holds DOMContentLoaded back; the head's style sheets block the first paint.
  await embedded.goto(`${server.url}/live.html?embed=1`, { waitUntil: 'commit' });
  await embedded.waitForFunction(() => document.getElementById('liveSidebar')
    && [...document.styleSheets].some((sheet) => sheet.href?.endsWith('/live.css')));
  const hiddenNow = () => embedded.evaluate(() => ['liveTop', 'liveSidebar']
    .map((id) => getComputedStyle(document.getElementById(id)).display));
  assert.deepEqual(await hiddenNow(), ['none', 'none']);
  release();
  await card(embedded, 'aaaa0001').waitFor();
  assert.deepEqual(await hiddenNow(), ['none', 'none']);
  assert.equal(await embedded.evaluate(() => getComputedStyle(document.querySelector('.live-body')).paddingLeft), '12px');
  await embedded.close();
  assert.deepEqual(page.errors, []);
});

test('a ring drag reaches a driver whose level action takes "value"', async () => {
  // The lamp's setLevel reads params.value, as most drivers' level actions do.
  const desk = {
    id: 'aaaa0005', name: 'Desk lamp', fixedArgs: {},
    onFn: action('lamp', 'turnOn'), offFn: action('lamp', 'turnOff'), levelFn: { instanceId: 'lamp', actionId: 'setLevel' },
    onState: { instanceId: 'lamp', stateId: 'power.on' }, levelState: { instanceId: 'lamp', stateId: 'level' },
  };
  assert.equal((await api('PUT', '/api/bindings', { ...BINDINGS, light: [...BINDINGS.light, desk] })).status, 200);
  await card(page, 'aaaa0005').locator('svg.live-ring').waitFor();
  const { at } = await ringGeometry('aaaa0005');
  calls.length = 0;
  const from = at(140);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let deg = 150; deg <= 270; deg += 10) {
    const p = at(deg);
    await page.mouse.move(p.x, p.y);
  }
  await page.mouse.up();
  const shown = Number(await card(page, 'aaaa0005').getAttribute('data-value'));
  assert.ok(shown > 40 && shown < 60, `released at 270° reads about half (${shown})`);
  await until('the release\'s level call', () => callsOf('setLevel').at(-1)?.body.value === shown);
  assert.deepEqual(callsOf('setLevel').at(-1).body, { value: shown });
  const limit = Date.now() + 15000;
  while ((await api('GET', '/api/instances/lamp/state')).body.level !== shown) {
    if (Date.now() > limit) throw new Error(`the lamp never reached level ${shown}`);
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
  assert.equal((await api('PUT', '/api/bindings', BINDINGS)).status, 200);
  await card(page, 'aaaa0005').waitFor({ state: 'detached' });
});
