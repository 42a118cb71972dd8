// Node layer: the interface through which work would be split over several
// nodes and results combined. This build runs on one node, so rank is 0,
// count is 1 and the collective operations do nothing; callers still split
// work by rank and count and sum over nodes as if there could be more.
#pragma once

#include <cstdio>

void node_init(int* argc, char*** argv);
const char* node_backend_name();
int node_rank();
int node_count();
// Reads one line into a zeroed buffer; the newline is dropped. Returns false
// at end of input. A line that fills size - 1 bytes or more ends the run with
// "input line too long"; a line holding a NUL byte ends it with
// "invalid input line".
bool read_input_line(char* buffer, int size, FILE* stream);
void node_bcast(double* data, long count);
void node_sum(double* data, long count);
void node_finalize(int normal_end);

// Test hook: makes node_rank and node_count answer rank and count, so that
// tests can run one node's share of a split loop at a time (the collective
// operations stay single-node). The program never calls it; count 1 and
// rank 0 restore the single node.
void node_fake_for_tests(int rank, int count);
