// Readers: one R value to a checked plain value. They raise R errors and
// warnings, so they run on R's thread only; all texts are in texts.h.
#include "kleinkram/kleinkram.h"
#include "kleinkram/messages.h"
#include "kleinkram/texts.h"

// An element outside the vector is never read: a vector of length 0, or a
// position past its end, ends the call with the reader's own "cannot be
// transformed" text.
static inline bool outside(SEXP p, int idx) {
  return idx < 0 || (R_xlen_t) idx >= XLENGTH(p);
}

// Truncation toward zero for messages; outside the int range (infinities
// included) it is INT_MIN, the pattern the hardware gives.
static inline int trunc_int(double x) {
  return x > -2147483649.0 && x < 2147483648.0 ? (int) x : INT_MIN;
}

double Real(SEXP p, char *name, int idx) {
  int type = TYPEOF(p);
  if (type == INTSXP || type == REALSXP || type == LGLSXP) {
    if (outside(p, idx)) KL_ERROR(KL_NOT_DOUBLE, name, type);
    if (type == REALSXP) return REAL_RO(p)[idx];
    int v = type == INTSXP ? INTEGER_RO(p)[idx] : LOGICAL_RO(p)[idx];
    return v == NA_INTEGER ? NA_REAL : (double) v;
  }
  KL_ERROR(KL_NOT_DOUBLE, name, type);  // NULL is type 0
}

int Integer(SEXP p, char *name, int idx, bool nulltoNA) {
  if (p == R_NilValue) {
    if (nulltoNA) return NA_INTEGER;
    KL_ERROR(KL_UNMATCHED, name, 0);
  }
  int type = TYPEOF(p);
  if (type != INTSXP && type != REALSXP && type != LGLSXP)
    KL_ERROR(KL_UNMATCHED, name, type);
  if (outside(p, idx)) KL_ERROR(KL_NOT_INTEGER, name);
  if (type == INTSXP) return INTEGER_RO(p)[idx];
  if (type == LGLSXP) return LOGICAL_RO(p)[idx];
  double v = REAL_RO(p)[idx];
  if (ISNAN(v)) return NA_INTEGER;
  // Test the range before the cast: a cast out of range is undefined.
  if (v > -2147483649.0 && v < 2147483648.0) {
    int i = (int) v;
    if ((double) i == v) return i;  // -2^31 passes and reads as NA
  }
  KL_ERROR(KL_NOT_WHOLE, name, v);
}

int Integer(SEXP p, char *name, int idx) { return Integer(p, name, idx, false); }

bool Logical(SEXP p, char *name, int idx) {
  int type = TYPEOF(p);
  if (type != INTSXP && type != REALSXP && type != LGLSXP) KL_ERROR(KL_NOT_LOGICAL, name);
  if (outside(p, idx)) KL_ERROR(KL_NOT_LOGICAL, name);
  // A plain bool has no NA: NA and NaN read as true, like any non-zero.
  if (type == INTSXP) return INTEGER_RO(p)[idx] != 0;
  if (type == LGLSXP) return LOGICAL_RO(p)[idx] != 0;
  double v = REAL_RO(p)[idx];
  return ISNAN(v) || v != 0.0;
}

usr_bool UsrBool(SEXP p, char *name, int idx) {
  double x = Real(p, name, idx);
  if (x == 0.0) return usr_false;
  if (x == 1.0) return usr_true;
  if (ISNAN(x)) return usr_notset;
  KL_ERROR(KL_INVALID_BOOL, trunc_int(x), name);
}

usr_bool UsrBoolRelaxed(SEXP p, char *name, int idx) {
  double x = Real(p, name, idx);
  if (!R_FINITE(x)) return usr_notset;
  return x != 0.0 ? usr_true : usr_false;
}

char Char(SEXP p, char *name) {
  int type = TYPEOF(p);
  if (type == CHARSXP) return CHAR(p)[0];
  if (type == STRSXP && XLENGTH(p) == 1) {
    const char *s = CHAR(STRING_ELT(p, 0));
    if (s[0] == '\0' || s[1] == '\0') return s[0];
  }
  KL_ERROR(KL_NOT_CHARACTER, name);
}

double NonNegInteger(SEXP p, char *name) {
  int v = Integer(p, name, 0);
  if (v == NA_INTEGER || v < 0) {
    KL_WARNING(KL_NEG_INT_SET0, name);
    return 0.0;
  }
  return (double) v;
}

