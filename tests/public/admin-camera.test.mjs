// The Camera tab against the real server and the loopback RTSP camera: a camera added in the page
// plays through "/camera-ws" (ffmpeg, fragmented MP4, Media Source Extensions), reopening the tab
// never leaves a second stream behind, removing a camera ends its stream, and a stream that fails
// is tried again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import { startServer, launchBrowser, signIn, apiAs, screenshot, startRtspSource, videoPlays } from './harness.mjs';
import { savedStore, until } from './stores.mjs';

const login = { username: 'admin', password: 'correct horse' };
let server;
let rtsp;
let browser;
let page;
let api;
// Every camera socket the page opened: { url, open }.
const cameraSockets = [];
const openStreams = (fragment) => cameraSockets.filter((s) => s.open && s.url.includes(fragment)).length;

before(async () => {
  [server, rtsp] = await Promise.all([startServer({ login }), startRtspSource()]);
  api = await apiAs(server, login.username, login.password);
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.addInitScript(recordSourceBufferTypes);
  page.consoleErrors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') page.consoleErrors.push(msg.text()); });
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/camera-ws')) return;
    const entry = { url: decodeURIComponent(ws.url()), open: true };
    cameraSockets.push(entry);
    ws.on('close', () => { entry.open = false; });
  });
  await signIn(page, `${server.url}/login.html?next=admin.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/admin.html`);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await rtsp?.stop();
});

// Every media type the page made a source buffer with, in window.sourceBufferTypes.
function recordSourceBufferTypes() {
  window.sourceBufferTypes = [];
  const add = MediaSource.prototype.addSourceBuffer;
  MediaSource.prototype.addSourceBuffer = function addSourceBuffer(type) {
    window.sourceBufferTypes.push(type);
    return add.call(this, type);
  };
}

const tile = (name) => page.locator('.camera-tile', { has: page.locator('.camera-name', { hasText: name }) });

test('a camera added on the tab plays, one stream however often the tab opens, none once removed', async () => {
  await page.goto(`${server.url}/admin.html#camera`);
  await page.getByText('No cameras added yet.').waitFor();

  await page.fill('input[placeholder="Name (e.g. Front Door)"]', '  Porch  ');
  await page.fill('.camera-form input >> nth=1', rtsp.url);
  await page.click('.camera-form button[type=submit]');
  await tile('Porch').waitFor();
  const [stored] = await savedStore(server, 'cameras.json', (list) => list.length === 1);
  assert.deepEqual({ name: stored.name, rtspUrl: stored.rtspUrl }, { name: 'Porch', rtspUrl: rtsp.url });
  assert.equal(await page.inputValue('input[placeholder="Name (e.g. Front Door)"]'), '', 'the form is cleared');

  await videoPlays(page, '.camera-tile video');
  await screenshot(page, 'admin-camera-playing');
  // The server names no codec: the first H.264 type the browser takes.
  assert.deepEqual(await page.evaluate(() => window.sourceBufferTypes), ['video/mp4; codecs="avc1.640028"']);
  assert.equal(await page.evaluate(() => document.querySelector('.camera-tile video').muted), true);

  // Away and back twice: the earlier players are stopped before the new one starts.
  for (let i = 0; i < 2; i++) {
    await page.click('#tab-driver');
    await page.click('#tab-camera');
  }
  await videoPlays(page, '.camera-tile video');
  await until('the earlier streams to close', () => openStreams(rtsp.url) === 1);
  assert.equal(await page.locator('.camera-tile').count(), 1);

  await tile('Porch').locator('button', { hasText: 'Remove' }).click();
  await page.getByText('No cameras added yet.').waitFor();
  assert.ok(page.dialogs.includes('Remove camera "Porch"?'), page.dialogs.join('\n'));
  await savedStore(server, 'cameras.json', (list) => list.length === 0);
  await until('the removed camera\'s stream to close', () => openStreams(rtsp.url) === 0);
});

test('a camera whose stream fails is tried again until the tab lets it go', async () => {
  // A loopback port that nothing listens on: ffmpeg fails at once and the server closes the socket.
  const closedPort = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
  const deadUrl = `rtsp://127.0.0.1:${closedPort}/none`;
  const added = await api('POST', '/api/cameras', { name: 'Gone', rtspUrl: deadUrl });
  assert.equal(added.body.ok, true);
  await page.click('#tab-driver');
  await page.click('#tab-camera');
  await tile('Gone').waitFor();
  await until('a second try of the failing stream', () => cameraSockets.filter((s) => s.url.includes(deadUrl)).length >= 2);
  assert.ok(page.consoleErrors.some((text) => text.startsWith('camera stream error:') && text.includes('ffmpeg exited')),
    page.consoleErrors.join('\n'));

  await api('DELETE', `/api/cameras/${added.body.id}`);
  await page.click('#tab-driver');
  await page.click('#tab-camera');
  await page.getByText('No cameras added yet.').waitFor();
  await until('the last try to close', () => openStreams(deadUrl) === 0);
});

test('a native client\'s own camera service is used, with the codec it names', async () => {
  // A native desktop client's service is outside the server: it is stood in for by the browser's
  // socket routing, sending what such a service sends (a codec message, then fragmented MP4).
  const mp4 = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15', '-t', '4',
    '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '15', '-f', 'mp4',
    '-movflags', 'frag_keyframe+empty_moov+default_base_moof', 'pipe:1'], { maxBuffer: 64 * 1024 * 1024 });
  const mime = 'video/mp4; codecs="avc1.42c01e"';
  const native = await browser.newPage();
  await native.addInitScript(recordSourceBufferTypes);
  await native.addInitScript(() => { window.vornCameraService = 'ws://127.0.0.1:9/native'; });
  const asked = [];
  await native.routeWebSocket(/\/native\/camera-ws/, (ws) => {
    asked.push(ws.url());
    ws.send(JSON.stringify({ type: 'codec', mime }));
    for (let at = 0; at < mp4.length; at += 65536) ws.send(mp4.subarray(at, at + 65536));
  });
  const added = await api('POST', '/api/cameras', { name: 'Desk', rtspUrl: 'rtsp://desk.local/a b' });
  await native.goto(`${server.url}/admin.html#camera`);
  await videoPlays(native, '.camera-tile video');
  assert.deepEqual(asked, [`ws://127.0.0.1:9/native/camera-ws?url=${encodeURIComponent('rtsp://desk.local/a b')}`]);
  assert.deepEqual(await native.evaluate(() => window.sourceBufferTypes), [mime]);
  await native.close();
  await api('DELETE', `/api/cameras/${added.body.id}`);
});
