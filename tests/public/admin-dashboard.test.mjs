// The Dashboard tab against the real server: custom categories and slots edited in the page land
// in "bindings.json", a single fixed parameter becomes the slot's state suffix, and stored names
// are shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, signIn, apiAs, screenshot } from './harness.mjs';
import { readStore, savedStore } from './stores.mjs';

const login = { username: 'admin', password: 'correct horse' };
let server;
let browser;
let page;
let api;
// Answers for the page's prompts, taken in order; every other dialog is accepted.
const answers = [];

before(async () => {
  server = await startServer({ login });
  api = await apiAs(server, login.username, login.password);
  const added = await api('POST', '/api/instances', {
    id: 'hub', driver: 'zone-hub', label: 'Main hub', connection: { transport: 'http' },
    settings: { zoneNames: { 1: 'Kitchen', 2: 'Hall' } },
  });
  assert.deepEqual(added.body, { ok: true });
  browser = await launchBrowser();
  page = await browser.newPage();
  page.removeAllListeners('dialog');
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.accept(dialog.type() === 'prompt' ? answers.shift() : undefined);
  });
  await signIn(page, `${server.url}/login.html?next=admin.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/admin.html`);
  await page.goto(`${server.url}/admin.html#dashboard`);
  await page.locator('#panel-dashboard .category-card').first().waitFor();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const bindingsFile = () => readStore(server, 'bindings.json');
const savedBindings = (check) => savedStore(server, 'bindings.json', check);

const categoryCard = (id) => page.locator(`.category-card[data-category="${id}"]`);
const fnEditor = (slot, key) => slot.locator(`.slot-fn[data-fn="${key}"]`);

test('a custom category with a slot is saved; one fixed parameter becomes the suffix', async () => {
  answers.push('Garden', '🌱');
  await page.click('text=+ Add custom category');
  // A custom category is headed by its label as typed, with no plural "s".
  const garden = page.locator('.category-card', { has: page.locator('h2', { hasText: /^🌱 Garden$/ }) });
  await garden.locator('button', { hasText: '+ Add Garden' }).click();
  const slot = garden.locator('.slot-row').first();

  const on = fnEditor(slot, 'onFn');
  await on.locator('select').nth(1).selectOption('hub');
  assert.equal(await on.locator('select').nth(2).inputValue(), '', 'no function chosen yet');
  await on.locator('select').nth(2).selectOption('zoneOn');
  // The hub names its zones: the zone is picked by name and stored by its raw key.
  const zone = on.locator('select[data-key="zone"]');
  assert.deepEqual(await zone.locator('option').allTextContents(), ['— Zone —', 'Kitchen (1)', 'Hall (2)']);
  await zone.selectOption('1');

  const off = fnEditor(slot, 'offFn');
  await off.locator('select').nth(1).selectOption('hub');
  await off.locator('select').nth(2).selectOption('zoneOff');
  assert.equal(await off.locator('select[data-key="zone"]').inputValue(), '1', 'fixed values are shared by On and Off');

  // An instance without a function stores nothing, and the picker keeps the instance.
  const level = fnEditor(slot, 'levelFn');
  await level.locator('select').nth(0).selectOption('hub');

  const doc = await savedBindings((d) => d.customCategories.length === 1 && d[d.customCategories[0].id]?.[0]?.offFn);
  const [category] = doc.customCategories;
  assert.match(category.id, /^custom_garden_[0-9a-f]{4}$/);
  assert.deepEqual({ label: category.label, icon: category.icon }, { label: 'Garden', icon: '🌱' });
  const [saved] = doc[category.id];
  assert.match(saved.id, /^[0-9a-f]{8}$/);
  assert.deepEqual(saved.onFn, { kind: 'action', instanceId: 'hub', actionId: 'zoneOn' });
  assert.deepEqual(saved.fixedArgs, { zone: '1' });
  assert.equal(saved.stateSuffix, '1');
  assert.equal(saved.levelFn, undefined);
  assert.equal(await level.locator('select').nth(0).inputValue(), 'hub');
  assert.equal(await slot.locator('text=Zone / state suffix').isVisible(), false, 'the suffix follows the zone');
  await page.evaluate(() => window.scrollTo(0, 0)); // the sticky header stays on top of the picture
  await screenshot(page, 'admin-dashboard-slot');
});

