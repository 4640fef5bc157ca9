// Weights of a population straight from its coordinates, in the list sparse
// form that filled() returns: GoldenbergNeighbours() gives what
// goldenberg_weights(dist(xy), ...) followed by sparse_weights() gives, and
// VarNeighbours() the same for decay_weights() with the cells beyond a
// cut-off distance set to 0. No m x m array is formed: the points are sorted
// into a grid of cells about one radius wide, and only points in adjacent
// cells are compared, so the cost follows the ties.
//
// Equal to the dense path to the last bit:
// - a distance is that of stats::dist(): the squared differences summed over
//   the columns in column order, each product rounded before it is added,
//   then sqrt;
// - column j holds the rows i != j within reach in ascending order, and the
//   value vector runs column by column, which is the order in which
//   GoldenbergDistance visits the cells and so draws its random numbers.
//
// The R-facing halves (checks, allocation, the draws) run on R's thread; the
// grid and the two scans know nothing of R and raise no error.
#include "nofma.h"
#include "messages.h"
#include <R_ext/Random.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <algorithm>

#define MSG_XY_TYPE "argument 1 ('xy') of '%s': must be a double matrix, not of type '%s'"
#define MSG_XY_COLS "argument 1 ('xy') of '%s': must have at least one column"
#define MSG_XY_FINITE "argument 1 ('xy') of '%s': coordinate [%lld, %lld] is not finite"
#define MSG_SINGLE "argument %d ('%s') of '%s': must be a single %s"

