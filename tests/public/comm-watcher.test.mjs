// The call watcher page (public/commwatcher.html) with a stand-in for the desktop application's
// channel transport (qt.webChannelTransport) under the real QWebChannel script: it tells the
// application about incoming calls and messages of its device's person, never about that person's
// own messages or call-log entries, and reconnects after 2, 3, 4.5... seconds up to 30.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';
import { launchCommBrowser, openDevice, claimName, userRow, login, until } from './comm-support.mjs';

// The application's side of the channel: it offers one object, "bridge", with two methods, and
// keeps every call the page makes on it.
function desktopChannel() {
  window.bridgeCalls = [];
  const transport = {
    send(text) {
      const msg = JSON.parse(text);
      const reply = (data) => setTimeout(() => transport.onmessage({ data: JSON.stringify({ type: 10, id: msg.id, data }) }));
      if (msg.type === 3) {
        reply({ bridge: { methods: [['notifyIncomingCall', 0], ['notifyMessage', 1]], properties: [], signals: [], enums: {} } });
      } else if (msg.type === 6 && msg.object === 'bridge') {
        window.bridgeCalls.push([msg.method, ...msg.args]);
        reply(null);
      }
    },
  };
  window.qt = { webChannelTransport: transport };
}

let server;
let browser;
let ann;
let bob;
let watcher;
before(async () => {
  server = await startServer({ login });
  browser = await launchCommBrowser();
  ann = await openDevice(browser, server);
  bob = await openDevice(browser, server, { initScript: desktopChannel });
  await claimName(ann.page, 'Ann');
  await claimName(bob.page, 'Bob');
  // The application's hidden view shares the live page's storage, so it is Bob's device too.
  watcher = await bob.context.newPage();
  watcher.errors = [];
  watcher.on('pageerror', (err) => watcher.errors.push(err.message));
  await watcher.goto(`${server.url}/commwatcher.html`);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const calls = () => watcher.evaluate(() => window.bridgeCalls);

test('calls and messages for the person reach the application; own ones and call logs do not', async () => {
  assert.equal(await watcher.title(), 'Vorn Comm Watcher');
  // Registered as Bob: Ann's list shows Bob online from two pages now; wait for the watcher's own
  // users list by sending until it reports.
  const a = ann.page;
  await until(async () => {
    await a.fill('.comm-text', 'hello Bob');
    await a.press('.comm-text', 'Enter');
    return (await calls()).length > 0;
  }, 'the first message report');
  assert.deepEqual((await calls())[0], ['notifyMessage', 'Ann', 'hello Bob']);

  await bob.page.fill('.comm-text', 'from Bob himself');
  await bob.page.press('.comm-text', 'Enter');
  await a.locator('.comm-msg', { hasText: 'from Bob himself' }).waitFor();

  await userRow(a, 'Bob').locator('.comm-video').click();
  await until(async () => (await calls()).some((c) => c[0] === 'notifyIncomingCall'), 'the call report');
  await a.locator('.comm-call-line', { hasText: 'Ringing…' }).waitFor();
  await a.click('.comm-call-hangup');
  await userRow(a, 'Bob').click();
  await a.locator('.comm-call-entry', { hasText: 'Ann → Bob' }).waitFor();
  await a.fill('.comm-text', 'last words');
  await a.press('.comm-text', 'Enter');
  await until(async () => (await calls()).some((c) => c[2] === 'last words'), 'the last report');

  const reported = (await calls()).filter((c) => !(c[0] === 'notifyMessage' && c[2] === 'hello Bob'));
  assert.deepEqual(reported, [['notifyIncomingCall', 'Ann', true], ['notifyMessage', 'Ann', 'last words']]);
  assert.deepEqual(watcher.errors, []);
});

// A socket that never gets through, and once gets through; the page's waits are recorded.
function failingSockets() {
  window.waits = [];
  window.opened = 0;
  window.setTimeout = ((real) => (fn, ms) => {
    window.waits.push(ms);
    return real(fn, 0);
  })(window.setTimeout);
  window.WebSocket = class {
    constructor() {
      const attempt = ++window.opened;
      Promise.resolve().then(() => {
        if (attempt === 9) this.onopen?.();
        this.onclose?.();
      });
    }
    send() {}
    close() {}
  };
}

test('reconnect waits grow by half up to 30 seconds and start again after an open', async () => {
  const context = await browser.newContext();
  const [cookie] = await bob.context.cookies(server.url);
  await context.addCookies([cookie]);
  await context.addInitScript(desktopChannel);
  await context.addInitScript(failingSockets);
  const page = await context.newPage();
  await page.goto(`${server.url}/commwatcher.html`);
  await page.waitForFunction(() => window.opened >= 11);
  const waits = (await page.evaluate(() => window.waits)).filter((ms) => ms >= 1000).slice(0, 10);
  assert.deepEqual(waits, [2000, 3000, 4500, 6750, 10125, 15187.5, 22781.25, 30000, 2000, 3000]);
  await context.close();
});
