// The coupled-perturbed response solve on converged SCF states: the
// solution satisfies the response equations to the solver's relative
// residual, the Lagrangian matches its closed form, an unsolvable system
// ends the run with its own message, and the guards and empty cases hold.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dft/grid.h"
#include "dft/grid_levels.h"
#include "dft/xc_kernel.h"
#include "hessian/response.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/two_electron/vjk.h"
#include "linalg/linalg.h"
#include "scf/scf.h"
#include "settings/enums.h"
#include "settings/options.h"
#include "settings/methods.h"
#include "support/jk_molecule.h"
#include "support/test_support.h"

namespace {

using vec = std::vector<double>;

// Two threads for the J/K builds and the BLAS: the suite runs many test
// programs at once, and these systems are small.
const bool two_threads = (omp_set_num_threads(2), la_set_threads(2), true);

// A converged Hartree-Fock or LDA state of a small molecule with its J/K
// builder started (and, for LDA, its molecular grid), and the overlap and
// its bra derivative.
struct scf_state {
    jk_molecule mol;
    int method;
    int nspin;
    int nocc[2];
    int nao;
    vjk* jk = nullptr;
    grid_spec* grid = nullptr;
    int ngrid = 0;
    vec eps, C, S, S1, pts;
    xc_exchange_params xp{0.0, 0.0, 1.0};

    scf_state(const std::vector<int>& z, const std::vector<const char*>& basis,
              const std::vector<double>& xyz, int nspin_, int na, int nb,
              int method_ = METHOD_HF, int grid_level = 1)
        : mol(z, basis, xyz), method(method_), nspin(nspin_), nocc{na, nb}
    {
        if (method_is_dft(method)) {
            std::vector<int32_t> nrad(mol.natm()), leb, buf(300);
            for (int a = 0; a < mol.natm(); ++a) {
                nrad[a] = gridlevel_shells(GRIDLEVEL_BASE + grid_level, z[a], buf.data(), 300);
                leb.insert(leb.end(), buf.begin(), buf.begin() + nrad[a]);
            }
            grid = grid_spec_new(mol.natm(), nrad.data(), leb.data());
            ngrid = grid_npoints(grid);
            pts.resize(4 * std::size_t(ngrid));
            grid_build(grid, mol.natm(), mol.element.data(), mol.coords.data(), pts.data());
        }
        nao = mol.nao();
        const std::size_t n2 = std::size_t(nao) * nao;
        eps.resize(nspin * nao);
        C.resize(nspin * n2);
        S.resize(n2);
        S1.resize(3 * n2);
        const basis_set* b = mol.b;
        int1e(INT1E_KIND_OVLP, mol.natm(), mol.nshell(), mol.element.data(), mol.coords.data(),
              b->shells, b->ao_loc, b->values, S.data(), nullptr, nullptr);
        int1e(INT1E_KIND_IPOVLP, mol.natm(), mol.nshell(), mol.element.data(),
              mol.coords.data(), b->shells, b->ao_loc, b->values, S1.data(), nullptr, nullptr);
        jk = vjk_new(200, mol.natm(), b, xp);
        vjk_start(jk, mol.element.data(), mol.coords.data());
        int nscfit = 0;
        double etot = 0.0;
        bool converged = false;
        capture_stdout([&] {
            converged = scf_iterate(method, GUESS_SAD, VERBOSITY_DEFAULT, 8, 100, 12,
                                    SCF_HESSIAN_GORB, mol.natm(), nspin, ngrid, jk, mol.element.data(),
                                    mol.basis.data(), b->shells, b->ao_loc, b->atom_shell_loc,
                                    nocc, mol.coords.data(), grid_points(), b->values, xp,
                                    eps.data(), C.data(), &nscfit, &etot);
        });
        EXPECT_TRUE(converged);
    }
    ~scf_state()
    {
        vjk_stop(jk);
        vjk_free(jk);
        grid_spec_free(grid);
    }
    int natm() const { return mol.natm(); }
    const double* grid_points() const { return ngrid > 0 ? pts.data() : nullptr; }
};

// out = A^T M B for row-major nao x nao A, M and nao x m B (row-major, m
// columns), out nao x m.
vec sandwich(int nao, int m, const double* A, const double* M, const double* B)
{
    vec t(std::size_t(nao) * m, 0.0), out(std::size_t(nao) * m, 0.0);
    for (int p = 0; p < nao; ++p)
        for (int q = 0; q < nao; ++q)
            for (int i = 0; i < m; ++i)
                t[std::size_t(p) * m + i] += M[std::size_t(p) * nao + q] * B[std::size_t(q) * m + i];
    for (int a = 0; a < nao; ++a)
        for (int p = 0; p < nao; ++p)
            for (int i = 0; i < m; ++i)
                out[std::size_t(a) * m + i] += A[std::size_t(p) * nao + a] * t[std::size_t(p) * m + i];
    return out;
}

// Checks the response equations on the returned C1 (through U = C^T S C1):
// the occupied rows, the relative residual |U + P(U) - b| / |b| of the
// gap-scaled system the solver works on, and the largest element of the
// unscaled residual and of the Lagrangian's difference from its closed form.
void check_response_equations(const scf_state& st, const char* name, double rel_tol,
                              double tol)
{
    const int N = st.natm(), ns = st.nspin, nao = st.nao;
    const std::size_t n2 = std::size_t(nao) * nao, npert = 3 * std::size_t(N);
    const basis_set* b = st.mol.b;

    // Arbitrary symmetric skeleton matrices: the equations hold for any.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-0.2, 0.2);
    vec F1(npert * ns * n2);
    for (std::size_t blk = 0; blk < npert * ns; ++blk)
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q <= p; ++q)
                F1[blk * n2 + p * nao + q] = F1[blk * n2 + q * nao + p] = u(gen);

