// The live page's 3D panel: the household's scenes with a model, a row of scene buttons when there
// are several, and a read-only viewer whose bound meshes switch their devices when tapped.
//
// create3DPanel({ sceneRowId, getBindingsData, getStatesByInstance, dispatchToggle }) answers
// { show, refresh, hasScenes }. The viewer draws into the element with id "canvas3dWrap"; the
// panel adds its own loading bar and takes the row element (by sceneRowId) for the scene buttons.
import { vornUrl } from './base.js';
import { createGlbProgressHandler, resolveMeshOnLevel } from './roles.js';
import { create3DViewer } from './viewer3d.js';
import { addProgressBar } from './viewer3d-chrome.js';

const WRAP_ID = 'canvas3dWrap';
const objectOr = (value, fallback) => (value && typeof value === 'object' && !Array.isArray(value) ? value : fallback);

export function create3DPanel({ sceneRowId, getBindingsData, getStatesByInstance, dispatchToggle } = {}) {
  let viewer = null;
  let starting = null;   // the viewer's start, once asked for
  let currentId = null;
  let shownId = null;    // the scene whose model the viewer holds (or is loading)
  let shownUrl = null;

  const bindings = () => objectOr(getBindingsData?.(), {});
  const scenesWithModel = () => (Array.isArray(bindings().glbs) ? bindings().glbs : [])
    .filter((s) => s && typeof s === 'object' && typeof s.url === 'string' && s.url);
  const current = () => scenesWithModel().find((s) => s.id === currentId) ?? null;

  function drawSceneRow() {
    const row = sceneRowId ? document.getElementById(sceneRowId) : null;
    if (!row) return;
    const scenes = scenesWithModel();
    row.classList.add('v3d-scene-row');
    row.style.display = scenes.length < 2 ? 'none' : '';  // a class's display would beat [hidden]
    row.replaceChildren(...(scenes.length < 2 ? [] : scenes.map((scene) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = `v3d-scene${scene.id === currentId ? ' active' : ''}`;
      button.textContent = String(scene.name ?? '');
      button.addEventListener('click', () => {
        currentId = scene.id;
        show();
      });
      return button;
    })));
  }

  function makeViewer() {
    const wrap = document.getElementById(WRAP_ID);
    const bar = wrap ? addProgressBar(wrap) : null;
    viewer = create3DViewer({
      wrapId: WRAP_ID,
      editable: () => false,
      onDeviceClick: (binding) => dispatchToggle?.(binding),
      getMeshBindings: () => objectOr(current()?.meshBindings, {}),
      resolveOnLevel: (binding) => resolveMeshOnLevel(bindings(), objectOr(getStatesByInstance?.(), {}), binding),
      onLoadProgress: bar ? createGlbProgressHandler(bar.trackId, bar.barId) : undefined,
    });
    starting = viewer.init().catch((err) => {
      console.error('3D viewer failed to start:', err);
      starting = null;  // the next show tries again
      return false;
    });
  }

  function show() {
    const scenes = scenesWithModel();
    if (!scenes.length) return false;
    if (!current()) currentId = scenes[0].id;
    const scene = current();
    drawSceneRow();
    if (!starting) {
      shownId = null;
      makeViewer();
    }
    const url = vornUrl(scene.url);
    if (scene.id !== shownId || url !== shownUrl) {
      shownId = scene.id;
      shownUrl = url;
      starting.then((ok) => {
        if (ok) viewer.loadGLB(url);
        else shownId = null;
      });
    } else {
      viewer.updateVisuals();
    }
    return true;
  }

  function refresh() {
    if (viewer && starting) viewer.updateVisuals();
  }

  return { show, refresh, hasScenes: () => scenesWithModel().length > 0 };
}
