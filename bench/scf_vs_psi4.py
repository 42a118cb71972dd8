#!/usr/bin/env python3
"""Wall time of korvel's Hartree-Fock single point (or energy and analytic
gradient, --job grad, or analytic Hessian, --job hs) against Psi4's.

Runs both programs on the same geometries (bohr), spherical basis sets,
exact integrals (Psi4 scf_type pk), core-Hamiltonian guess, energy
convergence 1e-10 and orbital-gradient convergence 1e-5, on the same number
of threads, and prints both wall times (whole process, best of --repeat
runs), their ratio, both peak resident sizes and the energy difference;
with --job grad also the largest difference of the gradient components,
with --job hs that of the Hessian elements (Psi4's hessian('scf'), RHF).

With --method (a functional, e.g. b3lyp or pbe) both programs run Kohn-Sham
DFT: korvel on grid level --grid, Psi4 on the (radial, spherical) grid of
PSI4_GRIDS that comes closest to it in point count; the point counts of both
are printed. B3LYP is libxc's hyb_gga_xc_b3lyp in both programs.

Usage: scf_vs_psi4.py <korvel> [--threads 8] [--repeat 3] [--cases water,...]
                      [--job sp|grad|hs] [--method b3lyp --grid 2]
Psi4 1.3.2 is the Debian package's program `psi4` (apt-get install psi4).
"""
import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time

BOHR = 0.529177210903  # angstrom per bohr, korvel's value, used for both programs

WATER = [("O", 0.0, -0.143225816552, 0.0),
         ("H", 1.638036840407, 1.136548822547, 0.0),
         ("H", -1.638036840407, 1.136548822547, 0.0)]


def benzene():
    """Planar benzene, C-C 1.39 and C-H 1.09 angstrom, in bohr (12 atoms)."""
    atoms = []
    for k in range(6):
        a = math.pi / 3 * k
        atoms.append(("C", 1.39 / BOHR * math.cos(a), 1.39 / BOHR * math.sin(a), 0.0))
    for k in range(6):
        a = math.pi / 3 * k
        atoms.append(("H", 2.48 / BOHR * math.cos(a), 2.48 / BOHR * math.sin(a), 0.0))
    return atoms


CASES = {
    "water-ccpvdz": (WATER, "ccpvdz", "cc-pvdz"),
    "benzene-ccpvdz": (benzene(), "ccpvdz", "cc-pvdz"),
    "benzene-def2tzvp": (benzene(), "def2tzvp", "def2-tzvp"),
}


class Finished:
    """Output of a finished program and its peak resident size in MB."""

    def __init__(self, stdout, stderr, peak_mb):
        self.stdout, self.stderr, self.peak_mb = stdout, stderr, peak_mb


def run_timed(cmd, cwd):
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        start = time.monotonic()
        child = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.monotonic() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        p = Finished(out.read(), err.read(), usage.ru_maxrss / 1024.0)
    if child.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(cmd), p.stdout[-2000:], p.stderr[-2000:]))
    return elapsed, p


# Psi4 (radial, spherical) points per atom closest to korvel's levels for C and H.
PSI4_GRIDS = {0: (50, 110), 1: (60, 194), 2: (75, 434), 3: (99, 590), 4: (150, 974)}


def korvel_run(korvel, atoms, basis, threads, work, job, method="hf", grid=1):
    path = os.path.join(work, "korvel.inp")
    with open(path, "w") as f:
        for s, x, y, z in atoms:
            f.write("%s %.12f %.12f %.12f\n" % (s, x, y, z))
    cmd = [korvel, "-Ubohr", "-b" + basis, "-ghcore", "-t10", "-P%d" % threads, "-j" + job,
           "-m" + method, "-G%d" % grid, "-J", path]
    elapsed, p = run_timed(cmd, work)
    points = re.search(r'"ngrid":([0-9]+)', p.stderr)
    energy = float(re.search(r'"etot":(-?[0-9.]+)', p.stderr).group(1))
    key = "hess" if job == "hs" else "grad"
    deriv = [float(x) for x in re.search(r'"%s":\[([^]]*)\]' % key, p.stderr).group(1).split(",")
             if x]
    return elapsed, energy, deriv, int(points.group(1)) if points else 0, p.peak_mb


def psi4_run(atoms, basis, threads, work, job, method="hf", grid=1):
    name = "scf" if method == "hf" else method
    dft = "" if method == "hf" else ("dft_radial_points %d\ndft_spherical_points %d\n"
                                     % PSI4_GRIDS[grid])
    path = os.path.join(work, "psi4.in")
    with open(path, "w") as f:
        f.write("memory 8 gb\nmolecule {\nunits bohr\nno_reorient\nno_com\nsymmetry c1\n")
        for s, x, y, z in atoms:
            f.write("%s %.12f %.12f %.12f\n" % (s, x, y, z))
        f.write("}\nset {\nbasis %s\npuream true\nscf_type pk\nguess core\n"
                "e_convergence 1e-10\nd_convergence 1e-5\nints_tolerance 1e-14\n%s}\n"
                "%s\n" % (basis, dft, "energy('%s')" % name if job == "sp" else
                           "g = %s('%s')\nfor v in g.np.flatten():\n"
                           "    psi4.core.print_out('DERIV %%.12f\\n' %% v)"
                           % ("hessian" if job == "hs" else "gradient", name)))
    out = os.path.join(work, "psi4.out")
    elapsed, p = run_timed(["psi4", "-n", str(threads), path, out], work)
    with open(out) as f:
        text = f.read()
    energy = float(re.search(r"Total Energy =\s+(-?[0-9.]+)", text).group(1))
    deriv = [float(x) for x in re.findall(r"^DERIV (\S+)$", text, re.M)]
    points = re.search(r"Total Points\s*=\s*([0-9]+)", text)
    return elapsed, energy, deriv, int(points.group(1)) if points else 0, p.peak_mb


def add_common_arguments(ap, cases):
    """The korvel program, threads, repeats and the cases (all by default)."""
    ap.add_argument("korvel")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cases", default=",".join(cases))


def main():
    ap = argparse.ArgumentParser()
    add_common_arguments(ap, CASES)
    ap.add_argument("--job", choices=["sp", "grad", "hs"], default="sp")
    ap.add_argument("--method", default="hf")
    ap.add_argument("--grid", type=int, default=2, choices=sorted(PSI4_GRIDS))
    args = ap.parse_args()
    korvel = os.path.realpath(args.korvel)
    print("%-18s %10s %10s %7s %8s %8s %10s %12s %9s %9s" % (
        "case", "korvel s", "psi4 s", "ratio", "k MB", "p MB", "dE Eh",
        "dhess Eh/a0^2" if args.job == "hs" else "dgrad Eh/a0", "k points", "p points"))
    for name in args.cases.split(","):
        atoms, kbasis, pbasis = CASES[name]
        with tempfile.TemporaryDirectory() as work:
            k = min(korvel_run(korvel, atoms, kbasis, args.threads, work, args.job,
                               args.method, args.grid) for _ in range(args.repeat))
            p = min(psi4_run(atoms, pbasis, args.threads, work, args.job, args.method,
                             args.grid) for _ in range(args.repeat))
        dg = max((abs(a - b) for a, b in zip(k[2], p[2])), default=float("nan"))
        print("%-18s %10.2f %10.2f %7.2f %8.0f %8.0f %10.1e %12.1e %9d %9d" % (
            name, k[0], p[0], k[0] / p[0], k[4], p[4], k[1] - p[1], dg, k[3], p[3]), flush=True)


if __name__ == "__main__":
    main()
