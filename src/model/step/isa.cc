// The instruction-set choice: the widest kernels this processor runs, or
// those a test asks for.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"

namespace __attribute__((visibility("hidden"))) step {

update_fct UPDATE = update_base, UPDATE_BATCH = update_batch_base;

// Indexed by log2 of the lane count (1 ... 4).
lanes_fct LANES_KERNEL[5];

// The widest instruction set of this processor: 0 plain, 1 AVX2, 2 AVX-512.
int widest_level() {
#if defined(STEP_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 2;
  if (__builtin_cpu_supports("avx2")) return 1;
#endif
  return 0;
}

int LEVEL = -1;  // of the kernels in use; -1 before the first step

void set_kernels(int level) {
  lanes_fct base[5] = {NULL, lanes2_base, lanes4_base, lanes8_base, lanes16_base};
  memcpy(LANES_KERNEL, base, sizeof base);
  UPDATE = update_base;
  UPDATE_BATCH = update_batch_base;
#if defined(STEP_X86)
  if (level >= 2) {
    lanes_fct k[5] = {NULL, lanes2_avx512, lanes4_avx512, lanes8_avx512,
                      lanes16_avx512};
    memcpy(LANES_KERNEL, k, sizeof k);
    UPDATE = update_avx512;
    UPDATE_BATCH = update_batch_avx512;
  } else if (level == 1) {
    lanes_fct k[5] = {NULL, lanes2_avx2, lanes4_avx2, lanes8_avx2, lanes16_avx2};
    memcpy(LANES_KERNEL, k, sizeof k);
    UPDATE = update_avx2;
    UPDATE_BATCH = update_batch_avx2;
  }
#else
  level = 0;
#endif
  LEVEL = level;
}

void pick_kernels() {
  if (LEVEL < 0) set_kernels(widest_level());
}

int log2_lanes(int lanes) {
  int b = 0;
  while ((1 << b) < lanes) b++;
  return b;
}

}  // namespace step

using namespace step;

int step_simd_level(int level) {
  const int widest = widest_level();
  set_kernels(level < 0 || level > widest ? widest : level);
  return LEVEL;
}
