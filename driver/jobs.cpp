#include "driver/jobs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "geometry/bond_graph.h"
#include "geometry/dynamics.h"
#include "geometry/geometry_jobs.h"
#include "geometry/optl_job.h"
#include "io/error.h"
#include "io/node.h"
#include "scf/grid_note.h"
#include "scf/ljtest.h"
#include "scf/method.h"
#include "scf/scf.h"
#include "settings/enums.h"
#include "settings/methods.h"

namespace {

constexpr int32_t JOB_FIRST = JOB_SP;
constexpr int32_t JOB_LAST = JOB_NOP;

// Largest atom count whose Hessian, (3N)^2 doubles, stays below 2^31 entries.
constexpr int MAX_HESSIAN_ATOMS = 15446;

// The jobs, their (set-up, step, finish) operations and what step 0 gets.
const job_entry job_table[] = {
    {JOB_SP, {job_sp, nullptr, nullptr}, STEP0_PLAIN},
    {JOB_GRAD, {job_grad, nullptr, nullptr}, STEP0_GRADIENT},
    {JOB_NGR, {job_ngr, nullptr, nullptr}, STEP0_GRADIENT},
    {JOB_OPT, {job_opt_init, job_opt_step, job_opt_finish}, STEP0_GRADIENT},
    {JOB_OPTL, {job_optl_init, job_optl_step, job_optl_finish}, STEP0_GRADIENT},
    {JOB_NVE, {job_nve_init, job_nve_step, nullptr}, STEP0_GRADIENT | STEP0_VELOCITIES},
    {JOB_VEL, {job_vel, nullptr, nullptr}, STEP0_VELOCITIES},
    {JOB_HS, {job_hs, nullptr, nullptr}, STEP0_HESSIAN},
    {JOB_NHS, {job_nhs, nullptr, nullptr}, STEP0_HESSIAN},
    {JOB_ALIGN, {job_align, nullptr, nullptr}, STEP0_PLAIN},
    {JOB_BOND, {job_bond, nullptr, nullptr}, STEP0_PLAIN},
    {JOB_NOP, {job_nop, nullptr, nullptr}, STEP0_PLAIN},
};

// A combination of basis functions whose overlap eigenvalue crosses the
// threshold between two steps of an optimisation or trajectory makes the
// energy jump there. The step that keeps another number of them than the
// step before says so, with the jump: its energy less that of its geometry
// with the step before's number of combinations (one more SCF, at these
// steps only).
void note_combinations_change(const molecule* mol, const options* opt, energy_fn energy,
                              void* context, const step_record* prev, const step_record* rec)
{
    if (prev->combinations <= 0 || rec->combinations <= 0 ||
        rec->combinations == prev->combinations)
        return;
    if (opt->verbosity > VERBOSITY_DEFAULT)
        std::printf("energy of step %d's geometry with the %d combinations of basis functions "
                    "of step %d:\n",
                    rec->step, prev->combinations, prev->step);
    step_record probe{};
    probe.etot = std::nan("");
    probe.keep_combinations = prev->combinations;
    const bool converged = energy(mol->natm, rec->pos, &probe, nullptr, nullptr, context, nullptr);
    // The energy of nve's steps includes the kinetic energy of the atoms.
    const double kinetic =
        rec->vel && opt->job == JOB_NVE ? kinetic_energy(mol->natm, mol->mass, rec->vel) : 0.0;
    const int change = rec->combinations - prev->combinations;
    std::printf("note: step %d keeps %d of %d combinations of basis functions (those whose "
                "overlap eigenvalue is at least %.0e), %d %s than step %d",
                rec->step, rec->combinations, rec->nao, SCF_OVERLAP_MIN_EIGENVALUE,
                change < 0 ? -change : change, change < 0 ? "fewer" : "more", prev->step);
    if (converged)
        std::printf(", which changes the step's energy by %.1e Eh\n",
                    rec->etot - kinetic - probe.etot);
    else
        std::printf("\n");
}

// The grid note of an analytic DFT gradient that the run reports: a
// line-search trial point's, which no step shows, gives none (ngr's
// gradient is numerical).
void note_step_gradient(const molecule* mol, const options* opt, void* context,
                        const step_record* rec)
{
    const bool analytic = opt->job == JOB_GRAD || opt->job == JOB_OPT || opt->job == JOB_OPTL ||
                          opt->job == JOB_NVE;
    if (analytic && method_is_dft(opt->method) && rec->grad && rec->converged)
        note_dft_net_force(static_cast<scf_context*>(context), mol->natm, rec->grad);
}

void report_step(trajectory* traj, const options* opt)
{
    if (opt->json_level == JSON_LEVEL_ALL)
        trajectory_write_json(traj, stderr);
    trajectory_print_step(traj, opt->verbosity, false, stdout);
}

}  // namespace

const job_entry* job_lookup(int32_t job)
{
    for (const job_entry& e : job_table)
        if (e.job == job)
            return &e;
    fatal_error("internal error: invalid job");
}

bool job_needs_no_energy(int32_t job)
{
    if (job < JOB_FIRST || job > JOB_LAST)
        fatal_error("internal error: invalid job");
    return job == JOB_VEL || job == JOB_ALIGN || job == JOB_BOND;
}

