// The "Add instance" card: pick a category and a driver, then fill the driver's connection and
// settings fields and add the instance.
import { el, clear, option, alertIfError } from './dom.js';
import { card } from './cards.js';
import { primaryOption, manifestFields, buildFieldInputs } from './form-fields.js';

const ID_HINT = 'instance id (e.g. relay2 - letters/numbers/hyphens only, no spaces)';
const LABEL_HINT = 'Label (optional, to tell instances apart, e.g. Kitchen Eisy)';

// Built-in categories that at least one driver declares, in the built-in order.
export function offeredCategories(roles, drivers) {
  const declared = new Set(drivers.flatMap((d) => roles.effectiveCategories(d)));
  return roles.CATEGORY_ORDER.filter((c) => declared.has(c));
}

export function driversOfCategory(roles, drivers, category) {
  const chosen = category ? drivers.filter((d) => roles.effectiveCategories(d).includes(category)) : drivers.slice();
  const name = (d) => (typeof d.displayName === 'string' ? d.displayName : String(d.id));
  return chosen.sort((a, b) => name(a).localeCompare(name(b)));
}

export function mountAddInstance(page) {
  const { api, roles } = page;
  let drivers = [];
  const categorySelect = el('select', { class: 'add-category', onchange: () => renderDrivers() });
  const driverSelect = el('select', { class: 'add-driver', onchange: () => renderForm() });
  const formBox = el('div');
  const node = card('Add instance', { collapsed: true }, el('div', { class: 'form-grid' },
    el('div', { class: 'form-row' }, categorySelect, driverSelect), formBox));

  function renderDrivers() {
    const list = driversOfCategory(roles, drivers, categorySelect.value);
    const keep = driverSelect.value;
    clear(driverSelect, list.map((d) => option(d.id, d.displayName ?? d.id, d.id === keep)));
    renderForm();
  }

  function renderForm() {
    const manifest = drivers.find((d) => d.id === driverSelect.value);
    if (!manifest) {
      clear(formBox);
      return;
    }
    const idInput = el('input', { type: 'text', name: 'instance-id', required: true, placeholder: ID_HINT,
      pattern: '[A-Za-z0-9_\\-]+' });
    const labelInput = el('input', { type: 'text', name: 'instance-label', placeholder: LABEL_HINT });
    const inputs = buildFieldInputs(manifestFields(manifest));
    const submit = async (e) => {
      e.preventDefault();
      const values = inputs.collect();
      const connection = { transport: primaryOption(manifest).transport, ...values.connection };
      try {
        const answer = await api.addInstance(idInput.value.trim(), manifest.id, connection, values.settings,
          labelInput.value.trim());
        if (alertIfError(answer)) return;
      } catch (err) {
        console.error('add failed', err);
        return;
      }
      idInput.value = '';
      labelInput.value = '';
      inputs.clear();
      await page.refresh().catch((err) => console.error('refresh failed', err));
    };
    clear(formBox, el('form', { class: 'form-grid add-form', onsubmit: submit }, idInput, labelInput, inputs.nodes,
      el('div', {}, el('button', { type: 'submit' }, 'Add'))));
  }

  async function reload() {
    try {
      const list = await api.listDrivers();
      drivers = Array.isArray(list) ? list.filter((d) => d && typeof d.id === 'string') : [];
    } catch (err) {
      console.error('drivers list failed', err);
      return;
    }
    const keep = categorySelect.value;
    const cats = offeredCategories(roles, drivers);
    const chosen = keep === '' || cats.includes(keep) ? keep : cats[0] ?? '';
    clear(categorySelect, option('', 'All categories', chosen === ''),
      cats.map((c) => option(c, `${roles.CATEGORY_ICON[c]} ${roles.CATEGORY_LABEL[c]}`, c === chosen)));
    if (!categorySelect.dataset.started) {
      categorySelect.dataset.started = '1';
      categorySelect.value = cats[0] ?? '';
    }
    renderDrivers();
  }

  reload();
  return { node, reload };
}
