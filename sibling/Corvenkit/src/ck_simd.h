// What every kernel unit of the scalar products starts with: no contraction
// of a product and a sum into an FMA (the values are fixed bit for bit), and
// the x86 intrinsics, CK_X86 marking that they are there.
#ifndef CK_SIMD_H
#define CK_SIMD_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define CK_X86 1
#endif

#endif
