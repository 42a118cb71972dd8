// Centre of mass and inertia tensor of a set of point masses.
// Coordinates are 3N doubles, all x, then all y, then all z.
#pragma once

// R = sum m_i r_i / M.
void centre_of_mass(int n, const double* masses, const double* coords, double centre[3]);

// Row-major symmetric 3x3 inertia tensor about the centre:
// I_xx = sum m (dy^2 + dz^2), I_xy = -sum m dx dy, and so on, d = r - centre.
void inertia_tensor(int n, const double* masses, const double* coords, const double centre[3],
                    double tensor[9]);