    const int m = std::max(st.nocc[0], ns == 2 ? st.nocc[1] : 0);
    vec C1(npert * ns * nao * m), E1(npert * ns * m * m);
    hessian_response_solve(st.method, N, ns, st.ngrid, st.jk, st.mol.element.data(), b->shells,
                           b->ao_loc, b->atom_shell_loc, st.nocc, st.mol.coords.data(),
                           st.grid_points(), b->values, st.eps.data(), st.C.data(), F1.data(),
                           st.S1.data(), st.xp, C1.data(), E1.data());

    // U = C^T S C1 (the orbitals are S-orthonormal), spin-major vector.
    std::size_t spin_off[2] = {0, npert * nao * st.nocc[0]};
    std::size_t len = spin_off[1] + (ns == 2 ? npert * nao * st.nocc[1] : 0);
    vec U(len), G(len);
    for (int s = 0; s < ns; ++s) {
        const int no = st.nocc[s];
        for (std::size_t k = 0; k < npert && no > 0; ++k) {
            const std::size_t off = spin_off[s] + k * nao * no;
            const vec blk = sandwich(nao, no, st.C.data() + s * n2, st.S.data(), C1.data() + off);
            std::copy(blk.begin(), blk.end(), U.begin() + off);
        }
    }
    // G[U] built here from its definition: the response densities
    // (2 / nspin) (C U C_occ^T + its transpose), their LDA-kernel and J/K
    // matrices, and these in the orbital basis (C^T R C_occ).
    vec D1(npert * ns * n2, 0.0), R(npert * ns * n2, 0.0);
    for (int s = 0; s < ns; ++s) {
        const int no = st.nocc[s];
        const double* Cs = st.C.data() + s * n2;
        for (std::size_t k = 0; k < npert && no > 0; ++k) {
            const double* Ub = U.data() + spin_off[s] + k * nao * no;
            double* d = D1.data() + (k * ns + s) * n2;
            for (int mu = 0; mu < nao; ++mu)
                for (int nu = 0; nu < nao; ++nu)
                    for (int i = 0; i < no; ++i)
                        for (int a = 0; a < nao; ++a) {
                            const double t = Cs[mu * nao + a] * Ub[a * no + i] * Cs[nu * nao + i];
                            d[mu * nao + nu] += 2.0 / ns * t;
                            d[nu * nao + mu] += 2.0 / ns * t;
                        }
        }
    }
    vec D(ns * n2);
    scf_density(ns, nao, st.C.data(), st.nocc, D.data());
    xc_kernel(DERIV_FIRST, st.method, N, ns, st.ngrid, b->shells, b->ao_loc, b->atom_shell_loc,
              st.mol.coords.data(), D.data(), b->values, st.grid_points(), D1.data(), R.data());
    vjk_build(st.jk, int(npert), ns, nao, D1.data(), R.data());
    for (int s = 0; s < ns; ++s) {
        const int no = st.nocc[s];
        const double* Cs = st.C.data() + s * n2;
        vec Cocc(std::size_t(nao) * no);
        for (int p = 0; p < nao; ++p)
            for (int i = 0; i < no; ++i)
                Cocc[p * no + i] = Cs[p * nao + i];
        for (std::size_t k = 0; k < npert && no > 0; ++k) {
            const vec g = sandwich(nao, no, Cs, R.data() + (k * ns + s) * n2, Cocc.data());
            std::copy(g.begin(), g.end(), G.begin() + spin_off[s] + k * nao * no);
        }
    }

