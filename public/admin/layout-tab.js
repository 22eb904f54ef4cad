// Layout tab: builds the custom pages of "layout.html" by dragging widgets onto a 12-column grid.
// The pages live in the bindings document's "pages"; the tab edits the page's copy of the document
// and saves it whole after every change, with one undo step (a snapshot of all pages) before each.
import { getBindings, listCameras, listMacros, saveBindings, uploadImage, fileToBase64 } from '../api.js';
import { resolveMeshOnLevel } from '../roles.js';
import { alertIfError, clear, el, option } from './dom.js';
import { card } from './cards.js';
import { orderedSaver } from './ordered-saver.js';
import { recordText } from './record-text.js';
import { cutText } from './cut-text.js';
import { createCanvas } from './layout-canvas.js';
import { createPalette } from './layout-palette.js';
import { createWidgetEditor } from './layout-widget-editor.js';
import { isOver } from './layout-drag.js';
import { newWidget } from './layout-names.js';
import { cellAt, choosePage, dropPosition, shortRandomId } from '../layout-model.js';

const PAGE_NAME_LIMIT = 60;
const TOAST_MS = 2200;

// Every save of the document, across openings of the tab, goes out in order.
const saver = orderedSaver((doc) => saveBindings(doc).then(alertIfError));

const records = (value) => (Array.isArray(value) ? value.filter((r) => r && typeof r === 'object') : []);

