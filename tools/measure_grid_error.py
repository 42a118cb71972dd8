#!/usr/bin/env python3
"""Measures the grid error of korvel's analytic DFT gradients and writes it as
the table the program reads (dft/grid_error_table.cpp).

The analytic gradient leaves out the motion of the integration grid with the
atoms. How far off that leaves an atom depends on the functional and the grid
level far more than on the molecule, and a centre of inversion cancels the
net force that would otherwise show it. So every functional name that
`korvel -X` accepts is measured at grid levels 0 to 4:

- names that are both an exchange and a correlation name as that pair (what
  `-m scan` runs), and each of them apart as below;
- exchange names with a correlation of their family whose own error is small
  (tpss, pbe or pw), correlation names with such an exchange (tpss, pbe or
  slater), combined names alone; a pair that the program refuses (a
  range-separated exchange whose omega no correlation of that choice has)
  takes the first correlation of its family that runs;
- a screen first: the net force of the analytic gradient of water, HCN and
  the NH2 radical (no centre of inversion), and, unless all three are below
  `small_net` (a tenth of `full_threshold`, where the largest atom error of
  such molecules was at most a few times the net force), the largest
  difference between the analytic gradient and `-j ngr` of N2 (which has
  one);
- where the screen is above `full_threshold`, the largest difference between
  `-j grad` and `-j ngr` over every atom and component of all six molecules:
  the three above and N2, CO2 and acetylene (centres of inversion); where
  the screen is above `clear_threshold` already, which decides the note,
  only over the atoms of the last three (the screen's net forces stand for
  the first three);
- where the figure of the six at a level is from `extended_low` (per
  level) to `extended_high`, every atom of five molecules with the
  elements and bonds that raise the error (fluorine on carbon, with and
  without a centre of inversion, boron, chlorine, sulfur) too, up to the
  first that puts the figure above `extended_high`, which decides the note;
  below that range the extended molecules' figures stay below 1e-3 (see
  `extended_low`), and above it the note is given anyway.

A row holds the largest figure per level and what it is the largest over:
`screen` (the screen's, below `full_threshold`, or above `clear_threshold`
with the molecules with a centre of inversion compared), `six` (every atom
of the six), `part` (every atom of the six and of some of the extended
molecules: the comparison ended at one above 1e-3, or some did not run) or
`all` (every atom of the six and of the extended molecules), where every
molecule of these ran (both -j grad and -j ngr; else the label is that of
what ran whole, `screen` at the least, and the figure is the largest over
what ran).
The rows that the program's advice names in place of a functional whose
error no grid level brings below 1e-3 (`every_molecule_rows`: r2SCAN, as a
pair and as exchange and correlation) are compared on every atom of all
eleven molecules at every level, so that the figures an advice quotes for
them are the largest over all of them.
Functionals with VV10, whose pair sum grows with the square of the grid,
are measured up to level `vv10_top_level`, and above `vv10_full_top_level`
by the screen alone. All molecules
are turned off their axes, in def2-SVP, each run on one thread. Results are
kept in a cache (--cache) as they come, so an interrupted run resumes.

Regenerate with:
    python3 tools/measure_grid_error.py build/korvel --jobs 12

--base TABLE takes an earlier table's figures as the six molecules' and
measures only what the extended molecules add; --only refreshes the rows
it names in place, keeping the others.
"""

import argparse
import concurrent.futures
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

full_threshold = 2e-4
small_net = 2e-5
clear_threshold = 3e-3
# VV10's pair sum grows with the square of the grid: one water gradient at
# level 4 takes some ten minutes on one thread, one ngr of N2 hours. Its
# functionals are measured up to level 2; the program's net-force test
# covers the levels above.
vv10_top_level = 2
vv10_full_top_level = 1  # above it only the screen's figure
vv10_combined = ("b97m-v", "wb97m-v", "wb97x-v", "vv10", "lc-vv10")
levels = range(5)
measured_levels = set(levels)  # --levels: the others keep the table's figures
basis = "def2svp"