    double worst_occ = 0.0, worst_vir = 0.0, worst_e1 = 0.0, r2 = 0.0, b2 = 0.0;
    for (int s = 0; s < ns; ++s) {
        const int no = st.nocc[s];
        if (no == 0)
            continue;
        const double* Cs = st.C.data() + s * n2;
        const double* es = st.eps.data() + s * nao;
        const std::size_t e1_off = s == 0 ? 0 : npert * st.nocc[0] * st.nocc[0];
        for (int A = 0; A < N; ++A)
            for (int c = 0; c < 3; ++c) {
                const std::size_t k = 3 * A + c, off = spin_off[s] + k * nao * no;
                // Complete overlap derivative of atom A along c.
                vec SA(n2, 0.0);
                for (int p = b->ao_loc[b->atom_shell_loc[A]]; p < b->ao_loc[b->atom_shell_loc[A + 1]]; ++p)
                    for (int q = 0; q < nao; ++q) {
                        SA[p * nao + q] -= st.S1[c * n2 + p * nao + q];
                        SA[q * nao + p] -= st.S1[c * n2 + p * nao + q];
                    }
                // C^T M C_occ through the full C.
                vec Cocc(std::size_t(nao) * no);
                for (int p = 0; p < nao; ++p)
                    for (int i = 0; i < no; ++i)
                        Cocc[p * no + i] = Cs[p * nao + i];
                const vec Smo = sandwich(nao, no, Cs, SA.data(), Cocc.data());
                const vec Fmo = sandwich(nao, no, Cs, F1.data() + (k * ns + s) * n2, Cocc.data());
                for (int a = 0; a < nao; ++a)
                    for (int i = 0; i < no; ++i) {
                        const std::size_t e = a * no + i;
                        if (a < no) {
                            b2 += 0.25 * Smo[e] * Smo[e];
                            worst_occ = std::fmax(worst_occ, std::fabs(U[off + e] + 0.5 * Smo[e]));
                            const double e1 = Fmo[e] + G[off + e] - 0.5 * (es[a] + es[i]) * Smo[e];
                            worst_e1 = std::fmax(worst_e1, std::fabs(E1[e1_off + k * no * no + e] - e1));
                        } else {
                            const double r = (es[a] - es[i]) * U[off + e] + G[off + e] + Fmo[e] -
                                             Smo[e] * es[i];
                            worst_vir = std::fmax(worst_vir, std::fabs(r));
                            // The same row of U + P(U) - b, and of b.
                            const double gap = es[a] - es[i];
                            r2 += (r / gap) * (r / gap);
                            b2 += ((Fmo[e] - Smo[e] * es[i]) / gap) * ((Fmo[e] - Smo[e] * es[i]) / gap);
                        }
                    }
            }
    }
    EXPECT_LT(worst_occ, 1e-14) << name;
    EXPECT_LT(std::sqrt(r2 / b2), rel_tol) << name;
    EXPECT_LT(worst_vir, tol) << name;
    EXPECT_LT(worst_e1, tol) << name;
}

}  // namespace

// The solve stops at a relative residual of 1e-9 and makes one more update
// of the virtual rows from the response of its solution, which leaves the
// residual at a few 1e-10; the unscaled residual and the Lagrangian follow
// within the size of the gaps and of G.
TEST(HessianResponse, SolutionSatisfiesTheResponseEquations)
{
    const std::vector<double> water = {0.0, 0.0, 0.1, 1.4, 0.0, -0.9, -1.6, 0.3, -0.7};
    const std::vector<double> nh2 = {0.0, 0.0, 0.1, 1.5, 0.0, -0.8, -1.5, 0.2, -0.8};
    const int lda = method_parse("slater,vwn");
    struct {
        const char* name;
        std::vector<int> z;
        std::vector<double> xyz;
        const char* basis;
        int nspin, na, nb, method;
        double rel_tol, tol;
    } cases[] = {
        {"restricted water", {8, 1, 1}, water, "6-31g*", 1, 5, 5, METHOD_HF, 1e-9, 2e-9},
        {"unrestricted NH2", {7, 1, 1}, nh2, "6-31g*", 2, 5, 4, METHOD_HF, 1e-9, 2e-9},
        {"restricted water LDA", {8, 1, 1}, water, "6-31g*", 1, 5, 5, lda, 1e-9, 2e-9},
        {"unrestricted NH2 LDA", {7, 1, 1}, nh2, "6-31g", 2, 5, 4, lda, 1e-9, 2e-9},
        // One electron: the beta blocks are empty.
        {"H2+ with an empty spin", {1, 1}, {0.0, 0.0, 0.0, 0.2, 0.1, 1.9}, "6-31g", 2, 1, 0,
         METHOD_HF, 1e-12, 1e-12},
    };
    for (const auto& c : cases) {
        const std::vector<const char*> basis(c.z.size(), c.basis);
        scf_state st(c.z, basis, c.xyz, c.nspin, c.na, c.nb, c.method);
        check_response_equations(st, c.name, c.rel_tol, c.tol);
    }
}

