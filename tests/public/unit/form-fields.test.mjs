// Reading driver manifests into forms and the inputs back into an instance's objects
// (public/admin/form-fields.js and the pickers of the Add instance card).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as forms from '../../../public/admin/form-fields.js';
import { offeredCategories, driversOfCategory } from '../../../public/admin/driver-add.js';
import { groupDrivers } from '../../../public/admin/driver-uploads.js';
import * as roles from '../../../public/roles.js';

test('the primary connection option of both manifest shapes', () => {
  const rows = [
    [{ connection: { kind: 'choice', options: [{ id: 'local', transport: 'tcp', fields: [{ key: 'host' }] }, { id: 'cloud', transport: 'http', fields: [] }] } },
      { transport: 'tcp', fields: [{ key: 'host' }] }],
    [{ connection: { kind: 'http', fields: [{ key: 'baseUrl' }] } }, { transport: 'http', fields: [{ key: 'baseUrl' }] }],
    [{ connection: { kind: 'tcp' } }, { transport: 'tcp', fields: [] }],
    [{ connection: { kind: 'choice', options: [] } }, { transport: undefined, fields: [] }],
    [{}, { transport: undefined, fields: [] }],
  ];
  for (const [manifest, want] of rows) assert.deepEqual(forms.primaryOption(manifest), want, JSON.stringify(manifest));
});

test('manifestFields: connection fields first, malformed fields left out', () => {
  const manifest = {
    connection: { kind: 'tcp', fields: [{ key: 'host', type: 'string' }, { type: 'number' }, null] },
    settings: [{ key: 'password', type: 'password' }, { key: '' }, 'x'],
  };
  assert.deepEqual(forms.manifestFields(manifest).map((f) => `${f.where}.${f.field.key}`), ['connection.host', 'settings.password']);
});

test('placeholders and input texts', () => {
  assert.equal(forms.fieldPlaceholder({ key: 'port', label: 'Port', default: 80 }), 'Port (80)');
  assert.equal(forms.fieldPlaceholder({ key: 'host' }), 'host');
  const rows = [
    [{ type: 'number' }, '42', 42],
    [{ type: 'number' }, '1.5', 1.5],
    [{ type: 'number' }, '', undefined],
    [{ type: 'number' }, 'abc', undefined],
    [{ type: 'number' }, ' ', undefined],
    [{ type: 'string' }, '007', '007'],
    [{ type: 'password' }, ' pw ', ' pw '],
    [{ type: 'string' }, '', undefined],
  ];
  for (const [field, text, want] of rows) assert.equal(forms.readFieldText(field, text), want, `${field.type} ${JSON.stringify(text)}`);
});

test('key-value rows: blank keys dropped, keys and values trimmed; discovered names merge over stored ones', () => {
  assert.deepEqual(forms.rowsToObject([[' 12 ', ' Hall '], ['', 'lost'], ['  ', 'lost'], ['7', '']]), { 12: 'Hall', 7: '' });
  assert.deepEqual(forms.objectToRows({ a: 'x', b: 3 }), [['a', 'x'], ['b', '3']]);
  assert.deepEqual(forms.objectToRows('nope'), []);
  assert.deepEqual(forms.mergeNames({ 1: 'Kept', 2: 'Old' }, [['2', 'New'], ['3', 'Found']]), { 1: 'Kept', 2: 'New', 3: 'Found' });
  assert.deepEqual(forms.mergeNames(undefined, [['3', 'Found']]), { 3: 'Found' });
});

test('driver pickers: offered categories in the built-in order, drivers sorted by name, groups by main category', () => {
  const drivers = [
    { id: 'b', displayName: 'Bravo', category: ['switch', 'light'] },
    { id: 'a', displayName: 'alpha', category: 'light' },
    { id: 'g', displayName: 'Gen' },
    { id: 'x', displayName: 'Odd', category: 'garden' },
    { id: 'a', displayName: 'alpha again', category: 'light' },
  ];
  assert.deepEqual(offeredCategories(roles, drivers), ['light', 'switch', 'generic']);
  assert.deepEqual(driversOfCategory(roles, drivers, 'light').map((d) => d.displayName), ['alpha', 'alpha again', 'Bravo']);
  assert.equal(driversOfCategory(roles, drivers, '').length, 5);
  assert.deepEqual(groupDrivers(roles, drivers).map(([c, list]) => [c, list.map((d) => d.id)]),
    [['light', ['a']], ['switch', ['b']], ['generic', ['g']], ['garden', ['x']]]);
});
