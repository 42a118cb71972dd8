#!/usr/bin/env python3
"""Generates the straight-line electron-repulsion kernels and their tables.

usage: gen_eri_kernels.py MEMBERS CART2SPH_SOURCE OUTDIR
       gen_eri_kernels.py --list MEMBERS

MEMBERS          the membership table (tools/eri_kernel_members.txt), which
                 must list the complete kernel set; or --none for empty
                 tables (a build without kernels)
CART2SPH_SOURCE  the generated source that holds the solid-harmonic
                 coefficients the engine compiles (cart2sph_table.cpp in the
                 build tree); the kernels fold exactly those literals
OUTDIR           receives one source file per kernel, eri_kernel_tables.cpp
                 and eri_kernel_list.txt (the generated kernel names)

Every kernel evaluates the Rys-quadrature recurrences of one quartet of shell
angular momenta (la lb|lc ld) for one primitive each of shells A, B and C and
every primitive of shell D. The roots of one primitive are processed side by
side in the lanes of a vector (GCC vector extensions: two lanes in 128 bits,
three or four in 256 bits, five as four and one). Everything that depends on
A and B alone is computed once per call. The one-dimensional tables live in
local arrays so that the compiler keeps its register allocation small. The
Cartesian products of each quadruple of Cartesian components are summed over
their root lanes, four quadruples at a time, into one double each; each
output then sums its folded constants times those sums. A first-derivative
kernel forms its derivative tables once and runs one product helper and one
fold helper for each of its three components.
"""
import os
import re
import sys

LETTERS = "spdfgh"


# --------------------------------------------------------------------------
# Angular data

def cart_list(l):
    """Cartesian components (lx, ly, lz) in the engine's order."""
    out = []
    for lx in range(l, -1, -1):
        for ly in range(l - lx, -1, -1):
            out.append((lx, ly, l - lx - ly))
    return out


def load_cart2sph(path):
    """Reads the compressed-row coefficient table that the engine compiles.

    Returns rows[l] = list of rows, each a list of (cartesian index, value),
    with the values as the exact double literals of that source.
    """
    with open(path) as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    m = re.search(r"cart2sph_table\s+cart2sph_coeffs\s*=\s*\{", text)
    if not m:
        raise SystemExit(f"gen_eri_kernels: cart2sph_coeffs not found in {path}")
    groups = re.findall(r"\{([^{}]*)\}", text[m.end():])[:4]
    if len(groups) != 4:
        raise SystemExit(f"gen_eri_kernels: cart2sph_coeffs incomplete in {path}")
    fields = [[t.strip() for t in g.split(",") if t.strip()] for g in groups]
    block = [int(v) for v in fields[0]]
    ptr = [int(v) for v in fields[1]]
    col = [int(v) for v in fields[2]]
    val = [float(v) for v in fields[3]]
    if len(block) != 6 or len(ptr) != 42 or len(col) != 102 or len(val) != 102:
        raise SystemExit(f"gen_eri_kernels: unexpected cart2sph_coeffs sizes in {path}")
    rows = []
    for l in range(6):
        b = block[l]
        rows.append([[(col[i], val[i]) for i in range(ptr[b + r], ptr[b + r + 1])]
                     for r in range(2 * l + 1)])
    return rows


# --------------------------------------------------------------------------
# Membership

