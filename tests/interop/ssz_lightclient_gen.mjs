// Random light-client objects of every light-client fork up to electra,
// built with an independent SSZ implementation. Their sync-committee,
// finality and execution branches are made consistent: each object's roots
// sit in a state tree / block-body tree whose root its header carries, and
// the branches are single-leaf proofs out of those trees.
//
// usage: node ssz_lightclient_gen.mjs <seed> <count per fork and kind>
// output: one line per object: "<fork> <kind> <ssz hex> <hash_tree_root hex>"

import { ssz } from "@lodestar/types";
import {
  BranchNode, LeafNode, Tree, subtreeFillToContents, createProof, ProofType,
} from "@chainsafe/persistent-merkle-tree";

const seed = Number(process.argv[2] ?? 1);
const count = Number(process.argv[3] ?? 2);

// xorshift32: reproducible from the seed.
let s = (seed * 2654435761) >>> 0 || 1;
function rnd32() {
  s ^= s << 13; s >>>= 0;
  s ^= s >>> 17;
  s ^= s << 5; s >>>= 0;
  return s;
}
const randInt = (n) => rnd32() % n;
function randBytes(n) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = rnd32() & 0xff;
  return out;
}

// A random value of an SSZ type, walking its definition.
function randomValue(type) {
  const kind = type.constructor.name;
  if (kind === "UintNumberType") return type.byteLength >= 8 ? rnd32() * 65536 + (rnd32() & 0xffff) : rnd32() % 2 ** (8 * Math.min(type.byteLength, 4));
  if (kind === "UintBigintType") {
    let v = 0n;
    for (let i = 0; i < type.byteLength; i++) v = (v << 8n) | BigInt(rnd32() & 0xff);
    return v;
  }
  if (kind === "ByteVectorType") return randBytes(type.lengthBytes);
  if (kind === "ByteListType") return randBytes(randInt(type.limitBytes + 1));
  if (kind === "VectorCompositeType" || kind === "VectorBasicType") {
    return Array.from({ length: type.length }, () => randomValue(type.elementType));
  }
  if (type.fields) {
    const v = {};
    for (const [name, ft] of Object.entries(type.fields)) v[name] = randomValue(ft);
    return v;
  }
  if (type.fixedSize !== null) return type.deserialize(randBytes(type.fixedSize));
  throw new Error(`no random value for ${kind}`);
}

const leaf = (root) => LeafNode.fromRoot(root);

// A tree of 2^depth random leaves with some of them replaced:
// `set` maps a field index to a Node.
function treeWith(depth, set) {
  const nodes = [];
  for (let i = 0; i < 2 ** depth; i++) nodes.push(set.has(i) ? set.get(i) : leaf(randBytes(32)));
  return new Tree(subtreeFillToContents(nodes, depth));
}

function branchOf(tree, gindex) {
  const proof = createProof(tree.rootNode, { type: ProofType.single, gindex: BigInt(gindex) });
  // Cross-check the proof's order (leaf level first) against the siblings.
  let g = BigInt(gindex);
  for (const w of proof.witnesses) {
    if (Buffer.compare(Buffer.from(w), Buffer.from(tree.getRoot(g ^ 1n))) !== 0) throw new Error("witness order");
    g >>= 1n;
  }
  return proof.witnesses;
}

const forks = [
  { name: "altair", t: ssz.altair, stateDepth: 5, exec: false },
  { name: "capella", t: ssz.capella, stateDepth: 5, exec: true },
  { name: "deneb", t: ssz.deneb, stateDepth: 5, exec: true },
  { name: "electra", t: ssz.electra, stateDepth: 6, exec: true },
];

const CURRENT_SC_FIELD = 22, NEXT_SC_FIELD = 23, FINALIZED_FIELD = 20, EXEC_FIELD = 9;

// Puts the header's execution payload header into a 16-leaf body tree.
function fixExecution(fork, header) {
  if (!fork.exec) return;
  const execRoot = fork.t.LightClientHeader.fields.execution.hashTreeRoot(header.execution);
  const body = treeWith(4, new Map([[EXEC_FIELD, leaf(execRoot)]]));
  header.executionBranch = branchOf(body, 16 + EXEC_FIELD);
  header.beacon.bodyRoot = body.root;
}

// Builds a state tree holding the given committees and finalized root, sets
// the header's state root and returns the branches.
function fixState(fork, header, { current, next, finalized }) {
  const d = fork.stateDepth;
  const set = new Map();
  const scType = ssz.altair.SyncCommittee;
  if (current) set.set(CURRENT_SC_FIELD, leaf(scType.hashTreeRoot(current)));
  if (next) set.set(NEXT_SC_FIELD, leaf(scType.hashTreeRoot(next)));
  if (finalized) set.set(FINALIZED_FIELD, new BranchNode(leaf(randBytes(32)), leaf(finalized)));
  const tree = treeWith(d, set);
  header.beacon.stateRoot = tree.root;
  const base = 2 ** d;
  return {
    current: current && branchOf(tree, base + CURRENT_SC_FIELD),
    next: next && branchOf(tree, base + NEXT_SC_FIELD),
    finality: finalized && branchOf(tree, 2 * (base + FINALIZED_FIELD) + 1),
  };
}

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

const hex = (b) => Buffer.from(b).toString("hex");
const lines = [];
for (const fork of forks) {
  for (const kind of ["LightClientBootstrap", "LightClientUpdate", "LightClientFinalityUpdate", "LightClientOptimisticUpdate"]) {
    for (let i = 0; i < count; i++) {
      const [bytes, root] = makeObject(fork, kind);
      lines.push(`${fork.name} ${kind} ${hex(bytes)} ${hex(root)}`);
    }
  }
}
process.stdout.write(lines.join("\n") + "\n");
