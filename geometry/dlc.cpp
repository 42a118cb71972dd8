#include "geometry/dlc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <vector>

#include "geometry/bond_graph.h"
#include "geometry/ic_primitives.h"
#include "geometry/ic_rotation.h"
#include "io/error.h"
#include "linalg/linalg.h"

namespace {

// Entries of a primitive's atom list, at the start of the list.
int list_length(int type, const int32_t* atoms)
{
    switch (type) {
    case IC_CXYZ:
        return 1;
    case IC_TXYZ:
    case IC_RABC:
        return atoms[0] + 1;
    case IC_DIST:
        return 2;
    case IC_ANGL:
    case IC_LINA:
        return 3;
    case IC_OOPL:
    case IC_DIHE:
        return 4;
    default:
        fatal_error("invalid ic type %d", type);
    }
}

// Calls f(k, type, atoms, params, first value index) for every primitive.
template <class F>
void for_each_primitive(const ic_set* set, F f)
{
    int pos = 0, value = 0;
    for (int k = 0; k < set->count; k++) {
        int type = set->types[k];
        const int32_t* atoms = set->atom_lists + pos;
        int len = list_length(type, atoms);
        f(k, type, atoms, set->params + 4 * k, value);
        pos += len;
        value += ic_type_values(type);
    }
}

double* alloc_doubles(size_t n)
{
    return static_cast<double*>(checked_malloc((n ? n : 1) * sizeof(double)));
}

struct scratch {
    double* p;
    explicit scratch(size_t n) : p(alloc_doubles(n)) {}
    ~scratch() { std::free(p); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
};

double cos_angle(int i, int j, int k, int natm, const double* coords)
{
    return std::cos(ic_angle(i, j, k, natm, coords));
}

// With more primitive values than Cartesian coordinates (crowded clusters
// reach thousands of values for a few atoms), the eigenvectors of B B^T with
// non-zero eigenvalues are taken as the left singular vectors of B, whose
// squared singular values are those eigenvalues: a decomposition of size 3N
// instead of an nv x nv eigenproblem. b is overwritten.
void form_dlc_by_svd(ic_set* set, double* b)
{
    int nv = set->nvalues, m = 3 * set->natm;
    // Row-major B is the column-major A = B^T (3N x nv); the rows of A's VT
    // are the left singular vectors of B.
    scratch s(m), u(static_cast<size_t>(m) * m), vt(static_cast<size_t>(m) * nv);
    std::vector<int> iwork(8 * static_cast<size_t>(m));
    double query = 0.0;
    int info = la_dgesdd('S', m, nv, b, m, s.p, u.p, m, vt.p, m, &query, -1, iwork.data());
    if (info != 0)
        fatal_error("gesdd %d", info);
    int lwork = static_cast<int>(query);
    scratch work(lwork);
    info = la_dgesdd('S', m, nv, b, m, s.p, u.p, m, vt.p, m, work.p, lwork, iwork.data());
    if (info != 0)
        fatal_error("gesdd %d", info);
    int ndlc = 0;
    for (int i = 0; i < m; i++)
        if (s.p[i] * s.p[i] > 1e-6)
            ndlc++;
    set->dlc = alloc_doubles(static_cast<size_t>(ndlc) * nv);
    // Singular values come in descending order; the DLCs go ascending.
    int row = 0;
    for (int i = m - 1; i >= 0; i--) {
        if (!(s.p[i] * s.p[i] > 1e-6))
            continue;
        double* d = set->dlc + static_cast<size_t>(row++) * nv;
        for (int j = 0; j < nv; j++)
            d[j] = vt.p[i + static_cast<size_t>(j) * m];
    }
    set->ndlc = ndlc;
}

void form_dlc(ic_set* set)
{
    if (set->dlc)
        fatal_error("DLC already set");
    int nv = set->nvalues;
    size_t ncart = 3 * static_cast<size_t>(set->natm);
    scratch b(nv * ncart), g(static_cast<size_t>(nv) * nv), w(nv);
    ic_bmatrix(set, set->reference, b.p, false);
    // Atoms so close that their squared distance underflows give infinite
    // or NaN derivatives, which no decomposition takes.
    for (size_t k = 0; k < nv * ncart; k++)
        if (!std::isfinite(b.p[k]))
            refuse_nearest_pair(set->natm, set->reference,
                                "the internal coordinates cannot be formed");
    if (static_cast<size_t>(nv) > ncart) {
        form_dlc_by_svd(set, b.p);
        return;
    }
    // Row-major B is the column-major (3N x nv) B^T, so G = B B^T is T,N.
    la_gemm('T', 'N', nv, nv, static_cast<int>(ncart), 1.0, b.p, static_cast<int>(ncart), b.p,
            static_cast<int>(ncart), 0.0, g.p, nv);
    la_syevd(nv, g.p, w.p);
    int ndlc = 0;
    for (int k = 0; k < nv; k++)
        if (std::fabs(w.p[k]) > 1e-6)
            ndlc++;
    set->dlc = alloc_doubles(static_cast<size_t>(ndlc) * nv);
    int row = 0;
    for (int k = 0; k < nv; k++)
        if (std::fabs(w.p[k]) > 1e-6)
            std::memcpy(set->dlc + static_cast<size_t>(row++) * nv, g.p + static_cast<size_t>(k) * nv,
                        nv * sizeof(double));
    set->ndlc = ndlc;
}

}  // namespace

void ic_add(ic_set* set, int type, int n, const int32_t* list, const double* params)
{
    set->count += 1;
    set->nvalues += ic_type_values(type);
    if (set->nvalues > ic_max_values)
        fatal_error("ic: too many degrees of freedom");
    set->types = static_cast<int32_t*>(checked_realloc(set->types, set->count * sizeof(int32_t)));
    set->atom_lists = static_cast<int32_t*>(
        checked_realloc(set->atom_lists, (set->atom_lists_len + n) * sizeof(int32_t)));
    set->params =
        static_cast<double*>(checked_realloc(set->params, 4 * set->count * sizeof(double)));
    set->types[set->count - 1] = type;
    std::memcpy(set->atom_lists + set->atom_lists_len, list, n * sizeof(int32_t));
    set->atom_lists_len += n;
    double* p = set->params + 4 * (set->count - 1);
    for (int k = 0; k < 4; k++)
        p[k] = params ? params[k] : 0.0;
}

namespace {

// The planarity test of an out-of-plane coordinate (a, b, c, d) on the
// reference geometry.
bool oopl_coplanar(const ic_set* set, int a, int b, int c, int d)
{
    int n = set->natm;
    const double* r = set->reference;
    if (std::fabs(cos_angle(a, b, c, n, r)) > 0.95 || std::fabs(cos_angle(b, c, d, n, r)) > 0.95)
        return false;
    double ab[3], cb[3], bc[3], dc[3], p1[3], p2[3];
    for (int k = 0; k < 3; k++) {
        ab[k] = r[k * n + a] - r[k * n + b];
        cb[k] = r[k * n + c] - r[k * n + b];
        bc[k] = -cb[k];
        dc[k] = r[k * n + d] - r[k * n + c];
    }
    vec3_cross(ab, cb, p1);
    vec3_normalize(p1);
    vec3_cross(bc, dc, p2);
    vec3_normalize(p2);
    return std::fabs(vec3_dot(p1, p2)) > 0.95;
}

}  // namespace

bool ic_add_oopl(ic_set* set, int a, int b, int c, int d)
{
    if (!oopl_coplanar(set, a, b, c, d))
        return false;
    const int32_t list[4] = {a, b, c, d};
    ic_add(set, IC_OOPL, 4, list, nullptr);
    return true;
}

namespace {

// An empty set of natm atoms with coords as its reference.
ic_set* new_set(int natm, const double* coords)
{
    if (natm < 1 || natm > ic_max_atoms)
        fatal_error("ic limit exceeded");
    auto* set = static_cast<ic_set*>(checked_calloc(1, sizeof(ic_set)));
    set->natm = natm;
    size_t ncart = 3 * static_cast<size_t>(natm);
    set->reference = alloc_doubles(ncart);
    std::memcpy(set->reference, coords, ncart * sizeof(double));
    return set;
}

// The primitives and DLCs of the geometry. A primitive that would bring the
// set above ic_max_values is fatal when limit_fatal is set; otherwise the
// set is dropped and null returned.
ic_set* build_set(int natm, const int32_t* element, const double* coords, bool limit_fatal)
{
    ic_set* set = new_set(natm, coords);
    const double* r = set->reference;

    // Coincident atoms would give zero-length bonds and NaN coordinates.
    refuse_coincident_atoms(natm, coords);
    bond_graph* g = bond_graph_new(natm, element, coords, true);
    std::vector<int32_t> buf(natm + 1), nb(natm);
    // Once the limit is passed nothing more is appended.
    bool over = false;
    auto add = [&](int type, int n, const int32_t* list, const double* params) {
        if (!over && !limit_fatal && set->nvalues + ic_type_values(type) > ic_max_values)
            over = true;
        if (!over)
            ic_add(set, type, n, list, params);
    };

    // Fragments: a single atom by its position, larger ones by centroid and
    // rotation.
    for (int c = 0; c < bond_graph_ncomp(g); c++) {
        int n = bond_graph_component(g, c, buf.data() + 1);
        if (n == 1) {
            const double w[4] = {1.0, 0, 0, 0};
            add(IC_CXYZ, 1, buf.data() + 1, w);
            continue;
        }
        buf[0] = n;
        const double w[4] = {1.0 / n, 0, 0, 0};
        add(IC_TXYZ, n + 1, buf.data(), w);
        double centre[3] = {0, 0, 0}, s = 0.0;
        for (int m = 0; m < n; m++)
            for (int k = 0; k < 3; k++)
                centre[k] += r[k * natm + buf[1 + m]];
        for (int k = 0; k < 3; k++)
            centre[k] /= n;
        for (int m = 0; m < n; m++)
            for (int k = 0; k < 3; k++) {
                double d = r[k * natm + buf[1 + m]] - centre[k];
                s += d * d;
            }
        double p[4] = {std::sqrt(s / n), 0, 0, 0};
        ic_rotation_linearity(n, buf.data() + 1, natm, r, p + 1);
        add(IC_RABC, n + 1, buf.data(), p);
    }

    // Bonds.
    for (int i = 0; i < natm; i++) {
        int m = bond_graph_neighbours(g, i, nb.data());
        for (int k = 0; k < m; k++)
            if (nb[k] > i) {
                const int32_t list[2] = {i, nb[k]};
                add(IC_DIST, 2, list, nullptr);
            }
    }

    // Out-of-plane coordinates of planar centres; remembered so that the
    // angle they replace is skipped.
    std::vector<std::array<int, 3>> oopl_heads;
    for (int i = 0; i < natm; i++) {
        int m = bond_graph_neighbours(g, i, nb.data());
        for (int x = 0; x < m; x++)
            for (int y = x + 1; y < m; y++)
                for (int z = y + 1; z < m; z++) {
                    int a = nb[x], c = nb[y], d = nb[z];
                    const int orders[6][3] = {{a, c, d}, {a, d, c}, {c, a, d},
                                              {c, d, a}, {d, a, c}, {d, c, a}};
                    for (const auto& o : orders)
                        if (oopl_coplanar(set, i, o[0], o[1], o[2])) {
                            const int32_t list[4] = {i, o[0], o[1], o[2]};
                            add(IC_OOPL, 4, list, nullptr);
                            oopl_heads.push_back({i, o[0], o[1]});
                            break;
                        }
                }
    }

    // Angles: near-linear ones as a lina pair.
    for (int i = 0; i < natm; i++) {
        int m = bond_graph_neighbours(g, i, nb.data());
        for (int x = 0; x < m; x++)
            for (int y = x + 1; y < m; y++) {
                int a = nb[x], c = nb[y];
                const int32_t list[3] = {a, i, c};
                if (std::fabs(cos_angle(a, i, c, natm, r)) > 0.95) {
                    double d2[3];
                    for (int k = 0; k < 3; k++) {
                        double d = r[k * natm + c] - r[k * natm + a];
                        d2[k] = d * d;
                    }
                    int axis = d2[0] > d2[1] ? 1 : 0;
                    if (d2[axis] > d2[2])
                        axis = 2;
                    double p[4] = {0, 0, 0, 0};
                    p[axis] = 1.0;
                    add(IC_LINA, 3, list, p);
                    continue;
                }
                bool replaced = false;
                for (const auto& h : oopl_heads)
                    if (h[0] == i && h[1] == a && h[2] == c)
                        replaced = true;
                if (!replaced)
                    add(IC_ANGL, 3, list, nullptr);
            }
    }

    // Dihedrals about every bond j-k, skipping near-linear ends.
    std::vector<int32_t> nk(natm);
    for (int j = 0; j < natm; j++) {
        int mj = bond_graph_neighbours(g, j, nb.data());
        for (int x = 0; x < mj; x++) {
            int k = nb[x];
            if (k <= j)
                continue;
            int mk = bond_graph_neighbours(g, k, nk.data());
            for (int y = 0; y < mj; y++) {
                int i = nb[y];
                if (i == k)
                    continue;
                for (int z = 0; z < mk; z++) {
                    int l = nk[z];
                    if (l == i || l == j)
                        continue;
                    if (std::fabs(cos_angle(i, j, k, natm, r)) > 0.95 ||
                        std::fabs(cos_angle(j, k, l, natm, r)) > 0.95)
                        continue;
                    const int32_t list[4] = {i, j, k, l};
                    add(IC_DIHE, 4, list, nullptr);
                }
            }
        }
    }

    bond_graph_free(g);
    if (over) {
        ic_set_free(set);
        return nullptr;
    }
    form_dlc(set);
    return set;
}

}  // namespace

ic_set* build_dlc(int natm, const int32_t* element, const double* coords)
{
    return build_set(natm, element, coords, true);
}

ic_set* build_dlc_within_limit(int natm, const int32_t* element, const double* coords)
{
    return build_set(natm, element, coords, false);
}

ic_set* build_cartesian_dlc(int natm, const double* coords)
{
    ic_set* set = new_set(natm, coords);
    const double w[4] = {1.0, 0, 0, 0};
    for (int32_t i = 0; i < natm; i++)
        ic_add(set, IC_CXYZ, 1, &i, w);
    form_dlc(set);
    return set;
}

void ic_set_free(ic_set* set)
{
    if (!set)
        return;
    std::free(set->types);
    std::free(set->atom_lists);
    std::free(set->params);
    std::free(set->reference);
    std::free(set->dlc);
    std::free(set);
}

int dlc_count(const ic_set* set) { return set->ndlc; }

int ic_value_count(const ic_set* set) { return set->nvalues; }

void ic_values(const ic_set* set, const double* coords, double* out, bool to_dlc)
{
    int nv = set->nvalues;
    scratch tmp(to_dlc ? nv : 0);
    double* v = to_dlc ? tmp.p : out;
    for_each_primitive(set, [&](int, int type, const int32_t* atoms, const double* params,
                                int first) {
        ic_primitive_value(type, atoms, params, set->natm, coords, set->reference, v + first);
    });
    if (to_dlc)
        la_gemv('T', nv, set->ndlc, 1.0, set->dlc, nv, v, 1, 0.0, out, 1);
}

void ic_bmatrix(const ic_set* set, const double* coords, double* out, bool to_dlc)
{
    int nv = set->nvalues;
    size_t ncart = 3 * static_cast<size_t>(set->natm);
    scratch tmp(to_dlc ? nv * ncart : 0);
    double* b = to_dlc ? tmp.p : out;
    for_each_primitive(set, [&](int, int type, const int32_t* atoms, const double* params,
                                int first) {
        ic_primitive_bmatrix(type, atoms, params, set->natm, coords, set->reference,
                             b + first * ncart);
    });
    // DLC rows = dlc (ndlc x nv) times B (nv x 3N); column-major that is
    // B^T dlc^T.
    if (to_dlc)
        la_gemm('N', 'N', static_cast<int>(ncart), set->ndlc, nv, 1.0, b,
                static_cast<int>(ncart), set->dlc, nv, 0.0, out, static_cast<int>(ncart));
}

void ic_transform(const ic_set* set, const double* coords, const double* in, double* out,
                  bool to_dlc, bool to_internal)
{
    int m = to_dlc ? set->ndlc : set->nvalues;
    int ncart = 3 * set->natm;
    scratch b(static_cast<size_t>(m) * ncart), g(static_cast<size_t>(m) * m),
        t(static_cast<size_t>(m) * ncart);
    ic_bmatrix(set, coords, b.p, to_dlc);
    la_gemm('T', 'N', m, m, ncart, 1.0, b.p, ncart, b.p, ncart, 0.0, g.p, m);
    la_pinv(m, g.p, 1e-6);
    // T = G+ B, row-major m x 3N; column-major (3N x m) it is B^T G+.
    la_gemm('N', 'N', ncart, m, m, 1.0, b.p, ncart, g.p, m, 0.0, t.p, ncart);
    if (to_internal)
        la_gemv('T', ncart, m, 1.0, t.p, ncart, in, 1, 0.0, out, 1);
    else
        la_gemv('N', ncart, m, 1.0, t.p, ncart, in, 1, 0.0, out, 1);
}

void ic_gradient_from_cart(const ic_set* set, const double* coords, const double* gradient,
                           double* out, bool to_dlc)
{
    ic_transform(set, coords, gradient, out, to_dlc, true);
}

void ic_step_to_cart(const ic_set* set, const double* coords, const double* step, double* out,
                     bool to_dlc)
{
    ic_transform(set, coords, step, out, to_dlc, false);
}

void ic_difference(const ic_set* set, const double* coords_a, const double* coords_b,
                   double* out, bool to_dlc)
{
    int nv = set->nvalues;
    scratch va(to_dlc ? nv : 0), vb(nv);
    double* d = to_dlc ? va.p : out;
    ic_values(set, coords_a, d, false);
    ic_values(set, coords_b, vb.p, false);
    for_each_primitive(set, [&](int, int type, const int32_t*, const double*, int first) {
        double* x = d + first;
        const double* y = vb.p + first;
        switch (type) {
        case IC_RABC: {
            double a[3] = {x[0], x[1], x[2]};
            ic_rotation_difference(a, y, x);
            break;
        }
        case IC_OOPL:
        case IC_DIHE: {
            double t = x[0] - y[0];
            // The loops below would not end on an infinite or a huge
            // difference (t - 2 pi == t): those are wrapped in one go.
            if (!(std::fabs(t) < 1e3)) {
                x[0] = std::isfinite(t) ? std::remainder(t, 2.0 * M_PI) : t;
                break;
            }
            if (t > M_PI)
                while (std::fabs(t) > M_PI)
                    t -= 2.0 * M_PI;
            else if (t < -M_PI)
                while (std::fabs(t) > M_PI)
                    t += 2.0 * M_PI;
            x[0] = t;
            break;
        }
        default:
            for (int k = 0; k < ic_type_values(type); k++)
                x[k] -= y[k];
            break;
        }
    });
    if (to_dlc)
        la_gemv('T', nv, set->ndlc, 1.0, set->dlc, nv, d, 1, 0.0, out, 1);
}

bool ic_step_to_cart_iterative(const ic_set* set, const double* step, double* coords,
                               bool to_dlc)
{
    int m = to_dlc ? set->ndlc : set->nvalues;
    int ncart = 3 * set->natm;
    scratch r(m), d(m), dx(ncart), prev(ncart);
    std::memcpy(r.p, step, m * sizeof(double));
    // The part of the step still to go may end the first iteration at most
    // twice as long as the step and must not grow after that. A primitive
    // whose value jumps (a torsion about a bond angle that has become
    // straight turns by about pi for a tiny move) breaks that at once; the
    // iteration would otherwise settle on a geometry far from the one asked
    // for.
    double bound = 4.0 * la_dot(m, step, step);
    for (int iter = 0; iter < 50; iter++) {
        std::memcpy(prev.p, coords, ncart * sizeof(double));
        ic_step_to_cart(set, coords, r.p, dx.p, to_dlc);
        for (int k = 0; k < ncart; k++)
            coords[k] += dx.p[k];
        ic_difference(set, coords, prev.p, d.p, to_dlc);
        for (int k = 0; k < m; k++)
            r.p[k] -= d.p[k];
        if (!std::isfinite(la_dot(ncart, coords, coords)))
            return false;
        const double r2 = la_dot(m, r.p, r.p);
        if (r2 > bound)
            return false;
        bound = r2;
        if (la_dot(ncart, dx.p, dx.p) / ncart < 1e-12)
            return true;
        if (r2 < 1e-12)
            return true;
    }
    return false;
}

void ic_set_reference(ic_set* set, const double* coords)
{
    int n = set->natm;
    std::memcpy(set->reference, coords, 3 * static_cast<size_t>(n) * sizeof(double));
    // Walked here rather than with for_each_primitive, which hands out
    // read-only parameters.
    int pos = 0;
    for (int k = 0; k < set->count; k++) {
        int type = set->types[k];
        const int32_t* atoms = set->atom_lists + pos;
        double* p = set->params + 4 * k;
        if (type == IC_RABC) {
            ic_rotation_linearity(atoms[0], atoms + 1, n, coords, p + 1);
        } else if (type == IC_LINA) {
            double u[3];
            for (int c = 0; c < 3; c++)
                u[c] = coords[c * n + atoms[2]] - coords[c * n + atoms[0]];
            vec3_normalize(u);
            double pu = vec3_dot(p, u);
            for (int c = 0; c < 3; c++)
                p[c] -= pu * u[c];
            vec3_normalize(p);
        }
        pos += list_length(type, atoms);
    }
}

void ic_print(const ic_set* set)
{
    std::printf("values of %d internal coordinates:\n", set->nvalues);
    scratch v(set->nvalues);
    ic_values(set, set->reference, v.p, false);
    for_each_primitive(set, [&](int k, int type, const int32_t* atoms, const double*,
                                int first) {
        std::printf("  ic%3d %s:", k + 1, ic_type_name(type));
        char text[64];
        switch (type) {
        case IC_TXYZ:
        case IC_RABC:
            print_index_ranges(stdout, atoms + 1, atoms[0]);
            text[0] = 0;
            break;
        case IC_CXYZ:
            std::snprintf(text, sizeof text, " %d", atoms[0] + 1);
            break;
        case IC_DIST:
            std::snprintf(text, sizeof text, " %d %d", atoms[0] + 1, atoms[1] + 1);
            break;
        case IC_ANGL:
        case IC_LINA:
            std::snprintf(text, sizeof text, " %d %d %d", atoms[0] + 1, atoms[1] + 1,
                          atoms[2] + 1);
            break;
        default:
            std::snprintf(text, sizeof text, " %d %d %d %d", atoms[0] + 1, atoms[1] + 1,
                          atoms[2] + 1, atoms[3] + 1);
            break;
        }
        if (type != IC_TXYZ && type != IC_RABC)
            std::printf("%-16s", text);
        for (int j = 0; j < ic_type_values(type); j++)
            std::printf("%12.5lf", v.p[first + j]);
        std::printf("\n");
    });
}
