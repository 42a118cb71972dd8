/*
 * Chooses the Rys root table by count: up to 11 come from the shared table, 12 and 13 from the
 * library's own, and more end in a fatal error.
 */
#include <cmath>

#include "integrals/cint/cint_engine.h"
#include "integrals/cint/rys_high_table.h"
#include "integrals/two_electron/rys.h"
#include "io/error.h"

void cint_rys_roots(int n, double x, double* out)
{
    if (n <= 11) {
        rys_roots_table(n, out, x);
        return;
    }
    if (n > 13) fatal_error("cint: %d Rys roots not available", n);
    if (x < 0) fatal_error("negative xx value");
    rys_table_eval(n, rys_high_cheb_coeffs + rys_high_cheb_offset(n), rys_high_intervals,
                   rys_high_asymptotic + rys_high_asym_offset(n), out, x);
}
