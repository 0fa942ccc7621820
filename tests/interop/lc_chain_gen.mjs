// Light-client chains from altair to electra, built with independent SSZ,
// Merkle-proof and BLS implementations, and tampered copies of their steps.
//
// The network uses the mainnet genesis validators root and fork versions with
// one fork per sync-committee period: altair and bellatrix at epoch 0,
// capella 256, deneb 512, electra 768, fulu 1024 (electra's light-client
// data under its own fork version). Committees are 512 keys made by
// @chainsafe/blst; every sync aggregate is a real aggregate of the signers'
// signatures over the signing root of the attested header.
//
// usage: node lc_chain_gen.mjs <seed>
// output: one JSON document {config, cases: [{name, bootstrap, trustedRoot,
//   steps: [{kind, fork, ssz, currentSlot, verdict, store}]}]}; `store` is
//   what the light-client store holds after the step.

import { ssz } from "@lodestar/types";
import { BitArray } from "@chainsafe/ssz";
import { lcTrees } from "./lc_trees.mjs";
import * as blst from "@chainsafe/blst";
import { createHash } from "node:crypto";

const seed = process.argv[2] ?? "1";
let counter = 0;
const rand = (n) => {
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i += 32) createHash("sha256").update(`${seed}/${counter++}`).digest().copy(out, i);
  return new Uint8Array(out);
};
const hex = (b) => Buffer.from(b).toString("hex");
const fromHex = (h) => new Uint8Array(Buffer.from(h.replace(/^0x/, ""), "hex"));

const GVR = fromHex("4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95");
const EPOCHS = { altair: 0, capella: 256, deneb: 512, electra: 768, fulu: 1024 };
const VERSIONS = [
  // bellatrix shares epoch 0 with altair, so its version is the one in force
  [1024, "06000000"], [768, "05000000"], [512, "04000000"], [256, "03000000"], [0, "02000000"],
];
const SPP = 8192;
const forkVersionAt = (epoch) => fromHex(VERSIONS.find(([e]) => epoch >= e)[1]);

const FORKS = {
  altair: { t: ssz.altair, stateDepth: 5, exec: null },
  capella: { t: ssz.capella, stateDepth: 5, exec: ssz.capella.ExecutionPayloadHeader },
  deneb: { t: ssz.deneb, stateDepth: 5, exec: ssz.deneb.ExecutionPayloadHeader },
  electra: { t: ssz.electra, stateDepth: 6, exec: ssz.deneb.ExecutionPayloadHeader },
};
// The light-client data fork of the slot (fulu's data is electra's).
const forkOfSlot = (slot) => {
  const e = Math.floor(slot / 32);
  return e >= EPOCHS.electra ? "electra" : e >= EPOCHS.deneb ? "deneb" : e >= EPOCHS.capella ? "capella" : "altair";
};

// ---- committees ----
const sks = Array.from({ length: 512 }, () => blst.SecretKey.fromKeygen(rand(32)));
const pks = sks.map((sk) => sk.toPublicKey());
// Committee k: the pool rotated by k places (a different root per period).
function committee(k) {
  const idx = Array.from({ length: 512 }, (_, i) => (i + 7 * k) % 512);
  return {
    idx,
    value: {
      pubkeys: idx.map((i) => pks[i].toBytes(true)),
      aggregatePubkey: blst.aggregatePublicKeys(idx.map((i) => pks[i])).toBytes(true),
    },
  };
}
const C = [0, 1, 2, 3, 4, 5].map(committee);

// ---- trees ----
const trees = lcTrees(rand);
const beaconRoot = (h) => ssz.phase0.BeaconBlockHeader.hashTreeRoot(h.beacon);

