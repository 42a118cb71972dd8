// J/K pieces of the analytic Hessian: every output of the first-order Fock
// terms and of the three second-derivative builders against sums over the
// full integral tensors, the Fock terms against central differences of the
// Fock matrix, the second-derivative terms against central differences of
// the J/K gradient, the block reorder, the edge cases, threads and the node
// split.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "integrals/one_electron/cint_api.h"
#include "integrals/one_electron/schwarz.h"
#include "integrals/two_electron/eri.h"
#include "integrals/two_electron/vjk_grad.h"
#include "integrals/two_electron/vjk_hess.h"
#include "io/node.h"
#include "support/jk_molecule.h"

namespace {

// The comma operator sets four OpenMP threads while this constant is initialised, before any test
// runs. Tests that change the thread count restore it from this constant.
const int test_threads = (omp_set_num_threads(4), 4);

using molecule = jk_molecule;
using vec = std::vector<double>;

const xc_exchange_params hf{0.0, 0.0, 1.0};
// The only set with all three numbers nonzero, so it is the one that exercises attenuated exchange
// and can expose a mix-up of the short-range and long-range weights.
const xc_exchange_params rsh{0.33, 0.65, 0.19};
const xc_exchange_params hybrid{0.0, 0.0, 0.25};
const xc_exchange_params coulomb_only{0.0, 0.0, 0.0};

// nspin densities, different for each spin; symmetric or not.
vec random_densities(int nspin, int nao, unsigned seed, bool symmetric)
{
    // A fixed seed gives the same densities on every run. The spins draw one after the other from
    // this single stream, which is what makes them differ.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    vec d(std::size_t(nspin) * nao * nao);
    for (int s = 0; s < nspin; ++s)
        for (int p = 0; p < nao; ++p)
            for (int q = 0; q < nao; ++q) {
                double& x = d[(std::size_t(s) * nao + p) * nao + q];
                // Row q is complete before row p > q starts, so the mirrored element already holds
                // its final value: (2, 1) copies (1, 2). Without symmetry each element takes its
                // own draw.
                x = symmetric && q < p ? d[(std::size_t(s) * nao + q) * nao + p] : u(gen);
            }
    return d;
}

// Serves two kinds of check: an exact zero for outputs that must vanish, and a lower bound that
// shows a reference is large enough to make a comparison meaningful. An empty vector gives 0.
double max_abs(const vec& a)
{
    double m = 0.0;
    for (double x : a)
        m = std::max(m, std::fabs(x));
    return m;
}

// The loop runs over the size of a, so b must hold at least as many elements, in the same layout.
double max_diff(const vec& a, const vec& b)
{
    double d = 0.0;
    for (std::size_t x = 0; x < a.size(); ++x)
        d = std::max(d, std::fabs(a[x] - b[x]));
    return d;
}

// Component tensors T[c][p][q][r][s] over every shell quartet, no symmetry
// used.
struct tensor {
    // The flat storage v holds ncomp * n^4 values with the last index fastest. An empty v means
    // "not built yet" to fixture::lazy.
    int ncomp = 0, n = 0;
    vec v;
    double operator()(int c, int p, int q, int r, int s) const
    {
        // The cast comes first so that the whole nested product is computed in std::size_t and not
        // in int. With n = 2, (c, p, q, r, s) = (1, 0, 1, 0, 1) gives 2, 5, 10 and finally 21.
        return v[(((std::size_t(c) * n + p) * n + q) * n + r) * n + s];
    }
};

// (nabla_c p q|r s) from the quartet driver.
tensor nabla1_tensor(const molecule& m, double omega)
{
    // Built at the molecule's own coordinates with the three components of the gradient. Omega 0
    // asks for the full Coulomb operator, a nonzero omega for the attenuated one.
    return {3, m.nao(), full_tensor_kind(m, m.coords.data(), omega, ERI_KIND_NABLA1, 3)};
}

// Nine-component second-derivative integrals straight from the integral
// library's entry point, read in its first-index-fastest dense layout.
tensor library_tensor(const molecule& m, cint_integral_fn integral)
{
    const int nshell = m.nshell(), n = m.nao(), natm = m.natm();
    const int* loc = m.b->ao_loc;
    // One set of library arrays serves all threads, so it is made before the parallel region and
    // freed only after the region has ended.
    cint_arrays a = cint_arrays_make(natm, nshell, m.element.data(), m.coords.data(),
                                     m.b->shells, m.b->values);
    tensor t{9, n, vec(std::size_t(9) * n * n * n * n)};
#pragma omp parallel
    {
        // Declared inside the parallel region so that each thread has its own buffer. It must hold
        // nine components of the largest quartet: four shells of 7 functions need 9 * 7^4 = 21609
        // of the 1048576 doubles.
        vec block(std::size_t(1) << 20);
#pragma omp for schedule(dynamic, 1) collapse(2)
        // Each shell quartet writes its own elements of t.v, so the threads need no lock and no
        // reduction, and the dynamic order cannot change the result.
        for (int i = 0; i < nshell; ++i)
            for (int j = 0; j < nshell; ++j)
                for (int k = 0; k < nshell; ++k)
                    for (int l = 0; l < nshell; ++l) {
                        int q[4] = {i, j, k, l};
                        // The null dims argument asks for a block packed densely by the shell
                        // sizes, which the index formula below relies on. No optimizer is passed,
                        // and with a null cache the library provides its own scratch space.
                        integral(block.data(), nullptr, q, a.atm, natm, a.bas, nshell, a.env,
                                 nullptr, nullptr);
                        const int d0 = loc[i + 1] - loc[i], d1 = loc[j + 1] - loc[j];
                        const int d2 = loc[k + 1] - loc[k], d3 = loc[l + 1] - loc[l];
                        // Number of values in one component, and so the distance between
                        // components in block.
                        const std::size_t B = std::size_t(d0) * d1 * d2 * d3;
                        for (int c = 0; c < 9; ++c)
                            for (int w = 0; w < d3; ++w)
                                for (int z = 0; z < d2; ++z)
                                    for (int y = 0; y < d1; ++y)
                                        for (int x = 0; x < d0; ++x)
                                            t.v[(((std::size_t(c) * n + loc[i] + x) * n + loc[j] +
                                                  y) * n + loc[k] + z) * n + loc[l] + w] =
                                                block[c * B + x + d0 * (y + d1 * (z + d2 * w))];
                    }
    }
    cint_arrays_free(a);
    return t;
}

// The molecule with the screening pairs as the Hessian passes them, and the
// full tensors, built on first use.
struct fixture {
    // A reference, not a copy. The cached tensors and screening matrices belong to the coordinates
    // held here, so tests that displace atoms must work on a copy of m.coords and leave this
    // molecule unchanged.
    molecule& m;
    // Each vector has room for two nshell x nshell matrices, stored one behind the other and
    // handed to a builder as a single pointer.
    vec QQ_grad, QQ_same, QQ_mixed;
    const tensor& nabla1()
    {
        return lazy(nabla1_, [&] { return nabla1_tensor(m, 0.0); });
    }
    const tensor& nabla1_lr()
    {
        // The attenuated tensor is cached for the omega of rsh alone. A test case with a different
        // nonzero omega would need a tensor of its own, because fock_reference takes this one
        // whenever the operator is attenuated.
        return lazy(nabla1_lr_, [&] { return nabla1_tensor(m, rsh.omega); });
    }
    const tensor& ipip1()
    {
        return lazy(ipip1_, [&] { return library_tensor(m, int2e_ipip1_sph); });
    }
    const tensor& ipvip1()
    {
        return lazy(ipvip1_, [&] { return library_tensor(m, int2e_ipvip1_sph); });
    }
    const tensor& ip1ip2()
    {
        // One derivative sits on each electron's pair here, while ipip1 and ipvip1 have both on
        // the first pair.
        return lazy(ip1ip2_, [&] { return library_tensor(m, int2e_ip1ip2_sph); });
    }

