// The 3D tab against the real server in chromium with WebGL on SwiftShader: a fresh document gets
// its "Main Scene", the sample house uploaded from the page loads and draws, meshes are bound in
// edit mode, a lamp glows and a door swings when the device changes, and a tap switches the device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer, launchBrowser, signIn, apiAs, screenshot, SOURCE_DIR } from './harness.mjs';
import { readStore, savedStore } from './stores.mjs';

const login = { username: 'admin', password: 'correct horse' };
const SAMPLE_HOUSE = path.join(SOURCE_DIR, 'models', 'sample-house.glb');
let server;
let browser;
let page;
let api;

const porchSlot = {
  id: 'porch', name: 'Porch lamp',
  onFn: { kind: 'action', instanceId: 'lamp', actionId: 'turnOn' },
  offFn: { kind: 'action', instanceId: 'lamp', actionId: 'turnOff' },
  onState: { instanceId: 'lamp', stateId: 'power.on' },
};

before(async () => {
  server = await startServer({ login });
  api = await apiAs(server, login.username, login.password);
  const added = await api('POST', '/api/instances', { id: 'lamp', driver: 'test-lamp', label: 'Porch', connection: { transport: 'http' } });
  assert.deepEqual(added.body, { ok: true });
  const put = await api('PUT', '/api/bindings', { light: [porchSlot] });
  assert.equal(put.status, 200);
  browser = await launchBrowser();
  page = await browser.newPage();
  await signIn(page, `${server.url}/login.html?next=admin.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/admin.html`);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Polls an asynchronous check until it holds, within a limit.
async function eventually(what, check, limitMs = 15000) {
  const end = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

const lampOn = async () => (await api('GET', '/api/instances/lamp/state')).body?.['power.on'];
const meshNames = () => page.evaluate(() => window.vornAdmin.viewer3d?.getMeshNames() ?? []);

// A point of the window where the named mesh is the nearest thing under the pointer. The camera is
// rebuilt from where the viewer puts it after a load (50° wide, centre + 0.6 × diagonal, looking at
// the centre).
function screenPointOf(meshName) {
  return page.evaluate(async (name) => {
    const THREE = await import('three');
    const mesh = window.vornAdmin.viewer3d.meshByName(name);
    let root = mesh;
    while (root.parent && !root.parent.isScene) root = root.parent;
    // Framed on the model as loaded: measured once, before any mesh has moved.
    if (!window.test3dFrame) {
      const box = new THREE.Box3().setFromObject(root);
      window.test3dFrame = { centre: box.getCenter(new THREE.Vector3()), diagonal: box.getSize(new THREE.Vector3()).length() || 5 };
    }
    const { centre, diagonal } = window.test3dFrame;
    const canvas = document.querySelector('#admin3dWrap canvas');
    const rect = canvas.getBoundingClientRect();
    const camera = new THREE.PerspectiveCamera(50, rect.width / rect.height, diagonal / 100, diagonal * 100);
    camera.position.copy(centre).addScalar(0.6 * diagonal);
    camera.lookAt(centre);
    camera.updateMatrixWorld();
    const ray = new THREE.Raycaster();
    const meshBox = new THREE.Box3().setFromObject(mesh);
    const candidates = [meshBox.getCenter(new THREE.Vector3())];
    for (const t of [0.25, 0.5, 0.75]) for (const u of [0.25, 0.5, 0.75]) for (const v of [0.25, 0.5, 0.75])
      candidates.push(new THREE.Vector3(
        meshBox.min.x + t * (meshBox.max.x - meshBox.min.x), meshBox.min.y + u * (meshBox.max.y - meshBox.min.y),
        meshBox.min.z + v * (meshBox.max.z - meshBox.min.z)));
    const hitsAt = (x, y) => {
      ray.setFromCamera(new THREE.Vector2(((x - rect.left) / rect.width) * 2 - 1, -((y - rect.top) / rect.height) * 2 + 1), camera);
      return ray.intersectObject(root, true)[0]?.object === mesh;
    };
    // A whole pixel whose neighbours all show the mesh too, so rounding can't miss a small one.
    for (const point of candidates) {
      const ndc = point.clone().project(camera);
      if (Math.abs(ndc.x) > 0.95 || Math.abs(ndc.y) > 0.95) continue;
      const x = Math.round(rect.left + ((ndc.x + 1) / 2) * rect.width);
      const y = Math.round(rect.top + ((1 - ndc.y) / 2) * rect.height);
      if ([[0, 0], [-1, 0], [1, 0], [0, -1], [0, 1]].every(([dx, dy]) => hitsAt(x + dx, y + dy))) return { x, y };
    }
    return null;
  }, meshName);
}

async function clickMesh(meshName) {
  const point = await screenPointOf(meshName);
  assert.ok(point, `${meshName} is visible somewhere`);
  await page.mouse.click(point.x, point.y);
}

// Share of the canvas's pixels that differ from its corner: something was drawn.
async function drawnShare() {
  const png = (await page.locator('#admin3dWrap canvas').screenshot()).toString('base64');
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const { data } = g.getImageData(0, 0, c.width, c.height);
    let differ = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - data[0]) + Math.abs(data[i + 1] - data[1]) + Math.abs(data[i + 2] - data[2]) > 30) differ++;
    }
    return differ / (data.length / 4);
  }, png);
}

