// Shared pieces of the chat panel's browser tests: one Chromium with fake camera and microphone,
// a signed-in browser context per person (each its own device: own storage, own cookies), and a
// tiny page served at the server's origin that mounts the panel the way the live page does.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { BINARY_DIR } from './harness.mjs';

export const login = { username: 'admin', password: 'correct horse' };

export async function launchCommBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      // The fixture page is handed over by the test, not fetched, so Chromium can't tell it comes
      // from the loopback server it then talks to.
      '--disable-features=LocalNetworkAccessChecks'],
  });
}

// A session of its own per person, so each has its own comm identity too.
async function sessionCookie(server) {
  const res = await fetch(`${server.url}/api/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(login),
  });
  if (!res.ok) throw new Error(`sign-in failed: ${res.status}`);
  const [name, value] = res.headers.get('set-cookie').split(';')[0].split('=');
  return { name, value, url: server.url };
}

// The fixture page: the page's one socket, the panel mounted on it, its chat button in a top bar.
const FIXTURE = `<!doctype html><html><head><meta charset="utf-8"><title>comm fixture</title></head>
<body><header id="bar"></header><script type="module">
import { connectWS } from './live-socket.js';
import { createCommPanel } from './comm.js';
const socket = connectWS();
const panel = createCommPanel(socket, () => document.documentElement.lang === 'zh');
document.getElementById('bar').append(panel.button);
panel.init();
window.commPanel = panel;
</script></body></html>`;

export const FIXTURE_PATH = '/comm-fixture.html';

// One person's device: a context and a page showing the panel.
// `initScript` runs in the page before its own scripts (to stand in for a browser feature).
export async function openDevice(browser, server, { permissions = [], initScript, path: pagePath = FIXTURE_PATH } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  context.setDefaultTimeout(60000);
  await context.addCookies([await sessionCookie(server)]);
  if (permissions.length) await context.grantPermissions(permissions, { origin: server.url });
  await context.route(`${server.url}${FIXTURE_PATH}`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: FIXTURE }));
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  page.dialogs = [];
  page.promptAnswer = undefined;  // what a prompt() is answered with
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.accept(dialog.type() === 'prompt' ? page.promptAnswer : undefined);
  });
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(`${server.url}${pagePath}`);
  return { context, page };
}

// Chooses a name in the panel's name form (the panel opens by itself while there is none).
export async function claimName(page, name) {
  const form = page.locator('.comm-name-form');
  await form.waitFor();
  await page.fill('.comm-name-input', name);
  await page.click('.comm-start');
  await page.locator('.comm-me', { hasText: name }).waitFor();
}

export const userRow = (page, name) => page.locator(`.comm-user[data-conv="${name}"]`);

export async function shot(page, name) {
  const dir = path.join(BINARY_DIR, 'screenshots');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Waits for a condition on the test's side (a dialog seen, a message counted), with a limit.
export async function until(check, what, limitMs = 60000) {
  const end = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The texts a page's call line shows, in order, recorded in the page: a closing note is up for
// less than two seconds, too short to be sure of catching it by looking.
export async function recordCallLines(page) {
  await page.evaluate(() => {
    window.callLines = [];
    const line = document.querySelector('.comm-call-line');
    new MutationObserver(() => {
      if (window.callLines.at(-1) !== line.textContent) window.callLines.push(line.textContent);
    }).observe(line, { childList: true, characterData: true, subtree: true });
  });
}

export const sawCallLine = (page, text, what = text) =>
  until(() => page.evaluate((t) => window.callLines.includes(t), text), `the call line "${what}"`);
