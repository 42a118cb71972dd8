// The analytic Hessian job end to end: agreement with central differences
// of analytic gradients and with reference Hessians, translational
// invariance and symmetry, independence of threads and J/K mode, empty
// spins and no electrons, the text and JSON output and the refused methods.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "dft/functional.h"
#include "hessian/hessian.h"
#include "scf/nuclear.h"
#include "settings/elements.h"
#include "settings/methods.h"
#include "support/korvel_json.h"
#include "support/test_support.h"

namespace {

const std::string& water = water_bohr;
// Distorted geometries, so that no element vanishes by symmetry.
const std::string water_distorted = "O 0.05 -0.143225816552 0.02\nH 1.70 1.10 -0.10\n"
                                    "H -1.60 1.20 0.08\n";
const std::string nh2 = "N 0 0 0\nH 1.5 0.1 -0.8\nH -1.5 0.2 -0.8\n";
const std::string hydrogen_fluoride = "F 0 0.1 -0.05\nH 0.3 -0.2 1.7\n";
const std::string h2 = "H 0 0 0\nH 0.3 0.2 1.4\n";
const std::string oh = "O 0.1 -0.05 0\nH 0.35 0.25 1.82\n";
const std::string no2_near_linear = "N 0 0 0\nO 2.25 0 -0.2\nO -2.26 0.02 -0.22\n";

struct hess_result {
    process_result p;
    std::vector<double> H;  // JSON "hess": row 3A + i, column 3B + j
};

// korvel in bohr on two threads (a later -P overrides), the final record
// on standard error.
hess_result korvel_hess(const std::string& args, const std::string& atoms)
{
    hess_result r;
    r.p = korvel_json("-Ubohr -P 2 " + args, atoms).p;
    r.H = json_numbers(r.p.err, "hess");
    return r;
}

// Off-diagonal atom blocks must mirror each other exactly; the diagonal
// blocks are accumulated as they come and are symmetric to rounding.
void expect_symmetric(const std::vector<double>& H, int natm, const std::string& name)
{
    const int n3 = 3 * natm;
    double diagonal = 0.0;
    for (int r = 0; r < n3; ++r)
        for (int c = 0; c < n3; ++c) {
            if (r / 3 != c / 3)
                ASSERT_EQ(H[r * n3 + c], H[c * n3 + r]) << name << " " << r << "," << c;
            else
                diagonal = std::fmax(diagonal, std::fabs(H[r * n3 + c] - H[c * n3 + r]));
        }
    EXPECT_LT(diagonal, 1e-9) << name;
}

// Moving every atom alike changes nothing: sum over A of H[(x,A),(y,B)].
double translation_residual(const std::vector<double>& H, int natm)
{
    const int n3 = 3 * natm;
    double worst = 0.0;
    for (int x = 0; x < 3; ++x)
        for (int col = 0; col < n3; ++col) {
            double sum = 0.0;
            for (int A = 0; A < natm; ++A)
                sum += H[(3 * A + x) * n3 + col];
            worst = std::fmax(worst, std::fabs(sum));
        }
    return worst;
}

struct difference_case {
    const char* name;
    std::string args, atoms;
    int natm;
    double tol;        // against nhs
    double transl_tol;  // translational invariance
};

void PrintTo(const difference_case& c, std::ostream* os) { *os << c.name; }

// hs against nhs (central differences of analytic gradients, 0.001 bohr).
void expect_central_differences(const difference_case& c)
{
    const hess_result a = korvel_hess("-t 12 -j hs " + c.args, c.atoms);
    const hess_result n = korvel_hess("-t 12 -j nhs " + c.args, c.atoms);
    ASSERT_EQ(a.p.status, 0) << c.name << a.p.err;
    ASSERT_EQ(n.p.status, 0) << c.name << n.p.err;
    ASSERT_EQ(a.H.size(), std::size_t(9 * c.natm * c.natm)) << c.name;
    EXPECT_LT(max_abs_difference(a.H, n.H), c.tol) << c.name;
    expect_symmetric(a.H, c.natm, c.name);
    EXPECT_LT(translation_residual(a.H, c.natm), c.transl_tol) << c.name;
}

}  // namespace

