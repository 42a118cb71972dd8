/*
 * Converts between chemical elements as text, as member values and as physical data. Three
 * constant tables run in order of atomic number, so one index, Z - 1, links symbol, English name
 * and atomic weight. Text is resolved by a local search that accepts a symbol or an atomic number,
 * and the index found is added to the base value. The accessors go the other way: each turns a
 * value back into an index, with a range check, before it reads a table or computes Z.
 */
#include "settings/elements.h"

#include "io/error.h"
#include "settings/enum_scheme.h"

namespace {

// Position fixes both the member value and Z: "Fe" is at index 25, so iron has the value 3563896 +
// 25 = 3563921 and Z = 26. The two tables below must keep the same order.
const char* const element_symbols[ELEMENT_COUNT] = {
    "H", "He", "Li", "Be", "B", "C", "N", "O", "F", "Ne",
    "Na", "Mg", "Al", "Si", "P", "S", "Cl", "Ar", "K", "Ca",
    "Sc", "Ti", "V", "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn",
    "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y", "Zr",
    "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn",
    "Sb", "Te", "I", "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd",
    "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb",
    "Lu", "Hf", "Ta", "W", "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th",
    "Pa", "U", "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm",
    "Md", "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds",
    "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og",
};

// Used for output only. The search does not look here, so "iron" is not accepted as input.
const char* const element_english_names[ELEMENT_COUNT] = {
    "Hydrogen", "Helium", "Lithium", "Beryllium", "Boron", "Carbon",
    "Nitrogen", "Oxygen", "Fluorine", "Neon", "Sodium", "Magnesium",
    "Aluminium", "Silicon", "Phosphorus", "Sulfur", "Chlorine", "Argon",
    "Potassium", "Calcium", "Scandium", "Titanium", "Vanadium", "Chromium",
    "Manganese", "Iron", "Cobalt", "Nickel", "Copper", "Zinc",
    "Gallium", "Germanium", "Arsenic", "Selenium", "Bromine", "Krypton",
    "Rubidium", "Strontium", "Yttrium", "Zirconium", "Niobium", "Molybdenum",
    "Technetium", "Ruthenium", "Rhodium", "Palladium", "Silver", "Cadmium",
    "Indium", "Tin", "Antimony", "Tellurium", "Iodine", "Xenon",
    "Caesium", "Barium", "Lanthanum", "Cerium", "Praseodymium", "Neodymium",
    "Promethium", "Samarium", "Europium", "Gadolinium", "Terbium", "Dysprosium",
    "Holmium", "Erbium", "Thulium", "Ytterbium", "Lutetium", "Hafnium",
    "Tantalum", "Tungsten", "Rhenium", "Osmium", "Iridium", "Platinum",
    "Gold", "Mercury", "Thallium", "Lead", "Bismuth", "Polonium",
    "Astatine", "Radon", "Francium", "Radium", "Actinium", "Thorium",
    "Protactinium", "Uranium", "Neptunium", "Plutonium", "Americium", "Curium",
    "Berkelium", "Californium", "Einsteinium", "Fermium", "Mendelevium", "Nobelium",
    "Lawrencium", "Rutherfordium", "Dubnium", "Seaborgium", "Bohrium", "Hassium",
    "Meitnerium", "Darmstadtium", "Roentgenium", "Copernicium", "Nihonium", "Flerovium",
    "Moscovium", "Livermorium", "Tennessine", "Oganesson",
};

// IUPAC 2013 standard atomic weights (conventional values for the elements
// given as intervals); elements without a standard weight carry the mass of
// one long-lived isotope. Indexed by Z - 1.
constexpr double standard_atomic_weights[ELEMENT_COUNT] = {
    1.008, 4.002602, 6.94, 9.0121831, 10.81, 12.011,
    14.007, 15.999, 18.998403163, 20.1797, 22.98976928, 24.305,
    26.9815385, 28.085, 30.973761998, 32.06, 35.45, 39.948,
    39.0983, 40.078, 44.955908, 47.867, 50.9415, 51.9961,
    54.938044, 55.845, 58.933194, 58.6934, 63.546, 65.38,
    69.723, 72.63, 74.921595, 78.971, 79.904, 83.798,
    85.4678, 87.62, 88.90584, 91.224, 92.90637, 95.95,
    97.90721, 101.07, 102.9055, 106.42, 107.8682, 112.414,
    114.818, 118.71, 121.76, 127.6, 126.90447, 131.293,
    132.90545196, 137.327, 138.90547, 140.116, 140.90766, 144.242,
    144.91276, 150.36, 151.964, 157.25, 158.92535, 162.5,
    164.93033, 167.259, 168.93422, 173.054, 174.9668, 178.49,
    180.94788, 183.84, 186.207, 190.23, 192.217, 195.084,
    196.966569, 200.592, 204.38, 207.2, 208.9804, 208.98243,
    209.98715, 222.01758, 223.01974, 226.02541, 227.02775, 232.0377,
    231.03588, 238.02891, 237.04817, 244.06421, 243.06138, 247.07035,
    247.07031, 251.07959, 252.083, 257.09511, 258.09843, 259.101,
    262.11, 267.122, 268.126, 271.134, 270.133, 269.1338,
    278.156, 281.165, 281.166, 285.177, 286.182, 289.19,
    289.194, 293.204, 293.208, 294.214,
};

// Both comparisons return false for null, so a null text yields -1 like any unknown one.
int element_index(const char* text)
{
    // Symbols contain no digits, so the two tests cannot match different elements. The number must
    // be in plain form: "26" finds index 25, while "026", "+26" and " 26" find nothing.
    for (int i = 0; i < ELEMENT_COUNT; ++i)
        if (ascii_iequal(text, element_symbols[i]) || text_is_decimal(text, i + 1))
            return i;
    return -1;
}

// Serves the direction from value to symbol or Z. Parsing bypasses it because enum_parse would
// compare the symbols but not the atomic numbers.
const enum_desc element_enum = {"element", ELEMENT_BASE, ELEMENT_COUNT, element_symbols,
                                nullptr, nullptr, nullptr};

// Guards the two tables that are not reachable through element_enum. A value outside the range
// ends the run here instead of indexing past an array; the message carries no value, unlike the
// one from enum_member.
int enum_index(int value)
{
    int i = member_index(value, ELEMENT_BASE, ELEMENT_COUNT);
    if (i < 0)
        fatal_error("internal error: invalid enum");
    return i;
}

}  // namespace

// The range of results is ELEMENT_BASE to ELEMENT_BASE + 117.
int element_parse(const char* text)
{
    int i = element_index(text);
    // The text may be null here, and passing null for %s would be undefined, so an empty string is
    // shown instead.
    if (i < 0)
        fatal_error("invalid element \"%s\"", text ? text : "");
    return ELEMENT_BASE + i;
}

bool element_valid(const char* text) { return element_index(text) >= 0; }

const char* element_name(int value) { return enum_name(element_enum, value); }

// Index 0 is hydrogen, hence the added 1: 3563921 gives 25 + 1 = 26.
int element_z(int value) { return enum_member(element_enum, value) + 1; }

const char* element_english_name(int value) { return element_english_names[enum_index(value)]; }

double element_standard_weight(int value) { return standard_atomic_weights[enum_index(value)]; }
