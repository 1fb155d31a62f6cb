// Terminals through a pseudo-terminal pair: the pair's creation and lock, canonical and raw input,
// echo and output processing, signal characters, the session and process-group requests with
// their errors, background reads and writes stopping with SIGTTIN and SIGTTOU, window sizes, and
// what a slave sees when its master goes away.
//
// The terminal layer's /proc files come last: the pseudo-terminal limits under /proc/sys, the
// driver and discipline lists, the device and console lists, /proc/kmsg, and the terminal fields
// of a process's stat.
//
// Every case that needs a session runs in a child that calls setsid, so that the test program's
// own session and terminal are left alone.
#include "utest.h"
#include "files.h"

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_NOCTTY 0400
#define O_NONBLOCK 04000

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGKILL 9
#define SIGCONT 18
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGWINCH 28
#define WUNTRACED 2

#define EPERM 1
#define ESRCH 3
#define EIO 5
#define EAGAIN 11
#define EINVAL 22
#define ENOTTY 25
#define EACCES 13
#define ENOSPC 28

#define TCGETS 0x5401
#define TCSETS 0x5402
#define TCSETSW 0x5403
#define TCSETSF 0x5404
#define TCGETX 0x5432
#define TCSETX 0x5433
#define TCSETXF 0x5434
#define TCSETXW 0x5435
#define TIOCGLCKTRMIOS 0x5456
#define TIOCSLCKTRMIOS 0x5457
#define TCGETS2 0x802C542A
#define TCFLSH 0x540B
#define TIOCSCTTY 0x540E
#define TIOCGPGRP 0x540F
#define TIOCSPGRP 0x5410
#define TIOCSTI 0x5412
#define TIOCGWINSZ 0x5413
#define TIOCSWINSZ 0x5414
#define FIONREAD 0x541B
#define TIOCNOTTY 0x5422
#define TIOCSETD 0x5423
#define TIOCGETD 0x5424
#define TIOCGSID 0x5429
#define TIOCGPTN 0x80045430
#define TIOCSPTLCK 0x40045431
#define TIOCSIG 0x40045436

#define ISIG 0000001
#define ICANON 0000002
#define ECHO 0000010
#define TOSTOP 0000400
#define OPOST 0000001
#define ONLCR 0000004
#define XTABS 0014000
#define ICRNL 0000400
#define VINTR 0
#define VERASE 2
#define VKILL 3
#define VEOF 4
#define VTIME 5
#define VMIN 6
#define VSUSP 10

struct kwinsize {
	unsigned short row, col, xpixel, ypixel;
};

struct ktermios_user {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line;
	unsigned char c_cc[19];
};

static int open(const char *path, int flags) { return (int)sys(__NR_open, path, flags, 0); }
static long ioctl(int fd, unsigned long cmd, long arg) { return sys(__NR_ioctl, fd, cmd, arg); }
static long ioctlp(int fd, unsigned long cmd, const void *p) { return sys(__NR_ioctl, fd, cmd, p); }
static int setsid(void) { return (int)sys(__NR_setsid); }
static int setpgid(pid_t pid, pid_t pgid) { return (int)sys(__NR_setpgid, pid, pgid); }
static int getpgrp(void) { return (int)sys(__NR_getpgrp); }

// A failed check inside a child: printed, counted in the child's exit status.
static int child_failures;
#define CHECK_EQ(a, b)                                                                         \
	do {                                                                                   \
		long long _a = (long long)(a), _b = (long long)(b);                            \
		if (_a != _b) {                                                                \
			printf("tty: %s:%d: %s == %s (%lld vs %lld)\n", __FILE__, __LINE__, #a, #b, \
			       _a, _b);                                                        \
			child_failures++;                                                      \
		}                                                                              \
	} while (0)

struct pair {
	int master, slave, index;
};

static bool mounted;

static void mount_devpts(void)
{
	if (!mounted) {
		sys(__NR_mkdir, "/dev/pts", 0755);
		sys(__NR_mount, "devpts", "/dev/pts", "devpts", 0, "ptmxmode=666");
		mounted = true;
	}
}

// Opens a new pair; the slave becomes the caller's terminal when the caller leads a session
// without one and flags has no O_NOCTTY.
static bool open_pair(struct pair *p, int slave_flags = O_RDWR)
{
	char path[32];

	mount_devpts();
	p->master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (p->master < 0)
		return false;
	int n = -1;
	if (ioctlp(p->master, TIOCGPTN, &n) < 0)
		return false;
	p->index = n;
	int unlock = 0;
	if (ioctlp(p->master, TIOCSPTLCK, &unlock) < 0)
		return false;
	snprintf(path, sizeof(path), "/dev/pts/%d", n);
	p->slave = open(path, slave_flags);
	return p->slave >= 0;
}

static bool get_modes(int fd, struct ktermios_user *m);
static bool set_modes(int fd, const struct ktermios_user *m);

// A pair whose slave is raw, with reads that give up after a tenth of a second.
static bool open_pair_raw(struct pair *p, int slave_flags)
{
	struct ktermios_user m;

	if (!open_pair(p, slave_flags) || !get_modes(p->slave, &m))
		return false;
	m.c_lflag &= ~(ICANON | ECHO | ISIG);
	m.c_cc[VMIN] = 0;
	m.c_cc[VTIME] = 1;
	return set_modes(p->slave, &m);
}

