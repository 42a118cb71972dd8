/*
 * Runs programs and code under test, hands back what they produced, and reduces numeric arrays to
 * single figures for checks. A shell command reads its input from, and leaves its output in, files
 * of a fresh temporary directory, which are read back before it is removed. Output printed
 * in-process is caught by swapping the C stdout pointer instead.
 */
#include "support/test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

process_result run_command(const std::string& command, const std::string& input)
{
    char dir_template[] = "/tmp/korvel_test_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    process_result r;
    if (!dir)
        return r;
    const std::string d = dir;
    {
        std::ofstream in(d + "/in", std::ios::binary);
        in << input;
    }
    // The parentheses make the redirections cover the whole command: in "a; b" both parts use
    // these files.
    const std::string full = "(" + command + ") < " + d + "/in > " + d + "/out 2> " + d + "/err";
    const int rc = std::system(full.c_str());
    if (WIFEXITED(rc))
        r.status = WEXITSTATUS(rc);
    r.out = read_file(d + "/out");
    r.err = read_file(d + "/err");
    std::system(("rm -rf " + d).c_str());
    return r;
}

std::string korvel_binary() { return KORVEL_BINARY; }

std::string source_dir() { return KORVEL_SOURCE_DIR; }

std::string capture_stdout(const std::function<void()>& body)
{
    std::fflush(stdout);
    char* text = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&text, &size);
    FILE* saved = stdout;
    stdout = mem;
    body();
    stdout = saved;
    // The close settles text and size, so they are read only after it; the buffer is then ours to
    // free.
    std::fclose(mem);
    std::string out(text, size);
    std::free(text);
    return out;
}

void use_up_memory()
{
    rlimit data{};
    getrlimit(RLIMIT_DATA, &data);
    data.rlim_cur = 1;  // 0 would let mappings through up to the hard limit
    setrlimit(RLIMIT_DATA, &data);
    // The volatile pointer keeps the allocations from being optimised away; the blocks are never
    // freed, so the heap stays full.
    void* volatile block = nullptr;
    for (int i = 0; i < 65536; ++i) {
        block = std::malloc(4096);
        if (!block)
            break;
    }
}

int count_occurrences(const std::string& text, const std::string& what)
{
    int c = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        c++;
    return c;
}

double max_abs_difference(const std::vector<double>& a, const std::vector<double>& b)
{
    double d = a.size() == b.size() ? 0.0 : INFINITY;
    for (std::size_t x = 0; x < a.size() && x < b.size(); ++x)
        d = std::fmax(d, std::fabs(a[x] - b[x]));
    return d;
}

double largest_abs(const std::vector<double>& a)
{
    double m = 0.0;
    for (double x : a)
        m = std::fmax(m, std::fabs(x));
    return m;
}

double net_force(const std::vector<double>& g)
{
    double worst = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        double sum = 0.0;
        // Gradients {1, 2, 3, -1, -2, -2.5} sum to 0, 0 and 0.5, which gives 0.5.
        for (std::size_t a = 0; 3 * a + c < g.size(); ++a)
            sum += g[3 * a + c];
        worst = std::fmax(worst, std::fabs(sum));
    }
    return worst;
}
