/*
 * Turns atom lines into a molecule with separate coordinate and velocity arrays, and prints a
 * geometry. read_molecule first has read_atom_line parse each line into a growing array of records
 * and converts them to atomic units. It then fills in missing basis sets and grids, from atoms of
 * the same element first and from defaults after that, and finally packs the records into arrays
 * of exact size. Until they are filled in, a basis of -1 and an nrad of 0 mark what is missing.
 * Invalid input ends the run, so no partly read molecule is returned.
 */
#include "io/molecule.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dft/grid_levels.h"
#include "io/error.h"
#include "io/node.h"
#include "settings/basis_names.h"
#include "settings/elements.h"
#include "settings/enums.h"

namespace {

const char* skip_space(const char* p)
{
    // The cast is needed because isspace is undefined for negative char values, such as the bytes
    // of UTF-8 text where char is signed.
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// Length of the white-space-free word at p.
size_t word_length(const char* p)
{
    size_t n = 0;
    while (p[n] && !std::isspace(static_cast<unsigned char>(p[n])))
        ++n;
    return n;
}

bool starts_with_nocase(const char* p, const char* prefix)
{
    return strncasecmp(p, prefix, std::strlen(prefix)) == 0;
}

// Needs out->element set, as the shells depend on the atomic number. The shell values go into
// out->angular and their count into nrad.
void grid_level_word(const char* word, int32_t grid_level, atom_line* out)
{
    // "defgrid" alone is the -G level's grid.
    const bool own = strcasecmp(word, "defgrid") != 0;
    int32_t level = own ? gridlevel_parse(word) : grid_level;
    out->nrad = gridlevel_shells(level, element_z(out->element), out->angular, MAX_RADIAL_SHELLS);
    out->own_grid = own;
}

// Runs "count/points"; returns the rest of the line.
const char* grid_runs(const char* p, atom_line* out)
{
    int count = 0;
    char points[16];
    int used = 0;
    // %n is not counted in sscanf's result, so 2 means that both fields were read and used holds
    // the bytes they took. Runs of 2 and 3 shells give nrad 5, the first two entries of angular
    // with one value and the next three with the other.
    while (std::sscanf(p, "%d/%15s%n", &count, points, &used) == 2) {
        if (count <= 0)
            fatal_error("invalid radial grid %d", count);
        // count is tested alone first, so that the sum behind it cannot overflow an int.
        if (count > MAX_RADIAL_SHELLS || out->nrad + count > MAX_RADIAL_SHELLS)
            fatal_error("radial grid too big");
        int32_t value = lebedevgrid_parse(points);
        for (int k = 0; k < count; ++k)
            out->angular[out->nrad++] = value;
        out->own_grid = true;
        p += used;
    }
    return p;
}

// The atoms of `set` take the value of the nearest earlier atom of their
// element that has one; atoms before the first such atom take that atom's.
// `has` and `copy` tell whether atom k has a value and give it to atom k
// from atom i.
template <class Has, class Copy>
void complete_by_element(const atom_line* atoms, int n, Has has, Copy copy)
{
    // Copied values count as present when the loop reaches them, which stops later walks. For four
    // atoms of one element with values -, A, -, B, atom 1 fills its neighbours with A; atom 3 then
    // finds A before it and stops, giving A, A, A, B.
    for (int i = 0; i < n; ++i) {
        if (!has(i))
            continue;
        for (int k = i - 1; k >= 0; --k) {
            if (atoms[k].element != atoms[i].element)
                continue;
            if (has(k))
                break;
            copy(k, i);
        }
        for (int k = i + 1; k < n; ++k) {
            if (atoms[k].element != atoms[i].element)
                continue;
            if (has(k))
                break;
            copy(k, i);
        }
    }
}

// Whether the text is one unsigned integer between blanks, as the atom
// count line that starts an xyz file.
bool lone_integer(const char* text)
{
    // "12" and " 12 " pass; "12 0 0 0", "+12" and an empty line do not.
    const char* p = skip_space(text);
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    return *skip_space(p) == '\0';
}

}  // namespace

// Reads symbol, x, y and z, then optionally a grid, or a basis with an optional grid behind it,
// then the m= and v= settings. The results stay in input units and dalton; the caller converts
// them.
void read_atom_line(const char* line, int32_t grid_level, atom_line* out)
{
    std::memset(out, 0, sizeof *out);
    out->basis = -1;

    char symbol[16];
    int used = 0;
    // %lf also accepts "inf" and "nan", hence the finite tests after the count.
    if (std::sscanf(line, "%15s%lf%lf%lf%n", symbol, &out->x, &out->y, &out->z, &used) < 4 ||
        !std::isfinite(out->x) || !std::isfinite(out->y) || !std::isfinite(out->z))
        fatal_error("invalid atom format: \"%s\"", line);
    out->element = element_parse(symbol);
    out->mass = element_standard_weight(out->element);

    const char* p = line + used;
    int a = 0, b = 0;
    // Only looks ahead: a word with '=' in it is a setting and is left for the loop further down.
    const char* q = skip_space(p);
    size_t len = word_length(q);
    // Only a test for the form of a grid run; a and b are not used further. "6-31G" stops at the
    // '-' after one number and so goes on as a word.
    if (std::sscanf(p, "%d/%d", &a, &b) == 2) {
        p = grid_runs(p, out);
    } else if (len > 0 && !std::memchr(q, '=', len)) {
        // The word is read whole (basis names can be long) and handed to
        // the lookups, which decide.
        char word[256];
        std::memcpy(word, q, len < 255 ? len : 255);
        word[len < 255 ? len : 255] = '\0';
        p = q + len;
        if (starts_with_nocase(word, "defgrid")) {
            grid_level_word(word, grid_level, out);
        } else {
            out->basis = basis_parse(word);
            // A grid may follow the basis as a defgrid word or as runs. With neither, grid_runs
            // returns p unchanged and nrad stays 0.
            const char* r = skip_space(p);
            size_t rlen = word_length(r);
            if (rlen > 0 && starts_with_nocase(r, "defgrid")) {
                std::memcpy(word, r, rlen < 255 ? rlen : 255);
                word[rlen < 255 ? rlen : 255] = '\0';
                grid_level_word(word, grid_level, out);
                p = r + rlen;
            } else {
                p = grid_runs(p, out);
            }
        }
    }

    // Settings: m= and v=, repeated at will; the last one wins. A mass that
    // is infinite, or becomes so in electron masses, is no number.
    const char* velocity_text = nullptr;
    const char* mass_text = nullptr;
    int mass_length = 0;
    for (p = skip_space(p); *p; p = skip_space(p)) {
        if (starts_with_nocase(p, "m=")) {
            double m = 0;
            // A NaN passes here but fails the comparison with 1e-20 below, unless a later m=
            // replaces it.
            if (std::sscanf(p + 2, "%lf%n", &m, &used) != 1 || std::isinf(m) ||
                std::isinf(m / DALTON_PER_ELECTRON_MASS))
                fatal_error("unexpected atom mass: \"%s\"", p + 2);
            out->mass = m;
            // Blanks after "m=" are left out of the quoted text. For "m= 2.5", used is 4 and one
            // blank is skipped, so the length is 3.
            mass_text = skip_space(p + 2);
            mass_length = static_cast<int>(p + 2 + used - mass_text);
            p += 2 + used;
        } else if (starts_with_nocase(p, "v=")) {
            double v[3];
            if (std::sscanf(p + 2, "%lf%lf%lf%n", &v[0], &v[1], &v[2], &used) != 3 ||
                !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
                fatal_error("unexpected atom velocity: \"%s\"", p + 2);
            std::memcpy(out->velocity, v, sizeof v);
            // Kept for the kinetic energy test, which has to wait for the end of the line since an
            // m= may follow the v=.
            velocity_text = p + 2;
            p += 2 + used;
        } else {
            fatal_error("unexpected atom format: \"%s\"", p);
        }
    }
    // The refused mass is quoted as written: printed as a number, a tiny
    // mass would read as 0.000000. Standard weights are never refused.
    if (!(out->mass >= 1e-20) || !std::isfinite(out->mass)) {
        if (mass_text)
            fatal_error("atom mass must be positive: %.*s", mass_length, mass_text);
        fatal_error("atom mass must be positive: %lf", out->mass);
    }
    if (out->mass > MAX_MASS_DALTON)
        fatal_error("atom mass must not exceed 1e60 dalton: %.*s", mass_length, mass_text);
    // A velocity whose kinetic energy overflows would turn every later step
    // into inf and NaN.
    if (velocity_text) {
        // Finite components are not enough: 1e200 squared is already beyond the range of a double.
        const double* v = out->velocity;
        const double kinetic = 0.5 * (out->mass / DALTON_PER_ELECTRON_MASS) *
                               (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!std::isfinite(kinetic))
            fatal_error("unexpected atom velocity: \"%s\"", velocity_text);
    }
}

molecule* read_molecule(const char* first_line, int32_t units, int32_t default_basis,
                        int32_t grid_level, double** coords, double** velocities)
{
    atom_line* atoms = nullptr;
    int n = 0;
    char buffer[256];
    bool have_line = first_line != nullptr;
    // A given first line is copied into the buffer and passes through the same loop as the lines
    // read from standard input; have_line holds for that one pass only.
    if (have_line) {
        std::strncpy(buffer, first_line, sizeof buffer - 1);
        buffer[sizeof buffer - 1] = '\0';
    }
    while (have_line || read_input_line(buffer, sizeof buffer, stdin)) {
        have_line = false;
        const char* p = skip_space(buffer);
        if (*p == '\0' || *p == '#')
            continue;
        // Tested only before the first atom. Further down, a lone number fails in read_atom_line
        // like any other malformed line.
        if (n == 0 && lone_integer(p))
            fatal_error("invalid atom format: \"%s\": the atom count and comment lines of an xyz "
                        "file are not read; start the input at the first atom line",
                        buffer);
        atoms = static_cast<atom_line*>(checked_realloc(atoms, sizeof(atom_line) * (n + 1)));
        // Taken after the realloc, which may have moved the array.
        atom_line* a = &atoms[n++];
        read_atom_line(buffer, grid_level, a);
        // Conversion comes before the bound below, which is in bohr: 1 angstrom becomes about 1.89
        // bohr.
        if (units == UNIT_ANG) {
            a->x /= BOHR_IN_ANGSTROM;
            a->y /= BOHR_IN_ANGSTROM;
            a->z /= BOHR_IN_ANGSTROM;
        }
        // Far beyond any molecule: the bound keeps squared distances and
        // their mass-weighted sums, and the LAPACK calls fed by them, finite.
        if (std::fabs(a->x) > MAX_COORDINATE_BOHR || std::fabs(a->y) > MAX_COORDINATE_BOHR ||
            std::fabs(a->z) > MAX_COORDINATE_BOHR)
            fatal_error("atom coordinates must not exceed 1e100 bohr: \"%s\"", buffer);
        // Converted only now because read_atom_line checks its mass limits in dalton; 1.008 dalton
        // becomes about 1837.5 electron masses.
        a->mass /= DALTON_PER_ELECTRON_MASS;
    }
    if (n == 0)
        fatal_error("no atoms specified");

    // The first basis named in the input serves elements for which no line names one;
    // default_basis counts only if no line names any. This must be settled before the completion
    // below: with C (none), H (B), C (A) the fallback is B, but afterwards the first atom would
    // already hold A.
    int32_t fallback = default_basis;
    for (int i = 0; i < n; ++i) {
        if (atoms[i].basis != -1) {
            fallback = atoms[i].basis;
            break;
        }
    }
    complete_by_element(
        atoms, n, [&](int k) { return atoms[k].basis != -1; },
        [&](int k, int i) { atoms[k].basis = atoms[i].basis; });
    complete_by_element(
        atoms, n, [&](int k) { return atoms[k].nrad > 0; },
        [&](int k, int i) {
            // The count, the shells in use and the origin flag go together, so that a copied grid
            // is still known as one set by an input line.
            atoms[k].nrad = atoms[i].nrad;
            std::memcpy(atoms[k].angular, atoms[i].angular, sizeof(int32_t) * atoms[i].nrad);
            atoms[k].own_grid = atoms[i].own_grid;
        });
    long total_shells = 0;
    for (int i = 0; i < n; ++i) {
        if (atoms[i].basis == -1)
            atoms[i].basis = fallback;
        // The -G grid is built for the atom's own element, and own_grid stays false from the
        // clearing in read_atom_line.
        if (atoms[i].nrad == 0)
            atoms[i].nrad = gridlevel_shells(grid_level, element_z(atoms[i].element),
                                             atoms[i].angular, MAX_RADIAL_SHELLS);
        total_shells += atoms[i].nrad;
    }

    const size_t un = static_cast<size_t>(n);
    double* x = static_cast<double*>(checked_malloc(sizeof(double) * 3 * un));
    double* v = static_cast<double*>(checked_malloc(sizeof(double) * 3 * un));
    auto* mol = static_cast<molecule*>(checked_malloc(sizeof(molecule)));
    mol->natm = n;
    mol->element = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * un));
    mol->basis = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * un));
    mol->nrad = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * un));
    // At least one entry is requested, so that a molecule without shells does not ask for zero
    // bytes.
    mol->angular = static_cast<int32_t*>(
        checked_malloc(sizeof(int32_t) * static_cast<size_t>(total_shells > 0 ? total_shells : 1)));
    mol->mass = static_cast<double*>(checked_malloc(sizeof(double) * un));
    mol->own_grid = static_cast<uint8_t*>(checked_malloc(un));
    long shell = 0;
    for (int i = 0; i < n; ++i) {
        const atom_line& a = atoms[i];
        // Components are stored one after the other, not atom by atom: with n = 3, atom 1 has x at
        // index 1, y at 4 and z at 7.
        x[i] = a.x;
        x[n + i] = a.y;
        x[2 * n + i] = a.z;
        for (int c = 0; c < 3; ++c)
            v[c * n + i] = a.velocity[c];
        mol->element[i] = a.element;
        mol->basis[i] = a.basis;
        mol->nrad[i] = a.nrad;
        // No offsets are stored, so a reader has to add up nrad to find an atom's shells, as
        // print_molecule does. With counts 2 and 3, the second atom's shells start at entry 2.
        std::memcpy(mol->angular + shell, a.angular, sizeof(int32_t) * a.nrad);
        shell += a.nrad;
        mol->mass[i] = a.mass;
        mol->own_grid[i] = a.own_grid;
    }
    std::free(atoms);
    *coords = x;
    *velocities = v;
    return mol;
}

