// Discovery v5 peers made of @chainsafe/discv5 nodes, and an oracle of node
// records made with @chainsafe/enr, driven line by line from the test.
//
//   node discv5_peer.mjs [count] [--key <hex>]
//
// Starts `count` nodes (default 1, 0 for the record oracle alone), each bound
// to 127.0.0.1 on a UDP port the system chooses and announcing that address
// in its record (node 0 with the raw secp256k1 key given, for a test whose
// peer-to-peer peer shares it); prints "node <i> <enr>" for each, then "ready". Each input
// line "<i> <command> <args...>" then gets one output line, "ok ..." or
// "error <message>", in input order. Node commands:
//   add <enr>                       adds a record to node i's table
//   ping <enr>                      "ok <enrSeq> <ip> <port>" from the PONG
//   findnode <enr> <d,d,...>        "ok <enr> ..." from the NODES messages
//   talk <enr> <protocol> <hex>     "ok 0x<response>"
//   lookup <node-id-hex>            "ok <enr> ..." found by a lookup
//   kad                             "ok <enr> ..." of node i's table
//   record                          "ok <enr>": node i's record
//   set <key> <hex>                 sets a field of node i's record: "ok <enr>"
// Record commands (any i):
//   decode <enr>                    "ok <json>": the fields as @chainsafe/enr reads them
//   resign <enr> <key-hex>          "ok <enr>": the same content signed anew with the key
//   random <count>                  "ok <enr> <key-hex> ...": records of fresh keys
// The nodes stop when standard input ends.
import { createInterface } from 'node:readline';
import { randomBytes } from 'node:crypto';
import { Discv5 } from '@chainsafe/discv5';
import { ENR, SignableENR, encode as encodeEnr } from '@chainsafe/enr';
import { generateKeyPair, privateKeyFromRaw } from '@libp2p/crypto/keys';
import { multiaddr } from '@multiformats/multiaddr';
import * as Rlp from '@ethereumjs/rlp';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s.replace(/^0x/, ''), 'hex'));
const ipText = (ip) => (ip.type === 4 ? Array.from(ip.octets).join('.') : hex(ip.octets));

async function startNode(keyHex) {
  const privateKey = keyHex ? privateKeyFromRaw(unhex(keyHex)) : await generateKeyPair('secp256k1');
  const enr = SignableENR.createFromPrivateKey(privateKey);
  const node = Discv5.create({
    enr,
    privateKey,
    bindAddrs: { ip4: multiaddr('/ip4/127.0.0.1/udp/0') },
    // The address is set below; votes of loopback peers must not move it.
    config: { enrUpdate: false },
  });
  await node.start();
  const port = node.sessionService.transport.ip4.socket.address().port;
  node.enr.ip = '127.0.0.1';
  node.enr.udp = port;
  return node;
}

// The record written anew from what was read (the library writes sequence
// numbers as doubles, so one above 2^53 does not come back).
function reencoded(enr) {
  try {
    return 'enr:' + Buffer.from(encodeEnr(enr.kvs, enr.seq, enr.signature)).toString('base64url');
  } catch {
    return null;
  }
}

function fields(text) {
  const enr = ENR.decodeTxt(text);
  const kvs = {};
  for (const [k, v] of enr.kvs) kvs[k] = hex(v instanceof Uint8Array ? v : Rlp.encode(v));
  return {
    seq: enr.seq.toString(),
    nodeId: enr.nodeId,
    ip: enr.ip ?? null,
    tcp: enr.tcp ?? null,
    udp: enr.udp ?? null,
    ip6: enr.ip6 ?? null,
    tcp6: enr.tcp6 ?? null,
    udp6: enr.udp6 ?? null,
    quic: enr.quic ?? null,
    kvs,
    reencoded: reencoded(enr),
  };
}

