/*
 * Checks the mapping between element symbols, atomic numbers and the enum values that stand for
 * them, along with the name and weight tables. A value is ELEMENT_BASE - 1 + Z, so hydrogen is the
 * base itself and iron, Z = 26, is 3563895 + 26 = 3563921. Text goes through element_parse to a
 * value, and the other lookups take that value.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/elements.h"
#include "support/child.h"

TEST(Elements, SymbolsAndNumbersParse)
{
    for (const char* s : {"Fe", "FE", "fe", "fE", "26"})
        EXPECT_EQ(element_parse(s), 3563921) << s;
    EXPECT_EQ(element_parse("C"), 3563901);
    EXPECT_EQ(element_parse("Cl"), 3563912);
    EXPECT_EQ(element_parse("cs"), 3563950);
    EXPECT_EQ(element_parse("Og"), 3564013);
    EXPECT_EQ(element_parse("118"), 3564013);
    EXPECT_EQ(element_parse("1"), ELEMENT_BASE);
    // Numbers must be in plain form and in range: a leading zero, a sign, a decimal point or a
    // trailing blank is refused.
    for (const char* s : {"026", "+26", "26.0", "119", "0", "", "Fe ", "X"})
        EXPECT_FALSE(element_valid(s)) << s;
}

TEST(Elements, EveryMemberRoundTrips)
{
    for (int z = 1; z <= ELEMENT_COUNT; ++z) {
        int v = ELEMENT_BASE - 1 + z;
        EXPECT_EQ(element_z(v), z);
        // A symbol listed twice would parse to the same value for both elements and fail here for
        // one of them.
        EXPECT_EQ(element_parse(element_name(v)), v);
        EXPECT_EQ(element_parse(std::to_string(z).c_str()), v);
        EXPECT_GT(element_standard_weight(v), z);  // every weight exceeds Z dalton
    }
}

TEST(Elements, TableValues)
{
    EXPECT_EQ(element_z(3563896), 1);
    EXPECT_EQ(element_z(3564013), 118);
    // Offsets from the base are Z - 1, so 109 is element 110.
    EXPECT_STREQ(element_english_name(ELEMENT_BASE + 109), "Darmstadtium");
    EXPECT_STREQ(element_english_name(ELEMENT_BASE + 12), "Aluminium");
    EXPECT_STREQ(element_english_name(ELEMENT_BASE + 54), "Caesium");
    EXPECT_STREQ(element_name(ELEMENT_BASE + 117), "Og");
    EXPECT_EQ(element_standard_weight(element_parse("C")), 12.011);
    EXPECT_EQ(element_standard_weight(element_parse("Tc")), 97.90721);
    EXPECT_EQ(element_standard_weight(element_parse("H")), 1.008);
    EXPECT_EQ(element_standard_weight(element_parse("Og")), 294.214);
}

TEST(Elements, Failures)
{
    EXPECT_EQ(fatal_message([] { element_parse("026"); }), "invalid element \"026\"");
    EXPECT_EQ(fatal_message([] { element_parse("119"); }), "invalid element \"119\"");
    // The values tried here lie just outside the range, at Z = 0 and Z = 119.
    EXPECT_EQ(fatal_message([] { element_z(3563895); }), "invalid element value 3563895");
    EXPECT_EQ(fatal_message([] { element_name(3564014); }), "invalid element value 3564014");
    EXPECT_EQ(fatal_message([] { element_english_name(3564014); }), "internal error: invalid enum");
    EXPECT_EQ(fatal_message([] { element_standard_weight(0); }), "internal error: invalid enum");
}
