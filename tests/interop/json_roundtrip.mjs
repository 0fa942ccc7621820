// JSON oracle: reads NUL-separated documents on stdin and writes, one line
// each, JSON.stringify(JSON.parse(doc)), or "ERROR" when parsing fails.
import { readStdin } from './stdin.mjs';

const input = readStdin('utf8');
const out = [];
for (const doc of input.split('\0')) {
  if (doc.length === 0) continue;
  try {
    out.push(JSON.stringify(JSON.parse(doc)));
  } catch {
    out.push('ERROR');
  }
}
process.stdout.write(out.join('\n') + '\n');
