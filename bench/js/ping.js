// What the client library adds to a ping's round trip, measured in headless Chromium against the real
// agent: the same page opens two connections, one through the library and one bare WebSocket that sends
// the same envelope and waits for the same result, and times them in short interleaved batches (each pair
// of batches alternates which goes first), so that drifts of the machine's load fall on both alike; a
// batch, not a single ping, is timed because the page's clock is coarsened to 100 µs. Prints the medians
// of each, the median of the paired differences per ping, and that median for each quarter of the run
// (its spread shows how steady the figure is).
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
const perRound = Number(process.argv[3] ?? 25);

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
  await page.goto(`http://localhost:${demo.port}/demo/?port=${agent.port}`);
  await page.waitForSelector('#status[data-state="open"]', { timeout: 30000 });
  const result = await page.evaluate(async ({ port, rounds, perRound }) => {
    const { connect } = await import('/src/index.js');
    const client = await connect({ port });
    // The bare connection: its own greeting, then ids from a counter; a ping is answered by its result
    // (the end marker follows in the same write), which is also where the library resolves.
    const bare = new WebSocket(`wss://localhost:${port}/`);
    await new Promise((resolve) => { bare.onmessage = () => resolve(undefined); });
    let waiting = null;
    bare.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.data !== undefined) waiting();
    };
    let n = 0;
    const barePing = () => new Promise((resolve) => {
      waiting = resolve;
      const id = (++n).toString(36).padStart(8, '0');
      bare.send(`{"id":"${id}","type":"ping","data":"{}"}`);
    });
    const time = async (fn) => {
      const t0 = performance.now();
      for (let i = 0; i < perRound; i++) await fn();
      return (performance.now() - t0) / perRound;
    };
    for (let i = 0; i < 20; i++) { await time(() => client.ping()); await time(barePing); }
    const lib = [];
    const raw = [];
    for (let r = 0; r < rounds; r++) {
      if (r % 2 === 0) { lib.push(await time(() => client.ping())); raw.push(await time(barePing)); }
      else { raw.push(await time(barePing)); lib.push(await time(() => client.ping())); }
    }
    const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    const diffs = lib.map((v, i) => v - raw[i]);
    const quarter = Math.floor(diffs.length / 4);
    const quarters = [0, 1, 2, 3].map((q) => median(diffs.slice(q * quarter, (q + 1) * quarter)) * 1000);
    return { library: median(lib) * 1000, bare: median(raw) * 1000, added: median(diffs) * 1000, quarters };
  }, { port: agent.port, rounds, perRound });
  console.log(`ping round trip, ${rounds} interleaved pairs of batches of ${perRound} pings:`);
  console.log(`  bare WebSocket ${result.bare.toFixed(1)} µs, library ${result.library.toFixed(1)} µs (medians)`);
  console.log(`  library adds ${result.added.toFixed(1)} µs per ping (median of the paired differences; ` +
    `budget 10 µs); by quarter of the run: ${result.quarters.map((q) => q.toFixed(1)).join(', ')} µs`);
} finally {
  await context.close();
  demo.close();
  await agent.stop();
  agent.remove();
  fs.rmSync(profile, { recursive: true, force: true });
}
