// The steps of a macro: action calls, delays and if/else branches holding step lists of their own.
import { el } from './dom.js';
import { picker, labelled } from './pickers.js';
import { recordText } from './record-text.js';
import { actionCallBuilder } from './action-call-builder.js';
import { conditionList } from './condition-list.js';
import { actionStepValue, conditionStepValue, delayStepValue } from './automation-values.js';

const STEP_TYPES = [['action', 'Call action'], ['condition', 'If/else'], ['delay', 'Delay']];

function stepBody(catalog, type, step) {
  if (type === 'condition') {
    const conditions = conditionList(catalog, step?.conditions);
    const thenSteps = stepList(catalog, step?.then, '+ Add then-step');
    const elseSteps = stepList(catalog, step?.else, '+ Add else-step');
    return {
      element: el('div', { class: 'branch' }, conditions.element,
        el('div', { class: 'branch-part' }, el('strong', {}, 'Then'), thenSteps.element),
        el('div', { class: 'branch-part' }, el('strong', {}, 'Else'), elseSteps.element)),
      value: () => conditionStepValue(conditions.value(), thenSteps.value(), elseSteps.value()),
    };
  }
  if (type === 'delay') {
    const ms = el('input', { type: 'number', min: '0', step: '1' });
    ms.value = step ? recordText(step.ms) : '1000';
    return { element: labelled('Milliseconds', ms), value: () => delayStepValue(ms.value) };
  }
  const call = actionCallBuilder(catalog, step);
  return { element: call.element, value: () => actionStepValue(call.value()) };
}

function stepCard(catalog, step, onRemove) {
  const known = STEP_TYPES.some(([t]) => t === step?.type);
  const type = picker(null, STEP_TYPES, known ? step.type : 'action');
  const bodyBox = el('div', { class: 'step-body' });
  let body = stepBody(catalog, type.value, known ? step : undefined);
  bodyBox.append(body.element);
  // A new type starts from an empty step.
  type.addEventListener('change', () => {
    body = stepBody(catalog, type.value, undefined);
    bodyBox.replaceChildren(body.element);
  });
  const card = {
    element: el('div', { class: 'step-card' },
      el('div', { class: 'form-row' }, type,
        el('button', { type: 'button', class: 'secondary', onclick: () => onRemove(card) }, 'Remove step')),
      bodyBox),
    value: () => body.value(),
  };
  return card;
}

export function stepList(catalog, steps, addLabel = '+ Add step') {
  const cards = el('div', { class: 'step-cards' });
  let list = [];
  const remove = (card) => {
    list = list.filter((c) => c !== card);
    card.element.remove();
  };
  const add = (step) => {
    const card = stepCard(catalog, step, remove);
    list.push(card);
    cards.append(card.element);
  };
  for (const step of Array.isArray(steps) ? steps : []) add(step);
  return {
    element: el('div', { class: 'step-list' }, cards,
      el('button', { type: 'button', class: 'secondary', onclick: () => add(undefined) }, addLabel)),
    value: () => list.map((c) => c.value()),
  };
}
