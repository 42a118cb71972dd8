// One-electron matrices (own kernels and the library path), the library
// bridge's arrays, Schwarz matrices and the second-derivative ERI context.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <omp.h>
#include <vector>

#include "integrals/one_electron/cint_api.h"
#include "integrals/one_electron/cint_bridge.h"
#include "integrals/one_electron/eri_deriv.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "integrals/one_electron/schwarz.h"
#include "settings/elements.h"

namespace {

constexpr double pi = std::numbers::pi;

// Double factorial n(n-2)(n-4)... down to 2 or 1, so dfact(5) = 5 * 3 = 15. For n of 1 or below
// the loop doesn't run and the result is 1, which the l = 0 norms rely on.
double dfact(int n)
{
    double f = 1;
    for (int k = n; k > 1; k -= 2) f *= k;
    return f;
}

// Each entry of ctr is one contraction over the shared exponents and needs at least exps.size()
// coefficients, because the test_basis constructor indexes it by primitive without a check.
struct shell_in {
    int atom, l;
    std::vector<double> exps;
    std::vector<std::vector<double>> ctr;
};

// The basis_set fields of a hand-made basis: coefficients carry the radial
// normalisation and every contraction is normalised.
struct test_basis {
    int natm = 0, nshell = 0;
    // shells is stored by column: field c of shell s sits at c * nshell + s. ao_loc holds running
    // offsets with nshell + 1 entries, so the functions of shell s are ao_loc[s] up to but not
    // including ao_loc[s + 1].
    std::vector<int> element, shells, ao_loc;
    std::vector<double> coords, values;

    test_basis(const std::vector<const char*>& elems, const std::vector<double>& xyz,
               const std::vector<shell_in>& in)
    {
        natm = static_cast<int>(elems.size());
        for (const char* e : elems) element.push_back(element_parse(e));
        coords.assign(3 * natm, 0.0);
        // Turns atom-by-atom input into axis-by-axis storage. With three atoms, the z of atom 1
        // moves from xyz[5] to coords[2 * 3 + 1] = coords[7].
        for (int a = 0; a < natm; ++a)
            for (int d = 0; d < 3; ++d) coords[d * natm + a] = xyz[3 * a + d];
        nshell = static_cast<int>(in.size());
        shells.assign(8 * nshell, 0);
        ao_loc.assign(nshell + 1, 0);
        for (int s = 0; s < nshell; ++s) {
            const shell_in& sh = in[s];
            int np = static_cast<int>(sh.exps.size()), nc = static_cast<int>(sh.ctr.size());
            // The fifth field is the offset of this shell's data, so it has to be read from
            // values.size() before the exponents are appended. The last three fields count
            // Cartesian functions, spherical functions, and spherical functions over all
            // contractions: 6, 5 and 5 for a d shell with one contraction.
            int col[8] = {sh.atom, sh.l, np, nc, static_cast<int>(values.size()),
                          (sh.l + 1) * (sh.l + 2) / 2, 2 * sh.l + 1, (2 * sh.l + 1) * nc};
            for (int c = 0; c < 8; ++c) shells[c * nshell + s] = col[c];
            ao_loc[s + 1] = ao_loc[s] + col[7];
            // The exponents come first, followed by one block of np coefficients per contraction,
            // so a shell takes np * (nc + 1) values. Four primitives with two contractions take
            // 12.
            values.insert(values.end(), sh.exps.begin(), sh.exps.end());
            for (const auto& c : sh.ctr) {
                std::vector<double> cc(np);
                int l = sh.l;
                // The factor is one over the square root of the integral of r^(2l+2) exp(-2 a r^2)
                // from zero to infinity, which gives every primitive a unit radial norm before
                // contraction.
                for (int p = 0; p < np; ++p)
                    cc[p] = c[p] * std::sqrt(std::pow(2.0, l + 2) * std::pow(2 * sh.exps[p], l + 1.5) /
                                             (dfact(2 * l + 1) * std::sqrt(pi)));
                // n is the radial self-overlap of the contraction, summed over all primitive pairs
                // with a_p + a_q in place of 2a. Dividing by its root means only the ratios and
                // signs of the input coefficients matter: a single primitive with coefficient 1
                // already gives n = 1.
                double n = 0;
                for (int p = 0; p < np; ++p)
                    for (int q = 0; q < np; ++q)
                        n += cc[p] * cc[q] * dfact(2 * l + 1) * std::sqrt(pi) /
                             (std::pow(2.0, l + 2) * std::pow(sh.exps[p] + sh.exps[q], l + 1.5));
                for (double& v : cc) v /= std::sqrt(n);
                values.insert(values.end(), cc.begin(), cc.end());
            }
        }
        // A NaN closes the array. cint_env_size is given the values without a length, and
        // bridge_arrays expects it to count just the entries before this one.
        values.push_back(std::nan(""));
    }

