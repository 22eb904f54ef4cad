import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chipMatches, newWidget, paletteGroups, widgetIcon, widgetName } from '../../../public/admin/layout-names.js';

const doc = {
  customCategories: [{ id: 'custom_garden_ab12', label: 'Garden', icon: '🌱' }],
  custom_garden_ab12: [{ id: 'g1', name: 'Sprinkler' }],
  switch: [{ id: 's1', name: 'Kettle' }],
  light: [{ id: 'l1', name: 'Kitchen' }, 'not a slot'],
  climate: [],
};
const lookup = {
  doc,
  cameras: [{ id: 'cam-1', name: 'Drive' }],
  macros: [{ id: 'macro-1', name: 'Evening' }],
  instanceIds: ['lamp1', 'lamp2'],
  pages: [{ id: 'p1', name: 'Main' }, { id: 'p2', name: 'Upstairs' }],
  currentId: 'p1',
};
const chipOf = (groups, label) => groups.flatMap((g) => g.chips).find((c) => c.label === label);

test('palette groups: categories with slots in their order, then Cameras, Macros, Other', () => {
  const groups = paletteGroups(lookup);
  assert.deepEqual(groups.map((g) => g.label), ['Light', 'Switch', 'Garden', 'Cameras', 'Macros', 'Other']);
  assert.deepEqual(groups[0].chips.map((c) => c.label), ['Kitchen']);
  assert.deepEqual(groups.at(-1).chips.map((c) => c.label), ['Page Link', 'App URL', 'Web Object', 'Label', 'Variable Display']);
  assert.equal(chipOf(groups, 'Sprinkler').icon, '🌱');
});

test('new widgets: defaults and sizes by chip', () => {
  const groups = paletteGroups(lookup);
  const rows = [
    ['Kitchen', { type: 'slot', w: 2, h: 2, cat: 'light', slotId: 'l1' }],
    ['Drive', { type: 'camera', w: 3, h: 3, cameraId: 'cam-1' }],
    ['Evening', { type: 'macro', w: 2, h: 1, macroId: 'macro-1' }],
    ['Page Link', { type: 'pageLink', w: 2, h: 1, label: 'Upstairs', targetPageId: 'p2' }],
    ['App URL', { type: 'appUrl', w: 2, h: 1, label: 'Link', url: 'https://' }],
    ['Web Object', { type: 'webObject', w: 3, h: 3, label: 'Web Object', url: 'https://' }],
    ['Label', { type: 'label', w: 2, h: 1, text: 'Label' }],
    ['Variable Display', { type: 'varDisplay', w: 2, h: 1, label: 'Value', instanceId: 'lamp1', stateId: '' }],
  ];
  for (const [label, expected] of rows) {
    const { id, ...widget } = newWidget(chipOf(groups, label), 4, 1);
    assert.match(id, /^[0-9a-f]{8}$/);
    assert.deepEqual(widget, { x: 4, y: 1, locked: false, ...expected }, label);
  }
});

test('a page link needs another page, a variable display an instance', () => {
  const alone = paletteGroups({ ...lookup, pages: [{ id: 'p1', name: 'Main' }], instanceIds: [] });
  assert.deepEqual(newWidget(chipOf(alone, 'Page Link'), 0, 0),
    { refused: 'Add another page first - a Page Link needs a page to point to.' });
  assert.deepEqual(newWidget(chipOf(alone, 'Variable Display'), 0, 0), { refused: 'Add a driver instance first.' });
});

test('widget names and icons, targets gone included', () => {
  const rows = [
    [{ type: 'slot', cat: 'light', slotId: 'l1' }, '💡', 'Kitchen'],
    [{ type: 'slot', cat: 'light', slotId: 'gone' }, '💡', '(missing binding)'],
    [{ type: 'slot', cat: 'custom_garden_ab12', slotId: 'g1' }, '🌱', 'Sprinkler'],
    [{ type: 'camera', cameraId: 'cam-1' }, '📷', 'Drive'],
    [{ type: 'camera', cameraId: 'cam-9' }, '📷', '(missing camera)'],
    [{ type: 'macro', macroId: 'macro-9' }, '▶️', '(missing macro)'],
    [{ type: 'appUrl' }, '🌐', 'Link'],
    [{ type: 'webObject', label: 'Weather' }, '🖼️', 'Weather'],
    [{ type: 'pageLink', label: '' }, '🔗', ''],
    [{ type: 'label', text: '' }, '📝', '(empty label)'],
    [{ type: 'varDisplay' }, '📊', 'Value'],
    [{ type: 'gauge' }, '❔', 'gauge'],
  ];
  for (const [widget, icon, name] of rows) {
    assert.deepEqual([widgetIcon(widget, doc), widgetName(widget, lookup)], [icon, name], JSON.stringify(widget));
  }
});

test('search matches a chip label in any case', () => {
  assert.equal(chipMatches({ label: 'Kitchen' }, 'kit'), true);
  assert.equal(chipMatches({ label: 'Kitchen' }, 'KIT'), true);
  assert.equal(chipMatches({ label: 'Porch' }, 'kit'), false);
  assert.equal(chipMatches({ label: 'Porch' }, ''), true);
});