namespace {

// Cell numbers per axis: 0 ... MAX_CELL, stored plus one in 21 bits of the
// key, so that the neighbours at -1 and +1 of every cell have keys too.
const int AXIS_BITS = 21;
const uint64_t AXIS_MASK = (UINT64_C(1) << AXIS_BITS) - 1;
const double MAX_CELL = (double) ((1 << AXIS_BITS) - 3);
const int MAX_AXES = 3;

struct Entry {
  uint64_t key;
  int point;
};

struct Tie {
  int row;
  double value;
};

// The points in cell order. A pair within the radius always lies in the same
// or adjacent cells along every gridded axis (see cell_side()).
struct Grid {
  int m, d;
  int *order;        // point at each sorted position
  double *x;         // coordinates by sorted position, column k from k * m
  int g;             // gridded axes, most significant first in the key
  int ncell;
  uint64_t *key;     // key of each cell, ascending
  int *start;        // first sorted position of each cell; start[ncell] = m
};

// Same arithmetic as stats::dist() between sorted positions a and b.
inline double distance(const Grid &G, int a, int b) {
  double s = 0.0;
  for (int k = 0; k < G.d; k++) {
    const double dev = G.x[(ptrdiff_t) k * G.m + a] - G.x[(ptrdiff_t) k * G.m + b];
    s += dev * dev;
  }
  return sqrt(s);
}

// A cell side h such that two points whose computed distance is at most r
// always get cell numbers floor((x - lo) / h) at most 1 apart, rounding
// included. Such a distance is at least each |fl(x_a - x_b)| (a sum of
// non-negative rounded terms is no smaller than any of them, and
// sqrt(fl(e * e)) = |e| where e * e does not underflow; the tiny absolute term
// covers underflow), so no computed difference exceeds R below. A side a
// little wider than R leaves far more room than the few units of rounding in
// the cell numbers, which stay below 2^21.
inline double cell_side(double r) {
  const double R = r * (1.0 + 0x1p-40) + 0x1p-500;
  return R * (1.0 + 0x1p-20);
}

// Sorts the points into cells. Axes are gridded only where they give more
// than two cells (fewer would make every cell adjacent to every other), at
// most the three with the most cells. Scratch memory comes from R_alloc.
void build_grid(Grid &G, const double *xy, int m, int d, double r) {
  G.m = m;
  G.d = d;
  const double h0 = cell_side(r);
  int axis[MAX_AXES];
  double lo[MAX_AXES], inv[MAX_AXES], cells[MAX_AXES];
  G.g = 0;
  for (int k = 0; k < d; k++) {
    const double *c = xy + (ptrdiff_t) k * m;
    double a = c[0], b = c[0];
    for (int i = 1; i < m; i++) {
      a = std::min(a, c[i]);
      b = std::max(b, c[i]);
    }
    const double span = b - a;
    if (!R_FINITE(span) || !R_FINITE(h0)) continue;
    // Wider cells where the span would need more cell numbers than the key
    // holds: still correct, only more pairs compared.
    const double h = std::max(h0, span / MAX_CELL);
    const double n = span / h;
    if (!(n > 2.0)) continue;
    // Insertion into the axes kept so far, most cells first; an earlier
    // axis stays ahead of a later one with as many.
    int s = G.g;
    if (s == MAX_AXES) {
      if (!(n > cells[MAX_AXES - 1])) continue;
      s = MAX_AXES - 1;
    } else {
      G.g++;
    }
    for (; s > 0 && n > cells[s - 1]; s--) {
      axis[s] = axis[s - 1];
      lo[s] = lo[s - 1];
      inv[s] = inv[s - 1];
      cells[s] = cells[s - 1];
    }
    axis[s] = k;
    lo[s] = a;
    inv[s] = 1.0 / h;
    cells[s] = n;
  }

  Entry *e = (Entry *) R_alloc(m, sizeof(Entry));
  for (int i = 0; i < m; i++) {
    uint64_t key = 0;
    for (int s = 0; s < G.g; s++) {
      double t = floor((xy[(ptrdiff_t) axis[s] * m + i] - lo[s]) * inv[s]);
      t = std::min(std::max(t, 0.0), MAX_CELL);
      key = (key << AXIS_BITS) | (uint64_t) (t + 1.0);
    }
    e[i].key = key;
    e[i].point = i;
  }
  std::sort(e, e + m, [](const Entry &u, const Entry &v) {
    return u.key < v.key || (u.key == v.key && u.point < v.point);
  });

  G.order = (int *) R_alloc(m, sizeof(int));
  G.x = (double *) R_alloc((size_t) m * d, sizeof(double));
  int ncell = 0;
  for (int i = 0; i < m; i++) {
    G.order[i] = e[i].point;
    if (i == 0 || e[i].key != e[i - 1].key) ncell++;
  }
  for (int k = 0; k < d; k++) {
    const double *c = xy + (ptrdiff_t) k * m;
    double *o = G.x + (ptrdiff_t) k * m;
    for (int i = 0; i < m; i++) o[i] = c[G.order[i]];
  }
  G.ncell = ncell;
  G.key = (uint64_t *) R_alloc(ncell, sizeof(uint64_t));
  G.start = (int *) R_alloc(ncell + 1, sizeof(int));
  for (int i = 0, c = -1; i < m; i++) {
    if (i == 0 || e[i].key != e[i - 1].key) {
      c++;
      G.key[c] = e[i].key;
      G.start[c] = i;
    }
  }
  G.start[ncell] = m;
}

// The sorted positions that may hold neighbours of cell c, as up to 3^(g-1)
// runs [from[q], to[q]): for every offset -1, 0, +1 along the leading axes,
// the cells at -1 ... +1 along the last axis are adjacent in key order.
int candidate_runs(const Grid &G, int c, int *from, int *to) {
  if (G.g == 0) {
    from[0] = 0;
    to[0] = G.m;
    return 1;
  }
  const int lead = G.g - 1;
  int runs = 0, combos = 1;
  for (int s = 0; s < lead; s++) combos *= 3;
  const uint64_t here = G.key[c];
  for (int q = 0; q < combos; q++) {
    uint64_t base = 0;
    int rest = q;
    for (int s = 0; s < lead; s++) {
      const int shift = AXIS_BITS * (G.g - 1 - s);
      const uint64_t u = ((here >> shift) & AXIS_MASK) + (uint64_t) (rest % 3) - 1;
      rest /= 3;
      base |= u << shift;
    }
    const uint64_t last = here & AXIS_MASK;
    const uint64_t a = base | (last - 1), b = base | (last + 1);
    const uint64_t *k0 = std::lower_bound(G.key, G.key + G.ncell, a);
    const uint64_t *k1 = std::upper_bound(k0, (const uint64_t *) G.key + G.ncell, b);
    if (k0 == k1) continue;
    from[runs] = G.start[k0 - G.key];
    to[runs] = G.start[k1 - G.key];
    runs++;
  }
  return runs;
}

// Calls visit(j, i, dist) for every ordered pair of distinct sorted
// positions whose cells are adjacent; j runs cell by cell.
template <class Visit>
void each_pair(const Grid &G, Visit visit) {
  int from[9], to[9];
  for (int c = 0; c < G.ncell; c++) {
    const int runs = candidate_runs(G, c, from, to);
    for (int j = G.start[c]; j < G.start[c + 1]; j++)
      for (int q = 0; q < runs; q++)
        for (int i = from[q]; i < to[q]; i++)
          if (i != j) visit(j, i, distance(G, j, i));
  }
}

// Ties per point (column): keep(dist) says whether a pair is a tie.
template <class Keep>
void count_ties(const Grid &G, Keep keep, int *count) {
  for (int i = 0; i < G.m; i++) count[i] = 0;
  each_pair(G, [&](int j, int i, double dd) {
    (void) i;
    if (keep(dd)) count[G.order[j]]++;
  });
}

// The rows of each column in ascending order into rows[j], with value(dist)
// into vals + first[j] when vals is given. A column's ties are gathered in
// buf (room for the largest count) and sorted once it is complete: the
// cells are walked in order, so the pairs of one j come in one stretch.
template <class Keep, class Value>
void fill_ties(const Grid &G, Keep keep, Value value, int *const *rows, double *vals, const R_xlen_t *first, Tie *buf) {
  int cur = -1, n = 0;
  auto flush = [&]() {
    if (cur < 0) return;
    const int p = G.order[cur];
    std::sort(buf, buf + n, [](const Tie &u, const Tie &v) { return u.row < v.row; });
    for (int t = 0; t < n; t++) rows[p][t] = buf[t].row;
    if (vals)
      for (int t = 0; t < n; t++) vals[first[p] + t] = buf[t].value;
  };
  each_pair(G, [&](int j, int i, double dd) {
    if (j != cur) {
      flush();
      cur = j;
      n = 0;
    }
    if (keep(dd)) {
      buf[n].row = G.order[i];
      buf[n].value = value(dd);
      n++;
    }
  });
  flush();
}

// ---- R's side ---------------------------------------------------------------

// xy a double matrix of finite coordinates with at least one column.
void check_points(SEXP xy, const char *fct, int *m, int *d) {
  if (TYPEOF(xy) != REALSXP)
    located_errorf(MSG_XY_TYPE, fct, Rf_type2char(TYPEOF(xy)));
  *m = Rf_nrows(xy);
  *d = Rf_ncols(xy);
  if (*d < 1) located_errorf(MSG_XY_COLS, fct);
  const double *x = REAL(xy);
  const R_xlen_t len = (R_xlen_t) *m * *d;
  for (R_xlen_t t = 0; t < len; t++)
    if (!R_FINITE(x[t]))
      located_errorf(MSG_XY_FINITE, fct, (long long) (t % *m) + 1,
                     (long long) (t / *m) + 1);
}

enum { ANY, POSITIVE, NON_NEGATIVE, NON_ZERO, UNIT };

double single(SEXP v, int pos, const char *arg, const char *fct, int rule,
              const char *what) {
  bool ok = TYPEOF(v) == REALSXP && XLENGTH(v) == 1 && R_FINITE(REAL(v)[0]);
  if (ok) {
    const double x = REAL(v)[0];
    ok = rule == POSITIVE ? x > 0 : rule == NON_NEGATIVE ? x >= 0 :
         rule == NON_ZERO ? x != 0 : rule == UNIT ? x >= 0 && x <= 1 : true;
  }
  if (!ok) located_errorf(MSG_SINGLE, pos, arg, fct, what);
  return REAL(v)[0];
}

// The list sparse form for the counts: the index vectors allocated and their
// data pointers in rows, the value vector's column offsets in first.
// Returns the result list with its three parts protected (val, idx, res).
SEXP allocate_form(int m, const int *count, int **rows, R_xlen_t *first,
                   SEXP *val) {
  R_xlen_t total = 0;
  for (int j = 0; j < m; j++) {
    first[j] = total;
    total += count[j];
  }
  *val = PROTECT(Rf_allocVector(REALSXP, total));
  SEXP idx = PROTECT(Rf_allocVector(VECSXP, m));
  for (int j = 0; j < m; j++) {
    SEXP ij = Rf_allocVector(INTSXP, count[j]);
    SET_VECTOR_ELT(idx, j, ij);
    rows[j] = INTEGER(ij);
  }
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(res, 0, idx);
  SET_VECTOR_ELT(res, 1, *val);
  return res;
}

int largest(const int *count, int m) {
  int top = 0;
  for (int j = 0; j < m; j++) top = std::max(top, count[j]);
  return top;
}

}  // namespace

