// The kit's two settings (declared in kleinkram.h). The options unit copies
// them from the sibling's utility record, on R's thread only.
#include "kleinkram/kleinkram.h"

int CORES = 1;
int PL = 1;