    int nao() const { return ao_loc[nshell]; }

    // The output starts as NaN, and a NaN fails every near comparison, so an element that int1e
    // leaves unwritten shows up in the tests. A null range asks for all rows. atom must be null
    // except for the kinds that need a centre.
    std::vector<double> matrix(int kind, const int* range = nullptr, const int* atom = nullptr) const
    {
        std::vector<double> out(static_cast<size_t>(int1e_ncomp(kind)) * nao() * nao(), NAN);
        int1e(kind, natm, nshell, element.data(), coords.data(), shells.data(), ao_loc.data(),
              values.data(), out.data(), range, atom);
        return out;
    }

    // Same layout and NaN fill as matrix(), but through int1e_compute, which takes the range
    // earlier in its argument list and the atom by value instead of by pointer.
    std::vector<double> library(int kind, const int* range = nullptr, int atom = 0) const
    {
        std::vector<double> out(static_cast<size_t>(int1e_ncomp(kind)) * nao() * nao(), NAN);
        int1e_compute(kind, range, natm, nshell, element.data(), coords.data(), shells.data(),
                      ao_loc.data(), values.data(), out.data(), atom);
        return out;
    }
};

// A water-like molecule with s, p, d, f shells, a general contraction and
// different l on every side of the shell pairs.
test_basis mixed_basis()
{
    // Other tests use these shell numbers directly: 0 to 2 are s, p, d on O, 3 and 4 are s, p on
    // the first H, 5 and 6 are s, f on the second. The offsets are 0, 2, 5, 10, 11, 14, 15 and 22,
    // so nao is 22. Reordering the shells breaks the hard-coded indices.
    return test_basis({"O", "H", "H"}, {0.0, 0.0, 0.2, 0.0, 1.4, -0.9, 0.1, -1.5, -0.8},
                      {{0, 0, {30.0, 5.0, 1.2, 0.3}, {{0.2, 0.5, 0.4, 0.1}, {-0.1, -0.2, 0.6, 0.5}}},
                       {0, 1, {4.0, 0.9}, {{0.6, 0.5}}},
                       {0, 2, {1.1}, {{1.0}}},
                       {1, 0, {3.0, 0.5}, {{0.4, 0.7}}},
                       {1, 1, {0.8}, {{1.0}}},
                       {2, 0, {3.0, 0.5}, {{0.4, 0.7}}},
                       {2, 3, {0.7}, {{1.0}}}});
}

// The ASSERT macros return only from this helper, so the calling test carries on after a mismatch.
// The size check comes first because the loop indexes b by the length of a.
void expect_close(const std::vector<double>& a, const std::vector<double>& b, double tol,
                  const char* what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol) << what << " at " << i;
}

}  // namespace

TEST(int1e_kernels, closed_forms_and_scratch)
{
    // In this style the death test child starts the test binary afresh instead of continuing from
    // a bare fork, which matters in a process that may already have OpenMP threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    double A[3] = {0.1, 0.2, 0.3}, B[3] = {0.5, -0.4, 1.0};
    double a = 0.8, b = 1.3, p = a + b, mu = a * b / p;
    double rr = 0.16 + 0.36 + 0.49;
    std::vector<double> scratch(1000);
    double s, t, g[3];
    // The scratch area is passed as a begin and an end pointer. The reference is the overlap of
    // two unnormalised s Gaussians; the squared distance is 0.4^2 + 0.6^2 + 0.7^2 = 1.01.
    int1e_overlap_kernel(0, 0, A, B, 1, &s, a, b, scratch.data(), scratch.data() + 3);
    EXPECT_NEAR(s, std::pow(pi / p, 1.5) * std::exp(-mu * rr), 1e-15);
    int1e_kinetic_kernel(0, 0, A, B, 1, &t, a, b, scratch.data(), scratch.data() + 81);
    EXPECT_NEAR(t, mu * (3 - 2 * mu * rr) * s, 1e-14);
    // With both s functions on the same centre the integrand of the derivative is odd, so the
    // three components must vanish exactly, not just within a tolerance.
    int1e_overlap_grad_kernel(0, 0, A, A, 1, g, a, b, scratch.data(), scratch.data() + 12);
    for (double v : g) EXPECT_EQ(v, 0.0);
    // The documented scratch needs of l = 5 pairs are enough, one less is not.
    std::vector<double> out(3 * 21 * 21);
    int1e_overlap_kernel(5, 5, A, B, 1, out.data(), a, b, scratch.data(), scratch.data() + 198);
    int1e_kinetic_kernel(5, 5, A, B, 1, out.data(), a, b, scratch.data(), scratch.data() + 936);
    // The kernel ends the process, so the call runs in a child that must exit with code 1 and
    // print this message to stderr.
    EXPECT_EXIT(int1e_kinetic_kernel(5, 5, A, B, 1, out.data(), a, b, scratch.data(),
                                     scratch.data() + 935),
                testing::ExitedWithCode(1), "int1e: out of work memory");
}

