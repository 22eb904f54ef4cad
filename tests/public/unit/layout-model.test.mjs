import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as grid from '../../../public/layout-model.js';

// A canvas 1200 pixels wide at (100, 50): columns are 100 pixels, rows 60.
const canvas = { left: 100, top: 50, width: 1200 };

test('the cell under a pointer', () => {
  const rows = [
    [[100, 50], { column: 0, row: 0 }],
    [[199.9, 109.9], { column: 0, row: 0 }],
    [[200, 110], { column: 1, row: 1 }],
    [[1299, 400], { column: 11, row: 5 }],
    [[1500, 400], { column: 11, row: 5 }],   // right of the canvas: the last column
    [[20, 10], { column: 0, row: 0 }],       // left of and above it: the first cell
  ];
  for (const [[x, y], cell] of rows) assert.deepEqual(grid.cellAt(x, y, canvas), cell, `${x},${y}`);
  assert.deepEqual(grid.cellAt(10, 10, { left: 0, top: 0, width: 0 }), { column: 0, row: 0 }, 'a canvas not laid out yet');
});

test('a dropped widget never sticks out on the right', () => {
  const rows = [
    [{ column: 11, row: 2 }, 3, { x: 9, y: 2 }],
    [{ column: 8, row: 0 }, 3, { x: 8, y: 0 }],
    [{ column: 11, row: 0 }, 1, { x: 11, y: 0 }],
    [{ column: 5, row: 0 }, 12, { x: 0, y: 0 }],
    [{ column: 4, row: 1 }, 40, { x: 0, y: 1 }],   // a hand-edited width past the grid
  ];
  for (const [cell, w, at] of rows) assert.deepEqual(grid.dropPosition(cell, w), at, `${cell.column}+${w}`);
});

test('resizing keeps whole cells inside the columns left', () => {
  const rows = [
    [{ x: 0, w: 2, h: 2 }, 100, 60, { w: 3, h: 3 }],
    [{ x: 0, w: 2, h: 2 }, 149, 89, { w: 3, h: 3 }],    // under half a cell more rounds down
    [{ x: 0, w: 2, h: 2 }, 150, 90, { w: 4, h: 4 }],    // half a cell rounds up
    [{ x: 9, w: 3, h: 1 }, 800, 0, { w: 3, h: 1 }],     // at most 12 - x wide
    [{ x: 6, w: 2, h: 2 }, 2000, 0, { w: 6, h: 2 }],
    [{ x: 0, w: 2, h: 2 }, -900, -900, { w: 1, h: 1 }], // never below one cell
  ];
  for (const [start, dx, dy, size] of rows) assert.deepEqual(grid.resizedSize(start, dx, dy, 100), size, `${JSON.stringify(start)} ${dx},${dy}`);
});

test('stored cells as drawn, whatever a hand-edited file holds', () => {
  const rows = [
    [{ x: 3, y: 1, w: 2, h: 4 }, { x: 3, y: 1, w: 2, h: 4 }],
    [{ x: 11, y: 0, w: 6, h: 1 }, { x: 11, y: 0, w: 1, h: 1 }],
    [{ x: '4', y: -3, w: 0, h: 0 }, { x: 4, y: 0, w: 2, h: 2 }],
    [{}, { x: 0, y: 0, w: 2, h: 2 }],
    [{ x: 'left', y: null, w: 'wide', h: [] }, { x: 0, y: 0, w: 2, h: 2 }],
  ];
  for (const [widget, cells] of rows) assert.deepEqual(grid.placedCells(widget), cells, JSON.stringify(widget));
});

test('bring to front and send to back count 0 and skip unusable orders', () => {
  assert.equal(grid.frontZ([{ z: 3 }, { z: -2 }, {}]), 4);
  assert.equal(grid.frontZ([{ z: -5 }]), 1);
  assert.equal(grid.backZ([{ z: 3 }, { z: -2 }]), -3);
  assert.equal(grid.backZ([{ z: 4 }, { z: 'x' }, { z: null }]), -1);
  assert.equal(grid.frontZ([]), 1);
});

test('link addresses: http, https and relative only', () => {
  const allowed = ['https://example.com/x', 'http://10.0.0.2:8080/', 'HTTPS://EXAMPLE.COM', 'https://', 'page.html',
    '/images/a.png', '//cdn.example.com/x', '?q=1', '#top', '', ' https://example.com '];
  const refused = ['javascript:alert(1)', 'JavaScript:alert(1)', '  javascript:alert(1)', 'java\tscript:alert(1)',
    'java\nscript:alert(1)', 'data:text/html,<script>alert(1)</script>', 'vbscript:x', 'file:///etc/passwd',
    'blob:https://example.com/x', 'ftp://example.com', 'mailto:a@b.c', null, 42, undefined];
  for (const url of allowed) assert.equal(grid.isAllowedLinkUrl(url), true, JSON.stringify(url));
  for (const url of refused) assert.equal(grid.isAllowedLinkUrl(url), false, JSON.stringify(url));
});

test('the page shown: asked for, else current, else stored, else first', () => {
  const pages = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  assert.equal(grid.choosePage(pages, 'b', 'c'), 'b');
  assert.equal(grid.choosePage(pages, 'gone', 'c'), 'c');
  assert.equal(grid.choosePage(pages, 'gone', undefined, null), 'a');
  assert.equal(grid.choosePage([], 'a'), undefined);
});

test('canvas rows leave room below the lowest widget', () => {
  assert.equal(grid.canvasRows([]), 8);
  assert.equal(grid.canvasRows([{ x: 0, y: 10, w: 2, h: 3 }]), 17);
});

test('a Variable Display without an instance or a state is not saved yet; other widgets are', () => {
  const rows = [
    [{ type: 'varDisplay', instanceId: 'lamp', stateId: '' }, true],
    [{ type: 'varDisplay', instanceId: '', stateId: 'level' }, true],
    [{ type: 'varDisplay', instanceId: 'lamp' }, true],
    [{ type: 'varDisplay', instanceId: 'lamp', stateId: 7 }, true],
    [{ type: 'varDisplay', instanceId: 'lamp', stateId: 'level' }, false],
    [{ type: 'label', text: '' }, false],
    [undefined, false],
  ];
  for (const [widget, unsaved] of rows) assert.equal(Boolean(grid.notSavedReason(widget)), unsaved, JSON.stringify(widget));
});
