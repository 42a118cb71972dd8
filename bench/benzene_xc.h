// Benzene in cc-pVDZ on a molecular grid of level 2 with a positive density
// from random orbitals, shared by the exchange-correlation benchmarks.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "basis/basis.h"
#include "dft/grid.h"
#include "dft/grid_levels.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"

// Builds everything an exchange-correlation run needs in its constructor: geometry, basis, grid
// points and density. Fixed seeds and geometry make the input repeatable between runs. The struct
// owns the basis and frees it on destruction, so it is shared by const reference through a single
// static instance.
struct benzene_xc {
  std::vector<int> elements;
  std::vector<double> coords, pts, D;
  basis_set* b = nullptr;
  int ngrid = 0, nao = 0;

  benzene_xc() {
    const double bohr = 0.529177210903;
    coords.assign(36, 0.0);
    for (int k = 0; k < 12; ++k) {
      // Ångström radii become bohr, 1.39 / 0.529177 = 2.627. Atoms k and k + 6 share an angle, so
      // each H lies outside its C.
      const double r = (k < 6 ? 1.39 : 2.48) / bohr, a = M_PI / 3 * (k % 6);
      elements.push_back(element_parse(k < 6 ? "C" : "H"));
      coords[k] = r * std::cos(a);
      coords[12 + k] = r * std::sin(a);
    }
    const std::vector<int> basis(12, basis_parse("cc-pVDZ"));
    b = basis_load(12, elements.data(), basis.data());
    nao = b->ao_loc[b->atom_shell_loc[12]];
    std::vector<int32_t> nrad(12), leb, buf(300);
    for (int a = 0; a < 12; ++a) {
      nrad[a] = gridlevel_shells(GRIDLEVEL_BASE + 2, element_z(elements[a]), buf.data(), 300);
      // The atoms' lists are joined without padding, so atom 1 starts at leb[nrad[0]].
      leb.insert(leb.end(), buf.begin(), buf.begin() + nrad[a]);
    }
    grid_spec* spec = grid_spec_new(12, nrad.data(), leb.data());
    ngrid = grid_npoints(spec);
    // The point count sizes this buffer, so it must be known before grid_build fills it.
    pts.resize(4 * (std::size_t)ngrid);
    grid_build(spec, 12, elements.data(), coords.data(), pts.data());
    grid_spec_free(spec);
    // A positive density from 21 random orbitals.
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-0.2, 0.2);
    D.assign((std::size_t)nao * nao, 0.0);
    for (int i = 0; i < 21; ++i) {
      std::vector<double> c(nao);
      for (double& x : c) x = u(gen);
      for (int m = 0; m < nao; ++m)
        for (int n = 0; n < nao; ++n) D[(std::size_t)m * nao + n] += 2.0 * c[m] * c[n];
    }
  }
  ~benzene_xc() { basis_free(b); }
};

inline const benzene_xc& fixture() {
  static const benzene_xc f;
  return f;
}