// Sleeps about ms milliseconds (in tenths of a second, at least one): a read with VMIN 0 and
// VTIME set on a terminal nobody writes to returns after VTIME.
static void msleep(long ms)
{
	static struct pair sleeper;
	static bool ready;
	char c;

	if (!ready)
		ready = open_pair_raw(&sleeper, O_RDWR | O_NOCTTY);
	for (long left = ms; left > 0; left -= 100)
		read(sleeper.slave, &c, 1);
}

static void close_pair(struct pair *p)
{
	close(p->slave);
	close(p->master);
}

static bool get_modes(int fd, struct ktermios_user *m) { return ioctlp(fd, TCGETS, m) == 0; }
static bool set_modes(int fd, const struct ktermios_user *m) { return ioctlp(fd, TCSETS, m) == 0; }

// Reads what arrives within a short while (the master side gets echoes and output through the
// flip-buffer worker, not at once, and possibly in pieces): up to size bytes, giving up after a
// pause with nothing new (`patience` empty reads 100 ms apart).
static int read_some(int fd, char *buf, int size, int patience = 3)
{
	int got = 0;

	for (int idle = 0; idle < patience && got < size;) {
		long n = read(fd, buf + got, (size_t)(size - got));
		if (n > 0) {
			got += (int)n;
			idle = 0;
			continue;
		}
		if (n != -EAGAIN)
			break;
		idle++;
		msleep(100);
	}
	return got;
}

static void set_nonblock(int fd)
{
	sys(__NR_fcntl, fd, 4 /* F_SETFL */, O_RDWR | O_NONBLOCK);
}

// Runs fn in a child that leads a new session with a fresh pair, the slave its controlling
// terminal; returns the child's exit status.
static int in_session(void (*fn)(struct pair *p))
{
	pid_t pid = fork();

	if (pid == 0) {
		struct pair p;

		if (setsid() < 0)
			_exit(100);
		if (!open_pair(&p))
			_exit(101);
		child_failures = 0;
		fn(&p);
		_exit(child_failures > 99 ? 99 : child_failures);
	}
	int status = -1;
	wait4(pid, &status, 0, nullptr);
	return status;
}

#define RUN_IN_SESSION(fn)                                                                     \
	do {                                                                                   \
		int _st = in_session(fn);                                                      \
		if (!WIFEXITED(_st))                                                           \
			printf("tty: session child status 0x%x\n", _st);                       \
		UEXPECT(WIFEXITED(_st));                                                       \
		UEXPECT_EQ(WEXITSTATUS(_st), 0);                                               \
	} while (0)

// ---- the pair ----------------------------------------------------------------------------------

UTEST(slave_locked_until_master_unlocks)
{
	char path[32];
	int n = -1, lock = 0;

	mount_devpts();
	int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
	UASSERT(m >= 0);
	UEXPECT_EQ(ioctlp(m, TIOCGPTN, &n), 0);
	UASSERT(n >= 0);
	snprintf(path, sizeof(path), "/dev/pts/%d", n);
	UEXPECT_EQ(open(path, O_RDWR | O_NOCTTY), -EIO);
	UEXPECT_EQ(ioctlp(m, TIOCSPTLCK, &lock), 0);
	int s = open(path, O_RDWR | O_NOCTTY);
	UEXPECT(s >= 0);
	close(s);
	close(m);
	// The node goes with the master.
	UEXPECT(open(path, O_RDWR | O_NOCTTY) < 0);
}

// The master side is raw: the slave's output reaches the master's reader at once, unchanged and
// without a line to end it, and nothing is echoed back or turned into other characters on the
// way from the master to the slave.
UTEST(master_side_is_raw)
{
	struct pair p;
	char buf[16];

	UASSERT(open_pair_raw(&p, O_RDWR | O_NOCTTY));
	set_nonblock(p.master);
	// No newline: a canonical master would hold this back.
	UEXPECT_EQ(write(p.slave, "ab", 2), 2);
	UEXPECT_EQ(read_some(p.master, buf, sizeof(buf)), 2);
	UEXPECT(buf[0] == 'a' && buf[1] == 'b');
	// An echoing master would send "ab" back to the slave.
	UEXPECT_EQ(read(p.slave, buf, sizeof(buf)), 0);
	// No output processing on the master: the new line arrives alone (no carriage return).
	UEXPECT_EQ(write(p.master, "x\n", 2), 2);
	long n = read_some(p.slave, buf, sizeof(buf));
	UEXPECT_EQ(n, 2);
	UEXPECT(buf[0] == 'x' && buf[1] == '\n');
	// A master-side signal character is plain data: ^C passes to the slave as a byte.
	UEXPECT_EQ(write(p.slave, "\003", 1), 1);
	UEXPECT_EQ(read_some(p.master, buf, sizeof(buf)), 1);
	UEXPECT_EQ(buf[0], 3);
	close_pair(&p);
}

UTEST(two_pairs_get_different_numbers)
{
	struct pair a, b;

	UASSERT(open_pair(&a, O_RDWR | O_NOCTTY));
	UASSERT(open_pair(&b, O_RDWR | O_NOCTTY));
	UEXPECT(a.index != b.index);
	close_pair(&a);
	close_pair(&b);
}

UTEST(unknown_request_is_enotty)
{
	struct pair p;

	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	UEXPECT_EQ(ioctl(p.slave, 0x54ff, 0), -ENOTTY);
	int disc = -1;
	UEXPECT_EQ(ioctlp(p.slave, TIOCGETD, &disc), 0);
	UEXPECT_EQ(disc, 0);
	// Discipline numbers outside the table, negative ones included, are refused.
	static const int bad_discs[] = { -1, 30, 1000 };
	for (int bad : bad_discs)
		UEXPECT_EQ(ioctlp(p.slave, TIOCSETD, &bad), -EINVAL);
	close_pair(&p);
}

