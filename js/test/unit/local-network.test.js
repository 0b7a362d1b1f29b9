// The browser's Local Network Access check: reading the permission, telling the page why a public site's
// connection fails instead of retrying for ever, and connecting again when the permission changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { replay, GREETING } from '../support/replay.js';
import { connect, VelmoraClient, ConnectionError, LocalNetworkAccessError } from '../../src/index.js';

/** A permission status object as the browser hands it out: its state changes with a "change" event. */
class FakeStatus extends EventTarget {
  /** @param {string} state */
  constructor(state) { super(); this.state = state; }
  /** @param {string} state */
  set(state) { this.state = state; this.dispatchEvent(new Event('change')); }
}

/** A Permissions API that knows only the given names. @param {Record<string, FakeStatus>} known */
function permissions(known) {
  const asked = [];
  return {
    asked,
    query: async (/** @type {{ name: string }} */ { name }) => {
      asked.push(name);
      if (!(name in known)) throw new TypeError(`The provided value '${name}' is not a valid enum value of type PermissionName.`);
      return known[name];
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 10));

test('permissionState reads loopback-network, then local-network-access, else says unsupported', async () => {
  const cases = [
    { api: null, expected: 'unsupported', asked: [] },
    { api: permissions({}), expected: 'unsupported', asked: ['loopback-network', 'local-network-access'] },
    { api: permissions({ 'local-network-access': new FakeStatus('denied') }), expected: 'denied', asked: ['loopback-network', 'local-network-access'] },
    { api: permissions({ 'loopback-network': new FakeStatus('granted'), 'local-network-access': new FakeStatus('denied') }), expected: 'granted', asked: ['loopback-network'] },
  ];
  for (const { api, expected, asked } of cases) {
    const client = new VelmoraClient({ WebSocket: replay([]).WebSocket, permissions: api });
    assert.equal(await client.permissionState(), expected);
    assert.equal(await client.permissionState(), expected, 'the status object is queried once');
    assert.deepEqual(api?.asked ?? [], asked);
  }
});

test('while the permission is "prompt" the page hears of it first; a failed connection is a LocalNetworkAccessError, and the client connects once the permission is granted', async () => {
  const status = new FakeStatus('prompt');
  const agent = replay([{ close: 1006 }, GREETING]);
  const client = new VelmoraClient({ WebSocket: agent.WebSocket, permissions: permissions({ 'loopback-network': status }), backoff: { initial: 1 } });
  const events = [];
  client.addEventListener('permissionprompt', () => events.push(`permissionprompt with ${agent.sockets.length} sockets`));
  client.addEventListener('open', () => events.push('open'));

  const error = await client.open().then(() => null, (e) => e);
  assert.ok(error instanceof LocalNetworkAccessError && error instanceof ConnectionError, String(error));
  assert.equal(error.permission, 'prompt');
  assert.equal(error.code, 1006);
  assert.equal(error.client, client);
  assert.match(error.message, /^The browser blocked this page's connection to the agent at wss:\/\/localhost:25443\/\./);
  assert.match(error.message, /Allow "Local network access" for this site in the browser's site settings/);
  assert.match(error.message, /LocalNetworkAccessAllowedForUrls/);
  assert.doesNotMatch(error.message, /is it running/);
  assert.equal(client.state, 'blocked');

  await settle();
  assert.equal(agent.sockets.length, 1, 'no reconnection loop while blocked');

  const ready = client.ready();
  status.set('granted');
  await ready;
  assert.equal(client.state, 'open');
  assert.equal(agent.sockets.length, 2);
  assert.deepEqual(events, ['permissionprompt with 0 sockets', 'open']);
  client.close();
});

test('"the agent is not running" stays its own error where the permission is granted, unsupported or not checked', async () => {
  const notRunning = /Cannot reach the agent at wss:\/\/localhost:25443\/ \(close code 1006\); is it running\?/;
  for (const api of [permissions({ 'loopback-network': new FakeStatus('granted') }), permissions({}), null]) {
    const agent = replay([{ close: 1006 }]);
    await assert.rejects(connect({ WebSocket: agent.WebSocket, permissions: api }),
      (/** @type {any} */ e) => !(e instanceof LocalNetworkAccessError) && notRunning.test(e.message));
  }
  // A page served from loopback is not checked by the browser, although the permission reads "prompt".
  const location = Object.getOwnPropertyDescriptor(globalThis, 'location');
  for (const hostname of ['localhost', '127.0.0.1', '[::1]', 'app.localhost']) {
    Object.defineProperty(globalThis, 'location', { value: { hostname }, configurable: true });
    try {
      const agent = replay([{ close: 1006 }]);
      const client = new VelmoraClient({ WebSocket: agent.WebSocket, permissions: permissions({ 'loopback-network': new FakeStatus('prompt') }) });
      let prompted = false;
      client.addEventListener('permissionprompt', () => { prompted = true; });
      await assert.rejects(client.open(), notRunning, hostname);
      assert.equal(prompted, false, hostname);
    } finally {
      if (location) Object.defineProperty(globalThis, 'location', location);
      else delete (/** @type {any} */ (globalThis)).location;
    }
  }
});

test('a browser that reads "prompt" but let the page connect (Firefox ESR) reports a later failure as "not running"', async () => {
  const status = new FakeStatus('prompt');
  const agent = replay([GREETING, { close: 1006 }, { close: 1006 }]);
  const client = await connect({ WebSocket: agent.WebSocket, permissions: permissions({ 'local-network-access': status }), backoff: { initial: 1, max: 1 } });
  let blocked = false;
  client.addEventListener('blocked', () => { blocked = true; });
  for (let i = 0; i < 100 && agent.sockets.length < 3; i++) await settle();
  assert.equal(agent.sockets.length, 3);
  assert.equal(blocked, false);
  assert.equal(client.state, 'reconnecting', 'it goes on trying, as for an agent that went away');
  client.close();
});

test('a denied permission fails at once without the prompt event, and a reconnection that the browser blocks stops retrying', async () => {
  const denied = new FakeStatus('denied');
  const agent = replay([{ close: 1006 }]);
  const client = new VelmoraClient({ WebSocket: agent.WebSocket, permissions: permissions({ 'local-network-access': denied }) });
  let prompted = false;
  client.addEventListener('permissionprompt', () => { prompted = true; });
  await assert.rejects(client.open(), (/** @type {any} */ e) => e instanceof LocalNetworkAccessError && e.permission === 'denied'
    && /This site was refused access to the local network\./.test(e.message));
  assert.equal(prompted, false);
  client.close();
  assert.equal(client.state, 'closed');
  denied.set('granted');
  await settle();
  assert.equal(agent.sockets.length, 1, 'a closed client stays closed when the permission changes');

  // Connected, then the user revokes the permission: the reconnection fails once and the client waits.
  const status = new FakeStatus('granted');
  const lost = replay([GREETING, { close: 1006 }, { close: 1006 }, GREETING]);
  const live = await connect({ WebSocket: lost.WebSocket, permissions: permissions({ 'loopback-network': status }), backoff: { initial: 1 } });
  status.set('denied');
  const blocked = await new Promise((resolve) => live.addEventListener('blocked', (e) => resolve(/** @type {any} */ (e).error)));
  assert.ok(blocked instanceof LocalNetworkAccessError);
  assert.equal(live.state, 'blocked');
  await settle();
  assert.equal(lost.sockets.length, 2);
  const events = [];
  live.addEventListener('reconnect', () => events.push('reconnect'));
  status.set('granted');
  await live.ready();
  assert.deepEqual(events, ['reconnect']);
  assert.equal(live.generation, 2);
  live.close();
});
