// The grid error of analytic DFT gradients: the measured table covers every
// functional name the program accepts and agrees with -j ngr where it is
// measured again, and runs are noted from it whatever their net force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "dft/functional.h"
#include "dft/grid_error.h"
#include "settings/methods.h"
#include "support/korvel_json.h"

namespace {

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<double> gradient(const korvel_result& r) { return json_numbers(r.p.err, "grad"); }

double net_force(const std::vector<double>& g)
{
    const std::size_t natm = g.size() / 3;
    double net = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (std::size_t i = 0; i < natm; ++i)
            sum += g[3 * i + k];
        net = std::max(net, std::fabs(sum));
    }
    return net;
}

double largest_difference(const std::vector<double>& a, const std::vector<double>& b)
{
    double d = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// Molecules with a centre of inversion, turned off the axes (bohr), and a
// water without one.
const std::string n2 = "N 1.437310 -0.203796 0.325739\nN -0.681439 -0.174148 0.808072\n";
const std::string diazene =
    "N 0.311897 1.114196 -0.246376\nN -0.311897 -1.114196 0.246376\n"
    "H -0.099555 1.392995 -2.124359\nH 0.099555 -1.392995 2.124359\n";
const std::string water =
    "O 0 -0.143225816552 0\nH 1.638036840407 1.136548822547 0\n"
    "H -1.638036840407 1.136548822547 0.3\n";

std::string with_grid(const std::string& atoms, const std::string& grid)
{
    std::istringstream in(atoms);
    std::string line, out;
    while (std::getline(in, line))
        out += line + " " + grid + "\n";
    return out;
}

}  // namespace

// Every functional name that -X lists as accepted has its measured row, with
// a figure at each grid level (those with VV10 up to level 2); a name or
// level without one runs with the net force as its only check.
TEST(GridNote, TableCoversEveryAcceptedName)
{
    const process_result p = run_command(korvel_binary() + " -X");
    std::istringstream in(p.out);
    std::string line;
    grid_error_kind kind = grid_error_kind::combined;
    bool listing = false;
    int names = 0;
    while (std::getline(in, line)) {
        if (line.rfind("valid XC names", 0) == 0) {
            kind = grid_error_kind::combined, listing = true;
        } else if (line.rfind("valid X names", 0) == 0) {
            kind = grid_error_kind::exchange, listing = true;
        } else if (line.rfind("valid C names", 0) == 0) {
            kind = grid_error_kind::correlation, listing = true;
        } else if (line.empty() || line[0] != ' ') {
            listing = false;
        } else if (listing) {
            std::istringstream words(line);
            std::string name;
            while (words >> name) {
                ++names;
                const grid_error_row* row = grid_error_find(kind, name);
                ASSERT_NE(row, nullptr) << name;
                // VV10's pair sum, which grows with the square of the grid,
                // is measured up to level 2; hjs-b88's SCF converges on none
                // of the molecules above level 0, th's at level 0.
                const bool vv10 = method_has_vv10(method_parse(row->measured_as));
                for (int l = 0; l < grid_error_levels; ++l) {
                    const bool unconverged = (name == "hjs-b88" && l > 0) || (name == "th" && l == 0);
                    if ((l <= 2 || !vv10) && !unconverged)
                        EXPECT_GE(row->figure[l], 0.0) << name << " level " << l;
                }
            }
        }
    }
    EXPECT_GT(names, 400);
}

// A few rows measured again against -j ngr on a molecule the table was not
// made from (trans-diazene, def2-SVP): each within a factor of 3 of its
// figure where that is above 1e-3, below 1e-3 where the figure is.
TEST(GridNote, TableAgreesWithNumericalGradient)
{
    const struct {
        grid_error_kind kind;
        const char* name;
        int level;
    } cases[] = {
        {grid_error_kind::exchange, "mvs", 1},
        {grid_error_kind::exchange, "scan", 1},
        {grid_error_kind::correlation, "scan", 0},
        {grid_error_kind::combined, "b3lyp", 1},
    };
    for (const auto& c : cases) {
        const grid_error_row* row = grid_error_find(c.kind, c.name);
        ASSERT_NE(row, nullptr) << c.name;
        SCOPED_TRACE(row->measured_as);
        const std::string options = std::string("-Ubohr -bdef2svp -P 4 -m") + row->measured_as +
                                    " -G" + std::to_string(c.level);
        const korvel_result a = korvel_json(options + " -jgrad", diazene);
        const korvel_result n = korvel_json(options + " -jngr", diazene);
        ASSERT_EQ(a.p.status, 0) << a.p.err;
        ASSERT_EQ(n.p.status, 0) << n.p.err;
        const double error = largest_difference(gradient(a), gradient(n));
        const double figure = row->figure[c.level];
        if (figure > 1e-3) {
            EXPECT_GT(error, figure / 3) << figure;
            EXPECT_LT(error, figure * 3) << figure;
        } else {
            EXPECT_LT(error, 1e-3) << figure;
        }
        // A centre of inversion leaves no net force to show it.
        EXPECT_LT(net_force(gradient(a)), 1e-9);
    }
}