# A fixed rotation, so that no bond lies along an axis of the grids.
def rotation(a, b, c):
    ca, sa, cb, sb, cc, sc = (math.cos(a), math.sin(a), math.cos(b), math.sin(b),
                              math.cos(c), math.sin(c))
    rz1 = [[ca, -sa, 0], [sa, ca, 0], [0, 0, 1]]
    ry = [[cb, 0, sb], [0, 1, 0], [-sb, 0, cb]]
    rz2 = [[cc, -sc, 0], [sc, cc, 0], [0, 0, 1]]
    def mul(p, q):
        return [[sum(p[i][k] * q[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
    return mul(rz2, mul(ry, rz1))

turn = rotation(0.37, 1.13, 2.21)

# (name, options, atoms in angstrom, has a centre of inversion)
molecules = [
    ("water", "", [("O", 0.0, 0.0, 0.1173), ("H", 0.0, 0.7572, -0.4692),
                   ("H", 0.0, -0.7572, -0.4692)], False),
    ("hcn", "", [("H", 0.0, 0.0, -1.6298), ("C", 0.0, 0.0, -0.5645),
                 ("N", 0.0, 0.0, 0.5882)], False),
    ("nh2", "-u -s 1", [("N", 0.0, 0.0, 0.1428), ("H", 0.0, 0.8014, -0.4999),
                        ("H", 0.0, -0.8014, -0.4999)], False),
    ("n2", "", [("N", 0.0, 0.0, 0.549), ("N", 0.0, 0.0, -0.549)], True),
    ("co2", "", [("C", 0.0, 0.0, 0.0), ("O", 0.0, 0.0, 1.1600),
                 ("O", 0.0, 0.0, -1.1600)], True),
    ("acetylene", "", [("C", 0.0, 0.0, 0.6015), ("C", 0.0, 0.0, -0.6015),
                       ("H", 0.0, 0.0, 1.6645), ("H", 0.0, 0.0, -1.6645)], True),
]

# Elements and bonds that raise the error well above that of the six:
# fluorine on carbon (carbonyl fluoride, and difluoroacetylene with a centre
# of inversion), boron (boron trifluoride), chlorine (hydrogen chloride) and
# sulfur (carbon disulfide, with a centre). On them B3LYP and PBE at level 1
# are some ten times, the meta-GGAs two to three times, the six's figure.
def _bent(centre, outer, r, angle, third=None):
    a = math.radians(angle / 2)
    atoms = [(centre, 0.0, 0.0, 0.0), (outer, 0.0, r * math.sin(a), -r * math.cos(a)),
             (outer, 0.0, -r * math.sin(a), -r * math.cos(a))]
    return atoms + ([third] if third else [])


extended = [
    ("f2co", "", _bent("C", "F", 1.317, 107.7, ("O", 0.0, 0.0, 1.170)), False),
    ("bf3", "", [("B", 0.0, 0.0, 0.0)] + [
        ("F", 1.307 * math.cos(2 * math.pi * k / 3), 1.307 * math.sin(2 * math.pi * k / 3), 0.0)
        for k in range(3)], False),
    ("hcl", "", [("H", 0.0, 0.0, -1.275), ("Cl", 0.0, 0.0, 0.0)], False),
    ("cs2", "", [("S", 0.0, 0.0, -1.553), ("C", 0.0, 0.0, 0.0), ("S", 0.0, 0.0, 1.553)], True),
    ("fccf", "", [("F", 0.0, 0.0, -1.8765), ("C", 0.0, 0.0, -0.5935),
                  ("C", 0.0, 0.0, 0.5935), ("F", 0.0, 0.0, 1.8765)], True),
]
# Where the six's figure at a level lies between these, every atom of the
# extended molecules is compared too: below it, the extended molecules'
# figures stay below the note's threshold of 1e-3 (they were up to 14 times
# the six's at levels 0 and 1, where boron trifluoride raises the GGAs'
# most, and up to 5.2 times at levels 2 to 4, where the figures in this
# range are the meta-GGAs'); above the threshold the note is given anyway. The comparison
# stops at the first molecule that puts the figure above the threshold,
# which decides the note.
extended_low = [4e-5, 4e-5, 1e-4, 1e-4, 1e-4]  # per level
extended_high = 1e-3
screen_net = ["water", "hcn", "nh2"]
every_molecule_rows = [("P", "r2scan"), ("X", "r2scan"), ("C", "r2scan")]
screen_ngr = ["n2"]

exchange_partners = ["tpss", "pbe", "pw"]
correlation_partners = ["tpss", "pbe", "slater"]


def write_inputs(folder):
    paths = {}
    for name, _, atoms, _ in molecules + extended:
        path = os.path.join(folder, name + ".inp")
        with open(path, "w") as f:
            f.write("# %s, turned\n" % name)
            for el, x, y, z in atoms:
                r = [sum(turn[i][k] * v for k, v in enumerate((x, y, z))) for i in range(3)]
                f.write("%s %.8f %.8f %.8f\n" % (el, r[0], r[1], r[2]))
        paths[name] = path
    return paths


def read_names(korvel):
    text = subprocess.run([korvel, "-X"], capture_output=True, text=True).stdout
    names = {"XC": [], "X": [], "C": []}
    section = None
    for line in text.splitlines():
        if line.startswith("valid XC names"):
            section = "XC"
        elif line.startswith("valid X names"):
            section = "X"
        elif line.startswith("valid C names"):
            section = "C"
        elif not line.startswith(" "):
            section = None
        elif section:
            names[section] += line.split()
    # A name that is both an exchange and a correlation name runs as the
    # pair of the two (-m scan is scan,scan): measured as that pair too.
    names["P"] = [n for n in names["X"] if n in names["C"]]
    return names


class Runner:
    def __init__(self, korvel, inputs, cache_path):
        self.korvel, self.inputs, self.cache_path = korvel, inputs, cache_path
        self.lock = threading.Lock()
        self.cache = {}
        self.pending = {}
        if os.path.exists(cache_path):
            with open(cache_path) as f:
                for line in f:
                    key, value = json.loads(line)
                    self.cache[key] = value

    # The final JSON record of one run ({"etot", "grad"}), or None when the
    # run failed; cached by its arguments.
    def run(self, method, level, molecule, job):
        key = "|".join((method, str(level), molecule, job))
        with self.lock:
            if key in self.cache:
                return self.cache[key]
            # Rows measured as one method share its runs: wait for one
            # already under way.
            pending = self.pending.get(key)
            if pending is None:
                self.pending[key] = threading.Event()
        if pending is not None:
            pending.wait()
            with self.lock:
                return self.cache[key]
        opts = dict((m[0], m[1]) for m in molecules + extended)[molecule]
        args = [self.korvel, "-P", "1", "-b", basis, "-m", method, "-G", str(level), "-j", job,
                "-J"] + opts.split() + [self.inputs[molecule]]
        p = subprocess.run(args, capture_output=True, text=True)
        value = None
        if p.returncode == 0:
            for line in p.stderr.splitlines():
                if line.startswith("{"):
                    d = json.loads(line)
                    value = {"etot": d["etot"], "grad": d["grad"]}
        else:
            value = {"error": (p.stdout + p.stderr).strip().splitlines()[-1:]}
        with self.lock:
            self.cache[key] = value
            with open(self.cache_path, "a") as f:
                f.write(json.dumps([key, value]) + "\n")
            self.pending.pop(key).set()
        return value


def net_force(grad):
    return max(abs(sum(grad[3 * i + c] for i in range(len(grad) // 3))) for c in range(3))


def largest_difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


def ran(r):
    return r is not None and "grad" in r


def atoms_compared(runner, method, level, mols):
    """The largest atom error over those of mols whose gradient and -j ngr
    both ran, and how many ran."""
    worst, count = 0.0, 0
    for mol in mols:
        a, n = runner.run(method, level, mol, "grad"), runner.run(method, level, mol, "ngr")
        if ran(a) and ran(n):
            worst, count = max(worst, largest_difference(a["grad"], n["grad"])), count + 1
    return worst, count


def method_of(kind, name, partner):
    if kind == "XC":
        return name
    return name + "," + partner if kind == "X" else partner + "," + name


def choose_partner(runner, kind, name, names):
    """The method text that measures name: with the first partner that runs."""
    if kind == "P":
        r = runner.run(name + "," + name, 0, "water", "grad")
        ran = r and ("grad" in r or any(e.startswith("{") for e in r.get("error", [])))
        return name + "," + name if ran else None
    if kind == "XC":
        candidates = [None]
    else:
        first = exchange_partners if kind == "X" else correlation_partners
        others = names["C"] if kind == "X" else names["X"]
        candidates = first + [n for n in others if n not in first]
    # The first partner with which water's SCF converges; failing that, the
    # first that the program takes (its run ends on its final record).
    taken = None
    for partner in candidates:
        method = method_of(kind, name, partner)
        r = runner.run(method, 0, "water", "grad")
        if r and "grad" in r:
            return method
        if taken is None and r and any(e.startswith("{") for e in r.get("error", [])):
            taken = method
        # A refused family pairing or omega: try the next partner.
        if kind == "XC":
            break
    return taken


def has_vv10(kind, name):
    return name in vv10_combined if kind == "XC" else kind == "C" and "vv10" in name


def measure(runner, kind, name, names):
    method = choose_partner(runner, kind, name, names)
    if method is None:
        return None
    row = {"kind": kind, "name": name, "method": method, "levels": []}
    for level in levels:
        if level not in measured_levels or has_vv10(kind, name) and level > vv10_top_level:
            row["levels"].append(None)
            continue
        # Molecules whose SCF does not converge with this functional are left
        # out; a level where none runs has no figure. A figure is the largest
        # over what ran, and says `six` or `all` only where every molecule of
        # those ran; else `screen`, the least.
        screen, measured = 0.0, 0
        for mol in screen_net:
            r = runner.run(method, level, mol, "grad")
            if ran(r):
                screen, measured = max(screen, net_force(r["grad"])), measured + 1
        # Net forces far below the threshold on all three leave no room for
        # an atom error near it: N2's comparison is left out there.
        if measured < len(screen_net) or screen > small_net:
            worst, count = atoms_compared(runner, method, level, screen_ngr)
            screen, measured = max(screen, worst), measured + count
        if measured == 0:
            row["levels"].append(None)
            continue
        if (kind, name) in every_molecule_rows:
            worst, measured = atoms_compared(runner, method, level, [m[0] for m in molecules])
            more, count = atoms_compared(runner, method, level, [m[0] for m in extended])
            if not measured + count:
                row["levels"].append(None)
            elif measured < len(molecules):
                row["levels"].append([max(screen, worst, more), "screen"])
            else:
                row["levels"].append([max(worst, more), "all" if count == len(extended)
                                      else "part" if count else "six"])
            continue
        if screen <= full_threshold or (has_vv10(kind, name) and level > vv10_full_top_level):
            row["levels"].append([screen, "screen"])
            continue
        # A screen far above 1e-3 decides the note already; the atoms of the
        # molecules with a centre of inversion, which their net force does
        # not show, then give the figure, and the others' net forces stand.
        clear = screen > clear_threshold
        compared = [mol for mol, _, _, centre in molecules if centre or not clear]
        worst, measured = atoms_compared(runner, method, level, compared)
        if not measured:
            row["levels"].append(None)
        elif clear or measured < len(compared):
            row["levels"].append([max(screen, worst), "screen"])
        else:
            row["levels"].append([worst, "six"])
    return row


def extend(runner, row, at_levels=levels):
    """Adds the extended molecules' largest atom error to a row's levels
    where the six's figure lies between extended_low and extended_high."""
    kind, name, method = row["kind"], row["name"], row["method"]
    for level, value in enumerate(row["levels"]):
        if level not in at_levels or level not in measured_levels or not value:
            continue
        if value[1] == "all":
            continue
        if not extended_low[level] <= value[0] <= extended_high:
            continue
        if has_vv10(kind, name) and level > vv10_full_top_level:
            continue
        # `all` only where every extended molecule ran; one that puts the
        # figure above extended_high ends the comparison, and the figure
        # keeps it: `part`, the six and some of the five, where at least one
        # of these ran.
        worst, compared = value[0], 0
        for mol, _, _, _ in extended:
            error, count = atoms_compared(runner, method, level, [mol])
            worst, compared = max(worst, error), compared + count
            if worst > extended_high:
                break
        basis = value[1]
        if basis == "six" and compared > 0:
            basis = "all" if compared == len(extended) else "part"
        row["levels"][level] = [worst, basis]
    return row


def read_table(path):
    """The rows of a table this tool wrote, by (kind, name)."""
    kinds = {"combined": "XC", "exchange": "X", "correlation": "C", "pair": "P"}
    rows = {}
    if not os.path.exists(path):
        return rows
    pattern = re.compile(r'\s*\{grid_error_kind::(\w+), "([^"]+)", "([^"]+)", \{([^}]*)\}, '
                         r'\{([^}]*)\}\},')
    with open(path) as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                continue
            figures = [float(v) for v in m.group(4).split(",")]
            bases = [v.strip().replace("grid_error_basis::", "") for v in m.group(5).split(",")]
            kind = kinds[m.group(1)]
            rows[(kind, m.group(2))] = {
                "kind": kind, "name": m.group(2), "method": m.group(3),
                "levels": [[v, basis_of(b, v, level)] if v >= 0 else None
                           for level, (v, b) in enumerate(zip(figures, bases))]}
    return rows


def basis_of(word, figure, level):
    """What a figure is the largest over, from a table of this tool or from
    one of its earlier form, which said only whether a figure compared every
    atom of the six ("true"): the extended molecules were then compared
    wherever the figure lies between extended_low and extended_high."""
    if word in ("screen", "six", "part", "all"):
        return word
    if word != "true":
        return "screen"
    return "all" if extended_low[level] <= figure <= extended_high else "six"


def write_table(rows, path, korvel_version):
    out = []
    out.append("// Generated by tools/measure_grid_error.py; do not edit.")
    out.append("// Regenerate with: python3 tools/measure_grid_error.py build/korvel --jobs 12")
    out.append("//")
    out.append("// The largest error of an atom's analytic gradient component against -j ngr,")
    out.append("// in Eh/bohr, per functional name and grid level 0 to 4, over water, HCN,")
    out.append("// the NH2 radical, N2, CO2 and acetylene (the six), and carbonyl fluoride,")
    out.append("// boron trifluoride, hydrogen chloride, carbon disulfide and")
    out.append("// difluoroacetylene (the extended), turned, in %s (%s)." % (basis, korvel_version))
    out.append("// six: from every atom of the six; screen: the screen's figure (the net")
    out.append("// force of the first three and, where one is above %.0e, N2's largest" % small_net)
    out.append("// error), below %.0e, or above %.0e with every atom of the last three." % (
        full_threshold, clear_threshold))
    out.append("// Where the six's figure is from %.0e (%.0e from level 2 on) to %.0e, every" % (
        extended_low[0], extended_low[2], extended_high))
    out.append("// atom of the extended molecules too, up to the first that puts it above")
    out.append("// %.0e; all: every atom of all eleven; part: of the six and some of the" % (
        extended_high))
    out.append("// extended, where the comparison ended early or some did not run.")
    out.append("// Compared on every atom of all eleven at every level:")
    out.append("// %s." % ", ".join(
        "%s %s" % ({"P": "pair", "X": "exchange", "C": "correlation"}[k], n)
        for k, n in every_molecule_rows))
    out.append("// Functionals with VV10 are measured up to level %d, above level %d by the" % (
        vv10_top_level, vv10_full_top_level))
    out.append("// screen alone. A negative figure: no measurement at that level.")
    out.append('#include "dft/grid_error.h"')
    out.append("")
    out.append("namespace {")
    out.append("constexpr grid_error_basis screen = grid_error_basis::screen, "
               "six = grid_error_basis::six,")
    out.append("                           part = grid_error_basis::part, "
               "all = grid_error_basis::all;")
    out.append("}  // namespace")
    out.append("")
    out.append("const grid_error_row grid_error_rows[] = {")
    for r in rows:
        figures = []
        bases = []
        for v in r["levels"]:
            figures.append("%.2e" % v[0] if v else "-1")
            bases.append(v[1] if v else "screen")
        out.append('    {grid_error_kind::%s, "%s", "%s", {%s}, {%s}},' % (
            {"XC": "combined", "X": "exchange", "C": "correlation", "P": "pair"}[r["kind"]],
            r["name"],
            r["method"], ", ".join(figures), ", ".join(bases)))
    out.append("};")
    out.append("const int grid_error_row_count = %d;" % len(rows))
    out.append("const int grid_error_molecules = %d;" % (len(molecules) + len(extended)))
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("korvel")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--output", default=os.path.join(os.path.dirname(__file__), "..", "dft",
                                                     "grid_error_table.cpp"))
    ap.add_argument("--cache", default="grid_error_cache.jsonl")
    ap.add_argument("--only", nargs="*",
                    help="measure only these KIND:name entries; the table's other rows are "
                         "kept as they are")
    ap.add_argument("--base", help="a table this tool wrote: its figures stand for the six "
                                   "molecules' (not measured again), and the extended "
                                   "molecules are measured where they call for it")
    ap.add_argument("--levels", type=int, nargs="*",
                    help="measure these grid levels only (the others keep the table's figures, "
                         "or are written as unmeasured where it has none)")
    ap.add_argument("--reverse", action="store_true",
                    help="measure the names from the last one on (a second process with a "
                         "cache of its own shares the work; concatenate the caches after)")
    args = ap.parse_args()

    if args.levels is not None:
        measured_levels.intersection_update(args.levels)
    folder = tempfile.mkdtemp(prefix="grid_error_")
    runner = Runner(os.path.abspath(args.korvel), write_inputs(folder), args.cache)
    names = read_names(args.korvel)
    everything = [(k, n) for k in ("XC", "X", "C", "P") for n in names[k]]
    entries = everything
    if args.only:
        entries = [e for e in entries if "%s:%s" % e in args.only]
    # A refresh of some rows or levels keeps the table's other rows, and the
    # other levels of the rows it measures.
    kept = read_table(args.output) if args.only or args.levels is not None else {}
    base = read_table(args.base) if args.base else {}
    order = entries[::-1] if args.reverse else entries

    def one(k, n):
        return base.get((k, n)) or measure(runner, k, n, names)

    # The default grid level and the finer ones first, the coarsest last:
    # an interrupted run has the levels most runs use.
    rows = {}
    for phase, (work, at) in enumerate(((one, None), (extend, range(1, 5)), (extend, [0]))):
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {}
            for k, n in order:
                if phase == 0:
                    futures[pool.submit(one, k, n)] = (k, n)
                elif rows.get((k, n)):
                    futures[pool.submit(extend, runner, rows[(k, n)], at)] = (k, n)
            done = 0
            for f in concurrent.futures.as_completed(futures):
                done += 1
                k, n = futures[f]
                rows[(k, n)] = f.result()
                print("%d %d/%d %s %s %s" % (phase, done, len(futures), k, n, rows[(k, n)] and
                                             rows[(k, n)]["levels"]), flush=True)
    version = subprocess.run([args.korvel, "-V"], capture_output=True,
                             text=True).stdout.strip()
    for e, row in rows.items():
        old = kept.get(e)
        if row and old and old["method"] == row["method"]:
            row["levels"] = [value if level in measured_levels else old["levels"][level]
                             for level, value in enumerate(row["levels"])]
    ordered = [rows.get(e) or kept.get(e) for e in everything if rows.get(e) or kept.get(e)]
    for k, n in entries:
        if not rows.get((k, n)):
            print("not measured: %s %s" % (k, n), file=sys.stderr)
    write_table(ordered, args.output, version)
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