# The kernel subsystems and the first and last quartet of each, in slot
# order. Every member of a subsystem lies in its range; the slots between the
# ranges have no kernel.
SUBSYSTEMS = {
    8: ("ssss", "ssdh"), 9: ("ssfs", "sshd"), 10: ("spss", "spph"), 11: ("spds", "spdg"),
    12: ("spfs", "sphp"), 13: ("sdss", "sdsh"), 14: ("sdps", "sdpg"), 15: ("sdds", "sddf"),
    16: ("sdfs", "sdhs"), 17: ("sfss", "sfpf"), 18: ("sfds", "sfgs"), 19: ("sgss", "sgfs"),
    20: ("shss", "shds"), 21: ("psss", "psph"), 22: ("psds", "psdg"), 23: ("psfs", "pshp"),
    24: ("ppss", "ppsh"), 25: ("ppps", "pppg"), 26: ("ppds", "ppdf"), 27: ("ppfs", "pphs"),
    28: ("pdss", "pdsg"), 29: ("pdps", "pdds"), 30: ("pddp", "pddp"), 31: ("pddd", "pddd"),
    32: ("pdfs", "pdgs"), 33: ("pfss", "pfsf"), 34: ("pfps", "pfpd"), 35: ("pfds", "pgsd"),
    36: ("pgps", "phps"), 37: ("dsss", "dspg"), 38: ("dsds", "dsdf"), 39: ("dsfs", "dshs"),
    40: ("dpss", "dpsg"), 41: ("dpps", "dpds"), 42: ("dpdp", "dpdp"), 43: ("dpdd", "dpdd"),
    44: ("dpfs", "dpgs"), 45: ("ddss", "ddps"), 46: ("ddpp", "ddpp"), 47: ("ddpd", "ddpd"),
    48: ("ddds", "ddds"), 49: ("dddp", "dddp"), 50: ("dddd", "dddd"), 51: ("ddfs", "dfpp"),
    52: ("dfds", "dhss"), 53: ("fsss", "fspf"), 54: ("fsds", "fsgs"), 55: ("fpss", "fpsf"),
    56: ("fpps", "fpdp"), 57: ("fpfs", "fdpp"), 58: ("fdds", "fgss"), 59: ("gsss", "gsfs"),
    60: ("gpss", "gpds"), 61: ("gdss", "gfss"), 62: ("hsss", "hdss"),
}
PLAIN_TOTAL = 311
NABLA1_TOTAL = 211
# First-derivative kernels above the general limit of la+lb+lc+ld <= 6.
NABLA1_EXTRA = {(1, 2, 2, 2), (2, 1, 2, 2), (2, 2, 1, 2), (2, 2, 2, 1), (2, 2, 2, 2)}


def expected_members():
    """The complete kernel set: {slot: (subsystem, nabla1)} for every slot
    with a plain kernel. Plain kernels for la+lb+lc+ld <= 7 and (dd|dd);
    first-derivative kernels for a sum <= 6 and the five (dd|dd) relatives."""
    ranges = sorted((slot(quartet(a)), slot(quartet(b)), sub) for sub, (a, b) in SUBSYSTEMS.items())
    want = {}
    for s in range(1296):
        ls = (s // 216, s // 36 % 6, s // 6 % 6, s % 6)
        total = sum(ls)
        if not (total <= 7 or ls == (2, 2, 2, 2)):
            continue
        subs = [sub for first, last, sub in ranges if first <= s <= last]
        assert len(subs) == 1, qname(ls)
        want[s] = (subs[0], total <= 6 or ls in NABLA1_EXTRA)
    assert len(want) == PLAIN_TOTAL and sum(n for _, n in want.values()) == NABLA1_TOTAL
    return want


def quartet(name):
    if len(name) != 4 or any(c not in LETTERS for c in name):
        raise SystemExit(f"gen_eri_kernels: bad quartet {name}")
    return tuple(LETTERS.index(c) for c in name)


def load_members(path):
    """Returns [(subsystem, (la, lb, lc, ld), plain, nabla1)].

    The table must hold the complete kernel set, row for row: a missing row
    is refused like an extra one, so that no quartet silently falls back to
    the generic path.
    """
    members = []
    with open(path) as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) < 3 or not line[0].isdigit():
            raise SystemExit(f"gen_eri_kernels: {path}:{number}: expected subsystem, quartet, kinds")
        sub, ls = int(line[0]), quartet(line[1])
        kinds = set(line[2:])
        if not kinds <= {"plain", "nabla1"}:
            raise SystemExit(f"gen_eri_kernels: bad kinds for {line[1]}: {line[2:]}")
        members.append((sub, ls, "plain" in kinds, "nabla1" in kinds))
    want = expected_members()
    errors = []
    seen = set()
    for sub, ls, plain, nabla in members:
        s = slot(ls)
        if s in seen:
            errors.append(f"{qname(ls)} listed twice")
        seen.add(s)
        if s not in want:
            errors.append(f"no kernel belongs to {qname(ls)}")
            continue
        want_sub, want_nabla = want[s]
        if sub != want_sub:
            errors.append(f"{qname(ls)} belongs to subsystem {want_sub}, not {sub}")
        if not plain:
            errors.append(f"{qname(ls)} lacks its plain kernel")
        if nabla and not want_nabla:
            errors.append(f"{qname(ls)} has no first-derivative kernel")
        if want_nabla and not nabla:
            errors.append(f"{qname(ls)} lacks its first-derivative kernel")
    for s in sorted(set(want) - seen):
        errors.append(f"{qname((s // 216, s // 36 % 6, s // 6 % 6, s % 6))} is missing")
    if errors:
        raise SystemExit(f"gen_eri_kernels: {path} differs from the kernel set "
                         f"({PLAIN_TOTAL} plain, {NABLA1_TOTAL} first-derivative):\n  "
                         + "\n  ".join(errors))
    return members


