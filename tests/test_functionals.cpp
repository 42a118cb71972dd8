/*
 * Checks the three functional enums (combined, exchange, correlation) against the libxc library
 * linked into the test. The enums table holds one set of functions for each, so the same loops can
 * walk all three. TableAgreesWithLinkedLibxc goes from libxc's list of numbers to members, by way
 * of member_name_of_key and enum_of_kind; OrderFollowsFamilyThenKey goes the other way, from
 * member values to libxc keys. The last two tests pin single values and the messages for rejected
 * input.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <xc.h>

#include "settings/functionals.h"
#include "support/child.h"

namespace {

// One enum seen through its functions. Member values run without gaps from base to base + count -
// 1, which the loops below rely on. parse ends in a fatal error on a string that valid refuses, so
// valid is asked first where the name is in doubt.
struct functional_enum {
    const char* kind;  // the kind part of libxc keys: "x", "c" or "xc"
    int base, count;
    bool (*valid)(const char*);
    int (*parse)(const char*);
    const char* (*name)(int);
    int (*libxc_id)(int);
};

const functional_enum enums[] = {
    {"xc", DFTXC_BASE, DFTXC_COUNT, dftxc_valid, dftxc_parse, dftxc_name, dftxc_libxc_id},
    {"x", DFTEXCHANGE_BASE, DFTEXCHANGE_COUNT, dftexchange_valid, dftexchange_parse,
     dftexchange_name, dftexchange_libxc_id},
    {"c", DFTCORRELATION_BASE, DFTCORRELATION_COUNT, dftcorrelation_valid, dftcorrelation_parse,
     dftcorrelation_name, dftcorrelation_libxc_id},
};

// Members that the names follow from libxc keys by: drop the family prefix up
// to the kind, replace underscores by hyphens; four keys are named apart.
bool member_name_of_key(const std::string& key, std::string& kind, std::string& name)
{
    // The general rule fails for these keys: lda_x has nothing after its kind, and
    // hyb_mgga_x_tau_hcth and mgga_xc_zlp would come out as tau-hcth and zlp, names that other
    // members hold.
    static const std::map<std::string, std::pair<std::string, std::string>> special = {
        {"lda_x", {"x", "slater"}},
        {"hyb_mgga_x_tau_hcth", {"x", "hyb-tau-hcth"}},
        {"mgga_xc_zlp", {"xc", "zlp-mgga"}},
        {"gga_c_chachiyo", {"c", "chachiyo-gga"}},
    };
    // Looked up before the prefixes, because these keys start with a family prefix too.
    if (auto it = special.find(key); it != special.end()) {
        kind = it->second.first;
        name = it->second.second;
        return true;
    }
    // The prefix is compared at the start of the key only, so gga_ does not match inside mgga_ or
    // hyb_gga_ and the order of the list is free.
    for (const char* family : {"hyb_mgga_", "hyb_gga_", "hyb_lda_", "mgga_", "gga_", "lda_"}) {
        std::string f = family;
        if (key.compare(0, f.size(), f) != 0)
            continue;
        std::string rest = key.substr(f.size());
        // Only the first underscore separates kind and name. lda_xc_1d_ehwlrg_1 leaves
        // xc_1d_ehwlrg_1, which gives kind xc and name 1d-ehwlrg-1.
        size_t us = rest.find('_');
        if (us == std::string::npos)
            return false;
        kind = rest.substr(0, us);
        name = rest.substr(us + 1);
        for (char& ch : name)
            if (ch == '_')
                ch = '-';
        return true;
    }
    return false;
}

const functional_enum* enum_of_kind(const std::string& kind)
{
    for (const auto& e : enums)
        if (kind == e.kind)
            return &e;
    return nullptr;  // kinetic-energy functionals ("k") are in none
}

}  // namespace

TEST(Functionals, TableAgreesWithLinkedLibxc)
{
    // libxc fills an array that the caller provides, so its size has to be asked for first.
    std::vector<int> ids(xc_number_of_functionals());
    xc_available_functional_numbers(ids.data());
    std::set<int> known(ids.begin(), ids.end());
    int members_seen = 0;
    for (int id : ids) {
        char* raw = xc_functional_get_name(id);
        ASSERT_NE(raw, nullptr) << id;
        std::string key = raw;
        // libxc allocates the name for the caller, who frees it once it is copied.
        std::free(raw);
        std::string kind, name;
        ASSERT_TRUE(member_name_of_key(key, kind, name)) << key;
        const functional_enum* e = enum_of_kind(kind);
        if (!e)
            continue;
        // Handled before the check for a valid name, which this key would fail, and left out of
        // members_seen.
        if (key == "gga_x_herman") {  // dropped from newer libxc; not a member
            EXPECT_FALSE(e->valid("herman"));
            EXPECT_FALSE(e->valid("104"));
            continue;
        }
        ASSERT_TRUE(e->valid(name.c_str())) << key;
        int v = e->parse(name.c_str());
        // The round trip must return both the libxc number and the exact hyphenated name, so a
        // name attached to the wrong member shows up here.
        EXPECT_EQ(e->libxc_id(v), id) << key;
        EXPECT_EQ(e->name(v), name) << key;
        ++members_seen;
    }
    // The members the linked libxc lacks (43 with 5.2.3) must be unknown to it
    // under their numbers, so no number stands for two functionals.
    int absent = 0;
    for (const auto& e : enums)
        for (int v = e.base; v < e.base + e.count; ++v)
            if (!known.count(e.libxc_id(v)))
                ++absent;
    // A member is either reached from a libxc key or has a number libxc does not know. One whose
    // number libxc lists, but which no key led to, is in neither count and makes the sum fall
    // short.
    EXPECT_EQ(members_seen + absent, DFTXC_COUNT + DFTEXCHANGE_COUNT + DFTCORRELATION_COUNT);
    if (std::string(xc_version_string()) == "5.2.3")
        EXPECT_EQ(absent, 43);
}

TEST(Functionals, OrderFollowsFamilyThenKey)
{
    for (const auto& e : enums) {
        // Starts below libxc's family numbers, so the first member passes. Members without a libxc
        // name are skipped and leave last_family and last_key alone, so the order is checked
        // across the gap.
        int last_family = 0;
        std::string last_key;
        for (int v = e.base; v < e.base + e.count; ++v) {
            int id = e.libxc_id(v);
            char* raw = xc_functional_get_name(id);
            if (!raw)
                continue;  // not in the linked libxc
            std::string key = raw;
            std::free(raw);
            int family = xc_family_from_id(id, nullptr, nullptr);
            EXPECT_TRUE(family > last_family || (family == last_family && key > last_key))
                << e.kind << " " << key;
            last_family = family;
            last_key = key;
        }
    }
}

TEST(Functionals, NamesAndNumbersParse)
{
    // Letter case does not matter, and a libxc number in decimal is accepted as a name.
    for (const char* s : {"pbe", "PBE", "101"})
        EXPECT_EQ(dftexchange_parse(s), 6385707) << s;
    EXPECT_EQ(dftcorrelation_parse("130"), 1666169);
    EXPECT_EQ(dftcorrelation_parse("pbe"), 1666169);
    EXPECT_EQ(dftxc_parse("b3lyp"), 7469630);
    EXPECT_EQ(dftxc_parse("402"), 7469630);
    EXPECT_EQ(dftexchange_parse("slater"), 6385632);
    EXPECT_EQ(dftexchange_parse("1"), 6385632);
    // Members whose plain names would collide: zlp is libxc's 43 and zlp-mgga its 42. The same
    // name may stand in two enums, as hyb-tau-hcth does below with 282 for exchange and 283 for
    // correlation.
    EXPECT_EQ(dftxc_parse("zlp"), DFTXC_BASE + 10);
    EXPECT_EQ(dftxc_libxc_id(DFTXC_BASE + 10), 43);
    EXPECT_EQ(dftxc_parse("zlp-mgga"), DFTXC_BASE + 54);
    EXPECT_EQ(dftxc_libxc_id(DFTXC_BASE + 54), 42);
    EXPECT_EQ(dftexchange_parse("tau-hcth"), DFTEXCHANGE_BASE + 207);
    EXPECT_EQ(dftexchange_libxc_id(DFTEXCHANGE_BASE + 207), 205);
    EXPECT_EQ(dftexchange_parse("hyb-tau-hcth"), DFTEXCHANGE_BASE + 241);
    EXPECT_EQ(dftexchange_libxc_id(DFTEXCHANGE_BASE + 241), 282);
    EXPECT_EQ(dftcorrelation_parse("hyb-tau-hcth"), DFTCORRELATION_BASE + 55);
    EXPECT_EQ(dftcorrelation_libxc_id(DFTCORRELATION_BASE + 55), 283);
    EXPECT_STREQ(dftxc_name(7469570), "1d-ehwlrg-1");
    EXPECT_STREQ(dftxc_name(7469760), "lda0");
    EXPECT_EQ(dftcorrelation_libxc_id(1666097), 18);
    // Numbers of members missing from older libxc releases.
    EXPECT_EQ(dftxc_libxc_id(dftxc_parse("b97-3c")), 327);
    EXPECT_EQ(dftexchange_libxc_id(dftexchange_parse("ktbm-24")), 759);
    EXPECT_EQ(dftcorrelation_libxc_id(dftcorrelation_parse("tpss-gaussian")), 323);
    // A number has to be in its plain decimal form, without leading zero, sign or space, and
    // libxc's own keys are not names here.
    for (const char* s : {"0101", "+101", " 101", "pbe ", "lda_x", "gga_x_pbe"})
        EXPECT_FALSE(dftexchange_valid(s)) << s;
    // Kinetic-energy functionals are in none of the three.
    for (const char* s : {"tf", "50", "vw", "500"}) {
        EXPECT_FALSE(dftxc_valid(s)) << s;
        EXPECT_FALSE(dftexchange_valid(s)) << s;
        EXPECT_FALSE(dftcorrelation_valid(s)) << s;
    }
}

TEST(Functionals, Failures)
{
    EXPECT_EQ(fatal_message([] { dftxc_parse("0402"); }), "invalid dftxc \"0402\"");
    EXPECT_EQ(fatal_message([] { dftexchange_parse("lyp"); }), "invalid dftexchange \"lyp\"");
    EXPECT_EQ(fatal_message([] { dftcorrelation_parse(""); }), "invalid dftcorrelation \"\"");
    // Values just outside a range: 7469761 follows lda0 at 7469760, and 6385631 comes before
    // slater at 6385632.
    EXPECT_EQ(fatal_message([] { dftxc_name(7469761); }), "invalid dftxc value 7469761");
    EXPECT_EQ(fatal_message([] { dftexchange_libxc_id(6385631); }),
              "invalid dftexchange value 6385631");
    EXPECT_EQ(fatal_message([] { dftcorrelation_name(1666097 + 156); }),
              "invalid dftcorrelation value 1666253");
}
