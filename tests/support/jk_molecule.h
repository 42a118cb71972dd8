// Small molecules with basis sets from the library, and the full
// electron-repulsion tensor over them, for the J/K builder tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "basis/basis.h"
#include "dft/functional.h"
#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

struct jk_molecule {
    std::vector<int> element;
    std::vector<int> basis;
    std::vector<double> coords;  // x[natm], y[natm], z[natm]
    basis_set* b = nullptr;
    int natm() const { return int(element.size()); }
    int nshell() const { return b->atom_shell_loc[natm()]; }
    int nao() const { return b->ao_loc[nshell()]; }

    // z: nuclear charges; basis_names: library names per atom; xyz: atom
    // after atom, x y z in bohr.
    jk_molecule(const std::vector<int>& z, const std::vector<const char*>& basis_names,
                const std::vector<double>& xyz)
    {
        for (std::size_t a = 0; a < z.size(); ++a) {
            element.push_back(ELEMENT_BASE - 1 + z[a]);
            basis.push_back(basis_parse(basis_names[a]));
        }
        const int n = natm();
        coords.resize(3 * n);
        for (int a = 0; a < n; ++a)
            for (int k = 0; k < 3; ++k)
                coords[k * n + a] = xyz[3 * a + k];
        b = basis_load(n, element.data(), basis.data());
    }
    jk_molecule(const jk_molecule&) = delete;
    ~jk_molecule() { basis_free(b); }
};

// A bent water with unequal arms: O in cc-pVDZ (s, p, d shells of several
// primitives), one H in cc-pVDZ, the other in STO-3G.
inline jk_molecule& jk_water()
{
    static jk_molecule m({8, 1, 1}, {"cc-pvdz", "cc-pvdz", "sto-3g"},
                         {0.0, 0.0, 0.1, 1.4, 0.0, -0.9, -1.6, 0.3, -0.7});
    return m;
}

// Lithium hydride off the axes, with f functions on Li (cc-pVTZ) and an
// STO-3G hydrogen.
inline jk_molecule& jk_lih()
{
    static jk_molecule m({3, 1}, {"cc-pvtz", "sto-3g"}, {0.1, -0.2, 0.0, 0.3, 0.4, 2.9});
    return m;
}

// Full tensors of an integral kind of the quartet driver, ncomp components
// of nao^4 values ([c][p][q][r][s]), from eri_quartet over every quartet (no
// permutational symmetry used), at coords (x[natm], y[natm], z[natm]).
inline std::vector<double> full_tensor_kind(const jk_molecule& m, const double* coords,
                                            double omega, int kind, int ncomp)
{
    const int nshell = m.nshell(), nao = m.nao();
    const int* loc = m.b->ao_loc;
    const std::int64_t w = vjk_work_size(ncomp, nshell, m.b->shells);
    const std::size_t n4 = std::size_t(nao) * nao * nao * nao;
    std::vector<double> t(ncomp * n4);
#pragma omp parallel
    {
        // Uninitialised: the work area is large and mostly untouched.
        std::unique_ptr<double[]> work(new double[std::size_t(w)]);
        std::unique_ptr<double[]> block(new double[std::size_t(1) << 20]);
#pragma omp for schedule(dynamic, 1) collapse(2)
        for (int i = 0; i < nshell; ++i)
            for (int j = 0; j < nshell; ++j)
                for (int k = 0; k < nshell; ++k)
                    for (int l = 0; l < nshell; ++l) {
                        const int q[4] = {i, j, k, l};
                        eri_quartet(kind, q, m.natm(), nshell, m.b->shells, coords, omega,
                                    m.b->values, block.get(), work.get(), work.get() + w);
                        std::size_t x = 0;
                        for (int c = 0; c < ncomp; ++c)
                            for (int p = loc[i]; p < loc[i + 1]; ++p)
                                for (int qq = loc[j]; qq < loc[j + 1]; ++qq)
                                    for (int r = loc[k]; r < loc[k + 1]; ++r)
                                        for (int s = loc[l]; s < loc[l + 1]; ++s)
                                            t[c * n4 +
                                              ((std::size_t(p) * nao + qq) * nao + r) * nao + s] =
                                                block[x++];
                    }
    }
    return t;
}

// The plain tensor (pq|rs).
inline std::vector<double> full_tensor_at(const jk_molecule& m, const double* coords,
                                          double omega)
{
    return full_tensor_kind(m, coords, omega, ERI_KIND_PLAIN, 1);
}

// Two-electron Fock matrices of each spin at coords with the densities held
// fixed: J(Dt) - (nspin/2)(exx_sr K + (exx_lr - exx_sr) Komega)(D(spin)),
// J[p][q] = sum_rs (pq|rs) Dt[r][s], K[p][q] = sum_rs (pr|qs) D[r][s].
inline std::vector<double> jk_fock_matrices(const jk_molecule& m, const double* coords,
                                            int nspin, const xc_exchange_params& xp,
                                            const std::vector<double>& dens)
{
    const std::size_t n = m.nao(), n2 = n * n;
    const auto eri = full_tensor_at(m, coords, 0.0);
    const bool lr = eri_omega_attenuated(xp.omega);
    const auto eri_lr = lr ? full_tensor_at(m, coords, xp.omega) : std::vector<double>{};
    std::vector<double> dt(n2, 0.0), F(nspin * n2, 0.0);
    for (int s = 0; s < nspin; ++s)
        for (std::size_t x = 0; x < n2; ++x)
            dt[x] += dens[s * n2 + x];
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) {
            double j = 0.0;
            for (std::size_t rs = 0; rs < n2; ++rs)
                j += eri[(p * n + q) * n2 + rs] * dt[rs];
            for (int s = 0; s < nspin; ++s) {
                const double* D = dens.data() + s * n2;
                double k = 0.0, klr = 0.0;
                for (std::size_t r = 0; r < n; ++r)
                    for (std::size_t t = 0; t < n; ++t) {
                        const std::size_t at = ((p * n + r) * n + q) * n + t;
                        k += eri[at] * D[r * n + t];
                        if (lr)
                            klr += eri_lr[at] * D[r * n + t];
                    }
                F[s * n2 + p * n + q] =
                    j - 0.5 * nspin * (xp.exx_sr * k + (xp.exx_lr - xp.exx_sr) * klr);
            }
        }
    return F;
}

// The same at the molecule's own coordinates.
inline std::vector<double> full_tensor(const jk_molecule& m, double omega)
{
    return full_tensor_at(m, m.coords.data(), omega);
}
