// Hole-punch message oracle for the C++ tests: protobufjs over the public
// DCUtR schema.
//   node dcutr_oracle.mjs   (one JSON line a case on standard input)
// Each line is {"type": 100|300, "addrs": ["<hex>", ...], "ours": "<hex>"};
// each answer line is "<protobufjs encoding of type and addrs> <protobufjs
// re-encoding of its decode of ours>".
import protobuf from 'protobufjs';
import { readStdin } from './stdin.mjs';

const schema = `
syntax = "proto2";
message HolePunch {
  enum Type { CONNECT = 100; SYNC = 300; }
  required Type type = 1;
  repeated bytes ObsAddrs = 2;
}
`;
const HolePunch = protobuf.parse(schema).root.lookupType('HolePunch');
const bytes = (h) => Buffer.from(h, 'hex');
const hex = (b) => Buffer.from(b).toString('hex') || '-';

const out = [];
for (const line of readStdin('utf8').split('\n')) {
  if (line.trim() === '') continue;
  const c = JSON.parse(line);
  const theirs = HolePunch.encode(HolePunch.fromObject({ type: c.type, ObsAddrs: c.addrs.map(bytes) })).finish();
  const back = HolePunch.encode(HolePunch.decode(bytes(c.ours))).finish();
  out.push(hex(theirs) + ' ' + hex(back));
}
process.stdout.write(out.join('\n') + '\n');
