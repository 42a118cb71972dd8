// Exact (quad-precision) overlap-family integrals of one primitive pair in
// libcint's arrays, the reference for the overlap and kinetic entry points.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "integrals/one_electron/cint_api.h"
#include "support/integral_reference.h"

using quad = __float128;

// Exact (quad-precision) one-electron integrals of one primitive pair, the
// reference for the overlap and kinetic kinds: each one-dimensional factor
// expands both polynomials about the product centre P, so that only
// Gaussian moments enter and nothing depends on recurrences.
struct primitive_pair_reference {
    int la, lb;
    quad alpha, beta, pa[3], pb[3], moments[24];
    static constexpr int ext = 10;  // powers up to l + 4 on either side
    quad s1d[3][ext][ext];
    long double pref;  // coefficients times exp(-mu AB^2) sqrt(pi/p)^3

    // Shells sa and sb (one primitive each) of the arrays atm, bas, env.
    primitive_pair_reference(const int* atm, const int* bas, const double* env, int sa, int sb)
    {
        constexpr long double pi = std::numbers::pi_v<long double>;
        const int* ba = &bas[BAS_SLOTS * sa];
        const int* bb = &bas[BAS_SLOTS * sb];
        la = ba[ANG_OF];
        lb = bb[ANG_OF];
        long double a = env[ba[PTR_EXP]], b = env[bb[PTR_EXP]];
        const double* A = &env[atm[ATM_SLOTS * ba[ATOM_OF] + PTR_COORD]];
        const double* B = &env[atm[ATM_SLOTS * bb[ATOM_OF] + PTR_COORD]];
        alpha = a;
        beta = b;
        long double p = a + b, rr = 0;
        for (int x = 0; x < 3; ++x) {
            long double P = (a * A[x] + b * B[x]) / p;
            pa[x] = static_cast<quad>(P) - static_cast<quad>(A[x]);
            pb[x] = static_cast<quad>(P) - static_cast<quad>(B[x]);
            rr += (static_cast<long double>(A[x]) - B[x]) * (static_cast<long double>(A[x]) - B[x]);
        }
        pref = static_cast<long double>(env[ba[PTR_COEFF]]) * env[bb[PTR_COEFF]] *
               std::exp(-a * b / p * rr) * std::pow(std::sqrt(pi / p), 3.0L);
        // Moments of exp(-p t^2) over sqrt(pi/p): (n-1)!! / (2p)^(n/2).
        moments[0] = 1;
        moments[1] = 0;
        for (int n = 2; n < 24; ++n) moments[n] = moments[n - 2] * (n - 1) / (2 * static_cast<quad>(p));
        for (int x = 0; x < 3; ++x)
            for (int i = 0; i < ext; ++i)
                for (int j = 0; j < ext; ++j) s1d[x][i][j] = overlap_1d(x, i, j);
    }

    // <(x-A)^i | (x-B)^j> along one axis, without the prefactor.
    quad overlap_1d(int ax, int i, int j) const
    {
        if (i < 0 || j < 0) return 0;
        quad sum = 0, ci = 1;
        for (int k = 0; k <= i; ++k) {
            quad cj = 1;
            for (int m = 0; m <= j; ++m) {
                quad t = ci * cj * moments[k + m];
                for (int e = 0; e < i - k; ++e) t *= pa[ax];
                for (int e = 0; e < j - m; ++e) t *= pb[ax];
                sum += t;
                cj = cj * (j - m) / (m + 1);
            }
            ci = ci * (i - k) / (k + 1);
        }
        return sum;
    }

    // The same factor with na derivatives on the bra and nb on the ket
    // function: d/dx (x-A)^i e^(-a(x-A)^2) = i (x-A)^(i-1) - 2a (x-A)^(i+1).
    quad factor(int ax, int i, int j, int na, int nb) const
    {
        if (i < 0 || j < 0) return 0;
        if (na > 0) return i * factor(ax, i - 1, j, na - 1, nb) - 2 * alpha * factor(ax, i + 1, j, na - 1, nb);
        if (nb > 0) return j * factor(ax, i, j - 1, na, nb - 1) - 2 * beta * factor(ax, i, j + 1, na, nb - 1);
        return s1d[ax][i][j];
    }

    // Spherical block of a kind: nop derivative operators on the centres
    // op_centre (0 bra, 1 ket, leftmost slowest), kinetic adds -1/2 nabla^2
    // on the ket; column-major [comp][a + na*b].
    std::vector<double> block(int nop, const int* op_centre, bool kinetic) const
    {
        int ncomp = 1;
        for (int i = 0; i < nop; ++i) ncomp *= 3;
        int nca = (la + 1) * (la + 2) / 2, ncb = (lb + 1) * (lb + 2) / 2;
        int nsa = 2 * la + 1, nsb = 2 * lb + 1;
        std::vector<double> ca = cart2sph_dense_rows(la), cb = cart2sph_dense_rows(lb);
        std::vector<double> out(ncomp * nsa * nsb);
        std::vector<quad> cart(nca * ncb);
        for (int comp = 0; comp < ncomp; ++comp) {
            int cnt[3][2] = {};
            for (int i = nop - 1, rest = comp; i >= 0; --i, rest /= 3) cnt[rest % 3][op_centre[i]]++;
            for (int x = 0; x < nca; ++x)
                for (int y = 0; y < ncb; ++y) {
                    int pw_a[3] = {la - cart_order[x][0] - cart_order[x][1], cart_order[x][0], cart_order[x][1]};
                    int pw_b[3] = {lb - cart_order[y][0] - cart_order[y][1], cart_order[y][0], cart_order[y][1]};
                    quad v = 0;
                    for (int d = 0; d < (kinetic ? 3 : 1); ++d) {
                        quad t = kinetic ? -0.5 : 1.0;
                        for (int ax = 0; ax < 3; ++ax)
                            t *= factor(ax, pw_a[ax], pw_b[ax], cnt[ax][0],
                                        cnt[ax][1] + (kinetic && ax == d ? 2 : 0));
                        v += t;
                    }
                    cart[x * ncb + y] = v;
                }
            for (int a = 0; a < nsa; ++a)
                for (int b = 0; b < nsb; ++b) {
                    quad v = 0;
                    for (int x = 0; x < nca; ++x)
                        for (int y = 0; y < ncb; ++y)
                            v += static_cast<quad>(ca[a * nca + x]) * cb[b * ncb + y] * cart[x * ncb + y];
                    out[comp * nsa * nsb + a + nsa * b] = static_cast<double>(static_cast<long double>(v) * pref);
                }
        }
        return out;
    }
};

