/*
 * Ends the run naming opt->method, so no caller ever receives a set-up pointer.
 */
#include "driver/unavailable.h"

#include <string>

#include "io/error.h"
#include "settings/methods.h"

void* method_not_available(const molecule*, const options* opt)
{
    fatal_error("method %s not available in this build", method_name(opt->method).c_str());
}
