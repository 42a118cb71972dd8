// Generated electron-repulsion kernels: the two function types and the two
// tables through which the quartet driver finds them.
//
// A kernel computes, for one primitive each of shells A, B and C and all n
// primitives of shell D, the primitive integrals of its fixed quartet of
// angular momenta from the roots and weights that eri_rys_setup prepared, and
// overwrites n blocks of prod (2l + 1) spherical values (D fastest) at out.
// Quartets of s and p shells only are written without angular factors; the
// driver applies sp_angular_scale at contraction.
#pragma once

using eri_kernel = void(const double* expD, int n, const double* roots, const double* weights,
                        double* out, double xA, double xB, double xC, double xD, double yA,
                        double yB, double yC, double yD, double zA, double zB, double zC,
                        double zD, double alphaA, double alphaB, double alphaC);

// (nabla a b|c d), the gradient on the electron coordinate of the first
// function; out_z comes last.
using eri_nabla1_kernel = void(const double* expD, int n, const double* roots,
                               const double* weights, double* out_x, double* out_y, double xA,
                               double xB, double xC, double xD, double yA, double yB, double yC,
                               double yD, double zA, double zB, double zC, double zD,
                               double alphaA, double alphaB, double alphaC, double* out_z);

// Slot la 216 + lb 36 + lc 6 + ld; null where the quartet has no kernel.
extern eri_kernel* const eri_kernel_table[1296];
extern eri_nabla1_kernel* const eri_nabla1_kernel_table[1296];

inline eri_kernel* eri_kernel_lookup(int la, int lb, int lc, int ld)
{
    return eri_kernel_table[la * 216 + lb * 36 + lc * 6 + ld];
}

inline eri_nabla1_kernel* eri_nabla1_kernel_lookup(int la, int lb, int lc, int ld)
{
    return eri_nabla1_kernel_table[la * 216 + lb * 36 + lc * 6 + ld];
}
