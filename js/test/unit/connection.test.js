// Finding the agent, losing it and getting it back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { replay, GREETING } from '../support/replay.js';
import { connect, ConnectionError, SiteRefusedError } from '../../src/index.js';

const ping = (/** @type {string} */ id) => ({ send: JSON.stringify({ id, type: 'ping', data: '{}' }) });
const pong = (/** @type {string} */ id) => [
  { recv: JSON.stringify({ id, type: 'message', data: { pong: null } }) },
  { recv: JSON.stringify({ id, type: 'message', last: true }) },
];

test('a lost agent fails the pending calls with a clear error, and the client reconnects with back-off', async () => {
  const agent = replay([GREETING, ping('r0000001'), { close: 1006 }, { close: 1006 }, GREETING, ping('r0000002'), ...pong('r0000002')]);
  const client = await connect({ WebSocket: agent.WebSocket, backoff: { initial: 5, max: 20 } });
  const events = [];
  for (const name of ['disconnect', 'reconnect', 'close']) client.addEventListener(name, () => events.push(name));
  const pending = client.ping();
  await assert.rejects(pending, (/** @type {any} */ e) =>
    e instanceof ConnectionError && e.message === 'The connection to the agent was lost (close code 1006)' && e.code === 1006);
  // While it is away, a call fails at once instead of waiting without limit.
  await assert.rejects(client.ping(), /Not connected to the agent: reconnecting/);
  await client.ready();
  assert.equal(agent.sockets.length, 3, 'one failed attempt, then the agent answered');
  await client.ping();
  assert.deepEqual(events, ['disconnect', 'reconnect']);
  assert.equal(client.generation, 2);
  client.close();
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(client.state, 'closed');
});

test('a refused site is reported as such, and the client does not retry', async () => {
  const agent = replay([{ close: 403 }]);
  await assert.rejects(connect({ WebSocket: agent.WebSocket, port: 25999 }),
    (/** @type {any} */ e) => e instanceof SiteRefusedError && e.code === 403 && e.url === 'wss://localhost:25999/');
  assert.equal(agent.sockets.length, 1);
});

test('a site refused on reconnection closes the client', async () => {
  const agent = replay([GREETING, { close: 1006 }, { close: 403 }]);
  const client = await connect({ WebSocket: agent.WebSocket, backoff: { initial: 1 } });
  await new Promise((resolve) => client.addEventListener('close', resolve));
  assert.equal(client.state, 'closed');
  assert.equal(agent.sockets.length, 2);
});

test('an agent that is not running rejects connect with the address tried', async () => {
  const agent = replay([{ close: 1006 }]);
  await assert.rejects(connect({ WebSocket: agent.WebSocket }),
    /Cannot reach the agent at wss:\/\/localhost:25443\/ \(close code 1006\); is it running\?/);
});

test('with a user name the client asks the main instance for that user\'s port', async () => {
  const listing = { instances: [{ user: 'alex', port: 25443 }, { user: 'dana', port: 40123 }, { user: 'Dana', port: 40999 }] };
  const agent = replay([{ recv: JSON.stringify(listing) }, GREETING]);
  const client = await connect({ WebSocket: agent.WebSocket, user: 'dana' });
  assert.equal(agent.sockets[0].url, 'wss://localhost:25443/getInstances');
  assert.equal(agent.sockets[1].url, 'wss://localhost:40123/');
  assert.equal(client.port, 40123);
  client.close();

  const unknown = replay([{ recv: JSON.stringify(listing) }, GREETING]);
  const other = await connect({ WebSocket: unknown.WebSocket, user: 'sam' });
  assert.equal(other.port, 25443, 'a user without an instance of their own uses the main one');
  other.close();
});

test('ids are eight characters and unique among pending requests', async () => {
  const frames = [GREETING];
  for (let i = 0; i < 50; i++) frames.push(ping(`r${String(i).padStart(7, '0')}`));
  const agent = replay(frames);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  for (let i = 0; i < 50; i++) client.ping().catch(() => {});
  const ids = agent.sent.map((f) => JSON.parse(String(f)).id);
  assert.ok(ids.every((id) => /^[0-9a-z]{8}$/.test(id)));
  assert.equal(new Set(ids).size, 50);
  client.close();
});

test('replies reach their requests in any order, and ids that come round skip one still in use', async () => {
  const watch = { send: JSON.stringify({ id: 'w0000001', type: 'on_printer_creation', data: '{}' }) };
  const agent = replay([GREETING, watch, ping('p0000001'), ping('p0000002'),
    ...pong('p0000002'), { recv: '{"id":"w0000001","type":"message","data":{"name":"Eve"}}' }, ...pong('p0000001'),
    ping('p0000003'), ...pong('p0000003')]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  client._nextId = 2 ** 30 - 1;
  const watcher = client.printers.watch('creation');
  const first = client.ping();
  const second = client.ping();
  await Promise.all([second, first]);
  assert.deepEqual((await watcher[Symbol.asyncIterator]().next()).value, { name: 'Eve' });
  // The next id is the watcher's again: it is skipped while the watcher lives.
  client._nextId = 2 ** 30 - 1;
  await client.ping();
  assert.deepEqual(agent.sent.map((f) => JSON.parse(String(f)).id), ['00000000', '00000001', '00000002', '00000001']);
  assert.ok(agent.done());
  client.close();
});

test('the agent\'s reason for closing reaches the pending calls', async () => {
  const reason = 'Not enough free disk space for the message (the agent keeps 256 MB free)';
  const agent = replay([GREETING, ping('r0000001'), { close: 1011, reason }]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  await assert.rejects(client.ping(), (/** @type {any} */ e) => e instanceof ConnectionError && e.code === 1011 &&
    e.message === `The connection to the agent was lost (close code 1011: ${reason})`);
});

test('a request without a reply in requestTimeout fails, leaves the pending requests, and its late reply is ignored', async () => {
  const agent = replay([GREETING, ping('r0000001'), ping('r0000002'), ...pong('r0000001'), ...pong('r0000002')]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false, requestTimeout: 20 });
  // The replay answers only after the second request, so the first one times out.
  await assert.rejects(client.ping(), /No reply to ping within 20 ms/);
  assert.equal(client._pending.size, 0);
  await client.ping();
  assert.equal(client._pending.size, 0);
  assert.ok(agent.done());
  client.close();
});
