// Coupled-perturbed response: right-hand sides from the skeleton Fock and
// overlap derivatives, one Krylov solve over all perturbations and spins
// (followed by corrections until the true residual is small enough), then
// the first-order occupied coefficients and Lagrangian.
#include "hessian/response.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "dft/xc.h"
#include "dft/xc_kernel.h"
#include "hessian/krylov.h"
#include "integrals/two_electron/vjk.h"
#include "integrals/two_electron/vjk_merge.h"
#include "io/error.h"
#include "linalg/linalg.h"
#include "scf/scf.h"
#include "settings/enums.h"

namespace {

// Orbital counts and block offsets of the response vector.
struct response_layout {
    int natm, nspin, nao;
    int nocc[2];
    std::uint64_t npert;      // 3N
    std::uint64_t spin_off[2];  // vector offset of each spin
    std::uint64_t length;

    response_layout(int natm_, int nspin_, int nao_, const int* nocc_)
        : natm(natm_), nspin(nspin_), nao(nao_), nocc{nocc_[0], nspin_ == 2 ? nocc_[1] : 0},
          npert(3 * std::uint64_t(natm_))
    {
        spin_off[0] = 0;
        spin_off[1] = npert * std::uint64_t(nao) * nocc[0];
        length = spin_off[1] + (nspin == 2 ? npert * std::uint64_t(nao) * nocc[1] : 0);
    }
    std::uint64_t block_size(int s) const { return std::uint64_t(nao) * nocc[s]; }
    // Offset of block (s, k) of a vector (or of C1_out).
    std::uint64_t block(int s, std::uint64_t k) const { return spin_off[s] + k * block_size(s); }
    std::uint64_t n2() const { return std::uint64_t(nao) * nao; }
};

response_layout checked_layout(std::uint64_t n, const hessian_response_ctx& ctx)
{
    const int nao = ctx.ao_loc[ctx.atom_shell_loc[ctx.natm > 0 ? ctx.natm : 0]];
    const response_layout L(ctx.natm > 0 ? ctx.natm : 0, ctx.nspin, nao, ctx.nocc);
    if (n != L.length)
        fatal_error("size mismatch");
    if (ctx.natm <= 0 || ctx.nspin <= 0)
        fatal_error("expect positive value");
    return L;
}

// hessian_mo_transform in the calling thread, with the serial GEMM, so that
// the many small transforms of the perturbations run one per thread: tmp
// holds nao x nao doubles and work la_gemm_serial_work_bytes.
void mo_transform_in_thread(int nao, int nocc, const double* C, const double* M, double* out,
                            double* tmp, double* work)
{
    // tmp = C^T M, then out = tmp C_occ; row-major data seen column-major.
    la_gemm_serial('N', 'T', nao, nao, nao, 1.0, M, nao, C, nao, 0.0, tmp, nao, work);
    la_gemm_serial('N', 'N', nocc, nao, nao, 1.0, C, nao, tmp, nao, 0.0, out, nocc, work);
}

// A thread's scratch for mo_transform_in_thread.
struct transform_scratch {
    double_buffer tmp, work;
    explicit transform_scratch(int nao)
        : tmp(std::int64_t(nao) * nao, false),
          work(std::int64_t(la_gemm_serial_work_bytes / sizeof(double)), false)
    {
    }
};

}  // namespace

std::uint64_t hessian_response_thread_bytes(int nao)
{
    // transform_scratch and the overlap block of one atom (the products of
    // hessian_response_apply hold less): every product is at most nao x nao
    // x nao, which bounds the part of the product's area it writes.
    const std::uint64_t n2 = std::uint64_t(nao) * std::uint64_t(nao);
    const std::uint64_t gemm = la_gemm_serial_work_reach('T', nao, nao, nao);
    return (n2 + 1 + gemm + 3 * n2 + 1) * sizeof(double);
}

void hessian_mo_transform(int nao, int nocc, const double* C, const double* M, double* out)
{
    const transform_scratch t(nao);
    mo_transform_in_thread(nao, nocc, C, M, out, t.tmp.get(), t.work.get());
}

