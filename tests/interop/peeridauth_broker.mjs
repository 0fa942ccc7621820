// A service under peer-id HTTP authentication for the client tests, built on
// @libp2p/http-peer-id-auth (server side) with a secp256k1 key, plain HTTP
// on 127.0.0.1. Usage:
//   node peeridauth_broker.mjs [signing-hostname] [--tls cert.pem key.pem] [--reject-once] [--dns <domain>]
// --tls serves HTTPS; --reject-once answers the first handshake with 403
// (token included), as a broker refusing a peer would; --dns publishes what
// an accepted peer sends on a DNS server of its own (UDP, 127.0.0.1): the
// body's "value" as the TXT record "_acme-challenge.<label>.<domain>" and
// 127.0.0.1 for every name under "<label>.<domain>", the label being the
// peer's libp2p-key CID in base36 as the public implementation makes it.
// Prints {"port": N} (with "dnsPort" under --dns), then per request
// {"kind", "peer", "clientVerified", "body", "status"}.
// The client's signature is checked over the host 127.0.0.1; the service
// signs over the given host name (127.0.0.1 unless another is named).
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { generateKeyPair } from '@libp2p/crypto/keys';
import { createServerChallenge, serverResponds } from '@libp2p/http-peer-id-auth';
import { publicKeyFromProtobuf, publicKeyToProtobuf } from '@libp2p/crypto/keys';
import { base36 } from 'multiformats/bases/base36';
import dgram from 'node:dgram';
import dns from 'dns-packet';
// Not exported by the package: its opaque-value and signature helpers.
import { unwrapOpaque, verify } from './node_modules/@libp2p/http-peer-id-auth/dist/src/utils.js';

const verifyHost = '127.0.0.1';
const args = process.argv.slice(2);
const tlsAt = args.indexOf('--tls');
const tls = tlsAt >= 0 ? { cert: readFileSync(args[tlsAt + 1]), key: readFileSync(args[tlsAt + 2]) } : null;
let rejectOnce = args.includes('--reject-once');
const signHost = args[0] != null && !args[0].startsWith('--') ? args[0] : verifyHost;
const key = await generateKeyPair('secp256k1');
const dnsAt = args.indexOf('--dns');
const zone = dnsAt >= 0 ? args[dnsAt + 1] : null;
const txt = new Map();   // record name -> value
const labels = new Set();
// What an accepted peer asked to publish.
function publish(peerId, body) {
  if (zone == null) return;
  const label = peerId.toCID().toString(base36);
  labels.add(label);
  txt.set(`_acme-challenge.${label}.${zone}`, JSON.parse(body).value);
}
let dnsPort = null;
if (zone != null) {
  const sock = dgram.createSocket('udp4');
  sock.on('message', (msg, rinfo) => {
    let q;
    try {
      q = dns.decode(msg);
    } catch {
      return;
    }
    const question = q.questions[0];
    const name = question.name.toLowerCase();
    const answers = [];
    if (question.type === 'TXT' && txt.has(name))
      answers.push({ type: 'TXT', name: question.name, ttl: 60, class: 'IN', data: [txt.get(name)] });
    const under = [...labels].some((l) => name.endsWith(`.${l}.${zone}`) && !name.startsWith('_acme-challenge.'));
    if (question.type === 'A' && under) answers.push({ type: 'A', name: question.name, ttl: 60, class: 'IN', data: '127.0.0.1' });
    sock.send(dns.encode({ id: q.id, type: 'response', flags: dns.RECURSION_DESIRED | dns.RECURSION_AVAILABLE,
                           questions: [question], answers }), rinfo.port, rinfo.address);
  });
  await new Promise((res) => sock.bind(0, '127.0.0.1', res));
  dnsPort = sock.address().port;
}

function fields(header) {
  const out = {};
  for (const m of header.matchAll(/([a-z-]+)="([^"]*)"/g)) out[m[1]] = m[2];
  return out;
}

const handler = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const log = { method: req.method, path: req.url, kind: 'none', peer: null, clientVerified: null, body,
                  userAgent: req.headers['user-agent'] ?? null, contentType: req.headers['content-type'] ?? null };
    const answer = (status, headers = {}, text = '') => {
      log.status = status;
      process.stdout.write(JSON.stringify(log) + '\n');
      res.writeHead(status, { 'Content-Length': Buffer.byteLength(text), ...headers });
      res.end(text);
    };
    try {
      const auth = req.headers.authorization;
      if (auth == null) {
        return answer(401, { 'WWW-Authenticate': await createServerChallenge(verifyHost, key) });
      }
      const f = fields(auth);
      if (f.bearer != null) {
        log.kind = 'bearer';
        const r = await serverResponds(auth, verifyHost, key);
        log.peer = r.peerId.toString();
        publish(r.peerId, body);
        return answer(200, {}, JSON.stringify({ peer: log.peer }));
      }
      log.kind = 'handshake';
      // The client's own signature, over its challenge, the host and our key.
      const opaque = await unwrapOpaque(key.publicKey, { opaque: f.opaque, sig: f.sig });
      if (opaque.hostname !== verifyHost) throw new Error('opaque value for another host');
      const clientKey = publicKeyFromProtobuf(Buffer.from(f['public-key'], 'base64url'));
      log.clientVerified = await verify(clientKey, 'libp2p-PeerID', [
        ['challenge-client', opaque.challengeClient],
        ['hostname', verifyHost],
        ['server-public-key', publicKeyToProtobuf(key.publicKey)]
      ], Buffer.from(f.sig, 'base64url'));
      if (!log.clientVerified) throw new Error('client signature does not verify');
      const r = await serverResponds(auth, signHost, key);
      log.peer = r.peerId.toString();
      if (rejectOnce) {
        rejectOnce = false;
        return answer(403, { 'authentication-info': r.info }, 'denied');
      }
      publish(r.peerId, body);
      return answer(200, { 'authentication-info': r.info }, JSON.stringify({ peer: log.peer }));
    } catch (e) {
      log.error = String(e);
      process.stderr.write('peeridauth service: ' + log.error + '\n');
      return answer(401, {}, '');
    }
  });
};
const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
server.listen(0, '127.0.0.1', () =>
  process.stdout.write(JSON.stringify({ port: server.address().port, ...(zone != null ? { dnsPort } : {}) }) + '\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
