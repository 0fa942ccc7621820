// The `relay-raw` scenario: two JavaScript nodes (TCP, Noise, mplex,
// identify on loopback) that speak circuit relay by hand, with protobufjs
// frames over the public v1 and v2 schemas. Node "src" sends v1 HOP
// requests and floods STOP requests; node "dst" is the v1 destination and
// answers STOP requests as told. First line:
//   {"event":"ready","src":<id>,"dst":<id>}
// Commands on standard input, one JSON event a line for each:
//   {"connect": "<addr>/p2p/<id>"}   both nodes connect -> {"event":"connected"}
//   {"dstMode": m}   how "dst" answers a v1 STOP: "success" (then echoes the
//       circuit), "refuse" (status 390), "oversize" (a 4097-byte answer) or
//       "silent" (no answer until "release") -> {"event":"dstMode"}
//   {"hop": "<relay id>", "src": "self"|"dst", "dst": "dst"|"relay"|<peer id>,
//    "count": n, "echo": "<hex>"}   n HOP requests at once; each answer is
//       {"event":"status","code":n} (and with "echo", after a 100, the bytes
//       sent through the circuit and read back: {"event":"echo","equal":b});
//       unanswered requests stay open until "release"
//   {"release": true}   "dst" drops its silent STOP streams and "src" its
//       waiting HOP streams -> {"event":"released","stops":n}
//   {"flood": "<addr>/p2p/<id>", "count": n, "version": 1|2}   "src" opens n
//       STOP streams to that node at once, each naming "src" as the source,
//       and reads one answer on each -> {"event":"flooded","codes":{code:n},
//       "ended":n} (ended: streams closed or reset without an answer)
// Every STOP request read by "dst" -> {"event":"stop","type":n,"src":<id>,"dst":<id>};
// a failure of its handler -> {"event":"dstError","message":...}.
import { lpStream, byteStream } from '@libp2p/utils';
import { multiaddr } from '@multiformats/multiaddr';
import { peerIdFromString, peerIdFromMultihash } from '@libp2p/peer-id';
import * as Digest from 'multiformats/hashes/digest';
import { generateKeyPair } from '@libp2p/crypto/keys';
import readline from 'node:readline';
import { consensusPeerNode } from './reqresp.mjs';
import { CircuitRelay, StopMessage, RelayV1Codec, RelayV2StopCodec } from './relay_schema.mjs';

const MsgSize = 4096;
const HOP = 1;
const STOP = 2;
const STATUS = 3;
const idBytes = (peerId) => peerId.toMultihash().bytes;
const idText = (bytes) => peerIdFromMultihash(Digest.decode(bytes)).toString();
const v1Frame = (m) => CircuitRelay.encode(CircuitRelay.create(m)).finish();

// The relay opens one stream to "dst" per request; the shared node's mplex
// takes more new streams than the default rate at which it would drop the
// connection.
async function makeNode(deadlineMs) {
  return consensusPeerNode({ privateKey: await generateKeyPair('secp256k1'), deadlineMs });
}

