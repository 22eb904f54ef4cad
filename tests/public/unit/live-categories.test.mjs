// What the live page shows: slots in category order, the sidebar's categories, labels in both
// languages, and each card's reading (public/live-categories.js, live-text.js, live-reading.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shownSlots, sidebarCategories, allSlots } from '../../../public/live-categories.js';
import { categoryLabel } from '../../../public/live-text.js';
import { ringReading, plainReading, slotRunning } from '../../../public/live-reading.js';

const act = (instanceId, actionId) => ({ kind: 'action', instanceId, actionId });
const macro = (macroId) => ({ kind: 'macro', macroId });

test('shown slots follow the effective order and skip slots that do nothing', () => {
  const doc = {
    garden: [{ id: 'g1', name: 'Sprinkler', onFn: macro('m1') }],
    sensor: [{ id: 's1', name: 'Door', onState: { instanceId: 'x', stateId: 'open' } }],
    light: [{ id: 'l1', name: 'A', levelFn: { instanceId: 'hub', actionId: 'lvl' } }, null, 'junk',
      { id: 'l2', name: 'B', offFn: act('hub', 'off') }],
    switch: 'not a list',
    generic: [{ id: 'l1', name: 'same id, other category', onFn: act('hub', 'on') }],
    customCategories: [{ id: 'garden', label: 'Garden' }, { id: 'garden', label: 'twice' }],
  };
  const shown = shownSlots(doc);
  assert.deepEqual(shown.map((s) => [s.category, s.slot.id]), [['light', 'l1'], ['light', 'l2'], ['generic', 'l1'], ['garden', 'g1']]);
  assert.equal(new Set(shown.map((s) => s.key)).size, 4, 'keys are unique');
  assert.deepEqual(sidebarCategories(doc), ['light', 'sensor', 'generic', 'garden']);
  assert.deepEqual(allSlots(doc).map((s) => s.id), ['l1', 'l2', 's1', 'l1', 'g1']);

  // The same id twice in one category still gives two cards with steady keys.
  const twins = { light: [{ id: 'x', onFn: macro('a') }, { id: 'x', onFn: macro('b') }] };
  const keys = shownSlots(twins).map((s) => s.key);
  assert.equal(new Set(keys).size, 2);
  assert.deepEqual(shownSlots(twins).map((s) => s.key), keys);
  assert.deepEqual(shownSlots(null), []);
});

test('category labels: built-in ones translated, custom ones kept in both languages', () => {
  const custom = [{ id: 'garden', label: 'Garden' }, { id: 'shed' }];
  const rows = [
    ['light', 'en', 'Light'], ['light', 'zh', '灯光'], ['security', 'zh', '安防'], ['climate', 'zh', '温控'],
    ['sensor', 'zh', '传感器'], ['generic', 'zh', '通用'], ['garden', 'zh', 'Garden'], ['shed', 'en', 'shed'],
    ['nowhere', 'en', 'nowhere'],
  ];
  for (const [id, lang, want] of rows) assert.equal(categoryLabel(id, custom, lang), want, `${id} ${lang}`);
});

test('ring reading: on and level each from their own instance', () => {
  const slot = {
    levelFn: { instanceId: 'dimmer', actionId: 'set' }, onFn: macro('m'),
    onState: { instanceId: 'relay', stateId: 'power' }, levelState: { instanceId: 'dimmer', stateId: 'level' },
    stateSuffix: 'k',
  };
  const rows = [
    [{ relay: { 'power#k': true }, dimmer: { 'level#k': 40 } }, { value: 40, on: true }],
    [{ relay: { 'power#k': false }, dimmer: { 'level#k': 40 } }, { value: 40, on: false }],
    [{ relay: { 'power#k': true } }, { value: 100, on: true }],
    [{ relay: {}, dimmer: { 'level#k': 30 } }, { value: 30, on: true }],
    [{ dimmer: { 'level#k': 0 } }, { value: 0, on: false }],
    [{ dimmer: { 'level#k': '55.6' } }, { value: 56, on: true }],
    [{ dimmer: { 'level#k': 'dim' } }, { value: 0, on: false }],
    [{ dimmer: { 'level#k': 250 } }, { value: 100, on: true }],
    [{ relay: { power: true }, dimmer: { level: 10 } }, { value: 0, on: false }],   // the suffix is required
    [{}, { value: 0, on: false }],
  ];
  for (const [states, want] of rows) assert.deepEqual(ringReading(slot, states), want, JSON.stringify(states));
});

test('plain reading and the offline rule', () => {
  const slot = { onFn: act('lamp', 'on'), onState: { instanceId: 'lamp', stateId: 'power.on' } };
  assert.deepEqual(plainReading(slot, { lamp: { 'power.on': true } }), { hasOnEntry: true, on: true });
  assert.deepEqual(plainReading(slot, { lamp: {} }), { hasOnEntry: false, on: false });
  assert.deepEqual(plainReading({ onFn: macro('m') }, {}), { hasOnEntry: false, on: false });

  // On is a macro and the level lives on another instance: only that instance's stop shows offline.
  const split = { onFn: macro('m'), levelFn: { instanceId: 'dimmer', actionId: 'set' }, onState: { instanceId: 'relay', stateId: 'p' } };
  const rows = [
    [split, { dimmer: true, relay: false }, true],
    [split, { dimmer: false, relay: true }, false],
    [split, {}, false],
    [{ onFn: macro('m'), offFn: macro('n') }, {}, true],
  ];
  for (const [s, running, want] of rows) assert.equal(slotRunning(s, running), want, JSON.stringify(running));
});
