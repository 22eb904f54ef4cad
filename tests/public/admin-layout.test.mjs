// The Layout tab and the layout page against the real server: widgets dragged from the palette,
// moved and resized stay inside the 12-column grid; a "javascript:" address is refused by the tab
// and never becomes a link on the page; the saved page shows on "layout.html" with a live lamp and
// a camera playing from the loopback RTSP source.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signIn, apiAs, screenshot, startRtspSource, videoPlays } from './harness.mjs';
import { readStore, savedStore, until } from './stores.mjs';

const login = { username: 'admin', password: 'correct horse' };
let server;
let rtsp;
let browser;
let admin;
let api;

const KITCHEN = {
  id: 'k1tchen0', name: 'Kitchen',
  onFn: { kind: 'action', instanceId: 'lamp1', actionId: 'turnOn' },
  offFn: { kind: 'action', instanceId: 'lamp1', actionId: 'turnOff' },
  onState: { instanceId: 'lamp1', stateId: 'power.on' },
};

before(async () => {
  [server, rtsp] = await Promise.all([startServer({ login }), startRtspSource()]);
  api = await apiAs(server, login.username, login.password);
  await api('POST', '/api/instances', { id: 'lamp1', driver: 'test-lamp', connection: { transport: 'http' } });
  const saved = await api('PUT', '/api/bindings', { light: [KITCHEN], switch: [{ id: 'p0rch000', name: 'Porch socket' }] });
  assert.equal(saved.status, 200);
  await api('POST', '/api/cameras', { name: 'Drive', rtspUrl: rtsp.url });
  browser = await launchBrowser();
  admin = await browser.newPage();
  // Prompts take what the page offers.
  admin.removeAllListeners('dialog');
  admin.on('dialog', (dialog) => {
    admin.dialogs.push(dialog.message());
    dialog.accept(dialog.type() === 'prompt' ? dialog.defaultValue() : undefined);
  });
  await signIn(admin, `${server.url}/login.html?next=admin.html`, login.username, login.password);
  await admin.waitForURL(`${server.url}/admin.html`);
  await admin.goto(`${server.url}/admin.html#layout`);
  await admin.locator('.lt-canvas').waitFor();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await rtsp?.stop();
});

const savedPages = async (check) => (await savedStore(server, 'bindings.json', (doc) => Array.isArray(doc.pages) && check(doc.pages))).pages;
const chip = (label) => admin.locator('.lt-chip', { hasText: label });
const box = (id) => admin.locator(`.lt-box[data-widget="${id}"]`);

// The centre of a grid cell of the Layout tab's canvas, in page pixels.
async function cellPoint(column, row) {
  const r = await admin.locator('.lt-canvas').boundingBox();
  return { x: r.x + (column + 0.5) * (r.width / 12), y: r.y + row * 60 + 30 };
}
async function centre(locator) {
  const r = await locator.boundingBox();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
}
// A press, a move past the drag threshold, and a release at `to`.
async function drag(from, to) {
  await admin.mouse.move(from.x, from.y);
  await admin.mouse.down();
  await admin.mouse.move(from.x + 10, from.y + 10, { steps: 2 });
  await admin.mouse.move(to.x, to.y, { steps: 5 });
  await admin.mouse.up();
}
const widgetOf = (pages, type) => pages[0].widgets.find((w) => w.type === type);