double NonNegReal(SEXP p, char *name) {
  double x = Real(p, name, 0);
  if (x < 0.0) {  // NaN passes
    KL_WARNING(KL_NEG_REAL_SET0, name);
    return 0.0;
  }
  return x;
}

double NonPosReal(SEXP p, char *name) {
  double x = Real(p, name, 0);
  if (x > 0.0) {
    KL_WARNING(KL_POS_REAL_SET0, name);
    return 0.0;
  }
  return x;
}

double PositiveInteger(SEXP p, char *name) {
  int v = Integer(p, name, 0);
  if (v != NA_INTEGER && v > 0) return (double) v;
  KL_WARNING(KL_NONPOS_SET1, name, v == 0 ? KL_WORD_ZERO : KL_WORD_NEGATIVE);
  return 1.0;
}

double PositiveReal(SEXP p, char *name) {
  double x = Real(p, name, 0);
  if (x <= 0.0) {
    KL_WARNING(KL_NONPOS_SET1, name, x == 0.0 ? KL_WORD_ZERO : KL_WORD_NEGATIVE);
    return 1.0;
  }
  return x;
}

void Real(SEXP p, char *name, double *vec, int n) {
  if (p == R_NilValue) KL_ERROR(KL_NOT_DOUBLE_VEC, name);
  int L = Rf_length(p);
  for (int i = 0, k = 0; i < n; i++) {
    vec[i] = Real(p, name, k);  // a vector of length 0 ends here
    if (++k >= L) k = 0;
  }
}

void Integer(SEXP p, char *name, int *vec, int n) {
  if (p == R_NilValue) KL_ERROR(KL_NOT_INTEGER, name);
  int L = Rf_length(p);
  for (int i = 0, k = 0; i < n; i++) {
    vec[i] = Integer(p, name, k, false);
    if (++k >= L) k = 0;
  }
}

void Integer2(SEXP p, char *name, int *vec) {
  int L = p == R_NilValue ? 0 : Rf_length(p);
  if (L == 0) KL_ERROR(KL_NOT_INTEGER, name);
  vec[0] = Integer(p, name, 0);
  if (vec[0] == NA_INTEGER || vec[0] <= 0) KL_ERROR(KL_FIRST_COMPONENT, name);
  if (L == 1) {
    vec[1] = vec[0];
    return;
  }
  vec[1] = Integer(p, name, L - 1);
  if (vec[1] != NA_INTEGER && vec[0] > vec[1]) KL_ERROR(KL_NOT_INCREASING, name);
  if (L == 2) return;  // an NA upper end is accepted here
  for (int i = 1; i < L; i++)
    if ((long long) Integer(p, name, i) != (long long) vec[0] + i)
      KL_ERROR(KL_NOT_SEQUENCE, name);
}

void String(SEXP p, char *name, name_type *names, int maxlen) {
  if (p == R_NilValue) KL_ERROR(KL_NOT_CHARACTER, name);
  int type = TYPEOF(p);
  // Rf_length() says 1 for a single string; its characters count here.
  int L = type == CHARSXP ? LENGTH(p) : Rf_length(p);
  if (L > maxlen) KL_ERROR(KL_TOO_MANY_NAMES, maxlen);
  if (type == CHARSXP) {
    const char *s = CHAR(p);
    for (int i = 0; i < L; i++) {
      names[i][0] = s[i];
      names[i][1] = '\0';
    }
  } else if (type == STRSXP) {
    for (int i = 0; i < L; i++)
      strcopyN(names[i], CHAR(STRING_ELT(p, i)), KL_NAMELEN);
  } else {
    KL_ERROR(KL_NOT_CHARACTER, name);
  }
}

// The prefix rule shared by both Match forms; `len` gives an entry's length.
template <typename Entry, typename Len>
static int match_prefix(const char *word, Entry *list, int n, Len len) {
  size_t m = strlen(word);
  if (n <= 0) return -1;
  int j = 0;
  while (j < n && !(m <= len(list[j]) && memcmp(word, list[j], m) == 0)) j++;
  if (j >= n) return -1;
  if (len(list[j]) == m) return j;
  bool multiple = false;
  for (int k = j + 1; k < n; k++) {
    size_t lk = len(list[k]);
    if (m <= lk && memcmp(word, list[k], m) == 0) {
      if (lk == m) return k;  // an exact match wins
      multiple = true;
    }
  }
  return multiple ? -2 : j;
}

