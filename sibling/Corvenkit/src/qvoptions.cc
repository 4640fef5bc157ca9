// The options framework: packages attach option lists (a prefix, a names
// table and three handlers); the framework keeps them until detached.
#include "corvenkit.h"
#include <string.h>

namespace {

const int MAXLISTS = 32;

struct optionlist {
  const char *prefix;
  const char **names;
  int n;
  setparameterfct set;
  finalsetparameterfct final;
  getparameterfct get;
};

optionlist LISTS[MAXLISTS];
int NLISTS = 0;
bool RELAX_UNKNOWN = false;

char ERRORSTRING[1000] = "";
char ERRORLOC[1000] = "";

}  // namespace

void attachQVoptions(const char **prefixlist, int N, const char ***all,
                     int *allN, setparameterfct set, finalsetparameterfct final,
                     getparameterfct get, void *del, int pl_offset, bool basic) {
  (void) del; (void) pl_offset; (void) basic;
  for (int i = 0; i < N; i++) {
    int slot = NLISTS;
    for (int j = 0; j < NLISTS; j++)
      if (strcmp(LISTS[j].prefix, prefixlist[i]) == 0) { slot = j; break; }
    if (slot == MAXLISTS) Rf_error("%s", "too many option lists attached");
    LISTS[slot] = {prefixlist[i], all[i], allN[i], set, final, get};
    if (slot == NLISTS) NLISTS++;
  }
}

void detachQVoptions(const char **prefixlist, int N) {
  for (int i = 0; i < N; i++)
    for (int j = 0; j < NLISTS; j++)
      if (strcmp(LISTS[j].prefix, prefixlist[i]) == 0) {
        for (int k = j + 1; k < NLISTS; k++) LISTS[k - 1] = LISTS[k];
        NLISTS--;
        break;
      }
}

void relaxUnknownQVoption(bool relax) { RELAX_UNKNOWN = relax; }

void getErrorString(char *errorstring) {
  strncpy(errorstring, ERRORSTRING, 999);
  errorstring[999] = '\0';
}

void setErrorLoc(char *errorloc) {
  strncpy(ERRORLOC, errorloc, 999);
  ERRORLOC[999] = '\0';
}
