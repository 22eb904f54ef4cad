// Macro tab: the macros list (run, edit, delete) and the form that adds or edits one.
import { listMacros, saveMacro, deleteMacro, runMacro } from '../api.js';
import { fill, h, labelled } from './dom.js';
import { recordText } from './record-text.js';
import { describeTrigger, stepCountText } from './automation-describe.js';
import { macroBody } from './automation-values.js';
import { triggerBuilder } from './trigger-builder.js';
import { conditionList } from './condition-list.js';
import { stepList } from './step-list.js';
import { catalogOf, reportError, sameId } from './tab-support.js';

// One macro is edited at a time; the edit survives leaving and reopening the tab.
let editing = null;
let form = null;

function macroRow(page, macro, reload) {
  const catalog = catalogOf(page);
  const name = recordText(macro.name);
  const id = recordText(macro.id);
  return h('div', { className: 'record-row' },
    h('div', { className: 'record-text' },
      h('strong', {}, name),
      h('span', { className: 'muted' }, `${stepCountText(macro.steps)} · ${describeTrigger(macro.trigger, catalog.shownName)}`)),
    h('div', { className: 'record-buttons' },
      h('button', { type: 'button', onclick: async () => reportError(await runMacro(id)) }, 'Run'),
      h('button', { type: 'button', onclick: () => { editing = macro; buildForm(page, reload); } }, 'Edit'),
      h('button', {
        type: 'button', className: 'danger',
        onclick: async () => {
          if (!confirm(`Delete macro "${name}"?`)) return;
          reportError(await deleteMacro(id));
          if (editing && sameId(editing.id, macro.id)) editing = null;
          await reload();
        },
      }, 'Delete')));
}

function buildForm(page, reload) {
  const catalog = catalogOf(page);
  const record = editing;
  const name = h('input', { type: 'text', placeholder: 'e.g. Good night' });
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
    if (reportError(answer)) return;
    editing = null;
    await reload();
  }

  const title = record ? `Edit macro "${recordText(record.name)}"` : 'Add macro';
  fill(form,
    h('h3', {}, title),
    record ? h('button', { type: 'button', className: 'ghost', onclick: () => { editing = null; buildForm(page, reload); } }, 'Cancel edit') : null,
    labelled('Name', name),
    trigger.element,
    h('p', { className: 'hint' }, 'Leave the trigger at "Manual only" to run the macro on demand (Run button, dashboard slots, automations).'),
    h('h4', {}, 'Conditions'), conditions.element,
    h('h4', {}, 'Steps'), steps.element,
    h('button', { type: 'button', className: 'primary', onclick: save }, 'Save macro'));
}

export async function mount(panel, page) {
  const list = h('div', { className: 'record-list' });
  form ??= h('div', { className: 'card macro-form', dataset: { collapsed: 'true' } });
  fill(panel, h('div', { className: 'card' }, h('h3', {}, 'Macros'), list), form);
  const reload = async () => {
    const macros = await listMacros();
    if (reportError(macros)) return;
    const records = Array.isArray(macros) ? macros.filter((m) => m && typeof m === 'object') : [];
    fill(list, ...(records.length
      ? records.map((m) => macroRow(page, m, reload))
      : [h('p', { className: 'muted' }, 'No macros yet.')]));
    if (!editing) buildForm(page, reload);
  };
  if (editing && !form.childElementCount) buildForm(page, reload);
  await reload();
}
