// Analytic gradient assembly: every term is a contraction of a derivative
// matrix with the density or the energy-weighted density, atom by atom.
#include "scf/gradient.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "dft/xc.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/two_electron/vjk_grad.h"
#include "io/error.h"
#include "linalg/linalg.h"
#include "scf/nuclear.h"
#include "scf/scf.h"
#include "settings/elements.h"
#include "settings/enums.h"

// Builds spin densities and energy-weighted densities from the occupied orbitals, then adds each
// term's contraction with derivative integrals into the caller's gradient. The integrals
// differentiate the bra function only, so an atom's basis-function share comes from its own rows,
// and symmetry supplies the ket half as a transpose or a factor 2. One-electron terms use
// spin-summed densities, while the two-electron and exchange-correlation matrices meet each spin's
// own density.
void scf_energy_weighted_density(int nspin, int nao, const double* eps, const double* C,
                                 const int* nocc, double* W)
{
    const std::size_t n2 = std::size_t(nao) * nao;
    const double factor = 2.0 / nspin;
    for (int s = 0; s < nspin; ++s) {
        double* Ws = W + s * n2;
        const int no = nocc[s];
        // Without occupied orbitals the product would have an inner and a leading dimension of 0,
        // so the caller's block is cleared directly.
        if (no <= 0) {
            std::memset(Ws, 0, sizeof(double) * n2);
            continue;
        }
        // Orbitals are columns of row-major C, so the first no entries of each row are the
        // occupied ones; C keeps stride nao while the scaled copy is packed with stride no.
        const double* Cs = C + s * n2;
        const double* es = eps + std::size_t(s) * nao;
        // Occupied columns scaled by their orbital energies, nao x no row-major.
        std::vector<double> scaled(std::size_t(nao) * no);
        for (int mu = 0; mu < nao; ++mu)
            for (int i = 0; i < no; ++i)
                scaled[std::size_t(mu) * no + i] = es[i] * Cs[std::size_t(mu) * nao + i];
        // Column-major views: scaled is (no x nao), C is C^T (nao x nao);
        // W = f scaled^T C_occ^T, symmetric.
        la_gemm('T', 'N', nao, nao, no, factor, scaled.data(), no, Cs, nao, 0.0, Ws, nao);
    }
}