test('dropped, moved and resized widgets stay inside the grid; the search filters the palette', async () => {
  let pages = await savedPages((p) => p.length === 1);
  assert.equal(pages[0].name, 'Main');

  // A 3-column widget let go over the last column starts at column 9.
  await drag(await centre(chip('Web Object')), await cellPoint(11, 1));
  pages = await savedPages((p) => widgetOf(p, 'webObject'));
  const web = widgetOf(pages, 'webObject');
  assert.deepEqual([web.x, web.y, web.w, web.h, web.url, web.locked], [9, 1, 3, 3, 'https://', false]);
  assert.match(web.id, /^[0-9a-f]{8}$/);

  await drag(await centre(chip('Kitchen')), await cellPoint(0, 0));
  await drag(await centre(chip('Drive')), await cellPoint(0, 4));
  pages = await savedPages((p) => widgetOf(p, 'slot') && widgetOf(p, 'camera'));
  const slot = widgetOf(pages, 'slot');
  assert.deepEqual([slot.cat, slot.slotId, slot.x, slot.y, slot.w, slot.h], ['light', KITCHEN.id, 0, 0, 2, 2]);
  assert.deepEqual([widgetOf(pages, 'camera').x, widgetOf(pages, 'camera').y], [0, 4]);

  // Moving the web object to the right edge keeps its whole width on the grid.
  await drag(await centre(box(web.id)), await cellPoint(11, 5));
  pages = await savedPages((p) => widgetOf(p, 'webObject').y === 5);
  assert.equal(widgetOf(pages, 'webObject').x, 9);

  // The handle grows a widget by whole cells, never past the columns left.
  const handle = (id) => box(id).locator('.lt-resize');
  const columnWidth = (await admin.locator('.lt-canvas').boundingBox()).width / 12;
  let from = await centre(handle(slot.id));
  await drag(from, { x: from.x + 3 * columnWidth, y: from.y + 60 });
  pages = await savedPages((p) => widgetOf(p, 'slot').w !== 2);
  assert.deepEqual([widgetOf(pages, 'slot').w, widgetOf(pages, 'slot').h], [5, 3]);
  from = await centre(handle(web.id));
  await drag(from, { x: from.x + 4 * columnWidth, y: from.y });
  await drag(await centre(chip('Label')), await cellPoint(5, 7));  // a later save: the resize was seen
  pages = await savedPages((p) => widgetOf(p, 'label'));
  assert.equal(widgetOf(pages, 'webObject').w, 3);
  await screenshot(admin, 'admin-layout-canvas');

  // Searching opens the groups with a match and hides the others; clearing restores the folds.
  await admin.locator('.lt-group-head', { hasText: 'Light' }).click();
  assert.equal(await chip('Kitchen').count(), 0, 'a folded group shows no chips');
  await admin.fill('.lt-search', 'kit');
  await chip('Kitchen').waitFor();
  assert.deepEqual(await admin.locator('.lt-group').evaluateAll((gs) => gs.map((g) => g.dataset.group)), ['Light']);
  await admin.fill('.lt-search', '');
  await admin.locator('.lt-group[data-group="Cameras"]').waitFor();
  assert.equal(await chip('Kitchen').count(), 0, 'the folded group is folded again');
  await admin.locator('.lt-group-head', { hasText: 'Light' }).click();
});

test('a javascript: address is refused by the tab; an https one is saved', async () => {
  await drag(await centre(chip('App URL')), await cellPoint(6, 0));
  let pages = await savedPages((p) => widgetOf(p, 'appUrl'));
  const link = widgetOf(pages, 'appUrl');
  const url = admin.locator('.lt-editor input[data-key="url"]');
  await url.fill('javascript:alert(document.cookie)');
  await url.press('Tab');
  const refusal = admin.locator('.lt-editor .lt-refused');
  await refusal.waitFor();
  assert.match(await refusal.textContent(), /Only http:, https: or relative addresses/);
  assert.equal(await url.inputValue(), 'https://', 'the field goes back to the stored address');

  await url.fill('https://example.com/app');
  await url.press('Tab');
  pages = await savedPages((p) => widgetOf(p, 'appUrl').url === 'https://example.com/app');
  assert.ok(JSON.stringify(readStore(server, 'bindings.json')).indexOf('javascript:') < 0);
  assert.equal(widgetOf(pages, 'appUrl').id, link.id);
});