test('a fresh document gets a Main Scene; the uploaded sample house loads and draws', async () => {
  await page.goto(`${server.url}/admin.html#3d`);
  const saved = await savedStore(server, 'bindings.json', (doc) => doc.glbs?.length === 1);
  assert.equal(saved.glbs[0].name, 'Main Scene');
  assert.equal(saved.glbs[0].url, null);
  assert.match(saved.glbs[0].id, /^[0-9a-f]{8}$/);
  await page.locator('.v3d-hint', { hasText: 'Upload a .glb for this scene to get started' }).waitFor();

  await page.setInputFiles('#panel-3d input[type=file]', SAMPLE_HOUSE);
  await page.click('text=Upload GLB');
  const uploaded = await savedStore(server, 'bindings.json', (doc) => typeof doc.glbs?.[0]?.url === 'string');
  assert.match(uploaded.glbs[0].url, /^\/models\/.+\.glb$/);
  await page.waitForFunction(() => window.vornAdmin.viewer3d?.getMeshNames().includes('Porch_Lamp'));
  await page.locator('.v3d-hint').waitFor({ state: 'hidden' });
  await page.locator('#admin3dWrap-progress').waitFor({ state: 'hidden' });
  assert.ok((await meshNames()).includes('Front_Door'));
  // SwiftShader draws the house: much of the canvas is no longer its empty background.
  const share = await drawnShare();
  assert.ok(share > 0.1, `drawn share ${share}`);
  await screenshot(page, 'admin-3d-house');
});

test('edit mode binds clicked meshes to a slot with an animation', async () => {
  await page.click('text=Edit Bindings: Off');
  await page.locator('.v3d-status', { hasText: 'Edit mode: click a mesh' }).waitFor();

  await clickMesh('Porch_Lamp');
  const panel = page.locator('.v3d-bind-panel');
  await panel.locator('strong', { hasText: 'Porch_Lamp' }).waitFor();
  await panel.locator('select.v3d-device').selectOption({ label: 'Porch lamp' });
  await panel.locator('select.v3d-anim').selectOption('light');
  assert.equal(await panel.locator('.v3d-axis-fields').isHidden(), true, 'a glow has no axis');
  await panel.locator('text=Save').click();
  await savedStore(server, 'bindings.json', (doc) => doc.glbs[0].meshBindings.Porch_Lamp);

  await clickMesh('Front_Door');
  await panel.locator('strong', { hasText: 'Front_Door' }).waitFor();
  await panel.locator('select.v3d-device').selectOption({ label: 'Porch lamp' });
  await panel.locator('select.v3d-anim').selectOption('rotate');
  await panel.locator('select.v3d-axis').selectOption('y');
  await panel.locator('select.v3d-dir').selectOption('-1');
  await panel.locator('text=Save').click();
  const doc = await savedStore(server, 'bindings.json', (d) => d.glbs[0].meshBindings.Front_Door);
  assert.deepEqual(doc.glbs[0].meshBindings, {
    Porch_Lamp: { cat: 'light', id: 'porch', animType: 'light' },
    Front_Door: { cat: 'light', id: 'porch', animType: 'rotate', axis: 'y', dir: -1 },
  });
  await page.locator('.v3d-status', { hasText: '(2 bound)' }).waitFor();
  await page.click('text=Edit Bindings: On');
});