void scf_gradient(int method, int natm, int nspin, int ngrid, const int* element,
                  const int* shells, const int* ao_loc, const int* atom_shell_loc, const int* nab,
                  const double* coords, const double* grid_points, const double* values,
                  const double* eps, const double* C, const xc_exchange_params& exchange,
                  double* gradient)
{
    const int nshell = atom_shell_loc[natm];
    const int nao = ao_loc[nshell];
    const std::size_t n2 = std::size_t(nao) * nao;
    std::vector<double> M(3 * nspin * n2, 0.0), D(nspin * n2), W(nspin * n2);

    // Every later term is added, so old contents must be cleared before the first one.
    for (int x = 0; x < 3 * natm; ++x)
        gradient[x] = 0.0;
    scf_nuclear_repulsion(natm, element, coords, nullptr, gradient, nullptr);

    scf_density(nspin, nao, C, nab, D.data());
    scf_energy_weighted_density(nspin, nao, eps, C, nab, W.data());

    vjk_grad(natm, nshell, nspin, element, shells, ao_loc, coords, values, D.data(), exchange,
             M.data());
    // Exchange-correlation derivative matrices in the same layout; nothing
    // without grid points (Hartree-Fock).
    xc_fock(DERIV_FIRST, method, natm, nspin, ngrid, shells, ao_loc, atom_shell_loc, coords,
            D.data(), values, grid_points, M.data());

    // The one-electron operators do not depend on spin, so the total densities suffice; with one
    // spin the copies are already the totals.
    std::vector<double> Dt(D.begin(), D.begin() + n2), Wt(W.begin(), W.begin() + n2);
    for (int s = 1; s < nspin; ++s)
        for (std::size_t x = 0; x < n2; ++x) {
            Dt[x] += D[s * n2 + x];
            Wt[x] += W[s * n2 + x];
        }

    std::vector<double> dH(3 * n2), dV(3 * n2), dS(3 * n2), R(3 * n2);
    int1e(INT1E_KIND_IPKIN, natm, nshell, element, coords, shells, ao_loc, values, dH.data(),
          nullptr, nullptr);
    int1e(INT1E_KIND_IPNUC, natm, nshell, element, coords, shells, ao_loc, values, dV.data(),
          nullptr, nullptr);
    for (std::size_t x = 0; x < 3 * n2; ++x)
        dH[x] += dV[x];
    int1e(INT1E_KIND_IPOVLP, natm, nshell, element, coords, shells, ao_loc, values, dS.data(),
          nullptr, nullptr);

    for (int a = 0; a < natm; ++a) {
        // Atom a owns functions p0 to p1 - 1: with atom_shell_loc {0, 2, 3} and ao_loc {0, 1, 4,
        // 5}, atom 1 has p0 = 4 and p1 = 5.
        const int p0 = ao_loc[atom_shell_loc[a]], p1 = ao_loc[atom_shell_loc[a + 1]];
        // R is scaled and symmetrised in place below, so it must be filled afresh for each atom's
        // centre.
        int1e(INT1E_KIND_IPRINV, natm, nshell, element, coords, shells, ao_loc, values, R.data(),
              nullptr, &a);
        la_scal(std::int64_t(3 * n2), R.data(), double(element_z(element[a])));
        for (int c = 0; c < 3; ++c) {
            double* Rc = R.data() + c * n2;
            const double* dHc = dH.data() + c * n2;
            const double* dSc = dS.data() + c * n2;
            // Only rows of functions on atom a move with it, whereas the nucleus's own term fills
            // the whole matrix.
            for (int mu = p0; mu < p1; ++mu)
                for (int nu = 0; nu < nao; ++nu)
                    Rc[std::size_t(mu) * nao + nu] += dHc[std::size_t(mu) * nao + nu];
            // R_c + R_c^T: the derivative of H with respect to atom a.
            for (int mu = 0; mu < nao; ++mu) {
                Rc[std::size_t(mu) * nao + mu] *= 2.0;
                // Visiting each pair once keeps both reads ahead of the writes: 3 and 5 both
                // become 8.
                for (int nu = 0; nu < mu; ++nu) {
                    const double v = Rc[std::size_t(mu) * nao + nu] + Rc[std::size_t(nu) * nao + mu];
                    Rc[std::size_t(mu) * nao + nu] = Rc[std::size_t(nu) * nao + mu] = v;
                }
            }
            // Moving a centre is the opposite of differentiating by the electron coordinate, hence
            // the minus; the overlap term's own minus cancels it.
            double g = -la_dot(std::int64_t(n2), Rc, Dt.data());
            const std::size_t rows = std::size_t(p0) * nao, len = std::size_t(p1 - p0) * nao;
            g += 2.0 * la_dot(std::int64_t(len), dSc + rows, Wt.data() + rows);
            gradient[c * natm + a] += g;
        }
    }

    for (int a = 0; a < natm; ++a) {
        const std::size_t rows = std::size_t(ao_loc[atom_shell_loc[a]]) * nao;
        const std::size_t len = std::size_t(ao_loc[atom_shell_loc[a + 1]]) * nao - rows;
        // Block c * nspin + s selects component and spin: y of the first of two spins is block 2.
        for (int c = 0; c < 3; ++c)
            for (int s = 0; s < nspin; ++s)
                gradient[c * natm + a] +=
                    2.0 * la_dot(std::int64_t(len), M.data() + (c * nspin + s) * n2 + rows,
                                 D.data() + s * n2 + rows);
    }
}
