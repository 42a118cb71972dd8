// What the threads of a parallel loop hold of their own, for the counts of
// memory that the run's limit is held against before any loop runs.
#pragma once

#include <cstdint>

#include "io/thread_sum.h"

// Buffers of partial sums that one thread of an ordered_group_sum holds at
// most on a team of threads threads: one thread takes every group in turn
// into one buffer (guided_group_bounds makes a single group there).
inline std::uint64_t ordered_group_buffers(int threads)
{
    return threads > 1 ? ordered_group_slots : 1;
}

// Bytes of a buffer of n doubles as the loops allocate them (one double
// more, so that an empty buffer is still an allocation).
inline std::uint64_t double_buffer_bytes(std::uint64_t n) { return (n + 1) * sizeof(double); }
