// Two-step sign-in with a code computed here, and the lock-out after five wrong tries. Each has a
// server of its own: the lock-out is kept per client address, and every page here is 127.0.0.1.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, vornixCommand, totpCode } from './harness.mjs';

const login = { username: 'admin', password: 'correct horse' };
const cleanups = [];
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

async function setUp() {
  const server = await startServer({ login });
  cleanups.push(() => server.stop());
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  const page = await browser.newPage();
  await page.goto(`${server.url}/login.html?next=admin.html`);
  await page.fill('#username', login.username);
  await page.fill('#password', login.password);
  return { server, page };
}

test('two-step login: the code field appears on demand and the second submit sends the code', async () => {
  const { server, page } = await setUp();
  const out = await vornixCommand(server.env, ['totp', login.username]);
  const secret = /secret=([A-Z2-7]+)/.exec(out)[1];

  assert.equal(await page.isHidden('#code'), true);
  await page.click('#submit');
  await page.locator('#error', { hasText: 'The code from your authenticator app, please' }).waitFor();
  assert.equal(await page.isVisible('#code'), true);
  await page.waitForFunction(() => document.activeElement?.id === 'code');

  await page.fill('#code', totpCode(secret));
  await page.click('#submit');
  await page.waitForURL(`${server.url}/admin.html`);
});

test('five wrong passwords lock the client out; the right one is then refused too', async () => {
  const { page } = await setUp();
  for (let i = 1; i <= 5; i++) {
    await page.fill('#password', `wrong ${i}`);
    await page.click('#submit');
    // The button comes back only once the server has answered this try.
    await page.waitForFunction(() => !document.getElementById('submit').disabled);
    const shown = await page.textContent('#error');
    if (i < 5) assert.equal(shown, 'Wrong username or password');
    else assert.equal(shown, 'Wrong username or password. Too many tries: try again in 30 s');
  }
  await page.fill('#password', login.password);
  await page.click('#submit');
  await page.locator('#error', { hasText: /^Too many wrong tries: try again in \d+ s$/ }).waitFor();
  assert.match(page.url(), /\/login\.html\?next=admin\.html$/);
});
