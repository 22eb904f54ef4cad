// The JSON API client. Every call goes to BASE + path and returns the parsed answer; a failure the
// server explains comes back as its {"error": ...} object, and one without a JSON body rejects.
import { BASE } from './base.js';

// An id is one path segment whatever it holds (spaces, "#", "/").
const seg = (id) => encodeURIComponent(String(id));

async function send(method, path, body) {
  const init = { method, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(BASE + path, init);
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`${method} ${path}: HTTP ${res.status}`);
  }
}

const get = (path) => send('GET', path);
const post = (path, body) => send('POST', path, body);
const put = (path, body) => send('PUT', path, body);
const del = (path) => send('DELETE', path);

export const listInstances = () => get('/api/instances');
export const getManifest = (id) => get(`/api/instances/${seg(id)}/manifest`);
export const getState = (id) => get(`/api/instances/${seg(id)}/state`);
export const callAction = (id, actionId, params) =>
  post(`/api/instances/${seg(id)}/action/${seg(actionId)}`, params ?? {});
export const listDrivers = () => get('/api/drivers');
export const uploadDriver = (driverId, manifestJson, driverJs) =>
  post('/api/drivers', { driverId, manifestJson, driverJs });
export const deleteDriverPackage = (driverId) => del(`/api/drivers/${seg(driverId)}`);
export const addInstance = (id, driver, connection, settings, label) =>
  post('/api/instances', { id, driver, connection, settings, label });
export const deleteInstance = (id) => del(`/api/instances/${seg(id)}`);
export const getConfig = (id) => get(`/api/instances/${seg(id)}/config`);
export const editInstance = (id, updates) => put(`/api/instances/${seg(id)}`, updates);
export const stopInstance = (id) => post(`/api/instances/${seg(id)}/stop`);
export const startInstance = (id) => post(`/api/instances/${seg(id)}/start`);
export const getHealth = () => get('/api/health');
export const getBindings = () => get('/api/bindings');
export const saveBindings = (bindings) => put('/api/bindings', bindings);
export const autoGenerateBindings = () => post('/api/bindings/auto-generate');
export const listMacros = () => get('/api/macros');
export const saveMacro = (macro) => post('/api/macros', macro);
export const deleteMacro = (id) => del(`/api/macros/${seg(id)}`);
export const runMacro = (id) => post(`/api/macros/${seg(id)}/run`);
export const listAutomations = () => get('/api/automations');
export const saveAutomation = (automation) => post('/api/automations', automation);
export const deleteAutomation = (id) => del(`/api/automations/${seg(id)}`);
export const runAutomation = (id) => post(`/api/automations/${seg(id)}/run`);
export const getSettings = () => get('/api/settings');
export const saveSettings = (settings) => put('/api/settings', settings);
export const listCameras = () => get('/api/cameras');
export const addCamera = (name, rtspUrl) => post('/api/cameras', { name, rtspUrl });
export const deleteCamera = (id) => del(`/api/cameras/${seg(id)}`);
export const uploadGlb = (filename, dataBase64) => post('/api/glb-upload', { filename, dataBase64 });
export const uploadImage = (filename, dataBase64) => post('/api/image-upload', { filename, dataBase64 });

// The whole file in memory, as standard base64, for the uploads above.
export async function fileToBase64(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
