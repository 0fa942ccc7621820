// Scenario "lightclient" of p2p_peer.mjs: a consensus peer (TCP, Noise,
// mplex, identify) serving the four light-client protocols. Its objects
// are encoded by @lodestar/types and each chunk's context bytes are the
// fork digest in force at the object's epoch, computed here with
// @chainsafe/ssz (hash_tree_root of ForkData, first 4 bytes).
//   node p2p_peer.mjs lightclient (--capella <dir> | --chain-gen <seed>) [--mode m]
//   --capella <dir>   the beacon-API JSON of a mainnet capella directory
//                     (bootstrap.json, updates.json, finality.json,
//                     optimistic.json), mainnet fork epochs
//   --chain-gen <seed> the first case of lc_chain_gen.mjs (altair to
//                     electra, its fork epochs)
//   --status-digest <hex> --status-root <hex>
//                     also answer status/2, as a node with nothing finalized
//                     past genesis: that digest, and the root as finalized
//                     and head root at epoch and slot 0
// Modes (for every answer):
//   good         the objects, the range filtered by sync-committee period
//   phase0       the context bytes of phase0
//   unknown      context bytes de ad be ef
//   altairdigest the altair digest where bellatrix is in force
//   overflow     the range answer repeated up to 129 chunks
//   halfcontext  result byte and 2 context bytes, then the end
//   trickle      range chunks one every --trickle-ms ms, cycling, until reset
//                -> {"event":"trickled","sent":n}
//   close        the stream closed without an answer
// -> {"event":"request","protocol":p,"hex":body} per request read
// -> {"event":"served","protocol":p,"items":[{"fork":f,"ssz":hex}]} per answer
// -> {"event":"disconnected","peer":...}
// Commands on standard input:
//   {"dial": "<multiaddr>/p2p/<id>"}  -> {"event":"dialed","remotePeer":...}
//   {"mode": m}                       -> {"event":"mode","mode":m}
import { multiaddr } from '@multiformats/multiaddr';
import { ssz } from '@lodestar/types';
import { ContainerType, ByteVectorType } from '@chainsafe/ssz';
import readline from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { chunk, readAll, consensusPeerNode, streamLimits } from './reqresp.mjs';

const require = createRequire(import.meta.url);
const SnappyJS = require('snappyjs');

export const P = '/eth2/beacon_chain/req/';
export const ids = {
  bootstrap: P + 'light_client_bootstrap/1/ssz_snappy',
  range: P + 'light_client_updates_by_range/1/ssz_snappy',
  finality: P + 'light_client_finality_update/1/ssz_snappy',
  optimistic: P + 'light_client_optimistic_update/1/ssz_snappy',
};
const hex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Uint8Array.from(Buffer.from(h.replace(/^0x/, ''), 'hex'));

const ForkData = new ContainerType({
  currentVersion: new ByteVectorType(4),
  genesisValidatorsRoot: new ByteVectorType(32),
});
export const MAINNET_GVR = '4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95';
export const VERSIONS = { phase0: '00000000', altair: '01000000', bellatrix: '02000000', capella: '03000000', deneb: '04000000', electra: '05000000' };
export const MAINNET_EPOCHS = { altair: 74240, bellatrix: 144896, capella: 194048, deneb: 269568, electra: 364032 };
const ORDER = ['electra', 'deneb', 'capella', 'bellatrix', 'altair'];

// The payload of a request chunk: size prefix, stream identifier, frames.
export function requestPayload(bytes) {
  if (bytes.length === 0) return bytes;
  let pos = 0, len = 0, mul = 1;
  for (;;) {
    const b = bytes[pos++];
    len += (b & 0x7f) * mul;
    mul *= 128;
    if ((b & 0x80) === 0) break;
  }
  pos += 10;
  const parts = [];
  while (pos + 4 <= bytes.length) {
    const type = bytes[pos];
    const n = bytes[pos + 1] | (bytes[pos + 2] << 8) | (bytes[pos + 3] << 16);
    const d = bytes.subarray(pos + 8, pos + 4 + n);
    parts.push(type === 0 ? new Uint8Array(SnappyJS.uncompress(d)) : d);
    pos += 4 + n;
  }
  return Uint8Array.from(Buffer.concat(parts)).subarray(0, len);
}

// The status of a node with nothing finalized past genesis: the digest of
// --status-digest, and --status-root (zero by default) as finalized and
// head root at epoch and slot 0.
export function statusOfOptions(opt) {
  const root = fromHex(opt('--status-root') ?? '00'.repeat(32));
  return { forkDigest: fromHex(opt('--status-digest')), finalizedRoot: root, headRoot: root };
}

