#include "driver/trajectory.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "io/error.h"
#include "io/molecule.h"
#include "io/node.h"
#include "settings/options.h"
#include "settings/elements.h"

namespace {

step_record* new_record(int index)
{
    auto* r = static_cast<step_record*>(checked_calloc(1, sizeof(step_record)));
    r->etot = std::numeric_limits<double>::quiet_NaN();
    r->step = index;
    r->converged = false;
    return r;
}

double* copy_array(const double* src, size_t count)
{
    if (!src)
        return nullptr;
    auto* dst = static_cast<double*>(checked_malloc(sizeof(double) * count));
    std::memcpy(dst, src, sizeof(double) * count);
    return dst;
}

void free_record(step_record* r)
{
    if (!r)
        return;
    std::free(r->pos);
    std::free(r->vel);
    std::free(r->grad);
    std::free(r->hess);
    std::free(r);
}

void open_record(trajectory* t)
{
    t->buffer = memstream_new();
    t->writer = json_new(memstream_file(t->buffer));
}

// A 3N array in atom-major order (x, y, z of each atom in turn).
void json_atom_major(json_writer* w, const char* key, const double* a, int n)
{
    json_key(w, key);
    json_begin_array(w);
    if (a && n > 0)
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                json_double(w, a[c * n + i]);
    json_end(w);
}

// One line per atom: the element symbol (when atoms are given) or the lead,
// then x, y, z times scale. The block's columns share one width, widened
// past the usual 17 when a number would otherwise run into its neighbour.
void print_atom_rows(FILE* out, int n, const int32_t* atoms, const char* lead, const double* a,
                     double scale)
{
    const int w = fixed_column_width(a, 3 * static_cast<size_t>(n), scale, 10, 17);
    for (int i = 0; i < n; ++i) {
        if (atoms)
            std::fprintf(out, " %-2s", element_name(atoms[i]));
        else
            std::fputs(lead, out);
        std::fprintf(out, "%*.10lf%*.10lf%*.10lf\n", w, a[i] * scale, w, a[n + i] * scale, w,
                     a[2 * n + i] * scale);
    }
}

// Energies print as "nan" when unset, whatever the sign bit of the NaN.
double printable(double e) { return std::isnan(e) ? std::fabs(e) : e; }

}  // namespace

trajectory* trajectory_new(int capacity, bool keep_history)
{
    auto* t = static_cast<trajectory*>(checked_calloc(1, sizeof(trajectory)));
    t->capacity = capacity;
    t->keep_history = keep_history;
    t->steps = static_cast<step_record**>(
        checked_calloc(static_cast<size_t>(capacity) + 1, sizeof(step_record*)));
    t->steps[0] = new_record(0);
    open_record(t);
    return t;
}

step_record* trajectory_current(trajectory* t) { return t->steps[t->index]; }

void trajectory_next_step(trajectory* t)
{
    if (t->natm < 1)
        fatal_error("state not initialized");
    json_finish(t->writer);
    memstream_free(t->buffer);
    open_record(t);
    if (t->index + 1 > t->capacity)
        fatal_error("too many steps");
    const step_record* prev = t->steps[t->index];
    ++t->index;
    step_record* r = new_record(t->index);
    const size_t n3 = 3 * static_cast<size_t>(t->natm);
    r->pos = copy_array(prev->pos, n3);
    r->vel = copy_array(prev->vel, n3);
    r->grad = copy_array(prev->grad, n3);
    r->hess = copy_array(prev->hess, n3 * n3);
    t->steps[t->index] = r;
    if (!t->keep_history) {
        free_record(t->steps[t->index - 1]);
        t->steps[t->index - 1] = nullptr;
    }
}

