// Circuit-relay message oracle for the C++ tests: protobufjs over the
// public circuit-relay v1 and v2 schemas.
//   node relay_oracle.mjs   (one JSON line a case on standard input)
// A line {"type": "Envelope", "ours": "<hex>"} is a signed voucher: the
// answer is "<signer peer id> <payload type hex> <payload hex>" once the
// envelope opens under the "libp2p-relay-rsvp" domain, else "invalid".
// Each other line is {"type": "HopMessage"|"StopMessage"|"Voucher"|"RelayMessage",
// "value": {...}, "ours": "<hex>"}, bytes as hex, 64-bit numbers as decimal
// strings. Each answer line is "<protobufjs encoding of value> <protobufjs
// re-encoding of its decode of ours>", "-" for empty.
import protobuf from 'protobufjs';
import { readStdin } from './stdin.mjs';
import { RecordEnvelope } from '@libp2p/peer-record';
import { peerIdFromPublicKey } from '@libp2p/peer-id';

const schema = `
syntax = "proto2";
message HopMessage {
  enum Type { RESERVE = 0; CONNECT = 1; STATUS = 2; }
  optional Type type = 1;
  optional Peer peer = 2;
  optional Reservation reservation = 3;
  optional Limit limit = 4;
  optional Status status = 5;
}
message StopMessage {
  enum Type { CONNECT = 0; STATUS = 1; }
  optional Type type = 1;
  optional Peer peer = 2;
  optional Limit limit = 3;
  optional Status status = 4;
}
message Peer { optional bytes id = 1; repeated bytes addrs = 2; }
message Reservation { optional uint64 expire = 1; repeated bytes addrs = 2; optional bytes voucher = 3; }
message Limit { optional uint32 duration = 1; optional uint64 data = 2; }
enum Status {
  UNUSED = 0; OK = 100; RESERVATION_REFUSED = 200; RESOURCE_LIMIT_EXCEEDED = 201; PERMISSION_DENIED = 202;
  CONNECTION_FAILED = 203; NO_RESERVATION = 204; MALFORMED_MESSAGE = 400; UNEXPECTED_MESSAGE = 401;
}
message ReservationVoucher { optional bytes relay = 1; optional bytes peer = 2; optional uint64 expiration = 3; }
message CircuitRelay {
  enum Status {
    SUCCESS = 100; HOP_SRC_ADDR_TOO_LONG = 220; HOP_DST_ADDR_TOO_LONG = 221; HOP_SRC_MULTIADDR_INVALID = 250;
    HOP_DST_MULTIADDR_INVALID = 251; HOP_NO_CONN_TO_DST = 260; HOP_CANT_DIAL_DST = 261;
    HOP_CANT_OPEN_DST_STREAM = 262; HOP_CANT_SPEAK_RELAY = 270; HOP_CANT_RELAY_TO_SELF = 280;
    STOP_SRC_ADDR_TOO_LONG = 320; STOP_DST_ADDR_TOO_LONG = 321; STOP_SRC_MULTIADDR_INVALID = 350;
    STOP_DST_MULTIADDR_INVALID = 351; STOP_RELAY_REFUSED = 390; MALFORMED_MESSAGE = 400;
  }
  enum Type { HOP = 1; STOP = 2; STATUS = 3; CAN_HOP = 4; }
  message Peer { required bytes id = 1; repeated bytes addrs = 2; }
  optional Type type = 1;
  optional Peer srcPeer = 2;
  optional Peer dstPeer = 3;
  optional Status code = 4;
}
`;

const root = protobuf.parse(schema).root;
const types = {
  HopMessage: root.lookupType('HopMessage'),
  StopMessage: root.lookupType('StopMessage'),
  Voucher: root.lookupType('ReservationVoucher'),
  RelayMessage: root.lookupType('CircuitRelay'),
};
const bytes = (h) => Buffer.from(h, 'hex');
const hex = (b) => Buffer.from(b).toString('hex') || '-';

function peer(p) {
  const o = { addrs: p.addrs.map(bytes) };
  if (p.peerId !== undefined) o.id = bytes(p.peerId);
  return o;
}
function limit(l) {
  const o = {};
  if (l.duration !== undefined) o.duration = l.duration;
  if (l.data !== undefined) o.data = l.data;
  return o;
}
function common(v, o) {
  if (v.msgType !== undefined) o.type = v.msgType;
  if (v.peer) o.peer = peer(v.peer);
  if (v.limit) o.limit = limit(v.limit);
  if (v.status !== undefined) o.status = v.status;
  return o;
}
const convert = {
  HopMessage: (v) => {
    const o = common(v, {});
    if (v.reservation) {
      const r = v.reservation;
      o.reservation = { addrs: r.addrs.map(bytes) };
      if (r.expire !== undefined) o.reservation.expire = r.expire;
      if (r.svoucher !== undefined) o.reservation.voucher = bytes(r.svoucher);
    }
    return o;
  },
  StopMessage: (v) => common(v, {}),
  Voucher: (v) => {
    const o = {};
    if (v.relayPeerId !== undefined) o.relay = bytes(v.relayPeerId);
    if (v.reservingPeerId !== undefined) o.peer = bytes(v.reservingPeerId);
    if (v.expiration !== undefined) o.expiration = v.expiration;
    return o;
  },
  RelayMessage: (v) => {
    const o = {};
    if (v.msgType !== undefined) o.type = v.msgType;
    if (v.srcPeer) o.srcPeer = { id: bytes(v.srcPeer.peerId), addrs: v.srcPeer.addrs.map(bytes) };
    if (v.dstPeer) o.dstPeer = { id: bytes(v.dstPeer.peerId), addrs: v.dstPeer.addrs.map(bytes) };
    if (v.status !== undefined) o.code = v.status;
    return o;
  },
};

const out = [];
for (const line of readStdin('utf8').split('\n')) {
  if (line.trim() === '') continue;
  const c = JSON.parse(line);
  if (c.type === 'Envelope') {
    try {
      const env = await RecordEnvelope.openAndCertify(bytes(c.ours), 'libp2p-relay-rsvp');
      out.push(`${peerIdFromPublicKey(env.publicKey).toString()} ${hex(env.payloadType)} ${hex(env.payload)}`);
    } catch {
      out.push('invalid');
    }
    continue;
  }
  const type = types[c.type];
  const theirs = type.encode(type.fromObject(convert[c.type](c.value))).finish();
  const back = type.encode(type.decode(c.ours === '-' ? Buffer.alloc(0) : bytes(c.ours))).finish();
  out.push(hex(theirs) + ' ' + hex(back));
}
process.stdout.write(out.join('\n') + '\n');
