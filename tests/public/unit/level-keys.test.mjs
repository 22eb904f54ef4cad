// The level keys a page reads from its instances' manifests (public/level-keys.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createLevelKeys } from '../../../public/level-keys.js';

const dimmer = { id: 'dimmer', actions: [{ id: 'set', params: [{ key: 'value', type: 'number' }] }] };
const hub = { id: 'hub', actions: [{ id: 'set', params: [{ key: 'zone', type: 'string' }, { key: 'level', type: 'number' }] }] };

test('a manifest is read once, again after a failure or a change of driver', async () => {
  const asked = [];
  let answers = { a: dimmer, b: { error: 'No such instance' } };
  const keys = createLevelKeys(async (id) => { asked.push(id); return answers[id]; });
  assert.equal(await keys.keyFor('a', 'set'), 'value');
  assert.equal(await keys.keyFor('a', 'set'), 'value');
  assert.equal(await keys.keyFor('b', 'set'), 'value', 'no manifest: the most common key');
  answers = { a: hub, b: hub };
  assert.equal(await keys.keyFor('b', 'set'), 'level', 'a failed read is tried again');
  keys.track([{ id: 'a', driver: 'dimmer' }, { id: 'b', driver: 'hub' }]);
  assert.equal(await keys.keyFor('a', 'set'), 'value', 'same driver: kept');
  keys.track([{ id: 'a', driver: 'hub' }, { id: 'b', driver: 'hub' }]);
  assert.equal(await keys.keyFor('a', 'set'), 'level', 'another driver under the id: read again');
  assert.deepEqual(asked, ['a', 'b', 'b', 'a']);
});

test('a read that throws gives the common key and never rejects', async () => {
  const keys = createLevelKeys(async () => { throw new Error('offline'); });
  assert.equal(await keys.keyFor('x', 'set'), 'value');
});