// ---- mode requests -----------------------------------------------------------------------------

// Input typed and waiting as a whole line: FIONREAD counts it once the flip buffer has passed it on.
static long wait_pending(int fd, long want)
{
	int n = -1;

	for (int tries = 0; tries < 50; tries++) {
		if (ioctlp(fd, FIONREAD, &n) || n == want)
			break;
		msleep(10);
	}
	return n;
}

// Each record layout gets exactly its own bytes; the set requests that flush drop waiting input
// and the others keep it; a locked bit keeps its value through a set; a pseudo-terminal has no
// extended control record.
UTEST(mode_requests_by_layout_and_option)
{
	struct pair p;
	unsigned char buf[48];
	struct ktermios_user m, lock, got;

	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	UASSERT(get_modes(p.slave, &m));

	static const struct {
		unsigned long cmd;
		size_t size;
	} reads[] = { { TCGETS, 36 }, { TCGETS2, 44 }, { TIOCGLCKTRMIOS, 36 } };
	for (const auto &r : reads) {
		memset(buf, 0xa5, sizeof(buf));
		UEXPECT_EQ(ioctlp(p.slave, r.cmd, buf), 0);
		UEXPECT(buf[r.size - 1] != 0xa5);
		UEXPECT_EQ(buf[r.size], 0xa5);
		UEXPECT_EQ(ioctlp(p.slave, r.cmd, (void *)0xc0000000), -14 /* EFAULT */);
	}
	// The speeds of the 44-byte record follow the flags' speed code: 38400 by default.
	UEXPECT_EQ(ioctlp(p.slave, TCGETS2, buf), 0);
	UEXPECT_EQ(*(unsigned int *)(buf + 36), 38400);
	UEXPECT_EQ(*(unsigned int *)(buf + 40), 38400);

	static const struct {
		unsigned long cmd;
		long pending_after;
	} sets[] = { { TCSETS, 4 }, { TCSETSW, 4 }, { TCSETSF, 0 } };
	for (const auto &c : sets) {
		UEXPECT_EQ(write(p.master, "abc\n", 4), 4);
		UEXPECT_EQ(wait_pending(p.slave, 4), 4);
		UEXPECT_EQ(ioctlp(p.slave, c.cmd, &m), 0);
		UEXPECT_EQ(wait_pending(p.slave, c.pending_after), c.pending_after);
		ioctl(p.slave, TCFLSH, 0);
	}

	memset(&lock, 0, sizeof(lock));
	lock.c_lflag = ECHO;
	UEXPECT_EQ(ioctlp(p.slave, TIOCSLCKTRMIOS, &lock), 0);
	UEXPECT_EQ(ioctlp(p.slave, TIOCGLCKTRMIOS, &got), 0);
	UEXPECT_EQ(got.c_lflag, ECHO);
	got = m;
	got.c_lflag &= ~(ECHO | ICANON);
	UEXPECT_EQ(set_modes(p.slave, &got), true);
	UEXPECT_EQ(get_modes(p.slave, &got), true);
	UEXPECT_EQ(got.c_lflag & (ECHO | ICANON), ECHO);
	memset(&lock, 0, sizeof(lock));
	UEXPECT_EQ(ioctlp(p.slave, TIOCSLCKTRMIOS, &lock), 0);
	UEXPECT_EQ(set_modes(p.slave, &m), true);

	static const unsigned long termiox_requests[] = { TCGETX, TCSETX, TCSETXF, TCSETXW };
	for (unsigned long cmd : termiox_requests)
		UEXPECT_EQ(ioctlp(p.slave, cmd, buf), -EINVAL);
	close_pair(&p);
}

// ---- input -------------------------------------------------------------------------------------

UTEST(canonical_lines_with_erase_kill_and_eof)
{
	struct pair p;
	char buf[64];

	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	set_nonblock(p.slave);

	struct {
		const char *typed;
		const char *line;
		int len;
	} cases[] = {
		{ "abc\n", "abc\n", 4 },
		{ "ab\x7f" "c\n", "ac\n", 3 },       // erase
		{ "junk\x15ok\n", "ok\n", 3 },         // kill
		{ "xy\r", "xy\n", 3 },                 // ICRNL
		{ "half\x04", "half", 4 },             // EOF ends a line without a marker
		{ "\x04", "", 0 },                     // EOF on an empty line reads as end of file
	};
	for (auto &c : cases) {
		UEXPECT_EQ(write(p.master, c.typed, strlen(c.typed)), (long)strlen(c.typed));
		int got = -1;
		for (int tries = 0; tries < 100; tries++) {
			long n = read(p.slave, buf, sizeof(buf));
			if (n != -EAGAIN) {
				got = (int)n;
				break;
			}
			msleep(10);
		}
		UEXPECT_EQ(got, c.len);
		if (got == c.len)
			UEXPECT(!memcmp(buf, c.line, (size_t)c.len));
	}
	// An incomplete line is not readable yet.
	write(p.master, "part", 4);
	msleep(50);
	UEXPECT_EQ(read(p.slave, buf, sizeof(buf)), -EAGAIN);
	close_pair(&p);
}

