// The integral library's declarations, from the bundled library or from an
// installed libcint (KORVEL_SYSTEM_LIBCINT), and the two function types the
// engine stores.
#pragma once

#ifdef KORVEL_SYSTEM_LIBCINT
// libcint's cint.h has no include guard and no C++ linkage of its own; it
// holds the slot names and CINTdel_optimizer. Slot 17, where the engine
// notes the atom of the 1/r origin, has no name there.
extern "C" {
#include <cint.h>
}
#ifndef AS_RINV_ORIG_ATOM
#define AS_RINV_ORIG_ATOM 17
#endif
#include "integrals/cint/cint_entries.h"
#else
#include "integrals/cint/cint.h"
#endif

#include <cstdint>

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

// A cache size (doubles) that integral accepts for every pair (ncentre 2)
// or quartet (ncentre 4) of the shells of a, from its query form; 0 when the
// library cannot size one (pass a null cache then: it allocates its own).
long cint_max_cache(cint_integral_fn integral, const cint_arrays& a, int ncentre);

// Bytes of scratch that the integral library keeps in a thread that has
// computed the two-electron integrals of a job of derivative order 0 (the
// Schwarz bounds of every job), 1 (gradients: also those of the first
// derivatives) or 2 (the analytic Hessian: also those of the second
// derivatives, and the second-derivative integrals of any shell quartet),
// on the shells of a shell table. The bundled library keeps it from call to
// call; an installed libcint keeps none of its own (it works in the callers'
// cache), and 0 is returned for it.
std::uint64_t cint_thread_scratch_bytes(int order, int nshell, const int* shells);