int Match(char *word, name_type *list, int n) {
  return match_prefix(word, list, n,
                      [](const char *s) { return strnlen(s, KL_NAMELEN); });
}

int Match(char *word, const char **list, int n) {
  return match_prefix(word, list, n, [](const char *s) { return strlen(s); });
}

// The value in a message, where it is not a character vector.
static void render(SEXP p, char *out, int size) {
  int type = TYPEOF(p);
  if (Rf_xlength(p) >= 1 && (type == REALSXP || type == INTSXP || type == LGLSXP)) {
    double x = Real(p, (char *) "", 0);
    if (ISNA(x)) snprintf(out, size, "NA");
    else if (type == LGLSXP) snprintf(out, size, x != 0 ? "TRUE" : "FALSE");
    else if (type == INTSXP) snprintf(out, size, "%d", (int) x);
    else snprintf(out, size, "%g", x);
  } else {
    snprintf(out, size, "%s(%lld)", Rf_type2char(type), (long long) Rf_xlength(p));
  }
}

// "Possible values are:" followed by the names, each cut to 50 characters.
// Names that would not fit before the last one become " ...", so the text
// stays inside its buffer for any length of list.
[[noreturn]] static void unknown_value(char *name, const char *value,
                                       const char **list, int n) {
  char msg[KL_MSG_LEN];
  int len = snprintf(msg, sizeof msg, KL_UNKNOWN_VALUE, name, value);
  if (n <= 0) {
    snprintf(msg + len, sizeof msg - len, KL_POSSIBLE_NONE);
    Rf_error("%s", msg);
  }
  const int last_room = 60;  // " and '" + 50 + "'." + zero, with margin
  for (int i = 0; i < n - 1; i++) {
    char item[64];
    int l = snprintf(item, sizeof item, KL_POSSIBLE_NEXT, list[i]);
    if (len + l + (int) strlen(KL_POSSIBLE_CUT) + last_room > KL_MSG_LEN) {
      len += snprintf(msg + len, sizeof msg - len, KL_POSSIBLE_CUT);
      break;
    }
    memcpy(msg + len, item, l + 1);
    len += l;
  }
  snprintf(msg + len, sizeof msg - len, KL_POSSIBLE_LAST, list[n - 1]);
  Rf_error("%s", msg);
}

void GetName(SEXP p, char *name, const char **list, int n, int defaultvalue,
             int endvalue, int *ans, int maxlen_ans) {
  if (p != R_NilValue) {
    int L = Rf_length(p);
    if (L > maxlen_ans) KL_ERROR(KL_TOO_LONG, name, maxlen_ans);
    if (TYPEOF(p) != STRSXP) {
      char value[64];
      render(p, value, sizeof value);
      unknown_value(name, value, list, n);
    }
    bool use_default = false;
    for (int k = 0; k < L; k++) {
      const char *s = CHAR(STRING_ELT(p, k));
      ans[k] = Match((char *) s, list, n);
      if (ans[k] < 0) {
        if (s[0] == '\0' || (s[0] == ' ' && s[1] == '\0')) {
          use_default = true;
          break;
        }
        unknown_value(name, s, list, n);
      }
    }
    if (!use_default) {
      for (int k = L; k < maxlen_ans; k++) ans[k] = endvalue;
      return;
    }
  }
  if (defaultvalue < 0) KL_ERROR(KL_NO_VALUE, name);
  if (maxlen_ans <= 0) return;  // no room even for the first default
  ans[0] = defaultvalue;
  for (int k = 1; k < maxlen_ans; k++) ans[k] = endvalue;
}

int GetName(SEXP p, char *name, const char **list, int n, int defaultvalue) {
  int ans;
  GetName(p, name, list, n, defaultvalue, defaultvalue, &ans, 1);
  return ans;
}

int GetName(SEXP p, char *name, const char **list, int n) {
  return GetName(p, name, list, n, -1);
}

void strcopyN(char *dest, const char *src, int size) {
  if (size <= 0) return;  // not even room for the terminator
  strncpy(dest, src, size - 1);  // pads with zeros
  dest[size - 1] = '\0';
}
