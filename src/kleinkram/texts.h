// Every fixed text of the kit's readers and builders, in one place, so that
// they can be held against what users see. Each "%.50s" cuts a name or value
// to 50 characters, so a formatted text stays far inside KL_MSG_LEN.
#ifndef KLEINKRAM_TEXTS_H
#define KLEINKRAM_TEXTS_H

// ---- readers: errors ---------------------------------------------------------
#define KL_NOT_DOUBLE      "'%.50s' can not be transformed to double! (type=%d)\n"
#define KL_NOT_DOUBLE_VEC  "'%.50s' cannot be transformed to double.\n"
#define KL_UNMATCHED       "%.50s: unmatched type of parameter [type=%d]"
#define KL_NOT_WHOLE       "%.50s: integer value expected. Got %10e."
#define KL_NOT_INTEGER     "'%.50s' cannot be transformed to integer.\n"
#define KL_FIRST_COMPONENT "first component of '%.50s' must be at least 1"
#define KL_NOT_INCREASING  "'%.50s' must be increasing"
#define KL_NOT_SEQUENCE    "'%.50s' is not a sequence of numbers"
#define KL_NOT_LOGICAL     "'%.50s' cannot be transformed to logical.\n"
#define KL_INVALID_BOOL    "invalid value (%d) for boolean variable '%.50s'."
#define KL_NOT_CHARACTER   "'%.50s' cannot be transformed to character.\n"
#define KL_TOO_MANY_NAMES  "number of variable names exceeds %d. Take abbreviations?"
#define KL_TOO_LONG        "option '%.50s' is too long. Maximum length is %d."
#define KL_UNKNOWN_VALUE   "'%.50s': unknown value '%.50s'. Possible values are:"
#define KL_POSSIBLE_NEXT   " '%.50s',"
#define KL_POSSIBLE_LAST   " and '%.50s'."
#define KL_POSSIBLE_CUT    " ..."      // names left out to stay in the buffer
#define KL_POSSIBLE_NONE   " none."    // an empty word list
#define KL_NO_VALUE        "'%.50s': no value given."

// ---- readers: warnings of the sign readers -------------------------------
#define KL_NEG_INT_SET0    "'%.50s', which has been negative, is set 0.\n"
#define KL_NEG_REAL_SET0   "%.50s, which has been negative, is set 0.\n"
#define KL_POS_REAL_SET0   "%.50s, which has been positive, is set 0.\n"
#define KL_NONPOS_SET1     "'%.50s', which has been %.50s, is set 1.\n"
#define KL_WORD_ZERO       "0"
#define KL_WORD_NEGATIVE   "negative"

// ---- builders --------------------------------------------------------------
#define KL_SIZE_NAME       "size"
#define KL_MSG_NAME        "msg"
#define KL_TOO_LARGE       "too many elements - increase max.elements"
#define KL_TOO_SMALL       "value has not been initialized"

#endif
