// The trigger of a macro or an automation: manual, a driver event, or a time of day (fixed, or
// sunrise/sunset with an offset) on chosen weekdays.
import { h, picker, refill, labelled } from './dom.js';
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
  const event = h('select');
  const fillEvents = (chosen) => refill(event, '— event —',
    catalog.events(instance.value).map((e) => [recordText(e.id), recordText(e.label || e.id)]), chosen);
  fillEvents(isEvent ? recordText(trigger.eventId) : '');
  instance.addEventListener('change', () => fillEvents(''));
  const eventBox = h('div', { className: 'row' }, instance, event);

  const time = h('input', { type: 'time', value: isTime && typeof trigger.time === 'string' ? trigger.time : '18:00' });
  const modeNow = isTime && (trigger.mode === 'sunrise' || trigger.mode === 'sunset') ? trigger.mode : 'fixed';
  const mode = picker(null, MODES, modeNow);
  const offset = h('input', { type: 'number', step: '1', placeholder: 'offset minutes (+/-)' });
  offset.value = isTime ? recordText(trigger.offsetMin ?? 0) : '0';
  const days = WEEKDAY_LABELS.map((label, day) => {
    const checked = !isTime || !Array.isArray(trigger.days) || trigger.days.some((d) => d === day);
    return { day, box: h('input', { type: 'checkbox', checked }), label };
  });
  const dayRow = h('div', { className: 'row weekdays' },
    days.map((d) => h('label', { className: 'day' }, d.box, d.label)));
  const timeBox = h('div', {}, h('div', { className: 'row' }, time, mode, offset), dayRow);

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
    element: h('div', { className: 'trigger-builder' }, labelled('Trigger', kind), eventBox, timeBox),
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