export default async function relayRawScenario({ emit, deadlineMs }) {
  const src = await makeNode(deadlineMs);
  const dst = await makeNode(deadlineMs);
  const state = { dstMode: 'success', silent: [], waiting: [] };
  let release = null;
  const released = () =>
    new Promise((r) => {
      release = release ?? [];
      release.push(r);
    });

  // The destination's side of v1: a STOP request answered as the mode says.
  await dst.handle(
    RelayV1Codec,
    async (stream) => {
      const s = lpStream(stream, { maxDataLength: MsgSize });
      try {
        const req = CircuitRelay.decode((await s.read()).subarray());
        emit({
          event: 'stop',
          type: req.type ?? null,
          src: req.srcPeer ? idText(req.srcPeer.id) : null,
          dst: req.dstPeer ? idText(req.dstPeer.id) : null,
        });
        const mode = state.dstMode;
        if (mode === 'silent') {
          state.silent.push(stream);
          await released();
          stream.abort(new Error('dropped by the scripted destination'));
          return;
        }
        if (mode === 'oversize') {
          // A length prefix of 4097 and the bytes: more than the relay reads.
          stream.send(Buffer.concat([Buffer.from([0x81, 0x20]), Buffer.alloc(4097, 0x18)]));
          await stream.close();
          return;
        }
        await s.write(v1Frame({ type: STATUS, code: mode === 'refuse' ? 390 : 100 }));
        if (mode === 'refuse') {
          await stream.close();
          return;
        }
        // The circuit: echo what the source sends until it finishes.
        const raw = s.unwrap();
        for await (const chunk of raw) {
          if (!raw.send(chunk.subarray ? chunk.subarray() : chunk)) await raw.onDrain?.();
        }
        await raw.close();
      } catch (err) {
        emit({ event: 'dstError', message: err.message });
      }
    },
    { maxInboundStreams: 256 },
  );

  async function hop(cmd) {
    const relay = peerIdFromString(cmd.hop);
    const who = (name) => (name === 'self' ? src.peerId : name === 'dst' ? dst.peerId : name === 'relay' ? relay : peerIdFromString(name));
    const req = v1Frame({
      type: HOP,
      srcPeer: { id: idBytes(who(cmd.src ?? 'self')), addrs: [] },
      dstPeer: { id: idBytes(who(cmd.dst ?? 'dst')), addrs: [] },
    });
    const one = async () => {
      const stream = await src.dialProtocol(relay, RelayV1Codec, {
        signal: AbortSignal.timeout(deadlineMs),
        maxOutboundStreams: 256,
      });
      state.waiting.push(stream);
      const s = lpStream(stream, { maxDataLength: MsgSize });
      await s.write(req);
      let answer;
      try {
        answer = CircuitRelay.decode((await s.read()).subarray());
      } catch {
        return; // dropped at "release"
      }
      state.waiting = state.waiting.filter((w) => w !== stream);
      emit({ event: 'status', code: answer.code ?? null });
      if (answer.code === 100 && cmd.echo) {
        const sent = Buffer.from(cmd.echo, 'hex');
        const b = byteStream(s.unwrap());
        await b.write(sent);
        const back = await b.read({ bytes: sent.length }).then((l) => Buffer.from(l.subarray()), () => Buffer.alloc(0));
        emit({ event: 'echo', equal: Buffer.compare(back, sent) === 0 });
      }
      await stream.close().catch(() => {});
    };
    await Promise.all(Array.from({ length: cmd.count ?? 1 }, one));
  }

  async function flood(cmd) {
    const target = (await src.dial(multiaddr(cmd.flood), { signal: AbortSignal.timeout(deadlineMs) })).remotePeer;
    const v2 = (cmd.version ?? 2) === 2;
    const frame = v2
      ? StopMessage.encode(StopMessage.create({ type: 0, peer: { id: idBytes(src.peerId), addrs: [] } })).finish()
      : v1Frame({
          type: STOP,
          srcPeer: { id: idBytes(src.peerId), addrs: [] },
          dstPeer: { id: idBytes(target), addrs: [] },
        });
    const codes = {};
    let ended = 0;
    const one = async () => {
      const stream = await src.dialProtocol(target, v2 ? RelayV2StopCodec : RelayV1Codec, {
        signal: AbortSignal.timeout(deadlineMs),
        maxOutboundStreams: 1024,
      });
      const s = lpStream(stream, { maxDataLength: MsgSize });
      try {
        await s.write(frame);
        const bytes = (await s.read()).subarray();
        const answer = v2 ? StopMessage.decode(bytes) : CircuitRelay.decode(bytes);
        const code = (v2 ? answer.status : answer.code) ?? 'none';
        codes[code] = (codes[code] ?? 0) + 1;
      } catch {
        ended++;
      }
    };
    await Promise.all(Array.from({ length: cmd.count ?? 100 }, one));
    emit({ event: 'flooded', codes, ended });
  }

  emit({ event: 'ready', src: src.peerId.toString(), dst: dst.peerId.toString() });
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.connect) {
        const addr = multiaddr(cmd.connect);
        await Promise.all([src, dst].map((n) => n.dial(addr, { signal: AbortSignal.timeout(deadlineMs) })));
        emit({ event: 'connected' });
      } else if (cmd.dstMode) {
        state.dstMode = cmd.dstMode;
        emit({ event: 'dstMode', mode: cmd.dstMode });
      } else if (cmd.hop) {
        await hop(cmd);
      } else if (cmd.release) {
        const stops = state.silent.length;
        state.silent = [];
        for (const r of release ?? []) r();
        release = null;
        for (const w of state.waiting) w.abort(new Error('released by the scripted source'));
        state.waiting = [];
        emit({ event: 'released', stops });
      } else if (cmd.flood) {
        await flood(cmd);
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => Promise.all([src.stop(), dst.stop()]).finally(() => process.exit(0)));
  // The first line is this scenario's own; the caller's never comes.
  await new Promise(() => {});
}
