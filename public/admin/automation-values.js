// The JSON records the automation and macro forms send, built from what the forms read. Kept apart
// from the forms so the shapes can be checked without a page.

export const CONDITION_OPS = ['==', '!=', '>', '<', '>=', '<='];

// A number field's text as the server should get it: empty or unreadable gives the fallback.
export function numberOr(text, fallback) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return fallback;
  const n = Number(trimmed);
  return Number.isFinite(n) ? n : fallback;
}

// reading: {kind: 'manual' | 'event' | 'time', instanceId, eventId, time, mode, offset, days}
export function triggerValue(reading) {
  if (reading.kind === 'event') {
    if (!reading.instanceId || !reading.eventId) return undefined;
    return { type: 'event', instanceId: reading.instanceId, eventId: reading.eventId };
  }
  if (reading.kind === 'time') {
    return {
      type: 'time',
      time: reading.time || '00:00',
      mode: reading.mode === 'sunrise' || reading.mode === 'sunset' ? reading.mode : 'fixed',
      offsetMin: numberOr(reading.offset, 0),
      days: [...reading.days].sort((a, b) => a - b),
    };
  }
  return undefined;
}

// reading: {instanceId, stateId, suffix, op, value}
export function conditionValue(reading) {
  const condition = { instanceId: reading.instanceId, stateId: reading.stateId };
  const suffix = String(reading.suffix ?? '').trim();
  if (suffix) condition.stateSuffix = suffix;
  condition.op = CONDITION_OPS.includes(reading.op) ? reading.op : '==';
  condition.value = reading.value;
  return condition;
}

// One entry per parameter: number fields as numbers, the rest as typed. A number field left empty
// (or unreadable) is left out, so the driver applies its own default instead of getting 0.
// inputs: [{key, isNumber, text}]
export function callParams(inputs) {
  const params = {};
  for (const input of inputs) {
    if (!input.isNumber) params[input.key] = input.text;
    else {
      const n = numberOr(input.text, undefined);
      if (n !== undefined) params[input.key] = n;
    }
  }
  return params;
}

// reading: {instanceId, actionId, inputs}; nothing until both an instance and an action are chosen.
export function actionCallValue(reading) {
  if (!reading.instanceId || !reading.actionId) return undefined;
  return { instanceId: reading.instanceId, actionId: reading.actionId, params: callParams(reading.inputs) };
}

// The value a parameter field starts with: the record's own value when it is the same action,
// else the parameter's default, else empty.
export function presetParam(param, record, instanceId, actionId) {
  const same = record && record.instanceId === instanceId && record.actionId === actionId;
  const params = same && record.params && typeof record.params === 'object' ? record.params : {};
  if (Object.hasOwn(params, param.key)) return params[param.key];
  return param.default ?? '';
}

export function delayStepValue(msText) {
  return { type: 'delay', ms: numberOr(msText, 0) };
}

export function actionStepValue(call) {
  return { type: 'action', ...(call ?? { instanceId: '', actionId: '', params: {} }) };
}

export function conditionStepValue(conditions, thenSteps, elseSteps) {
  return { type: 'condition', conditions, then: thenSteps, else: elseSteps };
}

// Save bodies. Each gives {error} for a refusal made before any request, {skip} when the form
// does nothing (an empty name), else {body}.
export const NEED_STEP = 'Add at least one step';
export const NEED_TRIGGER = 'Pick a trigger (event or time) - an automation with no trigger would never fire';
export const NEED_ACTION = 'Add a macro first, or switch the action to Call one action';

function withOptional(record, key, value, keep) {
  if (keep) record[key] = value;
}

export function macroBody({ id, name, steps, trigger, conditions }) {
  const trimmed = String(name ?? '').trim();
  if (!trimmed) return { skip: true };
  if (!steps.length) return { error: NEED_STEP };
  const body = {};
  withOptional(body, 'id', id, Boolean(id));
  body.name = trimmed;
  body.steps = steps;
  withOptional(body, 'trigger', trigger, Boolean(trigger));
  withOptional(body, 'conditions', conditions, conditions.length > 0);
  return { body };
}

export function automationBody({ id, name, trigger, conditions, action }) {
  const trimmed = String(name ?? '').trim();
  if (!trimmed) return { skip: true };
  if (!trigger) return { error: NEED_TRIGGER };
  if (!action) return { error: NEED_ACTION };
  const body = {};
  withOptional(body, 'id', id, Boolean(id));
  body.name = trimmed;
  body.trigger = trigger;
  withOptional(body, 'conditions', conditions, conditions.length > 0);
  body.action = action;
  return { body };
}

// reading: {kind: 'action' | 'macro', call, macroId}
export function automationActionValue(reading) {
  if (reading.kind === 'macro') return reading.macroId ? { kind: 'macro', macroId: reading.macroId } : undefined;
  return reading.call ? { kind: 'action', ...reading.call } : undefined;
}
