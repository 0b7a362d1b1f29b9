// What the client library adds to a ping's round trip, measured in headless Chromium against the real
// agent: the same page opens two connections, one through the library and one bare WebSocket that sends
// the same envelope and waits for the same result (and a second bare one as a control), and times them in
// short interleaved batches (each round rotates which goes first), so that drifts of the machine's load fall on both alike; a
// batch, not a single ping, is timed because the page's clock is coarsened to 100 µs. Prints the medians
// of each, the median of the paired differences per ping, and that median for each quarter of the run
// (its spread shows how steady the figure is). Then the library's own work alone: the same two paths over
// an in-page echo socket, where the network's noise is absent and 2000-ping batches make the clock fine.
//
//   node bench/js/ping.js [PAIRS_OF_BATCHES] [PINGS_PER_BATCH]     (after scripts/build and scripts/install-node-modules)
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

const rounds = Number(process.argv[2] ?? 400);
const perRound = Number(process.argv[3] ?? 50);

// No printers are needed: a print server socket that does not exist keeps the machine's own out of it.
const agent = new Agent({ cupsServer: '/nonexistent/velm-bench-cups.sock' });
await agent.start();
const demo = await serveDemo(0);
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
  const result = await page.evaluate(async ({ port, rounds, perRound }) => {
    const { connect } = await import('/src/index.js');
    const client = await connect({ port });
    // Bare connections: their own greeting, then ids from a counter; a ping is answered by its result
    // (the end marker follows in the same write), which is also where the library resolves. Two of them:
    // the second is the control, so that a difference between connections is not taken for the library's.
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
    const barePing = await openBare();
    const controlPing = await openBare();
    const libraryPing = () => client.ping();
    // A bare path carrying about a microsecond of bookkeeping of its own (a Map entry and a JSON round of a
    // small object): what any code run once per round trip costs here, where the page's thread idles
    // between replies and the code runs cold.
    const bookkept = await openBare();
    const entries = new Map();
    let k = 0;
    const bookkeptPing = () => {
      const entry = { id: (++k).toString(36).padStart(8, '0'), type: 'ping', settled: false };
      entries.set(entry.id, entry);
      if (entries.size > 4) entries.delete(entries.keys().next().value);
      JSON.parse(JSON.stringify(entry));
      return bookkept().then((v) => { entry.settled = true; return v; });
    };
    const time = async (fn) => {
      const t0 = performance.now();
      for (let i = 0; i < perRound; i++) await fn();
      return (performance.now() - t0) / perRound;
    };
    const arms = [libraryPing, barePing, controlPing, bookkeptPing];
    for (let i = 0; i < 20; i++) for (const arm of arms) await time(arm);
    const lib = [];
    const raw = [];
    const control = [];
    const booked = [];
    // Each round times the four in a rotated order, so that none is always first or last.
    for (let r = 0; r < rounds; r++) {
      const out = [lib, raw, control, booked];
      for (let k = 0; k < arms.length; k++) {
        const a = (r + k) % arms.length;
        out[a].push(await time(arms[a]));
      }
    }
    const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    const diffs = lib.map((v, i) => v - raw[i]);
    const controlDiffs = control.map((v, i) => v - raw[i]);
    const bookedDiffs = booked.map((v, i) => v - raw[i]);
    const quarter = Math.floor(diffs.length / 4);
    const quarters = [0, 1, 2, 3].map((q) => median(diffs.slice(q * quarter, (q + 1) * quarter)) * 1000);
    return { library: median(lib) * 1000, bare: median(raw) * 1000, added: median(diffs) * 1000, quarters,
      control: median(controlDiffs) * 1000, bookkept: median(bookedDiffs) * 1000 };
  }, { port: agent.port, rounds, perRound });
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
  console.log(`ping round trip, ${rounds} interleaved pairs of batches of ${perRound} pings:`);
  console.log(`  bare WebSocket ${result.bare.toFixed(1)} µs, library ${result.library.toFixed(1)} µs (medians)`);
  console.log(`  library adds ${result.added.toFixed(1)} µs per ping (median of the paired differences; ` +
    `budget 10 µs); by quarter of the run: ${result.quarters.map((q) => q.toFixed(1)).join(', ')} µs`);
  console.log(`  control: a second bare connection differs from the first by ${result.control.toFixed(1)} µs; ` +
    `a bare one with a microsecond of bookkeeping adds ${result.bookkept.toFixed(1)} µs`);
  console.log(`  the library's own work per round trip (in-page echo socket, 40 paired batches of 2000): ` +
    `${own.toFixed(1)} µs (budget 10 µs)`);
} finally {
  await context.close();
  demo.close();
  await agent.stop();
  agent.remove();
  fs.rmSync(profile, { recursive: true, force: true });
}
