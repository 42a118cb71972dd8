#!/usr/bin/env python3
"""Electron-repulsion integrals of one shell quartet in 50-digit arithmetic.

    python3 tools/eri_reference_mp.py QUARTET.json...
    python3 tools/eri_reference_mp.py --fixture tests/fixtures/eri_tight_pairs.txt

QUARTET.json holds {"deriv": false, "shells": [four shells]}, each shell
{"l": l, "centre": [x, y, z], "exps": [...], "coefs": [[...], ...]} with the
coefficients contraction-major as the engine stores them (radial norm
included). Prints the spherical block in the quartet driver's order (ncomp
blocks, functions contraction-major per shell, shell D fastest), one value a
line; with "deriv" the x, y and z blocks of (nabla a b|cd), the derivative
taken on the function of A. When the file also holds blocks of the same
order under "driver", "in_order" or "libcint" (as tools/measure_tight_pairs
--dump writes them), prints instead their largest difference from the
reference relative to the block's largest value.

--fixture writes the reference blocks of the quartets in FIXTURE_CASES (tight
shells of high l on the second centre of a pair, beside diffuse shells) for
the quartet driver's test: per case a line "case NAME DERIV TOLERANCE", four
shell lines "l x y z nprim exponents... coefficients..." (one contraction,
each primitive at unit radial norm), a line "values N" and N values. The
tolerance, relative to the block's largest value, is 1e-10 except where a
double-precision Rys evaluation in either pair order (and libcint's) cannot
do better.

McMurchie-Davidson over Hermite Gaussians: the Hermite expansion of each
pair product, the Hermite integrals R_tuv from the Boys function, and the
rows of the engine's Cartesian-to-spherical table (tools/gen_cart2sph.py)
taken as exact numbers. Every step runs at 50 digits, so the values serve as
the reference where a double-precision recurrence cancels.
"""
import json
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_cart2sph  # noqa: E402

mp.mp.dps = 50


def hermite_e(la, lb, a, b, xab):
    """E[i][j][t] of one axis for x^i (about A) times x^j (about B)."""
    p = a + b
    xpa, xpb = -b * xab / p, a * xab / p
    E = {(0, 0, 0): mp.exp(-a * b / p * xab * xab)}

    def get(i, j, t):
        return E.get((i, j, t), mp.mpf(0)) if 0 <= t <= i + j else mp.mpf(0)

    for i in range(la):
        for t in range(i + 2):
            E[(i + 1, 0, t)] = get(i, 0, t - 1) / (2 * p) + xpa * get(i, 0, t) + (t + 1) * get(i, 0, t + 1)
    for i in range(la + 1):
        for j in range(lb):
            for t in range(i + j + 2):
                E[(i, j + 1, t)] = get(i, j, t - 1) / (2 * p) + xpb * get(i, j, t) + (t + 1) * get(i, j, t + 1)
    return get


def boys(n, T):
    if T == 0:
        return mp.mpf(1) / (2 * n + 1)
    return mp.gammainc(n + mp.mpf(1) / 2, 0, T) / (2 * T ** (n + mp.mpf(1) / 2))


def hermite_r(L, rho, X, Y, Z):
    T = rho * (X * X + Y * Y + Z * Z)
    R = {}
    for n in range(L + 1):
        R[(n, 0, 0, 0)] = (-2 * rho) ** n * boys(n, T)
    for s in range(1, L + 1):
        for n in range(L + 1 - s):
            for t in range(s + 1):
                for u in range(s + 1 - t):
                    w = s - t - u
                    if t > 0:
                        v = (t - 1) * R.get((n + 1, t - 2, u, w), 0) + X * R[(n + 1, t - 1, u, w)]
                    elif u > 0:
                        v = (u - 1) * R.get((n + 1, t, u - 2, w), 0) + Y * R[(n + 1, t, u - 1, w)]
                    else:
                        v = (w - 1) * R.get((n + 1, t, u, w - 2), 0) + Z * R[(n + 1, t, u, w - 1)]
                    R[(n, t, u, w)] = v
    return lambda t, u, w: R[(0, t, u, w)]


def sph_rows():
    row_block, row_ptr, cols, vals = gen_cart2sph.build()
    rows = {}
    for l in range(gen_cart2sph.LMAX + 1):
        nc = (l + 1) * (l + 2) // 2
        rl = []
        for m in range(2 * l + 1):
            r = [mp.mpf(0)] * nc
            k0, k1 = row_ptr[row_block[l] + m], row_ptr[row_block[l] + m + 1]
            for k in range(k0, k1):
                r[cols[k]] = mp.mpf(vals[k])
            rl.append(r)
        rows[l] = rl
    return rows


