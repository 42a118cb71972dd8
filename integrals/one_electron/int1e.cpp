/*
 * Computes one-electron matrices, with own kernels for overlap, its gradient and kinetic energy,
 * and through int1e_compute for the other kinds. On the own path each thread takes shell pairs
 * from its node's share and runs own_pair: kernels per primitive pair, spherical transform,
 * contraction, copy into the matrix. All intermediates of a pair are laid one after another in the
 * thread's work buffer. Since every node starts from a zeroed matrix and fills only its pairs, a
 * sum over nodes completes the result, after which a symmetric kind is mirrored.
 */
#include "integrals/one_electron/int1e.h"

#include <algorithm>
#include <cstdlib>
#include <numbers>

#include "integrals/one_electron/cint_bridge.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "integrals/two_electron/cart2sph.h"
#include "io/error.h"
#include "io/node.h"
#include "linalg/linalg.h"

namespace {

// That is 16777216 doubles, of which int1e_contract needs 4194304 free for the matrix product when
// a pair has more than one contraction.
constexpr std::size_t work_bytes = 134217728;  // per thread
constexpr std::int64_t gemm_work_doubles = (std::int64_t(32) << 20) / sizeof(double);

using kernel_fn = void (*)(int, int, const double*, const double*, std::int64_t, double*, double,
                           double, double*, double*);

struct own_kind {
    int kind;
    kernel_fn kernel;
    int ncomp;
    bool symmetric;
};

const own_kind own_kinds[] = {
    {INT1E_KIND_OVLP, int1e_overlap_kernel, 1, true},
    {INT1E_KIND_IPOVLP, int1e_overlap_grad_kernel, 3, false},
    {INT1E_KIND_KIN, int1e_kinetic_kernel, 1, true},
};

// Columns of the shell table.
struct shell_columns {
    // Each pointer addresses one column of nshell ints, so the l of shell s is shells[nshell + s].
    const int *atom, *l, *nprim, *nctr, *offset, *ncart, *nsph;
    shell_columns(const int* shells, int nshell)
        : atom(shells), l(shells + nshell), nprim(shells + 2 * nshell), nctr(shells + 3 * nshell),
          offset(shells + 4 * nshell), ncart(shells + 5 * nshell), nsph(shells + 6 * nshell)
    {
    }
};

// One shell pair of the own path: kernels per primitive pair, spherical
// transform, contraction, copy into out.
void own_pair(const own_kind& k, int i, int j, int natm, const double* coords,
              const shell_columns& sc, const int* ao_loc, const double* values, double* out,
              std::int64_t nao, double* work, double* work_end)
{
    int li = sc.l[i], lj = sc.l[j];
    int npi = sc.nprim[i], npj = sc.nprim[j];
    int nci = sc.ncart[i], ncj = sc.ncart[j];
    int nsi = sc.nsph[i], nsj = sc.nsph[j];
    double A[3] = {coords[sc.atom[i]], coords[natm + sc.atom[i]], coords[2 * natm + sc.atom[i]]};
    double B[3] = {coords[sc.atom[j]], coords[natm + sc.atom[j]], coords[2 * natm + sc.atom[j]]};
    std::int64_t nprim_pairs = static_cast<std::int64_t>(npi) * npj;
    // Cartesian blocks are ordered by component, then primitive pair, then function pair with the
    // ket fastest. For 2 x 3 primitives of two p shells the stride is 6 * 9 = 54 doubles, and pair
    // (1, 2) starts at 5 * 9 = 45.
    std::int64_t cart_stride = nprim_pairs * nci * ncj;  // one component
    double* cart = work;
    double* kscratch = cart + k.ncomp * cart_stride;
    if (kscratch > work_end) fatal_error("int1e: out of work memory");
    const double* ei = values + sc.offset[i];
    const double* ej = values + sc.offset[j];
    for (int ip = 0; ip < npi; ++ip)
        for (int jp = 0; jp < npj; ++jp)
            k.kernel(li, lj, A, B, cart_stride, cart + (ip * npj + jp) * nci * ncj, ei[ip], ej[jp],
                     kscratch, work_end);
    const double* blocks = cart;
    double* next = kscratch;
    double scale = 1.0;
    if (li >= 2 || lj >= 2) {
        // The kernels have finished, so their scratch space is reused for the spherical blocks.
        double* sph = kscratch;
        std::int64_t nsph_block = static_cast<std::int64_t>(nsi) * nsj;
        next = sph + k.ncomp * nprim_pairs * nsph_block;
        if (next > work_end) fatal_error("int1e: out of work memory");
        for (std::int64_t b = 0; b < k.ncomp * nprim_pairs; ++b)
            int1e_cart2sph(li, lj, cart + b * nci * ncj, sph + b * nsph_block);
        blocks = sph;
    } else {
        // Products of the s and p angular factors: 1/(4 pi), sqrt(3)/(4 pi),
        // 3/(4 pi).
        static constexpr double sp_scale[3] = {0.25 * std::numbers::inv_pi,
                                               0.25 * std::numbers::sqrt3 * std::numbers::inv_pi,
                                               0.75 * std::numbers::inv_pi};
        // Pairs of s and p shells have as many spherical as Cartesian functions, so the blocks are
        // used as they are and only the factor is passed on to the contraction. The index li + lj
        // is 0 for ss, 1 for sp or ps and 2 for pp.
        scale = sp_scale[li + lj];
    }
    double* result = next;
    std::int64_t nres = static_cast<std::int64_t>(k.ncomp) * sc.nctr[i] * sc.nctr[j] * nsi * nsj;
    double* cscratch = result + nres;
    if (cscratch > work_end) fatal_error("out of work memory");
    int pair[2] = {i, j};
    int1e_contract(k.ncomp, pair, sc.nprim, sc.nctr, sc.nsph, sc.offset, values, blocks, result,
                   cscratch, work_end, scale);
    // result is ordered by component, contraction pair, bra function and ket function. Reading it
    // in that order lets r simply advance by one ket row per copy.
    const double* r = result;
    for (int c = 0; c < k.ncomp; ++c)
        for (int ci = 0; ci < sc.nctr[i]; ++ci)
            for (int cj = 0; cj < sc.nctr[j]; ++cj)
                for (int a = 0; a < nsi; ++a, r += nsj) {
                    std::int64_t row = ao_loc[i] + ci * nsi + a;
                    std::copy(r, r + nsj, out + c * nao * nao + row * nao + ao_loc[j] + cj * nsj);
                }
}

// Bra shells run over [first, end) and ket shells over the whole basis. Each pair writes its own
// block of out, so the threads share the matrix without locking.
void int1e_pairs_omp(const own_kind& k, int first, int end, bool symmetric, int natm, int nshell,
                     const double* coords, const int* shells, const int* ao_loc,
                     const double* values, double* out)
{
    shell_columns sc(shells, nshell);
    std::int64_t nao = ao_loc[nshell];
    std::int64_t npair = static_cast<std::int64_t>(end - first) * nshell;
    std::int64_t r = node_rank(), n = node_count();
#pragma omp parallel
    {
        double* work = static_cast<double*>(checked_malloc(work_bytes));
        double* work_end = work + work_bytes / sizeof(double);
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t o = r; o < npair; o += n) {
            int i = first + static_cast<int>(o / nshell);
            int j = static_cast<int>(o % nshell);
            // The kept pairs, i >= j, fill the lower triangle; int1e copies it to the upper one
            // after the node sum.
            if (symmetric && i < j) continue;
            own_pair(k, i, j, natm, coords, sc, ao_loc, values, out, nao, work, work_end);
        }
        std::free(work);
    }
}

}  // namespace

