#!/usr/bin/env python3
"""Generates the basis-function kernels of the DFT grid code.

Usage: gto_kernels.py out.cpp

For every derivative group k (0 value, 1 gradient, 2 second derivatives) and
angular momentum l = 0 ... 5 it writes a general kernel (any point count) and
a four-point kernel (AVX2 and FMA, point count a multiple of 4), and the two
tables gto_kernel_table and gto_kernel_x4_table indexed k * 6 + l. A kernel
writes, for the 2l + 1 spherical functions of one contraction, the exact
derivatives of S(x, y, z) R0(r^2), where S is the real solid harmonic of the
row as the Cartesian-to-spherical table of tools/gen_cart2sph.py gives it (so
the grid functions are those of every integral matrix), and dR0/dx_a = R1 x_a,
dR1/dx_a = R2 x_a. Every polynomial is expanded and its constants folded here.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_cart2sph  # noqa: E402  (the engine's Cartesian-to-spherical table)


def spherical_rows(l):
    """Row polynomials {(lx, ly, lz): coefficient} of shell l, taken from the
    coefficient table that every integral of the engine uses."""
    row_block, row_ptr, cols, vals = TABLE
    order = gen_cart2sph.cart_order(l)
    rows = []
    for r in range(2 * l + 1):
        lo, hi = row_ptr[row_block[l] + r], row_ptr[row_block[l] + r + 1]
        rows.append({order[cols[i]]: vals[i] for i in range(lo, hi)})
    return rows


TABLE = gen_cart2sph.build()
LMAX = 5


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
