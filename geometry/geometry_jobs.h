// Job operations of the geometry jobs, with the signatures of the job
// runner's contract (driver/jobs.h): bond listing, alignment, initial
// velocities, constant-energy dynamics, numerical derivatives, the no-op
// job's internal-coordinate listing and the trust-radius optimiser.
#pragma once

#include "driver/jobs.h"

void* job_bond(const molecule* mol, const options* opt, energy_fn energy, void* context,
               step_record* step0, json_writer* json);
void* job_align(const molecule* mol, const options* opt, energy_fn energy, void* context,
                step_record* step0, json_writer* json);
// Called by the runner in place of a set-up; returns null.
void* job_vel(const molecule* mol, const options* opt, energy_fn energy, void* context,
              step_record* step0, json_writer* json);
void* job_nve_init(const molecule* mol, const options* opt, energy_fn energy, void* context,
                   step_record* step0, json_writer* json);
bool job_nve_step(const molecule* mol, const options* opt, energy_fn energy, void* context,
                  step_record* record, json_writer* json, void* state);

// Closest approach, in bohr, that ngr and nhs take: ten times their 0.001
// bohr displacement, so that no central difference spans a pair (and a
// hundredth of the shortest bond).
constexpr double numerical_min_distance_bohr = 0.01;

void* job_ngr(const molecule* mol, const options* opt, energy_fn energy, void* context,
              step_record* step0, json_writer* json);
void* job_nhs(const molecule* mol, const options* opt, energy_fn energy, void* context,
              step_record* step0, json_writer* json);
void* job_nop(const molecule* mol, const options* opt, energy_fn energy, void* context,
              step_record* step0, json_writer* json);

void* job_opt_init(const molecule* mol, const options* opt, energy_fn energy, void* context,
                   step_record* step0, json_writer* json);
bool job_opt_step(const molecule* mol, const options* opt, energy_fn energy, void* context,
                  step_record* record, json_writer* json, void* state);
bool job_opt_finish(void* state);
