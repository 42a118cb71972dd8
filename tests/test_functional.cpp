#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>
#include <xc.h>

#include "dft/functional.h"
#include "settings/enums.h"
#include "settings/functionals.h"
#include "settings/methods.h"
#include "support/child.h"

namespace {

int m(const char* text) { return method_parse(text); }

std::string validate_result(const char* text)
{
    int method = m(text);
    process_result r = run_in_child([method] { method_validate(method); });
    if (r.status == 0)
        return "ok";
    return fatal_message([method] { method_validate(method); });
}

bool libxc_knows(int number)
{
    char* name = xc_functional_get_name(number);
    std::free(name);
    return name != nullptr;
}

std::string libxc_description(int number)
{
    xc_func_type f;
    if (xc_func_init(&f, number, XC_UNPOLARIZED) != 0)
        return "";
    std::string name = f.info->name;
    xc_func_end(&f);
    return name;
}

}  // namespace

TEST(FunctionalLayer, ExchangeParameters)
{
    struct {
        const char* method;
        double omega, exx_lr, exx_sr;
    } cases[] = {
        {"b3lyp", 0, 0.2, 0.2},   {"cam-b3lyp", 0.33, 0.65, 0.19}, {"hse06", 0.11, 0, 0.25},
        {"wb97x", 0.3, 1, 0.157706}, {"pbe", 0, 0, 0},             {"pbeh", 0, 0.25, 0.25},
    };
    for (auto& c : cases) {
        xc_exchange_params p{-1, -1, -1};
        method_range_separation(m(c.method), &p);
        EXPECT_NEAR(p.omega, c.omega, 1e-12) << c.method;
        EXPECT_NEAR(p.exx_lr, c.exx_lr, 1e-12) << c.method;
        EXPECT_NEAR(p.exx_sr, c.exx_sr, 1e-12) << c.method;
    }
    // M11 exchange is range-separated, its correlation partner is not.
    EXPECT_EQ(validate_result("m11"), "ok");
    EXPECT_EQ(fatal_message([] {
                  xc_exchange_params p;
                  method_range_separation(m("m11"), &p);
              }),
              "expect equal omega parameter values for xc");
}

TEST(FunctionalLayer, Vv10)
{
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
    for (const char* s : {"b3lyp", "pbe", "scan"})
        EXPECT_FALSE(method_has_vv10(m(s))) << s;
    method_vv10_coefs(m("scan,scan-vv10"), c);
    EXPECT_EQ(c[0], 0);
    EXPECT_GT(c[2], 0);
}

TEST(FunctionalLayer, FamilyAndDescription)
{
    char buf[128];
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
    method_family_name(m("b3lyp"), buf, 4);  // cut to the buffer, terminated
    EXPECT_STREQ(buf, "hyb");
    EXPECT_EQ(method_family(m("slater,vwn")), XCIFAMILY_LDA);

    method_describe(m("b3lyp"), buf, sizeof buf);
    EXPECT_EQ(buf, libxc_description(402));
    method_describe(m("pbe"), buf, sizeof buf);
    EXPECT_EQ(buf, libxc_description(101));  // both parts share the description
    method_describe(m("b88,lyp"), buf, sizeof buf);
    EXPECT_EQ(buf, libxc_description(106) + " + " + libxc_description(131));
}

TEST(FunctionalLayer, ValidateRefusals)
{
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
        {"wb97x-d", "functional not fully implemented: \"wb97x-d\""},
        {"WB97X-D", "functional not fully implemented: \"wb97x-d\""},
        {"471", "functional not fully implemented: \"wb97x-d\""},
        {"wb97x-d3", "functional not fully implemented: \"wb97x-d3\""},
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
    const std::string newer =
        std::string("invalid method: needs a newer libxc than ") + xc_version_string() + ": ";
    if (!libxc_knows(327))
        EXPECT_EQ(validate_result("b97-3c"), newer + "\"b97-3c\"");
    if (!libxc_knows(652))
        EXPECT_EQ(validate_result("vcml-rvv10"), newer + "\"vcml-rvv10\"");
    else
        EXPECT_EQ(validate_result("vcml-rvv10"), "rvv10 not implemented: \"vcml-rvv10\"");
    if (!libxc_knows(387))
        EXPECT_EQ(validate_result("pbe,cc"), newer + "\"pbe,cc\"");
    if (!libxc_knows(324))
        EXPECT_EQ(validate_result("ncapr,pbe"), newer + "\"ncapr,pbe\"");
    if (!libxc_knows(660))
        EXPECT_EQ(fatal_message([] {
                      char buf[64];
                      method_describe(m("r2scan0"), buf, sizeof buf);
                  }),
                  "xc init");
}

