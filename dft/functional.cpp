#include "dft/functional.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <xc.h>

#include "io/error.h"
#include "settings/enum_scheme.h"
#include "settings/enums.h"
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

// Sets one functional of a method up as libxc would for an evaluation and
// returns its flags.
int checked_flags(int number)
{
    xc_handle h(number, XC_UNPOLARIZED);
    if (h.init_failed)
        fatal_error("invalid method: bad functional");
    const int flags = h.func.info->flags;
    if (flags & XC_FLAGS_NEEDS_LAPLACIAN)
        fatal_error("mgga laplacian not implemented");
    return flags;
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

}  // namespace

void method_validate(int method)
{
    const xc_ids ids = ids_of(method);
    if (!libxc_knows(ids.x) || (ids.c >= 0 && !libxc_knows(ids.c)))
        fatal_error("invalid method: needs a newer libxc than %s: \"%s\"", xc_version_string(),
                    method_name(method).c_str());
    const int x_class = supported_class(ids.x);
    const int x_flags = checked_flags(ids.x);
    // A missing correlation part counts as three-dimensional, unscreened and
    // with energy and potential.
    const int c_flags = ids.c >= 0 ? checked_flags(ids.c)
                                   : XC_FLAGS_3D | XC_FLAGS_HAVE_EXC | XC_FLAGS_HAVE_VXC;
    if (ids.c >= 0) {
        if (supported_class(ids.c) != x_class)
            fatal_error("invalid method: X and C must be same family");
    }
    const std::string name = method_name(method);
    if (ascii_iequal(name.c_str(), "wb97x-d") || ascii_iequal(name.c_str(), "wb97x-d3") ||
        ascii_iequal(name.c_str(), "b97-3c"))
        fatal_error("functional not fully implemented: \"%s\"", name.c_str());

    // Functionals that libxc sets up but the engine would evaluate wrongly.
    // One- and two-dimensional functionals give meaningless molecular energies.
    if (!(x_flags & c_flags & XC_FLAGS_3D))
        fatal_error("invalid method: not a 3D functional: \"%s\"", name.c_str());
    // Functionals for which libxc computes no energy or no potential (it would
    // end the process from inside the evaluation).
    if (!(x_flags & c_flags & XC_FLAGS_HAVE_EXC) || !(x_flags & c_flags & XC_FLAGS_HAVE_VXC))
        fatal_error("invalid method: no energy or potential in libxc: \"%s\"", name.c_str());
    // Exact exchange screened by a Yukawa potential: the exchange builder
    // knows only the erf-attenuated Coulomb operator.
    if ((x_flags | c_flags) & (XC_FLAGS_HYB_CAMY | XC_FLAGS_HYB_LCY))
        fatal_error("yukawa range separation not implemented: \"%s\"", name.c_str());
    // libxc flags rVV10 as VV10, but its kernel is not the VV10 kernel the
    // engine computes; the rVV10 functionals carry "rvv10" in their names.
    if (name.find("rvv10") != std::string::npos)
        fatal_error("rvv10 not implemented: \"%s\"", name.c_str());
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

void method_describe(int method, char* buf, int size)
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
    if (x_name == c_name)
        write_text(buf, size, x_name.c_str(), "", "");
    else
        write_text(buf, size, x_name.c_str(), ids.c >= 0 ? " + " : "", c_name.c_str());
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
        if (k == 1 && std::fabs(omega - out->omega) > 1e-12)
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
