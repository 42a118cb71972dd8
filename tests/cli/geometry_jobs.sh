#!/bin/bash
# End-to-end checks of the geometry jobs: the bond listing against golden
# files, and alignment, initial velocities, dynamics, numerical derivatives
# and opt on the ljtest pair potential, checked for their properties.
# Usage: geometry_jobs.sh <korvel> <source_dir> [--update]
set -u
. "$2/tests/cli/lib/common.sh" "$@"
update=${3:-}
golden=$src/tests/cli/golden

. "$src/tests/cli/lib/golden.sh"

# Bonds in cell order (4 6 before 4 5), ranges, an isolated atom.
"$korvel" -jbond -J -P1 -M10 "$src/tests/fixtures/bond_fragments.inp" 2>"$tmp/bond.json" \
    | filter >"$tmp/bond.out"
echo "status $?" >>"$tmp/bond.out"
check bond.out "$tmp/bond.out"
check bond.json "$tmp/bond.json"

python3 - "$korvel" "$tmp" <<'PY' || failures=$((failures + 1))
import json, math, random, subprocess, sys

korvel, tmp = sys.argv[1], sys.argv[2]
bad = []

def fail(msg):
    bad.append(msg)
    print("FAIL:", msg)

def run(args, text):
    p = subprocess.run([korvel, "-P1", "-M100", "-Ubohr"] + args, input=text.encode(),
                       capture_output=True)
    if p.returncode != 0:
        fail("korvel %s: status %d: %s" % (" ".join(args), p.returncode, p.stderr.decode()))
    return p.stdout.decode(), [json.loads(l) for l in p.stderr.decode().splitlines() if l.startswith("{")]

def atoms_text(el, pos, mass=None, vel=None):
    lines = []
    for i, e in enumerate(el):
        line = "%s %.17g %.17g %.17g" % ((e,) + tuple(pos[i]))
        if mass:
            line += " m=%.17g" % mass[i]
        if vel:
            line += " v=%.17g %.17g %.17g" % tuple(vel[i])
        lines.append(line)
    return "\n".join(lines) + "\n"

