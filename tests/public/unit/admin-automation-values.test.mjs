import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as values from '../../../public/admin/automation-values.js';

test('trigger values', () => {
  const rows = [
    [{ kind: 'manual' }, undefined],
    [{ kind: 'event', instanceId: 'hue', eventId: '' }, undefined],
    [{ kind: 'event', instanceId: 'hue', eventId: 'pressed' }, { type: 'event', instanceId: 'hue', eventId: 'pressed' }],
    [{ kind: 'time', time: '', mode: 'fixed', offset: '', days: [6, 0] },
      { type: 'time', time: '00:00', mode: 'fixed', offsetMin: 0, days: [0, 6] }],
    [{ kind: 'time', time: '18:00', mode: 'sunset', offset: '-15', days: [1] },
      { type: 'time', time: '18:00', mode: 'sunset', offsetMin: -15, days: [1] }],
    [{ kind: 'time', time: '18:00', mode: 'sunrise', offset: 'soon', days: [] },
      { type: 'time', time: '18:00', mode: 'sunrise', offsetMin: 0, days: [] }],
  ];
  for (const [reading, value] of rows) {
    const got = values.triggerValue(reading);
    assert.deepEqual(got, value, JSON.stringify(reading));
    if (got) assert.deepEqual(Object.keys(got), Object.keys(value));
  }
});

test('condition rows keep their key order and drop an empty suffix', () => {
  const row = values.conditionValue({ instanceId: 'a', stateId: 's', suffix: '  ', op: '>=', value: ' 20 ' });
  assert.deepEqual(Object.entries(row), [['instanceId', 'a'], ['stateId', 's'], ['op', '>='], ['value', ' 20 ']]);
  const suffixed = values.conditionValue({ instanceId: 'a', stateId: 's', suffix: ' kitchen ', op: '!=', value: '' });
  assert.deepEqual(Object.keys(suffixed), ['instanceId', 'stateId', 'stateSuffix', 'op', 'value']);
  assert.equal(suffixed.stateSuffix, 'kitchen');
});

test('action calls: numbers as numbers, texts as typed, nothing until both ids are chosen', () => {
  assert.equal(values.actionCallValue({ instanceId: 'hue', actionId: '', inputs: [] }), undefined);
  const call = values.actionCallValue({
    instanceId: 'hue', actionId: 'setLevel',
    inputs: [
      { key: 'value', isNumber: true, text: '40' },
      { key: 'zone', isNumber: false, text: ' kitchen' },
      { key: 'fade', isNumber: true, text: '' },
      { key: 'ms', isNumber: true, text: 'abc' },
    ],
  });
  assert.deepEqual(call, { instanceId: 'hue', actionId: 'setLevel', params: { value: 40, zone: ' kitchen' } });
});

test('parameter presets', () => {
  const record = { instanceId: 'hue', actionId: 'setLevel', params: { value: 70 } };
  assert.equal(values.presetParam({ key: 'value', default: 50 }, record, 'hue', 'setLevel'), 70);
  assert.equal(values.presetParam({ key: 'value', default: 50 }, record, 'hue', 'setColor'), 50);
  assert.equal(values.presetParam({ key: 'zone' }, record, 'hue', 'setLevel'), '');
});

test('macro save bodies', () => {
  const step = values.delayStepValue('x');
  assert.deepEqual(step, { type: 'delay', ms: 0 });
  const rows = [
    [{ name: '  ', steps: [step], conditions: [] }, { skip: true }],
    [{ name: 'Night', steps: [], conditions: [] }, { error: values.NEED_STEP }],
    [{ name: ' Night ', steps: [step], conditions: [] }, { body: { name: 'Night', steps: [step] } }],
    [{ id: 'macro-1', name: 'Night', steps: [step], trigger: { type: 'event', instanceId: 'a', eventId: 'b' }, conditions: [{ op: '==' }] },
      { body: { id: 'macro-1', name: 'Night', steps: [step], trigger: { type: 'event', instanceId: 'a', eventId: 'b' }, conditions: [{ op: '==' }] } }],
  ];
  for (const [form, result] of rows) assert.deepEqual(values.macroBody(form), result);
});

test('automation save bodies', () => {
  const trigger = { type: 'time', time: '18:00', mode: 'sunset', offsetMin: 0, days: [0] };
  const macro = values.automationActionValue({ kind: 'macro', macroId: '' });
  assert.equal(macro, undefined);
  const rows = [
    [{ name: 'Porch', trigger: undefined, conditions: [], action: { kind: 'macro', macroId: 'm' } }, { error: values.NEED_TRIGGER }],
    [{ name: 'Porch', trigger, conditions: [], action: macro }, { error: values.NEED_ACTION }],
    [{ name: '', trigger, conditions: [], action: macro }, { skip: true }],
  ];
  for (const [form, result] of rows) assert.deepEqual(values.automationBody(form), result);
  const action = values.automationActionValue({ kind: 'action', call: { instanceId: 'a', actionId: 'on', params: {} } });
  const { body } = values.automationBody({ id: 'auto-1', name: 'Porch', trigger, conditions: [], action });
  assert.deepEqual(Object.keys(body), ['id', 'name', 'trigger', 'action']);
  assert.deepEqual(body.action, { kind: 'action', instanceId: 'a', actionId: 'on', params: {} });
});
