#include "io/node.h"

#include <cstring>

#include "io/error.h"

void node_init(int*, char***) {}

const char* node_backend_name() { return "single-node"; }

namespace {
int fake_rank = 0;
int fake_count = 1;
}  // namespace

int node_rank() { return fake_rank; }

int node_count() { return fake_count; }

void node_fake_for_tests(int rank, int count)
{
    fake_rank = rank;
    fake_count = count;
}

bool read_input_line(char* buffer, int size, FILE* stream)
{
    std::memset(buffer, 0, static_cast<size_t>(size));
    // Read byte by byte so that the length is the number of bytes actually
    // read: a NUL byte cannot hide the rest of a long line.
    int n = 0;
    bool nul = false;
    bool newline = false;
    int c = 0;
    while (n < size - 1 && (c = std::getc(stream)) != EOF) {
        if (c == '\0')
            nul = true;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') {
            newline = true;
            break;
        }
    }
    if (n == 0)
        return false;
    if (n >= size - 1)
        fatal_error("input line too long");
    if (nul)
        fatal_error("invalid input line");
    if (newline)
        buffer[n - 1] = '\0';
    return true;
}

void node_bcast(double*, long) {}

void node_sum(double*, long) {}

void node_finalize(int) {}
