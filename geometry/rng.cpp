/*
 * Normal deviates are built from the uniform draws, so both advance one shared drand48 state.
 */
#include "geometry/rng.h"

#include <cmath>
#include <cstdlib>

void rng_seed(int seed)
{
    std::srand(static_cast<unsigned>(seed));
    srandom(static_cast<unsigned>(seed));
    srand48(seed);
}

double rng_uniform() { return drand48(); }

double rng_normal()
{
    double u1;
    // Zero is redrawn because log(0) is minus infinity.
    do {
        u1 = rng_uniform();
    } while (u1 == 0.0);
    double u2 = rng_uniform();
    return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
}
