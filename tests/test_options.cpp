/*
 * Checks the option parser by feeding word lists and parameter lines into an options record, then
 * comparing its fields or the text that ends the process. Accepted input goes through the parsed
 * helper, which builds an argv and owns the record it fills. Refused input ends the process with
 * status 1, so those cases run as death tests in a child process and leave the parent's records
 * untouched. The last tests capture standard output and compare the option echo, the usage text
 * and the functional lists with literal text, so a change of wording or column width there must be
 * matched here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "settings/enums.h"
#include "settings/methods.h"
#include "settings/options.h"
#include "support/test_support.h"

namespace {

// Parses the words (the program name is added) into a fresh record, with
// files not allowed so that nothing is opened.
struct parsed {
    // Freed by the destructor even when the caller passed the record in, so a caller that keeps
    // ownership must set this to null first.
    options* opt;
    explicit parsed(std::vector<std::string> words, options* into = nullptr)
    {
        // A null into means a new record with default values. Passing an existing one parses on
        // top of what it already holds, which is how accumulation across two sources is tested.
        opt = into ? into : options_new();
        std::vector<char*> argv;
        static char program[] = "korvel";
        argv.push_back(program);
        // The pointers lead into the strings of the by-value parameter, so they stay valid only
        // until the constructor returns.
        for (auto& w : words)
            argv.push_back(w.data());
        // The argument vector ends in a null pointer as main's does, and the count passed below
        // leaves it out.
        argv.push_back(nullptr);
        parse_options(static_cast<int>(argv.size()) - 1, argv.data(), false, opt);
    }
    ~parsed() { options_free(opt); }
};

// One command line that must end the process, with a regular expression searched for in its
// standard error. Parentheses in a message therefore need escaping.
struct refusal {
    std::vector<std::string> words;
    const char* message;
};

TEST(Options, Defaults)
{
    options* o = options_new();
    EXPECT_EQ(o->basis, 9562656);
    EXPECT_EQ(o->grid_level, 9325130);
    EXPECT_EQ(o->guess, 7618656);
    EXPECT_EQ(o->job, 7568305);
    EXPECT_EQ(o->json_level, 5480280);
    EXPECT_EQ(o->memory_mb, -1);
    EXPECT_EQ(o->method, 2575665);
    EXPECT_EQ(o->nspin, 1);
    // One femtosecond in atomic units of time: the field holds the converted value, while -S and
    // the echo use femtoseconds.
    EXPECT_DOUBLE_EQ(o->timestep, 41.341373335170154);
    EXPECT_EQ(o->units, 8763999);
    EXPECT_EQ(o->verbosity, 7793129);
    options_free(o);
}

TEST(Options, AcceptedValues)
{
    // Mixes attached and separate arguments and sits on the limits: 32-bit extremes for -c, -s and
    // -R, the top of the range for -P, zero for -D, -K, -M and -t. A negative number as a separate
    // word is still taken as the argument of -c.
    parsed p({"-c", "-2147483647", "-D0", "-S", "0.5", "-K", "0", "-bdef2-SVP", "-jOPTL",
              "-G", "defgrid3", "-ghcore", "-Ubohr", "-mljtest", "-M", "0", "-P192", "-R",
              "2147483647", "-s", "2147483646", "-T16", "-t0", "-I1000000", "-i200", "-u"});
    const options* o = p.opt;
    EXPECT_EQ(o->charge, -2147483647);
    EXPECT_EQ(o->diis_size, 0);
    // Half of the default 41.341373335170154, since 0.5 fs was given.
    EXPECT_DOUBLE_EQ(o->timestep, 20.670686667585077);
    EXPECT_EQ(o->temperature, 0.0);
    EXPECT_EQ(o->basis, 9562858);
    EXPECT_EQ(o->job, 7568309);
    EXPECT_EQ(o->grid_level, 9325132);
    EXPECT_EQ(o->guess, 7618657);
    EXPECT_EQ(o->units, 8764000);
    EXPECT_EQ(o->method, 2575666);
    EXPECT_EQ(o->memory_mb, 0);
    EXPECT_EQ(o->threads, 192);
    EXPECT_EQ(o->seed, 2147483647);
    EXPECT_EQ(o->spin, 2147483646);
    EXPECT_EQ(o->opt_tol, 16);
    EXPECT_EQ(o->scf_tol, 0);
    EXPECT_EQ(o->max_steps, 1000000);
    EXPECT_EQ(o->scf_maxit, 200);
    EXPECT_EQ(o->nspin, 2);
}

TEST(Options, Refusals)
{
    // Pairs with the accepted limits: -c takes -2147483647 but not one less, -s takes 2147483646
    // but not one more, and -P stops at 192. A number too long for any integer type still gets the
    // range message, while trailing characters as in 5x make it invalid.
    const std::vector<refusal> cases = {
        {{"-D", "33"}, "expect integer in range 0-32: 33"},
        {{"-D", "-1"}, "expect integer in range 0-32: -1"},
        {{"-D", "5x"}, "invalid integer: 5x"},
        {{"-D", "99999999999999999999"}, "expect integer in range 0-32: 99999999999999999999"},
        {{"-c", "-2147483648"}, "integer out of range: -2147483648"},
        {{"-s", "2147483647"}, "integer out of range: 2147483647"},
        {{"-P", "193"}, "expect integer in range 0-192: 193"},
        {{"-S", "0"}, "timestep must be positive: 0"},
        {{"-K", "-1"}, "temperature must not be negative: -1"},
        {{"-K", "1e"}, "invalid number: 1e"},
        {{"-U", "foo"}, "invalid unit \"foo\" \\(valid: ang bohr\\)"},
        {{"-j", "nope"}, "invalid job \"nope\""},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-:"}, "invalid option -- ':'"},
        {{"--foo"}, "invalid option -- '-'"},
        {{"-vq"}, "invalid option -- 'q'"},
        {{"-D"}, "option requires an argument -- 'D'"},
        {{"-v", "-c"}, "option requires an argument -- 'c'"},
        {{"file"}, "unexpected argument: file"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(parsed p(c.words), ::testing::ExitedWithCode(1), c.message) << c.words[0];
}

// Empty and non-finite arguments are refused, with the field's own message.
TEST(Options, EmptyAndNonFiniteArguments)
{
    // The trailing newline in the first four patterns proves that nothing follows the colon. For
    // -S, 1e308 is itself finite, but times about 41.34 it passes the largest double, near
    // 1.8e308. -1e400 shows that the finiteness check comes before the sign check.
    const std::vector<refusal> cases = {
        {{"-c", ""}, "invalid integer: \n"},
        {{"-D", ""}, "invalid integer: \n"},
        {{"-K", ""}, "invalid number: \n"},
        {{"-S", ""}, "invalid number: \n"},
        // nan is no number, whatever its sign; it is not called negative.
        {{"-K", "nan"}, "invalid number: nan"},
        {{"-K", "-nan"}, "invalid number: -nan"},
        {{"-S", "nan"}, "invalid number: nan"},
        {{"-S", "NAN(1)"}, "invalid number: NAN\\(1\\)"},
        // Infinite as given, by overflow, or once converted to atomic units.
        {{"-K", "inf"}, "invalid number: inf"},
        {{"-K", "-inf"}, "invalid number: -inf"},
        {{"-K", "1e400"}, "invalid number: 1e400"},
        {{"-S", "inf"}, "invalid number: inf"},
        {{"-S", "1e308"}, "invalid number: 1e308"},
        {{"-S", "-1e400"}, "invalid number: -1e400"},
    };
    // Labelled by the argument, since the option letter repeats across these cases.
    for (const auto& c : cases)
        EXPECT_EXIT(parsed p(c.words), ::testing::ExitedWithCode(1), c.message) << c.words[1];
}

TEST(Options, GetoptRules)
{
    // A cluster of flags ending in an option with an attached argument.
    parsed a({"-vvuJP3"});
    // Two v flags raise the level by two from its default 7793129, and the single J raises its own
    // by one.
    EXPECT_EQ(a.opt->verbosity, 7793131);
    EXPECT_EQ(a.opt->nspin, 2);
    EXPECT_EQ(a.opt->json_level, 5480281);
    EXPECT_EQ(a.opt->threads, 3);
    // The next word is the argument whatever it looks like.
    EXPECT_EXIT(parsed p({"-j", "-v"}), ::testing::ExitedWithCode(1), "invalid job \"-v\"");
    // As the argument of -j, the double dash does not end the options.
    EXPECT_EXIT(parsed p({"-j", "--"}), ::testing::ExitedWithCode(1), "invalid job \"--\"");
    EXPECT_EXIT(parsed p({"-P1", "--", "-v", "x"}), ::testing::ExitedWithCode(1),
                "unexpected argument: -v");
    // "--" ends the options; "-" alone is a positional word.
    EXPECT_EXIT(parsed p({"--", "-v"}), ::testing::ExitedWithCode(1), "unexpected argument: -v");
    // The newline in the pattern ensures that the whole reported word is a lone dash.
    EXPECT_EXIT(parsed p({"-"}), ::testing::ExitedWithCode(1), "unexpected argument: -\n");
    // Positional words are handled after every option: the bad option wins.
    EXPECT_EXIT(parsed p({"in", "-D", "40"}), ::testing::ExitedWithCode(1),
                "expect integer in range 0-32: 40");
    // With several positional words the first one is reported.
    EXPECT_EXIT(parsed p({"in", "out", "-v"}), ::testing::ExitedWithCode(1),
                "unexpected argument: in");
}

TEST(Options, LevelsAccumulate)
{
    parsed a({"-J", "-J", "-J", "-vvvvv"});
    // Levels saturate: three -J raise 5480280 by only two, and five v raise 7793129 by only three.
    EXPECT_EQ(a.opt->json_level, 5480282);
    EXPECT_EQ(a.opt->verbosity, 7793132);
    options* o = options_new();
    // Spaces, a tab and a line ending all separate words, and no empty word results from the
    // leading blank or the trailing CR LF.
    char line[] = " -v -mnone\t-u\r\n";
    parse_option_line(line, o);
    parsed b({"-vv"}, o);
    // One v from the line plus two from the words gives three above the default. The fields set by
    // -u and -mnone survive the second parse because it does not reset the record.
    EXPECT_EQ(b.opt->verbosity, 7793132);
    EXPECT_EQ(b.opt->nspin, 2);
    EXPECT_EQ(b.opt->method, 2575664);
    // The record is freed below, so the helper must let go of it or it would be freed twice.
    b.opt = nullptr;
    options_free(o);
}

TEST(Options, ParameterLineWordLimit)
{
    // Sixty-one words are the most a parameter line may hold; one more ends the process.
    std::string line61, line62;
    for (int i = 0; i < 61; ++i)
        line61 += " -v";
    line62 = line61 + " -v";
    options* o = options_new();
    parse_option_line(line61.data(), o);
    EXPECT_EQ(o->verbosity, 7793132);
    EXPECT_EXIT(parse_option_line(line62.data(), o), ::testing::ExitedWithCode(1),
                "too many arguments");
    char positional[] = "-v water.inp";
    EXPECT_EXIT(parse_option_line(positional, o), ::testing::ExitedWithCode(1),
                "unexpected argument: water.inp");
    options_free(o);
}

TEST(Options, EchoAndUsage)
{
    testing::internal::CaptureStdout();
    options* o = options_new();
    options_print(o);
    o->nspin = 2;
    o->method = METHOD_NONE;
    // Stored in atomic units, so that the echo converts it back to 0.5.
    o->timestep = 0.5 / FS_PER_AU_TIME;
    options_print(o);
    options_free(o);
    std::string s = testing::internal::GetCapturedStdout();
    // The echo is compared whole, so adding, dropping or reordering an option breaks this. -u
    // appears only when nspin is 2.
    EXPECT_EQ(s,
              " -c0 -D8 -G1 -gsad -I200 -i50 -jsp -K300.0 -mhf -R0 -S1.0 -s0 -T6 -t9 -Uang\n"
              " -c0 -D8 -G1 -gsad -I200 -i50 -jsp -K300.0 -u -mnone -R0 -S0.5 -s0 -T6 -t9 -Uang\n");

    testing::internal::CaptureStdout();
    print_usage();
    std::string u = testing::internal::GetCapturedStdout();
    // One newline per usage line, so a new option line changes this count.
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 25);
    EXPECT_NE(u.find("  -b basis             default basis set (sto3g)\n"), std::string::npos);
    EXPECT_NE(u.find("  -m method            method to use, see -X (hf)\n"), std::string::npos);
    EXPECT_NE(u.find("  -S <float>           timestep in femtoseconds (1.0)\n"), std::string::npos);
}

TEST(Options, FunctionalNames)
{
    testing::internal::CaptureStdout();
    print_functional_names();
    std::string s = testing::internal::GetCapturedStdout();
    // The valid lists leave out what a run refuses; the refused names follow
    // with the reason, then the names that run without their dispersion term.
    EXPECT_EQ(s.rfind("valid XC names:\n  corrksdt           gdsmfb             ksdt", 0), 0u);
    EXPECT_NE(s.find("\n\nvalid X names:\n  slater             erf "), std::string::npos);
    // The blank line, heading and first row are matched together, which pins the start of the
    // section as well as the row.
    EXPECT_NE(s.find("\n\nrefused names, with the reason:\n"
                     "  XC 1d-ehwlrg-1        not a 3D functional\n"),
              std::string::npos);
    EXPECT_NE(s.find("\n  XC zlp-mgga           needs the density Laplacian\n"),
              std::string::npos);
    EXPECT_NE(s.find("\n  XC camy-blyp          Yukawa range separation not implemented\n"),
              std::string::npos);
    EXPECT_NE(s.find("\n  XC wb97x-d            not fully implemented: its empirical dispersion "
                     "correction is missing\n"),
              std::string::npos);
    EXPECT_NE(s.find("\n  C  scan-rvv10         rVV10 not implemented\n"), std::string::npos);
    EXPECT_NE(s.find("\n\nnames that run without the dispersion term they name:\n"
                     "  XC b97-d              the empirical dispersion correction (-D) is not "
                     "added\n"),
              std::string::npos);
    EXPECT_NE(s.find("\n  X  optb88-vdw         the non-local vdW-DF correlation is not added\n"),
              std::string::npos);
    EXPECT_NE(s.find("\n\nmethod format: -mXC or -mX,C for DFT\n"
                     "               -mhf for Hartree-Fock theory\n"
                     "               -mnone no-op method\n"),
              std::string::npos);
    // Rows are "  " and four 19-character fields.
    size_t row = s.find('\n') + 1;
    // 2 + 76 = 78 characters, so the last field is padded to full width too.
    EXPECT_EQ(s.find('\n', row) - row, 2u + 4 * 19);
}

}  // namespace
