// What the client library adds to a ping's round trip, measured in headless Chromium against the real
// agent: the same page opens two connections, one through the library and one bare WebSocket that sends
// the same envelope and waits for the same result, and times them interleaved (rounds alternate which
// goes first). Prints the medians and their difference per ping.
//
//   node bench/js/ping.js [ROUNDS] [PINGS_PER_ROUND]     (after scripts/build and scripts/install-node-modules)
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

const rounds = Number(process.argv[2] ?? 40);
const perRound = Number(process.argv[3] ?? 200);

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
    for (let i = 0; i < 3; i++) { await time(() => client.ping()); await time(barePing); }
    const lib = [];
    const raw = [];
    for (let r = 0; r < rounds; r++) {
      if (r % 2 === 0) { lib.push(await time(() => client.ping())); raw.push(await time(barePing)); }
      else { raw.push(await time(barePing)); lib.push(await time(() => client.ping())); }
    }
    const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    const diffs = lib.map((v, i) => v - raw[i]);
    return { library: median(lib) * 1000, bare: median(raw) * 1000, added: median(diffs) * 1000 };
  }, { port: agent.port, rounds, perRound });
  console.log(`ping round trip, median of ${rounds} interleaved rounds of ${perRound} pings:`);
  console.log(`  bare WebSocket ${result.bare.toFixed(1)} µs, library ${result.library.toFixed(1)} µs, ` +
    `library adds ${result.added.toFixed(1)} µs per ping (budget 10 µs)`);
} finally {
  await context.close();
  demo.close();
  await agent.stop();
  agent.remove();
  fs.rmSync(profile, { recursive: true, force: true });
}
