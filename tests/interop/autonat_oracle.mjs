// AutoNAT message oracle for the C++ tests: random messages of the public
// AutoNAT v1 schema (proto2) and v2 schema (proto3), encoded by protobufjs,
// with addresses of @multiformats/multiaddr.
//   node autonat_oracle.mjs <seed> <count>
// One line per message: "<v1|v2> <hex of the encoding or -> <JSON
// description>", bytes in hex, 64-bit numbers as decimal strings, absent
// fields left out.
import protobuf from 'protobufjs';
import Long from 'long';
import { multiaddr } from '@multiformats/multiaddr';

const v1Schema = `
syntax = "proto2";
message Message {
  enum MessageType { DIAL = 0; DIAL_RESPONSE = 1; }
  enum ResponseStatus { OK = 0; E_DIAL_ERROR = 100; E_DIAL_REFUSED = 101; E_BAD_REQUEST = 200; E_INTERNAL_ERROR = 300; }
  message PeerInfo { optional bytes id = 1; repeated bytes addrs = 2; }
  message Dial { optional PeerInfo peer = 1; }
  message DialResponse { optional ResponseStatus status = 1; optional string statusText = 2; optional bytes addr = 3; }
  optional MessageType type = 1;
  optional Dial dial = 2;
  optional DialResponse dialResponse = 3;
}`;
const v2Schema = `
syntax = "proto3";
message Message {
  oneof msg {
    DialRequest dialRequest = 1;
    DialResponse dialResponse = 2;
    DialDataRequest dialDataRequest = 3;
    DialDataResponse dialDataResponse = 4;
  }
}
message DialRequest { repeated bytes addrs = 1; fixed64 nonce = 2; }
message DialDataRequest { uint32 addrIdx = 1; uint64 numBytes = 2; }
enum DialStatus { UNUSED = 0; E_DIAL_ERROR = 100; E_DIAL_BACK_ERROR = 101; OK = 200; }
message DialResponse {
  enum ResponseStatus { E_INTERNAL_ERROR = 0; E_REQUEST_REJECTED = 100; E_DIAL_REFUSED = 101; OK = 200; }
  ResponseStatus status = 1;
  uint32 addrIdx = 2;
  DialStatus dialStatus = 3;
}
message DialDataResponse { bytes data = 1; }`;
const V1 = protobuf.parse(v1Schema).root.lookupType('Message');
const V2 = protobuf.parse(v2Schema).root.lookupType('Message');

function rng(seed) {
  let x = (seed >>> 0) || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}
const seed = Number(process.argv[2] ?? 1);
const count = Number(process.argv[3] ?? 100);
const next = rng(seed);
const below = (n) => next() % n;
const chance = (p) => next() / 4294967296 < p;
const toHex = (b) => Buffer.from(b).toString('hex');
const octet = () => below(256);
function address() {
  const port = below(65536);
  const forms = [
    () => `/ip4/${octet()}.${octet()}.${octet()}.${octet()}/tcp/${port}`,
    () => `/ip6/2001:db8::${below(65536).toString(16)}/tcp/${port}`,
    () => `/ip4/10.${octet()}.0.1/udp/${port}/quic-v1`,
    () => `/dns4/node${below(100)}.example.org/tcp/${port}/wss`,
  ];
  return multiaddr(forms[below(forms.length)]()).bytes;
}
const list = (n, f) => Array.from({ length: below(n + 1) }, f);
const u64 = () => new Long(next(), next(), true);
// A peer id: the identity multihash of 36 bytes, as secp256k1 keys make it.
const peerId = () => Uint8Array.from([0x00, 0x25, ...Array.from({ length: 37 }, octet)].slice(0, 39));
const pieces = ['', 'Ok', 'Dial timeout', 'é', '中文', 'Missing Dial'];

function v1Message() {
  const msg = {};
  const desc = {};
  if (chance(0.8)) { msg.type = below(2); desc.msgType = msg.type; }
  if (chance(0.5)) {
    msg.dial = {};
    desc.dial = {};
    if (chance(0.8)) {
      const p = { addrs: list(4, address) };
      const d = { addrs: p.addrs.map(toHex) };
      if (chance(0.7)) { p.id = peerId(); d.id = toHex(p.id); }
      msg.dial.peer = p;
      desc.dial.peerInfo = d;
    }
  }
  if (chance(0.5)) {
    const r = {};
    const d = {};
    if (chance(0.8)) { r.status = [0, 100, 101, 200, 300][below(5)]; d.status = r.status; }
    if (chance(0.6)) { r.statusText = pieces[below(pieces.length)]; d.text = r.statusText; }
    if (chance(0.5)) { r.addr = address(); d.ma = toHex(r.addr); }
    msg.dialResponse = r;
    desc.response = d;
  }
  return [V1.encode(V1.fromObject(msg)).finish(), desc];
}

function v2Message() {
  const kind = below(5);
  const msg = {};
  const desc = { kind };
  if (kind === 1) {
    const addrs = list(4, address);
    const nonce = chance(0.9) ? u64() : Long.UZERO;
    msg.dialRequest = { addrs, nonce };
    desc.addrs = addrs.map(toHex);
    desc.nonce = nonce.toString();
  } else if (kind === 2) {
    const r = { status: [0, 100, 101, 200][below(4)] };
    desc.status = r.status;
    // The public schema writes no zero value: an index or dial status is
    // either absent or not zero.
    if (chance(0.7)) { r.addrIdx = 1 + below(0xfffffffe); desc.addrIdx = r.addrIdx; }
    if (chance(0.7)) { r.dialStatus = [100, 101, 200][below(3)]; desc.dialStatus = r.dialStatus; }
    msg.dialResponse = r;
  } else if (kind === 3) {
    const r = { addrIdx: below(3) === 0 ? 0 : next(), numBytes: chance(0.2) ? Long.UZERO : u64() };
    desc.addrIdx = r.addrIdx;
    desc.numBytes = r.numBytes.toString();
    msg.dialDataRequest = r;
  } else if (kind === 4) {
    const data = Uint8Array.from({ length: below(3) === 0 ? 0 : below(2000) }, octet);
    msg.dialDataResponse = { data };
    desc.data = toHex(data);
  }
  return [V2.encode(V2.fromObject(msg)).finish(), desc];
}

for (let i = 0; i < count; i++) {
  const [b1, d1] = v1Message();
  process.stdout.write(`v1 ${toHex(b1) || '-'} ${JSON.stringify(d1)}\n`);
  const [b2, d2] = v2Message();
  process.stdout.write(`v2 ${toHex(b2) || '-'} ${JSON.stringify(d2)}\n`);
}
