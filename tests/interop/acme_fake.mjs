// A scripted ACME server for the ACME API tests, plain HTTP on 127.0.0.1
// only. Prints {"port": N}, then one JSON line per request it receives:
// {"method", "path", "contentType", "body"}. Every answer other than a nonce
// carries a "Replay-Nonce" that clients must not use ("unused-<n>").
import http from 'node:http';

let counter = 0;
const bases = ['/acme', '/nodir', '/nononce', ''];

function baseOf(path) {
  for (const b of bases) if (b !== '' && (path === b || path.startsWith(b + '/'))) return b;
  return '';
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const path = req.url;
    process.stdout.write(JSON.stringify({ method: req.method, path, contentType: req.headers['content-type'] ?? null, body }) + '\n');
    const port = server.address().port;
    const base = baseOf(path);
    const rest = path.slice(base.length);
    const json = (status, obj, headers = {}) => {
      const text = obj === undefined ? '' : JSON.stringify(obj);
      const all = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text),
                    'Replay-Nonce': `unused-${++counter}`, ...headers };
      for (const k of Object.keys(all)) if (all[k] === undefined) delete all[k];
      res.writeHead(status, all);
      res.end(text);
    };
    const url = (p) => `http://127.0.0.1:${port}${base}${p}`;
    if (rest === '/directory') {
      const dir = { newNonce: url('/nonce'), newOrder: url('/new-order'), meta: { termsOfService: 'x' } };
      if (base !== '/nodir') dir.newAccount = url('/new-account');
      return json(200, dir);
    }
    if (rest === '/nonce') {
      if (base === '/nononce') return json(200, undefined, { 'Replay-Nonce': undefined });
      res.writeHead(200, { 'Replay-Nonce': `nonce-${++counter}`, 'Cache-Control': 'no-store', 'Content-Length': 0 });
      return res.end();
    }
    switch (rest) {
      case '/problem':
        return json(400, { type: 'urn:ietf:params:acme:error:badNonce', detail: 'x' });
      case '/problem-nodetail':
        return json(403, { type: 'urn:ietf:params:acme:error:unauthorized' });
      case '/blank-type':
        return json(200, { type: 'about:blank', detail: 'y' });
      case '/empty500':
        return json(500, undefined);
      case '/array':
        return json(200, [1, 2]);
      case '/notjson':
        res.writeHead(200, { 'Content-Length': 5 });
        return res.end('hello');
      case '/break':
        res.writeHead(200, { 'Content-Length': 100 });
        res.write('{"a":');
        return setTimeout(() => res.socket.destroy(), 20);
      default:
        return json(201, { ok: true }, { Location: url('/acct/1') });
    }
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