def quartet(shells, deriv):
    ls = [s["l"] for s in shells]
    comps = [gen_cart2sph.cart_order(l) for l in ls]
    la_up = ls[0] + (1 if deriv else 0)
    ncomp = 3 if deriv else 1
    cen = [[mp.mpf(x) for x in s["centre"]] for s in shells]
    ncart = [len(c) for c in comps]
    nk = [len(s["coefs"]) for s in shells]
    # Contracted Cartesian blocks [comp][k0 k1 k2 k3][a b c d].
    acc = {}
    for i0, a in enumerate(shells[0]["exps"]):
        for i1, b in enumerate(shells[1]["exps"]):
            for i2, c in enumerate(shells[2]["exps"]):
                for i3, d in enumerate(shells[3]["exps"]):
                    a_, b_, c_, d_ = (mp.mpf(x) for x in (a, b, c, d))
                    p, q = a_ + b_, c_ + d_
                    rho = p * q / (p + q)
                    P = [(a_ * cen[0][k] + b_ * cen[1][k]) / p for k in range(3)]
                    Q = [(c_ * cen[2][k] + d_ * cen[3][k]) / q for k in range(3)]
                    Eab = [hermite_e(la_up, ls[1], a_, b_, cen[0][k] - cen[1][k]) for k in range(3)]
                    Ecd = [hermite_e(ls[2], ls[3], c_, d_, cen[2][k] - cen[3][k]) for k in range(3)]
                    L = la_up + ls[1] + ls[2] + ls[3]
                    R = hermite_r(L, rho, P[0] - Q[0], P[1] - Q[1], P[2] - Q[2])
                    pref = 2 * mp.pi ** mp.mpf(2.5) / (p * q * mp.sqrt(p + q))
                    cache = {}

                    def value(A, B, C, D):
                        key = (A, B, C, D)
                        if key in cache:
                            return cache[key]
                        # Per axis, G[T] = sum over t + t' = T of E_t E'_t' (-1)^t'.
                        G = []
                        for k in range(3):
                            g = [mp.mpf(0)] * (A[k] + B[k] + C[k] + D[k] + 1)
                            for t in range(A[k] + B[k] + 1):
                                e1 = Eab[k](A[k], B[k], t)
                                for t2 in range(C[k] + D[k] + 1):
                                    e2 = Ecd[k](C[k], D[k], t2)
                                    g[t + t2] += e1 * e2 * (-1 if t2 % 2 else 1)
                            G.append(g)
                        s = mp.mpf(0)
                        for T, gx in enumerate(G[0]):
                            for U, gy in enumerate(G[1]):
                                for V, gz in enumerate(G[2]):
                                    s += gx * gy * gz * R(T, U, V)
                        cache[key] = pref * s
                        return cache[key]

                    coef = [[mp.mpf(shells[x]["coefs"][k][i]) for k in range(nk[x])]
                            for x, i in enumerate((i0, i1, i2, i3))]
                    for comp in range(ncomp):
                        for ia, A in enumerate(comps[0]):
                            for ib, B in enumerate(comps[1]):
                                for ic, C in enumerate(comps[2]):
                                    for id_, D in enumerate(comps[3]):
                                        if not deriv:
                                            v = value(A, B, C, D)
                                        else:
                                            up = list(A)
                                            up[comp] += 1
                                            v = -2 * a_ * value(tuple(up), B, C, D)
                                            if A[comp] > 0:
                                                dn = list(A)
                                                dn[comp] -= 1
                                                v += A[comp] * value(tuple(dn), B, C, D)
                                        for k0 in range(nk[0]):
                                            for k1 in range(nk[1]):
                                                for k2 in range(nk[2]):
                                                    for k3 in range(nk[3]):
                                                        cf = coef[0][k0] * coef[1][k1] * coef[2][k2] * coef[3][k3]
                                                        key = (comp, k0, k1, k2, k3, ia, ib, ic, id_)
                                                        acc[key] = acc.get(key, 0) + cf * v
    rows = sph_rows()
    ns = [2 * l + 1 for l in ls]
    out = []
    for comp in range(ncomp):
        for k0 in range(nk[0]):
            for ma in range(ns[0]):
                for k1 in range(nk[1]):
                    for mb in range(ns[1]):
                        for k2 in range(nk[2]):
                            for mc in range(ns[2]):
                                for k3 in range(nk[3]):
                                    for md in range(ns[3]):
                                        s = mp.mpf(0)
                                        for ia in range(ncart[0]):
                                            ra = rows[ls[0]][ma][ia]
                                            if ra == 0:
                                                continue
                                            for ib in range(ncart[1]):
                                                rb = rows[ls[1]][mb][ib]
                                                if rb == 0:
                                                    continue
                                                for ic in range(ncart[2]):
                                                    rc = rows[ls[2]][mc][ic]
                                                    if rc == 0:
                                                        continue
                                                    for id_ in range(ncart[3]):
                                                        rd = rows[ls[3]][md][id_]
                                                        if rd == 0:
                                                            continue
                                                        s += ra * rb * rc * rd * acc[(comp, k0, k1, k2, k3, ia, ib, ic, id_)]
                                        out.append(s)
    return out


