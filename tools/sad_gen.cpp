// Writes the atomic density tables of the SAD guess (scf/sad_light.txt.zst,
// scf/sad_heavy.txt.zst) for every (basis, element) record of the built-in
// basis library.
//
// Regenerate (or resume) from the build directory:
//     ./tools/sad_gen --out ../scf --work sad_work.txt --threads 8
// Records already in the two tables or in the work file are kept and not
// recomputed, so a run may stop (--seconds: start no record after that
// many seconds) and a later run continue it; every finished record is
// appended to the work file at once, and the two tables are rewritten from
// everything known at the end of the run. To compute every record again,
// move the tables away after building sad_gen (the build embeds them).
// Records are taken cheapest first (by the fourth power of their function
// count) and computed in parallel, one record per thread.
//
// Each record is the density of the neutral free atom from a spherically
// averaged, fractionally occupied restricted atomic SCF in the atom's
// ground-state configuration: the electrons of angular momentum l fill the
// lowest orbitals of l, a partly filled shell's electrons spread evenly over
// its 2l + 1 functions, and the Fock matrix of each l is averaged over m so
// that the orbitals keep pure l character. A basis too small for the
// configuration (valence sets published for use with an effective core
// potential, which the engine does not apply) puts the electrons that do not
// fit into the lowest orbital of their l, or of s when the basis has no
// function of that l (of the lowest l present when it has no s function),
// so that trace(D S) = Z still holds.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <omp.h>
#include <string>
#include <utility>
#include <vector>
#include <zstd.h>

#include "basis/basis.h"
#include "dft/functional.h"
#include "integrals/one_electron/int1e.h"
#include "integrals/two_electron/vjk.h"
#include "io/error.h"
#include "linalg/linalg.h"
#include "settings/basis_names.h"
#include "settings/elements.h"

