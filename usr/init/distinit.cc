// The init of the distribution images: process 1 of an initial RAM file system made of a
// distribution's own programs. It mounts the pseudo file systems, runs the script of everyday work
// (/etc/everyday.sh, or the ones named by SCRIPT= on the kernel command line, separated by
// commas, one after the other) with the image's own shell, counts each script as one program
// (passed when it exits with status 0, the way the test init counts its programs), prints the
// closing line and powers the machine off. Words of the kernel command line that name variables
// (NCPUS=2) reach the scripts through the environment. Several scripts share one boot so that
// the tests of one image, memory size and CPU count pay for its start once.
#include "rt.h"

enum : unsigned long {
	REBOOT_MAGIC1 = 0xfee1dead,
	REBOOT_MAGIC2 = 672274793,
	REBOOT_CMD_POWER_OFF = 0x4321fedc,
};

static char *script_list(char **envp)
{
	static char everyday[] = "/etc/everyday.sh";

	for (; *envp; envp++)
		if (!strncmp(*envp, "SCRIPT=", 7) && (*envp)[7])
			return *envp + 7;
	return everyday;
}

static bool run_script(char *path, char **envp)
{
	static char shell[] = "/bin/sh";
	char *argv[] = { shell, path, nullptr };

	pid_t pid = fork();
	if (pid == 0) {
		// A session of its own, as a login shell would have: the script's job control and
		// signals stay within it.
		sys(__NR_setsid);
		long err = execve(shell, argv, envp);
		printf("distinit: cannot run %s: error %ld\n", shell, -err);
		_exit(127);
	}
	if (pid < 0) {
		printf("distinit: cannot fork: error %d\n", -pid);
		return false;
	}
	// Orphans of the script are handed to process 1: reap them until the script itself ends.
	for (;;) {
		int status = 0;
		pid_t got = wait4(-1, &status, 0, nullptr);
		if (got < 0) {
			printf("distinit: lost the script: wait4 returned %d\n", got);
			return false;
		}
		if (got != pid)
			continue;
		if (WIFSIGNALED(status)) {
			printf("distinit: the script was killed by signal %d\n", WTERMSIG(status));
			return false;
		}
		return WEXITSTATUS(status) == 0;
	}
}

int main(int, char **, char **envp)
{
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	sys(__NR_mount, "tmpfs", "/tmp", "tmpfs", 0, "mode=1777");

	// A copy to cut into names: the scripts get the environment as it came.
	static char list[2048];
	const char *scripts = script_list(envp);
	size_t len = strlen(scripts);
	if (len >= sizeof(list))
		len = sizeof(list) - 1;
	memcpy(list, scripts, len);
	list[len] = 0;
	int passed = 0, failed = 0;
	for (char *path = list; *path;) {
		char *end = strchr(path, ',');
		if (end)
			*end = 0;
		if (*path) {
			if (run_script(path, envp)) {
				passed++;
			} else {
				failed++;
				printf("distinit: %s failed\n", path);
			}
		}
		if (!end)
			break;
		path = end + 1;
	}
	printf("%d passed, %d failed\n", passed, failed);
	sys(__NR_sync);
	sys(__NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
	for (;;)
		sys(__NR_pause);
}
