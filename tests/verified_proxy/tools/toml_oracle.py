#!/usr/bin/env python3
"""Checks toml_dump against Python's tomllib on a corpus of TOML documents.

valid/*.toml: both must read the document, and every value must agree in
type and value. invalid/*.toml: both must refuse it; the first line of each
file is "# expect: (line, col) message", the exact error toml_dump prints.
Prints "N passed, M failed" and exits non-zero on any failure.
"""
import datetime
import json
import math
import subprocess
import sys
import tomllib
from pathlib import Path


def our_datetime(kind, text):
    if kind == "time-local":
        return datetime.time.fromisoformat(text)
    if kind == "date-local":
        return datetime.date.fromisoformat(text)
    t = text[:10] + "T" + text[11:]
    if t.endswith(("z", "Z")):
        t = t[:-1] + "+00:00"
    return datetime.datetime.fromisoformat(t)


def same(ours, theirs, path):
    if isinstance(ours, list):
        if not isinstance(theirs, list) or len(ours) != len(theirs):
            return f"{path}: array {ours!r} vs {theirs!r}"
        for i, (a, b) in enumerate(zip(ours, theirs)):
            if (e := same(a, b, f"{path}[{i}]")):
                return e
        return None
    if "type" not in ours or not isinstance(ours.get("type"), str):
        if not isinstance(theirs, dict) or list(ours.keys()) != list(theirs.keys()):
            return f"{path}: table keys {list(ours)} vs {theirs!r}"
        for k in ours:
            if (e := same(ours[k], theirs[k], f"{path}.{k}")):
                return e
        return None
    kind, text = ours["type"], ours["value"]
    if kind == "string":
        ok = isinstance(theirs, str) and text == theirs
    elif kind == "bool":
        ok = isinstance(theirs, bool) and (text == "true") == theirs
    elif kind == "integer":
        ok = isinstance(theirs, int) and not isinstance(theirs, bool) and int(text, ours.get("base", 10)) == theirs
    elif kind == "float":
        v = float(text)
        ok = isinstance(theirs, float) and ((math.isnan(v) and math.isnan(theirs)) or v == theirs)
    else:
        v = our_datetime(kind, text)
        ok = type(v) is type(theirs) and v == theirs
        if ok and isinstance(v, datetime.datetime):
            ok = v.utcoffset() == theirs.utcoffset()
    return None if ok else f"{path}: {kind} {text!r} vs {theirs!r}"


def main():
    dump, corpus = sys.argv[1], Path(sys.argv[2])
    passed, failed = 0, 0
    for f in sorted((corpus / "valid").glob("*.toml")):
        expected = tomllib.loads(f.read_text(encoding="utf-8"))
        run = subprocess.run([dump, str(f)], capture_output=True, text=True)
        err = None
        if run.returncode != 0:
            err = f"toml_dump failed: {run.stderr.strip()}"
        else:
            err = same(json.loads(run.stdout), expected, "")
        if err:
            failed += 1
            print(f"FAIL {f.name}: {err}")
        else:
            passed += 1
    for f in sorted((corpus / "invalid").glob("*.toml")):
        raw = f.read_bytes()
        want = raw.split(b"\n", 1)[0].decode().removeprefix("# expect: ")
        err = None
        try:
            tomllib.loads(raw.decode("utf-8"))
            err = "tomllib accepted it"
        except (tomllib.TOMLDecodeError, UnicodeDecodeError):
            pass
        run = subprocess.run([dump, str(f)], capture_output=True)
        got = run.stderr.decode("utf-8", "replace").strip()
        if err is None and (run.returncode != 1 or got != want):
            err = f"toml_dump gave status {run.returncode} and {got!r}, expected {want!r}"
        if err:
            failed += 1
            print(f"FAIL {f.name}: {err}")
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
