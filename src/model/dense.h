// Dense neighbour influence: a rectangle of Nb values from the weight matrix.
#ifndef MODEL_DENSE_H
#define MODEL_DENSE_H

// Nb[i + j*m] for i in [i0, i1) and j in [j0, j1): the "scalarX" product of
// level column j (U + j*m) with weight column i (W + i*m), exactly the value
// that Ext_scalarX(U + j*m, W + i*m, m, 6) returns. Serial: a thread of an
// open region calls it for its own rectangle. Ext_scalarX must be set.
void dense_influence(const double *U, const double *W, int m, int i0, int i1,
                     int j0, int j1, double *Nb);

// Called by every thread of an open region: the team computes Nb[:, 0:k) for
// all k repetitions, threads over blocks of weight columns (W read once per
// step by the team); returns after a barrier.
void dense_influence_team(const double *U, const double *W, int m, int k,
                          double *Nb);

// True when the team split serves better than giving each thread its own
// repetitions (W too large for the caches to be shared, enough work per
// thread).
bool dense_use_team(int m, int k, int threads);

#endif
