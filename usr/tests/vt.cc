// The virtual consoles through their terminals: answers the interpreter writes back as input,
// the mode and state requests, switching with activate and wait, freeing, the event wait's
// checks, the multiplexed console request, selection and paste, the spawn-console signal, and a
// console that refuses a size its screen cannot hold.
#include "utest.h"

#define O_RDWR 2
#define O_NOCTTY 0400

#define EPERM 1
#define ENXIO 6
#define EBUSY 16
#define ENOENT 2
#define EINVAL 22
#define EAGAIN 11

#define TCGETS 0x5401
#define TCSETS 0x5402
#define TIOCGWINSZ 0x5413
#define KDSETMODE 0x4B3A
#define KDGETMODE 0x4B3B
#define GIO_CMAP 0x4B70
#define TIOCNORVO 0x541C
#define VT_OPENQRY 0x5600
#define VT_GETSTATE 0x5603
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE 0x5609
#define VT_GETHIFONTMASK 0x560D
#define VT_WAITEVENT 0x560E

#define ICRNL 0000400
#define ICANON 0000002
#define ECHO 0000010
#define VTIME 5
#define VMIN 6

struct ktermios_user {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line;
	unsigned char c_cc[19];
};

struct vt_stat_user {
	unsigned short v_active, v_signal, v_state;
};

struct winsize_user {
	unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};

static long ioctl(int fd, unsigned long cmd, long arg) { return sys(__NR_ioctl, fd, cmd, arg); }
static long ioctlp(int fd, unsigned long cmd, const void *p) { return sys(__NR_ioctl, fd, cmd, p); }

// The first console's terminal, raw, with reads that give up after a second.
static int open_tty1(void)
{
	sys(__NR_mknod, "/vt-tty1", 020600, (4 << 8) | 1);
	int fd = (int)sys(__NR_open, "/vt-tty1", O_RDWR | O_NOCTTY, 0);
	if (fd < 0)
		return fd;
	struct ktermios_user m;
	if (ioctlp(fd, TCGETS, &m) == 0) {
		m.c_lflag &= ~(ICANON | ECHO);
		m.c_cc[VMIN] = 0;
		m.c_cc[VTIME] = 10;
		ioctlp(fd, TCSETS, &m);
	}
	return fd;
}

// Writes a request and reads the console's answer (what a terminal program would read).
static long ask(int fd, const char *req, char *ans, size_t n)
{
	write(fd, req, strlen(req));
	long got = 0;
	// The answer comes through the input work: a loaded machine may take a while.
	for (int tries = 0; tries < 10 && (size_t)got < n - 1; tries++) {
		long r = read(fd, ans + got, n - 1 - got);
		if (r <= 0)
			break;
		got += r;
		if (ans[got - 1] >= 0x40 && ans[got - 1] <= 0x7e && got > 2)
			break;
	}
	ans[got < 0 ? 0 : got] = 0;
	return got;
}

UTEST(answers_come_back_as_input)
{
	static const struct {
		const char *req, *ans;
	} cases[] = {
		{ "\033[H\033[2J\033[3;5H\033[6n", "\033[3;5R" },
		{ "\033[5n", "\033[0n" },
		{ "\033Z", "\033[?6c" },
		{ "\033[c", "\033[?6c" },
		// Origin mode reports rows from the top of the region, as its moves count them.
		{ "\033[4;10r\033[?6h\033[2;3H\033[6n", "\033[2;3R" },
		{ "\033[?6l\033[r\033[25;80H\033[6n", "\033[25;80R" },
		{ "\033[H\033[99999999999C\033[6n", "\033[1;80R" },
	};
	int fd = open_tty1();
	UASSERT(fd >= 0);
	for (auto &c : cases) {
		char ans[32];
		ask(fd, c.req, ans, sizeof(ans));
		UEXPECT(!strcmp(ans, c.ans));
		if (strcmp(ans, c.ans))
			printf("  request %s: answer %s\n", c.req + 1, ans[0] ? ans + 1 : "(none)");
	}
	write(fd, "\033[H\033[2J", 7);
	close(fd);
}