UTEST(echo_shows_typed_text_and_erase)
{
	struct pair p;
	char buf[64];

	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	set_nonblock(p.master);
	write(p.master, "ab\x7f\n", 4);
	int n = read_some(p.master, buf, 8);
	// "a", "b", backspace-blank-backspace for the erase, then the newline as CR LF.
	UEXPECT_EQ(n, 7);
	UEXPECT(!memcmp(buf, "ab\b \b\r\n", 7));

	struct ktermios_user m;
	UASSERT(get_modes(p.slave, &m));
	m.c_lflag &= ~ECHO;
	UASSERT(set_modes(p.slave, &m));
	write(p.master, "quiet\n", 6);
	msleep(50);
	UEXPECT_EQ(read(p.master, buf, sizeof(buf)), -EAGAIN);
	close_pair(&p);
}

UTEST(raw_input_with_vmin_and_vtime)
{
	struct pair p;
	char buf[16];
	struct ktermios_user m;

	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	UASSERT(get_modes(p.slave, &m));
	m.c_lflag &= ~(ICANON | ECHO | ISIG);
	m.c_iflag &= ~ICRNL;
	m.c_cc[VMIN] = 3;
	m.c_cc[VTIME] = 0;
	UASSERT(set_modes(p.slave, &m));

	// Bytes arrive unchanged, no line needed; the read waits for VMIN of them.
	write(p.master, "\x03\r", 2);
	msleep(20);
	write(p.master, "z", 1);
	UEXPECT_EQ(read(p.slave, buf, sizeof(buf)), 3);
	UEXPECT(!memcmp(buf, "\x03\rz", 3));

	// VMIN 0, VTIME 2: a read with nothing there gives 0 after a fifth of a second.
	m.c_cc[VMIN] = 0;
	m.c_cc[VTIME] = 2;
	UASSERT(set_modes(p.slave, &m));
	UEXPECT_EQ(read(p.slave, buf, sizeof(buf)), 0);

	// FIONREAD counts what waits, once the bytes have crossed over (a work item moves them).
	write(p.master, "12345", 5);
	int avail = -1;
	long long end = monotonic_ms() + 10000;
	do {
		msleep(10);
		UEXPECT_EQ(ioctlp(p.slave, FIONREAD, &avail), 0);
	} while (avail < 5 && monotonic_ms() < end);
	UEXPECT_EQ(avail, 5);
	close_pair(&p);
}

UTEST(output_processing)
{
	struct pair p;
	char buf[32];
	struct ktermios_user m;

	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	set_nonblock(p.master);
	UASSERT(get_modes(p.slave, &m));

	struct {
		unsigned int oflag;
		const char *written;
		const char *seen;
	} cases[] = {
		{ OPOST | ONLCR, "a\n", "a\r\n" },
		{ 0, "a\n", "a\n" },
		{ OPOST | XTABS, "a\tb", "a       b" },
		{ OPOST, "a\tb", "a\tb" },
	};
	for (auto &c : cases) {
		m.c_oflag = c.oflag;
		UASSERT(set_modes(p.slave, &m));
		write(p.slave, c.written, strlen(c.written));
		int n = read_some(p.master, buf, (int)strlen(c.seen));
		UEXPECT_EQ(n, (long)strlen(c.seen));
		UEXPECT(!memcmp(buf, c.seen, strlen(c.seen)));
		// Each case starts at column 0. The carriage return must be read here, however long a
		// busy host takes to pass it on, or the next case would read it first.
		write(p.slave, "\r", 1);
		UEXPECT_EQ(read_some(p.master, buf, 1, 50), 1);
	}
	close_pair(&p);
}

// ---- sessions and signals ----------------------------------------------------------------------

static void session_requests(struct pair *p)
{
	pid_t sid = getpid();
	int v = -1;

	CHECK_EQ(ioctlp(p->slave, TIOCGSID, &v), 0);
	CHECK_EQ(v, sid);
	CHECK_EQ(ioctlp(p->slave, TIOCGPGRP, &v), 0);
	CHECK_EQ(v, getpgrp());
	// The master answers for its slave, whoever asks.
	v = -1;
	CHECK_EQ(ioctlp(p->master, TIOCGPGRP, &v), 0);
	CHECK_EQ(v, getpgrp());

	// Foreground group requests: a negative group, a group that does not exist.
	int bad = -1;
	CHECK_EQ(ioctlp(p->slave, TIOCSPGRP, &bad), -EINVAL);
	bad = 0x3ffffff;
	CHECK_EQ(ioctlp(p->slave, TIOCSPGRP, &bad), -ESRCH);

	// A second pair is no controlling terminal of ours: group requests answer -ENOTTY, and a
	// session leader that already has a terminal cannot take another.
	struct pair q;
	if (open_pair(&q)) {
		CHECK_EQ(ioctlp(q.slave, TIOCGPGRP, &v), -ENOTTY);
		CHECK_EQ(ioctlp(q.slave, TIOCGSID, &v), -ENOTTY);
		int me = getpgrp();
		CHECK_EQ(ioctlp(q.slave, TIOCSPGRP, &me), -ENOTTY);
		CHECK_EQ(ioctl(q.slave, TIOCSCTTY, 0), -EPERM);
		CHECK_EQ(ioctl(q.slave, TIOCNOTTY, 0), -ENOTTY);
		close_pair(&q);
	} else
		CHECK_EQ(1, 0);

	// A child that is no session leader cannot take a terminal.
	pid_t c = fork();
	if (c == 0) {
		struct pair r;
		if (!open_pair(&r, O_RDWR | O_NOCTTY))
			_exit(1);
		_exit(ioctl(r.slave, TIOCSCTTY, 0) == -EPERM ? 0 : 2);
	}
	int st;
	wait4(c, &st, 0, nullptr);
	CHECK_EQ(WIFEXITED(st) && WEXITSTATUS(st) == 0, 1);

	// Giving the terminal up: the session's terminal is gone, and the foreground group (ours)
	// is told with SIGHUP.
	rt_sigaction(SIGHUP, KSIG_IGN, 0);
	CHECK_EQ(ioctl(p->slave, TIOCNOTTY, 0), 0);
	CHECK_EQ(ioctlp(p->slave, TIOCGSID, &v), -ENOTTY);
	CHECK_EQ(open("/dev/tty", O_RDWR), -6 /* ENXIO */);
	// And taken again explicitly.
	CHECK_EQ(ioctl(p->slave, TIOCSCTTY, 0), 0);
	int t = open("/dev/tty", O_RDWR);
	CHECK_EQ(t >= 0, 1);
	close(t);
}

