// Servers for the JSON-RPC and REST client tests, on loopback:
//  - a json-rpc-2.0 server over node's http (methods echo, add, fail, slow)
//  - a raw HTTP server that misbehaves by path (string ids, a null-id
//    error, batch answers (one undecodable past its first element), 503, padded answers sized or chunked, one that
//    announces 2 GiB and holds, a dropped connection, gzip answers sent
//    unasked: sound, a bomb, a corrupt one)
//  - a REST server with redirections (301/302/307, relative and absolute
//    locations, none, empty, a loop, a non-HTTP scheme)
//  - a WebSocket JSON-RPC server (json-rpc-2.0 over ws) and a raw WebSocket
//    server that misbehaves on demand
// Prints "ports <rpc> <raw> <rest> <ws> <rawws>" once all listen; exits when
// stdin closes.
import http from 'node:http';
import zlib from 'node:zlib';
// json-rpc-2.0 reports every failing method on stderr; the failures here are on purpose.
console.error = () => {};
console.warn = () => {};
import { JSONRPCServer, JSONRPCErrorException } from 'json-rpc-2.0';
import { WebSocketServer } from 'ws';

const rpc = new JSONRPCServer();
rpc.addMethod('echo', (params) => (Array.isArray(params) ? params[0] : params));
rpc.addMethod('add', ([a, b]) => a + b);
rpc.addMethod('fail', () => { throw new JSONRPCErrorException('execution reverted', -32000, { reason: 'x' }); });
rpc.addMethod('appFail', () => { throw new JSONRPCErrorException('app says no', 3); });
rpc.addMethod('slow', ([ms, v]) => new Promise((res) => setTimeout(() => res(v), ms)));

const readBody = (req) => new Promise((res) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => res(Buffer.concat(parts).toString()));
});

const rpcServer = http.createServer(async (req, res) => {
  const body = await readBody(req);
  const answer = await rpc.receiveJSON(body);
  res.writeHead(200, { 'content-type': 'application/json', 'x-seen-content-type': String(req.headers['content-type']), 'x-seen-length': String(req.headers['content-length']), 'x-seen-auth': String(req.headers['x-auth'] ?? '') });
  res.end(answer ? JSON.stringify(answer) : '');
});

