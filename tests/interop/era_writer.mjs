// Era files from random @lodestar/types blocks, for the era database tests.
// Standard input: JSON {dir, config, seed, eras: [{era, root, blocks: [[slot,
// fork], ...], swap?: [slotA, slotB], stateOffsets?: n}]}; a block given as
// [slot, fork, ssz-hex] is written as it is. An era spans
// SLOTS_PER_HISTORICAL_ROOT slots of the preset @lodestar/params runs on
// (LODESTAR_PRESET=minimal in the environment: 64). Each file is an
// e2store stream: a version record, the blocks (SSZ in the snappy framing
// format of @chainsafe/snappy-stream), the state, then for an era above 0
// the block slot index and last the state slot index. `swap` exchanges the
// index entries of two slots; `stateOffsets` writes a state index of that
// many offsets. Standard output: one line per block written, "slot fork
// ssz-hex message-root-hex".

import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
import { ContainerType, ProgressiveContainerType } from "@chainsafe/ssz";
import { SLOTS_PER_HISTORICAL_ROOT } from "@lodestar/params";
import { ssz } from "@lodestar/types";
import { readStdin } from "./stdin.mjs";
import { sszRandom } from "./ssz_random.mjs";

const require = createRequire(import.meta.url);
const snappyStream = require("@chainsafe/snappy-stream");

const spec = JSON.parse(readStdin("utf8"));
const { randomValue } = sszRandom(spec.seed ?? 1, { listMax: 2 });
const hex = (b) => Buffer.from(b).toString("hex");

const without = (fields, names) => Object.fromEntries(Object.entries(fields).filter(([k]) => !names.includes(k)));
const activeExcept = (n, gaps) => Array.from({ length: n }, (_, i) => !gaps.includes(i));
const g = ssz.gloas;
const hezeBody = new ProgressiveContainerType(
  { ...without(g.BeaconBlockBody.fields, ["eth1Data", "deposits"]), signedExecutionPayloadBid: ssz.heze.SignedExecutionPayloadBid },
  activeExcept(13, [1, 6]));
const hezeBlock = new ContainerType({ ...g.BeaconBlock.fields, body: hezeBody });
const hezeSigned = new ContainerType({ message: hezeBlock, signature: g.SignedBeaconBlock.fields.signature });
const types = {
  ...Object.fromEntries(["phase0", "altair", "bellatrix", "capella", "deneb", "electra", "fulu", "gloas"].map(
    (f) => [f, [ssz[f].BeaconBlock, ssz[f].SignedBeaconBlock]])),
  heze: [hezeBlock, hezeSigned],
};

function framed(bytes) {
  return new Promise((resolve, reject) => {
    const s = snappyStream.createCompressStream();
    const chunks = [];
    s.on("data", (c) => chunks.push(c));
    s.on("error", reject);
    s.on("end", () => resolve(Buffer.concat(chunks)));
    s.end(Buffer.from(bytes));
  });
}

function record(type, data) {
  const h = Buffer.alloc(8);
  h[0] = type[0];
  h[1] = type[1];
  h.writeUInt32LE(data.length, 2);
  return Buffer.concat([h, Buffer.from(data)]);
}

function indexRecord(startSlot, offsets) {
  const data = Buffer.alloc(8 * (offsets.length + 2));
  data.writeBigUInt64LE(BigInt(startSlot), 0);
  offsets.forEach((o, i) => data.writeBigInt64LE(BigInt(o), 8 + 8 * i));
  data.writeBigUInt64LE(BigInt(offsets.length), 8 + 8 * offsets.length);
  return record([0x69, 0x32], data);
}

const lines = [];
let stateBytes = null;
for (const e of spec.eras) {
  const parts = [record([0x65, 0x32], Buffer.alloc(0))];
  let pos = 8;
  const blockPos = new Map();
  for (const [slot, fork, given] of e.blocks ?? []) {
    const [block, signed] = types[fork];
    const v = given ? signed.deserialize(Buffer.from(given, "hex")) : randomValue(signed);
    v.message.slot = slot;
    const bytes = signed.serialize(v);
    lines.push([slot, fork, hex(bytes), hex(block.hashTreeRoot(v.message))].join(" "));
    const rec = record([0x01, 0x00], await framed(bytes));
    blockPos.set(slot, pos);
    parts.push(rec);
    pos += rec.length;
  }
  // The state record: a phase0 state at the era's first slot (not read by
  // the database, present for the layout).
  if (stateBytes === null) {
    const st = ssz.phase0.BeaconState.defaultValue();
    stateBytes = await framed(ssz.phase0.BeaconState.serialize(st));
  }
  const statePos = pos;
  const stateRec = record([0x02, 0x00], stateBytes);
  parts.push(stateRec);
  pos += stateRec.length;
  const startSlot = e.era * SLOTS_PER_HISTORICAL_ROOT;
  if (e.era > 0) {
    const first = startSlot - SLOTS_PER_HISTORICAL_ROOT;
    const offsets = Array.from({ length: SLOTS_PER_HISTORICAL_ROOT }, (_, i) => (blockPos.has(first + i) ? blockPos.get(first + i) - pos : 0));
    if (e.swap) {
      const [a, b] = e.swap.map((s) => s - first);
      [offsets[a], offsets[b]] = [offsets[b], offsets[a]];
    }
    const idx = indexRecord(first, offsets);
    parts.push(idx);
    pos += idx.length;
  }
  const n = e.stateOffsets ?? 1;
  parts.push(indexRecord(e.stateSlot ?? startSlot, Array.from({ length: n }, () => statePos - pos)));
  const name = `${spec.config || "mainnet"}-${String(e.era).padStart(5, "0")}-${e.root.slice(0, 8)}.era`;
  writeFileSync(`${spec.dir}/${name}`, Buffer.concat(parts));
}
process.stdout.write(lines.join("\n") + "\n");
