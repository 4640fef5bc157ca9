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
#include "kleinkram/nofma.h"
#include "kleinkram/messages.h"
#include <R_ext/Random.h>
#include <math.h>
#include <stddef.h>
#include <float.h>
#include <stdint.h>
#include <string.h>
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

// Where the neighbours of one cell may be: runs [from, to) of sorted
// positions, at most 3^(g-1) <= 9.
struct Runs {
  int n;
  int from[9], to[9];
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

// A cell side h such that two points whose computed distance is at most r
// always get cell numbers floor((x - lo) / h) at most 1 apart, rounding
// included. Such a distance is at least each |fl(x_a - x_b)| (a sum of
// non-negative rounded terms is no smaller than any of them, and
// sqrt(fl(e * e)) = |e| where e * e does not underflow; the tiny absolute term
// covers underflow), so no computed difference exceeds R below. A side
// 2^-20 wider than R leaves far more room than the rounding of cell numbers
// below 2^21 (a few 2^-53 relative, under 2^-30 absolute) can take.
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
void candidate_runs(const Grid &G, int c, Runs &R) {
  R.n = 0;
  if (G.g == 0) {
    R.from[R.n] = 0;
    R.to[R.n++] = G.m;
    return;
  }
  const int lead = G.g - 1;
  int combos = 1;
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
    R.from[R.n] = G.start[k0 - G.key];
    R.to[R.n++] = G.start[k1 - G.key];
  }
}

// Largest s with sqrt(s) <= r. sqrt() is correctly rounded and so monotone:
// for every s >= 0, !(sqrt(s) > r) is s <= T, a test without the root. Found
// by bisection of the bit patterns, which order the non-negative doubles.
double sqrt_threshold(double r) {
  if (r == R_PosInf) return R_PosInf;  // every pair, an overflowing one too
  if (sqrt(DBL_MAX) <= r) return DBL_MAX;
  uint64_t lo = 0, hi;  // sqrt(0) <= r < sqrt(DBL_MAX)
  const double top = DBL_MAX;
  memcpy(&hi, &top, sizeof hi);
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    double v;
    memcpy(&v, &mid, sizeof v);
    if (sqrt(v) <= r) lo = mid;
    else hi = mid;
  }
  double t;
  memcpy(&t, &lo, sizeof t);
  return t;
}

enum { BLOCK = 128 };

// Sums of squared differences between sorted position j and the len
// positions from i0, as stats::dist() forms them before the root: over the
// columns in column order, each product rounded before it is added. The
// lanes are different pairs, so vectorising changes no value.
inline void square_sums(const Grid &G, int j, int i0, int len, double *s) {
  for (int t = 0; t < len; t++) s[t] = 0.0;
  for (int k = 0; k < G.d; k++) {
    const double *xk = G.x + (ptrdiff_t) k * G.m;
    const double xj = xk[j];
    const double *xi = xk + i0;
#ifdef _OPENMP
#pragma omp simd
#endif
    for (int t = 0; t < len; t++) {
      const double dev = xi[t] - xj;
      s[t] += dev * dev;
    }
  }
}

// f(i0, len, s) for every block of candidates of sorted position j: the
// positions i0 ... i0+len-1 of its cell's runs, their sums of squares in s.
template <class F>
inline void each_block(const Grid &G, int j, const Runs &R, F f) {
  double s[BLOCK];
  for (int q = 0; q < R.n; q++)
    for (int i0 = R.from[q]; i0 < R.to[q]; i0 += BLOCK) {
      const int len = std::min((int) BLOCK, R.to[q] - i0);
      square_sums(G, j, i0, len, s);
      f(i0, len, s);
    }
}

// Number of ties of sorted position j: the positions i != j in its cell's
// runs with s <= T and, where Keep says so, keep(s).
template <bool Filter, class Keep>
int count_near(const Grid &G, int j, const Runs &R, double T, Keep keep) {
  int n = 0;
  each_block(G, j, R, [&](int i0, int len, const double *s) {
    int c = 0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : c)
#endif
    for (int t = 0; t < len; t++) c += (s[t] <= T) & (i0 + t != j);
    if (Filter && c > 0)
      for (int t = 0; t < len; t++)
        if (s[t] <= T && i0 + t != j && !keep(s[t])) c--;
    n += c;
  });
  return n;
}

