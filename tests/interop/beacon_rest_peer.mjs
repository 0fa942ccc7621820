// A fake beacon REST server for the light-client endpoints. Objects are
// built with @lodestar/types (serialize() for SSZ, toJson() for JSON) for
// the mainnet fork schedule, or taken from real mainnet answers in a
// directory given as the first argument. The server misbehaves on demand.
//
// Control: GET /ctl?<settings> replaces the settings of the following
// answers (a missing key takes its default):
//   fork=altair|bellatrix|capella|deneb|electra|fulu|real   objects served
//   format=ssz|json                                         body encoding
//   status=<n>          answer status (default 200); error bodies below
//   err=json|text|none  body of a non-200 answer: {"code","message":msg}
//   msg=<text>          the error message text
//   retry=<value>       a Retry-After header on a non-200 answer (and a busy genesis)
//   date=<value>        the answer's Date header instead of the server's own
//   ct=<text>|none      Content-Type instead of the format's own
//   hdr=<text>|none|double   eth-consensus-version instead of the fork
//   size=<n>            pad a single SSZ object (or the SSZ list) to n bytes
//   list=<spec>         updates: comma-separated chunk forks, or a malformation:
//                       trailing|zero|huge|beyond|unknown|phase0|mismatch, or
//                       zeros: a body of 16 MiB - 1 zero bytes (just under the cap)
//   flood=<n>           updates, JSON: as many altair updates as fit in n bytes, each
//                       with its committee and branches as empty arrays
//   slotfork=<fork>     the attested/header slot lies in this fork's epochs
//   extra=<n>           extra_data of n bytes in the execution headers
//   gateway=406|415     a gateway in front that passes JSON alone: a request
//                       whose Accept names SSZ is refused with this status
//                       and a JSON error body
//   bom=1               a UTF-8 byte order mark before the body
//   stop=1              send half the body, then drop the connection
//   hang=1              never answer
//   stall=1             send the headers and half the body, then nothing more
//   chunked=1           chunked transfer encoding
//   genesis=<network>   what /eth/v1/beacon/genesis names, whatever the settings
//                       above: mainnet (default), sepolia, other (a network
//                       of our own), late (mainnet's root, another time),
//                       none (404, a server older than the endpoint),
//                       unreadable (a 200 without data), html (a web page),
//                       zero (a zero root, as an execution node names one),
//                       busy (429 with a JSON error body, as a rate limit),
//                       hang (never answered)
// Every other request prints "req <url> accept=<accept>" on stdout; one for
// a path other than the light-client endpoints and the genesis (a POST to /
// too) is answered 404 with {"code":404,"message":"NOT_FOUND"}.
// Output on start: "port <n>".

import http from 'node:http';
import { readFileSync } from 'node:fs';
import { ssz } from '@lodestar/types';
import { createChainForkConfig, createBeaconConfig } from '@lodestar/config';
import { chainConfig } from '@lodestar/config/default';

const realDir = process.argv[2] ?? '';
const gvr = Uint8Array.from(Buffer.from('4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95', 'hex'));
const config = createBeaconConfig(createChainForkConfig(chainConfig), gvr);

const forkEpoch = {
  phase0: 0, altair: chainConfig.ALTAIR_FORK_EPOCH, bellatrix: chainConfig.BELLATRIX_FORK_EPOCH,
  capella: chainConfig.CAPELLA_FORK_EPOCH, deneb: chainConfig.DENEB_FORK_EPOCH,
  electra: chainConfig.ELECTRA_FORK_EPOCH, fulu: chainConfig.FULU_FORK_EPOCH,
};
const lcFork = { altair: 'altair', bellatrix: 'altair', capella: 'capella', deneb: 'deneb', electra: 'electra', fulu: 'electra' };
const digest = (fork) => Buffer.from(config.forkBoundary2ForkDigest(config.getForkBoundaryAtEpoch(forkEpoch[fork])));

const slotIn = (fork) => forkEpoch[fork] * 32 + 7;

function fill(obj, slot, fork) {
  const header = (h, s) => {
    h.beacon.slot = s;
    h.beacon.proposerIndex = 12345;
    h.beacon.parentRoot = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
    if (h.execution) {
      h.execution.blockNumber = 999;
      h.execution.extraData = Uint8Array.from({ length: Number(settings.extra ?? 3) }, (_, i) => i + 1);
      h.execution.baseFeePerGas = 7n;
    }
  };
  if (obj.header) header(obj.header, slot);
  if (obj.attestedHeader) header(obj.attestedHeader, slot);
  if (obj.finalizedHeader) header(obj.finalizedHeader, slot - 64);
  if (obj.signatureSlot !== undefined) obj.signatureSlot = slot + 1;
  if (obj.syncAggregate) obj.syncAggregate.syncCommitteeBits.set(3, true);
  const committee = obj.currentSyncCommittee ?? obj.nextSyncCommittee;
  if (committee) committee.pubkeys[0] = Uint8Array.from({ length: 48 }, (_, i) => 0xa0 ^ i);
  void fork;
  return obj;
}