UTEST(mode_and_state_requests)
{
	int fd = open_tty1();
	UASSERT(fd >= 0);
	int mode = -1;
	UEXPECT_EQ(ioctlp(fd, KDGETMODE, &mode), 0);
	UEXPECT_EQ(mode, 0);
	UEXPECT_EQ(ioctl(fd, KDSETMODE, 3), 0); // 2 and 3 mean text
	UEXPECT_EQ(ioctlp(fd, KDGETMODE, &mode), 0);
	UEXPECT_EQ(mode, 0);
	UEXPECT_EQ(ioctl(fd, KDSETMODE, 5), -EINVAL);

	struct vt_stat_user st = { 0, 0x5555, 0 };
	UEXPECT_EQ(ioctlp(fd, VT_GETSTATE, &st), 0);
	UEXPECT_EQ(st.v_active, 1);
	UEXPECT_EQ(st.v_state & 3, 3); // bit 0 always, bit 1: tty1 is open
	UEXPECT_EQ(st.v_signal, 0x5555); // untouched

	unsigned short mask = 0xffff;
	UEXPECT_EQ(ioctlp(fd, VT_GETHIFONTMASK, &mask), 0);
	UEXPECT_EQ(mask, 0);

	unsigned char cmap[48];
	UEXPECT_EQ(ioctlp(fd, GIO_CMAP, cmap), 0);
	UEXPECT(cmap[3] == 0xaa && cmap[4] == 0 && cmap[5] == 0);
	UEXPECT(cmap[45] == 0xff && cmap[46] == 0xff && cmap[47] == 0xff);

	struct { unsigned int event, oldev, newev, pad[4]; } ev = { 0x10, 0, 0, { 0, 0, 0, 0 } };
	UEXPECT_EQ(ioctlp(fd, VT_WAITEVENT, &ev), -EINVAL);
	close(fd);
}

UTEST(activate_wait_and_free)
{
	int fd = open_tty1();
	UASSERT(fd >= 0);
	UEXPECT_EQ(ioctl(fd, VT_ACTIVATE, 0), -ENXIO);
	UEXPECT_EQ(ioctl(fd, VT_ACTIVATE, 64), -ENXIO);
	UEXPECT_EQ(ioctl(fd, VT_WAITACTIVE, 64), -ENXIO);

	int first_free = 0;
	UEXPECT_EQ(ioctlp(fd, VT_OPENQRY, &first_free), 0);
	UEXPECT_EQ(first_free, 2);

	UEXPECT_EQ(ioctl(fd, VT_ACTIVATE, 3), 0);
	UEXPECT_EQ(ioctl(fd, VT_WAITACTIVE, 3), 0);
	struct vt_stat_user st;
	UEXPECT_EQ(ioctlp(fd, VT_GETSTATE, &st), 0);
	UEXPECT_EQ(st.v_active, 3);
	// The foreground console cannot be freed; the first one is never freed.
	UEXPECT_EQ(ioctl(fd, VT_DISALLOCATE, 3), -EBUSY);

	UEXPECT_EQ(ioctl(fd, VT_ACTIVATE, 1), 0);
	UEXPECT_EQ(ioctl(fd, VT_WAITACTIVE, 1), 0);
	UEXPECT_EQ(ioctlp(fd, VT_GETSTATE, &st), 0);
	UEXPECT_EQ(st.v_active, 1);
	UEXPECT_EQ(ioctl(fd, VT_DISALLOCATE, 3), 0);
	UEXPECT_EQ(ioctl(fd, VT_DISALLOCATE, 1), -EBUSY);
	UEXPECT_EQ(ioctl(fd, VT_DISALLOCATE, 64), -ENXIO);
	// Freed: a switch to it is refused until it exists again (activate allocates it).
	UEXPECT_EQ(ioctl(fd, VT_ACTIVATE, 3), 0);
	UEXPECT_EQ(ioctl(fd, VT_WAITACTIVE, 3), 0);
	UEXPECT_EQ(ioctl(fd, VT_ACTIVATE, 1), 0);
	UEXPECT_EQ(ioctl(fd, VT_WAITACTIVE, 1), 0);
	UEXPECT_EQ(ioctl(fd, VT_DISALLOCATE, 0), 0);
	close(fd);
}

