// The kernels of each instruction set, for both splits, and the choice: the
// widest this processor runs, or the one a run's tuning asks for.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"

namespace __attribute__((visibility("hidden"))) step {

namespace {

// By level: plain, AVX2, AVX-512. Each row holds the kernels of both
// splits: over repetitions (update, influence) and over individuals (rows).
const kernels KERNELS[] = {
  {0, update_base, update_batch_base,
   {NULL, lanes2_base, lanes4_base, lanes8_base, lanes16_base}, rows_blocks_base},
#if defined(STEP_X86)
  {1, update_avx2, update_batch_avx2,
   {NULL, lanes2_avx2, lanes4_avx2, lanes8_avx2, lanes16_avx2}, rows_blocks_avx2},
  {2, update_avx512, update_batch_avx512,
   {NULL, lanes2_avx512, lanes4_avx512, lanes8_avx512, lanes16_avx512}, rows_blocks_avx512},
#endif
};

// The widest instruction set of this processor: 0 plain, 1 AVX2, 2 AVX-512.
int widest_level() {
#if defined(STEP_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 2;
  if (__builtin_cpu_supports("avx2")) return 1;
#endif
  return 0;
}

}  // namespace

const kernels &kernels_for(const step_data &d) {
  const int widest = widest_level();
  const int level = d.tune.simd - 1;
  return KERNELS[level < 0 || level > widest ? widest : level];
}

}  // namespace step

int step_widest_simd(void) { return step::widest_level(); }
