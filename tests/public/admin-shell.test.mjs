// The admin page's shell: the running count, tabs and deep links, collapsible cards that remember
// their state, the Health tab, the event log's bound, the Uploaded drivers card; a screenshot of
// every tab goes to build/screenshots/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, signIn, apiAs, screenshot } from './harness.mjs';

const login = { username: 'admin', password: 'correct horse' };
const TABS = ['driver', 'dashboard', 'camera', 'automation', 'macro', 'scenes', 'trends', '3d', 'layout', 'templates',
  'health', 'customers'];
let server;
let browser;
let page;
let api;
before(async () => {
  server = await startServer({ login });
  api = await apiAs(server, login.username, login.password);
  browser = await launchBrowser();
  page = await browser.newPage();
  await signIn(page, `${server.url}/login.html?next=admin.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/admin.html`);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const card = (title) => page.locator('section.card', { has: page.locator('h2', { hasText: title }) });
const shown = (hash) => page.locator(`#panel-${hash}:not([hidden])`);

test('the running count follows the instances', async () => {
  await page.locator('#running-count.off', { hasText: 'no instances running' }).waitFor();
  await api('POST', '/api/instances', { id: 'lamp1', driver: 'test-lamp', label: 'Porch', connection: { transport: 'http' } });
  await page.locator('#running-count.on', { hasText: '1 instance running' }).waitFor();
  await api('POST', '/api/instances', { id: 'lamp2', driver: 'test-lamp', connection: { transport: 'http' } });
  await page.locator('#running-count', { hasText: '2 instances running' }).waitFor();
  await api('POST', '/api/instances/lamp2/stop');
  await page.locator('#running-count', { hasText: '1 instance running' }).waitFor();
});

test('tabs: a click sets the hash, a bookmarked tab opens cold, an unknown hash changes nothing', async () => {
  await page.click('#tab-health');
  await page.waitForURL(/#health$/);
  await shown('health').locator('.tile[data-instance="lamp1"]', { hasText: 'Test lamp' }).waitFor();
  // "just started" in the server's first minute, then the minutes: a loaded machine can take longer
  await shown('health').locator('text=/^orchestrator: (just started|\\d+ minutes? uptime)$/').waitFor();

  await page.evaluate(() => { location.hash = 'nothing-here'; });
  await page.waitForFunction(() => location.hash === '#nothing-here');
  assert.equal(await shown('health').count(), 1);

  await page.goto(`${server.url}/admin.html#health`);
  await shown('health').locator('.tile[data-instance="lamp2"] .bad-text, .tile.stopped[data-instance="lamp2"]').first().waitFor();
  assert.equal(await shown('driver').count(), 0);
  await page.goto(`${server.url}/admin.html#scenes`);
  await shown('scenes').locator("text=Coming soon - captured-state snapshots aren't built yet.").waitFor();
});

test('collapsible cards start as marked and remember a change', async () => {
  await page.goto(`${server.url}/admin.html#driver`);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await card('Running instances').locator('.tile[data-instance="lamp1"]').waitFor();
  assert.equal(await card('Add instance').evaluate((c) => c.classList.contains('collapsed')), true);
  assert.equal(await card('Running instances').evaluate((c) => c.classList.contains('collapsed')), false);
  assert.equal(await card('Add instance').locator('.chevron').textContent(), '▸');

  await card('Add instance').locator('.card-head').click();
  await card('Running instances').locator('.card-head').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('vorn_card_collapsed_add_instance')), '0');
  await page.reload();
  await card('Add instance').locator('select.add-driver').waitFor({ state: 'visible' });
  assert.equal(await card('Running instances').evaluate((c) => c.classList.contains('collapsed')), true);
  assert.equal(await card('Running instances').locator('.tile').first().isVisible(), false);

  // A button in a card's head does its own work and leaves the card as it is.
  await page.goto(`${server.url}/admin.html#health`);
  await card('Health').locator('button', { hasText: 'Refresh' }).click();
  assert.equal(await card('Health').evaluate((c) => c.classList.contains('collapsed')), false);
  await page.goto(`${server.url}/admin.html#driver`);
  await card('Running instances').locator('.card-head').click();
});

test('the event log keeps the newest 1000 lines', async () => {
  const kept = await page.evaluate(() => {
    for (let i = 1; i <= 1005; i++) window.vornAdmin.addLog('lamp1', `line ${i}`);
    const log = window.vornAdmin.log;
    return [log.length, log[0].text, log.at(-1).text];
  });
  assert.deepEqual(kept, [1000, 'line 6', 'line 1005']);
});

test('Uploaded drivers: upload, refusals, delete', async () => {
  const uploads = card('Uploaded drivers');
  if (await uploads.evaluate((c) => c.classList.contains('collapsed'))) await uploads.locator('.card-head').click();
  const form = uploads.locator('form.upload-form');
  const manifest = { id: 'my-plug', displayName: 'My plug', category: 'switch', connection: { kind: 'http', fields: [] },
    actions: [{ id: 'turnOn', role: 'on' }, { id: 'turnOff', role: 'off' }] };
  const files = (name, text) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) });

  const missing = page.waitForEvent('dialog');
  await form.locator('button', { hasText: 'Upload' }).click();
  assert.equal((await missing).message(), 'Driver id, manifest.json, and driver.js are all required');

  await form.locator('input[type="text"]').fill('other-id');
  await form.locator('input[type="file"]').first().setInputFiles(files('manifest.json', JSON.stringify(manifest)));
  await form.locator('input[type="file"]').last().setInputFiles(files('driver.js', 'module.exports = { create() { return {}; } };'));
  const refused = page.waitForEvent('dialog');
  await form.locator('button', { hasText: 'Upload' }).click();
  assert.equal((await refused).message(), 'manifest.json must have "id": "other-id", the driver id');

  await form.locator('input[type="text"]').fill('my-plug');
  await form.locator('button', { hasText: 'Upload' }).click();
  await uploads.locator('.group-label[data-category="switch"]', { hasText: '(1)' }).waitFor();
  assert.equal(await form.locator('input[type="text"]').inputValue(), '', 'the form is cleared');
  assert.equal(existsSync(path.join(server.dir, 'drivers', 'my-plug', 'driver.js')), true);
  // The Add instance card offers it at once.
  await card('Add instance').locator('select.add-category option[value="switch"]').waitFor({ state: 'attached' });

  await uploads.locator('.group-label[data-category="switch"]').click();
  await uploads.locator('.tile[data-driver="my-plug"] button', { hasText: 'Delete' }).click();
  await uploads.locator('.tile[data-driver="my-plug"]').waitFor({ state: 'detached' });
  assert.equal(page.dialogs.at(-1), 'Delete driver "My plug" permanently? The files are removed from disk.');
  assert.equal(existsSync(path.join(server.dir, 'drivers', 'my-plug')), false);

  // A driver an instance uses stays, with the server's reason.
  await uploads.locator('.group-label[data-category="light"]').click();
  const inUse = page.waitForEvent('dialog', (d) => d.type() === 'alert');
  await uploads.locator('.tile[data-driver="test-lamp"] button', { hasText: 'Delete' }).click();
  assert.equal((await inUse).message(), 'Driver "test-lamp" is used by "lamp1", "lamp2": remove those instances first');
});

test('a screenshot of every tab', async () => {
  await page.goto(`${server.url}/admin.html#driver`);
  await card('Running instances').locator('.tile').first().waitFor();
  for (const hash of TABS) {
    await page.click(`#tab-${hash}`);
    await shown(hash).waitFor();
    await page.waitForFunction((h) => document.getElementById(`panel-${h}`).childElementCount > 0, hash);
    await screenshot(page, `admin-${hash}`);
  }
  await page.goto(`${server.url}/login.html`);
  await screenshot(page, 'login');
  assert.deepEqual(page.errors, []);
});