void hessian_response_apply(std::uint64_t n, const double* x, double* y, void* context)
{
    const auto& ctx = *static_cast<const hessian_response_ctx*>(context);
    const response_layout L = checked_layout(n, ctx);
    const int nao = L.nao, nspin = L.nspin;
    const std::uint64_t n2 = L.n2();
    const std::uint64_t nmat = L.npert * nspin;

    // Zeroed, so that an empty spin keeps zero response densities.
    double_buffer D1buf(std::int64_t(nmat * n2), true), Rbuf(std::int64_t(nmat * n2), true);
    double *D1 = D1buf.get(), *R = Rbuf.get();
    const double f = 2.0 / nspin;
    // The perturbations are independent: one per thread at a time, each
    // product in its thread.
    for (int s = 0; s < nspin; ++s) {
        const int no = L.nocc[s];
        if (no <= 0)
            continue;
        const double* Cs = ctx.C + s * n2;
#pragma omp parallel
        {
            double_buffer Tbuf(std::int64_t(L.block_size(s)), false),
                work(std::int64_t(la_gemm_serial_work_bytes / sizeof(double)), false);
            double* T = Tbuf.get();
#pragma omp for schedule(dynamic, 1)
            for (std::uint64_t k = 0; k < L.npert; ++k) {
                la_gemm_serial('N', 'N', no, nao, nao, 1.0, x + L.block(s, k), no, Cs, nao, 0.0, T,
                               no, work.get());
                double* d = D1 + (k * nspin + s) * n2;
                // d = T C_occ^T, then d + d^T in place, scaled.
                la_gemm_serial('T', 'N', nao, nao, no, 1.0, Cs, nao, T, no, 0.0, d, nao,
                               work.get());
                for (int mu = 0; mu < nao; ++mu)
                    for (int nu = mu; nu < nao; ++nu) {
                        const double v = f * (d[std::size_t(mu) * nao + nu] + d[std::size_t(nu) * nao + mu]);
                        d[std::size_t(mu) * nao + nu] = v;
                        d[std::size_t(nu) * nao + mu] = v;
                    }
            }
        }
    }

    double_buffer Dbuf(std::int64_t(nspin * n2), false);
    scf_density(nspin, nao, ctx.C, ctx.nocc, Dbuf.get());
    xc_kernel(DERIV_FIRST, ctx.method, ctx.natm, nspin, ctx.ngrid, ctx.shells, ctx.ao_loc,
              ctx.atom_shell_loc, ctx.coords, Dbuf.get(), ctx.values, ctx.pts, D1, R);
    vjk_build(ctx.jk, static_cast<int>(L.npert), nspin, nao, D1, R);

    for (int s = 0; s < nspin; ++s) {
        const int no = L.nocc[s];
        if (no <= 0)
            continue;
        const double* Cs = ctx.C + s * n2;
#pragma omp parallel
        {
            const transform_scratch t(nao);
#pragma omp for schedule(dynamic, 1)
            for (std::uint64_t k = 0; k < L.npert; ++k)
                mo_transform_in_thread(nao, no, Cs, R + (k * nspin + s) * n2, y + L.block(s, k),
                                       t.tmp.get(), t.work.get());
        }
    }
}

void hessian_response_operator(std::uint64_t n, const double* x, double* y, void* context)
{
    const auto& ctx = *static_cast<const hessian_response_ctx*>(context);
    const response_layout L = checked_layout(n, ctx);
    hessian_response_apply(n, x, y, context);
    const int nao = L.nao;
    for (int s = 0; s < L.nspin; ++s) {
        const int no = L.nocc[s];
        const double* gap = ctx.inv_gap + s * L.n2();
#pragma omp parallel for schedule(static)
        for (std::uint64_t k = 0; k < L.npert; ++k) {
            double* yb = y + L.block(s, k);
            for (int a = 0; a < nao; ++a)
                for (int i = 0; i < no; ++i)
                    yb[std::size_t(a) * no + i] =
                        a < no ? 0.0 : gap[std::size_t(a) * nao + i] * yb[std::size_t(a) * no + i];
        }
    }
}

