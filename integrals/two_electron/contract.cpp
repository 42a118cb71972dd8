#include "integrals/two_electron/contract.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "integrals/two_electron/eri.h"
#include "io/error.h"
#include "linalg/linalg.h"

namespace {

constexpr std::int64_t reserve_bytes = std::int64_t(32) << 20;
constexpr int chunk = 32;
// Stands for every coefficient where only the counts matter.
constexpr double unit_coefficient = 1.0;

// Coefficients of the four shells and the index arithmetic of quartets.
struct coefficient_set {
    const double* c[4];  // c[s] + k * nprim[s] + i: primitive i of contraction k
    int np[4], nk[4];
    double scale;

    double operator()(std::int64_t k, std::int64_t p) const
    {
        const int iD = int(p % np[3]);
        p /= np[3];
        const int iC = int(p % np[2]);
        p /= np[2];
        const int iB = int(p % np[1]);
        const int iA = int(p / np[1]);
        const int cD = int(k % nk[3]);
        k /= nk[3];
        const int cC = int(k % nk[2]);
        k /= nk[2];
        const int cB = int(k % nk[1]);
        const int cA = int(k / nk[1]);
        return c[0][cA * np[0] + iA] * c[1][cB * np[1] + iB] * c[2][cC * np[2] + iC] *
               c[3][cD * np[3] + iD] * scale;
    }
};

coefficient_set coefficients(const int shls[4], const int* nprim, const int* nctr,
                             const int* offset, const double* values, double scale)
{
    coefficient_set cs;
    for (int s = 0; s < 4; ++s) {
        cs.np[s] = nprim[shls[s]];
        cs.nk[s] = nctr[shls[s]];
        cs.c[s] = values + offset[shls[s]] + cs.np[s];
    }
    cs.scale = scale;
    return cs;
}

std::int64_t product(const int* v) { return std::int64_t(v[0]) * v[1] * v[2] * v[3]; }

// One shell's contraction of a block laid out [outer][n][inner]: dst[o][k][.]
// = sum_i f c[k n + i] src[o][i][.] for the nk contractions k of the shell.
// The factors f c are formed once. Each value is a chain of n dependent
// multiply-adds, so independent chains are interleaved: two vectors of four
// values at a time for a long inner index, four outer blocks at a time for a
// short one (a quartet of s shells has one value per primitive quartet).
void contract_index(std::int64_t outer, int n, int nk, std::int64_t inner, const double* c,
                    double f, const double* src, double* dst)
{
    double fc[40 * 40];  // nk <= n <= 40 primitives
    for (int x = 0; x < nk * n; ++x)
        fc[x] = f * c[x];
    if (inner < 4) {
        std::int64_t o = 0;
        for (; o + 4 <= outer; o += 4)
            for (int k = 0; k < nk; ++k) {
                const double* ck = fc + k * n;
                for (std::int64_t x = 0; x < inner; ++x) {
                    const double* s0 = src + o * n * inner + x;
                    const double* s1 = s0 + n * inner;
                    const double* s2 = s1 + n * inner;
                    const double* s3 = s2 + n * inner;
                    double v0 = ck[0] * s0[0], v1 = ck[0] * s1[0], v2 = ck[0] * s2[0],
                           v3 = ck[0] * s3[0];
                    for (int i = 1; i < n; ++i) {
                        v0 += ck[i] * s0[i * inner];
                        v1 += ck[i] * s1[i * inner];
                        v2 += ck[i] * s2[i * inner];
                        v3 += ck[i] * s3[i * inner];
                    }
                    dst[((o + 0) * nk + k) * inner + x] = v0;
                    dst[((o + 1) * nk + k) * inner + x] = v1;
                    dst[((o + 2) * nk + k) * inner + x] = v2;
                    dst[((o + 3) * nk + k) * inner + x] = v3;
                }
            }
        for (; o < outer; ++o)
            for (int k = 0; k < nk; ++k) {
                const double* ck = fc + k * n;
                const double* so = src + o * n * inner;
                for (std::int64_t x = 0; x < inner; ++x) {
                    double v = ck[0] * so[x];
                    for (int i = 1; i < n; ++i)
                        v += ck[i] * so[i * inner + x];
                    dst[(o * nk + k) * inner + x] = v;
                }
            }
        return;
    }
    for (std::int64_t o = 0; o < outer; ++o) {
        const double* so = src + o * n * inner;
        for (int k = 0; k < nk; ++k) {
            const double* ck = fc + k * n;
            double* d = dst + (o * nk + k) * inner;
            std::int64_t x = 0;
            for (; x + 8 <= inner; x += 8) {
                const __m256d c0 = _mm256_set1_pd(ck[0]);
                __m256d a0 = _mm256_mul_pd(c0, _mm256_loadu_pd(so + x));
                __m256d a1 = _mm256_mul_pd(c0, _mm256_loadu_pd(so + x + 4));
                for (int i = 1; i < n; ++i) {
                    const __m256d ci = _mm256_set1_pd(ck[i]);
                    a0 = _mm256_fmadd_pd(ci, _mm256_loadu_pd(so + i * inner + x), a0);
                    a1 = _mm256_fmadd_pd(ci, _mm256_loadu_pd(so + i * inner + x + 4), a1);
                }
                _mm256_storeu_pd(d + x, a0);
                _mm256_storeu_pd(d + x + 4, a1);
            }
            for (; x + 4 <= inner; x += 4) {
                __m256d acc = _mm256_mul_pd(_mm256_set1_pd(ck[0]), _mm256_loadu_pd(so + x));
                for (int i = 1; i < n; ++i)
                    acc = _mm256_fmadd_pd(_mm256_set1_pd(ck[i]),
                                          _mm256_loadu_pd(so + i * inner + x), acc);
                _mm256_storeu_pd(d + x, acc);
            }
            for (; x < inner; ++x) {
                double v = ck[0] * so[x];
                for (int i = 1; i < n; ++i)
                    v += ck[i] * so[i * inner + x];
                d[x] = v;
            }
        }
    }
}

// Sizes of the factored contraction: the shells are contracted one at a time,
// D first, each step turning the primitive index of one shell into its
// contraction index. Returns the largest intermediate block (doubles); a shell
// with one primitive and one contraction is a plain factor and needs no step.
struct factored_plan {
    int steps[4];  // shells in the order contracted
    int nsteps;
    double fold;  // product of the plain factors and the scale
    std::int64_t largest;
    std::int64_t sizes[4];  // the block each step writes
};

[[gnu::always_inline]] inline factored_plan plan_factored(const coefficient_set& cs,
                                                          std::int64_t ns)
{
    factored_plan plan;
    plan.nsteps = 0;
    plan.fold = cs.scale;
    plan.largest = 0;
    std::int64_t dims[4] = {cs.np[0], cs.np[1], cs.np[2], cs.np[3]};
    for (int s = 3; s >= 0; --s) {
        if (cs.np[s] == 1 && cs.nk[s] == 1) {
            plan.fold *= cs.c[s][0];
            continue;
        }
        dims[s] = cs.nk[s];
        const std::int64_t size = dims[0] * dims[1] * dims[2] * dims[3] * ns;
        plan.sizes[plan.nsteps] = size;
        plan.steps[plan.nsteps++] = s;
        if (size > plan.largest)
            plan.largest = size;
    }
    return plan;
}

// How far into the work the intermediate blocks of the plan go: step t
// writes block t % 2, the last one writes out.
std::int64_t factored_reach(const factored_plan& plan)
{
    std::int64_t reach = 0;
    for (int t = 0; t + 1 < plan.nsteps; ++t)
        reach = std::max(reach, (t % 2) * plan.largest + plan.sizes[t]);
    return reach;
}

// Contracts one component through the steps of the plan, alternating between
// two intermediate blocks of plan.largest doubles at work; the last step
// writes out, and the fold enters the first step.
void contract_factored(const coefficient_set& cs, const factored_plan& plan, std::int64_t ns,
                       const double* prim, double* out, double* work)
{
    if (plan.nsteps == 0) {
        const std::int64_t n = product(cs.np) * ns;
        for (std::int64_t x = 0; x < n; ++x)
            out[x] = plan.fold * prim[x];
        return;
    }
    std::int64_t dims[4] = {cs.np[0], cs.np[1], cs.np[2], cs.np[3]};
    const double* src = prim;
    for (int t = 0; t < plan.nsteps; ++t) {
        const int s = plan.steps[t];
        std::int64_t outer = 1, inner = ns;
        for (int j = 0; j < s; ++j)
            outer *= dims[j];
        for (int j = s + 1; j < 4; ++j)
            inner *= dims[j];
        double* dst = t + 1 == plan.nsteps ? out : work + (t % 2) * plan.largest;
        contract_index(outer, cs.np[s], cs.nk[s], inner, cs.c[s], t == 0 ? plan.fold : 1.0, src,
                       dst);
        dims[s] = cs.nk[s];
        src = dst;
    }
}

// The strategies of eri_contract, in the order it tries them.
enum class contraction { factored, axpy, matrix, chunked };

// Contracting one shell at a time costs about NP NS times the number of
// contractions of one shell, against NP NS NK for the coefficient matrix,
// and needs no matrix: the first choice whenever its two intermediate blocks
// fit beside the reserve, as they do in every driver's work area. room is
// the work area in bytes.
[[gnu::always_inline]] inline contraction choose_contraction(const factored_plan& plan,
                                                            std::int64_t np, std::int64_t nk,
                                                            std::int64_t room)
{
    if (room >= reserve_bytes + 2 * std::int64_t(sizeof(double)) * plan.largest)
        return contraction::factored;
    if (nk == 1)
        return contraction::axpy;
    if (room >= reserve_bytes + std::int64_t(sizeof(double)) * nk * np)
        return contraction::matrix;
    return contraction::chunked;
}

// The product of a shell column over the four shells of a quartet.
std::int64_t product4(const int shls[4], const int* column)
{
    return std::int64_t(column[shls[0]]) * column[shls[1]] * column[shls[2]] * column[shls[3]];
}

}  // namespace