// Hartree-Fock: the differences seen are the finite-difference error, up
// to 1e-6 for the stiffer bonds. LDA on grid level 4: neither the analytic
// Hessian nor the gradients behind nhs follow the grid with the atoms, and
// both leave translational invariance to the grid; differences of about
// 1e-6 (water 6-31G: 1e-5). One test per molecule, each some 20 gradients.
const difference_case difference_cases[] = {
    {"water_631g", "-b 631g", water, 3, 1e-6, 1e-8},
    {"nh2_radical_631g", "-b 631g -u -s 1", nh2, 3, 3e-6, 2e-11},
    // About 1e-6 as a rule, but up to 6.5e-6 seen when the SCFs behind nhs
    // stop at other iterates (thread sums in another order under load).
    {"hf_def2tzvp_d_and_f", "-b def2tzvp", hydrogen_fluoride, 2, 1e-5, 1e-8},
    // One electron: the DIIS errors fall to rounding level, which must not
    // be extrapolated into the orbital energies.
    {"h2_cation_empty_beta", "-b 631g -u -s 1 -c 1", h2, 2, 1.5e-6, 1e-13},
    // Every orbital occupied: the response is the overlap part alone.
    {"he2_no_virtuals_sto3g", "-b sto3g", "He 0 0 0\nHe 0.2 0.1 2.5\n", 2, 1e-6, 1e-8},
    {"hf_lda_631g", "-b 631g -m slater,vwn -G 4", hydrogen_fluoride, 2, 5e-6, 1e-6},
    {"beh_radical_lda_631g", "-b 631g -m slater,vwn -G 4 -u -s 1",
     "Be 0 0.1 -0.05\nH 0.3 -0.2 2.6\n", 2, 4e-7, 4e-8},
};

class HessianDifferences : public testing::TestWithParam<difference_case> {};

