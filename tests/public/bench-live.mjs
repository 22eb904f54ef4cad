// Benchmark, not a test: the live page with 200 slots while the devices change 20 states a second.
// Prints how long each refresh of the page takes: the DOM work of updating the cards (what must
// fit in a 16 ms frame) and the whole round with the state requests, plus the page's frame gaps.
//   node tests/public/bench-live.mjs [seconds]      (after building vornix; VORN_BINARY_DIR as for the tests)
import { startServer, launchBrowser, signIn, apiAs } from './harness.mjs';

const SECONDS = Number(process.argv[2] ?? 30);
const HUBS = 4;
const ZONES_PER_HUB = 50;
const CHANGES_PER_SECOND = 20;
// Changes come in small bursts with pauses longer than the page's 150 ms push delay, so every
// burst gives one refresh (evenly spaced changes would only ever give the 10 s poll).
const BURST = 5;
const login = { username: 'admin', password: 'bench bench' };

const act = (instanceId, actionId) => ({ kind: 'action', instanceId, actionId });

function bindings() {
  const doc = { light: [], switch: [], generic: [], customCategories: [{ id: 'garden', label: 'Garden', icon: '🌱' }], garden: [] };
  const homes = ['light', 'light', 'switch', 'garden'];
  for (let h = 0; h < HUBS; h += 1) {
    for (let z = 1; z <= ZONES_PER_HUB; z += 1) {
      const hub = `hub${h}`;
      const zone = String(z);
      const slot = {
        id: `${h}-${z}`, name: `Zone ${h}.${z}`, fixedArgs: { zone }, stateSuffix: zone,
        onFn: act(hub, 'zoneOn'), offFn: act(hub, 'zoneOff'), onState: { instanceId: hub, stateId: 'zone.on' },
      };
      // Three in four dim (ring cards), the rest only switch (plain cards).
      if (z % 4 !== 0) {
        slot.levelFn = { instanceId: hub, actionId: 'zoneLevel' };
        slot.levelState = { instanceId: hub, stateId: 'zone.level' };
      }
      doc[homes[h]].push(slot);
    }
  }
  return doc;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return s.length ? `n=${s.length} median=${at(0.5).toFixed(2)} ms p90=${at(0.9).toFixed(2)} ms p99=${at(0.99).toFixed(2)} ms max=${s.at(-1).toFixed(2)} ms` : 'n=0';
};

const server = await startServer({ login });
const browser = await launchBrowser();
try {
  const api = await apiAs(server, login.username, login.password);
  for (let h = 0; h < HUBS; h += 1) await api('POST', '/api/instances', { id: `hub${h}`, driver: 'zone-hub', connection: { transport: 'http' } });
  await api('PUT', '/api/bindings', bindings());

  const page = await browser.newPage();
  // Collect the page's refresh measures and frame gaps from the first moment.
  await page.addInitScript(() => {
    window.benchLive = { render: [], refresh: [], frames: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.name === 'vorn-live-render') window.benchLive.render.push(e.duration);
        if (e.name === 'vorn-live-refresh') window.benchLive.refresh.push(e.duration);
      }
    }).observe({ entryTypes: ['measure'] });
    let last = 0;
    const frame = (t) => {
      if (last) window.benchLive.frames.push(t - last);
      last = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  await signIn(page, `${server.url}/login.html?next=live.html`, login.username, login.password);
  await page.waitForURL(`${server.url}/live.html`);
  await page.waitForFunction((n) => document.querySelectorAll('.live-card').length === n, HUBS * ZONES_PER_HUB);
  await page.locator('.live-conn.is-connected').waitFor();
  const firstRender = await page.evaluate(() => window.benchLive.render[0]);
  await page.evaluate(() => { window.benchLive.render = []; window.benchLive.refresh = []; window.benchLive.frames = []; });

  // 20 changes a second, in bursts, each a zone to a new level (or on/off for a plain one).
  const burstEvery = (1000 * BURST) / CHANGES_PER_SECOND;
  const end = Date.now() + SECONDS * 1000;
  let sent = 0;
  while (Date.now() < end) {
    const started = Date.now();
    await Promise.all(Array.from({ length: BURST }, () => {
      const hub = `hub${Math.floor(Math.random() * HUBS)}`;
      const zone = String(1 + Math.floor(Math.random() * ZONES_PER_HUB));
      sent += 1;
      return api('POST', `/api/instances/${hub}/action/zoneLevel`, { zone, level: Math.floor(Math.random() * 101) });
    }));
    const wait = burstEvery - (Date.now() - started);
    if (wait > 0) await new Promise((resolve) => { setTimeout(resolve, wait); });
  }
  await page.waitForFunction(() => window.benchLive.refresh.length > 0);
  const got = await page.evaluate(() => window.benchLive);
  const cpus = (await import('node:os')).cpus();
  console.log(`live page, ${HUBS * ZONES_PER_HUB} slots, ${sent} state changes in ${SECONDS} s (${cpus.length}x ${cpus[0]?.model ?? '?'})`);
  console.log(`first render (every card made): ${firstRender?.toFixed(2)} ms`);
  console.log(`refresh, DOM work:   ${stats(got.render)}`);
  console.log(`refresh, with fetch: ${stats(got.refresh)}`);
  console.log(`frame gaps:          ${stats(got.frames)}`);
} finally {
  await browser.close();
  await server.stop();
}