TEST(int1e, closed_forms)
{
    for (double r : {0.0, 1.0}) {
        test_basis bs({"H", "H"}, {0, 0, 0, 0, 0, r}, {{0, 0, {1.0}, {{1}}}, {1, 0, {1.0}, {{1}}}});
        std::vector<double> s = bs.matrix(INT1E_KIND_OVLP);
        // Equal exponents of 1 give a reduced exponent of 1 * 1 / 2 = 0.5. At r = 0 the two
        // functions coincide and the overlap is 1; at r = 1 it is about 0.607. Checking both
        // off-diagonal elements covers both triangles.
        EXPECT_NEAR(s[1], std::exp(-0.5 * r * r), 1e-14);
        EXPECT_NEAR(s[2], std::exp(-0.5 * r * r), 1e-14);
    }
    // A single normalised primitive has overlap 1 with itself and kinetic energy (2l + 3) a / 2,
    // for example 7 * 1.7 / 2 = 5.95 for l = 2. Functions of different m on one centre don't mix,
    // so the other elements are zero.
    for (int l = 0; l <= 5; ++l) {
        double a = 1.7;
        test_basis bs({"He"}, {0.3, -0.2, 0.1}, {{0, l, {a}, {{1}}}});
        std::vector<double> s = bs.matrix(INT1E_KIND_OVLP), t = bs.matrix(INT1E_KIND_KIN);
        int n = bs.nao();
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                EXPECT_NEAR(s[i * n + j], i == j, 1e-13) << l;
                EXPECT_NEAR(t[i * n + j], i == j ? (2 * l + 3) * a / 2 : 0.0, 1e-12) << l;
            }
    }
    double a = 0.9;
    test_basis h({"H"}, {0.1, 0.2, 0.3}, {{0, 0, {a}, {{1}}}});
    // The attraction of a normalised s Gaussian to a unit charge at its own centre is -2 sqrt(2a /
    // pi), about -1.514 for a = 0.9.
    EXPECT_NEAR(h.matrix(INT1E_KIND_NUC)[0], -2 * std::sqrt(2 * a / pi), 1e-13);
}

TEST(int1e, own_path_equals_library_path)
{
    test_basis bs = mixed_basis();
    for (int kind : {INT1E_KIND_OVLP, INT1E_KIND_KIN, INT1E_KIND_IPOVLP})
        expect_close(bs.matrix(kind), bs.library(kind), 1e-13, "own vs library");
    // Each component of the overlap derivative is antisymmetric.
    std::vector<double> d = bs.matrix(INT1E_KIND_IPOVLP);
    int n = bs.nao();
    double big = 0;
    // Integration by parts moves the derivative to the other function with a change of sign.
    // Component c is an n by n block stored by rows, hence the index (c * n + i) * n + j.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                EXPECT_NEAR(d[(c * n + i) * n + j], -d[(c * n + j) * n + i], 1e-14);
                big = std::max(big, std::fabs(d[(c * n + i) * n + j]));
            }
    // A zero matrix would pass the antisymmetry check too, so at least one element has to be
    // clearly nonzero.
    EXPECT_GT(big, 0.1);
    for (int i = 0; i < bs.nao(); ++i) EXPECT_NEAR(bs.matrix(INT1E_KIND_OVLP)[i * n + i], 1.0, 1e-13);
}

