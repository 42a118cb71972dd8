// Basis sets of a molecule from the built-in library.
//
// The library is a zstd-compressed text embedded in the program, one line
// per (basis, element) record:
//     name Z nshell {l nprim nctr exponents... coefficients...}
// Coefficients already hold the radial normalisation of their primitives
// and normalise each contraction; the loader copies them as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

// Columns of the shell table (column c of shell s at c * nshell + s).
enum shell_column : int {
    SHELL_ATOM = 0,    // atom index, input order
    SHELL_L = 1,       // angular momentum, 0 to 5
    SHELL_NPRIM = 2,   // primitives, at most 40
    SHELL_NCTR = 3,    // contractions, at most nprim
    SHELL_OFFSET = 4,  // first exponent in values; coefficients follow at + nprim
    SHELL_NCART = 5,   // (l+1)(l+2)/2
    SHELL_NSPH = 6,    // 2l+1
    SHELL_NFUNC = 7,   // basis functions, (2l+1) * nctr
    SHELL_COLUMNS = 8,
};

inline constexpr int BASIS_MAX_L = 5;
inline constexpr int BASIS_MAX_NPRIM = 40;
inline constexpr int BASIS_MAX_AO = 20000;

// The basis of one molecule. natm is the molecule's; nshell is
// atom_shell_loc[natm]; nao is ao_loc[nshell].
struct basis_set {
    std::int32_t* shells;          // SHELL_COLUMNS x nshell, column after column
    double* values;                // exponents and coefficients, then one quiet NaN
    std::int32_t* ao_loc;          // first basis function of each shell; nshell + 1
    std::int32_t* atom_shell_loc;  // first shell of each atom; natm + 1
};

// Loads the shells of every atom: element[i] and basis[i] are the element
// and basis values of atom i. Never returns null; every failure ends the run
// ("internal error: missing basis on some atoms", "no %s basis set for %s",
// "invalid basis data", "unexpected shell dimensions", "ao limit exceeded").
basis_set* basis_load(int natm, const int* element, const int* basis);

// Ends the run when an atom's basis set was published for use with an
// effective core potential for its element ("%s basis set for %s needs an
// effective core potential, which korvel does not use"): the library holds
// the shells only, and without the potential the core electrons would sit in
// valence functions. Atoms without a basis (negative value) are left to
// basis_load.
void basis_refuse_core_potentials(int natm, const int* element, const int* basis);

// Releases the record and its arrays; null does nothing.
void basis_free(basis_set* b);

// Decompressed size recorded in a zstd frame header; "decompressed size"
// when it is zero, unknown or an error.
std::size_t zstd_content_size(const void* frame, std::size_t frame_size);

// One-shot decompression; "decompress" on a zstd error, and the checked
// allocations' message for "decompress" when its context cannot be
// allocated. Returns the number of bytes written.
std::size_t zstd_decompress_checked(void* dst, std::size_t capacity, const void* frame,
                                    std::size_t frame_size);

// The record whose line begins with key (compared over the key's whole
// length), searching from the start of the NUL-terminated text; null when
// no line begins with it.
const char* basis_find_record(const char* text, const char* key);

// The embedded compressed library, and the list of its records that need an
// effective core potential: one line "name Z" per record.
extern const unsigned char basis_library_zst[];
extern const unsigned long basis_library_zst_size;
extern const unsigned char basis_ecp_zst[];
extern const unsigned long basis_ecp_zst_size;
