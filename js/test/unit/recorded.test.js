// The one-shot requests against an exchange recorded from the real agent (test/record.js): the library
// sends exactly the recorded requests and returns what the agent answered, errors with its text unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { replay } from '../support/replay.js';
import { connect, AgentError, PrintJob, Printers } from '../../src/index.js';

const recording = JSON.parse(fs.readFileSync(new URL('../fixtures/recorded-agent.json', import.meta.url), 'utf8'));

/** The frames of the greeting and of one step. @param {string} name */
function framesOf(name) {
  const step = recording.steps.find((/** @type {any} */ s) => s.name === name);
  assert.ok(step, `no step ${name} in the recording`);
  const greeting = recording.steps[0];
  return [...recording.exchange.slice(greeting.from, greeting.to), ...recording.exchange.slice(step.from, step.to)];
}

/** @type {[string, (c: any) => Promise<unknown>, unknown][]} */
const answers = [
  ['ping', (c) => c.ping(), undefined],
  ['about', (c) => c.about(), '1.0.0.1'],
  ['update', (c) => c.update(), 'Not implemented yet'],
  ['printers.list', (c) => c.printers.list(), ['Eve_Pdf', 'Eve_Office', 'Raw_Capture']],
  ['printers.papers', (c) => c.printers.papers('Eve_Office'), ['4x6', 'A3', 'A4', 'A5', 'EnvDL', 'Legal', 'Letter']],
  ['printers.trays', (c) => c.printers.trays('Eve_Office'), ['auto', 'main', 'tray-1', 'tray-2', 'manual', 'by-pass-tray']],
  ['printers.defaultPaperName', (c) => c.printers.defaultPaperName('Eve_Office'), 'A4'],
  ['printers.defaultTrayName', (c) => c.printers.defaultTrayName('Eve_Office'), 'tray-1'],
  ['paperInfo', (c) => c.paperInfo('Eve_Office', 'A4'),
    { dpi: 300, width: 2480, height: 3508, printableArea: { left: 50, top: 50, right: 2430, bottom: 3458 } }],
  ['serialPortsList', (c) => c.serialPortsList(), ['/dev/ttyS0']],
  ['scannerList', (c) => c.scannerList(), []],
  ['getUser', (c) => c.getUser(), 'dana'],
  ['macAddress', (c) => c.macAddress(), '02:fc:00:00:00:01'],
];

for (const [name, call, expected] of answers) {
  test(`recorded: ${name}`, async () => {
    const agent = replay(framesOf(name));
    const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
    assert.equal(client.version, '1.0.0.1');
    assert.deepEqual(await call(client), expected);
    // The end marker arrives after the result and frees the id.
    await new Promise((r) => setTimeout(r, 5));
    assert.ok(agent.done(), 'every recorded frame was played');
    assert.equal(client._pending.size, 0);
    client.close();
  });
}

test('recorded: complete lists keep the agent\'s objects whole', async () => {
  let agent = replay(framesOf('printers.completeList'));
  let client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const all = await client.printers.completeList();
  assert.deepEqual(all.map((/** @type {any} */ p) => p.name), ['Eve_Pdf', 'Eve_Office', 'Raw_Capture']);
  assert.equal(all[0].default, true);
  client.close();

  agent = replay(framesOf('printers.completeList one'));
  client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const office = await client.printers.completeList({ printerName: 'Eve_Office' });
  assert.equal(office.name, 'Eve_Office');
  assert.deepEqual(office.papers, ['4x6', 'A3', 'A4', 'A5', 'EnvDL', 'Legal', 'Letter']);
  client.close();
});

/** @type {[string, (c: any) => Promise<unknown>, string, boolean][]} */
const failures = [
  ['paperInfo unknown paper', (c) => c.paperInfo('Eve_Office', 'No such paper'), 'Paper "No such paper" not supported!', true],
  ['papers unknown printer', (c) => c.printers.papers('No_Such_Printer'), 'Printer "No_Such_Printer" doesn\'t exist.', true],
  // A malformed request gets the error without an end marker.
  ['unknown type', (c) => c.request('Ping'), 'Error: Malformed message. Operation not supported or invalid message', false],
];

for (const [name, call, text] of failures) {
  test(`recorded: ${name} rejects with the agent's text`, async () => {
    const agent = replay(framesOf(name));
    const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
    await assert.rejects(call(client), (/** @type {any} */ e) => e instanceof AgentError && e.message === text);
    await new Promise((r) => setTimeout(r, 5));
    assert.ok(agent.done());
    assert.equal(client._pending.size, 0, 'nothing is left waiting, with or without an end marker');
    client.close();
  });
}

test('recorded: a print job that the agent cannot take yet fails its stream with the agent\'s text', async () => {
  const agent = replay(framesOf('print raw (no handler yet)'));
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const job = await client.print(PrintJob.raw(Printers.installed('Raw_Capture'), 'HELLO'));
  await assert.rejects(job.done, { name: 'AgentError', message: 'Error: Operation "client print job" is not available' });
  client.close();
});
