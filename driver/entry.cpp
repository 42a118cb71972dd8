// Process entry: checks the processor, hands a copy of the arguments to the
// engine's main routine (which checks them) and ends with its status: 0, or
// 1 when the final step did not converge; every error ends the process
// earlier with status 1.
//
// This file is compiled without AVX, so that an unsupported processor gets a
// message instead of an illegal instruction.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "driver/cpu_check.h"
#include "driver/engine.h"

// How long idle OpenMP threads spin before they sleep. OpenMP's runtime
// (libgomp) reads its settings from the environment once, in its
// constructor, before main; unless told otherwise a waiting thread spins
// 300000 rounds (some milliseconds) at every barrier and at the end of every
// parallel region before it sleeps. Where runs share cores that spinning
// takes the time of the other runs, and where one of the run's cores is busy
// with another program every barrier waits for it. So where the environment
// sets neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT, the runtime reads
// GOMP_SPINCOUNT as default_spin_count: about as fast as sleeping at once
// on shared cores, and a little spin for the next region on cores of the
// run's own.
//
// The value cannot be put into the environment before the runtime reads it:
// the C library sets up its environment after the executable's
// pre-initialisation functions and from the process's original variables,
// before the libraries' constructors. This getenv takes the place of the C
// library's for the program and its libraries (the C library's own look-ups
// keep theirs) and answers as it does, but for that one name. It allocates
// nothing, so it holds under every memory limit; the environment that the
// process shows and passes on is not changed.
namespace {
constexpr char default_spin_count[] = "1000";

// The value of name in the environment, or null.
char* environment_value(const char* name)
{
    const std::size_t length = std::strlen(name);
    if (!environ || length == 0)
        return nullptr;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry + length + 1;
    return nullptr;
}
}  // namespace

extern "C" char* getenv(const char* name) noexcept
{
    char* value = environment_value(name);
    if (!value && std::strcmp(name, "GOMP_SPINCOUNT") == 0 && !environment_value("OMP_WAIT_POLICY"))
        return const_cast<char*>(default_spin_count);
    return value;
}

namespace {

int collect_arguments(int argc, char** argv)
{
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
