// Random light-client objects of every light-client fork up to electra,
// built with an independent SSZ implementation. Their sync-committee,
// finality and execution branches are made consistent: each object's roots
// sit in a state tree / block-body tree whose root its header carries, and
// the branches are single-leaf proofs out of those trees.
//
// The same generator also makes the other consensus objects the SSZ codec
// reads (suite "blocks": block bodies, the electra signed block, payloads,
// execution requests and attester-slashing lists; suite "states": beacon
// states of every fork and the database forms of gloas and heze). Layouts
// that @lodestar/types does not have as specified (heze's inactive field
// positions, the database forms) are defined here from the same fields.
//
// usage: node ssz_lightclient_gen.mjs <seed> <count per fork and kind>
//        node ssz_lightclient_gen.mjs <seed> <count per type> blocks
//        node ssz_lightclient_gen.mjs <seed> <count per type> states <validators>
//        node ssz_lightclient_gen.mjs <seed> 0 progressive   (lists and bit lists
//        of each element kind at lengths around the subtree boundaries)
//        node ssz_lightclient_gen.mjs <seed> <sets per type> batch   (random
//        values of the record and list types in `batchTypes` with random sets
//        of 1 to 12 generalized indices)
//        node ssz_lightclient_gen.mjs <seed> <sets> statebatch <validators>
//        (a random and a default state of each light-client fork: root, the
//        proofs of its light-client leaves, random index sets and roots)
//        node ssz_lightclient_gen.mjs <seed> <sets> bodybatch   (random block
//        bodies of bellatrix to heze: root, light-client list roots, index sets)
//        node ssz_lightclient_gen.mjs <seed> <count> lcblocks < block files
//        (signed blocks with their body roots and payload header roots)
//        node ssz_lightclient_gen.mjs 0 0 nodes < requests   (the roots of given
//        nodes of given values)
// output: one line per object: "<fork> <kind> <ssz hex> <hash_tree_root hex>";
// for states a fifth field, the root after the change `changeState` makes,
// and for the progressive states a sixth: the nodes at generalized indices
// 2944, 2945, 2946 and 735, comma-separated. Suite "batch" prints
// "<type> <ssz hex> <gindices> <roots>", the indices and roots comma-separated,
// an empty encoding as "-" and the roots "refused" when the value's tree
// lacks one of the nodes.
// Suite "nodes" reads lines "<type> <ssz hex> <gindices> [<gindices> ...]"
// and prints a line of the roots (or "refused") of each set, and for lines
// "proof <type> <ssz hex> <gindex>" the single-leaf proof, leaf level first.

import {
  ByteVectorType, ContainerType, ProgressiveBitListType, UintBigintType, UintNumberType, ProgressiveContainerType, ProgressiveListBasicType, ProgressiveListCompositeType,
} from "@chainsafe/ssz";
import { getNodeAtDepth, LeafNode } from "@chainsafe/persistent-merkle-tree";
import { ssz } from "@lodestar/types";
import { lcTrees, nodeRootAt, proofOf } from "./lc_trees.mjs";
import { readFileSync } from "node:fs";
import { readStdin } from "./stdin.mjs";
import { sszRandom } from "./ssz_random.mjs";

const seed = Number(process.argv[2] ?? 1);
const count = Number(process.argv[3] ?? 2);
const suite = process.argv[4] ?? "lightclient";
const validatorCount = Number(process.argv[5] ?? 64);

const { randBytes, randomValue, randInt, bitArray, randomGindexSet } = sszRandom(seed, { listMax: 5 });
const hex = (b) => Buffer.from(b).toString("hex");

// Field maps without some fields, and active-field vectors with gaps.
const without = (fields, names) => Object.fromEntries(Object.entries(fields).filter(([k]) => !names.includes(k)));
const activeExcept = (n, gaps) => Array.from({ length: n }, (_, i) => !gaps.includes(i));