// Serves `protocol` on `node`: the request read whole, then the chunks of
// reply(request bytes, connection) and the end of the stream, after which
// answered(request bytes, connection) runs, if given.
export function respond(node, protocol, reply, emit, answered) {
  return node.handle(
    protocol,
    async (stream, connection) => {
      try {
        const req = Uint8Array.from(await readAll(stream));
        for (const bytes of await reply(req, connection)) stream.send(bytes);
        await stream.close();
        answered?.(req, connection);
      } catch (err) {
        emit({ event: 'error', message: err.message });
      }
    },
    streamLimits,
  );
}

// Answers status/2 with `fields` of a Status (zero roots, epoch and slots
// where not given), or with those an async function `fields` gives at each
// answer. After each answer `answered`, if given, gets the
// requester's status (as JSON, or {error}) and the connection.
// `versions`: the status versions served, 1 (phase 0's record, before
// Fulu) and 2 (Fulu's, with the earliest available slot); both by default.
// `delayMs`: the wait before each answer. `gate`, if given, is asked first
// with the request and the connection: the chunks it returns (a refusal)
// are the answer in place of the status.
export async function answerStatus(node, fields, emit, answered, versions = [1, 2], delayMs = 0, gate = null) {
  const zero = new Uint8Array(32);
  const statusNow = async () => ({ finalizedRoot: zero, finalizedEpoch: 0, headRoot: zero, headSlot: 0,
    earliestAvailableSlot: 0, ...(typeof fields === 'function' ? await fields() : fields) });
  for (const v of versions) {
    const type = v === 1 ? ssz.phase0.Status : ssz.fulu.Status;
    const theirs = (req) => {
      try {
        return { ...type.toJson(type.deserialize(requestPayload(req))), version: v };
      } catch (err) {
        return { error: err.message, version: v };
      }
    };
    const reply = async (req, connection) => {
      const refusal = gate?.(req, connection);
      if (refusal) return refusal;
      if (delayMs > 0) await new Promise((resolve) => setTimeout(resolve, delayMs));
      return [chunk(0, type.serialize(await statusNow()))];
    };
    await respond(node, P + `status/${v}/ssz_snappy`, reply, emit,
      answered && ((req, connection) => answered(theirs(req), connection)));
  }
}

// A success chunk of the SSZ bytes `bytes` under the context bytes `context`.
export function successChunk(bytes, context) {
  const c = chunk(0, bytes);
  return Uint8Array.from([0, ...context, ...c.subarray(1)]);
}

// Those of `updates` ({slot}) in the sync-committee periods that the
// range request `body` asks for, at most 128 periods; none for a body too
// short to hold a start and a count.
export function rangeItems(updates, body) {
  if (body.length < 16) return [];
  const v = new DataView(body.buffer, body.byteOffset, body.byteLength);
  const start = Number(v.getBigUint64(0, true)), count = Number(v.getBigUint64(8, true));
  return updates.filter((u) => {
    const p = Math.floor(u.slot / 8192);
    return p >= start && p < start + Math.min(count, 128);
  });
}

export function digester(gvr, epochs) {
  const digest = (fork) =>
    ForkData.hashTreeRoot({ currentVersion: fromHex(VERSIONS[fork]), genesisValidatorsRoot: fromHex(gvr) }).subarray(0, 4);
  const forkAt = (epoch) => ORDER.find((f) => epoch >= epochs[f]) ?? 'phase0';
  return { digest, forkAt };
}

// {kind, fork, ssz (bytes), slot (context slot)} per object.
export function item(kind, fork, bytes) {
  const t = ssz[fork][{ bootstrap: 'LightClientBootstrap', update: 'LightClientUpdate', finality: 'LightClientFinalityUpdate', optimistic: 'LightClientOptimisticUpdate' }[kind]];
  const v = t.deserialize(bytes);
  const slot = Number(kind === 'bootstrap' ? v.header.beacon.slot : v.attestedHeader.beacon.slot);
  return { fork, ssz: bytes, slot };
}

function loadCapella(dir) {
  const read = (f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
  const enc = (kind, typeName, j) => item(kind, j.version, ssz[j.version][typeName].serialize(ssz[j.version][typeName].fromJson(j.data)));
  return {
    gvr: MAINNET_GVR,
    epochs: MAINNET_EPOCHS,
    bootstrap: enc('bootstrap', 'LightClientBootstrap', read('bootstrap.json')),
    updates: read('updates.json').map((u) => enc('update', 'LightClientUpdate', u)),
    finality: enc('finality', 'LightClientFinalityUpdate', read('finality.json')),
    optimistic: enc('optimistic', 'LightClientOptimisticUpdate', read('optimistic.json')),
  };
}

// The generated chain takes seconds of BLS signing, half a minute and more
// on a loaded machine, and several tests ask for the same seed: it is kept
// in the temporary directory under a key of the generator's sources, the
// locked package versions and the seed, and written there whole or not at all.
function chainGenText(seed) {
  const interop = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
  const key = createHash('sha256');
  for (const f of ['lc_chain_gen.mjs', 'lc_trees.mjs', 'package-lock.json']) key.update(fs.readFileSync(path.join(interop, f)));
  key.update(`seed ${seed}`);
  const file = path.join(os.tmpdir(), `svp-lc-chain-gen-${key.digest('hex').slice(0, 24)}.json`);
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    // not generated yet
  }
  const out = execFileSync(process.execPath, [path.join(interop, 'lc_chain_gen.mjs'), seed], { maxBuffer: 1 << 28 }).toString();
  const tmp = `${file}.${process.pid}.tmp`;
  try {
    fs.writeFileSync(tmp, out);
    fs.renameSync(tmp, file);
  } catch {
    fs.rmSync(tmp, { force: true });  // a read-only temporary directory: generated each time
  }
  return out;
}

