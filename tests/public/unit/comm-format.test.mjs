// The chat panel's pure rules (public/comm-format.js): which conversation a message belongs to,
// the line it shows, sizes and times, picture shrinking and the bounded message list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  EVERYONE, MAX_MESSAGES, MessageList, conversationOf, messageLine, sizeText, clockText, shouldShrink,
  shrunkSize, jpgName, unreadBadge, base64UrlBytes, chooseDeviceId, cookieValue, dayText,
} from '../../../public/comm-format.js';
import { COMM_TEXTS } from '../../../public/comm-texts.js';

const t = COMM_TEXTS.en;

test('conversation of a message, seen from Ann', () => {
  const cases = [
    [{ from: 'Bob', to: null }, EVERYONE],
    [{ from: 'Ann' }, EVERYONE],
    [{ from: 'Ann', to: 'Bob' }, 'Bob'],
    [{ from: 'Bob', to: 'Ann' }, 'Bob'],
    [{ from: 'Ann', to: 'Ann' }, 'Ann'],
  ];
  for (const [msg, conv] of cases) assert.equal(conversationOf(msg, 'Ann'), conv, JSON.stringify(msg));
});

test('line of a message', () => {
  const call = (result, video, secs = 0) => ({ from: 'Ann', to: 'Bob', system: true, call: { result, video, secs } });
  const cases = [
    [{ text: 'hi' }, 'hi'],
    [{ text: '', file: { name: 'a.png', type: 'image/png' } }, '📷 Photo'],
    [{ text: 'look', file: { name: 'a.webp', type: 'image/webp' } }, '📷 Photo look'],
    [{ text: '', file: { name: 'x.heic', type: 'image/heic' } }, '📎 x.heic'],
    [{ text: 'report', file: { name: 'r.pdf', type: 'application/pdf' } }, '📎 r.pdf report'],
    [call('answered', false, 125), '📞 Ann → Bob · call 2:05'],
    [call('answered', true, 7), '📞 Ann → Bob · video call 0:07'],
    [call('declined', false), '📞 Missed call: Ann → Bob (declined)'],
    [call('busy', true), '📞 Missed video call: Ann → Bob (busy)'],
    [call('cancelled', false), '📞 Missed call: Ann → Bob (cancelled)'],
    [call('missed', true), '📞 Missed video call: Ann → Bob (no answer)'],
  ];
  for (const [msg, line] of cases) assert.equal(messageLine(msg, t), line);
  assert.equal(messageLine(call('declined', false), COMM_TEXTS.zh), '📞 未接通话: Ann → Bob (已拒绝)');
});

test('sizes, clocks and badges', () => {
  const sizes = [[0, '1 KB'], [100, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'], [1048576, '1.0 MB'], [5 * 1048576 + 104858, '5.1 MB']];
  for (const [bytes, text] of sizes) assert.equal(sizeText(bytes), text, String(bytes));
  assert.deepEqual([0, 59, 60, 125, 3600].map(clockText), ['0:00', '0:59', '1:00', '2:05', '60:00']);
  assert.deepEqual([1, 99, 100].map(unreadBadge), ['1', '99', '99+']);
});

test('day separator text', () => {
  const now = new Date(2026, 5, 10, 15, 0).getTime();
  assert.equal(dayText(new Date(2026, 5, 10, 0, 1).getTime(), now, 'Today'), 'Today');
  assert.notEqual(dayText(new Date(2026, 5, 9, 23, 59).getTime(), now, 'Today'), 'Today');
});

test('which pictures are shrunk, and to what size', () => {
  const cases = [
    [{ type: 'image/jpeg', size: 409600 }, true],
    [{ type: 'image/jpeg', size: 409599 }, false],
    [{ type: 'image/png', size: 5e6 }, true],
    [{ type: 'image/webp', size: 5e6 }, true],
    [{ type: 'image/gif', size: 5e6 }, false],
    [{ type: 'video/mp4', size: 30e6 }, false],
  ];
  for (const [file, shrink] of cases) assert.equal(shouldShrink(file), shrink, JSON.stringify(file));
  assert.deepEqual(shrunkSize(4000, 3000), { width: 1600, height: 1200 });
  assert.deepEqual(shrunkSize(3000, 4000), { width: 1200, height: 1600 });
  assert.deepEqual(shrunkSize(800, 600), { width: 800, height: 600 }, 'never enlarged');
  assert.deepEqual(shrunkSize(16000, 10), { width: 1600, height: 1 });
  assert.deepEqual(['photo.png', 'IMG.1.webp', 'noext', '.hidden'].map(jpgName), ['photo.jpg', 'IMG.1.jpg', 'noext.jpg', '.hidden.jpg']);
});

test('message list: each id once, at most 500, renames follow', () => {
  const list = new MessageList();
  assert.equal(list.add({ id: 'a', from: 'Ann', to: null, text: '1', timestamp: 1 }), true);
  assert.equal(list.add({ id: 'a', from: 'Ann', to: null, text: '1', timestamp: 1 }), false);
  for (let i = 0; i < MAX_MESSAGES; i++) list.add({ id: `m${i}`, from: 'Bob', to: 'Ann', text: 'x', timestamp: 10 + i });
  assert.equal(list.items.length, MAX_MESSAGES);
  assert.equal(list.items[0].id, 'm0', 'the oldest went');
  assert.equal(list.add({ id: 'a', from: 'Ann', text: 'again', timestamp: 2 }), true, 'a dropped id may come back');

  list.rename('Bob', 'Robert');
  assert.equal(list.items[0].from, 'Robert');
  assert.equal(list.items[0].fromName, 'Robert');
  assert.equal(list.of('Robert', 'Ann').length, MAX_MESSAGES - 1);
  list.rename('Ann', 'Anna');
  assert.equal(list.items[0].to, 'Anna');
  assert.equal(list.unread('Robert', 'Anna', 10 + 400), 99);
  assert.equal(list.unread(EVERYONE, 'Anna', 0), 0, 'own messages are never unread');
});

test('device id: stored, else the cookie cleaned, else new', () => {
  const make = () => 'new';
  assert.equal(chooseDeviceId('abc', 'zzz', make), 'abc');
  assert.equal(chooseDeviceId(null, 'Ab-c9"x', make), 'bc9x');
  assert.equal(chooseDeviceId(null, '--', make), 'new');
  assert.equal(chooseDeviceId(null, null, make), 'new');
  assert.equal(cookieValue('a=1; vorn_comm_device_id=k3y; b=2', 'vorn_comm_device_id'), 'k3y');
  assert.equal(cookieValue('x_vorn_comm_device_id=no', 'vorn_comm_device_id'), null);
});

test('application server key from base64url without padding', () => {
  const bytes = Uint8Array.from({ length: 65 }, (_, i) => (i * 37) & 255);
  const text = Buffer.from(bytes).toString('base64url');
  assert.equal(text.includes('='), false);
  assert.deepEqual(base64UrlBytes(text), bytes);
});