void trajectory_write_json(trajectory* t, FILE* out)
{
    if (!t->writer)
        return;
    json_writer* w = t->writer;
    const step_record* r = t->steps[t->index];
    const int n = t->natm;
    json_key(w, "version");
    json_string(w, t->version ? t->version : "");
    json_key(w, "natm");
    json_int(w, n);
    json_key(w, "step");
    json_int(w, r->step);
    json_key(w, "converged");
    json_bool(w, r->converged);
    json_key(w, "atoms");
    json_begin_array(w);
    if (t->atoms && n > 0)
        for (int i = 0; i < n; ++i)
            json_int(w, element_z(t->atoms[i]));
    json_end(w);
    json_key(w, "etot");
    json_double(w, r->etot);
    json_atom_major(w, "pos", r->pos, n);
    json_atom_major(w, "vel", r->vel, n);
    json_atom_major(w, "grad", r->grad, n);
    json_key(w, "hess");
    json_begin_array(w);
    if (r->hess && n > 0) {
        const size_t n3 = 3 * static_cast<size_t>(n);
        for (int a = 0; a < n; ++a)
            for (int i = 0; i < 3; ++i)
                for (int b = 0; b < n; ++b)
                    for (int j = 0; j < 3; ++j)
                        json_double(w, r->hess[(static_cast<size_t>(i) * n + a) * n3 +
                                               static_cast<size_t>(j) * n + b]);
    }
    json_end(w);
    size_t length = 0;
    const bool built = json_finish(w, &length);
    t->writer = nullptr;
    if (node_rank() == 0) {
        // A record is written whole or not at all. Its writes fail only for
        // want of memory (the stream cannot grow, or printf gets none of
        // its own), and the C library also counts one byte short where it
        // finds no room to end the text: either ends the run.
        const char* text = memstream_text(t->buffer);
        if (!built || t->buffer->size != length)
            allocation_failed("JSON record");
        std::fwrite(text, 1, length, out);
    }
    memstream_free(t->buffer);
    t->buffer = nullptr;
}

void trajectory_print_step(trajectory* t, int32_t verbosity, bool final, FILE* out)
{
    const step_record* r = t->steps[t->index];
    const int n = t->natm;
    // The energy field widens like the blocks' columns, so a huge energy
    // keeps a space after "etot".
    const int w = fixed_column_width(&r->etot, 1, 1.0, 10, 18);
    std::fprintf(out, "step %-3d etot%*.10lf%s\n", r->step, w, printable(r->etot),
                 final ? "    final step" : "");
    if (!final && verbosity <= VERBOSITY_DEFAULT)
        return;
    const char* prefix = final ? "final " : "";
    const bool all = final || verbosity > VERBOSITY_V;
    if (!r->pos)
        return;
    std::fprintf(out, "%satom coordinates in Bohr:\n", prefix);
    print_atom_rows(out, n, t->atoms, nullptr, r->pos, 1.0);
    if (!all)
        return;
    std::fprintf(out, "%satom coordinates in Angstrom:\n", prefix);
    print_atom_rows(out, n, t->atoms, nullptr, r->pos, BOHR_IN_ANGSTROM);
    if (r->vel) {
        std::fprintf(out, "%satom velocities:\n", prefix);
        print_atom_rows(out, n, nullptr, " v=", r->vel, 1.0);
    }
    if (r->grad) {
        std::fprintf(out, "%senergy gradient on atoms:\n", prefix);
        print_atom_rows(out, n, nullptr, "   ", r->grad, 1.0);
    }
    if (r->hess) {
        // Each number has a space before it already; the width keeps the
        // columns aligned.
        const size_t n3 = 3 * static_cast<size_t>(n);
        const int w = fixed_column_width(r->hess, n3 * n3, 1.0, 10, 18) - 1;
        std::fprintf(out, "%sHessian:\n", prefix);
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
                std::fprintf(out, "  atoms %d-%d:\n", a + 1, b + 1);
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j)
                        std::fprintf(out, " %*.10lf", w,
                                     r->hess[(static_cast<size_t>(i) * n + a) * n3 +
                                             static_cast<size_t>(j) * n + b]);
                    std::fputc('\n', out);
                }
            }
    }
}

void trajectory_free(trajectory* t)
{
    if (!t)
        return;
    for (int i = 0; i <= t->capacity; ++i)
        free_record(t->steps[i]);
    std::free(t->steps);
    json_finish(t->writer);
    memstream_free(t->buffer);
    std::free(t);
}
