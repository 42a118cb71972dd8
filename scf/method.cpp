#include "scf/method.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "basis/basis.h"
#include "dft/grid.h"
#include "dft/grid_levels.h"
#include "dft/xc.h"
#include "dft/xc_kernel.h"
#include "driver/engine.h"
#include "driver/trajectory.h"
#include "geometry/bond_graph.h"
#include "hessian/hessian.h"
#include "hessian/response.h"
#include "integrals/one_electron/cint_api.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/one_electron/schwarz.h"
#include "integrals/two_electron/vjk.h"
#include "integrals/two_electron/vjk_grad.h"
#include "integrals/two_electron/vjk_hess.h"
#include "io/error.h"
#include "io/json.h"
#include "io/molecule.h"
#include "linalg/linalg.h"
#include "scf/gradient.h"
#include "scf/grid_note.h"
#include "scf/scf.h"
#include "settings/elements.h"
#include "settings/enums.h"
#include "settings/methods.h"
#include "settings/options.h"

namespace {

// Components of the largest electron-repulsion builder that a job calls:
// 9 for the analytic Hessian, 3 for analytic gradients (also those of the
// jobs that follow them and of the numerical Hessian), 1 for energies only.
int job_eri_components(int job)
{
    switch (job) {
    case JOB_HS:
        return 9;
    case JOB_GRAD:
    case JOB_OPT:
    case JOB_OPTL:
    case JOB_NVE:
    case JOB_NHS:
        return 3;
    default:
        return 1;
    }
}

// Derivative order of the integrals of a job's largest electron-repulsion
// builder (job_eri_components 1, 3 or 9).
int job_derivative_order(int job)
{
    const int ncomp = job_eri_components(job);
    return ncomp >= 9 ? 2 : ncomp >= 3 ? 1 : 0;
}

// Bytes that one thread of the run holds beside its integral work area, with
// the integrals in-core or direct: what it keeps from call to call (the
// integral library's scratch; with a grid, the block functions' scratch)
// and the most of what the job's loops hold one after another: the Schwarz
// bounds, the J/K builds of the SCF (and of the Hessian's 3 natm response
// sets), the exchange-correlation matrices of each derivative, the gradient
// and Hessian integral terms, the Hessian's orbital products and LDA kernel.
std::uint64_t thread_bytes(bool in_core, const options* opt, int natm, const basis_set* b,
                           const xc_exchange_params& xp, int ngrid)
{
    const int nshell = b->atom_shell_loc[natm], nao = b->ao_loc[nshell];
    const int nspin = opt->nspin, threads = opt->threads, method = opt->method;
    const int order = job_derivative_order(opt->job);
    const bool grid = method_is_dft(method) && ngrid > 0;
    const std::uint64_t kept = cint_thread_scratch_bytes(order, nshell, b->shells);
    std::uint64_t most = schwarz_thread_bytes(order, nshell, b->ao_loc);
    auto loop = [&](std::uint64_t bytes) { most = std::max(most, bytes); };
    loop(vjk_build_thread_bytes(in_core, 1, nspin, nshell, b->ao_loc, xp, threads));
    std::uint64_t block_scratch = 0;
    if (grid)
        for (int deriv = 0; deriv <= order; ++deriv) {
            const int d = deriv == 0 ? DERIV_ENERGY : deriv == 1 ? DERIV_FIRST : DERIV_SECOND;
            loop(xc_fock_thread_bytes(d, method, nspin, nao, ngrid, threads));
            block_scratch = std::max(block_scratch, xc_fock_scratch_bytes(d, method, nao, ngrid));
        }
    if (order >= 1)
        loop(vjk_grad_thread_bytes(nspin, nao, threads));
    if (order >= 2) {
        loop(vjk_fock_deriv_thread_bytes(nspin, nao));
        loop(vjk_hess_thread_bytes(nspin, nao));
        loop(hessian_response_thread_bytes(nao));
        loop(vjk_build_thread_bytes(in_core, 3 * natm, nspin, nshell, b->ao_loc, xp, threads));
        if (grid) {
            loop(xc_kernel_thread_bytes(DERIV_SECOND, natm, nspin, nao, ngrid, false));
            loop(xc_kernel_thread_bytes(DERIV_FIRST, natm, nspin, nao, ngrid, false));
            loop(xc_kernel_thread_bytes(DERIV_FIRST, natm, nspin, nao, ngrid, true));
            block_scratch = std::max(block_scratch, xc_kernel_scratch_bytes(nao, ngrid));
        }
    }
    return kept + block_scratch + most;
}

// The limit that the integrals' memory is held against: the per-node limit,
// except that -M 0 asks for direct integrals and sets no limit of its own;
// the machine's memory, the default limit, then bounds the work areas.
int integral_memory_limit_mb(int memory_mb)
{
    if (memory_mb > 0)
        return memory_mb;
    return memory_limit_mb(sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE));
}

