/*
 * Checks the layer that turns method names into libxc functionals: what it refuses and with which
 * text, the exchange, VV10 and family data it reports, the names it lists and the numbers it
 * evaluates. A refusal ends the process, so calls expected to fail run in a child process, whose
 * status and error text are compared. Descriptions and the presence of a functional are asked of
 * the linked libxc, so that the expectations follow the installed version. Fixed examples come
 * before loops over whole enum ranges, and the printed list of names is finally compared with what
 * the run checks say.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>
#include <xc.h>

#include "dft/functional.h"
#include "settings/enums.h"
#include "settings/functionals.h"
#include "settings/methods.h"
#include "settings/options.h"
#include "support/child.h"

namespace {

int m(const char* text) { return method_parse(text); }

// Gives "ok" or the text of the refusal. A refused method is validated twice, in two children: the
// first run tells only whether the status is zero, the second collects the message. This relies on
// method_validate giving the same answer both times.
std::string validate_result(const char* text)
{
    // Parsed before the child starts and captured by value, so the child's status reflects
    // validation alone and not a name that failed to parse.
    int method = m(text);
    process_result r = run_in_child([method] { method_validate(method); });
    if (r.status == 0)
        return "ok";
    return fatal_message([method] { method_validate(method); });
}

bool libxc_knows(int number)
{
    // libxc returns a null pointer for a number it has no functional for, and otherwise a heap
    // string that the caller has to free. Freeing a null pointer does nothing, so both outcomes
    // share one path.
    char* name = xc_functional_get_name(number);
    std::free(name);
    return name != nullptr;
}

// The expected text for method_describe, read straight from libxc. It is empty when libxc cannot
// initialise the functional.
std::string libxc_description(int number)
{
    xc_func_type f;
    if (xc_func_init(&f, number, XC_UNPOLARIZED) != 0)
        return "";
    // Copied before xc_func_end, which clears the info pointer that the name is read through.
    std::string name = f.info->name;
    xc_func_end(&f);
    return name;
}

}  // namespace

TEST(FunctionalLayer, ExchangeParameters)
{
    // A plain hybrid has omega 0 and the same exact-exchange fraction at long and short range
    // (b3lyp: 0.2 and 0.2). A range-separated one has two different fractions: hse06 keeps 0.25 at
    // short range and none at long range, while wb97x rises from 0.157706 to 1.
    struct {
        const char* method;
        double omega, exx_lr, exx_sr;
    } cases[] = {
        {"b3lyp", 0, 0.2, 0.2},   {"cam-b3lyp", 0.33, 0.65, 0.19}, {"hse06", 0.11, 0, 0.25},
        {"wb97x", 0.3, 1, 0.157706}, {"pbe", 0, 0, 0},             {"pbeh", 0, 0.25, 0.25},
    };
    for (auto& c : cases) {
        // Starts at -1, a value no row expects, so a field that the call leaves unwritten fails
        // the comparison. Starting from zeros would let pbe pass without anything being stored.
        xc_exchange_params p{-1, -1, -1};
        method_range_separation(m(c.method), &p);
        EXPECT_NEAR(p.omega, c.omega, 1e-12) << c.method;
        EXPECT_NEAR(p.exx_lr, c.exx_lr, 1e-12) << c.method;
        EXPECT_NEAR(p.exx_sr, c.exx_sr, 1e-12) << c.method;
    }
    // M11 exchange is range-separated, its correlation partner is not.
    EXPECT_EQ(validate_result("m11"), "ok");
    // method_validate accepts m11 just above; the unequal omegas end the run only when the range
    // separation is asked for. Code that needs both answers has to make both calls, as
    // run_checks_result does.
    EXPECT_EQ(fatal_message([] {
                  xc_exchange_params p;
                  method_range_separation(m("m11"), &p);
              }),
              "expect equal omega parameter values for xc");
}

TEST(FunctionalLayer, Vv10)
{
    // Two pairs of numbers. The combined functionals here fill the first pair and leave the second
    // at zero; a correlation part with a VV10 term fills the second. The array starts
    // uninitialised, so the zeros checked below must have been written by the call.
    double c[4];
    method_vv10_coefs(m("vv10"), c);
    EXPECT_DOUBLE_EQ(c[0], 5.9);
    EXPECT_DOUBLE_EQ(c[1], 0.0093);
    EXPECT_EQ(c[2], 0);
    EXPECT_EQ(c[3], 0);
    method_vv10_coefs(m("wb97x-v"), c);
    EXPECT_DOUBLE_EQ(c[0], 6);
    EXPECT_DOUBLE_EQ(c[1], 0.01);
    for (const char* s : {"vv10", "b97m-v", "wb97x-v", "scan,scan-vv10"})
        EXPECT_TRUE(method_has_vv10(m(s))) << s;
    // scan is the counterpart of "scan,scan-vv10" above: without the scan-vv10 correlation part
    // the answer has to be no.
    for (const char* s : {"b3lyp", "pbe", "scan"})
        EXPECT_FALSE(method_has_vv10(m(s))) << s;
    // c still holds 6 and 0.01 from wb97x-v, so finding c[0] at zero also shows that the call
    // overwrites the first pair when the VV10 term sits in the correlation part.
    method_vv10_coefs(m("scan,scan-vv10"), c);
    EXPECT_EQ(c[0], 0);
    EXPECT_GT(c[2], 0);
}

TEST(FunctionalLayer, FamilyAndDescription)
{
    char buf[128];
    // The family class leaves out whether a functional is a hybrid: b3lyp is XCIFAMILY_GGA here,
    // and only the printed name adds "hyb-".
    EXPECT_EQ(method_family(m("b3lyp")), XCIFAMILY_GGA);
    method_family_name(m("b3lyp"), buf, 64);
    EXPECT_STREQ(buf, "hyb-gga");
    method_family_name(m("pbe"), buf, 64);
    EXPECT_STREQ(buf, "gga");
    method_family_name(m("scan"), buf, 64);
    EXPECT_STREQ(buf, "mgga");
    method_family_name(m("m05"), buf, 64);  // hybrid exchange, plain correlation
    EXPECT_STREQ(buf, "hyb-mgga");
    method_family_name(m("lda0"), buf, 64);
    EXPECT_STREQ(buf, "hyb-lda");
    // The size counts the terminating NUL: with 4, three characters of "hyb-gga" fit.
    method_family_name(m("b3lyp"), buf, 4);  // cut to the buffer, terminated
    EXPECT_STREQ(buf, "hyb");
    EXPECT_EQ(method_family(m("slater,vwn")), XCIFAMILY_LDA);

    // Compared with libxc's own text rather than a literal, so a reworded description in another
    // libxc does not break the test.
    EXPECT_EQ(method_describe(m("b3lyp")), libxc_description(402));
    // both parts share the description
    EXPECT_EQ(method_describe(m("pbe")), libxc_description(101));
    // Two different parts are joined with " + ", exchange first; a name whose parts share one
    // description, such as pbe above, prints it once.
    EXPECT_EQ(method_describe(m("b88,lyp")), libxc_description(106) + " + " + libxc_description(131));
    // Two long names (78 and 73 characters) are kept whole, not cut to a
    // buffer.
    if (libxc_knows(650) && libxc_knows(649))
        EXPECT_EQ(method_describe(m("r4scan,rppscan")),
                  libxc_description(650) + " + " + libxc_description(649));
}

TEST(FunctionalLayer, ValidateRefusals)
{
    // The result is "ok" or the complete message. Messages quote the layer's own spelling and not
    // the text typed: "wb97x-d", "WB97X-D" and the libxc number "471" all give "wb97x-d". A pair
    // is quoted whole, even if only one part is at fault, as in "slater,1d-csc". A single name can
    // also stand for a pair, which is how chachiyo comes to be refused for mixed families.
    struct {
        const char* method;
        const char* result;
    } cases[] = {
        {"b3lyp", "ok"},
        {"wb97x-v", "ok"},
        {"pbe,lyp", "ok"},
        {"m05", "ok"},  // a hybrid exchange and a plain correlation functional
        {"zlp-mgga", "mgga laplacian not implemented"},
        {"pbe,cs", "mgga laplacian not implemented"},
        {"pbe,vwn", "invalid method: X and C must be same family"},
        {"chachiyo", "invalid method: X and C must be same family"},
        // Composites whose correction is not implemented, whatever libxc
        // offers of their functional part.
        {"wb97x-d", "functional not fully implemented: \"wb97x-d\": its empirical dispersion "
                    "correction is missing"},
        {"WB97X-D", "functional not fully implemented: \"wb97x-d\": its empirical dispersion "
                    "correction is missing"},
        {"471", "functional not fully implemented: \"wb97x-d\": its empirical dispersion "
                "correction is missing"},
        {"wb97x-d3", "functional not fully implemented: \"wb97x-d3\": its D3 dispersion "
                     "correction is missing"},
        {"b97-3c", "functional not fully implemented: \"b97-3c\": its D3 dispersion and "
                   "short-range basis corrections are missing"},
        // Exact exchange screened by a Yukawa potential.
        {"camy-blyp", "yukawa range separation not implemented: \"camy-blyp\""},
        {"camy-b3lyp", "yukawa range separation not implemented: \"camy-b3lyp\""},
        {"camy-pbeh", "yukawa range separation not implemented: \"camy-pbeh\""},
        {"lcy-pbe", "yukawa range separation not implemented: \"lcy-pbe\""},
        {"lcy-blyp", "yukawa range separation not implemented: \"lcy-blyp\""},
        {"bn05", "yukawa range separation not implemented: \"bn05\""},
        // rVV10 non-local correlation.
        {"scan,scan-rvv10", "rvv10 not implemented: \"scan,scan-rvv10\""},
        // Functionals of one- and two-dimensional systems.
        {"1d-ehwlrg-1", "invalid method: not a 3D functional: \"1d-ehwlrg-1\""},
        {"2d,2d-prm", "invalid method: not a 3D functional: \"2d,2d-prm\""},
        {"slater,1d-csc", "invalid method: not a 3D functional: \"slater,1d-csc\""},
        {"2d-pbe,pbe", "invalid method: not a 3D functional: \"2d-pbe,pbe\""},
        // libxc has no energy for this one.
        {"tih", "invalid method: no energy or potential in libxc: \"tih\""},
    };
    for (auto& c : cases)
        EXPECT_EQ(validate_result(c.method), c.result) << c.method;
}

// Functionals the engine names but the linked libxc lacks are refused as
// needing a newer libxc, whether combined, exchange or correlation.
TEST(FunctionalLayer, MembersMissingFromLibxc)
{
    // The version is read at run time, because the message names the libxc that is linked.
    const std::string newer =
        std::string("invalid method: needs a newer libxc than ") + xc_version_string() + ": ";
    // Both outcomes are refusals, but the missing functional is reported ahead of the rVV10 term.
    // Once libxc has number 652, the rVV10 reason shows instead.
    if (!libxc_knows(652))
        EXPECT_EQ(validate_result("vcml-rvv10"), newer + "\"vcml-rvv10\"");
    else
        EXPECT_EQ(validate_result("vcml-rvv10"), "rvv10 not implemented: \"vcml-rvv10\"");
    // With a libxc that has the functional, the outcome is left unchecked here; the tests that
    // walk the full lists still cover it.
    if (!libxc_knows(387))
        EXPECT_EQ(validate_result("pbe,cc"), newer + "\"pbe,cc\"");
    if (!libxc_knows(324))
        EXPECT_EQ(validate_result("ncapr,pbe"), newer + "\"ncapr,pbe\"");
    // Describing a functional that libxc lacks ends the run with the bare "xc init" message. The
    // fuller text comes from method_validate, so validation has to come first for a user to see
    // it.
    if (!libxc_knows(660))
        EXPECT_EQ(fatal_message([] { (void)method_describe(m("r2scan0")); }), "xc init");
}

// Every combined functional either validates, after which every method
// question answers, or is refused with one of the layer's messages.
TEST(FunctionalLayer, EveryCombinedFunctionalIsAnsweredOrRefused)
{
    // Prefixes, since several messages go on with the method's name or the libxc version. The
    // unequal-omega and "xc init" messages are left out on purpose of this list's check: a
    // combined functional that ends with one of them fails the test.
    const std::vector<std::string> refusals = {
        "invalid method: unsupported xc family", "invalid method: bad functional",
        "mgga laplacian not implemented", "functional not fully implemented: ",
        "invalid method: not a 3D functional: ", "yukawa range separation not implemented: ",
        "rvv10 not implemented: ", "invalid method: no energy or potential in libxc: ",
        "invalid method: needs a newer libxc than "};
    for (int v = DFTXC_BASE; v < DFTXC_BASE + DFTXC_COUNT; ++v) {
        // Builds the method code from the enum value directly, so members are covered without
        // going through the name parser.
        const int method = v + METHOD_DFT_BIT;
        process_result r = run_in_child([method] {
            // Validation comes first because it is the gate for the calls after it: if it refuses,
            // the child ends here with one of the listed messages, and if it passes, the remaining
            // questions must be answered without ending the run.
            method_validate(method);
            char buf[128];
            method_family_name(method, buf, 64);
            (void)method_describe(method);
            xc_exchange_params p;
            method_range_separation(method, &p);
            double c[4];
            method_vv10_coefs(method, c);
            (void)method_has_vv10(method);
            (void)method_family(method);
        });
        if (r.status == 0)
            continue;
        bool known = false;
        // rfind with position 0 matches only at the start of the text, which makes it a prefix
        // test. A child that dies without a message matches no prefix and is reported as a
        // failure.
        for (const auto& prefix : refusals)
            known = known || r.err.rfind("error: " + prefix, 0) == 0;
        EXPECT_TRUE(known) << dftxc_name(v) << ": status " << r.status << " " << r.err;
    }
}

// Functionals whose names include a dispersion term that is not added run
// as the bare functional and say so; every member named for a dispersion
// term is either among them or refused.
TEST(FunctionalLayer, DispersionNamedFunctionals)
{
    const std::string d = "the empirical dispersion correction (-D)";
    const std::string vdw = "the non-local vdW-DF correlation";
    struct {
        const char* method;
        std::string missing;
    } cases[] = {
        {"b97-d", d},          {"oblyp-d", d},         {"opbe-d", d},
        {"opwlyp-d", d},       {"otpss-d", d},         {"ssb-d,pbe", d},
        {"revssb-d,pbe", d},   {"beefvdw", vdw},       {"beefvdw,pbe", vdw},
        {"optb88-vdw,pbe", vdw}, {"mbeefvdw,tpss", vdw}, {"b97", ""},
        {"b3lyp", ""},         {"pbe", ""},            {"wb97x-v", ""},
        {"vv10", ""},          {"ssb,pbe", ""},        {"pbe,lyp", ""},
    };
    for (const auto& c : cases) {
        const int method = m(c.method);
        const char* missing = method_missing_dispersion(method);
        // A null pointer means that nothing is missing; it is mapped to the empty string used in
        // the table.
        EXPECT_EQ(missing ? missing : "", c.missing) << c.method;
        // A missing dispersion term is a note and not a refusal, so these methods must still
        // validate.
        EXPECT_EQ(validate_result(c.method), "ok") << c.method;
    }
    // One row per enum, with its half-open range [base, base + count) and the functions that give
    // a member's name and libxc number, so that one loop serves all three.
    struct {
        int base, count;
        const char* (*name)(int);
        int (*id)(int);
    } lists[] = {
        {DFTXC_BASE, DFTXC_COUNT, dftxc_name, dftxc_libxc_id},
        {DFTEXCHANGE_BASE, DFTEXCHANGE_COUNT, dftexchange_name, dftexchange_libxc_id},
        {DFTCORRELATION_BASE, DFTCORRELATION_COUNT, dftcorrelation_name, dftcorrelation_libxc_id},
    };
    for (const auto& l : lists)
        for (int v = l.base; v < l.base + l.count; ++v) {
            const std::string name = l.name(v);
            const size_t n = name.size();
            // Goes by spelling: "vdw", "-d3" or "-3c" anywhere, or "-d" at the end. So b97-d,
            // wb97x-d3 and b97-3c count as named, while wb97x-v does not. The length test comes
            // first because n - 2 is unsigned and would wrap round for a one-character name.
            const bool named = name.find("vdw") != std::string::npos ||
                               (n > 2 && name.compare(n - 2, 2, "-d") == 0) ||
                               name.find("-d3") != std::string::npos ||
                               name.find("-3c") != std::string::npos;
            const bool missing = functional_missing_dispersion(l.id(v)) != nullptr;
            // Checked in both directions: a name that promises dispersion must be noted or
            // refused, and a name that does not must carry no note. A new functional whose name
            // fits the spelling rule therefore needs one of the two.
            if (named)
                EXPECT_TRUE(missing ||
                            functional_refusal(l.id(v), name.c_str()) != xc_refusal::none)
                    << name;
            else
                EXPECT_FALSE(missing) << name;
        }
}

namespace {

// The family class of a libxc functional, 0 when libxc does not know it.
int family_of(int number)
{
    // The null pointers skip the two outputs that are not needed here. Hybrid and plain families
    // fall into one class, because that class is what the parts of a pair must share.
    switch (xc_family_from_id(number, nullptr, nullptr)) {
    case XC_FAMILY_LDA:
    case XC_FAMILY_HYB_LDA: return XCIFAMILY_LDA;
    case XC_FAMILY_GGA:
    case XC_FAMILY_HYB_GGA: return XCIFAMILY_GGA;
    case XC_FAMILY_MGGA:
    case XC_FAMILY_HYB_MGGA: return XCIFAMILY_MGGA;
    default: return 0;
    }
}

// A usable functional of the same family to pair an exchange or a
// correlation functional with.
const char* partner(int number, bool exchange)
{
    // The partner's family must match, or the run would complain of mixed families and hide the
    // reason under test. A functional libxc lacks has family 0 and gets pbe; it is still refused
    // as missing, as "pbe,cc" shows. tpss and pbe name both an exchange and a correlation part, so
    // only the LDA case depends on the side.
    switch (family_of(number)) {
    case XCIFAMILY_LDA: return exchange ? "vwn" : "slater";
    case XCIFAMILY_MGGA: return "tpss";
    default: return "pbe";
    }
}

// What the checks of a run (at -m and at set-up) say about a method.
std::string run_checks_result(const std::string& text)
{
    const int method = m(text.c_str());
    // Kept as one callable because a refused method needs it twice, once for the status and once
    // for the message. The range separation is included since unequal omegas pass method_validate.
    const auto checks = [method] {
        method_validate(method);
        xc_exchange_params p;
        method_range_separation(method, &p);
    };
    return run_in_child(checks).status == 0 ? "ok" : fatal_message(checks);
}

// What a run prints for a reason -X gives.
std::string run_message(const std::string& reason, const std::string& method)
{
    const std::string quoted = "\"" + method + "\"";
    const std::string newer = std::string("needs a newer libxc than ") + xc_version_string();
    const std::string incomplete = "not fully implemented: ";
    if (reason == newer)
        return "invalid method: " + newer + ": " + quoted;
    // The listed reason has no method name, so it is put in after the prefix. For wb97x-d3, "not
    // fully implemented: its D3 dispersion correction is missing" becomes "functional not fully
    // implemented: "wb97x-d3": its D3 dispersion correction is missing".
    if (reason.rfind(incomplete, 0) == 0)
        return "functional " + incomplete + quoted + ": " + reason.substr(incomplete.size());
    // Reasons whose run message is worded differently. The Laplacian and omega messages do not
    // quote the method.
    const std::map<std::string, std::string> messages = {
        {"needs the density Laplacian", "mgga laplacian not implemented"},
        {"not a 3D functional", "invalid method: not a 3D functional: " + quoted},
        {"no energy or potential in libxc",
         "invalid method: no energy or potential in libxc: " + quoted},
        {"Yukawa range separation not implemented",
         "yukawa range separation not implemented: " + quoted},
        {"rVV10 not implemented", "rvv10 not implemented: " + quoted},
        {"range-separated: no correlation functional of its family has its omega",
         "expect equal omega parameter values for xc"},
    };
    auto it = messages.find(reason);
    // A reason without an entry gives a text that no run prints, so the comparison fails and shows
    // the new reason.
    return it == messages.end() ? "unknown reason: " + reason : it->second;
}

}  // namespace

// -X lists as valid exactly the names a run accepts, and lists every other
// name with the reason the run gives when it refuses it. An exchange or a
// correlation name is tried in pairs with usable partners of its family: one
// without range separation and the one pair of range-separated LDA parts.
TEST(FunctionalLayer, ListedNamesAgreeWithRuns)
{
    testing::internal::CaptureStdout();
    print_functional_names();
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::map<std::string, std::string> listed[3];  // name -> "" (valid) or the reason
    const char* labels[3] = {"XC", "X", "C"};
    int section = -1;  // 0..2 valid lists, 3 refused, 4 dispersion notes
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // Each "valid " heading moves to the next map, so the listing must print the combined,
        // exchange and correlation sections in that order, with a heading ahead of the first row.
        if (line.rfind("valid ", 0) == 0) {
            ++section;
            continue;
        }
        if (line.rfind("refused names", 0) == 0) {
            section = 3;
            continue;
        }
        if (line.rfind("names that run without", 0) == 0) {
            section = 4;
            continue;
        }
        // Rows are indented by two blanks; other text is skipped. The names in the dispersion
        // notes are skipped too, because they run and so belong to the valid lists.
        if (line.rfind("  ", 0) != 0 || section == 4)
            continue;
        if (section < 3) {
            std::istringstream row(line);
            std::string name;
            while (row >> name)
                listed[section][name] = "";
            continue;
        }
        // "  KIND NAME  reason": the kind in 3 columns, the name in 19.
        const std::string kind = line.substr(2, line.find(' ', 2) - 2);
        // The name starts at 2 + 3 = 5 and the reason at 5 + 19 = 24. A name must be shorter than
        // 19 characters to leave the blank that ends it here.
        const std::string name = line.substr(5, line.find(' ', 5) - 5);
        const std::string reason = line.substr(24);
        for (int l = 0; l < 3; ++l)
            if (kind == labels[l]) {
                // Checked before the assignment, which would replace the empty reason of a name
                // already listed as valid.
                EXPECT_EQ(listed[l].count(name), 0u) << name << " listed twice";
                listed[l][name] = reason;
            }
    }
    // The maps drop repeated names, so a size equal to the enum's count means that many different
    // names were listed. A wrong size stops the test before any runs are tried.
    ASSERT_EQ(listed[0].size(), size_t{DFTXC_COUNT});
    ASSERT_EQ(listed[1].size(), size_t{DFTEXCHANGE_COUNT});
    ASSERT_EQ(listed[2].size(), size_t{DFTCORRELATION_COUNT});
    int refused = 0;
    for (int l = 0; l < 3; ++l)
        for (const auto& [name, reason] : listed[l]) {
            std::vector<std::string> methods = {name};
            if (l == 1) {
                const int id = dftexchange_libxc_id(dftexchange_parse(name.c_str()));
                // For erf this gives "erf,vwn" and "erf,pmgb06"; the second pairs it with the
                // range-separated LDA correlation. The correlation side below reaches the same
                // pair from pmgb06.
                methods = {name + "," + partner(id, true), name + ",pmgb06"};
            }
            if (l == 2) {
                const int id = dftcorrelation_libxc_id(dftcorrelation_parse(name.c_str()));
                // The inner parentheses make a std::string first; partner returns a C string,
                // which cannot be added to the literal "," directly.
                methods = {partner(id, false) + ("," + name), "erf," + name};
            }
            if (reason.empty()) {
                bool runs = false;
                // One working pair is enough for a valid name, and the short-circuit stops
                // starting children once it is found.
                for (const auto& method : methods)
                    runs = runs || run_checks_result(method) == "ok";
                EXPECT_TRUE(runs) << labels[l] << " " << name << ": "
                                  << run_checks_result(methods[0]);
            } else {
                // Only the first method is compared, the one with the ordinary partner: the reason
                // listed for a range-separated exchange functional is the omega mismatch that this
                // pair runs into.
                EXPECT_EQ(run_checks_result(methods[0]), run_message(reason, methods[0]))
                    << labels[l] << " " << name;
                // Counted over the three lists together; for libxc 5.2.3 the terms below add up to
                // 125, and other versions are not held to a number.
                ++refused;
            }
        }
    // Today's libxc: the composites, the members it lacks, those that need
    // the Laplacian, the 1D and 2D ones, the Yukawa-screened ones, those
    // without energy, rVV10 and the range-separated exchange functionals
    // without a partner.
    if (std::string(xc_version_string()) == "5.2.3")
        EXPECT_EQ(refused, 3 + 42 + 35 + 15 + 6 + 3 + 1 + 20);
}

TEST(FunctionalLayer, DimsAndDerivOrders)
{
    // Of the sizes checked for LDA, only the kernel follows the second argument: 2 for 2 and 1 for
    // 1. The GGA kernel is 0. The GGA density has four components, the value and three gradient
    // parts; the meta-GGA density has two more, but its potential has one fewer than its density.
    xc_dims d = xc_family_dims(XCIFAMILY_LDA, 2);
    EXPECT_EQ(d.density, 1);
    EXPECT_EQ(d.potential, 1);
    EXPECT_EQ(d.kernel, 2);
    EXPECT_EQ(xc_family_dims(XCIFAMILY_LDA, 1).kernel, 1);
    d = xc_family_dims(XCIFAMILY_GGA, 2);
    EXPECT_EQ(d.density, 4);
    EXPECT_EQ(d.potential, 4);
    EXPECT_EQ(d.kernel, 0);
    d = xc_family_dims(XCIFAMILY_MGGA, 1);
    EXPECT_EQ(d.density, 6);
    EXPECT_EQ(d.potential, 5);
    // A GGA needs one order more than the derivative asked for, because of the density gradient: 2
    // + 1 = 3 for DERIV_SECOND. A meta-GGA already needs 2 for the energy, so DERIV_FIRST does not
    // raise it.
    EXPECT_EQ(xc_deriv_order(XCIFAMILY_GGA, DERIV_SECOND), 3);
    EXPECT_EQ(xc_deriv_order(XCIFAMILY_LDA, DERIV_ENERGY), 0);
    EXPECT_EQ(xc_deriv_order(XCIFAMILY_MGGA, DERIV_ENERGY), 2);
    EXPECT_EQ(xc_deriv_order(XCIFAMILY_MGGA, DERIV_FIRST), 2);
    // The values just outside the enums, one past the end and one before the start, must end the
    // run instead of returning a size or an order.
    EXPECT_EQ(fatal_message([] { xc_family_dims(XCIFAMILY_MGGA + 1, 1); }),
              "internal error: invalid family");
    EXPECT_EQ(fatal_message([] { xc_deriv_order(XCIFAMILY_LDA, DERIV_SECOND + 1); }),
              "internal error: invalid enum");
    EXPECT_EQ(fatal_message([] { xc_deriv_order(XCIFAMILY_LDA - 1, DERIV_ENERGY); }),
              "internal error: invalid enum");
    EXPECT_EQ(fatal_message([] { method_family(METHOD_HF); }), "invalid DFT method: 2575665");
}

TEST(FunctionalLayer, Evaluations)
{
    // Slater exchange: e = -C rho^(4/3), C = (3/4)(3/pi)^(1/3).
    const double C = 0.75 * std::cbrt(3 / M_PI);
    // Cube roots of 1 and 2 keep the numbers easy to follow. The energy returned is per particle,
    // e / rho = -C rho^(1/3). At rho = 8 that is -2C, the potential is -(4/3)(2C) = -8C/3, and the
    // second derivative is -(4/9)C / 4 = -C/9.
    const double rho[2] = {1.0, 8.0};
    double zk[2], vrho[2], v2[2];
    xc_eval_lda2(1, 1, 2, rho, zk, vrho, v2);
    for (int i = 0; i < 2; ++i) {
        const double r = rho[i];
        EXPECT_NEAR(zk[i], -C * std::cbrt(r), 1e-12);
        EXPECT_NEAR(vrho[i], -4.0 / 3 * C * std::cbrt(r), 1e-12);
        EXPECT_NEAR(v2[i], -4.0 / 9 * C / std::cbrt(r * r), 1e-12);
    }
    double zk1[1], vr1[1];
    // One point, so only rho[0] is read. The energy must equal the one from xc_eval_lda2 exactly,
    // without a tolerance.
    xc_eval_lda(1, 1, 1, rho, zk1, vr1);
    EXPECT_EQ(zk1[0], zk[0]);

    // Polarised with equal spins gives the unpolarised energy and potential.
    const double rho_ab[2] = {0.5, 0.5}, sigma_ab[3] = {0.1, 0.1, 0.1};
    // The total gradient square is the up-up part, twice the up-down part and the down-down part:
    // 0.1 + 2 * 0.1 + 0.1 = 0.4. The spin densities likewise add up to rho[0] = 1.
    const double sigma = 0.4;
    double zu, vu, vsu, zp, vp[2], vsp[3];
    xc_eval_gga(101, 1, 1, rho, &sigma, &zu, &vu, &vsu);
    xc_eval_gga(101, 2, 1, rho_ab, sigma_ab, &zp, vp, vsp);
    EXPECT_NEAR(zu, zp, 1e-12);
    EXPECT_NEAR(vu, vp[0], 1e-12);
    // With equal spins each of the three parts is sigma / 4, so by the chain rule the unpolarised
    // derivative is a quarter of their sum.
    EXPECT_NEAR(vsu, (vsp[0] + vsp[1] + vsp[2]) / 4, 1e-12);

    // tau is split evenly like the density, 0.15 + 0.15 = 0.3, so both calls describe the same
    // point.
    const double lapl = 0.0, tau = 0.3, tau_ab[2] = {0.15, 0.15}, lapl_ab[2] = {0, 0};
    double vl, vt, vlp[2], vtp[2];
    xc_eval_mgga(263, 1, 1, rho, &sigma, &lapl, &tau, &zu, &vu, &vsu, &vl, &vt);
    xc_eval_mgga(263, 2, 1, rho_ab, sigma_ab, lapl_ab, tau_ab, &zp, vp, vsp, vlp, vtp);
    EXPECT_NEAR(zu, zp, 1e-12);
    // Each spin carries half of tau, and the two equal spin derivatives, weighted by one half, add
    // up to the unpolarised one.
    EXPECT_NEAR(vt, vtp[0], 1e-12);
    EXPECT_LT(zu, 0);

    xc_eval_lda(1, 1, 0, nullptr, nullptr, nullptr);  // no points: nothing to do
    // A number libxc cannot initialise ends the run with the same message as describing a missing
    // functional.
    EXPECT_EQ(fatal_message([] {
                  double z, v;
                  const double r = 1;
                  xc_eval_lda(99999, 1, 1, &r, &z, &v);
              }),
              "xc init");
}
