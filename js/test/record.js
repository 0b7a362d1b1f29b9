// Records the exchange between the library and a real agent (with the virtual printers) into
// test/fixtures/recorded-agent.json, which the unit tests replay. Run it again when the agent's replies
// change:  node test/record.js
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { Agent, TestPrinters } from './support/agent.js';
import { connect, PrintJob, Printers } from '../src/index.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const ORIGIN_SITE = 'localhost:8123';

const printers = new TestPrinters().start();
const agent = new Agent({ cupsServer: printers.cupsServer });
/** @type {{ send?: unknown, recv?: unknown, binary?: boolean }[]} */
const exchange = [];
/** @type {{ name: string, from: number, to: number }[]} */
const steps = [];

/** A WebSocket that notes every frame in both directions. */
function recordingSocket(ca) {
  return class extends WebSocket {
    constructor(url) {
      super(url, { origin: `http://${ORIGIN_SITE}`, ca });
      this.on('message', (data, isBinary) => {
        exchange.push(isBinary ? { recv: Buffer.from(data).toString('base64'), binary: true } : { recv: String(data) });
      });
    }
    send(data) {
      exchange.push(typeof data === 'string' ? { send: data } : { send: Buffer.from(data).toString('base64'), binary: true });
      super.send(data);
    }
  };
}

try {
  await agent.start();
  agent.allowSite(ORIGIN_SITE);
  const caFile = fs.readdirSync(agent.dataDir, { recursive: true }).map(String).find((f) => f.endsWith('_ca.cer'));
  if (!caFile) throw new Error('no CA file in the data directory');
  const ca = fs.readFileSync(path.join(agent.dataDir, caFile));
  const client = await connect({ port: agent.port, WebSocket: recordingSocket(ca), reconnect: false });
  steps.push({ name: 'greeting', from: 0, to: exchange.length });

  /** @param {string} name @param {() => Promise<unknown>} fn */
  const step = async (name, fn) => {
    const from = exchange.length;
    try { await fn(); } catch { /* errors are part of the recording */ }
    // Wait for the end marker of the request to arrive too.
    await new Promise((r) => setTimeout(r, 150));
    steps.push({ name, from, to: exchange.length });
  };
  await step('ping', () => client.ping());
  await step('about', () => client.about());
  await step('update', () => client.update());
  await step('printers.list', () => client.printers.list());
  await step('printers.completeList', () => client.printers.completeList());
  await step('printers.completeList one', () => client.printers.completeList({ printerName: 'Eve_Office' }));
  await step('printers.papers', () => client.printers.papers('Eve_Office'));
  await step('printers.trays', () => client.printers.trays('Eve_Office'));
  await step('printers.defaultPaperName', () => client.printers.defaultPaperName('Eve_Office'));
  await step('printers.defaultTrayName', () => client.printers.defaultTrayName('Eve_Office'));
  await step('paperInfo', () => client.paperInfo('Eve_Office', 'A4'));
  await step('paperInfo unknown paper', () => client.paperInfo('Eve_Office', 'No such paper'));
  await step('papers unknown printer', () => client.printers.papers('No_Such_Printer'));
  await step('serialPortsList', () => client.serialPortsList());
  await step('scannerList', () => client.scannerList());
  await step('getUser', () => client.getUser());
  await step('macAddress', () => client.macAddress());
  await step('unknown type', () => client.request('Ping'));
  await step('print raw (no handler yet)', async () => {
    const s = await client.print(PrintJob.raw(Printers.installed('Raw_Capture'), 'HELLO'));
    await s.done;
  });
  client.close();
  await new Promise((r) => setTimeout(r, 100));
} finally {
  await agent.stop();
  agent.remove();
  printers.stop();
}
fs.writeFileSync(path.join(here, 'fixtures/recorded-agent.json'), JSON.stringify({ origin: `http://${ORIGIN_SITE}`, steps, exchange }, null, 1) + '\n');
console.log(`recorded ${exchange.length} frames in ${steps.length} steps`);