// Below this reciprocal condition number (LAPACK's 1-norm estimate), the
// spacing of doubles near 1, the overlap matrix is singular to working
// precision: atoms so close (two O 0.005 angstrom apart) are refused by
// name. Above it the SCF runs without the combinations of basis functions
// whose overlap eigenvalue is below SCF_OVERLAP_MIN_EIGENVALUE. Large
// diffuse sets on crowded molecules come within two orders of it (benzene
// in aug-pc-4: 2e-14) and run.
constexpr double overlap_min_rcond = 2.220446049250313e-16;

// Ends the run for a coordinate beyond bound. Six digits where they show it
// beyond; otherwise the shortest form that reads back as the value itself
// (10000.0005, not 10000 or a rounded-up 10000.001).
void refuse_far_atoms(int natm, const double* coords, double bound)
{
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < natm; ++i) {
            const double v = coords[c * natm + i];
            if (!(std::fabs(v) > bound))
                continue;
            char text[40];
            std::snprintf(text, sizeof text, "%.6g", v);
            if (!(std::fabs(std::strtod(text, nullptr)) > bound))
                for (int digits = 7; digits <= 17; ++digits) {
                    std::snprintf(text, sizeof text, "%.*g", digits, v);
                    if (std::strtod(text, nullptr) == v)
                        break;
                }
            fatal_error("Hartree-Fock and DFT take atom coordinates up to 1e4 bohr, beyond which "
                        "the integrals lose digits: atom %d is at %s bohr",
                        i + 1, text);
        }
}

// The overlap matrix of the basis at coords (nao x nao).
std::vector<double> overlap_matrix(int natm, const int* element, const double* coords,
                                   const basis_set* b)
{
    const int nshell = b->atom_shell_loc[natm];
    const int nao = b->ao_loc[nshell];
    std::vector<double> S(static_cast<std::size_t>(nao) * nao);
    int1e(INT1E_KIND_OVLP, natm, nshell, element, coords, b->shells, b->ao_loc, b->values,
          S.data(), nullptr, nullptr);
    return S;
}

// Refuses a geometry whose basis functions are numerically linearly
// dependent, which nearly coincident atoms make them, before any
// two-electron work, naming the nearest pair of atoms.
void refuse_dependent_basis(int natm, const int* element, const double* coords,
                            const basis_set* b)
{
    const int nao = b->ao_loc[b->atom_shell_loc[natm]];
    std::vector<double> S = overlap_matrix(natm, element, coords, b);
    const double rcond = la_posdef_rcond(nao, S.data());
    if (rcond >= overlap_min_rcond)
        return;
    // A failed factorisation leaves no estimate: that is said instead.
    char what[96];
    if (rcond > 0.0)
        std::snprintf(what, sizeof what, "overlap condition %.1e", 1.0 / rcond);
    else
        std::snprintf(what, sizeof what,
                      "the overlap matrix is not positive definite to working precision");
    int first = -1, second = -1;
    const double r = closest_atom_pair(natm, coords, &first, &second);
    if (first < 0)
        fatal_error("basis set numerically linearly dependent (%s)", what);
    fatal_error("basis set numerically linearly dependent (%s): the nearest atoms, %d and %d, "
                "are %.3g bohr apart",
                what, first + 1, second + 1, r);
}

// The jobs whose geometries are displacements of the input's.
bool numerical_derivatives(int job) { return job == JOB_NGR || job == JOB_NHS; }

// Number of combinations of basis functions that the overlap threshold
// keeps at coords.
int overlap_combinations(int natm, const int* element, const double* coords, const basis_set* b)
{
    const int nao = b->ao_loc[b->atom_shell_loc[natm]];
    std::vector<double> S = overlap_matrix(natm, element, coords, b), X(S.size());
    return scf_orthogonal_basis(nao, S.data(), X.data(), nullptr);
}

}  // namespace

void scf_refuse_far_input(int natm, const double* coords)
{
    refuse_far_atoms(natm, coords, scf_max_coordinate_bohr);
}

