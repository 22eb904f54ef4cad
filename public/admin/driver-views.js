// The read-only views of the Driver tab: states, actions to call, and the event log.
import { el, clear } from './dom.js';

const FOLLOW_SLACK_PX = 40;

function stateValue(value) {
  if (typeof value === 'boolean') return el('span', { class: `pill ${value ? 'on' : 'off'}` }, value ? 'on' : 'off');
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export function renderState(body, page, ids) {
  const rows = [];
  for (const id of ids) {
    const state = page.instances.get(id)?.state ?? {};
    for (const [key, value] of Object.entries(state)) {
      const name = page.shownName(id);
      rows.push(el('tr', {}, el('td', { class: 'instance' }, el('div', { class: 'clamp2', title: name }, name)),
        el('td', { class: 'mono state-id' }, key), el('td', { class: 'value' }, stateValue(value))));
    }
  }
  if (!rows.length) clear(body, el('p', { class: 'muted' }, 'no state yet'));
  else clear(body, el('div', { class: 'table-box' }, el('table', { class: 'states' },
    el('thead', {}, el('tr', {}, el('th', { class: 'instance' }, 'instance'), el('th', {}, 'state'), el('th', {}, 'value'))),
    el('tbody', {}, rows))));
}

async function call(page, id, actionId, params) {
  try {
    const answer = await page.api.callAction(id, actionId, params);
    if (answer?.error) console.error(`${actionId} on ${id}: ${answer.error}`);
  } catch (err) {
    console.error(`${actionId} on ${id} failed`, err);
  }
}

function switchTile(page, id, pair, on) {
  const input = el('input', { type: 'checkbox', checked: on,
    onchange: () => call(page, id, input.checked ? pair[0] : pair[1], {}) });
  return el('div', { class: 'tile', dataset: { instance: id, action: 'onoff' } },
    el('div', { class: 'tile-title' }, el('label', { class: 'switch', title: page.shownName(id) }, input,
      el('span', { class: 'slider' })), el('span', { class: 'clamp2', title: page.shownName(id) }, page.shownName(id))));
}

function actionTile(page, id, action) {
  const params = Array.isArray(action.params) ? action.params.filter((p) => p && typeof p.key === 'string') : [];
  const label = typeof action.label === 'string' && action.label ? action.label : action.id;
  const inputs = params.map((p) => el('input', {
    type: p.type === 'number' ? 'number' : 'text', step: p.type === 'number' ? 'any' : undefined,
    placeholder: p.default === undefined ? p.key : `${p.key} = ${typeof p.default === 'string' ? p.default : JSON.stringify(p.default)}`,
    dataset: { key: p.key, type: p.type === 'number' ? 'number' : 'text' },
  }));
  const send = () => {
    const values = {};
    for (const input of inputs) {
      if (input.value === '') continue;
      values[input.dataset.key] = input.dataset.type === 'number' ? Number(input.value) : input.value;
    }
    call(page, id, action.id, values);
  };
  const form = el('form', { onsubmit: (e) => { e.preventDefault(); send(); } },
    el('button', { type: 'submit' }, label), inputs);
  const tile = el('div', { class: 'tile', dataset: { instance: id, action: action.id } },
    el('div', { class: 'tile-title' }, label), form,
    el('div', { class: 'tile-sub clamp2', title: `${page.shownName(id)} · ${action.id}` }, `${page.shownName(id)} · ${action.id}`));
  if (!inputs.length) {
    tile.classList.add('clickable');
    tile.addEventListener('click', (e) => {
      if (e.target.closest('button')) return;  // the button submits the form itself
      send();
    });
  }
  return tile;
}

// Typed parameter values survive a re-render, so a live push never eats what the user typed.
const PARAM_INPUTS = '.tile[data-action] input[data-key]';
const paramKey = (input) => {
  const tile = input.closest('.tile');
  return `${tile.dataset.instance}\n${tile.dataset.action}\n${input.dataset.key}`;
};

function typedValues(body) {
  const typed = new Map();
  for (const input of body.querySelectorAll(PARAM_INPUTS)) if (input.value !== '') typed.set(paramKey(input), input.value);
  return typed;
}

// What the Actions view shows of each instance: a push that changes none of it leaves the tiles in
// place, so a click in flight is not lost to a rebuilt button.
function actionsShown(page, ids) {
  return JSON.stringify(ids.map((id) => {
    const inst = page.instances.get(id);
    if (!inst) return null;
    const actions = Array.isArray(inst.manifest?.actions) ? inst.manifest.actions : [];
    const firstBool = Object.values(inst.state ?? {}).find((v) => typeof v === 'boolean');
    return [id, inst.running, page.shownName(id), actions, firstBool];
  }));
}

export function renderActions(body, page, ids) {
  const shown = actionsShown(page, ids);
  if (body.firstElementChild?.dataset.actionsShown === shown) return;
  const typed = typedValues(body);
  const focused = body.contains(document.activeElement) && document.activeElement.matches(PARAM_INPUTS)
    ? { key: paramKey(document.activeElement), start: document.activeElement.selectionStart,
      end: document.activeElement.selectionEnd }
    : null;
  const blocks = [];
  for (const id of ids) {
    const inst = page.instances.get(id);
    if (!inst) continue;
    if (!inst.running) {
      blocks.push(el('p', { class: 'muted' },
        `${page.shownName(id)} is stopped - start it (Running instances, or the Config tab) to use its actions.`));
      continue;
    }
    const manifest = inst.manifest ?? {};
    const actions = (Array.isArray(manifest.actions) ? manifest.actions : []).filter((a) => a && typeof a.id === 'string');
    const pair = page.roles.getOnOffPair(manifest);
    const firstBool = Object.values(inst.state ?? {}).find((v) => typeof v === 'boolean');
    const tiles = [];
    const usePair = pair && firstBool !== undefined;
    if (usePair) tiles.push(switchTile(page, id, pair, firstBool === true));
    for (const action of actions) {
      if (usePair && pair.includes(action.id)) continue;
      tiles.push(actionTile(page, id, action));
    }
    blocks.push(el('div', { class: 'tiles' }, tiles));
  }
  if (!blocks.length) clear(body, el('p', { class: 'muted' }, 'No instances to show.'));
  else clear(body, blocks);
  if (body.firstElementChild) body.firstElementChild.dataset.actionsShown = shown;
  for (const input of body.querySelectorAll(PARAM_INPUTS)) {
    if (typed.has(paramKey(input))) input.value = typed.get(paramKey(input));
    // Whoever was typing keeps typing: the rebuilt input takes the focus and the caret back.
    if (focused && paramKey(input) === focused.key) {
      input.focus();
      try {
        input.setSelectionRange(focused.start, focused.end);
      } catch {
        // number inputs have no caret to restore
      }
    }
  }
}

export function eventsFollowing(body) {
  const log = body.querySelector('.log');
  if (!log) return true;
  return log.scrollHeight - log.scrollTop - log.clientHeight <= FOLLOW_SLACK_PX;
}

export function renderEvents(body, page, filter, follow = true) {
  const old = body.querySelector('.log');
  const keptScroll = old ? old.scrollTop : 0;
  const lines = page.log.filter((line) => !filter || line.instanceId === filter);
  if (!lines.length) {
    clear(body, el('p', { class: 'muted' }, 'no events yet'));
    return;
  }
  const log = el('div', { class: 'log' }, lines.map((line) => el('div', {}, `[${line.name}] ${line.text}`)));
  clear(body, log);
  log.scrollTop = follow ? log.scrollHeight : keptScroll;
}