const typeName = { bootstrap: 'LightClientBootstrap', update: 'LightClientUpdate',
                   finality_update: 'LightClientFinalityUpdate', optimistic_update: 'LightClientOptimisticUpdate' };

// [type, value] of a generated object; the slot may lie in another fork.
function makeObject(kind, fork, slotFork) {
  const type = ssz[lcFork[fork]][typeName[kind]];
  return [type, fill(type.defaultValue(), slotIn(slotFork ?? fork), fork)];
}

// The real mainnet answers (capella), as {version, data} JSON.
function realEnvelope(kind) {
  const file = { bootstrap: 'bootstrap.json', finality_update: 'finality.json', optimistic_update: 'optimistic.json',
                 update: 'updates.json' }[kind];
  return JSON.parse(readFileSync(`${realDir}/${file}`, 'utf8'));
}

function chunk(fork, bytes, lengthOverride) {
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(lengthOverride ?? BigInt(bytes.length + 4));
  return Buffer.concat([len, fork === null ? Buffer.from([0xde, 0xad, 0xbe, 0xef]) : digest(fork), bytes]);
}

let settings = {};

function singleBody(kind, s) {
  if (s.fork === 'real') {
    const env = realEnvelope(kind);
    if (s.format === 'json') return Buffer.from(JSON.stringify(env));
    const type = ssz[env.version][typeName[kind]];
    return Buffer.from(type.serialize(type.fromJson(env.data)));
  }
  const [type, value] = makeObject(kind, s.fork, s.slotfork);
  if (s.format === 'json') return Buffer.from(JSON.stringify({ version: s.fork, data: type.toJson(value) }));
  let body = Buffer.from(type.serialize(value));
  if (s.size) body = Buffer.concat([body, Buffer.alloc(Number(s.size) - body.length)]);
  return body;
}

function updatesBody(s) {
  if (s.list === 'zeros') return Buffer.alloc((16 << 20) - 1);
  if (s.flood) {
    const [type, value] = makeObject('update', 'altair');
    const data = type.toJson(value);
    data.next_sync_committee.pubkeys = [];
    data.next_sync_committee_branch = [];
    data.finality_branch = [];
    const one = JSON.stringify({ version: 'altair', data });
    const n = Math.floor((Number(s.flood) - 2) / (one.length + 1));
    return Buffer.from(`[${Array(n).fill(one).join(',')}]`);
  }
  if (s.fork === 'real') {
    const list = realEnvelope('update');
    if (s.format === 'json') return Buffer.from(JSON.stringify(list));
    return Buffer.concat(list.map((env) => {
      const type = ssz[env.version].LightClientUpdate;
      return chunk(env.version, Buffer.from(type.serialize(type.fromJson(env.data))));
    }));
  }
  const forks = (s.list && !['trailing', 'zero', 'huge', 'beyond', 'unknown', 'phase0', 'mismatch'].includes(s.list))
    ? s.list.split(',') : [s.fork];
  const objs = forks.map((f) => [f, ...makeObject('update', f, s.list === 'mismatch' ? 'electra' : s.slotfork)]);
  if (s.format === 'json')
    return Buffer.from(JSON.stringify(objs.map(([f, t, v]) => ({ version: f, data: t.toJson(v) }))));
  const chunks = objs.map(([f, t, v]) => chunk(f, Buffer.from(t.serialize(v))));
  const good = Buffer.concat(chunks);
  switch (s.list) {
    case 'trailing': return Buffer.concat([good, Buffer.from([1, 2, 3])]);
    case 'zero': return Buffer.concat([good, chunk('altair', Buffer.alloc(0), 0n)]);
    case 'huge': return Buffer.concat([good, chunk('altair', Buffer.alloc(0), (1n << 63n) + 5n)]);
    case 'beyond': return Buffer.concat([good, chunk('altair', Buffer.alloc(10), 1000n)]);
    case 'unknown': return Buffer.concat([good, chunk(null, Buffer.alloc(100))]);
    case 'phase0': return Buffer.concat([good, chunk('phase0', Buffer.alloc(100))]);
    default: break;
  }
  if (s.size) {
    // One altair chunk whose payload is padded: the fixed-size type reads its
    // own bytes and ignores the rest.
    const [type, value] = makeObject('update', 'altair');
    const bytes = Buffer.from(type.serialize(value));
    return chunk('altair', Buffer.concat([bytes, Buffer.alloc(Number(s.size) - 12 - bytes.length)]));
  }
  return good;
}

