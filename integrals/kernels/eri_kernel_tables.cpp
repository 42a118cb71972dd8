// The kernel tables. Every slot is empty until the generated kernels are
// added; an empty slot sends its quartet to the driver's generic Rys path.
#include "integrals/kernels/eri_kernels.h"

eri_kernel* const eri_kernel_table[1296] = {};
eri_nabla1_kernel* const eri_nabla1_kernel_table[1296] = {};
