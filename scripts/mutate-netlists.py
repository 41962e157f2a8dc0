#!/usr/bin/env python3
"""Runs hostsim on mutated copies of the example netlists.

    scripts/mutate-netlists.py HOSTSIM PLUGIN [--count N] [--seed S] [--jobs J]

Each mutation changes a few bytes, tokens or lines of one netlist (hostile
numbers, control bytes, long tokens, lines dropped, doubled or swapped) and
runs it bounded: at most 20000 transient steps (--max-steps), 2 GB of
address space and, as a last resort, 120 s.  A run must end with status 0
or 1 (a result or an error the user can act on); a crash, an internal error
(status 3), a run past its bounds or an error message without a file name
is a finding.  Findings are kept in build/mutations/ and make the exit
status 1.  The mutations depend only on the seed, so a finding can be
reproduced.
"""
import argparse
import concurrent.futures
import os
import pathlib
import random
import resource
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted((ROOT / "examples").glob("*.cir")) + sorted((ROOT / "tests/host/data").glob("*.cir"))
HOSTILE = [b"0", b"-1", b"1e308", b"1e-308", b"1e400", b"nan", b"inf", b"1f", b"1t", b"1e-300", b"1meg",
           b"0.5n", b"1,5", b"()", b"(", b")", b"=", b"+", b"*", b";", b"V(", b"\x00", b"\x7f", b"\xff",
           b"x" * 5000, b"PULSE(0 1e300 0 0 0 0 0)", b"PWL(0 0 0 1 0 2)", b"SIN(0 1 1e300)",
           b".tran 1f 1", b".ac dec 1000000 1 1e300", b".dc V1 0 1 1e-7", b".tran 1n 1m 0 1e-300",
           b".options method=gear", b".options itl4=1", b".options reltol=1e-30"]
MAX_STEPS = 20000
WALL_SECONDS = 120


def mutate(text: bytes, rng: random.Random) -> bytes:
    lines = text.split(b"\n")
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(7)
        k = rng.randrange(len(lines))
        if kind == 0 and lines[k]:  # a byte changed
            i = rng.randrange(len(lines[k]))
            lines[k] = lines[k][:i] + bytes([rng.randrange(256)]) + lines[k][i + 1:]
        elif kind == 1:  # a token replaced by a hostile one
            tokens = lines[k].split(b" ")
            tokens[rng.randrange(len(tokens))] = rng.choice(HOSTILE)
            lines[k] = b" ".join(tokens)
        elif kind == 2:  # a hostile token inserted
            tokens = lines[k].split(b" ")
            tokens.insert(rng.randrange(len(tokens) + 1), rng.choice(HOSTILE))
            lines[k] = b" ".join(tokens)
        elif kind == 3 and len(lines) > 1:  # a line dropped
            del lines[k]
        elif kind == 4:  # a line doubled
            lines.insert(k, lines[k])
        elif kind == 5:  # two lines swapped
            j = rng.randrange(len(lines))
            lines[k], lines[j] = lines[j], lines[k]
        else:  # a hostile line
            lines.insert(k, rng.choice(HOSTILE))
    return b"\n".join(lines)


def limit_memory():
    two_gb = 2 << 30
    resource.setrlimit(resource.RLIMIT_AS, (two_gb, two_gb))


def run_one(hostsim, plugin, work, index, text):
    folder = pathlib.Path(work) / str(index)
    folder.mkdir()
    netlist = folder / "m.cir"
    netlist.write_bytes(text)
    command = [hostsim, str(netlist), "-q", "--no-progress", "--plugin", plugin, "-o", str(folder / "m.csv"),
               "--max-steps", str(MAX_STEPS)]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WALL_SECONDS,
                              preexec_fn=limit_memory)
    except subprocess.TimeoutExpired:
        return index, text, f"ran longer than {WALL_SECONDS} s"
    output = done.stdout.decode("utf-8", "replace")
    if done.returncode not in (0, 1):
        return index, text, f"exit status {done.returncode}: {output[-500:]}"
    if done.returncode == 1 and "hostsim: error: " + str(netlist) not in output:
        return index, text, f"an error without the file name: {output[-500:]}"
    return index, None, ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hostsim")
    parser.add_argument("plugin")
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    originals = [p.read_bytes() for p in SOURCES]
    cases = [mutate(rng.choice(originals), rng) for _ in range(args.count)]
    findings = []
    statuses = 0
    with tempfile.TemporaryDirectory(prefix="hostsim-mutations-") as work:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(run_one, args.hostsim, args.plugin, work, k, t) for k, t in enumerate(cases)]
            for f in concurrent.futures.as_completed(futures):
                index, text, why = f.result()
                statuses += 1
                if text is not None:
                    findings.append((index, text, why))
    if findings:
        keep = ROOT / "build" / "mutations"
        keep.mkdir(parents=True, exist_ok=True)
        for index, text, why in sorted(findings):
            (keep / f"mutation-{args.seed}-{index}.cir").write_bytes(text)
            print(f"mutation {index}: {why}", file=sys.stderr)
        print(f"mutated netlists: {len(findings)} of {statuses} failed (kept in {keep})", file=sys.stderr)
        return 1
    print(f"mutated netlists: {statuses} runs, each a result or a clear error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
