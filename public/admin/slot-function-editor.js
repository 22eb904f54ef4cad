// One of a slot's On, Off and Level functions: an instance and one of its actions (or, for On and
// Off, a macro), with the fields of the slot's fixed parameters.
import { el } from './dom.js';
import { picker, refill, labelled } from './pickers.js';
import { recordText } from './record-text.js';
import { actionParams, fnValue, namedChoices, setFixedArg, setSlotField } from './slot-edit.js';

const KINDS = [['action', 'Call a function'], ['macro', 'Run a macro']];

// ctx: {catalog, macros, configOf, changed()}; key: "onFn", "offFn" or "levelFn".
export function slotFunctionEditor(ctx, slot, key, title) {
  const { catalog } = ctx;
  const stored = slot[key] && typeof slot[key] === 'object' ? slot[key] : {};
  const allowMacro = key !== 'levelFn';
  const isMacro = allowMacro && stored.kind === 'macro';

  const kind = picker(null, KINDS, isMacro ? 'macro' : 'action');
  kind.classList.add('fn-kind');
  const instance = picker('— instance —', catalog.instanceOptions(), isMacro ? '' : recordText(stored.instanceId));
  const action = el('select');
  const fillActions = (chosen) => refill(action, '— function —',
    catalog.actions(instance.value).map((a) => [recordText(a.id), `${recordText(a.label || a.id)} (${recordText(a.id)})`]), chosen);
  fillActions(isMacro ? '' : recordText(stored.actionId));
  const macroOptions = ctx.macros.filter((m) => typeof m.id === 'string').map((m) => [m.id, recordText(m.name)]);
  const macro = picker('— macro —', macroOptions, isMacro ? recordText(stored.macroId) : '');
  const params = el('div', { class: 'param-fields' });

  // The pickers keep an incomplete choice (an instance without a function); only a complete one
  // is stored.
  function store() {
    setSlotField(slot, key, fnValue({
      kind: kind.value, instanceId: instance.value, actionId: action.value, macroId: macro.value,
    }));
    ctx.changed();
  }

  function show() {
    const macroKind = kind.value === 'macro';
    instance.hidden = macroKind;
    action.hidden = macroKind;
    params.hidden = macroKind;
    macro.hidden = !macroKind;
  }

  function paramField(param, choices) {
    const label = recordText(param.label || param.key);
    const current = recordText(slot.fixedArgs?.[param.key]);
    const field = choices
      ? picker(`— ${label} —`, choices.map(([raw, name]) => [raw, `${name} (${raw})`]), current)
      : el('input', { type: 'text', value: current });
    field.dataset.key = param.key;
    field.addEventListener('change', () => {
      setFixedArg(slot, param.key, field.value);
      ctx.changed();
    });
    return labelled(label, field);
  }

  // Redrawn after every change of the slot, so a value set in one function shows in the others.
  function redrawParams() {
    if (kind.value === 'macro') { params.replaceChildren(); return; }
    const choices = namedChoices(slot, catalog.manifestOf, ctx.configOf);
    const list = actionParams(catalog.manifestOf, instance.value, action.value, key);
    params.replaceChildren(...list.map((p) => paramField(p, choices)));
  }

  kind.addEventListener('change', () => { show(); store(); });
  instance.addEventListener('change', () => { fillActions(''); store(); });
  action.addEventListener('change', store);
  macro.addEventListener('change', store);
  show();

  const row = el('div', { class: 'form-row' }, allowMacro ? kind : null, instance, action, macro);
  return {
    element: el('div', { class: 'slot-fn', dataset: { fn: key } }, el('div', { class: 'sub-label' }, title), row, params),
    redrawParams,
  };
}