std::int64_t eri_contract_work_reach(const int shls[4], const int* nprim, const int* nctr,
                                     const int* nsph, std::int64_t room)
{
    coefficient_set cs;
    for (int s = 0; s < 4; ++s) {
        cs.np[s] = nprim[shls[s]];
        cs.nk[s] = nctr[shls[s]];
        cs.c[s] = &unit_coefficient;
    }
    cs.scale = 1.0;
    const std::int64_t np = product(cs.np), nk = product(cs.nk);
    const std::int64_t ns = product4(shls, nsph);
    const factored_plan plan = plan_factored(cs, ns);
    switch (choose_contraction(plan, np, nk, room * std::int64_t(sizeof(double)))) {
    case contraction::factored:
        return factored_reach(plan);
    case contraction::axpy:
        return 0;
    case contraction::matrix:
        return nk * np + std::int64_t(la_gemm_serial_work_reach('N', int(ns), int(nk), int(np)));
    case contraction::chunked:
        break;
    }
    return std::int64_t(la_gemm_serial_work_reach('N', int(ns), int(std::min<std::int64_t>(nk, chunk)),
                                                  int(std::min<std::int64_t>(np, chunk))));
}

void eri_contract(int ncomp, const int shls[4], const int* nprim, const int* nctr,
                  const int* nsph, const int* offset, double scale, const double* values,
                  const double* prim, double* out, double* work, double* work_end)
{
    const std::int64_t room = (work_end - work) * std::int64_t(sizeof(double));
    if (room < reserve_bytes)
        fatal_error("internal error: out of work memory");
    const coefficient_set cs = coefficients(shls, nprim, nctr, offset, values, scale);
    const std::int64_t np = product(cs.np), nk = product(cs.nk);
    const std::int64_t ns = product4(shls, nsph);
    const factored_plan plan = plan_factored(cs, ns);
    const contraction strategy = choose_contraction(plan, np, nk, room);
    if (strategy == contraction::factored) {
        for (int c = 0; c < ncomp; ++c)
            contract_factored(cs, plan, ns, prim + c * np * ns, out + c * nk * ns, work);
        return;
    }
    if (strategy == contraction::axpy) {
        std::memset(out, 0, sizeof(double) * std::size_t(ncomp * ns));
        for (int c = 0; c < ncomp; ++c)
            for (std::int64_t p = 0; p < np; ++p)
                la_axpy(ns, prim + (c * np + p) * ns, out + c * ns, cs(0, p));
        return;
    }
    if (strategy == contraction::matrix) {
        double* m = work;
        for (std::int64_t k = 0; k < nk; ++k)
            for (std::int64_t p = 0; p < np; ++p)
                m[k * np + p] = cs(k, p);
        for (int c = 0; c < ncomp; ++c)
            la_gemm_serial('N', 'N', int(ns), int(nk), int(np), 1.0, prim + c * np * ns, int(ns),
                           m, int(np), 0.0, out + c * nk * ns, int(ns), work + nk * np);
        return;
    }
    for (int c = 0; c < ncomp; ++c)
        eri_contract_chunked(shls, nprim, nctr, nsph, offset, values, scale, prim + c * np * ns,
                             out + c * nk * ns, work);
}

