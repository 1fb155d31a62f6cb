// Glob matching. One level of back-tracking is enough: a later "*" can absorb whatever an earlier
// one would have, so only the most recent "*" is ever retried.
#include <norvo/glob.h>

bool glob_match(const char *pat, const char *str)
{
	const char *back_pat = NULL, *back_str = NULL;

	for (;;) {
		unsigned char c = *str++;
		unsigned char d = *pat++;

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str;
			break;
		case '[': {
			bool match = false, inverted = (*pat == '!');
			const char *cls = pat + inverted;
			unsigned char a = *cls++;

			// The end of the string is not a character: no class, inverted or not, takes it.
			if (c == '\0')
				return false;
			// "]" as the first member is literal, so test for the end only after it.
			do {
				unsigned char b = a;

				if (a == '\0')
					goto literal; // never closed: "[" is an ordinary character
				if (cls[0] == '-' && cls[1] != ']') {
					b = cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= (a <= c && c <= b);
			} while ((a = *cls++) != ']');

			if (match == inverted)
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			// A trailing backslash has nothing to quote and stands for itself.
			if (*pat)
				d = *pat++;
			[[fallthrough]];
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}