// Returns 0 for an unknown kind. The table is indexed by distance from INT1E_KIND_OVLP, so its
// order must follow the numbering of the kinds.
int int1e_ncomp(int kind)
{
    static constexpr int ncomp[15] = {1, 3, 9, 9, 1, 3, 9, 9, 1, 3, 9, 9, 3, 9, 9};
    if (kind < INT1E_KIND_OVLP || kind > INT1E_KIND_IPRINVIP) return 0;
    return ncomp[kind - INT1E_KIND_OVLP];
}

void int1e_cart2sph(int li, int lj, const double* block, double* result)
{
    const cart2sph_table& t = cart2sph_coeffs;
    // row_block[l] is the first row of shell l in row_ptr, and consecutive row_ptr values delimit
    // the nonzero entries of a row. The double sum below thus visits only nonzero products. Both
    // block and result have the ket index fastest.
    const int32_t* ri = t.row_ptr + t.row_block[li];
    const int32_t* rj = t.row_ptr + t.row_block[lj];
    int ncj = (lj + 1) * (lj + 2) / 2;
    for (int a = 0; a < 2 * li + 1; ++a)
        for (int b = 0; b < 2 * lj + 1; ++b) {
            double s = 0;
            for (int x = ri[a]; x < ri[a + 1]; ++x)
                for (int y = rj[b]; y < rj[b + 1]; ++y)
                    s += t.val[x] * t.val[y] * block[t.col[x] * ncj + t.col[y]];
            result[a * (2 * lj + 1) + b] = s;
        }
}

