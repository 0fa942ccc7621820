// An ACME server that issues real certificates, for the end-to-end tests of
// the automatic TLS service. Plain HTTP on 127.0.0.1. Usage:
//   node acme_issuer.mjs <ca.pem> <ca.key> <dns port> [days] [chain|mislabelled]
// Every signed request is checked with the account's JWK (400 otherwise).
// A dns-01 challenge is validated when notified: the first TXT string of
// "_acme-challenge." + the order's name without "*." at the DNS server on
// 127.0.0.1:<dns port> must equal base64url(SHA-256(token "." RFC 7638
// thumbprint)). Finalization signs the CSR with the given CA through the
// openssl command for `days` days (default 90); the CSR must name exactly the
// order's identifier. The download is the leaf and the CA certificate, or
// with "mislabelled" the same blocks under "TRUSTED CERTIFICATE" armour.
// Status reads are POST-as-GET. Prints {"port": N}, then
// one JSON line per event: {"event": "request"|"validated"|"issued", ...}.
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { createHash, createPublicKey, randomBytes, verify, X509Certificate } from 'node:crypto';
import { Resolver } from 'node:dns/promises';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [caCert, caKey, dnsPort, daysArg, chainMode] = process.argv.slice(2);
const days = Number(daysArg ?? 90);
const caPem = readFileSync(caCert, 'utf8');
const resolver = new Resolver();
resolver.setServers([`127.0.0.1:${dnsPort}`]);
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');
setTimeout(() => process.exit(3), 120000);

const accounts = new Map();  // kid -> jwk
const orders = [];           // {identifier, status, token, chalStatus, certPem, notAfter, account}
let nonces = 0;

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const thumbprint = (jwk) =>
  b64u(createHash('sha256').update(JSON.stringify({ e: jwk.e, kty: jwk.kty, n: jwk.n })).digest());
const acmeTime = (d) => d.toISOString().replace(/\.\d+Z$/, 'Z');

function openJws(text) {
  const jws = JSON.parse(text);
  const prot = JSON.parse(Buffer.from(jws.protected, 'base64url').toString('utf8'));
  const jwk = prot.jwk ?? accounts.get(prot.kid);
  if (jwk == null) throw new Error('unknown account');
  const key = createPublicKey({ key: { kty: jwk.kty, n: jwk.n, e: jwk.e }, format: 'jwk' });
  if (!verify('sha256', Buffer.from(jws.protected + '.' + jws.payload), key, Buffer.from(jws.signature, 'base64url')))
    throw new Error('bad signature');
  const payload = jws.payload === '' ? null : JSON.parse(Buffer.from(jws.payload, 'base64url').toString('utf8'));
  return { prot, jwk, payload };
}

async function validate(o) {
  let txt = [];
  try {
    txt = (await resolver.resolveTxt('_acme-challenge.' + o.identifier.replace(/^\*\./, ''))).map((r) => r.join(''));
  } catch (e) {
    txt = [];
  }
  const want = b64u(createHash('sha256').update(o.token + '.' + thumbprint(o.jwk)).digest());
  o.chalStatus = txt[0] === want ? 'valid' : 'invalid';
  o.status = o.chalStatus === 'valid' ? 'ready' : 'invalid';
  emit({ event: 'validated', name: o.identifier, ok: o.chalStatus === 'valid', txt });
}

