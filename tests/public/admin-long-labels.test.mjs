// The admin page with very long instance labels, on a phone and on a desktop: no view of the
// Driver tab and no opened Dashboard slot is wider than the window, and a long label shows whole
// in a title where it is cut.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signIn, apiAs, screenshot } from './harness.mjs';

const login = { username: 'admin', password: 'correct horse' };
// Words, one long run without a break, and Chinese, as people name things.
const LABEL_80 = 'Ceiling lamp above the long oak table in the living room 客厅吊灯 LivingRoomCeilings';
const LABEL_300 = `${'Garden path light beside the old apple tree near the gate '.repeat(4)}${'X'.repeat(60)} 花园小路灯 end`;

let server;
let browser;
let api;
before(async () => {
  assert.equal(LABEL_80.length, 80);
  assert.ok(LABEL_300.length >= 300);
  server = await startServer({ login });
  api = await apiAs(server, login.username, login.password);
  for (const [id, driver, label] of [['lamp', 'test-lamp', LABEL_80], ['hub', 'zone-hub', 'Main hub']]) {
    const added = await api('POST', '/api/instances', { id, driver, label, connection: { transport: 'http' } });
    assert.deepEqual(added.body, { ok: true });
  }
  const action = (instanceId, actionId) => ({ kind: 'action', instanceId, actionId });
  const saved = await api('PUT', '/api/bindings', {
    light: [{
      id: 'aaaa0001', name: 'Lamp', fixedArgs: {},
      onFn: action('lamp', 'turnOn'), offFn: action('lamp', 'turnOff'), levelFn: { instanceId: 'lamp', actionId: 'setLevel' },
      onState: { instanceId: 'lamp', stateId: 'power.on' }, levelState: { instanceId: 'lamp', stateId: 'level' },
    }],
  });
  assert.equal(saved.status, 200);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openAdmin(viewport, colorScheme) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  await signIn(page, `${server.url}/login.html?next=admin.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/admin.html`);
  return page;
}

async function fitsWindow(page, what) {
  const { scrollWidth, innerWidth } = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth,
  }));
  assert.ok(scrollWidth <= innerWidth, `${what}: the page is ${scrollWidth} px wide in a ${innerWidth} px window`);
}

// Every view of the Driver tab, for all instances and for the long-labelled one alone.
async function driverTabFits(page, id, label, shot) {
  await page.goto(`${server.url}/admin.html#driver`);
  const tile = page.locator(`.tile[data-instance="${id}"]`);
  await tile.waitFor();
  assert.equal(await tile.locator('.tile-name').getAttribute('title'), label, 'the tile\'s title holds the whole label');
  await page.locator('table.states td', { hasText: label }).first().waitFor();
  for (const filter of ['', id]) {
    if (filter) await tile.locator('.tile-title').click();
    for (const view of ['Actions', 'Events', 'Config', 'State']) {
      await page.click(`.subtabs button[data-view="${view}"]`);
      if (view === 'Config' && filter) await page.locator(`.config-panel[data-instance="${id}"]`).waitFor();
      await fitsWindow(page, `Driver tab, ${view} of ${filter || 'all instances'}`);
    }
  }
  await page.locator('table.states td', { hasText: label }).first().waitFor();
  await screenshot(page, shot);
}

async function slotEditorFits(page, shot) {
  await page.goto(`${server.url}/admin.html#dashboard`);
  const slot = page.locator('.slot-row[data-slot="aaaa0001"]');
  await slot.locator('button', { hasText: 'Edit' }).click();
  await slot.locator('.slot-body').waitFor();
  await fitsWindow(page, 'opened Dashboard slot');
  const width = await page.evaluate(() => window.innerWidth);
  for (const fn of ['onFn', 'offFn', 'levelFn']) {
    const pickers = await slot.locator(`.slot-fn[data-fn="${fn}"] select`).evaluateAll((all) => all
      .filter((s) => !s.hidden).map((s) => s.getBoundingClientRect().right));
    assert.ok(pickers.length > 0 && pickers.every((right) => right <= width), `${fn} pickers on screen: ${pickers}`);
  }
  await screenshot(page, shot);
}

test('a phone (390 px) with an 80-character label: the Driver tab and an opened slot fit', async () => {
  const page = await openAdmin({ width: 390, height: 844 }, 'light');
  await driverTabFits(page, 'lamp', LABEL_80, 'admin-driver-phone-long-label');
  await slotEditorFits(page, 'admin-dashboard-phone-slot-open');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a desktop (1366 px) with a 300-character label: the Driver tab and an opened slot fit', async () => {
  const added = await api('POST', '/api/instances', { id: 'path', driver: 'test-lamp', label: LABEL_300, connection: { transport: 'http' } });
  assert.deepEqual(added.body, { ok: true });
  const page = await openAdmin({ width: 1366, height: 900 }, 'dark');
  await driverTabFits(page, 'path', LABEL_300, 'admin-driver-desktop-long-label');
  await slotEditorFits(page, 'admin-dashboard-desktop-slot-open');
  assert.deepEqual(page.errors, []);
  await page.close();
});