scf_context* scf_init(const molecule* mol, const options* opt, const double* coords)
{
    auto* ctx = static_cast<scf_context*>(checked_calloc(1, sizeof(scf_context)));
    ctx->mol = mol;
    ctx->opt = opt;
    const int natm = mol->natm;

    long long N = -static_cast<long long>(opt->charge);
    for (int i = 0; i < natm; ++i)
        N += element_z(mol->element[i]);
    const long long s = opt->spin;
    // The counts are stored as 32-bit integers: a count that does not fit
    // is as inconsistent as a negative one.
    if (N - s < 0 || N + s < 0 || (N + s) % 2 != 0 || (N + s) / 2 > INT32_MAX ||
        (N - s) / 2 > INT32_MAX)
        fatal_error("inconsistent charge/spin");
    const int na = static_cast<int>((N + s) / 2), nb = static_cast<int>((N - s) / 2);
    if (opt->nspin == 1 && na != nb)
        fatal_error("number a/b electrons not equal for RHF: add -u");
    ctx->n_alpha = na;
    ctx->n_beta = nb;
    if (method_is_dft(opt->method))
        method_range_separation(opt->method, &ctx->exchange);
    else
        ctx->exchange = {0.0, 0.0, 1.0};
    // The Hessian job refuses what the analytic Hessian cannot treat here,
    // before a whole SCF is spent on it.
    if (opt->job == JOB_HS)
        hessian_check_functional(opt->method, ctx->exchange);

    basis_refuse_core_potentials(natm, mol->element, mol->basis);
    ctx->basis = basis_load(natm, mol->element, mol->basis);
    const int nshell = ctx->basis->atom_shell_loc[natm];
    const int nao = ctx->basis->ao_loc[nshell];
    if (nao < na || (opt->nspin == 2 && nao < nb))
        fatal_error("basis set too small");

    ctx->grid = grid_spec_new(natm, mol->nrad, mol->angular);
    const int ngrid = grid_npoints(ctx->grid);
    const int mode_mb =
        vjk_check_memory(opt->memory_mb, integral_memory_limit_mb(opt->memory_mb), opt->threads,
                         job_eri_components(opt->job), natm, ctx->basis, ctx->exchange,
                         thread_bytes(true, opt, natm, ctx->basis, ctx->exchange, ngrid),
                         thread_bytes(false, opt, natm, ctx->basis, ctx->exchange, ngrid));
    ctx->jk = vjk_new(mode_mb, natm, ctx->basis, ctx->exchange);
    if (numerical_derivatives(opt->job) && coords) {
        const std::size_t n3 = 3 * static_cast<std::size_t>(natm);
        ctx->reference_coords = static_cast<double*>(checked_malloc(n3 * sizeof(double)));
        std::memcpy(ctx->reference_coords, coords, n3 * sizeof(double));
    }

    std::printf("         number of atoms: %d\n", natm);
    std::printf("    alpha/beta electrons: %d/%d\n", na, nb);
    std::printf("            basis shells: %d\n", nshell);
    std::printf("                   cgtos: %d\n", nao);
    if (method_is_dft(opt->method)) {
        char family[64];
        method_family_name(opt->method, family, sizeof family);
        std::printf("               xc family: %s | %s\n", family,
                    method_describe(opt->method).c_str());
        std::printf("   number of grid points: %d\n", ngrid);
        if (const char* term = method_missing_dispersion(opt->method))
            std::printf("note: %s of \"%s\" is not added: korvel adds no dispersion "
                        "correction\n",
                        term, method_name(opt->method).c_str());
    }
    if (opt->verbosity > VERBOSITY_VV) {
        std::printf("basis shells:\n");
        const int* shells = ctx->basis->shells;
        for (int k = 0; k < nshell; ++k)
            std::printf("%3d %-2s L=%d %dx%d\n", shells[SHELL_ATOM * nshell + k] + 1,
                        element_name(mol->element[shells[SHELL_ATOM * nshell + k]]),
                        shells[SHELL_L * nshell + k], shells[SHELL_NPRIM * nshell + k],
                        shells[SHELL_NCTR * nshell + k]);
    }
    return ctx;
}

