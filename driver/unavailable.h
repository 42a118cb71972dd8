// Stand-ins for the methods that this build does not contain yet. Each ends
// the run with a message that names what is missing; none produces a result.
#pragma once

#include "driver/jobs.h"

// Set-up of Hartree-Fock and DFT: "method %s not available in this build".
void* method_not_available(const molecule* mol, const options* opt);
