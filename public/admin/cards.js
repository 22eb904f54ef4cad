// Collapsible cards: the first child of a card is its head; a click on it (not on a control inside)
// folds the card away, and the choice is remembered per heading.
import { el } from './dom.js';

const STORE_PREFIX = 'vorn_card_collapsed_';

export function cardStoreKey(headingText) {
  return STORE_PREFIX + headingText.trim().toLowerCase().replace(/\s+/g, '_');
}

function storedCollapsed(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function setCollapsed(card, collapsed) {
  card.classList.toggle('collapsed', collapsed);
  card.querySelector(':scope > .card-head .chevron').textContent = collapsed ? '▸' : '▾';
  for (const child of Array.from(card.children).slice(1)) {
    if (collapsed) {
      if (!('foldedDisplay' in child.dataset)) child.dataset.foldedDisplay = child.style.display;
      child.style.display = 'none';
    } else if ('foldedDisplay' in child.dataset) {
      child.style.display = child.dataset.foldedDisplay;
      delete child.dataset.foldedDisplay;
    }
  }
}

// Wires one card once. `collapsedAtFirst` is used while nothing is stored for the heading.
export function wireCard(card, collapsedAtFirst = false) {
  if (card.dataset.wired) return;
  const head = card.firstElementChild;
  if (!head) return;
  const heading = head.matches('h1,h2,h3,h4') ? head : head.querySelector('h1,h2,h3,h4');
  if (!heading) return;
  card.dataset.wired = '1';
  const key = cardStoreKey(heading.textContent);
  head.classList.add('collapsible');
  head.prepend(el('span', { class: 'chevron' }));
  const stored = storedCollapsed(key);
  setCollapsed(card, stored === null ? collapsedAtFirst : stored === '1');
  head.addEventListener('click', (e) => {
    if (e.target.closest('button, input, select, textarea, a')) return;
    const collapsed = !card.classList.contains('collapsed');
    setCollapsed(card, collapsed);
    try {
      localStorage.setItem(key, collapsed ? '1' : '0');
    } catch {
      // storage full or off: the card still folds for this visit
    }
  });
}

// Wires every card under root; a card marked data-collapsed starts folded.
export function wireCards(root) {
  for (const card of root.querySelectorAll('.card')) wireCard(card, card.dataset.collapsed === '1');
}

// A card with a heading row; extra head content (buttons) goes beside the heading.
export function card(title, { collapsed = false, head = [], className = '' } = {}, ...body) {
  const node = el('section', { class: `card ${className}`.trim(), dataset: collapsed ? { collapsed: '1' } : {} },
    el('div', { class: 'card-head' }, el('h2', {}, title), el('span', { class: 'spacer' }), head), ...body);
  return node;
}
