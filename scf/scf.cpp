#include "scf/scf.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "dft/xc.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/two_electron/vjk.h"
#include "io/error.h"
#include "linalg/linalg.h"
#include "scf/diis.h"
#include "scf/nuclear.h"
#include "scf/reports.h"
#include "scf/sad.h"
#include "settings/enums.h"
#include "settings/options.h"

// Row-major nao x nao matrices go to the column-major BLAS as their
// transposes; every matrix product below is written for that view.

namespace {

std::size_t square(int nao) { return static_cast<std::size_t>(nao) * nao; }

// Exchange-correlation energy of D with its matrices added into F; nothing
// without grid points, which is every method that is not DFT.
double scf_xc(int method, int natm, int nspin, int ngrid, const int* shells, const int* ao_loc,
              const int* atom_shell_loc, const double* coords, const double* D,
              const double* values, const double* grid_points, double* F)
{
    return xc_fock(DERIV_ENERGY, method, natm, nspin, ngrid, shells, ao_loc, atom_shell_loc,
                   coords, D, values, grid_points, F);
}

// Energy of density D with two-electron matrix G (without the nuclear
// repulsion) and the Fock matrix F = H + G (+ exchange-correlation).
struct energy_inputs {
    int method, natm, nspin, nao, ngrid;
    const int *shells, *ao_loc, *atom_shell_loc;
    const double *coords, *values, *grid_points, *H;
};

double energy_and_fock(const energy_inputs& in, const double* D, const double* G, double* F)
{
    const std::size_t nao2 = square(in.nao);
    const std::int64_t all = static_cast<std::int64_t>(in.nspin * nao2);
    double E = 0.5 * la_dot(all, G, D);
    for (int s = 0; s < in.nspin; ++s) {
        E += la_dot(static_cast<std::int64_t>(nao2), in.H, D + s * nao2);
        const double* Gs = G + s * nao2;
        double* Fs = F + s * nao2;
        for (std::size_t k = 0; k < nao2; ++k)
            Fs[k] = Gs[k] + in.H[k];
    }
    E += scf_xc(in.method, in.natm, in.nspin, in.ngrid, in.shells, in.ao_loc, in.atom_shell_loc,
                in.coords, D, in.values, in.grid_points, F);
    return E;
}

// DIIS error of every spin: C0^T (F D S - S D F) C0 in the orthonormal basis
// of the first orbitals.
void diis_error(int nspin, int nao, const double* S, const double* D, const double* F,
                const double* C0, double* E_err, double* T1, double* T2)
{
    const std::size_t nao2 = square(nao);
    for (int s = 0; s < nspin; ++s) {
        const double* Ds = D + s * nao2;
        const double* Fs = F + s * nao2;
        const double* C0s = C0 + s * nao2;
        double* Es = E_err + s * nao2;
        // X = S D F (row-major) is F D S column-major: T1 = D S, T2 = F T1.
        la_gemm('N', 'N', nao, nao, nao, 1.0, Ds, nao, S, nao, 0.0, T1, nao);
        la_gemm('N', 'N', nao, nao, nao, 1.0, Fs, nao, T1, nao, 0.0, T2, nao);
        // A = X^T - X, diagonal exactly 0, into T1 (row-major).
        for (int i = 0; i < nao; ++i) {
            for (int j = 0; j < nao; ++j)
                T1[static_cast<std::size_t>(i) * nao + j] =
                    T2[static_cast<std::size_t>(j) * nao + i] - T2[static_cast<std::size_t>(i) * nao + j];
            T1[static_cast<std::size_t>(i) * nao + i] = 0.0;
        }
        // Row-major E = C0^T A C0 is column-major E^T = M A^T M^T with M the
        // column-major view of C0 (= C0^T): T2 = A^T M^T, E^T = M T2.
        la_gemm('N', 'T', nao, nao, nao, 1.0, T1, nao, C0s, nao, 0.0, T2, nao);
        la_gemm('N', 'N', nao, nao, nao, 1.0, C0s, nao, T2, nao, 0.0, Es, nao);
    }
}

// The energy change is met below tau, or within a few units in the last
// place of the energy: a tolerance finer than the spacing of doubles near E
// (2.8e-14 near 200 Eh) would otherwise ask for two equal energies, which
// rounding in the sums behind E need not ever give. A NaN meets neither.
bool energy_change_met(double E, double E_prev, double tau)
{
    constexpr double few_units = 4.0;
    const double spacing = few_units * std::numeric_limits<double>::epsilon() * std::fabs(E);
    return std::fabs(E - E_prev) < std::fmax(tau, spacing);
}

// Unrestricted guess with na = nb: the alpha density keeps the beta
// density's atom-diagonal blocks and takes off_scale * S elsewhere, so that
// the two spins can part.
void part_alpha_guess(int natm, int nao, const int* ao_loc, const int* atom_shell_loc,
                      const double* S, double off_scale, double* D)
{
    const std::size_t nao2 = square(nao);
    double* Da = D;
    const double* Db = D + nao2;
    for (std::size_t k = 0; k < nao2; ++k)
        Da[k] = off_scale * S[k];
    for (int a = 0; a < natm; ++a) {
        const int first = ao_loc[atom_shell_loc[a]], end = ao_loc[atom_shell_loc[a + 1]];
        for (int i = first; i < end; ++i)
            for (int j = first; j < end; ++j)
                Da[static_cast<std::size_t>(i) * nao + j] = Db[static_cast<std::size_t>(i) * nao + j];
    }
}

// Adds the two-electron matrix of the density change dD to G, screened as a
// build of the full density D is. The builder drops a quartet whose integral
// bound times the density's largest elements is below its threshold; for a
// change near convergence that is most quartets, and what they add up to
// does not shrink with the change, which leaves the orbital gradient at a
// floor of 1e-10 and more in larger molecules. dD and G are scaled by the
// power of two that brings dD's largest element up to D's, so that a dropped
// quartet adds less than the threshold times max|dD| / max|D|: what is
// dropped shrinks with the change, like the rounding of the change's own
// matrix, and the orbital gradient converges on. Scaling by a power of two
// is exact: the build rounds as an unscaled one with that lower threshold
// would. dD is overwritten.
void add_change_screened_as_full(vjk* jk, int nspin, int nao, const double* D, double* dD,
                                 double* G)
{
    const std::size_t all = nspin * square(nao);
    double dmax = 0.0, Dmax = 0.0;
    for (std::size_t i = 0; i < all; ++i) {
        dmax = std::fmax(dmax, std::fabs(dD[i]));
        Dmax = std::fmax(Dmax, std::fabs(D[i]));
    }
    // Never looser than the unscaled build; 2^600 leaves room for G.
    int e = 0;
    if (dmax > 0.0 && std::isfinite(dmax) && std::isfinite(Dmax) && Dmax > dmax)
        e = std::min(std::ilogb(Dmax) - std::ilogb(dmax), 600);
    const double up = std::ldexp(1.0, e), down = std::ldexp(1.0, -e);
    for (std::size_t i = 0; i < all; ++i) {
        dD[i] *= up;
        G[i] *= up;
    }
    vjk_build(jk, 1, nspin, nao, dD, G);
    for (std::size_t i = 0; i < all; ++i)
        G[i] *= down;
}

}  // namespace