const g = ssz.gloas;
const hezeBid = ssz.heze.ExecutionPayloadBid;
const hezeSignedBid = ssz.heze.SignedExecutionPayloadBid;
const heze = {
  BeaconBlockBody: new ProgressiveContainerType(
    { ...without(g.BeaconBlockBody.fields, ["eth1Data", "deposits"]), signedExecutionPayloadBid: hezeSignedBid },
    activeExcept(13, [1, 6])),
  BeaconState: new ProgressiveContainerType(
    { ...without(g.BeaconState.fields, ["eth1Data", "eth1DataVotes", "eth1DepositIndex", "depositRequestsStartIndex"]),
      latestExecutionPayloadBid: hezeBid },
    activeExcept(46, [8, 9, 10, 28])),
};
// Validators without their public keys, as the database stores states.
const ValidatorStatusCapella = new ContainerType(without(ssz.phase0.Validator.fields, ["pubkey"]));
const statusList = new ProgressiveListCompositeType(ValidatorStatusCapella);
const dbForm = (state) => new ProgressiveContainerType({ ...state.fields, validators: statusList }, state.activeFields);

// The root of the node at a generalized index of a value's tree.
function getNodeRoot(root, gindex) {
  const depth = gindex.toString(2).length - 1;
  return getNodeAtDepth(root, depth, Number(gindex - (1n << BigInt(depth)))).root;
}

function runSuite(types, extra) {
  const lines = [];
  for (const [fork, kind, type] of types) {
    for (let i = 0; i < count; i++) {
      const v = randomValue(type);
      const cols = [fork, kind, hex(type.serialize(v)), hex(type.hashTreeRoot(v))];
      if (extra) cols.push(extra(type, v));
      lines.push(cols.join(" "));
    }
  }
  process.stdout.write(lines.join("\n") + "\n");
}

// The change the C++ test repeats through its cached setters: the balance
// and the effective balance of the middle validator grow by one.
function changeState(type, v) {
  const k = v.validators.length >> 1;
  v.balances[k] += 1;
  v.validators[k].effectiveBalance += 1;
  return hex(type.hashTreeRoot(v));
}

// States of `validatorCount` validators, with the per-validator lists of
// the same length.
function randomState(type) {
  const v = randomValue(type);
  const n = validatorCount;
  const vt = type.fields.validators.elementType;
  v.validators = Array.from({ length: n }, () => randomValue(vt));
  v.balances = Array.from({ length: n }, () => randomValue(type.fields.balances.elementType));
  if (v.previousEpochParticipation) {
    v.previousEpochParticipation = Array.from({ length: n }, () => randInt(256));
    v.currentEpochParticipation = Array.from({ length: n }, () => randInt(256));
    v.inactivityScores = Array.from({ length: n }, () => randomValue(type.fields.inactivityScores.elementType));
  }
  return v;
}

