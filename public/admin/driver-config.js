// The Config view of one instance: its label, device discovery, display names, connection and
// settings, and Start/Stop. Password settings arrive masked and are sent back masked unless the
// user typed a new one; the server keeps the stored value for the mask.
import { el, clear, alertIfError } from './dom.js';
import { manifestFields, buildFieldInputs, mergeNames, keyValueEditor } from './form-fields.js';

const DISCOVERY_WAIT_MS = 1200;
const LABEL_HINT = 'Label (optional, to tell instances apart, e.g. Kitchen Eisy)';

export async function renderConfig(body, page, id, { afterChange }) {
  if (!id) {
    clear(body, el('p', { class: 'muted' }, 'Pick a specific instance above to view or edit its config.'));
    return;
  }
  const token = {};
  body.configToken = token;
  const { api } = page;
  let config;
  let drivers;
  try {
    [config, drivers] = await Promise.all([api.getConfig(id), api.listDrivers()]);
  } catch (err) {
    console.error('config failed to load', err);
    return;
  }
  if (body.configToken !== token) return;  // another instance or view was chosen meanwhile
  if (alertIfError(config)) return;
  const instManifest = page.instances.get(id)?.manifest ?? {};
  const manifest = (Array.isArray(drivers) ? drivers : []).find((d) => d?.id === instManifest.id) ?? instManifest;
  const running = config.running === true;
  const rebuild = async () => {
    await afterChange();
  };

  const fields = manifestFields(manifest);
  const kvFields = fields.filter((f) => f.field.type === 'keyvalue');
  const plainFields = fields.filter((f) => f.field.type !== 'keyvalue');
  const values = { connection: config.connection ?? {}, settings: config.settings ?? {} };
  const mask = typeof config.passwordMask === 'string' ? config.passwordMask : null;
  const save = async (updates) => {
    try {
      if (!alertIfError(await api.editInstance(id, updates))) page.scheduleRefresh();
    } catch (err) {
      console.error('save failed', err);
    }
  };

  const parts = [];
  parts.push(el('p', { class: 'mono' },
    `instance "${id}" · driver ${page.instances.get(id)?.driver ?? manifest.id ?? ''} · ${running ? 'running' : 'stopped'}`));
  parts.push(el('p', { class: 'note' }, 'Naming and On/Off/Level for the dashboards live on the ',
    el('a', { href: '#dashboard' }, 'Dashboard tab'), '.'));

  const labelInput = el('input', { type: 'text', placeholder: LABEL_HINT, value: config.label ?? '' });
  parts.push(el('form', { class: 'form-row', onsubmit: (e) => { e.preventDefault(); save({ label: labelInput.value.trim() }); } },
    labelInput, el('button', { type: 'submit' }, 'Save label')));

  const hasDiscovery = Array.isArray(manifest.actions) && manifest.actions.some((a) => a?.id === 'discoverNodes') &&
    Array.isArray(manifest.states) && manifest.states.some((s) => s?.id === 'discovery.nodes');
  if (hasDiscovery) parts.push(discoveryBlock(page, id, running, kvFields, values, rebuild));

  if (kvFields.length) {
    const editors = kvFields.map(({ where, field }) => ({ where, field, node: keyValueEditor(field, values[where]?.[field.key]) }));
    const saveNames = (e) => {
      e.preventDefault();
      const updates = { settings: {} };
      if (editors.some((x) => x.where === 'connection')) updates.connection = {};
      for (const x of editors) updates[x.where][x.field.key] = x.node.collect();
      save(updates);
    };
    parts.push(el('form', { class: 'form-grid', onsubmit: saveNames }, editors.map((x) => x.node),
      el('div', {}, el('button', { type: 'submit' }, 'Save names'))));
  }

  if (running) {
    parts.push(el('p', { class: 'warn' },
      "Stop this instance before editing its connection/settings - editing a live connection out from under it isn't safe."));
  }
  if (plainFields.length) {
    const inputs = buildFieldInputs(plainFields, values, { showDefault: true, every: true });
    inputs.setDisabled(running);
    const submit = el('button', { type: 'submit', disabled: running }, 'Save');
    parts.push(el('form', { class: 'form-grid config-form', onsubmit: (e) => {
      e.preventDefault();
      save(inputs.collect());
    } }, inputs.nodes, el('div', {}, submit)));
  }
  if (mask) parts.push(el('p', { class: 'muted' }, 'Stored passwords show as dots; leave them as they are to keep them.'));

  parts.push(el('div', { class: 'form-row' }, el('button', { type: 'button', class: 'secondary', onclick: async () => {
    try {
      alertIfError(running ? await api.stopInstance(id) : await api.startInstance(id));
    } catch (err) {
      console.error('start/stop failed', err);
    }
    await rebuild();
  } }, running ? 'Stop' : 'Start')));
  clear(body, el('div', { class: 'form-grid config-panel', dataset: { instance: id } }, parts));
}

function discoveryBlock(page, id, running, kvFields, values, rebuild) {
  const idle = running ? '🔍 Discover devices' : '🔍 Discover devices (start the instance first)';
  const out = el('div');
  const button = el('button', { type: 'button', class: 'secondary', disabled: !running }, idle);
  button.addEventListener('click', async () => {
    button.disabled = true;
    clear(out, 'Discovering…');
    try {
      await page.api.callAction(id, 'discoverNodes', {});
      await new Promise((resolve) => setTimeout(resolve, DISCOVERY_WAIT_MS));
      const state = await page.api.getState(id);
      const raw = state?.['discovery.nodes'];
      let nodes = [];
      if (raw !== undefined) nodes = typeof raw === 'string' ? JSON.parse(raw) : raw;
      if (!Array.isArray(nodes)) throw new Error('discovery.nodes is not a list');
      showFound(out, page, id, nodes.filter((n) => n && n.address != null), kvFields, values, rebuild);
    } catch (err) {
      clear(out, el('p', { class: 'bad-text' }, `Discovery failed: ${err.message}`));
    }
    button.disabled = false;
    button.textContent = '🔍 Discover devices';
  });
  return el('div', {}, button, out);
}

function showFound(out, page, id, nodes, kvFields, values, rebuild) {
  if (!nodes.length) {
    clear(out, el('p', {}, 'No devices found.'));
    return;
  }
  const rows = nodes.map((n) => ({ node: n, box: el('input', { type: 'checkbox', checked: true }) }));
  const target = kvFields[0];
  const importChecked = async () => {
    if (!target) {
      alert('This driver has no Device Names field to import into.');
      return;
    }
    const pairs = rows.filter((r) => r.box.checked).map((r) => [String(r.node.address), String(r.node.name ?? '')]);
    const merged = mergeNames(values[target.where]?.[target.field.key], pairs);
    try {
      alertIfError(await page.api.editInstance(id, { [target.where]: { [target.field.key]: merged } }));
    } catch (err) {
      console.error('import failed', err);
    }
    await rebuild();
  };
  clear(out, rows.map((r) => el('label', { class: 'form-row' }, r.box, `${r.node.address} → ${r.node.name ?? ''}`)),
    el('button', { type: 'button', onclick: importChecked }, 'Import checked into Device Names'));
}
