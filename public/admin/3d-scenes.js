// The 3D tab's document edits and texts: the scenes of the bindings document's "glbs" list and the
// mesh bindings of one scene. No DOM here.
import { AXIS_ANIM_TYPES } from '../roles.js';
import { cutText } from './cut-text.js';

export const SCENE_NAME_LIMIT = 60;
export const DEFAULT_SCENE_NAME = 'Main Scene';

export const cutName = (name) => cutText(name, SCENE_NAME_LIMIT);

export function shortRandomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(4));
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// The document's scene list, made an array of objects in place when it is anything else.
export function scenesOf(doc) {
  if (!Array.isArray(doc.glbs)) doc.glbs = [];
  doc.glbs = doc.glbs.filter((s) => s && typeof s === 'object' && !Array.isArray(s));
  for (const scene of doc.glbs) {
    if (!scene.meshBindings || typeof scene.meshBindings !== 'object' || Array.isArray(scene.meshBindings)) scene.meshBindings = {};
  }
  return doc.glbs;
}

export function addScene(doc, name) {
  const scene = { id: shortRandomId(), name: cutName(name), url: null, meshBindings: {} };
  scenesOf(doc).push(scene);
  return scene;
}

// Removes a scene; the last one gone leaves a fresh empty "Main Scene". Answers the scene to show.
export function deleteScene(doc, id) {
  doc.glbs = scenesOf(doc).filter((s) => s.id !== id);
  if (!doc.glbs.length) addScene(doc, DEFAULT_SCENE_NAME);
  return doc.glbs[0];
}

// The scene kept current while it exists, else the first (or null with none).
export function currentScene(doc, id) {
  const scenes = scenesOf(doc);
  return scenes.find((s) => s.id === id) ?? scenes[0] ?? null;
}

export const boundCount = (scene) => Object.keys(scene?.meshBindings ?? {}).length;

export function statusText(scene, editing) {
  if (!scene) return 'No scenes yet - "+ Add Scene" to create one.';
  const n = boundCount(scene);
  if (editing) return `Edit mode: click a mesh in the model to bind it to a device and animation (${n} bound).`;
  return `Click a bound mesh to toggle its device (${n} bound). Turn on Edit Bindings to rebind meshes.`;
}

// The text over the drawing area, or '' when a model is shown.
export function hintText(scene) {
  if (!scene) return 'Add a scene and upload a .glb to get started';
  if (!scene.url) return 'Upload a .glb for this scene to get started';
  return '';
}

export const deleteQuestion = (scene) =>
  `Delete scene "${scene.name}"? This only removes its bindings, not the uploaded .glb file.`;

// The binding the edit panel's choices make, or null when no device is chosen.
export function bindingFromChoice({ cat, id, animType, axis, dir }) {
  if (!cat || !id) return null;
  const binding = { cat, id, animType: animType ?? '' };
  if (AXIS_ANIM_TYPES.includes(binding.animType)) {
    binding.axis = ['x', 'y', 'z'].includes(axis) ? axis : 'x';
    binding.dir = Number(dir) === -1 ? -1 : 1;
  }
  return binding;
}

// Mesh names come from the model file: defined as own keys, so "__proto__" is just a name.
export function setMeshBinding(scene, meshName, binding) {
  if (binding) Object.defineProperty(scene.meshBindings, meshName, { value: binding, enumerable: true, writable: true, configurable: true });
  else delete scene.meshBindings[meshName];
}

// The panel opens at the click but stays this far from the window's right and bottom edges.
export function panelPosition(pageX, pageY, viewport) {
  return {
    left: Math.max(0, Math.min(pageX, viewport.scrollX + viewport.width - 300)),
    top: Math.max(0, Math.min(pageY, viewport.scrollY + viewport.height - 260)),
  };
}
