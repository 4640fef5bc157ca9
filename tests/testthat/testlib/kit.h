// The test library sees the kit as a sibling package does: through the
// header that morvelan installs (include/kleinkram.h), linked against the
// installed morvelan.so and loaded with RTLD_NOW, so that a declaration that
// does not match the library fails at load.
#ifndef KLTEST_KIT_H
#define KLTEST_KIT_H
#include <kleinkram.h>

// Exported by the library, outside the kit's header.
void includeXport();
int kl_threads(int wanted);
int kl_threads_for(int wanted, double work, double grain);
int kl_default_threads(void);
int kl_mm_kernel(int which);

#endif
