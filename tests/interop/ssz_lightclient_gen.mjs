// Random light-client objects of every light-client fork up to electra,
// built with an independent SSZ implementation. Their sync-committee,
// finality and execution branches are made consistent: each object's roots
// sit in a state tree / block-body tree whose root its header carries, and
// the branches are single-leaf proofs out of those trees.
//
// usage: node ssz_lightclient_gen.mjs <seed> <count per fork and kind>
// output: one line per object: "<fork> <kind> <ssz hex> <hash_tree_root hex>"

import { ssz } from "@lodestar/types";
import { lcTrees } from "./lc_trees.mjs";
import { sszRandom } from "./ssz_random.mjs";

const seed = Number(process.argv[2] ?? 1);
const count = Number(process.argv[3] ?? 2);

const { randBytes, randomValue } = sszRandom(seed);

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