    // Caches behind the accessors above, which should be used instead of these members because a
    // tensor stays empty until its accessor has run.
    tensor nabla1_, nabla1_lr_, ipip1_, ipvip1_, ip1ip2_;
    template <class F>
    static const tensor& lazy(tensor& t, F make)
    {
        // The maker runs only while the tensor is empty, so the costly loop over all quartets is
        // done once per fixture. The check takes no lock: call the accessors from the serial part
        // of a test.
        if (t.v.empty())
            t = make();
        return t;
    }
};

fixture make_fixture(molecule& m)
{
    const int ns = m.nshell();
    const std::size_t nsh2 = std::size_t(ns) * ns;
    // Only the molecule and the three screening vectors are given; the tensors keep their empty
    // default, which marks them as not built.
    fixture x{m, vec(2 * nsh2), vec(2 * nsh2), vec(2 * nsh2)};
    const int* e = m.element.data();
    const double* xyz = m.coords.data();
    const int* sh = m.b->shells;
    const int* loc = m.b->ao_loc;
    const double* val = m.b->values;
    schwarz_matrix_grad(m.natm(), e, xyz, ns, sh, loc, val, x.QQ_grad.data());
    // QQ_same keeps the plain matrix in its first half and the one for the twice differentiated
    // pair in its second. run_ipvip1 passes only the start of the vector, so this order must match
    // what the builder reads.
    schwarz_q(m.natm(), ns, e, xyz, sh, loc, val, x.QQ_same.data());
    schwarz_q_ipvip1ipvip2(m.natm(), ns, e, xyz, sh, loc, val, x.QQ_same.data() + nsh2);
    schwarz_q_ip1ip2(m.natm(), ns, e, xyz, sh, loc, val, x.QQ_mixed.data());
    // In ip1ip2 both pairs carry one derivative, so the same matrix bounds either side and is
    // stored in both halves. This copy has to follow the call that fills the first half.
    std::copy(x.QQ_mixed.begin(), x.QQ_mixed.begin() + nsh2, x.QQ_mixed.begin() + nsh2);
    return x;
}

// Water with s, p and d shells; lithium hydride with f shells.
fixture& water()
{
    // The function-local static is built on the first call and lives until the program ends, so
    // the tests share the tensors and references to them stay valid.
    static fixture f = make_fixture(jk_water());
    return f;
}

fixture& lih()
{
    static fixture f = make_fixture(jk_lih());
    return f;
}

// Goes from atom to first shell to first basis function. Together with atom_range_end it gives a
// half-open range, so the end of atom a is the beginning of atom a + 1.
int atom_range_begin(const molecule& m, int a) { return m.b->ao_loc[m.b->atom_shell_loc[a]]; }
int atom_range_end(const molecule& m, int a) { return m.b->ao_loc[m.b->atom_shell_loc[a + 1]]; }

// The Coulomb terms see the sum over spins, whereas exchange works on one spin at a time. For
// nspin = 1 this is just a copy.
vec total_density(int nspin, int n, const vec& dens)
{
    const std::size_t n2 = std::size_t(n) * n;
    vec dt(n2, 0.0);
    for (int s = 0; s < nspin; ++s)
        for (std::size_t x = 0; x < n2; ++x)
            dt[x] += dens[s * n2 + x];
    return dt;
}

// The four first-order outputs; prefilled with garbage to show they are
// overwritten.
struct fock_terms {
    // o1 and o2 are the Coulomb parts, laid out [c][row][column] without a spin index. o3 and o4
    // are the exchange parts, laid out [c][spin][row][column].
    vec o1, o2, o3, o4;
};

// The builder reads two shell indices, begin and end, through the range pointer. Without an
// explicit range that is the pair at atom_shell_loc + atom; with one, the atom argument has no
// effect.
fock_terms fock_deriv(fixture& f, int atom, int nspin, const xc_exchange_params& xp,
                      const vec& dens, const int* range = nullptr)
{
    const molecule& m = f.m;
    const std::size_t n2 = std::size_t(m.nao()) * m.nao();
    // Had the builder added to its outputs or skipped an element, the 7.0 would remain in the
    // difference and exceed the 1e-12 limits by far.
    fock_terms t{vec(3 * n2, 7.0), vec(3 * n2, 7.0), vec(3 * nspin * n2, 7.0),
                 vec(3 * nspin * n2, 7.0)};
    vjk_fock_deriv(m.natm(), m.nshell(), nspin, range ? range : m.b->atom_shell_loc + atom,
                   f.QQ_grad.data(), m.b->shells, m.b->ao_loc, m.coords.data(), m.b->values,
                   dens.data(), xp, t.o1.data(), t.o2.data(), t.o3.data(), t.o4.data());
    return t;
}

// The tables of the first-order outputs, summed term by term.
fock_terms fock_reference(fixture& f, int atom, int nspin, const xc_exchange_params& xp,
                          const vec& dens)
{
    const int n = f.m.nao();
    const std::size_t n2 = std::size_t(n) * n;
    const int a0 = atom_range_begin(f.m, atom), a1 = atom_range_end(f.m, atom);
    const vec dt = total_density(nspin, n, dens);
    const bool lr = eri_omega_attenuated(xp.omega);
    // Exchange is split into exx_sr times the full operator plus (exx_lr - exx_sr) times the
    // attenuated one, so the short-range part keeps weight exx_sr and the long-range limit reaches
    // exx_lr.
    const double w_sr = xp.exx_sr, w_lr = xp.exx_lr - xp.exx_sr;
    const tensor& t1 = f.nabla1();
    // Without attenuation the reference is simply bound to the full tensor, which avoids building
    // a second one. X then never reads it.
    const tensor& t1_lr = lr ? f.nabla1_lr() : t1;
    auto X = [&](int c, int p, int q, int r, int s) {
        return w_sr * t1(c, p, q, r, s) + (lr ? w_lr * t1_lr(c, p, q, r, s) : 0.0);
    };
    fock_terms t{vec(3 * n2, 0.0), vec(3 * n2, 0.0), vec(3 * nspin * n2, 0.0),
                 vec(3 * nspin * n2, 0.0)};
    for (int c = 0; c < 3; ++c)
        for (int p = a0; p < a1; ++p)
            for (int q = 0; q < n; ++q)
                for (int r = 0; r < n; ++r)
                    for (int s = 0; s < n; ++s) {
                        const double g = t1(c, p, q, r, s);
                        // The Coulomb terms contract opposite pairs: o1 uses up the differentiated
                        // pair (p, q) and fills all rows, o2 uses up (r, s) and fills only the
                        // rows of the atom. The index order in dt matters once the densities are
                        // not symmetric.
                        t.o1[c * n2 + r * n + s] -= g * dt[q * n + p];
                        t.o2[c * n2 + p * n + q] -= g * dt[r * n + s];
                        const double x = X(c, p, q, r, s);
                        for (int sp = 0; sp < nspin; ++sp) {
                            const double* D = dens.data() + sp * n2;
                            const std::size_t o = (c * nspin + sp) * n2;
                            // The exchange terms pair one function of each electron. o3 contracts
                            // p away and leaves [r][q], o4 keeps p as its row. The factor nspin /
                            // 2 is not included here; whoever combines the terms has to apply it.
                            t.o3[o + r * n + q] -= x * D[s * n + p];
                            t.o4[o + p * n + r] -= x * D[q * n + s];
                        }
                    }
    return t;
}

struct fock_case {
    const char* name;
    int nspin;
    xc_exchange_params xp;
    bool symmetric;
};

// Every output, every atom, restricted and unrestricted, with attenuated
// exchange and with densities that are not symmetric (a transposed index in
// any kernel shows there).
TEST(VjkFockDeriv, EveryOutputMatchesTheTensorSums)
{
    const fock_case cases[] = {
        {"restricted HF", 1, hf, true},
        {"unrestricted range-separated, non-symmetric", 2, rsh, false},
        {"restricted range-separated, non-symmetric", 1, rsh, false},
    };
    fixture& f = water();
    for (const fock_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dens = random_densities(c.nspin, f.m.nao(), 3, c.symmetric);
        for (int atom = 0; atom < f.m.natm(); ++atom) {
            SCOPED_TRACE(atom);
            const fock_terms got = fock_deriv(f, atom, c.nspin, c.xp, dens);
            const fock_terms want = fock_reference(f, atom, c.nspin, c.xp, dens);
            EXPECT_LT(max_diff(got.o1, want.o1), 1e-12);
            EXPECT_LT(max_diff(got.o2, want.o2), 1e-12);
            EXPECT_LT(max_diff(got.o3, want.o3), 1e-12);
            EXPECT_LT(max_diff(got.o4, want.o4), 1e-12);
            // Agreement would mean little if the exchange terms were close to zero, so the
            // reference must have a visible size.
            EXPECT_GT(max_abs(want.o3), 1e-3);
            EXPECT_GT(max_abs(want.o4), 1e-3);
        }
    }
}

// For symmetric densities M + M^T, M = out1 + out2 - (nspin/2)(out3 + out4),
// is the derivative of the two-electron Fock matrix by the atom's position;
// over all atoms the derivatives cancel (translation).
TEST(VjkFockDeriv, CombinedTermsAreTheFockMatrixDerivative)
{
    fixture& f = water();
    molecule& m = f.m;
    const int n = m.nao(), natm = m.natm();
    const std::size_t n2 = std::size_t(n) * n;
    const double h = 1e-4;
    for (const auto& [nspin, xp] : {std::pair{1, hf}, std::pair{2, rsh}}) {
        SCOPED_TRACE(nspin);
        // The densities must be symmetric here, since M + M^T stands for the full derivative only
        // in that case.
        const auto dens = random_densities(nspin, n, 9, true);
        // Collects the analytic values of all atoms and not the finite differences, which is why
        // the sum can be held to 1e-12 below.
        vec total(3 * nspin * n2, 0.0);
        for (int atom = 0; atom < natm; ++atom) {
            const fock_terms t = fock_deriv(f, atom, nspin, xp, dens);
            for (int c = 0; c < 3; ++c) {
                auto plus = m.coords, minus = m.coords;
                // Coordinates are stored by direction first, x of all atoms, then y, then z, hence
                // c * natm + atom.
                plus[c * natm + atom] += h;
                minus[c * natm + atom] -= h;
                const vec Fp = jk_fock_matrices(m, plus.data(), nspin, xp, dens);
                const vec Fm = jk_fock_matrices(m, minus.data(), nspin, xp, dens);
                double worst = 0.0, scale = 0.0;
                for (int s = 0; s < nspin; ++s)
                    for (int p = 0; p < n; ++p)
                        for (int q = 0; q < n; ++q) {
                            auto M = [&](int x, int y) {
                                const std::size_t o = (c * nspin + s) * n2 + x * n + y;
                                // The Coulomb terms have no spin block and are shared by both
                                // spins. The exchange factor is 0.5 for a restricted density and 1
                                // for separate spin densities.
                                return t.o1[c * n2 + x * n + y] + t.o2[c * n2 + x * n + y] -
                                       0.5 * nspin * (t.o3[o] + t.o4[o]);
                            };
                            const double got = M(p, q) + M(q, p);
                            const std::size_t x = s * n2 + p * n + q;
                            // The error of a central difference falls with h^2, here 1e-8, so the
                            // limit below is 5e-8 and not the 1e-12 used against the tensor sums.
                            const double fd = (Fp[x] - Fm[x]) / (2 * h);
                            worst = std::max(worst, std::fabs(got - fd));
                            scale = std::max(scale, std::fabs(fd));
                            total[(c * nspin + s) * n2 + p * n + q] += got;
                        }
                EXPECT_LT(worst, 5e-8) << "atom " << atom << " direction " << c;
                EXPECT_GT(scale, 0.1);
            }
        }
        EXPECT_LT(max_abs(total), 1e-12);
    }
}

// The outputs of the three second-derivative builders.
struct hess_terms {
    vec ipip1_j, ipip1_k;                      // whole molecule
    std::vector<vec> ipvip1_j, ipvip1_k;       // per atom
    // Indexed by the differentiated atom. Coulomb vectors hold 9 blocks of n x n, exchange vectors
    // 9 * nspin, with the spin index running faster than the component.
    std::vector<vec> ip1ip2_j, ip1ip2_k1, ip1ip2_k2;
};

// Nonzero on purpose: an element the builder fails to clear keeps its -3, which the comparisons
// and the exact zero checks both notice.
vec garbage(std::size_t n) { return vec(n, -3.0); }

// A negative partner_end means all shells. It cannot be 0, because a cut at 0 is a real case that
// must leave both outputs zero.
void run_ipvip1(fixture& f, const int* range, int nspin, const xc_exchange_params& xp,
                const vec& dens, vec& j, vec& k, int partner_end = -1)
{
    const molecule& m = f.m;
    const std::size_t n2 = std::size_t(m.nao()) * m.nao();
    j = garbage(9 * n2);
    k = garbage(9 * nspin * n2);
    vjk_hess_ipvip1(m.natm(), m.nshell(), nspin, m.b->shells, range,
                    partner_end < 0 ? m.nshell() : partner_end, f.QQ_same.data(),
                    m.b->ao_loc, m.element.data(), m.coords.data(), m.b->values, dens.data(), xp,
                    j.data(), k.data());
}

void run_ip1ip2(fixture& f, const int* range, int nspin, const xc_exchange_params& xp,
                const vec& dens, vec& j, vec& k1, vec& k2, int partner_end = -1)
{
    const molecule& m = f.m;
    const std::size_t n2 = std::size_t(m.nao()) * m.nao();
    j = garbage(9 * n2);
    k1 = garbage(9 * nspin * n2);
    k2 = garbage(9 * nspin * n2);
    // The arguments follow run_ipvip1, but the screening comes from QQ_mixed and there are two
    // exchange outputs, which hess_reference tells apart by the function left as column: q in k1,
    // p in k2.
    vjk_hess_ip1ip2(m.natm(), m.nshell(), nspin, m.b->shells, range,
                    partner_end < 0 ? m.nshell() : partner_end, f.QQ_mixed.data(),
                    m.b->ao_loc, m.element.data(), m.coords.data(), m.b->values, dens.data(), xp,
                    j.data(), k1.data(), k2.data());
}

void run_ipip1(fixture& f, int nspin, const xc_exchange_params& xp, const vec& dens, vec& j,
               vec& k)
{
    const molecule& m = f.m;
    const std::size_t n2 = std::size_t(m.nao()) * m.nao();
    j = garbage(9 * n2);
    k = garbage(9 * nspin * n2);
    // Neither a shell range nor a screening matrix is passed. The result covers all atoms at once,
    // so callers pick an atom by its rows.
    vjk_hess_ipip1(m.natm(), m.nshell(), nspin, m.b->shells, m.b->ao_loc, m.element.data(),
                   m.coords.data(), m.b->values, dens.data(), xp, j.data(), k.data());
}

hess_terms hess_builders(fixture& f, int nspin, const xc_exchange_params& xp, const vec& dens)
{
    const molecule& m = f.m;
    const int natm = m.natm();
    hess_terms t;
    run_ipip1(f, nspin, xp, dens, t.ipip1_j, t.ipip1_k);
    // The per-atom vectors are sized before the loop because the builders are given references to
    // their elements.
    t.ipvip1_j.resize(natm);
    t.ipvip1_k.resize(natm);
    t.ip1ip2_j.resize(natm);
    t.ip1ip2_k1.resize(natm);
    t.ip1ip2_k2.resize(natm);
    for (int a = 0; a < natm; ++a) {
        const int* range = m.b->atom_shell_loc + a;
        run_ipvip1(f, range, nspin, xp, dens, t.ipvip1_j[a], t.ipvip1_k[a]);
        run_ip1ip2(f, range, nspin, xp, dens, t.ip1ip2_j[a], t.ip1ip2_k1[a], t.ip1ip2_k2[a]);
    }
    return t;
}

// The result tables of the three builders, summed term by term; p0..p1 the
// functions of the atom (all functions for ipip1).
void hess_reference(fixture& f, int p0, int p1, int nspin, double exx, const vec& dens,
                    vec& ipip1_j, vec& ipip1_k, vec& ipvip1_j, vec& ipvip1_k, vec& ip1ip2_j,
                    vec& ip1ip2_k1, vec& ip1ip2_k2)
{
    const int n = f.m.nao();
    const std::size_t n2 = std::size_t(n) * n;
    const vec dt = total_density(nspin, n, dens);
    const tensor &ti = f.ipip1(), &tv = f.ipvip1(), &t12 = f.ip1ip2();
    for (vec* v : {&ipip1_j, &ipvip1_j, &ip1ip2_j})
        v->assign(9 * n2, 0.0);
    for (vec* v : {&ipip1_k, &ipvip1_k, &ip1ip2_k1, &ip1ip2_k2})
        v->assign(9 * nspin * n2, 0.0);
    for (int c = 0; c < 9; ++c)
        for (int p = 0; p < n; ++p) {
            // ipip1 is summed for every p, the other two only for p on the chosen atom, since
            // there the first derivative belongs to that atom.
            const bool in_a = p >= p0 && p < p1;
            for (int q = 0; q < n; ++q)
                for (int r = 0; r < n; ++r)
                    for (int s = 0; s < n; ++s) {
                        const double g1 = ti(c, p, q, r, s);
                        const double gv = tv(c, p, q, r, s);
                        const double g2 = t12(c, p, q, r, s);
                        // Nothing is subtracted, unlike in fock_reference: two derivatives bring
                        // two minus signs, which cancel.
                        ipip1_j[c * n2 + p * n + q] += g1 * dt[r * n + s];
                        if (in_a) {
                            ipvip1_j[c * n2 + p * n + q] += gv * dt[r * n + s];
                            // Here the differentiated pair (p, q) is contracted and r, which
                            // carries the second derivative, becomes the row. In ipvip1 the second
                            // derivative is on q, the column.
                            ip1ip2_j[c * n2 + r * n + s] += g2 * dt[q * n + p];
                        }
                        for (int sp = 0; sp < nspin; ++sp) {
                            const double* D = dens.data() + sp * n2;
                            const std::size_t o = (c * nspin + sp) * n2;
                            ipip1_k[o + p * n + r] += exx * g1 * D[q * n + s];
                            if (in_a) {
                                // Both k outputs with [r][q] contract D[s][p], so p vanishes from
                                // the result. ip1ip2_k2 contracts q and keeps p as its column,
                                // which leaves nonzero values only in the columns of the atom.
                                ipvip1_k[o + r * n + q] += exx * gv * D[s * n + p];
                                ip1ip2_k1[o + r * n + q] += exx * g2 * D[s * n + p];
                                ip1ip2_k2[o + r * n + p] += exx * g2 * D[s * n + q];
                            }
                        }
                    }
        }
}

// Every output of every builder and every atom, restricted and unrestricted,
// non-symmetric densities. The range-separated parameters show that only
// exx_sr with the full operator enters.
TEST(VjkHess, EveryOutputMatchesTheLibraryTensorSums)
{
    fixture& f = water();
    const molecule& m = f.m;
    for (const auto& [nspin, xp] : {std::pair{1, hf}, std::pair{2, rsh}}) {
        SCOPED_TRACE(nspin);
        const auto dens = random_densities(nspin, m.nao(), 21, false);
        const hess_terms t = hess_builders(f, nspin, xp, dens);
        for (int a = 0; a < m.natm(); ++a) {
            SCOPED_TRACE(a);
            vec j1, k1, jv, kv, j12, k12a, k12b;
            // Only the short-range weight is handed over, with tensors of the full operator; the
            // omega and long-range weight of rsh must not influence the result.
            hess_reference(f, atom_range_begin(m, a), atom_range_end(m, a), nspin, xp.exx_sr,
                           dens, j1, k1, jv, kv, j12, k12a, k12b);
            // The ipip1 outputs cover the whole molecule and do not depend on a, so one comparison
            // is enough.
            if (a == 0) {
                EXPECT_LT(max_diff(t.ipip1_j, j1), 1e-12);
                EXPECT_LT(max_diff(t.ipip1_k, k1), 1e-12);
            }
            EXPECT_LT(max_diff(t.ipvip1_j[a], jv), 1e-12);
            EXPECT_LT(max_diff(t.ipvip1_k[a], kv), 1e-12);
            EXPECT_LT(max_diff(t.ip1ip2_j[a], j12), 1e-12);
            EXPECT_LT(max_diff(t.ip1ip2_k1[a], k12a), 1e-12);
            EXPECT_LT(max_diff(t.ip1ip2_k2[a], k12b), 1e-12);
            for (const vec* v : {&kv, &k12a, &k12b})
                EXPECT_GT(max_abs(*v), 0.01);
        }
    }
}

// With the partner shells cut at partner_end, the mixed builders keep exactly
// the elements of the partner functions below it (ipvip1: columns q; ip1ip2:
// rows r) and leave the rest zero; a cut at 0 leaves everything zero.
TEST(VjkHess, PartnerShellsBelowTheCutOnly)
{
    fixture& f = water();
    const molecule& m = f.m;
    const int nspin = 2, n = m.nao();
    const std::size_t n2 = std::size_t(n) * n;
    const auto dens = random_densities(nspin, n, 29, false);
    for (int a = 0; a < m.natm(); ++a) {
        const int* range = m.b->atom_shell_loc + a;
        vec jv, kv, j12, k12a, k12b;
        run_ipvip1(f, range, nspin, rsh, dens, jv, kv);
        run_ip1ip2(f, range, nspin, rsh, dens, j12, k12a, k12b);
        // Runs from 0, where no partner is left, up to natm, where the cut lies behind the last
        // shell and the uncut result must come back.
        for (int cut_atom = 0; cut_atom <= m.natm(); ++cut_atom) {
            SCOPED_TRACE(testing::Message() << "atom " << a << " cut " << cut_atom);
            // The builders take the cut as a shell index, while the mask works on basis functions;
            // fcut is the first function that is dropped.
            const int cut = m.b->atom_shell_loc[cut_atom], fcut = m.b->ao_loc[cut];
            vec cjv, ckv, cj12, ck12a, ck12b;
            run_ipvip1(f, range, nspin, rsh, dens, cjv, ckv, cut);
            run_ip1ip2(f, range, nspin, rsh, dens, cj12, ck12a, ck12b, cut);
            // Keeps (row, column) of a [block][row][column] set when keep says so.
            auto masked = [&](const vec& full, bool by_column) {
                vec v = full;
                for (std::size_t x = 0; x < v.size(); ++x) {
                    // Recovers the column or row from the flat index. With n = 10, x = 1234 is
                    // block 12, row 3, column 4. Component and spin are both inside the block
                    // number and need no separate treatment.
                    const int idx = int(by_column ? x % n : (x % n2) / n);
                    if (idx >= fcut)
                        v[x] = 0.0;
                }
                return v;
            };
            EXPECT_LT(max_diff(cjv, masked(jv, true)), 1e-13);
            EXPECT_LT(max_diff(ckv, masked(kv, true)), 1e-13);
            EXPECT_LT(max_diff(cj12, masked(j12, false)), 1e-13);
            EXPECT_LT(max_diff(ck12a, masked(k12a, false)), 1e-13);
            EXPECT_LT(max_diff(ck12b, masked(k12b, false)), 1e-13);
            if (cut_atom == 0)
                for (const vec* v : {&cjv, &ckv, &cj12, &ck12a, &ck12b})
                    EXPECT_EQ(max_abs(*v), 0.0);
        }
    }
}

// 2 sum_spin sum_{p on A, q} out(c, spin)[p][q] D(spin)[p][q] of vjk_grad at
// the given coordinates: the fixed-density gradient of the J/K energy.
vec jk_gradient(const molecule& m, const vec& coords, int nspin, const xc_exchange_params& xp,
                const vec& dens)
{
    const int n = m.nao(), natm = m.natm();
    const std::size_t n2 = std::size_t(n) * n;
    // vjk_grad adds to its output, in contrast to the Hessian builders, so the buffer has to start
    // at zero.
    vec out(3 * nspin * n2, 0.0);
    vjk_grad(natm, m.nshell(), nspin, m.element.data(), m.b->shells, m.b->ao_loc, coords.data(),
             m.b->values, dens.data(), xp, out.data());
    vec g(3 * natm, 0.0);
    for (int c = 0; c < 3; ++c)
        for (int a = 0; a < natm; ++a)
            for (int s = 0; s < nspin; ++s)
                for (int p = atom_range_begin(m, a); p < atom_range_end(m, a); ++p)
                    for (int q = 0; q < n; ++q)
                        g[c * natm + a] +=
                            2.0 * out[(c * nspin + s) * n2 + p * n + q] * dens[s * n2 + p * n + q];
    return g;
}

// The fixed-density Hessian of the J/K energy from the builders' outputs,
// rows and columns c * natm + A:
//   2 [A = B] <ipip1 J, Dt>_{A rows} + 2 <ipvip1(A) J, Dt>_{A rows, B cols}
//   + 4 <ip1ip2(A) J, Dt>_{B rows}
//   - nspin sum_spin ([A = B] <ipip1 K, D>_{A rows} + <ipvip1(A) K^T, D>_{B rows}
//                     + <ip1ip2(A) K1 + K2, D>_{B rows}   (K as [r][.] against D[.][r]))
vec hessian_from_terms(const molecule& m, int nspin, const hess_terms& t, const vec& dens)
{
    const int n = m.nao(), natm = m.natm();
    const std::size_t n2 = std::size_t(n) * n;
    const vec dt = total_density(nspin, n, dens);
    vec H(9 * natm * natm, 0.0);
    for (int a = 0; a < natm; ++a)
        for (int b = 0; b < natm; ++b)
            for (int x = 0; x < 3; ++x)
                for (int y = 0; y < 3; ++y) {
                    // The nine components are ordered with x, the direction for atom a, slowest
                    // and y, the direction for atom b, fastest.
                    const int c = 3 * x + y;
                    double h = 0.0;
                    for (int p = atom_range_begin(m, a); p < atom_range_end(m, a); ++p)
                        for (int q = 0; q < n; ++q) {
                            // Both derivatives of ipip1 act on the same function, so this term
                            // exists only on the diagonal atom blocks.
                            if (a == b)
                                h += 2 * t.ipip1_j[c * n2 + p * n + q] * dt[p * n + q];
                            if (q >= atom_range_begin(m, b) && q < atom_range_end(m, b))
                                h += 2 * t.ipvip1_j[a][c * n2 + p * n + q] * dt[p * n + q];
                        }
                    for (int r = atom_range_begin(m, b); r < atom_range_end(m, b); ++r)
                        for (int q = 0; q < n; ++q)
                            h += 4 * t.ip1ip2_j[a][c * n2 + r * n + q] * dt[r * n + q];
                    for (int s = 0; s < nspin; ++s) {
                        const double* D = dens.data() + s * n2;
                        const std::size_t o = (c * nspin + s) * n2;
                        double k = 0.0;
                        for (int p = atom_range_begin(m, a); p < atom_range_end(m, a); ++p)
                            for (int q = 0; q < n; ++q)
                                if (a == b)
                                    k += t.ipip1_k[o + p * n + q] * D[p * n + q];
                        for (int r = atom_range_begin(m, b); r < atom_range_end(m, b); ++r)
                            for (int q = 0; q < n; ++q)
                                k += (t.ipvip1_k[a][o + q * n + r] + t.ip1ip2_k1[a][o + r * n + q] +
                                      t.ip1ip2_k2[a][o + r * n + q]) *
                                     D[q * n + r];
                        // The factor is 1 for a restricted density and 2 for separate spins, the
                        // same ratio as the 0.5 * nspin in the Fock terms.
                        h -= nspin * k;
                    }
                    // With natm = 3, the entry x = 1, a = 2, y = 0, b = 1 is in row 1 * 3 + 2 = 5
                    // and column 1, at index 5 * 9 + 1 = 46.
                    H[(x * natm + a) * 3 * natm + y * natm + b] = h;
                }
    return H;
}

// The second-derivative terms assemble into the derivative of the J/K
// gradient (central differences of vjk_grad with the density fixed); the
// assembled matrix is symmetric and its rows sum to zero over the atoms of
// the column (translation).
TEST(VjkHess, TermsAreTheDerivativeOfTheJkGradient)
{
    struct fd_case {
        const char* name;
        fixture& (*f)();
        int nspin;
        xc_exchange_params xp;
    };
    const double h = 1e-4;
    // None of these sets has attenuated exchange: the builders use exx_sr with the full operator
    // only, so a range-separated gradient would contain a part they do not supply.
    for (const fd_case& c : {fd_case{"water restricted HF", water, 1, hf},
                             fd_case{"water unrestricted hybrid", water, 2, hybrid},
                             fd_case{"LiH (f) unrestricted HF", lih, 2, hf}}) {
        SCOPED_TRACE(c.name);
        fixture& f = c.f();
        molecule& m = f.m;
        const int natm = m.natm(), dim = 3 * natm;
        const int nspin = c.nspin;
        const xc_exchange_params& xp = c.xp;
        const auto dens = random_densities(nspin, m.nao(), 13, true);
        const vec H = hessian_from_terms(m, nspin, hess_builders(f, nspin, xp, dens), dens);
        double scale = 0.0;
        for (int col = 0; col < dim; ++col) {
            auto plus = m.coords, minus = m.coords;
            // Rows, columns and coordinates share the layout direction * natm + atom, so col can
            // index the coordinates directly.
            plus[col] += h;
            minus[col] -= h;
            const vec gp = jk_gradient(m, plus, nspin, xp, dens);
            const vec gm = jk_gradient(m, minus, nspin, xp, dens);
            for (int row = 0; row < dim; ++row) {
                const double fd = (gp[row] - gm[row]) / (2 * h);
                EXPECT_NEAR(H[row * dim + col], fd, 1e-7) << row << ", " << col;
                scale = std::max(scale, std::fabs(fd));
            }
        }
        EXPECT_GT(scale, 0.1);
        for (int row = 0; row < dim; ++row)
            for (int col = 0; col < dim; ++col)
                EXPECT_NEAR(H[row * dim + col], H[col * dim + row], 1e-12);
        for (int row = 0; row < dim; ++row)
            for (int y = 0; y < 3; ++y) {
                // Shifting all atoms together along one axis must leave each force unchanged. Both
                // this and the symmetry check use analytic values alone, so no finite-difference
                // error enters their limits.
                double sum = 0.0;
                for (int b = 0; b < natm; ++b)
                    sum += H[row * dim + y * natm + b];
                EXPECT_NEAR(sum, 0.0, 1e-11) << "row " << row << " axis " << y;
            }
    }
}

// Every output of the four builders for one atom's shell range (ipip1 takes
// the whole molecule), in the order fock_deriv 1-4, ipip1 1-2, ipvip1 1-2,
// ip1ip2 1-3.
std::vector<vec> all_outputs(fixture& f, const int* range, int nspin, const xc_exchange_params& xp,
                             const vec& dens)
{
    // The atom argument 0 is only a placeholder here, because the explicit range takes precedence.
    fock_terms t = fock_deriv(f, 0, nspin, xp, dens, range);
    // The seven empty vectors are filled by the runs below. The positions are fixed: output_names
    // and the index lists in the tests depend on this order.
    std::vector<vec> o{t.o1, t.o2, t.o3, t.o4, {}, {}, {}, {}, {}, {}, {}};
    run_ipip1(f, nspin, xp, dens, o[4], o[5]);
    run_ipvip1(f, range, nspin, xp, dens, o[6], o[7]);
    run_ip1ip2(f, range, nspin, xp, dens, o[8], o[9], o[10]);
    return o;
}

const char* const output_names[] = {"fock_deriv out1", "fock_deriv out2", "fock_deriv out3",
                                    "fock_deriv out4", "ipip1 out1",      "ipip1 out2",
                                    "ipvip1 out1",     "ipvip1 out2",     "ip1ip2 out1",
                                    "ip1ip2 out2",     "ip1ip2 out3"};

// An atom without shells leaves every per-atom output zero (the outputs
// start as garbage, so they are overwritten, not added to); with no exact
// exchange every exchange output is zero and the Coulomb outputs are those
// of the Hartree-Fock call.
TEST(VjkHess, EmptyAtomAndNoExactExchange)
{
    fixture& f = water();
    const molecule& m = f.m;
    const auto dens = random_densities(2, m.nao(), 5, false);
    // Begin equals end, which is how an atom without any shells appears in the shell table.
    const int empty[2] = {4, 4};
    const auto none = all_outputs(f, empty, 2, hf, dens);
    // Positions 4 and 5 are left out because ipip1 ignores the range. The check after the loop
    // confirms that its Coulomb output is still there.
    for (int o : {0, 1, 2, 3, 6, 7, 8, 9, 10})
        EXPECT_EQ(max_abs(none[o]), 0.0) << output_names[o];
    EXPECT_GT(max_abs(none[4]), 0.1);

    // The start of the table doubles as the range of atom 0, as its first two entries are that
    // atom's begin and end.
    const int* oxygen = m.b->atom_shell_loc;
    const auto full = all_outputs(f, oxygen, 2, hf, dens);
    const auto coulomb = all_outputs(f, oxygen, 2, coulomb_only, dens);
    for (int o = 0; o < 11; ++o) {
        SCOPED_TRACE(output_names[o]);
        // The positions that hold exchange: o3 and o4 of the Fock terms, the second output of
        // ipip1 and ipvip1, and the last two of ip1ip2.
        const bool exchange = o == 2 || o == 3 || o == 5 || o == 7 || o == 9 || o == 10;
        if (exchange) {
            EXPECT_EQ(max_abs(coulomb[o]), 0.0);
            // Shows that the zeros come from the exchange weight and not from terms that would
            // vanish for this density anyway.
            EXPECT_GT(max_abs(full[o]), 0.01);
        } else {
            EXPECT_LT(max_diff(coulomb[o], full[o]), 1e-12);
        }
    }
}

// 1 and 8 threads agree to rounding; two faked nodes, each doing its share
// of the pair loop, add up to the one-node outputs.
TEST(VjkHess, AgreesAcrossThreadsAndNodes)
{
    fixture& f = water();
    const molecule& m = f.m;
    const auto dens = random_densities(2, m.nao(), 17, false);
    const int* oxygen = m.b->atom_shell_loc;
    omp_set_num_threads(1);
    const auto one = all_outputs(f, oxygen, 2, rsh, dens);
    omp_set_num_threads(8);
    const auto eight = all_outputs(f, oxygen, 2, rsh, dens);
    // The thread count is global, so it goes back to the default before the node split is
    // examined.
    omp_set_num_threads(test_threads);
    node_fake_for_tests(0, 2);
    // Not const, because the second node's share is added into it below.
    auto split = all_outputs(f, oxygen, 2, rsh, dens);
    node_fake_for_tests(1, 2);
    const auto second = all_outputs(f, oxygen, 2, rsh, dens);
    // Back to a single node. The setting outlives this test, and later ones would otherwise
    // compute only part of the pairs.
    node_fake_for_tests(0, 1);
    for (int o = 0; o < 11; ++o) {
        SCOPED_TRACE(output_names[o]);
        EXPECT_LT(max_diff(one[o], eight[o]), 1e-12);
        // This must be tested before the second share is added: node 0 alone has to differ from
        // the full result, otherwise the sum would prove nothing about the split.
        EXPECT_GT(max_diff(split[o], one[o]), 1e-3);  // each node does a real share
        for (std::size_t x = 0; x < split[o].size(); ++x)
            split[o][x] += second[o][x];
        EXPECT_LT(max_diff(split[o], one[o]), 1e-12);
    }
}

TEST(EriBlockTranspose9, FirstIndexFastestToLastIndexFastest)
{
    struct transpose_case {
        int dims[4];
    };
    // Besides the trivial block, the extents include unit dimensions and, in the last case, four
    // different sizes, so that swapped dimensions cannot give the right answer by accident.
    for (const transpose_case& c : {transpose_case{{1, 1, 1, 1}}, transpose_case{{2, 1, 1, 3}},
                                    transpose_case{{3, 5, 1, 2}}, transpose_case{{2, 3, 4, 5}}}) {
        const int d0 = c.dims[0], d1 = c.dims[1], d2 = c.dims[2], d3 = c.dims[3];
        SCOPED_TRACE(testing::Message() << d0 << d1 << d2 << d3);
        const int B = d0 * d1 * d2 * d3;
        // The source values are all different and positive, so a misplaced element is noticed and
        // a destination left at -1 cannot pass for a copied one.
        vec src(9 * B), dst(9 * B, -1.0);
        for (int x = 0; x < 9 * B; ++x)
            src[x] = 0.5 + x;
        eri_block_transpose9(c.dims, src.data(), dst.data());
        for (int comp = 0; comp < 9; ++comp)
            for (int a = 0; a < d0; ++a)
                for (int b = 0; b < d1; ++b)
                    for (int e = 0; e < d2; ++e)
                        for (int d = 0; d < d3; ++d)
                            ASSERT_EQ(dst[comp * B + ((a * d1 + b) * d2 + e) * d3 + d],
                                      src[comp * B + a + d0 * (b + d1 * (e + d2 * d))]);
    }
    // {2, 1, 1, 3}: source a + 2 d lands at 3 a + d.
    const int dims[4] = {2, 1, 1, 3};
    vec src(54), dst(54);
    for (int x = 0; x < 54; ++x)
        src[x] = x;
    eri_block_transpose9(dims, src.data(), dst.data());
    // With a as the slow index, a = 0 collects source 0, 2, 4 and a = 1 collects 1, 3, 5.
    EXPECT_EQ(vec(dst.begin(), dst.begin() + 6), (vec{0, 2, 4, 1, 3, 5}));
    // Component 1 starts at 6. Its element a = 0, d = 1 lands at 6 + 1 and comes from 6 + 2 * 1 =
    // 8, which shows that the offset applies on both sides.
    EXPECT_EQ(dst[6 + 1], 8.0);
    // An empty dimension writes nothing.
    const int empty[4] = {2, 0, 1, 3};
    vec untouched(54, -2.0);
    eri_block_transpose9(empty, src.data(), untouched.data());
    EXPECT_EQ(untouched, vec(54, -2.0));
}

}  // namespace