bool run_job(const molecule* mol, const options* opt, energy_fn energy, void* context,
             trajectory* traj)
{
    if (opt->job < JOB_FIRST || opt->job > JOB_LAST)
        fatal_error("internal error: invalid job");
    if (traj->index != 0)
        fatal_error("invalid initial step");
    // The enumeration has gaps that pass the range test; the lookup refuses them.
    const job_entry* entry = job_lookup(opt->job);
    // Every job but the two that only move the mass distribution builds a
    // basis, a bond graph or pair distances, none of which coincident atoms
    // allow.
    if (opt->job != JOB_VEL && opt->job != JOB_ALIGN)
        refuse_coincident_atoms(mol->natm, trajectory_current(traj)->pos);
    // The input coordinates, not those a job derives from them, decide
    // whether Hartree-Fock and DFT take the geometry.
    if (opt->job != JOB_NOP && (opt->method == METHOD_HF || method_is_dft(opt->method)))
        scf_refuse_far_input(mol->natm, trajectory_current(traj)->pos);
    // A central difference across a pair that nearly coincides, or ljtest's
    // r^-12 forces driving an optimisation or trajectory from one, would be
    // reported as a gradient, Hessian or geometry with no physical meaning.
    // Hartree-Fock and DFT move such pairs apart, or refuse them themselves.
    const double* pos = trajectory_current(traj)->pos;
    if (opt->job == JOB_NGR || opt->job == JOB_NHS)
        refuse_atoms_closer_than(mol->natm, pos, numerical_min_distance_bohr,
                                 "the numerical derivatives displace atoms by 0.001 bohr and need "
                                 "them at least 0.01 bohr apart");
    if (opt->method == METHOD_LJTEST &&
        (opt->job == JOB_OPT || opt->job == JOB_OPTL || opt->job == JOB_NVE))
        refuse_atoms_closer_than(mol->natm, pos, ljtest_min_start_distance_bohr,
                                 "optimisation and dynamics on ljtest need atoms at least 0.05 "
                                 "bohr apart, closer the rounding of r^-12 exceeds a pair's well "
                                 "depth");
    return run_job_entry(entry, mol, opt, energy, context, traj);
}

bool run_job_entry(const job_entry* entry, const molecule* mol, const options* opt,
                   energy_fn energy, void* context, trajectory* traj)
{
    const size_t n3 = 3 * static_cast<size_t>(mol->natm);
    step_record* step0 = trajectory_current(traj);
    if ((entry->step0 & STEP0_HESSIAN) && mol->natm > MAX_HESSIAN_ATOMS)
        fatal_error("too many atoms for Hessian");
    if (entry->step0 & STEP0_GRADIENT)
        step0->grad = static_cast<double*>(checked_calloc(n3, sizeof(double)));
    if (entry->step0 & STEP0_HESSIAN)
        step0->hess = static_cast<double*>(checked_calloc(n3 * n3, sizeof(double)));
    if (!(entry->step0 & STEP0_VELOCITIES)) {
        std::free(step0->vel);
        step0->vel = nullptr;
    }

    void* state = entry->ops.init(mol, opt, energy, context, step0, traj->writer);

    if (entry->ops.step && traj->index < opt->max_steps) {
        note_step_gradient(mol, opt, context, step0);
        report_step(traj, opt);
        while (traj->index < opt->max_steps) {
            // The step's scalars; its arrays go with it when the next starts.
            step_record prev = *trajectory_current(traj);
            prev.pos = prev.vel = prev.grad = prev.hess = nullptr;
            trajectory_next_step(traj);
            step_record* rec = trajectory_current(traj);
            node_bcast(rec->pos, static_cast<long>(n3));
            bool done = entry->ops.step(mol, opt, energy, context, rec, traj->writer, state);
            note_combinations_change(mol, opt, energy, context, &prev, rec);
            if (traj->index >= opt->max_steps || done)
                break;
            note_step_gradient(mol, opt, context, rec);
            report_step(traj, opt);
        }
    }

    note_step_gradient(mol, opt, context, trajectory_current(traj));
    if (opt->json_level == JSON_LEVEL_FINAL || opt->json_level == JSON_LEVEL_ALL)
        trajectory_write_json(traj, stderr);
    trajectory_print_step(traj, opt->verbosity, true, stdout);
    bool succeeded = trajectory_current(traj)->converged;
    if (entry->ops.finish && !entry->ops.finish(state))
        succeeded = false;
    return succeeded;
}

void* job_sp(const molecule* mol, const options*, energy_fn energy, void* context,
             step_record* step0, json_writer* json)
{
    step0->converged = energy(mol->natm, step0->pos, step0, nullptr, nullptr, context, json);
    return nullptr;
}

void* job_grad(const molecule* mol, const options*, energy_fn energy, void* context,
               step_record* step0, json_writer* json)
{
    step0->converged = energy(mol->natm, step0->pos, step0, step0->grad, nullptr, context, json);
    return nullptr;
}

void* job_hs(const molecule* mol, const options*, energy_fn energy, void* context,
             step_record* step0, json_writer* json)
{
    step0->converged = energy(mol->natm, step0->pos, step0, nullptr, step0->hess, context, json);
    return nullptr;
}

