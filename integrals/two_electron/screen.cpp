/*
 * Decides which shell quartets are negligible by multiplying one bound per shell pair and, when
 * density maxima are given, weighting that product by the density blocks the quartet would meet.
 * The maxima must be filled before the tests read them, and a null Dm leaves the bound product
 * alone to decide.
 */
#include "integrals/two_electron/screen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

constexpr double threshold = 1e-13;

inline double at(const double* m, int nshell, int a, int b)
{
    return m[std::ptrdiff_t(a) * nshell + b];
}

}  // namespace

void shell_pair_dm_max(int nmat, int nshell, const int* ao_loc, const double* densities,
                       double* Dm)
{
    const std::ptrdiff_t nao = ao_loc[nshell];
    for (int a = 0; a < nshell; ++a)
        for (int b = 0; b <= a; ++b) {
            // Summing magnitudes keeps opposite signs from cancelling: elements 0.3 and -0.1 give
            // 0.2, not 0.1.
            double m = 0.0;
            for (int k = 0; k < nmat; ++k) {
                const double* d = densities + k * nao * nao;
                for (int p = ao_loc[a]; p < ao_loc[a + 1]; ++p)
                    for (int q = ao_loc[b]; q < ao_loc[b + 1]; ++q)
                        m = std::max(m, std::fabs(d[p * nao + q]) + std::fabs(d[q * nao + p]));
            }
            Dm[std::ptrdiff_t(a) * nshell + b] = Dm[std::ptrdiff_t(b) * nshell + a] = 0.5 * m;
        }
}

bool eri_screen(int nshell, const double* Q, const double* Dm, const int quartet[4])
{
    const int i = quartet[0], j = quartet[1], k = quartet[2], l = quartet[3];
    const double g = at(Q, nshell, k, l) * at(Q, nshell, i, j);
    // Returning here also keeps a zero g out of the division below.
    if (g < threshold)
        return true;
    if (!Dm)
        return false;
    // With g = 1e-10, h is 1e-3: Dm must be below 2.5e-4 for pairs ij and kl and below 1e-3 for
    // the four cross pairs, or the quartet stays.
    const double h = threshold / g;
    return at(Dm, nshell, j, i) < h / 4 && at(Dm, nshell, l, k) < h / 4 &&
           at(Dm, nshell, j, k) < h && at(Dm, nshell, j, l) < h && at(Dm, nshell, i, k) < h &&
           at(Dm, nshell, i, l) < h;
}

bool eri_screen_nabla1(int nshell, const double* Q, const double* Dm, const int quartet[4])
{
    const int i = quartet[0], j = quartet[1], k = quartet[2], l = quartet[3];
    const double* Qp = Q + std::ptrdiff_t(nshell) * nshell;
    const double g = at(Qp, nshell, i, j) * at(Q, nshell, k, l);
    if (g < threshold)
        return true;
    if (!Dm)
        return false;
    const double h = threshold / g;
    // No density pair containing i, the differentiated shell, is tested, so a large one does not
    // keep the quartet.
    return at(Dm, nshell, l, k) < h / 2 && at(Dm, nshell, j, k) < h && at(Dm, nshell, j, l) < h;
}

bool eri_screen_q(int nshell, const double* Q, const int quartet[4])
{
    const double* Qp = Q + std::ptrdiff_t(nshell) * nshell;
    return at(Qp, nshell, quartet[0], quartet[1]) * at(Q, nshell, quartet[2], quartet[3]) <
           threshold;
}
