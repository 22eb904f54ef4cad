// The Layout tab's palette: a search field over groups of chips that are dragged onto the canvas.
// Which groups are folded is remembered for the page's life only, by group label.
import { el, clear } from './dom.js';
import { watchPress } from './layout-drag.js';
import { chipMatches, paletteGroups } from './layout-names.js';

const foldedGroups = new Set();

// onChipDrop(chip, release) is called when a chip is dragged and let go anywhere.
export function createPalette(tab, onChipDrop) {
  const search = el('input', { type: 'search', class: 'lt-search', placeholder: 'Search widgets…', autocomplete: 'off' });
  const groupsNode = el('div', { class: 'lt-groups' });
  const node = el('aside', { class: 'card lt-palette' }, search, groupsNode);
  search.addEventListener('input', () => draw());

  function chipNode(chip) {
    const chipEl = el('div', { class: 'lt-chip', dataset: { type: chip.type } }, el('span', {}, chip.icon), el('span', {}, chip.label));
    chipEl.addEventListener('pointerdown', (press) => {
      press.preventDefault();
      watchPress(press, { ghost: () => ({ icon: chip.icon, name: chip.label }), onDrop: (release) => onChipDrop(chip, release) });
    });
    return chipEl;
  }

  function draw() {
    const searching = search.value.trim() !== '';
    const groups = paletteGroups(tab.lookup()).map((group) => {
      const chips = group.chips.filter((chip) => chipMatches(chip, search.value));
      if (searching && !chips.length) return null;
      const open = searching || !foldedGroups.has(group.label);
      const head = el('div', { class: 'lt-group-head', role: 'button', tabindex: 0 },
        el('span', { class: 'chevron' }, open ? '▾' : '▸'), el('span', {}, group.label));
      const toggle = () => {
        if (searching) return;
        if (foldedGroups.has(group.label)) foldedGroups.delete(group.label);
        else foldedGroups.add(group.label);
        draw();
      };
      head.addEventListener('click', toggle);
      head.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); toggle(); } });
      return el('div', { class: `lt-group${open ? ' open' : ''}`, dataset: { group: group.label } },
        head, open ? el('div', { class: 'lt-chips' }, chips.length ? chips.map(chipNode) : el('p', { class: 'muted' }, 'None yet.')) : null);
    });
    clear(groupsNode, groups);
  }

  return { node, draw };
}