TEST(int1e, library_blocks_land_with_bra_rows)
{
    // Every kind through int1e against the library's own column-major block
    // of a pair of different l (bra f on H2, ket p on O).
    test_basis bs = mixed_basis();
    cint_arrays a = cint_arrays_make(bs.natm, bs.nshell, bs.element.data(), bs.coords.data(),
                                     bs.shells.data(), bs.values.data());
    struct k {
        int kind;
        cint_integral_fn f;
    };
    const k kinds[] = {{INT1E_KIND_IPIPOVLP, int1e_ipipovlp_sph}, {INT1E_KIND_IPOVLPIP, int1e_ipovlpip_sph},
                       {INT1E_KIND_IPKINIP, int1e_ipkinip_sph},   {INT1E_KIND_NUC, int1e_nuc_sph},
                       {INT1E_KIND_IPNUC, int1e_ipnuc_sph},       {INT1E_KIND_IPNUCIP, int1e_ipnucip_sph},
                       {INT1E_KIND_IPRINVIP, int1e_iprinvip_sph}};
    // Shell 6 is the f shell with 7 functions and shell 1 the p shell with 3. di and dj are
    // written out by hand and must follow mixed_basis.
    int n = bs.nao(), i = 6, j = 1;
    int di = 7, dj = 3;
    for (const k& kk : kinds) {
        int atom = 1;
        // The direct library call reads the 1/r origin from env, while int1e gets it through the
        // atom pointer, so atom 1's position is copied there. Atom records are four doubles long,
        // which puts atom 1 at PTR_ENV_START + 4.
        if (kk.kind == INT1E_KIND_IPRINVIP)
            for (int d = 0; d < 3; ++d) a.env[PTR_RINV_ORIG + d] = a.env[PTR_ENV_START + 4 + d];
        std::vector<double> m = kk.kind == INT1E_KIND_IPRINVIP ? bs.matrix(kk.kind, nullptr, &atom)
                                                              : bs.matrix(kk.kind);
        int nc = int1e_ncomp(kk.kind);
        std::vector<double> blk(nc * di * dj);
        int shls[2] = {i, j};
        kk.f(blk.data(), nullptr, shls, a.atm, a.natm, a.bas, a.nshell, a.env, nullptr, nullptr);
        // The library block has the bra index running fastest, whereas the matrix has bra
        // functions as rows. For x = 2, y = 1 the block element is 2 + 7 * 1 = 9 and the matrix
        // element is row 17, column 3.
        for (int c = 0; c < nc; ++c)
            for (int x = 0; x < di; ++x)
                for (int y = 0; y < dj; ++y)
                    ASSERT_NEAR(m[(c * n + bs.ao_loc[i] + x) * n + bs.ao_loc[j] + y],
                                blk[c * di * dj + x + di * y], 1e-14)
                        << kk.kind;
    }
    cint_arrays_free(a);
}

TEST(int1e, general_contraction_equals_separate_shells)
{
    std::vector<double> e{30.0, 5.0, 1.2, 0.3};
    std::vector<double> c0{0.2, 0.5, 0.4, 0.1}, c1{-0.1, -0.2, 0.6, 0.5};
    test_basis one({"O", "H"}, {0, 0, 0, 0.3, 0.9, 1.1},
                   {{0, 1, e, {c0, c1}}, {1, 2, {0.8, 0.2}, {{0.5, 0.5}, {0.3, -0.9}}}});
    // Splitting the contractions leaves the function order unchanged, because a general
    // contraction lists all 2l + 1 functions of its first contraction before those of the second.
    // Both bases therefore have 6 p functions followed by 10 d functions and compare element by
    // element.
    test_basis two({"O", "H"}, {0, 0, 0, 0.3, 0.9, 1.1},
                   {{0, 1, e, {c0}}, {0, 1, e, {c1}}, {1, 2, {0.8, 0.2}, {{0.5, 0.5}}},
                    {1, 2, {0.8, 0.2}, {{0.3, -0.9}}}});
    for (int kind : {INT1E_KIND_OVLP, INT1E_KIND_KIN, INT1E_KIND_IPOVLP, INT1E_KIND_NUC})
        expect_close(one.matrix(kind), two.matrix(kind), 1e-13, "contractions");
}

TEST(int1e, range_leaves_other_rows_zero_and_does_not_mirror)
{
    test_basis bs = mixed_basis();
    int n = bs.nao();
    // The range is half open and counts shells: 3 and 4 are included, 5 is not. That covers rows
    // 10 to 13.
    int range[2] = {3, 5};  // the shells of the first hydrogen
    for (int kind : {INT1E_KIND_OVLP, INT1E_KIND_NUC, INT1E_KIND_IPKIN}) {
        std::vector<double> full = bs.matrix(kind), part = bs.matrix(kind, range);
        for (int c = 0; c < int1e_ncomp(kind); ++c)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    size_t k = (static_cast<size_t>(c) * n + i) * n + j;
                    // Only the row decides, so a column inside the range with a row outside it
                    // must stay zero even for a symmetric matrix. Rows outside are compared with 0
                    // while matrix() starts from NaN, so int1e has to clear them itself.
                    bool in = i >= bs.ao_loc[3] && i < bs.ao_loc[5];
                    EXPECT_NEAR(part[k], in ? full[k] : 0.0, 1e-14) << kind;
                }
    }
}

TEST(int1e, nuclear_derivative_is_sum_of_weighted_rinv)
{
    test_basis bs = mixed_basis();
    std::vector<double> ipnuc = bs.matrix(INT1E_KIND_IPNUC), sum(ipnuc.size(), 0.0);
    for (int a = 0; a < bs.natm; ++a) {
        std::vector<double> r = bs.matrix(INT1E_KIND_IPRINV, nullptr, &a);
        // The 1/r derivative integrals carry no charge, and the attraction operator is -Z / r for
        // each nucleus, so atom a enters with weight -Z: -8 for oxygen and -1 for each hydrogen.
        for (size_t i = 0; i < r.size(); ++i) sum[i] -= element_z(bs.element[a]) * r[i];
    }
    expect_close(sum, ipnuc, 1e-12, "ipnuc");
}

