// Where a bound mesh is headed (public/viewer3d-targets.js): the arithmetic under the 3D viewer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as t from '../../../public/viewer3d-targets.js';

const authored = { position: { x: 1, y: 2, z: 3 }, rotation: { x: 0, y: 0.5, z: 0 }, scale: { x: 2, y: 4, z: 1 } };
const ownSize = { x: 0.8, y: 0, z: 2 };
const close = (a, b) => Math.abs(a - b) < 1e-9;

test('the animation a binding asks for', () => {
  const rows = [
    [{ cat: 'light', id: 'a' }, 'light'],                  // saved before animations: a lamp glows
    [{ cat: 'light', id: 'a', animType: '' }, ''],         // chosen: a click target only
    [{ cat: 'switch', id: 'a' }, ''],
    [{ cat: 'media', id: 'a', animType: 'pulse' }, 'pulse'],
  ];
  for (const [binding, want] of rows) assert.equal(t.animationOf(binding), want, JSON.stringify(binding));
});

test('the binding key changes with any field that re-seats a mesh', () => {
  const base = { cat: 'light', id: 'a', animType: 'rotate', axis: 'y', dir: 1 };
  assert.equal(t.bindingKey(base), 'light:a:rotate:y:1');
  for (const change of [{ cat: 'switch' }, { id: 'b' }, { animType: 'slide' }, { axis: 'x' }, { dir: -1 }])
    assert.notEqual(t.bindingKey({ ...base, ...change }), t.bindingKey(base), JSON.stringify(change));
  assert.equal(t.bindingKey({ cat: 'light', id: 'a' }), 'light:a:::');
});

test('on and level from the host, the level filled in when there is none', () => {
  const rows = [
    [{ on: true }, { on: true, level: 100 }],
    [{ on: false }, { on: false, level: 0 }],
    [{ on: true, level: 40 }, { on: true, level: 40 }],
    [{ on: true, level: '25' }, { on: true, level: 25 }],
    [{ on: true, level: 'dim' }, { on: true, level: 100 }],
    [undefined, { on: false, level: 0 }],
  ];
  for (const [reading, want] of rows) assert.deepEqual(t.onLevelOf(reading), want, JSON.stringify(reading));
});

test('glow and down light intensities', () => {
  const rows = [
    [true, 100, 1, 15], [true, 5, 0.15, 0.75], [true, 60, 0.6, 9], [false, 100, 0, 0],
  ];
  for (const [on, level, glow, down] of rows) {
    assert.ok(close(t.glowIntensity(on, level), glow), `glow ${on} ${level}`);
    assert.ok(close(t.downLightIntensity(on, level, 10), down), `down ${on} ${level}`);
  }
});

test('targets by animation type, on and off', () => {
  const on = { on: true };
  const off = { on: false };
  const swing = t.targetOf({ cat: 'switch', id: 'd', animType: 'rotate', axis: 'y', dir: -1 }, on, authored, ownSize);
  assert.ok(close(swing.pose.rotation.y, 0.5 - Math.PI / 2));
  assert.deepEqual(swing.pose.position, authored.position);
  assert.deepEqual(t.targetOf({ cat: 'switch', id: 'd', animType: 'rotate', axis: 'y', dir: 1 }, off, authored, ownSize).pose, authored);

  const slideX = t.targetOf({ cat: 'switch', id: 'd', animType: 'slide', axis: 'x', dir: 1 }, on, authored, ownSize);
  assert.ok(close(slideX.pose.position.x, 1.8));
  const slideY = t.targetOf({ cat: 'switch', id: 'd', animType: 'slide', axis: 'y', dir: -1 }, on, authored, ownSize);
  assert.equal(slideY.pose.position.y, 1, 'a flat mesh slides one unit');

  const roll = t.targetOf({ cat: 'switch', id: 'b', animType: 'roller', axis: 'y', dir: 1 }, on, authored, ownSize);
  assert.deepEqual(roll.pose.scale, { x: 2, y: 4 * 0.05, z: 1 });
  assert.deepEqual(t.targetOf({ cat: 'switch', id: 'b', animType: 'roller', axis: 'y' }, off, authored, ownSize).pose.scale, authored.scale);

  const lamp = t.targetOf({ cat: 'light', id: 'l' }, { on: true, level: 30 }, authored, ownSize);
  assert.deepEqual(lamp, { pose: null, pulse: false, glow: { on: true, level: 30 } });

  const speaker = { cat: 'media', id: 'm', animType: 'pulse' };
  assert.deepEqual(t.targetOf(speaker, on, authored, ownSize), { pose: null, pulse: true, glow: { on: true, level: 100 } });
  const quiet = t.targetOf(speaker, off, authored, ownSize);
  assert.equal(quiet.pulse, false);
  assert.deepEqual(quiet.pose.scale, authored.scale);

  assert.deepEqual(t.targetOf({ cat: 'light', id: 'l', animType: '' }, on, authored, ownSize), { pose: null, pulse: false, glow: null });
  // The authored values are never changed in place.
  assert.deepEqual(authored.rotation, { x: 0, y: 0.5, z: 0 });
});

test('an unknown axis is x and only the integer -1 turns the other way', () => {
  const rows = [[{ axis: 'w', dir: -1 }, 'x', -1], [{ axis: 'z', dir: '-1' }, 'z', 1], [{}, 'x', 1]];
  for (const [binding, axis, dir] of rows) {
    assert.equal(t.axisOf(binding), axis);
    assert.equal(t.dirOf(binding), dir);
  }
});

test('pulse, easing, model size and framing', () => {
  assert.equal(t.pulseFactor(0), 1);
  assert.ok(close(t.pulseFactor(Math.PI / 3.2), 1.22));
  assert.ok(close(t.easeToward(0, 1, t.EASE_MOVE), 0.035));
  assert.ok(close(t.easeToward(2, 0, t.EASE_SCALE), 1.96));
  assert.equal(t.modelSizeOf({ x: 3, y: 9, z: 1 }), 9);
  assert.equal(t.modelSizeOf({ x: 0, y: 0, z: 0 }), 5);

  const view = t.framingOf({ x: 1, y: 0, z: -1 }, { x: 3, y: 4, z: 12 });
  assert.deepEqual(view.position, { x: 1 + 7.8, y: 7.8, z: -1 + 7.8 });
  assert.deepEqual(view.target, { x: 1, y: 0, z: -1 });
  assert.ok(close(view.near, 0.13));
  assert.equal(view.far, 1300);
  const empty = t.framingOf({ x: 0, y: 0, z: 0 }, { x: 0, y: 0, z: 0 });
  assert.deepEqual([empty.position.x, empty.near, empty.far], [3, 0.05, 500]);
});
