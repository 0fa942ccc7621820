// A scripted ACME server for the ACME API tests, plain HTTP on 127.0.0.1
// only. Prints {"port": N}, then one JSON line per request it receives:
// {"method", "path", "contentType", "body"}. Every answer other than a nonce
// carries a "Replay-Nonce" that clients must not use ("unused-<n>").
import http from 'node:http';
import { createPublicKey, verify } from 'node:crypto';

let counter = 0;
const bases = ['/acme', '/nodir', '/nononce', '/noloc', '/emptyauthz', '/processing', '/nodns', '/unknown', ''];
const accounts = new Map();  // kid -> jwk
const polls = new Map();     // path -> number of status reads

// The JWS of a signed request, checked with the account's key: its
// protected header and payload decoded, and whether the signature holds.
function openJws(text) {
  try {
    const jws = JSON.parse(text);
    const prot = JSON.parse(Buffer.from(jws.protected, 'base64url').toString('utf8'));
    const payload = jws.payload === '' ? '' : Buffer.from(jws.payload, 'base64url').toString('utf8');
    const jwk = prot.jwk ?? accounts.get(prot.kid);
    const key = createPublicKey({ key: { kty: jwk.kty, n: jwk.n, e: jwk.e }, format: 'jwk' });
    const ok = verify('sha256', Buffer.from(jws.protected + '.' + jws.payload), key, Buffer.from(jws.signature, 'base64url'));
    return { protected: jws.protected, header: prot, payload, verified: ok };
  } catch (e) {
    return { verified: false, error: String(e) };
  }
}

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
    const jws = req.method === 'POST' && body.startsWith('{"payload"') ? openJws(body) : null;
    process.stdout.write(JSON.stringify({ method: req.method, path, contentType: req.headers['content-type'] ?? null, body, jws }) + '\n');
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
    const poll = () => { const n = (polls.get(path) ?? 0) + 1; polls.set(path, n); return n; };
    switch (rest) {
      case '/new-account': {
        const kid = url('/acct/1');
        if (jws?.header?.jwk) accounts.set(kid, jws.header.jwk);
        return json(201, { status: 'valid' }, base === '/noloc' ? {} : { Location: kid });
      }
      case '/new-order': {
        const status = base === '/processing' ? 'processing' : 'pending';
        const authorizations = base === '/emptyauthz' ? [] : [url('/authz/1'), url('/authz/2')];
        return json(201, { status, expires: '2030-01-01T00:00:00Z', authorizations, finalize: url('/finalize/1') },
                    { Location: url('/order/1') });
      }
      case '/authz/1': {
        const c = (type, n) => ({ type, url: url('/chal/' + n), status: 'pending', token: 'tok-' + n });
        let challenges = [c('http-01', 1), c('device-attest-01', 2), c('dns-01', 3), c('dns-01', 4)];
        if (base === '/nodns') challenges = [c('http-01', 1), c('tls-alpn-01', 2)];
        if (base === '/unknown') challenges = [c('device-attest-01', 2), { type: 'dns-01' }];
        return json(200, { status: 'pending', identifier: { type: 'dns', value: 'x' }, challenges });
      }
      case '/chal/3': {
        if (jws?.payload !== '') return json(200, { type: 'dns-01', url: url('/chal/3'), status: 'processing' });
        const n = poll();
        return json(200, { status: n < 3 ? 'pending' : 'vALID' }, { 'Retry-After': '0' });
      }
      case '/finalize/1':
        return json(200, { status: 'invalid' });
      case '/order/1': {
        const n = poll();
        if (n < 3) return json(200, { status: 'processing' }, { 'Retry-After': '0' });
        return json(200, { status: 'valid', certificate: url('/cert/1'), expires: '2030-01-02T03:04:05Z' });
      }
      case '/cert/1':
        res.writeHead(200, { 'Content-Type': 'application/pem-certificate-chain' });
        return res.end('-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n');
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