// Every combined functional either validates, after which every method
// question answers, or is refused with one of the layer's messages.
TEST(FunctionalLayer, EveryCombinedFunctionalIsAnsweredOrRefused)
{
    const std::vector<std::string> refusals = {
        "invalid method: unsupported xc family", "invalid method: bad functional",
        "mgga laplacian not implemented", "functional not fully implemented: ",
        "invalid method: not a 3D functional: ", "yukawa range separation not implemented: ",
        "rvv10 not implemented: ", "invalid method: no energy or potential in libxc: ",
        "invalid method: needs a newer libxc than "};
    for (int v = DFTXC_BASE; v < DFTXC_BASE + DFTXC_COUNT; ++v) {
        const int method = v + METHOD_DFT_BIT;
        process_result r = run_in_child([method] {
            method_validate(method);
            char buf[128];
            method_family_name(method, buf, 64);
            method_describe(method, buf, sizeof buf);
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
        for (const auto& prefix : refusals)
            known = known || r.err.rfind("error: " + prefix, 0) == 0;
        EXPECT_TRUE(known) << dftxc_name(v) << ": status " << r.status << " " << r.err;
    }
}

TEST(FunctionalLayer, DimsAndDerivOrders)
{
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
    EXPECT_EQ(xc_deriv_order(XCIFAMILY_GGA, DERIV_SECOND), 3);
    EXPECT_EQ(xc_deriv_order(XCIFAMILY_LDA, DERIV_ENERGY), 0);
    EXPECT_EQ(xc_deriv_order(XCIFAMILY_MGGA, DERIV_ENERGY), 2);
    EXPECT_EQ(xc_deriv_order(XCIFAMILY_MGGA, DERIV_FIRST), 2);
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
    xc_eval_lda(1, 1, 1, rho, zk1, vr1);
    EXPECT_EQ(zk1[0], zk[0]);

    // Polarised with equal spins gives the unpolarised energy and potential.
    const double rho_ab[2] = {0.5, 0.5}, sigma_ab[3] = {0.1, 0.1, 0.1};
    const double sigma = 0.4;
    double zu, vu, vsu, zp, vp[2], vsp[3];
    xc_eval_gga(101, 1, 1, rho, &sigma, &zu, &vu, &vsu);
    xc_eval_gga(101, 2, 1, rho_ab, sigma_ab, &zp, vp, vsp);
    EXPECT_NEAR(zu, zp, 1e-12);
    EXPECT_NEAR(vu, vp[0], 1e-12);
    EXPECT_NEAR(vsu, (vsp[0] + vsp[1] + vsp[2]) / 4, 1e-12);

    const double lapl = 0.0, tau = 0.3, tau_ab[2] = {0.15, 0.15}, lapl_ab[2] = {0, 0};
    double vl, vt, vlp[2], vtp[2];
    xc_eval_mgga(263, 1, 1, rho, &sigma, &lapl, &tau, &zu, &vu, &vsu, &vl, &vt);
    xc_eval_mgga(263, 2, 1, rho_ab, sigma_ab, lapl_ab, tau_ab, &zp, vp, vsp, vlp, vtp);
    EXPECT_NEAR(zu, zp, 1e-12);
    EXPECT_NEAR(vt, vtp[0], 1e-12);
    EXPECT_LT(zu, 0);

    xc_eval_lda(1, 1, 0, nullptr, nullptr, nullptr);  // no points: nothing to do
    EXPECT_EQ(fatal_message([] {
                  double z, v;
                  const double r = 1;
                  xc_eval_lda(99999, 1, 1, &r, &z, &v);
              }),
              "xc init");
}