def qname(ls):
    return "".join(LETTERS[l] for l in ls)


def slot(ls):
    la, lb, lc, ld = ls
    return la * 216 + lb * 36 + lc * 6 + ld


# --------------------------------------------------------------------------
# Code emission

def lit(x):
    """Shortest round-trip decimal of a double, as a C++ literal."""
    r = repr(float(x))
    if "e" not in r and "." not in r and "inf" not in r and "nan" not in r:
        r += ".0"
    return r


def lane_groups(nrys):
    """Splits the roots of one primitive into vector groups."""
    if nrys == 1:
        return [("double", 1, 0, 1)]
    if nrys == 2:
        return [("v2d", 2, 0, 2)]
    if nrys <= 4:
        return [("v4d", 4, 0, nrys)]
    groups = []
    off = 0
    while nrys - off >= 4:
        groups.append(("v4d", 4, off, 4))
        off += 4
    rest = nrys - off
    if rest == 1:
        groups.append(("double", 1, off, 1))
    elif rest == 2:
        groups.append(("v2d", 2, off, 2))
    elif rest > 2:
        groups.append(("v4d", 4, off, rest))
    return groups


class Emitter:
    def __init__(self):
        self.lines = []
        self.indent = 0

    def __call__(self, s=""):
        self.lines.append("    " * self.indent + s if s else "")

    def text(self):
        return "\n".join(self.lines) + "\n"


def spherical_terms(rows, ls, cartesian_only):
    """For each spherical output, the list of (cartesian quadruple, constant).

    Constants are ((cA*cB)*cC)*cD of the stored coefficients, in double
    arithmetic, the same product order for every kernel.
    """
    carts = [cart_list(l) for l in ls]
    nc = [len(c) for c in carts]
    if cartesian_only:
        outs = []
        for ia in range(nc[0]):
            for ib in range(nc[1]):
                for ic in range(nc[2]):
                    for id_ in range(nc[3]):
                        outs.append([((ia, ib, ic, id_), None)])
        return outs
    outs = []
    for ra in rows[ls[0]]:
        for rb in rows[ls[1]]:
            for rc in rows[ls[2]]:
                for rd in rows[ls[3]]:
                    terms = []
                    for (ca, va) in ra:
                        for (cb, vb) in rb:
                            for (cc, vc) in rc:
                                for (cd, vd) in rd:
                                    k = ((va * vb) * vc) * vd
                                    terms.append(((ca, cb, cc, cd), k))
                    outs.append(terms)
    return outs


