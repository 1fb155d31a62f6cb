// Splitting a command text into an argument vector for a user program. The vector and the one
// copy of the text its words point into are two blocks; the copy hides in the slot before the
// first element, so argv_free needs nothing but the vector.
#include <norvo/cmdline.h>
#include <norvo/ctype.h>
#include <norvo/slab.h>
#include <norvo/string.h>

// The copy must fit one kmalloc block with its NUL.
#define ARGV_TEXT_MAX (KMALLOC_MAX_SIZE - 1)

static int count_argc(const char *str)
{
	bool was_space = true;
	int count = 0;

	for (; *str; str++) {
		if (isspace(*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	size_t len = strnlen(str, ARGV_TEXT_MAX);
	char *argv_str, *p;
	char **argv, **argv_ret;
	int argc;
	bool was_space = true;

	argv_str = (char *)kmalloc(len + 1, gfp);
	if (!argv_str)
		return NULL;
	memcpy(argv_str, str, len);
	argv_str[len] = '\0';

	argc = count_argc(argv_str);
	argv = (char **)kmalloc_array(argc + 2, sizeof(*argv), gfp);
	if (!argv) {
		kfree(argv_str);
		return NULL;
	}

	*argv = argv_str;
	argv_ret = ++argv;
	for (p = argv_str; *p; p++) {
		if (isspace(*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = p;
		}
	}
	*argv = NULL;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}

void argv_free(char **argv)
{
	argv--;
	kfree(argv[0]);
	kfree(argv);
}
