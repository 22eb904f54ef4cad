// The chat panel against the real server, two devices in one Chromium: choosing names (a taken
// one refused), seeing each other online, messages to everyone and to one person, unread marks,
// a big photo shrunk before it travels, a file as a download link, hostile text shown as text,
// and a device that lost its storage keeping its name through its cookie.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';
import { launchCommBrowser, openDevice, claimName, userRow, login, shot, until } from './comm-support.mjs';

const hostileText = '<img src=x onerror="window.pwned=1">';
const EVERYONE_ROW = '*';
let server;
let browser;
let ann;
let bob;
before(async () => {
  server = await startServer({ login });
  browser = await launchCommBrowser();
  ann = await openDevice(browser, server);
  bob = await openDevice(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('names: free, taken in another letter case, then both online in each other\'s list', async () => {
  const a = ann.page;
  await a.locator('.comm-name-form').waitFor();
  await a.fill('.comm-name-input', '  Ann ');
  await a.locator('.comm-name-msg.comm-good', { hasText: 'Available' }).waitFor();
  await a.click('.comm-start');
  await a.locator('.comm-me', { hasText: 'Me: Ann ✎' }).waitFor();
  await a.locator('.comm-nobody').waitFor();

  const b = bob.page;
  await b.fill('.comm-name-input', 'ANN');
  await b.click('.comm-start');
  await b.locator('.comm-name-msg.comm-bad', { hasText: 'That name is taken here - choose another.' }).waitFor();
  await b.fill('.comm-name-input', 'Bo<b>');
  await b.locator('.comm-name-msg.comm-bad', { hasText: 'Up to 24 letters, without' }).waitFor();
  await claimName(b, 'Bob');

  await userRow(a, 'Bob').locator('.comm-online-dot').waitFor();
  await userRow(b, 'Ann').locator('.comm-online-dot').waitFor();
  assert.equal(await userRow(a, 'Ann').count(), 0, 'no own entry in the list');
});

test('messages to everyone and to one person, with unread marks', async () => {
  const a = ann.page;
  const b = bob.page;
  await a.fill('.comm-text', 'hello all');
  await a.press('.comm-text', 'Enter');
  assert.equal(await a.inputValue('.comm-text'), '');
  await b.locator('.comm-msg', { hasText: 'hello all' }).locator('.comm-msg-from', { hasText: 'Ann' }).waitFor();
  await a.locator('.comm-msg.comm-mine', { hasText: 'hello all' }).waitFor();

  // A hostile text is shown as the text it is.
  const hostile = hostileText;
  await b.fill('.comm-text', hostile);
  await b.click('.comm-send');
  await a.locator('.comm-msg-text', { hasText: hostile }).waitFor();
  assert.equal(await a.locator('.comm-chat img').count(), 0);
  assert.equal(await a.evaluate(() => window.pwned), undefined);

  // Private: Bob's row on Ann's side gets a badge until she opens the conversation.
  await userRow(b, 'Ann').click();
  await b.locator('.comm-bar', { hasText: 'Ann · online' }).waitFor();
  assert.equal(await b.getAttribute('.comm-text', 'placeholder'), 'Message Ann…');
  await b.fill('.comm-text', 'just you');
  await b.press('.comm-text', 'Enter');
  await userRow(a, 'Bob').locator('.comm-badge', { hasText: '1' }).waitFor();
  await userRow(a, 'Bob').locator('.comm-user-line', { hasText: 'just you' }).waitFor();
  assert.equal(await a.locator('.comm-chat .comm-msg', { hasText: 'just you' }).count(), 0, 'not in the everyone chat');
  await a.waitForFunction(() => !document.querySelector('.comm-dot').hidden);
  await userRow(a, 'Bob').click();
  await a.locator('.comm-chat .comm-msg', { hasText: 'just you' }).waitFor();
  assert.equal(await userRow(a, 'Bob').locator('.comm-badge').count(), 0);
  await a.waitForFunction(() => document.querySelector('.comm-dot').hidden);
  const marks = await a.evaluate(() => JSON.parse(localStorage.getItem('vorn_comm_read')));
  assert.ok(marks.Bob > 0);
});

// Puts a file made in the page into the panel's file input, as a person choosing it would.
async function choose(page, make) {
  await page.evaluate(async (source) => {
    // eslint-disable-next-line no-new-func
    const file = await new Function(`return (${source})()`)();
    const input = document.querySelector('.comm-file-input');
    const transfer = new DataTransfer();
    transfer.items.add(file);
    input.files = transfer.files;
    input.dispatchEvent(new Event('change'));
  }, make.toString());
}

test('a big photo travels as a JPEG of at most 1600 pixels; a small file goes as it is', async () => {
  const a = ann.page;
  const b = bob.page;
  const uploads = [];
  a.on('request', (r) => {
    if (r.url().includes('/api/comm-file?')) uploads.push({ url: r.url(), type: r.headers()['content-type'], size: r.postDataBuffer()?.length });
  });
  // 3000 × 2000 of noise as a PNG: several megabytes.
  await choose(a, async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 3000;
    canvas.height = 2000;
    const g = canvas.getContext('2d');
    const data = g.createImageData(3000, 2000);
    for (let i = 0; i < data.data.length; i++) data.data[i] = (i * 2654435761) >>> 24;
    g.putImageData(data, 0, 0);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    return new File([blob], 'holiday.png', { type: 'image/png' });
  });
  const picture = b.locator('.comm-chat .comm-msg img.comm-picture');
  await picture.waitFor();
  await b.waitForFunction(() => document.querySelector('.comm-chat img.comm-picture')?.naturalWidth > 0);
  const shown = await picture.evaluate((img) => ({ w: img.naturalWidth, h: img.naturalHeight, src: img.getAttribute('src'), link: img.parentElement.getAttribute('href') }));
  assert.deepEqual([shown.w, shown.h], [1600, 1067]);
  assert.match(shown.src, /^\/api\/comm-file\/[0-9a-f-]+$/);
  assert.equal(shown.link, shown.src);
  assert.equal(uploads.length, 1);
  assert.match(uploads[0].url, /name=holiday\.jpg$/);
  assert.equal(uploads[0].type, 'image/jpeg');
  await userRow(b, 'Ann').locator('.comm-user-line', { hasText: '📷 Photo' }).waitFor();

  await choose(a, async () => new File(['x'.repeat(3000)], 'notes 1.txt', { type: 'text/plain' }));
  const link = b.locator('.comm-chat a.comm-file', { hasText: '📎 notes 1.txt 3 KB' });
  await link.waitFor();
  assert.match(await link.getAttribute('href'), /^\/api\/comm-file\/[0-9a-f-]+$/);
  assert.match(uploads[1].url, /name=notes%201\.txt$/);
  assert.equal(uploads[1].type, 'text/plain');

  // Too big is refused before anything travels.
  await choose(a, async () => new File([new Uint8Array(26214401)], 'film.mp4', { type: 'video/mp4' }));
  await until(() => a.dialogs.includes('That file is too big (25 MB at most).'), 'the too-big alert');
  assert.equal(uploads.length, 2);
  await shot(b, 'comm-chat-photo');
});

test('a rename reaches the other page: list, messages and conversation follow', async () => {
  const a = ann.page;
  const b = bob.page;
  b.promptAnswer = '  Robert ';
  await b.click('.comm-me');
  await b.locator('.comm-me', { hasText: 'Me: Robert ✎' }).waitFor();
  assert.ok(b.dialogs.includes('Your new name (others see it at once; your messages and calls go with it):'));
  assert.equal(await b.evaluate(() => localStorage.getItem('vorn_comm_name')), 'Robert');
  await userRow(a, 'Robert').waitFor();
  assert.equal(await userRow(a, 'Bob').count(), 0);
  await a.locator('.comm-bar', { hasText: 'Robert · online' }).waitFor();
  await a.locator('.comm-chat .comm-msg', { hasText: 'just you' }).waitFor();
  await userRow(a, EVERYONE_ROW).click();
  await a.locator('.comm-msg', { hasText: hostileText }).locator('.comm-msg-from', { hasText: 'Robert' }).waitFor();
});

test('a device whose storage was cleared keeps its name through its cookie', async () => {
  const b = bob.page;
  await b.evaluate(() => localStorage.clear());
  await b.reload();
  await b.waitForFunction(() => window.commPanel);
  await b.evaluate(() => window.commPanel.open());
  await b.locator('.comm-me', { hasText: 'Me: Robert ✎' }).waitFor();
  assert.equal(await b.locator('.comm-name-form').isHidden(), true);

  // The page's language switch redraws the panel in Chinese.
  await b.evaluate(() => {
    document.documentElement.lang = 'zh';
    window.commPanel.refreshLangText();
  });
  await b.locator('.comm-me', { hasText: '我：Robert ✎' }).waitFor();
  assert.equal(await b.locator('.comm-title').textContent(), '聊天');
  assert.equal(await b.locator('.comm-send').textContent(), '发送');
  assert.deepEqual([...ann.page.errors, ...b.errors], []);
});

// Stands in for the browser's permission question, which headless Chromium answers "denied" at once.
function askedCounter() {
  window.asked = 0;
  Object.defineProperty(Notification, 'permission', { get: () => 'default' });
  Notification.requestPermission = async () => {
    window.asked++;
    return 'default';
  };
}

test('alerts: asked at the first tap unless this person turned them off', async () => {
  const dee = await openDevice(browser, server, { initScript: askedCounter });
  const d = dee.page;
  await claimName(d, 'Dee');
  await until(() => d.evaluate(() => window.asked === 1), 'the question after Start');
  await d.locator('.comm-hint', { hasText: 'Alerts are off' }).waitFor();

  // Never decided: the next visit asks at the first tap anywhere.
  await d.reload();
  await d.waitForFunction(() => document.querySelector('.comm-me')?.textContent.includes('Dee'));
  await until(async () => {
    await d.mouse.click(5, 300);
    return d.evaluate(() => window.asked === 1);
  }, 'the question at the first tap');

  // Turned off: a tap asks nothing; the toggle still does.
  await d.evaluate(() => localStorage.setItem('vorn_comm_push_off', '1'));
  await d.reload();
  await d.waitForFunction(() => document.querySelector('.comm-me')?.textContent.includes('Dee'));
  await d.evaluate(async () => (await navigator.serviceWorker.ready).pushManager.getSubscription());
  await d.mouse.click(5, 300);
  await d.evaluate(() => window.commPanel.open());
  await d.click('.comm-alert-toggle');
  await until(() => d.evaluate(() => window.asked === 1), 'the question from the toggle');
  assert.equal(await d.evaluate(() => localStorage.getItem('vorn_comm_push_off')), null);
  await dee.context.close();
});
