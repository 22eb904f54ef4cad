// Slot and category editing on the bindings document, apart from the page so it can be checked
// without one. Every function here changes the document in place; the tab saves it whole after.
import { levelParamKey } from '../roles.js';
import { recordText } from './record-text.js';
import { cutText } from './cut-text.js';

// The server keeps this much of a custom category's label.
export const CATEGORY_LABEL_LIMIT = 40;

export const BUILTIN_PLURALS = {
  light: 'Lights', switch: 'Switches', climate: 'Climates', security: 'Securities',
  media: 'Media', sensor: 'Sensors', generic: 'Generics',
};

function randomHex(bytes) {
  const values = crypto.getRandomValues(new Uint8Array(bytes));
  return Array.from(values, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function newSlotId() {
  return randomHex(4);
}

export function categorySlug(label) {
  const slug = String(label).toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '').slice(0, 24);
  return slug || 'category';
}

export function newCustomCategoryId(label) {
  return `custom_${categorySlug(label)}_${randomHex(2)}`;
}

export function customCategoryOf(doc, catId) {
  return (doc.customCategories ?? []).find((c) => c && c.id === catId);
}

// A card's heading: a built-in category in its plural; a custom one by its label as typed, since an
// "s" would be wrong for most names people give ("Media", "Kitchen") and stick to a cut word.
export function categoryHeading(doc, catId) {
  if (Object.hasOwn(BUILTIN_PLURALS, catId)) return BUILTIN_PLURALS[catId];
  return recordText(customCategoryOf(doc, catId)?.label || catId);
}

// A category id is any text a user typed, "__proto__" included: the slot lists are read and
// written as own properties only.
export function setSlots(doc, catId, slots) {
  Object.defineProperty(doc, catId, { value: slots, writable: true, enumerable: true, configurable: true });
  return slots;
}

export function slotsOf(doc, catId) {
  const own = Object.getOwnPropertyDescriptor(doc, catId)?.value;
  return Array.isArray(own) ? own : setSlots(doc, catId, []);
}

export function addCustomCategory(doc, label, icon) {
  const category = { id: newCustomCategoryId(label), label: cutText(label, CATEGORY_LABEL_LIMIT), icon: icon || '⭐' };
  doc.customCategories.push(category);
  setSlots(doc, category.id, []);
  return category;
}

// Array order is display order: moving swaps a category with its neighbour.
export function moveCustomCategory(doc, index, step) {
  const list = doc.customCategories;
  const other = index + step;
  if (other < 0 || other >= list.length) return;
  [list[index], list[other]] = [list[other], list[index]];
}

export function removeCustomCategory(doc, catId) {
  doc.customCategories = doc.customCategories.filter((c) => !c || c.id !== catId);
  delete doc[catId];
}

export function deleteCategoryQuestion(label, slotCount) {
  const warning = slotCount > 0
    ? ` Its ${slotCount} slot(s) will be removed from Dashboard, Live, Layout and 3D too.`
    : '';
  return `Delete "${label}"?${warning}`;
}

export function deleteSlotQuestion(name) {
  return `Delete "${name || 'this'}"?`;
}

export function addSlot(doc, catId, label) {
  const slot = { id: newSlotId(), name: `New ${label}`, fixedArgs: {} };
  slotsOf(doc, catId).push(slot);
  return slot;
}

export function emptyCategoryText(heading, addText) {
  return `No ${heading.toLowerCase()} yet - "${addText}" or Auto-generate above.`;
}

export function autoGenerateMessage(reply) {
  const added = Number(reply?.added) || 0;
  if (added > 0) return `Added ${added} slot(s).`;
  return 'Nothing new to add - every instance with a role-tagged on/off/level action already has a default slot.';
}

// What a function editor stores: a macro or a complete action, else nothing.
export function fnValue({ kind, instanceId, actionId, macroId }) {
  if (kind === 'macro') return macroId ? { kind: 'macro', macroId } : undefined;
  if (instanceId && actionId) return { kind: 'action', instanceId, actionId };
  return undefined;
}

export function setSlotField(slot, key, value) {
  if (value === undefined) delete slot[key];
  else slot[key] = value;
}

export const FN_KEYS = ['onFn', 'offFn', 'levelFn'];

// The slot's functions that call actions as [key, function], in the order On, Off, Level (the
// level one is always an action).
function actionFnEntries(slot) {
  return FN_KEYS.map((key) => [key, slot[key]])
    .filter(([, fn]) => fn && typeof fn === 'object' && fn.kind !== 'macro' && fn.instanceId && fn.actionId);
}

export const actionFns = (slot) => actionFnEntries(slot).map(([, fn]) => fn);

// manifestOf(instanceId) gives the instance's manifest or nothing. The parameters a slot may fix:
// all but the live value, which for the Level function is the key its action takes the level
// under, and for On and Off a parameter named "level".
export function actionParams(manifestOf, instanceId, actionId, fnKey) {
  const action = (manifestOf(instanceId)?.actions ?? []).find((a) => a && a.id === actionId);
  const live = fnKey === 'levelFn' ? levelParamKey(action) : 'level';
  return (Array.isArray(action?.params) ? action.params : []).filter((p) => p && p.key !== live);
}

// The parameters the slot fixes: every parameter but the live one of its action functions.
export function fixedKeys(slot, manifestOf) {
  const keys = [];
  for (const [fnKey, fn] of actionFnEntries(slot)) {
    for (const param of actionParams(manifestOf, fn.instanceId, fn.actionId, fnKey)) {
      if (!keys.includes(param.key)) keys.push(param.key);
    }
  }
  return keys;
}

// A single fixed parameter is also the key the slot's states are read under. Gives whether the
// suffix field stays visible (it is hidden when the suffix follows the parameter).
export function followFixedKey(slot, manifestOf) {
  const keys = fixedKeys(slot, manifestOf);
  if (keys.length !== 1) return true;
  const value = slot.fixedArgs?.[keys[0]];
  if (value !== undefined && value !== '') slot.stateSuffix = recordText(value);
  return false;
}

function filledObject(value) {
  return value && typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length > 0;
}

// Named choices for the parameter fields: the first action instance (On, Off, Level) whose
// configuration fills exactly one of its manifest's "keyvalue" settings gives that setting's
// entries as [raw key, name] pairs; otherwise the fields stay free text (nothing).
export function namedChoices(slot, manifestOf, configOf) {
  for (const fn of actionFns(slot)) {
    const settings = manifestOf(fn.instanceId)?.settings;
    const stored = configOf(fn.instanceId)?.settings ?? {};
    const filled = (Array.isArray(settings) ? settings : [])
      .filter((s) => s && s.type === 'keyvalue' && filledObject(stored[s.key]));
    if (filled.length === 1) return Object.entries(stored[filled[0].key]).map(([key, name]) => [key, recordText(name)]);
  }
  return undefined;
}

export function setFixedArg(slot, key, value) {
  if (!slot.fixedArgs || typeof slot.fixedArgs !== 'object' || Array.isArray(slot.fixedArgs)) slot.fixedArgs = {};
  if (value === '' || value === undefined) delete slot.fixedArgs[key];
  else slot.fixedArgs[key] = value;
}
