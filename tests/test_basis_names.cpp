/*
 * Checks the mapping between basis-set spellings and their integer values. Parsing drops case,
 * blanks, tabs, hyphens and underscores before looking the text up, while names go back out in the
 * stored compact form. Failures end in a fatal message, which the tests capture and compare whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/basis_names.h"
#include "support/child.h"

TEST(BasisNames, UsualSpellingsReachOneMember)
{
    for (const char* s : {"6-31G*", "6-31g*", "6_31G *", " 6-31G*\t"})
        EXPECT_EQ(basis_parse(s), 9562690) << s;
    EXPECT_EQ(basis_parse("6-31G**"), 9562691);
    // Stars are kept by normalisation, so the "ss" spelling is a separate member from "**".
    EXPECT_STREQ(basis_name(basis_parse("6-31Gss")), "631gss");
    EXPECT_NE(basis_parse("6-31Gss"), basis_parse("6-31G**"));
    EXPECT_EQ(basis_parse("cc-pVDZ"), 9562799);
    EXPECT_EQ(basis_parse("def2-SVP"), 9562858);
    EXPECT_EQ(basis_parse("STO-3G"), 9562656);
    EXPECT_EQ(basis_parse("weigend+etb"), basis_lookup("weigend+etb"));
}

TEST(BasisNames, EveryMemberRoundTrips)
{
    for (int v = BASIS_BASE; v < BASIS_BASE + BASIS_COUNT; ++v) {
        // Two members sharing a name would fail here, since one lookup cannot return both values.
        EXPECT_EQ(basis_lookup(basis_name(v)), v);
        EXPECT_EQ(basis_parse(basis_name(v)), v);
    }
    EXPECT_STREQ(basis_name(9562656), "sto3g");
    EXPECT_STREQ(basis_name(9562936), "weigendjkfit");
    // Valid tests the text as it stands, without normalising it.
    EXPECT_TRUE(basis_valid("CCPVDZ"));
    EXPECT_FALSE(basis_valid("cc-pVDZ"));
}

TEST(BasisNames, LengthLimitCountsNormalisedCharacters)
{
    // 31 normalised characters are looked up (and are no name); 32 are too long,
    // however many skipped characters come with them.
    std::string n31(31, 'a');
    EXPECT_EQ(fatal_message([&] { basis_parse(n31.c_str()); }), "invalid basis \"" + n31 + "\"");
    std::string padded = "--" + std::string(15, 'a') + " _ " + std::string(16, 'a') + "--";
    EXPECT_EQ(fatal_message([&] { basis_parse(padded.c_str()); }),
              "invalid basis \"" + n31 + "\"");
    // This has 33 raw characters but 32 normalised, one over the limit; the message quotes the raw
    // text, unlike the invalid-name message.
    std::string n32 = "A-" + std::string(31, 'a');
    EXPECT_EQ(fatal_message([&] { basis_parse(n32.c_str()); }),
              "basis name too long: \"" + n32 + "\"");
}

TEST(BasisNames, Failures)
{
    EXPECT_EQ(fatal_message([] { basis_parse("- _ -"); }), "empty basis name");
    EXPECT_EQ(fatal_message([] { basis_parse(""); }), "empty basis name");
    EXPECT_EQ(fatal_message([] { basis_parse("Cc-PV7Z"); }), "invalid basis \"ccpv7z\"");
    // The values just outside both ends, 9562656 and 9562936, must be refused.
    EXPECT_EQ(fatal_message([] { basis_name(9562937); }), "invalid basis value 9562937");
    EXPECT_EQ(fatal_message([] { basis_name(9562655); }), "invalid basis value 9562655");
}
