/*
 * Pins down how a method text becomes a single int and how that int turns back into a name,
 * libxc-style ids or an error message. Most tests send a text through method_parse and hand the
 * result to method_name or method_xc_ids, so parser and printer are checked against each other.
 * Literal ints fix the encoding itself, which a round trip alone would not notice changing.
 * Refused input is compared by its exact message, obtained through fatal_message, while
 * method_valid answers for the same kind of text with a plain bool.
 */
#include <gtest/gtest.h>

#include <string>

#include "dft/functional.h"
#include "settings/functionals.h"
#include "settings/methods.h"
#include "support/child.h"

TEST(Methods, FixedAndCombined)
{
    // Lookup ignores case, so the three spellings must give one value.
    for (const char* s : {"HF", "Hf", "hf"})
        EXPECT_EQ(method_parse(s), 2575665);
    EXPECT_EQ(method_parse("None"), 2575664);
    EXPECT_EQ(method_parse("LJtest"), 2575666);
    // A combined functional is its enum value with bit 30 set, and that bit is what separates it
    // from the fixed methods above.
    EXPECT_EQ(method_parse("b3lyp"), 7469630 + (1 << 30));
    // A text of digits is taken as a functional id, here the 402 that method_xc_ids returns below,
    // and it prints back as the name.
    EXPECT_EQ(method_parse("402"), method_parse("b3lyp"));
    EXPECT_EQ(method_name(method_parse("402")), "b3lyp");
    EXPECT_FALSE(method_is_dft(METHOD_HF));
    EXPECT_TRUE(method_is_dft(method_parse("b3lyp")));
    int ids[2];
    method_xc_ids(method_parse("b3lyp"), ids);
    EXPECT_EQ(ids[0], 402);
    // A combined functional fills only the first slot; -1 marks the second as unused.
    EXPECT_EQ(ids[1], -1);
}

TEST(Methods, Pairs)
{
    // A text that is no combined name but both an exchange and a correlation
    // name is the pair of the two.
    EXPECT_EQ(method_parse("pbe"), 1610612736 + 75 + 1024 * 72);
    EXPECT_EQ(method_name(method_parse("pbe")), "pbe,pbe");
    // A pair sets bits 30 and 29 (1610612736), keeps the exchange index in the low 10 bits and the
    // correlation index in the next 10. Here 75 + 1024 * 57 = 58443 is added to the two bits.
    EXPECT_EQ(method_parse("pbe,lyp"), 1610612736 + 75 + 1024 * 57);
    EXPECT_EQ(method_name(method_parse("PBE,LYP")), "pbe,lyp");
    EXPECT_EQ(method_parse("b88,lyp"), 1610612736 + 20 + 1024 * 57);
    // Ids work on each side of the comma as well: 106 is b88 and 131 is lyp.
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
    // An index above 1023 would spill into the neighbouring field and come back as another name,
    // so the round trip would fail.
    EXPECT_EQ(method_name(method_parse(last.c_str())), last);
}

TEST(Methods, EveryMemberNameRoundTrips)
{
    for (int v = DFTXC_BASE; v < DFTXC_BASE + DFTXC_COUNT; ++v) {
        int m = method_parse(dftxc_name(v));
        // The exact value also shows that the combined list wins when a name is in the exchange
        // list too.
        EXPECT_EQ(m, v + METHOD_DFT_BIT) << dftxc_name(v);
        EXPECT_EQ(method_name(m), dftxc_name(v));
    }
    // Each exchange functional meets every eleventh correlation functional, which samples the
    // table without running the full product.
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
    // A correlation name alone is no method, both sides of a comma must be filled, and a space
    // before the comma is not trimmed.
    for (const char* s : {"lyp", "", ",lyp", "pbe,", "pbe,lyp,", "pbe ,lyp", x31.c_str()})
        EXPECT_FALSE(method_valid(s)) << s;
}

