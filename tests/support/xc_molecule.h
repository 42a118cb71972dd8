// A molecule with its basis set, molecular grid and densities made from
// random orbitals (positive everywhere, as a real density is), for the
// tests of the exchange-correlation code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "basis/basis.h"
#include "dft/grid.h"
#include "dft/grid_levels.h"
#include "dft/xc.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"

struct xc_molecule {
  int natm;
  std::vector<int> elements;
  std::vector<double> coords;  // x[natm], y[natm], z[natm], bohr
  basis_set* b = nullptr;
  grid_spec* spec = nullptr;
  std::vector<double> pts;
  int nao = 0, ngrid = 0;

  xc_molecule(const std::vector<const char*>& symbols, std::vector<double> xyz,
              const char* basis = "cc-pVDZ", int level = 0)
      : natm(static_cast<int>(symbols.size())), coords(std::move(xyz)) {
    for (const char* s : symbols) elements.push_back(element_parse(s));
    const std::vector<int> bas(natm, basis_parse(basis));
    b = basis_load(natm, elements.data(), bas.data());
    nao = b->ao_loc[b->atom_shell_loc[natm]];
    std::vector<int32_t> nrad(natm), leb, buf(300);
    for (int a = 0; a < natm; ++a) {
      nrad[a] = gridlevel_shells(GRIDLEVEL_BASE + level, element_z(elements[a]), buf.data(), 300);
      leb.insert(leb.end(), buf.begin(), buf.begin() + nrad[a]);
    }
    spec = grid_spec_new(natm, nrad.data(), leb.data());
    ngrid = grid_npoints(spec);
    pts.resize(4 * static_cast<std::size_t>(ngrid));
    grid_build(spec, natm, elements.data(), coords.data(), pts.data());
  }
  ~xc_molecule() {
    grid_spec_free(spec);
    basis_free(b);
  }
  xc_molecule(const xc_molecule&) = delete;
  xc_molecule& operator=(const xc_molecule&) = delete;

  std::size_t nao2() const { return static_cast<std::size_t>(nao) * nao; }
  // Basis functions of atom a: [first_ao(a), first_ao(a + 1)).
  int first_ao(int a) const { return b->ao_loc[b->atom_shell_loc[a]]; }

  // nspin blocks of D = f sum_i c_i c_i^T over nocc random orbitals.
  std::vector<double> density(int nspin, unsigned seed, double f = 1.0, int nocc = 5) const {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.4, 0.4);
    std::vector<double> D(nspin * nao2(), 0.0);
    for (int s = 0; s < nspin; ++s) {
      std::vector<double> c(static_cast<std::size_t>(nocc) * nao);
      for (double& x : c) x = u(gen);
      for (int i = 0; i < nocc; ++i)
        for (int m = 0; m < nao; ++m)
          for (int n = 0; n < nao; ++n)
            D[s * nao2() + static_cast<std::size_t>(m) * nao + n] +=
                f * c[i * nao + m] * c[i * nao + n];
    }
    return D;
  }
  // count matrices of nao x nao with entries uniform in [-scale, scale]:
  // symmetric ones, or independent entries (not symmetric).
  std::vector<double> random_matrices(std::size_t count, unsigned seed, bool symmetric,
                                      double scale = 0.05) const {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-scale, scale);
    std::vector<double> d(count * nao2());
    for (std::size_t s = 0; s < count; ++s) {
      double* ds = d.data() + s * nao2();
      for (int m = 0; m < nao; ++m)
        for (int n = 0; n < (symmetric ? m + 1 : nao); ++n) {
          ds[static_cast<std::size_t>(m) * nao + n] = u(gen);
          if (symmetric)
            ds[static_cast<std::size_t>(n) * nao + m] = ds[static_cast<std::size_t>(m) * nao + n];
        }
    }
    return d;
  }
  // A symmetric density change.
  std::vector<double> change(int nspin, unsigned seed) const {
    return random_matrices(nspin, seed, true);
  }

  double run(int deriv, int method, int nspin, const std::vector<double>& D, double* out,
             const double* basis_coords = nullptr) const {
    return xc_fock(deriv, method, natm, nspin, ngrid, b->shells, b->ao_loc, b->atom_shell_loc,
                   basis_coords ? basis_coords : coords.data(), D.data(), b->values, pts.data(),
                   out);
  }
  double energy(int method, int nspin, const std::vector<double>& D,
                const double* basis_coords = nullptr) const {
    std::vector<double> out(nspin * nao2());
    return run(DERIV_ENERGY, method, nspin, D, out.data(), basis_coords);
  }
};

// Water with one hydrogen moved off the plane, so that no derivative of
// interest vanishes by symmetry.
struct skew_water : xc_molecule {
  explicit skew_water(const char* basis = "cc-pVDZ", int level = 0)
      : xc_molecule({"O", "H", "H"},
                    {0.0, 1.638036840407, -1.638036840407, -0.143225816552, 1.136548822547,
                     1.136548822547, 0.0, 0.0, 0.3},
                    basis, level) {}
};
