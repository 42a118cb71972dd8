/*
 * Defines the small enumerated settings as constant descriptors and exposes each through thin
 * wrappers around the shared scheme. Parsing goes from text to table index to value, and the name
 * and count functions go from value back to index before reading a table. Arrays that belong to
 * one enumeration are parallel, so a new member has to be added at the same position in each, and
 * to the separately written list of valid texts.
 */
#include "settings/enums.h"

#include "settings/enum_scheme.h"

namespace {

// The order must follow the constants: index 0 is GUESS_SAD and index 1 is GUESS_HCORE.
const char* const guess_names[] = {"sad", "hcore"};
const enum_desc guess_enum = {"guess", GUESS_SAD, 2, guess_names, nullptr, nullptr, "sad hcore"};

const char* const unit_names[] = {"ang", "bohr"};
const enum_desc unit_enum = {"unit", UNIT_ANG, 2, unit_names, nullptr, nullptr, "ang bohr"};

const char* const job_names[] = {"sp",  "grad", "ngr", "opt",   "optl", "nve",
                                 "vel", "hs",   "nhs", "align", "bond", "nop"};
// Needed because the values have gaps. "nve" is at index 5 and has the value 7568311, whereas base
// plus index would give 7568310, which is no member.
constexpr int job_values[] = {JOB_SP,  JOB_GRAD, JOB_NGR, JOB_OPT,   JOB_OPTL, JOB_NVE,
                              JOB_VEL, JOB_HS,   JOB_NHS, JOB_ALIGN, JOB_BOND, JOB_NOP};
// With explicit values present, the base is not used for parsing or for checking a value.
const enum_desc job_enum = {"job", JOB_SP, 12, job_names, nullptr, job_values,
                            "sp grad ngr opt optl nve vel hs nhs align bond nop"};

const char* const xcifamily_names[] = {"lda", "gga", "mgga"};
const enum_desc xcifamily_enum = {"xcifamily", XCIFAMILY_LDA, 3, xcifamily_names,
                                  nullptr, nullptr, "lda gga mgga"};

const char* const gridlevel_names[] = {"0", "1", "2", "3", "4"};
// Each alias shares its index with the name above, so "defgrid3" and "3" both give 9325129 + 3 =
// 9325132, and the name function returns "3" for either.
const char* const gridlevel_aliases[] = {"defgrid0", "defgrid1", "defgrid2", "defgrid3",
                                         "defgrid4"};
const enum_desc gridlevel_enum = {"gridlevel", GRIDLEVEL_BASE, GRIDLEVEL_COUNT, gridlevel_names,
                                  gridlevel_aliases, nullptr, "0 1 2 3 4"};

// The numeric twin of the names below, which saves converting text when a point count is needed.
// "302" is at index 14, so its value is 3229986 + 14 = 3230000, and lebedev_points gives 302 for
// it.
constexpr int lebedev_counts[LEBEDEVGRID_COUNT] = {
    1,   6,   14,  26,  38,   50,   74,   86,   110,  146,  170,  194,  230,  266,  302,  350, 434,
    590, 770, 974, 1202, 1454, 1730, 2030, 2354, 2702, 3074, 3470, 3890, 4334, 4802, 5294, 5810};
const char* const lebedev_names[LEBEDEVGRID_COUNT] = {
    "1",   "6",   "14",  "26",   "38",   "50",   "74",   "86",   "110",  "146",  "170",
    "194", "230", "266", "302",  "350",  "434",  "590",  "770",  "974",  "1202", "1454",
    "1730", "2030", "2354", "2702", "3074", "3470", "3890", "4334", "4802", "5294", "5810"};
const enum_desc lebedevgrid_enum = {
    "lebedevgrid", LEBEDEVGRID_BASE, LEBEDEVGRID_COUNT, lebedev_names, nullptr, nullptr,
    "1 6 14 26 38 50 74 86 110 146 170 194 230 266 302 350 434 590 770 974 1202 1454 1730 2030 "
    "2354 2702 3074 3470 3890 4334 4802 5294 5810"};

// deriv has no names; only its value messages use the table.
const char* const deriv_names[] = {"", "", ""};
const enum_desc deriv_enum = {"deriv", DERIV_ENERGY, 3, deriv_names, nullptr, nullptr, nullptr};
// Indexed by derivative order, starting with the energy itself at 0.
constexpr int deriv_component_counts[3] = {1, 3, 9};

}  // namespace

int guess_parse(const char* text) { return enum_parse(guess_enum, text); }
bool guess_valid(const char* text) { return enum_find(guess_enum, text) >= 0; }
const char* guess_name(int value) { return enum_name(guess_enum, value); }

int unit_parse(const char* text) { return enum_parse(unit_enum, text); }
bool unit_valid(const char* text) { return enum_find(unit_enum, text) >= 0; }
const char* unit_name(int value) { return enum_name(unit_enum, value); }

int job_parse(const char* text) { return enum_parse(job_enum, text); }
bool job_valid(const char* text) { return enum_find(job_enum, text) >= 0; }
const char* job_name(int value) { return enum_name(job_enum, value); }

// DERIV_SECOND, 17927, has index 2 and gives 9. A value outside the three members ends the run
// before the array is read.
int deriv_components(int value) { return deriv_component_counts[enum_member(deriv_enum, value)]; }

int xcifamily_parse(const char* text) { return enum_parse(xcifamily_enum, text); }
bool xcifamily_valid(const char* text) { return enum_find(xcifamily_enum, text) >= 0; }
const char* xcifamily_name(int value) { return enum_name(xcifamily_enum, value); }

int gridlevel_parse(const char* text) { return enum_parse(gridlevel_enum, text); }
bool gridlevel_valid(const char* text) { return enum_find(gridlevel_enum, text) >= 0; }
const char* gridlevel_name(int value) { return enum_name(gridlevel_enum, value); }

int lebedevgrid_parse(const char* text) { return enum_parse(lebedevgrid_enum, text); }
bool lebedevgrid_valid(const char* text) { return enum_find(lebedevgrid_enum, text) >= 0; }
const char* lebedevgrid_name(int value) { return enum_name(lebedevgrid_enum, value); }
// Takes a member value, not a point count: passing 302 itself ends the run.
int lebedev_points(int value) { return lebedev_counts[enum_member(lebedevgrid_enum, value)]; }
