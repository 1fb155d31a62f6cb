// Bare-word search of the kernel command line for start-up code that must decide before the
// parameter parser runs. The line is untrusted boot-loader text: the scan never looks past
// COMMAND_LINE_SIZE characters, so a line without a terminator cannot run it off the end.
#include <asm/cmdline.h>
#include <norvo/init.h>

// Any control character or blank separates words, as the boot loader may pass tabs or newlines.
static inline bool cmdline_space(unsigned char c)
{
	return c <= ' ';
}

int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	enum { st_wordstart, st_wordcmp, st_wordskip } state = st_wordstart;
	const char *opt = option;
	int pos = 0, wstart = 0;

	if (!cmdline)
		return -1;

	while (pos < COMMAND_LINE_SIZE) {
		unsigned char c = *cmdline++;
		pos++;

		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			if (cmdline_space(c))
				break;
			state = st_wordcmp;
			opt = option;
			wstart = pos;
			[[fallthrough]];
		case st_wordcmp:
			if (!*opt) {
				if (!c || cmdline_space(c))
					return wstart;
				state = st_wordskip;
			} else if (!c) {
				return 0;
			} else if (c != (unsigned char)*opt++) {
				// A blank here ends a word that is a prefix of the option; the next
				// word may still be the one.
				state = cmdline_space(c) ? st_wordstart : st_wordskip;
			}
			break;
		case st_wordskip:
			if (!c)
				return 0;
			if (cmdline_space(c))
				state = st_wordstart;
			break;
		}
	}
	// The examined text ended inside a word that matched the whole option.
	if (state == st_wordcmp && !*opt)
		return wstart;
	return 0;
}
