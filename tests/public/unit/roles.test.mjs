// The slot rules every page shares (public/roles.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as roles from '../../../public/roles.js';

test('readState and readOnState: the suffix key, a missing key, the first boolean', () => {
  const state = { 'light.on#kitchen': true, 'light.on': false, level: 40, power: true, other: false };
  const rows = [
    { fn: 'readState', args: [state, 'light.on', 'kitchen'], want: true },
    { fn: 'readState', args: [state, 'light.on', 'hall'], want: undefined },
    { fn: 'readState', args: [state, 'light.on'], want: false },
    { fn: 'readState', args: [state, undefined], want: undefined },
    { fn: 'readOnState', args: [state, 'light.on', 'kitchen'], want: ['light.on#kitchen', true] },
    { fn: 'readOnState', args: [state, 'light.on', 'hall'], want: undefined },
    { fn: 'readOnState', args: [state, undefined, undefined], want: ['light.on#kitchen', true] },
    { fn: 'readOnState', args: [{ level: 3, power: false }, undefined, undefined], want: ['power', false] },
    { fn: 'readOnState', args: [state, undefined, 'kitchen'], want: undefined },
    { fn: 'readOnState', args: [{ toString: 1 }, 'toString'], want: ['toString', 1] },
    { fn: 'readState', args: [{}, 'toString'], want: undefined },
  ];
  for (const row of rows) assert.deepEqual(roles[row.fn](...row.args), row.want, `${row.fn}(${JSON.stringify(row.args.slice(1))})`);
});

test('resolveMeshOnLevel', () => {
  const bindings = {
    light: [
      { id: 'k', onState: { instanceId: 'hub', stateId: 'light.on' }, levelState: { instanceId: 'hub', stateId: 'level' },
        levelFn: { instanceId: 'hub', actionId: 'setLevel' }, stateSuffix: 'kitchen' },
      { id: 'lv', levelState: { instanceId: 'dim', stateId: 'level' } },
      { id: 'on', onState: { instanceId: 'sw', stateId: 'power' } },
    ],
  };
  const states = { hub: { 'light.on#kitchen': true, 'level#kitchen': 55 }, dim: { level: 40 }, sw: { power: true } };
  const rows = [
    { binding: { cat: 'light', id: 'k' }, states, want: { on: true, level: 55 } },
    { binding: { cat: 'light', id: 'lv' }, states, want: { on: true, level: 40 } },
    { binding: { cat: 'light', id: 'lv' }, states: { dim: { level: 0 } }, want: { on: false, level: 0 } },
    { binding: { cat: 'light', id: 'on' }, states, want: { on: true, level: 100 } },
    { binding: { cat: 'light', id: 'on' }, states: {}, want: { on: false, level: 0 } },
    { binding: { cat: 'light', id: 'deleted' }, states, want: { on: false, level: 0 } },
    { binding: { cat: 'nothing', id: 'k' }, states, want: { on: false, level: 0 } },
  ];
  for (const row of rows) assert.deepEqual(roles.resolveMeshOnLevel(bindings, row.states, row.binding), row.want, JSON.stringify(row.binding));
});

test('primaryInstanceId takes level, on, off actions, then the states; macros never', () => {
  const rows = [
    [{ levelFn: { instanceId: 'a' }, onFn: { kind: 'action', instanceId: 'b' } }, 'a'],
    [{ onFn: { kind: 'macro', macroId: 'm' }, offFn: { kind: 'action', instanceId: 'c' } }, 'c'],
    [{ onFn: { kind: 'macro', macroId: 'm' }, onState: { instanceId: 'd' } }, 'd'],
    [{ levelState: { instanceId: 'e' } }, 'e'],
    [{}, undefined],
  ];
  for (const [slot, want] of rows) assert.equal(roles.primaryInstanceId(slot), want, JSON.stringify(slot));
});