def emit_kernel(rows, ls, nabla):
    la, lb, lc, ld = ls
    total = la + lb + lc + ld
    deriv = 1 if nabla else 0
    nrys = (total + deriv) // 2 + 1
    cartesian_only = max(ls) <= 1
    name = ("eri_nabla1_kernel_" if nabla else "eri_kernel_") + qname(ls)
    nsph = 1
    for l in ls:
        nsph *= 2 * l + 1
    carts = [cart_list(l) for l in ls]
    amax = la + lb + deriv   # vertical reach on the A side
    cmax = lc + ld           # vertical reach on the C side
    atop = la + deriv        # A index kept after the A-to-B transfer

    outs = spherical_terms(rows, ls, cartesian_only)
    assert len(outs) == nsph
    # Cartesian quadruples used, and for each the outputs they feed.
    feeds = {}
    for o, terms in enumerate(outs):
        for quad, k in terms:
            feeds.setdefault(quad, []).append((o, k))
    quads = sorted(feeds)
    index = {quad: qi for qi, quad in enumerate(quads)}
    if cartesian_only:
        # Output o is Cartesian quadruple o itself: the products go straight
        # to the output block.
        assert all(index[terms[0][0]] == o for o, terms in enumerate(outs))
    groups = lane_groups(nrys)
    comps = ["x", "y", "z"] if nabla else [None]
    nterms = sum(len(terms) for terms in outs)

    e = Emitter()
    helpers = []
    if nabla:
        e(f"void {name}(const double* expD, int n, const double* roots, const double* weights,")
        e("    double* out_x, double* out_y, double xA, double xB, double xC, double xD,")
        e("    double yA, double yB, double yC, double yD, double zA, double zB, double zC, double zD,")
        e("    double alphaA, double alphaB, double alphaC, double* out_z)")
    else:
        e(f"void {name}(const double* expD, int n, const double* roots, const double* weights,")
        e("    double* out, double xA, double xB, double xC, double xD,")
        e("    double yA, double yB, double yC, double yD, double zA, double zB, double zC, double zD,")
        e("    double alphaA, double alphaB, double alphaC)")
    e("{")
    e.indent += 1
    e("if (n <= 0)")
    e("    return;")
    e("const double p = alphaA + alphaB;")
    e("const double ip = 1.0 / p;")
    # The Gaussian product centres enter only through the Rys recurrences,
    # which an (ss|ss) class has none of.
    need_pq = amax > 0 or cmax > 0
    if need_pq:
        e("const double Px = (alphaA * xA + alphaB * xB) * ip;")
        e("const double Py = (alphaA * yA + alphaB * yB) * ip;")
        e("const double Pz = (alphaA * zA + alphaB * zB) * ip;")
    e("const double muAB = alphaA * alphaB * ip;")
    e("const double eABx = -muAB * (xA - xB) * (xA - xB);")
    e("const double eABy = -muAB * (yA - yB) * (yA - yB);")
    e("const double eABz = -muAB * (zA - zB) * (zA - zB);")
    e("const double CDx = xC - xD, CDy = yC - yD, CDz = zC - zD;")
    if lb > 0:
        e("const double ABx = xA - xB, ABy = yA - yB, ABz = zA - zB;")
    if amax > 0:
        e("const double PAx = Px - xA, PAy = Py - yA, PAz = Pz - zA;")
    if amax > 1:
        e("const double hp = 0.5 * ip;")
    if nabla:
        e("const double m2a = -2.0 * alphaA;")
    e(f"for (int k = 0; k < n; ++k) {{")
    e.indent += 1
    e("const double aD = expD[k];")
    e("const double q = alphaC + aD;")
    e("const double iq = 1.0 / q;")
    if need_pq:
        e("const double Qx = (alphaC * xC + aD * xD) * iq;")
        e("const double Qy = (alphaC * yC + aD * yD) * iq;")
        e("const double Qz = (alphaC * zC + aD * zD) * iq;")
    e("const double muCD = alphaC * aD * iq;")
    e("const double K = 3.141592653589793 / std::sqrt(p * q);")
    e("const double I0x = K * std::exp(eABx - muCD * CDx * CDx);")
    e("const double I0y = K * std::exp(eABy - muCD * CDy * CDy);")
    e("const double I0z = K * std::exp(eABz - muCD * CDz * CDz);")
    if need_pq:
        e("const double ipq = 1.0 / (p + q);")
        e("const double QPx = Qx - Px, QPy = Qy - Py, QPz = Qz - Pz;")
    if amax > 0:
        e("const double fA = q * ipq;")
    if cmax > 0:
        e("const double fC = p * ipq;")
        e("const double QCx = Qx - xC, QCy = Qy - yC, QCz = Qz - zC;")
    if need_pq:
        e(f"const double* u_k = roots + k * {nrys};")
    e(f"const double* w_k = weights + k * {nrys};")
    # Root sums of the Cartesian products, one double per quadruple and
    # component; the fold reads them. Quartets of s and p shells write them
    # straight to the output.
    blocks = {"x": "out_x", "y": "out_y", "z": "out_z", None: "out"}
    if cartesian_only:
        sums = {c: f"{blocks[c]} + k * {nsph}" for c in comps}
    else:
        sums = {c: f"S{c or ''}" for c in comps}
        for c in comps:
            e(f"double S{c or ''}[{len(quads)}];")
    # Big kernels keep their helpers out of line: the compiler's cost grows
    # faster than linearly with the size of one straight-line block, and a
    # first-derivative kernel runs one copy of each for its three components.
    big_products = len(quads) * len(groups) > 600 or (nabla and len(quads) >= 64)
    big_fold = nterms > 1500 or (nabla and nsph >= 32)
    # The groups of roots nest in scopes of their own, so that the product
    # helper sees the tables of every group at once and adds the lanes of
    # all roots of a quadruple in one pass.
    group_tables = []
    for gi, (vt, width, off, used) in enumerate(groups):
        e("{")
        e.indent += 1
        # (ss|ss) needs no root: its one-dimensional integrals are constant.
        if vt == "double":
            if need_pq:
                e(f"const double u = u_k[{off}];")
            e(f"const double w = w_k[{off}];")
        else:
            # Unused lanes have weight 0, so their products are zeros.
            ul = ", ".join(f"u_k[{off + i}]" if i < used else "0.0" for i in range(width))
            wl = ", ".join(f"w_k[{off + i}]" if i < used else "0.0" for i in range(width))
            e(f"const {vt} u = {{{ul}}};")
            e(f"const {vt} w = {{{wl}}};")
        if need_pq:
            e(f"const {vt} s = 1.0 / (1.0 + u);")
            e(f"const {vt} tau = u * s;")
        if amax > 0 and cmax > 0:
            e(f"const {vt} B00 = (0.5 * ipq) * tau;")
        if amax > 1:
            e(f"const {vt} B10 = hp * s + (0.5 * ipq) * tau;")
        if cmax > 1:
            e(f"const {vt} B01 = (0.5 * iq) * s + (0.5 * ipq) * tau;")
        for ax in "xyz":
            if amax > 0:
                e(f"const {vt} C00{ax} = PA{ax} + (fA * QP{ax}) * tau;")
            if cmax > 0:
                e(f"const {vt} C0p{ax} = QC{ax} - (fC * QP{ax}) * tau;")
        tables = {}
        suffix = f"_{gi}" if gi else ""
        for ax in "xyz":
            tname, shape, idx = emit_axis(e, vt, ax, amax, cmax, atop, lb, lc, ld, suffix)
            tables[ax] = tname
        dims = "".join(f"[{s}]" for s in shape)
        if nabla:
            # The derivative on the first index of the transferred tables,
            # D(a) = a I(a - 1) - 2 alphaA I(a + 1), once per entry; its top
            # row (a = la + 1) is never read.
            for ax in "xyz":
                e(f"{vt} d{tables[ax]}{dims};")
                for a in range(la + 1):
                    for b in range(lb + 1):
                        for c in range(lc + 1):
                            for d in range(ld + 1):
                                up = f"{tables[ax]}{idx(a + 1, b, c, d)}"
                                t = f"m2a * {up}"
                                if a > 0:
                                    t = f"{lit(a)} * {tables[ax]}{idx(a - 1, b, c, d)} + {t}"
                                e(f"d{tables[ax]}{idx(a, b, c, d)} = {t};")
        group_tables.append(tables)
    # One helper forms the root sums of the products for any three tables
    # per group: the plain kernel passes the three axis tables, a derivative
    # kernel each derivative table with the other two.
    helper = f"{name}_products"
    h = Emitter()
    attr = "__attribute__((noinline)) " if big_products else "inline "
    params = [f"const {vt} (&{t}{gi}){dims}" for gi, (vt, _, _, _) in enumerate(groups) for t in "XYZ"]
    h(f"{attr}void {helper}({', '.join(params)},")
    h("    double* __restrict S)")
    h("{")
    h.indent += 1
    emit_root_sums(h, [g[0] for g in groups], cartesian_only, quads, carts, idx)
    h.indent -= 1
    h("}")
    helpers.append(h.text())
    for c in comps:
        args = [("d" if c == ax else "") + tables[ax] for tables in group_tables for ax in "xyz"]
        e(f"{helper}({', '.join(args)}, {sums[c]});")
    for _ in groups:
        e.indent -= 1
        e("}")
    if not cartesian_only:
        # The fold: each output sums its terms K * S from +0.0, the same for
        # every component.
        helper = f"{name}_fold"
        h = Emitter()
        attr = "__attribute__((noinline)) " if big_fold else "inline "
        h(f"{attr}void {helper}(const double* __restrict S, double* __restrict out)")
        h("{")
        h.indent += 1
        for o, terms in enumerate(outs):
            h(f"out[{o}] = 0.0 + {fold_sum(terms, index)};")
        h.indent -= 1
        h("}")
        helpers.append(h.text())
        for c in comps:
            e(f"{helper}({sums[c]}, {blocks[c]} + k * {nsph});")
    e.indent -= 1
    e("}")
    e.indent -= 1
    e("}")
    return name, "namespace {\n\n" + "\n".join(helpers) + "\n}  // namespace\n\n" + e.text()


