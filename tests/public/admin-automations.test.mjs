// The Automation and Macro tabs against the real server: records built in the forms land in
// "automations.json" and "macros.json" in the shapes the runners read, refusals happen before any
// request, and the location for sun times lands in "settings.json".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signIn, apiAs, screenshot } from './harness.mjs';
import { readStore, savedStore, until } from './stores.mjs';

const login = { username: 'admin', password: 'correct horse' };
let server;
let browser;
let page;

before(async () => {
  server = await startServer({ login });
  const api = await apiAs(server, login.username, login.password);
  const added = await api('POST', '/api/instances', {
    id: 'hub', driver: 'zone-hub', label: 'Main hub', connection: { transport: 'http' }, settings: {},
  });
  assert.deepEqual(added.body, { ok: true });
  browser = await launchBrowser();
  page = await browser.newPage();
  await signIn(page, `${server.url}/login.html?next=admin.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/admin.html`);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openTab(hash) {
  await page.click(`#tab-${hash}`);
  await page.locator(`#panel-${hash} .record-list`).waitFor();
}

// The add/edit forms start folded away.
async function openForm(selector) {
  const form = page.locator(selector);
  if (await form.evaluate((card) => card.classList.contains('collapsed'))) await form.locator('> .card-head').click();
  return form;
}

async function expectDialog(countBefore, message) {
  await until(`the dialog "${message}"`, () => page.dialogs.length > countBefore);
  assert.equal(page.dialogs.at(-1), message);
}

const selectIn = (scope, index, value) => scope.locator(':scope > .form-row > select').nth(index).selectOption(value);

test('an automation that runs a macro is refused while no macro exists', async () => {
  await openTab('automation');
  const form = await openForm('.automation-form');
  await form.locator('input[type=text]').first().fill('Porch');
  await form.locator('.trigger-builder select').first().selectOption('time');
  await form.locator('.automation-action select').first().selectOption('macro');
  await form.locator('text=No macros yet - add one on the Macros tab first.').waitFor();
  const before = page.dialogs.length;
  await form.locator('button', { hasText: 'Save automation' }).click();
  await expectDialog(before, 'Add a macro first, or switch the action to Call one action');
  assert.equal(readStore(server, 'automations.json'), undefined, 'nothing was sent');
});

test('a macro without steps is refused before any request', async () => {
  await openTab('macro');
  const form = await openForm('.macro-form');
  await form.locator('input[type=text]').first().fill('Empty');
  const before = page.dialogs.length;
  await form.locator('button', { hasText: 'Save macro' }).click();
  await expectDialog(before, 'Add at least one step');
  assert.equal(readStore(server, 'macros.json'), undefined);
});

test('a macro with an if/else inside a then-branch is saved whole', async () => {
  const form = await openForm('.macro-form');
  await form.locator('input[type=text]').first().fill('Night');
  await form.locator('button', { hasText: '+ Add step' }).last().click();
  const outer = form.locator('.step-card').first();
  await selectIn(outer, 0, 'condition');
  await outer.locator('button', { hasText: '+ Add condition' }).first().click();
  const condition = outer.locator('.condition-row').first();
  await condition.locator('select').nth(0).selectOption('hub');
  await condition.locator('select').nth(1).selectOption('zone.level');
  await condition.locator('input[placeholder="suffix (optional)"]').fill(' 1 ');
  await condition.locator('select').nth(2).selectOption('>=');
  await condition.locator('input[placeholder="value"]').fill('20');

  await outer.locator('button', { hasText: '+ Add then-step' }).click();
  const inner = outer.locator('.step-card').first();
  await selectIn(inner, 0, 'condition');
  await inner.locator('button', { hasText: '+ Add else-step' }).click();
  const call = inner.locator('.step-card').first();
  await call.locator('.action-call select').nth(0).selectOption('hub');
  await call.locator('.action-call select').nth(1).selectOption('chime');
  await call.locator('input[data-key="times"]').fill('3');
  await outer.locator('button', { hasText: '+ Add else-step' }).last().click();
  const delay = outer.locator(':scope > .step-body > .branch > .branch-part').nth(1).locator('.step-card').first();
  await selectIn(delay, 0, 'delay');
  await delay.locator('input[type=number]').fill('1500');

  await form.locator('button', { hasText: 'Save macro' }).click();
  const [macro] = await savedStore(server, 'macros.json', (list) => list.length === 1);
  assert.match(macro.id, /^macro-\d+$/);
  assert.deepEqual(Object.keys(macro), ['id', 'name', 'steps'], 'a manual macro has no trigger and no conditions');
  assert.deepEqual(macro.steps, [{
    type: 'condition',
    conditions: [{ instanceId: 'hub', stateId: 'zone.level', stateSuffix: '1', op: '>=', value: '20' }],
    then: [{
      type: 'condition',
      conditions: [],
      then: [],
      else: [{ type: 'action', instanceId: 'hub', actionId: 'chime', params: { times: 3 } }],
    }],
    else: [{ type: 'delay', ms: 1500 }],
  }]);
  const row = page.locator('.record-row', { hasText: 'Night' });
  await row.locator('text=1 step · manual only').waitFor();
  await page.evaluate(() => window.scrollTo(0, 0)); // the sticky header stays on top of the picture
  await screenshot(page, 'admin-macro-nested-branch');

  // Opening the macro rebuilds every nested form from the record: saved again, it is unchanged.
  await row.locator('button', { hasText: 'Edit' }).click();
  await form.locator('h2', { hasText: 'Edit macro "Night"' }).waitFor();
  await form.locator('button', { hasText: 'Save macro' }).click();
  await form.locator('h2', { hasText: 'Add macro' }).waitFor();
  assert.deepEqual(readStore(server, 'macros.json'), [macro]);
});

test('an automation at sunset calling an action is saved, and edited in place', async () => {
  await openTab('automation');
  const form = await openForm('.automation-form');
  await form.locator('input[placeholder="e.g. Porch light at sunset"]').fill('Porch at sunset');
  const trigger = form.locator('.trigger-builder');
  assert.equal(await trigger.locator('select').nth(1).isVisible(), false, 'a manual trigger asks for nothing more');
  await trigger.locator('select').first().selectOption('time');
  await trigger.locator('select').nth(3).selectOption('sunset');
  assert.equal(await trigger.locator('input[type=time]').isVisible(), false, 'a sun trigger has an offset, not a time');
  await trigger.locator('input[placeholder="offset minutes (+/-)"]').fill('-15');
  await trigger.locator('label', { hasText: 'Wed' }).locator('input').uncheck();
  await form.locator('.automation-action select').first().selectOption('action');
  await form.locator('.action-call select').nth(0).selectOption('hub');
  await form.locator('.action-call select').nth(1).selectOption('chime');
  await form.locator('button', { hasText: 'Save automation' }).click();

  const [saved] = await savedStore(server, 'automations.json', (list) => list.length === 1);
  assert.match(saved.id, /^auto-\d+$/);
  assert.deepEqual(saved, {
    id: saved.id,
    name: 'Porch at sunset',
    trigger: { type: 'time', time: '18:00', mode: 'sunset', offsetMin: -15, days: [0, 1, 2, 4, 5, 6] },
    action: { kind: 'action', instanceId: 'hub', actionId: 'chime', params: { times: 2 } },
  });
  const row = page.locator('.record-row', { hasText: 'Porch at sunset' });
  await row.locator('text=at sunset -15min (Sun,Mon,Tue,Thu,Fri,Sat) → Main hub → chime').waitFor();

  // Editing keeps the record's id, so the save replaces it in place.
  await row.locator('button', { hasText: 'Edit' }).click();
  await form.locator('h2', { hasText: 'Edit automation "Porch at sunset"' }).waitFor();
  await form.locator('input[placeholder="e.g. Porch light at sunset"]').fill('Porch light');
  await form.locator('button', { hasText: 'Save automation' }).click();
  const list = await savedStore(server, 'automations.json', (l) => l[0]?.name === 'Porch light');
  assert.equal(list.length, 1);
  assert.equal(list[0].id, saved.id);
  await form.locator('h2', { hasText: 'Add automation' }).waitFor();
});

test('the location for sun times is saved', async () => {
  const card = await openForm('.location-card');
  await card.locator('input[placeholder="e.g. 49.28"]').fill('49.28');
  await card.locator('input[placeholder="e.g. -123.12"]').fill('-123.12');
  await card.locator('button', { hasText: 'Save location' }).click();
  const settings = await savedStore(server, 'settings.json', (s) => 'latitude' in s);
  assert.deepEqual(settings, { latitude: 49.28, longitude: -123.12 });
  await page.evaluate(() => window.scrollTo(0, 0)); // the sticky header stays on top of the picture
  await screenshot(page, 'admin-automation-sun-trigger');
});