bool scf_gorb_floor_reached(const double* gorb, int n, double bound)
{
    if (n <= SCF_GORB_FLOOR_CYCLES)
        return false;
    double before = INFINITY, recent = INFINITY;
    for (int i = 0; i < n - SCF_GORB_FLOOR_CYCLES; ++i)
        before = std::fmin(before, gorb[i]);
    for (int i = n - SCF_GORB_FLOOR_CYCLES; i < n; ++i)
        recent = std::fmin(recent, gorb[i]);
    const double near = SCF_GORB_FLOOR_FACTOR * bound;
    return gorb[n - 1] < near && before < near && !(recent < before);
}

namespace {

// How the tail's gradients gorb[0..n) go: the least of each half and where
// it stands, and whether the last SCF_GORB_FLOOR_CYCLES set a new minimum.
struct tail_trend {
    bool known = false;
    double first = INFINITY, second = INFINITY;
    int first_at = 0, second_at = 0;
    bool halved = false;
    bool new_minimum = false;
};

tail_trend gorb_trend(const double* gorb, int n)
{
    tail_trend t;
    if (n < 2 * SCF_GORB_FLOOR_CYCLES)
        return t;
    t.known = true;
    for (int i = 0; i < n / 2; ++i)
        if (gorb[i] < t.first) {
            t.first = gorb[i];
            t.first_at = i;
        }
    for (int i = n / 2; i < n; ++i)
        if (gorb[i] < t.second) {
            t.second = gorb[i];
            t.second_at = i;
        }
    t.halved = t.second < 0.5 * t.first;
    double before = INFINITY, recent = INFINITY;
    for (int i = 0; i < n - SCF_GORB_FLOOR_CYCLES; ++i)
        before = std::fmin(before, gorb[i]);
    for (int i = n - SCF_GORB_FLOOR_CYCLES; i < n; ++i)
        recent = std::fmin(recent, gorb[i]);
    t.new_minimum = recent < before;
    return t;
}

}  // namespace

