// Table-driven matching of option words against patterns with typed placeholders, as file
// systems use for their mount options, and shell-style wildcard matching.
#pragma once
#include <norvo/types.h>

struct match_token {
	int token;
	const char *pattern; // NULL ends the table and matches anything
};

typedef struct match_token match_table_t[];

// The most placeholders one pattern may have.
enum { MAX_OPT_ARGS = 3 };

// A captured argument: [from, to) inside the matched text.
typedef struct {
	char *from;
	char *to;
} substring_t;

extern "C" {
int match_token(char *s, const match_table_t table, substring_t args[]);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
// A new NUL-terminated copy of the capture (kfree it), or NULL when there is no memory.
char *match_strdup(const substring_t *s);
// The capture converted in base 0, 8 or 16 (text after the digits is ignored): 0, -ENOMEM, or
// -EINVAL when it holds no digit.
int match_int(substring_t *s, int *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
}
