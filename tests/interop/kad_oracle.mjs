// Kademlia message oracle for the C++ tests: the public protocol's
// Kademlia schema (with the REGISTER / GET_ADS extension records) in
// protobufjs.
//   node kad_oracle.mjs gen <seed> <count>   random messages, encoded by protobufjs
//   node kad_oracle.mjs decode               one hex message per stdin line, decoded
//                                            and encoded again by protobufjs
// One line per message: "<hex of the encoding, '-' when empty> <JSON
// description>". The description holds the fields present, byte fields in
// hex, enumerations as numbers and ticket times in seconds:
// {type, key, record: {key, value, timeReceived}, closerPeers, providerPeers
// ([{id, addrs, connection}]), providerStatus, register: {advertisement,
// status, ticket: {advertisement, tInit, tMod, tWaitFor, signature}},
// getAds: {advertisements}}.
import { multiaddr } from '@multiformats/multiaddr';
import { createInterface } from 'node:readline';

import { KadMessage as Message } from './p2p/kad_schema.mjs';

const toHex = (b) => Buffer.from(b).toString('hex');
const has = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);

// The description of a decoded (or built) message: present fields only.
function describe(m) {
  const d = {};
  const bytesOf = (o, k, to) => { if (has(o, k)) to[k] = toHex(o[k]); };
  const numOf = (o, k, to) => { if (has(o, k)) to[k] = Number(o[k]); };
  const peers = (list) => (list || []).map((p) => {
    const q = {};
    bytesOf(p, 'id', q);
    q.addrs = (p.addrs || []).map(toHex);
    numOf(p, 'connection', q);
    return q;
  });
  numOf(m, 'type', d);
  bytesOf(m, 'key', d);
  if (has(m, 'record')) {
    d.record = {};
    bytesOf(m.record, 'key', d.record);
    bytesOf(m.record, 'value', d.record);
    if (has(m.record, 'timeReceived')) d.record.timeReceived = m.record.timeReceived;
  }
  d.closerPeers = peers(m.closerPeers);
  d.providerPeers = peers(m.providerPeers);
  numOf(m, 'providerStatus', d);
  if (has(m, 'register')) {
    const r = m.register;
    d.register = {};
    bytesOf(r, 'advertisement', d.register);
    numOf(r, 'status', d.register);
    if (has(r, 'ticket')) {
      const t = r.ticket;
      const q = {};
      bytesOf(t, 'advertisement', q);
      numOf(t, 'tInit', q);
      numOf(t, 'tMod', q);
      numOf(t, 'tWaitFor', q);
      bytesOf(t, 'signature', q);
      d.register.ticket = q;
    }
  }
  if (has(m, 'getAds')) d.getAds = { advertisements: (m.getAds.advertisements || []).map(toHex) };
  return d;
}

const line = (bytes, m) => `${toHex(bytes) || '-'} ${JSON.stringify(describe(m))}\n`;

// xorshift32: reproducible messages from the seed the test prints.
function rng(seed) {
  let x = (seed >>> 0) || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}

function generate(seed, count) {
  const next = rng(seed);
  const below = (n) => next() % n;
  const chance = (p) => next() / 4294967296 < p;
  const octet = () => below(256);
  const randomBytes = (n) => Uint8Array.from({ length: below(n + 1) }, octet);
  const list = (n, f) => Array.from({ length: below(n + 1) }, f);
  const address = () => {
    const port = below(65536);
    const forms = [
      () => `/ip4/${octet()}.${octet()}.${octet()}.${octet()}/tcp/${port}`,
      () => `/ip6/2001:db8::${below(65536).toString(16)}/udp/${port}/quic-v1`,
      () => `/dns4/node${below(100)}.example.org/tcp/${port}/wss`,
      () => `/ip4/127.0.0.1/tcp/${port}/ws`,
    ];
    return multiaddr(forms[below(forms.length)]()).bytes;
  };
  const pieces = ['', 'a', '2026-01-31T23:59:07Z', 'é', '中文', '😀'];
  const text = () => Array.from({ length: below(4) }, () => pieces[below(pieces.length)]).join('');
  const types = [0, 1, 2, 3, 4, 5, 16, 17];
  const peer = () => {
    const p = {};
    if (chance(0.9)) p.id = randomBytes(40);
    p.addrs = list(3, address);
    if (chance(0.5)) p.connection = below(4);
    return p;
  };
  const secs = () => below(1 << 23) * 1024 + below(1024);  // below 2^33 s: nanoseconds fit 64 bits
  let out = '';
  for (let i = 0; i < count; i++) {
    const m = {};
    if (chance(0.9)) m.type = types[below(types.length)];
    if (chance(0.6)) m.key = randomBytes(40);
    if (chance(0.3)) {
      m.record = {};
      if (chance(0.7)) m.record.key = randomBytes(40);
      if (chance(0.7)) m.record.value = randomBytes(100);
      if (chance(0.7)) m.record.timeReceived = text();
    }
    m.closerPeers = list(4, peer);
    m.providerPeers = chance(0.3) ? list(3, peer) : [];
    if (chance(0.2)) m.providerStatus = below(2);
    if (chance(0.2)) {
      m.register = {};
      if (chance(0.6)) m.register.advertisement = randomBytes(30);
      if (chance(0.6)) m.register.status = below(3);
      if (chance(0.6)) {
        const t = {};
        if (chance(0.6)) t.advertisement = randomBytes(20);
        if (chance(0.6)) t.tInit = secs();
        if (chance(0.6)) t.tMod = secs();
        if (chance(0.6)) t.tWaitFor = below(100000);
        if (chance(0.6)) t.signature = randomBytes(64);
        m.register.ticket = t;
      }
    }
    if (chance(0.15)) m.getAds = { advertisements: list(3, () => randomBytes(20)) };
    const msg = Message.fromObject(m);
    out += line(Message.encode(msg).finish(), m);
  }
  process.stdout.write(out);
}

async function decodeLines() {
  let out = '';
  for await (const l of createInterface({ input: process.stdin })) {
    if (!l) continue;
    const bytes = l === '-' ? new Uint8Array() : Buffer.from(l, 'hex');
    const m = Message.decode(bytes);
    out += line(Message.encode(m).finish(), m);
  }
  process.stdout.write(out);
}

const mode = process.argv[2];
if (mode === 'gen') generate(Number(process.argv[3] ?? 1), Number(process.argv[4] ?? 100));
else if (mode === 'decode') await decodeLines();
else { process.stderr.write('usage: kad_oracle.mjs gen <seed> <count> | decode\n'); process.exit(2); }
