// What the client library adds to a ping's round trip, measured in headless Chromium against the real
// agent: the same page opens three connections, one through the library and two bare WebSockets that send
// the same envelope and wait for the same result (the second bare one is the control: a difference between
// connections is not the library's). Each round pings once on each, in a random order, and times each ping
// alone (the random order spreads the machine's drifts over all three alike); the page is cross-origin
// isolated, so its clock steps by 5 µs rather than 100. Prints the medians, then the figure: the
// interquartile mean of the library's pings less that of the bare ones (trimmed means keep the machine's
// rare long stalls out, and resolve below the clock's step), the same per quarter of the run (its spread
// shows how steady the figure is), the control's difference, and the paired differences for comparison.
// Then the library's own work alone: the same two paths over an in-page echo socket, where the network's
// noise is absent and 2000-ping batches make the clock fine.
//
//   node bench/js/ping.js [ROUNDS]     (after scripts/build and scripts/install-node-modules)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const js = path.resolve(here, '../../js');
const { Agent } = await import(path.join(js, 'test/support/agent.js'));
const { serveDemo } = await import(path.join(js, 'demo/serve.js'));
const { chromium } = createRequire(path.join(js, 'package.json'))('playwright-core');

const rounds = Number(process.argv[2] ?? 10000);

// No printers are needed: a print server socket that does not exist keeps the machine's own out of it.
const agent = new Agent({ cupsServer: '/nonexistent/velm-bench-cups.sock' });
await agent.start();
// Isolation (COOP and COEP) gives the page its finer clock.
const demo = await serveDemo(0, {
  headers: { 'cross-origin-opener-policy': 'same-origin', 'cross-origin-embedder-policy': 'require-corp' },
});
agent.allowSite(`localhost:${demo.port}`);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium', headless: true, env: { ...process.env, HOME: agent.home },
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  // A document of the demo's origin (the site the agent allows) without the demo itself: its watchers
  // would share the page's thread with the measurement.
  await page.goto(`http://localhost:${demo.port}/src/index.js`);
  const result = await page.evaluate(async ({ port, rounds }) => {
    if (!crossOriginIsolated) throw new Error('the bench page is not cross-origin isolated: its clock is too coarse');
    const { connect } = await import('/src/index.js');
    const client = await connect({ port });
    // Bare connections: their own greeting, then ids from a counter; a ping is answered by its result
    // (the end marker follows in the same write), which is also where the library resolves.
    const openBare = async () => {
      const ws = new WebSocket(`wss://localhost:${port}/`);
      await new Promise((resolve) => { ws.onmessage = () => resolve(undefined); });
      let waiting = null;
      ws.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (m.data !== undefined) waiting();
      };
      let n = 0;
      return () => new Promise((resolve) => {
        waiting = resolve;
        const id = (++n).toString(36).padStart(8, '0');
        ws.send(`{"id":"${id}","type":"ping","data":"{}"}`);
      });
    };
    const arms = [() => client.ping(), await openBare(), await openBare()];
    const times = arms.map(() => []);
    const one = async (fn) => {
      const t0 = performance.now();
      await fn();
      return (performance.now() - t0) * 1000;
    };
    for (let i = 0; i < 500; i++) for (const arm of arms) await one(arm);
    const order = [0, 1, 2];
    for (let r = 0; r < rounds; r++) {
      for (let i = order.length - 1; i > 0; i--) {
        const j = Math.floor(Math.random() * (i + 1));
        [order[i], order[j]] = [order[j], order[i]];
      }
      for (const a of order) times[a].push(await one(arms[a]));
    }
    const sorted = (a) => [...a].sort((x, y) => x - y);
    const median = (a) => sorted(a)[a.length >> 1];
    const iqm = (a) => {
      const s = sorted(a).slice(a.length >> 2, a.length - (a.length >> 2));
      return s.reduce((x, y) => x + y, 0) / s.length;
    };
    const bare = times[1].concat(times[2]);
    const quarter = Math.floor(rounds / 4);
    const slice = (a, q) => a.slice(q * quarter, (q + 1) * quarter);
    return {
      library: median(times[0]), bare: median(bare),
      added: iqm(times[0]) - iqm(bare),
      quarters: [0, 1, 2, 3].map((q) => iqm(slice(times[0], q)) - iqm(slice(times[1], q).concat(slice(times[2], q)))),
      control: iqm(times[2]) - iqm(times[1]),
      paired: iqm(times[0].map((v, i) => v - times[1][i])),
    };
  }, { port: agent.port, rounds });
  // The library's own work per round trip, without the network's noise: the same two paths over an
  // in-page socket that answers each request with a result and an end marker, each delivered as a task of
  // its own (a MessageChannel), as a socket's messages are.
  const own = await page.evaluate(async () => {
    const { connect } = await import('/src/index.js');
    class EchoSocket {
      constructor() {
        const channel = new MessageChannel();
        channel.port1.onmessage = (e) => this.onmessage?.({ data: e.data });
        this.reply = channel.port2;
        this.reply.postMessage('{"version":"1.0.0.1","connection":"CONNECTED"}');
      }
      send(text) {
        const id = text.slice(7, 15);
        this.reply.postMessage(`{"id":"${id}","type":"message","data":{"result":"pong"}}`);
        this.reply.postMessage(`{"id":"${id}","type":"message","last":true}`);
      }
      close() {}
    }
    const client = await connect({ WebSocket: EchoSocket, port: 1, reconnect: false });
    const socket = new EchoSocket();
    await new Promise((resolve) => { socket.onmessage = () => resolve(undefined); });
    let waiting = null;
    socket.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.data !== undefined) waiting();
    };
    let n = 0;
    const bare = () => new Promise((resolve) => {
      waiting = resolve;
      socket.send(`{"id":"${(++n).toString(36).padStart(8, '0')}","type":"ping","data":"{}"}`);
    });
    const time = async (fn, k) => {
      const t0 = performance.now();
      for (let i = 0; i < k; i++) await fn();
      return ((performance.now() - t0) / k) * 1000;
    };
    for (let i = 0; i < 5; i++) { await time(() => client.ping(), 2000); await time(bare, 2000); }
    const diffs = [];
    for (let i = 0; i < 40; i++) {
      const a = await time(() => client.ping(), 2000);
      diffs.push(a - (await time(bare, 2000)));
    }
    diffs.sort((x, y) => x - y);
    return diffs[diffs.length >> 1];
  });
  console.log(`ping round trip, ${rounds} rounds of one ping on each connection in a random order:`);
  console.log(`  bare WebSocket ${result.bare.toFixed(1)} µs, library ${result.library.toFixed(1)} µs (medians)`);
  console.log(`  library adds ${result.added.toFixed(1)} µs per ping (interquartile means of its pings and of the ` +
    `bare ones, budget 10 µs); by quarter of the run: ${result.quarters.map((q) => q.toFixed(1)).join(', ')} µs`);
  console.log(`  control: the second bare connection differs from the first by ${result.control.toFixed(1)} µs; ` +
    `the interquartile mean of the paired differences library − first bare is ${result.paired.toFixed(1)} µs`);
  console.log(`  the library's own work per round trip (in-page echo socket, 40 paired batches of 2000): ` +
    `${own.toFixed(1)} µs (budget 10 µs)`);
} finally {
  await context.close();
  demo.close();
  await agent.stop();
  agent.remove();
  fs.rmSync(profile, { recursive: true, force: true });
}
