// A NAT-PMP gateway (RFC 6886) on node:dgram for the port-mapping tests.
// It binds port 5351 (the port every NAT-PMP client sends to) on the
// loopback address it is given, answers the public-address request and
// mapping requests, and reports each request through `emit`.
//
// Options: {host, external: "a.b.c.d", grant?: {"<port>/<udp|tcp>": public},
//           fail?: [private ports answered with result code 4]}
import dgram from 'node:dgram';

const started = Math.floor(Date.now() / 1000);

function header(op, result) {
  const b = Buffer.alloc(8);
  b.writeUInt8(0, 0);
  b.writeUInt8(128 + op, 1);
  b.writeUInt16BE(result, 2);
  b.writeUInt32BE(Math.floor(Date.now() / 1000) - started, 4);
  return b;
}

export async function startNatPmpGateway(opts, emit) {
  const sock = dgram.createSocket('udp4');
  const external = (opts.external ?? '203.0.113.9').split('.').map(Number);
  const grant = opts.grant ?? {};
  const fail = new Set(opts.fail ?? []);
  sock.on('message', (msg, rinfo) => {
    if (msg.length < 2 || msg[0] !== 0) return;
    const op = msg[1];
    if (op === 0 && msg.length === 2) {
      emit({ event: 'pmp-address' });
      sock.send(Buffer.concat([header(0, 0), Buffer.from(external)]), rinfo.port, rinfo.address);
      return;
    }
    if ((op === 1 || op === 2) && msg.length === 12) {
      const proto = op === 1 ? 'udp' : 'tcp';
      const priv = msg.readUInt16BE(4);
      const suggested = msg.readUInt16BE(6);
      const lifetime = msg.readUInt32BE(8);
      const failed = fail.has(priv);
      const pub = lifetime === 0 ? suggested : (grant[`${priv}/${proto}`] ?? suggested);
      emit({ event: lifetime === 0 ? 'pmp-delete' : 'pmp-map', proto, private: priv, public: pub, suggested, lifetime, failed });
      const tail = Buffer.alloc(8);
      tail.writeUInt16BE(priv, 0);
      tail.writeUInt16BE(failed ? 0 : pub, 2);
      tail.writeUInt32BE(failed ? 0 : lifetime, 4);
      sock.send(Buffer.concat([header(op, failed ? 4 : 0), tail]), rinfo.port, rinfo.address);
    }
  });
  await new Promise((resolve, reject) => {
    sock.once('error', reject);
    sock.bind(5351, opts.host, resolve);
  });
  return { host: opts.host, close: () => sock.close() };
}
