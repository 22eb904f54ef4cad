// Forms built from driver manifests: the connection option offered, one input per field (text,
// number, password, boolean, or a key-value editor), and the reading of those inputs back into
// the "connection" and "settings" objects an instance stores.
import { el } from './dom.js';

const list = (value) => (Array.isArray(value) ? value : []);

// Only the first connection option is ever offered; a plain connection is its own option.
export function primaryOption(manifest) {
  const conn = manifest?.connection;
  if (!conn || typeof conn !== 'object') return { transport: undefined, fields: [] };
  if (Array.isArray(conn.options)) {
    const first = conn.options[0] ?? {};
    return { transport: first.transport, fields: list(first.fields) };
  }
  return { transport: conn.kind, fields: list(conn.fields) };
}

// Every field with where it is stored, connection fields first.
export function manifestFields(manifest) {
  const conn = primaryOption(manifest).fields.filter(isField).map((field) => ({ where: 'connection', field }));
  const settings = list(manifest?.settings).filter(isField).map((field) => ({ where: 'settings', field }));
  return [...conn, ...settings];
}

function isField(field) {
  return field && typeof field === 'object' && typeof field.key === 'string' && field.key !== '';
}

export const fieldLabel = (field) => (typeof field.label === 'string' && field.label ? field.label : field.key);

export function fieldPlaceholder(field) {
  const label = fieldLabel(field);
  return field.default === undefined ? label : `${label} (${formatValue(field.default)})`;
}

function formatValue(value) {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// The value an input's text stands for: a number field's text as a number (nothing when it is not
// one), any other field's text as it is. Empty text is nothing.
export function readFieldText(field, text) {
  if (text === '') return undefined;
  if (field.type === 'number') {
    const n = Number(text);
    return text.trim() !== '' && Number.isFinite(n) ? n : undefined;
  }
  return text;
}

// Key-value rows as the object stored: rows with a blank key are dropped; keys and values trimmed.
export function rowsToObject(rows) {
  const out = {};
  for (const [key, value] of rows) {
    const k = String(key ?? '').trim();
    if (k) out[k] = String(value ?? '').trim();
  }
  return out;
}

export function objectToRows(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return [];
  return Object.entries(value).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]);
}

// Discovered address -> name pairs merged over the names already stored; stored ones stay.
export function mergeNames(current, pairs) {
  const merged = current && typeof current === 'object' && !Array.isArray(current) ? { ...current } : {};
  for (const [address, name] of pairs) merged[address] = name;
  return merged;
}

// The key-value editor: rows of key, value and "×", and "+ Add". collect() gives the object.
export function keyValueEditor(field, value) {
  const rowsBox = el('div', { class: 'kv-rows' });
  const addRow = (key = '', val = '') => {
    const row = el('div', { class: 'kv-row' },
      el('input', { type: 'text', class: 'kv-key', placeholder: field.keyLabel || 'key', value: key }),
      el('input', { type: 'text', class: 'kv-value', placeholder: field.valueLabel || 'value', value: val }),
      el('button', { type: 'button', class: 'secondary', title: 'Remove', onclick: () => row.remove() }, '×'));
    rowsBox.append(row);
  };
  for (const [k, v] of objectToRows(value)) addRow(k, v);
  const node = el('div', { class: 'kv-editor', dataset: { key: field.key } },
    el('div', { class: 'muted' }, fieldLabel(field)),
    rowsBox,
    el('div', {}, el('button', { type: 'button', class: 'secondary', onclick: () => addRow() }, '+ Add')));
  node.collect = () => rowsToObject(Array.from(rowsBox.children).map((row) => [
    row.querySelector('.kv-key').value, row.querySelector('.kv-value').value]));
  return node;
}

// One input for a plain field. `value` is the current value (undefined for a new instance, where
// the default shows as a placeholder). read() gives what the input stands for, or undefined.
export function fieldInput(field, value, { showDefault = false } = {}) {
  const shown = value !== undefined ? value : showDefault ? field.default : undefined;
  let input;
  if (field.type === 'boolean') {
    input = el('input', { type: 'checkbox', checked: shown === true || shown === 'true' });
    input.read = () => input.checked;
  } else {
    const type = field.type === 'number' ? 'number' : field.type === 'password' ? 'password' : 'text';
    input = el('input', {
      type,
      step: type === 'number' ? 'any' : undefined,
      placeholder: fieldPlaceholder(field),
      autocomplete: type === 'password' ? 'new-password' : 'off',
      value: shown === undefined || shown === null ? '' : formatValue(shown),
    });
    input.read = () => readFieldText(field, input.value);
  }
  input.dataset.key = field.key;
  return input;
}

// A labelled input or key-value editor for each field; returns the nodes and a collect() that
// gives {connection, settings}. With `every`, fields whose input is empty text are sent as "".
export function buildFieldInputs(fields, values = {}, options = {}) {
  const entries = fields.map(({ where, field }) => {
    const current = values[where]?.[field.key];
    if (field.type === 'keyvalue') return { where, field, node: keyValueEditor(field, current), kv: true };
    const input = fieldInput(field, current, options);
    const node = field.type === 'boolean'
      ? el('label', { class: 'check' }, input, fieldLabel(field))
      : el('label', {}, fieldLabel(field), input);
    return { where, field, node, input };
  });
  const collect = () => {
    const out = { connection: {}, settings: {} };
    for (const e of entries) {
      const value = e.kv ? e.node.collect() : e.input.read();
      if (value !== undefined) out[e.where][e.field.key] = value;
      else if (options.every && e.field.type !== 'number') out[e.where][e.field.key] = '';
    }
    return out;
  };
  const setDisabled = (disabled) => {
    for (const e of entries) {
      for (const control of e.node.querySelectorAll?.('input, button') ?? []) control.disabled = disabled;
      if (e.input) e.input.disabled = disabled;
    }
  };
  return { nodes: entries.map((e) => e.node), collect, setDisabled, clear: () => {
    for (const e of entries) {
      if (e.kv) e.node.querySelector('.kv-rows').replaceChildren();
      else if (e.input.type === 'checkbox') e.input.checked = e.field.default === true;
      else e.input.value = '';
    }
  } };
}
