/*
 * Pins down the settings enumerations in both directions: text to integer, integer back to name,
 * the counts attached to a value, and the exact messages for bad input. Expected integers are
 * partly written as literals, so renumbering an enumeration shows up here. Failing calls are kept
 * in tables of std::function and handed to fatal_message, whose result is compared with the whole
 * expected text, including the order of the listed choices.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/enums.h"
#include "support/child.h"

TEST(Enums, ParseIgnoresAsciiCaseOnly)
{
    EXPECT_EQ(guess_parse("HCORE"), 7618657);
    EXPECT_EQ(guess_parse("sad"), 7618656);
    EXPECT_EQ(unit_parse("Bohr"), 8764000);
    EXPECT_EQ(job_parse("optL"), 7568309);
    EXPECT_EQ(job_parse("nop"), 7568319);
    EXPECT_EQ(xcifamily_parse("MGGA"), 1609821);
    EXPECT_EQ(gridlevel_parse("DefGrid3"), 9325132);
    EXPECT_EQ(gridlevel_parse("3"), 9325132);
    // Two spellings share one value, "DefGrid3" and "3"; the name that comes back is the bare
    // digit.
    EXPECT_STREQ(gridlevel_name(9325132), "3");
    EXPECT_EQ(lebedevgrid_parse("302"), 3230000);
    EXPECT_EQ(lebedevgrid_parse("1"), 3229986);
    EXPECT_EQ(lebedevgrid_parse("5810"), 3230018);

    // Whole texts only: no trimming, no leading zeros.
    EXPECT_FALSE(guess_valid(" sad"));
    EXPECT_FALSE(guess_valid("sad "));
    EXPECT_FALSE(guess_valid(""));
    EXPECT_FALSE(lebedevgrid_valid("0302"));
    // A well-formed number is not enough: 300 is no grid size, while 302 is.
    EXPECT_FALSE(lebedevgrid_valid("300"));
    EXPECT_FALSE(job_valid("s"));
    EXPECT_TRUE(job_valid("ALIGN"));
}

TEST(Enums, NamesRoundTripThroughParse)
{
    for (const char* n : {"sp", "grad", "ngr", "opt", "optl", "nve", "vel", "hs", "nhs", "align",
                          "bond", "nop"})
        EXPECT_STREQ(job_name(job_parse(n)), n);
    // The values are contiguous from the base, so stepping by one reaches all 33 of them, 3229986
    // to 3230018.
    for (int v = LEBEDEVGRID_BASE; v < LEBEDEVGRID_BASE + LEBEDEVGRID_COUNT; ++v) {
        EXPECT_EQ(std::to_string(lebedev_points(v)), lebedevgrid_name(v));
        EXPECT_EQ(lebedevgrid_parse(lebedevgrid_name(v)), v);
    }
    EXPECT_EQ(lebedev_points(3230000), 302);
    EXPECT_EQ(deriv_components(DERIV_ENERGY), 1);
    EXPECT_EQ(deriv_components(DERIV_FIRST), 3);
    EXPECT_EQ(deriv_components(DERIV_SECOND), 9);
    EXPECT_STREQ(unit_name(UNIT_ANG), "ang");
    EXPECT_STREQ(guess_name(GUESS_HCORE), "hcore");
    EXPECT_STREQ(xcifamily_name(XCIFAMILY_GGA), "gga");
}

TEST(Enums, ParseMessagesListTheChoices)
{
    struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { guess_parse(""); }, "invalid guess \"\" (valid: sad hcore)"},
        {[] { unit_parse("nm"); }, "invalid unit \"nm\" (valid: ang bohr)"},
        {[] { job_parse("md"); },
         "invalid job \"md\" (valid: sp grad ngr opt optl nve vel hs nhs align bond nop)"},
        {[] { xcifamily_parse("hyb"); }, "invalid xcifamily \"hyb\" (valid: lda gga mgga)"},
        {[] { gridlevel_parse("5"); }, "invalid gridlevel \"5\" (valid: 0 1 2 3 4)"},
        {[] { lebedevgrid_parse("300"); },
         "invalid lebedevgrid \"300\" (valid: 1 6 14 26 38 50 74 86 110 146 170 194 230 266 302 "
         "350 434 590 770 974 1202 1454 1730 2030 2354 2702 3074 3470 3890 4334 4802 5294 5810)"},
    };
    for (auto& c : cases)
        EXPECT_EQ(fatal_message(c.call), c.message);
}

// The enumerations use separate integer ranges, so a value from the wrong one is caught: UNIT_ANG
// reaches job_name as 8763999. Other cases sit right at the edge of a range, such as 3229985 and
// 3230019 around the Lebedev values.
TEST(Enums, NameOfANonMemberEndsTheRun)
{
    struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { guess_name(7618658); }, "invalid guess value 7618658"},
        {[] { job_name(UNIT_ANG); }, "invalid job value 8763999"},
        {[] { job_name(7568310); }, "invalid job value 7568310"},  // a gap in the job values
        {[] { job_name(7568320); }, "invalid job value 7568320"},
        {[] { unit_name(UNIT_ANG - 1); }, "invalid unit value 8763998"},
        {[] { deriv_components(17928); }, "invalid deriv value 17928"},
        {[] { xcifamily_name(-1); }, "invalid xcifamily value -1"},
        {[] { gridlevel_name(9325134); }, "invalid gridlevel value 9325134"},
        {[] { lebedevgrid_name(3230019); }, "invalid lebedevgrid value 3230019"},
        {[] { lebedev_points(3229985); }, "invalid lebedevgrid value 3229985"},
    };
    for (auto& c : cases)
        EXPECT_EQ(fatal_message(c.call), c.message);
}