// The ties within radius r (a distance equal to r is inside), each of weight
// 1 / scale; with p > 0 each is negative when R's next uniform number is
// below p, one number per tie in the value vector's order, as
// GoldenbergDistance draws them. p = 0 leaves R's stream alone.
extern "C" SEXP GoldenbergNeighbours(SEXP Xy, SEXP Radius, SEXP P, SEXP Scale) {
  const char *fct = "GoldenbergNeighbours";
  int m, d;
  check_points(Xy, fct, &m, &d);
  const double r = single(Radius, 2, "radius", fct, POSITIVE, "positive finite number");
  const double p = single(P, 3, "p", fct, UNIT, "number in [0, 1]");
  const double s = single(Scale, 4, "scale", fct, NON_ZERO, "finite non-zero number");
  const double w = 1.0 / s, negw = -w;

  Grid G;
  int *count = (int *) R_alloc(m, sizeof(int));
  auto keep = [r](double dd) { return !(dd > r); };
  auto none = [](double) { return 0.0; };
  if (m > 0) {
    build_grid(G, REAL(Xy), m, d, r);
    count_ties(G, keep, count);
  }
  int **rows = (int **) R_alloc(m, sizeof(int *));
  R_xlen_t *first = (R_xlen_t *) R_alloc(m, sizeof(R_xlen_t));
  SEXP val;
  SEXP res = allocate_form(m, count, rows, first, &val);
  if (m > 0) {
    Tie *buf = (Tie *) R_alloc(std::max(largest(count, m), 1), sizeof(Tie));
    fill_ties(G, keep, none, rows, nullptr, first, buf);
  }

  // A zero weight cannot arise (s is finite), so every tie has its cell.
  double *v = REAL(val);
  const R_xlen_t total = XLENGTH(val);
  if (p > 0) {
    GetRNGstate();
    for (R_xlen_t t = 0; t < total; t++) v[t] = unif_rand() < p ? negw : w;
    PutRNGstate();
  } else {
    for (R_xlen_t t = 0; t < total; t++) v[t] = w;
  }
  UNPROTECT(3);
  return res;
}

