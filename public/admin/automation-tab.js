// Automation tab: the automations list (test fire, edit, delete), the form that adds or edits one,
// and the site location that sunrise and sunset triggers need.
import { listAutomations, saveAutomation, deleteAutomation, runAutomation, listMacros } from '../api.js';
import { fill, h, picker, labelled } from './dom.js';
import { recordText } from './record-text.js';
import { describeAction, describeTrigger } from './automation-describe.js';
import { automationActionValue, automationBody } from './automation-values.js';
import { triggerBuilder } from './trigger-builder.js';
import { conditionList } from './condition-list.js';
import { actionCallBuilder } from './action-call-builder.js';
import { locationCard } from './location-card.js';
import { catalogOf, reportError, sameId } from './tab-support.js';

let editing = null;
let form = null;

function automationRow(page, automation, reload) {
  const catalog = catalogOf(page);
  const name = recordText(automation.name);
  const id = recordText(automation.id);
  const described = `${describeTrigger(automation.trigger, catalog.shownName)} → ${describeAction(automation.action, catalog.shownName)}`;
  return h('div', { className: 'record-row' },
    h('div', { className: 'record-text' }, h('strong', {}, name), h('span', { className: 'muted' }, described)),
    h('div', { className: 'record-buttons' },
      h('button', { type: 'button', onclick: async () => reportError(await runAutomation(id)) }, 'Test fire'),
      h('button', { type: 'button', onclick: () => { editing = automation; buildForm(page, reload); } }, 'Edit'),
      h('button', {
        type: 'button', className: 'danger',
        onclick: async () => {
          if (!confirm(`Delete automation "${name}"?`)) return;
          reportError(await deleteAutomation(id));
          if (editing && sameId(editing.id, automation.id)) editing = null;
          await reload();
        },
      }, 'Delete')));
}

// "Call one action" or "Run a macro"; the macro picker is filled from a fresh macros list.
function actionBuilder(catalog, action) {
  const isMacro = action?.kind === 'macro';
  const kind = picker(null, [['action', 'Call one action'], ['macro', 'Run a macro']], isMacro ? 'macro' : 'action');
  const call = actionCallBuilder(catalog, isMacro ? undefined : action);
  const macroBox = h('div', {});
  let macro = null;
  const loadMacros = async () => {
    const macros = await listMacros();
    const records = Array.isArray(macros) ? macros.filter((m) => m && typeof m.id === 'string') : [];
    if (!records.length) {
      macro = null;
      fill(macroBox, h('p', { className: 'muted' }, 'No macros yet - add one on the Macros tab first.'));
      return;
    }
    macro = picker('— macro —', records.map((m) => [m.id, recordText(m.name)]), isMacro ? recordText(action.macroId) : '');
    fill(macroBox, macro);
  };
  const show = () => {
    call.element.hidden = kind.value !== 'action';
    macroBox.hidden = kind.value !== 'macro';
  };
  kind.addEventListener('change', show);
  show();
  return {
    element: h('div', { className: 'automation-action' }, labelled('Action', kind), call.element, macroBox),
    loaded: loadMacros().catch((err) => console.error('macros list failed', err)),
    value: () => automationActionValue({ kind: kind.value, call: call.value(), macroId: macro?.value ?? '' }),
  };
}

function buildForm(page, reload) {
  const catalog = catalogOf(page);
  const record = editing;
  const name = h('input', { type: 'text', placeholder: 'e.g. Porch light at sunset' });
  name.value = recordText(record?.name);
  const trigger = triggerBuilder(catalog, record?.trigger);
  const conditions = conditionList(catalog, record?.conditions);
  const action = actionBuilder(catalog, record?.action);

  async function save() {
    const result = automationBody({
      id: record?.id, name: name.value, trigger: trigger.value(), conditions: conditions.value(), action: action.value(),
    });
    if (result.skip) return;
    if (result.error) { alert(result.error); return; }
    if (reportError(await saveAutomation(result.body))) return;
    editing = null;
    await reload();
  }

  const title = record ? `Edit automation "${recordText(record.name)}"` : 'Add automation';
  fill(form,
    h('h3', {}, title),
    record ? h('button', { type: 'button', className: 'ghost', onclick: () => { editing = null; buildForm(page, reload); } }, 'Cancel edit') : null,
    labelled('Name', name),
    trigger.element,
    h('h4', {}, 'Conditions'), conditions.element,
    action.element,
    h('button', { type: 'button', className: 'primary', onclick: save }, 'Save automation'));
  return action.loaded;
}

export async function mount(panel, page) {
  const list = h('div', { className: 'record-list' });
  form ??= h('div', { className: 'card automation-form' });
  const location = locationCard();
  fill(panel, h('div', { className: 'card' }, h('h3', {}, 'Automations'), list), form, location.element);
  const reload = async () => {
    const automations = await listAutomations();
    if (reportError(automations)) return;
    const records = Array.isArray(automations) ? automations.filter((a) => a && typeof a === 'object') : [];
    fill(list, ...(records.length
      ? records.map((a) => automationRow(page, a, reload))
      : [h('p', { className: 'muted' }, 'No automations yet.')]));
    if (!editing) await buildForm(page, reload);
  };
  await reload();
  await location.load();
}
