// The checks of the "lc-client" requester (lc_client.mjs: Merkle branches
// with @chainsafe/persistent-merkle-tree, sync-committee signatures with
// @chainsafe/blst, decoding with @lodestar/types) on light-client objects
// given whole, without a node: for chains whose server has no node here.
//   node p2p/lc_verify.mjs --gvr <hex> [--fork-epochs <json>]
// (LODESTAR_PRESET=minimal in the environment for the minimal preset.)
// Standard input, one JSON object a line, checked in order (a committee
// proven by one object signs the next ones, as in lc_client.mjs):
//   {"request": "bootstrap"|"range"|"finality"|"optimistic", "fork": "altair"|"capella"|..., "ssz": "<hex>"}
// Standard output, one line each: {"request":r,"fork":f,"slot":n,"root":hex,"verified":{...}}
// with the "verified" fields of lc_client.mjs, or {"error":text}.
import { ssz } from '@lodestar/types';
import { readStdin } from '../stdin.mjs';
import { verifier } from './lc_client.mjs';
import { MAINNET_EPOCHS } from './lightclient.mjs';

const TYPES = { bootstrap: 'LightClientBootstrap', range: 'LightClientUpdate', finality: 'LightClientFinalityUpdate', optimistic: 'LightClientOptimisticUpdate' };
const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const verify = verifier(opt('--gvr') ?? '00'.repeat(32), opt('--fork-epochs') ? JSON.parse(opt('--fork-epochs')) : MAINNET_EPOCHS, new Map());
const hex = (b) => Buffer.from(b).toString('hex');
for (const line of readStdin('utf8').split('\n')) {
  if (line.trim() === '') continue;
  try {
    const cmd = JSON.parse(line);
    const v = ssz[cmd.fork][TYPES[cmd.request]].deserialize(Uint8Array.from(Buffer.from(cmd.ssz, 'hex')));
    const header = cmd.request === 'bootstrap' ? v.header.beacon : v.attestedHeader.beacon;
    console.log(JSON.stringify({ request: cmd.request, fork: cmd.fork, slot: Number(header.slot),
      root: hex(ssz.phase0.BeaconBlockHeader.hashTreeRoot(header)), verified: verify(cmd.request, cmd.fork, v) }));
  } catch (err) {
    console.log(JSON.stringify({ error: err.message }));
  }
}
process.exit(0);
