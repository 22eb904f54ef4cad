// The Driver tab against the real server and a real driver: add an instance, watch its state
// change live, call actions, edit its settings (the stored password kept), stop, start, remove.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, signIn, apiAs } from './harness.mjs';

const login = { username: 'admin', password: 'correct horse' };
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

const savedInstances = () => JSON.parse(readFileSync(path.join(server.dir, 'config.json'), 'utf8')).instances;
const stateCell = (key) => page.locator('table.states tr', { has: page.locator('td.mono', { hasText: key }) }).locator('td.value');
const subtab = (name) => page.click(`.subtabs button[data-view="${name}"]`);

// Opens an instance's Config view and waits for the panel this opening builds: until it has
// loaded, the panel of an earlier opening is still on screen, and rows typed into it are lost
// when the new one replaces it. Only the tile's render is left in flight: the view is switched
// first, and whatever panel exists before the tile is clicked is marked as stale.
async function openConfig(id) {
  await subtab('Config');
  await page.evaluate(() => document.querySelectorAll('.config-panel').forEach((p) => { p.dataset.stale = '1'; }));
  await page.click(`.tile[data-instance="${id}"] .tile-title`);
  const panel = page.locator(`.config-panel[data-instance="${id}"]:not([data-stale])`);
  await panel.waitFor();
  return panel;
}

async function openCard(title) {
  const card = page.locator('section.card', { has: page.locator('h2', { hasText: title }) });
  if (await card.evaluate((c) => c.classList.contains('collapsed'))) await card.locator('.card-head').click();
  return card;
}

test('add an instance from the Driver tab', async () => {
  await page.locator('text=No driver instances yet.').waitFor();
  const add = await openCard('Add instance');
  assert.equal(await add.locator('select.add-category').inputValue(), 'light', 'the first offered category');
  assert.deepEqual(await add.locator('select.add-driver option').allTextContents(), ['Test lamp']);
  assert.equal(await add.locator('input[data-key="port"]').getAttribute('placeholder'), 'Port (80)');

  await add.locator('input[name="instance-id"]').fill('lamp1');
  await add.locator('input[name="instance-label"]').fill('Kitchen lamp');
  await add.locator('input[data-key="room"]').fill('hall');
  await add.locator('input[data-key="password"]').fill('s3cret');
  await add.locator('input[data-key="pollSeconds"]').fill('15');
  await add.locator('.kv-editor button', { hasText: '+ Add' }).click();
  await add.locator('.kv-key').fill('1');
  await add.locator('.kv-value').fill('Ceiling');
  await add.locator('button', { hasText: 'Add' }).last().click();

  await page.locator('.tile[data-instance="lamp1"]', { hasText: 'Kitchen lamp' }).waitFor();
  await page.locator('#running-count', { hasText: '1 instance running' }).waitFor();
  assert.equal(await add.locator('input[name="instance-id"]').inputValue(), '', 'the form is cleared');
  const [saved] = savedInstances();
  assert.deepEqual(saved.connection, { transport: 'http' });
  assert.deepEqual(saved.settings, { password: 's3cret', room: 'hall', pollSeconds: 15, verbose: false, lightNames: { 1: 'Ceiling' } });
});

test('state changes show live; actions are called with typed parameters', async () => {
  await subtab('State');
  await stateCell('power.on').locator('.pill.off').waitFor();

  await subtab('Actions');
  const onOff = page.locator('.tile[data-action="onoff"] input[type="checkbox"]');
  assert.equal(await onOff.isChecked(), false);
  await page.locator('.tile[data-action="onoff"] .switch').click();
  await page.waitForFunction(() => document.querySelector('.tile[data-action="onoff"] input').checked);
  // the switch's own push rebuilds the tiles: typing starts once it is in
  await page.waitForFunction(() => window.vornAdmin.instances.get('lamp1')?.state?.['power.on'] === true);

  // A push re-renders the view; what was typed into a parameter stays.
  await page.locator('.tile[data-action="say"] input').fill('draft');
  await api('POST', '/api/instances/lamp1/action/setLevel', { value: 9 });
  await page.waitForFunction(() => window.vornAdmin.instances.get('lamp1')?.state?.level === 9);
  assert.equal(await page.locator('.tile[data-action="say"] input').inputValue(), 'draft');

  const level = page.locator('.tile[data-action="setLevel"]');
  await level.locator('input[data-key="value"]').fill('42');
  await level.locator('button', { hasText: 'Set level' }).click();
  const say = page.locator('.tile[data-action="say"]');
  assert.equal(await say.locator('input').getAttribute('placeholder'), 'text = hello');
  await say.locator('input').fill('good morning');
  await say.locator('button').click();

  await subtab('State');
  await stateCell('power.on').locator('.pill.on').waitFor();
  await stateCell('level').filter({ hasText: '42' }).waitFor();
  await stateCell('last.said').filter({ hasText: 'good morning' }).waitFor();

  await subtab('Events');
  await page.locator('.log div', { hasText: '[Kitchen lamp] [event] said {"text":"good morning"}' }).waitFor();
  await page.locator('.log div', { hasText: '[Kitchen lamp] [state] level = 42' }).waitFor();
});