// The genesis as beacon nodes name it: decimal time, hex root and version.
const genesisOf = {
  mainnet: ['1606824023', '0x4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95', '0x00000000'],
  sepolia: ['1655733600', '0xd8ea171f3c94aea21ebc42a1ed61052acf3f9209c00e4efbaaddac09ed9b8078', '0x90000069'],
  other: ['1700000000', '0x' + '12'.repeat(32), '0x10000910'],
  late: ['1606824024', '0x4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95', '0x00000000'],
  // As an execution node with a stand-in for the endpoint answers it.
  zero: ['1798545651', '0x' + '00'.repeat(32), '0x00000000'],
};
function serveGenesis(res, which, s) {
  const send = (status, type, body) => {
    const headers = { 'content-type': type, 'content-length': Buffer.byteLength(body) };
    if (status !== 200 && s.retry) headers['retry-after'] = s.retry;
    res.writeHead(status, headers);
    res.end(body);
  };
  if (which === 'hang') return undefined;
  if (which === 'busy') return send(429, 'application/json', JSON.stringify({ code: 429, message: 'Too many requests' }));
  if (which === 'none') return send(404, 'application/json', JSON.stringify({ code: 404, message: 'Not Found' }));
  if (which === 'unreadable') return send(200, 'application/json', JSON.stringify({ genesis_time: '1606824023' }));
  if (which === 'html') return send(200, 'text/html', '<!doctype html><title>Node</title>');
  const [time, root, version] = genesisOf[which];
  send(200, 'application/json', JSON.stringify({
    data: { genesis_time: time, genesis_validators_root: root, genesis_fork_version: version } }));
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/ctl') {
    settings = Object.fromEntries(url.searchParams.entries());
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': 2 });
    res.end('ok');
    return;
  }
  process.stdout.write(`req ${req.url} accept=${req.headers.accept ?? ''}\n`);
  const s = { fork: 'capella', format: 'ssz', status: '200', ...settings };
  if (url.pathname === '/eth/v1/beacon/genesis') return serveGenesis(res, s.genesis ?? 'mainnet', s);
  if (s.hang) return;  // the socket stays open and silent
  const prefix = '/eth/v1/beacon/light_client/';
  const kind = url.pathname.startsWith(prefix + 'bootstrap/') ? 'bootstrap'
    : url.pathname === prefix + 'updates' ? 'updates'
      : url.pathname === prefix + 'finality_update' ? 'finality_update'
        : url.pathname === prefix + 'optimistic_update' ? 'optimistic_update' : null;
  if (kind === null) {
    // As beacon nodes answer a path they do not serve (the JSON-RPC POST of
    // a proxy given this server as an execution server included): 404 with
    // the API's error body.
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ code: 404, message: 'NOT_FOUND', stacktraces: [] }));
    return;
  }
  const accept = req.headers.accept ?? '';
  // As beacon nodes do, a request that takes JSON alone is answered JSON.
  if (accept.includes('json') && !accept.includes('octet-stream')) s.format = 'json';
  if (s.gateway && accept.includes('octet-stream')) Object.assign(s, { status: s.gateway, err: 'json', msg: 'Not Acceptable' });
  const status = Number(s.status);
  let body;
  const headers = {};
  if (status !== 200) {
    const err = s.err ?? 'json';
    body = err === 'none' ? Buffer.alloc(0)
      : err === 'text' ? Buffer.from(s.msg ?? 'failure')
        : Buffer.from(JSON.stringify({ code: status, message: s.msg ?? 'failure' }));
    if (s.size) body = Buffer.concat([body, Buffer.alloc(Number(s.size) - body.length, 0x20)]);
    if (err === 'json') headers['content-type'] = 'application/json';
    if (err === 'text') headers['content-type'] = 'text/plain';
    if (s.retry) headers['retry-after'] = s.retry;
  } else {
    body = kind === 'updates' ? updatesBody(s) : singleBody(kind, s);
    headers['content-type'] = s.format === 'json' ? 'application/json' : 'application/octet-stream';
    if (kind !== 'updates') {
      const announced = s.fork === 'real' ? 'capella' : s.fork;
      if (s.hdr === 'double') headers['eth-consensus-version'] = [announced, announced];
      else if (s.hdr !== 'none') headers['eth-consensus-version'] = s.hdr ?? announced;
    }
  }
  if (s.bom) body = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), body]);
  if (s.date) headers.date = s.date;
  if (s.ct === 'none') delete headers['content-type'];
  else if (s.ct) headers['content-type'] = s.ct;
  if (s.stall) {
    headers['content-length'] = body.length;
    res.writeHead(status, headers);
    res.write(body.subarray(0, body.length >> 1));
    return;
  }
  if (s.stop) {
    headers['content-length'] = body.length;
    res.writeHead(status, headers);
    res.write(body.subarray(0, body.length >> 1), () => res.socket.destroy());
    return;
  }
  if (!s.chunked) headers['content-length'] = body.length;
  res.writeHead(status, headers);
  res.end(body);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
