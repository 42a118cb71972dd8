// The one engine behind every entry point of the bundled integral library.
//
// A kind is described by its operator and the list of derivative operators
// (nabla on the electron coordinate of one function), in the order written.
// Per primitive pair or quartet and per quadrature point the engine builds one
// table per Cartesian axis (Obara-Saika for overlap and kinetic energy, Rys
// quadrature for the Coulomb kinds), derives every needed combination of
// derivatives on each centre by D f[n] = n f[n-1] - 2 alpha f[n+1], multiplies
// the three axes together, contracts one centre at a time and transforms to
// spherical functions.
#pragma once

#include "integrals/cint/cint.h"

enum cint_oper {
    CINT_OPER_OVLP,  // <a|b>
    CINT_OPER_KIN,   // <a|-1/2 nabla^2|b>
    CINT_OPER_NUC,   // <a|sum_C -Z_C/|r-R_C||b>, point nuclei from atm
    CINT_OPER_RINV,  // <a|1/|r-O||b>, O at env[PTR_RINV_ORIG]
    CINT_OPER_ERI,   // (ab|cd)
};

struct cint_kind {
    int ncentre;       // 2 for one-electron kinds, 4 for two-electron kinds
    int oper;          // cint_oper
    int nop;           // number of derivative operators (components 3^nop)
    int op_centre[4];  // the function each operator acts on, in written order
};

// Components of a kind: 3^nop.
int cint_ncomp(const cint_kind& kind);

// Evaluates one shell pair (ncentre 2) or quartet (ncentre 4) with libcint's
// argument conventions; see cint.h for layout and return value.
int cint_eval(const cint_kind& kind, double* out, const int* dims, const int* shls,
              const int* atm, int natm, const int* bas, int nbas, const double* env);

// Builds and releases the (read-only, shareable) optimizer of a kind.
void cint_build_optimizer(const cint_kind& kind, CINTOpt** opt, const int* atm, int natm,
                          const int* bas, int nbas, const double* env);

// Nodes t^2 and weights of the n-point Rys rule, n = 1..13, interleaved as
// out[2i] = t_i^2, out[2i+1] = w_i.
void cint_rys_roots(int n, double x, double* out);
