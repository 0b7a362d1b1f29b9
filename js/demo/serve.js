// Serves the demo page and the library's sources from js/ on a loopback port (both 127.0.0.1 and ::1, as
// browsers try either for "localhost"). Nothing outside js/demo and js/src is served.
//   node js/demo/serve.js [PORT]
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const served = ['demo', 'src'];
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };

/** @param {http.IncomingMessage} req @param {http.ServerResponse} res @param {Record<string, string>} extra */
function handle(req, res, extra) {
  let pathname;
  try {
    pathname = decodeURIComponent(new URL(req.url ?? '/', 'http://localhost').pathname);
  } catch {
    res.writeHead(400).end('bad request');
    return;
  }
  if (pathname === '/' || pathname === '/demo') {
    res.writeHead(302, { location: '/demo/' }).end();
    return;
  }
  if (pathname.endsWith('/')) pathname += 'index.html';
  const file = path.resolve(root, '.' + pathname);
  const top = path.relative(root, file).split(path.sep)[0];
  if (!served.includes(top) || file.endsWith('serve.js') || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
    return;
  }
  res.writeHead(200, {
    'content-type': types[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store', ...extra,
  });
  fs.createReadStream(file).pipe(res);
}

/**
 * Listens on the port (0: any free one) on both loopback addresses; resolves with the port and a closer.
 * `headers` go with every file served (the ping bench isolates its page for a finer clock); with `tls`
 * (a PEM key and certificate) the page is served over HTTPS, as a public site's page would be.
 * @param {number} [port]
 * @param {{ headers?: Record<string, string>, tls?: { key: string | Buffer, cert: string | Buffer } }} [options]
 */
export async function serveDemo(port = 0, options = {}) {
  const extra = options.headers ?? {};
  const serve = (/** @type {http.IncomingMessage} */ req, /** @type {http.ServerResponse} */ res) => handle(req, res, extra);
  const create = () => (options.tls ? https.createServer(options.tls, serve) : http.createServer(serve));
  const v4 = create();
  await new Promise((resolve, reject) => { v4.once('error', reject); v4.listen(port, '127.0.0.1', () => resolve(undefined)); });
  const actual = /** @type {import('node:net').AddressInfo} */ (v4.address()).port;
  const v6 = create();
  // A machine without IPv6 loopback still serves on 127.0.0.1.
  await new Promise((resolve) => { v6.once('error', () => resolve(undefined)); v6.listen(actual, '::1', () => resolve(undefined)); });
  return {
    port: actual,
    close: () => { v4.close(); v6.close(); },
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const port = Number(process.argv[2] ?? 8124);
  const { port: actual } = await serveDemo(port);
  console.log(`Demo page: http://localhost:${actual}/demo/`);
  console.log(`The agent asks once whether to allow the site localhost:${actual}; a headless agent refuses unknown sites:`);
  console.log(`add localhost:${actual} to its allow_list. Press Ctrl+C to stop.`);
}
