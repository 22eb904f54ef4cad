// The service worker (public/sw.js) in Chromium: pushes delivered through the DevTools protocol
// become notifications (a call's, a message's, a payload that is not JSON), and a tap on one
// opens the chat panel of the page that is open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';
import { launchCommBrowser, openDevice, login, until } from './comm-support.mjs';

let server;
let browser;
let device;
let cdp;
let registrationId;
before(async () => {
  server = await startServer({ login });
  browser = await launchCommBrowser();
  device = await openDevice(browser, server, { permissions: ['notifications'] });
  // The panel registers the worker at start. "ready" comes while the worker is still activating,
  // and Chromium does not hand a push to a worker before it is activated: wait for that.
  await until(() => device.page.evaluate(async () => (await navigator.serviceWorker.ready).active?.state === 'activated'),
    'the worker activated');
  cdp = await device.context.newCDPSession(device.page);
  const registrations = [];
  cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => registrations.push(...e.registrations));
  await cdp.send('ServiceWorker.enable');
  await until(() => registrations.some((r) => r.scopeURL === `${server.url}/` && !r.isDeleted), 'the worker registration');
  registrationId = registrations.find((r) => r.scopeURL === `${server.url}/`).registrationId;
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const push = (data) => cdp.send('ServiceWorker.deliverPushMessage', { origin: server.url, registrationId, data });

// The notifications the worker shows now, as plain objects.
const shown = () => device.page.evaluate(async () => {
  const registration = await navigator.serviceWorker.ready;
  return (await registration.getNotifications()).map((n) => ({
    title: n.title, body: n.body, tag: n.tag, data: n.data, icon: n.icon, badge: n.badge,
    vibrate: [...n.vibrate], requireInteraction: n.requireInteraction, renotify: n.renotify,
  }));
});

async function waitShown(predicate, what) {
  let list = [];
  try {
    await until(async () => (list = await shown()).some(predicate), what);
  } catch (err) {
    err.message += `; shown: ${JSON.stringify(list.map((n) => [n.tag, n.title, n.body]))}`;
    throw err;
  }
  return list;
}

test('a call push shows one ringing notification; a second push for it replaces the first', async () => {
  const payload = { title: '📞 Ann', body: 'Incoming video call', data: { type: 'call', from: '📞 Ann' } };
  await push(JSON.stringify(payload));
  let list = await waitShown((n) => n.tag === 'vorn-comm-call', 'the call notification');
  const call = list.find((n) => n.tag === 'vorn-comm-call');
  assert.deepEqual(call, {
    title: '📞 Ann', body: 'Incoming video call', tag: 'vorn-comm-call', data: payload.data,
    icon: `${server.url}/vornchat-icon.png`, badge: `${server.url}/vornchat-icon.png`,
    vibrate: [500, 200, 500, 200, 500, 200, 500], requireInteraction: true, renotify: true,
  });
  await push(JSON.stringify({ ...payload, body: 'again' }));
  list = await waitShown((n) => n.tag === 'vorn-comm-call' && n.body === 'again', 'the second ring');
  assert.equal(list.filter((n) => n.tag === 'vorn-comm-call').length, 1);
});

// Headless Chromium closes a notification that does not ask to stay after a few seconds, which a
// loaded machine can let pass before the page looks: these are read from the worker's own record
// of what it asked to show.
async function recordShowing() {
  const worker = device.context.serviceWorkers()[0] ?? await device.context.waitForEvent('serviceworker');
  await worker.evaluate(() => {
    const show = self.registration.showNotification.bind(self.registration);
    self.showing = [];
    self.registration.showNotification = (title, options) => {
      self.showing.push({ title, ...options });
      return show(title, options);
    };
  });
  return async (tag, what) => {
    let found;
    await until(async () => (found = (await worker.evaluate(() => self.showing)).find((n) => n.tag === tag)), what);
    return found;
  };
}

test('a message push and a push that is not JSON', async () => {
  const showing = await recordShowing();
  await push(JSON.stringify({ title: 'Bob', body: 'hi', icon: 'icons/icon-192.png', data: { type: 'chat', from: 'Bob' } }));
  const message = await showing('vorn-comm-chat-Bob', 'the message notification');
  assert.deepEqual(message, {
    title: 'Bob', body: 'hi', icon: `${server.url}/icons/icon-192.png`, badge: `${server.url}/vornchat-icon.png`,
    vibrate: [200, 100, 200], tag: 'vorn-comm-chat-Bob', renotify: true, requireInteraction: false,
    data: { type: 'chat', from: 'Bob' },
  });

  await push('plain words');
  const plain = await showing('vorn-comm-message-', 'the default notification');
  assert.deepEqual([plain.title, plain.body, plain.data], ['Chat', '', {}]);
});

test('tapping a notification opens the chat panel of the open page', async () => {
  const page = device.page;
  await page.evaluate(() => window.commPanel.close());
  await page.locator('.comm-panel').waitFor({ state: 'hidden' });
  const [worker] = device.context.serviceWorkers();
  assert.ok(worker, 'the worker is running');
  // A real tap can't be made headless: the worker's own handler gets a click event for a
  // notification it showed, with the event's waitUntil caught so the test can wait on it.
  await worker.evaluate(async () => {
    const [notification] = await self.registration.getNotifications({ tag: 'vorn-comm-call' });
    const event = new NotificationEvent('notificationclick', { notification });
    let work = Promise.resolve();
    Object.defineProperty(event, 'waitUntil', { value: (p) => { work = p; } });
    self.dispatchEvent(event);
    await work;
  });
  await page.locator('.comm-panel').waitFor();
  assert.equal((await shown()).some((n) => n.tag === 'vorn-comm-call'), false, 'the tapped one closed');
  assert.deepEqual(page.errors, []);
});

test('with no page open, a tap opens the live page with the chat panel', async () => {
  // The notification tapped is one of the worker's own under a tag of its own. A call pushed now
  // would share its tag with the one tapped above, and under load Chromium's late close of that
  // one can take the new one with it (its id comes from the tag); how a push is shown is the
  // first test's.
  const [worker] = device.context.serviceWorkers();
  await worker.evaluate(() => self.registration.showNotification('📞 Bob',
    { body: 'Incoming voice call', tag: 'vorn-test-tap', requireInteraction: true, data: { type: 'call', from: '📞 Bob' } }));
  await waitShown((n) => n.tag === 'vorn-test-tap', 'the notification to tap');
  await device.page.close();
  // Chromium lets a worker open a window only for a real tap, which headless can't make: the
  // worker's openWindow is caught to see the address it asks for.
  const asked = await worker.evaluate(async () => {
    let url = null;
    self.clients.openWindow = async (u) => { url = u; return null; };
    const [notification] = await self.registration.getNotifications({ tag: 'vorn-test-tap' });
    const event = new NotificationEvent('notificationclick', { notification });
    let work = Promise.resolve();
    Object.defineProperty(event, 'waitUntil', { value: (p) => { work = p; } });
    self.dispatchEvent(event);
    await work;
    return url;
  });
  assert.equal(asked, `${server.url}/client?openComm=1`);
});