// The same ties as sorted positions into pos[] with their sums into ss[];
// both need room for all candidates plus one (every lane is written, the
// count moves on only for a tie).
template <bool Filter, class Keep>
int gather_near(const Grid &G, int j, const Runs &R, double T, Keep keep,
                int *pos, double *ss) {
  int n = 0;
  each_block(G, j, R, [&](int i0, int len, const double *s) {
    for (int t = 0; t < len; t++) {
      pos[n] = i0 + t;
      ss[n] = s[t];
      n += (s[t] <= T) & (i0 + t != j);
    }
  });
  if (Filter) {
    int w = 0;
    for (int t = 0; t < n; t++) {
      pos[w] = pos[t];
      ss[w] = ss[t];
      w += keep(ss[t]);
    }
    n = w;
  }
  return n;
}

int candidates(const Runs &R) {
  int n = 0;
  for (int q = 0; q < R.n; q++) n += R.to[q] - R.from[q];
  return n;
}

// Ties per point (the count of its column, the relation being symmetric);
// returns the most candidates any cell has.
template <bool Filter, class Keep>
int count_ties(const Grid &G, double T, Keep keep, int *count) {
  Runs R;
  int most = 0;
  for (int c = 0; c < G.ncell; c++) {
    candidate_runs(G, c, R);
    most = std::max(most, candidates(R));
    for (int j = G.start[c]; j < G.start[c + 1]; j++)
      count[G.order[j]] = count_near<Filter>(G, j, R, T, keep);
  }
  return most;
}

// Row numbers of each column in ascending order into rows[], and with vals
// given value(s) of each tie into vals + first[] in the same order. Returns
// false when a column does not come out at its count (it cannot, the same
// sums being tested again; nothing is written past a vector then).
// pos, ss and key hold the most candidates of a cell plus one.
template <bool Filter, class Keep, class Value>
bool fill_ties(const Grid &G, double T, Keep keep, Value value,
               const int *count, int *const *rows, double *vals,
               const R_xlen_t *first, int *pos, double *ss, uint64_t *key) {
  Runs R;
  for (int c = 0; c < G.ncell; c++) {
    candidate_runs(G, c, R);
    for (int j = G.start[c]; j < G.start[c + 1]; j++) {
      const int p = G.order[j];
      const int n = gather_near<Filter>(G, j, R, T, keep, pos, ss);
      if (n != count[p]) return false;
      // Sorted by point number; the low half keeps where its sum is.
      for (int t = 0; t < n; t++)
        key[t] = ((uint64_t) G.order[pos[t]] << 32) | (uint64_t) t;
      std::sort(key, key + n);
      int *r = rows[p];
      for (int t = 0; t < n; t++) r[t] = (int) (key[t] >> 32);
      if (vals) {
        double *v = vals + first[p];
        for (int t = 0; t < n; t++) v[t] = value(ss[key[t] & 0xffffffffu]);
      }
    }
  }
  return true;
}

// ---- R's side ---------------------------------------------------------------

// xy a double matrix of finite coordinates with at least one column.
void check_points(SEXP xy, const char *fct, int *m, int *d) {
  if (TYPEOF(xy) != REALSXP)
    located_errorf(MSG_XY_TYPE, fct, Rf_type2char(TYPEOF(xy)));
  *m = Rf_nrows(xy);
  *d = Rf_ncols(xy);
  if (*d < 1) located_errorf(MSG_XY_COLS, fct);
  const double *x = REAL_RO(xy);
  const R_xlen_t len = (R_xlen_t) *m * *d;
  for (R_xlen_t t = 0; t < len; t++)
    if (!R_FINITE(x[t]))
      located_errorf(MSG_XY_FINITE, fct, (long long) (t % *m) + 1,
                     (long long) (t / *m) + 1);
}

