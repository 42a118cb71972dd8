#include "settings/enums.h"

#include "io/error.h"
#include "settings/enum_scheme.h"

namespace {

const char* shown(const char* text) { return text ? text : ""; }

const char* const guess_names[] = {"sad", "hcore"};
const char* const unit_names[] = {"ang", "bohr"};

const char* const job_names[] = {"sp",  "grad", "ngr", "opt",   "optl", "nve",
                                 "vel", "hs",   "nhs", "align", "bond", "nop"};
constexpr int job_values[] = {JOB_SP,  JOB_GRAD, JOB_NGR, JOB_OPT,   JOB_OPTL, JOB_NVE,
                              JOB_VEL, JOB_HS,   JOB_NHS, JOB_ALIGN, JOB_BOND, JOB_NOP};
constexpr int job_count = sizeof job_values / sizeof job_values[0];

const char* const xcifamily_names[] = {"lda", "gga", "mgga"};

const char* const gridlevel_names[] = {"0", "1", "2", "3", "4"};
const char* const gridlevel_aliases[] = {"defgrid0", "defgrid1", "defgrid2", "defgrid3",
                                         "defgrid4"};

constexpr int lebedev_counts[LEBEDEVGRID_COUNT] = {
    1,   6,   14,  26,  38,   50,   74,   86,   110,  146,  170,  194,  230,  266,  302,  350, 434,
    590, 770, 974, 1202, 1454, 1730, 2030, 2354, 2702, 3074, 3470, 3890, 4334, 4802, 5294, 5810};
const char* const lebedev_names[LEBEDEVGRID_COUNT] = {
    "1",   "6",   "14",  "26",   "38",   "50",   "74",   "86",   "110",  "146",  "170",
    "194", "230", "266", "302",  "350",  "434",  "590",  "770",  "974",  "1202", "1454",
    "1730", "2030", "2354", "2702", "3074", "3470", "3890", "4334", "4802", "5294", "5810"};

constexpr int deriv_component_counts[3] = {1, 3, 9};

int job_index(const char* text) { return name_index(job_names, job_count, text); }

int gridlevel_index(const char* text)
{
    for (int i = 0; i < GRIDLEVEL_COUNT; ++i)
        if (ascii_iequal(text, gridlevel_names[i]) || ascii_iequal(text, gridlevel_aliases[i]))
            return i;
    return -1;
}

}  // namespace

int guess_parse(const char* text)
{
    int i = name_index(guess_names, 2, text);
    if (i < 0)
        fatal_error("invalid guess \"%s\" (valid: sad hcore)", shown(text));
    return GUESS_SAD + i;
}

bool guess_valid(const char* text) { return name_index(guess_names, 2, text) >= 0; }

const char* guess_name(int value)
{
    int i = member_index(value, GUESS_SAD, 2);
    if (i < 0)
        fatal_error("invalid guess value %d", value);
    return guess_names[i];
}

int unit_parse(const char* text)
{
    int i = name_index(unit_names, 2, text);
    if (i < 0)
        fatal_error("invalid unit \"%s\" (valid: ang bohr)", shown(text));
    return UNIT_ANG + i;
}

bool unit_valid(const char* text) { return name_index(unit_names, 2, text) >= 0; }

const char* unit_name(int value)
{
    int i = member_index(value, UNIT_ANG, 2);
    if (i < 0)
        fatal_error("invalid unit value %d", value);
    return unit_names[i];
}

int job_parse(const char* text)
{
    int i = job_index(text);
    if (i < 0)
        fatal_error("invalid job \"%s\" (valid: sp grad ngr opt optl nve vel hs nhs align bond nop)",
                    shown(text));
    return job_values[i];
}

bool job_valid(const char* text) { return job_index(text) >= 0; }

const char* job_name(int value)
{
    for (int i = 0; i < job_count; ++i)
        if (job_values[i] == value)
            return job_names[i];
    fatal_error("invalid job value %d", value);
}

int deriv_components(int value)
{
    int i = member_index(value, DERIV_ENERGY, 3);
    if (i < 0)
        fatal_error("invalid deriv value %d", value);
    return deriv_component_counts[i];
}

int xcifamily_parse(const char* text)
{
    int i = name_index(xcifamily_names, 3, text);
    if (i < 0)
        fatal_error("invalid xcifamily \"%s\" (valid: lda gga mgga)", shown(text));
    return XCIFAMILY_LDA + i;
}

bool xcifamily_valid(const char* text) { return name_index(xcifamily_names, 3, text) >= 0; }

const char* xcifamily_name(int value)
{
    int i = member_index(value, XCIFAMILY_LDA, 3);
    if (i < 0)
        fatal_error("invalid xcifamily value %d", value);
    return xcifamily_names[i];
}

int gridlevel_parse(const char* text)
{
    int i = gridlevel_index(text);
    if (i < 0)
        fatal_error("invalid gridlevel \"%s\" (valid: 0 1 2 3 4)", shown(text));
    return GRIDLEVEL_BASE + i;
}

bool gridlevel_valid(const char* text) { return gridlevel_index(text) >= 0; }

const char* gridlevel_name(int value)
{
    int i = member_index(value, GRIDLEVEL_BASE, GRIDLEVEL_COUNT);
    if (i < 0)
        fatal_error("invalid gridlevel value %d", value);
    return gridlevel_names[i];
}

int lebedevgrid_parse(const char* text)
{
    int i = name_index(lebedev_names, LEBEDEVGRID_COUNT, text);
    if (i < 0)
        fatal_error("invalid lebedevgrid \"%s\" (valid: 1 6 14 26 38 50 74 86 110 146 170 194 230 "
                    "266 302 350 434 590 770 974 1202 1454 1730 2030 2354 2702 3074 3470 3890 4334 "
                    "4802 5294 5810)",
                    shown(text));
    return LEBEDEVGRID_BASE + i;
}

bool lebedevgrid_valid(const char* text)
{
    return name_index(lebedev_names, LEBEDEVGRID_COUNT, text) >= 0;
}

const char* lebedevgrid_name(int value)
{
    int i = member_index(value, LEBEDEVGRID_BASE, LEBEDEVGRID_COUNT);
    if (i < 0)
        fatal_error("invalid lebedevgrid value %d", value);
    return lebedev_names[i];
}

int lebedev_points(int value)
{
    int i = member_index(value, LEBEDEVGRID_BASE, LEBEDEVGRID_COUNT);
    if (i < 0)
        fatal_error("invalid lebedevgrid value %d", value);
    return lebedev_counts[i];
}
