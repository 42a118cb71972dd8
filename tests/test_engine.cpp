#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/cpu_check.h"
#include "driver/engine.h"
#include "driver/utf8.h"

namespace {

TEST(Engine, MemoryLimit)
{
    EXPECT_EQ(memory_limit_mb(4194304, 4096), 13926);   // 16 GiB
    EXPECT_EQ(memory_limit_mb(0, 4096), 0);
}

TEST(Engine, ProcessorFeatures)
{
    const uint32_t fma = 1u << 12, osxsave = 1u << 27, avx2 = 1u << 5;
    struct row {
        uint32_t ecx, ebx;
        uint64_t xcr0;
        bool ok;
    };
    const std::vector<row> cases = {
        {fma | osxsave, avx2, 0x7, true},
        {osxsave, avx2, 0x7, false},          // no FMA
        {fma | osxsave, 0, 0x7, false},       // no AVX2
        {fma, avx2, 0x7, false},              // no XSAVE enabled by the system
        {fma | osxsave, avx2, 0x3, false},    // AVX state not enabled
        {fma | osxsave, avx2, 0x5, false},    // SSE state not enabled
    };
    for (const row& r : cases)
        EXPECT_EQ(cpu_features_ok(r.ecx, r.ebx, r.xcr0), r.ok) << r.ecx << " " << r.ebx << " " << r.xcr0;
    EXPECT_TRUE(cpu_supported());   // the tests themselves are built for AVX2
}

TEST(Engine, Utf8Arguments)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"water.inp", true},
        {"\xc3\xa9t\xc3\xa9", true},           // été
        {"\xe2\x82\xac", true},                // euro sign
        {"\xf0\x9f\x98\x80", true},            // U+1F600
        {"\xff", false},
        {"\x80", false},                       // stray continuation
        {"\xc3", false},                       // truncated
        {"\xc0\xaf", false},                   // overlong
        {"\xe0\x80\xaf", false},               // overlong
        {"\xed\xa0\x80", false},               // surrogate
        {"\xf4\x90\x80\x80", false},           // above U+10FFFF
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(utf8_valid(reinterpret_cast<const unsigned char*>(text.data()), text.size()), ok)
            << text;
}

}  // namespace
