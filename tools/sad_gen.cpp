// Writes the atomic density tables of the SAD guess (scf/sad_light.txt.zst,
// scf/sad_heavy.txt.zst) for every (basis, element) record of the built-in
// basis library.
//
// Regenerate (or resume) from the build directory:
//     ./tools/sad_gen --out ../scf --work sad_work.txt --threads 15 --memory 16000
// Records already in the two tables or in the work file are kept and not
// recomputed, so a run may stop (--seconds: start no record after that
// many seconds) and a later run continue it; every finished record is
// appended to the work file at once, and the two tables are rewritten from
// everything known at the end of the run. After the library has changed,
// name the library that the tables were computed from (its zstd frame, for
// example taken from git) with --previous LIBRARY: table records whose
// library line differs between the two are computed again:
//     git show OLD:basis/basis_library.txt.zst > library_before.zst
//     ./tools/sad_gen --out ../scf --previous library_before.zst ...
// To compute every record again, point --out at an empty directory and copy
// the two tables back (the build embeds them). Records are taken cheapest
// first (by their integral scratch in whole GiB, then by the fourth power of
// their function count) and computed in parallel, one record per thread;
// --memory (MB, default 8000) bounds the integral scratch of the records
// running at once.
//
// Each record is the density of the neutral free atom from a spherically
// averaged, fractionally occupied restricted atomic SCF in the atom's
// ground-state configuration: the electrons of angular momentum l fill the
// lowest orbitals of l, a partly filled shell's electrons spread evenly over
// its 2l + 1 functions, and the Fock matrix of each l is averaged over m so
// that the orbitals keep pure l character. The two-electron part works on
// m-averaged tensors of the radial functions, computed once from the
// engine's shell-quartet integrals, so that a cycle costs little even for
// the largest sets. A basis too small for the
// configuration (valence sets published for use with an effective core
// potential, which the engine does not apply) puts the electrons that do not
// fit into the lowest orbital of their l, or of s when the basis has no
// function of that l (of the lowest l present when it has no s function),
// so that trace(D S) = Z still holds.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <omp.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zstd.h>

#include "basis/basis.h"
#include "dft/functional.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "io/error.h"
#include "linalg/linalg.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