// The console's own requests: the first byte says which.
static long norvo(int fd, char sub, int value = 0)
{
	char buf[8] = { sub, (char)value, 0, 0, 0, 0, 0, 0 };
	long r = ioctlp(fd, TIOCNORVO, buf);
	return r < 0 || (sub != 17 && sub != 7) ? r : (signed char)buf[0];
}

UTEST(multiplexed_console_request)
{
	int fd = open_tty1();
	UASSERT(fd >= 0);
	UEXPECT_EQ(norvo(fd, 12), 0);        // the foreground console
	UEXPECT_EQ(norvo(fd, 17), 0);        // kernel messages go to the foreground console
	UEXPECT_EQ(norvo(fd, 11, 3), 0);
	UEXPECT_EQ(norvo(fd, 17), 3);
	// -1 leaves it, and so does any number that is no console.
	UEXPECT_EQ(norvo(fd, 11, -1), 0);
	UEXPECT_EQ(norvo(fd, 17), 3);
	UEXPECT_EQ(norvo(fd, 11, 100), 0);
	UEXPECT_EQ(norvo(fd, 17), 3);
	UEXPECT_EQ(norvo(fd, 11, -20), 0);
	UEXPECT_EQ(norvo(fd, 17), 3);
	UEXPECT_EQ(norvo(fd, 11, 0), 0);
	UEXPECT_EQ(norvo(fd, 17), 0);

	UEXPECT_EQ(norvo(fd, 15), 0);
	UEXPECT_EQ(norvo(fd, 14), 0);        // blank now, whatever the timer says
	UEXPECT_EQ(norvo(fd, 15), 1);
	UEXPECT_EQ(norvo(fd, 4), 0);
	UEXPECT_EQ(norvo(fd, 15), 0);
	UEXPECT_EQ(norvo(fd, 7), 0);         // no mouse reporting
	UEXPECT_EQ(norvo(fd, 10, 7), 0);     // a power-saving level past 3 counts as 0
	UEXPECT_EQ(norvo(fd, 99), -EINVAL);
	UEXPECT_EQ(ioctl(fd, TIOCNORVO, 16), -14 /* EFAULT */);
	close(fd);
}

// Selects on the foreground console (1-based columns and rows) and pastes into tty1's input;
// the pasted text, or "" when the request failed. Reads wait (a second each) until as much as
// `want` has come; whatever else is there by then is read too, without waiting, so that a paste
// longer than it shows. (Waiting out the last read's second after every paste cost a run on the
// host's clock 12 s.)
static const char *select_and_paste(int fd, int xs, int ys, int xe, int ye, int mode,
				    const char *want)
{
	static char got[256];
	unsigned char req[11] = { 2 };
	const unsigned short v[5] = { (unsigned short)xs, (unsigned short)ys, (unsigned short)xe,
				      (unsigned short)ye, (unsigned short)mode };

	memcpy(req + 1, v, sizeof(v));
	got[0] = 0;
	if (ioctlp(fd, TIOCNORVO, req) || norvo(fd, 3))
		return got;
	long n = 0;
	for (int tries = 0; tries < 5 && (size_t)n < strlen(want); tries++) {
		long r = read(fd, got + n, sizeof(got) - 1 - n);
		if (r <= 0)
			break;
		n += r;
	}
	struct ktermios_user m, waiting;
	if (ioctlp(fd, TCGETS, &waiting) == 0) {
		m = waiting;
		m.c_cc[VTIME] = 0;
		if (ioctlp(fd, TCSETS, &m) == 0) {
			long r;
			while ((size_t)n < sizeof(got) - 1 &&
			       (r = read(fd, got + n, sizeof(got) - 1 - n)) > 0)
				n += r;
			ioctlp(fd, TCSETS, &waiting);
		}
	}
	got[n] = 0;
	return got;
}

