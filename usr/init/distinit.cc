// The init of the distribution images: process 1 of an initial RAM file system made of a
// distribution's own programs. It mounts the pseudo file systems, runs the script of everyday work
// (/etc/everyday.sh, or the one named by SCRIPT= on the kernel command line) with the image's own
// shell, counts the script as one program (passed when it exits with status 0, the way the test
// init counts its programs), prints the closing line and powers the machine off. Words of the
// kernel command line that name variables (NCPUS=2) reach the script through the environment.
#include "rt.h"

enum : unsigned long {
	REBOOT_MAGIC1 = 0xfee1dead,
	REBOOT_MAGIC2 = 672274793,
	REBOOT_CMD_POWER_OFF = 0x4321fedc,
};

static char *script_path(char **envp)
{
	static char everyday[] = "/etc/everyday.sh";

	for (; *envp; envp++)
		if (!strncmp(*envp, "SCRIPT=", 7) && (*envp)[7])
			return *envp + 7;
	return everyday;
}

static bool run_script(char **envp)
{
	static char shell[] = "/bin/sh";
	char *argv[] = { shell, script_path(envp), nullptr };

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

	bool ok = run_script(envp);
	printf("%d passed, %d failed\n", ok ? 1 : 0, ok ? 0 : 1);
	sys(__NR_sync);
	sys(__NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
	for (;;)
		sys(__NR_pause);
}
