// Job runner and the single-shot jobs sp, grad and hs.
#pragma once

#include "driver/engine.h"

// Set-up of a job; single-shot jobs do all their work here and return null.
using job_init_fn = void* (*)(const molecule* mol, const options* opt, energy_fn energy,
                              void* context, step_record* step0, json_writer* json);
// One step of an iterative job on the new step's record; true stops the loop.
using job_step_fn = bool (*)(const molecule* mol, const options* opt, energy_fn energy,
                             void* context, step_record* record, json_writer* json, void* state);
// Prints the job's verdict and releases its state; true when the verdict is
// a success (an optimisation that converged).
using job_finish_fn = bool (*)(void* state);

struct job_ops {
    job_init_fn init;
    job_step_fn step;      // null for single-shot jobs
    job_finish_fn finish;  // may be null
};

// What the runner gives step 0 of a job.
enum job_step0 : int {
    STEP0_PLAIN = 0,         // velocities dropped
    STEP0_GRADIENT = 1,      // zero gradient; velocities dropped
    STEP0_HESSIAN = 2,       // zero Hessian; velocities dropped
    STEP0_VELOCITIES = 4,    // velocities kept
};

struct job_entry {
    int32_t job;     // job value
    job_ops ops;
    int step0;       // job_step0 flags
};

// The job's table entry; a value that is no job ends the run with
// "internal error: invalid job".
const job_entry* job_lookup(int32_t job);

bool job_needs_no_energy(int32_t job);

// Both return true when the job succeeded: its final step record is
// converged and its finish operation, if any, reports success.
bool run_job(const molecule* mol, const options* opt, energy_fn energy, void* context,
             trajectory* traj);
// The runner's work for a given table entry (run_job after its checks).
bool run_job_entry(const job_entry* entry, const molecule* mol, const options* opt,
                   energy_fn energy, void* context, trajectory* traj);

void* job_sp(const molecule* mol, const options* opt, energy_fn energy, void* context,
             step_record* step0, json_writer* json);
void* job_grad(const molecule* mol, const options* opt, energy_fn energy, void* context,
               step_record* step0, json_writer* json);
void* job_hs(const molecule* mol, const options* opt, energy_fn energy, void* context,
             step_record* step0, json_writer* json);