namespace {

using record_key = std::pair<std::string, int>;  // basis name, Z

// Electrons per angular momentum (s, p, d, f) of the neutral atom's
// ground-state configuration: the Madelung filling order with the measured
// exceptions of the transition metals, lanthanides and actinides.
std::vector<int> configuration(int z)
{
    static const int order[][2] = {{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}, {3, 2},
                                   {4, 1}, {5, 0}, {4, 2}, {5, 1}, {6, 0}, {4, 3}, {5, 2},
                                   {6, 1}, {7, 0}, {5, 3}, {6, 2}, {7, 1}};
    std::vector<int> n(4, 0);
    int left = z;
    for (const auto& shell : order) {
        const int l = shell[1];
        const int c = std::min(left, 2 * (2 * l + 1));
        n[l] += c;
        left -= c;
    }
    // {Z, from l, to l, electrons moved}
    static const int moves[][4] = {
        {24, 0, 2, 1}, {29, 0, 2, 1}, {41, 0, 2, 1}, {42, 0, 2, 1}, {44, 0, 2, 1},
        {45, 0, 2, 1}, {46, 0, 2, 2}, {47, 0, 2, 1}, {57, 3, 2, 1}, {58, 3, 2, 1},
        {64, 3, 2, 1}, {78, 0, 2, 1}, {79, 0, 2, 1}, {89, 3, 2, 1}, {90, 3, 2, 2},
        {91, 3, 2, 1}, {92, 3, 2, 1}, {93, 3, 2, 1}, {96, 3, 2, 1}, {103, 2, 1, 1}};
    for (const auto& m : moves)
        if (m[0] == z) {
            n[m[1]] -= m[3];
            n[m[2]] += m[3];
        }
    return n;
}

struct atom_result {
    std::string line;  // the record line, newline included
    int cycles;
    bool converged;
};

// Shortest round-trip form; zero (of either sign) as 0.0.
void append_number(std::string& out, double v)
{
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string format_record(const std::string& name, int z, int nao, const std::vector<double>& D)
{
    std::string runs;
    int npairs = 0;
    const std::size_t total = static_cast<std::size_t>(nao) * nao;
    for (std::size_t k = 0; k < total;) {
        std::size_t e = k + 1;
        const bool zero = D[k] == 0.0;
        while (e < total && (zero ? D[e] == 0.0 : D[e] == D[k]))
            ++e;
        runs += ' ';
        runs += std::to_string(e - k);
        runs += ' ';
        append_number(runs, D[k]);
        ++npairs;
        k = e;
    }
    return name + ' ' + std::to_string(z) + ' ' + std::to_string(nao) + ' ' +
           std::to_string(npairs) + runs + '\n';
}

// The atomic SCF of one record.
// C = op(A) op(B) for small row-major matrices, C m x n, the inner
// dimension k: op(A) is A (m x k) or, with ta, the transpose of A (k x m);
// op(B) is B (k x n) or, with tb, the transpose of B (n x k).
void product(bool ta, bool tb, int m, int n, int k, const double* A, const double* B,
             std::vector<double>& C)
{
    C.assign(static_cast<std::size_t>(m) * n, 0.0);
    for (std::size_t i = 0; i < std::size_t(m); ++i)
        for (std::size_t j = 0; j < std::size_t(n); ++j) {
            double sum = 0.0;
            for (std::size_t p = 0; p < std::size_t(k); ++p)
                sum += A[ta ? p * m + i : i * k + p] * B[tb ? j * k + p : p * n + j];
            C[i * n + j] = sum;
        }
}

// Scratch memory shared by the records computed at once: a record waits
// until its integral scratch fits beside that of the running ones (or runs
// alone when it does not fit at all).
struct memory_gate {
    std::mutex mutex;
    std::condition_variable freed;
    double limit_bytes = 0.0, in_use = 0.0;
    void acquire(double bytes)
    {
        std::unique_lock<std::mutex> lock(mutex);
        freed.wait(lock, [&] { return in_use == 0.0 || in_use + bytes <= limit_bytes; });
        in_use += bytes;
    }
    void release(double bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            in_use -= bytes;
        }
        freed.notify_all();
    }
};

// The m-averaged two-electron tensors of one atom. A spherical density is
// block diagonal over (l, m) with the same block P[l] for every m, and so is
// its Fock matrix. For radial pairs (a, b) of l1 and (c, d) of l2 (radial
// functions: the contractions of the shells of one l in shell order),
//   W[l1][l2](ab, cd) = 1/(2 l1 + 1) sum over m1, m2 of
//       (a m1 b m1|c m2 d m2) - 1/2 (a m1 c m2|b m1 d m2),
// so that G = J - K/2 of the density has the blocks
//   G[l1](ab) = sum over l2, c, d of W[l1][l2](ab, cd) P[l2](cd).
// Computed once per record from the shell quartets, so that each SCF cycle
// costs only the contraction of these small tensors.
std::vector<std::vector<double>> radial_tensors(const basis_set* bs, const double* coords,
                                                const std::vector<int>& nr_l, memory_gate& gate)
{
    constexpr int nl = BASIS_MAX_L + 1;
    const int nshell = bs->atom_shell_loc[1];
    const int* sh = bs->shells;
    std::vector<int> radial_start(nshell);  // first radial index of each shell in its l
    {
        std::vector<int> seen(nl, 0);
        for (int s = 0; s < nshell; ++s) {
            const int l = sh[SHELL_L * nshell + s];
            radial_start[s] = seen[l];
            seen[l] += sh[SHELL_NCTR * nshell + s];
        }
    }
    std::vector<std::vector<double>> W(nl * nl);
    for (int l1 = 0; l1 < nl; ++l1)
        for (int l2 = 0; l2 < nl; ++l2)
            W[l1 * nl + l2].assign(std::size_t(nr_l[l1]) * nr_l[l1] * nr_l[l2] * nr_l[l2], 0.0);

    // Adds one shell quartet (A B|C D), block[f0 st0 + f1 st1 + f2 st2 + f3 st3]
    // for functions f = contraction * (2l + 1) + m of the four shells, to W:
    // its Coulomb part when l(A) = l(B) and l(C) = l(D), its exchange part
    // (a m1 c m2|b m1 d m2) when l(A) = l(C) and l(B) = l(D).
    auto add_quartet = [&](const double* block, const int A[4], const std::int64_t st[4]) {
        int lq[4], nc[4], r0[4], nm[4];
        for (int t = 0; t < 4; ++t) {
            lq[t] = sh[SHELL_L * nshell + A[t]];
            nc[t] = sh[SHELL_NCTR * nshell + A[t]];
            r0[t] = radial_start[A[t]];
            nm[t] = 2 * lq[t] + 1;
        }
        for (const bool coulomb : {true, false}) {
            // m1 runs on positions 0 and p1 (l1), m2 on q1 and 3 (l2).
            const int p1 = coulomb ? 1 : 2, q1 = coulomb ? 2 : 1;
            if (lq[0] != lq[p1] || lq[q1] != lq[3])
                continue;
            const int l1 = lq[0], l2 = lq[3];
            const std::int64_t nr1 = nr_l[l1], nr2 = nr_l[l2];
            const std::int64_t step1 = st[0] + st[p1], step2 = st[q1] + st[3];
            const double scale = (coulomb ? 1.0 : -0.5) / nm[0];
            std::vector<double>& Wl = W[l1 * nl + l2];
            int c[4];
            for (c[0] = 0; c[0] < nc[0]; ++c[0])
                for (c[1] = 0; c[1] < nc[1]; ++c[1])
                    for (c[2] = 0; c[2] < nc[2]; ++c[2])
                        for (c[3] = 0; c[3] < nc[3]; ++c[3]) {
                            std::int64_t base = 0;
                            for (int t = 0; t < 4; ++t)
                                base += std::int64_t(c[t]) * nm[t] * st[t];
                            double sum = 0.0;
                            for (int m1 = 0; m1 < nm[0]; ++m1)
                                for (int m2 = 0; m2 < nm[3]; ++m2)
                                    sum += block[base + m1 * step1 + m2 * step2];
                            const std::int64_t a = r0[0] + c[0], b = r0[p1] + c[p1],
                                               cc = r0[q1] + c[q1], d = r0[3] + c[3];
                            Wl[(a * nr1 + b) * nr2 * nr2 + cc * nr2 + d] += scale * sum;
                        }
        }
    };

    const std::int64_t work_size = vjk_work_size(1, nshell, sh);
    const double bytes = double(work_size) * sizeof(double);
    gate.acquire(bytes);
    std::vector<double> work(static_cast<std::size_t>(work_size));
    static const int perms[8][4] = {{0, 1, 2, 3}, {1, 0, 2, 3}, {0, 1, 3, 2}, {1, 0, 3, 2},
                                    {2, 3, 0, 1}, {3, 2, 0, 1}, {2, 3, 1, 0}, {3, 2, 1, 0}};
    // Unique quartets i >= j, k >= l, ij >= kl.
    for (int i = 0; i < nshell; ++i)
        for (int j = 0; j <= i; ++j)
            for (int k = 0; k <= i; ++k)
                for (int l = 0; l <= (k == i ? j : k); ++l) {
                    const int q[4] = {i, j, k, l};
                    int L[4], nf[4];
                    std::int64_t front = 1, ns = 1;
                    for (int t = 0; t < 4; ++t) {
                        L[t] = sh[SHELL_L * nshell + q[t]];
                        nf[t] = sh[SHELL_NFUNC * nshell + q[t]];
                        front *= sh[SHELL_NPRIM * nshell + q[t]];
                        ns *= sh[SHELL_NSPH * nshell + q[t]];
                    }
                    // Only quartets whose l values pair up reach J or K.
                    if (!((L[0] == L[1] && L[2] == L[3]) || (L[0] == L[2] && L[1] == L[3]) ||
                          (L[0] == L[3] && L[1] == L[2])))
                        continue;
                    // The output block sits in front of the scratch.
                    double* block = work.data();
                    eri_quartet(ERI_KIND_PLAIN, q, 1, nshell, sh, coords, 0.0, bs->values,
                                block, block + front * ns, work.data() + work.size());
                    const std::int64_t stride[4] = {std::int64_t(nf[1]) * nf[2] * nf[3],
                                                    std::int64_t(nf[2]) * nf[3], nf[3], 1};
                    // Every distinct shell order among the eight equivalent ones
                    // adds once, over all its functions.
                    int done[8][4];
                    int ndone = 0;
                    for (const auto& pm : perms) {
                        int A[4];
                        std::int64_t st[4];
                        for (int t = 0; t < 4; ++t) {
                            A[t] = q[pm[t]];
                            st[t] = stride[pm[t]];
                        }
                        bool repeat = false;
                        for (int d = 0; d < ndone && !repeat; ++d)
                            repeat = std::equal(A, A + 4, done[d]);
                        if (repeat)
                            continue;
                        std::copy(A, A + 4, done[ndone++]);
                        add_quartet(block, A, st);
                    }
                }
    work = std::vector<double>();
    gate.release(bytes);
    return W;
}

atom_result atomic_density(const std::string& name, int z, memory_gate& gate)
{
    const int element = ELEMENT_BASE - 1 + z;
    const int basis = basis_lookup(name.c_str());
    basis_set* bs = basis_load(1, &element, &basis);
    const int nshell = bs->atom_shell_loc[1];
    const int nao = bs->ao_loc[nshell];
    const std::size_t n2 = static_cast<std::size_t>(nao) * nao;
    const double coords[3] = {0.0, 0.0, 0.0};

    std::vector<double> S(n2), H(n2), V(n2);
    int1e(INT1E_KIND_KIN, 1, nshell, &element, coords, bs->shells, bs->ao_loc, bs->values,
          H.data(), nullptr, nullptr);
    int1e(INT1E_KIND_NUC, 1, nshell, &element, coords, bs->shells, bs->ao_loc, bs->values,
          V.data(), nullptr, nullptr);
    int1e(INT1E_KIND_OVLP, 1, nshell, &element, coords, bs->shells, bs->ao_loc, bs->values,
          S.data(), nullptr, nullptr);
    for (std::size_t k = 0; k < n2; ++k)
        H[k] += V[k];

    // Radial functions per l: the first function (m index 0) of every
    // contraction of every shell of that l, in library order.
    std::vector<std::vector<int>> radial(BASIS_MAX_L + 1);
    for (int s = 0; s < nshell; ++s) {
        const int l = bs->shells[SHELL_L * nshell + s];
        const int nctr = bs->shells[SHELL_NCTR * nshell + s];
        for (int k = 0; k < nctr; ++k)
            radial[l].push_back(bs->ao_loc[s] + k * (2 * l + 1));
    }

    // Electrons per radial orbital of each l (the orbital's 2l + 1 functions
    // share them evenly).
    std::vector<int> nl = configuration(z);
    nl.resize(BASIS_MAX_L + 1, 0);
    std::vector<std::vector<double>> occ(BASIS_MAX_L + 1);
    int spill_to_s = 0;
    for (int l = BASIS_MAX_L; l >= 0; --l) {
        const int nr = static_cast<int>(radial[l].size());
        int left = nl[l] + (l == 0 ? spill_to_s : 0);
        occ[l].assign(nr, 0.0);
        for (int k = 0; k < nr && left > 0; ++k) {
            const int c = std::min(left, 2 * (2 * l + 1));
            occ[l][k] = c;
            left -= c;
        }
        if (left > 0) {
            if (nr > 0)
                occ[l][0] += left;
            else if (l > 0)
                spill_to_s += left;
            else
                spill_to_s = left;  // a set without s functions: see below
        } else if (l == 0) {
            spill_to_s = 0;
        }
    }
    if (radial[0].empty() && spill_to_s > 0) {
        for (int l = 1; l <= BASIS_MAX_L; ++l)
            if (!radial[l].empty()) {
                occ[l][0] += spill_to_s;
                spill_to_s = 0;
                break;
            }
        if (spill_to_s > 0)
            fatal_error("basis %s has no functions for Z %d", name.c_str(), z);
    }

    // Per-l matrices averaged over m.
    auto block_of = [&](const std::vector<double>& M, int l, std::vector<double>& out) {
        const auto& r = radial[l];
        const int nr = static_cast<int>(r.size());
        out.assign(static_cast<std::size_t>(nr) * nr, 0.0);
        for (int a = 0; a < nr; ++a)
            for (int b = 0; b < nr; ++b) {
                double sum = 0.0;
                for (int m = 0; m <= 2 * l; ++m)
                    sum += M[static_cast<std::size_t>(r[a] + m) * nao + r[b] + m];
                out[static_cast<std::size_t>(a) * nr + b] = sum / (2 * l + 1);
            }
    };
    std::vector<std::vector<double>> S_l(BASIS_MAX_L + 1);
    for (int l = 0; l <= BASIS_MAX_L; ++l)
        block_of(S, l, S_l[l]);

    // Canonical orthogonalisation per l: X = U s^-1/2 over the overlap's
    // eigenvectors, dropping those of eigenvalue at most 1e-9 of the largest,
    // so that nearly dependent sets (where a Cholesky-based solver fails)
    // still give orbitals. Occupations of dropped orbitals go to the lowest.
    // U_l keeps the kept eigenvectors themselves (orthonormal columns).
    std::vector<std::vector<double>> X_l(BASIS_MAX_L + 1), U_l(BASIS_MAX_L + 1);
    std::vector<int> nk_l(BASIS_MAX_L + 1, 0);
    for (int l = 0; l <= BASIS_MAX_L; ++l) {
        const int nr = static_cast<int>(radial[l].size());
        if (nr == 0)
            continue;
        std::vector<double> U = S_l[l], s(nr);
        la_syevd(nr, U.data(), s.data());
        std::vector<int> kept;
        for (int k = 0; k < nr; ++k)
            if (s[k] > 1e-9 * s[nr - 1])
                kept.push_back(k);
        const int nk = static_cast<int>(kept.size());
        nk_l[l] = nk;
        X_l[l].assign(static_cast<std::size_t>(nr) * nk, 0.0);
        U_l[l].assign(static_cast<std::size_t>(nr) * nk, 0.0);
        for (int j = 0; j < nk; ++j)
            for (int a = 0; a < nr; ++a) {
                const double u = U[static_cast<std::size_t>(kept[j]) * nr + a];
                U_l[l][static_cast<std::size_t>(a) * nk + j] = u;
                X_l[l][static_cast<std::size_t>(a) * nk + j] = u / std::sqrt(s[kept[j]]);
            }
        for (int k = nk; k < nr; ++k) {
            occ[l][0] += occ[l][k];
            occ[l][k] = 0.0;
        }
    }

    // Reduced two-electron tensors W[l1 * (BASIS_MAX_L + 1) + l2]; see
    // radial_tensors.
    std::vector<int> nr_l(BASIS_MAX_L + 1);
    for (int l = 0; l <= BASIS_MAX_L; ++l)
        nr_l[l] = static_cast<int>(radial[l].size());
    const std::vector<std::vector<double>> W = radial_tensors(bs, coords, nr_l, gate);

    // New per-m density blocks P[l] from the orbitals of the Fock blocks F[l].
    using blocks = std::vector<std::vector<double>>;
    std::vector<double> FX, Fp, e, c;
    auto density_of = [&](const blocks& F, blocks& P) {
        for (int l = 0; l <= BASIS_MAX_L; ++l) {
            const int nr = nr_l[l], nk = nk_l[l];
            P[l].assign(static_cast<std::size_t>(nr) * nr, 0.0);
            if (nr == 0)
                continue;
            const std::vector<double>& X = X_l[l];
            // F' = X^T F X, then its eigenvectors back through X.
            product(false, false, nr, nk, nr, F[l].data(), X.data(), FX);
            product(true, false, nk, nk, nr, X.data(), FX.data(), Fp);
            for (int i = 0; i < nk; ++i)
                for (int j = 0; j < i; ++j) {
                    const double v = 0.5 * (Fp[static_cast<std::size_t>(i) * nk + j] +
                                            Fp[static_cast<std::size_t>(j) * nk + i]);
                    Fp[static_cast<std::size_t>(i) * nk + j] = v;
                    Fp[static_cast<std::size_t>(j) * nk + i] = v;
                }
            e.resize(nk);
            la_syevd(nk, Fp.data(), e.data());
            for (int k = 0; k < nk; ++k) {
                if (occ[l][k] == 0.0)
                    continue;
                // Row k of Fp is the k-th eigenvector.
                product(false, true, nr, 1, nk, X.data(),
                        Fp.data() + static_cast<std::size_t>(k) * nk, c);
                // Each occupied orbital normalised again in the metric of S,
                // which the transformation meets only to the accuracy of the
                // overlap's condition, so that trace(D S) = Z holds.
                double norm = 0.0;
                for (int a = 0; a < nr; ++a)
                    for (int b = 0; b < nr; ++b)
                        norm += c[a] * S_l[l][static_cast<std::size_t>(a) * nr + b] * c[b];
                for (int a = 0; a < nr; ++a)
                    c[a] /= std::sqrt(norm);
                const double f = occ[l][k] / (2 * l + 1);
                for (int a = 0; a < nr; ++a)
                    for (int b = 0; b <= a; ++b)
                        P[l][static_cast<std::size_t>(a) * nr + b] += f * (c[a] * c[b]);
            }
            for (int a = 0; a < nr; ++a)
                for (int b = 0; b < a; ++b)
                    P[l][static_cast<std::size_t>(b) * nr + a] =
                        P[l][static_cast<std::size_t>(a) * nr + b];
        }
    };

    blocks H_l(BASIS_MAX_L + 1), F(BASIS_MAX_L + 1), P(BASIS_MAX_L + 1), Pn(BASIS_MAX_L + 1);
    for (int l = 0; l <= BASIS_MAX_L; ++l)
        block_of(H, l, H_l[l]);
    density_of(H_l, P);
    constexpr int max_cycles = 3000;
    int cycle = 0;
    bool converged = false;
    std::vector<double> PS, T, Tx, M;
    for (cycle = 1; cycle <= max_cycles; ++cycle) {
        double emax = 0.0;
        for (int l1 = 0; l1 <= BASIS_MAX_L; ++l1) {
            const int nr1 = nr_l[l1];
            F[l1] = H_l[l1];
            for (int l2 = 0; l2 <= BASIS_MAX_L; ++l2) {
                const std::size_t nn2 = static_cast<std::size_t>(nr_l[l2]) * nr_l[l2];
                if (nn2 == 0)
                    continue;
                const double* Wl = W[l1 * (BASIS_MAX_L + 1) + l2].data();
                const double* Pl = P[l2].data();
                for (std::size_t ab = 0; ab < static_cast<std::size_t>(nr1) * nr1; ++ab) {
                    double sum = 0.0;
                    for (std::size_t cd = 0; cd < nn2; ++cd)
                        sum += Wl[ab * nn2 + cd] * Pl[cd];
                    F[l1][ab] += sum;
                }
            }
            // P is self-consistent when it commutes with its own Fock matrix,
            // F P S - S P F = 0 (S P F is the transpose of F P S), within the
            // span of the overlap eigenvectors U that the orthogonalisation
            // kept: U^T (F P S - S P F) U = s^1/2 (F' p - p F') s^1/2 for the
            // orbital-space Fock matrix F' and density p. Directions it
            // dropped cannot be reached by any orbital and do not count.
            const int nk1 = nk_l[l1];
            const std::vector<double>& U1 = U_l[l1];
            product(false, false, nr1, nr1, nr1, P[l1].data(), S_l[l1].data(), PS);
            product(false, false, nr1, nr1, nr1, F[l1].data(), PS.data(), T);
            product(false, false, nr1, nk1, nr1, T.data(), U1.data(), Tx);
            product(true, false, nk1, nk1, nr1, U1.data(), Tx.data(), M);
            for (int i = 0; i < nk1; ++i)
                for (int j = 0; j < i; ++j)
                    emax = std::max(emax, std::fabs(M[static_cast<std::size_t>(i) * nk1 + j] -
                                                    M[static_cast<std::size_t>(j) * nk1 + i]));
        }
        if (emax < 1e-9) {
            converged = true;
            break;
        }
        // Plain Roothaan steps; from cycle 40 on, half of the old density is
        // kept to damp oscillations (a mix of two densities of trace Z), from
        // cycle 300 on nine tenths, which settles the few atoms (Sc in large
        // diffuse sets) that keep oscillating at one half.
        density_of(F, Pn);
        const double keep = cycle >= 300 ? 0.9 : cycle >= 40 ? 0.5 : 0.0;
        for (int l = 0; l <= BASIS_MAX_L; ++l)
            for (std::size_t k = 0; k < P[l].size(); ++k)
                P[l][k] = keep * P[l][k] + (1.0 - keep) * Pn[l][k];
    }

    // The full matrix: P[l] on every m of l.
    std::vector<double> D(n2, 0.0);
    for (int l = 0; l <= BASIS_MAX_L; ++l) {
        const auto& r = radial[l];
        const int nr = nr_l[l];
        for (int a = 0; a < nr; ++a)
            for (int b = 0; b < nr; ++b)
                for (int m = 0; m <= 2 * l; ++m)
                    D[static_cast<std::size_t>(r[a] + m) * nao + r[b] + m] =
                        P[l][static_cast<std::size_t>(a) * nr + b];
    }
    double trace = 0.0;
    for (std::size_t k = 0; k < n2; ++k)
        trace += D[k] * S[k];
    if (std::fabs(trace - z) > 1e-10)
        std::printf("trace(D S) - Z = %.3e: %s %d\n", trace - z, name.c_str(), z);
    basis_free(bs);
    return {format_record(name, z, nao, D), std::min(cycle, max_cycles), converged};
}

std::string decompress_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t size = zstd_content_size(frame.data(), frame.size());
    std::string text(size, '\0');
    zstd_decompress_checked(text.data(), size, frame.data(), frame.size());
    return text;
}

