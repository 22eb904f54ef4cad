// The 3D tab's document edits and texts (public/admin/3d-scenes.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as s from '../../../public/admin/3d-scenes.js';

test('scenes: added with an id and a cut name; deleting the last leaves an empty Main Scene', () => {
  const doc = { glbs: 'broken' };
  const first = s.addScene(doc, 'x'.repeat(59) + '🏠🏠');
  assert.match(first.id, /^[0-9a-f]{8}$/);
  assert.equal(first.name, 'x'.repeat(59) + '🏠', 'cut to 60 characters, not UTF-16 units');
  assert.deepEqual([first.url, first.meshBindings], [null, {}]);
  const second = s.addScene(doc, 'Garden');
  assert.equal(s.deleteScene(doc, second.id), first);
  const fresh = s.deleteScene(doc, first.id);
  assert.deepEqual(doc.glbs, [fresh]);
  assert.deepEqual([fresh.name, fresh.url, fresh.meshBindings], ['Main Scene', null, {}]);
  assert.notEqual(fresh.id, first.id);
});

test('the current scene is kept while it exists, else the first; bad entries are dropped', () => {
  const doc = { glbs: [null, { id: 'a', meshBindings: [] }, 'x', { id: 'b' }] };
  assert.equal(s.currentScene(doc, 'b').id, 'b');
  assert.equal(s.currentScene(doc, 'gone').id, 'a');
  assert.deepEqual(doc.glbs.map((g) => g.meshBindings), [{}, {}]);
  assert.equal(s.currentScene({}, 'a'), null);
});

test('status line and hint', () => {
  const scene = { id: 'a', name: 'Home', url: null, meshBindings: { Door: {}, Lamp: {} } };
  assert.equal(s.statusText(null, false), 'No scenes yet - "+ Add Scene" to create one.');
  assert.equal(s.statusText(scene, true), 'Edit mode: click a mesh in the model to bind it to a device and animation (2 bound).');
  assert.equal(s.statusText(scene, false), 'Click a bound mesh to toggle its device (2 bound). Turn on Edit Bindings to rebind meshes.');
  assert.equal(s.hintText(null), 'Add a scene and upload a .glb to get started');
  assert.equal(s.hintText(scene), 'Upload a .glb for this scene to get started');
  assert.equal(s.hintText({ ...scene, url: '/models/h.glb' }), '');
  assert.equal(s.deleteQuestion(scene), 'Delete scene "Home"? This only removes its bindings, not the uploaded .glb file.');
});

test('the binding the edit panel makes', () => {
  const rows = [
    [{ cat: '', id: 'k', animType: 'light' }, null],
    [{ cat: 'light', id: 'k', animType: 'light', axis: 'y', dir: '-1' }, { cat: 'light', id: 'k', animType: 'light' }],
    [{ cat: 'switch', id: 'd', animType: 'rotate', axis: 'y', dir: '-1' }, { cat: 'switch', id: 'd', animType: 'rotate', axis: 'y', dir: -1 }],
    [{ cat: 'switch', id: 'd', animType: 'roller', axis: 'q', dir: '1' }, { cat: 'switch', id: 'd', animType: 'roller', axis: 'x', dir: 1 }],
    [{ cat: 'media', id: 'm', animType: '' }, { cat: 'media', id: 'm', animType: '' }],
  ];
  for (const [choice, want] of rows) assert.deepEqual(s.bindingFromChoice(choice), want, JSON.stringify(choice));
});

test('a mesh named __proto__ is bound like any other', () => {
  const scene = { meshBindings: {} };
  s.setMeshBinding(scene, '__proto__', { cat: 'light', id: 'k' });
  assert.equal(JSON.stringify(scene.meshBindings), '{"__proto__":{"cat":"light","id":"k"}}');
  assert.equal(Object.getPrototypeOf(scene.meshBindings), Object.prototype);
  s.setMeshBinding(scene, '__proto__', null);
  assert.deepEqual(Object.keys(scene.meshBindings), []);
});

test('the edit panel stays 300 px from the right and 260 px from the bottom edge', () => {
  const viewport = { scrollX: 0, scrollY: 100, width: 1000, height: 700 };
  const rows = [[50, 150, 50, 150], [900, 790, 700, 540], [-5, 0, 0, 0]];
  for (const [x, y, left, top] of rows) assert.deepEqual(s.panelPosition(x, y, viewport), { left, top }, `${x},${y}`);
});
