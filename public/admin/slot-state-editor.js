// A state a slot reads back (its on/off or its level): an instance and one of its states.
import { el } from './dom.js';
import { picker, refill } from './pickers.js';
import { recordText } from './record-text.js';
import { setSlotField } from './slot-edit.js';

export function slotStateEditor(ctx, slot, key, title) {
  const { catalog } = ctx;
  const stored = slot[key] && typeof slot[key] === 'object' ? slot[key] : {};
  const instance = picker('— instance —', catalog.instanceOptions(), recordText(stored.instanceId));
  const state = el('select');
  const stateLabel = (s) => (s.type ? `${recordText(s.id)} (${recordText(s.type)})` : recordText(s.id));
  const fillStates = (chosen) => refill(state, '— state —',
    catalog.states(instance.value).map((s) => [recordText(s.id), stateLabel(s)]), chosen);
  fillStates(recordText(stored.stateId));

  const store = () => {
    const complete = instance.value && state.value;
    setSlotField(slot, key, complete ? { instanceId: instance.value, stateId: state.value } : undefined);
    ctx.save();
  };
  instance.addEventListener('change', () => { fillStates(''); store(); });
  state.addEventListener('change', store);
  return el('div', { class: 'slot-state', dataset: { state: key } }, el('div', { class: 'sub-label' }, title), el('div', { class: 'form-row' }, instance, state));
}
