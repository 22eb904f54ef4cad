// Texts from stores and devices are shown as text: an instance labelled with markup, a driver
// whose names are markup, and state values and event parameters that are markup run nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signIn, apiAs } from './harness.mjs';

const login = { username: 'admin', password: 'correct horse' };
const LABEL = '<img src=x onerror="window.__pwned=\'label\'">';
const SAID = '<img src=x onerror="window.__pwned=\'said\'"><script>window.__pwned="script"</script>';
let server;
let browser;
before(async () => {
  server = await startServer({ login });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('markup in labels, names, states and events is shown as text on every tab', async () => {
  const api = await apiAs(server, login.username, login.password);
  assert.equal((await api('POST', '/api/instances', { id: 'lamp1', driver: 'test-lamp', label: LABEL, connection: { transport: 'http' } })).status, 200);
  assert.equal((await api('POST', '/api/instances', { id: 'odd', driver: 'test-markup', connection: { transport: 'http' } })).status, 200);

  const page = await browser.newPage();
  await signIn(page, `${server.url}/login.html?next=admin.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/admin.html`);
  await page.locator('.tile[data-instance="lamp1"] .tile-title', { hasText: LABEL }).waitFor();

  await page.click('.subtabs button[data-view="Events"]');
  assert.equal((await api('POST', '/api/instances/lamp1/action/say', { text: SAID })).status, 200);
  assert.equal((await api('POST', '/api/instances/odd/action/poke', {})).status, 200);
  await page.locator('.log div', { hasText: `[${LABEL}] [event] said ${JSON.stringify({ text: SAID })}` }).waitFor();

  await page.click('.subtabs button[data-view="State"]');
  await page.locator('table.states td.value', { hasText: SAID }).waitFor();
  await page.locator('table.states td', { hasText: '<b>key</b>' }).waitFor();
  await page.click('.subtabs button[data-view="Actions"]');
  await page.locator('.tile[data-action="poke"] button', { hasText: '<img src=x' }).waitFor();

  await page.click('.tile[data-instance="odd"] .tile-title');
  await page.click('.subtabs button[data-view="Config"]');
  await page.locator('.config-panel[data-instance="odd"]').waitFor();

  const uploads = page.locator('section.card', { has: page.locator('h2', { hasText: 'Uploaded drivers' }) });
  await uploads.locator('.card-head').click();
  await uploads.locator('.group-label[data-category="generic"]').click();
  await uploads.locator('.tile[data-driver="test-markup"]', { hasText: '<b>Markup</b>' }).waitFor();

  await page.click('#tab-health');
  await page.locator('#panel-health .tile[data-instance="odd"]', { hasText: '<b>Markup</b>' }).waitFor();

  // Nothing anywhere became an element, and no handler ran.
  assert.equal(await page.locator('main img, main script, main b, main i').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});