function loadChainGen(seed) {
  const doc = JSON.parse(chainGenText(seed));
  const c = doc.cases[0];
  const steps = (k) => c.steps.filter((s) => s.kind === k).map((s) => item(k, s.fork, fromHex(s.ssz)));
  const e = doc.config.epochs;
  return {
    gvr: doc.config.gvr,
    epochs: { altair: e.altair, bellatrix: e.altair, capella: e.capella, deneb: e.deneb, electra: e.electra },
    bootstrap: item('bootstrap', c.bootstrap.fork, fromHex(c.bootstrap.ssz)),
    updates: steps('update'),
    finality: steps('finality')[0],
    optimistic: steps('optimistic')[0],
  };
}

export async function lightclientScenario({ privateKey, peerId, opt, emit, deadlineMs }) {
  let mode = opt('--mode') ?? 'good';
  const trickleMs = Number(opt('--trickle-ms') ?? 500);
  const data = opt('--capella') ? loadCapella(opt('--capella')) : loadChainGen(opt('--chain-gen') ?? '3');
  const { digest, forkAt } = digester(data.gvr, data.epochs);
  const node = await consensusPeerNode({ privateKey, deadlineMs });
  const limits = streamLimits;

  const contextOf = (it) => {
    const inForce = forkAt(Math.floor(it.slot / 32));
    if (mode === 'phase0') return digest('phase0');
    if (mode === 'unknown') return Uint8Array.from([0xde, 0xad, 0xbe, 0xef]);
    if (mode === 'altairdigest' && inForce === 'bellatrix') return digest('altair');
    return digest(inForce);
  };
  const success = (it) => successChunk(it.ssz, contextOf(it));
  const rangeAnswer = (body) => {
    if (mode !== 'overflow') return rangeItems(data.updates, body);
    const all = [];
    while (all.length < 129) all.push(...data.updates);
    return all.slice(0, 129);
  };
  const serve = (name, pick) =>
    node.handle(
      ids[name],
      async (stream) => {
        try {
          const req = await readAll(stream);
          emit({ event: 'request', protocol: name, hex: hex(req) });
          if (mode === 'close') {
            await stream.close();
            return;
          }
          const items = pick(requestPayload(Uint8Array.from(req)));
          if (mode === 'halfcontext') {
            stream.send(Uint8Array.from([0, ...contextOf(items[0]).subarray(0, 2)]));
            await stream.close();
            return;
          }
          if (mode === 'trickle') {
            // Ends when the requester resets the stream.
            let sent = 0;
            try {
              for (;;) {
                await new Promise((r) => setTimeout(r, trickleMs));
                if (stream.status !== 'open') break;
                stream.send(success(data.updates[sent % data.updates.length]));
                sent++;
              }
            } catch {}
            emit({ event: 'trickled', sent });
            return;
          }
          emit({ event: 'served', protocol: name, items: items.map((it) => ({ fork: it.fork, ssz: hex(it.ssz) })) });
          for (const it of items) stream.send(success(it));
          await stream.close();
        } catch (err) {
          emit({ event: 'error', message: err.message });
        }
      },
      limits,
    );
  if (opt('--status-digest')) await answerStatus(node, statusOfOptions(opt), emit);
  await serve('bootstrap', () => [data.bootstrap]);
  await serve('range', rangeAnswer);
  await serve('finality', () => [data.finality]);
  await serve('optimistic', () => [data.optimistic]);
  node.addEventListener('peer:disconnect', (evt) => emit({ event: 'disconnected', peer: evt.detail.toString() }));

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.dial) {
        const conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
        emit({ event: 'dialed', remotePeer: conn.remotePeer.toString() });
      } else if (cmd.mode) {
        mode = cmd.mode;
        emit({ event: 'mode', mode });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  emit({
    peerId: peerId.toString(),
    addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()),
    digests: Object.fromEntries(Object.keys(VERSIONS).map((f) => [f, hex(digest(f))])),
  });
  await new Promise(() => {});
}