TEST(int1e, argument_errors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_basis bs = mixed_basis();
    // The basis has three atoms, so 3 is the first id past the end.
    int bad = 3, good = 1;
    std::vector<double> out(9 * bs.nao() * bs.nao());
    auto call = [&](int kind, const int* atom) {
        int1e(kind, bs.natm, bs.nshell, bs.element.data(), bs.coords.data(), bs.shells.data(),
              bs.ao_loc.data(), bs.values.data(), out.data(), nullptr, atom);
    };
    // These two calls sit just outside the first and last accepted kind.
    EXPECT_EXIT(call(INT1E_KIND_OVLP - 1, nullptr), testing::ExitedWithCode(1), "int1e: invalid kind");
    EXPECT_EXIT(call(INT1E_KIND_IPRINVIP + 1, nullptr), testing::ExitedWithCode(1), "int1e: invalid kind");
    // The atom pointer is checked both ways: kinds without a centre refuse one, and the 1/r kinds
    // refuse null.
    EXPECT_EXIT(call(INT1E_KIND_KIN, &good), testing::ExitedWithCode(1), "int1e: unexpected arg");
    EXPECT_EXIT(call(INT1E_KIND_IPRINV, nullptr), testing::ExitedWithCode(1), "int1e: unexpected null arg");
    EXPECT_EXIT(call(INT1E_KIND_IPRINV, &bad), testing::ExitedWithCode(1), "int1e: invalid atom id 3");
    EXPECT_EXIT(bs.library(INT1E_KIND_IPRINV, nullptr, -1), testing::ExitedWithCode(1), "invalid atom id -1");
    EXPECT_EXIT(bs.library(INT1E_KIND_OVLP - 1), testing::ExitedWithCode(1), "internal error: invalid kind");
}

TEST(int1e, bridge_arrays)
{
    // Water with sto3g-shaped shells: three 3-primitive shells on O, one on
    // each H, so 18 + 6 values.
    std::vector<double> e{5.0, 1.0, 0.3};
    test_basis w({"O", "H", "H"}, {0.1, 0.2, 0.3, 1.5, 0.0, 0.0, -0.4, 1.4, 0.0},
                 {{0, 0, {130.7, 23.8, 6.4}, {{0.15, 0.53, 0.44}}},
                  {0, 0, e, {{-0.1, 0.4, 0.7}}},
                  {0, 1, e, {{0.15, 0.6, 0.4}}},
                  {1, 0, {3.4, 0.6, 0.17}, {{0.15, 0.53, 0.44}}},
                  {2, 0, {3.4, 0.6, 0.17}, {{0.15, 0.53, 0.44}}}});
    // Both hydrogens share one record, as in a loaded basis.
    w.values.erase(w.values.begin() + 24, w.values.begin() + 30);
    // Column 4 holds the data offset, so shell 4 now points at the record of shell 3. Before the
    // change shell 4's own values began at 24; erasing them moves the closing NaN to index 24.
    w.shells[4 * w.nshell + 4] = 18;
    // The total is 20 leading slots, four doubles for each of three atoms, and 24 basis values.
    // The closing NaN isn't counted.
    ASSERT_EQ(cint_env_size(w.natm, w.values.data()), 20 + 12 + 24);
    double* env = cint_make_env(w.natm, w.coords.data(), w.values.data());
    int* atm = cint_make_atm(w.natm, w.element.data());
    int* bas = cint_make_bas(w.natm, w.nshell, w.shells.data());
    // The first atom record follows the 20 leading slots: x, y, z and then a zero. With three
    // atoms the basis values start at 20 + 12 = 32.
    EXPECT_EQ(env[20], 0.1);
    EXPECT_EQ(env[21], 0.2);
    EXPECT_EQ(env[22], 0.3);
    EXPECT_EQ(env[23], 0.0);
    EXPECT_EQ(env[32], 130.7);
    EXPECT_EQ(env[55], w.values[23]);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(env[k], 0.0);
    EXPECT_EQ(atm[CHARGE_OF], 8);
    EXPECT_EQ(atm[ATM_SLOTS + CHARGE_OF], 1);
    // Atom 2's record starts at 20 + 2 * 4 = 28, and its fourth entry, the zeta slot, is at 31.
    EXPECT_EQ(atm[ATM_SLOTS * 2 + PTR_COORD], 28);
    EXPECT_EQ(atm[ATM_SLOTS * 2 + PTR_ZETA], 31);
    EXPECT_EQ(atm[NUC_MOD_OF], POINT_NUC);
    // Shell 4 uses the shared record at offset 18. Its coefficients follow the three exponents, so
    // they begin at offset 21.
    EXPECT_EQ(bas[BAS_SLOTS * 4 + PTR_EXP], 32 + 18);
    EXPECT_EQ(bas[BAS_SLOTS * 4 + PTR_COEFF], 32 + 21);
    EXPECT_EQ(bas[BAS_SLOTS * 2 + ANG_OF], 1);
    // The three arrays belong to the caller and are released separately with free.
    free(env);
    free(atm);
    free(bas);
}

