// Analytic Hessian assembly: nuclear, overlap, one-electron, fixed-density
// two-electron and exchange-correlation terms, then the response terms from
// the first-order Fock matrices. Only atom blocks B <= A are accumulated;
// the upper blocks are mirrored at the end.
//
// Perturbation k = 3A + c orders the first-order matrices; the Hessian
// itself is coordinate-major (row c N + A).
#include "hessian/hessian.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <malloc.h>

#include "dft/functional.h"
#include "dft/xc.h"
#include "dft/xc_kernel.h"
#include "hessian/response.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/one_electron/schwarz.h"
#include "integrals/two_electron/vjk_hess.h"
#include "integrals/two_electron/vjk_merge.h"
#include "io/error.h"
#include "linalg/linalg.h"
#include "scf/gradient.h"
#include "scf/nuclear.h"
#include "scf/scf.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "settings/methods.h"

namespace {

using i64 = std::int64_t;

// Geometry of the basis shared by every step.
struct hess_basis {
    int natm, nshell, nao;
    const int* element;
    const double* coords;
    const int* shells;
    const int* ao_loc;
    const int* atom_shell_loc;
    const double* values;
    i64 n2;

    int f0(int A) const { return ao_loc[atom_shell_loc[A]]; }
    int f1(int A) const { return ao_loc[atom_shell_loc[A + 1]]; }
    const int* range(int A) const { return atom_shell_loc + A; }
    // One int1e call over all atoms; bra shells limited to range when given.
    void int1e_kind(int kind, double* out, const int* range = nullptr,
                    const int* atom = nullptr) const
    {
        int1e(kind, natm, nshell, element, coords, shells, ao_loc, values, out, range, atom);
    }
};

// out[c] += alpha sum_e X[c ld + e] v[e] over e < len for ncomp components:
// the components are columns of stride ld.
void contract_components(int ncomp, i64 len, double alpha, const double* X, i64 ld,
                         const double* v, double* out)
{
    if (len <= 0)
        return;
    la_gemv('T', static_cast<int>(len), ncomp, alpha, X, static_cast<int>(ld), v, 1, 1.0, out,
            1);
}

// H[(x,A),(y,B)] += L[x + 3y] (L column-major 3 x 3).
void add_block(int natm, double* hess, int A, int B, const double* L)
{
    const i64 n3 = 3 * i64(natm);
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
            hess[(x * i64(natm) + A) * n3 + y * i64(natm) + B] += L[x + 3 * y];
}

// H[(x,A),(y,B)] += v[3x + y] (row-major in x, y).
void add_block_row_major(int natm, double* hess, int A, int B, const double* v)
{
    double L[9];
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
            L[x + 3 * y] = v[3 * x + y];
    add_block(natm, hess, A, B, L);
}

// v[3x+y] += alpha sum over the rows p of atom R's functions (all columns)
// of X[3x+y][p][q] D[p][q] for nine components of stride ld.
void rows_contraction(const hess_basis& bs, int R, const double* X, i64 ld, const double* D,
                      double alpha, double* v)
{
    const i64 off = i64(bs.f0(R)) * bs.nao;
    contract_components(9, i64(bs.f1(R) - bs.f0(R)) * bs.nao, alpha, X + off, ld, D + off, v);
}

// H[(x,A),(y,B)] += the same sum.
void add_rows_contraction(const hess_basis& bs, double* hess, int A, int B, int R,
                          const double* X, i64 ld, const double* D, double alpha)
{
    double v[9] = {0};
    rows_contraction(bs, R, X, ld, D, alpha, v);
    add_block_row_major(bs.natm, hess, A, B, v);
}

// M := M + M^T in place.
void symmetrise(int nao, double* M)
{
    for (int p = 0; p < nao; ++p)
        for (int q = p; q < nao; ++q) {
            const double v = M[i64(p) * nao + q] + M[i64(q) * nao + p];
            M[i64(p) * nao + q] = v;
            M[i64(q) * nao + p] = v;
        }
}

// Overlap terms: -2 sum W_tot times the second overlap derivatives.
void hessian_overlap_terms(const hess_basis& bs, const double* SS, const double* SP,
                           const double* Wt, double* hess)
{
    const int nao = bs.nao;
    for (int A = 0; A < bs.natm; ++A) {
        add_rows_contraction(bs, hess, A, A, A, SS, bs.n2, Wt, -2.0);
        for (int B = 0; B <= A; ++B) {
            double v[9] = {0};
            const int q0 = bs.f0(B), nq = bs.f1(B) - q0;
            for (int p = bs.f0(A); p < bs.f1(A); ++p) {
                const i64 off = i64(p) * nao + q0;
                contract_components(9, nq, -2.0, SP + off, bs.n2, Wt + off, v);
            }
            add_block_row_major(bs.natm, hess, A, B, v);
        }
    }
}

// One-electron Hamiltonian terms: basis-function second derivatives of
// T + V and the derivatives of each nucleus's attraction operator. Every
// term is a matrix M contracted as M + M^T with the symmetric total density,
// that is 2 M . Dt. The operator derivatives of nucleus C (Ra = <nabla nabla
// mu|1/r_C|nu>, Rb = <nabla mu|1/r_C|nabla nu>, all rows) are computed once
// and serve every block with C: the rows of atom X give block (C, X) for
// X < C and block (X, C) for X > C; block (C, C) takes them all.
void hessian_core_terms(const hess_basis& bs, const double* HH, const double* HIP,
                        const double* Dt, double* hess)
{
    const int nao = bs.nao, N = bs.natm;
    const i64 n2 = bs.n2;
    double_buffer Mbuf(9 * n2, false), Rabuf(9 * n2, false), Rbbuf(9 * n2, false);
    double *M = Mbuf.get(), *Ra = Rabuf.get(), *Rb = Rbbuf.get();
    for (int C = 0; C < N; ++C) {
        const int c0 = bs.f0(C), c1 = bs.f1(C);
        const double ZC = element_z(bs.element[C]);
        bs.int1e_kind(INT1E_KIND_IPIPRINV, Ra, nullptr, &C);
        bs.int1e_kind(INT1E_KIND_IPRINVIP, Rb, nullptr, &C);
        for (int X = 0; X < N; ++X) {
            if (X == C)
                continue;
            const i64 e0 = i64(bs.f0(X)) * nao, e1 = i64(bs.f1(X)) * nao;
            double L[9];
            for (int x = 0; x < 3; ++x)
                for (int y = 0; y < 3; ++y) {
                    const double* a = Ra + (3 * x + y) * n2;
                    // Block (C, X) takes the transposed component of Rb.
                    const double* b = Rb + (X < C ? 3 * y + x : 3 * x + y) * n2;
                    double v = 0.0;
                    for (i64 e = e0; e < e1; ++e)
                        v += (a[e] + b[e]) * Dt[e];
                    L[x + 3 * y] = 2.0 * ZC * v;
                }
            add_block(N, hess, X < C ? C : X, X < C ? X : C, L);
        }

        la_scal(9 * n2, Ra, ZC);
        la_scal(9 * n2, Rb, ZC);
        for (i64 e = 0; e < 9 * n2; ++e)
            M[e] = -Ra[e] - Rb[e];
        for (int c = 0; c < 9; ++c) {
            double* Mc = M + c * n2;
            const double *Rac = Ra + c * n2, *Rbc = Rb + c * n2;
            for (int p = c0; p < c1; ++p)
                for (int q = 0; q < nao; ++q) {
                    const i64 pq = i64(p) * nao + q, qp = i64(q) * nao + p;
                    Mc[pq] += HH[c * n2 + pq] + Rac[pq] + Rbc[pq];
                    Mc[qp] += Rac[pq] + Rbc[qp];
                }
            for (int p = c0; p < c1; ++p)
                for (int q = c0; q < c1; ++q)
                    Mc[i64(p) * nao + q] += HIP[c * n2 + i64(p) * nao + q];
        }
        double L[9];
        for (int x = 0; x < 3; ++x)
            for (int y = 0; y < 3; ++y)
                L[x + 3 * y] = 2.0 * la_dot(n2, M + (3 * x + y) * n2, Dt);
        add_block(N, hess, C, C, L);
    }
    // The mixed kinetic and attraction derivatives of blocks B < A: rows of
    // A, columns of B.
    for (int A = 0; A < N; ++A)
        for (int B = 0; B < A; ++B) {
            double L[9];
            for (int x = 0; x < 3; ++x)
                for (int y = 0; y < 3; ++y) {
                    const double* h = HIP + (3 * x + y) * n2;
                    double v = 0.0;
                    for (int p = bs.f0(A); p < bs.f1(A); ++p)
                        for (int q = bs.f0(B); q < bs.f1(B); ++q)
                            v += h[i64(p) * nao + q] * Dt[i64(p) * nao + q];
                    L[x + 3 * y] = 2.0 * v;
                }
            add_block(N, hess, A, B, L);
        }
}

// Two-electron and exchange-correlation terms whose integrals carry both
// derivatives, at fixed density. The two-electron integrals enter through
// the mixed blocks B < A only (one derivative on a function of A, the other
// on a function of B): the blocks B > A are their transposes, and the
// fixed-density two-electron energy does not change when every atom moves
// alike, so that its diagonal blocks are H2[A][A] = - sum_{B != A} H2[A][B].
// That leaves out the integrals with both derivatives on one function and
// the partner functions on A itself.
void hessian_second_derivative_terms(const hess_basis& bs, int method, int ns, int ngrid,
                                     const double* pts, const double* D,
                                     const xc_exchange_params& xp, double* hess)
{
    const int nao = bs.nao, nshell = bs.nshell, N = bs.natm;
    const i64 n2 = bs.n2, ns2 = ns * n2;
    const i64 q2 = i64(nshell) * nshell;

    double_buffer mixed(2 * q2, false), same(2 * q2, false);
    schwarz_q_ip1ip2(N, nshell, bs.element, bs.coords, bs.shells, bs.ao_loc, bs.values,
                     mixed.get());
    std::memcpy(mixed.get() + q2, mixed.get(), sizeof(double) * q2);
    schwarz_q(N, nshell, bs.element, bs.coords, bs.shells, bs.ao_loc, bs.values, same.get());
    schwarz_q_ipvip1ipvip2(N, nshell, bs.element, bs.coords, bs.shells, bs.ao_loc, bs.values,
                           same.get() + q2);

    double_buffer V2buf(9 * ns2, true);
    double* V2 = V2buf.get();
    xc_fock(DERIV_SECOND, method, N, ns, ngrid, bs.shells, bs.ao_loc, bs.atom_shell_loc,
            bs.coords, D, bs.values, pts, V2);

    // The LDA kernel matrices of every atom (9 N ns blocks), grid only.
    double* XCK = nullptr;
    if (ngrid > 0) {
        XCK = static_cast<double*>(checked_calloc(std::size_t(9) * N * ns2, sizeof(double)));
        xc_kernel(DERIV_SECOND, method, N, ns, ngrid, bs.shells, bs.ao_loc, bs.atom_shell_loc,
                  bs.coords, D, bs.values, pts, nullptr, XCK);
    }

    // H2[A][B], B < A, row-major 3 x 3 blocks at (A N + B) 9.
    double_buffer H2buf(9 * i64(N) * N, true);
    double* H2 = H2buf.get();
    double_buffer J12buf(9 * n2, false), Jvbuf(9 * n2, false), Kabuf(9 * ns2, false),
        Kbbuf(9 * ns2, false);
    double *J12 = J12buf.get(), *Jv = Jvbuf.get(), *Ka = Kabuf.get(), *Kb = Kbbuf.get();
    for (int A = 0; A < N; ++A) {
        const int a0 = bs.f0(A), a1 = bs.f1(A);
        for (int s = 0; s < ns; ++s) {
            add_rows_contraction(bs, hess, A, A, A, V2 + s * n2, ns2, D + s * n2, 2.0);
            if (XCK)
                for (int B = 0; B <= A; ++B)
                    add_rows_contraction(bs, hess, A, B, B, XCK + (i64(A) * 9 * ns + s) * n2,
                                         ns2, D + s * n2, 2.0);
        }

        const int partner_end = bs.atom_shell_loc[A];
        if (partner_end == 0 || a1 == a0)
            continue;
        vjk_hess_ip1ip2(N, nshell, ns, bs.shells, bs.range(A), partner_end, mixed.get(),
                        bs.ao_loc, bs.element, bs.coords, bs.values, D, xp, J12, Ka, Kb);
        for (int t = 0; t < 9 * ns; ++t)
            for (int p = 0; p < nao; ++p)
                for (int q = a0; q < a1; ++q)
                    Ka[t * n2 + i64(p) * nao + q] += Kb[t * n2 + i64(p) * nao + q];
        vjk_hess_ipvip1(N, nshell, ns, bs.shells, bs.range(A), partner_end, same.get(),
                        bs.ao_loc, bs.element, bs.coords, bs.values, D, xp, Jv, Kb);
        for (int c = 0; c < 9; ++c)
            for (int p = a0; p < a1; ++p)
                for (int q = 0; q < nao; ++q)
                    J12[c * n2 + i64(q) * nao + p] += 0.5 * Jv[c * n2 + i64(p) * nao + q];
        for (int t = 0; t < 9 * ns; ++t) {
            double* Kat = Ka + t * n2;
            const double* Kbt = Kb + t * n2;
            for (int p = 0; p < nao; ++p)
                for (int q = 0; q < nao; ++q)
                    Kat[i64(p) * nao + q] += Kbt[i64(q) * nao + p];
        }
        // V1 in place of Ka.
        for (int c = 0; c < 9; ++c)
            for (int s = 0; s < ns; ++s) {
                double* v = Ka + (c * ns + s) * n2;
                const double* Jc = J12 + c * n2;
                for (i64 e = 0; e < n2; ++e)
                    v[e] = 4.0 * Jc[e] - ns * v[e];
            }
        for (int B = 0; B < A; ++B)
            for (int s = 0; s < ns; ++s)
                rows_contraction(bs, B, Ka + s * n2, ns2, D + s * n2, 1.0,
                                 H2 + (i64(A) * N + B) * 9);
    }
    std::free(XCK);

    for (int A = 0; A < N; ++A) {
        double diag[9] = {0};
        for (int B = 0; B < N; ++B)
            for (int x = 0; x < 3; ++x)
                for (int y = 0; y < 3; ++y)
                    diag[3 * x + y] -= B < A   ? H2[(i64(A) * N + B) * 9 + 3 * x + y]
                                       : B > A ? H2[(i64(B) * N + A) * 9 + 3 * y + x]
                                               : 0.0;
        for (int B = 0; B < A; ++B)
            add_block_row_major(N, hess, A, B, H2 + (i64(A) * N + B) * 9);
        add_block_row_major(N, hess, A, A, diag);
    }
}

// Skeleton first-order Fock matrices F1 ((3A + c) ns + s blocks): the
// derivative of the Fock matrix with the orbitals held fixed.
void hessian_first_order_fock(const hess_basis& bs, int method, int ns, int ngrid,
                              const double* pts, const double* D, const double* h1,
                              const xc_exchange_params& xp, double* F1)
{
    const int nao = bs.nao, nshell = bs.nshell, N = bs.natm;
    const i64 n2 = bs.n2;
    const i64 q2 = i64(nshell) * nshell;
    double_buffer Q(2 * q2, false);
    schwarz_matrix_grad(N, bs.element, bs.coords, nshell, bs.shells, bs.ao_loc, bs.values,
                        Q.get());
    double_buffer Rbuf(3 * n2, false), Jabuf(3 * n2, false), Jbbuf(3 * n2, false),
        Kabuf(3 * ns * n2, false), Kbbuf(3 * ns * n2, false);
    double *R = Rbuf.get(), *Ja = Jabuf.get(), *Jb = Jbbuf.get(), *Ka = Kabuf.get(),
           *Kb = Kbbuf.get();
    for (int A = 0; A < N; ++A) {
        const int a0 = bs.f0(A), a1 = bs.f1(A);
        bs.int1e_kind(INT1E_KIND_IPRINV, R, nullptr, &A);
        la_scal(3 * n2, R, -double(element_z(bs.element[A])));
        vjk_fock_deriv(N, nshell, ns, bs.range(A), Q.get(), bs.shells, bs.ao_loc, bs.coords,
                       bs.values, D, xp, Ja, Jb, Ka, Kb);
        for (int c = 0; c < 3; ++c)
            for (int s = 0; s < ns; ++s) {
                double* F = F1 + ((3 * i64(A) + c) * ns + s) * n2;
                std::memcpy(F, R + c * n2, sizeof(double) * n2);
                for (i64 e = i64(a0) * nao; e < i64(a1) * nao; ++e)
                    F[e] -= h1[c * n2 + e];
                const double *Jac = Ja + c * n2, *Jbc = Jb + c * n2;
                const double *Kac = Ka + (c * ns + s) * n2, *Kbc = Kb + (c * ns + s) * n2;
                for (i64 e = 0; e < n2; ++e)
                    F[e] += Jac[e] + Jbc[e] - 0.5 * ns * (Kac[e] + Kbc[e]);
            }
    }
    xc_kernel(DERIV_FIRST, method, N, ns, ngrid, bs.shells, bs.ao_loc, bs.atom_shell_loc,
              bs.coords, D, bs.values, pts, nullptr, F1);
    for (i64 k = 0; k < 3 * i64(N) * ns; ++k)
        symmetrise(nao, F1 + k * n2);
}

// Response terms of every block B <= A from C1 and E1.
void hessian_response_terms(const hess_basis& bs, int ns, const int* nocc, const double* eps,
                            const double* C, const double* S1, const double* F1,
                            const double* C1, const double* E1, double* hess)
{
    const int nao = bs.nao, N = bs.natm;
    const i64 n2 = bs.n2;
    const int m = std::max(nocc[0], ns == 2 ? nocc[1] : 0);
    double_buffer CEbuf(ns * i64(nao) * m, false), SAbuf(3 * n2, false), Tbuf(3 * n2, false),
        SObuf(3 * i64(m) * m, false);
    double *CE = CEbuf.get(), *SA = SAbuf.get(), *T = Tbuf.get(), *SO = SObuf.get();
    for (int s = 0; s < ns; ++s)
        for (int p = 0; p < nao; ++p)
            for (int i = 0; i < nocc[s]; ++i)
                CE[s * i64(nao) * nocc[0] + i64(p) * nocc[s] + i] =
                    C[s * n2 + i64(p) * nao + i] * eps[s * i64(nao) + i];

    for (int A = 0; A < N; ++A) {
        const int a0 = bs.f0(A), a1 = bs.f1(A);
        std::memset(SA, 0, sizeof(double) * 3 * n2);
        for (int c = 0; c < 3; ++c)
            for (int p = a0; p < a1; ++p)
                for (int q = 0; q < nao; ++q) {
                    SA[c * n2 + i64(p) * nao + q] -= S1[c * n2 + i64(p) * nao + q];
                    SA[c * n2 + i64(q) * nao + p] -= S1[c * n2 + i64(p) * nao + q];
                }
        for (int s = 0; s < ns; ++s) {
            const int no = nocc[s];
            if (no <= 0)
                continue;
            const double* Cs = C + s * n2;
            const double* CEs = CE + s * i64(nao) * nocc[0];
            const double* C1s = C1 + s * 3 * i64(N) * nao * nocc[0];
            const double* E1s = E1 + s * 3 * i64(N) * nocc[0] * nocc[0];
            const i64 bsz = i64(nao) * no, esz = i64(no) * no;
            // T[c] = (SA[c] C_occ)^T, no x nao at c no nao; SO[c] = C_occ^T SA[c] C_occ.
            for (int c = 0; c < 3; ++c)
                la_gemm('N', 'T', nao, no, nao, 1.0, SA + c * n2, nao, Cs, nao, 0.0,
                        T + c * bsz, nao);
            la_gemm('N', 'N', no, 3 * no, nao, 1.0, Cs, nao, T, nao, 0.0, SO, no);
            for (int B = 0; B <= A; ++B) {
                double L[9] = {0};
                const double* C1B = C1s + 3 * i64(B) * bsz;
                // M[c] = C1[s, 3B + c] C_occ^T, the three c at once.
                la_gemm('T', 'N', nao, 3 * nao, no, 1.0, Cs, nao, C1B, no, 0.0, T, nao);
                la_gemm('T', 'N', 3, 3, static_cast<int>(n2), 4.0 / ns,
                        F1 + (3 * i64(A) * ns + s) * n2, static_cast<int>(ns * n2), T,
                        static_cast<int>(n2), 1.0, L, 3);
                la_gemm('T', 'N', nao, 3 * nao, no, 1.0, CEs, no, C1B, no, 0.0, T, nao);
                la_gemm('T', 'N', 3, 3, static_cast<int>(n2), -4.0 / ns, SA,
                        static_cast<int>(n2), T, static_cast<int>(n2), 1.0, L, 3);
                la_gemm('T', 'N', 3, 3, static_cast<int>(esz), -2.0 / ns, SO,
                        static_cast<int>(esz), E1s + 3 * i64(B) * esz, static_cast<int>(esz),
                        1.0, L, 3);
                add_block(N, hess, A, B, L);
            }
        }
    }
}

}  // namespace

