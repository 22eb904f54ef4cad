// Picks an instance, one of its actions and the action's parameters; used by automation actions
// and macro steps alike.
import { el } from './dom.js';
import { picker, refill, labelled } from './pickers.js';
import { recordText } from './record-text.js';
import { actionCallValue, presetParam } from './automation-values.js';

// record: the call being edited ({instanceId, actionId, params}) or nothing.
export function actionCallBuilder(catalog, record) {
  const instance = picker('— instance —', catalog.instanceOptions(), recordText(record?.instanceId));
  const action = el('select');
  const params = el('div', { class: 'param-fields' });
  let inputs = [];

  function fillActions(chosen) {
    const options = catalog.actions(instance.value).map((a) => [recordText(a.id), recordText(a.label || a.id)]);
    refill(action, '— action —', options, chosen);
  }

  function fillParams() {
    const found = catalog.action(instance.value, action.value);
    const list = Array.isArray(found?.params) ? found.params.filter((p) => p && typeof p.key === 'string') : [];
    inputs = list.map((param) => {
      const isNumber = param.type === 'number';
      const input = el('input', { type: isNumber ? 'number' : 'text', step: isNumber ? 'any' : undefined });
      input.value = recordText(presetParam(param, record, instance.value, action.value));
      input.dataset.key = param.key;
      return { key: param.key, isNumber, input, label: recordText(param.label || param.key) };
    });
    params.replaceChildren(...inputs.map((i) => labelled(i.label, i.input)));
  }

  instance.addEventListener('change', () => { fillActions(''); fillParams(); });
  action.addEventListener('change', fillParams);
  fillActions(recordText(record?.actionId));
  fillParams();

  return {
    element: el('div', { class: 'action-call' }, el('div', { class: 'form-row' }, instance, action), params),
    value: () => actionCallValue({
      instanceId: instance.value,
      actionId: action.value,
      inputs: inputs.map((i) => ({ key: i.key, isNumber: i.isNumber, text: i.input.value })),
    }),
  };
}
