// Loopback NAT gateways for the port-mapping tests, one process per test:
//   node nat_gateways.mjs '{"upnp": {...}, "natpmp": {...}}'
// Each key present starts that gateway (options in nat/upnp_igd.mjs and
// nat/natpmp_gateway.mjs). The first line printed is
//   {"ready": true, "upnp": "<root description URL>", "natpmp": "<host>"}
// (or {"error": "..."}); then one JSON line per request the gateways
// receive. Ends on SIGTERM, at the end of standard input, or after a
// deadline.
import { startNatPmpGateway } from './nat/natpmp_gateway.mjs';
import { startUpnpIgd } from './nat/upnp_igd.mjs';

const opts = JSON.parse(process.argv[2] ?? '{}');
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
setTimeout(() => process.exit(3), Number(process.env.NAT_GATEWAYS_DEADLINE_MS ?? 120000)).unref();
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

try {
  const ready = { ready: true };
  if (opts.upnp) ready.upnp = (await startUpnpIgd(opts.upnp, emit)).url;
  if (opts.natpmp) ready.natpmp = (await startNatPmpGateway(opts.natpmp, emit)).host;
  emit(ready);
} catch (e) {
  emit({ error: String(e?.message ?? e) });
  process.exit(2);
}
