#include "scf/reports.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "linalg/linalg.h"
#include "settings/elements.h"

// Row-major matrices are handed to the column-major BLAS as their
// transposes: a row-major product C = A B is the column-major C^T = B^T A^T.

double scf_spin_square(int nspin, int nao, const int* nab, const double* C, const double* S)
{
    const int na = nab[0], nb = nab[1];
    const double d = na - nb, n = na + nb;
    const double base = d * d / 4.0 + n / 2.0;
    if (na == 0 || nb == 0)
        return base;
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    const double* Ca = C;
    const double* Cb = nspin == 2 ? C + nao2 : C;
    // T = Ca_occ^T S (na x nao, row-major), O = T Cb_occ (na x nb).
    std::vector<double> T(static_cast<std::size_t>(na) * nao);
    std::vector<double> O(static_cast<std::size_t>(na) * nb);
    // Row-major Ca_occ is nao x na with leading dimension nao; column-major
    // it is Ca_occ^T (na x nao, ld nao). T^T (column-major, nao x na) = S^T Ca_occ.
    la_gemm('N', 'T', nao, na, nao, 1.0, S, nao, Ca, nao, 0.0, T.data(), nao);
    // O row-major (na x nb): column-major O^T (nb x na) = Cb_occ^T T^T, and
    // Cb read column-major is already Cb^T.
    la_gemm('N', 'N', nb, na, nao, 1.0, Cb, nao, T.data(), nao, 0.0, O.data(), nb);
    return base - la_dot(static_cast<std::int64_t>(O.size()), O.data(), O.data());
}

void scf_print_spin(double s2)
{
    const double multiplicity = std::sqrt(1.0 + 4.0 * s2);
    std::printf("<S^2>: %.5lf  multiplicity: %.5lf\n", std::fabs(s2) < 5e-6 ? 0.0 : s2,
                multiplicity);
}

void scf_mulliken(int natm, int nspin, const int* element, const int* ao_loc,
                  const int* atom_shell_loc, const double* S, const double* D)
{
    const int nao = ao_loc[atom_shell_loc[natm]];
    const std::size_t nao2 = static_cast<std::size_t>(nao) * nao;
    std::vector<double> P(nspin * nao2);
    // P_s = S D_s (row-major) is column-major D_s^T S^T.
    for (int s = 0; s < nspin; ++s)
        la_gemm('N', 'N', nao, nao, nao, 1.0, D + s * nao2, nao, S, nao, 0.0,
                P.data() + s * nao2, nao);
    std::printf("Mulliken atomic charges:\n");
    for (int a = 0; a < natm; ++a) {
        const int first = ao_loc[atom_shell_loc[a]], end = ao_loc[atom_shell_loc[a + 1]];
        double p[2] = {0.0, 0.0};
        for (int s = 0; s < nspin; ++s)
            for (int mu = first; mu < end; ++mu)
                p[s] += P[s * nao2 + static_cast<std::size_t>(mu) * nao + mu];
        const double neleca = nspin == 1 ? 0.5 * p[0] : p[0];
        const double nelecb = nspin == 1 ? 0.5 * p[0] : p[1];
        const double charge = element_z(element[a]) - neleca - nelecb;
        std::printf("%3d %-2s charge%10.5lf   neleca=%.5lf nelecb=%.5lf\n", a + 1,
                    element_name(element[a]), charge, neleca, nelecb);
    }
}
