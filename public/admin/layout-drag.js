// Dragging for the Layout tab with pointer events, so mouse and touch behave alike (the browser's
// own drag-and-drop has no touch support). A press becomes a drag once the pointer has moved
// DRAG_THRESHOLD_PX from where it went down; a release before that is a tap.
import { el } from './dom.js';

export const DRAG_THRESHOLD_PX = 6;

// Starts watching a press. `ghost` gives { icon, name } for the floating label; onDrop(release)
// ends a drag, onTap(release) a press that never moved far enough.
export function watchPress(press, { ghost, onDrop, onTap }) {
  if (press.button !== 0) return;
  const startX = press.clientX;
  const startY = press.clientY;
  let floating = null;

  function move(e) {
    if (e.pointerId !== press.pointerId) return;
    if (!floating && Math.hypot(e.clientX - startX, e.clientY - startY) >= DRAG_THRESHOLD_PX) {
      const { icon, name } = ghost();
      floating = el('div', { class: 'lt-ghost' }, el('span', {}, icon), el('span', {}, name));
      document.body.append(floating);
    }
    if (floating) {
      e.preventDefault();
      floating.style.left = `${e.clientX + 8}px`;
      floating.style.top = `${e.clientY + 8}px`;
    }
  }
  function end(e) {
    if (e.pointerId !== press.pointerId) return;
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', end);
    window.removeEventListener('pointercancel', end);
    const dragged = floating !== null;
    floating?.remove();
    if (e.type === 'pointercancel') return;
    if (dragged) onDrop(e);
    else onTap?.(e);
  }
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', end);
  window.addEventListener('pointercancel', end);
}

// Whether a release happened over an element.
export function isOver(node, e) {
  const r = node.getBoundingClientRect();
  return e.clientX >= r.left && e.clientX < r.right && e.clientY >= r.top && e.clientY < r.bottom;
}