def fold_sum(terms, index):
    """The sum of K * S over the terms of one output, with the terms of equal
    |K| added first and multiplied once: K (S1 + S2 - S3) + ... Coefficients
    of equal magnitude are common in the rows of solid harmonics (x^2 + y^2,
    x^2 - y^2, ...), so this saves most multiplications and constant loads.
    """
    groups = {}
    for quad, k in terms:
        groups.setdefault(abs(k), []).append((quad, k))
    parts = []
    for members in groups.values():
        k0 = members[0][1]
        inner = f"S[{index[members[0][0]]}]"
        for quad, k in members[1:]:
            inner += f" {'+' if (k < 0) == (k0 < 0) else '-'} S[{index[quad]}]"
        parts.append(f"{lit(k0)} * ({inner})" if len(members) > 1 else f"{lit(k0)} * {inner}")
    return " + ".join(parts)


def emit_root_sums(h, vts, final, quads, carts, idx):
    """Emits S[q] = the sum over the roots of X * Y * Z for every Cartesian
    quadruple q, with tables X0, Y0, Z0 of the first group of roots (vector
    type vts[0]) and, for five roots, X1, Y1, Z1 of the fifth (a double).
    The lanes of four quadruples (two for two-lane vectors) are summed
    together by pairwise horizontal adds, which leave their four sums side
    by side in one vector; the fifth root's products join them there. Final
    sums (the output itself) get +0.0 added, so that a zero result is +0.0
    whatever the signs of its terms.
    """
    assert len(vts) == 1 or (vts == ["v4d", "double"])
    extra = len(vts) > 1

    def product(quad, gi):
        f = []
        for i, t in enumerate("XYZ"):
            ca, cb, cc, cd = (carts[j][quad[j]][i] for j in range(4))
            f.append(f"{t}{gi}{idx(ca, cb, cc, cd)}")
        return " * ".join(f)

    def vector_store(q, count, value, first):
        if extra:
            vt = "v4d" if count == 4 else "v2d"
            value += f" + {vt}{{{', '.join(f'r{first + i}' for i in range(count))}}}"
        if final:
            value += " + 0.0"
        h(f"{'_mm256_storeu_pd' if count == 4 else '_mm_storeu_pd'}(S + {q}, {value});")

    def scalar(q, value, i):
        if extra:
            value += f" + r{i}"
        if final:
            value = f"0.0 + {value}"
        h(f"S[{q}] = {value};")

    vt = vts[0]
    width = {"double": 1, "v2d": 2, "v4d": 4}[vt]
    nq = len(quads)
    q = 0
    while q < nq:
        count = min(width, nq - q)
        h("{")
        h.indent += 1
        for i in range(count):
            h(f"const {vt} c{i} = {product(quads[q + i], 0)};")
            if extra:
                h(f"const double r{i} = {product(quads[q + i], 1)};")
        if vt == "double":
            scalar(q, "c0", 0)
        elif vt == "v2d":
            if count == 2:
                vector_store(q, 2, "_mm_hadd_pd(c0, c1)", 0)
            else:
                scalar(q, "(c0[0] + c0[1])", 0)
        else:
            if count == 4:
                vector_store(q, 4, "lane_sums4(c0, c1, c2, c3)", 0)
            elif count >= 2:
                vector_store(q, 2, "lane_sums2(c0, c1)", 0)
                if count == 3:
                    scalar(q + 2, "lane_sum1(c2)", 2)
            else:
                scalar(q, "lane_sum1(c0)", 0)
        h.indent -= 1
        h("}")
        q += count


