/*
 * Implements the bond listing, alignment, initial velocity and constant-energy dynamics jobs on a
 * step record that they read and update in place. The first three ignore the energy callback and
 * mark the record converged themselves. Dynamics begins with one energy and gradient evaluation,
 * and each later step starts from the positions, velocities and gradient the record still holds.
 * Guards end the run through fatal_error once a trajectory has diverged.
 */
#include "geometry/geometry_jobs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "geometry/align.h"
#include "geometry/bond_graph.h"
#include "geometry/dynamics.h"
#include "io/error.h"
#include "io/molecule.h"
#include "linalg/linalg.h"
#include "scf/method.h"
#include "settings/methods.h"

namespace {

bool verbose(const options* opt) { return opt->verbosity > VERBOSITY_DEFAULT; }

// Velocity half kick: v -= (0.5 g dt) / m for every coordinate.
void half_kick(int n, const double* mass, const double* grad, double dt, double* vel)
{
    for (int k = 0; k < 3 * n; k++)
        vel[k] = vel[k] - ((0.5 * grad[k]) * dt) / mass[k % n];
}

void print_kinetic_energy(const options* opt, double k)
{
    if (verbose(opt))
        std::printf("kinetic energy of atoms: %.10lf\n", k);
}

// A trajectory that has left the numbers (a time step far too long for the
// forces, atoms driven into each other) cannot be continued, and its steps
// are no result: the run ends at the first such step. Coordinates beyond
// the input's bound are as far gone as infinite ones.
void refuse_runaway_step(int n, const step_record* r)
{
    const std::size_t n3 = 3 * static_cast<std::size_t>(n);
    bool finite = std::isfinite(r->etot);
    // The loop stops at the first bad value. Positions need no isfinite call, because the <= test
    // is false for NaN and for infinity.
    for (std::size_t k = 0; k < n3 && finite; ++k)
        finite = std::isfinite(r->grad[k]) && std::isfinite(r->vel[k]) &&
                 std::fabs(r->pos[k]) <= MAX_COORDINATE_BOHR;
    if (!finite)
        fatal_error("nve: the trajectory ran away at step %d (total energy %g): time step too "
                    "long for the forces, or atoms too close",
                    r->step, r->etot);
}

// Hartree-Fock and DFT take coordinates up to their own bound, far inside
// the input's: a trajectory that drifts past it has run away as surely, and
// is reported so before the energy would refuse the coordinates.
void refuse_runaway_drift(int n, const options* opt, const step_record* r)
{
    if (opt->method != METHOD_HF && !method_is_dft(opt->method))
        return;
    const std::size_t n3 = 3 * static_cast<std::size_t>(n);
    // Written as a negated <= so that a NaN position is refused too; the message counts atoms from
    // 1.
    for (std::size_t k = 0; k < n3; ++k)
        if (!(std::fabs(r->pos[k]) <= scf_max_coordinate_bohr))
            fatal_error("nve: the trajectory ran away at step %d (atom %d at %g bohr, beyond the "
                        "1e4 bohr that Hartree-Fock and DFT take): time step too long for the "
                        "forces, or atoms too close",
                        r->step, static_cast<int>(k % n) + 1, r->pos[k]);
}

}  // namespace

void* job_bond(const molecule* mol, const options*, energy_fn, void*, step_record* step0,
               json_writer* json)
{
    int n = mol->natm;
    bond_graph* g = bond_graph_new(n, mol->element, step0->pos, false);
    std::vector<int32_t> buf(n > 0 ? n : 1);

    std::printf("list of bonds:\n");
    if (json) {
        json_key(json, "bonds");
        json_begin_array(json);
    }
    for (int i = 0; i < n; i++) {
        int m = bond_graph_neighbours(g, i, buf.data());
        for (int k = 0; k < m; k++) {
            int j = buf[k];
            // A bond is seen from both of its ends; keeping only j > i lists it once.
            if (j <= i)
                continue;
            // The JSON array is flat and zero-based, two integers per bond, while the printout
            // counts from 1: a bond between atoms 0 and 4 is stored as 0, 4 and printed as 1 5.
            if (json) {
                json_int(json, i);
                json_int(json, j);
            }
            std::printf("  bond: %d %d\n", i + 1, j + 1);
        }
    }
    if (json)
        json_end(json);
    std::printf("end bonds\n");

    std::printf("list of connected components:\n");
    if (json) {
        json_key(json, "conncomp");
        json_begin_array(json);
    }
    for (int c = 0; c < bond_graph_ncomp(g); c++) {
        int m = bond_graph_component(g, c, buf.data());
        std::printf("  cc %d:", c + 1);
        if (json) {
            json_begin_array(json);
            for (int k = 0; k < m; k++)
                json_int(json, buf[k]);
            json_end(json);
        }
        print_index_ranges(stdout, buf.data(), m);
        std::printf("\n");
    }
    if (json)
        json_end(json);
    std::printf("end connected components\n");
    bond_graph_free(g);
    step0->converged = true;
    return nullptr;
}

void* job_align(const molecule* mol, const options*, energy_fn, void*, step_record* step0,
                json_writer*)
{
    size_t n3 = 3 * static_cast<size_t>(mol->natm);
    // The call below receives step0->pos as a separate argument, so the starting coordinates are
    // copied first to keep the two arrays from overlapping.
    std::vector<double> copy(step0->pos, step0->pos + n3);
    align_principal_axes(mol->natm, mol->mass, copy.data(), step0->pos);
    step0->converged = true;
    return nullptr;
}

void* job_vel(const molecule* mol, const options* opt, energy_fn, void*, step_record* step0,
              json_writer*)
{
    vel_sample(mol->natm, mol->mass, step0->pos, step0->vel, opt->temperature);
    step0->converged = true;
    return nullptr;
}

void* job_nve_init(const molecule* mol, const options* opt, energy_fn energy, void* context,
                   step_record* step0, json_writer* json)
{
    int n = mol->natm;
    step0->converged = energy(n, step0->pos, step0, step0->grad, nullptr, context, json);
    double k = kinetic_energy(n, mol->mass, step0->vel);
    // The energy call has left the potential energy in etot, so adding k turns it into the total;
    // the addition has to follow that call.
    step0->etot = k + step0->etot;
    print_kinetic_energy(opt, k);
    refuse_runaway_step(n, step0);
    return nullptr;
}

// Velocity Verlet step: half kick, drift, new gradient, half kick. On entry record->grad must
// belong to record->pos, as job_nve_init or the previous step leaves it; the first kick uses it
// before the energy call replaces it. Returns true when the energy did not converge.
bool job_nve_step(const molecule* mol, const options* opt, energy_fn energy, void* context,
                  step_record* record, json_writer* json, void*)
{
    int n = mol->natm;
    double dt = opt->timestep;
    half_kick(n, mol->mass, record->grad, dt, record->vel);
    la_axpy(3 * static_cast<int64_t>(n), record->vel, record->pos, dt);
    refuse_runaway_drift(n, opt, record);
    bool converged = energy(n, record->pos, record, record->grad, nullptr, context, json);
    record->converged = converged;
    // Repeats the kick with the gradient at the new positions, bringing the velocities level with
    // them so that the kinetic and potential energies summed below belong to the same time.
    half_kick(n, mol->mass, record->grad, dt, record->vel);
    double k = kinetic_energy(n, mol->mass, record->vel);
    record->etot = k + record->etot;
    print_kinetic_energy(opt, k);
    refuse_runaway_step(n, record);
    return !converged;
}
