// The beacon state and block-body trees behind light-client headers, for the
// generators in this folder: random trees that hold the given roots at the
// light-client fields, and single-leaf branches out of them.

import {
  BranchNode, LeafNode, Tree, subtreeFillToContents, createProof, getNode, ProofType,
} from "@chainsafe/persistent-merkle-tree";
import { ssz } from "@lodestar/types";

export const CURRENT_SC_FIELD = 22, NEXT_SC_FIELD = 23, FINALIZED_FIELD = 20, EXEC_FIELD = 9;

// `randBytes(n)` fills the leaves nobody set.
export function lcTrees(randBytes) {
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

  // Puts an execution payload header root into a 16-leaf body tree: sets the
  // header's body root and execution branch.
  function fixExecution(header, execRoot) {
    const body = treeWith(4, new Map([[EXEC_FIELD, leaf(execRoot)]]));
    header.executionBranch = branchOf(body, 16 + EXEC_FIELD);
    header.beacon.bodyRoot = body.root;
  }

  // Builds a state tree of 2^depth fields holding the given committees and
  // finalized root, sets the header's state root and returns the branches.
  function fixState(depth, header, { current, next, finalized }) {
    const set = new Map();
    const scType = ssz.altair.SyncCommittee;
    if (current) set.set(CURRENT_SC_FIELD, leaf(scType.hashTreeRoot(current)));
    if (next) set.set(NEXT_SC_FIELD, leaf(scType.hashTreeRoot(next)));
    if (finalized) set.set(FINALIZED_FIELD, new BranchNode(leaf(randBytes(32)), leaf(finalized)));
    const tree = treeWith(depth, set);
    header.beacon.stateRoot = tree.root;
    const base = 2 ** depth;
    return {
      current: current && branchOf(tree, base + CURRENT_SC_FIELD),
      next: next && branchOf(tree, base + NEXT_SC_FIELD),
      finality: finalized && branchOf(tree, 2 * (base + FINALIZED_FIELD) + 1),
    };
  }

  return { fixExecution, fixState };
}

// The root of the node at generalized index `gindex` (a BigInt) of the tree
// under `rootNode`, or null when the tree has no such node (the walk meets a
// leaf before it gets there).
export function nodeRootAt(rootNode, gindex) {
  try {
    return getNode(rootNode, gindex).root;
  } catch (e) {
    if (String(e.message).startsWith("Invalid tree")) return null;
    throw e;
  }
}

// The single-leaf Merkle proof of `gindex`, leaf level first.
export function proofOf(rootNode, gindex) {
  return createProof(rootNode, { type: ProofType.single, gindex: BigInt(gindex) }).witnesses;
}
