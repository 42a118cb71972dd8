#!/usr/bin/env python3
"""Generates the Rys quadrature tables.

    python3 tools/gen_rys_tables.py

writes integrals/two_electron/rys_tables.cpp (1 to 11 roots) and
integrals/cint/rys_high_table.cpp (12 and 13 roots, for the bundled integral
library). Needs python3-mpmath and takes a few minutes on 8 cores.

The n-point Rys rule of argument x is the Gauss rule in s = t^2 on [0, 1] for
the weight exp(-x t^2) dt, whose moments are the Boys functions
F_m(x) = int_0^1 t^(2m) exp(-x t^2) dt. For each n the range
0 <= x < 2 * nint is cut into nint intervals of width 2; on interval k every
node t_i^2(x) and weight w_i(x) is interpolated at the 12 zeros of T_12 in
u = x - 2k - 1 and stored as its Chebyshev coefficients c_11 ... c_0 (highest
degree first), outputs interleaved t_1^2, w_1, ..., t_n^2, w_n. From 2 * nint
on the rule is replaced by its large-x limit t_i^2 = r_i / x, w_i = W_i/sqrt(x)
with r_i the squared positive zeros of the Hermite polynomial H_2n and W_i
their Gauss-Hermite weights.

The exact rules are computed from the moments with Chebyshev's algorithm in
110-digit arithmetic, which leaves more than 50 correct digits after the
cancellation of the moment problem; the coefficients are rounded to the
nearest double.
"""
import multiprocessing
import os
import sys

import mpmath as mp

DEGREE = 11          # 12 coefficients per fitted function
NODES = DEGREE + 1
WIDTH = 2
CORE_ROOTS = range(1, 12)
CORE_INTERVALS = 32  # switch to the asymptotic form at x = 64
HIGH_ROOTS = (12, 13)
HIGH_INTERVALS = 56  # 12 and 13 roots: asymptotic form from x = 112 on
WORK_DPS = 110


def boys(count, x):
    """F_0(x) ... F_{count-1}(x): the top one from 1F1, the rest by downward
    recursion, which is stable."""
    x = mp.mpf(x)
    top = count - 1
    f = [None] * count
    f[top] = mp.hyp1f1(top + mp.mpf(1) / 2, top + mp.mpf(3) / 2, -x) / (2 * top + 1)
    ex = mp.exp(-x)
    for m in range(top - 1, -1, -1):
        f[m] = (2 * x * f[m + 1] + ex) / (2 * m + 1)
    return f


def gauss_from_recurrence(alpha, beta):
    """Golub-Welsch: nodes and weights from the recurrence coefficients."""
    n = len(alpha)
    with mp.workdps(60):
        jac = mp.zeros(n, n)
        for i in range(n):
            jac[i, i] = alpha[i]
            if i > 0:
                jac[i, i - 1] = jac[i - 1, i] = mp.sqrt(beta[i])
        e, q = mp.eigsy(jac)
        return sorted((e[i], beta[0] * q[0, i] ** 2) for i in range(n))


def rys_rule(n, x):
    """Exact n-point Rys rule at x: [(t^2, w)] with ascending nodes."""
    with mp.workdps(WORK_DPS):
        mu = boys(2 * n, x)
        alpha = [mp.mpf(0)] * n
        beta = [mp.mpf(0)] * n
        prev = [mp.mpf(0)] * (2 * n)
        cur = list(mu)
        alpha[0] = mu[1] / mu[0]
        beta[0] = mu[0]
        for k in range(1, n):
            nxt = [mp.mpf(0)] * (2 * n)
            for l in range(k, 2 * n - k):
                nxt[l] = cur[l + 1] - alpha[k - 1] * cur[l] - beta[k - 1] * prev[l]
            alpha[k] = nxt[k + 1] / nxt[k] - cur[k] / cur[k - 1]
            beta[k] = nxt[k] / cur[k - 1]
            prev, cur = cur, nxt
        return gauss_from_recurrence(alpha, beta)


def hermite_pairs(n):
    """(r_i, W_i) for the n positive zeros of H_2n, ascending."""
    with mp.workdps(WORK_DPS):
        m = 2 * n
        alpha = [mp.mpf(0)] * m
        beta = [mp.sqrt(mp.pi)] + [mp.mpf(i) / 2 for i in range(1, m)]
        rule = gauss_from_recurrence(alpha, beta)
        return [(y * y, w) for y, w in rule if y > 0]


def cheb_u(j):
    return mp.cos(mp.pi * (j + mp.mpf(1) / 2) / NODES)


def fit_interval(args):
    """Chebyshev coefficients c_0 .. c_11 of the 2n outputs on interval k."""
    n, k = args
    with mp.workdps(WORK_DPS):
        samples = [rys_rule(n, 2 * k + 1 + cheb_u(j)) for j in range(NODES)]
        coeffs = []
        for out in range(2 * n):
            root, which = divmod(out, 2)
            f = [samples[j][root][which] for j in range(NODES)]
            c = []
            for m in range(NODES):
                s = mp.fsum(f[j] * mp.cos(m * mp.pi * (j + mp.mpf(1) / 2) / NODES)
                            for j in range(NODES))
                c.append((2 if m else 1) * s / NODES)
            coeffs.append([float(v) for v in c])
        return n, k, coeffs


