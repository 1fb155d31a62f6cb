// Shell-style pattern matching of a whole string: ?, *, [classes], [!classes], backslash.
#pragma once
#include <norvo/types.h>

extern "C" {
bool glob_match(const char *pat, const char *str);
}
