// Camera tab: the cameras of "cameras.json", each playing live in a tile, and the form that adds
// one. Every opening starts from a clean grid: the players of the last opening are stopped first,
// so no camera ever has two streams from this tab.
import { listCameras, addCamera, deleteCamera } from '../api.js';
import { attachCameraPlayer, cameraVideo } from '../camera-player.js';
import { alertIfError, clear, el } from './dom.js';
import { card } from './cards.js';
import { recordText } from './record-text.js';

const RTSP_PLACEHOLDER = 'rtsp://user:password@192.168.1.20:554/stream1';

export function mount(panel) {
  const players = [];
  const grid = el('div', { class: 'camera-grid' });
  const nameField = el('input', { placeholder: 'Name (e.g. Front Door)', autocomplete: 'off' });
  const urlField = el('input', { placeholder: RTSP_PLACEHOLDER, autocomplete: 'off' });
  let opening = 0;

  function stopPlayers() {
    for (const player of players.splice(0)) player.stop();
  }

  function tile(camera) {
    const name = recordText(camera?.name);
    const video = cameraVideo('camera-video');
    const remove = async () => {
      if (!confirm(`Remove camera "${name}"?`)) return;
      alertIfError(await deleteCamera(recordText(camera?.id)));
      await open();
    };
    const node = el('div', { class: 'tile camera-tile', dataset: { camera: recordText(camera?.id) } },
      el('div', { class: 'tile-title' }, el('span', { class: 'camera-name clamp2', title: name }, name), el('span', { class: 'spacer' }),
        el('button', { type: 'button', class: 'danger', onclick: remove }, 'Remove')),
      video);
    return { node, video };
  }

  async function open() {
    const mine = ++opening;
    stopPlayers();
    clear(grid);
    let cameras;
    try {
      cameras = await listCameras();
    } catch (err) {
      console.error('cameras load failed', err);
      return;
    }
    if (mine !== opening) return;  // a newer opening draws the grid
    if (!Array.isArray(cameras) || !cameras.length) {
      clear(grid, el('p', { class: 'muted' }, 'No cameras added yet.'));
      return;
    }
    for (const camera of cameras) {
      const { node, video } = tile(camera);
      grid.append(node);
      players.push(attachCameraPlayer(video, recordText(camera?.rtspUrl)));
    }
  }

  async function add(e) {
    e.preventDefault();
    const name = nameField.value.trim();
    const rtspUrl = urlField.value.trim();
    if (!name || !rtspUrl) return;
    let answer;
    try {
      answer = await addCamera(name, rtspUrl);
    } catch (err) {
      alert(String(err.message ?? err));
      return;
    }
    if (alertIfError(answer)) return;
    nameField.value = '';
    urlField.value = '';
    await open();
  }

  panel.append(
    card('📷 Cameras', { className: 'camera-card' }, grid),
    card('Add camera', { className: 'camera-add' },
      el('form', { class: 'form-row camera-form', onsubmit: add }, nameField, urlField,
        el('button', { type: 'submit' }, 'Add camera'))));
  return { open };
}