void hessian_check_functional(int method, const xc_exchange_params& xc_params)
{
    if (method_is_dft(method)) {
        const int family = method_family(method);
        // Each refusal points to the Hessian by finite differences of
        // analytical gradients, which every method has.
        if (family == XCIFAMILY_GGA)
            fatal_error("DFT GGA analytical Hessian not implemented: -j nhs gives the Hessian "
                        "from analytical gradients");
        if (family == XCIFAMILY_MGGA)
            fatal_error("DFT MGGA analytical Hessian not implemented: -j nhs gives the Hessian "
                        "from analytical gradients");
    }
    if (std::fabs(xc_params.omega) > 1e-20)
        fatal_error("DFT range-separated analytical Hessian not implemented: -j nhs gives the "
                    "Hessian from analytical gradients");
}

void scf_hessian(int method, int natm, int nspin, int ngrid, vjk* jk, const int* element,
                 const int* shells, const int* ao_loc, const int* atom_shell_loc, const int* nocc,
                 const double* coords, const double* pts, const double* values, const double* eps,
                 const double* C, const xc_exchange_params& xc_params, double* hess)
{
    hessian_check_functional(method, xc_params);

    const int N = natm, ns = nspin;
    const i64 n3 = 3 * i64(N);
    std::fill(hess, hess + n3 * n3, 0.0);
    scf_nuclear_repulsion(N, element, coords, nullptr, nullptr, hess);
    const int m = std::max(nocc[0], ns == 2 ? nocc[1] : nocc[0]);
    if (m == 0)
        return;

    const int nshell = atom_shell_loc[N];
    const int nao = ao_loc[nshell];
    const i64 n2 = i64(nao) * nao;
    const hess_basis bs{N, nshell, nao, element, coords, shells, ao_loc, atom_shell_loc, values, n2};

    double_buffer Dbuf(ns * n2, false), Wbuf(ns * n2, false), h1buf(3 * n2, false),
        S1buf(3 * n2, false), tmp(3 * n2, false);
    double *D = Dbuf.get(), *W = Wbuf.get(), *h1 = h1buf.get(), *S1 = S1buf.get();
    scf_density(ns, nao, C, nocc, D);
    scf_energy_weighted_density(ns, nao, eps, C, nocc, W);
    bs.int1e_kind(INT1E_KIND_IPKIN, h1);
    bs.int1e_kind(INT1E_KIND_IPNUC, tmp.get());
    la_axpy(3 * n2, tmp.get(), h1, 1.0);
    bs.int1e_kind(INT1E_KIND_IPOVLP, S1);

    {
        double_buffer Dtbuf(n2, false), Wtbuf(n2, false);
        double *Dt = Dtbuf.get(), *Wt = Wtbuf.get();
        std::memcpy(Dt, D, sizeof(double) * n2);
        std::memcpy(Wt, W, sizeof(double) * n2);
        for (int s = 1; s < ns; ++s) {
            la_axpy(n2, D + s * n2, Dt, 1.0);
            la_axpy(n2, W + s * n2, Wt, 1.0);
        }
        double_buffer HH(9 * n2, false), HIP(9 * n2, false), work(9 * n2, false);
        bs.int1e_kind(INT1E_KIND_IPIPKIN, HH.get());
        bs.int1e_kind(INT1E_KIND_IPIPNUC, work.get());
        la_axpy(9 * n2, work.get(), HH.get(), 1.0);
        bs.int1e_kind(INT1E_KIND_IPKINIP, HIP.get());
        bs.int1e_kind(INT1E_KIND_IPNUCIP, work.get());
        la_axpy(9 * n2, work.get(), HIP.get(), 1.0);
        {
            double_buffer SS(9 * n2, false);
            bs.int1e_kind(INT1E_KIND_IPIPOVLP, SS.get());
            bs.int1e_kind(INT1E_KIND_IPOVLPIP, work.get());
            hessian_overlap_terms(bs, SS.get(), work.get(), Wt, hess);
        }
        hessian_core_terms(bs, HH.get(), HIP.get(), Dt, hess);
    }

    hessian_second_derivative_terms(bs, method, ns, ngrid, pts, D, xc_params, hess);

    // The threads' scratch of the fixed-density terms is free now; hand it
    // back to the system before the response builds its own.
    malloc_trim(0);

    double_buffer F1(3 * i64(N) * ns * n2, true);
    hessian_first_order_fock(bs, method, ns, ngrid, pts, D, h1, xc_params, F1.get());

    double_buffer C1(3 * i64(N) * ns * nao * m, false), E1(3 * i64(N) * ns * m * m, false);
    hessian_response_solve(method, N, ns, ngrid, jk, element, shells, ao_loc, atom_shell_loc,
                           nocc, coords, pts, values, eps, C, F1.get(), S1, xc_params, C1.get(),
                           E1.get());
    hessian_response_terms(bs, ns, nocc, eps, C, S1, F1.get(), C1.get(), E1.get(), hess);

    for (int A = 1; A < N; ++A)
        for (int B = 0; B < A; ++B)
            for (int x = 0; x < 3; ++x)
                for (int y = 0; y < 3; ++y)
                    hess[(y * i64(N) + B) * n3 + x * i64(N) + A] =
                        hess[(x * i64(N) + A) * n3 + y * i64(N) + B];
}
