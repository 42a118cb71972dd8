#include "scf/scf.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "linalg/linalg.h"

// Row-major nao x nao matrices go to the column-major BLAS as their
// transposes (M = C^T for the coefficients); every product below is written
// for that view.

namespace {

std::size_t square(int nao) { return static_cast<std::size_t>(nao) * nao; }

void transpose_in_place(int n, double* A)
{
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const double t = A[static_cast<std::size_t>(i) * n + j];
            A[static_cast<std::size_t>(i) * n + j] = A[static_cast<std::size_t>(j) * n + i];
            A[static_cast<std::size_t>(j) * n + i] = t;
        }
}

}  // namespace

int scf_orthogonal_basis(int nao, const double* S, double* X, double* smallest, int keep,
                         int* by_cut)
{
    // Eigenvectors of S, ascending eigenvalues: those above the threshold
    // are the last ones, contiguous.
    std::memcpy(X, S, sizeof(double) * square(nao));
    std::vector<double> w(static_cast<std::size_t>(nao));
    la_syevd(nao, X, w.data());
    if (smallest)
        *smallest = nao > 0 ? w[0] : INFINITY;
    int first = 0;
    while (first < nao && !(w[first] >= SCF_OVERLAP_MIN_EIGENVALUE))
        ++first;
    if (by_cut)
        *by_cut = nao - first;
    if (keep > 0 && keep <= nao)
        first = nao - keep;
    const int nmo = nao - first;
    if (first > 0)
        std::memmove(X, X + static_cast<std::size_t>(first) * nao,
                     sizeof(double) * static_cast<std::size_t>(nmo) * nao);
    for (int k = 0; k < nmo; ++k)
        la_scal(nao, X + static_cast<std::size_t>(k) * nao, 1.0 / std::sqrt(w[first + k]));
    return nmo;
}

void scf_eigen(int nspin, int nao, const double* F, const double* S, double* eps, double* C,
               int nmo, const double* X)
{
    const std::size_t nao2 = square(nao);
    if (!X) {
        for (int s = 0; s < nspin; ++s) {
            double* Cs = C + s * nao2;
            std::memcpy(Cs, F + s * nao2, sizeof(double) * nao2);
            la_sygvd(nao, Cs, S, eps + static_cast<std::size_t>(s) * nao);
            transpose_in_place(nao, Cs);
        }
        return;
    }
    // In the orthonormal combinations X (column-major nao x nmo): F' = X^T
    // F X, whose eigenvectors W give the orbitals X W. Row-major C is
    // column-major C^T = W^T X^T; its last nao - nmo orbitals stay zero.
    const std::size_t nx = static_cast<std::size_t>(nao) * nmo;
    std::vector<double> FX(nx), Fp(static_cast<std::size_t>(nmo) * nmo);
    for (int s = 0; s < nspin; ++s) {
        double* Cs = C + s * nao2;
        double* es = eps + static_cast<std::size_t>(s) * nao;
        la_gemm('N', 'N', nao, nmo, nao, 1.0, F + s * nao2, nao, X, nao, 0.0, FX.data(), nao);
        la_gemm('T', 'N', nmo, nmo, nao, 1.0, X, nao, FX.data(), nao, 0.0, Fp.data(), nmo);
        la_syevd(nmo, Fp.data(), es);
        std::memset(Cs, 0, sizeof(double) * nao2);
        la_gemm('T', 'T', nmo, nao, nmo, 1.0, Fp.data(), nmo, X, nao, 0.0, Cs, nao);
        for (int k = nmo; k < nao; ++k)
            es[k] = 0.0;
    }
}

void scf_density(int nspin, int nao, const double* C, const int* nocc, double* D)
{
    const std::size_t nao2 = square(nao);
    const double factor = 2.0 / nspin;
    for (int s = 0; s < nspin; ++s) {
        double* Ds = D + s * nao2;
        if (nocc[s] <= 0) {
            std::memset(Ds, 0, sizeof(double) * nao2);
            continue;
        }
        // Column-major view M = C^T: D = f M_occ^T M_occ (symmetric).
        la_gemm('T', 'N', nao, nao, nocc[s], factor, C + s * nao2, nao, C + s * nao2, nao, 0.0,
                Ds, nao);
    }
}

double scf_gorb_norm(int nspin, int nao, const int* nocc, const double* C, const double* F)
{
    const std::size_t nao2 = square(nao);
    std::vector<double> X(nao2), G(nao2);
    double sum = 0.0;
    for (int s = 0; s < nspin; ++s) {
        const int no = nocc[s], nv = nao - nocc[s];
        if (static_cast<long long>(no) * nv == 0)
            continue;
        const double* Cs = C + s * nao2;
        // X (column-major nao x nv) = F C_vir, i.e. row-major C_vir^T F.
        la_gemm('N', 'T', nao, nv, nao, 1.0, F + s * nao2, nao, Cs + no, nao, 0.0, X.data(), nao);
        // G (column-major no x nv) = C_occ^T F C_vir.
        la_gemm('N', 'N', no, nv, nao, 1.0, Cs, nao, X.data(), nao, 0.0, G.data(), no);
        sum += la_dot(static_cast<std::int64_t>(no) * nv, G.data(), G.data());
    }
    return 2.0 / nspin * std::sqrt(sum);
}
