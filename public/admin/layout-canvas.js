// The Layout tab's canvas: a schematic of the current page (boxes on the 12-column grid over the
// page's picture) where boxes are moved, resized and selected; or, for a page over a 3D scene, the
// tab's own 3D viewer, on which slot chips are dropped to bind meshes.
import { vornUrl } from '../base.js';
import { el } from './dom.js';
import { recordText } from './record-text.js';
import { watchPress, isOver } from './layout-drag.js';
import { widgetIcon, widgetName } from './layout-names.js';
import {
  canvasRows, cellAt, dropPosition, notSavedReason, placedCells, resizedSize, ROW_PX, GRID_COLUMNS, stackOrder,
} from '../layout-model.js';

const VIEWER_WRAP_ID = 'layoutTab3dWrap';

// `tab` is the Layout tab's shared state (see layout-tab.js).
export function createCanvas(tab) {
  const node = el('div', { class: 'lt-canvas' });
  const viewerWrap = el('div', { class: 'lt-3d', id: VIEWER_WRAP_ID });
  const viewerNote = el('p', { class: 'muted lt-3d-note' });
  let viewer = null;        // made once, moved in and out of the canvas, never rebuilt
  let viewerStart = null;   // the promise of its start
  let loadedUrl = null;
  let pendingPick = null;   // a slot drop waiting for the viewer's picking

  const lookup = () => tab.lookup();

  function start3D() {
    if (!viewerStart) {
      viewerStart = (async () => {
        const { create3DViewer } = await import('../viewer3d.js');
        const made = create3DViewer({
          wrapId: VIEWER_WRAP_ID,
          // Only a dropped slot chip picks; plain clicks on this viewer do nothing.
          editable: () => pendingPick !== null,
          onEditClick: (meshName) => pendingPick?.(meshName),
          onDeviceClick: () => {},
          getMeshBindings: () => tab.scene()?.meshBindings ?? {},
          resolveOnLevel: (binding) => tab.resolveOnLevel(binding),
        });
        await made.init();
        viewer = made;
        return made;
      })().catch((err) => {
        console.error('layout 3D viewer failed to start', err);
        viewerNote.textContent = 'The 3D viewer could not be loaded.';
        viewerStart = null;
        return null;
      });
    }
    return viewerStart;
  }

  async function show3D() {
    node.replaceChildren(viewerWrap, viewerNote);
    node.classList.add('lt-canvas-3d');
    node.style.removeProperty('--lt-picture');
    const scene = tab.scene();
    viewerNote.textContent = scene?.url ? '' : 'This 3D scene has no model yet - upload one on the 3D tab.';
    const made = await start3D();
    if (!made || !scene?.url) return;
    const url = vornUrl(scene.url);
    if (url !== loadedUrl) {
      loadedUrl = url;
      await made.loadGLB(url);
    } else {
      made.updateVisuals();
    }
  }

  // The mesh under a point of the viewer, as its own picking sees a click there; nothing when the
  // point hits no mesh or there is no viewer.
  function pickMesh(e) {
    const surface = viewerWrap.querySelector('canvas');
    if (!viewer || !surface) return null;
    let picked = null;
    pendingPick = (name) => { picked = name; };
    try {
      surface.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: e.clientX, clientY: e.clientY }));
    } finally {
      pendingPick = null;
    }
    return picked;
  }

  function box(widget) {
    const cells = placedCells(widget);
    const selected = tab.selectedId === widget.id;
    const locked = widget.locked === true;
    const name = widgetName(widget, lookup());
    const icon = widgetIcon(widget, tab.doc);
    const handle = locked ? null : el('span', { class: 'lt-resize', title: 'Resize' }, '↘');
    const unsaved = notSavedReason(widget);
    const b = el('div', {
      class: `lt-box${locked ? ' locked' : ''}${selected ? ' selected' : ''}${unsaved ? ' unsaved' : ''}`,
      dataset: { widget: recordText(widget.id) },
      title: unsaved,
    },
    el('div', { class: 'lt-box-type' }, `${recordText(widget.type)}${locked ? ' 🔒' : ''}`),
    unsaved ? el('div', { class: 'lt-unsaved-mark' }, 'not saved yet') : null,
    el('div', { class: 'lt-box-name' }, `${icon} ${name}`), handle);
    b.style.gridColumn = `${cells.x + 1} / span ${cells.w}`;
    b.style.gridRow = `${cells.y + 1} / span ${cells.h}`;
    const z = stackOrder(widget);
    if (z !== undefined) b.style.zIndex = String(Math.round(z));

    if (locked) {
      b.addEventListener('click', () => tab.select(widget.id));
      return b;
    }
    b.addEventListener('pointerdown', (press) => {
      if (press.target === handle) return;
      press.preventDefault();
      watchPress(press, {
        ghost: () => ({ icon, name }),
        onTap: () => tab.select(widget.id),
        onDrop: (release) => {
          if (!isOver(node, release)) return;
          const { x, y } = dropPosition(cellAt(release.clientX, release.clientY, node.getBoundingClientRect()), cells.w);
          if (x === cells.x && y === cells.y) return;
          tab.change(() => { widget.x = x; widget.y = y; });
        },
      });
    });
    handle.addEventListener('pointerdown', (press) => {
      if (press.button !== 0) return;
      press.preventDefault();
      press.stopPropagation();
      handle.setPointerCapture(press.pointerId);
      const columnWidth = node.getBoundingClientRect().width / GRID_COLUMNS;
      let size = { w: cells.w, h: cells.h };
      const move = (e) => {
        size = resizedSize(cells, e.clientX - press.clientX, e.clientY - press.clientY, columnWidth);
        b.style.gridColumn = `${cells.x + 1} / span ${size.w}`;
        b.style.gridRow = `${cells.y + 1} / span ${size.h}`;
      };
      const end = (e) => {
        handle.removeEventListener('pointermove', move);
        handle.removeEventListener('pointerup', end);
        handle.removeEventListener('pointercancel', end);
        if (e.type === 'pointercancel') {
          tab.redraw();
          return;
        }
        if (size.w !== cells.w || size.h !== cells.h) tab.change(() => { widget.w = size.w; widget.h = size.h; });
      };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', end);
      handle.addEventListener('pointercancel', end);
    });
    return b;
  }

  function showFlat(page) {
    node.classList.remove('lt-canvas-3d');
    const background = page.background;
    if (background && typeof background.url === 'string' && background.url) {
      // A quoted CSS string: whatever the stored text holds stays inside url().
      node.style.setProperty('--lt-picture', `url(${JSON.stringify(vornUrl(background.url))})`);
    } else {
      node.style.removeProperty('--lt-picture');
    }
    const widgets = Array.isArray(page.widgets) ? page.widgets.filter((w) => w && typeof w === 'object') : [];
    node.style.minHeight = `${canvasRows(widgets) * ROW_PX}px`;
    node.replaceChildren(...widgets.map(box));
  }

  return {
    node,
    draw() {
      const page = tab.current();
      if (!page) {
        node.replaceChildren();
        return;
      }
      if (page.background?.type === '3d') show3D().catch((err) => console.error('layout 3D scene failed to load', err));
      else showFlat(page);
    },
    is3D: () => tab.current()?.background?.type === '3d',
    pickMesh,
    updateViewer: () => viewer?.updateVisuals(),
  };
}