def emit_transfer(e, vt, shift, level0, top, steps, keep, stored, temporary):
    """Emits one stepwise horizontal transfer: level j + 1 from level j,
    I(i, j + 1) = I(i + 1, j) + shift * I(i, j), for i up to top - j - 1.

    Entries with i <= keep go to the table (stored(i, j)); the others, needed
    only by later levels, are local temporaries.
    """
    prev = level0
    for j in range(1, steps + 1):
        cur = {}
        for i in range(top - j + 1):
            expr = f"{prev[i + 1]} + {shift} * {prev[i]}"
            if i <= keep:
                e(f"{stored(i, j)} = {expr};")
                cur[i] = stored(i, j)
            else:
                e(f"const {vt} {temporary(i, j)} = {expr};")
                cur[i] = temporary(i, j)
        prev = cur


def emit_axis(e, vt, ax, amax, cmax, atop, lb, lc, ld, suffix=""):
    """Emits the one-dimensional table of one axis; returns its name, its
    shape and the index of entry (a, b, c, d) in it.

    Vertical recurrence I(a, c) for a <= amax, c <= cmax, then the transfer
    C -> D (c <= lc, d <= ld) and A -> B (a <= atop, b <= lb). The weight of
    the root is folded into the z axis. The suffix tells the names of one
    group of roots from those of another.
    """
    V = f"V{ax}{suffix}"
    e(f"{vt} {V}[{amax + 1}][{cmax + 1}];")
    if ax == "z":
        e(f"{V}[0][0] = I0{ax} * w;")
    elif vt == "double":
        e(f"{V}[0][0] = I0{ax};")
    else:
        e(f"{V}[0][0] = {vt}{{}} + I0{ax};")
    for a in range(amax):
        t = f"C00{ax} * {V}[{a}][0]"
        if a > 0:
            t += f" + ({lit(a)} * B10) * {V}[{a - 1}][0]"
        e(f"{V}[{a + 1}][0] = {t};")
    for a in range(amax + 1):
        for c in range(cmax):
            t = f"C0p{ax} * {V}[{a}][{c}]"
            if c > 0:
                t += f" + ({lit(c)} * B01) * {V}[{a}][{c - 1}]"
            if a > 0:
                t += f" + ({lit(a)} * B00) * {V}[{a - 1}][{c}]"
            e(f"{V}[{a}][{c + 1}] = {t};")

    def vref(a, c):
        return f"{V}[{a}][{c}]"

    # C -> D, stepwise: level d from level d - 1, over c up to cmax - d.
    if ld > 0:
        W = f"W{ax}{suffix}"
        e(f"{vt} {W}[{amax + 1}][{lc + 1}][{ld + 1}];")
        for a in range(amax + 1):
            for c in range(lc + 1):
                e(f"{W}[{a}][{c}][0] = {vref(a, c)};")
            emit_transfer(e, vt, f"CD{ax}", {c: vref(a, c) for c in range(cmax + 1)}, cmax, ld, lc,
                          lambda c, d, a=a: f"{W}[{a}][{c}][{d}]",
                          lambda c, d, a=a: f"d{ax}{suffix}_{a}_{c}_{d}")

        def wref(a, c, d):
            return f"{W}[{a}][{c}][{d}]"
    else:
        def wref(a, c, d):
            return vref(a, c)

    # A -> B, stepwise: level b from level b - 1, over a up to amax - b.
    if lb > 0:
        T = f"T{ax}{suffix}"
        e(f"{vt} {T}[{atop + 1}][{lb + 1}][{lc + 1}][{ld + 1}];")
        for c in range(lc + 1):
            for d in range(ld + 1):
                for a in range(atop + 1):
                    e(f"{T}[{a}][0][{c}][{d}] = {wref(a, c, d)};")
                emit_transfer(e, vt, f"AB{ax}", {a: wref(a, c, d) for a in range(amax + 1)}, amax, lb,
                              atop, lambda a, b, c=c, d=d: f"{T}[{a}][{b}][{c}][{d}]",
                              lambda a, b, c=c, d=d: f"b{ax}{suffix}_{a}_{b}_{c}_{d}")
        return T, (atop + 1, lb + 1, lc + 1, ld + 1), lambda a, b, c, d: f"[{a}][{b}][{c}][{d}]"
    if ld > 0:
        return W, (amax + 1, lc + 1, ld + 1), lambda a, b, c, d: f"[{a}][{c}][{d}]"
    return V, (amax + 1, cmax + 1), lambda a, b, c, d: f"[{a}][{c}]"

