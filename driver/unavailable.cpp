#include "driver/unavailable.h"

#include <string>

#include "io/error.h"
#include "settings/enums.h"
#include "settings/methods.h"

void* job_not_available(const molecule*, const options* opt, energy_fn, void*, step_record*,
                        json_writer*)
{
    fatal_error("job %s not available in this build", job_name(opt->job));
}

void* method_not_available(const molecule*, const options* opt)
{
    fatal_error("method %s not available in this build", method_name(opt->method).c_str());
}