// Complete lines (ended by a newline) of a text, keyed by basis and Z.
void collect_records(const std::string& text, std::map<record_key, std::string>& records)
{
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t e = text.find('\n', p);
        if (e == std::string::npos)
            break;  // an unfinished last line of an interrupted run
        const std::string line = text.substr(p, e + 1 - p);
        const std::size_t a = line.find(' ');
        if (a != std::string::npos)
            records[{line.substr(0, a), std::atoi(line.c_str() + a + 1)}] = line;
        p = e + 1;
    }
}

void write_table(const std::string& path, const std::string& text)
{
    if (text.empty())
        fatal_error("no records for %s", path.c_str());
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 19);
    if (ZSTD_isError(n))
        fatal_error("compress %s", path.c_str());
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(frame.data(), 1, n, f) != n || std::fclose(f) != 0)
        fatal_error("cannot write %s", tmp.c_str());
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        fatal_error("cannot rename %s", tmp.c_str());
    std::printf("%s: %zu bytes of text, %zu compressed\n", path.c_str(), text.size(), n);
}

}  // namespace

int main(int argc, char** argv)
{
    set_error_handler(console_error_handler, nullptr);
    std::string out_dir = ".", work_path = "sad_work.txt", previous_path;
    int threads = 8;
    memory_gate gate;
    gate.limit_bytes = 8000.0 * 1024 * 1024;
    double seconds = 0.0;  // 0: no limit
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                fatal_error("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--out")
            out_dir = next();
        else if (a == "--work")
            work_path = next();
        else if (a == "--threads")
            threads = std::atoi(next().c_str());
        else if (a == "--memory")
            gate.limit_bytes = std::atof(next().c_str()) * 1024 * 1024;
        else if (a == "--seconds")
            seconds = std::atof(next().c_str());
        else if (a == "--basis")
            only.push_back(next());
        else if (a == "--previous")
            previous_path = next();
        else
            fatal_error("usage: sad_gen [--out DIR] [--work FILE] [--threads N] [--memory MB] "
                        "[--seconds S] [--basis NAME]... [--previous LIBRARY]");
    }
    const std::string light_path = out_dir + "/sad_light.txt.zst";
    const std::string heavy_path = out_dir + "/sad_heavy.txt.zst";

    std::map<record_key, std::string> records;
    collect_records(decompress_file(light_path), records);
    collect_records(decompress_file(heavy_path), records);

    std::string library(zstd_content_size(basis_library_zst, basis_library_zst_size), '\0');
    zstd_decompress_checked(library.data(), library.size(), basis_library_zst,
                            basis_library_zst_size);
    if (!previous_path.empty()) {
        // The tables were computed from the previous library: a record whose
        // library line changed (or that either library lacks) is computed
        // again. Work-file records come from this library and are kept.
        const std::string previous = decompress_file(previous_path);
        if (previous.empty())
            fatal_error("cannot read %s", previous_path.c_str());
        std::map<record_key, std::string> old_lines, new_lines;
        collect_records(previous, old_lines);
        collect_records(library, new_lines);
        std::size_t dropped = 0;
        for (auto it = records.begin(); it != records.end();) {
            const auto o = old_lines.find(it->first), n = new_lines.find(it->first);
            if (o == old_lines.end() || n == new_lines.end() || o->second != n->second) {
                it = records.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        std::printf("%zu table records changed with the library\n", dropped);
    }
    {
        std::ifstream in(work_path, std::ios::binary);
        if (in)
            collect_records(std::string((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>()),
                            records);
    }
    const std::size_t known = records.size();

    // The library index: every record's name, Z, shells and function count.
    // Records of one Z with the same shells (names that share a published
    // set) have the same density: it is computed once, for the first of them
    // (its twins take a copy), or copied from a twin that is already known.
    struct job {
        std::string name;
        int z;
        double scratch_class, cost;
        std::vector<std::string> twins;
    };
    struct entry {
        std::string name;
        int z;
        std::string_view shells;  // the record's text after "name Z"
        int nao;
        double scratch_gib;  // integral scratch of the record
    };
    std::vector<entry> entries;
    for (std::size_t p = 0; p < library.size();) {
        std::size_t e = library.find('\n', p);
        if (e == std::string::npos)
            e = library.size();
        const char* s = library.c_str() + p;
        // Tokens by hand: sscanf would measure the rest of the text each time.
        const char* sp = static_cast<const char*>(std::memchr(s, ' ', e - p));
        if (sp) {
            char* end;
            const int z = static_cast<int>(std::strtol(sp, &end, 10));
            const std::string_view shells(end, library.c_str() + e - end);
            const int nshell = static_cast<int>(std::strtol(end, &end, 10));
            const char* q = end;
            int nao = 0;
            std::vector<int> table(8 * std::size_t(nshell));  // the columns the scratch needs
            for (int k = 0; k < nshell; ++k) {
                char* end;
                const int l = static_cast<int>(std::strtol(q, &end, 10));
                const int np = static_cast<int>(std::strtol(end, &end, 10));
                const int nc = static_cast<int>(std::strtol(end, &end, 10));
                q = end;
                for (long v = 0; v < np + np * nc; ++v)
                    std::strtod(q, const_cast<char**>(&q));
                nao += (2 * l + 1) * nc;
                table[SHELL_L * nshell + k] = l;
                table[SHELL_NPRIM * nshell + k] = np;
                table[SHELL_NCTR * nshell + k] = nc;
                table[SHELL_NCART * nshell + k] = (l + 1) * (l + 2) / 2;
                table[SHELL_NSPH * nshell + k] = 2 * l + 1;
            }
            const double gib = double(vjk_work_size(1, nshell, table.data())) * sizeof(double) /
                               (1024.0 * 1024.0 * 1024.0);
            entries.push_back({std::string(s, sp), z, shells, nao, gib});
        }
        p = e + 1;
    }
    const std::size_t library_records = entries.size();
    // A record line with another basis name in front.
    auto renamed = [](const std::string& line, const std::string& from, const std::string& to) {
        return to + line.substr(from.size());
    };
    using shells_key = std::pair<int, std::string_view>;
    std::map<shells_key, const entry*> known_twin;
    for (const entry& en : entries)
        if (records.count({en.name, en.z}))
            known_twin.emplace(shells_key{en.z, en.shells}, &en);
    std::map<shells_key, std::size_t> job_of;
    std::vector<job> jobs;
    std::size_t copied = 0;
    for (const entry& en : entries) {
        const bool wanted =
            only.empty() || std::find(only.begin(), only.end(), en.name) != only.end();
        if (!wanted || records.count({en.name, en.z}))
            continue;
        const shells_key key{en.z, en.shells};
        if (const auto t = known_twin.find(key); t != known_twin.end()) {
            records[{en.name, en.z}] =
                renamed(records.at({t->second->name, en.z}), t->second->name, en.name);
            ++copied;
        } else if (const auto j = job_of.find(key); j != job_of.end()) {
            jobs[j->second].twins.push_back(en.name);
        } else {
            job_of.emplace(key, jobs.size());
            // Records of a smaller integral scratch first (whole GiB), so that
            // many run at once before the large ones take the memory; within
            // that, by the fourth power of the function count.
            jobs.push_back({en.name, en.z, std::floor(en.scratch_gib),
                            std::pow(double(en.nao), 4.0), {}});
        }
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const job& a, const job& b) {
        return std::pair(a.scratch_class, a.cost) < std::pair(b.scratch_class, b.cost);
    });
    std::size_t twins = 0;
    for (const job& j : jobs)
        twins += j.twins.size();
    std::printf("library records %zu, known %zu, to compute %zu\n", library_records, known,
                jobs.size());
    std::printf("%zu records copied from a known twin, %zu to copy from a computed one\n",
                copied, twins);
    std::fflush(stdout);

    la_set_threads(1);
    omp_set_max_active_levels(1);
    std::FILE* work = std::fopen(work_path.c_str(), "ab");
    if (!work)
        fatal_error("cannot open %s", work_path.c_str());
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::size_t computed = 0, unconverged = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (seconds > 0.0 && elapsed() > seconds)
            continue;
        const atom_result r = atomic_density(jobs[j].name, jobs[j].z, gate);
#pragma omp critical(sad_gen_output)
        {
            std::string lines = r.line;
            records[{jobs[j].name, jobs[j].z}] = r.line;
            for (const std::string& twin : jobs[j].twins) {
                const std::string line = renamed(r.line, jobs[j].name, twin);
                records[{twin, jobs[j].z}] = line;
                lines += line;
            }
            std::fwrite(lines.data(), 1, lines.size(), work);
            std::fflush(work);
            ++computed;
            if (!r.converged) {
                ++unconverged;
                std::printf("not converged after %d cycles: %s %d\n", r.cycles,
                            jobs[j].name.c_str(), jobs[j].z);
            }
            if (computed % 100 == 0) {
                std::printf("%zu of %zu records, %.0f s\n", computed, jobs.size(), elapsed());
                std::fflush(stdout);
            }
        }
    }
    std::fclose(work);
    std::printf("computed %zu records in %.1f s (%zu not converged); %zu of %zu library "
                "records present\n",
                computed, elapsed(), unconverged, records.size(), library_records);

    // Tables sorted by basis name, then Z (the map's order).
    std::string light, heavy;
    for (const auto& [key, line] : records)
        (key.second <= 20 ? light : heavy) += line;
    write_table(light_path, light);
    write_table(heavy_path, heavy);
    return 0;
}
