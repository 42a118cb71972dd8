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
// region, and OpenMP's threads by default spin for a while after each one;
// on a machine whose processors are shared, the spinning threads take the
// processors from the working ones (ten times the run time of an SCF on a
// loaded machine). Unless the user chose a waiting policy, idle threads
// sleep (OMP_WAIT_POLICY=passive).
#pragma once

// Whether OMP_NUM_THREADS was absent and has been set to 1 for OpenBLAS's
// start; the caller then removes it again and restores OpenMP's default.
bool blas_start_set_omp_threads();
