// Second-derivative electron-repulsion integrals through the integral
// library: one context per thread holds the library's arrays, optimizer and
// cache for one kind, so that any shell quartet is one call.
#pragma once

#include "integrals/one_electron/cint_api.h"
#include "integrals/two_electron/eri.h"

struct eri_deriv_context {
    cint_optimizer_fn optimizer_builder;
    cint_integral_fn integral;
    CINTOpt* optimizer;
    int* atm;
    int* bas;
    double* env;
    double* cache;
    int ncomp;
    int natm;
    int nshell;
};

// kind: ERI_KIND_IPIP1, ERI_KIND_IP1IP2 or ERI_KIND_IPVIP1 ("internal error:
// wrong kind" for every other value).
eri_deriv_context* eri_deriv_context_new(int kind, int natm, int nshell, const int* element,
                                         const double* coords, const int* shells,
                                         const double* values);
// Writes 9 dense blocks of the quartet shls (function of shls[0] fastest).
void eri_deriv_context_eval(eri_deriv_context* context, const int shls[4], double* out);
void eri_deriv_context_free(eri_deriv_context* context);