// The ties within the cut-off distance (equal is inside), of weight
// exp(-dist * rate) as VarDistance computes it; a weight that underflows to
// 0 is no tie, as filled() drops it.
extern "C" SEXP VarNeighbours(SEXP Xy, SEXP Rate, SEXP Cutoff) {
  const char *fct = "VarNeighbours";
  int m, d;
  check_points(Xy, fct, &m, &d);
  const double rate = single(Rate, 2, "rate", fct, NON_NEGATIVE, "finite non-negative number");
  const double cut = single(Cutoff, 3, "cutoff", fct, POSITIVE, "positive finite number");

  // exp(-700) is far from underflow, so exp() is needed in the test only
  // beyond it.
  auto value = [rate](double dd) { return exp(-dd * rate); };
  auto keep = [cut, value, rate](double dd) {
    return !(dd > cut) && (dd * rate <= 700.0 || value(dd) != 0.0);
  };
  Grid G;
  int *count = (int *) R_alloc(m, sizeof(int));
  if (m > 0) {
    build_grid(G, REAL(Xy), m, d, cut);
    count_ties(G, keep, count);
  }
  int **rows = (int **) R_alloc(m, sizeof(int *));
  R_xlen_t *first = (R_xlen_t *) R_alloc(m, sizeof(R_xlen_t));
  SEXP val;
  SEXP res = allocate_form(m, count, rows, first, &val);
  if (m > 0) {
    Tie *buf = (Tie *) R_alloc(std::max(largest(count, m), 1), sizeof(Tie));
    fill_ties(G, keep, value, rows, REAL(val), first, buf);
  }
  UNPROTECT(3);
  return res;
}