// A header of the fork at `slot`, its body holding a random execution header.
function makeHeader(fork, slot) {
  const f = FORKS[fork];
  const h = f.t.LightClientHeader.defaultValue();
  h.beacon.slot = slot;
  h.beacon.proposerIndex = 1000 + slot;
  h.beacon.parentRoot = rand(32);
  h.beacon.stateRoot = rand(32);
  h.beacon.bodyRoot = rand(32);
  if (f.exec) {
    h.execution.blockHash = rand(32);
    h.execution.blockNumber = slot;
    h.execution.timestamp = 1700000000 + slot;
    h.execution.extraData = rand(7);
    trees.fixExecution(h, f.exec.hashTreeRoot(h.execution));
  }
  return h;
}

// Sets the header's state root to a state holding these fields; returns the branches.
const fixState = (fork, header, roots) => trees.fixState(FORKS[fork].stateDepth, header, roots);

// Signed under the fork version in force at the slot before the signature
// slot (`versionSlot` picks another slot's version instead).
function signingRoot(attested, signatureSlot, versionSlot = Math.max(signatureSlot, 1) - 1) {
  const epoch = Math.floor(versionSlot / 32);
  const forkDataRoot = ssz.phase0.ForkData.hashTreeRoot({ currentVersion: forkVersionAt(epoch), genesisValidatorsRoot: GVR });
  const domain = new Uint8Array(32);
  domain.set([7, 0, 0, 0]);
  domain.set(forkDataRoot.subarray(0, 28), 4);
  return ssz.phase0.SigningData.hashTreeRoot({ objectRoot: ssz.phase0.BeaconBlockHeader.hashTreeRoot(attested.beacon), domain });
}

// The first `count` members of committee `k` sign `message` (default: the
// attested header's signing root).
function aggregate(k, count, message) {
  const bits = BitArray.fromBitLen(512);
  const signers = [];
  for (let i = 0; i < count; i++) {
    bits.set(i, true);
    signers.push(sks[C[k].idx[i]]);
  }
  const sig = count === 0
    ? sks[0].sign(message).toBytes(true)
    : blst.aggregateSignatures(signers.map((sk) => sk.sign(message))).toBytes(true);
  return { syncCommitteeBits: bits, syncCommitteeSignature: sig };
}

// ---- objects ----
function bootstrap(slot, k) {
  const fork = forkOfSlot(slot);
  const header = makeHeader(fork, slot);
  const v = { header, currentSyncCommittee: C[k].value, currentSyncCommitteeBranch: [] };
  v.currentSyncCommitteeBranch = fixState(fork, header, { current: C[k].value }).current;
  return { fork, kind: "bootstrap", v };
}

// A full, finality or optimistic update of the fork of its attested slot.
function update(kind, { attested, finalized, sig, next, signer, participants = 512, message }) {
  const fork = forkOfSlot(attested);
  const a = makeHeader(fork, attested);
  const v = { attestedHeader: a };
  if (kind !== "optimistic") {
    const fh = makeHeader(fork, finalized);
    const b = fixState(fork, a, { next: kind === "update" ? C[next].value : null, finalized: beaconRoot(fh) });
    v.finalizedHeader = fh;
    v.finalityBranch = b.finality;
    if (kind === "update") {
      v.nextSyncCommittee = C[next].value;
      v.nextSyncCommitteeBranch = b.next;
    }
  }
  v.syncAggregate = aggregate(signer, participants, message ?? signingRoot(a, sig));
  v.signatureSlot = sig;
  return { fork, kind, v };
}

const TYPE_OF = { bootstrap: "LightClientBootstrap", update: "LightClientUpdate", finality: "LightClientFinalityUpdate", optimistic: "LightClientOptimisticUpdate" };
const encode = (o) => hex(FORKS[o.fork].t[TYPE_OF[o.kind]].serialize(o.v));

// The store as the test reads it back.
const storeOf = (kind, fin, opt, nextKnown) => ({
  kind, finalizedSlot: fin.beacon.slot, finalizedRoot: hex(beaconRoot(fin)),
  optimisticSlot: opt.beacon.slot, optimisticRoot: hex(beaconRoot(opt)), nextKnown,
});
const step = (o, currentSlot, verdict, store) => ({ kind: o.kind, fork: o.fork, ssz: encode(o), currentSlot, verdict, store });

