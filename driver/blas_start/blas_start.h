// Start-up of the BLAS library's buffers and of OpenMP's waiting, for the
// korvel program.
//
// OpenBLAS, built on OpenMP, maps one work buffer per thread of
// OMP_NUM_THREADS (per processor of the machine when the variable is not
// set) while it loads, and retries for ever when the address space cannot
// hold them, so that a run under a tight address-space limit would hang
// before main. This small shared library comes after OpenBLAS and OpenMP in
// the program's list of libraries, so the loader runs its initialiser before
// theirs: it sets OMP_NUM_THREADS to 1 when it is absent, so that OpenBLAS
// maps one buffer at load (the engine sets the real thread counts itself),
// and ends a process whose address space has no room for the buffers at
// once, with the allocation message.
//
// With BLAS on the OpenMP threads, every threaded BLAS call is a parallel
// region, and an SCF opens thousands of them, a few hundred microseconds
// apart. Threads that go to sleep between them pay a wake-up each time
// (sleeping threads made benzene's def2-TZVP energy on 8 cores half as fast
// again), and OpenMP's own default falls asleep often enough to cost a
// quarter. Unless the user chose a waiting policy, idle threads therefore
// wait actively (OMP_WAIT_POLICY=active), which suits processors given to
// the run; on a machine whose processors are shared with other work the
// spinning takes processors from the working threads, and
// OMP_WAIT_POLICY=passive is the better choice there.
#pragma once

// Whether OMP_NUM_THREADS was absent and has been set to 1 for OpenBLAS's
// start; the caller then removes it again and restores OpenMP's default.
bool blas_start_set_omp_threads();
