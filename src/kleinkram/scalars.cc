// The kit's two scalar functions. Each step is rounded on its own (nofma.h):
// the halfway and wrapping cases depend on it.
#include "kleinkram/nofma.h"
#include "kleinkram/kleinkram.h"
#include <Rmath.h>
#include <math.h>

// Halves away from zero; the sum is formed in double before the truncation.
double ownround(double x) { return Rf_ftrunc(Rf_sign(x) * 0.5 + x); }

// Into [-m/2, m/2) for positive m, as for longitudes.
double lonmod(double x, double m) {
  double h = 0.5 * m;
  double y = (x + m) + h;
  double f = floor(y / m);
  double fm = f * m;
  return (y - fm) - h;
}