test('Config: edits keep the stored password unless a new one is typed; stop and start', async () => {
  const panel = await openConfig('lamp1');
  await panel.locator('text=instance "lamp1" · driver test-lamp · running').waitFor();
  assert.equal(await panel.locator('.config-form input[data-key="room"]').isDisabled(), true);

  await panel.locator('button', { hasText: /^Stop$/ }).click();
  await page.locator('.config-panel', { hasText: '· stopped' }).waitFor();
  assert.equal(await page.locator('.config-panel button', { hasText: '🔍 Discover devices (start the instance first)' }).isDisabled(), true);
  const form = page.locator('.config-form');
  assert.equal(await form.locator('input[data-key="room"]').isDisabled(), false);
  const mask = await form.locator('input[data-key="password"]').inputValue();
  assert.notEqual(mask, 's3cret');
  assert.ok(mask.length > 0, 'the password shows masked');
  assert.equal(await form.locator('input[data-key="host"]').inputValue(), 'lamp.local', 'a missing value shows its default');

  await form.locator('input[data-key="room"]').fill('porch');
  await form.locator('button', { hasText: 'Save' }).click();
  await waitForSaved((s) => s.settings.room === 'porch');
  assert.equal(savedInstances()[0].settings.password, 's3cret', 'the mask sent back keeps the password');

  await form.locator('input[data-key="password"]').fill('n3w-secret');
  await form.locator('button', { hasText: 'Save' }).click();
  await waitForSaved((s) => s.settings.password === 'n3w-secret');

  await page.locator('.config-panel button', { hasText: /^Start$/ }).click();
  await page.locator('.config-panel', { hasText: '· running' }).waitFor();
  await page.locator('#running-count', { hasText: '1 instance running' }).waitFor();
});

async function waitForSaved(check) {
  const limit = Date.now() + 60000;
  for (;;) {
    const [saved] = savedInstances();
    if (saved && check(saved)) return;
    if (Date.now() > limit) assert.fail(`config.json never matched: ${JSON.stringify(saved)}`);
    await new Promise((resolve) => setImmediate(resolve));
    await page.waitForTimeout(0);
  }
}

test('Config: an unsaved name row survives live pushes; names save while the instance runs', async () => {
  const panel = await openConfig('lamp1');
  await panel.locator('text=· running').waitFor();
  const names = panel.locator('.kv-editor[data-key="lightNames"]');
  await names.locator('button', { hasText: '+ Add' }).click();
  await names.locator('.kv-key').last().fill('2');
  await names.locator('.kv-value').last().fill('Reading lamp');

  // A push and the refresh it brings leave the panel (and the typed row) alone.
  await api('POST', '/api/instances/lamp1/action/setLevel', { value: 7 });
  await page.waitForFunction(() => window.vornAdmin.instances.get('lamp1')?.state?.level === 7);
  assert.equal(await names.locator('.kv-value').last().inputValue(), 'Reading lamp');

  await panel.locator('button', { hasText: 'Save names' }).click();
  await waitForSaved((s) => s.settings.lightNames?.[2] === 'Reading lamp');
  assert.deepEqual(savedInstances()[0].settings.lightNames, { 1: 'Ceiling', 2: 'Reading lamp' });
  assert.equal(await page.locator('.config-form input[data-key="room"]').isDisabled(), true, 'still running: still locked');
  assert.deepEqual(page.dialogs, [], 'no refusal from the server');
});

test('Config: discovered devices are imported into the names, the names stored before stay', async () => {
  const panel = page.locator('.config-panel[data-instance="lamp1"]');
  await panel.locator('button', { hasText: '🔍 Discover devices' }).click();
  await panel.locator('label', { hasText: '5 → Garage' }).waitFor();
  await panel.locator('label', { hasText: '5 → Garage' }).locator('input').uncheck();
  await panel.locator('button', { hasText: 'Import checked into Device Names' }).click();
  await waitForSaved((s) => s.settings.lightNames?.[2] === 'Found lamp');
  assert.deepEqual(savedInstances()[0].settings.lightNames, { 1: 'Ceiling', 2: 'Found lamp' });
  // The panel is built again and shows the imported names.
  await page.locator('.config-panel .kv-editor[data-key="lightNames"] input.kv-value >> nth=1').waitFor();
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.config-panel .kv-value')).some((i) => i.value === 'Found lamp'));
});

test('stop and start from the list, then remove', async () => {
  const tile = page.locator('.tile[data-instance="lamp1"]');
  await tile.locator('button', { hasText: 'Stop' }).click();
  await page.locator('.tile.stopped[data-instance="lamp1"] .stopped-mark').waitFor();
  await page.locator('#running-count', { hasText: 'no instances running' }).waitFor();
  await subtab('Actions');
  await page.locator('text=Kitchen lamp is stopped - start it (Running instances, or the Config tab) to use its actions.').waitFor();

  await tile.locator('button', { hasText: 'Start' }).click();
  await page.locator('.tile.running[data-instance="lamp1"]').waitFor();

  await tile.locator('button', { hasText: 'Remove' }).click();
  await page.locator('text=No driver instances yet.').waitFor();
  assert.equal(page.dialogs.at(-1), 'Remove instance "lamp1"?');
  assert.deepEqual(savedInstances(), []);
  assert.deepEqual(page.errors, []);
});