// Selections by character, word and line as a mouse program makes them, pasted back as input:
// trailing spaces of a row become one carriage return, coordinates 0 mean the last column or
// row, and a cleared selection still pastes its text.
UTEST(selection_and_paste)
{
	static const struct {
		int xs, ys, xe, ye, mode;
		const char *text;
	} cases[] = {
		{ 6, 1, 6, 1, 1, "foo_bar" },		// a word, from inside bar
		{ 11, 1, 11, 1, 1, "baz" },
		{ 1, 2, 20, 2, 0, "abc\r" },		// ends among trailing spaces
		{ 1, 2, 2, 2, 0, "ab" },
		{ 3, 3, 1, 4, 2, "hello\rworld\r" },	// whole rows, ends swapped
		{ 0, 5, 0, 5, 0, "Z" },			// the last column
		{ 1, 1, 3, 1, 1, "foo_bar" },
		{ 8, 1, 8, 1, 1, "!" },			// no word character: itself
	};
	static const char screen[] =
		"\033[H\033[2Jfoo_bar! baz\033[2;1Habc\033[3;1Hhello   \033[4;1Hworld\033[5;80HZ";
	struct ktermios_user m, saved;
	int fd = open_tty1();
	UASSERT(fd >= 0);
	// Carriage returns come back as they were pasted.
	UASSERT(ioctlp(fd, TCGETS, &saved) == 0);
	m = saved;
	m.c_iflag &= ~ICRNL;
	UASSERT(ioctlp(fd, TCSETS, &m) == 0);
	write(fd, screen, strlen(screen));
	for (auto &c : cases) {
		const char *got = select_and_paste(fd, c.xs, c.ys, c.xe, c.ye, c.mode, c.text);
		UEXPECT(!strcmp(got, c.text));
		if (strcmp(got, c.text))
			printf("  selection %d,%d-%d,%d mode %d: %s\n", c.xs, c.ys, c.xe, c.ye, c.mode, got);
	}
	// Cleared, the text stays for the next paste; unknown modes are refused.
	UEXPECT(!strcmp(select_and_paste(fd, 1, 2, 3, 2, 0, "abc"), "abc"));
	UEXPECT(!strcmp(select_and_paste(fd, 1, 1, 1, 1, 4, "abc"), "abc"));
	UEXPECT(!strcmp(select_and_paste(fd, 1, 1, 1, 1, 3, "abc"), "abc"));	// the pointer only
	unsigned char bad[11] = { 2, 1, 0, 1, 0, 1, 0, 1, 0, 9, 0 };
	UEXPECT_EQ(ioctlp(fd, TIOCNORVO, bad), -EINVAL);
	// A word table that counts '!' in: the word grows over it.
	unsigned char lut[36] = { 5 };
	const unsigned int words[8] = { 0, 0x03FF0002, 0x87FFFFFE, 0x07FFFFFE, 0, 0, 0, 0 };
	memcpy(lut + 4, words, sizeof(words));
	UEXPECT_EQ(ioctlp(fd, TIOCNORVO, lut), 0);
	UEXPECT(!strcmp(select_and_paste(fd, 2, 1, 2, 1, 1, "foo_bar!"), "foo_bar!"));
	const unsigned int standard[8] = { 0, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE, 0, 0,
					   0xFF7FFFFF, 0xFF7FFFFF };
	memcpy(lut + 4, standard, sizeof(standard));
	UEXPECT_EQ(ioctlp(fd, TIOCNORVO, lut), 0);
	write(fd, "\033[H\033[2J", 7);
	ioctlp(fd, TCSETS, &saved);
	close(fd);
}

// The VGA screen holds 16 KiB of cells: no size beyond it is taken, not even from a user.
UTEST(resize_beyond_the_screen_is_refused)
{
	int fd = open_tty1();
	UASSERT(fd >= 0);
	unsigned short sizes[3] = { 100, 200, 0 };
	UEXPECT_EQ(ioctlp(fd, VT_RESIZE, sizes), 0); // results per console are not reported
	struct winsize_user ws;
	UEXPECT_EQ(ioctlp(fd, TIOCGWINSZ, &ws), 0);
	UEXPECT_EQ(ws.ws_row, 25);
	UEXPECT_EQ(ws.ws_col, 80);
	char ans[32];
	ask(fd, "\033[200;300H\033[6n", ans, sizeof(ans));
	UEXPECT(!strcmp(ans, "\033[25;80R"));
	close(fd);
}

// The VGA driver, registered at start-up, is listed in the vtconsole class and cannot be unbound.
static long read_text(const char *path, char *buf, size_t n)
{
	int fd = (int)sys(__NR_open, path, 0, 0);
	if (fd < 0)
		return fd;
	long r = read(fd, buf, n - 1);
	close(fd);
	buf[r < 0 ? 0 : r] = 0;
	return r;
}

