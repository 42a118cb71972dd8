/*
 * Turns a molecule and its basis into the integral library's arrays and fills one-electron
 * matrices from them. int1e_compute drives a run: it builds the arrays, stores the 1/r origin if
 * the kind needs one, builds the optimizer, sizes the cache and has int1e_compute_omp write
 * shell-pair blocks straight into the output. The nodes' shares are then summed and the matrices
 * turned to bra rows. Threads share the arrays and the optimizer but have a cache each, so env
 * must be complete before the loop starts. The remaining functions bound the library's cache and
 * per-thread scratch.
 */
#include "integrals/one_electron/cint_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basis/basis.h"
#include "integrals/one_electron/cint_api.h"
#include "integrals/one_electron/int1e.h"
#include "io/error.h"
#include "io/node.h"
#include "settings/elements.h"

#ifndef KORVEL_SYSTEM_LIBCINT
#include "integrals/cint/cint_engine.h"
#endif

namespace {

// symmetric lets a run over all shells compute only the pairs with bra shell <= ket shell and
// mirror the rest; rinv marks the kinds that read a 1/r origin from env.
struct library_kind {
    int kind;
    cint_integral_fn integral;
    cint_optimizer_fn optimizer;
    int ncomp;
    bool symmetric;
    bool rinv;
};

const library_kind library_kinds[] = {
    {INT1E_KIND_OVLP, int1e_ovlp_sph, int1e_ovlp_optimizer, 1, true, false},
    {INT1E_KIND_IPOVLP, int1e_ipovlp_sph, int1e_ipovlp_optimizer, 3, false, false},
    {INT1E_KIND_IPIPOVLP, int1e_ipipovlp_sph, int1e_ipipovlp_optimizer, 9, false, false},
    {INT1E_KIND_IPOVLPIP, int1e_ipovlpip_sph, int1e_ipovlpip_optimizer, 9, false, false},
    {INT1E_KIND_KIN, int1e_kin_sph, int1e_kin_optimizer, 1, true, false},
    {INT1E_KIND_IPKIN, int1e_ipkin_sph, int1e_ipkin_optimizer, 3, false, false},
    {INT1E_KIND_IPIPKIN, int1e_ipipkin_sph, int1e_ipipkin_optimizer, 9, false, false},
    {INT1E_KIND_IPKINIP, int1e_ipkinip_sph, int1e_ipkinip_optimizer, 9, false, false},
    {INT1E_KIND_NUC, int1e_nuc_sph, int1e_nuc_optimizer, 1, true, false},
    {INT1E_KIND_IPNUC, int1e_ipnuc_sph, int1e_ipnuc_optimizer, 3, false, false},
    {INT1E_KIND_IPIPNUC, int1e_ipipnuc_sph, int1e_ipipnuc_optimizer, 9, false, false},
    {INT1E_KIND_IPNUCIP, int1e_ipnucip_sph, int1e_ipnucip_optimizer, 9, false, false},
    {INT1E_KIND_IPRINV, int1e_iprinv_sph, int1e_iprinv_optimizer, 3, false, true},
    {INT1E_KIND_IPIPRINV, int1e_ipiprinv_sph, int1e_ipiprinv_optimizer, 9, false, true},
    {INT1E_KIND_IPRINVIP, int1e_iprinvip_sph, int1e_iprinvip_optimizer, 9, false, true},
};

const library_kind* find_kind(int kind)
{
    for (const library_kind& k : library_kinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

// values must contain a NaN, which ends the scan and is not counted: {1.5, 0.3, NaN} gives 2.
std::int64_t count_values(const double* values)
{
    std::int64_t n = 0;
    while (!std::isnan(values[n])) ++n;
    return n;
}

// The library writes the block of pair (i, j) column-major at element
// ao_loc[i] + nao * ao_loc[j]: read row-major, row = ket, column = bra.
void int1e_compute_omp(const library_kind& k, const int* range, int nshell, const int* ao_loc,
                       const cint_arrays& a, CINTOpt* opt, long cache_size, double* out)
{
    int first = range ? range[0] : 0;
    int end = range ? range[1] : nshell;
    // The half skipped here is restored in int1e_compute, which tests the same condition. With a
    // range, the mirror of a pair may lie outside it, so no pair is skipped.
    bool skip_upper = k.symmetric && !range;
    std::int64_t nao = ao_loc[nshell];
    std::int64_t npair = static_cast<std::int64_t>(end - first) * nshell;
    // Pairs are dealt out round robin: with 2 nodes, rank 1 takes pairs 1, 3, 5 and so on.
    std::int64_t r = node_rank(), n = node_count();
#pragma omp parallel
    {
        double* cache = cache_size > 0 ? static_cast<double*>(checked_malloc(sizeof(double) * cache_size)) : nullptr;
        // Passing the whole matrix as block dimensions makes the library stride by nao, so each
        // block lands in place without a copy. Different pairs touch different elements, so the
        // threads need no lock.
        int dims[2] = {static_cast<int>(nao), static_cast<int>(nao)};
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t o = r; o < npair; o += n) {
            // The ket shell runs fastest: with first = 2 and nshell = 5, o = 7 gives the pair (3,
            // 2).
            int shls[2] = {first + static_cast<int>(o / nshell), static_cast<int>(o % nshell)};
            if (skip_upper && shls[0] > shls[1]) continue;
            k.integral(out + ao_loc[shls[0]] + nao * ao_loc[shls[1]], dims, shls, a.atm, a.natm,
                       a.bas, a.nshell, a.env, opt, cache);
        }
        std::free(cache);
    }
}

}  // namespace

// Each atom owns four env doubles from PTR_ENV_START + 4 i, the position and then zeta;
// cint_make_env must keep the same layout. The extra int keeps the allocation nonempty for zero
// atoms.
int* cint_make_atm(int natm, const int* element)
{
    int* atm = static_cast<int*>(checked_calloc(static_cast<size_t>(natm) * ATM_SLOTS + 1, sizeof(int)));
    for (int i = 0; i < natm; ++i) {
        int* s = atm + ATM_SLOTS * i;
        s[CHARGE_OF] = element_z(element[i]);
        s[PTR_COORD] = PTR_ENV_START + 4 * i;
        s[NUC_MOD_OF] = POINT_NUC;
        s[PTR_ZETA] = PTR_ENV_START + 4 * i + 3;
        s[PTR_FRAC_CHARGE] = 0;
        s[RESERVE_ATMSLOT] = 0;
    }
    return atm;
}

int* cint_make_bas(int natm, int nshell, const int* shells)
{
    int* bas = static_cast<int*>(checked_calloc(static_cast<size_t>(nshell) * BAS_SLOTS + 1, sizeof(int)));
    for (int s = 0; s < nshell; ++s) {
        int* b = bas + BAS_SLOTS * s;
        b[ATOM_OF] = shells[0 * nshell + s];
        b[ANG_OF] = shells[1 * nshell + s];
        b[NPRIM_OF] = shells[2 * nshell + s];
        b[NCTR_OF] = shells[3 * nshell + s];
        b[KAPPA_OF] = 0;
        // Offsets in the shell table count from the start of values, which cint_make_env places
        // behind the atoms' doubles. With 2 atoms, offset 5 and 3 primitives, the exponents start
        // at PTR_ENV_START + 13 and the coefficients at PTR_ENV_START + 16.
        b[PTR_EXP] = PTR_ENV_START + 4 * natm + shells[4 * nshell + s];
        b[PTR_COEFF] = b[PTR_EXP] + b[NPRIM_OF];
        b[RESERVE_BASLOT] = 0;
    }
    return bas;
}

long cint_env_size(int natm, const double* values)
{
    return PTR_ENV_START + 4L * natm + count_values(values);
}

double* cint_make_env(int natm, const double* coords, const double* values)
{
    std::int64_t nv = count_values(values);
    std::int64_t size = PTR_ENV_START + 4 * static_cast<std::int64_t>(natm) + nv;
    // The zeroing matters: the slots below PTR_ENV_START hold library settings that are not
    // written here, and the exponent cutoff, for one, reads 0 as its default.
    double* env = static_cast<double*>(checked_calloc(static_cast<size_t>(size), sizeof(double)));
    for (int i = 0; i < natm; ++i) {
        double* c = env + PTR_ENV_START + 4 * i;
        c[0] = coords[i];
        c[1] = coords[natm + i];
        c[2] = coords[2 * natm + i];
        c[3] = 0.0;  // nuclear zeta: a point charge
    }
    std::memcpy(env + PTR_ENV_START + 4 * natm, values, sizeof(double) * nv);
    return env;
}

cint_arrays cint_arrays_make(int natm, int nshell, const int* element, const double* coords,
                             const int* shells, const double* values)
{
    cint_arrays a;
    a.natm = natm;
    a.nshell = nshell;
    a.atm = cint_make_atm(natm, element);
    a.bas = cint_make_bas(natm, nshell, shells);
    a.env = cint_make_env(natm, coords, values);
    return a;
}

void cint_arrays_free(cint_arrays& a)
{
    std::free(a.atm);
    std::free(a.bas);
    std::free(a.env);
    // Resetting to null pointers makes a second call harmless, since free ignores null.
    a = cint_arrays{};
}

long cint_max_cache(cint_integral_fn integral, const cint_arrays& a, int ncentre)
{
    // The cache a block needs grows with the angular momentum, primitive
    // count and contraction count of each of its shells. Shells that another
    // shell matches or exceeds in all three need no query of their own, so
    // the largest answer over every pair or quartet of the remaining shells
    // bounds every block that the caller can ask for.
    std::vector<int> front;
    auto shape = [&](int s, int slot) { return a.bas[BAS_SLOTS * s + slot]; };
    auto covers = [&](int s, int t) {  // shell s needs at least what t needs
        return shape(s, ANG_OF) >= shape(t, ANG_OF) && shape(s, NPRIM_OF) >= shape(t, NPRIM_OF) &&
               shape(s, NCTR_OF) >= shape(t, NCTR_OF);
    };
    // front keeps only shells that no other kept shell covers; of equal shells the first stays.
    // For (l, nprim, nctr) = (0,6,1), (0,3,1), (1,3,1) the second is covered by the first, while
    // the third has the larger l but fewer primitives, so two remain.
    for (int s = 0; s < a.nshell; ++s) {
        bool covered = false;
        for (int t : front) covered = covered || covers(t, s);
        if (covered) continue;
        std::erase_if(front, [&](int t) { return covers(s, t); });
        front.push_back(s);
    }
    // Starting at 1 keeps the answer for an empty shell list apart from 0, which means that no
    // size is available.
    long size = 1;
    int nf = static_cast<int>(front.size());
    int nq = ncentre == 2 ? nf * nf : nf * nf * nf * nf;
    for (int q = 0; q < nq; ++q) {
        int shls[4];
        // The base-nf digits of q pick the shells: with nf = 3 and ncentre = 2, q = 5 selects
        // front[2] and front[1].
        for (int c = 0, rest = q; c < ncentre; ++c, rest /= nf) shls[c] = front[rest % nf];
        long need = integral(nullptr, nullptr, shls, a.atm, a.natm, a.bas, a.nshell, a.env, nullptr,
                             nullptr);
        // libcint answers 0 when the size does not fit its int: no cache
        // then, so that the library allocates its own.
        if (need <= 0) return 0;
        size = std::max(size, need);
    }
    return size;
}

void int1e_compute(int kind, const int* range, int natm, int nshell, const int* element,
                   const double* coords, const int* shells, const int* ao_loc,
                   const double* values, double* out, int atom_id)
{
    const library_kind* k = find_kind(kind);
    if (!k) fatal_error("internal error: invalid kind");
    cint_arrays a = cint_arrays_make(natm, nshell, element, coords, shells, values);
    // The origin lives in env, so it must be stored before the optimizer, the cache query and the
    // threads get env. The atom index is checked first because it addresses the coordinates copied
    // here.
    if (k->rinv) {
        if (atom_id < 0 || atom_id >= natm) fatal_error("invalid atom id %d", atom_id);
        const double* c = a.env + PTR_ENV_START + 4 * atom_id;
        a.env[PTR_RINV_ORIG + 0] = c[0];
        a.env[PTR_RINV_ORIG + 1] = c[1];
        a.env[PTR_RINV_ORIG + 2] = c[2];
        a.env[AS_RINV_ORIG_ATOM] = atom_id;
    }
    CINTOpt* opt = nullptr;
    k->optimizer(&opt, a.atm, natm, a.bas, nshell, a.env);
    long cache_size = cint_max_cache(k->integral, a, 2);
    std::int64_t nao = ao_loc[nshell];
    std::int64_t block = nao * nao;
    // Each node fills only its own blocks, so all other elements must be zero for node_sum to
    // assemble the matrix. Bra shells outside the range keep zero rows.
    std::fill(out, out + k->ncomp * block, 0.0);
    int1e_compute_omp(*k, range, nshell, ao_loc, a, opt, cache_size, out);
    node_sum(out, static_cast<long>(k->ncomp * block));
    for (int c = 0; c < k->ncomp; ++c) {
        double* m = out + c * block;
        // The library's blocks have the bra as column. In a full symmetric run the computed pairs
        // therefore lie in the lower triangle, q <= p, which is copied to the upper one. Otherwise
        // the matrix is transposed in place, also for a symmetric kind with a range, so that the
        // rows belong to the bra.
        if (k->symmetric && !range) {
            for (std::int64_t p = 0; p < nao; ++p)
                for (std::int64_t q = 0; q < p; ++q) m[q * nao + p] = m[p * nao + q];
        } else {
            for (std::int64_t p = 0; p < nao; ++p)
                for (std::int64_t q = 0; q < p; ++q) std::swap(m[q * nao + p], m[p * nao + q]);
        }
    }
    CINTdel_optimizer(&opt);
    cint_arrays_free(a);
}

std::uint64_t cint_thread_scratch_bytes(int order, int nshell, const int* shells)
{
#ifdef KORVEL_SYSTEM_LIBCINT
    (void)order;
    (void)nshell;
    (void)shells;
    return 0;
#else
    // The scratch follows the angular momentum, primitive count and
    // contraction count of each shell: one shell of each such shape stands
    // for all, in every position of a quartet.
    struct shape {
        int l, nprim, nctr;
        bool operator==(const shape&) const = default;
    };
    std::vector<shape> shapes;
    for (int s = 0; s < nshell; ++s) {
        const shape x{shells[SHELL_L * nshell + s], shells[SHELL_NPRIM * nshell + s],
                      shells[SHELL_NCTR * nshell + s]};
        // Only exact duplicates are dropped here, whereas cint_max_cache also drops smaller
        // shapes.
        if (std::find(shapes.begin(), shapes.end(), x) == shapes.end()) shapes.push_back(x);
    }
    cint_scratch_count count;
    auto add = [&](const cint_kind& kind, const shape* q0, const shape* q1, const shape* q2,
                   const shape* q3) {
        const int l[4] = {q0->l, q1->l, q2->l, q3->l};
        const int nprim[4] = {q0->nprim, q1->nprim, q2->nprim, q3->nprim};
        const int nctr[4] = {q0->nctr, q1->nctr, q2->nctr, q3->nctr};
        count.add(kind, l, nprim, nctr);
    };
    // Schwarz bounds: the quartets (a b|a b).
    std::vector<const cint_kind*> bounds = {&cint_kind_int2e};
    // The tests accumulate, so order 2 also counts the bounds of orders 0 and 1. Its quartet loop
    // further down grows with the fourth power of the number of shapes: 4 shapes and 2 kinds make
    // 512 calls of add.
    if (order >= 1) bounds.push_back(&cint_kind_ip1ip2);
    if (order >= 2) bounds.push_back(&cint_kind_ipvip1ipvip2);
    for (const shape& a : shapes)
        for (const shape& b : shapes)
            for (const cint_kind* k : bounds) add(*k, &a, &b, &a, &b);
    // The Hessian's second-derivative integrals: every quartet.
    if (order >= 2)
        for (const shape& a : shapes)
            for (const shape& b : shapes)
                for (const shape& c : shapes)
                    for (const shape& d : shapes)
                        for (const cint_kind* k : {&cint_kind_ip1ip2, &cint_kind_ipvip1})
                            add(*k, &a, &b, &c, &d);
    return count.bytes();
#endif
}