test('the lamp glows and the door swings when the device turns on; a tap turns it off', async () => {
  const door = () => page.evaluate(() => window.vornAdmin.viewer3d.meshByName('Front_Door').rotation.y);
  const glow = () => page.evaluate(() => window.vornAdmin.viewer3d.meshByName('Porch_Lamp').material.emissiveIntensity);
  const shut = await door();
  assert.equal(await glow(), 0);

  await api('POST', '/api/instances/lamp/action/turnOn', {});
  await page.waitForFunction(() => window.vornAdmin.viewer3d.meshByName('Porch_Lamp').material.emissiveIntensity === 1);
  // Eased toward a quarter turn the other way, never jumping there.
  await page.waitForFunction((from) => {
    const y = window.vornAdmin.viewer3d.meshByName('Front_Door').rotation.y;
    return y < from - Math.PI / 4;
  }, shut);
  assert.ok(await door() > shut - Math.PI / 2 - 1e-6);

  // Rebound while half open, the door snaps shut before it starts to slide.
  const slid = await page.evaluate(() => window.vornAdmin.viewer3d.meshByName('Front_Door').position.toArray());
  await page.click('text=Edit Bindings: Off');
  await clickMesh('Front_Door');
  const panel = page.locator('.v3d-bind-panel');
  await panel.locator('select.v3d-anim').selectOption('slide');
  assert.equal(await panel.locator('select.v3d-axis').inputValue(), 'y', 'the axis of the old binding is offered');
  await panel.locator('text=Save').click();
  assert.equal(await door(), shut);
  await page.waitForFunction((from) => window.vornAdmin.viewer3d.meshByName('Front_Door').position.y < from[1] - 0.01, slid);
  await page.click('text=Edit Bindings: On');

  await clickMesh('Porch_Lamp');
  await eventually('the lamp to be off', async () => (await lampOn()) === false);
  await page.waitForFunction(() => window.vornAdmin.viewer3d.meshByName('Porch_Lamp').material.emissiveIntensity === 0);
  assert.equal(readStore(server, 'bindings.json').glbs.length, 1);
});

// The live page's panel, run in this page: the scene buttons show only with two scenes that have a
// model, a button makes its scene current, and with no model left the panel declines to show.
test('the live 3D panel: scene buttons only for two scenes with a model', async () => {
  const result = await page.evaluate(async () => {
    const { create3DPanel } = await import('./live-3d.js');
    const wrap = Object.assign(document.createElement('div'), { id: 'canvas3dWrap' });
    wrap.style.cssText = 'width: 600px; height: 400px';
    const row = Object.assign(document.createElement('div'), { id: 'live3dTestRow' });
    document.body.append(row, wrap);
    const house = window.vornAdmin.caches.bindings.glbs[0];
    const doc = { light: window.vornAdmin.caches.bindings.light, glbs: [house, { id: 'empty', name: 'Empty', url: null }] };
    const panel = create3DPanel({
      sceneRowId: 'live3dTestRow', getBindingsData: () => doc, getStatesByInstance: () => ({}), dispatchToggle: () => {},
    });
    window.live3dTest = { panel, doc };
    return { hasScenes: panel.hasScenes(), shown: panel.show(), buttons: row.querySelectorAll('button').length };
  });
  assert.deepEqual(result, { hasScenes: true, shown: true, buttons: 0 });

  await page.evaluate(() => {
    const { doc, panel } = window.live3dTest;
    doc.glbs.push({ id: 'copy', name: 'Copy', url: doc.glbs[0].url, meshBindings: {} });
    panel.show();
  });
  const buttons = page.locator('#live3dTestRow button');
  assert.deepEqual(await buttons.allTextContents(), ['Main Scene', 'Copy']);
  assert.equal(await page.locator('#live3dTestRow button.active').textContent(), 'Main Scene');
  await buttons.nth(1).click();
  await page.locator('#live3dTestRow button.active', { hasText: 'Copy' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.live3dTest.doc.glbs.length), 3);
  assert.equal(await page.evaluate(() => {
    window.live3dTest.doc.glbs.splice(1);
    return window.live3dTest.panel.show();
  }), true, 'the current scene is gone: back to the first');
  assert.equal(await buttons.count(), 0);
  assert.equal(await page.evaluate(() => {
    window.live3dTest.doc.glbs[0] = { ...window.live3dTest.doc.glbs[0], url: null };
    return [window.live3dTest.panel.show(), window.live3dTest.panel.hasScenes()].join();
  }), 'false,false');
});
