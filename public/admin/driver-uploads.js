// The "Uploaded drivers" card: the drivers folder by category, deleting a driver, and uploading
// one (its manifest.json and driver.js).
import { el, clear, alertIfError } from './dom.js';
import { card } from './cards.js';

const GROUP_KEY = 'vorn_driverlist_collapsed_';

function storedFolded(category) {
  try {
    const v = localStorage.getItem(GROUP_KEY + category);
    return v === null ? true : v === '1';
  } catch {
    return true;
  }
}

// Drivers grouped by their main category: built-in categories first, then others as met.
export function groupDrivers(roles, drivers) {
  const groups = new Map(roles.CATEGORY_ORDER.map((c) => [c, []]));
  const seen = new Set();
  for (const d of drivers) {
    if (seen.has(d.id)) continue;
    seen.add(d.id);
    const main = roles.effectiveCategories(d)[0];
    if (!groups.has(main)) groups.set(main, []);
    groups.get(main).push(d);
  }
  return [...groups].filter(([, list]) => list.length);
}

export function mountUploadedDrivers(page, onChanged) {
  const { api, roles } = page;
  const listBox = el('div');
  const idInput = el('input', { type: 'text', placeholder: 'driver id (e.g. my-plug)' });
  const manifestFile = el('input', { type: 'file', accept: '.json,application/json' });
  const driverFile = el('input', { type: 'file', accept: '.js,text/javascript' });

  async function relist() {
    let drivers;
    try {
      drivers = await api.listDrivers();
    } catch (err) {
      console.error('drivers list failed', err);
      return;
    }
    drivers = Array.isArray(drivers) ? drivers.filter((d) => d && typeof d.id === 'string') : [];
    if (!drivers.length) {
      clear(listBox, el('p', { class: 'muted' }, 'No drivers found.'));
      return;
    }
    clear(listBox, groupDrivers(roles, drivers).map(([category, list]) => group(category, list)));
  }

  function group(category, list) {
    const tiles = el('div', { class: 'tiles' }, list.map(driverTile));
    const chevron = el('span', { class: 'chevron' });
    const show = (folded) => {
      chevron.textContent = folded ? '▸' : '▾';
      tiles.style.display = folded ? 'none' : '';
    };
    show(storedFolded(category));
    const label = el('div', { class: 'group-label', dataset: { category }, onclick: () => {
      const folded = tiles.style.display !== 'none';
      show(folded);
      try {
        localStorage.setItem(GROUP_KEY + category, folded ? '1' : '0');
      } catch {
        // storage off: the group still folds for this visit
      }
    } }, chevron, `${roles.categoryIcon(category)} ${roles.CATEGORY_LABEL[category] ?? category} (${list.length})`);
    return el('div', {}, label, tiles);
  }

  function driverTile(d) {
    const name = typeof d.displayName === 'string' ? d.displayName : d.id;
    return el('div', { class: 'tile', dataset: { driver: d.id } },
      el('div', { class: 'tile-title' }, el('span', {}, typeof d.icon === 'string' ? d.icon : ''), el('span', {}, name)),
      el('div', { class: 'tile-sub' }, d.id),
      el('div', { class: 'tile-buttons' }, el('button', { type: 'button', class: 'danger', onclick: async () => {
        if (!confirm(`Delete driver "${name}" permanently? The files are removed from disk.`)) return;
        try {
          alertIfError(await api.deleteDriverPackage(d.id));
        } catch (err) {
          console.error('delete failed', err);
        }
        await relist();
        onChanged();
      } }, 'Delete')));
  }

  async function upload(e) {
    e.preventDefault();
    const driverId = idInput.value.trim();
    const manifest = manifestFile.files[0];
    const source = driverFile.files[0];
    if (!driverId || !manifest || !source) {
      alert('Driver id, manifest.json, and driver.js are all required');
      return;
    }
    try {
      const answer = await api.uploadDriver(driverId, await manifest.text(), await source.text());
      if (alertIfError(answer)) return;
      if (typeof answer?.inferredCategory === 'string') {
        alert(`Uploaded. No category was declared in manifest.json, so it was guessed as "${answer.inferredCategory}" from its action roles - edit manifest.json and re-upload to change it.`);
      }
    } catch (err) {
      console.error('upload failed', err);
      return;
    }
    idInput.value = '';
    manifestFile.value = '';
    driverFile.value = '';
    await relist();
    onChanged();
  }

  const node = card('Uploaded drivers', { collapsed: true }, listBox,
    el('form', { class: 'form-grid upload-form', onsubmit: upload }, idInput,
      el('label', {}, 'manifest.json', manifestFile), el('label', {}, 'driver.js', driverFile),
      el('div', {}, el('button', { type: 'submit' }, 'Upload'))));
  relist();
  return node;
}