static long write_text(const char *path, const char *text)
{
	int fd = (int)sys(__NR_open, path, 1, 0);
	if (fd < 0)
		return fd;
	long r = write(fd, text, strlen(text));
	close(fd);
	return r;
}

UTEST(console_driver_in_vtconsole_class)
{
	char buf[64];
	sys(__NR_mkdir, "/sys", 0755);
	long m = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	UASSERT(m == 0 || m == -EBUSY);
	UASSERT(read_text("/sys/class/vtconsole/vtcon0/name", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "(S) VGA+\n"));
	UASSERT(read_text("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "1\n"));
	// A driver registered at start-up neither binds again nor unbinds; the write is consumed.
	UEXPECT_EQ(write_text("/sys/class/vtconsole/vtcon0/bind", "0"), 1);
	UEXPECT_EQ(write_text("/sys/class/vtconsole/vtcon0/bind", "0x1"), 3);
	UASSERT(read_text("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "1\n"));
	UEXPECT(read_text("/sys/class/vtconsole/vtcon1/name", buf, sizeof(buf)) < 0);
}

struct pollfd_user {
	int fd;
	short events, revents;
};
#define POLLPRI 0x2
#define POLLERR 0x8

// Every terminal has its device in the "tty" class, with its number; tty0 names the foreground
// console and wakes its pollers when that changes; /dev/console lists the consoles behind it.
UTEST(terminal_class_devices)
{
	static const struct {
		const char *path, *text;
	} cases[] = {
		{ "/sys/class/tty/tty/dev", "5:0\n" },
		{ "/sys/class/tty/console/dev", "5:1\n" },
		{ "/sys/class/tty/ptmx/dev", "5:2\n" },
		{ "/sys/class/tty/tty0/dev", "4:0\n" },
		{ "/sys/class/tty/tty1/dev", "4:1\n" },
		{ "/sys/class/tty/tty63/dev", "4:63\n" },
		{ "/sys/class/tty/ttyS0/dev", "4:64\n" },
		// The serial port is the only console of the test runs' command line.
		{ "/sys/class/tty/console/active", "ttyS0\n" },
		{ "/sys/class/tty/tty0/active", "tty1\n" },
	};
	char buf[64];
	sys(__NR_mkdir, "/sys", 0755);
	long m = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	UASSERT(m == 0 || m == -EBUSY);
	for (auto &c : cases) {
		long r = read_text(c.path, buf, sizeof(buf));
		UEXPECT(r > 0 && !strcmp(buf, c.text));
		if (r <= 0 || strcmp(buf, c.text))
			printf("  %s: %ld \"%s\"\n", c.path, r, r > 0 ? buf : "");
	}
	UEXPECT(read_text("/sys/class/tty/tty64/dev", buf, sizeof(buf)) < 0);

	int fd = open_tty1();
	UASSERT(fd >= 0);
	int active = (int)sys(__NR_open, "/sys/class/tty/tty0/active", 0, 0);
	UASSERT(active >= 0);
	UEXPECT(read(active, buf, sizeof(buf)) > 0);
	struct pollfd_user p = { active, POLLPRI, 0 };
	UEXPECT_EQ(sys(__NR_poll, &p, 1, 0), 0);
	UEXPECT_EQ(ioctl(fd, VT_ACTIVATE, 2), 0);
	UEXPECT_EQ(ioctl(fd, VT_WAITACTIVE, 2), 0);
	// The switch wakes the poller; the file then reads the new console.
	UEXPECT_EQ(sys(__NR_poll, &p, 1, 2000), 1);
	UEXPECT(p.revents & POLLPRI);
	UEXPECT(read_text("/sys/class/tty/tty0/active", buf, sizeof(buf)) > 0 && !strcmp(buf, "tty2\n"));
	UEXPECT_EQ(ioctl(fd, VT_ACTIVATE, 1), 0);
	UEXPECT_EQ(ioctl(fd, VT_WAITACTIVE, 1), 0);
	UEXPECT_EQ(ioctl(fd, VT_DISALLOCATE, 2), 0);
	close(active);
	close(fd);
}

#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDSIGACCEPT 0x4B4E
enum : long { NR_capget = 184, NR_capset = 185 };
#define SIGUSR1 10
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1

struct kbentry_user {
	unsigned char kb_table, kb_index;
	unsigned short kb_value;
};

static inline unsigned char inb(unsigned short port)
{
	unsigned char v;
	asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
	return v;
}

static inline void outb(unsigned char v, unsigned short port)
{
	asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port));
}

// Waits (2 s at most) until the status bits in `mask` are clear: bit 1, the controller has taken
// what was written; bit 0, the interrupt handler has read the byte (on several CPUs it may run on
// another one, some time later).
static bool controller_clear(unsigned char mask)
{
	struct ktimespec ms = { 0, 1000000 };
	for (int i = 0; i < 2000; i++) {
		if (!(inb(0x64) & mask))
			return true;
		sys(__NR_nanosleep, &ms, nullptr);
	}
	return false;
}

// Hands a byte to the keyboard controller as if the keyboard had sent it (its "write keyboard
// output buffer" command); the kernel's i8042 interrupt takes it from there. A byte written
// before the handler read the last one would replace it.
static bool inject_scancode(unsigned char sc)
{
	if (!controller_clear(3))
		return false;
	outb(0xd2, 0x64);
	if (!controller_clear(2))
		return false;
	outb(sc, 0x60);
	return controller_clear(1);
}

// The capability sets of the caller without CAP_KILL (5), or without everything.
static long drop_caps(bool all)
{
	struct { unsigned int version; int pid; } hdr = { 0x20080522, 0 };
	struct { unsigned int effective, permitted, inheritable; } data[2];
	if (sys(NR_capget, &hdr, data))
		return -1;
	data[0].effective = all ? 0 : data[0].effective & ~(1u << 5);
	if (all)
		data[1].effective = 0;
	return sys(NR_capset, &hdr, data);
}

static int child_request(bool drop_all, int sig)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open_tty1();
		if (fd < 0 || drop_caps(drop_all))
			_exit(100);
		_exit((int)-ioctl(fd, KDSIGACCEPT, sig));
	}
	int status = -1;
	wait4(pid, &status, 0, nullptr);
	return (status >> 8) & 0xff;
}

