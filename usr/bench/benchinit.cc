// Process 1 of the benchmark image. It prints the time-stamp counter as its very first act (the
// guest's side of the boot-time figure; scripts/bench notes the host's side when the line
// appears), then, unless the command line says "BENCH=boot", mounts a tmpfs on /tmp, runs the
// benchmarks with the repetition count of "BENCH_REPS=" (only those named in "BENCH_ONLY=", a
// comma-separated list, when it is given) and powers the machine off.
#include "rt.h"

enum : unsigned long {
	REBOOT_MAGIC1 = 0xfee1dead,
	REBOOT_MAGIC2 = 672274793,
	REBOOT_CMD_POWER_OFF = 0x4321fedc,
};

// Bounds of the list of benchmark names: no more than fit on the kernel's command line.
static constexpr int MAX_NAMES = 64;
static constexpr size_t COMMAND_LINE_MAX = 2048;

static const char *getenv(char **envp, const char *name)
{
	size_t n = strlen(name);

	for (; *envp; envp++)
		if (!strncmp(*envp, name, n) && (*envp)[n] == '=')
			return *envp + n + 1;
	return nullptr;
}

[[noreturn]] static void power_off(void)
{
	sys(__NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
	// Process 1 must not exit; if power-off is refused, wait to be stopped from outside.
	for (;;)
		sys(__NR_pause);
}

int main(int, char **, char **envp)
{
	uint32_t lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	printf("bench: init %llu\n", (unsigned long long)hi << 32 | lo);

	const char *mode = getenv(envp, "BENCH");
	if (mode && !strcmp(mode, "boot"))
		power_off();

	long err = sys(__NR_mount, "tmpfs", "/tmp", "tmpfs", 0, nullptr);
	if (err)
		printf("bench: failed: mount tmpfs on /tmp: error %ld\n", -err);
	const char *reps = getenv(envp, "BENCH_REPS");
	char *argv[MAX_NAMES + 3] = { (char *)"/bench/bench", (char *)(reps ? reps : "11"), nullptr };
	static char names[COMMAND_LINE_MAX];
	const char *list = getenv(envp, "BENCH_ONLY");
	if (list && strlen(list) < sizeof(names)) {
		strcpy(names, list);
		int n = 2;
		for (char *s = names; *s && n < MAX_NAMES + 2;) {
			argv[n++] = s;
			char *comma = strchr(s, ',');
			if (!comma)
				break;
			*comma = 0;
			s = comma + 1;
		}
		argv[n] = nullptr;
	}
	pid_t pid = fork();
	if (pid == 0) {
		err = execve(argv[0], argv, envp);
		printf("bench: failed: cannot run %s: error %ld\n", argv[0], -err);
		_exit(127);
	}
	int status = 0;
	if (pid < 0 || wait4(pid, &status, 0, nullptr) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status))
		printf("bench: failed: the benchmarks ended with status 0x%x\n", status);
	power_off();
}
