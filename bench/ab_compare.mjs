// Two builds of one benchmark program measured side by side on a loaded
// host: the programs run in turn (A B A B ...), each turn with
// --benchmark_repetitions, so that a load that comes and goes weighs on both
// alike. Prints, per benchmark, the median of every repetition of each side,
// the spread of the per-turn medians (lowest to highest), the fastest
// repetition (what a run undisturbed by the host's load comes closest to),
// the median of the per-turn ratios B/A with their spread, and B's median
// over A's, in real time and in CPU time (the benchmark thread's: less
// swayed by waits for a core on a busy host, blind to other threads' work).
//
// usage: node bench/ab_compare.mjs A_BIN B_BIN FILTER [turns=5] [repetitions=5] [-- extra benchmark args]
// env:   AB_TASKSET="2-5" runs each program under `taskset -c 2-5`.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";

const argv = process.argv.slice(2);
const dash = argv.indexOf("--");
const [binA, binB, filter, turnsArg = "5", repsArg = "5"] = dash < 0 ? argv : argv.slice(0, dash);
const extra = dash < 0 ? [] : argv.slice(dash + 1);
if (!binA || !binB || !filter) {
  console.error("usage: node bench/ab_compare.mjs A_BIN B_BIN FILTER [turns] [repetitions] [-- args]");
  process.exit(2);
}
const turns = Number(turnsArg), reps = Number(repsArg);
const fields = ["real_time", "cpu_time"];

// The report goes to a file: some programs log on stdout while they run.
const scratch = mkdtempSync(path.join(tmpdir(), "ab-compare-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
const report = path.join(scratch, "report.json");

function runOnce(bin) {
  const args = [`--benchmark_filter=${filter}`, `--benchmark_repetitions=${reps}`, `--benchmark_out=${report}`,
    "--benchmark_out_format=json", "--benchmark_report_aggregates_only=false", ...extra];
  const [cmd, full] = process.env.AB_TASKSET ? ["taskset", ["-c", process.env.AB_TASKSET, bin, ...args]] : [bin, args];
  try {
    execFileSync(cmd, full, { maxBuffer: 64 << 20, stdio: ["ignore", "ignore", "pipe"] });
  } catch (e) {
    process.stderr.write(e.stderr ?? "");
    throw e;
  }
  const byName = new Map();
  for (const b of JSON.parse(readFileSync(report, "utf8")).benchmarks) {
    if (b.run_type !== "iteration" || b.error_occurred) continue;
    const name = b.run_name ?? b.name;
    if (!byName.has(name)) byName.set(name, { unit: b.time_unit, real_time: [], cpu_time: [] });
    for (const f of fields) byName.get(name)[f].push(b[f]);
  }
  return byName;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const sides = { A: new Map(), B: new Map() };
const loads = [];
for (let t = 0; t < turns; t++) {
  for (const [side, bin] of [["A", binA], ["B", binB]]) {
    loads.push(loadavg()[0]);
    for (const [name, r] of runOnce(bin)) {
      if (!sides[side].has(name)) {
        sides[side].set(name, { unit: r.unit, real_time: { all: [], turnMedians: [] }, cpu_time: { all: [], turnMedians: [] } });
      }
      for (const f of fields) {
        const s = sides[side].get(name)[f];
        s.all.push(...r[f]);
        s.turnMedians.push(median(r[f]));
      }
    }
  }
}

const fmt = (v) => (v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2));
console.log(`A: ${binA}\nB: ${binB}\n${turns} turns x ${reps} repetitions each; ` +
  `1-min load average ${fmt(Math.min(...loads))}..${fmt(Math.max(...loads))}`);
for (const [name, a] of sides.A) {
  const b = sides.B.get(name);
  if (!b) {
    console.log(`${name}: only in A`);
    continue;
  }
  const spread = (s) => `${fmt(Math.min(...s.turnMedians))}..${fmt(Math.max(...s.turnMedians))}`;
  for (const f of fields) {
    const ma = median(a[f].all), mb = median(b[f].all);
    const pct = (x, y) => `${y >= x ? "+" : ""}${((y / x - 1) * 100).toFixed(1)} %`;
    const fa = Math.min(...a[f].all), fb = Math.min(...b[f].all);
    // Each turn's B over the same turn's A: what a slow drift of the load
    // does to both cancels out.
    const paired = a[f].turnMedians.map((x, i) => b[f].turnMedians[i] / x);
    console.log(`${name} ${f.replace("_time", "")}: A ${fmt(ma)} ${a.unit} [${spread(a[f])}]  ` +
      `B ${fmt(mb)} ${b.unit} [${spread(b[f])}]  B/A ${(mb / ma).toFixed(3)} (${pct(ma, mb)}); ` +
      `paired B/A median ${median(paired).toFixed(3)} [${Math.min(...paired).toFixed(3)}..${Math.max(...paired).toFixed(3)}]; ` +
      `fastest A ${fmt(fa)} B ${fmt(fb)} (${pct(fa, fb)})`);
  }
}
for (const name of sides.B.keys()) if (!sides.A.has(name)) console.log(`${name}: only in B`);
