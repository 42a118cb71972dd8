// Helpers shared by the test programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct process_result {
    int status = -1;     // exit status, or -1 when killed by a signal
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs a shell command with the given standard input; stdout and stderr are
// captured through pipes (so neither is a terminal).
process_result run_command(const std::string& command, const std::string& input = "");

// Path of the korvel program under test and of the source tree.
std::string korvel_binary();
std::string source_dir();

// Runs body in this process with the C stdout stream pointed at a memory
// buffer, and returns what it printed there.
std::string capture_stdout(const std::function<void()>& body);

// Leaves the process no memory to take: no new mapping under the data-size
// limit (ulimit -d 0, as memory_limits_text names it) and the heap used up,
// so that no free block is left to grow into. For a child process.
void use_up_memory();

// Number of (possibly overlapping) occurrences of what in text.
int count_occurrences(const std::string& text, const std::string& what);

// Largest |a[k] - b[k]|; infinite when the sizes differ.
double max_abs_difference(const std::vector<double>& a, const std::vector<double>& b);
// Largest |a[k]|, 0 for an empty vector.
double largest_abs(const std::vector<double>& a);
// The largest component of the sum of the atoms' gradients of a gradient
// given atom by atom (x, y, z of each): 0 for an exact gradient.
double net_force(const std::vector<double>& g);