UTEST(session_and_group_requests)
{
	RUN_IN_SESSION(session_requests);
}

// A child that waits to be signalled, with the default actions, in a group of its own made the
// foreground group. Its group is not orphaned (its parent leads the session from another group),
// so that a stop signal stops it.
static pid_t start_waiter(struct pair *p)
{
	pid_t c = fork();
	if (c == 0) {
		setpgid(0, 0);
		rt_sigaction(SIGINT, KSIG_DFL, 0);
		rt_sigaction(SIGQUIT, KSIG_DFL, 0);
		rt_sigaction(SIGTSTP, KSIG_DFL, 0);
		for (;;)
			pause();
	}
	setpgid(c, c);
	ioctlp(p->slave, TIOCSPGRP, &c);
	return c;
}

// The session leader (SIGTTOU ignored) takes the foreground back.
static void leader_to_foreground(struct pair *p)
{
	int me = getpgrp();
	ioctlp(p->slave, TIOCSPGRP, &me);
}

static void signal_characters(struct pair *p)
{
	struct {
		const char *typed;
		int sig;
		bool stops;
	} cases[] = {
		{ "\x03", SIGINT, false },
		{ "\x1c", SIGQUIT, false },
		{ "\x1a", SIGTSTP, true },
	};
	for (auto &c : cases) {
		pid_t w = start_waiter(p);
		msleep(20);
		write(p->master, c.typed, 1);
		int st = 0;
		CHECK_EQ(wait4(w, &st, WUNTRACED, nullptr), w);
		if (c.stops) {
			CHECK_EQ((st & 0xff) == 0x7f && ((st >> 8) & 0xff) == c.sig, 1);
			kill(w, SIGKILL);
			wait4(w, &st, 0, nullptr);
		} else {
			CHECK_EQ(WIFSIGNALED(st), 1);
			CHECK_EQ(WTERMSIG(st) & 0x7f, c.sig);
		}
		leader_to_foreground(p);
	}
	// The master can send the same signals directly; others are refused.
	pid_t w = start_waiter(p);
	msleep(20);
	CHECK_EQ(ioctl(p->master, TIOCSIG, SIGINT), 0);
	int st = 0;
	CHECK_EQ(wait4(w, &st, 0, nullptr), w);
	CHECK_EQ(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT, 1);
	leader_to_foreground(p);
	CHECK_EQ(ioctl(p->master, TIOCSIG, SIGKILL), -EINVAL);
}

UTEST(signal_characters_reach_the_foreground_group)
{
	RUN_IN_SESSION([](struct pair *p) {
		rt_sigaction(SIGTTOU, KSIG_IGN, 0);
		rt_sigaction(SIGINT, KSIG_IGN, 0);
		rt_sigaction(SIGQUIT, KSIG_IGN, 0);
		rt_sigaction(SIGTSTP, KSIG_IGN, 0);
		signal_characters(p);
	});
}

// Runs fn in a child moved to a background group of the session; returns its wait status as
// seen with WUNTRACED (a stop shows as a stop).
static int in_background(struct pair *p, void (*fn)(struct pair *p))
{
	pid_t c = fork();
	if (c == 0) {
		setpgid(0, 0);
		fn(p);
		_exit(0);
	}
	setpgid(c, c);
	int st = 0;
	wait4(c, &st, WUNTRACED, nullptr);
	if ((st & 0xff) == 0x7f) {
		kill(c, SIGKILL);
		int st2;
		wait4(c, &st2, 0, nullptr);
	}
	return st;
}

