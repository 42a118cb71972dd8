#include <gtest/gtest.h>

#include <string>

#include "settings/functionals.h"
#include "settings/methods.h"
#include "support/child.h"

TEST(Methods, FixedAndCombined)
{
    for (const char* s : {"HF", "Hf", "hf"})
        EXPECT_EQ(method_parse(s), 2575665);
    EXPECT_EQ(method_parse("None"), 2575664);
    EXPECT_EQ(method_parse("LJtest"), 2575666);
    EXPECT_EQ(method_parse("b3lyp"), 7469630 + (1 << 30));
    EXPECT_EQ(method_parse("402"), method_parse("b3lyp"));
    EXPECT_EQ(method_name(method_parse("402")), "b3lyp");
    EXPECT_FALSE(method_is_dft(METHOD_HF));
    EXPECT_TRUE(method_is_dft(method_parse("b3lyp")));
    int ids[2];
    method_xc_ids(method_parse("b3lyp"), ids);
    EXPECT_EQ(ids[0], 402);
    EXPECT_EQ(ids[1], -1);
}

TEST(Methods, Pairs)
{
    // A text that is no combined name but both an exchange and a correlation
    // name is the pair of the two.
    EXPECT_EQ(method_parse("pbe"), 1610612736 + 75 + 1024 * 72);
    EXPECT_EQ(method_name(method_parse("pbe")), "pbe,pbe");
    EXPECT_EQ(method_parse("pbe,lyp"), 1610612736 + 75 + 1024 * 57);
    EXPECT_EQ(method_name(method_parse("PBE,LYP")), "pbe,lyp");
    EXPECT_EQ(method_parse("b88,lyp"), 1610612736 + 20 + 1024 * 57);
    EXPECT_EQ(method_parse("106,131"), method_parse("b88,lyp"));
    // hjs-pbe is a combined and an exchange name: alone it is the combined one.
    EXPECT_FALSE(method_parse("hjs-pbe") & METHOD_PAIR_BIT);
    EXPECT_TRUE(method_parse("hjs-pbe,pbe") & METHOD_PAIR_BIT);
    int ids[2];
    method_xc_ids(method_parse("pbe"), ids);
    EXPECT_EQ(ids[0], 101);
    EXPECT_EQ(ids[1], 130);
    // The last members of both enumerations fit their 10-bit fields.
    std::string last = std::string(dftexchange_name(DFTEXCHANGE_BASE + DFTEXCHANGE_COUNT - 1)) +
                       "," + dftcorrelation_name(DFTCORRELATION_BASE + DFTCORRELATION_COUNT - 1);
    EXPECT_EQ(method_name(method_parse(last.c_str())), last);
}

TEST(Methods, EveryMemberNameRoundTrips)
{
    for (int v = DFTXC_BASE; v < DFTXC_BASE + DFTXC_COUNT; ++v) {
        int m = method_parse(dftxc_name(v));
        EXPECT_EQ(m, v + METHOD_DFT_BIT) << dftxc_name(v);
        EXPECT_EQ(method_name(m), dftxc_name(v));
    }
    for (int x = DFTEXCHANGE_BASE; x < DFTEXCHANGE_BASE + DFTEXCHANGE_COUNT; ++x)
        for (int c = DFTCORRELATION_BASE; c < DFTCORRELATION_BASE + DFTCORRELATION_COUNT; c += 11) {
            std::string name = std::string(dftexchange_name(x)) + "," + dftcorrelation_name(c);
            int m = method_parse(name.c_str());
            EXPECT_EQ(method_name(m), name);
            EXPECT_TRUE(method_valid(name.c_str()));
        }
    for (const char* s : {"none", "hf", "ljtest"})
        EXPECT_EQ(method_name(method_parse(s)), s);
}

TEST(Methods, Valid)
{
    for (const char* s : {"hf", "pbe", "b3lyp", "pbe,lyp", "101,131"})
        EXPECT_TRUE(method_valid(s)) << s;
    std::string x31 = std::string(31, 'a') + ",lyp";
    for (const char* s : {"lyp", "", ",lyp", "pbe,", "pbe,lyp,", "pbe ,lyp", x31.c_str()})
        EXPECT_FALSE(method_valid(s)) << s;
}

TEST(Methods, Failures)
{
    std::string x31 = std::string(31, 'a') + ",lyp";
    std::string x32 = std::string(32, 'a') + ",lyp";
    struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[] { method_parse("lyp"); }, "invalid dftexchange \"lyp\""},
        {[] { method_parse("b3lyp,lyp"); }, "invalid dftexchange \"b3lyp\""},
        {[] { method_parse(",lyp"); }, "invalid dftexchange \"\""},
        {[] { method_parse("pbe,"); }, "invalid dftcorrelation \"\""},
        {[] { method_parse("pbe,lyp,vwn"); }, "invalid dftcorrelation \"lyp,vwn\""},
        {[] { method_parse("b86"); }, "invalid dftcorrelation \"b86\""},
        {[&] { method_parse(x31.c_str()); }, "invalid dftexchange \"" + std::string(31, 'a') + "\""},
        {[&] { method_parse(x32.c_str()); }, "invalid DFT method \"" + x32 + "\""},
        {[] { method_name(2575667); }, "invalid method enum value 2575667"},
        {[] { method_name(METHOD_DFT_BIT + 5); }, "invalid dftxc value 5"},
        {[] { method_name(METHOD_DFT_BIT + METHOD_PAIR_BIT + 242); },
         "invalid dftexchange value 6385874"},
        {[] { method_name(METHOD_DFT_BIT + METHOD_PAIR_BIT + 1024 * 156); },
         "invalid dftcorrelation value 1666253"},
        {[] {
             int ids[2];
             method_xc_ids(METHOD_HF, ids);
         },
         "invalid DFT method: 2575665"},
    };
    for (auto& c : cases)
        EXPECT_EQ(fatal_message(c.call), c.message);
}
