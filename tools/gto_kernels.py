#!/usr/bin/env python3
"""Generates the basis-function kernels of the DFT grid code.

Usage: gto_kernels.py out.cpp

For every derivative group k (0 value, 1 gradient, 2 second derivatives) and
angular momentum l = 0 ... 5 it writes a general kernel (any point count) and
a four-point kernel (AVX2 and FMA, point count a multiple of 4), and the two
tables gto_kernel_table and gto_kernel_x4_table indexed k * 6 + l. A kernel
writes, for the 2l + 1 spherical functions of one contraction, the exact
derivatives of S(x, y, z) R0(r^2), where S is the real solid harmonic of the
row and dR0/dx_a = R1 x_a, dR1/dx_a = R2 x_a. Every polynomial is expanded and
its constants folded here.
"""
import math
import sys
from fractions import Fraction

LMAX = 5


def cart_order(l):
    """Cartesian components (lx, ly, lz): ly + lz ascending, ly descending."""
    out = []
    for s in range(l + 1):
        for ly in range(s, -1, -1):
            out.append((l - s, ly, s - ly))
    return out


def solid_harmonic(l, m):
    """Real solid harmonic r^l Z_lm, normalised on the unit sphere, without the
    Condon-Shortley phase (cos(m phi) for m > 0, sin(|m| phi) for m < 0), as
    {(lx, ly, lz): coefficient}."""
    am = abs(m)
    # Exact rational expansion: sum over t, u, v of C x^.. y^.. z^..; the
    # normalisation is sqrt(norm2) with norm2 rational.
    poly = {}
    vm2 = 0 if m >= 0 else 1  # twice v_m
    for t in range((l - am) // 2 + 1):
        for u in range(t + 1):
            # 2v runs over vm2, vm2 + 2, ... up to am (2v <= am).
            for v2 in range(vm2, am + 1, 2):
                sign = -1 if ((t + (v2 - vm2) // 2) % 2) else 1
                c = (Fraction(sign) * Fraction(1, 4 ** t) * math.comb(l, t) *
                     math.comb(l - t, am + t) * math.comb(t, u) * math.comb(am, v2))
                key = (2 * t + am - 2 * u - v2, 2 * u + v2, l - 2 * t - am)
                poly[key] = poly.get(key, 0) + c
    # Normalisation of the expansion above, times sqrt((2l + 1) / (4 pi)).
    norm2 = Fraction(2 * math.factorial(l + am) * math.factorial(l - am),
                     (2 if m == 0 else 1) * (2 ** am * math.factorial(l)) ** 2)
    norm2 *= Fraction(2 * l + 1, 4)
    scale = math.sqrt(norm2) / math.sqrt(math.pi)
    return {k: float(v) * scale for k, v in poly.items() if v != 0}


def spherical_rows(l):
    if l == 0:
        return [{(0, 0, 0): 0.28209479177387814}]
    if l == 1:
        c = 0.4886025119029199
        return [{(1, 0, 0): c}, {(0, 1, 0): c}, {(0, 0, 1): c}]
    return [solid_harmonic(l, m) for m in range(-l, l + 1)]


def check_table():
    """The values that every integral of the engine uses (decimal literals)."""
    expect = [
        (2, 0, (1, 1, 0), 1.0925484305920792), (2, 2, (2, 0, 0), -0.31539156525252),
        (2, 2, (0, 0, 2), 0.63078313050504), (2, 4, (2, 0, 0), 0.5462742152960396),
        (3, 0, (2, 1, 0), 1.7701307697799304), (3, 0, (0, 3, 0), -0.5900435899266435),
        (3, 3, (2, 0, 1), -1.1195289977703462), (3, 3, (0, 0, 3), 0.7463526651802308),
        (5, 10, (5, 0, 0), 0.6563820568401701), (5, 10, (3, 2, 0), -6.563820568401701),
        (5, 10, (1, 4, 0), 3.2819102842008507)]
    for l, row, mono, value in expect:
        got = spherical_rows(l)[row].get(mono, 0.0)
        if abs(got - value) > 2e-13 * abs(value):
            raise SystemExit("gto_kernels.py: l=%d row %d %s: %r, expected %r" %
                             (l, row, mono, got, value))
    counts = [sum(len(r) for r in spherical_rows(l)) for l in range(LMAX + 1)]
    if counts != [1, 3, 8, 16, 28, 46]:
        raise SystemExit("gto_kernels.py: non-zero counts %s" % counts)


# Polynomials are dicts {(i, j, k): coefficient}.
def deriv(p, a):
    out = {}
    for mono, c in p.items():
        if mono[a] > 0:
            m = list(mono)
            m[a] -= 1
            out[tuple(m)] = out.get(tuple(m), 0.0) + c * mono[a]
    return out


def times_coord(p, a):
    out = {}
    for mono, c in p.items():
        m = list(mono)
        m[a] += 1
        out[tuple(m)] = out.get(tuple(m), 0.0) + c
    return out


def add(*ps):
    out = {}
    for p in ps:
        for mono, c in p.items():
            out[mono] = out.get(mono, 0.0) + c
    return {k: v for k, v in out.items() if v != 0.0}


def outputs(k, l):
    """(component, row, P0, P1, P2) with value = P0 R0 + P1 R1 + P2 R2."""
    res = []
    for m, s in enumerate(spherical_rows(l)):
        if k == 0:
            res.append((0, m, s, {}, {}))
        elif k == 1:
            for a in range(3):
                res.append((a, m, deriv(s, a), times_coord(s, a), {}))
        else:
            comp = 0
            for a in range(3):
                for b in range(a, 3):
                    p0 = deriv(deriv(s, a), b)
                    p1 = add(times_coord(deriv(s, a), b), times_coord(deriv(s, b), a),
                             s if a == b else {})
                    p2 = times_coord(times_coord(s, a), b)
                    res.append((comp, m, p0, p1, p2))
                    comp += 1
    return res


def mono_name(m):
    return "m%d%d%d" % m


def emit_kernel(k, l):
    outs = outputs(k, l)
    monos = set()
    for _, _, p0, p1, p2 in outs:
        for p in (p0, p1, p2):
            monos.update(p.keys())
    # Every monomial is built from one of lower degree times x, y or z.
    need = set()
    for mono in monos:
        cur = mono
        while sum(cur) > 1:
            need.add(cur)
            a = 0 if cur[0] > 0 else (1 if cur[1] > 0 else 2)
            cur = tuple(c - (1 if i == a else 0) for i, c in enumerate(cur))
    lines = []
    for mono in sorted(need, key=lambda t: (sum(t), t)):
        a = 0 if mono[0] > 0 else (1 if mono[1] > 0 else 2)
        lower = tuple(c - (1 if i == a else 0) for i, c in enumerate(mono))
        lower_name = "xyz"[[i for i, c in enumerate(lower) if c][0]] if sum(lower) == 1 \
            else mono_name(lower)
        lines.append("      const V %s = O::mul(%s, %s);" % (mono_name(mono), lower_name, "xyz"[a]))

    def ref(mono):
        if sum(mono) == 0:
            return None
        if sum(mono) == 1:
            return "xyz"[mono.index(1)]
        return mono_name(mono)

    def poly(p):
        terms = sorted(p.items(), key=lambda kv: (sum(kv[0]), kv[0]))
        expr = None
        for mono, c in terms:
            r = ref(mono)
            cst = "O::splat(%r)" % c
            if expr is None:
                expr = "O::mul(%s, %s)" % (cst, r) if r else cst
            else:
                expr = "O::madd(%s, %s, %s)" % (cst, r, expr) if r else \
                    "O::add(%s, %s)" % (cst, expr)
        return expr

    for comp, m, p0, p1, p2 in outs:
        expr = None
        for p, rad in ((p0, "r0"), (p1, "r1"), (p2, "r2")):
            if not p:
                continue
            e = poly(p)
            expr = "O::mul(%s, %s)" % (e, rad) if expr is None else \
                "O::madd(%s, %s, %s)" % (e, rad, expr)
        if expr is None:
            expr = "O::splat(0.0)"
        lines.append("      O::store(o + %d * stride + %d * n + p, %s);" % (comp, m, expr))
    body = "\n".join(lines)
    used = [v for v in ("x", "y", "z", "r0", "r1", "r2") if v in body]
    loads = []
    src = {"x": "gx", "y": "gy", "z": "gz", "r0": "R0", "r1": "R1", "r2": "R2"}
    for v in used:
        loads.append("      const V %s = O::load(%s + p);" % (v, src[v]))
    return """template <class O>
void gto_k%d_l%d(int nao, int np, int first, const double* radial, const double* geometry,
               double* out) {
  using V = typename O::V;
  const std::size_t n = (std::size_t)np, stride = (std::size_t)nao * n;
  [[maybe_unused]] const double *R0 = radial, *R1 = radial + n, *R2 = radial + 2 * n;
  [[maybe_unused]] const double *gx = geometry, *gy = geometry + n, *gz = geometry + 2 * n;
  double* o = out + (std::size_t)first * n;
  for (std::size_t p = 0; p + O::width <= n; p += O::width) {
%s
%s
  }
}
""" % (k, l, "\n".join(loads), body)


PRELUDE = """// Generated by tools/gto_kernels.py; do not edit.
#include <immintrin.h>

#include <cstddef>

#include "dft/gto_eval.h"

namespace {

// Point-by-point arithmetic of the general kernels.
struct scalar_ops {
  using V = double;
  static constexpr std::size_t width = 1;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V splat(double c) { return c; }
  static V add(V a, V b) { return a + b; }
  static V mul(V a, V b) { return a * b; }
  static V madd(V a, V b, V c) { return a * b + c; }
};

// Four points per step in one AVX register, with fused multiply-adds.
struct avx_ops {
  using V = __m256d;
  static constexpr std::size_t width = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V splat(double c) { return _mm256_set1_pd(c); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V madd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
};

"""


def main():
    check_table()
    parts = [PRELUDE]
    for k in range(3):
        for l in range(LMAX + 1):
            parts.append(emit_kernel(k, l))
    parts.append("}  // namespace\n")
    for name, ops in (("gto_kernel_table", "scalar_ops"), ("gto_kernel_x4_table", "avx_ops")):
        entries = ",\n    ".join("gto_k%d_l%d<%s>" % (k, l, ops)
                                for k in range(3) for l in range(LMAX + 1))
        parts.append("const gto_kernel %s[18] = {\n    %s};\n" % (name, entries))
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(parts))


main()