// The types batch roots are checked on, by the names the C++ test uses: the
// records beacon states are made of, the lists without a node cache, and the
// vectors of a few chunks.
const batchTypes = {
  uint64: new UintBigintType(8),
  ValidatorPubKey: new ByteVectorType(48),
  ValidatorSig: new ByteVectorType(96),
  BloomLogs: ssz.bellatrix.ExecutionPayloadHeader.fields.logsBloom,
  BitArray8192: g.BeaconState.fields.executionPayloadAvailability,
  DepositProof: ssz.phase0.Deposit.fields.proof,
  Fork: ssz.phase0.Fork,
  BeaconBlockHeader: ssz.phase0.BeaconBlockHeader,
  Eth1Data: ssz.phase0.Eth1Data,
  Validator: ssz.phase0.Validator,
  Checkpoint: ssz.phase0.Checkpoint,
  SyncCommittee: ssz.altair.SyncCommittee,
  "bellatrix.ExecutionPayloadHeader": ssz.bellatrix.ExecutionPayloadHeader,
  "capella.ExecutionPayloadHeader": ssz.capella.ExecutionPayloadHeader,
  "deneb.ExecutionPayloadHeader": ssz.deneb.ExecutionPayloadHeader,
  HistoricalSummary: ssz.capella.HistoricalSummary,
  PendingDeposit: ssz.electra.PendingDeposit,
  PendingPartialWithdrawal: ssz.electra.PendingPartialWithdrawal,
  PendingConsolidation: ssz.electra.PendingConsolidation,
  Builder: g.Builder,
  BuilderPendingWithdrawal: g.BuilderPendingWithdrawal,
  BuilderPendingPayment: g.BuilderPendingPayment,
  EpochParticipationFlags: ssz.altair.EpochParticipation,
  ProposerSlashings: ssz.capella.BeaconBlockBody.fields.proposerSlashings,
  "phase0.AttesterSlashings": ssz.capella.BeaconBlockBody.fields.attesterSlashings,
  "electra.AttesterSlashings": ssz.electra.BeaconBlockBody.fields.attesterSlashings,
  "phase0.Attestations": ssz.capella.BeaconBlockBody.fields.attestations,
  "electra.Attestations": ssz.electra.BeaconBlockBody.fields.attestations,
  Deposits: ssz.capella.BeaconBlockBody.fields.deposits,
  VoluntaryExits: ssz.capella.BeaconBlockBody.fields.voluntaryExits,
  BlsToExecutionChanges: ssz.capella.BeaconBlockBody.fields.blsToExecutionChanges,
  KzgCommitments: ssz.deneb.BeaconBlockBody.fields.blobKzgCommitments,
  Withdrawals: ssz.capella.ExecutionPayload.fields.withdrawals,
  Transactions: ssz.bellatrix.ExecutionPayload.fields.transactions,
  DepositRequests: ssz.electra.ExecutionRequests.fields.deposits,
  WithdrawalRequests: ssz.electra.ExecutionRequests.fields.withdrawals,
  ConsolidationRequests: ssz.electra.ExecutionRequests.fields.consolidations,
  "phase0.AttestingIndices": ssz.phase0.IndexedAttestation.fields.attestingIndices,
  "electra.AttestingIndices": ssz.electra.IndexedAttestation.fields.attestingIndices,
  ExtraData: ssz.bellatrix.ExecutionPayload.fields.extraData,
  Transaction: ssz.bellatrix.Transaction,
  "phase0.AggregationBits": ssz.phase0.Attestation.fields.aggregationBits,
  "electra.AggregationBits": ssz.electra.Attestation.fields.aggregationBits,
  // Progressive lists and containers.
  "seq.uint8": new ProgressiveListBasicType(new UintNumberType(1)),
  "seq.uint64": new ProgressiveListBasicType(new UintBigintType(8)),
  "seq.KzgBytes48": new ProgressiveListCompositeType(new ByteVectorType(48)),
  "seq.DepositRequest": new ProgressiveListCompositeType(ssz.electra.DepositRequest),
  BitSeq: new ProgressiveBitListType(),
  "gloas.ExecutionRequests": g.ExecutionRequests,
  "gloas.PayloadAttestation": g.PayloadAttestation,
  "gloas.Attestation": g.Attestation,
  "gloas.IndexedAttestation": g.IndexedAttestation,
  "seq.Validator": g.BeaconState.fields.validators,
  "seq.Gwei": g.BeaconState.fields.balances,
  // Cached collections, whose values the C++ test builds.
  Validators: ssz.phase0.BeaconState.fields.validators,
  Balances: ssz.phase0.BeaconState.fields.balances,
  SyncCommitteePubkeys: ssz.altair.SyncCommittee.fields.pubkeys,
};

// The tree of a value; a basic value is one leaf.
const treeOf = (type, v) => (type.value_toTree ? type.value_toTree(v) : LeafNode.fromRoot(type.hashTreeRoot(v)));

// The roots of `gindices` in `type`'s tree of `v`, or "refused".
function batchRoots(type, v, gindices) {
  const tree = treeOf(type, v);
  const roots = gindices.map((gi) => nodeRootAt(tree, gi));
  return roots.includes(null) ? "refused" : roots.map(hex).join(",");
}