function issue(o, csrB64u) {
  const dir = mkdtempSync(join(tmpdir(), 'autotls61b_acme_'));
  try {
    const csr = Buffer.from(csrB64u, 'base64url').toString('base64').replace(/.{1,64}/g, '$&\n');
    writeFileSync(join(dir, 'csr.pem'), `-----BEGIN CERTIFICATE REQUEST-----\n${csr}-----END CERTIFICATE REQUEST-----\n`);
    execFileSync('openssl', ['x509', '-req', '-in', join(dir, 'csr.pem'), '-CA', caCert, '-CAkey', caKey,
      '-set_serial', String(orders.indexOf(o) + 1), '-days', String(days), '-copy_extensions', 'copyall',
      '-out', join(dir, 'cert.pem')], { stdio: ['ignore', 'ignore', 'pipe'] });
    const pem = readFileSync(join(dir, 'cert.pem'), 'utf8');
    const x = new X509Certificate(pem);
    if (x.subjectAltName !== 'DNS:' + o.identifier) return 'CSR names ' + x.subjectAltName;
    o.certPem = pem + caPem;
    if (chainMode === 'mislabelled') o.certPem = o.certPem.replaceAll(' CERTIFICATE-----', ' TRUSTED CERTIFICATE-----');
    o.notAfter = new Date(x.validTo);
    o.status = 'valid';
    emit({ event: 'issued', name: o.identifier, serial: x.serialNumber, notAfter: acmeTime(o.notAfter) });
    return null;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const port = server.address().port;
    const url = (p) => `http://127.0.0.1:${port}${p}`;
    const send = (status, obj, headers = {}) => {
      const text = typeof obj === 'string' ? obj : obj === undefined ? '' : JSON.stringify(obj);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text),
                              'Replay-Nonce': `n-${++nonces}`, ...headers });
      res.end(text);
    };
    const problem = (status, type, detail) => send(status, { type: 'urn:ietf:params:acme:error:' + type, detail });
    emit({ event: 'request', method: req.method, path: req.url });
    if (req.url === '/directory')
      return send(200, { newNonce: url('/nonce'), newAccount: url('/new-account'), newOrder: url('/new-order') });
    if (req.url === '/nonce') return send(200);
    if (req.method !== 'POST') return problem(405, 'malformed', 'Method not allowed');
    let jws;
    try {
      jws = openJws(Buffer.concat(chunks).toString('utf8'));
    } catch (e) {
      return problem(400, 'malformed', String(e));
    }
    const m = req.url.match(/^\/(new-account|new-order|authz|chal|finalize|order|cert)(?:\/(\d+))?$/);
    const o = m?.[2] != null ? orders[Number(m[2])] : undefined;
    if (m == null || (m[2] != null && (o == null || o.account !== jws.prot.kid))) return problem(404, 'malformed', 'no such resource');
    switch (m[1]) {
      case 'new-account': {
        const kid = url('/acct/' + accounts.size);
        accounts.set(kid, jws.jwk);
        return send(201, { status: 'valid' }, { Location: kid });
      }
      case 'new-order': {
        const ids = jws.payload?.identifiers ?? [];
        if (ids.length !== 1 || ids[0].type !== 'dns') return problem(400, 'rejectedIdentifier', 'one dns name');
        const n = orders.length;
        orders.push({ identifier: ids[0].value, status: 'pending', token: b64u(randomBytes(16)), chalStatus: 'pending',
                      jwk: jws.jwk ?? accounts.get(jws.prot.kid), account: jws.prot.kid });
        return send(201, { status: 'pending', expires: acmeTime(new Date(Date.now() + 86400000)),
                           authorizations: [url('/authz/' + n)], finalize: url('/finalize/' + n) },
                    { Location: url('/order/' + n) });
      }
      case 'authz':
        return send(200, { status: o.chalStatus, identifier: { type: 'dns', value: o.identifier.replace(/^\*\./, '') },
                           challenges: [{ type: 'dns-01', url: url('/chal/' + m[2]), status: o.chalStatus, token: o.token }] });
      case 'chal':
        if (jws.payload != null && o.chalStatus === 'pending') await validate(o);
        return send(200, { type: 'dns-01', url: url('/chal/' + m[2]), status: o.chalStatus, token: o.token });
      case 'finalize': {
        if (o.status !== 'ready') return problem(403, 'orderNotReady', 'order is ' + o.status);
        const err = issue(o, jws.payload?.csr ?? '');
        if (err != null) return problem(400, 'badCSR', err);
        return send(200, { status: o.status, certificate: url('/cert/' + m[2]) });
      }
      case 'order':
        return send(200, { status: o.status, expires: acmeTime(o.notAfter ?? new Date(Date.now() + 86400000)),
                           ...(o.certPem ? { certificate: url('/cert/' + m[2]) } : {}) });
      case 'cert':
        return send(200, o.certPem ?? '', { 'Content-Type': 'application/pem-certificate-chain' });
    }
  });
});
server.listen(0, '127.0.0.1', () => emit({ port: server.address().port }));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
