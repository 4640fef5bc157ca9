// Dense neighbour influence: Nb values from the weight matrix, each the
// sibling's "scalarX" product of a level column and a weight column.
#ifndef MODEL_DENSE_H
#define MODEL_DENSE_H

#include <stddef.h>

// Nb[i + j*m] for i in [i0, i1) and j in [j0, j1): exactly the value that
// Ext_scalarX(U + j*m, W + i*m, m, 6) returns. Serial: a thread of an open
// region calls it for its own rectangle. Through the batched service where
// the sibling offers it, else one "scalarX" call per value. Ext_scalarX must
// be set (includeXport). `copy`: dense_copy_doubles(m, j1 - j0) doubles,
// 64-byte aligned, that the level columns are copied to where
// dense_copy_levels() says so; or null (read in place).
void dense_influence(const double *U, const double *W, int m, int i0, int i1,
                     int j0, int j1, double *Nb, double *copy);

// Called by every thread of an open region: the team computes Nb[:, 0:k) for
// all k repetitions (level column j at U + j*ldu), threads over blocks of
// weight columns (W read once per step by the team); returns after a
// barrier, so every Nb value is there.
// U must be complete when the first thread enters: when a region runs
// several steps, the level updates of one step need a barrier before the
// next step's call.
void dense_influence_team(const double *U, int ldu, const double *W, int m,
                          int k, double *Nb);

// The batched service reads the level columns in place, and a vector load
// that straddles two cache lines costs two. Columns of m levels (a few
// hundred or more) that do not each start a line are better read from a
// copy whose columns do: dense_copy_ld(m) doubles apart, 64-byte aligned,
// the same values. dense_copy_doubles(m, nj) is the size of a copy of nj
// columns, 0 where none is ever made; dense_copy_levels(U, m) tells whether
// the columns from U on are copied.
inline int dense_copy_ld(int m) { return (m + 7) & ~7; }
size_t dense_copy_doubles(int m, int nj);
bool dense_copy_levels(const double *U, int m);
// The nj level columns at U (m apart) into such a copy.
void dense_copy_columns(const double *U, int m, int nj, double *copy);

// True when the team split serves better than giving each thread its own
// repetitions (then dense_influence over the thread's repetitions). The same
// answer on every thread for the same arguments; the values do not depend
// on it.
bool dense_use_team(int m, int k, int threads);

#endif
