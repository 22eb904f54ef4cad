// Browser-test harness: the real built server on a free loopback port in a temporary data folder,
// and Debian's chromium driven by playwright-core. Every wait has a time limit; nothing sleeps.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, cpSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHmac } from 'node:crypto';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../..');
export const BINARY_DIR = process.env.VORN_BINARY_DIR ?? path.join(SOURCE_DIR, 'build');
export const VORNIX = path.join(BINARY_DIR, 'server', 'vornix');
export const FIXTURE_DRIVERS = path.join(here, 'fixtures', 'drivers');
export const CATALOGUE_DRIVERS = path.join(SOURCE_DIR, 'drivers');
const START_LIMIT_MS = 90000;

// Where every store and folder of one server lives; the drivers are a copy, so uploads can write.
// `catalogue` adds the drivers we ship beside the test drivers, for what their real names do to a page.
function dataFolder({ catalogue = false } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'vorn-web-'));
  const drivers = path.join(dir, 'drivers');
  cpSync(FIXTURE_DRIVERS, drivers, { recursive: true });
  if (catalogue) cpSync(CATALOGUE_DRIVERS, drivers, { recursive: true });
  for (const sub of ['models', 'images']) mkdirSync(path.join(dir, sub));
  const env = {
    ...process.env,
    VORN_CONFIG: path.join(dir, 'config.json'),
    VORN_ADMIN_FILE: path.join(dir, 'admin.json'),
    VORN_DRIVERS: drivers,
    VORN_MODELS_DIR: path.join(dir, 'models'),
    VORN_IMAGES_DIR: path.join(dir, 'images'),
    VORN_BINDINGS: path.join(dir, 'bindings.json'),
    VORN_CAMERAS: path.join(dir, 'cameras.json'),
    VORN_MACROS: path.join(dir, 'macros.json'),
    VORN_AUTOMATIONS: path.join(dir, 'automations.json'),
    VORN_SETTINGS: path.join(dir, 'settings.json'),
    VORN_VAPID_FILE: path.join(dir, 'vapid_keys.json'),
    VORN_PUSH_SUBS_FILE: path.join(dir, 'push_subscriptions.json'),
  };
  for (const key of ['PORT', 'ADMIN_USER', 'ADMIN_PASSWORD', 'VORN_PUBLIC_DIR', 'VORN_PROXIES']) delete env[key];
  return { dir, env };
}

// Runs one of the server's login commands against the data folder; resolves with its output.
export function vornixCommand(env, args) {
  return new Promise((resolve, reject) => {
    execFile(VORNIX, args, { env, timeout: 20000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`vornix ${args.join(' ')}: ${err.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// `login` ({username, password}) is set up with the server's own command before it starts.
export async function startServer({ login, catalogue = false } = {}) {
  const { dir, env } = dataFolder({ catalogue });
  if (login) await vornixCommand(env, ['set-login', '--user', login.username, '--password', login.password]);
  const child = spawn(VORNIX, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), START_LIMIT_MS);
    child.stdout.on('data', (d) => {
      output += d;
      const m = /listening on :(\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server ended (${code}) before listening:\n${output}`));
    });
  });
  const server = {
    dir,
    env,
    port,
    url: `http://127.0.0.1:${port}`,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const limit = setTimeout(() => child.kill('SIGKILL'), 5000);
        await ended;
        clearTimeout(limit);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}

export async function launchBrowser() {
  const userData = mkdtempSync(path.join(tmpdir(), 'vorn-chromium-'));
  const context = await chromium.launchPersistentContext(userData, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // WebGL (the 3D viewer) on SwiftShader's software renderer: there is no GPU here, and newer
    // chromium no longer falls back to it unasked.
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
    viewport: { width: 1280, height: 900 },
  });
  // A limit, not a pace: a loaded machine (ctest -j16 beside builds) can take this long.
  context.setDefaultTimeout(60000);
  context.setDefaultNavigationTimeout(60000);
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.dialogs = [];
      page.on('dialog', (dialog) => {
        page.dialogs.push(dialog.message());
        dialog.accept();
      });
      page.errors = [];
      page.on('pageerror', (err) => page.errors.push(err.message));
      return page;
    },
    async close() {
      await context.close();
      rmSync(userData, { recursive: true, force: true });
    },
  };
}

