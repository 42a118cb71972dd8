// The integral library's declarations, from the bundled library or from an
// installed libcint (KORVEL_SYSTEM_LIBCINT), and the two function types the
// engine stores.
#pragma once

#include "cint.h"
#ifdef KORVEL_SYSTEM_LIBCINT
#include "cint_funcs.h"
#endif

using cint_integral_fn = int (*)(double* out, int* dims, int* shls, int* atm, int natm, int* bas,
                                 int nbas, double* env, CINTOpt* opt, double* cache);
using cint_optimizer_fn = void (*)(CINTOpt** opt, int* atm, int natm, int* bas, int nbas,
                                   double* env);

// atm, bas and env of one molecule and basis, built together and released
// together.
struct cint_arrays {
    int* atm = nullptr;
    int* bas = nullptr;
    double* env = nullptr;
    int natm = 0;
    int nshell = 0;
};

cint_arrays cint_arrays_make(int natm, int nshell, const int* element, const double* coords,
                             const int* shells, const double* values);
void cint_arrays_free(cint_arrays& a);

// The largest cache that integral asks for in query form on the diagonal
// shell pairs {i, i} or quartets {i, i, i, i}, at least 1.
long cint_max_cache(cint_integral_fn integral, const cint_arrays& a);
