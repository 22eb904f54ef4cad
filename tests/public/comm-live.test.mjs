// The chat panel on the live page itself: the page's chat button opens and closes it, the panel
// opens by itself while the device has no name, and "openComm=1" shows it without a close button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';
import { launchCommBrowser, openDevice, claimName, login } from './comm-support.mjs';

let server;
let browser;
before(async () => {
  server = await startServer({ login });
  browser = await launchCommBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the live page mounts the panel on its chat button', async () => {
  const { context, page } = await openDevice(browser, server, { path: '/client' });
  await claimName(page, 'Ann');
  await page.click('.comm-close');
  await page.locator('.comm-panel').waitFor({ state: 'hidden' });
  await page.click('#chatBtn');
  await page.locator('.comm-panel .comm-me', { hasText: 'Me: Ann ✎' }).waitFor();
  await page.click('#chatBtn');
  await page.locator('.comm-panel').waitFor({ state: 'hidden' });

  const popup = await context.newPage();
  await popup.goto(`${server.url}/client?openComm=1`);
  await popup.locator('.comm-panel .comm-me', { hasText: 'Me: Ann ✎' }).waitFor();
  assert.equal(await popup.locator('.comm-close').isVisible(), false);
  assert.deepEqual(page.errors, []);
  await context.close();
});