HEADER = """// Generated by tools/gen_eri_kernels.py; do not edit.
#include <immintrin.h>

#include <cmath>

#include "integrals/kernels/eri_kernels.h"

namespace {
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));

// Lane sums of four vectors, side by side: (a0 + a1) + (a2 + a3), and so on.
[[maybe_unused]] inline v4d lane_sums4(v4d a, v4d b, v4d c, v4d d)
{
    const __m256d ab = _mm256_hadd_pd(a, b), cd = _mm256_hadd_pd(c, d);
    return _mm256_permute2f128_pd(ab, cd, 0x21) + _mm256_blend_pd(ab, cd, 0xc);
}

[[maybe_unused]] inline v2d lane_sums2(v4d a, v4d b)
{
    const __m256d ab = _mm256_hadd_pd(a, b);
    return _mm256_castpd256_pd128(ab) + _mm256_extractf128_pd(ab, 1);
}

[[maybe_unused]] inline double lane_sum1(v4d a)
{
    const v2d h = _mm256_castpd256_pd128(a) + _mm256_extractf128_pd(a, 1);
    return h[0] + h[1];
}
}  // namespace

"""


def members_from(arg):
    return [] if arg == "--none" else load_members(arg)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--list":
        # The source files the generator writes, for the build system, the
        # costliest to compile first: a parallel build then does not end
        # waiting for one large kernel started late.
        units = []
        for sub, ls, plain, nabla in members_from(sys.argv[2]):
            size = 1
            for l in ls:
                size *= (l + 1) * (l + 2) // 2
            if plain:
                units.append((size, "eri_kernel_" + qname(ls) + ".cpp"))
            if nabla:
                units.append((3 * size, "eri_nabla1_kernel_" + qname(ls) + ".cpp"))
        for _, name in sorted(units, key=lambda u: -u[0]):
            print(name)
        print("eri_kernel_tables.cpp")
        return
    members_path, c2s_path, outdir = sys.argv[1:4]
    rows = load_cart2sph(c2s_path)
    members = members_from(members_path)
    os.makedirs(outdir, exist_ok=True)
    plain_slots = {}
    nabla_slots = {}
    names = []
    for sub, ls, plain, nabla in members:
        for kind in ([False] if plain else []) + ([True] if nabla else []):
            name, body = emit_kernel(rows, ls, kind)
            path = os.path.join(outdir, name + ".cpp")
            write_if_changed(path, HEADER + body)
            names.append(name)
            (nabla_slots if kind else plain_slots)[slot(ls)] = name
    t = ["// Generated by tools/gen_eri_kernels.py; do not edit.",
         '#include "integrals/kernels/eri_kernels.h"', ""]
    for n in names:
        kind = "eri_nabla1_kernel" if n.startswith("eri_nabla1_kernel_") else "eri_kernel"
        t.append(f"{kind} {n};")
    t.append("")
    t.append("eri_kernel* const eri_kernel_table[1296] = {")
    for s in range(1296):
        t.append(f"    {plain_slots.get(s, 'nullptr')},")
    t.append("};")
    t.append("")
    t.append("eri_nabla1_kernel* const eri_nabla1_kernel_table[1296] = {")
    for s in range(1296):
        t.append(f"    {nabla_slots.get(s, 'nullptr')},")
    t.append("};")
    write_if_changed(os.path.join(outdir, "eri_kernel_tables.cpp"), "\n".join(t) + "\n")
    write_if_changed(os.path.join(outdir, "eri_kernel_list.txt"), "\n".join(names) + "\n")


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
