// The library's message forms. Every text is finished in a plain char buffer
// and handed to R as the argument of "%s", so a '%' inside a name or value is
// printed as it stands. No C++ object with a destructor may be alive in a
// frame that these leave (they longjmp).
#ifndef KLEINKRAM_MESSAGES_H
#define KLEINKRAM_MESSAGES_H

#include <R.h>
#include <Rinternals.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// The maintainer's address, a build-time setting (contact.cc).
extern const char morvelan_contact[];

#define KL_MSG_LEN 1000

// Located error: an (always empty) location, one blank, then the text.
[[noreturn]] inline void located_error(const char *text) {
  char loc[KL_MSG_LEN];
  char msg[KL_MSG_LEN];
  memset(loc, 0, sizeof loc);
  snprintf(msg, sizeof msg, "%.90s %.790s", loc, text);
  Rf_error("%s", msg);
}

// Located error of a text formatted here (names and values inserted into a
// fixed message), for the routines' argument checks.
[[noreturn]] inline void located_errorf(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void located_errorf(const char *fmt, ...) {
  char text[KL_MSG_LEN];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  located_error(text);
}

// Internal fault: a state that correct callers never produce.
[[noreturn]] inline void internal_fault(const char *fct, const char *unit,
                                        int line) {
  char msg[KL_MSG_LEN];
  snprintf(msg, sizeof msg,
           "Severe error occured in function '%.50s' (file '%.50s', line %d)."
           " Please contact maintainer %s .",
           fct, unit, line, morvelan_contact);
  Rf_error("%s", msg);
}

// Formatted error and warning: a message format of the caller's own.
#define KL_ERROR(...)                                   \
  do {                                                  \
    char kl_msg_[KL_MSG_LEN];                           \
    snprintf(kl_msg_, sizeof kl_msg_, __VA_ARGS__);     \
    Rf_error("%s", kl_msg_);                            \
  } while (0)

#define KL_WARNING(...)                                 \
  do {                                                  \
    char kl_msg_[KL_MSG_LEN];                           \
    snprintf(kl_msg_, sizeof kl_msg_, __VA_ARGS__);     \
    Rf_warning("%s", kl_msg_);                          \
  } while (0)

#endif
