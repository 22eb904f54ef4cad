// One slot of the Dashboard tab: its name, and when opened its functions, state suffix, states
// and custom icons.
import { el } from './dom.js';
import { labelled } from './pickers.js';
import { recordText } from './record-text.js';
import { deleteSlotQuestion, fixedKeys, followFixedKey, setSlotField } from './slot-edit.js';
import { slotFunctionEditor } from './slot-function-editor.js';
import { slotStateEditor } from './slot-state-editor.js';
import { slotIconEditor } from './slot-icon-editor.js';

// tab: {catalog, macros, configOf, save(), isOpen(id), setOpen(id, open), removeSlot(slot)}
function slotBody(tab, slot) {
  const suffix = el('input', { type: 'text', value: recordText(slot.stateSuffix) });
  const suffixField = labelled('Zone / state suffix (only needed with 0 or 2+ fixed arguments)', suffix);
  suffix.addEventListener('change', () => {
    setSlotField(slot, 'stateSuffix', suffix.value.trim() || undefined);
    tab.save();
  });

  const editors = [];
  // The slot's change step: every parameter box shows the shared fixed values again, a single
  // fixed parameter becomes the state suffix, then the document is saved.
  const changed = () => {
    for (const editor of editors) editor.redrawParams();
    const showSuffix = followFixedKey(slot, tab.catalog.manifestOf);
    suffixField.hidden = !showSuffix;
    suffix.value = recordText(slot.stateSuffix);
    tab.save();
  };
  const ctx = { catalog: tab.catalog, macros: tab.macros, configOf: tab.configOf, changed, save: tab.save };
  editors.push(slotFunctionEditor(ctx, slot, 'onFn', 'On function'));
  editors.push(slotFunctionEditor(ctx, slot, 'offFn', 'Off function'));
  editors.push(slotFunctionEditor(ctx, slot, 'levelFn', 'Level function'));
  for (const editor of editors) editor.redrawParams();
  suffixField.hidden = fixedKeys(slot, tab.catalog.manifestOf).length === 1;

  return el('div', { class: 'slot-body' },
    editors.map((e) => e.element),
    suffixField,
    slotStateEditor(ctx, slot, 'onState', 'On state (for reading current on/off back)'),
    slotStateEditor(ctx, slot, 'levelState', 'Level state (for reading the current level back)'),
    slotIconEditor(ctx, slot));
}

export function slotRow(tab, slot) {
  const name = el('input', { type: 'text', placeholder: 'Name (e.g. kitchen)', value: recordText(slot.name) });
  name.addEventListener('change', () => {
    slot.name = name.value.trim() || 'Untitled';
    name.value = slot.name;
    tab.save();
  });
  const row = el('div', { class: 'slot-row', dataset: { slot: recordText(slot.id) } });
  const toggle = el('button', { type: 'button' });
  let body = null;
  const render = () => {
    const open = tab.isOpen(slot.id);
    toggle.textContent = open ? 'Close' : 'Edit';
    if (open && !body) {
      body = slotBody(tab, slot);
      row.append(body);
    } else if (!open && body) {
      body.remove();
      body = null;
    }
  };
  toggle.addEventListener('click', () => {
    tab.setOpen(slot.id, !tab.isOpen(slot.id));
    render();
  });
  const remove = () => {
    if (!confirm(deleteSlotQuestion(recordText(slot.name)))) return;
    tab.removeSlot(slot);
  };
  row.append(el('div', { class: 'form-row slot-head' }, name, toggle,
    el('button', { type: 'button', class: 'danger', onclick: remove }, 'Delete')));
  render();
  return row;
}
