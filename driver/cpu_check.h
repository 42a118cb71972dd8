// Processor test: AVX2 and FMA, and AVX state enabled by the operating
// system. The functions have internal linkage so that the copy compiled into
// the process entry (built without AVX) is the one the entry runs.
#pragma once

#include <cpuid.h>
#include <cstdint>
#include <unistd.h>

// The decision on raw registers: CPUID leaf 1 ECX (FMA bit 12, OSXSAVE bit
// 27, AVX bit 28), leaf 7 sub-leaf 0 EBX (AVX2 bit 5) and XCR0 (SSE state
// bit 1, AVX state bit 2; only read when OSXSAVE is set).
static inline bool cpu_features_ok(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0)
{
    const bool fma = leaf1_ecx & (1u << 12);
    const bool osxsave = leaf1_ecx & (1u << 27);
    const bool avx2 = leaf7_ebx & (1u << 5);
    return fma && avx2 && osxsave && (xcr0 & 0x6) == 0x6;
}

static inline bool cpu_supported()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const uint32_t leaf1_ecx = c;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    const uint32_t leaf7_ebx = b;
    uint64_t xcr0 = 0;
    if (leaf1_ecx & (1u << 27)) {
        uint32_t lo = 0, hi = 0;
        // xgetbv with ECX = 0, written as bytes so that no -mxsave is needed.
        __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
    }
    return cpu_features_ok(leaf1_ecx, leaf7_ebx, xcr0);
}

// Writes the 50-byte message straight to standard error (the error reporter
// may not exist yet) and exits with status 1.
[[noreturn]] static inline void cpu_unsupported_exit()
{
    static const char message[] = "error: unsupported CPU: missing required features\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    _exit(1);
}
