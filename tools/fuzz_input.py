#!/usr/bin/env python3
"""Mutation fuzzing of korvel's input reader (parameter line and atom lines).

Every case is a mutation of a seed input, read by korvel with one of a few
cheap jobs given on the command line (which overrides whatever job or method
a mutated parameter line asks for): the no-op job, the geometry jobs that
need no energy (align, vel, bond) and single points and gradients on the
ljtest pair potential, so that the geometry the reader accepted reaches code
that uses it. A case passes when korvel ends with status 0, or with status 1
and one "error:" line on standard error (or nothing, after -h, -V or -X),
within the time limit and without a sanitizer report. Anything else (a
signal, another status, a hang, a sanitizer report, or an error line that is
a bare library code such as "error: syevd 2", a NaN or an internal error
instead of a message about the input) is a failure; its input is written to
the failure directory, with the verdict and the job's options beside it.

Usage: fuzz_input.py KORVEL [--cases N] [--seconds S] [--jobs J] [--seed R]
                            [--failures DIR]
Prints the counts; exits 1 when any case failed.
"""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile
import time

SEEDS = [
    "O 0 0 0.12\nH 0 0.76 -0.47\nH 0 -0.76 -0.47\n",
    "-U bohr -c 0 -s 0\nO 0 -0.143 0\nH 1.638 1.136 0 def2svp\nH -1.638 1.136 0\n",
    "# comment\n\nC 0 0 0 sto3g 50/302 25/590\nH 0 0 2.0 m=2.014 v=0.001 0 0\n",
    "-v -j opt -m pbe -G 2\nC 0 0 0 defgrid3\nO 0 0 1.2 631g defgrid\n",
    "  -u -s 1\nH 0 0 0 m=1.008\n",
    "1 0 0 0\n8 0 0 1\n",
    "Au 0 0 0 ccpvdz 10/110 m=196.97\nXe 5 0 0 v=1 2 3 m=131\n",
]

# Texts that reach the edges of the number and name parsers.
TOKENS = [
    "nan", "inf", "-inf", "1e308", "-1e308", "1e400", "1e-400", "0", "-0", "2147483647",
    "-2147483648", "4294967296", "0x1p3", "1e", ".", "-", "--", "=", "m=", "v=", "m=0",
    "m=1e308", "v=1e200 0 0", "v=1 2", "300/5810", "301/302", "0/302", "1/1", "10/300",
    "defgrid", "defgrid9", "defgrid0", "sto3g", "x" * 300, "#", "-P", "-c", "-s", "-u",
    "-D 99", "-I -1", "-U foo", "-G 7", "-K inf", "-S 1e308", "-T 17", "\t", "\r", "\x00",
    "\xff", "H", "Og", "0", "119", "-j", "-m", "a b c d", "\ufeff", "1e100", "-1e100",
    "1.0000001e100", "5.3e99", "1e-320", "m=1e-320", "m=1e-20", "v=1e150 0 0", "-K nan",
    "-S nan", "-U bohr",
]

# The jobs given on the command line, one per case in turn.
JOBS = [
    ["-mnone", "-jnop"],
    ["-mnone", "-jnop", "-v"],
    ["-jalign"],
    ["-jvel"],
    ["-jbond"],
    ["-mljtest", "-jsp"],
    ["-mljtest", "-jgrad"],
]

# Error lines that report a library code or a broken number rather than
# something about the input.
INTERNAL = re.compile(r"^error: ([a-z]+ -?\d+|dgemm info .*|.*\bNaN\b.*|internal error.*)$")


def mutate(text, rng):
    """One to four random edits of a seed text."""
    data = bytearray(text.encode("utf-8", "surrogateescape"))
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(8)
        if kind == 0 and data:  # flip a byte
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind == 1:  # insert a token
            token = rng.choice(TOKENS).encode("utf-8", "surrogateescape")
            at = rng.randrange(len(data) + 1)
            data[at:at] = b" " + token + b" "
        elif kind == 2 and data:  # delete a run
            at = rng.randrange(len(data))
            del data[at:at + rng.randint(1, 8)]
        elif kind == 3:  # duplicate a line, many times
            lines = bytes(data).split(b"\n")
            line = rng.choice(lines)
            lines.insert(rng.randrange(len(lines) + 1), line)
            if rng.random() < 0.1:
                lines.extend([line] * rng.randint(10, 400))
            data = bytearray(b"\n".join(lines))
        elif kind == 4:  # replace a number by an edge value
            words = bytes(data).split(b" ")
            at = rng.randrange(len(words))
            words[at] = rng.choice(TOKENS).encode("utf-8", "surrogateescape")
            data = bytearray(b" ".join(words))
        elif kind == 5:  # a long line
            at = rng.randrange(len(data) + 1)
            data[at:at] = b"1" * rng.choice([200, 253, 254, 255, 300, 5000])
        elif kind == 6:  # drop the end
            data = data[:rng.randrange(len(data) + 1)]
        else:  # a byte-order mark in front, as editors write it
            data[0:0] = b"\xef\xbb\xbf"
    return bytes(data)


def run_case(korvel, job, data, timeout):
    env = dict(os.environ)
    env.setdefault("OMP_NUM_THREADS", "1")
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    try:
        p = subprocess.run([korvel] + job + ["-P1", "-M10"], input=data,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return "hang"
    err = p.stderr.decode("utf-8", "replace")
    if "Sanitizer" in err or "runtime error:" in err:
        return "sanitizer"
    if p.returncode == 0:
        return "ok"
    if p.returncode == 1 and err.startswith("error: ") and err.count("\n") == 1:
        return "internal" if INTERNAL.match(err.rstrip("\n")) else "refused"
    if p.returncode == 1 and not err:  # -h, -V or -X on the parameter line
        return "refused"
    return "status %d" % p.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("korvel")
    ap.add_argument("--cases", type=int, default=3000)
    ap.add_argument("--seconds", type=float, default=300.0)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--failures", default=None)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    cases = [mutate(rng.choice(SEEDS), rng) for _ in range(args.cases)]
    failures_dir = args.failures or tempfile.mkdtemp(prefix="korvel_fuzz_")
    deadline = time.monotonic() + args.seconds
    counts = {}
    failed = 0
    run = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        pending = {}
        index = 0
        while index < len(cases) or pending:
            while index < len(cases) and len(pending) < 2 * args.jobs and time.monotonic() < deadline:
                job = JOBS[index % len(JOBS)]
                pending[pool.submit(run_case, args.korvel, job, cases[index], args.timeout)] = index
                index += 1
            if not pending:
                break
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for f in done:
                i = pending.pop(f)
                verdict = f.result()
                run += 1
                counts[verdict] = counts.get(verdict, 0) + 1
                if verdict not in ("ok", "refused"):
                    failed += 1
                    os.makedirs(failures_dir, exist_ok=True)
                    name = os.path.join(failures_dir, "case%05d" % i)
                    with open(name + ".inp", "wb") as out:
                        out.write(cases[i])
                    with open(name + ".args", "w") as out:
                        out.write("%s: %s\n" % (verdict, " ".join(JOBS[i % len(JOBS)])))
            if time.monotonic() >= deadline:
                index = len(cases)
    summary = ", ".join("%s %d" % (k, v) for k, v in sorted(counts.items()))
    print("fuzz: %d of %d cases run (%s)" % (run, len(cases), summary))
    if failed:
        print("fuzz: %d failures, inputs in %s" % (failed, failures_dir))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
