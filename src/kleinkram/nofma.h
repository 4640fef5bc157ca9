// Included first by every file whose sums have a fixed order: each product is
// rounded before it is added, on every target (aarch64 and x86 with FMA would
// otherwise fuse a*b+c).
#ifndef KLEINKRAM_NOFMA_H
#define KLEINKRAM_NOFMA_H
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#endif
