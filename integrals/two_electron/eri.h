// Electron-repulsion integrals of one shell quartet: the quartet driver, the
// Rys set-up shared with the generated kernels, and the generic Rys path.
#pragma once

#include <cmath>
#include <cstdint>

#include "integrals/kernels/eri_kernels.h"

constexpr int ERI_KIND_PLAIN = 8263414;   // (ab|cd), 1 component
constexpr int ERI_KIND_NABLA1 = 8263415;  // (nabla a b|cd), x, y, z
constexpr int ERI_KIND_IPIP1 = 8263416;   // second-derivative kinds: served by
constexpr int ERI_KIND_IP1IP2 = 8263417;  // the integral library, not by
constexpr int ERI_KIND_IPVIP1 = 8263418;  // eri_quartet

// The one test for the erf-attenuated operator erf(omega r)/r: every user of
// omega (quartet driver, J/K mode choice, direct build) decides with it.
inline bool eri_omega_attenuated(double omega) { return std::fabs(omega) > 1e-12; }

// Integrals of the quartet shls = {A, B, C, D} into out: ncomp blocks of
// prod(nctr) * prod(2l + 1) doubles, functions of each shell contraction-major
// as in ao_loc order, shell D fastest. shells is the shell table (column
// stride nshell), coords x[natm], y[natm], z[natm], values the basis values.
// [work, work_end) is scratch; too little of it ends the run with
// "internal error: out of work memory". A kind other than the five above is
// computed as ERI_KIND_PLAIN; the second-derivative kinds end the run with
// "internal error: not implemented".
void eri_quartet(int kind, const int shls[4], int natm, int nshell, const int* shells,
                 const double* coords, double omega, const double* values, double* out,
                 double* work, double* work_end);

// How far into a work area of room doubles eri_quartet of the plain or the
// derivative kind writes for the quartet shls, whichever order it takes the
// pairs in: the most of the area that the quartet touches. From the shell
// table alone; what fits in no area of that size counts the whole room.
std::int64_t eri_quartet_work_reach(int kind, const int shls[4], int nshell, const int* shells,
                                    std::int64_t room);

// The same for shells that stand for others of their sizes (the memory
// check's one shell per kind): ab_apart and cd_apart tell whether the shells
// of the pair (A, B) and of (C, D) may sit on two atoms, where eri_quartet
// may take the pair the other way round, whatever atoms the given shells
// are on.
std::int64_t eri_quartet_work_reach_apart(int kind, const int shls[4], bool ab_apart,
                                          bool cd_apart, int nshell, const int* shells,
                                          std::int64_t room);

// eri_quartet with the given kernels in place of the table entries (null =
// generic path), computed in the order given: eri_quartet may build a pair
// on its second shell where that keeps more digits (a tight shell of high l
// beside a diffuse one), this never does. The driver's kernel path is tested
// through it.
void eri_quartet_using(eri_kernel* plain_kernel, eri_nabla1_kernel* nabla1_kernel, int kind,
                       const int shls[4], int natm, int nshell, const int* shells,
                       const double* coords, double omega, const double* values, double* out,
                       double* work, double* work_end);

// Rys roots u = L t^2 / (1 - L t^2) and weights w' = 2 sqrt(rho L / pi) w of
// the nD primitive quartets (alphaA, alphaB, alphaC, expD[i]), row i at
// i * nrys; L = omega^2 / (omega^2 + rho) when attenuated, else 1.
void eri_rys_setup(int nrys, const double* expD, int nD, double* roots, double* weights,
                   double omega, double xA, double xB, double xC, double xD, double yA,
                   double yB, double yC, double yD, double zA, double zB, double zC, double zD,
                   double alphaA, double alphaB, double alphaC);
