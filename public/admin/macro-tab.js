// Macro tab: the macros list (run, edit, delete) and the form that adds or edits one.
import { listMacros, saveMacro, deleteMacro, runMacro } from '../api.js';
import { alertIfError, clear, el } from './dom.js';
import { card } from './cards.js';
import { labelled } from './pickers.js';
import { recordText } from './record-text.js';
import { describeTrigger, stepCountText } from './automation-describe.js';
import { macroBody } from './automation-values.js';
import { triggerBuilder } from './trigger-builder.js';
import { conditionList } from './condition-list.js';
import { stepList } from './step-list.js';
import { catalogOf, sameId } from './tab-support.js';

// One macro is edited at a time; the edit survives leaving and reopening the tab.
let editing = null;
let form = null;
let formCard = null;

function macroRow(page, macro, reload) {
  const catalog = catalogOf(page);
  const name = recordText(macro.name);
  const id = recordText(macro.id);
  return el('div', { class: 'record-row' },
    el('div', { class: 'record-text' },
      el('strong', {}, name),
      el('span', { class: 'muted' }, `${stepCountText(macro.steps)} · ${describeTrigger(macro.trigger, catalog.shownName)}`)),
    el('div', { class: 'record-buttons' },
      el('button', { type: 'button', onclick: async () => alertIfError(await runMacro(id)) }, 'Run'),
      el('button', { type: 'button', onclick: () => { editing = macro; buildForm(page, reload); showForm(); } }, 'Edit'),
      el('button', {
        type: 'button', class: 'danger',
        onclick: async () => {
          if (!confirm(`Delete macro "${name}"?`)) return;
          alertIfError(await deleteMacro(id));
          if (editing && sameId(editing.id, macro.id)) editing = null;
          await reload();
        },
      }, 'Delete')));
}

// Editing opens the form card when it is folded away.
function showForm() {
  if (formCard.classList.contains('collapsed')) formCard.querySelector('.card-head').click();
  formCard.scrollIntoView({ block: 'nearest' });
}

function buildForm(page, reload) {
  const catalog = catalogOf(page);
  const record = editing;
  const name = el('input', { type: 'text', placeholder: 'e.g. Good night' });
  name.value = recordText(record?.name);
  const trigger = triggerBuilder(catalog, record?.trigger);
  const conditions = conditionList(catalog, record?.conditions);
  const steps = stepList(catalog, record?.steps, '+ Add step');

  async function save() {
    const result = macroBody({
      id: record?.id, name: name.value, steps: steps.value(), trigger: trigger.value(), conditions: conditions.value(),
    });
    if (result.skip) return;
    if (result.error) { alert(result.error); return; }
    const answer = await saveMacro(result.body);
    if (alertIfError(answer)) return;
    editing = null;
    await reload();
  }

  const title = record ? `Edit macro "${recordText(record.name)}"` : 'Add macro';
  formCard.querySelector('.card-head h2').textContent = title;
  clear(form,
    record ? el('button', { type: 'button', class: 'secondary', onclick: () => { editing = null; buildForm(page, reload); } }, 'Cancel edit') : null,
    labelled('Name', name),
    trigger.element,
    el('p', { class: 'note' }, 'Leave the trigger at "Manual only" to run the macro on demand (Run button, dashboard slots, automations).'),
    el('div', { class: 'sub-label' }, 'Conditions'), conditions.element,
    el('div', { class: 'sub-label' }, 'Steps'), steps.element,
    el('button', { type: 'button', onclick: save }, 'Save macro'));
}

export function mount(panel, page) {
  const list = el('div', { class: 'record-list' });
  form = el('div', { class: 'macro-form-body' });
  formCard = card('Add macro', { collapsed: true, className: 'macro-form' }, form);
  panel.append(card('Macros', {}, list), formCard);
  page.wireCards(panel);

  const reload = async () => {
    const macros = await listMacros();
    if (alertIfError(macros)) return;
    const records = Array.isArray(macros) ? macros.filter((m) => m && typeof m === 'object') : [];
    clear(list, records.length
      ? records.map((m) => macroRow(page, m, reload))
      : el('p', { class: 'muted' }, 'No macros yet.'));
    if (!editing) buildForm(page, reload);
  };
  return { open: reload };
}
