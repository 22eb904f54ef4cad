import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as slots from '../../../public/admin/slot-edit.js';

test('category slugs and new ids', () => {
  const rows = [
    ['Garden', 'garden'],
    ['  Front / Back  Yard!', 'front_back_yard'],
    ['Éclairage', 'clairage'],
    ['🌿🌿', 'category'],
    ['a'.repeat(30), 'a'.repeat(24)],
  ];
  for (const [label, slug] of rows) assert.equal(slots.categorySlug(label), slug, label);
  assert.match(slots.newCustomCategoryId('Garden'), /^custom_garden_[0-9a-f]{4}$/);
  assert.match(slots.newSlotId(), /^[0-9a-f]{8}$/);
});

test('custom categories: add, move, delete', () => {
  const doc = { customCategories: [] };
  const garden = slots.addCustomCategory(doc, 'Garden', '');
  const pool = slots.addCustomCategory(doc, 'Pool', '🏊');
  assert.equal(garden.icon, '⭐');
  assert.deepEqual(doc[garden.id], []);
  assert.equal(slots.categoryHeading(doc, pool.id), 'Pool');
  assert.equal(slots.categoryHeading(doc, 'security'), 'Securities');
  slots.moveCustomCategory(doc, 0, 1);
  assert.deepEqual(doc.customCategories.map((c) => c.label), ['Pool', 'Garden']);
  slots.moveCustomCategory(doc, 1, 1); // past the end: nothing moves
  assert.deepEqual(doc.customCategories.map((c) => c.label), ['Pool', 'Garden']);
  slots.removeCustomCategory(doc, garden.id);
  assert.equal(doc[garden.id], undefined);
  assert.deepEqual(doc.customCategories, [pool]);
});

// A custom category's heading is its label as stored: a label cut at 40 characters loses the blank
// the cut left, and no plural "s" is stuck to a word the cut ended.
test('custom category headings: a long label is cut, trimmed and never made plural', () => {
  const doc = { customCategories: [] };
  const rows = [
    ['Garden lights by the pool and the fence  lamps', 'Garden lights by the pool and the fence'],
    ['Porch, terrace and garden lighting around the shed', 'Porch, terrace and garden lighting aroun'],
    [`${'客厅吊灯'.repeat(9)}和餐厅\u3000灯带`, `${'客厅吊灯'.repeat(9)}和餐厅`],
    [`${'🌿'.repeat(39)} x`, '🌿'.repeat(39)],
    ['Media', 'Media'],
    ['Pool ', 'Pool '],
  ];
  for (const [typed, heading] of rows) {
    const category = slots.addCustomCategory(doc, typed, '');
    assert.equal(category.label, heading, typed);
    assert.equal(slots.categoryHeading(doc, category.id), heading, typed);
  }
  // A hand-written file's label is shown as it is; a category without one by its id.
  doc.customCategories.push({ id: 'custom_shed', label: 'the lighting arouns' }, { id: 'custom_x' });
  assert.equal(slots.categoryHeading(doc, 'custom_shed'), 'the lighting arouns');
  assert.equal(slots.categoryHeading(doc, 'custom_x'), 'custom_x');
  assert.equal(slots.emptyCategoryText('Pool', '+ Add Pool'), 'No pool yet - "+ Add Pool" or Auto-generate above.');
});

test('dialog texts', () => {
  assert.equal(slots.deleteCategoryQuestion('Garden', 0), 'Delete "Garden"?');
  assert.equal(slots.deleteCategoryQuestion('Garden', 3),
    'Delete "Garden"? Its 3 slot(s) will be removed from Dashboard, Live, Layout and 3D too.');
  assert.equal(slots.deleteSlotQuestion(''), 'Delete "this"?');
  assert.equal(slots.autoGenerateMessage({ added: 2 }), 'Added 2 slot(s).');
  assert.match(slots.autoGenerateMessage({ added: 0 }), /^Nothing new to add/);
  assert.equal(slots.emptyCategoryText('Lights', '+ Add Light'), 'No lights yet - "+ Add Light" or Auto-generate above.');
});

