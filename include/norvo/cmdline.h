// Parsers of option text: integers and integer lists, memory sizes, words of a comma list, and
// the split of a command text into an argument vector.
#pragma once
#include <norvo/types.h>

extern "C" {
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);
// The words of str (runs of non-blank characters) as a NULL-terminated vector over one copy of
// the text; *argcp (if not NULL) gets their count. NULL when there is no memory.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
}
