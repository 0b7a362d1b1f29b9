// The reference server of the ping benchmark: a minimal TLS WebSocket server with the npm package "ws"
// that answers a ping request as the agent does: a greeting when the page connects, then for each
// request its result envelope and its end marker.
//
// usage: node ws-ping-reference.js <key.pem> <cert.pem>     prints "listening <port>" when ready
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [keyFile, certFile] = process.argv.slice(2);
const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });
const wss = new WebSocketServer({ server, perMessageDeflate: false });
wss.on('connection', (ws, req) => {
  req.socket.setNoDelay(true);
  ws.send(JSON.stringify({ version: 'reference', connection: 'CONNECTED' }));
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let request;
    try {
      request = JSON.parse(data.toString());
    } catch (e) {
      return ws.send(JSON.stringify({ id: 'NO_ID', type: 'error', data: 'Error: Malformed message. ID not found' }));
    }
    const id = String(request.id);
    ws.send(JSON.stringify({ id, type: 'message', data: { pong: null } }));
    ws.send(JSON.stringify({ id, type: 'message', last: true }));
  });
  ws.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('listening ' + server.address().port));
