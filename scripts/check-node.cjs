// Checks that the running Node.js satisfies the `engines.node` range of
// every package in a package-lock.json. Prints nothing and exits 0 when it
// does; otherwise names the packages, the version they need and the
// version found, and exits 1.
// Usage: node scripts/check-node.cjs path/to/package-lock.json
"use strict";
const fs = require("fs");

function parseVersion(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?/.exec(text.trim());
  if (!m) return null;
  const part = (s) => (s === undefined || /[xX*]/.test(s) ? null : Number(s));
  return [part(m[1]), part(m[2]), part(m[3])];
}

function cmp(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// One comparator set ("a b c", all must hold) as [lowest, op, version]
// bounds; partial versions ("14", "16.x") stand for their whole range.
function bounds(set) {
  const out = [];
  for (const t of set.replace(/([<>=^~]+)\s+/g, "$1").trim().split(/\s+/)) {
    if (t === "" || t === "*" || /^[xX]$/.test(t)) continue;
    const m = /^(>=|<=|>|<|=|\^|~)?(.*)$/.exec(t);
    const op = m[1] || "";
    const v = parseVersion(m[2]);
    if (!v || v[0] === null) continue;
    const lo = v.map((x) => x ?? 0);
    const bump = (i) => lo.map((x, j) => (j < i ? x : j === i ? x + 1 : 0));
    const exact = v[1] !== null && v[2] !== null;
    switch (op) {
      case ">=": out.push([">=", lo]); break;
      case ">": out.push(exact ? [">", lo] : [">=", bump(v[1] === null ? 0 : 1)]); break;
      case "<": out.push(["<", lo]); break;
      case "<=": out.push(exact ? ["<=", lo] : ["<", bump(v[1] === null ? 0 : 1)]); break;
      case "^": {
        const i = lo[0] > 0 || v[1] === null ? 0 : lo[1] > 0 || v[2] === null ? 1 : 2;
        out.push([">=", lo], ["<", bump(i)]);
        break;
      }
      case "~": out.push([">=", lo], ["<", bump(v[1] === null ? 0 : 1)]); break;
      default:
        if (exact) out.push(["=", lo]);
        else out.push([">=", lo], ["<", bump(v[1] === null ? 0 : 1)]);
    }
  }
  return out;
}

function holds(version, [op, v]) {
  const c = cmp(version, v);
  return op === ">=" ? c >= 0 : op === ">" ? c > 0 : op === "<" ? c < 0 : op === "<=" ? c <= 0 : c === 0;
}

function satisfies(version, range) {
  return range.split("||").some((set) => bounds(set).every((b) => holds(version, b)));
}

// The lowest version that satisfies the range, for the message.
function lowest(range) {
  let best = null;
  for (const set of range.split("||")) {
    let lo = [0, 0, 0];
    for (const [op, v] of bounds(set)) if ((op === ">=" || op === "=" || op === ">") && cmp(v, lo) > 0) lo = v;
    if (best === null || cmp(lo, best) < 0) best = lo;
  }
  return best || [0, 0, 0];
}

const lockPath = process.argv[2];
const lock = JSON.parse(fs.readFileSync(lockPath, "utf8"));
const have = parseVersion(process.versions.node);
const failing = [];
for (const [path, entry] of Object.entries(lock.packages || {})) {
  const range = entry && entry.engines && entry.engines.node;
  if (typeof range !== "string" || satisfies(have, range)) continue;
  failing.push({ name: path.replace(/^.*node_modules\//, ""), range });
}
if (failing.length === 0) process.exit(0);

let need = [0, 0, 0];
for (const f of failing) if (cmp(lowest(f.range), need) > 0) need = lowest(f.range);
const tooOld = failing.filter((f) => cmp(have, lowest(f.range)) < 0);
const shown = tooOld.length ? tooOld : failing;
const names = [...new Set(shown.map((f) => `${f.name} (node ${f.range})`))];
const listed = names.slice(0, 8).join(", ") + (names.length > 8 ? ", ..." : "");
if (tooOld.length) {
  console.error(
    `setup: Node.js ${process.versions.node} is too old: ${lockPath} needs Node.js ${need.join(".")} or later` +
      ` (${listed}).\n` +
      `  Install Node.js ${need.join(".")} or later with npm, put it first on PATH, and run the command again.`
  );
} else {
  console.error(`setup: Node.js ${process.versions.node} is outside the range these packages of ${lockPath} accept: ${listed}.`);
}
process.exit(1);