UTEST(spawn_console_key_signals_the_accepting_process)
{
	int fd = open_tty1();
	UASSERT(fd >= 0);
	static const int bad[] = { 0, 9, 65, -1 };
	for (int sig : bad)
		UEXPECT_EQ(ioctl(fd, KDSIGACCEPT, sig), -EINVAL);
	// Permission: the terminal-configuration right (or the terminal as the controlling one),
	// and the right to send signals.
	UEXPECT_EQ(child_request(false, SIGUSR1), EPERM);
	UEXPECT_EQ(child_request(true, SIGUSR1), EPERM);

	ksigset_t usr1 = {};
	ksigaddset(&usr1, SIGUSR1);
	UASSERT(rt_sigprocmask(SIG_BLOCK, &usr1, nullptr) == 0);
	UEXPECT_EQ(ioctl(fd, KDSIGACCEPT, SIGUSR1), 0);

	// F12 (key 88) becomes the spawn-console key for the length of the test.
	struct kbentry_user saved = { 0, 88, 0 };
	UASSERT(ioctlp(fd, KDGKBENT, &saved) == 0);
	struct kbentry_user spawn = { 0, 88, 0x0212 };
	UASSERT(ioctlp(fd, KDSKBENT, &spawn) == 0);
	UASSERT(sys(__NR_ioperm, 0x60, 5, 1) == 0);
	UEXPECT(inject_scancode(0x58) && inject_scancode(0xd8));

	struct ksiginfo info;
	struct ktimespec two = { 2, 0 };
	UEXPECT_EQ(rt_sigtimedwait(&usr1, &info, &two), SIGUSR1);
	// Only the key sends it.
	struct ktimespec short_wait = { 0, 200000000 };
	UEXPECT_EQ(rt_sigtimedwait(&usr1, &info, &short_wait), -EAGAIN);

	ioctlp(fd, KDSKBENT, &saved);
	sys(__NR_ioperm, 0x60, 5, 0);
	rt_sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
	close(fd);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