TEST_P(HessianDifferences, MatchesCentralDifferencesOfGradients)
{
    expect_central_differences(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Molecules, HessianDifferences, testing::ValuesIn(difference_cases),
                         [](const testing::TestParamInfo<difference_case>& info) {
                             return std::string(info.param.name);
                         });

// Spherical 6-31G*, tight convergence, same bohr geometries. Psi4 1.3.2,
// scf_type pk: water, its analytic RHF Hessian; OH, five-point central
// differences (0.005 bohr) of its analytic UHF gradients, symmetrised
// (asymmetry before 4e-10), since that version has no analytic UHF Hessian.
// NWChem 7.0.2, analytic UHF Hessian (thresh 1e-10, tol2e 1e-14, CPHF
// converged to 7e-11): NO2 bent by 11 degrees from linear, whose response
// equations are ill-conditioned along the out-of-plane bend. That also
// magnifies what the SCF leaves, which the orbital gradient of 1e-10 that
// a Hessian's SCF reaches keeps below 1e-8 (with the -t test alone, -t 12
// and -t 13 had left it up to 2e-6 off). Seen: OH 5e-9, NO2 1e-9 on 1, 2
// and 8 threads.
TEST(Hessian, MatchesReferenceHessians)
{
    const std::vector<double> water_ref = {
        0.267905577395, 0.024314446916, -0.009964283495, -0.149677712477, -0.078300255599,
        0.007491036412, -0.118227864922, 0.053985808683, 0.002473247083, 0.024314446916,
        0.268120603208, -0.005295313170, -0.032208933342, -0.141067200528, 0.003962426642,
        0.007894486426, -0.127053402684, 0.001332886528, -0.009964283495, -0.005295313170,
        0.098433935783, 0.006421818917, 0.006508899295, -0.047472100426, 0.003542464578,
        -0.001213586125, -0.050961835361, -0.149677712477, -0.032208933342, 0.006421818917,
        0.171899455740, 0.054195355467, -0.008033249752, -0.022221743263, -0.021986422125,
        0.001611430835, -0.078300255599, -0.141067200528, 0.006508899295, 0.054195355467,
        0.126532100128, -0.004786918935, 0.024104900132, 0.014535100399, -0.001721980360,
        0.007491036412, 0.003962426642, -0.047472100426, -0.008033249752, -0.004786918935,
        0.049807620851, 0.000542213341, 0.000824492293, -0.002335520425, -0.118227864922,
        0.007894486426, 0.003542464578, -0.022221743263, 0.024104900132, 0.000542213341,
        0.140449608185, -0.031999386558, -0.004084677919, 0.053985808683, -0.127053402684,
        -0.001213586125, -0.021986422125, 0.014535100399, 0.000824492293, -0.031999386558,
        0.112518302285, 0.000389093832, 0.002473247083, 0.001332886528, -0.050961835361,
        0.001611430835, -0.001721980360, -0.002335520425, -0.004084677919, 0.000389093832,
        0.053297355786,
    };
    const std::vector<double> oh_ref = {
        0.022150487729, 0.009926617187, 0.060221477456, -0.022150487746, -0.009926617187,
        -0.060221477456, 0.009926617187, 0.025790247360, 0.072265772953, -0.009926617187,
        -0.025790247365, -0.072265772953, 0.060221477456, 0.072265772953, 0.452290663595,
        -0.060221477456, -0.072265772953, -0.452290663597, -0.022150487746, -0.009926617187,
        -0.060221477456, 0.022150487746, 0.009926617187, 0.060221477456, -0.009926617187,
        -0.025790247365, -0.072265772953, 0.009926617187, 0.025790247365, 0.072265772953,
        -0.060221477456, -0.072265772953, -0.452290663597, 0.060221477456, 0.072265772953,
        0.452290663597,
    };
    const std::vector<double> no2_ref = {
        9.8860124225e-01, -5.7055615552e-03, -8.5630320116e-05, -5.1883689369e-01,
        -2.1384582181e-05, 6.2868192000e-02, -4.6976434854e-01, 5.7269461374e-03,
        -6.2782561680e-02, -5.7055615552e-03, -3.6256401570e-01, -1.1904459961e-02,
        -4.7913365831e-03, 1.8311847144e-01, 5.6658601418e-03, 1.0496898138e-02,
        1.7944554427e-01, 6.2385998193e-03, -8.5630320116e-05, -1.1904459961e-02,
        -1.1262343928e-01, 1.6324918189e-01, 5.2418644084e-03, 5.8544303877e-02,
        -1.6316355157e-01, 6.6625955527e-03, 5.4079135425e-02, -5.1883689369e-01,
        -4.7913365831e-03, 1.6324918189e-01, 7.0599162086e-01, 2.0307642842e-03,
        -1.1257524376e-01, -1.8715472732e-01, 2.7605722989e-03, -5.0673938130e-02,
        -2.1384582181e-05, 1.8311847144e-01, 5.2418644084e-03, 2.0307642842e-03,
        -7.9580564196e-02, -2.6187811276e-03, -2.0093797021e-03, -1.0353790723e-01,
        -2.6230832808e-03, 6.2868192000e-02, 5.6658601418e-03, 5.8544303877e-02,
        -1.1257524376e-01, -2.6187811276e-03, -1.4578944758e-02, 4.9707051759e-02,
        -3.0470790142e-03, -4.3965359102e-02, -4.6976434854e-01, 1.0496898138e-02,
        -1.6316355157e-01, -1.8715472732e-01, -2.0093797021e-03, 4.9707051759e-02,
        6.5691907571e-01, -8.4875184363e-03, 1.1345649981e-01, 5.7269461374e-03,
        1.7944554427e-01, 6.6625955527e-03, 2.7605722989e-03, -1.0353790723e-01,
        -3.0470790142e-03, -8.4875184363e-03, -7.5907637031e-02, -3.6155165385e-03,
        -6.2782561680e-02, 6.2385998193e-03, 5.4079135425e-02, -5.0673938130e-02,
        -2.6230832808e-03, -4.3965359102e-02, 1.1345649981e-01, -3.6155165385e-03,
        -1.0113776311e-02,
    };
    struct {
        const char* name;
        std::string args, atoms;
        const std::vector<double>& ref;
        double tol;
    } cases[] = {
        {"water RHF 6-31G*", "-t 12 -b 631gs", water_distorted, water_ref, 3e-7},
        {"OH radical UHF 6-31G*", "-t 12 -b 631gs -u -s 1", oh, oh_ref, 2e-8},
        {"NO2 near linear UHF 6-31G*", "-b 631gs -u -s 1", no2_near_linear, no2_ref, 1e-6},
    };
    for (const auto& c : cases) {
        const hess_result r = korvel_hess("-j hs " + c.args, c.atoms);
        ASSERT_EQ(r.p.status, 0) << c.name << r.p.err;
        EXPECT_LT(max_abs_difference(r.H, c.ref), c.tol) << c.name;
    }
}

// The SCF behind a Hessian reaches an orbital gradient of 1e-10 whatever
// -t asks, so that the Hessian does not follow where the SCF happened to
// stop. NWChem 7.0.2, analytic Hessians (thresh 1e-10, tol2e 1e-14, CPHF
// converged to 1e-8 for NO2, 5e-10 for ozone), spherical 6-31G*: NO2 at
// 134 degrees (UHF, C2v), whose response is ill-conditioned, and ozone
// (RHF). With only the -t test, -t 9 had left them 4e-5 and 9e-6 off and
// -t 12 1.5e-6 and 7e-7; ozone at -t 14 on one thread had not converged
// in 50 cycles. Seen since: 2.5e-9 (NO2) and 4e-10 (ozone) at every -t and
// thread count.
struct tolerance_case {
    const char* name;
    std::string args, atoms;
    std::vector<double> ref;
};

void PrintTo(const tolerance_case& c, std::ostream* os) { *os << c.name; }

const tolerance_case tolerance_cases[] = {
    {"no2_uhf_134_degrees", "-b 631gs -u -s 1",
     "N 0 0 0\nO 2.087402 0 0.886050\nO -2.087402 0 0.886050\n",
     {8.5500781501e-01, 4.6913593814e-15, -2.2089177072e-12, -4.2750390750e-01,
      -2.1603680815e-14, -1.6720935362e-01, -4.2750390750e-01, 1.6910468638e-14,
      1.6720935362e-01, 4.6913593814e-15, 6.7167085099e-02, 5.2419795480e-17,
      -4.5784592924e-14, -3.3583542542e-02, -1.9474767586e-14, -4.5921702822e-14,
      -3.3583542542e-02, 1.9422349358e-14, -2.2089177072e-12, 5.2419795480e-17,
      5.0074582328e-01, -2.2055951156e-01, 6.9012328201e-14, -2.5037291163e-01,
      2.2055951157e-01, -4.2047371216e-14, -2.5037291163e-01, -4.2750390750e-01,
      -4.5784592924e-14, -2.2055951156e-01, 6.3119269655e-01, 3.4699458082e-14,
      1.9388443257e-01, -2.0368878922e-01, -2.2621271071e-14, 2.6675078944e-02,
      -2.1603680815e-14, -3.3583542542e-02, 6.9012328201e-14, 3.4699458082e-14,
      3.1765943880e-02, 1.0408913876e-14, 2.4518271293e-14, 1.8175986812e-03,
      -1.0357761877e-14, -1.6720935362e-01, -1.9474767586e-14, -2.5037291163e-01,
      1.9388443257e-01, 1.0408913876e-14, 1.7564872504e-01, -2.6675079032e-02,
      1.7878393665e-14, 7.4724186616e-02, -4.2750390750e-01, -4.5921702822e-14,
      2.2055951157e-01, -2.0368878922e-01, 2.4518271293e-14, -2.6675079032e-02,
      6.3119269655e-01, 5.7108024326e-15, -1.9388443257e-01, 1.6910468638e-14,
      -3.3583542542e-02, -4.2047371216e-14, -2.2621271071e-14, 1.8175986812e-03,
      1.7878393665e-14, 5.7108024326e-15, 3.1765943877e-02, -9.0163002578e-15,
      1.6720935362e-01, 1.9422349358e-14, -2.5037291163e-01, 2.6675078944e-02,
      -1.0357761877e-14, 7.4724186616e-02, -1.9388443257e-01, -9.0163002578e-15,
      1.7564872504e-01}},
    {"ozone_rhf", "-b 631gs", "O 0 0 0\nO 2.056980 0 1.265463\nO -2.060980 0.01 1.268463\n",
     {1.5773662308e-01,  -1.6063000901e-04, 5.6517946191e-03,  -8.3600728660e-02,
      4.5090237207e-07,  -2.6026981759e-02, -7.4135894421e-02, 1.6017910663e-04,
      2.0375187139e-02,  -1.6063000901e-04, 8.2331474733e-02,  1.6348126153e-03,
      -3.6807104427e-04, -4.1110726064e-02, -7.6845298803e-04, 5.2870105329e-04,
      -4.1220748657e-02, -8.6635962722e-04, 5.6517946191e-03,  1.6348126153e-03,
      5.0045336479e-01,  -1.1949840250e-01, -5.4173669136e-04, -2.5202990380e-01,
      1.1384660788e-01,  -1.0930759239e-03, -2.4842346097e-01, -8.3600728660e-02,
      -3.6807104427e-04, -1.1949840250e-01, 2.7643349197e-01,  -2.8505171256e-04,
      7.2724436933e-02,  -1.9283276347e-01, 6.5312275684e-04,  4.6773965571e-02,
      4.5090237207e-07,  -4.1110726064e-02, -5.4173669136e-04, -2.8505171256e-04,
      4.0701252217e-02,  2.7120022734e-04,  2.8460081018e-04,  4.0947386031e-04,
      2.7053646402e-04,  -2.6026981759e-02, -7.6845298803e-04, -2.5202990380e-01,
      7.2724436933e-02,  2.7120022734e-04,  1.5422674807e-01,  -4.6697455175e-02,
      4.9725276069e-04,  9.7803155701e-02,  -7.4135894421e-02, 5.2870105329e-04,
      1.1384660788e-01,  -1.9283276347e-01, 2.8460081018e-04,  -4.6697455175e-02,
      2.6696865773e-01,  -8.1330186347e-04, -6.7149152710e-02, 1.6017910663e-04,
      -4.1220748657e-02, -1.0930759239e-03, 6.5312275684e-04,  4.0947386031e-04,
      4.9725276069e-04,  -8.1330186347e-04, 4.0811274814e-02,  5.9582316320e-04,
      2.0375187139e-02,  -8.6635962722e-04, -2.4842346097e-01, 4.6773965571e-02,
      2.7053646402e-04,  9.7803155701e-02,  -6.7149152710e-02, 5.9582316320e-04,
      1.5062030521e-01}},
};

class HessianScfTolerance : public testing::TestWithParam<tolerance_case> {};

TEST_P(HessianScfTolerance, SameAtEveryToleranceAndThreadCount)
{
    const tolerance_case& c = GetParam();
    std::vector<double> first;
    for (const char* tol : {"-t 9", "-t 12", "-t 14"})
        for (const char* threads : {"-P 1", "-P 2", "-P 8"}) {
            const std::string args = std::string("-j hs ") + tol + " " + threads + " " + c.args;
            const hess_result r = korvel_hess(args, c.atoms);
            ASSERT_EQ(r.p.status, 0) << args << "\n" << r.p.out << r.p.err;
            EXPECT_LT(max_abs_difference(r.H, c.ref), 1e-6) << args;
            if (first.empty())
                first = r.H;
            else
                EXPECT_LT(max_abs_difference(r.H, first), 1e-8) << args;
        }
}

INSTANTIATE_TEST_SUITE_P(Molecules, HessianScfTolerance, testing::ValuesIn(tolerance_cases),
                         [](const testing::TestParamInfo<tolerance_case>& info) {
                             return std::string(info.param.name);
                         });

// Open shells whose SCF converges linearly near an orbital gradient of
// 1e-10 must not stop short of it: NO (UHF 6-31G*, bohr), against NWChem
// 7.0.2's analytic UHF Hessian (thresh 1e-10, tol2e 1e-14, CPHF converged
// to 1e-10), and the NO2 at 134 degrees above at small DIIS sizes. Stopped
// where the gradient had merely stopped halving, they were 2.1e-8 (NO) and
// 2.0e-8 (NO2, -D 3) off, and NO2 at -D 2 ran out of cycles; seen since:
// 1.7e-9 and 2.5e-9.
TEST(Hessian, OpenShellsMatchReferencesAtTheDefaultTolerance)
{
    const std::vector<double> no_ref = {
        8.1237888884e-03,  2.2797539281e-04,  2.4393368064e-02,  -8.1237888695e-03,
        -2.2797539282e-04, -2.4393368064e-02, 2.2797539281e-04,  7.7818257799e-03,
        1.2196684016e-02,  -2.2797539281e-04, -7.7818257651e-03, -1.2196684016e-02,
        2.4393368064e-02,  1.2196684016e-02,  1.3127130297e+00,  -2.4393368064e-02,
        -1.2196684016e-02, -1.3127130297e+00, -8.1237888695e-03, -2.2797539281e-04,
        -2.4393368064e-02, 8.1237888866e-03,  2.2797539284e-04,  2.4393368064e-02,
        -2.2797539282e-04, -7.7818257651e-03, -1.2196684016e-02, 2.2797539284e-04,
        7.7818257846e-03,  1.2196684016e-02,  -2.4393368064e-02, -1.2196684016e-02,
        -1.3127130297e+00, 2.4393368064e-02,  1.2196684016e-02,  1.3127130295e+00,
    };
    const std::string no = "N 0 0 0\nO 0.04 0.02 2.14\n";
    const tolerance_case& no2 = tolerance_cases[0];
    struct {
        const char* name;
        std::string args, atoms;
        const std::vector<double>& ref;
    } cases[] = {
        {"NO", "", no, no_ref},
        {"NO -P 8", "-P 8", no, no_ref},
        {"NO -t 12", "-t 12", no, no_ref},
        {"NO2 -D 3", "-D 3", no2.atoms, no2.ref},
        {"NO2 -D 2", "-D 2", no2.atoms, no2.ref},
    };
    for (const auto& c : cases) {
        const hess_result r = korvel_hess("-j hs -b 631gs -u -s 1 " + c.args, c.atoms);
        ASSERT_EQ(r.p.status, 0) << c.name << "\n" << r.p.out << r.p.err;
        EXPECT_LT(max_abs_difference(r.H, c.ref), 1e-8) << c.name;
    }
}

// Bent NO2 (UHF 6-31G*, bohr, slightly asymmetric) meets the -t test in
// some 24 cycles and then needs about 35 more, in which DIIS converges
// slowly, to reach the orbital gradient of a Hessian: those cycles have a
// budget of -i of their own, so that the default settings get there (they
// had ended at cycle 50). When the budget runs out, the run says to raise
// -i.
TEST(Hessian, ScfTailHasACycleBudgetOfItsOwn)
{
    const std::string args = "-b 631gs -u -s 1 ";
    struct {
        const char* name;
        std::string job, atoms;
    } cases[] = {
        {"hs 134 degrees", "-j hs",
         "N 0 0 0\nO 2.087403 0 0.886049\nO -2.104798 0.018897 0.893434\n"},
        {"hs 130 degrees", "-j hs",
         "N 0 0 0\nO 2.055208 0 0.958359\nO -2.071650 0.018897 0.966026\n"},
        {"nhs 133 degrees", "-j nhs",
         "N 0 0 0\nO 2.079591 0 0.904232\nO -2.096228 0.018897 0.911466\n"},
    };
    for (const auto& c : cases) {
        const hess_result r = korvel_hess(c.job + " " + args, c.atoms);
        ASSERT_EQ(r.p.status, 0) << c.name << "\n" << r.p.out << r.p.err;
        EXPECT_EQ(r.H.size(), 81u) << c.name;
        EXPECT_EQ(r.p.out.find("FAILED"), std::string::npos) << c.name;
    }
    // A tail that runs out says what held it up, and names -i only while
    // more cycles would help and -i takes them. -i 25: the -t test is met at
    // cycle 24, and 25 more cycles leave NO2's gradient near 2e-9, still
    // falling. O2 in 6-31G 0.145 angstrom apart (smallest overlap eigenvalue
    // 1.2e-7) at -t 4 -i 4: 5e-9 after four cycles. OH in UKS (LDA) with a
    // DIIS subspace of 2 stays near 1e-7 for the 200 cycles -i allows.
    struct {
        const char* name;
        std::string args, atoms, message;
        bool nearly_dependent;
    } short_budgets[] = {
        {"NO2 -i 25", "-j hs -i 25 " + args, cases[0].atoms,
         "still above 1e-10, 25 cycles after the -t test was met: raise -i\n", false},
        {"O2 -t 4 -i 4", "-j hs -b 631g -t 4 -i 4", "O 0 0 0\nO 0 0 0.2740102881\n",
         "still above 1e-10, 4 cycles after the -t test was met: raise -i; the basis set is "
         "nearly dependent here (smallest overlap eigenvalue 1.2e-07)\n",
         true},
        {"OH LDA -D 2 -i 200", "-j hs -b 631gs -u -s 1 -m slater,vwn -D 2 -i 200",
         "O 0 0 0\nH 0 0 1.833\n",
         "still above 1e-10, 200 cycles after the -t test was met: it stays at a floor of its "
         "own (least ",
         false},
    };
    for (const auto& c : short_budgets) {
        const hess_result r = korvel_hess(c.args, c.atoms);
        EXPECT_EQ(r.p.status, 1) << c.name;
        EXPECT_NE(r.p.out.find(c.message), std::string::npos) << c.name << "\n" << r.p.out;
        EXPECT_NE(r.p.out.find("SCF PROCEDURE FAILED TO CONVERGE"), std::string::npos) << c.name;
        EXPECT_EQ(r.p.out.find("nearly dependent") != std::string::npos, c.nearly_dependent)
            << c.name;
    }
}

// Just above the overlap cut (O2 in 6-31G, smallest overlap eigenvalue
// 1.2e-7 at 0.145 angstrom, 1.0e-7 at 0.1408) the rounding of a
// two-electron matrix built from the full density, grown by about the
// inverse of that eigenvalue, had held the tail's gradient between 1e-9 and
// 2e-7 for all its cycles; built from the density change, screened as the
// full density is, the gradient goes on down.
TEST(Hessian, ScfTailConvergesNearTheOverlapCut)
{
    const std::string o2 = "O 0 0 0\nO 0 0 ";
    for (const char* z : {"0.2740102881", "0.2660734", "0.2662"}) {
        // The response equations of the analytic Hessian need not converge
        // this near the cut; the SCF before them must.
        const hess_result hs = korvel_hess("-j hs -b 631g", o2 + z + "\n");
        EXPECT_EQ(hs.p.out.find("SCF PROCEDURE FAILED TO CONVERGE"), std::string::npos)
            << z << "\n" << hs.p.out;
        const hess_result nhs = korvel_hess("-j nhs -b 631g", o2 + z + "\n");
        EXPECT_EQ(nhs.p.status, 0) << z << "\n" << nhs.p.out << nhs.p.err;
        EXPECT_EQ(nhs.H.size(), 36u) << z;
    }
}

// nhs divides each pair of displaced gradients by 0.002, so what their
// SCFs leave counts 500 times: the CN radical (UHF 6-31G*) differed by
// 4.6e-4 between -t 9 and -t 14 before every gradient's SCF had to reach
// the orbital gradient of a Hessian's SCF; seen since: 5e-9.
TEST(Hessian, NumericalHessianSameAtEveryTolerance)
{
    const std::string cn = "C 0 0 0\nN 0.02 0.01 2.21\n";
    const std::string args = "-j nhs -i 200 -b 631gs -u -s 1 ";
    const hess_result loose = korvel_hess(args + "-t 9", cn);
    const hess_result tight = korvel_hess(args + "-t 14", cn);
    ASSERT_EQ(loose.p.status, 0) << loose.p.err;
    ASSERT_EQ(tight.p.status, 0) << tight.p.err;
    ASSERT_EQ(loose.H.size(), 36u);
    EXPECT_LT(max_abs_difference(loose.H, tight.H), 1e-7);
}

TEST(Hessian, SameForThreadCountsAndJkModes)
{
    const hess_result one = korvel_hess("-b 631gs -t 12 -j hs -P 1", water_distorted);
    ASSERT_EQ(one.p.status, 0) << one.p.err;
    for (const char* args : {"-P 8", "-P 8 -M 0", "-P 1 -M 0"}) {
        const hess_result other = korvel_hess(std::string("-b 631gs -t 12 -j hs ") + args,
                                              water_distorted);
        ASSERT_EQ(other.p.status, 0) << args << other.p.err;
        EXPECT_LT(max_abs_difference(one.H, other.H), 1e-10) << args;
    }
}

// No electrons: exactly the nuclear repulsion. One atom with one electron
// in either spin (the other spin empty): zero up to rounding.
TEST(Hessian, NoElectronsAndEmptySpins)
{
    const hess_result bare = korvel_hess("-b 631g -c 2 -j hs", h2);
    ASSERT_EQ(bare.p.status, 0) << bare.p.err;
    const int element[2] = {ELEMENT_BASE, ELEMENT_BASE};
    const double coords[6] = {0.0, 0.3, 0.0, 0.2, 0.0, 1.4};
    std::vector<double> nuclear(36, 0.0), ref(36);
    scf_nuclear_repulsion(2, element, coords, nullptr, nullptr, nuclear.data());
    // Coordinate-major to the JSON's atom-major order.
    for (int A = 0; A < 2; ++A)
        for (int i = 0; i < 3; ++i)
            for (int B = 0; B < 2; ++B)
                for (int j = 0; j < 3; ++j)
                    ref[(3 * A + i) * 6 + 3 * B + j] = nuclear[(i * 2 + A) * 6 + j * 2 + B];
    EXPECT_LT(max_abs_difference(bare.H, ref), 1e-15);

    for (const char* spin : {"-s 1", "-s -1"}) {
        const hess_result atom = korvel_hess(std::string("-b 631g -u -j hs ") + spin,
                                             "H 0.1 0.2 0.3\n");
        ASSERT_EQ(atom.p.status, 0) << spin << atom.p.err;
        ASSERT_EQ(atom.H.size(), 9u);
        EXPECT_LT(max_abs_difference(atom.H, std::vector<double>(9, 0.0)), 1e-12) << spin;
    }
}

TEST(Hessian, PrintedAndWrittenLikeOtherJobs)
{
    const hess_result r = korvel_hess("-b sto3g -j hs -v", h2);
    ASSERT_EQ(r.p.status, 0) << r.p.err;
    EXPECT_EQ(count_occurrences(r.p.out, "computing analytical Hessian...\n"), 1);
    const auto block = r.p.out.find("final Hessian:\n  atoms 1-1:\n");
    ASSERT_NE(block, std::string::npos) << r.p.out;
    EXPECT_NE(r.p.out.find("  atoms 2-2:\n", block), std::string::npos);
    ASSERT_EQ(r.H.size(), 36u);
    // The printed zz element of atoms 1-2 is the JSON's element (2, 5).
    const auto pair = r.p.out.find("  atoms 1-2:\n", block);
    ASSERT_NE(pair, std::string::npos);
    const std::string rows = r.p.out.substr(pair + 13);
    double v[9];
    ASSERT_EQ(std::sscanf(rows.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf", v, v + 1, v + 2,
                          v + 3, v + 4, v + 5, v + 6, v + 7, v + 8),
              9);
    EXPECT_NEAR(v[8], r.H[2 * 6 + 5], 1e-10);
}

// Refused before the SCF starts (no cycle is run, the run summary is not
// printed), and refused by the Hessian assembly itself, before it touches
// any of its arrays.
TEST(Hessian, RefusedMethods)
{
    // nhs: the Hessian from gradients that the message points to is run too
    // (not for the VV10 functional, whose gradients take ten seconds).
    struct { const char* method; const char* message; bool nhs = true; } cases[] = {
        {"pbe", "error: DFT GGA analytical Hessian not implemented: -j nhs gives the Hessian from analytical gradients\n"},
        {"b3lyp", "error: DFT GGA analytical Hessian not implemented: -j nhs gives the Hessian from analytical gradients\n"},
        // Range-separated GGA: the family is tested first.
        {"wb97x-v", "error: DFT GGA analytical Hessian not implemented: -j nhs gives the Hessian from analytical gradients\n", false},
        {"tpss", "error: DFT MGGA analytical Hessian not implemented: -j nhs gives the Hessian from analytical gradients\n"},
        // Range-separated LDA hybrid: the family passes, omega does not.
        {"cam-lda0", "error: DFT range-separated analytical Hessian not implemented: -j nhs gives the Hessian from analytical gradients\n"},
    };
    for (const auto& c : cases) {
        const process_result p = run_command(
            korvel_binary() + " -Ubohr -P 2 -v -b sto3g -G 0 -j hs -m " + c.method, water);
        EXPECT_EQ(p.status, 1) << c.method;
        EXPECT_EQ(p.err, c.message) << c.method;
        EXPECT_EQ(p.out.find("number of atoms"), std::string::npos) << c.method << "\n" << p.out;
        EXPECT_EQ(p.out.find("SCF procedure"), std::string::npos) << c.method;
        EXPECT_EQ(p.out.find("  cycle"), std::string::npos) << c.method;
        // The same method in an energy job runs.
        const process_result sp = run_command(
            korvel_binary() + " -Ubohr -P 2 -b sto3g -G 0 -t 6 -m " + std::string(c.method), water);
        EXPECT_EQ(sp.status, 0) << c.method << "\n" << sp.err;
        if (c.nhs) {
            const process_result nhs = run_command(
                korvel_binary() + " -Ubohr -P 2 -b sto3g -G 0 -t 6 -j nhs -m " + c.method, water);
            EXPECT_EQ(nhs.status, 0) << c.method << "\n" << nhs.err;
            EXPECT_NE(nhs.out.find("\ndone\n"), std::string::npos) << c.method;
        }
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int nocc[2] = {0, 0};
    for (const auto& c : cases) {
        const int method = method_parse(c.method);
        xc_exchange_params xc{0.0, 0.0, 1.0};
        method_range_separation(method, &xc);
        EXPECT_EXIT(scf_hessian(method, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nocc, nullptr, nullptr, nullptr, nullptr, nullptr, xc, nullptr),
                    testing::ExitedWithCode(1), c.message)
            << c.method;
    }
}
