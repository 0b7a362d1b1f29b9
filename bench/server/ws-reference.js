// The reference server of the benchmarks (bench/server/run-server-bench, bench/protocol/run-ping-bench): a
// minimal TLS WebSocket server with the npm package "ws", answering like the agent where the load client
// looks:
//   - on connect, the greeting {"version":...,"connection":"CONNECTED"};
//   - for a text request, its result envelope {"id":...,"type":"message","data":{"pong":null}} and then
//     its end marker {"id":...,"type":"message","last":true}, two messages as the agent sends them;
//   - for a text without an id (not JSON, not an object, no string or number id), the agent's error
//     {"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"};
//   - every binary message written to a file in spoolDir and removed, without an answer.
//
// usage: node ws-reference.js <key.pem> <cert.pem> <spoolDir>     prints "listening <port>" when ready
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require('ws');

const [keyFile, certFile, spoolDir] = process.argv.slice(2);
if (!spoolDir) {
  console.error('usage: node ws-reference.js <key.pem> <cert.pem> <spoolDir>');
  process.exit(2);
}
const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 4 * 1024 ** 3 });
const noId = JSON.stringify({ id: 'NO_ID', type: 'error', data: 'Error: Malformed message. ID not found' });

// The request's id as text, or undefined when it has none the agent would take.
function requestId(text) {
  let request;
  try {
    request = JSON.parse(text);
  } catch (e) {
    return undefined;
  }
  if (request === null || typeof request !== 'object' || Array.isArray(request)) return undefined;
  const id = request.id;
  if (typeof id === 'string') return id;
  if (typeof id === 'number' && Number.isFinite(id)) return String(id);
  return undefined;
}

let spooled = 0;
wss.on('connection', (ws, req) => {
  if (req.socket.setNoDelay) req.socket.setNoDelay(true);
  ws.send(JSON.stringify({ version: 'reference', connection: 'CONNECTED' }));
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      const file = path.join(spoolDir, `spool-${process.pid}-${spooled++}`);
      fs.writeFileSync(file, data);
      fs.unlinkSync(file);
      return;
    }
    const id = requestId(data.toString());
    if (id === undefined) return ws.send(noId);
    ws.send(JSON.stringify({ id, type: 'message', data: { pong: null } }));
    ws.send(JSON.stringify({ id, type: 'message', last: true }));
  });
  ws.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('listening ' + server.address().port));
