// The sign-in page against the real server: the first login, signing out and in, and where the
// page goes afterwards ("next").
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, signIn } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const setupAnswer = async () => (await (await fetch(`${server.url}/api/setup`)).json()).setup;

test('first login: the gate sends to sign-in, passwords must match, then on to the page asked for', async () => {
  const page = await browser.newPage();
  await page.goto(`${server.url}/admin.html`);
  await page.waitForURL(/\/login\.html\?next=admin\.html$/);
  await page.locator('#hint').waitFor();
  assert.equal(await page.textContent('#submit'), 'Set and sign in');
  assert.equal(await page.getAttribute('#password', 'autocomplete'), 'new-password');

  await page.fill('#username', '  admin  ');
  await page.fill('#password', 'correct horse');
  await page.fill('#confirm', 'correct house');
  await page.click('#submit');
  await page.locator('#error', { hasText: 'The passwords are not the same' }).waitFor();
  assert.equal(await setupAnswer(), true, 'different passwords never reach the server');
  assert.equal(await page.isEnabled('#submit'), true);

  await page.fill('#confirm', 'correct horse');
  await page.click('#submit');
  await page.waitForURL(`${server.url}/admin.html`);
  await page.locator('h1', { hasText: 'Vorn Admin' }).waitFor();
  assert.equal(await setupAnswer(), false);
  await page.close();
});

test('sign out, then sign in again; a wrong password shows the server\'s message', async () => {
  const page = await browser.newPage();
  await page.goto(`${server.url}/admin.html`);
  await page.locator('h1', { hasText: 'Vorn Admin' }).waitFor();
  const status = await page.evaluate(async () => (await fetch('api/logout', { method: 'POST' })).status);
  assert.equal(status, 200);
  await page.reload();
  await page.waitForURL(/\/login\.html\?next=admin\.html$/);
  assert.equal(await page.isHidden('#confirm'), true, 'sign-in mode once a login exists');

  await page.fill('#username', 'admin');
  await page.fill('#password', 'wrong password');
  await page.click('#submit');
  await page.locator('#error', { hasText: 'Wrong username or password' }).waitFor();
  await page.waitForFunction(() => !document.getElementById('submit').disabled);

  await page.fill('#password', 'correct horse');
  await page.click('#submit');
  await page.waitForURL(`${server.url}/admin.html`);
  await page.close();
});

test('"next" leads only to paths on this site', async () => {
  const rows = [
    { next: 'admin.html', to: '/admin.html' },
    { next: 'live.html?x=1', to: '/live.html?x=1' },
    { next: '%2Flive.html', to: '/live.html' },
    { next: null, to: '/client' },
    { next: '%2F%2Fevil.example%2Fx', to: '/client' },
    { next: 'https%3A%2F%2Fevil.example%2F', to: '/client' },
    { next: '%2F%5Cevil.example', to: '/client' },
    { next: 'javascript%3Aalert(1)', to: '/client' },
    { next: 'admin.html%23x', to: '/client' },
  ];
  const page = await browser.newPage();
  for (const row of rows) {
    const query = row.next === null ? '' : `?next=${row.next}`;
    await signIn(page, `${server.url}/login.html${query}`, 'admin', 'correct horse');
    await page.waitForURL((url) => !url.pathname.endsWith('/login.html'));
    const url = new URL(page.url());
    assert.equal(url.origin, server.url, `next=${row.next}`);
    assert.equal(url.pathname + url.search, row.to, `next=${row.next}`);
  }
  await page.close();
});