test('function values', () => {
  const rows = [
    [{ kind: 'action', instanceId: 'hub', actionId: '' }, undefined],
    [{ kind: 'action', instanceId: 'hub', actionId: 'zoneOn' }, { kind: 'action', instanceId: 'hub', actionId: 'zoneOn' }],
    [{ kind: 'macro', instanceId: 'hub', actionId: 'zoneOn', macroId: '' }, undefined],
    [{ kind: 'macro', macroId: 'macro-1' }, { kind: 'macro', macroId: 'macro-1' }],
  ];
  for (const [choice, value] of rows) assert.deepEqual(slots.fnValue(choice), value);
});

// A hub whose zone actions take a zone (and a level for the dimmer), with named zones and partitions.
const hubManifest = {
  settings: [{ key: 'zoneNames', type: 'keyvalue' }, { key: 'partitionNames', type: 'keyvalue' }],
  actions: [
    { id: 'zoneOn', params: [{ key: 'zone' }] },
    { id: 'zoneOff', params: [{ key: 'zone' }] },
    { id: 'zoneLevel', params: [{ key: 'zone' }, { key: 'level' }] },
    { id: 'scene', params: [{ key: 'zone' }, { key: 'scene' }] },
  ],
};
const manifestOf = (id) => (id === 'hub' ? hubManifest : undefined);
const onFn = { kind: 'action', instanceId: 'hub', actionId: 'zoneOn' };

test('one fixed parameter sets the suffix; two show the field and leave it', () => {
  const slot = { fixedArgs: {}, onFn, levelFn: { kind: 'action', instanceId: 'hub', actionId: 'zoneLevel' } };
  assert.deepEqual(slots.fixedKeys(slot, manifestOf), ['zone']);
  slots.setFixedArg(slot, 'zone', 'kitchen');
  assert.equal(slots.followFixedKey(slot, manifestOf), false);
  assert.equal(slot.stateSuffix, 'kitchen');

  const two = { fixedArgs: { zone: '1', scene: 'x' }, onFn, offFn: { kind: 'action', instanceId: 'hub', actionId: 'scene' } };
  assert.equal(slots.followFixedKey(two, manifestOf), true);
  assert.equal(two.stateSuffix, undefined);

  const macroOnly = { fixedArgs: {}, onFn: { kind: 'macro', macroId: 'm' } };
  assert.deepEqual(slots.fixedKeys(macroOnly, manifestOf), []);
  slots.setFixedArg(slot, 'zone', '');
  assert.deepEqual(slot.fixedArgs, {});
});

test('the Level function leaves out the key its action takes the level under; On and Off leave out "level"', () => {
  const manifest = {
    actions: [
      { id: 'setVolume', role: 'level', params: [{ key: 'zone', type: 'number' }, { key: 'db', type: 'number' }] },
      { id: 'setLevel', role: 'level', params: [{ key: 'value', type: 'number' }] },
      { id: 'powerOn', role: 'on', params: [{ key: 'zone', type: 'number' }, { key: 'level', type: 'number' }] },
    ],
  };
  const of = () => manifest;
  const keys = (actionId, fnKey) => slots.actionParams(of, 'avr', actionId, fnKey).map((p) => p.key);
  assert.deepEqual(keys('setVolume', 'levelFn'), ['zone']);
  assert.deepEqual(keys('setLevel', 'levelFn'), []);
  assert.deepEqual(keys('powerOn', 'onFn'), ['zone']);
  const slot = { fixedArgs: {}, onFn: { kind: 'action', instanceId: 'avr', actionId: 'powerOn' },
    levelFn: { kind: 'action', instanceId: 'avr', actionId: 'setVolume' } };
  assert.deepEqual(slots.fixedKeys(slot, of), ['zone']);
});

test('named choices come from exactly one filled keyvalue setting', () => {
  const slot = { fixedArgs: {}, onFn };
  const rows = [
    [{ zoneNames: { 1: 'Kitchen', 2: 'Hall' } }, [['1', 'Kitchen'], ['2', 'Hall']]],
    [{ zoneNames: { 1: 'Kitchen' }, partitionNames: { 1: 'House' } }, undefined],
    [{ zoneNames: {}, partitionNames: { 1: 'House' } }, [['1', 'House']]],
    [{ zoneNames: [] }, undefined],
    [{}, undefined],
  ];
  for (const [settings, choices] of rows) {
    assert.deepEqual(slots.namedChoices(slot, manifestOf, () => ({ settings })), choices, JSON.stringify(settings));
  }
});
