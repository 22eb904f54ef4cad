// Rows of state conditions (instance, state, suffix, operator, value), used by automations, macros
// and the if/else steps.
import { el } from './dom.js';
import { picker, refill } from './pickers.js';
import { recordText } from './record-text.js';
import { CONDITION_OPS, conditionValue } from './automation-values.js';

function conditionRow(catalog, condition, onRemove) {
  const instance = picker('— instance —', catalog.instanceOptions(), recordText(condition?.instanceId));
  const state = el('select');
  const fillStates = (chosen) => refill(state, '— state —',
    catalog.states(instance.value).map((s) => [recordText(s.id), recordText(s.id)]), chosen);
  fillStates(recordText(condition?.stateId));
  instance.addEventListener('change', () => fillStates(''));

  const suffix = el('input', { type: 'text', placeholder: 'suffix (optional)', style: 'width: 120px' });
  suffix.value = recordText(condition?.stateSuffix);
  const op = picker(null, CONDITION_OPS.map((o) => [o, o]), CONDITION_OPS.includes(condition?.op) ? condition.op : '==');
  const value = el('input', { type: 'text', placeholder: 'value', style: 'width: 90px' });
  value.value = recordText(condition?.value);
  const element = el('div', { class: 'form-row condition-row' }, instance, state, suffix, op, value,
    el('button', { type: 'button', class: 'secondary', title: 'Remove', onclick: () => onRemove(row) }, '×'));
  const row = {
    element,
    value: () => conditionValue({
      instanceId: instance.value, stateId: state.value, suffix: suffix.value, op: op.value, value: value.value,
    }),
  };
  return row;
}

export function conditionList(catalog, conditions) {
  const rowsBox = el('div', { class: 'condition-rows' });
  let rows = [];
  const remove = (row) => {
    rows = rows.filter((r) => r !== row);
    row.element.remove();
  };
  const add = (condition) => {
    const row = conditionRow(catalog, condition, remove);
    rows.push(row);
    rowsBox.append(row.element);
  };
  for (const condition of Array.isArray(conditions) ? conditions : []) add(condition);
  return {
    element: el('div', { class: 'condition-list' }, rowsBox,
      el('button', { type: 'button', class: 'secondary', onclick: () => add(undefined) }, '+ Add condition')),
    value: () => rows.map((r) => r.value()),
  };
}