namespace {

// Relative residual (2-norm, against the right-hand side) to which the
// response equations are solved, and the Krylov solves allowed for it.
// Below an absolute residual of response_floor the equations are solved to
// the precision of the J/K build, whose screening is absolute: a right-hand
// side of rounding size (one atom, all perturbations zero by symmetry) is
// solved to that and no further.
constexpr double response_tol = 1e-9;
constexpr double response_floor = 1e-11;
constexpr int response_max_solves = 4;

// Solves U + P(U) = b for U and leaves in G the response G[U] of the final
// U, whose occupied rows are exactly those of b. Every round ends with the
// application of G that the caller needs anyway; it gives the true residual
// b - U - P(U), and a round above the tolerance is followed by a Krylov
// solve for the correction.
void solve_to_residual(const response_layout& L, hessian_response_ctx& ctx, const double* b,
                       double* U, double* G)
{
    const std::uint64_t n = L.length, n2 = L.n2();
    const auto len = static_cast<std::int64_t>(n);
    const int nao = L.nao;
    const double bnorm = std::sqrt(la_dot(len, b, b));
    double_buffer rbuf(len, false), dbuf(len, false);
    double *r = rbuf.get(), *dU = dbuf.get();

    const double target = std::fmax(response_tol * bnorm, response_floor);
    krylov_result kr = krylov_solve(n, hessian_response_operator, &ctx, b, U,
                                    bnorm > 0.0 ? target / bnorm : 1.0);
    std::uint64_t napply = kr.napply;
    double residual = kr.residual;
    for (int solves = 1; kr.converged; ++solves) {
        for (int s = 0; s < L.nspin; ++s) {
            const int no = L.nocc[s];
            for (std::uint64_t k = 0; k < L.npert; ++k) {
                const std::uint64_t off = L.block(s, k);
                std::memcpy(U + off, b + off, sizeof(double) * std::size_t(no) * no);
            }
        }
        hessian_response_apply(n, U, G, &ctx);
        ++napply;
        for (int s = 0; s < L.nspin; ++s) {
            const int no = L.nocc[s];
            const double* gap = ctx.inv_gap + s * n2;
            for (std::uint64_t k = 0; k < L.npert; ++k) {
                const std::uint64_t off = L.block(s, k);
                for (int a = 0; a < nao; ++a)
                    for (int i = 0; i < no; ++i) {
                        const std::size_t e = off + std::size_t(a) * no + i;
                        r[e] = a < no ? 0.0
                                      : b[e] - U[e] - gap[std::size_t(a) * nao + i] * G[e];
                    }
            }
        }
        const double rnorm = std::sqrt(la_dot(len, r, r));
        residual = bnorm > 0.0 ? rnorm / bnorm : 0.0;
        if (rnorm <= target)
            return;
        // A non-finite response ends the solve: no correction can mend it.
        if (solves == response_max_solves || !std::isfinite(rnorm))
            break;
        kr = krylov_solve(n, hessian_response_operator, &ctx, r, dU, target / rnorm);
        napply += kr.napply;
        residual = kr.residual * rnorm / bnorm;
        la_axpy(len, dU, U, 1.0);
    }
    fatal_error("response equations not converged: relative residual %.1e after %llu iterations",
                residual, static_cast<unsigned long long>(napply));
}

}  // namespace