void eri_contract_chunked(const int shls[4], const int* nprim, const int* nctr,
                          const int* nsph, const int* offset, const double* values,
                          double scale, const double* prim, double* out, double* work)
{
    const coefficient_set cs = coefficients(shls, nprim, nctr, offset, values, scale);
    const std::int64_t np = product(cs.np), nk = product(cs.nk);
    const std::int64_t ns = product4(shls, nsph);
    std::memset(out, 0, sizeof(double) * std::size_t(nk * ns));
    double block[chunk * chunk];
    for (std::int64_t k0 = 0; k0 < nk; k0 += chunk) {
        const int kc = int(std::min<std::int64_t>(chunk, nk - k0));
        for (std::int64_t p0 = 0; p0 < np; p0 += chunk) {
            const int pc = int(std::min<std::int64_t>(chunk, np - p0));
            for (int j = 0; j < kc; ++j)
                for (int i = 0; i < pc; ++i)
                    block[j * chunk + i] = cs(k0 + j, p0 + i);
            la_gemm_serial('N', 'N', int(ns), kc, pc, 1.0, prim + p0 * ns, int(ns), block, chunk,
                           1.0, out + k0 * ns, int(ns), work);
        }
    }
}

std::int64_t vjk_work_size(int ncomp, int nshell, const int* shells)
{
    if (nshell < 1)
        return 0;
    std::uint64_t best = 0;
    for (int s = 0; s < nshell; ++s) {
        const std::uint64_t nprim = std::uint64_t(shells[2 * nshell + s]);
        const std::uint64_t nctr = std::uint64_t(shells[3 * nshell + s]);
        const std::uint64_t ncart = std::uint64_t(shells[5 * nshell + s]);
        const std::uint64_t nsph = std::uint64_t(shells[6 * nshell + s]);
        const std::uint64_t p4 = nprim * nprim * nprim * nprim;
        const std::uint64_t c4 = ncart * ncart * ncart * ncart;
        const std::uint64_t s4 = nsph * nsph * nsph * nsph;
        // The drivers' block of ncomp * NP * NS in front, then the spherical
        // and Cartesian primitive blocks, the contraction's reserve with the
        // recurrence tables, and the coefficient matrix when it is not huge.
        std::uint64_t w = std::uint64_t(ncomp) * p4 * (c4 + 2 * s4) + (std::uint64_t(1) << 23);
        const std::uint64_t k4 = p4 * nctr * nctr * nctr * nctr;
        if (k4 <= (std::uint64_t(1) << 27))
            w += k4;
        best = std::max(best, w);
    }
    return std::int64_t(best);
}

