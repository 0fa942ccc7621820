// A TLS client that trusts only the given CA, for the secure WebSocket
// listener tests: connects, checks the certificate chain and that it names
// `servername`, then sends a WebSocket upgrade request. Usage:
//   node wss_probe.mjs <port> <ca.pem> <servername>
// Prints {"authorized", "error", "san", "status"} (status: the HTTP status
// line of the upgrade answer) and exits.
import tls from 'node:tls';
import { readFileSync } from 'node:fs';

const [port, caFile, servername] = process.argv.slice(2);
const out = { authorized: false, error: null, san: null, status: null };
const done = () => {
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
};
setTimeout(done, 30000);
const sock = tls.connect({ host: '127.0.0.1', port: Number(port), ca: readFileSync(caFile), servername }, () => {
  out.authorized = sock.authorized;
  out.san = sock.getPeerCertificate().subjectaltname ?? null;
  sock.write(`GET / HTTP/1.1\r\nHost: ${servername}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
             'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
});
let text = '';
sock.on('data', (d) => {
  text += d.toString('latin1');
  if (text.includes('\r\n')) {
    out.status = text.slice(0, text.indexOf('\r\n'));
    sock.destroy();
    done();
  }
});
sock.on('error', (e) => {
  out.error = String(e.code ?? e);
  done();
});