CENTRES = [[0.1, -0.2, 0.3], [1.2, 0.4, -0.5], [-0.7, 1.1, 0.6], [-0.2, 0.5, 1.0]]

# name, derivative kind, tolerance, (l, exponents) of A, B, C, D.
FIXTURE_CASES = [
    ("ss_ph", False, 1e-7, [(0, [0.8]), (0, [0.45]), (1, [0.3]), (5, [2890.0])]),
    ("sg_sf", False, 1e-8, [(0, [0.2]), (4, [320.0]), (0, [0.15]), (3, [240.0])]),
    ("nabla_ds_sg", True, 1e-10, [(2, [0.9]), (0, [0.5]), (0, [0.04]), (4, [500.0])]),
    ("ss_df", False, 1e-10, [(0, [0.5]), (0, [0.3]), (2, [0.019]), (3, [6543.7])]),
    ("fp_dd", False, 1e-10, [(3, [0.04]), (1, [3000.0, 0.2]), (2, [0.06]), (2, [4000.0])]),
    ("nabla_ps_df", True, 1e-10, [(1, [0.7]), (0, [0.3]), (2, [0.05, 0.6]), (3, [800.0, 2.0])]),
    ("nabla_pf_ss", True, 1e-10, [(1, [0.05]), (3, [700.0]), (0, [0.6]), (0, [0.9])]),
    ("nabla_sd_pd", True, 1e-10, [(0, [0.03]), (2, [2000.0, 1.5]), (1, [0.08]), (2, [900.0])]),
]


def radial_norm(l, a):
    dfact = 1
    for k in range(2 * l + 1, 1, -2):
        dfact *= k
    return float(mp.sqrt(mp.mpf(2) ** (l + 2) * (2 * mp.mpf(a)) ** (l + mp.mpf(1.5)) / (dfact * mp.sqrt(mp.pi))))


def write_fixture(path):
    with open(path, "w") as f:
        for name, deriv, tol, specs in FIXTURE_CASES:
            shells = [{"l": l, "centre": c, "exps": e, "coefs": [[radial_norm(l, x) for x in e]]}
                      for (l, e), c in zip(specs, CENTRES)]
            f.write("case %s %d %.0e\n" % (name, int(deriv), tol))
            for sh in shells:
                f.write(" ".join([str(sh["l"])] + [repr(x) for x in sh["centre"]] + [str(len(sh["exps"]))] +
                                 [repr(x) for x in sh["exps"]] + [repr(x) for x in sh["coefs"][0]]) + "\n")
            ref = quartet(shells, deriv)
            f.write("values %d\n" % len(ref))
            for v in ref:
                f.write(mp.nstr(v, 20) + "\n")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--fixture" and len(sys.argv) == 3:
        write_fixture(sys.argv[2])
        return
    for path in sys.argv[1:]:
        with open(path) as f:
            spec = json.load(f)
        ref = quartet(spec["shells"], bool(spec.get("deriv", False)))
        others = [k for k in ("driver", "in_order", "libcint") if k in spec]
        if not others:
            for v in ref:
                print(mp.nstr(v, 20))
            continue
        big = max(abs(v) for v in ref)
        errs = []
        for k in others:
            got = spec[k]
            assert len(got) == len(ref), (path, k)
            errs.append("%s %.2e" % (k, max(abs(mp.mpf(g) - r) for g, r in zip(got, ref)) / big))
        print("%s: %s" % (spec.get("label", path), ", ".join(errs)))


if __name__ == "__main__":
    main()
