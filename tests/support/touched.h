// How much of a work area a piece of code touches: the pages that become
// resident in a fresh mapping, the memory the area really takes.
#pragma once

#include <cstdint>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

// Runs f on a fresh mapping of n doubles (without huge pages) and returns
// the least reach that the pages it touched show: one double into the last
// page that became resident (0: none; -1: no mapping).
template <class F>
std::int64_t touched_reach(std::int64_t n, F f)
{
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = std::size_t(n) * sizeof(double);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED)
        return -1;
    madvise(p, bytes, MADV_NOHUGEPAGE);
    f(static_cast<double*>(p));
    std::vector<unsigned char> resident((bytes + page - 1) / page);
    mincore(p, bytes, resident.data());
    munmap(p, bytes);
    for (std::size_t i = resident.size(); i-- > 0;)
        if (resident[i] & 1)
            return std::int64_t(i * page / sizeof(double)) + 1;
    return 0;
}
