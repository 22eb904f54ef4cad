// The live-socket client (public/live-socket.js) against a stand-in WebSocket: request ids, the
// settling of replies, pushes, and what a close leads to (reconnect, or a reload once signed out).
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';

let reloads = 0;
let healthStatus = 200;
const fetched = [];
globalThis.location = { pathname: '/prefix/admin.html', protocol: 'http:', host: 'house:8090', reload: () => { reloads++; } };
globalThis.document = { addEventListener() {} };
globalThis.fetch = async (url) => {
  fetched.push(url);
  if (healthStatus === 0) throw new TypeError('network down');
  return { status: healthStatus };
};

class StandInSocket {
  static OPEN = 1;
  static all = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    StandInSocket.all.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
  accept() {
    this.readyState = StandInSocket.OPEN;
    this.onopen?.();
  }
  deliver(message) { this.onmessage({ data: typeof message === 'string' ? message : JSON.stringify(message) }); }
}
globalThis.WebSocket = StandInSocket;

const { connectWS } = await import('../../../public/live-socket.js');
const settle = () => new Promise((resolve) => setImmediate(resolve));
const latest = () => StandInSocket.all.at(-1);

test('requests: "Not connected" before open, ids from 1, replies settle their own request, the rest are pushes', async () => {
  const client = connectWS();
  const ws = latest();
  assert.equal(ws.url, 'ws://house:8090/prefix/ws');
  await assert.rejects(client.request('commHello', {}), { message: 'Not connected' });

  const pushes = [];
  const statuses = [];
  client.onPush((m) => pushes.push(m));
  client.onStatus((up) => statuses.push(up));
  ws.accept();
  const first = client.request('commHello', { name: 'Ana' });
  const second = client.request('commUsers');
  const third = client.request('commUsers');
  assert.deepEqual(ws.sent, [
    { type: 'commHello', requestId: '1', name: 'Ana' },
    { type: 'commUsers', requestId: '2' },
    { type: 'commUsers', requestId: '3' },
  ]);

  ws.deliver({ type: 'result', requestId: '2', ok: true, users: [] });
  ws.deliver({ type: 'result', requestId: '1', ok: false, error: 'name taken' });
  ws.deliver({ type: 'result', requestId: '3', ok: false });
  ws.deliver({ type: 'result', requestId: '99', ok: true });
  ws.deliver('not json');
  ws.deliver({ type: 'state', instanceId: 'a' });
  assert.deepEqual(await second, { type: 'result', requestId: '2', ok: true, users: [] });
  await assert.rejects(first, { message: 'name taken' });
  await assert.rejects(third, { message: 'request failed' });
  assert.deepEqual(pushes, [{ type: 'result', requestId: '99', ok: true }, { type: 'state', instanceId: 'a' }]);
  assert.deepEqual(statuses, [true]);
});

test('a close fails waiting requests, reconnects after 2 s while the session holds, and keeps counting ids', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  healthStatus = 200;
  const client = connectWS();
  const ws = latest();
  const statuses = [];
  client.onStatus((up) => statuses.push(up));
  ws.accept();
  const waiting = client.request('commUsers');
  const count = StandInSocket.all.length;

  ws.close();
  await assert.rejects(waiting, { message: 'Not connected' });
  await assert.rejects(client.request('commUsers'), { message: 'Not connected' });
  await settle();
  assert.equal(fetched.at(-1), '/prefix/api/health');
  t.mock.timers.tick(1999);
  assert.equal(StandInSocket.all.length, count, 'not before 2 s');
  t.mock.timers.tick(1);
  assert.equal(StandInSocket.all.length, count + 1);
  latest().accept();
  const later = client.request('commUsers');
  assert.equal(latest().sent[0].requestId, '2', 'ids go on from the old socket; a refused request takes none');
  assert.deepEqual(statuses, [true, false, true]);

  healthStatus = 0;  // the server is away: retried like any other close
  latest().close();
  await assert.rejects(later, { message: 'Not connected' });
  await settle();
  t.mock.timers.tick(2000);
  assert.equal(StandInSocket.all.length, count + 2);
  assert.equal(reloads, 0);
});

test('a close after the session ended reloads the page instead of reconnecting', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  healthStatus = 401;
  connectWS();
  const ws = latest();
  ws.accept();
  const count = StandInSocket.all.length;
  ws.onerror();  // an error closes the socket and takes the same road
  await settle();
  t.mock.timers.tick(5000);
  assert.equal(reloads, 1);
  assert.equal(StandInSocket.all.length, count);
});
