// Drives headless Firefox (the given profile, whose NSS database the agent filled) against a running agent
// and against TLS servers: serves a page from http://localhost:<page port>/ whose site is on the agent's
// allow list; the page opens wss://localhost:<agent port>/, then fetches each url, and posts what it saw.
// Prints that as one JSON line: {"agent": [events...], "<url>": "loaded" | "refused", ...,
// "names": {"<host>": "loaded" | "refused"}}. Host names other than localhost are resolved to the loopback address
// by the profile's own preferences; the page loads itself under each such name too, to show that a refusal
// of an https url is its certificate's and not the name's.
//
// usage: HOME=<home> node firefox-check.js <profile dir> <agent port> <allow_list> <url>...
'use strict';
const fs = require('fs');
const http = require('http');
const { spawn } = require('child_process');

const [profile, agentPortText, allowList, ...urls] = process.argv.slice(2);
const agentPort = Number(agentPortText);

const page = `<!doctype html><meta charset="utf-8"><title>agent check</title>
<script>
  const openAgent = () => new Promise((resolve) => {
    const events = [];
    const ws = new WebSocket('wss://localhost:${agentPort}/');
    ws.onopen = () => events.push('open');
    ws.onmessage = () => { events.push('message'); ws.close(1000); };
    ws.onerror = () => events.push('error');
    ws.onclose = (e) => { events.push('close ' + e.code); resolve(events); };
  });
  const load = (url) => fetch(url, { mode: 'no-cors', cache: 'no-store' }).then(() => 'loaded', () => 'refused');
  (async () => {
    const seen = { agent: await openAgent() };
    for (const url of ${JSON.stringify(urls)}) seen[url] = await load(url);
    seen.names = {};
    for (const url of ${JSON.stringify(urls)}) {
      const host = new URL(url).hostname;
      if (host !== 'localhost') seen.names[host] = await load('http://' + host + ':' + location.port + '/');
    }
    await fetch('/result', { method: 'POST', body: JSON.stringify(seen) });
  })();
</script>`;

let firefox = null;
const finish = (code, text) => {
  if (firefox && firefox.exitCode === null) firefox.kill('SIGKILL');
  (code ? console.error : console.log)(text);
  process.exit(code);
};

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/result') {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => { res.end(); finish(0, body); });
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(page);
});
// Both address families: the browser may try ::1 first for localhost.
server.listen(0, '::', () => {
  const pagePort = server.address().port;
  fs.appendFileSync(allowList, `localhost:${pagePort}\r\n`);
  let log = '';
  firefox = spawn('/usr/bin/firefox-esr',
                  ['--headless', '--no-remote', '--profile', profile, `http://localhost:${pagePort}/`],
                  { env: { ...process.env, MOZ_HEADLESS: '1', MOZ_CRASHREPORTER_DISABLE: '1' } });
  firefox.stdout.on('data', (d) => { log += d; });
  firefox.stderr.on('data', (d) => { log += d; });
  firefox.on('exit', (code) => finish(1, `FAILED: firefox left early (${code})\n${log}`));
  setTimeout(() => finish(1, `FAILED: no result within 150 s\n${log}`), 150000);
});
