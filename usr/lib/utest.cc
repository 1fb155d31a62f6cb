// The user-space test harness's runner (see utest.h).
#include "utest.h"

// Runs the test cases that lie between two bounds set by the linker and reports each on standard
// output. utest_main gives each selected case a fresh struct utest, whose failed count utest_fail
// raises, and turns the number of failed cases into the exit status.
extern "C" const struct utest_case __start_utest_cases[], __stop_utest_cases[];

void utest_fail(struct utest *t, const char *file, int line, const char *fmt, ...)
{
	char msg[400];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	printf("utest: %s.%s: %s:%d: %s\n", t->prog, t->name, file, line, msg);
	t->failed++;
}

static bool selected(const char *name, int argc, char **argv)
{
	if (argc < 2)
		return true;
	for (int i = 1; i < argc; i++)
		if (!strcmp(argv[i], name))
			return true;
	return false;
}

// The program's own name without its directory, for the markers.
static const char *base_name(const char *path)
{
	const char *base = path;

	for (const char *p = path; *p; p++)
		if (*p == '/')
			base = p + 1;
	return base;
}

int utest_main(int argc, char **argv)
{
	const char *prog = argc > 0 && argv[0] ? base_name(argv[0]) : "?";
	int passed = 0, failed = 0;

	for (const struct utest_case *c = __start_utest_cases; c < __stop_utest_cases; c++) {
		if (!selected(c->name, argc, argv))
			continue;
		struct utest t = { prog, c->name, 0 };
		printf("utest: [RUN ] %s.%s\n", prog, c->name);
		c->run(&t);
		printf("utest: %s %s.%s\n", t.failed ? "[FAIL]" : "[ OK ]", prog, c->name);
		if (t.failed)
			failed++;
		else
			passed++;
	}
	printf("utest: %s: %d passed, %d failed\n", prog, passed, failed);
	// An exit status keeps only its low 8 bits, so 256 failed cases would read as 0, a pass; the
	// cap keeps the status nonzero.
	return failed > 127 ? 127 : failed;
}
