#!/usr/bin/env python3
"""Whole-process wall time of korvel's Hartree-Fock runs against reference
programs, one line per case: korvel's time (best of --repeat runs) and its
ratio to each peer's time.

A peer's times come either from the command line (--ref nwchem:case=seconds,
...), so that numbers measured elsewhere can be compared with, or from
running the peer here (--run nwchem and/or --run psi4; NWChem 7.0.2 as
`mpirun -np <threads> nwchem`, Psi4 1.3.2 as `psi4 -n <threads>`), so that
a run against the peers is this one command:

    bench/vs_peers.py build/korvel --run nwchem --threads 8 --repeat 3

The cases are the speed targets: benzene RHF in def2-TZVP and caffeine in
def2-SVP (in-core), the n-alkanes C16H34 and C20H42 in def2-SVP (direct at
korvel's default memory limit), the RHF cc-pVDZ energy and analytic
gradient of benzene, and the analytic RHF Hessians of benzene in cc-pVDZ and
naphthalene in 6-31G* (NWChem's CPHF converged to 1e-6, as its Hessians
then agree with korvel's to about 3e-7 Eh/bohr^2). All programs get the same geometry in bohr, spherical
functions, no symmetry, integral thresholds of 1e-14 (korvel's are fixed),
energy convergence 1e-10 (korvel -t10, NWChem thresh, Psi4 e_convergence);
korvel and NWChem start from their default guesses, Psi4 runs with the
settings of scf_vs_psi4.py. NWChem runs its default integral handling (for
the alkanes, screened integrals cached on disk).

With --cpus every program runs on those cores (korvel and Psi4 by affinity,
NWChem's ranks bound by mpirun), as the Hessian comparison is measured:

    bench/vs_peers.py build/korvel --cpus 0-7 --repeat 3 \
        --cases benzene-ccpvdz-hess,naphthalene-631gs-hess --run nwchem

Usage: vs_peers.py <korvel> [--threads 8] [--repeat 3] [--cases a,b,...]
                   [--run nwchem] [--run psi4] [--ref peer:case=seconds,...]
                   [--cpus 0-7]
"""
import argparse
import math
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scf_vs_psi4 import (BOHR, add_common_arguments, benzene as benzene_bohr,  # noqa: E402
                         psi4_run as scf_psi4_run, run_timed)


def benzene():
    """The planar benzene of scf_vs_psi4, in angstrom."""
    return [(s, x * BOHR, y * BOHR, z * BOHR) for s, x, y, z in benzene_bohr()]


