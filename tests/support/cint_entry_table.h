// The engine's integral entry points in one table, for the tests and the
// benchmark that run them all: name (libcint's, without suffix), the bundled
// library's integral and optimizer builder, centres and components.
#pragma once

#include <cmath>
#include <numbers>

#include "integrals/one_electron/cint_api.h"

struct cint_entry {
    const char* name;
    cint_integral_fn ours;
    cint_optimizer_fn ours_opt;
    int ncentre;
    int ncomp;
};

inline const cint_entry cint_entries[] = {
    {"int1e_ovlp", int1e_ovlp_sph, int1e_ovlp_optimizer, 2, 1},
    {"int1e_ipovlp", int1e_ipovlp_sph, int1e_ipovlp_optimizer, 2, 3},
    {"int1e_ipipovlp", int1e_ipipovlp_sph, int1e_ipipovlp_optimizer, 2, 9},
    {"int1e_ipovlpip", int1e_ipovlpip_sph, int1e_ipovlpip_optimizer, 2, 9},
    {"int1e_kin", int1e_kin_sph, int1e_kin_optimizer, 2, 1},
    {"int1e_ipkin", int1e_ipkin_sph, int1e_ipkin_optimizer, 2, 3},
    {"int1e_ipipkin", int1e_ipipkin_sph, int1e_ipipkin_optimizer, 2, 9},
    {"int1e_ipkinip", int1e_ipkinip_sph, int1e_ipkinip_optimizer, 2, 9},
    {"int1e_nuc", int1e_nuc_sph, int1e_nuc_optimizer, 2, 1},
    {"int1e_ipnuc", int1e_ipnuc_sph, int1e_ipnuc_optimizer, 2, 3},
    {"int1e_ipipnuc", int1e_ipipnuc_sph, int1e_ipipnuc_optimizer, 2, 9},
    {"int1e_ipnucip", int1e_ipnucip_sph, int1e_ipnucip_optimizer, 2, 9},
    {"int1e_iprinv", int1e_iprinv_sph, int1e_iprinv_optimizer, 2, 3},
    {"int1e_ipiprinv", int1e_ipiprinv_sph, int1e_ipiprinv_optimizer, 2, 9},
    {"int1e_iprinvip", int1e_iprinvip_sph, int1e_iprinvip_optimizer, 2, 9},
    {"int2e", int2e_sph, int2e_optimizer, 4, 1},
    {"int2e_ip1ip2", int2e_ip1ip2_sph, int2e_ip1ip2_optimizer, 4, 9},
    {"int2e_ipip1", int2e_ipip1_sph, int2e_ipip1_optimizer, 4, 9},
    {"int2e_ipvip1", int2e_ipvip1_sph, int2e_ipvip1_optimizer, 4, 9},
    {"int2e_ipip1ipip2", int2e_ipip1ipip2_sph, int2e_ipip1ipip2_optimizer, 4, 81},
    {"int2e_ipvip1ipvip2", int2e_ipvip1ipvip2_sph, int2e_ipvip1ipvip2_optimizer, 4, 81},
};

// Radial normalisation of r^l exp(-a r^2) for libcint's coefficients.
inline double cint_radial_norm(int l, double a)
{
    double dfact = 1;
    for (int k = 2 * l + 1; k > 1; k -= 2) dfact *= k;
    return std::sqrt(std::pow(2.0, l + 2) * std::pow(2 * a, l + 1.5) / (dfact * std::sqrt(std::numbers::pi)));
}

