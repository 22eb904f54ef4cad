// The pages under a reverse proxy's path prefix: sign-in, every request and the live socket stay
// under /prefix, stored root URLs get the prefix; a dropped socket reconnects while the session
// holds and turns into a reload once it has ended.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signIn, apiAs, startPrefixProxy } from './harness.mjs';

const login = { username: 'admin', password: 'correct horse' };
let server;
let proxy;
let browser;
let page;
const requests = [];
const sockets = [];
before(async () => {
  server = await startServer({ login });
  proxy = await startPrefixProxy(server);
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('request', (r) => requests.push(r.url()));
  page.on('websocket', (ws) => sockets.push(ws.url()));
});
after(async () => {
  await browser?.close();
  await proxy?.stop();
  await server?.stop();
});

test('sign-in under the prefix leads to the page asked for, with its requests under the prefix', async () => {
  await page.goto(`${proxy.url}/admin.html`);
  await page.waitForURL(`${proxy.url}/login.html?next=admin.html`);
  await page.fill('#username', login.username);
  await page.fill('#password', login.password);
  await page.click('#submit');
  await page.waitForURL(`${proxy.url}/admin.html`);
  await page.locator('text=No driver instances yet.').waitFor();
  await page.waitForFunction(() => document.querySelector('#panel-driver') !== null);
  assert.ok(requests.some((u) => u === `${proxy.url}/api/instances`));
  assert.deepEqual(requests.filter((u) => !u.startsWith(`${proxy.url}/`)), []);
  assert.equal(sockets[0], `${proxy.url.replace('http:', 'ws:')}/ws`);

  await signIn(page, `${proxy.url}/login.html?next=%2Flive.html`, login.username, login.password);
  await page.waitForURL(`${proxy.url}/live.html`);
});

test('vornUrl and path segments', async () => {
  await page.goto(`${proxy.url}/admin.html`);
  const seen = await page.evaluate(async () => {
    const { vornUrl, BASE } = await import('./base.js');
    const api = await import('./api.js');
    const asked = [];
    const realFetch = window.fetch;
    window.fetch = (url, init) => {
      if (/Generic|a%23b/.test(url)) asked.push(url);
      return realFetch(url, init);
    };
    await api.getState('Generic dimmer').catch(() => null);
    await api.getState('a#b/c').catch(() => null);
    window.fetch = realFetch;
    return {
      BASE,
      asked,
      urls: ['/models/x.glb', '//cdn.example/x.glb', 'https://cdn.example/x.glb', 'images/y.png', 42].map(vornUrl),
    };
  });
  assert.equal(seen.BASE, '/prefix');
  assert.deepEqual(seen.asked, ['/prefix/api/instances/Generic%20dimmer/state', '/prefix/api/instances/a%23b%2Fc/state']);
  assert.deepEqual(seen.urls, ['/prefix/models/x.glb', '//cdn.example/x.glb', 'https://cdn.example/x.glb', 'images/y.png', 42]);
});

test('live pushes arrive through the proxy; a dropped socket reconnects, and reloads once signed out', async () => {
  const api = await apiAs(server, login.username, login.password);
  await page.goto(`${proxy.url}/admin.html`);
  await page.locator('text=No driver instances yet.').waitFor();
  const before = sockets.length;
  assert.equal((await api('POST', '/api/instances', { id: 'lamp1', driver: 'test-lamp', connection: { transport: 'http' } })).status, 200);
  await page.locator('.tile[data-instance="lamp1"]').waitFor();
  await api('POST', '/api/instances/lamp1/action/setLevel', { value: 77 });
  await page.locator('table.states td.value', { hasText: '77' }).waitFor();

  const reconnected = page.waitForEvent('websocket');
  proxy.dropSockets();
  await reconnected;
  assert.equal(sockets.length, before + 1, 'one new socket after the drop');
  await api('POST', '/api/instances/lamp1/action/setLevel', { value: 78 });
  await page.locator('table.states td.value', { hasText: '78' }).waitFor();

  // The session ends (signed out elsewhere): the next drop reloads, and the gate asks for sign-in.
  await page.evaluate(() => fetch('api/logout', { method: 'POST' }));
  proxy.dropSockets();
  await page.waitForURL(`${proxy.url}/login.html?next=admin.html`);
});
