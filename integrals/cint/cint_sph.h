// Real solid harmonics as sparse rows over Cartesian components, the
// spherical transform of the bundled integral library.
#pragma once

struct cint_sph_shell {
    int start[12];  // row m (in the spherical order) holds entries start[m]..start[m+1]-1
    int col[64];    // Cartesian component of each entry
    double val[64];
};

// The rows of shell l (0..5): s and p carry the angular factors
// 1/(2 sqrt(pi)) and sqrt(3/(4 pi)), p ordered x, y, z.
const cint_sph_shell& cint_sph_rows(int l);