test('two fixed parameters show the suffix field and leave it alone', async () => {
  await categoryCard('light').locator('button', { hasText: '+ Add Light' }).click();
  const slot = categoryCard('light').locator('.slot-row').first();
  const off = fnEditor(slot, 'offFn');
  await off.locator('select').nth(1).selectOption('hub');
  await off.locator('select').nth(2).selectOption('chime');
  const on = fnEditor(slot, 'onFn');
  await on.locator('select').nth(1).selectOption('hub');
  await on.locator('select').nth(2).selectOption('zoneOn');
  await on.locator('select[data-key="zone"]').selectOption('2');
  await slot.locator('text=Zone / state suffix').waitFor();
  const doc = await savedBindings((d) => d.light[0]?.fixedArgs?.zone === '2');
  assert.deepEqual(doc.light[0].fixedArgs, { zone: '2' });
  assert.equal(doc.light[0].stateSuffix, undefined);
});

test('a custom icon is uploaded, shown and cleared', async () => {
  const slot = categoryCard('light').locator('.slot-row').first();
  // The smallest PNG: one transparent pixel.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
  await slot.locator('input[data-image="imageOn"]').setInputFiles({ name: 'lamp-on.png', mimeType: 'image/png', buffer: png });
  const doc = await savedBindings((d) => typeof d.light[0]?.imageOn === 'string');
  assert.match(doc.light[0].imageOn, /^\/images\/.*\.png$/);
  const preview = slot.locator('.slot-icon img').first();
  await preview.waitFor();
  assert.equal(await preview.getAttribute('src'), doc.light[0].imageOn);
  await slot.locator('button', { hasText: 'Clear custom icons' }).click();
  await savedBindings((d) => d.light[0] && !('imageOn' in d.light[0]));
  assert.equal(await preview.isVisible(), false);
});

test('auto-generate adds the hub and loads the tab again', async () => {
  const before = page.dialogs.length;
  await page.click('text=⚡ Auto-generate');
  await categoryCard('generic').locator('.slot-count', { hasText: '(1)' }).waitFor();
  assert.match(page.dialogs[before], /^Added 1 slot\(s\)\.$/);
  const doc = await savedBindings((d) => d.generic.length === 1);
  assert.equal(doc.generic[0].onFn.instanceId, 'hub');
  assert.equal(doc.light.length, 1, 'the edits made before are kept');
});

test('deleting a custom category warns about its slots and removes them', async () => {
  await page.locator('.custom-category button', { hasText: 'Delete' }).click();
  await savedBindings((d) => d.customCategories.length === 0);
  const doc = bindingsFile();
  assert.deepEqual(Object.keys(doc).filter((k) => k.startsWith('custom_')), []);
  assert.equal(page.dialogs.at(-1), 'Delete "Garden"? Its 1 slot(s) will be removed from Dashboard, Live, Layout and 3D too.');
});

test('stored names are shown as text; junk in a hand-written file is passed over', async () => {
  const hostile = '<img src=x onerror="window.hacked=1">';
  // Slots are served as the file holds them, so the page meets whatever a hand-written file has.
  writeFileSync(path.join(server.dir, 'bindings.json'), JSON.stringify({
    light: [5, null, 'x', [], { id: 'abcd0002', name: 7, onFn: 'on', fixedArgs: [1] }],
    customCategories: [{ id: 'custom_x_0001', label: hostile, icon: '<b>' }],
    custom_x_0001: [{ id: 'abcd0001', name: hostile }],
  }));
  await page.click('#tab-driver');
  await page.click('#tab-dashboard');
  const row = page.locator('.slot-row[data-slot="abcd0001"]');
  await row.waitFor();
  assert.equal(await row.locator('input').first().inputValue(), hostile);
  assert.equal(await page.locator('.custom-category span').first().textContent(), `<b> ${hostile}`);
  assert.equal(await page.locator('#panel-dashboard img:not(.slot-icon-preview)').count(), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  const lights = categoryCard('light');
  assert.equal(await lights.locator('.slot-count').textContent(), '(1)');
  assert.equal(await lights.locator('.slot-row input').first().inputValue(), '7');
  await lights.locator('.slot-row button', { hasText: 'Edit' }).click();
  await lights.locator('.slot-fn[data-fn="onFn"]').waitFor();
  assert.deepEqual(page.errors, []);
});