// Which runs are noted, once, and what the note says for the run: the table
// decides whatever the net force (N2 and trans-diazene have none), at the
// levels of the atoms' own grids; the net force decides where the table
// cannot (grids that the atom lines give as shells); energies alone and
// functionals below 1e-3 at the run's grid say nothing.
TEST(GridNote, RunsAreNoted)
{
    const std::string table_note = "note: the analytic gradient of ";
    const std::string net_note = "note: this DFT gradient has a net force of ";
    struct {
        const char* options;
        std::string atoms;
        int table_notes, net_notes;
        std::vector<const char*> present, absent;
        int status = 0;  // optl stopped by -I ends short of convergence
    } cases[] = {
        {"-mscan -G1 -jgrad", water, 1, 0,
         {"of scan leaves out", "at grid level 1 ", "measured as scan,scan",
          "; -j ngr gives the derivative", "; -m r2scan in place of scan"}},
        {"-mscan -jgrad", n2, 1, 0, {"of scan leaves out", "whatever the net force"}},
        {"-mscan,tpss -G1 -jgrad", n2, 1, 0,
         {"of scan exchange", "measured as scan,tpss", "r2scan exchange in place of scan"}},
        {"-mmvsbs,tpss -G1 -jgrad", n2, 1, 0, {"of mvsbs exchange", "measured as mvsbs,tpss"}},
        // revSCAN from the core guess ends in libxc's NaN ("sygvd").
        {"-mrevscan0,revscan -gsad -G4 -jgrad", n2, 1, 0,
         {"of revscan0 exchange", "at grid level 4 ", "no hybrid of r2SCAN"}},
        {"-mtpss,scan -G4 -jgrad", with_grid(water, "defgrid0"), 1, 0,
         {"of scan correlation", "at grid level 0 "}, {"-G 4 brings"}},
        {"-mtpss,scan -G1 -jgrad", with_grid(water, "defgrid4"), 0, 0},
        {"-mscan,scan-vv10 -G1 -jgrad", water, 1, 0,
         {"drop the non-local VV10 correlation, which no r2SCAN form here has"}},
        {"-mscan -G1 -joptl -I2", water, 1, 0, {"; optl moves the atoms by this gradient"},
         {"; -j ngr gives"}, 1},
        {"-mscan -G1 -jnve -I2", water, 1, 0, {"; nve moves the atoms"}, {"; -j ngr gives"}},
        {"-mscan -G1 -jnhs", n2, 1, 0, {"; nhs differentiates these gradients"}, {"; -j ngr gives"}},
        {"-mm06-2x -jgrad", with_grid(water, "10/26"), 0, 1,
         {"; -j ngr gives the derivative", "finer grids on the atom lines"}},
        {"-mb3lyp -G1 -jgrad", water, 0, 0},
        {"-mb3lyp -G1 -joptl -I3", water, 0, 0, {}, {}, 1},
        {"-mscan -G1 -jngr", water, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const korvel_result r =
            korvel_json(std::string("-Ubohr -ghcore -t11 -b631g -P 4 ") + c.options, c.atoms);
        EXPECT_EQ(r.p.status, c.status) << r.p.err;
        EXPECT_EQ(count(r.p.out, table_note), c.table_notes) << r.p.out;
        EXPECT_EQ(count(r.p.out, net_note), c.net_notes) << r.p.out;
        for (const char* p : c.present)
            EXPECT_NE(r.p.out.find(p), std::string::npos) << p << "\n" << r.p.out;
        for (const char* p : c.absent)
            EXPECT_EQ(r.p.out.find(p), std::string::npos) << p << "\n" << r.p.out;
        if (c.net_notes == 0 || std::string(c.options).find("-jgrad") == std::string::npos)
            continue;
        // The figure is the largest column sum of the gradient printed.
        const double net = net_force(gradient(r));
        EXPECT_GT(net, 1e-3);
        const std::size_t at = r.p.out.find(net_note);
        ASSERT_NE(at, std::string::npos);
        const double figure = std::strtod(r.p.out.c_str() + at + net_note.size(), nullptr);
        EXPECT_NEAR(figure, net, 0.06 * net);
    }
}

// optl evaluates line-search trial points that no step shows (the first is
// a whole bohr along the gradient); the net force of such a point gives no
// note where every reported step's is below 1e-3 (r2SCAN water, def2-SVP:
// a trial point 0.148 Eh above the start had 1.1e-3).
TEST(GridNote, TrialPointsOfOptlAreNotNoted)
{
    const std::string start = "O 0 0 0.369372944\nH -0.783975899 0 -0.184666472\n"
                              "H 0.783975899 0 -0.184686472\n";
    const korvel_result r = korvel_json("-mr2scan -bdef2svp -joptl -P 4 -JJ", start);
    ASSERT_EQ(r.p.status, 0) << r.p.err;
    std::istringstream records(r.p.err);
    std::string record;
    double largest = 0.0;
    int steps = 0;
    while (std::getline(records, record))
        if (record.rfind("{", 0) == 0) {
            largest = std::max(largest, net_force(json_numbers(record, "grad")));
            ++steps;
        }
    EXPECT_GT(steps, 2);
    EXPECT_LT(largest, 1e-3);
    EXPECT_EQ(r.p.out.find("note: this DFT gradient"), std::string::npos) << r.p.out;
}
