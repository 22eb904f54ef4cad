// The admin page with very long instance labels and the drivers we ship, on a phone and on a
// desktop: no view of the Driver tab, no category of the Add instance form and no opened Dashboard
// slot is wider than the window; the State table keeps its headers, state ids and on/off pills on
// one line each; a long label shows whole in a title where it is cut.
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
  server = await startServer({ login, catalogue: true });
  api = await apiAs(server, login.username, login.password);
  for (const [id, driver, label] of [['lamp', 'test-lamp', LABEL_80], ['hub', 'zone-hub', 'Main hub']]) {
    const added = await api('POST', '/api/instances', { id, driver, label, connection: { transport: 'http' } });
    assert.deepEqual(added.body, { ok: true });
  }
  // A state of a long text, as a device may report, beside the lamp's on/off and level.
  await callWhenRunning('lamp', 'say', { text: 'warm white at the far end of the table' });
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

// An instance just added answers its actions once its driver has started.
async function callWhenRunning(id, actionId, params) {
  for (const limit = Date.now() + 30000; ;) {
    const answer = await api('POST', `/api/instances/${id}/action/${actionId}`, params);
    if (answer.status === 200) return;
    if (Date.now() > limit) throw new Error(`${actionId} on ${id}: ${answer.status} ${JSON.stringify(answer.body)}`);
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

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
      if (view === 'State') await stateTableReads(page, `State of ${filter || 'all instances'}`);
    }
  }
  await page.locator('table.states td', { hasText: label }).first().waitFor();
  await screenshot(page, shot);
}

// Every shown element inside `box` that ends right of the box (or of its column, the box's parent),
// by its tag, class and text.
function pastRightEdge(box, { ofColumn = false } = {}) {
  return box.evaluate((root, column) => {
    const right = (column ? root.parentElement : root).getBoundingClientRect().right;
    return [...root.querySelectorAll('*')]
      .filter((n) => n.getClientRects().length > 0 && n.getBoundingClientRect().right > right + 0.5)
      .map((n) => `${n.tagName.toLowerCase()}.${n.className} "${n.textContent.slice(0, 30)}"`);
  }, ofColumn);
}

// The State table stays inside its card, and a header, a state id or an on/off pill is never broken
// over two lines (they hold no blank, so a second line is a word cut mid-letter).
async function stateTableReads(page, what) {
  const body = page.locator('.view-body');
  await body.locator('table.states').waitFor();
  const lines = await body.locator('table.states').evaluate((table) => [...table.querySelectorAll('th, tbody td:nth-child(2), .pill')]
    .map((node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return [node.textContent, new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size];
    }));
  assert.ok(lines.length >= 5, `${what}: headers and ids measured (${lines.length})`);
  assert.deepEqual(lines.filter(([, count]) => count > 1), [], `${what}: words broken over lines`);
  assert.deepEqual(await pastRightEdge(body), [], `${what}: past the right edge of the view`);
}

// The Add instance form with each category's drivers: the driver list is as wide as its longest
// name, and neither it nor the driver's fields may push the page past the window or the column.
async function addFormFits(page, shot) {
  await page.goto(`${server.url}/admin.html#driver`);
  const add = page.locator('section.card', { has: page.locator('h2', { hasText: 'Add instance' }) });
  if (await add.evaluate((c) => c.classList.contains('collapsed'))) await add.locator('.card-head').click();
  const category = add.locator('select.add-category');
  await category.locator('option[value="media"]').waitFor({ state: 'attached' });
  const values = await category.locator('option').evaluateAll((all) => all.map((o) => o.value));
  assert.deepEqual(values, ['', 'light', 'switch', 'climate', 'security', 'media', 'sensor', 'generic']);
  for (const value of values) {
    await category.selectOption(value);
    await add.locator('form.add-form').waitFor();
    const what = `Add instance, ${value || 'all categories'}`;
    await fitsWindow(page, what);
    assert.deepEqual(await pastRightEdge(add, { ofColumn: true }), [], `${what}: past the right edge of the column`);
    if (value === 'light') await screenshot(page, shot);
  }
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

test('a phone (390 px) with an 80-character label: the Driver tab, the Add instance form and an opened slot fit', async () => {
  const page = await openAdmin({ width: 390, height: 844 }, 'light');
  await driverTabFits(page, 'lamp', LABEL_80, 'admin-driver-phone-long-label');
  await addFormFits(page, 'admin-driver-phone-add-instance');
  await slotEditorFits(page, 'admin-dashboard-phone-slot-open');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a desktop (1366 px) with a 300-character label: the Driver tab, the Add instance form and an opened slot fit', async () => {
  const added = await api('POST', '/api/instances', { id: 'path', driver: 'test-lamp', label: LABEL_300, connection: { transport: 'http' } });
  assert.deepEqual(added.body, { ok: true });
  const page = await openAdmin({ width: 1366, height: 900 }, 'dark');
  await driverTabFits(page, 'path', LABEL_300, 'admin-driver-desktop-long-label');
  await addFormFits(page, 'admin-driver-desktop-add-instance');
  await slotEditorFits(page, 'admin-dashboard-desktop-slot-open');
  assert.deepEqual(page.errors, []);
  await page.close();
});
