// The ring card's arithmetic: arc paths, pointer angles, the drag threshold, the throttled level
// sends and the optimistic hold (public/live-ring-geometry.js, live-level-sender.js, live-hold.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  arcPath, trackPath, valuePath, thumbPoint, pointerAngle, angleToFraction, angleToLevel, isDrag,
} from '../../../public/live-ring-geometry.js';
import { createLevelSender } from '../../../public/live-level-sender.js';
import { createHold, HOLD_MS } from '../../../public/live-hold.js';

test('arc paths start at 135°, flip the large-arc flag past 180° and keep two decimals', () => {
  assert.equal(valuePath(0), 'M 34.75 125.25 A 64 64 0 0 1 34.75 125.25');
  assert.equal(valuePath(50), 'M 34.75 125.25 A 64 64 0 0 1 80.00 16.00');
  assert.equal(arcPath(180), 'M 34.75 125.25 A 64 64 0 0 1 125.25 34.75');
  assert.match(arcPath(180.1), / 0 1 1 /);
  // The track stops a hair short of the full 270° so its end never meets a degenerate arc.
  assert.match(trackPath(), /^M 34\.75 125\.25 A 64 64 0 1 1 125\.\d\d 125\.\d\d$/);
  assert.notEqual(trackPath(), valuePath(100));
  const end = thumbPoint(100);
  assert.deepEqual([end.x.toFixed(2), end.y.toFixed(2)], ['125.25', '125.25']);
  assert.deepEqual(thumbPoint(150), thumbPoint(100), 'a wild level stays on the ring');
});

test('pointer angle to level, including the gap at the bottom', () => {
  const rows = [
    // [dx, dy (screen, y down), level]
    [-1, 1, 0],      // 135°: the start
    [-1, 0, 17],     // 180°
    [0, -1, 50],     // 270°: the top
    [1, 0, 83],      // 0°
    [1, 1, 100],     // 45°: the end
    [0.2, 1, 100],   // ~79°: in the gap, nearer the end
    [0, 1, 100],     // 90°: still the end's half
    [-0.2, 1, 0],    // ~101°: the start's half
  ];
  for (const [dx, dy, level] of rows) assert.equal(angleToLevel(pointerAngle(dx, dy)), level, `${dx},${dy}`);
  assert.equal(angleToFraction(359.99), (359.99 - 135) / 270);
  assert.ok(pointerAngle(1, -1e-9) < 360);
});

test('a move shorter than 8 pixels is still a tap', () => {
  const rows = [[7, 0, false], [0, -7.9, false], [5, 5, false], [8, 0, true], [9, 0, true], [6, 6, true]];
  for (const [dx, dy, drag] of rows) assert.equal(isDrag(dx, dy), drag, `${dx},${dy}`);
});

// A hand-driven clock and timer list, so the throttle is checked to the millisecond. `timerMs`
// turns a timer's delay into the one it really gets.
function fakeClock(start = 0, timerMs = (ms) => ms) {
  let t = start;
  let timers = [];
  return {
    now: () => t,
    setTimer: (fn, ms) => {
      const timer = { at: t + timerMs(ms), fn };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => { timers = timers.filter((x) => x !== timer); },
    advance(ms) {
      const end = t + ms;
      for (;;) {
        const due = timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        timers = timers.filter((x) => x !== due);
        t = due.at;
        due.fn();
      }
      t = end;
    },
  };
}

test('level sends: at most one per 200 ms, the latest value waits, the release goes at once', () => {
  const clock = fakeClock();
  const sent = [];
  const sender = createLevelSender((v) => sent.push([clock.now(), v]), clock);
  // A move every 16 ms for one second, the level rising by one each frame.
  for (let i = 0; i <= 60; i += 1) {
    sender.update(i);
    clock.advance(16);
  }
  const gaps = sent.slice(1).map(([at], i) => at - sent[i][0]);
  assert.ok(gaps.every((g) => g >= 200), `gaps ${gaps}`);
  assert.ok(sent.length <= Math.floor(976 / 200) + 1, `${sent.length} sends`);
  assert.deepEqual(sent[0], [0, 0], 'the first move goes at once');
  assert.deepEqual(sent[1], [200, 12], 'a waiting send takes the latest value');
  const before = sent.length;
  sender.finish(61);
  assert.deepEqual(sent.at(-1), [clock.now(), 61]);
  clock.advance(1000);
  assert.equal(sent.length, before + 1, 'nothing waits after the release');
});

// A page's clock has fractions of a millisecond, and its timers take whole milliseconds (the
// fraction dropped): a wait rounded down would send up to a millisecond early.
test('level sends: timers of whole milliseconds never send before the interval is over', () => {
  const clock = fakeClock(0.4, Math.trunc);
  const sent = [];
  const sender = createLevelSender(() => sent.push(clock.now()), clock);
  for (let i = 0; i <= 60; i += 1) {
    sender.update(i);
    clock.advance(16.3);
  }
  const gaps = sent.slice(1).map((at, i) => at - sent[i]);
  assert.ok(gaps.length >= 3 && gaps.every((g) => g >= 200 - 1e-9), `gaps ${gaps}`);
});

test('level sends: a pause longer than the interval sends the next move at once; cancel drops it', () => {
  const clock = fakeClock();
  const sent = [];
  const sender = createLevelSender((v) => sent.push(v), clock);
  sender.update(10);
  clock.advance(500);
  sender.update(20);
  sender.update(30);
  assert.deepEqual(sent, [10, 20]);
  sender.cancel();
  clock.advance(500);
  assert.deepEqual(sent, [10, 20]);
});

test('the hold paints its target until a reading agrees or 4 s pass', () => {
  let t = 0;
  const hold = createHold(() => t);
  const lagging = { value: 20, on: true };
  hold.set(80, true);
  assert.deepEqual(hold.view(lagging), { value: 80, on: true }, 'a lagging reading does not pull the ring back');
  t = HOLD_MS - 1;
  assert.deepEqual(hold.view({ value: 77, on: true }), { value: 80, on: true }, '3 away is not agreement');
  assert.deepEqual(hold.view({ value: 82, on: false }), { value: 80, on: true }, 'the on state must agree too');
  assert.deepEqual(hold.view({ value: 78, on: true }), { value: 78, on: true }, 'within 2 agrees');
  assert.deepEqual(hold.view(lagging), lagging, 'agreement ends the hold');

  hold.set(0, false);
  t += HOLD_MS;
  assert.deepEqual(hold.view(lagging), lagging, 'the hold expires');
  assert.equal(hold.active, false);
});
