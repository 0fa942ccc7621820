// Named checks of an end-to-end run: each prints "ok" or "FAIL" with its
// error, and the run's exit status is the tally. A stop of the run while a
// check runs names it (driver.mjs).
import { inCheck } from "./driver.mjs";

let failures = 0;

// CHECKS_MATCHING=<regular expression> runs only the checks whose names
// it matches (the others are not run, nor counted), for a run by hand.
const only = process.env.CHECKS_MATCHING ? new RegExp(process.env.CHECKS_MATCHING) : null;

export async function check(name, fn) {
  if (only && !only.test(name)) return;
  try {
    await inCheck(name, fn);
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
  }
}

// A failure outside any named check.
export function fail(text) {
  failures++;
  console.log(`FAIL ${text}`);
}

export function finish() {
  console.log(failures === 0 ? "all checks passed" : `${failures} check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}