TEST(schwarz, bounds)
{
    test_basis one({"H"}, {0, 0, 0}, {{0, 0, {1.0}, {{1}}}});
    double q;
    schwarz_q(one.natm, one.nshell, one.element.data(), one.coords.data(), one.shells.data(),
              one.ao_loc.data(), one.values.data(), &q);
    // The bound is the square root of the self-repulsion (ii|ii), which is 2 sqrt(a / pi) for a
    // normalised s Gaussian. With a = 1 that is 1.1284, with root 1.0623.
    EXPECT_NEAR(q, std::sqrt(2 * std::sqrt(1 / pi)), 1e-13);
    EXPECT_NEAR(q, 1.0623, 1e-4);

    test_basis bs = mixed_basis();
    int ns = bs.nshell;
    // G has room for two ns by ns matrices: the first must repeat Q exactly and the second holds
    // the derivative bounds.
    std::vector<double> Q(ns * ns), G(2 * ns * ns), P(ns * ns);
    schwarz_matrix(bs.natm, bs.element.data(), bs.coords.data(), ns, bs.shells.data(),
                   bs.ao_loc.data(), bs.values.data(), Q.data());
    schwarz_matrix_grad(bs.natm, bs.element.data(), bs.coords.data(), ns, bs.shells.data(),
                        bs.ao_loc.data(), bs.values.data(), G.data());
    bool asymmetric = false;
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < ns; ++j) {
            EXPECT_EQ(Q[i * ns + j], Q[j * ns + i]);
            EXPECT_EQ(G[i * ns + j], Q[i * ns + j]);
            EXPECT_GT(Q[i * ns + j], 0.0);
            // The derivative bound treats the two shells of a pair differently, so its matrix need
            // not equal its transpose. The loop looks for at least one pair that differs by more
            // than one part in a million; a symmetrised result would fail.
            double qp = G[ns * ns + i * ns + j], qt = G[ns * ns + j * ns + i];
            if (std::fabs(qp - qt) > 1e-6 * std::max(qp, qt)) asymmetric = true;
        }
    EXPECT_TRUE(asymmetric);
    for (auto f : {schwarz_q_ipip1ipip2, schwarz_q_ipvip1ipvip2}) {
        // These functions take the shell count before the elements, unlike schwarz_matrix, which
        // takes it after the coordinates.
        f(bs.natm, ns, bs.element.data(), bs.coords.data(), bs.shells.data(), bs.ao_loc.data(),
          bs.values.data(), P.data());
        for (double v : P) EXPECT_TRUE(v >= 0 && std::isfinite(v));
        EXPECT_GT(P[0], 0.0);
    }
}

TEST(eri_deriv, context)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_basis bs({"H", "H"}, {0, 0, 0, 0, 0, 1.4}, {{0, 0, {1.0}, {{1}}}, {1, 0, {0.7}, {{1}}}});
    // Besides the values just outside the enumeration, the plain and first-derivative kinds are
    // refused: this context accepts only second derivatives.
    for (int kind : {ERI_KIND_PLAIN, ERI_KIND_NABLA1, ERI_KIND_PLAIN - 1, ERI_KIND_IPVIP1 + 1})
        EXPECT_EXIT(eri_deriv_context_new(kind, bs.natm, bs.nshell, bs.element.data(),
                                          bs.coords.data(), bs.shells.data(), bs.values.data()),
                    testing::ExitedWithCode(1), "internal error: wrong kind");
    for (int kind : {ERI_KIND_IPIP1, ERI_KIND_IP1IP2, ERI_KIND_IPVIP1}) {
        eri_deriv_context* c = eri_deriv_context_new(kind, bs.natm, bs.nshell, bs.element.data(),
                                                     bs.coords.data(), bs.shells.data(),
                                                     bs.values.data());
        EXPECT_EQ(c->ncomp, 9);
        // All four shells are s, so the nine components take one value each. The last three
        // entries keep the marker 7.0 and reveal a write past the block.
        std::vector<double> out(12, 7.0);
        int shls[4] = {0, 1, 1, 0};
        eri_deriv_context_eval(c, shls, out.data());
        for (int k = 9; k < 12; ++k) EXPECT_EQ(out[k], 7.0);
        double big = 0;
        for (int k = 0; k < 9; ++k) big = std::max(big, std::fabs(out[k]));
        EXPECT_GT(big, 1e-3);
        eri_deriv_context_free(c);
    }
    eri_deriv_context_free(nullptr);
}

