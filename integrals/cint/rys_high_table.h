// Private Rys table of the bundled integral library: 12 and 13 roots, which
// its derivative kinds on h shells need and rys_roots_table does not serve.
// Generated data in integrals/cint/rys_high_table.cpp; same layout as
// rys_cheb_coeffs and rys_asymptotic (integrals/two_electron/rys.h), with 56
// intervals (x < 112) before the large-x form, since with more roots that
// form reaches full accuracy only later. Evaluate with rys_table_eval:
//   rys_table_eval(n, rys_high_cheb_coeffs + rys_high_cheb_offset(n),
//                  rys_high_intervals, rys_high_asymptotic + rys_high_asym_offset(n),
//                  out, x);
#pragma once

constexpr int rys_high_intervals = 56;
constexpr int rys_high_cheb_offset(int n) { return n == 12 ? 0 : 24 * 12 * rys_high_intervals; }
constexpr int rys_high_asym_offset(int n) { return n == 12 ? 0 : 24; }

extern const double rys_high_cheb_coeffs[24 * (12 + 13) * rys_high_intervals];
extern const double rys_high_asymptotic[2 * (12 + 13)];
