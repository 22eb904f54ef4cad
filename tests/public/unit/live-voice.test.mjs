// Voice commands of the live page (public/live-voice.js) with its two language tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { wantedSwitch, matchSlot, planVoiceCommand, voiceAnswer, feedbackLine } from '../../../public/live-voice.js';
import { TEXTS, langOf } from '../../../public/live-text.js';

const on = { kind: 'action', instanceId: 'hub', actionId: 'on' };
const off = { kind: 'action', instanceId: 'hub', actionId: 'off' };
const slot = (name, fns = { onFn: on, offFn: off }) => ({ id: name, name, ...fns });
const kitchen = slot('kitchen');
const kitchenLight = slot('kitchen light');
const lamp = slot('台灯');

test('on or off wanted, in both languages', () => {
  const rows = [
    ['turn off kitchen light', { off: true, on: false }],
    ['Switch OFF the fan', { off: true, on: false }],
    ['fan off', { off: true, on: false }],
    ['offset lamp', { off: false, on: false }],   // "off" only as a word
    ['turn on kitchen', { off: false, on: true }],
    ['kitchen on', { off: false, on: true }],
    ['onion lamp', { off: false, on: false }],
    ['关闭台灯', { off: true, on: false }],
    ['关掉台灯', { off: true, on: false }],
    ['台灯关', { off: true, on: false }],
    ['打开台灯', { off: false, on: true }],
    ['开启台灯', { off: false, on: true }],
    ['台灯开', { off: false, on: true }],
    ['开关台灯', { off: false, on: true }],      // both characters: not a plain off
    ['kitchen', { off: false, on: false }],
  ];
  for (const [text, want] of rows) assert.deepEqual(wantedSwitch(text), want, text);
});

test('the slot: longest name heard, case-blind; the only slot when none is named', () => {
  const rows = [
    ['turn off kitchen light', [kitchen, kitchenLight], kitchenLight],
    ['turn off Kitchen Light', [kitchenLight, kitchen], kitchenLight],
    ['turn on kitchen', [kitchen, kitchenLight], kitchen],
    ['打开台灯', [kitchen, lamp], lamp],
    ['turn on the garage', [kitchen, kitchenLight], null],
    ['turn on the garage', [kitchen], kitchen],
    ['turn on', [{ id: 'x', name: '' }, kitchen], null],     // an empty name matches nothing
  ];
  for (const [text, slots, want] of rows) assert.equal(matchSlot(text, slots), want, text);
});

test('the function: what was asked, else On, else Off; blank text does nothing', () => {
  const onlyOff = slot('heater', { offFn: off });
  const onlyOn = slot('bell', { onFn: on });
  const rows = [
    ['turn off kitchen light', [kitchen, kitchenLight], kitchenLight, off, false],
    ['kitchen', [kitchen], kitchen, on, true],
    ['heater', [onlyOff], onlyOff, off, false],
    ['turn on heater', [onlyOff], onlyOff, null, true],
    ['turn off bell', [onlyOn], onlyOn, null, false],
    ['garage on', [kitchen, kitchenLight], null, null, false],
  ];
  for (const [text, slots, wantSlot, wantFn, turnOn] of rows) {
    const plan = planVoiceCommand(`  ${text}\n`, slots);
    assert.equal(plan.text, text);
    assert.equal(plan.slot, wantSlot, text);
    assert.equal(plan.fn, wantFn, text);
    if (wantFn) assert.equal(plan.turnOn, turnOn, text);
  }
  assert.equal(planVoiceCommand('   ', [kitchen]), null);
  assert.equal(planVoiceCommand(undefined, [kitchen]), null);
});

test('answers and the feedback line in both languages', () => {
  const en = TEXTS.en;
  const zh = TEXTS.zh;
  const offPlan = planVoiceCommand('turn off kitchen light', [kitchen, kitchenLight]);
  const onPlan = planVoiceCommand('打开台灯', [lamp]);
  const lost = planVoiceCommand('garage', [kitchen, kitchenLight]);
  const rows = [
    [offPlan, en, null, 'Turned off kitchen light'],
    [onPlan, zh, null, '台灯 打开'],
    [planVoiceCommand('关闭台灯', [lamp]), zh, null, '台灯 关闭'],
    [offPlan, en, new Error('No such instance'), 'Action failed: No such instance'],
    [onPlan, zh, new Error('boom'), '操作失败：boom'],
    [lost, en, null, 'not understood, or no matching device name in that command'],
    [lost, zh, null, '无法识别指令，或没有匹配到对应的设备名称'],
  ];
  for (const [plan, texts, error, want] of rows) assert.equal(voiceAnswer(plan, texts, error), want);
  assert.equal(feedbackLine('kitchen', 'Turned on kitchen'), '"kitchen" → Turned on kitchen');
  assert.deepEqual(['zh-CN', 'zh', 'ZH-tw', 'en-US', '', undefined].map(langOf), ['zh', 'zh', 'zh', 'en', 'en', 'en']);
});