TEST(int1e, one_and_eight_threads_agree)
{
    test_basis bs = mixed_basis();
    int ns = bs.nshell;
    // Collects the matrices and the Schwarz bounds computed with a given thread count into one
    // vector, so two runs can be compared entry by entry.
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        std::vector<double> all;
        for (int kind : {INT1E_KIND_OVLP, INT1E_KIND_KIN, INT1E_KIND_NUC, INT1E_KIND_IPNUC}) {
            std::vector<double> m = bs.matrix(kind);
            all.insert(all.end(), m.begin(), m.end());
        }
        std::vector<double> Q(2 * ns * ns);
        schwarz_matrix_grad(bs.natm, bs.element.data(), bs.coords.data(), ns, bs.shells.data(),
                            bs.ao_loc.data(), bs.values.data(), Q.data());
        all.insert(all.end(), Q.begin(), Q.end());
        return all;
    };
    std::vector<double> one = run(1), eight = run(8);
    // The thread count set in run() outlasts the lambda, so it is reset here for the tests that
    // follow.
    omp_set_num_threads(omp_get_num_procs());
    ASSERT_EQ(one.size(), eight.size());
    // The comparison is exact, with no tolerance. Floating-point sums depend on their order, so
    // splitting work over threads must not change the order in which an element is accumulated.
    for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], eight[i]) << i;
}

#include <sstream>
#include <string>

#include "basis/basis.h"
#include "settings/basis_names.h"

TEST(int1e, water_sto3g_environment)
{
    int element[3] = {element_parse("O"), element_parse("H"), element_parse("H")};
    int basis[3] = {BASIS_STO3G, BASIS_STO3G, BASIS_STO3G};
    // Coordinates are grouped by axis: three x, three y, three z.
    double coords[9] = {0.0, 1.43, -1.43, 0.0, 0.0, 0.0, 0.11, -0.88, -0.88};
    basis_set* b = basis_load(3, element, basis);
    // The loaded basis also stores the hydrogen record once: 18 values for oxygen and 6 shared by
    // both hydrogens.
    ASSERT_EQ(cint_env_size(3, b->values), 20 + 12 + 24);
    double* env = cint_make_env(3, coords, b->values);
    EXPECT_EQ(env[20], 0.0);
    EXPECT_EQ(env[21], 0.0);
    EXPECT_EQ(env[22], 0.11);
    EXPECT_EQ(env[23], 0.0);
    EXPECT_EQ(env[24], 1.43);
    EXPECT_EQ(env[32], b->values[0]);
    EXPECT_NEAR(env[32], 130.70932, 1e-5);
    free(env);
    // Unit diagonal, and the library path agrees with the own path.
    int nshell = b->atom_shell_loc[3], nao = b->ao_loc[nshell];
    std::vector<double> s(nao * nao), t(nao * nao);
    int1e(INT1E_KIND_OVLP, 3, nshell, element, coords, b->shells, b->ao_loc, b->values, s.data(),
          nullptr, nullptr);
    int1e_compute(INT1E_KIND_OVLP, nullptr, 3, nshell, element, coords, b->shells, b->ao_loc,
                  b->values, t.data(), 0);
    // The coefficients come from the basis library, so the diagonal is held to 1e-8, while the two
    // code paths must still agree to 1e-13.
    for (int i = 0; i < nao; ++i) EXPECT_NEAR(s[i * nao + i], 1.0, 1e-8);
    for (int i = 0; i < nao * nao; ++i) EXPECT_NEAR(s[i], t[i], 1e-13);
    basis_free(b);
}

TEST(int1e, every_library_record_has_unit_overlap_diagonal)
{
    std::size_t size = zstd_content_size(basis_library_zst, basis_library_zst_size);
    std::string text(size, '\0');
    zstd_decompress_checked(text.data(), size, basis_library_zst, basis_library_zst_size);
    std::istringstream lines(text);
    std::string line;
    int records = 0;
    omp_set_num_threads(1);
    double worst = 0;
    std::string worst_record;
    // One line is one record: name, atomic number and shell count, then for each shell l, np, nc
    // and its numbers.
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string name;
        int z, nsh;
        in >> name >> z >> nsh;
        std::vector<int> cols[8];
        std::vector<double> values;
        std::vector<int> ao_loc{0};
        for (int s = 0; s < nsh; ++s) {
            int l, np, nc;
            in >> l >> np >> nc;
            // Same eight fields as in test_basis. The atom is 0 throughout, because each record is
            // tested as a single atom.
            int c[8] = {0, l, np, nc, static_cast<int>(values.size()), (l + 1) * (l + 2) / 2,
                        2 * l + 1, (2 * l + 1) * nc};
            for (int k = 0; k < 8; ++k) cols[k].push_back(c[k]);
            ao_loc.push_back(ao_loc.back() + c[7]);
            // np exponents and nc times np coefficients make np * (nc + 1) numbers.
            for (int k = 0; k < np * (nc + 1); ++k) {
                double v;
                in >> v;
                values.push_back(v);
            }
        }
        // A failed read leaves the stream in the failed state, so one check after the loops
        // catches a short or malformed record.
        ASSERT_FALSE(in.fail()) << line.substr(0, 40);
        values.push_back(std::nan(""));
        std::vector<int> shells;
        // Joining the eight columns end to end gives the by-column layout that int1e expects.
        for (auto& c : cols) shells.insert(shells.end(), c.begin(), c.end());
        int nao = ao_loc.back();
        std::vector<double> s(static_cast<size_t>(nao) * nao);
        // Element codes run upwards from ELEMENT_BASE for hydrogen, so z = 1 maps to ELEMENT_BASE
        // itself.
        int element = ELEMENT_BASE - 1 + z;
        double coords[3] = {0.1, -0.2, 0.3};
        int1e(INT1E_KIND_OVLP, 1, nsh, &element, coords, shells.data(), ao_loc.data(),
              values.data(), s.data(), nullptr, nullptr);
        for (int i = 0; i < nao; ++i) {
            double d = std::fabs(s[static_cast<size_t>(i) * nao + i] - 1.0);
            if (d > worst) {
                worst = d;
                worst_record = name + " " + std::to_string(z);
            }
        }
        ++records;
    }
    omp_set_num_threads(omp_get_num_procs());
    // Without a minimum count, an empty or truncated text would pass because nothing had been
    // compared.
    EXPECT_GT(records, 7000);
    EXPECT_LT(worst, 1e-8) << worst_record;
}

