// What the Layout tab shows of a widget (its icon and name) and what its palette offers (the chips
// and the widget each one makes), apart from the page so they can be checked without one.
// `lookup` is { doc, cameras, macros, instanceIds, pages, currentId }.
import { bindingSlot, effectiveCategoryIcon, effectiveCategoryLabel, effectiveCategoryOrder, UNKNOWN_CATEGORY_ICON } from '../roles.js';
import { recordText } from './record-text.js';
import { shortRandomId } from '../layout-model.js';

export const TYPE_ICON = {
  camera: '📷', macro: '▶️', pageLink: '🔗', appUrl: '🌐', webObject: '🖼️', label: '📝', varDisplay: '📊',
};
const UNKNOWN_TYPE_ICON = '❔';

const textOr = (value, fallback) => (typeof value === 'string' ? value : fallback);
const records = (value) => (Array.isArray(value) ? value.filter((r) => r && typeof r === 'object') : []);
const ownOr = (map, key, fallback) => (Object.hasOwn(map, key) ? map[key] : fallback);

export function widgetIcon(widget, doc) {
  if (widget?.type === 'slot') return ownOr(effectiveCategoryIcon(doc?.customCategories), widget.cat, UNKNOWN_CATEGORY_ICON);
  return ownOr(TYPE_ICON, widget?.type, UNKNOWN_TYPE_ICON);
}

export function widgetName(widget, lookup) {
  switch (widget?.type) {
    case 'slot': {
      const slot = bindingSlot(lookup.doc, { cat: widget.cat, id: widget.slotId });
      return slot ? recordText(slot.name) : '(missing binding)';
    }
    case 'camera': {
      const camera = records(lookup.cameras).find((c) => c.id === widget.cameraId);
      return camera ? recordText(camera.name) : '(missing camera)';
    }
    case 'macro': {
      const macro = records(lookup.macros).find((m) => m.id === widget.macroId);
      return macro ? recordText(macro.name) : '(missing macro)';
    }
    case 'pageLink': case 'appUrl': case 'webObject': return textOr(widget.label, 'Link');
    case 'label': return textOr(widget.text, '') || '(empty label)';
    case 'varDisplay': return textOr(widget.label, 'Value');
    default: return recordText(widget?.type);
  }
}

// Palette groups in their order: one per category with slots, then Cameras, Macros and Other. A chip
// is { icon, label, type, w, h, fields() } where fields() gives the new widget's own keys, or
// { refused: message } when the widget can't be made yet.
export function paletteGroups(lookup) {
  const { doc } = lookup;
  const icons = effectiveCategoryIcon(doc.customCategories);
  const labels = effectiveCategoryLabel(doc.customCategories);
  const groups = [];
  for (const cat of effectiveCategoryOrder(doc.customCategories)) {
    const slots = records(Object.hasOwn(doc, cat) ? doc[cat] : null);
    if (!slots.length) continue;
    groups.push({
      label: recordText(ownOr(labels, cat, cat)),
      chips: slots.map((slot) => ({
        icon: recordText(ownOr(icons, cat, UNKNOWN_CATEGORY_ICON)), label: recordText(slot.name), type: 'slot', w: 2, h: 2,
        fields: () => ({ cat, slotId: slot.id }),
      })),
    });
  }
  groups.push({
    label: 'Cameras',
    chips: records(lookup.cameras).map((camera) => ({
      icon: '📷', label: recordText(camera.name), type: 'camera', w: 3, h: 3, fields: () => ({ cameraId: camera.id }),
    })),
  });
  groups.push({
    label: 'Macros',
    chips: records(lookup.macros).map((macro) => ({
      icon: '▶️', label: recordText(macro.name), type: 'macro', w: 2, h: 1, fields: () => ({ macroId: macro.id }),
    })),
  });
  const otherPage = () => records(lookup.pages).find((p) => p.id !== lookup.currentId);
  groups.push({
    label: 'Other',
    chips: [
      {
        icon: '🔗', label: 'Page Link', type: 'pageLink', w: 2, h: 1,
        fields: () => {
          const target = otherPage();
          if (!target) return { refused: 'Add another page first - a Page Link needs a page to point to.' };
          return { label: recordText(target.name), targetPageId: target.id };
        },
      },
      { icon: '🌐', label: 'App URL', type: 'appUrl', w: 2, h: 1, fields: () => ({ label: 'Link', url: 'https://' }) },
      { icon: '🖼️', label: 'Web Object', type: 'webObject', w: 3, h: 3, fields: () => ({ label: 'Web Object', url: 'https://' }) },
      { icon: '📝', label: 'Label', type: 'label', w: 2, h: 1, fields: () => ({ text: 'Label' }) },
      {
        icon: '📊', label: 'Variable Display', type: 'varDisplay', w: 2, h: 1,
        fields: () => {
          const [first] = lookup.instanceIds;
          if (first === undefined) return { refused: 'Add a driver instance first.' };
          return { label: 'Value', instanceId: first, stateId: '' };
        },
      },
    ],
  });
  return groups;
}

// The widget a chip makes at a place, or { refused } when it can't be made.
export function newWidget(chip, x, y) {
  const fields = chip.fields();
  if (fields.refused) return fields;
  return { id: shortRandomId(), type: chip.type, x, y, w: chip.w, h: chip.h, locked: false, ...fields };
}

// Chips whose label holds the search text, case aside; an empty search keeps every chip.
export function chipMatches(chip, search) {
  const wanted = search.trim().toLowerCase();
  return !wanted || chip.label.toLowerCase().includes(wanted);
}