bool scf_energy(int natoms, const double* coords, step_record* record, double* grad,
                double* hess, scf_context* ctx, json_writer* json)
{
    const molecule* mol = ctx->mol;
    const options* opt = ctx->opt;
    const basis_set* b = ctx->basis;
    const int natm = mol->natm;
    if (natoms != natm)
        fatal_error("internal error: atom count %d differs from the molecule's %d", natoms, natm);
    const int nshell = b->atom_shell_loc[natm];
    const int nao = b->ao_loc[nshell];
    const int ngrid = grid_npoints(ctx->grid);
    const int nspin = opt->nspin;
    const int nab[2] = {ctx->n_alpha, ctx->n_beta};

    bool converged = false;
    int nscfit = 0;
    if (record || grad || hess) {
        // The input was held to the bound before the job; the numerical
        // derivatives' displacements of it, 0.001 bohr, may pass the bound
        // by that much.
        const bool displaced = numerical_derivatives(opt->job);
        refuse_far_atoms(natm, coords, scf_max_coordinate_bohr + (displaced ? 0.001 : 0.0));
        refuse_dependent_basis(natm, mol->element, coords, b);
        // A combination whose overlap eigenvalue crosses the threshold
        // between two displacements would put a jump of the energy (0.0095
        // Eh in O2 6-31G) into their difference: every displaced geometry
        // keeps as many combinations as the input geometry.
        if (ctx->reference_coords && ctx->reference_combinations == 0)
            ctx->reference_combinations = overlap_combinations(natm, mol->element,
                                                               ctx->reference_coords, b);
        int combinations = ctx->reference_combinations;
        if (record && record->keep_combinations > 0)
            combinations = record->keep_combinations;
        std::vector<double> points;
        if (ngrid > 0) {
            points.resize(4 * static_cast<std::size_t>(ngrid));
            grid_build(ctx->grid, natm, mol->element, coords, points.data());
        }
        vjk_start(ctx->jk, mol->element, coords);
        std::vector<double> eps(static_cast<std::size_t>(nspin) * nao);
        std::vector<double> C(static_cast<std::size_t>(nspin) * nao * nao);
        double etot = NAN;
        // A Hessian, analytic or from differences of gradients, asks more
        // of the orbitals than the energy tolerance does.
        const bool for_hessian = hess || opt->job == JOB_NHS;
        converged = scf_iterate(opt->method, opt->guess, opt->verbosity, opt->diis_size,
                                opt->scf_maxit, opt->scf_tol,
                                for_hessian ? SCF_HESSIAN_GORB : INFINITY, natm, nspin, ngrid,
                                ctx->jk, mol->element, mol->basis, b->shells, b->ao_loc,
                                b->atom_shell_loc, nab, coords,
                                ngrid > 0 ? points.data() : nullptr, b->values, ctx->exchange,
                                eps.data(), C.data(), &nscfit, &etot, &combinations);
        if (record) {
            record->etot = etot;
            record->combinations = combinations;
            record->nao = nao;
        }
        if (converged && grad) {
            if (opt->verbosity > VERBOSITY_DEFAULT)
                std::printf("computing analytical gradient...\n");
            scf_gradient(opt->method, natm, nspin, ngrid, mol->element, b->shells, b->ao_loc,
                         b->atom_shell_loc, nab, coords, ngrid > 0 ? points.data() : nullptr,
                         b->values, eps.data(), C.data(), ctx->exchange, grad);
            note_functional_grid_error(ctx, natm, grad);
            // The jobs note the net force of the gradients they report; the
            // gradients that nhs differentiates are reported by none.
            if (opt->job == JOB_NHS)
                note_dft_net_force(ctx, natm, grad);
        }
        if (converged && hess) {
            if (opt->verbosity > VERBOSITY_DEFAULT)
                std::printf("computing analytical Hessian...\n");
            scf_hessian(opt->method, natm, nspin, ngrid, ctx->jk, mol->element, b->shells,
                        b->ao_loc, b->atom_shell_loc, nab, coords,
                        ngrid > 0 ? points.data() : nullptr, b->values, eps.data(), C.data(),
                        ctx->exchange, hess);
        }
        if (!converged)
            std::printf("SCF PROCEDURE FAILED TO CONVERGE\n");
        vjk_stop(ctx->jk);
    }

    if (json) {
        json_key(json, "ndm");
        json_int(json, nspin);
        json_key(json, "nelec");
        json_begin_array(json);
        json_int(json, nab[0]);
        json_int(json, nab[1]);
        json_end(json);
        json_key(json, "nao");
        json_int(json, nao);
        json_key(json, "ngrid");
        json_int(json, ngrid);
        json_key(json, "nscfit");
        json_int(json, nscfit);
    }

    // An infinite energy (coincident nuclei) is as unusable as a NaN one.
    if (record && !std::isfinite(record->etot))
        fatal_error("NaN energy");
    const std::size_t n3 = 3 * static_cast<std::size_t>(natm);
    if (grad)
        for (std::size_t k = 0; k < n3; ++k)
            if (std::isnan(grad[k]))
                fatal_error("NaN in gradient");
    if (hess)
        for (std::size_t k = 0; k < n3 * n3; ++k)
            if (std::isnan(hess[k]))
                fatal_error("NaN in Hessian");
    return converged;
}

void scf_free(scf_context* ctx)
{
    if (!ctx)
        return;
    std::free(ctx->reference_coords);
    basis_free(ctx->basis);
    grid_spec_free(ctx->grid);
    vjk_free(ctx->jk);
    std::free(ctx);
}

void* scf_method_init(const molecule* mol, const options* opt, const double* coords)
{
    return scf_init(mol, opt, coords);
}

bool scf_method_energy(int natoms, const double* coords, step_record* record, double* grad,
                       double* hess, void* context, json_writer* json)
{
    return scf_energy(natoms, coords, record, grad, hess, static_cast<scf_context*>(context),
                      json);
}

void scf_method_free(void* context) { scf_free(static_cast<scf_context*>(context)); }