namespace {

// One shell of each kind that the sizes of a quartet depend on: angular
// momentum and primitive, contraction, Cartesian and spherical counts. A
// kind may gather shells of several atoms (two elements of one layout); atom
// is the one atom its shells sit on, or -1 when they sit on more than one.
struct shell_kinds {
    std::vector<int> shell;
    std::vector<int> atom;

    shell_kinds(int nshell, const int* shells)
    {
        auto same = [&](int a, int b) {
            for (const int column : {1, 2, 3, 5, 6})
                if (shells[column * nshell + a] != shells[column * nshell + b])
                    return false;
            return true;
        };
        for (int s = 0; s < nshell; ++s) {
            const auto t = std::find_if(shell.begin(), shell.end(), [&](int r) { return same(s, r); });
            if (t == shell.end()) {
                shell.push_back(s);
                atom.push_back(shells[s]);
            } else if (atom[std::size_t(t - shell.begin())] != shells[s]) {
                atom[std::size_t(t - shell.begin())] = -1;
            }
        }
    }

    // Whether a shell of kind a and one of kind b may sit on two atoms, where
    // the quartet driver may take their pair the other way round.
    bool apart(std::size_t a, std::size_t b) const
    {
        return atom[a] < 0 || atom[b] < 0 || atom[a] != atom[b];
    }
};

// The most of one thread's area of vjk_work_size(ncomp) doubles that the
// loops with ncomp 1 or 3 components write, over every quartet of shell
// kinds in every order, each pair also the other way round where its shells
// may sit on two atoms: the driver's output block in front and what
// eri_quartet writes behind it.
std::int64_t quartet_loop_reach(int ncomp, int nshell, const int* shells, const shell_kinds& kinds)
{
    const std::int64_t size = vjk_work_size(ncomp, nshell, shells);
    const int kind = ncomp == 3 ? ERI_KIND_NABLA1 : ERI_KIND_PLAIN;
    const int* nprim = shells + 2 * nshell;
    const int* nsph = shells + 6 * nshell;
    const std::size_t n = kinds.shell.size();
    std::int64_t reach = 0;
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t c = 0; c < n; ++c)
                for (std::size_t d = 0; d < n; ++d) {
                    const int q[4] = {kinds.shell[a], kinds.shell[b], kinds.shell[c],
                                      kinds.shell[d]};
                    const std::int64_t front = ncomp * product4(q, nprim) * product4(q, nsph);
                    reach = std::max(reach, front + eri_quartet_work_reach_apart(
                                                        kind, q, kinds.apart(a, b),
                                                        kinds.apart(c, d), nshell, shells,
                                                        size - front));
                }
    return reach;
}

}  // namespace

std::uint64_t vjk_work_bytes(int ncomp, int nshell, const int* shells, int threads)
{
    if (nshell < 1 || threads < 1)
        return 0;
    const shell_kinds kinds(nshell, shells);
    std::int64_t reach = quartet_loop_reach(1, nshell, shells, kinds);
    if (ncomp >= 3)
        reach = std::max(reach, quartet_loop_reach(3, nshell, shells, kinds));
    if (ncomp >= 9) {
        // The Hessian loops take nine blocks of a quartet's functions from
        // the integral library and reorder them behind.
        std::int64_t functions = 0;
        for (int s = 0; s < nshell; ++s)
            functions = std::max(functions, std::int64_t(shells[3 * nshell + s]) * shells[6 * nshell + s]);
        reach = std::max(reach, 18 * functions * functions * functions * functions);
    }
    return std::uint64_t(reach) * sizeof(double) * std::uint64_t(threads);
}
