// The init of "make run": process 1 of the default initial RAM file system. It mounts the pseudo
// file systems it finds mount points for, the kernel's device nodes on /dev and a tmpfs on /tmp,
// brings the loopback device up (local programs talk to 127.0.0.1), runs busybox's
// shell in a session of its own on a real terminal (the first serial port; /dev/console, which is
// no controlling terminal, only when that cannot be opened) so that job control works, a second
// one on the VGA screen's tty1, reaps whatever is handed to it, and switches the machine off when
// the shell exits or when asked the way busybox's halt, poweroff and reboot ask an init (SIGUSR1,
// SIGUSR2, SIGTERM).
#include "rt.h"

enum : unsigned long {
	REBOOT_MAGIC1 = 0xfee1dead,
	REBOOT_MAGIC2 = 672274793,
	REBOOT_CMD_RESTART = 0x01234567,
	REBOOT_CMD_HALT = 0xcdef0123,
	REBOOT_CMD_POWER_OFF = 0x4321fedc,
};

enum : int { SIGUSR1 = 10, SIGUSR2 = 12, SIGTERM = 15 };
enum : long { NR_rt_sigreturn = 173 };
enum : unsigned long { SA_SIGINFO = 0x4, SA_RESTORER = 0x04000000 };
enum : long { NR_socketcall = 102, SYS_SOCKET = 1 };
enum : unsigned { SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, IFF_UP = 0x1 };

// An interface request as the flag requests read and write it: the name, then the flags.
struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

// The loopback device comes up down; every system's init raises it.
static void loopback_up(void)
{
	const unsigned long args[3] = { 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0 };
	long fd = sys(NR_socketcall, SYS_SOCKET, args);
	struct ifreq_flags ifr = { "lo", 0, {} };

	if (fd < 0) {
		printf("init: no socket to bring lo up: error %ld\n", -fd);
		return;
	}
	long err = sys(__NR_ioctl, fd, SIOCGIFFLAGS, &ifr);
	if (!err && !(ifr.flags & IFF_UP)) {
		ifr.flags = (short)(ifr.flags | IFF_UP);
		err = sys(__NR_ioctl, fd, SIOCSIFFLAGS, &ifr);
	}
	if (err)
		printf("init: cannot bring lo up: error %ld\n", -err);
	close((int)fd);
}

// The kernel's form of a signal action on i386.
struct kernel_sigaction {
	void (*handler)(int);
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask[2];
};

static volatile int requested;

static void on_signal(int sig)
{
	requested = sig;
}

// The return from a handler: rt_sigreturn undoes the SA_SIGINFO frame (only that frame; a handler
// without SA_SIGINFO gets the old frame, which only sigreturn reads).
extern "C" void runinit_restorer(void);
asm(".text\n"
    ".globl runinit_restorer\n"
    "runinit_restorer:\n"
    "\tmovl $173, %eax\n"
    "\tint $0x80\n");

static void catch_signal(int sig)
{
	struct kernel_sigaction sa = { on_signal, SA_SIGINFO | SA_RESTORER, runinit_restorer, { 0, 0 } };
	sys(__NR_rt_sigaction, sig, &sa, nullptr, 8);
}

// A shell in a session of its own whose controlling terminal is `tty`. `required`: without that
// terminal no shell is started (the VGA console's tty1 exists only with the console).
static pid_t start_shell(const char *tty, bool required)
{
	static char arg0[] = "-sh";
	static char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin",
		    term[] = "TERM=vt100";
	char *argv[] = { arg0, nullptr };
	char *envp[] = { home, path, term, nullptr };

	pid_t pid = fork();
	if (pid == 0) {
		sys(__NR_setsid);
		// Opened by a session leader without a terminal, the port becomes its controlling
		// terminal.
		int fd = (int)sys(__NR_open, tty, 2 /* O_RDWR */, 0);
		if (fd < 0 && required)
			_exit(0);
		if (fd >= 0) {
			for (int i = 0; i < 3; i++)
				sys(__NR_dup2, fd, i);
			if (fd > 2)
				close(fd);
		}
		long err = execve("/bin/sh", argv, envp);
		printf("init: cannot run /bin/sh: error %ld\n", -err);
		_exit(127);
	}
	return pid;
}

int main(int, char **, char **)
{
	sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	// The kernel's device nodes cover the image's /dev, which holds only the console that
	// process 1 opens before it gets here.
	if (sys(__NR_mount, "devtmpfs", "/dev", "devtmpfs", 0, nullptr) < 0)
		printf("init: cannot mount devtmpfs on /dev\n");
	sys(__NR_mkdir, "/dev/pts", 0755);
	sys(__NR_mount, "devpts", "/dev/pts", "devpts", 0, "ptmxmode=666");
	// Scratch files get a file system of their own, as programs expect, and one with a size
	// limit (half the memory) that a runaway writer meets before the machine runs out.
	if (sys(__NR_mount, "tmpfs", "/tmp", "tmpfs", 0, "mode=1777") < 0)
		printf("init: cannot mount tmpfs on /tmp\n");
	loopback_up();
	catch_signal(SIGUSR1);
	catch_signal(SIGUSR2);
	catch_signal(SIGTERM);

	pid_t shell = start_shell("/dev/ttyS0", false);
	// The second shell is on the VGA screen; the machine stays up as long as the serial one runs.
	start_shell("/dev/tty1", true);
	if (shell < 0)
		printf("init: cannot fork: error %d\n", -shell);
	while (shell > 0 && !requested) {
		int status;
		pid_t pid = wait4(-1, &status, 0, nullptr);
		if (pid == shell)
			break;
	}

	unsigned long cmd = REBOOT_CMD_POWER_OFF;
	if (requested == SIGUSR1)
		cmd = REBOOT_CMD_HALT;
	else if (requested == SIGTERM)
		cmd = REBOOT_CMD_RESTART;
	sys(__NR_sync);
	sys(__NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, cmd, 0);
	// Process 1 must not exit; if the machine stays on, wait to be stopped from outside.
	for (;;)
		sys(__NR_pause);
}
