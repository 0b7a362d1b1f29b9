// Requests that answer several times, against exchanges written from the protocol's description (the agent
// has no handler for them yet): job states, watchers, serial and TCP sessions with follow-ups, scanning.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { replay, GREETING } from '../support/replay.js';
import { connect, AgentError, PrintJob, Printers } from '../../src/index.js';

const R = 'r0000001'; // the recorded id; the replay maps it to the live one

/** @param {object} data */
const result = (data) => ({ recv: JSON.stringify({ id: R, type: 'message', data }) });
const end = { recv: JSON.stringify({ id: R, type: 'message', last: true }) };
/** @param {string} text */
const error = (text) => ({ recv: JSON.stringify({ id: R, type: 'error', data: text }) });
/** @param {string} type @param {object} data */
const request = (type, data) => ({ send: JSON.stringify({ id: R, type, data: JSON.stringify(data) }) });
/** @param {Uint8Array} bytes */
const binaryReply = (bytes) => ({ recv: Buffer.concat([bytes, Buffer.from(R)]).toString('base64'), binary: true });

/** @param {AsyncIterable<any>} stream */
async function collect(stream) {
  const items = [];
  for await (const item of stream) items.push(item);
  return items;
}

/** A raw job frame as the page sends it: header, payload, two bytes, id. */
async function rawJobFrame() {
  const payload = await PrintJob.raw(Printers.installed('Raw_Capture'), 'HELLO').payload();
  return { send: Buffer.concat([Buffer.from('cpj\x02', 'latin1'), payload, Buffer.alloc(2), Buffer.from(R)]).toString('base64'), binary: true };
}

const status = (/** @type {string} */ state) => ({ id: 17, state: 16, 'state-description': state, printer: 'Raw_Capture' });

test('a print job yields its states and ends with "ClientPrintJob done"', async () => {
  const agent = replay([GREETING, await rawJobFrame(),
    result({ result: 'Parsing OK. Starting printing' }), result(status('PRINTING')), result(status('COMPLETE')),
    result({ result: 'ClientPrintJob done' }), end]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const job = await client.print(PrintJob.raw(Printers.installed('Raw_Capture'), 'HELLO'));
  assert.equal(job.id.length, 8);
  const items = await collect(job);
  assert.deepEqual(items.map((i) => i.result ?? i['state-description']),
    ['Parsing OK. Starting printing', 'PRINTING', 'COMPLETE', 'ClientPrintJob done']);
  await job.done;
  assert.equal(client._pending.size, 0);
  client.close();
});

test('a cancelled print job yields the cancellation and fails with its description', async () => {
  const cancelled = { file: 'a.txt', id: -1, description: 'Job cancelled: Printer "Nope" doesn\'t exist.' };
  const agent = replay([GREETING, await rawJobFrame(),
    result({ result: 'Parsing OK. Starting printing' }), result(cancelled), end,
    error('Job cancelled: Printer "Nope" doesn\'t exist.')]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const job = await client.print(PrintJob.raw(Printers.installed('Raw_Capture'), 'HELLO'));
  const seen = [];
  await assert.rejects(async () => { for await (const i of job) seen.push(i); },
    (/** @type {any} */ e) => e instanceof AgentError && e.message === cancelled.description);
  assert.deepEqual(seen[1], cancelled);
  await assert.rejects(job.done, { message: cancelled.description });
  client.close();
});

test('a printer watcher yields events and ends when the page closes it', async () => {
  const event = { event: 2, update: { Name: 'Eve_Pdf', IsDefault: true } };
  const agent = replay([GREETING, request('on_printer_modification', {}), result({ result: 'OK' }), result(event),
    request('on_printer_modification', { close: true }), end]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const watcher = client.printers.watch('modification');
  const items = [];
  for await (const item of watcher) {
    items.push(item);
    if (item.event) break; // leaving the loop sends {"close": true}
  }
  await watcher.done;
  assert.deepEqual(items, [{ result: 'OK' }, event]);
  assert.ok(agent.done());
  client.close();
});

test('a serial session sends follow-ups with its id and yields what the port received', async () => {
  const open = { port: '/dev/ttyUSB0', baud_rate: 9600, data_bits: 0, flow_control: 0, parity: 0, stop_bits: 0 };
  const agent = replay([GREETING, request('serial', open), result({ result: 'Open' }),
    request('serial', { data: 'PING\r\n' }), result({ data: 'PONG\r\n' }),
    request('serial', { cts: true }), result({ cts: false }),
    request('serial', { close: true }), end]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const port = client.serial.open({ port: '/dev/ttyUSB0', baudRate: 9600, dataBits: 0, flowControl: 0, parity: 0, stopBits: 0 });
  const it = port[Symbol.asyncIterator]();
  assert.deepEqual((await it.next()).value, { result: 'Open' });
  port.send({ data: 'PING\r\n' });
  assert.deepEqual((await it.next()).value, { data: 'PONG\r\n' });
  port.send({ cts: true });
  assert.deepEqual((await it.next()).value, { cts: false });
  await port.close();
  assert.equal((await it.next()).done, true);
  assert.throws(() => port.send({ data: 'late' }), /already ended/);
  client.close();
});

test('a TCP session refused by the agent fails with its text', async () => {
  const text = "Cannot connect to `127.0.0.1:9100` because it's not in the allow list.";
  const agent = replay([GREETING, request('tcp', { address: '127.0.0.1', port: 9100 }), error(text), end]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const session = client.tcp.open({ address: '127.0.0.1', port: 9100 });
  await assert.rejects(collect(session), { name: 'AgentError', message: text });
  client.close();
});

test('a scan yields each page as bytes; the empty message that ends the transfers is no page', async () => {
  const page1 = Buffer.from([0xff, 0xd8, 0xff, 0xe0]);
  const page2 = Buffer.from([0x89, 0x50, 0x4e, 0x47]);
  const agent = replay([GREETING, request('scan_job', { scanner_name: 'test:0', resolution: 150 }),
    result({ result: 'Parsing OK. Starting scanning' }), binaryReply(page1), binaryReply(page2),
    binaryReply(Buffer.alloc(0)), end]);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false });
  const items = await collect(client.scan({ scannerName: 'test:0', resolution: 150 }));
  assert.deepEqual(items[0], { result: 'Parsing OK. Starting scanning' });
  assert.deepEqual(items.slice(1).map((b) => Buffer.from(b).toString('hex')), [page1.toString('hex'), page2.toString('hex')]);
  client.close();
});

test('a stream whose results are not read fails at its buffer limit instead of growing', async () => {
  const frames = [GREETING, request('on_printer_creation', {}), result({ result: 'OK' })];
  for (let i = 0; i < 3; i++) frames.push(result({ event: 1, update: { Name: `P${i}` } }));
  frames.push(request("on_printer_creation", { close: true }), result({ event: 1, update: { Name: "late" } }), end);
  const agent = replay(frames);
  const client = await connect({ WebSocket: agent.WebSocket, reconnect: false, bufferLimit: 3 });
  const watcher = client.printers.watch('creation');
  await assert.rejects(watcher.done, /holds 3 unread results/);
  assert.equal(client._pending.size, 0, 'later events for the id are dropped');
  client.close();
});