TEST(Methods, Failures)
{
    // The two lengths straddle a limit on the exchange part: with 31 characters the part is looked
    // up and named in the message, with 32 the whole text is refused.
    std::string x31 = std::string(31, 'a') + ",lyp";
    std::string x32 = std::string(32, 'a') + ",lyp";
    // The text is split at its first comma, so "pbe,lyp,vwn" fails on "lyp,vwn". For bad ints the
    // message gives the enum base plus the field: 242 is reported as 6385874, hence a base of
    // 6385632.
    struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[] { method_parse("lyp"); }, "invalid dftexchange \"lyp\": -X lists every name"},
        {[] { method_parse("b3lyp,lyp"); }, "invalid dftexchange \"b3lyp\": -X lists every name"},
        {[] { method_parse(",lyp"); }, "invalid dftexchange \"\": -X lists every name"},
        {[] { method_parse("pbe,"); }, "invalid dftcorrelation \"\": -X lists every name"},
        {[] { method_parse("pbe,lyp,vwn"); },
         "invalid dftcorrelation \"lyp,vwn\": -X lists every name"},
        {[] { method_parse("b86"); },
         "invalid dftcorrelation \"b86\": \"b86\" is an exchange functional: -m b86,C pairs it "
         "with a correlation functional C; -X lists every name"},
        {[&] { method_parse(x31.c_str()); },
         "invalid dftexchange \"" + std::string(31, 'a') + "\": -X lists every name"},
        {[&] { method_parse(x32.c_str()); }, "invalid DFT method \"" + x32 + "\""},
        {[] { method_name(2575667); }, "invalid method enum value 2575667"},
        {[] { method_name(METHOD_DFT_BIT + 5); }, "invalid dftxc value 5"},
        {[] { method_name(METHOD_DFT_BIT + METHOD_PAIR_BIT + 242); },
         "invalid dftexchange value 6385874"},
        {[] { method_name(METHOD_DFT_BIT + METHOD_PAIR_BIT + 1024 * 156); },
         "invalid dftcorrelation value 1666253"},
        {[] {
             // HF has no functional ids to return, so the call must fail rather than fill the
             // array.
             int ids[2];
             method_xc_ids(METHOD_HF, ids);
         },
         "invalid DFT method: 2575665"},
    };
    for (auto& c : cases)
        EXPECT_EQ(fatal_message(c.call), c.message);
}

// Names that are not korvel's get korvel's name for the same functional, when
// it has one, and a pointer to -X; every suggested name is a method that runs.
TEST(Methods, HintsForOtherNames)
{
    const std::string tail = "; -X lists every name";
    struct {
        const char* text;
        std::string message;
    } cases[] = {
        {"pbe0", "invalid dftexchange \"pbe0\": korvel names PBE0 \"pbeh\"" + tail},
        {"PBE0", "invalid dftexchange \"PBE0\": korvel names PBE0 \"pbeh\"" + tail},
        {"blyp", "invalid dftexchange \"blyp\": korvel names BLYP \"b88,lyp\"" + tail},
        {"bp86", "invalid dftexchange \"bp86\": korvel names BP86 \"b88,p86\"" + tail},
        {"revpbe", "invalid dftexchange \"revpbe\": korvel names revPBE \"pbe-r,pbe\"" + tail},
        {"svwn",
         "invalid dftexchange \"svwn\": korvel names SVWN \"slater,vwn\" (VWN functional V) or "
         "\"slater,vwn-rpa\" (the RPA form of VWN)" + tail},
        {"svwn5", "invalid dftexchange \"svwn5\": korvel names SVWN5 \"slater,vwn\"" + tail},
        {"lda",
         "invalid dftexchange \"lda\": korvel names LDA \"slater,vwn\" (SVWN5) or \"slater,pw\" "
         "(SPW92)" + tail},
        {"spw92", "invalid dftexchange \"spw92\": korvel names SPW92 \"slater,pw\"" + tail},
        // Member names written without their hyphens: a combined name, or one
        // that names both an exchange and a correlation functional.
        {"m062x", "invalid dftexchange \"m062x\": korvel names it \"m06-2x\"" + tail},
        {"camb3lyp", "invalid dftexchange \"camb3lyp\": korvel names it \"cam-b3lyp\"" + tail},
        {"wB97X_V", "invalid dftexchange \"wB97X_V\": korvel names it \"wb97x-v\"" + tail},
        {"pbesol", "invalid dftexchange \"pbesol\": korvel names it \"pbe-sol\"" + tail},
        // In a pair each part is matched against its own list.
        {"b-88,lyp", "invalid dftexchange \"b-88\": korvel names it \"b88\"" + tail},
        {"b88,l-y-p", "invalid dftcorrelation \"l-y-p\": korvel names it \"lyp\"" + tail},
        {"pbe0,lyp", "invalid dftexchange \"pbe0\": -X lists every name"},
        {"nosuch", "invalid dftexchange \"nosuch\": -X lists every name"},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        const std::string message = fatal_message([&] { method_parse(text.c_str()); });
        EXPECT_EQ(message, c.message) << text;
        // Every name quoted after the first ": " is a method that validates.
        if (text.find(',') != std::string::npos)
            continue;
        // Starts the scan just past the refused text, whose closing quote is followed by a colon
        // and a space. Texts with a comma were skipped because their hint may name one part, such
        // as "lyp", which is no method alone.
        size_t q = message.find("\": ") + 3;
        while ((q = message.find('"', q)) != std::string::npos) {
            const size_t end = message.find('"', q + 1);
            // Without this stop, end + 1 would wrap to 0 and the scan would begin again at the
            // start of the message.
            ASSERT_NE(end, std::string::npos) << message;
            const std::string name = message.substr(q + 1, end - q - 1);
            // This has to be an ASSERT, since the next check parses the name in the test process
            // itself, where an invalid one is a fatal error.
            ASSERT_TRUE(method_valid(name.c_str())) << name;
            EXPECT_EQ(method_refusal(method_parse(name.c_str())), xc_refusal::none) << name;
            // Steps over the closing quote so that it is not taken as the next opening one; "svwn"
            // has two suggestions to visit.
            q = end + 1;
        }
    }
}