test('the editor stores a variable display\'s state, the lock and the stacking order', async () => {
  await drag(await centre(chip('Variable Display')), await cellPoint(8, 0));
  // Stored once it names a state: the server keeps no display without one.
  assert.equal(await admin.locator('.lt-editor select[data-key="instanceId"]').inputValue(), 'lamp1');
  // Until then it is marked as not saved, with the reason.
  assert.match(await admin.locator('.lt-editor .lt-unsaved').textContent(), /^Not saved yet: .*choose an instance and a state/);
  assert.equal(await admin.locator('.lt-box.unsaved .lt-unsaved-mark').textContent(), 'not saved yet');
  await admin.selectOption('.lt-editor select[data-key="stateId"]', 'level');
  await admin.locator('.lt-editor .lt-unsaved').waitFor({ state: 'detached' });
  assert.equal(await admin.locator('.lt-box.unsaved').count(), 0);
  let pages = await savedPages((p) => widgetOf(p, 'varDisplay'));
  const shown = widgetOf(pages, 'varDisplay');
  assert.equal(shown.instanceId, 'lamp1');
  await admin.fill('.lt-editor input[data-key="stateSuffix"]', 'main');
  await admin.press('.lt-editor input[data-key="stateSuffix"]', 'Tab');
  pages = await savedPages((p) => widgetOf(p, 'varDisplay').stateSuffix === 'main');
  assert.equal(widgetOf(pages, 'varDisplay').stateId, 'level');
  await admin.fill('.lt-editor input[data-key="stateSuffix"]', '');
  await admin.press('.lt-editor input[data-key="stateSuffix"]', 'Tab');
  pages = await savedPages((p) => !('stateSuffix' in widgetOf(p, 'varDisplay')));

  await admin.click('.lt-editor button:has-text("Bring to front")');
  await admin.check('.lt-editor input[data-key="locked"]');
  pages = await savedPages((p) => widgetOf(p, 'varDisplay').locked === true);
  assert.equal(widgetOf(pages, 'varDisplay').z, 1);
  assert.equal(await box(shown.id).locator('.lt-resize').count(), 0, 'a locked box has no handle');
  await admin.click('.lt-editor button:has-text("Send to back")');
  pages = await savedPages((p) => widgetOf(p, 'varDisplay').z === -1);
});

// A 1 × 1 PNG picture.
const PIXEL_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

test('pages: a background picture is uploaded; the only page is kept, a deleted one comes back with Undo', async () => {
  await admin.click('button:has-text("Set background")');
  assert.equal(admin.dialogs.at(-1), 'Pick an image file first');
  await admin.setInputFiles('.lt-image-file', { name: 'yard.png', mimeType: 'image/png', buffer: PIXEL_PNG });
  await admin.click('button:has-text("Set background")');
  await savedPages((p) => p[0].background?.url === '/images/yard.png');
  await admin.waitForFunction(() => getComputedStyle(document.querySelector('.lt-canvas')).backgroundImage.includes('/images/yard.png'));

  await admin.click('button:has-text("Delete Page")');
  assert.equal(admin.dialogs.at(-1), "Can't delete the only page.");
  await admin.click('button:has-text("+ Add Page")');  // the prompt's offer, "Page 2", is taken
  let pages = await savedPages((p) => p.length === 2);
  assert.deepEqual(pages.map((p) => p.name), ['Main', 'Page 2']);
  await admin.click('button:has-text("Delete Page")');
  assert.equal(admin.dialogs.at(-1), 'Delete page "Page 2"?');
  await savedPages((p) => p.length === 1);
  await admin.click('button:has-text("Undo")');
  pages = await savedPages((p) => p.length === 2);
  assert.equal(pages[1].name, 'Page 2');
  assert.equal(await admin.locator('.lt-page-picker option:checked').textContent(), 'Main');
  assert.equal(await admin.locator('button:has-text("Undo")').isDisabled(), true, 'one undo step');
});