const rawServer = http.createServer(async (req, res) => {
  const body = await readBody(req);
  let id = null;
  try { id = JSON.parse(body).id; } catch { /* not JSON */ }
  const send = (obj) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(typeof obj === 'string' ? obj : JSON.stringify(obj)); };
  switch (req.url) {
    // Servers that echo every id as a string: ours, and another.
    case '/string-id': return send({ jsonrpc: '2.0', result: 1, id: String(id) });
    case '/other-string-id': return send({ jsonrpc: '2.0', result: 1, id: String(id + 1) });
    case '/other-id': return send({ jsonrpc: '2.0', result: 1, id: id + 1 });
    // A UTF-8 byte order mark before the answer, as a few servers send.
    case '/bom': return send(`\uFEFF${JSON.stringify({ jsonrpc: '2.0', result: 1, id })}`);
    case '/null-id-error': return send({ jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null });
    case '/batch': return send([{ jsonrpc: '2.0', result: 1, id }, { jsonrpc: '2.0', result: 2, id: id + 1 }]);
    // A batch that goes bad after its first answer, and one after blanks.
    case '/batch-garbage': return send(`[{"jsonrpc":"2.0","result":1,"id":${id}},<html>`);
    case '/batch-blank': return send(` \r\n\t[{"jsonrpc":"2.0","result":1,"id":${id}}]`);
    case '/503': res.writeHead(503, 'Service Unavailable'); return res.end('not json at all');
    case '/drop': return req.socket.destroy();
    case '/garbage': return send('<html>');
    // Answers node's zlib compressed, unasked: sound, one that inflates to
    // 16 MiB (a few kilobytes sent), one whose check value is wrong.
    case '/gzip':
    case '/gzip-bomb':
    case '/gzip-corrupt': {
      const text = JSON.stringify({ jsonrpc: '2.0', result: req.url === '/gzip-bomb' ? 'y'.repeat(16 << 20) : 'inflated', id });
      const gz = zlib.gzipSync(text);
      if (req.url === '/gzip-corrupt') gz[gz.length - 8] ^= 1;
      res.writeHead(200, { 'content-type': 'application/json', 'content-encoding': 'gzip', 'content-length': String(gz.length) });
      return res.end(gz);
    }
    // Bodies that are no JSON-RPC answer, each with status 200: a gateway's
    // page, a text with a control byte, JSON of another kind, nothing,
    // JSON cut short with its own Content-Length, and a whole answer whose
    // Content-Length is too short.
    case '/page': res.writeHead(200, { 'content-type': 'text/html' });
      return res.end('<html><head><TITLE>\n  502 Bad\tGateway </TITLE></head><body>nginx</body></html>');
    case '/text': res.writeHead(200, { 'content-type': 'text/plain' }); return res.end('upstream overloaded\x07');
    case '/other-json': return send('{"error":"not found"}');
    case '/empty': return send('');
    case '/cut': return send('{"jsonrpc":"2.0","id":1,"result":{"number":"0x1');
    case '/short-length': {
      const whole = JSON.stringify({ jsonrpc: '2.0', id, result: '0x1234' });
      return req.socket.end(`HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n${whole}`);
    }
    // A plan's limit in a 429's JSON, naming the key of the URL's path; one
    // in plain text, long and with an escape sequence.
    case '/429/v2/KEY0123456789': res.writeHead(429, 'Too Many Requests', { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32005,
        message: "Your plan's limit of 10 requests/s is reached for key KEY0123456789; see https://example.test/plans\n" } }));
    case '/429/text': res.writeHead(429, 'Too Many Requests', { 'content-type': 'text/plain' });
      return res.end('slow \x1b[31mdown\x1b[0m ' + 'please '.repeat(40));
    case '/announce-huge':
      // Announces 2 GiB, sends the first bytes and holds the connection.
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '2147483648' });
      return res.write('{"jsonrpc":"2.0","result":"');
    case '/endless': {
      // A chunked answer that never ends, written as fast as it is read.
      res.writeHead(200, { 'content-type': 'application/json' });
      res.write('{"jsonrpc":"2.0","result":"');
      const piece = Buffer.alloc(65536, 'y');
      const pump = () => {
        while (!res.destroyed && res.write(piece));
        if (!res.destroyed) res.once('drain', pump);
      };
      res.on('close', () => res.removeAllListeners('drain'));
      return pump();
    }
    default: break;
  }
  // /pad/<n> and /pad-chunked/<n>: a result of n letters, sized or chunked.
  const pad = req.url.match(/^\/pad(-chunked)?\/(\d+)$/);
  if (pad) {
    const text = JSON.stringify({ jsonrpc: '2.0', result: 'y'.repeat(Number(pad[2])), id });
    const sized = pad[1] ? {} : { 'content-length': String(Buffer.byteLength(text)) };
    res.writeHead(200, { 'content-type': 'application/json', ...sized });
    res.write(text.slice(0, 10));
    return res.end(text.slice(10));
  }
  res.writeHead(404);
  return res.end();
});

const restServer = http.createServer((req, res) => {
  const u = new URL(req.url, 'http://x');
  const port = restServer.address().port;
  const redirect = (code, location) => {
    const headers = location === undefined ? {} : { location };
    res.writeHead(code, headers);
    res.end('redirect body to drain');
  };
  // A server URL with a key in its path ("/s3cr3t/") reaches the same routes.
  switch (u.pathname.replace(/^\/s3cr3t(?=\/)/, '')) {
    case '/r301': return redirect(301, '/moved');
    case '/r302abs': return redirect(302, `http://127.0.0.1:${port}/moved?from=302`);
    case '/r307': return redirect(307, 'moved');
    case '/noloc': return redirect(302, undefined);
    case '/emptyloc': return redirect(302, '');
    case '/loop': return redirect(302, '/loop');
    case '/xorigin': return redirect(302, `http://localhost:${port}/moved`);
    case '/ftp': return redirect(302, 'ftp://127.0.0.1/file');
    case '/moved':
      res.writeHead(200, { 'content-type': 'text/plain' });
      return res.end(`arrived ${req.url} ua=${req.headers['user-agent']} accept=${req.headers.accept} auth=${req.headers.authorization ?? ''}`);
    case '/status404': res.writeHead(404, { 'content-type': 'text/plain' }); return res.end('missing');
    default: res.writeHead(200); return res.end(`plain ${req.url}`);
  }
});

// JSON-RPC over WebSocket with the same methods.
const wsServer = http.createServer();
const wss = new WebSocketServer({ server: wsServer });
wss.on('connection', (ws, req) => {
  ws.send; // eslint quiet
  ws.on('message', async (data) => {
    const answer = await rpc.receiveJSON(data.toString());
    if (answer) ws.send(JSON.stringify(answer));
  });
  ws.origin = req.headers.origin;
});