namespace {

using record_key = std::pair<std::string, int>;  // basis name, Z

// Electrons per angular momentum (s, p, d, f) of the neutral atom's
// ground-state configuration: the Madelung filling order with the measured
// exceptions of the transition metals, lanthanides and actinides.
std::vector<int> configuration(int z)
{
    static const int order[][2] = {{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}, {3, 2},
                                   {4, 1}, {5, 0}, {4, 2}, {5, 1}, {6, 0}, {4, 3}, {5, 2},
                                   {6, 1}, {7, 0}, {5, 3}, {6, 2}, {7, 1}};
    std::vector<int> n(4, 0);
    int left = z;
    for (const auto& shell : order) {
        const int l = shell[1];
        const int c = std::min(left, 2 * (2 * l + 1));
        n[l] += c;
        left -= c;
    }
    // {Z, from l, to l, electrons moved}
    static const int moves[][4] = {
        {24, 0, 2, 1}, {29, 0, 2, 1}, {41, 0, 2, 1}, {42, 0, 2, 1}, {44, 0, 2, 1},
        {45, 0, 2, 1}, {46, 0, 2, 2}, {47, 0, 2, 1}, {57, 3, 2, 1}, {58, 3, 2, 1},
        {64, 3, 2, 1}, {78, 0, 2, 1}, {79, 0, 2, 1}, {89, 3, 2, 1}, {90, 3, 2, 2},
        {91, 3, 2, 1}, {92, 3, 2, 1}, {93, 3, 2, 1}, {96, 3, 2, 1}, {103, 2, 1, 1}};
    for (const auto& m : moves)
        if (m[0] == z) {
            n[m[1]] -= m[3];
            n[m[2]] += m[3];
        }
    return n;
}

struct atom_result {
    std::string line;  // the record line, newline included
    int cycles;
    bool converged;
};

// Shortest round-trip form; zero (of either sign) as 0.0.
void append_number(std::string& out, double v)
{
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string format_record(const std::string& name, int z, int nao, const std::vector<double>& D)
{
    std::string runs;
    int npairs = 0;
    const std::size_t total = static_cast<std::size_t>(nao) * nao;
    for (std::size_t k = 0; k < total;) {
        std::size_t e = k + 1;
        const bool zero = D[k] == 0.0;
        while (e < total && (zero ? D[e] == 0.0 : D[e] == D[k]))
            ++e;
        runs += ' ';
        runs += std::to_string(e - k);
        runs += ' ';
        append_number(runs, D[k]);
        ++npairs;
        k = e;
    }
    return name + ' ' + std::to_string(z) + ' ' + std::to_string(nao) + ' ' +
           std::to_string(npairs) + runs + '\n';
}

// The atomic SCF of one record.
atom_result atomic_density(const std::string& name, int z, int memory_mb)
{
    const int element = ELEMENT_BASE - 1 + z;
    const int basis = basis_lookup(name.c_str());
    basis_set* bs = basis_load(1, &element, &basis);
    const int nshell = bs->atom_shell_loc[1];
    const int nao = bs->ao_loc[nshell];
    const std::size_t n2 = static_cast<std::size_t>(nao) * nao;
    const double coords[3] = {0.0, 0.0, 0.0};

    std::vector<double> S(n2), H(n2), V(n2);
    int1e(INT1E_KIND_KIN, 1, nshell, &element, coords, bs->shells, bs->ao_loc, bs->values,
          H.data(), nullptr, nullptr);
    int1e(INT1E_KIND_NUC, 1, nshell, &element, coords, bs->shells, bs->ao_loc, bs->values,
          V.data(), nullptr, nullptr);
    int1e(INT1E_KIND_OVLP, 1, nshell, &element, coords, bs->shells, bs->ao_loc, bs->values,
          S.data(), nullptr, nullptr);
    for (std::size_t k = 0; k < n2; ++k)
        H[k] += V[k];

    // Radial functions per l: the first function (m index 0) of every
    // contraction of every shell of that l, in library order.
    std::vector<std::vector<int>> radial(BASIS_MAX_L + 1);
    for (int s = 0; s < nshell; ++s) {
        const int l = bs->shells[SHELL_L * nshell + s];
        const int nctr = bs->shells[SHELL_NCTR * nshell + s];
        for (int k = 0; k < nctr; ++k)
            radial[l].push_back(bs->ao_loc[s] + k * (2 * l + 1));
    }

    // Electrons per radial orbital of each l (the orbital's 2l + 1 functions
    // share them evenly).
    std::vector<int> nl = configuration(z);
    nl.resize(BASIS_MAX_L + 1, 0);
    std::vector<std::vector<double>> occ(BASIS_MAX_L + 1);
    int spill_to_s = 0;
    for (int l = BASIS_MAX_L; l >= 0; --l) {
        const int nr = static_cast<int>(radial[l].size());
        int left = nl[l] + (l == 0 ? spill_to_s : 0);
        occ[l].assign(nr, 0.0);
        for (int k = 0; k < nr && left > 0; ++k) {
            const int c = std::min(left, 2 * (2 * l + 1));
            occ[l][k] = c;
            left -= c;
        }
        if (left > 0) {
            if (nr > 0)
                occ[l][0] += left;
            else if (l > 0)
                spill_to_s += left;
            else
                spill_to_s = left;  // a set without s functions: see below
        } else if (l == 0) {
            spill_to_s = 0;
        }
    }
    if (radial[0].empty() && spill_to_s > 0) {
        for (int l = 1; l <= BASIS_MAX_L; ++l)
            if (!radial[l].empty()) {
                occ[l][0] += spill_to_s;
                spill_to_s = 0;
                break;
            }
        if (spill_to_s > 0)
            fatal_error("basis %s has no functions for Z %d", name.c_str(), z);
    }

    // Per-l matrices averaged over m.
    auto block_of = [&](const std::vector<double>& M, int l, std::vector<double>& out) {
        const auto& r = radial[l];
        const int nr = static_cast<int>(r.size());
        out.assign(static_cast<std::size_t>(nr) * nr, 0.0);
        for (int a = 0; a < nr; ++a)
            for (int b = 0; b < nr; ++b) {
                double sum = 0.0;
                for (int m = 0; m <= 2 * l; ++m)
                    sum += M[static_cast<std::size_t>(r[a] + m) * nao + r[b] + m];
                out[static_cast<std::size_t>(a) * nr + b] = sum / (2 * l + 1);
            }
    };
    std::vector<std::vector<double>> S_l(BASIS_MAX_L + 1);
    for (int l = 0; l <= BASIS_MAX_L; ++l)
        block_of(S, l, S_l[l]);

    // Canonical orthogonalisation per l: X = U s^-1/2 over the overlap's
    // eigenvectors, dropping those of eigenvalue at most 1e-9 of the largest,
    // so that nearly dependent sets (where a Cholesky-based solver fails)
    // still give orbitals. Occupations of dropped orbitals go to the lowest.
    std::vector<std::vector<double>> X_l(BASIS_MAX_L + 1);
    std::vector<int> nk_l(BASIS_MAX_L + 1, 0);
    for (int l = 0; l <= BASIS_MAX_L; ++l) {
        const int nr = static_cast<int>(radial[l].size());
        if (nr == 0)
            continue;
        std::vector<double> U = S_l[l], s(nr);
        la_syevd(nr, U.data(), s.data());
        std::vector<int> kept;
        for (int k = 0; k < nr; ++k)
            if (s[k] > 1e-9 * s[nr - 1])
                kept.push_back(k);
        const int nk = static_cast<int>(kept.size());
        nk_l[l] = nk;
        X_l[l].assign(static_cast<std::size_t>(nr) * nk, 0.0);
        for (int j = 0; j < nk; ++j)
            for (int a = 0; a < nr; ++a)
                X_l[l][static_cast<std::size_t>(a) * nk + j] =
                    U[static_cast<std::size_t>(kept[j]) * nr + a] / std::sqrt(s[kept[j]]);
        for (int k = nk; k < nr; ++k) {
            occ[l][0] += occ[l][k];
            occ[l][k] = 0.0;
        }
    }

    // New density from the orbitals of the m-averaged Fock matrix F.
    std::vector<double> D(n2, 0.0), work, Fp, e, c;
    auto density_of = [&](const std::vector<double>& F, std::vector<double>& out) {
        std::fill(out.begin(), out.end(), 0.0);
        for (int l = 0; l <= BASIS_MAX_L; ++l) {
            const auto& r = radial[l];
            const int nr = static_cast<int>(r.size()), nk = nk_l[l];
            if (nr == 0)
                continue;
            const std::vector<double>& X = X_l[l];
            block_of(F, l, work);
            // F' = X^T F X, then its eigenvectors back through X.
            Fp.assign(static_cast<std::size_t>(nk) * nk, 0.0);
            for (int i = 0; i < nk; ++i)
                for (int j = 0; j < nk; ++j) {
                    double sum = 0.0;
                    for (int a = 0; a < nr; ++a) {
                        double t = 0.0;
                        for (int b = 0; b < nr; ++b)
                            t += work[static_cast<std::size_t>(a) * nr + b] *
                                 X[static_cast<std::size_t>(b) * nk + j];
                        sum += X[static_cast<std::size_t>(a) * nk + i] * t;
                    }
                    Fp[static_cast<std::size_t>(i) * nk + j] = sum;
                }
            for (int i = 0; i < nk; ++i)
                for (int j = 0; j < i; ++j) {
                    const double v = 0.5 * (Fp[static_cast<std::size_t>(i) * nk + j] +
                                            Fp[static_cast<std::size_t>(j) * nk + i]);
                    Fp[static_cast<std::size_t>(i) * nk + j] = v;
                    Fp[static_cast<std::size_t>(j) * nk + i] = v;
                }
            e.resize(nk);
            la_syevd(nk, Fp.data(), e.data());
            std::vector<double> P(static_cast<std::size_t>(nr) * nr, 0.0);
            c.resize(nr);
            for (int k = 0; k < nk; ++k) {
                if (occ[l][k] == 0.0)
                    continue;
                for (int a = 0; a < nr; ++a) {
                    double sum = 0.0;
                    for (int j = 0; j < nk; ++j)
                        sum += X[static_cast<std::size_t>(a) * nk + j] *
                               Fp[static_cast<std::size_t>(k) * nk + j];
                    c[a] = sum;
                }
                // Each occupied orbital normalised again in the metric of S,
                // which the transformation meets only to the accuracy of the
                // overlap's condition, so that trace(D S) = Z holds.
                double norm = 0.0;
                for (int a = 0; a < nr; ++a)
                    for (int b = 0; b < nr; ++b)
                        norm += c[a] * S_l[l][static_cast<std::size_t>(a) * nr + b] * c[b];
                for (int a = 0; a < nr; ++a)
                    c[a] /= std::sqrt(norm);
                const double f = occ[l][k] / (2 * l + 1);
                for (int a = 0; a < nr; ++a)
                    for (int b = 0; b <= a; ++b)
                        P[static_cast<std::size_t>(a) * nr + b] += f * (c[a] * c[b]);
            }
            for (int a = 0; a < nr; ++a)
                for (int b = 0; b <= a; ++b)
                    for (int m = 0; m <= 2 * l; ++m) {
                        const double v = P[static_cast<std::size_t>(a) * nr + b];
                        out[static_cast<std::size_t>(r[a] + m) * nao + r[b] + m] = v;
                        out[static_cast<std::size_t>(r[b] + m) * nao + r[a] + m] = v;
                    }
        }
    };

    vjk* jk = vjk_new(memory_mb, 1, bs, xc_exchange_params{0.0, 0.0, 1.0});
    vjk_start(jk, &element, coords);
    std::vector<double> G(n2), F(n2), err(n2), T1(n2), T2(n2), Dn(n2);
    density_of(H, D);
    int cycle = 0;
    bool converged = false;
    for (cycle = 1; cycle <= 300; ++cycle) {
        std::fill(G.begin(), G.end(), 0.0);
        vjk_build(jk, 1, 1, nao, D.data(), G.data());
        for (std::size_t k = 0; k < n2; ++k)
            F[k] = H[k] + G[k];
        // D is self-consistent when it commutes with its own Fock matrix:
        // F D S - S D F = 0.
        la_gemm('N', 'N', nao, nao, nao, 1.0, F.data(), nao, D.data(), nao, 0.0, T1.data(), nao);
        la_gemm('N', 'N', nao, nao, nao, 1.0, T1.data(), nao, S.data(), nao, 0.0, T2.data(), nao);
        double emax = 0.0;
        for (int i = 0; i < nao; ++i)
            for (int j = 0; j < i; ++j)
                emax = std::max(emax, std::fabs(T2[static_cast<std::size_t>(i) * nao + j] -
                                                T2[static_cast<std::size_t>(j) * nao + i]));
        if (emax < 1e-9) {
            converged = true;
            break;
        }
        // Plain Roothaan steps; from cycle 40 on, half of the old density is
        // kept to damp oscillations (a mix of two densities of trace Z).
        density_of(F, Dn);
        const double keep = cycle >= 40 ? 0.5 : 0.0;
        for (std::size_t k = 0; k < n2; ++k)
            D[k] = keep * D[k] + (1.0 - keep) * Dn[k];
    }
    double trace = 0.0;
    for (std::size_t k = 0; k < n2; ++k)
        trace += D[k] * S[k];
    if (std::fabs(trace - z) > 1e-10)
        std::printf("trace(D S) - Z = %.3e: %s %d\n", trace - z, name.c_str(), z);
    vjk_stop(jk);
    vjk_free(jk);
    basis_free(bs);
    return {format_record(name, z, nao, D), std::min(cycle, 300), converged};
}

std::string decompress_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t size = zstd_content_size(frame.data(), frame.size());
    std::string text(size, '\0');
    zstd_decompress_checked(text.data(), size, frame.data(), frame.size());
    return text;
}

// Complete lines (ended by a newline) of a text, keyed by basis and Z.
void collect_records(const std::string& text, std::map<record_key, std::string>& records)
{
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t e = text.find('\n', p);
        if (e == std::string::npos)
            break;  // an unfinished last line of an interrupted run
        const std::string line = text.substr(p, e + 1 - p);
        const std::size_t a = line.find(' ');
        if (a != std::string::npos)
            records[{line.substr(0, a), std::atoi(line.c_str() + a + 1)}] = line;
        p = e + 1;
    }
}