void int1e_contract(int ncomp, const int pair[2], const int* nprim, const int* nctr,
                    const int* nsph, const int* offset, const double* values,
                    const double* blocks, double* result, double* scratch, double* scratch_end,
                    double scale)
{
    int i = pair[0], j = pair[1];
    int npi = nprim[i], npj = nprim[j], nci = nctr[i], ncj = nctr[j];
    // A shell's coefficients follow its exponents in values, one run of npi per contraction:
    // contraction a, primitive ip is ci[a * npi + ip].
    const double* ci = values + offset[i] + npi;
    const double* cj = values + offset[j] + npj;
    std::int64_t S = static_cast<std::int64_t>(nsph[i]) * nsph[j];
    std::int64_t np = static_cast<std::int64_t>(npi) * npj;
    // With a single contraction the result is a weighted sum of blocks and needs no scratch. The
    // fill must come first because la_axpy adds to what is there.
    if (nci * ncj == 1) {
        std::fill(result, result + ncomp * S, 0.0);
        for (int c = 0; c < ncomp; ++c)
            for (int ip = 0; ip < npi; ++ip)
                for (int jp = 0; jp < npj; ++jp)
                    la_axpy(S, blocks + (c * np + ip * npj + jp) * S, result + c * S,
                            scale * ci[ip] * cj[jp]);
        return;
    }
    std::int64_t nct = static_cast<std::int64_t>(nci) * ncj;
    double* M = scratch;
    double* gemm_work = M + nct * np;
    // Checked before M is written, this also catches an M that alone overruns the scratch, because
    // the difference then becomes negative.
    if (scratch_end - gemm_work < gemm_work_doubles) fatal_error("out of work memory");
    // Rows of M are contraction pairs, columns primitive pairs. With ncj = 2, npi = 2 and npj = 3,
    // the element a = 1, b = 0, ip = 1, jp = 2 lies at 2 * 6 + 5 = 17.
    for (int a = 0; a < nci; ++a)
        for (int b = 0; b < ncj; ++b)
            for (int ip = 0; ip < npi; ++ip)
                for (int jp = 0; jp < npj; ++jp)
                    M[(a * ncj + b) * np + ip * npj + jp] =
                        scale * ci[a * npi + ip] * cj[b * npj + jp];
    // Row-major result[nct][S] = M[nct][np] x blocks[np][S], computed as the
    // column-major product blocks^T M^T.
    for (int c = 0; c < ncomp; ++c)
        la_gemm_serial('N', 'N', static_cast<int>(S), static_cast<int>(nct), static_cast<int>(np),
                       1.0, blocks + c * np * S, static_cast<int>(S), M, static_cast<int>(np), 0.0,
                       result + c * nct * S, static_cast<int>(S), gemm_work);
}

void int1e(int kind, int natm, int nshell, const int* element, const double* coords,
           const int* shells, const int* ao_loc, const double* values, double* out,
           const int* range, const int* atom_id)
{
    if (kind < INT1E_KIND_OVLP || kind > INT1E_KIND_IPRINVIP) fatal_error("int1e: invalid kind");
    // This relies on the 1/r kinds being numbered last. They require atom_id, while any other kind
    // must pass null.
    bool rinv = kind >= INT1E_KIND_IPRINV;
    if (!rinv && atom_id) fatal_error("int1e: unexpected arg");
    if (rinv) {
        if (!atom_id) fatal_error("int1e: unexpected null arg");
        if (*atom_id < 0 || *atom_id >= natm) fatal_error("int1e: invalid atom id %d", *atom_id);
    }
    const own_kind* own = nullptr;
    for (const own_kind& k : own_kinds)
        if (k.kind == kind) own = &k;
    // Kinds without an own kernel go to the library, which zeroes, sums and orders out itself; the
    // 0 passed for a missing atom_id is not read there.
    if (!own) {
        int1e_compute(kind, range, natm, nshell, element, coords, shells, ao_loc, values, out,
                      atom_id ? *atom_id : 0);
        return;
    }
    int first = range ? range[0] : 0;
    int end = range ? range[1] : nshell;
    // A range that spans all shells still counts as symmetric here, whereas int1e_compute mirrors
    // only when range is null. With a partial range all its pairs are computed and the rows of
    // other bra shells stay zero.
    bool symmetric = own->symmetric && first == 0 && end == nshell;
    std::int64_t nao = ao_loc[nshell];
    std::int64_t block = nao * nao;
    std::fill(out, out + own->ncomp * block, 0.0);
    int1e_pairs_omp(*own, first, end, symmetric, natm, nshell, coords, shells, ao_loc, values, out);
    node_sum(out, static_cast<long>(own->ncomp * block));
    if (symmetric)
        for (int c = 0; c < own->ncomp; ++c) {
            double* m = out + c * block;
            for (std::int64_t p = 0; p < nao; ++p)
                for (std::int64_t q = 0; q < p; ++q) m[q * nao + p] = m[p * nao + q];
        }
}
