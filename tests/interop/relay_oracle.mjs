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
import { readStdin } from './stdin.mjs';
import { RecordEnvelope } from '@libp2p/peer-record';
import { peerIdFromPublicKey } from '@libp2p/peer-id';
import { HopMessage, StopMessage, ReservationVoucher, CircuitRelay } from './p2p/relay_schema.mjs';

const types = {
  HopMessage,
  StopMessage,
  Voucher: ReservationVoucher,
  RelayMessage: CircuitRelay,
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
