// Rows of state conditions (instance, state, suffix, operator, value), used by automations, macros
// and the if/else steps.
import { h, picker, refill } from './dom.js';
import { recordText } from './record-text.js';
import { CONDITION_OPS, conditionValue } from './automation-values.js';

function conditionRow(catalog, condition, onRemove) {
  const instance = picker('— instance —', catalog.instanceOptions(), recordText(condition?.instanceId));
  const state = h('select');
  const fillStates = (chosen) => refill(state, '— state —',
    catalog.states(instance.value).map((s) => [recordText(s.id), recordText(s.id)]), chosen);
  fillStates(recordText(condition?.stateId));
  instance.addEventListener('change', () => fillStates(''));

  const suffix = h('input', { type: 'text', placeholder: 'suffix (optional)', style: { width: '120px' } });
  suffix.value = recordText(condition?.stateSuffix);
  const op = picker(null, CONDITION_OPS.map((o) => [o, o]), CONDITION_OPS.includes(condition?.op) ? condition.op : '==');
  const value = h('input', { type: 'text', placeholder: 'value', style: { width: '90px' } });
  value.value = recordText(condition?.value);
  const element = h('div', { className: 'row condition-row' }, instance, state, suffix, op, value,
    h('button', { type: 'button', className: 'ghost', title: 'Remove', onclick: () => onRemove(row) }, '×'));
  const row = {
    element,
    value: () => conditionValue({
      instanceId: instance.value, stateId: state.value, suffix: suffix.value, op: op.value, value: value.value,
    }),
  };
  return row;
}

export function conditionList(catalog, conditions) {
  const rowsBox = h('div', { className: 'condition-rows' });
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
    element: h('div', { className: 'condition-list' }, rowsBox,
      h('button', { type: 'button', className: 'ghost', onclick: () => add(undefined) }, '+ Add condition')),
    value: () => rows.map((r) => r.value()),
  };
}