// ---- the valid chain ----
const B = bootstrap(64, 0);
const P1 = SPP, P2 = 2 * SPP, P3 = 3 * SPP;
const u0 = update("update", { attested: 8000, finalized: 7968, sig: 8001, next: 1, signer: 0 });
const u1 = update("update", { attested: P1 + 200, finalized: P1 + 160, sig: P1 + 201, next: 2, signer: 1 });
const u2 = update("update", { attested: P2 + 200, finalized: P2 + 160, sig: P2 + 201, next: 3, signer: 2 });
const u3 = update("update", { attested: P3 + 200, finalized: P3 + 160, sig: P3 + 201, next: 4, signer: 3 });
const f4 = update("finality", { attested: P3 + 300, finalized: P3 + 256, sig: P3 + 301, signer: 3 });
const o5 = update("optimistic", { attested: P3 + 310, sig: P3 + 311, signer: 3 });

const afterBoot = storeOf("altair", B.v.header, B.v.header, false);
const afterU0 = storeOf("altair", u0.v.finalizedHeader, u0.v.attestedHeader, true);
const chain = [
  step(u0, 8001, "ok", afterU0),
  step(u1, P1 + 201, "ok", storeOf("capella", u1.v.finalizedHeader, u1.v.attestedHeader, true)),
  step(u2, P2 + 201, "ok", storeOf("deneb", u2.v.finalizedHeader, u2.v.attestedHeader, true)),
  step(u3, P3 + 201, "ok", storeOf("electra", u3.v.finalizedHeader, u3.v.attestedHeader, true)),
  step(f4, P3 + 301, "ok", storeOf("electra", f4.v.finalizedHeader, f4.v.attestedHeader, true)),
  step(o5, P3 + 311, "ok", storeOf("electra", f4.v.finalizedHeader, o5.v.attestedHeader, true)),
];
const cases = [{ name: "valid chain altair to electra", steps: chain }];

