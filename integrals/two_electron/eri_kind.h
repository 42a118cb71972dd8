// Electron-repulsion integral kinds. The quartet driver serves the plain and
// first-derivative kinds; the second-derivative kinds come from the integral
// library through eri_deriv_context (integrals/one_electron/eri_deriv.h).
#pragma once

constexpr int ERI_KIND_PLAIN = 8263414;   // (ab|cd)
constexpr int ERI_KIND_NABLA1 = 8263415;  // (nabla a b|cd), 3 components
constexpr int ERI_KIND_IPIP1 = 8263416;   // (nabla nabla a b|cd), 9 components
constexpr int ERI_KIND_IP1IP2 = 8263417;  // (nabla a b|nabla c d), 9 components
constexpr int ERI_KIND_IPVIP1 = 8263418;  // (nabla a nabla b|cd), 9 components
