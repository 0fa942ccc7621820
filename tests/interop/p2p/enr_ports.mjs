// Node records as @chainsafe/enr writes them, for the record decoder's
// tests: one line per port pair given, "<enr> <tcp> <udp>", of a fresh key
// on 127.0.0.1. The library keeps a port below 256 in two bytes.
//   node enr_ports.mjs <tcp>:<udp> ...
import { SignableENR } from '@chainsafe/enr';
import { generateKeyPair } from '@libp2p/crypto/keys';

for (const pair of process.argv.slice(2)) {
  const [tcp, udp] = pair.split(':').map(Number);
  const enr = SignableENR.createFromPrivateKey(await generateKeyPair('secp256k1'));
  enr.ip = '127.0.0.1';
  enr.tcp = tcp;
  enr.udp = udp;
  console.log(`${enr.encodeTxt()} ${tcp} ${udp}`);
}
