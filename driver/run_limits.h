// Start-up of the run's threads under the limits and OpenMP settings that it
// inherits from the shell or the batch system.
//
// Every setting that would make the run hang, crash or run fewer threads
// than it reports is handled here, before the first parallel region: a
// setting the engine can override is overridden with a note on standard
// output ("note: ..."), one it cannot honour ends the run at once with a
// message that names it and says what to change.
#pragma once

#include <cstddef>

// Stack that every thread of the run needs: the deepest integral kernels
// take about 300 KB of frames, a two-electron Hessian in cc-pVTZ ran in
// 512 KB and failed in 384 KB.
inline constexpr std::size_t run_stack_bytes = std::size_t(2) << 20;

// The thread count of the run from the asked count (-P; 0 or below for one
// thread per available processor, OpenMP's default) and the cap:
// - a count above the cap (OMP_NUM_THREADS, or the processor count) is
//   lowered to the cap, with a note;
// - OMP_THREAD_LIMIT below it lowers the count to the limit, with a note;
// - OMP_DYNAMIC=true (teams smaller than asked) and OMP_MAX_ACTIVE_LEVELS=0
//   (no team at all) are overridden, with a note.
int run_thread_count(int asked, int cap);

// Makes the run's threads able to start and work, in this order:
// - the stack limit (ulimit -s) is raised to run_stack_bytes for the main
//   thread when it is below, with a note; a hard limit below it ends the
//   run; new threads get at least that stack unless OMP_STACKSIZE or
//   GOMP_STACKSIZE chose their size;
// - the BLAS work buffer is mapped, or the run ends with a message that
//   names the memory limits;
// - OpenMP and the BLAS get the thread count, and the team is started once:
//   when a thread cannot be created, the run ends with a message that names
//   what stopped it (the process limit, a control group's task limit, the
//   memory limits, OMP_STACKSIZE, or the system's reason) and what to
//   change; a thread stack below run_stack_bytes (OMP_STACKSIZE) ends it
//   too.
// asked is the count that -P gave (0 when none), for the messages.
void run_start_threads(int threads, int asked);
