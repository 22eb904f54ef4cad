// Automation tab: the automations list (test fire, edit, delete), the form that adds or edits one,
// and the site location that sunrise and sunset triggers need.
import { listAutomations, saveAutomation, deleteAutomation, runAutomation, listMacros } from '../api.js';
import { alertIfError, clear, el } from './dom.js';
import { card } from './cards.js';
import { picker, labelled } from './pickers.js';
import { recordText } from './record-text.js';
import { describeAction, describeTrigger } from './automation-describe.js';
import { automationActionValue, automationBody } from './automation-values.js';
import { triggerBuilder } from './trigger-builder.js';
import { conditionList } from './condition-list.js';
import { actionCallBuilder } from './action-call-builder.js';
import { locationCard } from './location-card.js';
import { catalogOf, sameId } from './tab-support.js';

let editing = null;
let form = null;
let formCard = null;

function automationRow(page, automation, reload) {
  const catalog = catalogOf(page);
  const name = recordText(automation.name);
  const id = recordText(automation.id);
  const described = `${describeTrigger(automation.trigger, catalog.shownName)} → ${describeAction(automation.action, catalog.shownName)}`;
  return el('div', { class: 'record-row' },
    el('div', { class: 'record-text' }, el('strong', {}, name), el('span', { class: 'muted' }, described)),
    el('div', { class: 'record-buttons' },
      el('button', { type: 'button', onclick: async () => alertIfError(await runAutomation(id)) }, 'Test fire'),
      el('button', { type: 'button', onclick: () => { editing = automation; buildForm(page, reload); showForm(); } }, 'Edit'),
      el('button', {
        type: 'button', class: 'danger',
        onclick: async () => {
          if (!confirm(`Delete automation "${name}"?`)) return;
          alertIfError(await deleteAutomation(id));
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
  const macroBox = el('div', {});
  let macro = null;
  const loadMacros = async () => {
    const macros = await listMacros();
    const records = Array.isArray(macros) ? macros.filter((m) => m && typeof m.id === 'string') : [];
    if (!records.length) {
      macro = null;
      clear(macroBox, el('p', { class: 'muted' }, 'No macros yet - add one on the Macros tab first.'));
      return;
    }
    macro = picker('— macro —', records.map((m) => [m.id, recordText(m.name)]), isMacro ? recordText(action.macroId) : '');
    clear(macroBox, macro);
  };
  const show = () => {
    call.element.hidden = kind.value !== 'action';
    macroBox.hidden = kind.value !== 'macro';
  };
  kind.addEventListener('change', show);
  show();
  return {
    element: el('div', { class: 'automation-action' }, labelled('Action', kind), call.element, macroBox),
    loaded: loadMacros().catch((err) => console.error('macros list failed', err)),
    value: () => automationActionValue({ kind: kind.value, call: call.value(), macroId: macro?.value ?? '' }),
  };
}

// Editing opens the form card when it is folded away.
function showForm() {
  if (formCard.classList.contains('collapsed')) formCard.querySelector('.card-head').click();
  formCard.scrollIntoView({ block: 'nearest' });
}

function buildForm(page, reload) {
  const catalog = catalogOf(page);
  const record = editing;
  const name = el('input', { type: 'text', placeholder: 'e.g. Porch light at sunset' });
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
    if (alertIfError(await saveAutomation(result.body))) return;
    editing = null;
    await reload();
  }

  const title = record ? `Edit automation "${recordText(record.name)}"` : 'Add automation';
  formCard.querySelector('.card-head h2').textContent = title;
  clear(form,
    record ? el('button', { type: 'button', class: 'secondary', onclick: () => { editing = null; buildForm(page, reload); } }, 'Cancel edit') : null,
    labelled('Name', name),
    trigger.element,
    el('div', { class: 'sub-label' }, 'Conditions'), conditions.element,
    action.element,
    el('button', { type: 'button', onclick: save }, 'Save automation'));
  return action.loaded;
}

export function mount(panel, page) {
  const list = el('div', { class: 'record-list' });
  form = el('div', { class: 'automation-form-body' });
  formCard = card('Add automation', { collapsed: true, className: 'automation-form' }, form);
  const location = locationCard();
  panel.append(card('Automations', {}, list), formCard, location.element);
  page.wireCards(panel);

  const reload = async () => {
    const automations = await listAutomations();
    if (alertIfError(automations)) return;
    const records = Array.isArray(automations) ? automations.filter((a) => a && typeof a === 'object') : [];
    clear(list, records.length
      ? records.map((a) => automationRow(page, a, reload))
      : el('p', { class: 'muted' }, 'No automations yet.'));
    if (!editing) await buildForm(page, reload);
  };
  const open = async () => {
    await reload();
    await location.load();
  };
  return { open };
}
