// The bundled integral library: the libcint entry points the engine calls,
// with libcint's names, argument lists, array slots and output layout, so
// that a real libcint can be linked in their place (KORVEL_SYSTEM_LIBCINT).
//
// Arrays: atm holds ATM_SLOTS int per atom, bas BAS_SLOTS int per shell, env
// the doubles they point into. Exponents and contraction coefficients are used
// as given (the radial normalisation must already be in the coefficients);
// the angular factors are applied by the library. Nuclei are point charges.
//
// Output: spherical functions, contraction-major within a shell, p in the
// order x, y, z, l >= 2 as rows m = -l..l. Column-major: with dims the element
// of functions (a, b) stands at out[a + dims[0]*b] (four-index:
// out[a + d0*(b + d1*(c + d2*d))]); without dims the block is dense. The
// components of a multi-component integral are one whole block apart;
// derivative operators are read in the order written, the leftmost slowest
// (9 = 3*first + second, 81 = 27a + 9b + 3c + d).
//
// Return value: non-zero when the block may be non-zero, 0 when every
// primitive product was screened out (the block is then zero-filled). With
// out null the call is the cache-size query: it returns the number of
// doubles of cache to pass. This library keeps its scratch per thread and
// never touches the cache, so the answer is a small nominal count.
//
// Range separation: the two-electron kinds read env[PTR_RANGE_OMEGA] = w;
// w > 0 gives the attenuated operator erf(w r)/r, w < 0 the short-range
// operator erfc(|w| r)/r, 0 the Coulomb operator. The one-electron kinds
// ignore it.
//
// Optimizers are read-only once built and may be shared by threads; a null
// optimizer is accepted everywhere.
#pragma once

#define ATM_SLOTS 6
#define CHARGE_OF 0
#define PTR_COORD 1
#define NUC_MOD_OF 2
#define PTR_ZETA 3
#define PTR_FRAC_CHARGE 4
#define RESERVE_ATMSLOT 5

#define BAS_SLOTS 8
#define ATOM_OF 0
#define ANG_OF 1
#define NPRIM_OF 2
#define NCTR_OF 3
#define KAPPA_OF 4
#define PTR_EXP 5
#define PTR_COEFF 6
#define RESERVE_BASLOT 7

#define PTR_EXPCUTOFF 0
#define PTR_COMMON_ORIG 1
#define PTR_RINV_ORIG 4
#define PTR_RINV_ZETA 7
#define PTR_RANGE_OMEGA 8
#define PTR_F12_ZETA 9
#define PTR_GTG_ZETA 10
#define NGRIDS 11
#define PTR_GRIDS 12
#define AS_RINV_ORIG_ATOM 17
#define AS_ECPBAS_OFFSET 18
#define AS_NECPBAS 19
#define PTR_ENV_START 20

#define POINT_NUC 1
#define GAUSSIAN_NUC 2
#define FRAC_CHARGE_NUC 3

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CINTOpt CINTOpt;

void CINTdel_optimizer(CINTOpt** opt);

#ifdef __cplusplus
}
#endif

#include "integrals/cint/cint_entries.h"
