/*
 * Hands callers the address of one shared settings record, not a copy.
 */
#include "corvenkit.h"

utilsparam UTILS = {1, 1, 0, 1};

void getUtilsParam(utilsparam **up) { *up = &UTILS; }