void write_table(const std::string& path, const std::string& text)
{
    if (text.empty())
        fatal_error("no records for %s", path.c_str());
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 19);
    if (ZSTD_isError(n))
        fatal_error("compress %s", path.c_str());
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(frame.data(), 1, n, f) != n || std::fclose(f) != 0)
        fatal_error("cannot write %s", tmp.c_str());
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        fatal_error("cannot rename %s", tmp.c_str());
    std::printf("%s: %zu bytes of text, %zu compressed\n", path.c_str(), text.size(), n);
}

}  // namespace

int main(int argc, char** argv)
{
    set_error_handler(console_error_handler, nullptr);
    std::string out_dir = ".", work_path = "sad_work.txt";
    int threads = 8, memory_mb = 1000;
    double seconds = 0.0;  // 0: no limit
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                fatal_error("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--out")
            out_dir = next();
        else if (a == "--work")
            work_path = next();
        else if (a == "--threads")
            threads = std::atoi(next().c_str());
        else if (a == "--memory")
            memory_mb = std::atoi(next().c_str());
        else if (a == "--seconds")
            seconds = std::atof(next().c_str());
        else if (a == "--basis")
            only.push_back(next());
        else
            fatal_error("usage: sad_gen [--out DIR] [--work FILE] [--threads N] [--memory MB] "
                        "[--seconds S] [--basis NAME]...");
    }
    const std::string light_path = out_dir + "/sad_light.txt.zst";
    const std::string heavy_path = out_dir + "/sad_heavy.txt.zst";

    std::map<record_key, std::string> records;
    collect_records(decompress_file(light_path), records);
    collect_records(decompress_file(heavy_path), records);
    {
        std::ifstream in(work_path, std::ios::binary);
        if (in)
            collect_records(std::string((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>()),
                            records);
    }
    const std::size_t known = records.size();

    // The library index: every record's name, Z and function count.
    std::string library(zstd_content_size(basis_library_zst, basis_library_zst_size), '\0');
    zstd_decompress_checked(library.data(), library.size(), basis_library_zst,
                            basis_library_zst_size);
    struct job {
        std::string name;
        int z;
        double cost;
    };
    std::vector<job> jobs;
    std::size_t library_records = 0;
    for (std::size_t p = 0; p < library.size();) {
        std::size_t e = library.find('\n', p);
        if (e == std::string::npos)
            e = library.size();
        const char* s = library.c_str() + p;
        // Tokens by hand: sscanf would measure the rest of the text each time.
        const char* sp = static_cast<const char*>(std::memchr(s, ' ', e - p));
        if (sp) {
            const std::string name(s, sp);
            char* end;
            const int z = static_cast<int>(std::strtol(sp, &end, 10));
            const int nshell = static_cast<int>(std::strtol(end, &end, 10));
            ++library_records;
            // Estimated cost: the fourth power of the function count.
            const char* q = end;
            int nao = 0;
            for (int k = 0; k < nshell; ++k) {
                char* end;
                const long l = std::strtol(q, &end, 10);
                const long np = std::strtol(end, &end, 10);
                const long nc = std::strtol(end, &end, 10);
                q = end;
                for (long v = 0; v < np + np * nc; ++v)
                    std::strtod(q, const_cast<char**>(&q));
                nao += static_cast<int>((2 * l + 1) * nc);
            }
            const bool wanted =
                only.empty() || std::find(only.begin(), only.end(), name) != only.end();
            if (wanted && !records.count({name, z}))
                jobs.push_back({name, z, std::pow(double(nao), 4.0)});
        }
        p = e + 1;
    }
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const job& a, const job& b) { return a.cost < b.cost; });
    std::printf("library records %zu, known %zu, to compute %zu\n", library_records, known,
                jobs.size());
    std::fflush(stdout);

    la_set_threads(1);
    omp_set_max_active_levels(1);
    std::FILE* work = std::fopen(work_path.c_str(), "ab");
    if (!work)
        fatal_error("cannot open %s", work_path.c_str());
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::size_t computed = 0, unconverged = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (seconds > 0.0 && elapsed() > seconds)
            continue;
        const atom_result r = atomic_density(jobs[j].name, jobs[j].z, memory_mb);
#pragma omp critical(sad_gen_output)
        {
            std::fwrite(r.line.data(), 1, r.line.size(), work);
            std::fflush(work);
            records[{jobs[j].name, jobs[j].z}] = r.line;
            ++computed;
            if (!r.converged) {
                ++unconverged;
                std::printf("not converged after %d cycles: %s %d\n", r.cycles,
                            jobs[j].name.c_str(), jobs[j].z);
            }
            if (computed % 100 == 0) {
                std::printf("%zu of %zu records, %.0f s\n", computed, jobs.size(), elapsed());
                std::fflush(stdout);
            }
        }
    }
    std::fclose(work);
    std::printf("computed %zu records in %.1f s (%zu not converged); %zu of %zu library "
                "records present\n",
                computed, elapsed(), unconverged, records.size(), library_records);

    // Tables sorted by basis name, then Z (the map's order).
    std::string light, heavy;
    for (const auto& [key, line] : records)
        (key.second <= 20 ? light : heavy) += line;
    write_table(light_path, light);
    write_table(heavy_path, heavy);
    return 0;
}
