/*
 * Builds the sparse Cartesian-to-spherical rows of shells 0 to 5 from a closed formula. The first
 * call of cint_sph_rows fills a function-local static table, which C++ initialises once even with
 * several threads; later calls only return a reference into it.
 */
#include "integrals/cint/cint_sph.h"

#include <cmath>
#include <numbers>

namespace {

double fact(int n) { double f = 1; for (int i = 2; i <= n; ++i) f *= i; return f; }
double binom(int n, int k) { return k < 0 || k > n ? 0 : fact(n) / (fact(k) * fact(n - k)); }

// Coefficients of the unit-sphere normalised real solid harmonic S_lm in the
// monomials of shell l (temporary formula-based table).
void solid_harmonic(int l, int m, double* c)
{
    int ncart = (l + 1) * (l + 2) / 2;
    for (int i = 0; i < ncart; ++i) c[i] = 0;
    int am = m < 0 ? -m : m;
    double n = 1.0 / (std::pow(2.0, am) * fact(l)) *
               std::sqrt(2.0 * fact(l + am) * fact(l - am) / (m == 0 ? 2.0 : 1.0));
    n *= std::sqrt((2 * l + 1) / (4 * std::numbers::pi));
    // v runs over integers (m >= 0) or half-integers (m < 0): use 2v.
    int twovm = m < 0 ? 1 : 0;
    for (int t = 0; t <= (l - am) / 2; ++t)
        for (int u = 0; u <= t; ++u)
            for (int tv = twovm; tv <= am; tv += 2) {
                // For m < 0 tv takes the odd values 1, 3, ..., so the halved difference still
                // counts whole steps.
                double sign = ((t + (tv - twovm) / 2) % 2) ? -1.0 : 1.0;
                double cc = sign * std::pow(0.25, t) * binom(l, t) * binom(l - t, am + t) *
                            binom(t, u) * binom(am, tv);
                int ly = 2 * u + tv;
                int lx = 2 * t + am - ly;
                int lz = l - 2 * t - am;
                if (lx < 0) continue;
                int s = ly + lz;
                // Components run xx, xy, xz, yy, yz, zz: for zz, s = 2 and lz = 2 give 3 + 2 = 5.
                // Several (u, tv) pairs can reach one monomial, hence the sum.
                c[s * (s + 1) / 2 + lz] += n * cc;
            }
}

struct tables {
    cint_sph_shell rows[6];
    tables()
    {
        for (int l = 0; l <= 5; ++l) {
            cint_sph_shell& r = rows[l];
            int k = 0;
            for (int row = 0; row < 2 * l + 1; ++row) {
                int m = l == 1 ? (row == 0 ? 1 : row == 1 ? -1 : 0) : row - l;
                double c[21];
                solid_harmonic(l, m, c);
                r.start[row] = k;
                for (int i = 0; i < (l + 1) * (l + 2) / 2; ++i)
                    if (std::fabs(c[i]) > 1e-14) {
                        r.col[k] = i;
                        r.val[k] = c[i];
                        ++k;
                    }
            }
            r.start[2 * l + 1] = k;
        }
    }
};

}  // namespace

const cint_sph_shell& cint_sph_rows(int l)
{
    static const tables t;
    return t.rows[l];
}