// ---- tampered copies, each checked against the store it meets ----
function tampered(name, mutate, verdict, store, currentSlot = 8001, base = u0) {
  const o = structuredClone(base);
  mutate(o.v);
  cases.push({ name, steps: [step(o, currentSlot, verdict, store)] });
}
const flip = (b, i = 0) => { const c = Uint8Array.from(b); c[i] ^= 1; return c; };
tampered("bad finality branch", (v) => { v.finalityBranch[2] = flip(v.finalityBranch[2]); }, "Invalid", afterBoot);
tampered("bad next committee branch", (v) => { v.nextSyncCommitteeBranch[1] = flip(v.nextSyncCommitteeBranch[1]); }, "Invalid", afterBoot);
tampered("wrong signature", (v) => { v.syncAggregate = aggregate(0, 512, rand(32)); }, "UnviableFork", afterBoot);
// 400 signers: the committees share one key pool, so all 512 of either
// would give the same aggregate.
tampered("signed by another committee", (v) => { v.syncAggregate = aggregate(1, 400, signingRoot(u0.v.attestedHeader, 8001)); }, "UnviableFork", afterBoot);
tampered("no participants", (v) => { v.syncAggregate = aggregate(0, 0, rand(32)); }, "Invalid", afterBoot);
tampered("signature slot not after attested slot", (v) => { v.signatureSlot = 8000; }, "Invalid", afterBoot);
tampered("signed ahead of the wall clock", () => {}, "UnviableFork", afterBoot, 8000);
for (const n of [341, 342]) {
  const o = update("update", { attested: 8000, finalized: 7968, sig: 8001, next: 1, signer: 0, participants: n });
  const store = n === 342 ? storeOf("altair", o.v.finalizedHeader, o.v.attestedHeader, true)
    : storeOf("altair", B.v.header, o.v.attestedHeader, false);
  cases.push({ name: `supermajority ${n} of 512`, steps: [step(o, 8001, "ok", store)] });
}
{
  // A capella attested header whose execution branch does not prove its payload.
  const o = structuredClone(u1);
  o.v.attestedHeader.executionBranch[0] = flip(o.v.attestedHeader.executionBranch[0]);
  cases.push({
    name: "bad execution branch",
    steps: [chain[0], step(o, P1 + 201, "Invalid", { ...afterU0, kind: "capella" })],
  });
}
// Sent again after it was applied, the update is newer than the finalized
// header and becomes the best update; a third time it brings nothing.
cases.push({ name: "duplicate", steps: [chain[0], step(u0, 8001, "ok", afterU0), step(u0, 8001, "Duplicate", afterU0)] });
cases.push({
  name: "missing parent: a period whose committee is unknown",
  steps: [step(u1, P1 + 201, "MissingParent", storeOf("capella", B.v.header, B.v.header, false))],
});
{
  // A second period-0 update whose next committee contradicts the learned one.
  const o = update("update", { attested: 8100, finalized: 8064, sig: 8101, next: 2, signer: 0 });
  cases.push({ name: "contradicting next committee", steps: [chain[0], step(o, 8101, "UnviableFork", afterU0)] });
}
for (const n of [256, 257]) {
  // Maxima are 512 after the chain: a count must exceed 256 to move the
  // optimistic header. Without a supermajority it cannot beat the best
  // update (the last optimistic one), so at 256 it brings nothing.
  const o = update("optimistic", { attested: P3 + 320, sig: P3 + 321, signer: 3, participants: n });
  const opt = n === 257 ? o.v.attestedHeader : o5.v.attestedHeader;
  cases.push({
    name: `safety threshold ${n}`,
    steps: [...chain, step(o, P3 + 321, n === 257 ? "ok" : "Duplicate", storeOf("electra", f4.v.finalizedHeader, opt, true))],
  });
}
{
  // An altair optimistic update at an electra store is upgraded, and is no news.
  cases.push({
    name: "older data fork upgraded",
    steps: [...chain, step(update("optimistic", { attested: 8050, sig: 8051, signer: 0 }), P3 + 311, "MissingParent",
      storeOf("electra", f4.v.finalizedHeader, o5.v.attestedHeader, true))],
  });
}

{
  // Signed at the first slot of deneb: the slot before it, whose fork version
  // signs, still lies in capella (and in the previous period, so the next
  // committee signs). Under deneb's own version the signature fails.
  const sig = EPOCHS.deneb * 32;
  const make = (versionSlot) => {
    const o = update("finality", { attested: P2 - 1, finalized: P2 - 64, sig, signer: 2 });
    o.v.syncAggregate = aggregate(2, 512, signingRoot(o.v.attestedHeader, sig, versionSlot));
    return o;
  };
  const atFork = make(sig - 1);
  const before = [chain[0], chain[1]];
  cases.push({
    name: "signature slot at the fork's first slot, signed under the previous fork",
    steps: [...before, step(atFork, sig, "ok", storeOf("capella", atFork.v.finalizedHeader, atFork.v.attestedHeader, true))],
  });
  cases.push({
    name: "signature slot at the fork's first slot, signed under the new fork",
    steps: [...before, step(make(sig), sig, "UnviableFork", before[1].store)],
  });
}
{
  // A fulu-era update (electra data, fulu fork version) after the chain.
  const P4 = 4 * SPP;
  const o = update("update", { attested: P4 + 200, finalized: P4 + 160, sig: P4 + 201, next: 5, signer: 4 });
  cases.push({
    name: "fulu update",
    steps: [...chain, step(o, P4 + 201, "ok", storeOf("electra", o.v.finalizedHeader, o.v.attestedHeader, true))],
  });
}

for (const c of cases) {
  c.bootstrap = { fork: B.fork, ssz: encode(B) };
  c.trustedRoot = hex(beaconRoot(B.v.header));
}

process.stdout.write(JSON.stringify({ config: { epochs: EPOCHS, gvr: hex(GVR) }, cases }));
