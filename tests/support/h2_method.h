// H2 in sto3g, 1.4 bohr apart along x, with run options for the
// Hartree-Fock energy function called in-process (core guess, 100 MB).
#pragma once

#include <cstdint>

#include "io/molecule.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "settings/options.h"

struct h2_method {
    std::int32_t element[2] = {ELEMENT_BASE, ELEMENT_BASE};
    std::int32_t basis[2] = {BASIS_STO3G, BASIS_STO3G};
    std::int32_t nrad[2] = {0, 0};
    double mass[2] = {1.0, 1.0};
    molecule mol{2, element, basis, nrad, nullptr, mass};
    const double coords[6] = {0.0, 1.4, 0.0, 0.0, 0.0, 0.0};
    options* opt = options_new();

    explicit h2_method(int scf_tol)
    {
        opt->guess = GUESS_HCORE;
        opt->memory_mb = 100;
        opt->scf_tol = scf_tol;
    }
    h2_method(const h2_method&) = delete;
    ~h2_method() { options_free(opt); }
};
