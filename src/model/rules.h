// Rules that the driver's checks (argcheck.cc) and the step's own checks
// (simulation.cc) both apply: one predicate each, so that the two never
// drift apart.
#ifndef MORVELAN_RULES_H
#define MORVELAN_RULES_H

#include <limits.h>

// The step refuses an own level of exactly -1 for the first individual (a
// NaN passes).
inline bool own_level_refused(double ic0) { return ic0 == -1; }

// The most steps a run takes: its step numbers and its rows 0 ... steps of
// a batch are ints.
#define MAX_STEPS (INT_MAX - 1)

#endif
