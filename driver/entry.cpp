// Process entry: checks the processor and the arguments, hands a copy of the
// arguments to the engine's main routine and ends with its status: 0, or 1
// when the final step did not converge; every error ends the process earlier
// with status 1.
//
// This file is compiled without AVX, so that an unsupported processor gets a
// message instead of an illegal instruction.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/cpu_check.h"
#include "driver/engine.h"
#include "driver/utf8.h"

namespace {

int collect_arguments(int argc, char** argv)
{
    // Every argument must be valid UTF-8. A Linux file name need not be, so
    // this is an input error with a one-line diagnostic, not an abort.
    for (int i = 0; i < argc; ++i) {
        const auto* s = reinterpret_cast<const unsigned char*>(argv[i]);
        if (!utf8_valid(s, std::strlen(argv[i]))) {
            std::fprintf(stderr, "error: argument %d is not valid UTF-8\n", i);
            std::exit(1);
        }
    }
    // Tested here, before any code built for AVX2 runs.
    if (!cpu_supported())
        cpu_unsupported_exit();
    char** copy = static_cast<char**>(std::malloc(sizeof(char*) * (argc > 0 ? argc : 1)));
    if (!copy) {
        std::fputs("error: malloc: unable to allocate memory\n", stderr);
        std::exit(1);
    }
    for (int i = 0; i < argc; ++i) {
        copy[i] = strdup(argv[i]);
        if (!copy[i]) {
            std::fputs("error: malloc: unable to allocate memory\n", stderr);
            std::exit(1);
        }
    }
    const int status = engine_main(argc, copy);
    for (int i = 0; i < argc; ++i)
        std::free(copy[i]);
    std::free(copy);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    return collect_arguments(argc, argv);
}