def triples(flat):
    return [flat[3 * i:3 * i + 3] for i in range(len(flat) // 3)]

def moments(mass, pos, vel=None):
    mt = sum(mass)
    com = [sum(m * p[k] for m, p in zip(mass, pos)) / mt for k in range(3)]
    d = [[p[k] - com[k] for k in range(3)] for p in pos]
    I = [[0.0] * 3 for _ in range(3)]
    for m, x in zip(mass, d):
        r2 = sum(c * c for c in x)
        for a in range(3):
            for b in range(3):
                I[a][b] += m * ((r2 if a == b else 0.0) - x[a] * x[b])
    if vel is None:
        return com, I
    p = [sum(m * v[k] for m, v in zip(mass, vel)) for k in range(3)]
    L = [0.0] * 3
    for m, x, v in zip(mass, d, vel):
        L[0] += m * (x[1] * v[2] - x[2] * v[1])
        L[1] += m * (x[2] * v[0] - x[0] * v[2])
        L[2] += m * (x[0] * v[1] - x[1] * v[0])
    return com, I, p, L

# --- align: centre of mass at the origin, diagonal ascending inertia;
# a planar ring ends in the xy plane.
rng = random.Random(1)
el = ["C", "O", "N", "H", "H", "S"]
mass = [12.0, 16.0, 14.0, 1.0, 1.0, 32.0]
pos = [[rng.uniform(-3, 3) + 5 for _ in range(3)] for _ in el]
out, recs = run(["-jalign", "-J"], atoms_text(el, pos, mass))
new = triples(recs[-1]["pos"])
com, I = moments(mass, new)
scale = I[0][0] + I[1][1] + I[2][2]
if max(abs(c) for c in com) > 1e-10 or max(abs(I[0][1]), abs(I[0][2]), abs(I[1][2])) > 1e-10 * scale \
        or not (I[0][0] <= I[1][1] <= I[2][2]) or new[0][0] > 0 or new[0][1] > 0:
    fail("align: not the principal-axes frame: %s %s" % (com, I))
ring = []
for k in range(6):
    a = k * math.pi / 3
    u, v = 2.64 * math.cos(a), 2.64 * math.sin(a)
    ring.append([1 + 0.6 * u + 0.48 * v, 2 + 0.8 * u - 0.36 * v, 3 + 0.0 * u + 0.8 * v])
out, recs = run(["-jalign", "-J"], atoms_text(["C"] * 6, ring))
if max(abs(p[2]) for p in triples(recs[-1]["pos"])) > 1e-10:
    fail("align: planar ring not in the xy plane")

# --- vel: reproducible with -R, different with another seed, no momentum
# and no angular momentum, and (3N - 6) kT / 2 on average for 3000 atoms.
n = 3000
rng = random.Random(2)
big = [[rng.uniform(0, 60) for _ in range(3)] for _ in range(n)]
bmass = [rng.uniform(1, 127) for _ in range(n)]
text = atoms_text(["H"] * n, big, bmass)
runs = {}
for seed in ("7", "7", "8", "9"):
    out, recs = run(["-jvel", "-J", "-R" + seed, "-K500"], text)
    runs.setdefault(seed, []).append(recs[-1]["vel"])
if runs["7"][0] != runs["7"][1]:
    fail("vel: the same seed gave different velocities")
if runs["7"][0] == runs["8"][0]:
    fail("vel: different seeds gave the same velocities")
me = [m / 0.0005485799090649074 for m in bmass]
kt = 3.166811563e-6 * 500
ke = []
for seed in ("7", "8", "9"):
    vel = triples(runs[seed][0])
    com, I, p, L = moments(me, big, vel)
    ps = sum(m * math.sqrt(sum(c * c for c in v)) for m, v in zip(me, vel))
    if max(abs(c) for c in p) > 1e-10 * ps or max(abs(c) for c in L) > 1e-10 * ps * 60:
        fail("vel: momentum %s or angular momentum %s left" % (p, L))
    ke.append(sum(0.5 * m * sum(c * c for c in v) for m, v in zip(me, vel)))
ratio = sum(ke) / len(ke) / ((3 * n - 6) * kt / 2)
if abs(ratio - 1) > 0.05:
    fail("vel: mean kinetic energy is %.4f of (3N-6)kT/2" % ratio)

# --- nve on a Lennard-Jones cluster: the energy drift shrinks about
# fourfold when the step is halved; running back with negated velocities
# returns to the start; one kinetic energy line per step at -v.
cluster = [[0, 0, 0], [1.13, 0, 0], [0.55, 0.98, 0.05], [0.57, 0.33, 0.93],
           [-0.52, 0.96, 0.8], [1.6, 0.9, 0.9], [0.1, -0.9, 0.6]]
out, recs = run(["-jvel", "-J", "-R3", "-K20000"], atoms_text(["H"] * 7, cluster))
v0 = triples(recs[-1]["vel"])
start = atoms_text(["H"] * 7, cluster, None, v0)
spread = []
for dt, steps in (("0.02", 100), ("0.01", 200)):
    out, recs = run(["-mljtest", "-jnve", "-JJ", "-S" + dt, "-I%d" % steps], start)
    e = [r["etot"] for r in recs]
    if len(e) != steps + 1:
        fail("nve: %d JSON records for %d steps" % (len(e), steps))
    spread.append(max(e) - min(e))
if not (3.0 < spread[0] / spread[1] < 5.0):
    fail("nve: energy spread %.3e then %.3e, not about fourfold" % tuple(spread))
out, recs = run(["-mljtest", "-jnve", "-J", "-S0.02", "-I50", "-v"], start)
if out.count("kinetic energy of atoms: ") != 51:
    fail("nve: %d kinetic energy lines for 50 steps" % out.count("kinetic energy of atoms: "))
end = recs[-1]
back = atoms_text(["H"] * 7, triples(end["pos"]), None, [[-c for c in v] for v in triples(end["vel"])])
out, recs = run(["-mljtest", "-jnve", "-J", "-S0.02", "-I50"], back)
err = max(abs(a - b) for p, q in zip(triples(recs[-1]["pos"]), cluster) for a, b in zip(p, q))
if err > 1e-8:
    fail("nve: running back misses the start by %.2e bohr" % err)
out, recs = run(["-mljtest", "-jnve", "-S0.02", "-I2"], start)
if "kinetic energy" in out:
    fail("nve: kinetic energy printed at the default verbosity")

# --- ngr equals grad, nhs equals hs, coordinates restored exactly, and
# the numerical Hessian exactly symmetric.
spaced = [[0, 0, 0], [2.3, 0.1, 0], [1.0, 2.2, 0.3], [0.4, 0.9, 2.4]]
text = atoms_text(["He"] * 4, spaced)
_, g = run(["-mljtest", "-jgrad", "-J"], text)
out, ng = run(["-mljtest", "-jngr", "-J"], text)
if max(abs(a - b) for a, b in zip(g[-1]["grad"], ng[-1]["grad"])) > 1e-6:
    fail("ngr differs from grad")
if ng[-1]["pos"] != g[-1]["pos"] or ng[-1]["etot"] is not None:
    fail("ngr: coordinates not restored or energy set")
if out.count("numerical gradient: atom") != 12:
    fail("ngr: progress lines")
_, h = run(["-mljtest", "-jhs", "-J"], text)
_, nh = run(["-mljtest", "-jnhs", "-J"], text)
H, NH = h[-1]["hess"], nh[-1]["hess"]
if max(abs(a - b) for a, b in zip(H, NH)) > 1e-6:
    fail("nhs differs from hs")
m = 12
if any(NH[i * m + j] != NH[j * m + i] for i in range(m) for j in range(m)):
    fail("nhs: Hessian not exactly symmetric")
if nh[-1]["pos"] != h[-1]["pos"]:
    fail("nhs: coordinates not restored")

# --- opt on a distorted centred icosahedron reaches the LJ13 minimum.
lj13 = [[0.014383, 0.010050, -0.027774], [0.024255, -0.590557, -0.893267],
        [-0.581864, -0.910584, 0.023955], [-0.927029, 0.029968, -0.582227],
        [0.025513, -0.566461, 0.889547], [-0.548867, 0.879470, 0.025775],
        [0.879392, 0.012605, -0.549329], [-0.004968, 0.586603, -0.936933],
        [0.591210, -0.927234, -0.004470], [-0.910848, -0.020439, 0.591225],
        [-0.029269, 0.585641, 0.904832], [0.571530, 0.922240, -0.029154],
        [0.934706, -0.028056, 0.572003]]
out, recs = run(["-mljtest", "-jopt", "-J", "-I300"], atoms_text(["Ar"] * 13, lj13))
if "OPTIMIZATION CONVERGED" not in out or abs(recs[-1]["etot"] + 11.081700) > 2e-6:
    fail("opt: LJ13 ends at %s" % recs[-1]["etot"])
gmax = max(math.sqrt(sum(c * c for c in g)) for g in triples(recs[-1]["grad"]))
if gmax >= 1e-3:
    fail("opt: LJ13 gradient %.2e above sqrt(1e-6)" % gmax)

sys.exit(1 if bad else 0)
PY

[ "$failures" -eq 0 ]
