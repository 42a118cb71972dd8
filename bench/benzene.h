// Benzene (12 atoms) in a library basis with a symmetric random density
// (elements in [-0.1, 0.1]), shared by the J/K benchmarks.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "basis/basis.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

struct benzene {
    std::vector<int> element, basis;
    std::vector<double> coords;  // x[12], y[12], z[12], bohr
    basis_set* b = nullptr;
    std::vector<double> density;
    int nao = 0;

    explicit benzene(const char* basis_name)
    {
        const double rc = 2.6267, rh = 4.6866;  // ring radii of C and H
        coords.assign(36, 0.0);
        for (int a = 0; a < 12; ++a) {
            const double phi = M_PI / 3 * (a % 6);
            const double r = a < 6 ? rc : rh;
            coords[a] = r * std::cos(phi);
            coords[12 + a] = r * std::sin(phi);
            element.push_back(ELEMENT_BASE - 1 + (a < 6 ? 6 : 1));
            basis.push_back(basis_parse(basis_name));
        }
        b = basis_load(12, element.data(), basis.data());
        nao = b->ao_loc[b->atom_shell_loc[12]];
        std::mt19937 gen(1);
        std::uniform_real_distribution<double> u(-0.1, 0.1);
        density.assign(std::size_t(nao) * nao, 0.0);
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q <= p; ++q)
                density[p * nao + q] = density[q * nao + p] = u(gen);
    }
    ~benzene() { basis_free(b); }
};

benzene& molecule(int which)
{
    static benzene dz("cc-pvdz"), tz("def2-tzvp");
    return which == 0 ? dz : tz;
}
