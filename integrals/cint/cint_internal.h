// Helpers of the bundled integral library shared by its evaluation paths:
// shell decoding, Cartesian component order and the spherical transform.
#pragma once

#include <cstdint>

namespace cint_detail {

constexpr int max_l = 5;
// Primitive products whose Gaussian prefactor bound falls below exp(-cutoff)
// are skipped (env[PTR_EXPCUTOFF], 0 meaning this default).
constexpr double default_exp_cutoff = 60.0;

struct shell_view {
    int l = 0;
    int nprim = 1;
    int nctr = 1;
    int ncart = 1;
    int nsph = 1;
    bool dummy = true;  // the absent centres 2, 3 of one-electron kinds
    const double* r = nullptr;
    const double* exps = nullptr;
    const double* coef = nullptr;
    double max_coef = 1.0;
};

int ncart_of(int l);

// Cartesian powers of component i of shell l.
void cart_powers(int l, int i, int pw[3]);

shell_view decode_shell(int sh, const int* atm, const int* bas, const double* env);

// The spherical rows of shell l as a dense matrix, [Cartesian][spherical].
const double* dense_sph_rows(int l);

// Transforms one Cartesian index of a block [outer][ncart][inner] to
// [outer][nsph][inner] with the sparse real-solid-harmonic rows.
void sph_transform(int l, const double* in, double* out, std::int64_t inner, std::int64_t outer);

}  // namespace cint_detail
