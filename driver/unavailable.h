// Stand-ins for the jobs and methods that this build does not contain yet.
// Each ends the run with a message that names what is missing; none of them
// produces a result.
#pragma once

#include "driver/jobs.h"

// Set-up of every job whose body is not built in: "job %s not available in
// this build".
void* job_not_available(const molecule* mol, const options* opt, energy_fn energy,
                        void* context, step_record* step0, json_writer* json);
// Set-up of Hartree-Fock and DFT: "method %s not available in this build".
void* method_not_available(const molecule* mol, const options* opt);
