// The process's random stream: the C library's 48-bit generator, seeded once
// from the -R option, so a given seed reproduces every draw.
#pragma once

// Seeds srand, then srandom, then srand48, each with the seed.
void rng_seed(int seed);
// Next drand48 value, in [0, 1).
double rng_uniform();
// One standard normal deviate (Box-Muller, cosine branch; two uniforms or
// more per deviate).
double rng_normal();