void hessian_response_solve(int method, int natm, int nspin, int ngrid, vjk* jk,
                            const int* element, const int* shells, const int* ao_loc,
                            const int* atom_shell_loc, const int* nocc, const double* coords,
                            const double* pts, const double* values, const double* eps,
                            const double* C, const double* F1, const double* S1,
                            const xc_exchange_params& xc_params, double* C1_out, double* E1_out)
{
    if (natm <= 0 || nspin <= 0)
        fatal_error("expect positive value");
    const int nao = ao_loc[atom_shell_loc[natm]];
    const response_layout L(natm, nspin, nao, nocc);
    const std::uint64_t n = L.length, n2 = L.n2();
    if (n == 0)
        return;

    // 1 / (eps_a - eps_i), 0 for (near-)degenerate pairs.
    double_buffer gapbuf(std::int64_t(nspin * n2), false);
    double* inv_gap = gapbuf.get();
    for (int s = 0; s < nspin; ++s)
        for (int a = 0; a < nao; ++a)
            for (int i = 0; i < nao; ++i) {
                const double d = eps[s * nao + a] - eps[s * nao + i];
                inv_gap[s * n2 + std::size_t(a) * nao + i] = std::fabs(d) < 1e-20 ? 0.0 : 1.0 / d;
            }

    // Overlap derivatives of every atom in the orbital basis.
    double_buffer S1mobuf(std::int64_t(n), false), Ftbuf(std::int64_t(n), false),
        bbuf(std::int64_t(n), false);
    double *S1mo = S1mobuf.get(), *Ft = Ftbuf.get(), *b = bbuf.get();
    // The perturbations are independent: one (spin, atom) per thread at a
    // time, each product in its thread.
#pragma omp parallel
    {
        const transform_scratch t(nao);
        const double_buffer SAbuf(std::int64_t(3 * n2), false);
        double* SA = SAbuf.get();
#pragma omp for schedule(dynamic, 1)
        for (int sA = 0; sA < nspin * natm; ++sA) {
            const int s = sA / natm, A = sA % natm;
            if (L.nocc[s] <= 0)
                continue;
            const int p0 = ao_loc[atom_shell_loc[A]], p1 = ao_loc[atom_shell_loc[A + 1]];
            std::memset(SA, 0, sizeof(double) * 3 * n2);
            for (int c = 0; c < 3; ++c) {
                const double* S1c = S1 + c * n2;
                double* SAc = SA + c * n2;
                for (int mu = p0; mu < p1; ++mu)
                    for (int nu = 0; nu < nao; ++nu) {
                        SAc[std::size_t(mu) * nao + nu] -= S1c[std::size_t(mu) * nao + nu];
                        SAc[std::size_t(nu) * nao + mu] -= S1c[std::size_t(mu) * nao + nu];
                    }
                mo_transform_in_thread(nao, L.nocc[s], C + s * n2, SAc,
                                       S1mo + L.block(s, 3 * std::uint64_t(A) + c), t.tmp.get(),
                                       t.work.get());
            }
        }
    }

    // Right-hand side: occupied rows -S1mo / 2, virtual rows the skeleton
    // terms divided by the gaps.
    for (int s = 0; s < nspin; ++s) {
        const int no = L.nocc[s];
        if (no <= 0)
            continue;
        const double* es = eps + s * nao;
        const double* gap = inv_gap + s * n2;
#pragma omp parallel
        {
            const transform_scratch t(nao);
#pragma omp for schedule(dynamic, 1)
            for (std::uint64_t k = 0; k < L.npert; ++k) {
                const std::uint64_t off = L.block(s, k);
                mo_transform_in_thread(nao, no, C + s * n2, F1 + (k * nspin + s) * n2, Ft + off,
                                       t.tmp.get(), t.work.get());
                for (int a = 0; a < nao; ++a)
                    for (int i = 0; i < no; ++i) {
                        const std::size_t e = off + std::size_t(a) * no + i;
                        Ft[e] -= S1mo[e] * es[i];
                        b[e] = a < no ? -0.5 * S1mo[e] : -gap[std::size_t(a) * nao + i] * Ft[e];
                    }
            }
        }
    }

    hessian_response_ctx ctx{method, natm,    nspin,     ngrid,  jk,     element, shells,
                             ao_loc, atom_shell_loc, nocc, coords, pts,    values,  eps,
                             C,      F1,      S1,        &xc_params, inv_gap};
    double* U = C1_out;
    double_buffer Gbuf(std::int64_t(n), false);
    double* G = Gbuf.get();
    solve_to_residual(L, ctx, b, U, G);

    // One more update of the virtual rows from the response of the solution.
    for (std::uint64_t e = 0; e < n; ++e)
        Ft[e] += G[e];
    for (int s = 0; s < nspin; ++s) {
        const int no = L.nocc[s];
        if (no <= 0 || no >= nao)
            continue;
        const double* gap = inv_gap + s * n2;
        for (std::uint64_t k = 0; k < L.npert; ++k) {
            const std::uint64_t off = L.block(s, k);
            for (int a = no; a < nao; ++a)
                for (int i = 0; i < no; ++i) {
                    const std::size_t e = off + std::size_t(a) * no + i;
                    U[e] = -gap[std::size_t(a) * nao + i] * Ft[e];
                }
        }
    }

    // First-order Lagrangian of the occupied block, then C1 = C U.
    for (int s = 0; s < nspin; ++s) {
        const int no = L.nocc[s];
        if (no <= 0)
            continue;
        const double* es = eps + s * nao;
        const std::uint64_t eoff = s == 0 ? 0 : L.npert * std::uint64_t(L.nocc[0]) * L.nocc[0];
        for (std::uint64_t k = 0; k < L.npert; ++k) {
            const std::uint64_t off = L.block(s, k);
            double* E1 = E1_out + eoff + k * std::uint64_t(no) * no;
            for (int j = 0; j < no; ++j)
                for (int i = 0; i < no; ++i) {
                    const std::size_t e = off + std::size_t(j) * no + i;
                    E1[std::size_t(j) * no + i] = Ft[e] + (es[j] - es[i]) * U[e];
                }
        }
    }
    // C1 = C U, an nao x nocc block per perturbation.
    std::memcpy(b, U, sizeof(double) * n);
    for (int s = 0; s < nspin; ++s) {
        const int no = L.nocc[s];
        if (no <= 0)
            continue;
#pragma omp parallel
        {
            const double_buffer work(std::int64_t(la_gemm_serial_work_bytes / sizeof(double)),
                                     false);
#pragma omp for schedule(dynamic, 1)
            for (std::uint64_t k = 0; k < L.npert; ++k) {
                const std::uint64_t off = L.block(s, k);
                la_gemm_serial('N', 'N', no, nao, nao, 1.0, b + off, no, C + s * n2, nao, 0.0,
                               C1_out + off, no, work.get());
            }
        }
    }
}
