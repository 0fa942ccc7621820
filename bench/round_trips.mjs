// What each read of a new user costs a provider 50 ms away: the reads of
// tests/interop/round_trips.mjs, each on a fresh proxy behind a relay that
// holds every byte 25 ms each way (tests/interop/latency_relay.mjs), cold
// then again at the same head (warm). Prints per read the round trips,
// requests (calls) and new connections cold, the round trips warm, the
// cold and warm ms, and the same call sent straight to the server through
// the relay (1 round trip, about 52 ms), as a Markdown table.
//
// usage: node bench/round_trips.mjs <proxy binary> [--before=<binary>] [--delay-ms=25] [--jobs=1]
//   [--only=substring] [--ws] [--methods]
// One read at a time by default, so that the times are not each other's.
// --before measures another build (the one before a change) on the same
// chain and prints its figures beside; --ws has the proxy reach the server
// over WebSocket (the direct call stays HTTP); --methods prints what each
// read asked.

import { roundTripChain, roundTripReads, measureRead, inParallel } from "../tests/interop/round_trips_rig.mjs";

const args = process.argv.slice(2);
const binary = args.find((a) => !a.startsWith("--"));
const opt = (name, dflt) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3) ?? dflt;
if (!binary) {
  console.error("usage: node bench/round_trips.mjs <proxy binary> [--before=<binary>] [--delay-ms=25] [--jobs=1] " +
    "[--only=substring] [--ws] [--methods]");
  process.exit(2);
}
const before = opt("before", "");
const delayMs = Number(opt("delay-ms", "25"));
const jobs = Number(opt("jobs", "1"));
const only = opt("only", "");
const ws = args.includes("--ws");

const chain = await roundTripChain();
try {
  const reads = roundTripReads().filter((r) => r.name.includes(only));
  const measure = (bin) => inParallel(reads, jobs, (row) => measureRead(bin, chain, row, { delayMs, ws }));
  const rows = await measure(binary);
  const earlier = before ? await measure(before) : null;
  console.log(`\nOne provider ${2 * delayMs} ms away (${delayMs} ms each way${ws ? ", over WebSocket" : ""}), a fresh ` +
    `proxy per read${before ? ", before → after" : ""}:\n`);
  console.log("| read | round trips cold | warm | requests (calls) cold | new connections | ms cold | ms warm | " +
    "direct: round trips, ms | answer as the server's |");
  console.log("|---|---|---|---|---|---|---|---|---|");
  // A figure, after its figure before when there is one.
  const both = (i, f) => (earlier ? `${f(earlier[i])} → ${f(rows[i])}` : `${f(rows[i])}`);
  const same = (m) => m.same.cold && m.same.warm;
  rows.forEach((m, i) => {
    console.log(`| ${m.row.name} | ${both(i, (x) => x.cold.counts.roundTrips)} | ` +
      `${both(i, (x) => x.warm.counts.roundTrips)} | ` +
      `${both(i, (x) => `${x.cold.counts.requests} (${x.cold.counts.calls})`)} | ` +
      `${both(i, (x) => x.cold.counts.connections)} | ${both(i, (x) => Math.round(x.cold.ms))} | ` +
      `${both(i, (x) => Math.round(x.warm.ms))} | ${m.direct.counts.roundTrips}, ${Math.round(m.direct.ms)} | ` +
      `${same(m) && (!earlier || same(earlier[i])) ? "yes" : "NO"} |`);
  });
  if (args.includes("--methods")) {
    for (const m of rows) console.log(`${m.row.name}: cold ${JSON.stringify(m.cold.counts.methods)} warm ` +
      `${JSON.stringify(m.warm.counts.methods)}`);
  }
} finally {
  chain.stop();
}
process.exit(0);
