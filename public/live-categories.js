// Which slots the live page shows, in which order, and which categories the sidebar offers.
// Pure: reads the bindings document only.
import { effectiveCategoryOrder } from './roles.js';

const slotsOf = (bindings, category) => {
  const list = bindings?.[category];
  return Array.isArray(list) ? list.filter((s) => s != null && typeof s === 'object') : [];
};

export const categoryIds = (bindings) => [...new Set(effectiveCategoryOrder(bindings?.customCategories))];

// A slot that can neither switch nor dim has no card.
export const hasFunction = (slot) => Boolean(slot.onFn || slot.offFn || slot.levelFn);

// Every shown slot in category order, each with a key that stays the same while the slot lives.
// Slot ids are not unique across categories (or even within one), so the key holds both and
// counts repeats.
export function shownSlots(bindings) {
  const shown = [];
  const seen = new Map();
  for (const category of categoryIds(bindings)) {
    for (const slot of slotsOf(bindings, category)) {
      if (!hasFunction(slot)) continue;
      const base = `${category}\u0000${String(slot.id ?? '')}`;
      const n = seen.get(base) ?? 0;
      seen.set(base, n + 1);
      shown.push({ key: n ? `${base}\u0000${n}` : base, category, slot });
    }
  }
  return shown;
}

// The sidebar's categories: those with at least one slot, in effective order.
export const sidebarCategories = (bindings) => categoryIds(bindings).filter((c) => slotsOf(bindings, c).length > 0);

// Every slot of every category, for voice commands.
export const allSlots = (bindings) => categoryIds(bindings).flatMap((c) => slotsOf(bindings, c));
