// Parsers of option text: integers and integer lists, memory sizes, words of a comma list.
#pragma once
#include <norvo/types.h>

extern "C" {
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);
}
