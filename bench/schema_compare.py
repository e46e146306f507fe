#!/usr/bin/env python3
"""Validations per second of torvel's schema validator next to jsonschema-rs and
fastjsonschema, on the same schemas and instances (bench/schema_cases.json),
in one run.

    python bench/schema_compare.py [--binary build-bench/schema_bench] [--seconds 0.5]

Needs `pip install jsonschema-rs fastjsonschema` and the C++ driver built with
-DTORVEL_BUILD_BENCH=ON (target schema_bench). torvel's figures validate parsed
nlohmann::json values; the Python libraries' figures validate Python objects,
which is how their users call them.
"""
import argparse
import json
import subprocess
import sys
import time
from importlib.metadata import version
from pathlib import Path

import fastjsonschema
import jsonschema_rs

ROOT = Path(__file__).resolve().parent.parent


def rate(fn, instances, seconds):
    """Validations per CPU second of fn over instances, after a warm-up.

    CPU time, as google-benchmark reports for the C++ side: on a machine
    shared with other work, wall time would charge either side for the
    time it spent descheduled."""
    for inst in instances:
        fn(inst)
    done, start = 0, time.process_time()
    while True:
        for _ in range(50):
            for inst in instances:
                fn(inst)
        done += 50 * len(instances)
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            return done / elapsed


def fast_is_valid(validate):
    def check(inst):
        try:
            validate(inst)
            return True
        except fastjsonschema.JsonSchemaException:
            return False
    return check


def torvel_rates(binary, cases_path, seconds):
    out = subprocess.run(
        [str(binary), f"--benchmark_min_time={seconds}", "--benchmark_format=json", str(cases_path)],
        check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["items_per_second"] for b in json.loads(out)["benchmarks"] if "items_per_second" in b}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(ROOT / "build-bench" / "schema_bench"))
    ap.add_argument("--cases", default=str(ROOT / "bench" / "schema_cases.json"))
    ap.add_argument("--seconds", type=float, default=0.5)
    args = ap.parse_args()

    cases = json.loads(Path(args.cases).read_text())
    torvel = torvel_rates(args.binary, args.cases, args.seconds)

    print(f"jsonschema-rs {version('jsonschema-rs')}, fastjsonschema {version('fastjsonschema')}")
    print()
    rows = []
    for case in cases:
        rs = jsonschema_rs.validator_for(case["schema"])
        fast = fast_is_valid(fastjsonschema.compile(case["schema"]))
        for path in ("valid", "invalid"):
            instances = case[path]
            for name, fn in (("jsonschema-rs", rs.is_valid), ("fastjsonschema", fast)):
                if any(fn(i) != (path == "valid") for i in instances):
                    sys.exit(f"{name} disagrees on {case['name']}/{path}")
            rows.append((case["name"], path, torvel[f"is_valid/{case['name']}/{path}"],
                         rate(rs.is_valid, instances, args.seconds), rate(fast, instances, args.seconds)))

    header = ("case", "answers", "torvel/s", "jsonschema-rs/s", "fastjsonschema/s", "torvel÷rs", "torvel÷fast")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for name, path, t, r, f in rows:
        print(f"| {name} | {path} | {t:,.0f} | {r:,.0f} | {f:,.0f} | {t / r:.1f}x | {t / f:.1f}x |")
    print()
    print("torvel only (validations/s):")
    for key in sorted(torvel):
        if not key.startswith("is_valid/"):
            print(f"  {key}: {torvel[key]:,.0f}")


if __name__ == "__main__":
    main()
