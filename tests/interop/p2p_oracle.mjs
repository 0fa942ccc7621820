// Peer-to-peer codec oracle for the C++ tests, built on independent
// packages: multibase, multicodec, multihashes, @multiformats/multiaddr and
// its matcher, the protocol's JavaScript crypto-keys, peer-id and
// peer-record packages, @noble/curves and hmac-drbg.
//   node p2p_oracle.mjs <command> [args]   (lines on standard input, one answer line each)
// Commands:
//   mb-gen <seed> <count>  -> "<name> <hex> <text>" per input and multibase name
//   mb-dec                 <- "<text>" -> "<hex>" or "ERR"
//   codecs                 -> "N <name> <code>" (name table), "C <code> <name>" (code table)
//   mh-enc                 <- "<name> <digest hex>" -> "<multihash hex> <code> <length>" or "ERR"
//   ma-text                <- "<text>" -> "<hex> <text>" or "ERR"
//   ma-bytes               <- "<hex>" -> "<text>" or "ERR"
//   ma-random <seed> <count> -> "<hex> <text>" of random valid addresses
//   ma-match               <- "<text>" -> "<TCP> <QUIC_V1> <WebSockets>" exact matches as 0/1
//   keys-gen <count>       -> "<private hex> <public protobuf hex> <peer id> <peer id as CIDv1>"
//   keys-check             <- "<public protobuf hex> <peer id text>" -> "<peer id bytes hex>" or "ERR"
//   sig-sign               <- "<private hex> <message hex>" -> "<DER hex>"
//   sig-verify             <- "<compressed key hex> <message hex> <DER hex>" -> "1" or "0"
//   spr-make <count>       -> "<kind> <envelope hex> <peer id> <seq> <addresses joined by ,>"
//   spr-open               <- "<envelope hex>" -> "<peer id> <seq> <addresses joined by ,>" or "ERR"
//   drbg <seed hex> <n1,n2,...> -> "<hex>" per draw (SHA-256, no nonce, no personalisation)
// An empty hex or text is written as "-".
import multibase from 'multibase';
import multicodec from 'multicodec';
import multihashes from 'multihashes';
import { multiaddr } from '@multiformats/multiaddr';
import { TCP, QUIC_V1, WebSockets } from '@multiformats/multiaddr-matcher';
import { generateKeyPair, privateKeyFromRaw, publicKeyFromProtobuf, publicKeyToProtobuf, publicKeyFromRaw } from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey, peerIdFromString, peerIdFromPublicKey } from '@libp2p/peer-id';
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import HmacDRBG from 'hmac-drbg';
import hash from 'hash.js';
import { readStdin } from './stdin.mjs';

const toHex = (b) => Buffer.from(b).toString('hex') || '-';
const fromHex = (h) => Uint8Array.from(Buffer.from(h === '-' ? '' : h, 'hex'));
const inputLines = () => readStdin('utf8').split('\n').filter((l) => l.length > 0);

// xorshift32: reproducible inputs from the seed the test prints.
function rng(seed) {
  let x = (seed >>> 0) || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}

// The multibase names with coders on both sides (identity is binary text).
const MB_NAMES = ['base16', 'base16upper', 'base32', 'base32upper', 'base32pad', 'base32padupper', 'base32hex',
  'base32hexupper', 'base32hexpad', 'base32hexpadupper', 'base58btc', 'base58flickr', 'base64', 'base64pad',
  'base64url', 'base64urlpad'];

// Peer ids of real keys: the peer-id package checks the key inside.
const PEERS = [];
for (let i = 0; i < 4; i++) PEERS.push(peerIdFromPrivateKey(await generateKeyPair('secp256k1')).toString());