static bool stopped_by(int st, int sig)
{
	return (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == sig;
}

static void background_job_control(struct pair *p)
{
	char c;
	struct ktermios_user m;

	// A background read stops with SIGTTIN.
	int st = in_background(p, [](struct pair *q) {
		char ch;
		read(q->slave, &ch, 1);
	});
	CHECK_EQ(stopped_by(st, SIGTTIN), 1);

	// With SIGTTIN ignored the read fails instead.
	st = in_background(p, [](struct pair *q) {
		char ch;
		rt_sigaction(SIGTTIN, KSIG_IGN, 0);
		_exit(read(q->slave, &ch, 1) == -EIO ? 0 : 3);
	});
	CHECK_EQ(WIFEXITED(st) && WEXITSTATUS(st) == 0, 1);

	// Without TOSTOP a background write goes through.
	st = in_background(p, [](struct pair *q) { _exit(write(q->slave, "x", 1) == 1 ? 0 : 4); });
	CHECK_EQ(WIFEXITED(st) && WEXITSTATUS(st) == 0, 1);
	set_nonblock(p->master);
	while (read(p->master, &c, 1) > 0)
		;

	// With TOSTOP it stops with SIGTTOU; so does a mode change, TOSTOP or not.
	CHECK_EQ(get_modes(p->slave, &m), true);
	m.c_lflag |= TOSTOP;
	CHECK_EQ(set_modes(p->slave, &m), true);
	st = in_background(p, [](struct pair *q) { write(q->slave, "y", 1); });
	CHECK_EQ(stopped_by(st, SIGTTOU), 1);
	m.c_lflag &= ~TOSTOP;
	CHECK_EQ(set_modes(p->slave, &m), true);
	st = in_background(p, [](struct pair *q) {
		struct ktermios_user mm;
		get_modes(q->slave, &mm);
		set_modes(q->slave, &mm);
	});
	CHECK_EQ(stopped_by(st, SIGTTOU), 1);

	// A background TIOCSPGRP with SIGTTOU ignored succeeds: the job moves to the foreground.
	st = in_background(p, [](struct pair *q) {
		rt_sigaction(SIGTTOU, KSIG_IGN, 0);
		int me = getpgrp();
		if (ioctlp(q->slave, TIOCSPGRP, &me))
			_exit(5);
		int fg = -1;
		ioctlp(q->slave, TIOCGPGRP, &fg);
		_exit(fg == me ? 0 : 6);
	});
	CHECK_EQ(WIFEXITED(st) && WEXITSTATUS(st) == 0, 1);
	// Back to the leader's group (SIGTTOU ignored: the leader is now in the background).
	rt_sigaction(SIGTTOU, KSIG_IGN, 0);
	int me = getpgrp();
	CHECK_EQ(ioctlp(p->slave, TIOCSPGRP, &me), 0);
	rt_sigaction(SIGTTOU, KSIG_DFL, 0);
}

UTEST(background_reads_and_writes_stop)
{
	RUN_IN_SESSION(background_job_control);
}

// Whether sig is pending for the caller; it is held blocked, and discarded by a block-unblock
// round when it is one whose default action is to ignore it.
static bool take_pending(int sig)
{
	ksigset_t pending = {}, set = {};

	rt_sigpending(&pending);
	bool was = ksigismember(&pending, sig);
	ksigaddset(&set, sig);
	rt_sigprocmask(1 /* SIG_UNBLOCK */, &set, nullptr);
	rt_sigprocmask(0 /* SIG_BLOCK */, &set, nullptr);
	return was;
}

static void window_size(struct pair *p)
{
	struct kwinsize ws = { 24, 80, 0, 0 }, got = {};
	ksigset_t set = {};

	ksigaddset(&set, SIGWINCH);
	rt_sigprocmask(0 /* SIG_BLOCK */, &set, nullptr);
	CHECK_EQ(ioctlp(p->master, TIOCSWINSZ, &ws), 0);
	CHECK_EQ(take_pending(SIGWINCH), true);
	CHECK_EQ(ioctlp(p->slave, TIOCGWINSZ, &got), 0);
	CHECK_EQ(got.row, 24);
	CHECK_EQ(got.col, 80);
	// The same size again is no change.
	CHECK_EQ(ioctlp(p->slave, TIOCSWINSZ, &ws), 0);
	CHECK_EQ(take_pending(SIGWINCH), false);
	ws.col = 132;
	CHECK_EQ(ioctlp(p->slave, TIOCSWINSZ, &ws), 0);
	CHECK_EQ(take_pending(SIGWINCH), true);
}

UTEST(window_size_changes_signal_sigwinch)
{
	RUN_IN_SESSION(window_size);
}

static void master_close_hangs_up(struct pair *p)
{
	char c;
	ksigset_t set = {}, pending = {};

	ksigaddset(&set, SIGHUP);
	rt_sigprocmask(0 /* SIG_BLOCK */, &set, nullptr);
	close(p->master);
	// The session leader learns of it; the slave reads end of file and refuses writes.
	rt_sigpending(&pending);
	CHECK_EQ(ksigismember(&pending, SIGHUP), true);
	CHECK_EQ(read(p->slave, &c, 1), 0);
	CHECK_EQ(write(p->slave, "x", 1), -EIO);
	close(p->slave);
}

UTEST(master_close_hangs_the_slave_up)
{
	RUN_IN_SESSION(master_close_hangs_up);
}

UTEST(slave_close_ends_master_reads_after_the_data)
{
	struct pair p;
	char buf[16];

	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	write(p.slave, "bye", 3);
	close(p.slave);
	// What the slave wrote comes first, then -EIO.
	UEXPECT_EQ(read(p.master, buf, sizeof(buf)), 3);
	UEXPECT_EQ(read(p.master, buf, sizeof(buf)), -EIO);
	close(p.master);
}

UTEST(tiocsti_injects_input)
{
	struct pair p;
	char buf[8];

	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	// Not the caller's terminal, but the caller is privileged.
	static const char typed[] = "q\n";
	for (int i = 0; i < 2; i++)
		UEXPECT_EQ(ioctlp(p.slave, TIOCSTI, &typed[i]), 0);
	set_nonblock(p.slave);
	UEXPECT_EQ(read(p.slave, buf, sizeof(buf)), 2);
	UEXPECT(!memcmp(buf, "q\n", 2));
	close_pair(&p);
}

// ---- /proc files -------------------------------------------------------------------------------

// Small reads, so that the files are also resumed across reads.
static const size_t SMALL_READS = 100;

static bool has_line(const char *text, const char *line)
{
	size_t n = strlen(line);
	for (const char *l = text; *l;) {
		if (!strncmp(l, line, n) && (l[n] == '\n' || !l[n]))
			return true;
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return false;
}

static const char *line_starting(const char *text, const char *prefix)
{
	size_t n = strlen(prefix);
	for (const char *l = text; *l;) {
		if (!strncmp(l, prefix, n))
			return l;
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return nullptr;
}

static long read_number(const char *path)
{
	char buf[32];
	if (read_file(path, buf, sizeof(buf), SMALL_READS) <= 0)
		return -1;
	long v = 0;
	for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

UTEST(pty_limits_under_proc_sys)
{
	char buf[32];
	struct pair p, q;

	mount_proc();
	UEXPECT_EQ(read_file("/proc/sys/kernel/pty/max", buf, sizeof(buf), SMALL_READS), 5);
	UEXPECT(!strcmp(buf, "4096\n"));
	UEXPECT_EQ(read_file("/proc/sys/kernel/pty/reserve", buf, sizeof(buf), SMALL_READS), 5);
	UEXPECT(!strcmp(buf, "1024\n"));
	// nr counts the pairs open in every instance. The pairs of processes that ended just before
	// may still be on their way out (an exiting process's last files are closed by a work item):
	// wait for the count to settle.
	msleep(100);
	long before = read_number("/proc/sys/kernel/pty/nr");
	for (int i = 0; i < 30; i++) {
		msleep(100);
		long now = read_number("/proc/sys/kernel/pty/nr");
		if (now == before)
			break;
		before = now;
	}
	UASSERT(before >= 0);
	UASSERT(open_pair(&p, O_RDWR | O_NOCTTY));
	UEXPECT_EQ(read_number("/proc/sys/kernel/pty/nr"), before + 1);
	// A limit at the count in use stops new pairs; raising it lets them through again.
	snprintf(buf, sizeof(buf), "%ld\n", before + 1);
	UEXPECT_EQ(write_file("/proc/sys/kernel/pty/max", buf), (long)strlen(buf));
	UEXPECT_EQ(open("/dev/ptmx", O_RDWR | O_NOCTTY), -ENOSPC);
	UEXPECT_EQ(write_file("/proc/sys/kernel/pty/max", "4096\n"), 5);
	UASSERT(open_pair(&q, O_RDWR | O_NOCTTY));
	UEXPECT_EQ(read_number("/proc/sys/kernel/pty/nr"), before + 2);
	close_pair(&q);
	close_pair(&p);
	UEXPECT_EQ(read_number("/proc/sys/kernel/pty/nr"), before);
	static const struct {
		const char *file, *text;
		long result;
	} refused[] = {
		{ "/proc/sys/kernel/pty/max", "-1\n", -EINVAL },
		{ "/proc/sys/kernel/pty/reserve", "-5\n", -EINVAL },
		{ "/proc/sys/kernel/pty/nr", "0\n", -EACCES },
	};
	for (auto &c : refused)
		UEXPECT_EQ(write_file(c.file, c.text), c.result);
	UEXPECT_EQ(read_number("/proc/sys/kernel/pty/max"), 4096);
	UEXPECT_EQ(read_number("/proc/sys/kernel/pty/reserve"), 1024);
}

UTEST(tty_driver_and_discipline_lists)
{
	static char buf[4096];

	mount_proc();
	UASSERT(read_file("/proc/tty/drivers", buf, sizeof(buf), SMALL_READS) > 0);
	// The nodes the terminal layer serves itself come first, in this order.
	static const char fixed[] =
		"/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
		"/dev/console         /dev/console    5       1 system:console\n"
		"/dev/ptmx            /dev/ptmx       5       2 system\n"
		"/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n";
	UEXPECT(!strncmp(buf, fixed, strlen(fixed)));
	static const char *const lines[] = {
		"pty_slave            /dev/pts      136 0-1048575 pty:slave",
		"pty_master           /dev/ptm      128 0-1048575 pty:master",
	};
	for (const char *l : lines)
		UEXPECT(has_line(buf, l));
	const char *serial = line_starting(buf, "serial               /dev/ttyS       4 64-");
	UASSERT(serial);
	UEXPECT(!strncmp(strchr(serial, '\n') - 7, " serial", 7));

	UASSERT(read_file("/proc/tty/ldiscs", buf, sizeof(buf), SMALL_READS) > 0);
	UEXPECT(!strncmp(buf, "n_tty       0\n", 14));
	// The driver directory is for its owner alone.
	struct kstat64 {
		unsigned long long dev;
		unsigned char pad0[4];
		unsigned long ino32;
		unsigned int mode;
		unsigned char rest[84];
	} __attribute__((packed)) st;
	UEXPECT_EQ(sys(__NR_stat64, "/proc/tty/driver", &st), 0);
	UEXPECT_EQ(st.mode, 040500);
	UEXPECT_EQ(sys(__NR_stat64, "/proc/tty/ldisc", &st), 0);
}

UTEST(device_and_console_lists)
{
	static char buf[8192];

	mount_proc();
	UASSERT(read_file("/proc/devices", buf, sizeof(buf), SMALL_READS) > 0);
	UEXPECT(!strncmp(buf, "Character devices:\n", 19));
	static const char *const majors[] = { "  1 mem", "  4 ttyS", " 10 misc", "128 ptm", "136 pts" };
	for (const char *l : majors)
		UEXPECT(has_line(buf, l));
	// The block half has its heading even with no block majors.
	const char *block = strstr(buf, "\n\nBlock devices:\n");
	UEXPECT(block != nullptr);
	// Majors are listed by bucket: ascending here, as none reaches 255.
	int last = -1, count = 0;
	bool ascending = true;
	for (const char *l = buf + 19; *l && l != block + 1; count++) {
		const char *p = l;
		while (*p == ' ')
			p++;
		int major = 0;
		while (*p >= '0' && *p <= '9')
			major = major * 10 + (*p++ - '0');
		ascending &= major >= last;
		last = major;
		l = strchr(l, '\n') + 1;
	}
	UEXPECT(ascending);
	UEXPECT(count >= 5);

	UASSERT(read_file("/proc/misc", buf, sizeof(buf), SMALL_READS) >= 0);
	for (const char *l = buf; *l; l = strchr(l, '\n') + 1)
		UEXPECT(l[3] == ' ' && (l[2] >= '0' && l[2] <= '9'));

	// The serial console: name and index padded to 21 columns, its abilities, its flags, and
	// the terminal behind it.
	UASSERT(read_file("/proc/consoles", buf, sizeof(buf), SMALL_READS) > 0);
	const char *con = line_starting(buf, "ttyS0                ");
	UASSERT(con);
	UEXPECT(!strncmp(con + 21, "-W- (E", 6));
	UEXPECT(con[28] == ' ' && con[30] == ' ' && con[31] == 'a' && con[32] == ')');
	UEXPECT(!strncmp(con + 33, "    4:64\n", 9));
}

UTEST(proc_kmsg_reads_the_log_once)
{
	static char buf[4096];
	struct pollfd_user {
		int fd;
		short events, revents;
	} pfd;

	mount_proc();
	int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	UASSERT(fd >= 0);
	// Drain what is there; a drained log reads -EAGAIN and polls as nothing to read.
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	UEXPECT_EQ(read(fd, buf, sizeof(buf)), -EAGAIN);
	pfd = { fd, 1, 0 };
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 0);
	sys(__NR_mknod, "/tty-kmsg", 020600, (1 << 8) | 11);
	int k = open("/tty-kmsg", O_WRONLY);
	sys(__NR_unlink, "/tty-kmsg");
	UASSERT(k >= 0);
	UEXPECT_EQ(write(k, "<4>tty-proc-kmsg\n", 17), 17);
	close(k);
	pfd = { fd, 1, 0 };
	UEXPECT_EQ(sys(__NR_poll, &pfd, 1, 0), 1);
	UEXPECT_EQ(pfd.revents & 1, 1);
	long n = read(fd, buf, sizeof(buf) - 1);
	UASSERT(n > 0);
	buf[n] = 0;
	// One record per line, each with its priority in front.
	UEXPECT(buf[0] == '<' && strstr(buf, "tty-proc-kmsg\n"));
	UEXPECT_EQ(read(fd, buf, sizeof(buf)), -EAGAIN);
	close(fd);
}

// Fields 7 and 8 of stat: the terminal's number and its foreground group.
static bool stat_tty_fields(long *tty_nr, long *tpgid)
{
	char buf[512];

	if (read_file("/proc/self/stat", buf, sizeof(buf), SMALL_READS) <= 0)
		return false;
	const char *p = strrchr(buf, ')');
	if (!p)
		return false;
	p += 2;
	long v[6];
	for (int i = 0; i < 6; i++) {
		while (*p && *p != ' ')
			p++;
		p++;
		bool neg = *p == '-';
		p += neg;
		v[i] = 0;
		while (*p >= '0' && *p <= '9')
			v[i] = v[i] * 10 + (*p++ - '0');
		v[i] = neg ? -v[i] : v[i];
	}
	// After the state: ppid, pgrp, session, tty_nr, tpgid.
	*tty_nr = v[3];
	*tpgid = v[4];
	return true;
}

static void stat_terminal_fields(struct pair *p)
{
	long tty_nr, tpgid;

	// Giving up the terminal hangs up the foreground group, the leader's own here.
	rt_sigaction(SIGHUP, KSIG_IGN, 0);
	rt_sigaction(SIGTTOU, KSIG_IGN, 0);
	CHECK_EQ(stat_tty_fields(&tty_nr, &tpgid), true);
	long encoded = (p->index & 0xff) | (136 << 8) | ((long)(p->index & ~0xff) << 12);
	CHECK_EQ(tty_nr, encoded);
	CHECK_EQ(tpgid, getpgrp());
	// Another foreground group shows at once, in the stat of a process outside it too.
	pid_t w = start_waiter(p);
	CHECK_EQ(stat_tty_fields(&tty_nr, &tpgid), true);
	CHECK_EQ(tpgid, w);
	kill(w, SIGKILL);
	int st;
	wait4(w, &st, 0, nullptr);
	leader_to_foreground(p);
	// Without a controlling terminal: 0 and -1.
	CHECK_EQ(ioctl(p->slave, TIOCNOTTY, 0), 0);
	CHECK_EQ(stat_tty_fields(&tty_nr, &tpgid), true);
	CHECK_EQ(tty_nr, 0);
	CHECK_EQ(tpgid, -1);
}

UTEST(stat_shows_the_controlling_terminal)
{
	mount_proc();
	RUN_IN_SESSION(stat_terminal_fields);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}

