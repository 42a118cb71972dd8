// A molecule read from atom lines, given to the reader as standard input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/molecule.h"

struct molecule_text {
    molecule* mol = nullptr;
    double* x = nullptr;  // positions and velocities as the reader returns them
    double* v = nullptr;

    molecule_text() = default;
    molecule_text(const std::string& text, int units, int basis, int grid_level)
    {
        read(text, units, basis, grid_level);
    }
    molecule_text(const molecule_text&) = delete;
    molecule_text& operator=(const molecule_text&) = delete;
    ~molecule_text()
    {
        free_molecule(mol);
        std::free(x);
        std::free(v);
    }

    void read(const std::string& text, int units, int basis, int grid_level)
    {
        FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        FILE* saved = stdin;
        stdin = in;
        mol = read_molecule(nullptr, units, basis, grid_level, &x, &v);
        stdin = saved;
        std::fclose(in);
    }
};
