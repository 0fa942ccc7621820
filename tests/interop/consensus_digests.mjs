// Oracle for fork digests, domains and signing roots, computed by the
// @lodestar/config fork schedule and @lodestar/types SSZ containers.
// Input on stdin: {networks: [{name, gvr, config: {...chain config keys}, epochs: [..],
//                 headers: [{slot, proposer_index, parent_root, state_root, body_root, signature_slot}]}]}
// Also {enrs: [...]} gives the eth2 fork digest of each node record.
// Output: per network, the digest in force at each epoch, the sync-committee
// domain at each epoch and the signing root of each header.
import { createChainForkConfig, createBeaconConfig } from '@lodestar/config';
import { chainConfig as defaultChainConfig } from '@lodestar/config/default';
import { ssz } from '@lodestar/types';
import { readStdin } from './stdin.mjs';

const input = JSON.parse(readStdin('utf8'));

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h.replace(/^0x/, ''), 'hex'));
const FAR = 18446744073709551615n;
const epochOf = (v) => (BigInt(v) === FAR ? Infinity : Number(v));
const DOMAIN_SYNC_COMMITTEE = Uint8Array.from([7, 0, 0, 0]);

import { RLP } from '@ethereumjs/rlp';

const out = {};
// The eth2 field of node records: its first 4 bytes are the fork digest.
out.enrDigests = (input.enrs ?? []).map((text) => {
  const rec = RLP.decode(Buffer.from(text.slice(4).split(' ')[0], 'base64url'));
  for (let i = 2; i + 1 < rec.length; i += 2)
    if (Buffer.from(rec[i]).toString() === 'eth2') return hex(rec[i + 1].subarray(0, 4));
  return null;
});
for (const net of input.networks ?? []) {
  const c = { ...defaultChainConfig };
  for (const [k, v] of Object.entries(net.config)) {
    if (k.endsWith('_FORK_VERSION')) c[k] = unhex(v);
    else if (k.endsWith('_FORK_EPOCH')) c[k] = epochOf(v);
    else if (k === 'BLOB_SCHEDULE') c[k] = v.map((e) => ({ EPOCH: epochOf(e.EPOCH), MAX_BLOBS_PER_BLOCK: Number(e.MAX_BLOBS_PER_BLOCK) }));
    else c[k] = Number(v);
  }
  const bc = createBeaconConfig(createChainForkConfig(c), unhex(net.gvr));
  const res = { digests: [], domains: [], signingRoots: [] };
  for (const e of net.epochs) {
    const boundary = bc.getForkBoundaryAtEpoch(e);
    res.digests.push({ epoch: e, fork: bc.getForkName(e * 32), digest: hex(bc.forkBoundary2ForkDigest(boundary)) });
    // the sync-committee domain of a message signed in the slot after epoch e begins
    res.domains.push({ epoch: e, domain: hex(bc.getDomain(e * 32 + 1, DOMAIN_SYNC_COMMITTEE, e * 32)) });
  }
  for (const h of net.headers) {
    const header = { slot: h.slot, proposerIndex: h.proposer_index, parentRoot: unhex(h.parent_root),
                     stateRoot: unhex(h.state_root), bodyRoot: unhex(h.body_root) };
    const sigSlot = h.signature_slot;
    const domainSlot = Math.max(sigSlot, 1) - 1;
    const domain = bc.getDomain(domainSlot, DOMAIN_SYNC_COMMITTEE, domainSlot);
    const objectRoot = ssz.phase0.BeaconBlockHeader.hashTreeRoot(header);
    res.signingRoots.push(hex(ssz.phase0.SigningData.hashTreeRoot({ objectRoot, domain })));
  }
  out[net.name] = res;
}
process.stdout.write(JSON.stringify(out));