bool scf_gorb_stalled(const double* gorb, int n)
{
    const tail_trend t = gorb_trend(gorb, n);
    return t.known && !t.halved && !t.new_minimum;
}

double scf_gorb_slow_fall(const double* gorb, int n)
{
    const tail_trend t = gorb_trend(gorb, n);
    if (!t.known || t.halved || !t.new_minimum || !(t.second < t.first) || !(t.first > 0.0))
        return 0.0;
    return 1.0 - std::pow(t.second / t.first, 1.0 / (t.second_at - t.first_at));
}

void scf_report_tail(double gorb, double bound, double energy_change, int cycles,
                     const double* tail_gorb, int n, int max_iter, int diis_size, double s_min)
{
    if (gorb < bound) {
        std::printf("orbital gradient %.1e below %.0e, but the energy change of %.1e Eh fails "
                    "the -t test, %d cycles after it was met",
                    gorb, bound, energy_change, cycles);
    } else {
        std::printf("orbital gradient %.1e still above %.0e, %d cycles after the -t test was "
                    "met: ",
                    gorb, bound, cycles);
        const double fall = scf_gorb_slow_fall(tail_gorb, n);
        if (fall > 0.0) {
            // The cycles that the same fall would take from here to the
            // bound; the tail ran as many cycles as -i gives it.
            const double more = std::ceil(std::log(gorb / bound) / -std::log1p(-fall));
            std::printf("it falls too slowly, by about %.2g%% a cycle: ", 100.0 * fall);
            if (cycles + more <= SCF_MAXIT_LIMIT)
                std::printf("raise -i (some %.0f cycles more at that rate)", more);
            else
                std::printf("at that rate it needs some %.0f cycles more, past the %d that -i "
                            "allows%s",
                            more, SCF_MAXIT_LIMIT,
                            diis_size < SCF_DIIS_SIZE_LIMIT
                                ? "; a larger DIIS subspace (-D) may bring it down faster"
                                : "");
        } else if (scf_gorb_stalled(tail_gorb, n)) {
            std::printf("it stays at a floor of its own (least %.1e)",
                        *std::min_element(tail_gorb, tail_gorb + n));
        } else if (max_iter < SCF_MAXIT_LIMIT) {
            std::printf("raise -i");
        } else {
            std::printf("it is still falling, at the most cycles that -i allows");
        }
    }
    if (s_min < SCF_NEARLY_DEPENDENT_EIGENVALUE)
        std::printf("; the basis set is nearly dependent here (smallest overlap eigenvalue "
                    "%.1e)",
                    s_min);
    std::printf("\n");
}

