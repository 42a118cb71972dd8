/*
 * Wraps one second-derivative integral kind of the library in a context that is created once,
 * evaluated for many shell quartets and then freed. Evaluation writes to the context's cache, so
 * threads must not share a context.
 */
#include "integrals/one_electron/eri_deriv.h"

#include <cstdlib>

#include "io/error.h"

eri_deriv_context* eri_deriv_context_new(int kind, int natm, int nshell, const int* element,
                                         const double* coords, const int* shells,
                                         const double* values)
{
    // Zeroed memory gives the optimizer builder a null pointer to start from.
    auto* c = static_cast<eri_deriv_context*>(checked_calloc(1, sizeof(eri_deriv_context)));
    c->natm = natm;
    c->nshell = nshell;
    switch (kind) {
    case ERI_KIND_IPIP1:
        c->integral = int2e_ipip1_sph;
        c->optimizer_builder = int2e_ipip1_optimizer;
        break;
    case ERI_KIND_IP1IP2:
        c->integral = int2e_ip1ip2_sph;
        c->optimizer_builder = int2e_ip1ip2_optimizer;
        break;
    case ERI_KIND_IPVIP1:
        c->integral = int2e_ipvip1_sph;
        c->optimizer_builder = int2e_ipvip1_optimizer;
        break;
    default:
        fatal_error("internal error: wrong kind");
    }
    c->ncomp = 9;
    cint_arrays a = cint_arrays_make(natm, nshell, element, coords, shells, values);
    // The arrays pass to the context, so cint_arrays_free must not be called on a;
    // eri_deriv_context_free releases them.
    c->atm = a.atm;
    c->bas = a.bas;
    c->env = a.env;
    c->optimizer_builder(&c->optimizer, c->atm, natm, c->bas, nshell, c->env);
    // Without shells an empty cache; a size the library cannot give leaves the
    // cache null, so that the library allocates its own per call.
    long size = nshell <= 0 ? 1 : cint_max_cache(c->integral, a, 4);
    c->cache = size > 0 ? static_cast<double*>(checked_malloc(sizeof(double) * size)) : nullptr;
    return c;
}

void eri_deriv_context_eval(eri_deriv_context* c, const int shls[4], double* out)
{
    // The library takes a non-const shell list, hence the copy. The null dims argument requests
    // densely packed blocks.
    int s[4] = {shls[0], shls[1], shls[2], shls[3]};
    c->integral(out, nullptr, s, c->atm, c->natm, c->bas, c->nshell, c->env, c->optimizer,
                c->cache);
}

void eri_deriv_context_free(eri_deriv_context* c)
{
    if (!c) return;
    CINTdel_optimizer(&c->optimizer);
    std::free(c->atm);
    std::free(c->bas);
    std::free(c->env);
    std::free(c->cache);
    std::free(c);
}
