// The DNS label of a peer id: its CID (libp2p-key) in base36, by the public
// JavaScript implementation. Usage: node peer_label_oracle.mjs <peer id>
import { peerIdFromString } from '@libp2p/peer-id';
import { base36 } from 'multiformats/bases/base36';

process.stdout.write(peerIdFromString(process.argv[2]).toCID().toString(base36) + '\n');
