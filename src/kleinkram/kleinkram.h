// kleinkram: the utility kit shared with sibling packages. Dense kernels over
// column-major double arrays, readers of R values and builders of R values.
// Kernels run their parallel regions with at most CORES threads, fewer when
// the work is small; readers and builders call R and run on R's thread only.
// The scalar products come from the sibling's "scalarX", which the options
// unit looks up (includeXport).
#ifndef KLEINKRAM_H
#define KLEINKRAM_H

#include <R.h>
#include <Rinternals.h>
#include <limits.h>

extern int CORES;  // threads that the parallel kernels request (settings.cc)
extern int PL;     // print level (settings.cc)

// ---- vector-matrix products ----------------------------------------------
// A null matrix stands for the identity (nrow == ncol > 0 only).
void xA(double *x, double *A, int nrow, int ncol, double *y);
void xA_noomp(double *x, double *A, int nrow, int ncol, double *y);
void xA(double *x1, double *x2, double *A, int nrow, int ncol, double *y1,
        double *y2);
void Ax(double *A, double *x, int nrow, int ncol, double *y);
void Ax(double *A, double *x1, double *x2, int nrow, int ncol, double *y1,
        double *y2);
void xAx(double *x, double *A, int n, double *result);

// ---- matrix products -------------------------------------------------------
// U is an upper triangle: only U[r + c*n] with r <= c is read; it stands for
// the symmetric matrix with both triangles equal to it.
void AtA(double *A, int nrow, int ncol, double *C);
double XkCXtl(double *X, double *C, int nrow, int dim, int k, int l);
void XCXt(double *X, double *C, double *V, int nrow, int dim);
double xUy(double *x, double *U, double *y, int n);
double xUxz(double *x, double *U, int n, double *z);
double xUx(double *x, double *U, int n);
double x_UxPz(double *x, double *U, double *z, int n);
void matmult(double *A, double *B, double *C, int a, int b, int c);
void Xmatmult(double *A, double *B, double *C, int a, int b, int c);
void matmulttransposed(double *A, double *B, double *C, int a, int b, int c);
void Xmatmulttransposed(double *A, double *B, double *C, int a, int b, int c);
void matmult_2ndtransp(double *A, double *B, double *C, int a, int b, int c);
void matmult_tt(double *A, double *B, double *C, int a, int b, int c);
// A new a x c array from the C heap (the caller frees it); null when it
// cannot be allocated.
double *matrixmult(double *A, double *B, int a, int b, int c);
double ownround(double x);
double lonmod(double x, double m);
// The micro-kernel of the fast products (0 portable, 1 SSE2, 2 AVX2, else the
// best available); returns the one in force. Tests and benchmarks only.
int kl_mm_kernel(int which);

// ---- readers of R values ---------------------------------------------------
// Each reader takes the name the user knows the value by (for messages only),
// returns the plain value, or a replacement after a warning, or ends the call
// with an error. Indices are 0-based; an index outside the vector (also any
// index into a vector of length 0) is an error, never a read.

// Three-valued flag; "not set" has the pattern of R's NA logical, so handing
// it to R as a logical gives NA.
enum usr_bool : int { usr_false = 0, usr_true = 1, usr_notset = INT_MIN };

// A short name: at most 17 characters and a terminating zero.
#define KL_NAMELEN 18
typedef char name_type[KL_NAMELEN];

double Real(SEXP p, char *name, int idx);
int Integer(SEXP p, char *name, int idx, bool nulltoNA);
int Integer(SEXP p, char *name, int idx);
bool Logical(SEXP p, char *name, int idx);
usr_bool UsrBool(SEXP p, char *name, int idx);
usr_bool UsrBoolRelaxed(SEXP p, char *name, int idx);
char Char(SEXP p, char *name);
// Sign readers read element 0; the integer ones return a whole double.
double NonNegInteger(SEXP p, char *name);
double NonNegReal(SEXP p, char *name);
double NonPosReal(SEXP p, char *name);
double PositiveInteger(SEXP p, char *name);
double PositiveReal(SEXP p, char *name);

// Fill vec[0..n-1], recycling a shorter vector.
void Real(SEXP p, char *name, double *vec, int n);
void Integer(SEXP p, char *name, int *vec, int n);
// A range of positive whole numbers: one number, a pair or a full run.
void Integer2(SEXP p, char *name, int *vec);
// One name slot per element; more than maxlen elements is an error.
void String(SEXP p, char *name, name_type *names, int maxlen);
// Position of `word` in a list by prefix: the first exact match, else the
// unique prefix match; -1 none, -2 ambiguous.
int Match(char *word, name_type *list, int n);
int Match(char *word, const char **list, int n);
// Words to positions in `list`; NULL, "" or " " take the defaults.
void GetName(SEXP p, char *name, const char **list, int n, int defaultvalue,
             int endvalue, int *ans, int maxlen_ans);
int GetName(SEXP p, char *name, const char **list, int n, int defaultvalue);
int GetName(SEXP p, char *name, const char **list, int n);
// Copies at most size-1 characters and always terminates.
void strcopyN(char *dest, const char *src, int size);

// ---- builders of R values --------------------------------------------------
// Each returns a new, unprotected R value holding a copy of the data. A null
// source gives an empty value, a count over `max` the size report
// (list(size=, msg=)), a negative count of a vector builder the not-set
// report. The forms without `max` use INT_MAX.

SEXP TooSmall();
SEXP TooLarge(int *n, int l);

SEXP Int(int *V, int n, int max);
SEXP Int(int *V, int n);
SEXP Logic(bool *V, int n, int max);  // a null source gives list()
SEXP Logic(bool *V, int n);
SEXP Num(double *V, int n, int max);
SEXP Num(double *V, int n);
SEXP Result(double *V, int n, int max);
SEXP Result(double *V, int n);
SEXP Char(const char **V, int n, int max);
SEXP Char(const char **V, int n);
SEXP String(name_type *V, int n, int max);

SEXP Mat(double *V, int row, int col, int max);  // column-major source
SEXP Mat(double *V, int row, int col);
SEXP Mat_t(double *V, int row, int col, int max);  // row-major source
SEXP Mat_t(double *V, int row, int col);
SEXP MatString(char **V, int row, int col, int max);
SEXP MatString(char **V, int row, int col);
SEXP MatInt(int *V, int row, int col, int max);
SEXP MatInt(int *V, int row, int col);
// d1 blocks of d2*d3 doubles; the result has extents (d2, d3, d1), so that
// slice b is block b read as a column-major d2 x d3 matrix.
SEXP Array3D(double **V, int d1, int d2, int d3, int max);
SEXP Array3D(double **V, int d1, int d2, int d3);

SEXP String(char *V);
// The names of codes[0..] up to the first end marker.
SEXP String(int *V, const char **List, int n, int endvalue);
SEXP ExtendedInteger(double x);  // NA unless finite and in the int range
SEXP ExtendedBooleanUsr(usr_bool x);

#endif