function randomAddress(next) {
  const peer = () => PEERS[next() % PEERS.length];
  const port = () => String(next() % 65536);
  const name = () => {
    const chars = 'abcdefghijklmnopqrstuvwxyz0123456789-.';
    let s = '';
    const n = 1 + (next() % 20);
    for (let i = 0; i < n; i++) s += chars[next() % chars.length];
    return s;
  };
  const ip4 = () => [0, 0, 0, 0].map(() => next() % 256).join('.');
  const ip6 = () => Array.from({ length: 8 }, () => (next() % 65536).toString(16)).join(':');
  const hosts = [() => `/ip4/${ip4()}`, () => `/ip6/${ip6()}`, () => `/dns/${name()}`, () => `/dns4/${name()}`,
    () => `/dns6/${name()}`, () => `/dnsaddr/${name()}`];
  const transports = [() => `/tcp/${port()}`, () => `/udp/${port()}`, () => `/udp/${port()}/quic-v1`,
    () => `/tcp/${port()}/ws`, () => `/tcp/${port()}/wss`, () => `/tcp/${port()}/tls/ws`, () => `/sctp/${port()}`,
    () => `/dccp/${port()}`, () => `/udp/${port()}/quic`, () => `/tcp/${port()}/http`, () => `/tcp/${port()}/https`];
  let text = hosts[next() % hosts.length]() + transports[next() % transports.length]();
  if (next() % 2) text += `/p2p/${peer()}`;
  if (next() % 4 === 0) text += `/p2p-circuit/p2p/${peer()}`;
  return multiaddr(text);
}


