// The test init: process 1 of a test initial RAM file system. It runs the test programs named on
// its command line (all of /tests, as listed at build time, when none is named, but for those
// that UTEST_OMIT=a,b,... in its environment names: a run that leaves some to another boot)
// one after the other, each in a child process, counts a program as passed when it exits with
// status 0, prints the closing line and powers the machine off.
#include "rt.h"
#include "utest_programs.h"

enum : unsigned long {
	REBOOT_MAGIC1 = 0xfee1dead,
	REBOOT_MAGIC2 = 672274793,
	REBOOT_CMD_POWER_OFF = 0x4321fedc,
};

// Runs one program; returns true when it exited with status 0.
static bool run_program(const char *name)
{
	char path[128];
	snprintf(path, sizeof(path), "/tests/%s", name);
	char *argv[] = { path, nullptr };

	pid_t pid = fork();
	if (pid == 0) {
		long err = execve(path, argv, environ);
		printf("testinit: cannot run %s: error %ld\n", path, -err);
		_exit(127);
	}
	if (pid < 0) {
		printf("testinit: cannot fork for %s: error %d\n", path, -pid);
		return false;
	}
	int status = 0;
	pid_t got = wait4(pid, &status, 0, nullptr);
	if (got != pid) {
		printf("testinit: lost %s: wait4 returned %d\n", path, got);
		return false;
	}
	if (WIFSIGNALED(status)) {
		printf("testinit: %s killed by signal %d\n", name, WTERMSIG(status));
		return false;
	}
	if (WEXITSTATUS(status)) {
		printf("testinit: %s: %d failed\n", name, WEXITSTATUS(status));
		return false;
	}
	return true;
}

// Whether the comma-separated list `list` names `name`.
static bool listed(const char *list, const char *name)
{
	size_t len = strlen(name);

	for (const char *p = list; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		if (n == len && !strncmp(p, name, len))
			return true;
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}

static const char *omitted(void)
{
	static const char key[] = "UTEST_OMIT=";

	for (char **e = environ; *e; e++)
		if (!strncmp(*e, key, sizeof(key) - 1))
			return *e + sizeof(key) - 1;
	return "";
}

int main(int argc, char **argv, char **)
{
	int passed = 0, failed = 0;

	if (argc > 1) {
		for (int i = 1; i < argc; i++)
			run_program(argv[i]) ? passed++ : failed++;
	} else {
		const char *omit = omitted();
		for (const char *name : utest_programs)
			if (!listed(omit, name))
				run_program(name) ? passed++ : failed++;
	}
	printf("%d passed, %d failed\n", passed, failed);
	sys(__NR_sync);
	sys(__NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
	// Process 1 must not exit; if power-off is refused, wait to be stopped from outside.
	for (;;)
		sys(__NR_pause);
}
