// The functional layer: the only code that talks to libxc. It answers the
// questions the engine asks about a DFT method (valid? family? hybrid? how
// much exact exchange, with which range separation? VV10?) and evaluates a
// libxc functional on a block of grid points.
//
// Every call sets up its own libxc handles and releases them before it
// returns; nothing is cached, so the evaluations may run concurrently on
// any number of threads. A non-DFT method handed to any method_* operation
// ends the run with "invalid DFT method: %d".
#pragma once

#include <string>

// Exact-exchange parameters of a method: omega is the range-separation
// parameter, exx_lr and exx_sr the weights of exact exchange at long and at
// short range. Hartree-Fock uses {0, 0, 1}.
struct xc_exchange_params {
    double omega;
    double exx_lr;
    double exx_sr;
};

// Components per spin and grid point of the density, the potential and the
// kernel of a family (a kernel count of 0: the family has no kernel here).
struct xc_dims {
    int density;
    int potential;
    int kernel;
};

// Ends the run with "internal error: invalid family" for a value that is no
// xcifamily member.
xc_dims xc_family_dims(int family, int nspin);
// Highest order of basis-function derivatives a deriv request needs.
int xc_deriv_order(int family, int deriv);

// Why the engine cannot run a method or a functional, in the order the
// checks are made.
enum class xc_refusal {
    none,
    incomplete,          // a composite whose correction is not implemented
    newer_libxc,         // the linked libxc lacks the functional
    unsupported_family,  // libxc reports no LDA, GGA or meta-GGA family
    bad_functional,      // libxc cannot set the functional up
    laplacian,           // needs the Laplacian of the density
    family_mismatch,     // exchange and correlation of different families
    not_3d,              // a functional of one- or two-dimensional systems
    no_energy,           // libxc computes no energy or no potential
    yukawa,              // exact exchange screened by a Yukawa potential
    rvv10,               // rVV10 non-local correlation
    // An exchange functional whose range separation no runnable correlation
    // functional of its family shares: every pair ends at set-up with
    // "expect equal omega parameter values for xc".
    omega_unmatched,
};

// The decision method_validate acts on.
xc_refusal method_refusal(int method);
// The same checks for one functional alone (libxc number and member name),
// as if it were a combined functional: what -X lists as refused.
xc_refusal functional_refusal(int libxc_id, const char* name);
// functional_refusal of an exchange functional, then whether any pair with
// a correlation member can run (xc_refusal::omega_unmatched otherwise).
xc_refusal exchange_refusal(int libxc_id, const char* name);
// A short reason for the -X lists ("needs the density Laplacian"); empty
// for xc_refusal::none.
std::string xc_refusal_reason(xc_refusal r, const char* name);

// Returns only when libxc can evaluate the method as the engine uses it;
// otherwise ends the run with a message naming the reason.
void method_validate(int method);

// The dispersion term that the method's name (or one functional's) names but
// that neither libxc nor the engine adds ("the empirical dispersion
// correction (-D)", "the non-local vdW-DF correlation"), or null.
const char* method_missing_dispersion(int method);
const char* functional_missing_dispersion(int libxc_id);
// Family class (xcifamily) of the combined or exchange functional.
int method_family(int method);
// "hyb-" when either functional is a hybrid, then the family name.
void method_family_name(int method, char* buf, int size);
// libxc's descriptive name(s): "X" or "X + C", whole (two of libxc's longer
// names together pass 150 characters).
std::string method_describe(int method);
void method_range_separation(int method, xc_exchange_params* out);
bool method_has_vv10(int method);
// {b, C} of VV10 for the first and for the second functional (0 if absent).
void method_vv10_coefs(int method, double out[4]);

// Evaluations of libxc functional `number` at np points, with nspin 1
// (unpolarised) or 2 (polarised), in libxc's array layout.
void xc_eval_lda(int number, int nspin, int np, const double* rho, double* zk, double* vrho);
void xc_eval_lda2(int number, int nspin, int np, const double* rho, double* zk, double* vrho,
                  double* v2rho2);
void xc_eval_gga(int number, int nspin, int np, const double* rho, const double* sigma,
                 double* zk, double* vrho, double* vsigma);
void xc_eval_mgga(int number, int nspin, int np, const double* rho, const double* sigma,
                  const double* lapl, const double* tau, double* zk, double* vrho,
                  double* vsigma, double* vlapl, double* vtau);
