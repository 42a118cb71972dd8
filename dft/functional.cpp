#include "dft/functional.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <xc.h>

#include "io/error.h"
#include "settings/enum_scheme.h"
#include "settings/enums.h"
#include "settings/functionals.h"
#include "settings/methods.h"

namespace {

// A libxc handle that lives for one call; init_failed tells whether libxc
// could set the functional up.
struct xc_handle {
    xc_func_type func;
    bool init_failed;

    xc_handle(int number, int nspin) : init_failed(xc_func_init(&func, number, nspin) != 0) {}
    ~xc_handle()
    {
        if (!init_failed)
            xc_func_end(&func);
    }
    xc_handle(const xc_handle&) = delete;
    xc_handle& operator=(const xc_handle&) = delete;
};

// A handle for a functional that has to exist ("xc init" otherwise).
struct xc_checked_handle : xc_handle {
    xc_checked_handle(int number, int nspin) : xc_handle(number, nspin)
    {
        if (init_failed)
            fatal_error("xc init");
    }
};

// The family class of a libxc family code; 0 for an unsupported code.
int family_class(int code)
{
    switch (code) {
    case XC_FAMILY_LDA:
    case XC_FAMILY_HYB_LDA:
        return XCIFAMILY_LDA;
    case XC_FAMILY_GGA:
    case XC_FAMILY_HYB_GGA:
        return XCIFAMILY_GGA;
    case XC_FAMILY_MGGA:
    case XC_FAMILY_HYB_MGGA:
        return XCIFAMILY_MGGA;
    default:
        return 0;
    }
}

bool is_hybrid_code(int code)
{
    return code == XC_FAMILY_HYB_GGA || code == XC_FAMILY_HYB_MGGA || code == XC_FAMILY_HYB_LDA;
}

int family_code(int number) { return xc_family_from_id(number, nullptr, nullptr); }

int supported_class(int number)
{
    int c = family_class(family_code(number));
    if (!c)
        fatal_error("invalid method: unsupported xc family");
    return c;
}

struct xc_ids {
    int x, c;  // c is -1 for a combined functional
};

xc_ids ids_of(int method)
{
    int ids[2];
    method_xc_ids(method, ids);
    return {ids[0], ids[1]};
}

void write_text(char* buf, int size, const char* a, const char* b, const char* c)
{
    if (buf && size > 0)
        std::snprintf(buf, static_cast<size_t>(size), "%s%s%s", a, b, c);
}

}  // namespace

xc_dims xc_family_dims(int family, int nspin)
{
    switch (family) {
    case XCIFAMILY_LDA:
        return {1, 1, nspin == 1 ? 1 : 2};
    case XCIFAMILY_GGA:
        return {4, 4, 0};
    case XCIFAMILY_MGGA:
        return {6, 5, 0};
    default:
        fatal_error("internal error: invalid family");
    }
}

int xc_deriv_order(int family, int deriv)
{
    static constexpr int orders[3][3] = {{0, 1, 2}, {1, 2, 3}, {2, 2, 3}};
    int f = member_index(family, XCIFAMILY_LDA, 3);
    int d = member_index(deriv, DERIV_ENERGY, 3);
    if (f < 0 || d < 0)
        fatal_error("internal error: invalid enum");
    return orders[f][d];
}

