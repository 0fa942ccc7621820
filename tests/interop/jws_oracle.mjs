// RS256 oracle for the JWS tests, on Node's own crypto: reads
// {"key": <PKCS#1 DER, base64>, "input": <signing input>, "signature": <base64url>}
// and prints {"signature": <Node's RS256 signature, base64url>, "verified": <whether ours verifies>}.
import { createPrivateKey, createPublicKey, sign, verify } from 'node:crypto';

let text = '';
for await (const chunk of process.stdin) text += chunk;
const req = JSON.parse(text);
const key = createPrivateKey({ key: Buffer.from(req.key, 'base64'), format: 'der', type: 'pkcs1' });
const data = Buffer.from(req.input, 'ascii');
const ours = Buffer.from(req.signature, 'base64url');
const theirs = sign('sha256', data, key);
const verified = verify('sha256', data, createPublicKey(key), ours);
process.stdout.write(JSON.stringify({ signature: theirs.toString('base64url'), verified }) + '\n');
