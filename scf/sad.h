// Superposition-of-atomic-densities guess from the built-in atomic density
// tables.
//
// Two zstd-compressed texts are embedded, one for Z <= 20 and one for the
// heavier elements; each holds one line per (basis, element):
//     name Z nao_a npairs {count value}...
// the run-length coded nao_a x nao_a density matrix of the neutral free atom
// (both spins, row-major, the basis library's function order).
#pragma once

#include <cstddef>

// The two compressed tables a guess reads.
struct sad_tables {
    const unsigned char* light;  // Z <= 20
    std::size_t light_size;
    const unsigned char* heavy;  // Z > 20
    std::size_t heavy_size;
};

// The tables built into the program.
sad_tables sad_builtin_tables();

// Fills the first nao x nao block of D (nao = ao_loc[atom_shell_loc[natm]])
// with the atomic densities in the atom-diagonal blocks and zeros
// elsewhere. Ends the run with "no SAD guess for %s %s" (no record),
// "invalid SAD data" (a record that does not scan, or whose runs do not
// cover nao_a^2 elements exactly) or "SAD shape mismatch" (a record of
// another size than the atom's basis).
void sad_guess(int natm, const int* element, const int* basis, const int* ao_loc,
               const int* atom_shell_loc, double* D);

// sad_guess reading the given tables.
void sad_guess_from(const sad_tables& tables, int natm, const int* element, const int* basis,
                    const int* ao_loc, const int* atom_shell_loc, double* D);

// Reads the record text that follows the key "name Z " into block
// (nao_a x nao_a, row-major); ends the run with "invalid SAD data" or
// "SAD shape mismatch" as sad_guess does.
void sad_read_record(const char* body, int nao_a, double* block);

extern const unsigned char sad_light_zst[];
extern const unsigned long sad_light_zst_size;
extern const unsigned char sad_heavy_zst[];
extern const unsigned long sad_heavy_zst_size;