namespace {

// Whether the linked libxc knows the functional number at all: the tables
// name functionals of newer libxc versions too.
bool libxc_knows(int number)
{
    char* name = xc_functional_get_name(number);
    std::free(name);
    return name != nullptr;
}

// Whether a correlation functional's range-separation parameter matches the
// exchange functional's, as a method needs.
bool same_omega(double x_omega, double c_omega) { return std::fabs(c_omega - x_omega) <= 1e-12; }

double omega_of(int number)
{
    xc_checked_handle h(number, XC_UNPOLARIZED);
    double omega = 0, alpha = 0, beta = 0;
    xc_hyb_cam_coef(&h.func, &omega, &alpha, &beta);
    return omega;
}

// Combined functionals whose names promise a correction beyond the
// exchange-correlation functional: the engine refuses them, naming what it
// lacks.
struct incomplete_functional {
    const char* name;
    const char* missing;
};
constexpr incomplete_functional incomplete_functionals[] = {
    {"wb97x-d", "its empirical dispersion correction is missing"},
    {"wb97x-d3", "its D3 dispersion correction is missing"},
    {"b97-3c", "its D3 dispersion and short-range basis corrections are missing"},
};

const incomplete_functional* find_incomplete(const std::string& name)
{
    for (const auto& f : incomplete_functionals)
        if (ascii_iequal(name.c_str(), f.name))
            return &f;
    return nullptr;
}

// The flags of a functional that libxc sets up, or the reason it is refused.
xc_refusal functional_flags(int number, int* flags)
{
    xc_handle h(number, XC_UNPOLARIZED);
    if (h.init_failed)
        return xc_refusal::bad_functional;
    *flags = h.func.info->flags;
    if (*flags & XC_FLAGS_NEEDS_LAPLACIAN)
        return xc_refusal::laplacian;
    return xc_refusal::none;
}

// The checks of a method, given its libxc numbers (c < 0: no correlation
// part) and its name. A single functional of the -X lists goes through the
// same checks as a combined functional, so the lists and the runs agree.
xc_refusal refusal_of(int x, int c, const std::string& name)
{
    // A composite is refused whatever libxc offers of its functional part.
    if (find_incomplete(name))
        return xc_refusal::incomplete;
    if (!libxc_knows(x) || (c >= 0 && !libxc_knows(c)))
        return xc_refusal::newer_libxc;
    const int x_class = family_class(family_code(x));
    if (!x_class)
        return xc_refusal::unsupported_family;
    int x_flags = 0;
    if (xc_refusal r = functional_flags(x, &x_flags); r != xc_refusal::none)
        return r;
    // A missing correlation part counts as three-dimensional, unscreened and
    // with energy and potential.
    int c_flags = XC_FLAGS_3D | XC_FLAGS_HAVE_EXC | XC_FLAGS_HAVE_VXC;
    if (c >= 0) {
        if (xc_refusal r = functional_flags(c, &c_flags); r != xc_refusal::none)
            return r;
        const int c_class = family_class(family_code(c));
        if (!c_class)
            return xc_refusal::unsupported_family;
        if (c_class != x_class)
            return xc_refusal::family_mismatch;
    }

    // Functionals that libxc sets up but the engine would evaluate wrongly.
    // One- and two-dimensional functionals give meaningless molecular energies.
    if (!(x_flags & c_flags & XC_FLAGS_3D))
        return xc_refusal::not_3d;
    // Functionals for which libxc computes no energy or no potential (it would
    // end the process from inside the evaluation).
    if (!(x_flags & c_flags & XC_FLAGS_HAVE_EXC) || !(x_flags & c_flags & XC_FLAGS_HAVE_VXC))
        return xc_refusal::no_energy;
    // Exact exchange screened by a Yukawa potential: the exchange builder
    // knows only the erf-attenuated Coulomb operator.
    if ((x_flags | c_flags) & (XC_FLAGS_HYB_CAMY | XC_FLAGS_HYB_LCY))
        return xc_refusal::yukawa;
    // libxc flags rVV10 as VV10, but its kernel is not the VV10 kernel the
    // engine computes; the rVV10 functionals carry "rvv10" in their names.
    if (name.find("rvv10") != std::string::npos)
        return xc_refusal::rvv10;
    return xc_refusal::none;
}

// Functionals whose names name a dispersion term that libxc leaves out, and
// which the engine does not add either: they run as the bare functional.
struct dispersion_entry {
    int libxc_id;
    const char* term;
};
constexpr const char* empirical_d = "the empirical dispersion correction (-D)";
constexpr const char* vdw_df = "the non-local vdW-DF correlation";
constexpr dispersion_entry dispersion_free[] = {
    {170, empirical_d},  // b97-d
    {64, empirical_d},   // otpss-d
    {65, empirical_d},   // opbe-d
    {66, empirical_d},   // opwlyp-d
    {67, empirical_d},   // oblyp-d
    {92, empirical_d},   // ssb-d (exchange)
    {312, empirical_d},  // revssb-d (exchange)
    {286, vdw_df},       // beefvdw
    {285, vdw_df},       // beefvdw (exchange)
    {250, vdw_df},       // mbeefvdw (exchange)
    {139, vdw_df},       // optb88-vdw (exchange)
    {140, vdw_df},       // pbek1-vdw (exchange)
    {141, vdw_df},       // optpbe-vdw (exchange)
    {171, vdw_df},       // optb86b-vdw (exchange)
};

}  // namespace