if (suite === "batch") {
  const lines = [];
  for (const [name, type] of Object.entries(batchTypes)) {
    if (["Validators", "Balances", "SyncCommitteePubkeys"].includes(name) || name.startsWith("seq.") ||
        name === "BitSeq") continue;
    for (let i = 0; i < count; i++) {
      const v = randomValue(type);
      const tree = treeOf(type, v);
      // Every third set holds one index the tree does not have.
      const set = randomGindexSet(tree);
      if (i % 3 === 2) set.splice(randInt(set.length + 1), 0, ...randomGindexSet(tree, 1, { below: 1 + randInt(2) }));
      const uniq = [...new Set(set)];
      lines.push([name, hex(type.serialize(v)) || "-", uniq.join(","), batchRoots(type, v, uniq)].join(" "));
    }
  }
  process.stdout.write(lines.join("\n") + "\n");
} else if (suite === "nodes") {
  const out = [];
  for (const line of readStdin("utf8").split("\n")) {
    if (!line.trim()) continue;
    const cols = line.trim().split(" ");
    const isProof = cols[0] === "proof";
    const [name, bytes, ...sets] = isProof ? cols.slice(1) : cols;
    const type = batchTypes[name];
    if (!type) throw new Error(`unknown type ${name}`);
    const v = type.deserialize(Buffer.from(bytes === "-" ? "" : bytes, "hex"));
    const parse = (set) => set.split(",").map((x) => BigInt(x));
    out.push(isProof ? proofOf(treeOf(type, v), parse(sets[0])[0]).map(hex).join(",")
      : sets.map((set) => batchRoots(type, v, parse(set))).join(" "));
  }
  process.stdout.write(out.join("\n") + "\n");
} else if (suite === "blocks") {
  runSuite([
    ["bellatrix", "TrustedBeaconBlockBody", ssz.bellatrix.BeaconBlockBody],
    ["capella", "TrustedBeaconBlockBody", ssz.capella.BeaconBlockBody],
    ["deneb", "TrustedBeaconBlockBody", ssz.deneb.BeaconBlockBody],
    ["electra", "TrustedBeaconBlockBody", ssz.electra.BeaconBlockBody],
    ["fulu", "TrustedBeaconBlockBody", ssz.fulu.BeaconBlockBody],
    ["electra", "TrustedSignedBeaconBlock", ssz.electra.SignedBeaconBlock],
    ["fulu", "TrustedSignedBeaconBlock", ssz.fulu.SignedBeaconBlock],
    ["capella", "ExecutionPayload", ssz.capella.ExecutionPayload],
    ["deneb", "ExecutionPayload", ssz.deneb.ExecutionPayload],
    ["electra", "ExecutionRequests", ssz.electra.ExecutionRequests],
    ["gloas", "ExecutionRequests", g.ExecutionRequests],
    ["gloas", "AttesterSlashings", new ProgressiveListCompositeType(g.AttesterSlashing)],
    ["gloas", "TrustedBeaconBlockBody", g.BeaconBlockBody],
    ["heze", "TrustedBeaconBlockBody", heze.BeaconBlockBody],
  ]);
} else if (suite === "states") {
  const types = [
    ["phase0", "BeaconState", ssz.phase0.BeaconState],
    ["altair", "BeaconState", ssz.altair.BeaconState],
    ["bellatrix", "BeaconState", ssz.bellatrix.BeaconState],
    ["capella", "BeaconState", ssz.capella.BeaconState],
    ["deneb", "BeaconState", ssz.deneb.BeaconState],
    ["electra", "BeaconState", ssz.electra.BeaconState],
    ["fulu", "BeaconState", ssz.fulu.BeaconState],
    ["gloas", "BeaconState", g.BeaconState],
    ["heze", "BeaconState", heze.BeaconState],
    ["gloas", "GloasBeaconStateNoImmutableValidators", dbForm(g.BeaconState)],
    ["heze", "HezeBeaconStateNoImmutableValidators", dbForm(heze.BeaconState)],
  ];
  const lines = [];
  for (const [fork, kind, type] of types) {
    for (let i = 0; i < count; i++) {
      const v = randomState(type);
      const cols = [fork, kind, hex(type.serialize(v)), hex(type.hashTreeRoot(v))];
      if (type.activeFields) {
        const tree = type.toView(v).node;
        cols.push([2944n, 2945n, 2946n, 735n].map((gi) => hex(getNodeRoot(tree, gi))).join(","));
      }
      cols.splice(4, 0, changeState(type, v));
      lines.push(cols.join(" "));
    }
  }
  process.stdout.write(lines.join("\n") + "\n");
} else if (suite === "statebatch") {
  // One random and one default state of each light-client fork, with
  // `validatorCount` validators: its root, the single-leaf proofs of the
  // light-client leaves, and `count` random index sets with their roots.
  const branchLeaves = { 5: [105n, 54n, 55n], 6: [169n, 86n, 87n], p: [735n, 2945n, 2946n] };
  const types = [
    ["altair", ssz.altair.BeaconState, 5], ["bellatrix", ssz.bellatrix.BeaconState, 5],
    ["capella", ssz.capella.BeaconState, 5], ["deneb", ssz.deneb.BeaconState, 5],
    ["electra", ssz.electra.BeaconState, 6], ["fulu", ssz.fulu.BeaconState, 6],
    ["gloas", g.BeaconState, "p"], ["heze", heze.BeaconState, "p"],
  ];
  for (const [fork, type, layout] of types) {
    for (const kind of ["random", "default"]) {
      let v;
      if (kind === "random") {
        v = randomState(type);
      } else {
        v = type.defaultValue();
        const vt = type.fields.validators.elementType;
        v.validators = Array.from({ length: validatorCount }, () => vt.defaultValue());
        v.balances = Array.from({ length: validatorCount }, () => 0);
      }
      const tree = type.toView(v).node;
      const leaves = branchLeaves[layout];
      const proofs = leaves.map((gi) => proofOf(tree, gi).map(hex).join(","));
      const sets = [];
      for (let i = 0; i < count; i++) {
        const set = randomGindexSet(tree, 12, { maxDepth: 60 });
        if (i % 3 === 2) set.splice(randInt(set.length + 1), 0, ...randomGindexSet(tree, 1, { below: 1 + randInt(2) }));
        const uniq = [...new Set(set)];
        const roots = uniq.map((gi) => nodeRootAt(tree, gi));
        sets.push(uniq.join(",") + "=" + (roots.includes(null) ? "refused" : roots.map(hex).join(",")));
      }
      process.stdout.write([fork, kind, hex(type.serialize(v)), hex(tree.root), leaves.join(","), proofs.join(";"),
        ...sets].join(" ") + "\n");
    }
  }
} else if (suite === "bodybatch") {
  // Random block bodies of bellatrix to heze: the root, the roots of the
  // light-client list of the body's layout, and `count` random index sets.
  const types = [
    ["bellatrix", ssz.bellatrix.BeaconBlockBody, [25n, 24n, 13n, 7n, 2n]],
    ["capella", ssz.capella.BeaconBlockBody, [414n, 413n, 24n, 13n, 7n, 2n]],
    ["deneb", ssz.deneb.BeaconBlockBody, [814n, 813n, 24n, 13n, 7n, 2n]],
    ["electra", ssz.electra.BeaconBlockBody, [814n, 813n, 24n, 13n, 7n, 2n]],
    ["fulu", ssz.fulu.BeaconBlockBody, [814n, 813n, 24n, 13n, 7n, 2n]],
    ["gloas", g.BeaconBlockBody, [2857n, 1429n, 715n, 356n, 179n, 88n, 45n, 23n, 10n, 4n, 3n]],
    ["heze", heze.BeaconBlockBody, [2857n, 1429n, 715n, 356n, 179n, 88n, 45n, 23n, 10n, 4n, 3n]],
  ];
  for (const [fork, type, fixed] of types) {
    for (let k = 0; k < 3; k++) {
      const v = randomValue(type);
      const tree = type.toView(v).node;
      const rootsOf = (gs) => {
        const roots = gs.map((gi) => nodeRootAt(tree, gi));
        return roots.includes(null) ? "refused" : roots.map(hex).join(",");
      };
      const sets = [fixed.join(",") + "=" + rootsOf(fixed)];
      if (fixed[0] === 2857n) sets.push("2856=" + rootsOf([2856n]));
      for (let i = 0; i < count; i++) {
        const set = randomGindexSet(tree, 12, { maxDepth: 40 });
        if (i % 3 === 2) set.splice(randInt(set.length + 1), 0, ...randomGindexSet(tree, 1, { below: 1 + randInt(2) }));
        const uniq = [...new Set(set)];
        sets.push(uniq.join(",") + "=" + rootsOf(uniq));
      }
      process.stdout.write([fork, "body", hex(type.serialize(v)), hex(tree.root), ...sets].join(" ") + "\n");
    }
  }
} else if (suite === "lcblocks") {
  // Signed blocks: the REST JSON files named on stdin (capella) and `count`
  // random blocks of bellatrix, deneb, electra, fulu, gloas and heze, each
  // with its body root and the root of its execution payload header ("-"
  // without one).
  const headerRoot = (fork, p) => {
    if (!p) return "-";
    const t = ["deneb", "electra", "fulu"].includes(fork) ? ssz.deneb.ExecutionPayloadHeader : ssz.capella.ExecutionPayloadHeader;
    return hex(t.hashTreeRoot({ ...p, transactionsRoot: ssz.bellatrix.Transactions.hashTreeRoot(p.transactions),
      withdrawalsRoot: ssz.capella.Withdrawals.hashTreeRoot(p.withdrawals) }));
  };
  const gloasBlock = (body) => new ContainerType({ ...ssz.gloas.SignedBeaconBlock.fields,
    message: new ContainerType({ ...ssz.gloas.BeaconBlock.fields, body }) });
  const types = {
    bellatrix: ssz.bellatrix.SignedBeaconBlock, capella: ssz.capella.SignedBeaconBlock,
    deneb: ssz.deneb.SignedBeaconBlock, electra: ssz.electra.SignedBeaconBlock, fulu: ssz.fulu.SignedBeaconBlock,
    gloas: ssz.gloas.SignedBeaconBlock, heze: gloasBlock(heze.BeaconBlockBody),
  };
  const lines = [];
  const emit = (fork, v) => {
    const t = types[fork];
    const body = t.fields.message.fields.body;
    const p = fork === "bellatrix" || fork.startsWith("g") || fork === "heze" ? null : v.message.body.executionPayload;
    lines.push([fork, hex(t.serialize(v)), hex(body.hashTreeRoot(v.message.body)), headerRoot(fork, p)].join(" "));
  };
  for (const path of readStdin("utf8").split("\n").filter((x) => x.trim())) {
    const j = JSON.parse(readFileSync(path.trim(), "utf8"));
    emit(j.version, types[j.version].fromJson(j.data));
  }
  for (const fork of ["bellatrix", "deneb", "electra", "fulu", "gloas", "heze"])
    for (let i = 0; i < count; i++) emit(fork, randomValue(types[fork]));
  process.stdout.write(lines.join("\n") + "\n");
} else if (suite === "progressive") {
  const lengths = [0, 1, 2, 4, 5, 6, 20, 21, 22, 84, 85, 86, 340, 341, 342, 1364, 1365, 1366, 2000];
  const kinds = [
    ["uint8", new ProgressiveListBasicType(new UintNumberType(1)), () => randInt(256)],
    ["uint64", new ProgressiveListBasicType(new UintNumberType(8)), () => randomValue(new UintNumberType(8))],
    ["KzgBytes48", new ProgressiveListCompositeType(new ByteVectorType(48)), () => randBytes(48)],
    ["DepositRequest", new ProgressiveListCompositeType(ssz.electra.DepositRequest),
      () => randomValue(ssz.electra.DepositRequest)],
  ];
  const lines = [];
  for (const [kind, type, make] of kinds) {
    for (const n of lengths) {
      const v = Array.from({ length: n }, make);
      lines.push(`${kind} ${n} ${hex(type.serialize(v))} ${hex(type.hashTreeRoot(v))}`);
    }
  }
  const bitType = new ProgressiveBitListType();
  for (const n of [0, 1, 7, 8, 9, 255, 256, 257, 1000, 1280, 2047, 2048, 2816, 3000]) {
    const v = bitArray(n);
    lines.push(`BitSeq ${n} ${hex(bitType.serialize(v))} ${hex(bitType.hashTreeRoot(v))}`);
  }
  process.stdout.write(lines.join("\n") + "\n");
} else if (!["lightclient", "batch", "nodes", "statebatch", "bodybatch", "lcblocks"].includes(suite)) {
  throw new Error(`unknown suite ${suite}`);
}