test('slotCallParams and callFn', async () => {
  const slot = { fixedArgs: { zone: 'kitchen' } };
  assert.deepEqual(roles.slotCallParams(slot, { level: 30 }), { zone: 'kitchen', level: 30 });
  assert.deepEqual(roles.slotCallParams(slot, { zone: 'hall' }), { zone: 'hall' });
  assert.deepEqual(roles.slotCallParams({}, undefined), {});

  const calls = [];
  const callAction = (...args) => calls.push(['action', ...args]);
  const runMacro = (...args) => calls.push(['macro', ...args]);
  roles.callFn(undefined, slot, callAction, runMacro);
  roles.callFn({ kind: 'macro', macroId: 'm1' }, slot, callAction, runMacro);
  roles.callFn({ kind: 'action', instanceId: 'i', actionId: 'turnOn' }, slot, callAction, runMacro);
  assert.deepEqual(calls, [['macro', 'm1'], ['action', 'i', 'turnOn', { zone: 'kitchen' }]]);
});

test('manifest readings: categories, the on/off pair, the level action', () => {
  assert.deepEqual(roles.effectiveCategories({ category: 'media' }), ['media']);
  assert.deepEqual(roles.effectiveCategories({ category: ['light', 'switch'] }), ['light', 'switch']);
  assert.deepEqual(roles.effectiveCategories({ category: [] }), ['generic']);
  assert.deepEqual(roles.effectiveCategories({}), ['generic']);

  const rows = [
    [{ actions: [{ id: 'a', role: 'off' }, { id: 'b', role: 'on' }] }, ['b', 'a']],
    [{ actions: [{ id: 'turnOn' }, { id: 'turnOff' }] }, ['turnOn', 'turnOff']],
    [{ actions: [{ id: 'x', role: 'on' }, { id: 'turnOn' }, { id: 'turnOff' }] }, ['turnOn', 'turnOff']],
    [{ actions: [{ id: 'x', role: 'on' }] }, undefined],
    [{}, undefined],
  ];
  for (const [manifest, want] of rows) assert.deepEqual(roles.getOnOffPair(manifest), want, JSON.stringify(manifest));
  assert.equal(roles.getLevelAction({ actions: [{ id: 'a' }, { id: 'dim', role: 'level' }] }).id, 'dim');
});

test('custom categories come after the built-in ones, with their fallbacks', () => {
  const custom = [{ id: 'garden', label: 'Garden', icon: '🌱' }, { id: 'pool' }];
  assert.deepEqual(roles.effectiveCategoryOrder(custom), [...roles.CATEGORY_ORDER, 'garden', 'pool']);
  assert.equal(roles.effectiveCategoryIcon(custom).pool, '⭐');
  assert.equal(roles.effectiveCategoryLabel(custom).pool, 'pool');
  assert.equal(roles.effectiveCategoryIcon(custom).garden, '🌱');
  assert.equal(roles.categoryIcon('unknown'), '⚙️');
});

test('levelParamKey: "level", else "value", else the last number parameter, else "value"', () => {
  const n = (key) => ({ key, type: 'number' });
  const s = (key) => ({ key, type: 'string' });
  const rows = [
    [[n('value')], 'value'],
    [[n('level')], 'level'],
    [[s('address'), n('level')], 'level'],
    [[s('integrationId'), n('level'), n('fade')], 'level'],
    [[n('channel'), n('value')], 'value'],
    [[s('name'), n('value')], 'value'],
    [[n('zone'), n('db')], 'db'],
    [[n('celsius')], 'celsius'],
    [[n('position')], 'position'],
    [[s('zone'), { key: 'level' }], 'level'],
    [[s('note')], 'value'],
    [[], 'value'],
    [undefined, 'value'],
    [[null, 7, { type: 'number' }, n('height')], 'height'],
  ];
  for (const [params, want] of rows) {
    assert.equal(roles.levelParamKey(params === undefined ? undefined : { id: 'set', params }), want, JSON.stringify(params));
  }
  assert.equal(roles.levelParamKey(undefined), 'value');
});