def _unit(v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def _methyl(atoms, n_pos, direction, length=1.47):
    """A methyl group on the atom at n_pos, pointing along direction (in plane)."""
    u = _unit(direction + [0.0])
    c = [n_pos[k] + length * u[k] for k in range(3)]
    atoms.append(("C", *c))
    perp = [-u[1], u[0], 0.0]
    for t in (0.0, 2 * math.pi / 3, 4 * math.pi / 3):
        w = [math.cos(t) * perp[k] + math.sin(t) * (1.0 if k == 2 else 0.0) for k in range(3)]
        h = [c[k] + 1.09 * (0.334 * u[k] + 0.943 * w[k]) for k in range(3)]
        atoms.append(("H", *h))


def caffeine():
    """Caffeine (24 atoms) on a flat purine frame of regular rings, bonds 1.39
    angstrom, C=O 1.22, N-CH3 1.47, C-H 1.09."""
    a = 1.39
    ring6 = {}
    for name, deg in (("C5", 30), ("C6", 90), ("N1", 150), ("C2", 210), ("N3", 270),
                      ("C4", 330)):
        t = math.radians(deg)
        ring6[name] = (a * math.cos(t), a * math.sin(t))
    # The five-membered ring on the C4-C5 edge, outward along +x.
    mid = ((ring6["C4"][0] + ring6["C5"][0]) / 2, 0.0)
    centre5 = (mid[0] + a / (2 * math.tan(math.radians(36))), 0.0)
    r5 = a / (2 * math.sin(math.radians(36)))
    start = math.atan2(ring6["C5"][1] - centre5[1], ring6["C5"][0] - centre5[0])
    ring5 = {}
    for k, name in enumerate(("C5", "N7", "C8", "N9", "C4")):
        t = start - 2 * math.pi / 5 * k
        ring5[name] = (centre5[0] + r5 * math.cos(t), centre5[1] + r5 * math.sin(t))
    atoms = []
    for name in ("N1", "C2", "N3", "C4", "C5", "C6"):
        atoms.append((name[0], *ring6[name], 0.0))
    for name in ("N7", "C8", "N9"):
        atoms.append((name[0], *ring5[name], 0.0))

    def outward(p, centre):
        return [p[0] - centre[0], p[1] - centre[1]]

    for name in ("C2", "C6"):
        u = _unit(outward(ring6[name], (0.0, 0.0)))
        atoms.append(("O", ring6[name][0] + 1.22 * u[0], ring6[name][1] + 1.22 * u[1], 0.0))
    u = _unit(outward(ring5["C8"], centre5))
    atoms.append(("H", ring5["C8"][0] + 1.09 * u[0], ring5["C8"][1] + 1.09 * u[1], 0.0))
    for name in ("N1", "N3"):
        _methyl(atoms, list(ring6[name]) + [0.0], outward(ring6[name], (0.0, 0.0)))
    _methyl(atoms, list(ring5["N7"]) + [0.0], outward(ring5["N7"], centre5))
    return atoms


def naphthalene():
    """Planar naphthalene: two regular hexagons of C-C 1.40 angstrom sharing
    an edge on the y axis, C-H 1.09 radially from each ring's centre."""
    a, h = 1.40, 1.09
    carbons = []
    for cx in (-a * math.sqrt(3) / 2, a * math.sqrt(3) / 2):
        for deg in (30, 90, 150, 210, 270, 330):
            t = math.radians(deg)
            c = (round(cx + a * math.cos(t), 9), round(a * math.sin(t), 9), cx)
            if all(abs(c[0] - o[0]) > 1e-6 or abs(c[1] - o[1]) > 1e-6 for o in carbons):
                carbons.append(c)
    atoms = [("C", x, y, 0.0) for x, y, _ in carbons]
    for x, y, cx in carbons:
        if abs(x) > 1e-6:  # not on the shared edge
            u = _unit([x - cx, y])
            atoms.append(("H", x + h * u[0], y + h * u[1], 0.0))
    return atoms


def alkane(n):
    """All-trans CnH2n+2, C-C 1.53 and C-H 1.09 angstrom, tetrahedral angles."""
    half = math.radians(109.47 / 2)
    dx, dy = 1.53 * math.sin(half), 1.53 * math.cos(half)

    def carbon(i):
        return [i * dx, dy if i % 2 else 0.0, 0.0]

    atoms = [("C", *carbon(i)) for i in range(n)]
    for i in range(n):
        c = carbon(i)
        b = 1.0 if i % 2 else -1.0  # away from both neighbours, in the plane
        for z in (1.0, -1.0):
            atoms.append(("H", c[0], c[1] + b * 1.09 * math.cos(half),
                          z * 1.09 * math.sin(half)))
        if i in (0, n - 1):  # the end hydrogen where the next carbon would be
            nxt = carbon(-1 if i == 0 else n)
            u = _unit([nxt[k] - c[k] for k in range(3)])
            atoms.append(("H", *[c[k] + 1.09 * u[k] for k in range(3)]))
    return atoms


# name: (atoms in angstrom, korvel basis, NWChem basis, Psi4 basis, job)
CASES = {
    "benzene-def2tzvp": (benzene(), "def2-tzvp", "def2-tzvp", "def2-tzvp", "sp"),
    "caffeine-def2svp": (caffeine(), "def2-svp", "def2-svp", "def2-svp", "sp"),
    "c16h34-def2svp": (alkane(16), "def2-svp", "def2-svp", "def2-svp", "sp"),
    "c20h42-def2svp": (alkane(20), "def2-svp", "def2-svp", "def2-svp", "sp"),
    "benzene-ccpvdz-grad": (benzene(), "cc-pvdz", "cc-pvdz", "cc-pvdz", "grad"),
    "benzene-ccpvdz-hess": (benzene(), "cc-pvdz", "cc-pvdz", "cc-pvdz", "hs"),
    "naphthalene-631gs-hess": (naphthalene(), "6-31g*", "6-31G*", "6-31g*", "hs"),
}

NWCHEM_TASKS = {"sp": "energy", "grad": "gradient", "hs": "hessian"}


def bohr(atoms):
    return [(s, x / BOHR, y / BOHR, z / BOHR) for s, x, y, z in atoms]


def pinned(cpus):
    """The taskset prefix for a core list such as 0-7, or nothing."""
    return ["taskset", "-c", cpus] if cpus else []


def korvel_run(korvel, case, threads, work, cpus=None):
    atoms, basis, _, _, job = CASES[case]
    path = os.path.join(work, "korvel.inp")
    with open(path, "w") as f:
        for s, x, y, z in bohr(atoms):
            f.write("%s %.12f %.12f %.12f\n" % (s, x, y, z))
    cmd = pinned(cpus) + [korvel, "-Ubohr", "-b" + basis, "-t10", "-P%d" % threads,
                          "-j" + job, "-J", path]
    elapsed, p = run_timed(cmd, work)
    energy = float(re.search(r'"etot":(-?[0-9.]+)', p.stderr).group(1))
    return elapsed, energy


def nwchem_run(case, threads, work, cpus=None):
    atoms, _, basis, _, job = CASES[case]
    path = os.path.join(work, "nw.nw")
    with open(path, "w") as f:
        f.write("start nw\nscratch_dir %s\npermanent_dir %s\nmemory total 2000 mb\n"
                "geometry units bohr noautoz noautosym nocenter\nsymmetry c1\n" % (work, work))
        for s, x, y, z in bohr(atoms):
            f.write("%s %.12f %.12f %.12f\n" % (s, x, y, z))
        f.write("end\nbasis spherical\n* library %s\nend\n"
                "scf\nrhf\nsinglet\nthresh 1e-10\ntol2e 1e-14\nend\n%stask scf %s\n"
                % (basis, "set cphf:thresh 1d-6\n" if job == "hs" else "", NWCHEM_TASKS[job]))
    # mpirun binds its ranks itself: a taskset around it binds them wrongly.
    bind = ["--cpu-list", cpus_list(cpus), "--bind-to", "cpu-list:ordered"] if cpus else []
    elapsed, p = run_timed(["mpirun", "--allow-run-as-root", "-np", str(threads)] + bind +
                           ["nwchem", path], work)
    energy = float(re.findall(r"Total SCF energy =\s+(-?[0-9.]+)", p.stdout)[-1])
    return elapsed, energy


def cpus_list(cpus):
    """0-3,6 as 0,1,2,3,6."""
    out = []
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        out += [str(c) for c in range(int(lo), int(hi or lo) + 1)]
    return ",".join(out)


def psi4_run(case, threads, work, cpus=None):
    atoms, _, _, basis, job = CASES[case]
    if cpus:
        os.sched_setaffinity(0, [int(c) for c in cpus_list(cpus).split(",")])
    return scf_psi4_run(bohr(atoms), basis, threads, work, job)[:2]


PEERS = {"nwchem": nwchem_run, "psi4": psi4_run}


def main():
    ap = argparse.ArgumentParser()
    add_common_arguments(ap, CASES)
    ap.add_argument("--run", action="append", default=[], choices=sorted(PEERS))
    ap.add_argument("--ref", action="append", default=[],
                    help="peer:case=seconds[,case=seconds...]")
    ap.add_argument("--cpus", help="pin every program to these cores, e.g. 0-7")
    args = ap.parse_args()
    korvel = os.path.realpath(args.korvel)
    refs = {}
    for item in args.ref:
        peer, _, pairs = item.partition(":")
        for pair in pairs.split(","):
            case, _, seconds = pair.partition("=")
            refs.setdefault(peer, {})[case] = float(seconds)
    peers = list(args.run) + [p for p in refs if p not in args.run]
    head = "%-22s %10s" % ("case", "korvel s")
    for peer in peers:
        head += " %10s %8s %9s" % (peer + " s", "ratio", "dE Eh")
    print(head, flush=True)
    for case in args.cases.split(","):
        with tempfile.TemporaryDirectory() as work:
            k = min(korvel_run(korvel, case, args.threads, work, args.cpus)
                    for _ in range(args.repeat))
            line = "%-22s %10.2f" % (case, k[0])
            for peer in peers:
                if peer in args.run:
                    t, e = min(PEERS[peer](case, args.threads, work, args.cpus)
                               for _ in range(args.repeat))
                    line += " %10.2f %8.2f %9.1e" % (t, k[0] / t, k[1] - e)
                elif case in refs.get(peer, {}):
                    t = refs[peer][case]
                    line += " %10.2f %8.2f %9s" % (t, k[0] / t, "-")
                else:
                    line += " %10s %8s %9s" % ("-", "-", "-")
        print(line, flush=True)


if __name__ == "__main__":
    main()
