// Scenario "lc-client" of p2p_peer.mjs: a light-client requester on the
// protocol's own node (TCP, Noise, mplex, identify) that dials a consensus
// node, answers its status/2 request, and sends it the light-client
// requests given on standard input, one at a time. Every answer is read
// whole and decoded with @lodestar/types under the fork its context bytes
// name (digests computed here with @chainsafe/ssz from --gvr and the
// mainnet fork versions).
//   node p2p_peer.mjs lc-client --gvr <hex> --status-digest <hex> [--status-root <hex>]
//   --status-digest, --status-root: the status it answers, as a node with
//                     nothing finalized past genesis
// Commands on standard input, one JSON object a line:
//   {"dial": "<multiaddr>/p2p/<id>"}  -> {"event":"dialed","remotePeer":...}
//     (requests wait until the node's status request has been answered:
//      -> {"event":"status"})
//   {"request": "bootstrap", "root": "<hex>"}
//   {"request": "range", "start": n, "count": n}   (numbers or decimal texts)
//   {"request": "finality"} | {"request": "optimistic"}
//   -> {"event":"answer","request":r,"chunks":[chunk...]} where a chunk is
//      {"code":0,"context":hex,"fork":f,"ssz":hex,"root":hex,"slot":n}
//        ssz: the decoded object serialized again; root: hash_tree_root of
//        its (attested) beacon header; fork null when the context bytes name
//        no fork here (ssz and root then absent)
//      or {"code":c,"error":text} for an error chunk
// Like every scenario it ends on SIGTERM, at the end of its input, or at
// the hard deadline of p2p_peer.mjs.
import { multiaddr } from '@multiformats/multiaddr';
import { ssz } from '@lodestar/types';
import readline from 'node:readline';
import { chunk, readAll, consensusPeerNode, streamLimits, unframedAt } from './reqresp.mjs';
import { ids, VERSIONS, digester, answerStatus, statusOfOptions } from './lightclient.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Uint8Array.from(Buffer.from((h ?? '').replace(/^0x/, ''), 'hex'));
// The light-client data fork of each consensus fork.
const LC_FORK = { altair: 'altair', bellatrix: 'altair', capella: 'capella', deneb: 'deneb', electra: 'electra' };
const TYPES = { bootstrap: 'LightClientBootstrap', range: 'LightClientUpdate', finality: 'LightClientFinalityUpdate', optimistic: 'LightClientOptimisticUpdate' };

// The chunks of a whole answer: result byte, context bytes of a success
// chunk, then the framed payload.
function chunksOf(bytes) {
  const out = [];
  let pos = 0;
  while (pos < bytes.length) {
    const code = bytes[pos++];
    let context = null;
    if (code === 0) {
      context = bytes.subarray(pos, pos + 4);
      pos += 4;
    }
    const c = unframedAt(bytes, pos);
    pos = c.pos;
    out.push({ code, context, payload: c.payload });
  }
  return out;
}

export async function lcClientScenario({ privateKey, peerId, opt, emit, deadlineMs }) {
  const { digest } = digester(opt('--gvr') ?? '00'.repeat(32), {});
  const forkOf = new Map(Object.keys(VERSIONS).map((f) => [hex(digest(f)), f]));
  const node = await consensusPeerNode({ privateKey, deadlineMs });
  const limits = streamLimits;
  let statusAnswered;
  const answered = new Promise((resolve) => (statusAnswered = resolve));
  await answerStatus(node, statusOfOptions(opt), emit, () => {
    emit({ event: 'status' });
    statusAnswered();
  });

  const u64 = (v) => {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setBigUint64(0, BigInt(v), true);
    return b;
  };
  const bodyOf = (cmd) => {
    if (cmd.request === 'bootstrap') return fromHex(cmd.root);
    if (cmd.request === 'range') return Uint8Array.from([...u64(cmd.start), ...u64(cmd.count)]);
    return new Uint8Array();
  };
  const decoded = (request, c) => {
    if (c.code !== 0) return { code: c.code, error: Buffer.from(c.payload).toString('utf8') };
    const consensus = forkOf.get(hex(c.context)) ?? null;
    const fork = consensus === null ? null : LC_FORK[consensus] ?? null;
    if (fork === null) return { code: 0, context: hex(c.context), fork: null };
    const t = ssz[fork][TYPES[request]];
    const v = t.deserialize(c.payload);
    const header = request === 'bootstrap' ? v.header.beacon : v.attestedHeader.beacon;
    return {
      code: 0,
      context: hex(c.context),
      fork,
      ssz: hex(t.serialize(v)),
      root: hex(ssz.phase0.BeaconBlockHeader.hashTreeRoot(header)),
      slot: Number(header.slot),
    };
  };

  let conn;
  const ask = async (cmd) => {
    await answered;
    const stream = await conn.newStream(ids[cmd.request], { ...limits, negotiateFully: true });
    const body = bodyOf(cmd);
    // Read from the start: an answer may come before the request ends.
    const reading = readAll(stream);
    if (body.length > 0) stream.send(chunk(null, body));
    await stream.close();
    const got = Uint8Array.from(await reading);
    emit({ event: 'answer', request: cmd.request, chunks: chunksOf(got).map((c) => decoded(cmd.request, c)) });
  };
  // One command at a time, in the order given.
  let queue = Promise.resolve();
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    queue = queue.then(async () => {
      try {
        const cmd = JSON.parse(line);
        if (cmd.dial) {
          conn = await node.dial(multiaddr(cmd.dial), { signal: AbortSignal.timeout(deadlineMs) });
          emit({ event: 'dialed', remotePeer: conn.remotePeer.toString() });
        } else if (cmd.request in ids) {
          await ask(cmd);
        } else {
          emit({ event: 'error', message: `unknown command ${line}` });
        }
      } catch (err) {
        emit({ event: 'error', message: err.message });
      }
    });
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  emit({ peerId: peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()) });
  await new Promise(() => {});
}