xc_refusal method_refusal(int method)
{
    const xc_ids ids = ids_of(method);
    return refusal_of(ids.x, ids.c, method_name(method));
}

xc_refusal functional_refusal(int libxc_id, const char* name)
{
    return refusal_of(libxc_id, -1, name ? name : "");
}

xc_refusal exchange_refusal(int libxc_id, const char* name)
{
    if (xc_refusal r = functional_refusal(libxc_id, name); r != xc_refusal::none)
        return r;
    // The family and range separation of every correlation member that runs.
    struct partner {
        int family;
        double omega;
    };
    static const std::vector<partner> partners = [] {
        std::vector<partner> p;
        for (int v = DFTCORRELATION_BASE; v < DFTCORRELATION_BASE + DFTCORRELATION_COUNT; ++v) {
            const int id = dftcorrelation_libxc_id(v);
            if (functional_refusal(id, dftcorrelation_name(v)) == xc_refusal::none)
                p.push_back({family_class(family_code(id)), omega_of(id)});
        }
        return p;
    }();
    const int family = family_class(family_code(libxc_id));
    const double omega = omega_of(libxc_id);
    for (const partner& c : partners)
        if (c.family == family && same_omega(omega, c.omega))
            return xc_refusal::none;
    return xc_refusal::omega_unmatched;
}

std::string xc_refusal_reason(xc_refusal r, const char* name)
{
    switch (r) {
    case xc_refusal::none: return "";
    case xc_refusal::newer_libxc:
        return std::string("needs a newer libxc than ") + xc_version_string();
    case xc_refusal::unsupported_family: return "unsupported xc family";
    case xc_refusal::bad_functional: return "libxc cannot set it up";
    case xc_refusal::laplacian: return "needs the density Laplacian";
    case xc_refusal::family_mismatch: return "X and C of different families";
    case xc_refusal::incomplete: {
        const incomplete_functional* f = find_incomplete(name ? name : "");
        return std::string("not fully implemented: ") + (f ? f->missing : "");
    }
    case xc_refusal::not_3d: return "not a 3D functional";
    case xc_refusal::no_energy: return "no energy or potential in libxc";
    case xc_refusal::yukawa: return "Yukawa range separation not implemented";
    case xc_refusal::rvv10: return "rVV10 not implemented";
    case xc_refusal::omega_unmatched:
        return "range-separated: no correlation functional of its family has its omega";
    }
    return "";
}

void method_validate(int method)
{
    const xc_refusal r = method_refusal(method);
    if (r == xc_refusal::none)
        return;
    const std::string name = method_name(method);
    const char* n = name.c_str();
    switch (r) {
    case xc_refusal::none: break;
    case xc_refusal::newer_libxc:
        fatal_error("invalid method: needs a newer libxc than %s: \"%s\"", xc_version_string(), n);
    case xc_refusal::unsupported_family: fatal_error("invalid method: unsupported xc family");
    case xc_refusal::bad_functional: fatal_error("invalid method: bad functional");
    case xc_refusal::laplacian: fatal_error("mgga laplacian not implemented");
    case xc_refusal::family_mismatch: fatal_error("invalid method: X and C must be same family");
    case xc_refusal::incomplete:
        fatal_error("functional not fully implemented: \"%s\": %s", n,
                    find_incomplete(name)->missing);
    case xc_refusal::not_3d: fatal_error("invalid method: not a 3D functional: \"%s\"", n);
    case xc_refusal::no_energy:
        fatal_error("invalid method: no energy or potential in libxc: \"%s\"", n);
    case xc_refusal::yukawa: fatal_error("yukawa range separation not implemented: \"%s\"", n);
    case xc_refusal::rvv10: fatal_error("rvv10 not implemented: \"%s\"", n);
    case xc_refusal::omega_unmatched: break;  // found at set-up, for a pair
    }
    fatal_error("internal error: invalid enum");
}

const char* functional_missing_dispersion(int libxc_id)
{
    for (const auto& d : dispersion_free)
        if (d.libxc_id == libxc_id)
            return d.term;
    return nullptr;
}