bool scf_iterate(int method, int guess, int verbosity, int diis_size, int max_iter, int tol,
                 double gorb_max, int natm, int nspin, int ngrid, vjk* jk, const int* element,
                 const int* basis, const int* shells, const int* ao_loc,
                 const int* atom_shell_loc, const int* nab, const double* coords,
                 const double* grid_points, const double* values,
                 const xc_exchange_params& exchange, double* eps, double* C, int* nscfit,
                 double* etot, int* combinations)
{
    const int nshell = atom_shell_loc[natm];
    const int nao = ao_loc[nshell];
    const std::size_t nao2 = square(nao);
    const std::size_t all = nspin * nao2;

    double E_nuc = 0.0;
    scf_nuclear_repulsion(natm, element, coords, &E_nuc, nullptr, nullptr);

    std::vector<double> S(nao2), H(nao2), D(all), D_prev(all), G(all), F(all), C0(all);
    int1e(INT1E_KIND_KIN, natm, nshell, element, coords, shells, ao_loc, values, H.data(),
          nullptr, nullptr);
    int1e(INT1E_KIND_NUC, natm, nshell, element, coords, shells, ao_loc, values, S.data(),
          nullptr, nullptr);
    for (std::size_t k = 0; k < nao2; ++k)
        H[k] += S[k];
    int1e(INT1E_KIND_OVLP, natm, nshell, element, coords, shells, ao_loc, values, S.data(),
          nullptr, nullptr);

    // Nearly coincident atoms make combinations of basis functions that are
    // all but dependent: the orbitals are built without them.
    std::vector<double> X(nao2);
    double s_min = INFINITY;
    int nmo_cut = nao;
    const int nmo = scf_orthogonal_basis(nao, S.data(), X.data(), &s_min,
                                         combinations ? *combinations : 0, &nmo_cut);
    if (combinations)
        *combinations = nmo;
    if (nmo == nao)
        std::vector<double>().swap(X);
    const double* Xp = nmo < nao ? X.data() : nullptr;
    if (nmo < nab[0] || nmo < nab[1])
        fatal_error("basis set too small: numerically dependent combinations leave %d of its "
                    "%d functions",
                    nmo, nao);
    if (nmo != nmo_cut && verbosity > VERBOSITY_DEFAULT)
        std::printf("kept %d combinations of basis functions, the number this SCF is held to "
                    "(the overlap eigenvalue threshold %.0e keeps %d here; smallest %.1e): %d "
                    "orbitals\n",
                    nmo, SCF_OVERLAP_MIN_EIGENVALUE, nmo_cut, s_min, nmo);
    else if (nmo < nao && verbosity > VERBOSITY_DEFAULT)
        std::printf("removed %d combination(s) of basis functions with overlap eigenvalue below "
                    "%.0e (smallest %.1e): %d orbitals\n",
                    nao - nmo, SCF_OVERLAP_MIN_EIGENVALUE, s_min, nmo);

    // Guess density.
    if (guess == GUESS_HCORE) {
        std::vector<double> Ct(nspin * nao2), et(nspin * static_cast<std::size_t>(nao));
        scf_eigen(1, nao, H.data(), S.data(), et.data(), Ct.data(), nmo, Xp);
        if (nspin == 2)
            std::memcpy(Ct.data() + nao2, Ct.data(), sizeof(double) * nao2);
        scf_density(nspin, nao, Ct.data(), nab, D.data());
    } else {
        sad_guess(natm, element, basis, ao_loc, atom_shell_loc, D.data());
        if (nspin == 2) {
            for (std::size_t k = 0; k < nao2; ++k)
                D[k] *= 0.5;
            std::memcpy(D.data() + nao2, D.data(), sizeof(double) * nao2);
        }
    }
    if (nspin == 2 && nab[0] == nab[1])
        part_alpha_guess(natm, nao, ao_loc, atom_shell_loc, S.data(),
                         guess == GUESS_HCORE ? 0.0 : 0.01, D.data());

    diis_state* diis = diis_new(static_cast<std::int64_t>(all), diis_size);
    if (verbosity > VERBOSITY_DEFAULT)
        std::printf("starting %s %s SCF procedure:\n", nspin == 2 ? "unrestricted" : "restricted",
                    vjk_mode_name(jk));

    const energy_inputs in{method, natm, nspin, nao, ngrid, shells, ao_loc, atom_shell_loc,
                           coords, values, grid_points, H.data()};
    vjk_build(jk, 1, nspin, nao, D.data(), G.data());
    double E = energy_and_fock(in, D.data(), G.data(), F.data());
    if (verbosity > VERBOSITY_DEFAULT)
        std::printf("  guess  0 etot %.10lf\n", E + E_nuc);
    scf_eigen(nspin, nao, F.data(), S.data(), eps, C, nmo, Xp);
    std::memcpy(C0.data(), C, sizeof(double) * all);

    bool converged = false;
    int cycles = 0;
    double E_prev = E;
    if (max_iter > 0) {
        std::vector<double> E_err, T1, T2;
        if (diis_size > 0) {
            E_err.resize(all);
            T1.resize(nao2);
            T2.resize(nao2);
        }
        const double tau = std::pow(10.0, -tol);
        // The orbital gradient must fall below the square root of the
        // tolerance and below what the caller needs beside it.
        const double sqrt_tau = std::sqrt(tau);
        const double tau_gorb = std::fmin(sqrt_tau, gorb_max);
        // Cycle at which the -t test alone was first met, when the caller
        // asks for more: the cycles after it have a budget of max_iter of
        // their own, and their gradients are kept for the floor test.
        int tail_start = 0;
        std::vector<double> tail_gorb;
        double gorb = INFINITY;
        for (int k = 1;; ++k) {
            if (k > 1 && diis_size > 0) {
                diis_error(nspin, nao, S.data(), D.data(), F.data(), C0.data(), E_err.data(),
                           T1.data(), T2.data());
                diis_extrapolate(diis, E_err.data(), F.data());
            }
            scf_eigen(nspin, nao, F.data(), S.data(), eps, C, nmo, Xp);
            std::memcpy(D_prev.data(), D.data(), sizeof(double) * all);
            scf_density(nspin, nao, C, nab, D.data());
            for (std::size_t i = 0; i < all; ++i)
                D_prev[i] = D[i] - D_prev[i];
            if (tail_start > 0 && k == tail_start + 1) {
                // The first cycle after the -t test is met builds G from
                // the full density: what the screening of the changes
                // dropped before is gone from it.
                std::fill(G.begin(), G.end(), 0.0);
                vjk_build(jk, 1, nspin, nao, D.data(), G.data());
            } else if (tail_start > 0) {
                add_change_screened_as_full(jk, nspin, nao, D.data(), D_prev.data(), G.data());
            } else {
                // Otherwise the two-electron matrix is only updated with the
                // density change, so that the builder's density-weighted
                // screening skips more as the SCF converges.
                std::memcpy(F.data(), G.data(), sizeof(double) * all);
                vjk_build(jk, 1, nspin, nao, D_prev.data(), F.data());
                std::memcpy(G.data(), F.data(), sizeof(double) * all);
            }
            E = energy_and_fock(in, D.data(), G.data(), F.data());
            cycles = k;
            gorb = scf_gorb_norm(nspin, nao, nab, C, F.data());
            if (verbosity > VERBOSITY_DEFAULT)
                std::printf("  cycle%3u etot %.10lf |gorb| %.3e\n", static_cast<unsigned>(k),
                            E + E_nuc, gorb);
            const bool energy_met = energy_change_met(E, E_prev, tau);
            if (energy_met && gorb < tau_gorb) {
                converged = true;
                break;
            }
            if (tail_start == 0 && tau_gorb < sqrt_tau && energy_met && gorb < sqrt_tau) {
                tail_start = k;
            }
            if (tail_start > 0) {
                tail_gorb.push_back(gorb);
                if (energy_met && scf_gorb_floor_reached(tail_gorb.data(),
                                                         static_cast<int>(tail_gorb.size()),
                                                         gorb_max))
                {
                    converged = true;
                    break;
                }
                if (k - tail_start == max_iter)
                    break;
            } else if (k == max_iter) {
                break;
            }
            E_prev = E;
        }
        if (!converged && tail_start > 0)
            scf_report_tail(gorb, gorb_max, std::fabs(E - E_prev), cycles - tail_start,
                            tail_gorb.data(), static_cast<int>(tail_gorb.size()), max_iter,
                            diis_size, s_min);
    }
    *nscfit = cycles;
    *etot = E + E_nuc;

    if (verbosity > VERBOSITY_DEFAULT) {
        scf_print_spin(scf_spin_square(nspin, nao, nab, C, S.data()));
    }
    if (verbosity > VERBOSITY_V) {
        const double* eb = eps + (nspin == 2 ? nao : 0);
        const char* labels[2] = {" alpha HOMO/LUMO:   ", "  beta HOMO/LUMO:   "};
        const double* spin_eps[2] = {eps, eb};
        // A spin without electrons has no HOMO, and one that fills every
        // orbital no LUMO: the column says so instead of showing a number.
        for (int s = 0; s < 2; ++s) {
            const int n = nab[s];
            std::printf("%s", labels[s]);
            if (n > 0)
                std::printf("%17.10lf", spin_eps[s][n - 1]);
            else
                std::printf("%17s", "none");
            if (n < nmo)
                std::printf("%17.10lf\n", spin_eps[s][n]);
            else
                std::printf("%17s\n", "none");
        }
        scf_mulliken(natm, nspin, element, ao_loc, atom_shell_loc, S.data(), D.data());
    }
    if (verbosity > VERBOSITY_VV) {
        const double* eb = eps + (nspin == 2 ? nao : 0);
        std::printf("alpha/beta orbital energies:\n");
        for (int i = 0; i < nmo; ++i)
            std::printf("   %17.10lf%17.10lf\n", eps[i], eb[i]);
    }
    diis_free(diis);
    return converged;
}