// DISTANCE: a distance within which a pair ties, 0 ... Inf (Inf ties every
// pair); every other rule asks for a finite number.
enum { ANY, POSITIVE, NON_NEGATIVE, NON_ZERO, UNIT, DISTANCE };

double single(SEXP v, int pos, const char *arg, const char *fct, int rule,
              const char *what) {
  bool ok = TYPEOF(v) == REALSXP && XLENGTH(v) == 1 &&
            (R_FINITE(REAL_RO(v)[0]) || (rule == DISTANCE && REAL_RO(v)[0] == R_PosInf));
  if (ok) {
    const double x = REAL_RO(v)[0];
    ok = rule == POSITIVE ? x > 0 : rule == NON_NEGATIVE || rule == DISTANCE ? x >= 0 :
         rule == NON_ZERO ? x != 0 : rule == UNIT ? x >= 0 && x <= 1 : true;
  }
  if (!ok) located_errorf(MSG_SINGLE, pos, arg, fct, what);
  return REAL_RO(v)[0];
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

// Both builders: the grid, the counts, the list allocated by R, then the
// rows (and values) filled. Returns the result with three protections
// (value vector, index list, result) for the caller to release; val is the
// value vector.
template <bool Filter, class Keep, class Value>
SEXP sparse_ties(const char *fct, const double *xy, int m, int d, double r,
                 Keep keep, Value value, bool values, SEXP *val) {
  const double T = sqrt_threshold(r);
  Grid G;
  int *count = (int *) R_alloc(m, sizeof(int));
  int most = 0;
  if (m > 0) {
    build_grid(G, xy, m, d, r);
    most = count_ties<Filter>(G, T, keep, count);
  }
  int **rows = (int **) R_alloc(m, sizeof(int *));
  R_xlen_t *first = (R_xlen_t *) R_alloc(m, sizeof(R_xlen_t));
  SEXP res = allocate_form(m, count, rows, first, val);
  if (m > 0) {
    int *pos = (int *) R_alloc(most + 1, sizeof(int));
    double *ss = (double *) R_alloc(most + 1, sizeof(double));
    uint64_t *key = (uint64_t *) R_alloc(most + 1, sizeof(uint64_t));
    if (!fill_ties<Filter>(G, T, keep, value, count, rows,
                           values ? REAL(*val) : nullptr, first, pos, ss, key))
      internal_fault(fct, __FILE__, __LINE__);
  }
  return res;
}

}  // namespace

// The ties within radius r, 0 ... Inf (a distance equal to r is inside: at
// 0, the pairs of coincident points; at Inf, every pair), each of weight
// 1 / scale; with p > 0 each is negative when R's next uniform number is
// below p, one number per tie in the value vector's order, as
// GoldenbergDistance draws them. p = 0 leaves R's stream alone.
extern "C" SEXP GoldenbergNeighbours(SEXP Xy, SEXP Radius, SEXP P, SEXP Scale) {
  const char *fct = "GoldenbergNeighbours";
  int m, d;
  check_points(Xy, fct, &m, &d);
  const double r = single(Radius, 2, "radius", fct, DISTANCE, "number of at least 0");
  const double p = single(P, 3, "p", fct, UNIT, "number in [0, 1]");
  const double s = single(Scale, 4, "scale", fct, NON_ZERO, "finite non-zero number");
  const double w = 1.0 / s, negw = -w;

  SEXP val;
  SEXP res = sparse_ties<false>(fct, REAL_RO(Xy), m, d, r, [](double) { return true; },
                                [](double) { return 0.0; }, false, &val);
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

  // Called with the sum of squares s; the distance is sqrt(s) as in dist().
  // exp(-700) is far from underflow, so exp() is needed in the test only
  // beyond it.
  auto value = [rate](double s) { return exp(-sqrt(s) * rate); };
  auto keep = [rate, value](double s) { return sqrt(s) * rate <= 700.0 || value(s) != 0.0; };
  SEXP val;
  SEXP res = sparse_ties<true>(fct, REAL_RO(Xy), m, d, cut, keep, value, true, &val);
  UNPROTECT(3);
  return res;
}
