#!/usr/bin/env python3
"""Wall time of korvel's Hartree-Fock single point against Psi4 and NWChem,
whole process, all three in one run on the same number of threads.

Cases: benzene in cc-pVDZ and def2-TZVP, and n-octane (26 atoms) in
def2-SVP. korvel and Psi4 run as scf_vs_psi4.py runs them (core guess,
exact integrals, Psi4 scf_type pk); NWChem runs with its default integral
handling, spherical functions, no symmetry, on MPI ranks. Prints the three
wall times (best of --repeat), korvel's time over the faster reference's,
and the energy differences.

Usage: scf_vs_references.py <korvel> [--threads 8] [--repeat 1] [--cases ...]
NWChem 7.0.2 is the Debian package's program `nwchem`, run through mpirun.
"""
import argparse
import math
import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scf_vs_psi4 import BOHR, CASES, korvel_run, psi4_run, run_timed  # noqa: E402


def octane():
    """n-octane, all-anti, C-C 1.53 and C-H 1.09 angstrom, tetrahedral
    angles, in bohr (26 atoms)."""
    cc, ch = 1.53, 1.09
    half = math.radians(109.4712206) / 2
    carbons = [(i * cc * math.sin(half), (i % 2) * cc * math.cos(half), 0.0) for i in range(8)]
    atoms = [("C",) + c for c in carbons]
    for i, (x, y, z) in enumerate(carbons):
        up = 1.0 if i % 2 else -1.0  # away from the neighbours
        # Two hydrogens in the plane normal to the chain, tilted off it.
        for side in (1.0, -1.0):
            atoms.append(("H", x, y + up * ch * math.cos(math.radians(54.75)),
                          side * ch * math.sin(math.radians(54.75))))
        if i in (0, 7):
            sign = -1.0 if i == 0 else 1.0
            atoms.append(("H", x + sign * ch * math.sin(half), y - up * ch * math.cos(half), 0.0))
    return [(s, x / BOHR, y / BOHR, z / BOHR) for s, x, y, z in atoms]


ALL = {
    "benzene-ccpvdz": CASES["benzene-ccpvdz"] + ("cc-pvdz",),
    "benzene-def2tzvp": CASES["benzene-def2tzvp"] + ("def2-tzvp",),
    "octane-def2svp": (octane(), "def2svp", "def2-svp", "def2-svp"),
}


def nwchem_run(atoms, basis, threads, work):
    path = os.path.join(work, "nwchem.nw")
    with open(path, "w") as f:
        f.write("start bench\nscratch_dir %s\npermanent_dir %s\nmemory total 2000 mb\n"
                "geometry units bohr noautoz noautosym nocenter\nsymmetry c1\n" % (work, work))
        for s, x, y, z in atoms:
            f.write("%s %.12f %.12f %.12f\n" % (s, x, y, z))
        f.write("end\nbasis spherical\n* library %s\nend\nscf\nrhf\nsinglet\nthresh 1e-5\n"
                "end\ntask scf energy\n" % basis)
    elapsed, p = run_timed(["mpirun", "--allow-run-as-root", "-np", str(threads), "nwchem", path],
                           work)
    energy = float(re.search(r"Total SCF energy =\s+(-?[0-9.]+)", p.stdout).group(1))
    return elapsed, energy


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvel")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--cases", default=",".join(ALL))
    args = ap.parse_args()
    korvel = os.path.realpath(args.korvel)
    print("%-18s %6s %10s %10s %10s %8s %12s %12s" % (
        "case", "atoms", "korvel s", "psi4 s", "nwchem s", "ratio", "dE psi4", "dE nwchem"))
    for name in args.cases.split(","):
        atoms, kbasis, pbasis, nbasis = ALL[name]
        with tempfile.TemporaryDirectory() as work:
            k = min(korvel_run(korvel, atoms, kbasis, args.threads, work, "sp")
                    for _ in range(args.repeat))
            p = min(psi4_run(atoms, pbasis, args.threads, work, "sp") for _ in range(args.repeat))
            n = min(nwchem_run(atoms, nbasis, args.threads, work) for _ in range(args.repeat))
        print("%-18s %6d %10.2f %10.2f %10.2f %8.2f %12.1e %12.1e" % (
            name, len(atoms), k[0], p[0], n[0], k[0] / min(p[0], n[0]), k[1] - p[1], k[1] - n[1]),
            flush=True)


if __name__ == "__main__":
    main()
