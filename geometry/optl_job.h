// The optl job: minimises the method's total energy over the 3N Cartesian
// coordinates with the optl optimiser, without bounds. One job step is one
// accepted iteration.
#pragma once

#include <cstdint>
#include <string>

#include "driver/jobs.h"
#include "geometry/optl.h"

// The most atoms that opt optimises itself; larger molecules run optl.
constexpr int32_t opt_largest_molecule = 2000;

struct optl_job_state {
    optl_object* optimizer;  // the optimiser over 3N variables
    energy_fn energy;        // the method's energy function
    void* method_context;    // handed to the energy function
    int32_t natoms;
    bool last_converged;     // converged flag of the latest evaluation
    // Combinations of basis functions (of nao) that the latest evaluation
    // and the optimiser's current point kept.
    int32_t last_combinations, combinations, nao;
    bool stopped;            // the optimiser has stopped by itself
    // What the closing line that says why the run stopped needs of the
    // options.
    int32_t opt_tol, max_steps, scf_maxit, method, grid_level;
    // The molecule, whose atoms' grids the line on a DFT line search
    // judges the functional's measured grid error at.
    const molecule* mol;
};

// The objective of the job: energy and gradient at x, NaN when the energy
// calculation did not converge; user data is the job state.
double job_optl_objective(uint64_t n, const double* x, double* g, void* state);

void* job_optl_init(const molecule* mol, const options* opt, energy_fn energy, void* context,
                    step_record* step0, json_writer* json);
bool job_optl_step(const molecule* mol, const options* opt, energy_fn energy, void* context,
                   step_record* record, json_writer* json, void* state);
// Prints "OPTIMIZATION CONVERGED" when a convergence test ended the run,
// otherwise "OPTIMIZATION PROCEDURE FAILED TO CONVERGE", then one line that
// says what ended it (see optl_stop_line); releases the state.
bool job_optl_finish(void* state);
// The line that says why the optl job stopped: the test that ended it with
// its figures, the largest gradient component left against the gradient
// test, and what helps where the run did not converge or stopped short.
std::string optl_stop_line(const optl_job_state* s);