const char* method_missing_dispersion(int method)
{
    const xc_ids ids = ids_of(method);
    const char* x = functional_missing_dispersion(ids.x);
    return x || ids.c < 0 ? x : functional_missing_dispersion(ids.c);
}

int method_family(int method) { return supported_class(ids_of(method).x); }

void method_family_name(int method, char* buf, int size)
{
    const xc_ids ids = ids_of(method);
    const int x_class = supported_class(ids.x);
    bool hybrid = is_hybrid_code(family_code(ids.x));
    if (ids.c >= 0) {
        if (supported_class(ids.c) != x_class)
            fatal_error("invalid method: X and C must be same family");
        hybrid = hybrid || is_hybrid_code(family_code(ids.c));
    }
    write_text(buf, size, hybrid ? "hyb-" : "", xcifamily_name(x_class), "");
}

std::string method_describe(int method)
{
    const xc_ids ids = ids_of(method);
    std::string x_name, c_name;
    {
        xc_checked_handle h(ids.x, XC_UNPOLARIZED);
        x_name = h.func.info->name;
    }
    if (ids.c >= 0) {
        xc_checked_handle h(ids.c, XC_UNPOLARIZED);
        c_name = h.func.info->name;
    }
    if (x_name == c_name || ids.c < 0)
        return x_name;
    return x_name + " + " + c_name;
}

void method_range_separation(int method, xc_exchange_params* out)
{
    const xc_ids ids = ids_of(method);
    *out = {0, 0, 0};
    for (int k = 0; k < 2; ++k) {
        const int number = k == 0 ? ids.x : ids.c;
        if (number < 0)
            continue;
        xc_checked_handle h(number, XC_UNPOLARIZED);
        double omega = 0, alpha = 0, beta = 0;
        xc_hyb_cam_coef(&h.func, &omega, &alpha, &beta);
        if (k == 1 && !same_omega(omega, out->omega))
            fatal_error("expect equal omega parameter values for xc");
        out->omega = omega;
        out->exx_lr += alpha;
        out->exx_sr += alpha + beta;
    }
}

bool method_has_vv10(int method)
{
    const xc_ids ids = ids_of(method);
    for (int number : {ids.x, ids.c}) {
        if (number < 0)
            continue;
        xc_checked_handle h(number, XC_UNPOLARIZED);
        if (h.func.info->flags & XC_FLAGS_VV10)
            return true;
    }
    return false;
}

void method_vv10_coefs(int method, double out[4])
{
    const xc_ids ids = ids_of(method);
    for (int i = 0; i < 4; ++i)
        out[i] = 0;
    const int numbers[2] = {ids.x, ids.c};
    for (int k = 0; k < 2; ++k) {
        if (numbers[k] < 0)
            continue;
        xc_checked_handle h(numbers[k], XC_UNPOLARIZED);
        xc_nlc_coef(&h.func, &out[2 * k], &out[2 * k + 1]);
    }
}

void xc_eval_lda(int number, int nspin, int np, const double* rho, double* zk, double* vrho)
{
    xc_checked_handle h(number, nspin);
    if (np > 0)
        xc_lda_exc_vxc(&h.func, static_cast<size_t>(np), rho, zk, vrho);
}

void xc_eval_lda2(int number, int nspin, int np, const double* rho, double* zk, double* vrho,
                  double* v2rho2)
{
    xc_checked_handle h(number, nspin);
    if (np > 0)
        xc_lda_exc_vxc_fxc(&h.func, static_cast<size_t>(np), rho, zk, vrho, v2rho2);
}

void xc_eval_gga(int number, int nspin, int np, const double* rho, const double* sigma,
                 double* zk, double* vrho, double* vsigma)
{
    xc_checked_handle h(number, nspin);
    if (np > 0)
        xc_gga_exc_vxc(&h.func, static_cast<size_t>(np), rho, sigma, zk, vrho, vsigma);
}

void xc_eval_mgga(int number, int nspin, int np, const double* rho, const double* sigma,
                  const double* lapl, const double* tau, double* zk, double* vrho,
                  double* vsigma, double* vlapl, double* vtau)
{
    xc_checked_handle h(number, nspin);
    if (np > 0)
        xc_mgga_exc_vxc(&h.func, static_cast<size_t>(np), rho, sigma, lapl, tau, zk, vrho,
                        vsigma, vlapl, vtau);
}
