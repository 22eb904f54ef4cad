// The trigger of a macro or an automation: manual, a driver event, or a time of day (fixed, or
// sunrise/sunset with an offset) on chosen weekdays.
import { el } from './dom.js';
import { picker, refill, labelled } from './pickers.js';
import { recordText } from './record-text.js';
import { WEEKDAY_LABELS } from './automation-describe.js';
import { triggerValue } from './automation-values.js';

const KINDS = [['manual', 'Manual only'], ['event', 'On event'], ['time', 'At a time']];
const MODES = [['fixed', 'Fixed time'], ['sunrise', 'Sunrise'], ['sunset', 'Sunset']];

function kindOf(trigger) {
  if (trigger?.type === 'event') return 'event';
  if (trigger?.type === 'time') return 'time';
  return 'manual';
}

export function triggerBuilder(catalog, trigger) {
  const kind = picker(null, KINDS, kindOf(trigger));
  const isEvent = trigger?.type === 'event';
  const isTime = trigger?.type === 'time';

  const instance = picker('— instance —', catalog.instanceOptions(), isEvent ? recordText(trigger.instanceId) : '');
  const event = el('select');
  const fillEvents = (chosen) => refill(event, '— event —',
    catalog.events(instance.value).map((e) => [recordText(e.id), recordText(e.label || e.id)]), chosen);
  fillEvents(isEvent ? recordText(trigger.eventId) : '');
  instance.addEventListener('change', () => fillEvents(''));
  const eventBox = el('div', { class: 'form-row' }, instance, event);

  const time = el('input', { type: 'time', value: isTime && typeof trigger.time === 'string' ? trigger.time : '18:00' });
  const modeNow = isTime && (trigger.mode === 'sunrise' || trigger.mode === 'sunset') ? trigger.mode : 'fixed';
  const mode = picker(null, MODES, modeNow);
  const offset = el('input', { type: 'number', step: '1', placeholder: 'offset minutes (+/-)' });
  offset.value = isTime ? recordText(trigger.offsetMin ?? 0) : '0';
  const days = WEEKDAY_LABELS.map((label, day) => {
    const checked = !isTime || !Array.isArray(trigger.days) || trigger.days.some((d) => d === day);
    return { day, box: el('input', { type: 'checkbox', checked }), label };
  });
  const dayRow = el('div', { class: 'form-row weekdays' },
    days.map((d) => el('label', { class: 'day' }, d.box, d.label)));
  const timeBox = el('div', {}, el('div', { class: 'form-row' }, time, mode, offset), dayRow);

  function show() {
    eventBox.hidden = kind.value !== 'event';
    timeBox.hidden = kind.value !== 'time';
    const sun = mode.value !== 'fixed';
    time.hidden = sun;
    offset.hidden = !sun;
  }
  kind.addEventListener('change', show);
  mode.addEventListener('change', show);
  show();

  return {
    element: el('div', { class: 'trigger-builder' }, labelled('Trigger', kind), eventBox, timeBox),
    value: () => triggerValue({
      kind: kind.value,
      instanceId: instance.value,
      eventId: event.value,
      time: time.value,
      mode: mode.value,
      offset: offset.value,
      days: days.filter((d) => d.box.checked).map((d) => d.day),
    }),
  };
}