// Raw WebSocket server: the first request's method decides what it does.
const rawWsServer = http.createServer();
const rawWss = new WebSocketServer({ server: rawWsServer, perMessageDeflate: false });
// Requests of "shed" closed so far, and of "holdOnce" seen, by their key.
const shedByKey = new Map();
const heldByKey = new Map();
rawWss.on('connection', (ws, req) => {
  const pending = [];
  let pings = 0;
  let silent = false;
  ws.on('ping', () => { pings++; });
  ws.on('message', (data) => {
    if (silent) return undefined;
    const msg = JSON.parse(data.toString());
    if (msg.method === undefined) return undefined;  // an answer to our own request
    switch (msg.method) {
      case 'origin': return ws.send(JSON.stringify({ jsonrpc: '2.0', result: String(req.headers.origin) + '|' + String(req.headers['x-extra'] ?? '') + '|' + String(req.headers['sec-websocket-extensions'] ?? ''), id: msg.id }));
      case 'hold': pending.push(msg.id); return undefined;
      case 'reverse':
        // Answers the held requests and this one in reverse order.
        pending.push(msg.id);
        for (const id of pending.reverse()) ws.send(JSON.stringify({ jsonrpc: '2.0', result: id, id }));
        pending.length = 0;
        return undefined;
      case 'closeSoon': return setTimeout(() => ws.close(1000, 'bye'), 50);
      // The connection goes silent, as a flow a NAT forgot: nothing more is
      // read or sent (no pong), and it is never closed.
      case 'silent':
        silent = true;
        return req.socket.pause();
      case 'pings': return ws.send(JSON.stringify({ jsonrpc: '2.0', result: pings, id: msg.id }));
      // [key, n, code, reason]: the first n requests of a key are closed
      // with `code` and `reason` (1013 Try Again Later unless given) instead
      // of an answer; [key] alone answers how many were.
      case 'shed': {
        const [key, n, code = 1013, reason = 'Try Again Later'] = msg.params;
        const done = shedByKey.get(key) ?? 0;
        if (n === undefined) return ws.send(JSON.stringify({ jsonrpc: '2.0', result: done, id: msg.id }));
        if (done >= n) return ws.send(JSON.stringify({ jsonrpc: '2.0', result: key, id: msg.id }));
        shedByKey.set(key, done + 1);
        return ws.close(code, reason);
      }
      // [key]: the first request of a key is held unanswered; each later
      // one is answered with how many came before it.
      case 'holdOnce': {
        const seen = heldByKey.get(msg.params[0]) ?? 0;
        heldByKey.set(msg.params[0], seen + 1);
        if (seen === 0) return undefined;
        return ws.send(JSON.stringify({ jsonrpc: '2.0', result: seen, id: msg.id }));
      }
      // [ms]: no answer; after ms, the server's Close 1013 on this
      // connection, then nothing more read from it: the client's own Close
      // waits unread, and the TCP close is held for the server's close
      // timeout.
      case 'closeLater':
        return setTimeout(() => {
          ws.close(1013, 'Try Again Later');
          req.socket.pause();
        }, msg.params[0]);
      case 'huge': return ws.send(JSON.stringify({ jsonrpc: '2.0', result: 'z'.repeat(5000), id: msg.id }));
      case 'garbage': return ws.send('this is not json');
      case 'serverCall':
        // The server asks the client something, then answers with what it got.
        ws.once('message', (d) => ws.send(JSON.stringify({ jsonrpc: '2.0', result: JSON.parse(d.toString()), id: msg.id })));
        return ws.send(JSON.stringify({ jsonrpc: '2.0', method: 'whoami', params: [], id: 'srv-1' }));
      case 'serverBatch': {
        // The server sends a batch of n requests, then answers with what it got.
        const n = msg.params[0];
        ws.once('message', (d) => ws.send(JSON.stringify({ jsonrpc: '2.0', result: JSON.parse(d.toString()), id: msg.id })));
        return ws.send(JSON.stringify(Array.from({ length: n }, (_, i) => ({ jsonrpc: '2.0', method: 'm', id: i }))));
      }
      case 'nullIdError': return ws.send(JSON.stringify({ jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null }));
      default: return ws.send(JSON.stringify({ jsonrpc: '2.0', result: msg.params?.[0] ?? null, id: msg.id }));
    }
  });
});

const listen = (s) => new Promise((res) => s.listen(0, '127.0.0.1', () => res(s.address().port)));
const ports = [];
for (const s of [rpcServer, rawServer, restServer, wsServer, rawWsServer]) ports.push(await listen(s));
console.log(`ports ${ports.join(' ')}`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
