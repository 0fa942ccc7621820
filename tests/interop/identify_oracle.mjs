// Identify message oracle for the C++ tests: random messages of the public
// identify schema, encoded by protobufjs, with the keys of the protocol's
// JavaScript crypto-keys package and addresses of @multiformats/multiaddr.
//   node identify_oracle.mjs <seed> <count>
// One line per message: "<hex of the encoding> <JSON description>", the
// description {publicKey, listenAddrs, protocols, observedAddr,
// protocolVersion, agentVersion, delta: {addedProtocols, removedProtocols},
// signedPeerRecord} with byte fields in hex and absent fields left out.
import protobuf from 'protobufjs';
import { generateKeyPair, publicKeyToProtobuf } from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey } from '@libp2p/peer-id';
import { multiaddr } from '@multiformats/multiaddr';

const schema = `
syntax = "proto2";
message Identify {
  message Delta {
    repeated string added_protocols = 1;
    repeated string removed_protocols = 2;
  }
  optional string protocolVersion = 5;
  optional string agentVersion = 6;
  optional bytes publicKey = 1;
  repeated bytes listenAddrs = 2;
  optional bytes observedAddr = 4;
  repeated string protocols = 3;
  optional Delta delta = 7;
  optional bytes signedPeerRecord = 8;
}`;
const Identify = protobuf.parse(schema).root.lookupType('Identify');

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

const seed = Number(process.argv[2] ?? 1);
const count = Number(process.argv[3] ?? 100);
const next = rng(seed);
const below = (n) => next() % n;
const chance = (p) => next() / 4294967296 < p;
const toHex = (b) => Buffer.from(b).toString('hex');

const keys = [];
const peers = [];
for (let i = 0; i < 3; i++) {
  const k = await generateKeyPair('secp256k1');
  keys.push(publicKeyToProtobuf(k.publicKey));
  peers.push(peerIdFromPrivateKey(k).toString());
}

const octet = () => below(256);
function address() {
  const port = below(65536);
  const forms = [
    () => `/ip4/${octet()}.${octet()}.${octet()}.${octet()}/tcp/${port}`,
    () => `/ip6/2001:db8::${below(65536).toString(16)}/tcp/${port}`,
    () => `/ip4/10.${octet()}.0.1/udp/${port}/quic-v1`,
    () => `/dns4/node${below(100)}.example.org/tcp/${port}/wss`,
    () => `/ip4/127.0.0.1/tcp/${port}/p2p/${peers[below(peers.length)]}`,
  ];
  return multiaddr(forms[below(forms.length)]()).bytes;
}
const pieces = ['', '/ipfs/id/1.0.0', '/meshsub/1.1.0', 'é', '中文', '😀', 'a', '/eth2/beacon_chain/req/status/1/ssz_snappy'];
const text = () => Array.from({ length: below(4) }, () => pieces[below(pieces.length)]).join('');
const list = (n, f) => Array.from({ length: below(n + 1) }, f);
const randomBytes = (n) => Uint8Array.from({ length: below(n + 1) }, octet);

for (let i = 0; i < count; i++) {
  const msg = {};
  const desc = {};
  if (chance(0.7)) { msg.publicKey = keys[below(keys.length)]; desc.publicKey = toHex(msg.publicKey); }
  msg.listenAddrs = list(4, address); desc.listenAddrs = msg.listenAddrs.map(toHex);
  msg.protocols = list(5, text); desc.protocols = msg.protocols;
  if (chance(0.6)) { msg.observedAddr = address(); desc.observedAddr = toHex(msg.observedAddr); }
  if (chance(0.7)) { msg.protocolVersion = text(); desc.protocolVersion = msg.protocolVersion; }
  if (chance(0.7)) { msg.agentVersion = text(); desc.agentVersion = msg.agentVersion; }
  if (chance(0.3)) {
    msg.delta = { addedProtocols: list(3, text), removedProtocols: list(3, text) };
    desc.delta = msg.delta;
  }
  if (chance(0.5)) { msg.signedPeerRecord = randomBytes(200); desc.signedPeerRecord = toHex(msg.signedPeerRecord); }
  const bytes = Identify.encode(Identify.fromObject(msg)).finish();
  process.stdout.write(`${toHex(bytes) || '-'} ${JSON.stringify(desc)}\n`);
}
