// The overlap and kinetic kinds (CINT_OPER_OVLP, CINT_OPER_KIN) and the
// derivative kinds of 1/|r - O| (CINT_OPER_RINV), with bra derivatives and
// at most one ket derivative, on a path of their own: the same arguments,
// layout and return value as cint_eval.
#pragma once

#include "integrals/cint/cint_engine.h"

int cint_eval_gauss_1e(const cint_kind& kind, double* out, const int* dims, const int* shls,
                       const int* atm, int natm, const int* bas, int nbas, const double* env);
