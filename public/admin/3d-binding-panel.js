// The small panel the 3D tab opens at a clicked mesh in edit mode: which slot the mesh stands for and
// how it moves. It edits nothing itself: Save and Unbind hand the new binding (or null) back.
import { ANIM_TYPES, AXIS_ANIM_TYPES, effectiveCategoryLabel, effectiveCategoryOrder } from '../roles.js';
import { el } from './dom.js';
import { labelled } from './pickers.js';
import { bindingFromChoice, panelPosition } from './3d-scenes.js';

const slotsIn = (doc, cat) => (Object.hasOwn(doc, cat) && Array.isArray(doc[cat]) ? doc[cat] : [])
  .filter((s) => s && typeof s === 'object' && typeof s.id === 'string' && s.id);

// One choice per slot, grouped by category; the value is the pair as JSON so any id round-trips.
function deviceSelect(doc, current) {
  const labels = effectiveCategoryLabel(doc.customCategories);
  const select = el('select', { class: 'v3d-device' }, el('option', { value: '' }, '— unbound —'));
  for (const cat of effectiveCategoryOrder(doc.customCategories)) {
    const slots = slotsIn(doc, cat);
    if (!slots.length) continue;
    const group = el('optgroup', { label: Object.hasOwn(labels, cat) ? labels[cat] : cat });
    for (const slot of slots) {
      const value = JSON.stringify([cat, slot.id]);
      group.append(el('option', { value }, typeof slot.name === 'string' && slot.name ? slot.name : slot.id));
    }
    select.append(group);
  }
  select.value = current ? JSON.stringify([current.cat, current.id]) : '';
  return select;
}

// Opens the panel at (pageX, pageY); onDone(binding or null) runs for Save and Unbind.
export function openBindingPanel({ doc, meshName, current, pageX, pageY, onDone }) {
  document.querySelector('.v3d-bind-panel')?.remove();
  const device = deviceSelect(doc, current);
  const anim = el('select', { class: 'v3d-anim' }, ANIM_TYPES.map((t) => el('option', { value: t.value }, t.label)));
  anim.value = current?.animType ?? '';
  const axis = el('select', { class: 'v3d-axis' }, ['x', 'y', 'z'].map((a) => el('option', { value: a }, a)));
  axis.value = current?.axis ?? 'x';
  const dir = el('select', { class: 'v3d-dir' }, el('option', { value: '1' }, '+'), el('option', { value: '-1' }, '-'));
  dir.value = current?.dir === -1 ? '-1' : '1';
  const axisFields = el('div', { class: 'v3d-axis-fields' }, labelled('Axis', axis), labelled('Direction', dir));
  const showAxis = () => { axisFields.hidden = !AXIS_ANIM_TYPES.includes(anim.value); };
  anim.addEventListener('change', showAxis);
  showAxis();

  const close = () => panel.remove();
  const finish = (binding) => {
    close();
    onDone(binding);
  };
  const save = () => {
    const [cat, id] = device.value ? JSON.parse(device.value) : [null, null];
    finish(bindingFromChoice({ cat, id, animType: anim.value, axis: axis.value, dir: dir.value }));
  };
  const panel = el('div', { class: 'v3d-bind-panel card' },
    el('strong', {}, meshName),
    labelled('Device', device),
    labelled('Animation', anim),
    axisFields,
    el('div', { class: 'form-row' },
      el('button', { type: 'button', onclick: save }, 'Save'),
      el('button', { type: 'button', onclick: () => finish(null) }, 'Unbind'),
      el('button', { type: 'button', onclick: close }, 'Cancel')));
  const at = panelPosition(pageX, pageY,
    { scrollX: window.scrollX, scrollY: window.scrollY, width: window.innerWidth, height: window.innerHeight });
  Object.assign(panel.style, { position: 'absolute', left: `${at.left}px`, top: `${at.top}px`, zIndex: 50 });
  document.body.append(panel);
  return panel;
}
