// Dashboard tab: the editor of the bindings document's slots and custom categories. It loads its
// data on every opening and saves the whole document after every change; after an edit it redraws
// from its own copy and never reloads, since a reload could overtake a save still on its way.
import { getBindings, saveBindings, autoGenerateBindings, listMacros, getConfig } from '../api.js';
import { effectiveCategoryOrder, effectiveCategoryIcon, effectiveCategoryLabel, UNKNOWN_CATEGORY_ICON } from '../roles.js';
import { alertIfError, clear, el } from './dom.js';
import { card } from './cards.js';
import { recordText } from './record-text.js';
import {
  addCustomCategory, addSlot, autoGenerateMessage, CATEGORY_LABEL_LIMIT, categoryHeading, deleteCategoryQuestion,
  emptyCategoryText, moveCustomCategory, removeCustomCategory, setSlots, slotsOf,
} from './slot-edit.js';
import { cutText } from './cut-text.js';
import { slotRow } from './slot-row.js';
import { orderedSaver } from './ordered-saver.js';
import { catalogOf } from './tab-support.js';

// Every save of the document, across reloads of the tab, goes out in order.
const saver = orderedSaver((doc) => saveBindings(doc).then(alertIfError));

// Slots shown opened; kept across redraws of the tab.
const openSlots = new Set();

function objectOrEmpty(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

async function loadAll(page) {
  const catalog = catalogOf(page);
  await saver.saved();
  const [bindings, macros, configs] = await Promise.all([
    getBindings(),
    listMacros(),
    Promise.all(catalog.ids.map((id) => getConfig(id).catch(() => ({})))),
  ]);
  const doc = objectOrEmpty(bindings);
  if (!Array.isArray(doc.customCategories)) doc.customCategories = [];
  return {
    doc,
    macros: Array.isArray(macros) ? macros.filter((m) => m && typeof m === 'object') : [],
    configs: new Map(catalog.ids.map((id, i) => [id, objectOrEmpty(configs[i])])),
  };
}

// Category ids are texts a user chose: looked up as own keys only.
const ownOr = (map, key, fallback) => (Object.hasOwn(map, key) ? map[key] : fallback);

// Draws the tab from freshly loaded data; every edit redraws from the same copy.
function showEditor(panel, page, data) {
  const { doc } = data;
  page.caches.bindings = doc;
  page.caches.macros = data.macros;
  for (const [id, config] of data.configs) page.caches.configs.set(id, config);
  const catalog = catalogOf(page);

  const save = () => saver.save(doc);
  const redraw = () => draw();
  const tab = {
    catalog,
    macros: data.macros,
    configOf: (id) => data.configs.get(id),
    save,
    isOpen: (id) => openSlots.has(id),
    setOpen: (id, open) => (open ? openSlots.add(id) : openSlots.delete(id)),
    removeSlot: null,
  };

  function customCategoriesCard() {
    const add = () => {
      const label = (prompt('Category name (e.g. Garden, Cameras)') ?? '').trim();
      if (!label) return;
      const icon = (prompt('Icon (single emoji, optional)', '⭐') ?? '').trim();
      addCustomCategory(doc, label, icon);
      save();
      redraw();
    };
    const list = doc.customCategories;
    const rows = list.map((category, index) => {
      const label = recordText(category?.label);
      const rename = () => {
        const next = (prompt('Category name', label) ?? '').trim();
        if (!next) return;
        const icon = (prompt('Icon', recordText(category.icon)) ?? '').trim();
        category.label = cutText(next, CATEGORY_LABEL_LIMIT);
        if (icon) category.icon = icon;
        save();
        redraw();
      };
      const remove = () => {
        const count = slotsOf(doc, category.id).length;
        if (!confirm(deleteCategoryQuestion(label, count))) return;
        removeCustomCategory(doc, category.id);
        save();
        redraw();
      };
      const move = (step) => () => { moveCustomCategory(doc, index, step); save(); redraw(); };
      return el('div', { class: 'form-row custom-category', dataset: { category: recordText(category?.id) } },
        el('span', {}, `${recordText(category?.icon)} ${label}`),
        el('button', { type: 'button', class: 'secondary', disabled: index === 0, onclick: move(-1) }, '↑'),
        el('button', { type: 'button', class: 'secondary', disabled: index === list.length - 1, onclick: move(1) }, '↓'),
        el('button', { type: 'button', onclick: rename }, 'Rename'),
        el('button', { type: 'button', class: 'danger', onclick: remove }, 'Delete'));
    });
    return card('🗂️ Custom categories', { className: 'custom-categories', head: [el('button', { type: 'button', onclick: add }, '+ Add custom category')] },
      rows.length ? rows
        : el('p', { class: 'muted' }, 'None yet - add one to organize Dashboard/Live/Layout slots beyond Light, Switch, Climate, etc.'));
  }

  function autoGenerateRow() {
    const run = async () => {
      await saver.saved();
      const answer = await autoGenerateBindings();
      if (alertIfError(answer)) return;
      alert(autoGenerateMessage(answer));
      await openTab(panel, page); // the server changed the document
    };
    return el('div', { class: 'form-row builtin-row' }, el('span', { class: 'sub-label' }, 'Built-in categories'),
      el('button', { type: 'button', onclick: run }, '⚡ Auto-generate'));
  }

  function categoryCard(catId, icons, labels) {
    // A hand-written file may hold anything in a slot list; only records can be edited.
    const slots = slotsOf(doc, catId).filter((slot) => slot && typeof slot === 'object' && !Array.isArray(slot));
    const label = recordText(ownOr(labels, catId, catId));
    const heading = categoryHeading(doc, catId);
    const addText = `+ Add ${label}`;
    const add = () => {
      const slot = addSlot(doc, catId, label);
      openSlots.add(slot.id);
      save();
      redraw();
    };
    // The count sits beside the heading, so the remembered fold of a card outlives its count.
    const dataset = catId === 'generic' ? { category: catId, collapsed: '1' } : { category: catId };
    return el('section', { class: 'card category-card', dataset },
      el('div', { class: 'card-head' },
        el('h2', {}, `${recordText(ownOr(icons, catId, UNKNOWN_CATEGORY_ICON))} ${heading}`),
        el('span', { class: 'muted slot-count' }, `(${slots.length})`),
        el('span', { class: 'spacer' }),
        el('button', { type: 'button', onclick: add }, addText)),
      slots.length ? slots.map((slot) => slotRow(tab, slot)) : el('p', { class: 'muted' }, emptyCategoryText(heading, addText)));
  }

  tab.removeSlot = (slot) => {
    for (const catId of effectiveCategoryOrder(doc.customCategories)) {
      setSlots(doc, catId, slotsOf(doc, catId).filter((s) => s !== slot));
    }
    save();
    redraw();
  };

  function draw() {
    const icons = effectiveCategoryIcon(doc.customCategories);
    const labels = effectiveCategoryLabel(doc.customCategories);
    clear(panel,
      card('Dashboard', {},
        el('p', { class: 'note' }, 'These are bindings, not instances: a slot names a device and picks which instance and function is its On, Off and Level, and one hub-style instance can back many slots.')),
      customCategoriesCard(),
      autoGenerateRow(),
      ...effectiveCategoryOrder(doc.customCategories).map((catId) => categoryCard(catId, icons, labels)));
    page.wireCards(panel);
  }
  draw();
}

async function openTab(panel, page) {
  let data;
  try {
    data = await loadAll(page);
  } catch (err) {
    console.error('dashboard load failed', err);
    return;
  }
  showEditor(panel, page, data);
}

export function mount(panel, page) {
  return { open: () => openTab(panel, page) };
}
