// The reference server of the load benchmark: a minimal TLS WebSocket server with the npm package "ws",
// answering like the agent where the load client looks: a greeting first, every text echoed (so a request's
// reply carries its id), every binary message written to a file in spoolDir and removed.
//
// usage: node ws-reference.js <key.pem> <cert.pem> <spoolDir>     prints "listening <port>" when ready
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require('ws');

const [keyFile, certFile, spoolDir] = process.argv.slice(2);
const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 4 * 1024 ** 3 });
let spooled = 0;
wss.on('connection', (ws, req) => {
  if (req.socket.setNoDelay) req.socket.setNoDelay(true);
  ws.send(JSON.stringify({ version: 'reference', connection: 'CONNECTED' }));
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return ws.send(data.toString());
    const file = path.join(spoolDir, `spool-${process.pid}-${spooled++}`);
    fs.writeFileSync(file, data);
    fs.unlinkSync(file);
  });
  ws.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('listening ' + server.address().port));