TEST(HessianResponse, NoOccupiedOrbitalsWritesNothing)
{
    jk_molecule m({1}, {"6-31g"}, {0.0, 0.0, 0.0});
    const basis_set* b = m.b;
    const int nocc[2] = {0, 0};
    const int nao = m.nao();
    vec eps(2 * nao), C(2 * nao * nao, 0.0), F1(3 * 2 * nao * nao, 0.0), S1(3 * nao * nao, 0.0);
    double C1 = 42.0, E1 = 43.0;
    const xc_exchange_params xp{0.0, 0.0, 1.0};
    hessian_response_solve(METHOD_HF, 1, 2, 0, nullptr, m.element.data(), b->shells, b->ao_loc,
                           b->atom_shell_loc, nocc, m.coords.data(), nullptr, b->values,
                           eps.data(), C.data(), F1.data(), S1.data(), xp, &C1, &E1);
    EXPECT_EQ(C1, 42.0);
    EXPECT_EQ(E1, 43.0);
}

TEST(HessianResponseDeath, Guards)
{
    jk_molecule m({1}, {"6-31g"}, {0.0, 0.0, 0.0});
    const basis_set* b = m.b;
    const int nocc[2] = {1, 0};
    const xc_exchange_params xp{0.0, 0.0, 1.0};
    double dummy[8] = {0};
    for (int nspin : {0, -1})
        EXPECT_EXIT(hessian_response_solve(METHOD_HF, 1, nspin, 0, nullptr, m.element.data(),
                                           b->shells, b->ao_loc, b->atom_shell_loc, nocc,
                                           m.coords.data(), nullptr, b->values, dummy, dummy,
                                           dummy, dummy, xp, dummy, dummy),
                    testing::ExitedWithCode(1), "error: expect positive value")
            << nspin;
    // The vector of one atom, 2 functions, one alpha orbital has 6 entries.
    hessian_response_ctx ctx{METHOD_HF, 1, 2, 0, nullptr, m.element.data(), b->shells,
                             b->ao_loc, b->atom_shell_loc, nocc, m.coords.data(), nullptr,
                             b->values, dummy, dummy, dummy, dummy, &xp, dummy};
    vec x(7), y(7);
    EXPECT_EXIT(hessian_response_operator(7, x.data(), y.data(), &ctx),
                testing::ExitedWithCode(1), "error: size mismatch");
    EXPECT_EXIT(hessian_response_apply(5, x.data(), y.data(), &ctx),
                testing::ExitedWithCode(1), "error: size mismatch");
}

// H2 in STO-3G (one occupied, one virtual orbital) with the virtual orbital
// energy moved so that its gap is -g, g the response G of a unit rotation
// on that rotation: every perturbation's block of I + P is then singular,
// and a generic right-hand side has no solution. The solve must end the run
// instead of returning a Hessian.
TEST(HessianResponseDeath, UnconvergedSolveEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scf_state st({1, 1}, {"sto-3g", "sto-3g"}, {0.0, 0.0, 0.0, 0.1, 0.2, 1.4}, 1, 1, 1);
    const basis_set* b = st.mol.b;
    ASSERT_EQ(st.nao, 2);
    const std::size_t n = 6 * 2, n2 = 4;
    hessian_response_ctx ctx{METHOD_HF, 2, 1, 0, st.jk, st.mol.element.data(), b->shells,
                             b->ao_loc, b->atom_shell_loc, st.nocc, st.mol.coords.data(),
                             nullptr, b->values, st.eps.data(), st.C.data(), nullptr,
                             st.S1.data(), &st.xp, nullptr};
    vec x(n, 0.0), y(n);
    x[1] = 1.0;  // perturbation 0, virtual row, occupied column
    hessian_response_apply(n, x.data(), y.data(), &ctx);
    const double g = y[1];
    ASSERT_GT(std::fabs(g), 1e-3);
    vec eps = st.eps;
    eps[1] = eps[0] - g;

    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-0.2, 0.2);
    vec F1(6 * n2);
    for (std::size_t k = 0; k < 6; ++k) {
        F1[k * n2] = u(gen);
        F1[k * n2 + 1] = F1[k * n2 + 2] = u(gen);
        F1[k * n2 + 3] = u(gen);
    }
    vec C1(n), E1(6);
    EXPECT_EXIT(hessian_response_solve(METHOD_HF, 2, 1, 0, st.jk, st.mol.element.data(),
                                       b->shells, b->ao_loc, b->atom_shell_loc, st.nocc,
                                       st.mol.coords.data(), nullptr, b->values, eps.data(),
                                       st.C.data(), F1.data(), st.S1.data(), st.xp, C1.data(),
                                       E1.data()),
                testing::ExitedWithCode(1),
                "error: response equations not converged: relative residual [0-9.]+e[-+][0-9]+ "
                "after [0-9]+ iterations");
}