export function mount(panel, page) {
  let previewOn = false;
  let undoSnapshot = null;

  const tab = {
    page,
    doc: { pages: [] },
    cameras: [],
    macros: [],
    currentId: undefined,
    selectedId: null,
    pages: () => records(tab.doc.pages),
    current: () => tab.pages().find((p) => p.id === tab.currentId),
    selected: () => records(tab.current()?.widgets).find((w) => w.id === tab.selectedId),
    scene: () => {
      const background = tab.current()?.background;
      return background?.type === '3d' ? records(tab.doc.glbs).find((g) => g.id === background.glbId) : undefined;
    },
    lookup: () => ({
      doc: tab.doc, cameras: tab.cameras, macros: tab.macros, instanceIds: page.order, pages: tab.pages(), currentId: tab.currentId,
    }),
    resolveOnLevel: (binding) => {
      const states = Object.fromEntries(page.order.map((id) => [id, page.instances.get(id)?.state ?? {}]));
      return resolveMeshOnLevel(tab.doc, states, binding);
    },
    // One edit: undo snapshot, the change, save, redraw.
    change(edit) {
      undoSnapshot = JSON.stringify(tab.doc.pages);
      edit();
      saver.save(tab.doc);
      draw();
    },
    select(id) {
      tab.selectedId = id;
      draw();
    },
    redraw: () => draw(),
  };

  const canvas = createCanvas(tab);
  const editor = createWidgetEditor(tab);
  const palette = createPalette(tab, dropChip);
  const pagePicker = el('select', { class: 'lt-page-picker' });
  const scenePicker = el('select', { class: 'lt-scene-picker' });
  const imageFile = el('input', { type: 'file', accept: 'image/*', class: 'lt-image-file' });
  const undoButton = el('button', { type: 'button', class: 'secondary', onclick: undo }, 'Undo');
  const previewButton = el('button', { type: 'button', class: 'secondary lt-preview-button', onclick: togglePreview });
  const previewFrame = el('iframe', { class: 'lt-preview', title: 'Layout preview', hidden: true });
  const toast = el('div', { class: 'lt-toast', hidden: true });
  let toastTimer = null;

  pagePicker.addEventListener('change', () => {
    tab.currentId = pagePicker.value;
    tab.selectedId = null;
    draw();
  });
  scenePicker.addEventListener('change', () => tab.change(() => {
    tab.current().background = scenePicker.value ? { type: '3d', glbId: scenePicker.value } : null;
  }));

  function showToast(text) {
    toast.textContent = text;
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { toast.hidden = true; }, TOAST_MS);
  }

  function dropChip(chip, release) {
    if (!isOver(canvas.node, release) || !tab.current()) return;
    if (canvas.is3D()) {
      if (chip.type === 'slot') bindMesh(chip, release);
      return;
    }
    const { x, y } = dropPosition(cellAt(release.clientX, release.clientY, canvas.node.getBoundingClientRect()), chip.w);
    const widget = newWidget(chip, x, y);
    if (widget.refused) {
      alert(widget.refused);
      return;
    }
    tab.change(() => {
      const current = tab.current();
      current.widgets = [...records(current.widgets), widget];
      tab.selectedId = widget.id;
    });
  }

  function bindMesh(chip, release) {
    const scene = tab.scene();
    const mesh = scene ? canvas.pickMesh(release) : null;
    if (!mesh) return;
    const { cat, slotId } = chip.fields();
    tab.change(() => {
      if (!scene.meshBindings || typeof scene.meshBindings !== 'object' || Array.isArray(scene.meshBindings)) scene.meshBindings = {};
      scene.meshBindings[mesh] = { cat, id: slotId, animType: '' };
    });
    canvas.updateViewer();
    showToast(`Bound ${chip.label || 'device'} to "${mesh}"`);
  }

  function movePage(step) {
    const list = tab.doc.pages;
    const at = list.indexOf(tab.current());
    const to = at + step;
    if (at < 0 || to < 0 || to >= list.length) return;
    tab.change(() => { [list[at], list[to]] = [list[to], list[at]]; });
  }

  function addPage() {
    const name = prompt('Page name:', `Page ${tab.pages().length + 1}`);
    if (!name) return;
    const added = { id: shortRandomId(), name: cutText(name, PAGE_NAME_LIMIT), background: null, widgets: [] };
    tab.change(() => {
      tab.doc.pages.push(added);
      tab.currentId = added.id;
      tab.selectedId = null;
    });
  }

  function renamePage() {
    const current = tab.current();
    if (!current) return;
    const name = prompt('Page name:', recordText(current.name));
    if (!name) return;
    tab.change(() => { current.name = cutText(name, PAGE_NAME_LIMIT); });
  }

  function deletePage() {
    const current = tab.current();
    if (!current) return;
    if (tab.pages().length <= 1) {
      alert("Can't delete the only page.");
      return;
    }
    if (!confirm(`Delete page "${recordText(current.name)}"?`)) return;
    tab.change(() => {
      tab.doc.pages = tab.doc.pages.filter((p) => p !== current);
      tab.currentId = tab.pages()[0]?.id;
      tab.selectedId = null;
    });
  }

  async function setBackground() {
    const file = imageFile.files?.[0];
    if (!file) {
      alert('Pick an image file first');
      return;
    }
    const current = tab.current();
    let answer;
    try {
      answer = await uploadImage(file.name, await fileToBase64(file));
    } catch (err) {
      alert(String(err.message ?? err));
      return;
    }
    if (alertIfError(answer) || typeof answer?.url !== 'string' || !current) return;
    imageFile.value = '';
    tab.change(() => { current.background = { url: answer.url }; });
  }

  function undo() {
    if (undoSnapshot === null) return;
    tab.doc.pages = JSON.parse(undoSnapshot);
    undoSnapshot = null;
    if (!tab.current()) tab.currentId = tab.pages()[0]?.id;
    if (!tab.selected()) tab.selectedId = null;
    saver.save(tab.doc);
    draw();
  }

  function previewAddress() {
    return `layout.html?preview=${Date.now()}&page=${encodeURIComponent(recordText(tab.currentId))}`;
  }
  function showPreview() {
    previewButton.textContent = `Preview: ${previewOn ? 'On' : 'Off'}`;
    previewFrame.hidden = !previewOn;
    if (previewOn) previewFrame.src = previewAddress();
    else previewFrame.removeAttribute('src');
  }
  function togglePreview() {
    previewOn = !previewOn;
    showPreview();
  }

  function drawToolbar() {
    clear(pagePicker, tab.pages().map((p) => option(p.id, recordText(p.name), p.id === tab.currentId)));
    pagePicker.value = tab.currentId ?? '';
    const background = tab.current()?.background;
    const sceneId = background?.type === '3d' ? background.glbId : '';
    clear(scenePicker, option('', '3D scene as background…', !sceneId),
      records(tab.doc.glbs).map((g) => option(g.id, recordText(g.name), g.id === sceneId)));
    scenePicker.value = sceneId ?? '';
    undoButton.disabled = undoSnapshot === null;
    previewButton.textContent = `Preview: ${previewOn ? 'On' : 'Off'}`;
  }

  function draw() {
    drawToolbar();
    palette.draw();
    canvas.draw();
    editor.draw();
  }

  panel.append(
    card('🧩 Layout pages', { className: 'lt-toolbar-card' },
      el('div', { class: 'form-row lt-toolbar' },
        pagePicker,
        el('button', { type: 'button', class: 'secondary', title: 'Move page up', onclick: () => movePage(-1) }, '↑'),
        el('button', { type: 'button', class: 'secondary', title: 'Move page down', onclick: () => movePage(1) }, '↓'),
        el('button', { type: 'button', onclick: addPage }, '+ Add Page'),
        el('button', { type: 'button', class: 'secondary', onclick: renamePage }, 'Rename'),
        el('button', { type: 'button', class: 'danger', onclick: deletePage }, 'Delete Page')),
      el('div', { class: 'form-row lt-toolbar' },
        imageFile,
        el('button', { type: 'button', class: 'secondary', onclick: setBackground }, 'Set background'),
        scenePicker,
        el('button', { type: 'button', class: 'secondary', onclick: () => tab.change(() => { tab.current().background = null; }) }, 'Clear background'),
        undoButton,
        previewButton)),
    el('div', { class: 'lt-main' }, palette.node, el('div', { class: 'lt-work' }, canvas.node, editor.node)),
    previewFrame,
    toast);

  async function open() {
    await saver.saved();
    try {
      if (!page.caches.bindings) {
        const doc = await getBindings();
        page.caches.bindings = doc && typeof doc === 'object' && !Array.isArray(doc) && !doc.error ? doc : {};
      }
      const [cameras, macros] = await Promise.all([
        listCameras().catch(() => []),
        listMacros().catch(() => []),
      ]);
      tab.cameras = records(cameras);
      tab.macros = records(macros);
      page.caches.macros = tab.macros;
    } catch (err) {
      console.error('layout load failed', err);
      return;
    }
    tab.doc = page.caches.bindings;
    if (!Array.isArray(tab.doc.pages)) tab.doc.pages = [];
    if (!tab.pages().length) {
      tab.doc.pages.push({ id: shortRandomId(), name: 'Main', background: null, widgets: [] });
      saver.save(tab.doc);
    }
    tab.currentId = choosePage(tab.pages(), tab.currentId);
    tab.selectedId = null;
    undoSnapshot = null;
    draw();
    if (previewOn) showPreview();
  }

  return { open };
}