// The server's JSON API from the test's side, with a session cookie of its own.
export async function apiAs(server, username, password) {
  const res = await fetch(`${server.url}/api/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username, password }),
  });
  if (!res.ok) throw new Error(`sign-in failed: ${res.status}`);
  const cookie = res.headers.get('set-cookie').split(';')[0];
  return async (method, p, body) => {
    const r = await fetch(server.url + p, {
      method, headers: { cookie, 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined,
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  };
}

export async function signIn(page, url, username, password) {
  await page.goto(url);
  await page.fill('#username', username);
  await page.fill('#password', password);
  await page.click('#submit');
}

// The code an authenticator app shows now for a base32 secret (RFC 6238: SHA-1, 6 digits, 30 s).
export function totpCode(secretBase32, atMs = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secretBase32.replace(/[\s=]/g, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(atMs / 30000)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, '0');
}

export async function screenshot(page, name) {
  const dir = path.join(BINARY_DIR, 'screenshots');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// A reverse proxy that serves the server under /prefix/, WebSocket included, as a site behind
// nginx would.
export async function startPrefixProxy(server, prefix = '/prefix') {
  const target = { host: '127.0.0.1', port: server.port };
  const strip = (url) => (url.startsWith(`${prefix}/`) ? url.slice(prefix.length) : null);
  const proxy = http.createServer((req, res) => {
    const upstreamPath = strip(req.url);
    if (upstreamPath === null) {
      res.writeHead(404).end('outside the prefix');
      return;
    }
    const upstream = http.request({ ...target, method: req.method, path: upstreamPath, headers: req.headers }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  const upgraded = new Set();
  proxy.on('upgrade', (req, socket, head) => {
    upgraded.add(socket);
    socket.on('close', () => upgraded.delete(socket));
    const upstreamPath = strip(req.url);
    if (upstreamPath === null) {
      socket.destroy();
      return;
    }
    const up = net.connect(target.port, target.host, () => {
      const lines = [`${req.method} ${upstreamPath} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      up.write(`${lines.join('\r\n')}\r\n\r\n`);
      if (head.length) up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const sockets = new Set();
  proxy.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  return {
    url: `http://127.0.0.1:${proxy.address().port}${prefix}`,
    // Cuts every WebSocket passing through, as a proxy restart or a network change would.
    dropSockets() {
      for (const s of upgraded) s.destroy();
    },
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => proxy.close(resolve));
    },
  };
}

// The loopback RTSP camera of tests/server/cameras/rtsp_test_source.py (GStreamer's RTSP server):
// a moving test pattern as H.264. It ends when its standard input closes, so it goes with the test.
export async function startRtspSource() {
  const script = path.join(SOURCE_DIR, 'tests', 'server', 'cameras', 'rtsp_test_source.py');
  const child = spawn('/usr/bin/python3', [script], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  let firstLine = '';
  child.stderr.on('data', (d) => { output += d; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`RTSP source did not start:\n${output}`)), 30000);
    child.stdout.on('data', (d) => {
      firstLine += d;
      const m = /^(\d+)\n/.exec(firstLine);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`RTSP source ended (${code}):\n${output}`));
    });
  });
  return {
    url: `rtsp://127.0.0.1:${port}/test`,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      const limit = setTimeout(() => child.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(limit);
    },
  };
}

// Resolves once a <video> matched by `selector` has played `seconds` of picture.
export async function videoPlays(page, selector, seconds = 1.5) {
  await page.waitForFunction(([sel, s]) => {
    const video = document.querySelector(sel);
    return video && video.currentTime >= s;
  }, [selector, seconds], { timeout: 60000 });
}
