// Signatures of the kit's readers and builders, as sibling packages see them
// (a mismatch fails when the test library is loaded).
#ifndef KLTEST_VALUES_H
#define KLTEST_VALUES_H
#include <R.h>
#include <Rinternals.h>
#include <limits.h>

enum usr_bool : int { usr_false = 0, usr_true = 1, usr_notset = INT_MIN };
typedef char name_type[18];

double Real(SEXP p, char *name, int idx);
int Integer(SEXP p, char *name, int idx, bool nulltoNA);
int Integer(SEXP p, char *name, int idx);
bool Logical(SEXP p, char *name, int idx);
usr_bool UsrBool(SEXP p, char *name, int idx);
usr_bool UsrBoolRelaxed(SEXP p, char *name, int idx);
char Char(SEXP p, char *name);
double NonNegInteger(SEXP p, char *name);
double NonNegReal(SEXP p, char *name);
double NonPosReal(SEXP p, char *name);
double PositiveInteger(SEXP p, char *name);
double PositiveReal(SEXP p, char *name);
void Real(SEXP p, char *name, double *vec, int n);
void Integer(SEXP p, char *name, int *vec, int n);
void Integer2(SEXP p, char *name, int *vec);
void String(SEXP p, char *name, name_type *names, int maxlen);
int Match(char *word, name_type *list, int n);
int Match(char *word, const char **list, int n);
void GetName(SEXP p, char *name, const char **list, int n, int defaultvalue,
             int endvalue, int *ans, int maxlen_ans);
int GetName(SEXP p, char *name, const char **list, int n, int defaultvalue);
int GetName(SEXP p, char *name, const char **list, int n);
void strcopyN(char *dest, const char *src, int size);

SEXP TooSmall();
SEXP TooLarge(int *n, int l);
SEXP Int(int *V, int n, int max);
SEXP Int(int *V, int n);
SEXP Logic(bool *V, int n, int max);
SEXP Logic(bool *V, int n);
SEXP Num(double *V, int n, int max);
SEXP Num(double *V, int n);
SEXP Result(double *V, int n, int max);
SEXP Result(double *V, int n);
SEXP Char(const char **V, int n, int max);
SEXP Char(const char **V, int n);
SEXP String(name_type *V, int n, int max);
SEXP Mat(double *V, int row, int col, int max);
SEXP Mat(double *V, int row, int col);
SEXP Mat_t(double *V, int row, int col, int max);
SEXP Mat_t(double *V, int row, int col);
SEXP MatString(char **V, int row, int col, int max);
SEXP MatString(char **V, int row, int col);
SEXP MatInt(int *V, int row, int col, int max);
SEXP MatInt(int *V, int row, int col);
SEXP Array3D(double **V, int d1, int d2, int d3, int max);
SEXP Array3D(double **V, int d1, int d2, int d3);
SEXP String(char *V);
SEXP String(int *V, const char **List, int n, int endvalue);
SEXP ExtendedInteger(double x);
SEXP ExtendedBooleanUsr(usr_bool x);

// The first string of an R character vector, as the kit's char* argument.
inline char *str0(SEXP s) { return (char *) CHAR(STRING_ELT(s, 0)); }

#endif
