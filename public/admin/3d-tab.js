// 3D tab: the scenes of the bindings document ("glbs"), their uploaded models, and the editor of
// which mesh stands for which dashboard slot and how it moves. Outside edit mode a click on a bound
// mesh switches its device, as on the live page.
import { getBindings, saveBindings, uploadGlb, fileToBase64, callAction, runMacro } from '../api.js';
import { vornUrl } from '../base.js';
import { bindingSlot, callFn, createGlbProgressHandler, resolveMeshOnLevel } from '../roles.js';
import { create3DViewer } from '../viewer3d.js';
import { drawingArea, setHint } from '../viewer3d-chrome.js';
import { alertIfError, el } from './dom.js';
import { orderedSaver } from './ordered-saver.js';
import {
  addScene, currentScene, cutName, deleteQuestion, deleteScene, hintText, scenesOf, setMeshBinding,
  statusText, DEFAULT_SCENE_NAME,
} from './3d-scenes.js';
import { openBindingPanel } from './3d-binding-panel.js';

const WRAP_ID = 'admin3dWrap';
const START_RETRY_MS = [1500, 3000, 4500];  // the library may still be on its way: four tries in all

const saver = orderedSaver((doc) => saveBindings(doc).then(alertIfError));

const statesOf = (page) => Object.fromEntries([...page.instances].map(([id, inst]) => [id, inst?.state ?? {}]));

export function mount(panel, page) {
  let doc = null;
  let sceneId = null;
  let editing = false;
  let started = null;   // the promise of the viewer's start, once asked for
  let loadedUrl = null;

  const scene = () => (doc ? currentScene(doc, sceneId) : null);
  const viewer = create3DViewer({
    wrapId: WRAP_ID,
    editable: () => editing,
    onEditClick: editMesh,
    onDeviceClick: toggleDevice,
    getMeshBindings: () => scene()?.meshBindings ?? {},
    resolveOnLevel: (binding) => resolveMeshOnLevel(doc, statesOf(page), binding),
    onLoadProgress: createGlbProgressHandler(`${WRAP_ID}-progress`, `${WRAP_ID}-progress-bar`),
  });
  page.viewer3d = viewer;  // for the browser console

  const picker = el('select', { class: 'v3d-scene-picker', onchange: () => { sceneId = picker.value; showScene(); } });
  const fileInput = el('input', { type: 'file', accept: '.glb', class: 'v3d-file' });
  const editButton = el('button', { type: 'button', class: 'v3d-edit', onclick: toggleEdit }, 'Edit Bindings: Off');
  const status = el('p', { class: 'muted v3d-status' });
  const area = drawingArea(WRAP_ID);
  area.wrap.style.height = '70vh';
  panel.append(
    el('div', { class: 'card' },
      el('div', { class: 'form-row' },
        picker,
        el('button', { type: 'button', onclick: addSceneClick }, '+ Add Scene'),
        el('button', { type: 'button', onclick: renameClick }, 'Rename'),
        el('button', { type: 'button', class: 'danger', onclick: deleteClick }, 'Delete Scene'),
        fileInput,
        el('button', { type: 'button', onclick: uploadClick }, 'Upload GLB'),
        editButton),
      status,
      area.wrap));

  const save = () => saver.save(doc);

  function drawPicker() {
    picker.replaceChildren(...scenesOf(doc).map((s) => el('option', { value: s.id }, String(s.name ?? ''))));
    picker.value = scene()?.id ?? '';
  }

  function drawTexts() {
    status.textContent = statusText(scene(), editing);
    setHint(area.hint, hintText(scene()));
  }

  // Loads the current scene's model when it differs from the one shown; else just updates.
  function showScene() {
    const current = scene();
    sceneId = current?.id ?? null;
    drawPicker();
    drawTexts();
    const url = current?.url ? vornUrl(current.url) : null;
    if (url && url !== loadedUrl) {
      loadedUrl = url;
      started?.then((ok) => ok && viewer.loadGLB(url));
    } else {
      viewer.updateVisuals();
    }
  }

  function startViewer() {
    started ??= (async () => {
      for (let attempt = 0; ; attempt++) {
        try {
          if (await viewer.init()) return true;
        } catch (err) {
          console.error('3D viewer failed to start:', err);
        }
        if (attempt >= START_RETRY_MS.length) return false;
        await new Promise((resolve) => setTimeout(resolve, START_RETRY_MS[attempt]));
      }
    })();
    return started;
  }

  async function open() {
    await saver.saved();
    let answer;
    try {
      answer = await getBindings();
    } catch (err) {
      status.textContent = `Could not load the bindings: ${err.message}`;
      return;
    }
    doc = answer && typeof answer === 'object' && !Array.isArray(answer) && !answer.error ? answer : {};
    page.caches.bindings = doc;
    if (!scenesOf(doc).length) {
      addScene(doc, DEFAULT_SCENE_NAME);
      save();
    }
    startViewer();
    showScene();
  }

  function addSceneClick() {
    if (!doc) return;
    const name = prompt('Scene name:', `Scene ${scenesOf(doc).length + 1}`);
    if (name == null || !name.trim()) return;
    sceneId = addScene(doc, name).id;
    save();
    showScene();
  }

  function renameClick() {
    const current = scene();
    if (!current) return;
    const name = prompt('Scene name:', current.name ?? '');
    if (name == null || !name.trim()) return;
    current.name = cutName(name);
    save();
    drawPicker();
  }

  function deleteClick() {
    const current = scene();
    if (!current || !confirm(deleteQuestion(current))) return;
    sceneId = deleteScene(doc, current.id).id;
    save();
    showScene();
  }

  async function uploadClick() {
    const current = scene();
    if (!current) return alert('Add a scene first');
    const file = fileInput.files?.[0];
    if (!file) return alert('Pick a .glb file first');
    let answer;
    try {
      answer = await uploadGlb(file.name, await fileToBase64(file));
    } catch (err) {
      return alert(`Upload failed: ${err.message}`);
    }
    if (alertIfError(answer)) return;
    if (typeof answer?.url !== 'string') return alert('Upload failed');
    current.url = answer.url;
    fileInput.value = '';
    save();
    loadedUrl = null;
    showScene();
  }

  function toggleEdit() {
    editing = !editing;
    editButton.textContent = `Edit Bindings: ${editing ? 'On' : 'Off'}`;
    drawTexts();
  }

  function editMesh(meshName, pageX, pageY) {
    const current = scene();
    if (!current || !meshName) return;  // a mesh without a name can't be looked up again
    const existing = Object.hasOwn(current.meshBindings, meshName) ? current.meshBindings[meshName] : null;
    openBindingPanel({
      doc, meshName, current: existing, pageX, pageY,
      onDone: (binding) => {
        setMeshBinding(current, meshName, binding);
        save();
        viewer.updateVisuals();
        drawTexts();
      },
    });
  }

  async function toggleDevice(binding) {
    const slot = bindingSlot(doc, binding);
    if (!slot) return;
    const { on } = resolveMeshOnLevel(doc, statesOf(page), binding);
    try {
      alertIfError(await callFn(on ? slot.offFn : slot.onFn, slot, callAction, runMacro));
    } catch (err) {
      console.error('3D toggle failed:', err);
    }
    viewer.updateVisuals();
    page.scheduleRefresh();
  }

  return {
    open,
    refreshed: () => viewer.updateVisuals(),
  };
}