const forks = [
  { name: "altair", t: ssz.altair, stateDepth: 5, exec: false },
  { name: "capella", t: ssz.capella, stateDepth: 5, exec: true },
  { name: "deneb", t: ssz.deneb, stateDepth: 5, exec: true },
  { name: "electra", t: ssz.electra, stateDepth: 6, exec: true },
];

const trees = lcTrees(randBytes);

// Puts the header's execution payload header into a 16-leaf body tree.
function fixExecution(fork, header) {
  if (!fork.exec) return;
  trees.fixExecution(header, fork.t.LightClientHeader.fields.execution.hashTreeRoot(header.execution));
}

// Builds a state tree holding the given committees and finalized root, sets
// the header's state root and returns the branches.
const fixState = (fork, header, roots) => trees.fixState(fork.stateDepth, header, roots);

const finalizedRootOf = (header) => ssz.phase0.BeaconBlockHeader.hashTreeRoot(header.beacon);

function makeObject(fork, kind) {
  const type = fork.t[kind];
  const v = randomValue(type);
  if (kind === "LightClientBootstrap") {
    fixExecution(fork, v.header);
    v.currentSyncCommitteeBranch = fixState(fork, v.header, { current: v.currentSyncCommittee }).current;
  } else if (kind === "LightClientUpdate") {
    fixExecution(fork, v.finalizedHeader);
    fixExecution(fork, v.attestedHeader);
    const b = fixState(fork, v.attestedHeader, { next: v.nextSyncCommittee, finalized: finalizedRootOf(v.finalizedHeader) });
    v.nextSyncCommitteeBranch = b.next;
    v.finalityBranch = b.finality;
  } else if (kind === "LightClientFinalityUpdate") {
    fixExecution(fork, v.finalizedHeader);
    fixExecution(fork, v.attestedHeader);
    v.finalityBranch = fixState(fork, v.attestedHeader, { finalized: finalizedRootOf(v.finalizedHeader) }).finality;
  } else {
    fixExecution(fork, v.attestedHeader);
  }
  return [type.serialize(v), type.hashTreeRoot(v)];
}

const lines = [];
if (suite === "lightclient") for (const fork of forks) {
  for (const kind of ["LightClientBootstrap", "LightClientUpdate", "LightClientFinalityUpdate", "LightClientOptimisticUpdate"]) {
    for (let i = 0; i < count; i++) {
      const [bytes, root] = makeObject(fork, kind);
      lines.push(`${fork.name} ${kind} ${hex(bytes)} ${hex(root)}`);
    }
  }
}
if (suite === "lightclient") process.stdout.write(lines.join("\n") + "\n");