// Fresh records: custom keys of lower-case letters and digits (the library
// orders keys by locale), IPv4 and IPv6 endpoints with ports of 2 bytes
// (the library writes every port in 2 bytes), sequence numbers up to 2^53.
function randomRecord() {
  const key = randomBytes(32);
  const enr = SignableENR.createV4(new Uint8Array(key));
  enr.seq = BigInt(randomBytes(6).readUIntBE(0, 6)) * 31n + 1n;
  enr.set('eth2', new Uint8Array(randomBytes(16)));
  enr.set('attnets', new Uint8Array(randomBytes(8)));
  enr.set('k' + randomBytes(2).toString('hex'), new Uint8Array(randomBytes(randomBytes(1)[0] % 40)));
  if (randomBytes(1)[0] % 2) enr.ip = `10.${randomBytes(1)[0]}.${randomBytes(1)[0]}.7`;
  enr.udp = 1024 + (randomBytes(2).readUInt16BE(0) % 60000);
  enr.tcp = 1024 + (randomBytes(2).readUInt16BE(0) % 60000);
  enr.ip6 = 'fd00::' + randomBytes(2).toString('hex');
  enr.udp6 = 1024 + (randomBytes(2).readUInt16BE(0) % 60000);
  return `${enr.encodeTxt()} ${key.toString('hex')}`;
}

const nodes = [];
const count = process.argv[2] === undefined ? 1 : Number(process.argv[2]);
const keyAt = process.argv.indexOf('--key');
const keyHex = keyAt > 0 ? process.argv[keyAt + 1] : null;
for (let i = 0; i < count; ++i) nodes.push(await startNode(i === 0 ? keyHex : null));
nodes.forEach((n, i) => console.log(`node ${i} ${n.enr.encodeTxt()}`));
console.log('ready');

async function run(node, cmd, args) {
  switch (cmd) {
    case 'add':
      node.addEnr(args[0]);
      return 'ok';
    case 'ping': {
      const pong = await node.sendPing(ENR.decodeTxt(args[0]));
      return `ok ${pong.enrSeq} ${ipText(pong.addr.ip)} ${pong.addr.port}`;
    }
    case 'findnode': {
      const found = await node.sendFindNode(ENR.decodeTxt(args[0]), args[1].split(',').map(Number));
      return ['ok', ...found.map((e) => e.encodeTxt())].join(' ');
    }
    case 'talk': {
      const resp = await node.sendTalkReq(ENR.decodeTxt(args[0]), unhex(args[2]), args[1]);
      return `ok 0x${hex(resp)}`;
    }
    case 'lookup': {
      const found = await node.findNode(args[0].replace(/^0x/, ''));
      return ['ok', ...found.map((e) => e.encodeTxt())].join(' ');
    }
    case 'kad':
      return ['ok', ...node.kadValues().map((e) => e.encodeTxt())].join(' ');
    case 'record':
      return `ok ${node.enr.encodeTxt()}`;
    case 'set':
      node.enr.set(args[0], unhex(args[1]));
      return `ok ${node.enr.encodeTxt()}`;
    case 'decode':
      return `ok ${JSON.stringify(fields(args[0]))}`;
    case 'resign': {
      const dec = ENR.decodeTxt(args[0]);
      return `ok ${new SignableENR(new Map(dec.kvs), dec.seq, unhex(args[1])).encodeTxt()}`;
    }
    case 'random':
      return ['ok', ...Array.from({ length: Number(args[0]) }, randomRecord)].join(' ');
    default:
      throw new Error(`unknown command ${cmd}`);
  }
}

const input = createInterface({ input: process.stdin, terminal: false });
for await (const line of input) {
  const [index, cmd, ...args] = line.trim().split(/\s+/);
  if (!cmd) continue;
  let out;
  try {
    out = await run(nodes[Number(index)] ?? nodes[0], cmd, args);
  } catch (e) {
    out = `error ${String(e?.message ?? e).replace(/\s+/g, ' ')}`;
  }
  process.stdout.write(out + '\n');
}
for (const n of nodes) await n.stop();
process.exit(0);