const [cmd, ...args] = process.argv.slice(2);
const out = [];
switch (cmd) {
  case 'mb-gen': {
    const next = rng(Number(args[0]));
    const count = Number(args[1]);
    for (let i = 0; i < count; i++) {
      const len = i <= 300 ? i : next() % 301;  // every length up to 300, then random ones
      const zeros = next() % 4 === 0 ? next() % 5 : 0;
      const bytes = new Uint8Array(len);
      for (let j = 0; j < len; j++) bytes[j] = j < zeros ? 0 : next() & 0xff;
      for (const name of MB_NAMES) {
        out.push(`${name} ${toHex(bytes)} ${Buffer.from(multibase.encode(name, bytes)).toString()}`);
      }
    }
    break;
  }
  case 'mb-dec':
    for (const text of inputLines()) {
      try {
        out.push(toHex(multibase.decode(text)));
      } catch (e) {
        out.push('ERR');
      }
    }
    break;
  case 'codecs':
    for (const [name, code] of Object.entries(multicodec.nameToCode)) out.push(`N ${name} ${code}`);
    for (const [code, name] of Object.entries(multicodec.codeToName)) out.push(`C ${code} ${name}`);
    break;
  case 'mh-enc':
    for (const line of inputLines()) {
      const [name, hex] = line.split(' ');
      try {
        const mh = multihashes.encode(fromHex(hex), name);
        const d = multihashes.decode(mh);
        out.push(`${toHex(mh)} ${d.code} ${d.length}`);
      } catch (e) {
        out.push('ERR');
      }
    }
    break;
  case 'ma-text':
    for (const text of inputLines()) {
      try {
        const ma = multiaddr(text);
        out.push(`${toHex(ma.bytes)} ${ma.toString()}`);
      } catch (e) {
        out.push('ERR');
      }
    }
    break;
  case 'ma-bytes':
    for (const hex of inputLines()) {
      try {
        out.push(multiaddr(fromHex(hex)).toString() || '-');
      } catch (e) {
        out.push('ERR');
      }
    }
    break;
  case 'ma-random': {
    const next = rng(Number(args[0]));
    for (let i = 0; i < Number(args[1]); i++) {
      const ma = randomAddress(next);
      out.push(`${toHex(ma.bytes)} ${ma.toString()}`);
    }
    break;
  }
  case 'ma-match':
    for (const text of inputLines()) {
      const ma = multiaddr(text);
      out.push([TCP, QUIC_V1, WebSockets].map((m) => (m.exactMatch(ma) ? '1' : '0')).join(' '));
    }
    break;
  case 'keys-gen':
    for (let i = 0; i < Number(args[0]); i++) {
      const key = await generateKeyPair('secp256k1');
      const id = peerIdFromPrivateKey(key);
      out.push(`${toHex(key.raw)} ${toHex(publicKeyToProtobuf(key.publicKey))} ${id.toString()} ${id.toCID().toString()}`);
    }
    break;
  case 'keys-check':
    for (const line of inputLines()) {
      const [pubHex, text] = line.split(' ');
      try {
        const key = publicKeyFromProtobuf(fromHex(pubHex));
        const fromKey = peerIdFromPublicKey(key);
        const parsed = peerIdFromString(text);
        if (!parsed.equals(fromKey)) throw new Error('peer id does not name the key');
        out.push(toHex(parsed.toMultihash().bytes));
      } catch (e) {
        out.push('ERR');
      }
    }
    break;
  case 'sig-sign':
    for (const line of inputLines()) {
      const [priv, msg] = line.split(' ');
      const key = privateKeyFromRaw(fromHex(priv));
      out.push(toHex(await key.sign(fromHex(msg))));
    }
    break;
  case 'sig-verify':
    for (const line of inputLines()) {
      const [pub, msg, der] = line.split(' ');
      let ok = false;
      try {
        ok = secp256k1.verify(fromHex(der), sha256(fromHex(msg)), fromHex(pub), { prehash: false, format: 'der' });
        // The key package agrees with the curve package.
        const viaKeys = await publicKeyFromRaw(fromHex(pub)).verify(fromHex(msg), fromHex(der));
        if (viaKeys !== ok) throw new Error('packages disagree');
      } catch (e) {
        ok = e.message === 'packages disagree' ? 'X' : false;
      }
      out.push(ok === 'X' ? 'X' : ok ? '1' : '0');
    }
    break;
  case 'spr-make':
    for (let i = 0; i < Number(args[0]); i++) {
      const key = await generateKeyPair('secp256k1');
      const peerId = peerIdFromPrivateKey(key);
      const addrs = [multiaddr(`/ip4/10.0.0.${i + 1}/tcp/${4000 + i}`), multiaddr('/ip6/::1/udp/9000/quic-v1')];
      const record = new PeerRecord({ peerId, multiaddrs: addrs, seqNumber: BigInt(1000 + i) });
      const kinds = [['record', record],
        ['domain', { domain: 'other-domain', codec: record.codec, marshal: () => record.marshal() }],
        ['type', { domain: record.domain, codec: Uint8Array.from([3, 2]), marshal: () => record.marshal() }]];
      for (const [kind, r] of kinds) {
        const env = await RecordEnvelope.seal(r, key);
        out.push(`${kind} ${toHex(env.marshal())} ${peerId.toString()} ${1000 + i} ${addrs.map((a) => a.toString()).join(',')}`);
      }
    }
    break;
  case 'spr-open':
    for (const hex of inputLines()) {
      try {
        const env = await RecordEnvelope.openAndCertify(fromHex(hex), PeerRecord.DOMAIN);
        if (Buffer.compare(Buffer.from(env.payloadType), Buffer.from(PeerRecord.CODEC)) !== 0) throw new Error('type');
        const rec = PeerRecord.createFromProtobuf(env.payload);
        if (!rec.peerId.equals(peerIdFromPublicKey(env.publicKey))) throw new Error('peer');
        out.push(`${rec.peerId.toString()} ${rec.seqNumber} ${rec.multiaddrs.map((a) => a.toString()).join(',') || '-'}`);
      } catch (e) {
        out.push('ERR');
      }
    }
    break;
  case 'drbg': {
    const drbg = new HmacDRBG({ hash: hash.sha256, entropy: fromHex(args[0]), nonce: [], pers: [] });
    for (const n of args[1].split(',')) out.push(toHex(drbg.generate(Number(n))));
    break;
  }
  default:
    console.error('usage: p2p_oracle.mjs <command> [args]; see the header');
    process.exit(2);
}
process.stdout.write(out.join('\n') + '\n');