def clenshaw(c, u):
    """The run-time evaluation, in extended precision on the stored doubles."""
    b2 = mp.mpf(0)
    b1 = mp.mpf(c[DEGREE])
    for m in range(DEGREE - 1, 0, -1):
        b1, b2 = 2 * u * b1 - b2 + c[m], b1
    return u * b1 - b2 + c[0]


def check_interval(args):
    """Largest relative error of the fits at points between the nodes."""
    n, k, coeffs = args
    worst = mp.mpf(0)
    with mp.workdps(40):
        for i in range(7):
            u = mp.mpf(-1) + mp.mpf(2 * i + 1) / 7
            exact = rys_rule(n, 2 * k + 1 + u)
            for out in range(2 * n):
                root, which = divmod(out, 2)
                ref = exact[root][which]
                err = abs(clenshaw(coeffs[out], u) - ref) / abs(ref)
                worst = max(worst, err)
    return n, k, float(worst)


def asymptotic_error(n, x):
    exact = rys_rule(n, x)
    pairs = hermite_pairs(n)
    worst = mp.mpf(0)
    for (t2, w), (r, wh) in zip(exact, pairs):
        worst = max(worst, abs(r / x - t2) / t2, abs(wh / mp.sqrt(x) - w) / w)
    return float(worst)


def fmt(v):
    return repr(float(v))


def write_array(f, decl, values, per_line=4):
    f.write(decl + " = {\n")
    for i in range(0, len(values), per_line):
        f.write("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",\n")
    f.write("};\n")


def cheb_block_values(n, nint, fits):
    """Block for n roots: interval k, row r (c_{11-r}), column j."""
    vals = []
    for k in range(nint):
        coeffs = fits[(n, k)]
        for r in range(NODES):
            m = DEGREE - r
            for out in range(2 * n):
                vals.append(coeffs[out][m])
    return vals


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    jobs = [(n, k) for n in CORE_ROOTS for k in range(CORE_INTERVALS)]
    jobs += [(n, k) for n in HIGH_ROOTS for k in range(HIGH_INTERVALS)]
    jobs.sort(key=lambda job: -job[0])
    fits = {}
    with multiprocessing.Pool(int(os.environ.get("JOBS", "8"))) as pool:
        for n, k, coeffs in pool.imap_unordered(fit_interval, jobs):
            fits[(n, k)] = coeffs
        checks = pool.map(check_interval, [(n, k, fits[(n, k)]) for n, k in jobs])
    worst = {}
    for n, k, err in checks:
        if err > worst.get(n, (0, 0))[0]:
            worst[n] = (err, k)
    for n in sorted(worst):
        sys.stderr.write("n = %2d: largest relative fit error %.2e (interval %d)\n"
                         % (n, worst[n][0], worst[n][1]))
    for n in CORE_ROOTS:
        sys.stderr.write("n = %2d: asymptotic form at x = 64: %.1e\n"
                         % (n, asymptotic_error(n, 64)))
    for n in HIGH_ROOTS:
        sys.stderr.write("n = %2d: asymptotic form at x = %d: %.1e\n"
                         % (n, WIDTH * HIGH_INTERVALS,
                            asymptotic_error(n, WIDTH * HIGH_INTERVALS)))

    cheb = []
    for n in CORE_ROOTS:
        assert len(cheb) == 384 * n * (n - 1)
        cheb += cheb_block_values(n, CORE_INTERVALS, fits)
    asym = []
    for n in CORE_ROOTS:
        assert len(asym) == n * (n - 1)
        for r, w in hermite_pairs(n):
            asym += [r, w]
    assert len(cheb) == 50688 and len(asym) == 132

    header = ("// Generated by tools/gen_rys_tables.py; do not edit.\n"
              "// Regenerate with: python3 tools/gen_rys_tables.py\n")
    with open(os.path.join(root, "integrals/two_electron/rys_tables.cpp"), "w") as f:
        f.write(header)
        f.write('#include "integrals/two_electron/rys.h"\n\n')
        f.write("// Chebyshev fits of the Rys nodes and weights for 1 to 11 roots, x < 64.\n")
        write_array(f, "alignas(32) const double rys_cheb_coeffs[50688]", cheb)
        f.write("\n// (r, W) pairs of the large-x form for 1 to 11 roots, x >= 64.\n")
        write_array(f, "alignas(32) const double rys_asymptotic[132]", asym, per_line=2)

    high_cheb = []
    high_asym = []
    for n in HIGH_ROOTS:
        high_cheb += cheb_block_values(n, HIGH_INTERVALS, fits)
        for r, w in hermite_pairs(n):
            high_asym += [r, w]
    with open(os.path.join(root, "integrals/cint/rys_high_table.cpp"), "w") as f:
        f.write(header)
        f.write('#include "rys_high_table.h"\n\n')
        f.write("// Chebyshev fits of the Rys nodes and weights for 12 and 13 roots,\n"
                "// x < %d, in the layout of the 1-to-11-root table.\n" % (WIDTH * HIGH_INTERVALS))
        write_array(f, "alignas(32) const double rys_high_cheb_coeffs[%d]" % len(high_cheb),
                    high_cheb)
        f.write("\n// (r, W) pairs of the large-x form for 12 and 13 roots.\n")
        write_array(f, "alignas(32) const double rys_high_asymptotic[%d]" % len(high_asym),
                    high_asym, per_line=2)


if __name__ == "__main__":
    main()
