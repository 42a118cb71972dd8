/*
 * Before main runs, settles OpenMP's environment variables, ends the process if BLAS buffers for
 * that thread count do not fit, and keeps a flag for later.
 */
#include "driver/blas_start/blas_start.h"

#include <cstdlib>
#include <unistd.h>

#include "linalg/linalg.h"

namespace {

bool omp_threads_set = false;

__attribute__((constructor)) void limit_blas_buffers_at_load()
{
    int count = 1;
    if (const char* value = std::getenv("OMP_NUM_THREADS")) {
        count = std::atoi(value);
        const long processors = sysconf(_SC_NPROCESSORS_CONF);
        // Zero, negative, non-numeric or excessive values become the processor count: with 8
        // processors, "0" and "64" both give 8.
        if (count <= 0 || count > processors)
            count = static_cast<int>(processors);
    } else {
        setenv("OMP_NUM_THREADS", "1", 1);
        omp_threads_set = true;
    }
    if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT"))
        setenv("OMP_WAIT_POLICY", "active", 1);
    if (!la_blas_buffers_fit(count)) {
        static const char message[] = "error: malloc: unable to allocate memory\n";
        // Standard output gets the message too, unless standard error took it and both are
        // terminals.
        if (write(2, message, sizeof message - 1) < 0 || !isatty(1) || !isatty(2))
            (void)!write(1, message, sizeof message - 1);
        _exit(1);
    }
}

}  // namespace

bool blas_start_set_omp_threads() { return omp_threads_set; }
