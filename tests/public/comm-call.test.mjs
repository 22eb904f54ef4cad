// Calls between three devices in one Chromium with fake camera and microphone, over the real
// server's signalling: a video call that reaches "connected" with the callee's video playing, a
// third caller told the callee is busy, a hang-up with its call-log line on both sides, and a
// declined call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';
import { launchCommBrowser, openDevice, claimName, userRow, login, shot, recordCallLines, sawCallLine, until } from './comm-support.mjs';

let server;
let browser;
let ann;
let bob;
let cy;
before(async () => {
  server = await startServer({ login });
  browser = await launchCommBrowser();
  [ann, bob, cy] = await Promise.all([0, 1, 2].map(() => openDevice(browser, server)));
  await claimName(ann.page, 'Ann');
  await claimName(bob.page, 'Bob');
  await claimName(cy.page, 'Cy');
  for (const { page } of [ann, bob, cy]) await recordCallLines(page);
  for (const [{ page }, others] of [[ann, ['Bob', 'Cy']], [bob, ['Ann', 'Cy']], [cy, ['Ann', 'Bob']]]) {
    for (const name of others) await userRow(page, name).locator('.comm-online-dot').waitFor();
  }
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const callLine = (page) => page.locator('.comm-call .comm-call-line');
const CLOCK = /^\d+:\d\d$/;

test('a video call connects and the callee sees the caller; a third caller hears busy', async () => {
  const a = ann.page;
  const b = bob.page;
  await userRow(a, 'Bob').locator('.comm-video').click();
  await callLine(a).filter({ hasText: 'Ringing…' }).waitFor();
  await callLine(b).filter({ hasText: 'Incoming video call' }).waitFor();
  assert.equal(await b.locator('.comm-call .comm-call-name').textContent(), 'Ann');
  await b.click('.comm-call-accept');

  await callLine(a).filter({ hasText: CLOCK }).waitFor();
  await callLine(b).filter({ hasText: CLOCK }).waitFor();
  await b.waitForFunction(() => {
    const v = document.querySelector('.comm-call-remote');
    return !v.hidden && !v.paused && v.readyState >= 2 && v.videoWidth > 0;
  });
  await a.waitForFunction(() => document.querySelector('.comm-call-remote').videoWidth > 0);
  await shot(b, 'comm-call-connected');

  // Cy rings Bob while he talks: busy, and Ann and Bob go on.
  const c = cy.page;
  await userRow(c, 'Bob').locator('.comm-voice').click();
  await sawCallLine(c, 'Bob is busy');
  await c.locator('.comm-call').waitFor({ state: 'hidden' });
  assert.match(await callLine(b).textContent(), CLOCK);
  assert.match(await callLine(a).textContent(), CLOCK);
  await userRow(c, 'Bob').click();
  await c.locator('.comm-call-entry.comm-missed', { hasText: '📞 Missed call: Cy → Bob (busy)' }).waitFor();
});

test('hanging up ends the call on both sides and leaves its line in the chat', async () => {
  const a = ann.page;
  const b = bob.page;
  await a.click('.comm-call-hangup');
  await sawCallLine(a, 'Call ended');
  await sawCallLine(b, 'Call ended');
  await a.locator('.comm-call').waitFor({ state: 'hidden' });
  await b.locator('.comm-call').waitFor({ state: 'hidden' });
  const stillLive = await b.evaluate(() => document.querySelector('.comm-call-local').srcObject);
  assert.equal(stillLive, null, 'the camera was let go');

  await userRow(b, 'Ann').click();
  const entry = b.locator('.comm-call-entry', { hasText: /📞 Ann → Bob · video call \d+:\d\d · \d\d:\d\d/ });
  await entry.waitFor();
  assert.equal(await entry.evaluate((n) => n.classList.contains('comm-missed')), false);
  await userRow(a, 'Bob').locator('.comm-user-line', { hasText: /📞 Ann → Bob · video call/ }).waitFor();
});

test('a declined call tells the caller', async () => {
  const a = ann.page;
  const c = cy.page;
  await userRow(c, 'Ann').locator('.comm-voice').click();
  await callLine(a).filter({ hasText: 'Incoming voice call' }).waitFor();
  await a.click('.comm-call-decline');
  await sawCallLine(c, 'Ann declined');
  await a.locator('.comm-call').waitFor({ state: 'hidden' });
  await userRow(c, 'Ann').click();
  await c.locator('.comm-call-entry', { hasText: '📞 Missed call: Cy → Ann (declined)' }).waitFor();
  assert.deepEqual([...ann.page.errors, ...bob.page.errors, ...cy.page.errors], []);
});

test('every page of the callee rings; an answer on one stops the other', async () => {
  const second = await bob.context.newPage();
  second.errors = [];
  second.on('pageerror', (err) => second.errors.push(err.message));
  await second.goto(bob.page.url());
  await second.waitForFunction(() => document.querySelector('.comm-me')?.textContent.includes('Bob'));
  await recordCallLines(second);
  const c = cy.page;
  // The second page is bound once Cy's list shows Bob online again after its users list.
  await userRow(c, 'Bob').locator('.comm-online-dot').waitFor();
  await until(() => second.evaluate(() => document.querySelector('.comm-user[data-conv="Cy"]') !== null), 'the second page\'s list');
  await recordCallLines(bob.page);  // afresh: it saw a call end before
  await userRow(c, 'Bob').locator('.comm-voice').click();
  await callLine(bob.page).filter({ hasText: 'Incoming voice call' }).waitFor();
  await callLine(second).filter({ hasText: 'Incoming voice call' }).waitFor();
  await bob.page.click('.comm-call-accept');
  await sawCallLine(second, 'Answered on another device');
  await callLine(c).filter({ hasText: CLOCK }).waitFor();
  await c.click('.comm-call-hangup');
  await sawCallLine(bob.page, 'Call ended');
  assert.deepEqual(second.errors, []);
  await second.close();
});