void skip_byte_order_mark(char* line)
{
    // The moved length includes the terminating NUL, and memmove is used because source and target
    // overlap.
    if (std::strncmp(line, "\xEF\xBB\xBF", 3) == 0)
        std::memmove(line, line + 3, std::strlen(line + 3) + 1);
}

int fixed_column_width(const double* values, size_t count, double scale, int precision,
                       int min_width)
{
    // The printed length grows with the magnitude, so the largest and the
    // most negative values are the widest.
    double hi = 0.0, lo = 0.0;
    for (size_t k = 0; k < count; ++k) {
        const double v = values[k] * scale;
        if (!std::isfinite(v))
            continue;
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
    }
    // With a null buffer, snprintf only returns the length. Both ends are measured because of the
    // minus sign: at precision 5, 1234.5 takes 10 characters and -1234.5 takes 11, so the latter
    // needs a width of 12. With no finite values, both lengths are those of zero.
    const int wide = std::snprintf(nullptr, 0, "%.*lf", precision, hi);
    const int wide_negative = std::snprintf(nullptr, 0, "%.*lf", precision, lo);
    const int width = (wide > wide_negative ? wide : wide_negative) + 1;
    return width > min_width ? width : min_width;
}

void print_molecule(const molecule* mol, int32_t units, const double* coords)
{
    const int n = mol->natm;
    const double scale = units == UNIT_ANG ? BOHR_IN_ANGSTROM : 1.0;
    // One width is shared by x, y and z, so that the columns line up over all atoms. It is
    // measured with the same scale and precision as the printout.
    const int w = fixed_column_width(coords, 3 * static_cast<size_t>(n), scale, 5, 11);
    long shell = 0;
    for (int i = 0; i < n; ++i) {
        std::printf(" %-2s%*.5lf%*.5lf%*.5lf", element_name(mol->element[i]), w,
                    coords[i] * scale, w, coords[n + i] * scale, w, coords[2 * n + i] * scale);
        if (mol->basis)
            std::printf("  %s ", basis_name(mol->basis[i]));
        const int32_t* ang = mol->angular + shell;
        // Equal neighbouring shells are joined into the count/points form that grid_runs reads;
        // shells with values A, A, A, B print as 3/A 1/B. Equal values that are not adjacent stay
        // separate runs, which keeps the radial order.
        for (int s = 0; s < mol->nrad[i];) {
            int run = 1;
            while (s + run < mol->nrad[i] && ang[s + run] == ang[s])
                ++run;
            std::printf(" %d/%s", run, lebedevgrid_name(ang[s]));
            s += run;
        }
        shell += mol->nrad[i];
        std::fputc('\n', stdout);
    }
}

void free_molecule(molecule* mol)
{
    // Null is accepted, and so are null basis and own_grid arrays, as free ignores them. The
    // coordinates and velocities from read_molecule are not part of the molecule and must be
    // released separately.
    if (!mol)
        return;
    std::free(mol->element);
    std::free(mol->basis);
    std::free(mol->nrad);
    std::free(mol->angular);
    std::free(mol->mass);
    std::free(mol->own_grid);
    std::free(mol);
}
