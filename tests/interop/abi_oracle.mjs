// Oracle for the ABI codec tests: ethers' AbiCoder and id().
// Reads {selectors: [signature], encode: [{types, values}], decode: [{types, hex}]}
// on stdin; writes {selectors: [hex], encode: [hex], decode: [{ok, values}|{ok:false}]}.
// Values are decimal strings for integers and 0x-hex for address and bytes32.
import { AbiCoder, id } from 'ethers';

const input = JSON.parse(await new Promise((resolve) => {
  let s = '';
  process.stdin.on('data', (d) => (s += d));
  process.stdin.on('end', () => resolve(s));
}));
const coder = AbiCoder.defaultAbiCoder();
const show = (v) => (typeof v === 'bigint' ? v.toString() : String(v).toLowerCase());
const out = {
  selectors: input.selectors.map((sig) => id(sig).slice(0, 10)),
  encode: input.encode.map(({ types, values }) => coder.encode(types, values.map((v) => BigInt(v)))),
  decode: input.decode.map(({ types, hex }) => {
    try {
      return { ok: true, values: Array.from(coder.decode(types, hex)).map(show) };
    } catch (e) {
      return { ok: false };
    }
  }),
};
process.stdout.write(JSON.stringify(out));