#include "integrals/two_electron/contract.h"
#include "integrals/two_electron/eri.h"
#ifndef KORVEL_SYSTEM_LIBCINT
#include "integrals/cint/cint_engine.h"
#endif

TEST(int1e, library_repulsion_integrals_equal_the_quartet_driver)
{
    // Two independent codes: the library's (column-major, first function
    // fastest) against the quartet driver's (last function fastest).
    test_basis bs = mixed_basis();
    cint_arrays a = cint_arrays_make(bs.natm, bs.nshell, bs.element.data(), bs.coords.data(),
                                     bs.shells.data(), bs.values.data());
    // eri_quartet receives this buffer as begin and end pointers, and it is reused for every
    // quartet.
    std::vector<double> work(vjk_work_size(3, bs.nshell, bs.shells.data()));
    const int quartets[][4] = {{0, 1, 2, 3}, {6, 2, 1, 4}, {1, 6, 0, 5}, {2, 2, 6, 6}};
    for (const auto& q : quartets) {
        int n[4], total = 1;
        // The inner assignment sets n[c] first and total is then multiplied by it. The first
        // quartet has 2, 3, 5 and 1 functions, so total is 30.
        for (int c = 0; c < 4; ++c) total *= n[c] = bs.ao_loc[q[c] + 1] - bs.ao_loc[q[c]];
        for (int kind : {ERI_KIND_PLAIN, ERI_KIND_NABLA1}) {
            int ncomp = kind == ERI_KIND_PLAIN ? 1 : 3;
            std::vector<double> mine(ncomp * total), theirs(ncomp * total);
            int shls[4] = {q[0], q[1], q[2], q[3]};
            if (kind == ERI_KIND_PLAIN) {
                int2e_sph(mine.data(), nullptr, shls, a.atm, a.natm, a.bas, a.nshell, a.env, nullptr,
                          nullptr);
            } else {
#ifndef KORVEL_SYSTEM_LIBCINT
                cint_eval({4, CINT_OPER_ERI, 1, {0}}, mine.data(), nullptr, shls, a.atm, a.natm,
                          a.bas, a.nshell, a.env);
#else
                // When built against a system libcint the gradient kind is skipped, because
                // cint_eval is declared only with the bundled engine. The plain kind is still
                // compared.
                continue;
#endif
            }
            eri_quartet(kind, shls, bs.natm, bs.nshell, bs.shells.data(), bs.coords.data(), 0.0,
                        bs.values.data(), theirs.data(), work.data(), work.data() + work.size());
            // Translates between the two orders. For sizes 2, 3, 5, 1 and i, j, k, l = 1, 2, 3, 0,
            // the library element is 1 + 2 * (2 + 3 * 3) = 23 and the driver's is (1 * 3 + 2) * 5
            // + 3 = 28. In both, whole components follow one another, total values apart.
            for (int c = 0; c < ncomp; ++c)
                for (int i = 0; i < n[0]; ++i)
                    for (int j = 0; j < n[1]; ++j)
                        for (int k = 0; k < n[2]; ++k)
                            for (int l = 0; l < n[3]; ++l)
                                ASSERT_NEAR(mine[c * total + i + n[0] * (j + n[1] * (k + n[2] * l))],
                                            theirs[c * total + ((i * n[1] + j) * n[2] + k) * n[3] + l],
                                            1e-12)
                                    << kind << " " << q[0] << q[1] << q[2] << q[3];
        }
    }
    cint_arrays_free(a);
}