// A variable display at its default 2 × 1 on a desktop: its label shows whole and the value's
// large type sits clear of it, both inside the widget.
async function varDisplayReads(page) {
  await page.setViewportSize({ width: 1366, height: 900 });
  const { name, value, box, nameCut } = await page.locator('.lw-var').evaluate((node) => {
    const rect = (n) => { const r = n.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
    const label = node.querySelector('.lw-name');
    return { name: rect(label), value: rect(node.querySelector('.lw-value')), box: rect(node),
      nameCut: label.scrollHeight > label.clientHeight + 1 };
  });
  assert.equal(box.bottom - box.top, 60, 'one row high');
  const apart = name.right <= value.left || value.right <= name.left || name.bottom <= value.top || value.bottom <= name.top;
  assert.ok(apart, `label ${JSON.stringify(name)} and value ${JSON.stringify(value)} overlap`);
  assert.ok(!nameCut, `the label is cut in height: ${JSON.stringify(name)} in ${JSON.stringify(box)}`);
  for (const [what, r] of [['label', name], ['value', value]]) {
    assert.ok(r.top >= box.top && r.bottom <= box.bottom && r.left >= box.left && r.right <= box.right,
      `the ${what} ${JSON.stringify(r)} leaves the widget ${JSON.stringify(box)}`);
  }
}

test('the saved page shows on layout.html: a live lamp, a playing camera, and no link from a refused address', async () => {
  const household = await browser.newPage();
  const cameraSockets = [];
  household.on('websocket', (ws) => {
    if (!ws.url().includes('/camera-ws')) return;
    const entry = { open: true };
    cameraSockets.push(entry);
    ws.on('close', () => { entry.open = false; });
  });
  await household.goto(`${server.url}/layout.html`);
  assert.equal(await household.title(), 'Vorn Layout');
  const kitchen = household.locator('.lw-slot', { hasText: 'Kitchen' });
  await kitchen.locator('.lw-sub', { hasText: 'Off' }).waitFor();
  await household.locator('.layout-conn.up').waitFor();
  await kitchen.click();
  await household.locator('.lw-slot.on .lw-sub', { hasText: 'On' }).waitFor();
  await videoPlays(household, '.lw-camera video');
  assert.equal(await household.locator('.lw-var .lw-value').textContent(), '0', 'the lamp\'s level');
  await varDisplayReads(household);
  assert.match(await household.locator('.layout-canvas').evaluate((n) => n.style.backgroundImage), /^url\("\/images\/yard\.png"\)$/);
  const widgetStyle = await household.locator('.lw-appurl').evaluate((n) => [n.style.gridColumn, n.style.gridRow]);
  assert.deepEqual(widgetStyle, ['7 / span 2', '1 / span 1']);
  await screenshot(household, 'layout-page');
  // A camera whose element leaves the page stops its stream by itself.
  await household.evaluate(() => document.querySelector('.lw-camera video').remove());
  await until('the stream of the removed video to close', () => cameraSockets.length > 0 && cameraSockets.every((s) => !s.open));

  // A stored file may be old or hand-edited: its refused addresses and lost slots show as warnings.
  const doc = readStore(server, 'bindings.json');
  doc.pages.push({
    id: 'old00000', name: 'Old', background: null,
    widgets: [
      { id: 'w1', type: 'appUrl', x: 0, y: 0, w: 2, h: 1, label: 'Evil', url: ' javascript:alert(1)', openInNewTab: false },
      { id: 'w2', type: 'webObject', x: 2, y: 0, w: 3, h: 3, url: 'data:text/html,<script>alert(1)</script>' },
      { id: 'w3', type: 'slot', x: 5, y: 0, w: 2, h: 2, cat: 'light', slotId: 'deleted0' },
      { id: 'w4', type: 'label', x: 7, y: 0, w: 2, h: 1, text: '<b>plain</b>' },
    ],
  });
  assert.equal((await api('PUT', '/api/bindings', doc)).status, 200);
  await household.click('.layout-tab:has-text("Old")');  // the "bindings" push brought the tab
  await household.locator('.lw-missing', { hasText: '⚠ Widget binding missing' }).waitFor();
  assert.deepEqual(await household.locator('.lw-missing').allTextContents(),
    ['⚠ Link address not allowed', '⚠ Web address not allowed', '⚠ Widget binding missing']);
  assert.equal(await household.locator('a, iframe').count(), 0);
  assert.equal(await household.locator('.lw-label').textContent(), '<b>plain</b>');
  assert.equal(await household.evaluate(() => localStorage.getItem('vorn_layout_page')), 'old00000');

  // The admin's preview shows the tab's page and never changes the household's stored page.
  await admin.click('button:has-text("Preview: Off")');
  await admin.locator('button:has-text("Preview: On")').waitFor();
  const mainId = readStore(server, 'bindings.json').pages[0].id;
  assert.match(await admin.locator('.lt-preview').getAttribute('src'), new RegExp(`^layout\\.html\\?preview=\\d+&page=${mainId}$`));
  const frame = admin.frameLocator('.lt-preview');
  await frame.locator('.layout-tab.active', { hasText: 'Main' }).waitFor();
  await frame.locator('.layout-tab', { hasText: 'Page 2' }).click();
  await frame.locator('.layout-tab.active', { hasText: 'Page 2' }).waitFor();
  assert.equal(await household.evaluate(() => localStorage.getItem('vorn_layout_page')), 'old00000');
  await admin.click('button:has-text("Preview: On")');
  assert.equal(await admin.locator('.lt-preview').isHidden(), true);

  // A narrow phone: one column, in page order.
  await household.setViewportSize({ width: 390, height: 800 });
  const lefts = await household.locator('.layout-canvas > *').evaluateAll((ns) => ns.map((n) => Math.round(n.getBoundingClientRect().left)));
  assert.equal(new Set(lefts).size, 1, String(lefts));
  assert.deepEqual(household.errors, []);
  await household.close();
});
