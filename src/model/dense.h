// Dense neighbour influence: a rectangle of Nb values from the weight matrix.
#ifndef MODEL_DENSE_H
#define MODEL_DENSE_H

// Nb[i + j*m] for i in [i0, i1) and j in [j0, j1): the "scalarX" product of
// level column j (U + j*m) with weight column i (W + i*m), exactly the value
// that Ext_scalarX(U + j*m, W + i*m, m, 6) returns. Serial: a thread of an
// open region calls it for its own rectangle. Ext_scalarX must be set.
void dense_influence(const double *U, const double *W, int m, int i0, int i1,
                     int j0, int j1, double *Nb);

#endif
