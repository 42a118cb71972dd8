// Function types of the generated electron-repulsion kernels and their two
// tables, indexed by la*216 + lb*36 + lc*6 + ld (l = 0..5). A null entry
// sends the quartet to the quartet driver's generic Rys path.
#pragma once

// Plain kernel: n blocks of nsph values, one per primitive of shell D.
using eri_kernel = void (*)(const double* expD, int n, const double* roots,
                            const double* weights, double* out, double xA, double xB,
                            double xC, double xD, double yA, double yB, double yC,
                            double yD, double zA, double zB, double zC, double zD,
                            double alphaA, double alphaB, double alphaC);

// First-derivative kernel (gradient on the electron of the first function):
// three outputs, out_z last.
using eri_nabla1_kernel = void (*)(const double* expD, int n, const double* roots,
                                   const double* weights, double* out_x, double* out_y,
                                   double xA, double xB, double xC, double xD, double yA,
                                   double yB, double yC, double yD, double zA, double zB,
                                   double zC, double zD, double alphaA, double alphaB,
                                   double alphaC, double* out_z);

extern const eri_kernel eri_kernel_table[1296];
extern const eri_nabla1_kernel eri_nabla1_kernel_table[1296];
