// Unix-domain sockets from a program: names (paths, abstract, automatic) and their conflicts,
// connection errors and the listener's backlog, datagram associations, message boundaries,
// shutdown and broken pipes, peeking at an offset, passed credentials and descriptors with their
// nesting limit, /proc/net/unix, and the collector of sockets held only by each other's queues.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum {
	NR_socketcall = 102,
	NR_unlink = 10,
	NR_pipe = 42,
	NR_fcntl64 = 221,
};
enum {
	SYS_SOCKET = 1, SYS_BIND = 2, SYS_CONNECT = 3, SYS_LISTEN = 4, SYS_ACCEPT = 5,
	SYS_GETSOCKNAME = 6, SYS_GETPEERNAME = 7, SYS_SOCKETPAIR = 8, SYS_SHUTDOWN = 13,
	SYS_SETSOCKOPT = 14, SYS_GETSOCKOPT = 15, SYS_SENDMSG = 16, SYS_RECVMSG = 17,
};
constexpr int AF_UNIX = 1, AF_UNSPEC = 0;
constexpr int SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_SEQPACKET = 5, SOCK_NONBLOCK = 04000;
constexpr int SOL_SOCKET = 1, SO_PASSCRED = 16, SO_PEERCRED = 17, SO_PEEK_OFF = 42;
constexpr int SCM_RIGHTS = 1, SCM_CREDENTIALS = 2;
constexpr int MSG_PEEK = 2, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_NOSIGNAL = 0x4000;
constexpr long EPERM = 1, EINTR = 4, EAGAIN = 11, EFAULT = 14, EINVAL = 22, EPIPE = 32,
	       ENOTCONN = 107, ECONNREFUSED = 111, EADDRINUSE = 98, EPROTOTYPE = 91,
	       ETOOMANYREFS = 109, ECONNRESET = 104;
constexpr int SIGPIPE = 13, SIGUSR1 = 10;

struct sockaddr_un {
	unsigned short sun_family;
	char sun_path[108];
};
struct iovec {
	void *base;
	unsigned long len;
};
struct msghdr {
	void *name;
	int namelen;
	struct iovec *iov;
	unsigned long iovlen;
	void *control;
	unsigned long controllen;
	unsigned int flags;
};
struct cmsghdr {
	unsigned long len;
	int level;
	int type;
};
struct ucred {
	int pid;
	unsigned int uid, gid;
};

long sockcall(int call, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	long args[6] = { a, b, c, d, e, 0 };

	return sys(NR_socketcall, call, args);
}
int usocket(int type) { return (int)sockcall(SYS_SOCKET, AF_UNIX, type, 0); }
long ubind(int fd, const sockaddr_un *a, int len) { return sockcall(SYS_BIND, fd, (long)a, len); }
long uconnect(int fd, const sockaddr_un *a, int len)
{
	return sockcall(SYS_CONNECT, fd, (long)a, len);
}
long ulisten(int fd, int backlog) { return sockcall(SYS_LISTEN, fd, backlog); }
long uaccept(int fd) { return sockcall(SYS_ACCEPT, fd, 0, 0); }
long upair(int type, int sv[2]) { return sockcall(SYS_SOCKETPAIR, AF_UNIX, type, 0, (long)sv); }
long ushutdown(int fd, int how) { return sockcall(SYS_SHUTDOWN, fd, how); }
long usetopt(int fd, int name, int val)
{
	return sockcall(SYS_SETSOCKOPT, fd, SOL_SOCKET, name, (long)&val, sizeof(val));
}
long ugetopt(int fd, int name, void *val, int *len)
{
	return sockcall(SYS_GETSOCKOPT, fd, SOL_SOCKET, name, (long)val, (long)len);
}
long ugetname(int fd, sockaddr_un *a, int *len)
{
	return sockcall(SYS_GETSOCKNAME, fd, (long)a, (long)len);
}

// An address: a path, or (leading '\0' given through len) an abstract name of len bytes in all.
sockaddr_un addr_path(const char *path, int *len)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	int n = (int)strlen(path);
	memcpy(a.sun_path, path, n);
	*len = 2 + n + 1;
	return a;
}
sockaddr_un addr_abstract(const char *name, int namelen, int *len)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	memcpy(a.sun_path + 1, name, namelen);
	*len = 2 + 1 + namelen;
	return a;
}

// Sends `len` bytes with up to `nfds` descriptors (SCM_RIGHTS); the call's result.
long send_fds(int fd, const void *buf, unsigned long len, const int *fds, int nfds, int flags = 0)
{
	alignas(4) char control[sizeof(cmsghdr) + 4 * 260];
	iovec iov{ const_cast<void *>(buf), len };
	msghdr m{};
	m.iov = &iov;
	m.iovlen = 1;
	if (nfds) {
		cmsghdr *c = (cmsghdr *)control;
		c->len = sizeof(cmsghdr) + 4 * nfds;
		c->level = SOL_SOCKET;
		c->type = SCM_RIGHTS;
		memcpy(control + sizeof(cmsghdr), fds, 4 * nfds);
		m.control = control;
		m.controllen = c->len;
	}
	return sockcall(SYS_SENDMSG, fd, (long)&m, flags);
}

struct received {
	long n;
	int fds[16];
	int nfds;
	ucred cred;
	bool has_cred;
	unsigned int flags;
};

// Receives into buf with room for 16 descriptors and credentials.
received recv_msg(int fd, void *buf, unsigned long len, int flags = 0)
{
	alignas(4) char control[256];
	iovec iov{ buf, len };
	msghdr m{};
	received r{};
	m.iov = &iov;
	m.iovlen = 1;
	m.control = control;
	m.controllen = sizeof(control);
	r.n = sockcall(SYS_RECVMSG, fd, (long)&m, flags);
	r.flags = m.flags;
	for (unsigned long off = 0; r.n >= 0 && off + sizeof(cmsghdr) <= m.controllen;) {
		cmsghdr *c = (cmsghdr *)(control + off);
		if (c->len < sizeof(cmsghdr))
			break;
		if (c->level == SOL_SOCKET && c->type == SCM_RIGHTS) {
			int n = (int)((c->len - sizeof(cmsghdr)) / 4);
			for (int i = 0; i < n && r.nfds < 16; i++)
				r.fds[r.nfds++] = ((int *)(control + off + sizeof(cmsghdr)))[i];
		} else if (c->level == SOL_SOCKET && c->type == SCM_CREDENTIALS) {
			memcpy(&r.cred, control + off + sizeof(cmsghdr), sizeof(ucred));
			r.has_cred = true;
		}
		off += (c->len + 3) & ~3UL;
	}
	return r;
}

// The folder of the path-bound sockets (the test image has none of its own).
void need_tmp(void)
{
	sys(__NR_mkdir, "/tmp", 01777);
}

// Lines of /proc/net/unix, the header included.
int proc_unix_lines(void)
{
	static char buf[65536];
	long len = read_file("/proc/net/unix", buf, sizeof(buf));
	if (len < 0)
		return -1;
	// Abstract names print their NUL bytes: count over the whole length.
	int n = 0;
	for (long i = 0; i < len; i++)
		n += buf[i] == '\n';
	return n;
}

// A field of /proc/PID/status as a number (the key with its colon, at the start of a line), or
// -1 when the file or the key is missing.
long status_number(int pid, const char *key)
{
	static char path[40], buf[2048], line[48];
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	if (read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	snprintf(line, sizeof(line), "\n%s\t", key);
	const char *v = strstr(buf, line);
	if (!v)
		return -1;
	long n = 0;
	for (v += strlen(line); *v >= '0' && *v <= '9'; v++)
		n = n * 10 + (*v - '0');
	return n;
}

// Whether PID sleeps interruptibly, as /proc/PID/status says.
bool task_sleeps(int pid)
{
	static char path[40], buf[2048];
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	return read_file(path, buf, sizeof(buf)) > 0 && strstr(buf, "\nState:\tS") != nullptr;
}

// Reads len bytes from fd without a read that could wait, giving up after yield_until's time, and
// returns the count it got: a writer that is never woken fails its test instead of hanging it.
long drain_without_waiting(int fd, unsigned char *buf, unsigned long len)
{
	long got = 0;
	yield_until([&] {
		long n = recv_msg(fd, buf + got, len - got, MSG_DONTWAIT).n;
		if (n > 0)
			got += n;
		return got == (long)len;
	});
	return got;
}

// The count of live Unix socks, from the "sockets" column of /proc/net/protocols, or -1.
long unix_socks_alive(void)
{
	static char buf[8192];
	long len = read_file("/proc/net/protocols", buf, sizeof(buf) - 1);
	if (len <= 0)
		return -1;
	buf[len] = 0;
	const char *v = strstr(buf, "\nUNIX ");
	if (!v)
		return -1;
	// Name, object size, then the count.
	for (int field = 0; field < 2; field++) {
		while (*v == '\n' || *v == ' ')
			v++;
		while (*v && *v != ' ')
			v++;
	}
	while (*v == ' ')
		v++;
	long n = 0;
	for (; *v >= '0' && *v <= '9'; v++)
		n = n * 10 + (*v - '0');
	return n;
}
} // namespace

UTEST(path_bind_conflicts)
{
	need_tmp();
	int len;
	sockaddr_un a = addr_path("/tmp/unix-bind", &len);
	int s1 = usocket(SOCK_STREAM), s2 = usocket(SOCK_STREAM), s3 = usocket(SOCK_STREAM);

	sys(NR_unlink, "/tmp/unix-bind");
	UEXPECT_EQ(ubind(s1, &a, len), 0);
	UEXPECT_EQ(ubind(s2, &a, len), -EADDRINUSE);
	// Bound once only.
	sockaddr_un b = addr_path("/tmp/unix-bind2", &len);
	UEXPECT_EQ(ubind(s1, &b, len), -EINVAL);
	// The file outlives the socket and keeps the name taken until it is removed.
	close(s1);
	len = 2 + 14 + 1;
	UEXPECT_EQ(ubind(s3, &a, len), -EADDRINUSE);
	UEXPECT_EQ(sys(NR_unlink, "/tmp/unix-bind"), 0);
	UEXPECT_EQ(ubind(s3, &a, len), 0);
	sys(NR_unlink, "/tmp/unix-bind");
	close(s2);
	close(s3);
}

UTEST(abstract_names)
{
	int l1, l2;
	// The name's length is the address length: "\0abc" and "\0abc\0" differ.
	sockaddr_un a = addr_abstract("abc", 3, &l1);
	sockaddr_un b = addr_abstract("abc\0", 4, &l2);
	int s1 = usocket(SOCK_STREAM), s2 = usocket(SOCK_STREAM), s3 = usocket(SOCK_STREAM);
	int d = usocket(SOCK_DGRAM);

	UEXPECT_EQ(ubind(s1, &a, l1), 0);
	UEXPECT_EQ(ubind(s2, &b, l2), 0);
	UEXPECT_EQ(ubind(s3, &a, l1), -EADDRINUSE);
	// Names are per type.
	UEXPECT_EQ(ubind(d, &a, l1), 0);

	sockaddr_un got{};
	int glen = sizeof(got);
	UEXPECT_EQ(ugetname(s2, &got, &glen), 0);
	UEXPECT_EQ(glen, l2);
	UEXPECT(!memcmp(&got, &b, l2));
	close(s1);
	close(s2);
	close(s3);
	close(d);
}

UTEST(automatic_names)
{
	int s1 = usocket(SOCK_DGRAM), s2 = usocket(SOCK_DGRAM);
	sockaddr_un only{};
	only.sun_family = AF_UNIX;
	sockaddr_un n1{}, n2{};
	int l1 = sizeof(n1), l2 = sizeof(n2);

	UEXPECT_EQ(ubind(s1, &only, 2), 0);
	UEXPECT_EQ(ubind(s2, &only, 2), 0);
	UEXPECT_EQ(ugetname(s1, &n1, &l1), 0);
	UEXPECT_EQ(ugetname(s2, &n2, &l2), 0);
	// A NUL and five lower-case hexadecimal digits, the counter advancing by one.
	UEXPECT_EQ(l1, 8);
	UEXPECT_EQ(l2, 8);
	UEXPECT_EQ(n1.sun_path[0], 0);
	char t1[6] = {}, t2[6] = {};
	memcpy(t1, n1.sun_path + 1, 5);
	memcpy(t2, n2.sun_path + 1, 5);
	unsigned long v1 = 0, v2 = 0;
	bool hex = true;
	for (int i = 0; i < 5; i++) {
		auto dig = [&](char c, unsigned long *v) {
			if (c >= '0' && c <= '9')
				*v = *v * 16 + (c - '0');
			else if (c >= 'a' && c <= 'f')
				*v = *v * 16 + (c - 'a' + 10);
			else
				hex = false;
		};
		dig(t1[i], &v1);
		dig(t2[i], &v2);
	}
	UEXPECT(hex);
	UEXPECT_EQ(v2, (v1 + 1) & 0xfffff);
	close(s1);
	close(s2);
}

UTEST(connect_errors)
{
	need_tmp();
	int len, alen;
	sockaddr_un p = addr_path("/tmp/unix-dg", &len);
	sockaddr_un ab = addr_abstract("unix-dg", 7, &alen);
	int dg = usocket(SOCK_DGRAM), dg2 = usocket(SOCK_DGRAM), st = usocket(SOCK_STREAM);
	sys(NR_unlink, "/tmp/unix-dg");
	UASSERT(ubind(dg, &p, len) == 0);
	UASSERT(ubind(dg2, &ab, alen) == 0);

	int notlistening = usocket(SOCK_STREAM);
	int nlen;
	sockaddr_un nl = addr_abstract("unix-nl", 7, &nlen);
	UASSERT(ubind(notlistening, &nl, nlen) == 0);
	sockaddr_un none = addr_abstract("unix-none", 9, &alen);
	int nonelen = alen;
	alen = 2 + 1 + 7;

	struct {
		const sockaddr_un *a;
		int len;
		long err;
	} cases[] = {
		{ &p, len, -EPROTOTYPE },        // a path bound by a datagram socket
		{ &ab, alen, -ECONNREFUSED },    // an abstract name: looked up by type, not found
		{ &nl, nlen, -ECONNREFUSED },    // bound but not listening
		{ &none, nonelen, -ECONNREFUSED },
	};
	for (auto &c : cases) {
		int s = usocket(SOCK_STREAM);
		UEXPECT_EQ(uconnect(s, c.a, c.len), c.err);
		close(s);
	}
	sockaddr_un bad{};
	bad.sun_family = 2;
	UEXPECT_EQ(uconnect(st, &bad, 5), -EINVAL);
	sys(NR_unlink, "/tmp/unix-dg");
	close(dg);
	close(dg2);
	close(st);
	close(notlistening);
}

UTEST(backlog_admits_one_more_than_the_limit)
{
	int len;
	sockaddr_un a = addr_abstract("unix-backlog", 12, &len);
	int l = usocket(SOCK_STREAM);
	UASSERT(ubind(l, &a, len) == 0);
	UASSERT(ulisten(l, 1) == 0);

	int c[3];
	for (int i = 0; i < 3; i++)
		c[i] = usocket(SOCK_STREAM | SOCK_NONBLOCK);
	UEXPECT_EQ(uconnect(c[0], &a, len), 0);
	UEXPECT_EQ(uconnect(c[1], &a, len), 0);
	UEXPECT_EQ(uconnect(c[2], &a, len), -EAGAIN);

	// Accepting makes room; the accepted side sees the connector's data.
	int s = (int)uaccept(l);
	UASSERT(s >= 0);
	UEXPECT_EQ(uconnect(c[2], &a, len), 0);
	UEXPECT_EQ(write(c[0], "ping", 4), 4);
	char buf[8] = {};
	UEXPECT_EQ(read(s, buf, sizeof(buf)), 4);
	UEXPECT(!memcmp(buf, "ping", 4));
	for (int i = 0; i < 3; i++)
		close(c[i]);
	close(s);
	close(l);
}

UTEST(peer_credentials)
{
	int sv[2];
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	ucred cr{};
	int len = sizeof(cr);
	UEXPECT_EQ(ugetopt(sv[0], SO_PEERCRED, &cr, &len), 0);
	UEXPECT_EQ(len, (int)sizeof(cr));
	UEXPECT_EQ(cr.pid, getpid());
	UEXPECT_EQ(cr.uid, (unsigned)sys(__NR_getuid32));
	UEXPECT_EQ(cr.gid, (unsigned)sys(__NR_getgid32));
	close(sv[0]);
	close(sv[1]);
}

UTEST(datagram_association)
{
	int la, lb, lc;
	sockaddr_un an = addr_abstract("dg-a", 4, &la), bn = addr_abstract("dg-b", 4, &lb),
		    cn = addr_abstract("dg-c", 4, &lc);
	int a = usocket(SOCK_DGRAM), b = usocket(SOCK_DGRAM), c = usocket(SOCK_DGRAM);
	UASSERT(ubind(a, &an, la) == 0 && ubind(b, &bn, lb) == 0 && ubind(c, &cn, lc) == 0);

	UEXPECT_EQ(uconnect(a, &bn, lb), 0);
	UEXPECT_EQ(write(a, "x", 1), 1);
	// B is unconnected: C may connect to it; once B connects to C, A may no longer send.
	UEXPECT_EQ(uconnect(c, &bn, lb), 0);
	UEXPECT_EQ(uconnect(b, &cn, lc), 0);
	UEXPECT_EQ(write(a, "y", 1), -EPERM);
	UEXPECT_EQ(uconnect(a, &bn, lb), -EPERM);

	// A is connected to B, so nobody else may connect to A.
	UEXPECT_EQ(uconnect(c, &an, la), -EPERM);

	// Reconnecting drops what was queued from the old peer.
	UEXPECT_EQ(write(b, "z", 1), 1);
	int le;
	sockaddr_un en = addr_abstract("dg-e", 4, &le);
	int e = usocket(SOCK_DGRAM);
	UASSERT(ubind(e, &en, le) == 0);
	UEXPECT_EQ(uconnect(c, &en, le), 0);
	char buf[4];
	received r = recv_msg(c, buf, sizeof(buf), MSG_DONTWAIT);
	UEXPECT_EQ(r.n, -EAGAIN);
	// Disconnecting (family AF_UNSPEC) leaves an unconnected socket.
	sockaddr_un un{};
	un.sun_family = AF_UNSPEC;
	UEXPECT_EQ(uconnect(c, &un, 2), 0);
	UEXPECT_EQ(write(c, "w", 1), -ENOTCONN);
	close(a);
	close(b);
	close(c);
	close(e);
}

UTEST(message_boundaries)
{
	static const int types[] = { SOCK_DGRAM, SOCK_SEQPACKET };
	for (int type : types) {
		int sv[2];
		UASSERT(upair(type, sv) == 0);
		UEXPECT_EQ(write(sv[0], "first", 5), 5);
		UEXPECT_EQ(write(sv[0], "second!", 7), 7);
		char buf[64] = {};
		UEXPECT_EQ(read(sv[1], buf, sizeof(buf)), 5);
		UEXPECT(!memcmp(buf, "first", 5));
		// A short read cuts the message and says so; the rest is gone.
		received r = recv_msg(sv[1], buf, 3);
		UEXPECT_EQ(r.n, 3);
		UEXPECT(r.flags & MSG_TRUNC);
		UEXPECT_EQ(recv_msg(sv[1], buf, 3, MSG_DONTWAIT).n, -EAGAIN);
		close(sv[0]);
		close(sv[1]);
	}
	// A stream joins writes.
	int sv[2];
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	UEXPECT_EQ(write(sv[0], "ab", 2), 2);
	UEXPECT_EQ(write(sv[0], "cd", 2), 2);
	char buf[8] = {};
	UEXPECT_EQ(read(sv[1], buf, sizeof(buf)), 4);
	UEXPECT(!memcmp(buf, "abcd", 4));
	close(sv[0]);
	close(sv[1]);
}

// read(2) and write(2) take the blocking mode from the file, as the message calls take it from
// their flags, and move what they were given, none included.
UTEST(plain_read_and_write_follow_the_file)
{
	constexpr int F_SETFL = 4, O_NONBLOCK = 04000;
	char buf[8] = {};

	// Made non-blocking after creation: the read of an empty queue does not wait.
	int sv[2];
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	UEXPECT_EQ(read(sv[1], buf, 0), 0);
	UASSERT(sys(NR_fcntl64, sv[1], F_SETFL, O_NONBLOCK) == 0);
	UEXPECT_EQ(read(sv[1], buf, sizeof(buf)), -EAGAIN);
	UEXPECT_EQ(write(sv[0], "abc", 3), 3);
	UEXPECT_EQ(read(sv[1], buf, sizeof(buf)), 3);
	UEXPECT(!memcmp(buf, "abc", 3));
	close(sv[0]);
	close(sv[1]);

	// A non-blocking writer stops at a full queue instead of waiting for its reader.
	static char chunk[65536];
	UASSERT(upair(SOCK_STREAM | SOCK_NONBLOCK, sv) == 0);
	long n = 0;
	int writes = 0;
	while (writes++ < 1000 && (n = write(sv[0], chunk, sizeof(chunk))) > 0)
		;
	UEXPECT_EQ(n, -EAGAIN);
	close(sv[0]);
	close(sv[1]);

	// An empty write on a datagram socket is an empty datagram, which an empty read receives.
	UASSERT(upair(SOCK_DGRAM | SOCK_NONBLOCK, sv) == 0);
	UEXPECT_EQ(write(sv[0], buf, 0), 0);
	UEXPECT_EQ(read(sv[1], buf, sizeof(buf)), 0);
	UEXPECT_EQ(read(sv[1], buf, sizeof(buf)), -EAGAIN);
	close(sv[0]);
	close(sv[1]);
}

// Data arriving for a reader that neither sleeps nor polls but asked for signal-driven I/O still
// raises SIGIO: the sender's wake-up may be skipped only when nobody at all is waiting for it.
UTEST(arriving_data_signals_an_async_reader)
{
	constexpr int F_SETFL = 4, F_SETOWN = 8, O_ASYNC = 020000, SIGIO = 29;
	static const int types[] = { SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM };
	ksigset_t set = {};
	ksigaddset(&set, SIGIO);
	UASSERT(rt_sigprocmask(0, &set, nullptr) == 0);
	struct ktimespec zero = { 0, 0 };
	struct ksiginfo info;
	for (int type : types) {
		int sv[2];
		UASSERT(upair(type, sv) == 0);
		UASSERT(fcntl(sv[1], F_SETOWN, getpid()) == 0);
		UASSERT(fcntl(sv[1], F_SETFL, O_ASYNC) == 0);
		UEXPECT_EQ(rt_sigtimedwait(&set, &info, &zero), -EAGAIN);
		UEXPECT_EQ(write(sv[0], "x", 1), 1);
		UEXPECT_EQ(rt_sigtimedwait(&set, &info, &zero), SIGIO);
		// Without the request, no signal.
		UASSERT(fcntl(sv[1], F_SETFL, 0) == 0);
		UEXPECT_EQ(write(sv[0], "y", 1), 1);
		UEXPECT_EQ(rt_sigtimedwait(&set, &info, &zero), -EAGAIN);
		char buf[4];
		UEXPECT_EQ(read(sv[1], buf, sizeof(buf)), type == SOCK_STREAM ? 2 : 1);
		close(sv[0]);
		close(sv[1]);
	}
	rt_sigprocmask(1, &set, nullptr);
}

// A child writes len bytes of out to sv[0] in one write(2), while reads of sv[1] gather them into
// in: the count read, or -1 when the child's write came short.
static long child_writes_parent_reads(const int sv[2], const unsigned char *out, unsigned char *in,
				      long len)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(write(sv[0], out, len) == len ? 0 : 1);
	long got = 0;
	while (got < len) {
		long n = read(sv[1], in + got, len - got);
		if (n <= 0)
			break;
		got += n;
	}
	return wait_status(pid) == 0 ? got : -1;
}

UTEST(large_writes_arrive_whole)
{
	// Bigger than one buffer's linear part and than one buffer: the tails travel in page
	// fragments and the write is cut into several buffers.
	static int sv[2];
	static unsigned char out[100000], in[100000];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (unsigned char)(i * 7 + i / 251);
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	UEXPECT_EQ(child_writes_parent_reads(sv, out, in, sizeof(in)), (long)sizeof(in));
	UEXPECT(!memcmp(in, out, sizeof(in)));

	// A datagram with a tail in fragments keeps its bytes too.
	static int dv[2];
	UASSERT(upair(SOCK_DGRAM, dv) == 0);
	UEXPECT_EQ(write(dv[0], out, 40000), 40000);
	UEXPECT_EQ(read(dv[1], in, sizeof(in)), 40000);
	UEXPECT(!memcmp(in, out, 40000));
	close(sv[0]);
	close(sv[1]);
	close(dv[0]);
	close(dv[1]);
}

// A reader asleep for data stays asleep while the data its own socket sent is taken by the peer
// (that gives its socket write space, which is no news for a reader), and wakes for data and
// for the peer's end of writing.
UTEST(reader_sleeps_through_write_space)
{
	UASSERT(mount_proc());
	for (int shut = 0; shut < 2; shut++) {
		static int sv[2];
		UASSERT(upair(SOCK_STREAM, sv) == 0);
		pid_t pid = fork();
		if (pid == 0) {
			char c = 0;
			long n = read(sv[1], &c, 1);
			_exit(shut ? (n == 0 ? 0 : 1) : (n == 1 && c == 'z' ? 0 : 1));
		}
		UASSERT(pid > 0);
		// Asleep, and past the switch away (its first voluntary one), so that the count
		// read next is where a wake-up would start from.
		UEXPECT(yield_until([&] {
			return task_sleeps(pid) && status_number(pid, "voluntary_ctxt_switches:") >= 1;
		}));
		long before = status_number(pid, "voluntary_ctxt_switches:");
		for (int i = 0; i < 16; i++) {
			char c;
			// Written on the reader's socket, so taken from its peer.
			UEXPECT_EQ(write(sv[1], "x", 1), 1);
			UEXPECT_EQ(read(sv[0], &c, 1), 1);
			// A reader that was woken runs and goes back to sleep before the next round.
			UEXPECT(yield_until([&] { return task_sleeps(pid); }));
		}
		UEXPECT_EQ(status_number(pid, "voluntary_ctxt_switches:"), before);
		if (shut)
			UEXPECT_EQ(ushutdown(sv[0], 1), 0);
		else
			UEXPECT_EQ(write(sv[0], "z", 1), 1);
		UEXPECT_EQ(wait_status(pid), 0);
		close(sv[0]);
		close(sv[1]);
	}
}

// A stream reader with a receive time-out: one that nothing wakes gives up with EAGAIN once the
// time-out ends, one that data wakes first returns the data; a reader without one waits on.
UTEST(stream_read_time_out)
{
	UASSERT(mount_proc());
	struct timeval_ {
		long sec, usec;
	};
	static const struct {
		const char *name;
		timeval_ timeout;	// {0, 0}: none
		bool data;		// written once the reader sleeps
		long want;
	} cases[] = {
		{ "time-out ends", { 0, 30000 }, false, -EAGAIN },
		{ "data first", { 30, 0 }, true, 1 },
		{ "no time-out", { 0, 0 }, true, 1 },
	};
	constexpr int SO_RCVTIMEO = 20;
	for (const auto &c : cases) {
		static int sv[2];
		UASSERT(upair(SOCK_STREAM, sv) == 0);
		UEXPECT_EQ(sockcall(SYS_SETSOCKOPT, sv[1], SOL_SOCKET, SO_RCVTIMEO, (long)&c.timeout,
				    sizeof(c.timeout)), 0);
		pid_t pid = fork();
		if (pid == 0) {
			char ch = 0;
			long n = read(sv[1], &ch, 1);
			_exit(n == c.want && (n < 0 || ch == 'q') ? 0 : 1);
		}
		UASSERT(pid > 0);
		if (c.data) {
			UEXPECT(yield_until([&] { return task_sleeps(pid); }));
			UEXPECT_EQ(write(sv[0], "q", 1), 1);
		}
		UEXPECT_EQ(wait_status(pid), 0);
		close(sv[0]);
		close(sv[1]);
	}
}

// A stream read with a low-water mark returns once it has the mark's bytes or its whole request,
// from as many writes as that takes, the later ones made while it sleeps; the mark it goes by is
// the one set when it first found the queue empty, not one set while it sleeps.
UTEST(stream_read_low_water_mark)
{
	UASSERT(mount_proc());
	constexpr int SO_RCVLOWAT = 18;
	static const struct {
		const char *name;
		int mark;
		const char *queued;	// before the read
		const char *later;	// once the reader sleeps ("": never)
		int raised;		// the mark set while it sleeps (0: left)
		long request, want;
		const char *bytes;
	} cases[] = {
		{ "the mark in one buffer", 3, "abc", "", 0, 8, 3, "abc" },
		{ "the mark from two writes", 3, "ab", "c", 0, 8, 3, "abc" },
		{ "a mark beyond the request", 100, "ab", "cdef", 0, 4, 4, "abcd" },
		{ "a mark raised during the sleep", 2, "a", "b", 5, 8, 2, "ab" },
		{ "the mark on an empty queue", 2, "", "ab", 0, 8, 2, "ab" },
	};
	for (const auto &c : cases) {
		static int sv[2];
		UASSERT(upair(SOCK_STREAM, sv) == 0);
		UEXPECT_EQ(usetopt(sv[1], SO_RCVLOWAT, c.mark), 0);
		long qlen = (long)strlen(c.queued);
		if (qlen)
			UEXPECT_EQ(write(sv[0], c.queued, qlen), qlen);
		pid_t pid = fork();
		if (pid == 0) {
			char buf[8] = {};
			long n = read(sv[1], buf, c.request);
			_exit(n == c.want && !memcmp(buf, c.bytes, strlen(c.bytes)) ? 0 : 1);
		}
		UASSERT(pid > 0);
		long llen = (long)strlen(c.later);
		if (llen) {
			UEXPECT(yield_until([&] { return task_sleeps(pid); }));
			if (c.raised)
				UEXPECT_EQ(usetopt(sv[1], SO_RCVLOWAT, c.raised), 0);
			UEXPECT_EQ(write(sv[0], c.later, llen), llen);
		}
		// A reader that waits on past its target fails the case instead of hanging the run.
		int status = -1;
		if (!yield_until([&] { return wait4(pid, &status, 1 /* WNOHANG */, nullptr) == pid; })) {
			utest_fail(t, __FILE__, __LINE__, "%s: the reader waits on", c.name);
			kill(pid, 9 /* SIGKILL */);
			wait_status(pid);
		} else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			utest_fail(t, __FILE__, __LINE__, "%s: the reader's status %#x", c.name, status);
		}
		close(sv[0]);
		close(sv[1]);
	}
}

static void on_usr1(int) {}

// A stream reader asleep for data ends its wait on each thing that ends it, and goes on waiting
// after a signal whose handler restarts the call: the peer's close with nothing of the reader's
// left unread is end of file, with some unread a reset; a signal interrupts.
UTEST(stream_reader_wait_ends)
{
	UASSERT(mount_proc());
	enum End { CLOSE, CLOSE_UNREAD, SIGNAL, SIGNAL_RESTART };
	static const struct {
		const char *name;
		End end;
		long want;
	} cases[] = {
		{ "peer closes", CLOSE, 0 },
		{ "peer closes with the reader's data unread", CLOSE_UNREAD, -ECONNRESET },
		{ "signal", SIGNAL, -EINTR },
		{ "signal whose handler restarts", SIGNAL_RESTART, 1 },
	};
	for (const auto &c : cases) {
		static int sv[2];
		UASSERT(upair(SOCK_STREAM, sv) == 0);
		pid_t pid = fork();
		if (pid == 0) {
			close(sv[0]);
			if (rt_sigaction(SIGUSR1, on_usr1, c.end == SIGNAL_RESTART ? KSA_RESTART : 0))
				_exit(2);
			if (c.end == CLOSE_UNREAD && write(sv[1], "u", 1) != 1)
				_exit(3);
			char ch = 0;
			long n = read(sv[1], &ch, 1);
			_exit(n == c.want && (n != 1 || ch == 'r') ? 0 : 1);
		}
		UASSERT(pid > 0);
		close(sv[1]);
		UEXPECT(yield_until([&] { return task_sleeps(pid); }));
		long slept = status_number(pid, "voluntary_ctxt_switches:");
		if (c.end == CLOSE || c.end == CLOSE_UNREAD) {
			close(sv[0]);
		} else {
			UEXPECT_EQ(kill(pid, SIGUSR1), 0);
			if (c.end == SIGNAL_RESTART) {
				// Back asleep in the restarted read: only data ends it now.
				UEXPECT(yield_until([&] {
					return task_sleeps(pid) &&
					       status_number(pid, "voluntary_ctxt_switches:") > slept;
				}));
				UEXPECT_EQ(write(sv[0], "r", 1), 1);
			}
		}
		int status = wait_status(pid);
		if (status != 0)
			utest_fail(t, __FILE__, __LINE__, "%s: the reader's exit %d", c.name, status);
		if (c.end != CLOSE && c.end != CLOSE_UNREAD)
			close(sv[0]);
	}
}

// A writer that filled its send buffer sleeps until its peer takes data, and is woken by that:
// the buffers the reader frees give the room back.
UTEST(writer_woken_by_the_room_a_read_frees)
{
	UASSERT(mount_proc());
	static unsigned char out[1 << 20], in[1 << 20];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (unsigned char)(i * 13 + i / 509);
	static int sv[2];
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[1]);
		_exit(write(sv[0], out, sizeof(out)) == (long)sizeof(out) ? 0 : 1);
	}
	UASSERT(pid > 0);
	// Far more than a send buffer holds: the writer sleeps with most of it unsent.
	UEXPECT(yield_until([&] { return task_sleeps(pid); }));
	UEXPECT_EQ(drain_without_waiting(sv[1], in, sizeof(in)), (long)sizeof(in));
	UEXPECT(!memcmp(in, out, sizeof(in)));
	// A writer still asleep is let go by the end of its connection.
	close(sv[1]);
	UEXPECT_EQ(wait_status(pid), 0);
	close(sv[0]);
}

// A writer asleep for room on a socket whose reader sleeps there too, before or after it, is woken
// by the room its peer's reads free; the reader sleeps on until data comes.
UTEST(writer_beside_a_sleeping_reader_is_woken)
{
	UASSERT(mount_proc());
	static unsigned char out[1 << 20], in[1 << 20];
	for (int writer_first = 0; writer_first < 2; writer_first++) {
		static int sv[2];
		UASSERT(upair(SOCK_STREAM, sv) == 0);
		pid_t pids[2];
		for (int i = 0; i < 2; i++) {
			bool writer = (i == 0) == (writer_first != 0);
			pids[i] = fork();
			if (pids[i] == 0) {
				close(sv[0]);
				char c = 0;
				if (writer)
					_exit(write(sv[1], out, sizeof(out)) == (long)sizeof(out) ? 0 : 1);
				_exit(read(sv[1], &c, 1) == 1 && c == 'z' ? 0 : 1);
			}
			UASSERT(pids[i] > 0);
			UEXPECT(yield_until([&] { return task_sleeps(pids[i]); }));
		}
		pid_t reader = writer_first ? pids[1] : pids[0];
		UEXPECT_EQ(drain_without_waiting(sv[0], in, sizeof(in)), (long)sizeof(in));
		UEXPECT(task_sleeps(reader));
		UEXPECT_EQ(write(sv[0], "z", 1), 1);
		close(sv[0]);
		close(sv[1]);
		UEXPECT_EQ(wait_status(pids[0]), 0);
		UEXPECT_EQ(wait_status(pids[1]), 0);
	}
}

// A socket closed with data still queued at its peer lives on while its peer does, and then
// while its data does: the peer's close drops its link first and frees the queued buffers after,
// and the last of them, whose charge is all that holds the socket, frees it.
UTEST(closed_sender_lives_until_its_data_goes)
{
	UASSERT(mount_proc());
	long base = unix_socks_alive();
	UASSERT(base >= 0);
	int sv[2];
	char buf[8] = {};
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	UEXPECT_EQ(unix_socks_alive(), base + 2);
	UEXPECT_EQ(write(sv[0], "first", 5), 5);
	UEXPECT_EQ(write(sv[0], "second", 6), 6);
	close(sv[0]);
	UEXPECT_EQ(unix_socks_alive(), base + 2);
	UEXPECT_EQ(read(sv[1], buf, 5), 5);
	UEXPECT(!memcmp(buf, "first", 5));
	UEXPECT_EQ(unix_socks_alive(), base + 2);
	close(sv[1]);
	UEXPECT_EQ(unix_socks_alive(), base);
}

// A stream copy that faults takes nothing: a write from a bad buffer queues nothing, a read into
// one leaves the bytes for the next read, and a read whose second piece is bad fails whole.
UTEST(stream_copies_that_fault)
{
	// A user page that is not mapped: the fault comes from the copy itself, after every check.
	char *gone = (char *)mmap_shared_anon(4096);
	UASSERT((unsigned long)gone < -4096UL);
	UASSERT(munmap((long)gone, 4096) == 0);
	int sv[2];
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	char buf[8] = {};
	iovec split[2] = { { buf, 2 }, { gone, 6 } };
	msghdr m{};
	m.iov = split;
	m.iovlen = 2;
	UEXPECT_EQ(write(sv[0], gone, 4), -EFAULT);
	UEXPECT_EQ(recv_msg(sv[1], buf, sizeof(buf), MSG_DONTWAIT).n, -EAGAIN);
	UEXPECT_EQ(write(sv[0], "abcd", 4), 4);
	UEXPECT_EQ(read(sv[1], gone, 4), -EFAULT);
	UEXPECT_EQ(sockcall(SYS_RECVMSG, sv[1], (long)&m, 0), -EFAULT);
	UEXPECT_EQ(read(sv[1], buf, sizeof(buf)), 4);
	UEXPECT(!memcmp(buf, "abcd", 4));
	close(sv[0]);
	close(sv[1]);
}

// read(2) and write(2) of up to a buffer's linear part copy each stream buffer to and from its own
// place in the one user buffer: a write that the send buffer cuts into two buffers, a read that
// gathers several and reads in pieces of buffers with fragments keep every byte in order; a
// fault in the user's buffer ends the call after the buffers before it, which are counted, and
// the faulting buffer's bytes stay unsent, or queued for the next read.
UTEST(plain_copies_span_several_buffers)
{
	constexpr int SO_SNDBUF = 7;
	static unsigned char out[40000], in[40000];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (unsigned char)(i * 13 + i / 241);

	static int sv[2];
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	UASSERT(usetopt(sv[0], SO_SNDBUF, 3000) == 0);
	int sndbuf = 0, len = sizeof(sndbuf);
	UASSERT(ugetopt(sv[0], SO_SNDBUF, &sndbuf, &len) == 0);
	long chunk = sndbuf / 2 - 64; // a stream buffer's most
	UASSERT(chunk > 1000 && chunk < 3500);
	UEXPECT_EQ(child_writes_parent_reads(sv, out, in, 3900), 3900L);
	UEXPECT(!memcmp(in, out, 3900));

	// Ten pages, the last one unmapped.
	unsigned char *area = (unsigned char *)mmap_shared_anon(40960);
	UASSERT((unsigned long)area < -40960UL);
	UASSERT(munmap((long)(area + 36864), 4096) == 0);
	unsigned char *hole = area + 36864;
	// Three writes, one read that takes them all.
	UEXPECT_EQ(write(sv[0], out, 100), 100);
	UEXPECT_EQ(write(sv[0], out + 100, 200), 200);
	UEXPECT_EQ(write(sv[0], out + 300, 300), 300);
	memset(in, 0, sizeof(in));
	UEXPECT_EQ(read(sv[1], in, 1000), 600);
	UEXPECT(!memcmp(in, out, 600));
	// Two buffers and a read whose second part lies in the hole.
	UEXPECT_EQ(write(sv[0], out, 1500), 1500);
	UEXPECT_EQ(write(sv[0], out + 1500, 1500), 1500);
	UEXPECT_EQ(read(sv[1], hole - 1500, 3000), 1500);
	UEXPECT(!memcmp(hole - 1500, out, 1500));
	UEXPECT_EQ(recv_msg(sv[1], in, sizeof(in), MSG_DONTWAIT).n, 1500);
	UEXPECT(!memcmp(in, out + 1500, 1500));
	// A write of 3500 bytes whose second buffer runs into the hole: the first is sent.
	memcpy(hole - 3000, out, 3000);
	UEXPECT_EQ(write(sv[0], hole - 3000, 3500), chunk);
	UEXPECT_EQ(recv_msg(sv[1], in, sizeof(in), MSG_DONTWAIT).n, chunk);
	UEXPECT(!memcmp(in, out, chunk));
	UEXPECT_EQ(recv_msg(sv[1], in, sizeof(in), MSG_DONTWAIT).n, -EAGAIN);
	close(sv[0]);
	close(sv[1]);

	// Buffers with fragments, read 1000 bytes at a time.
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	UEXPECT_EQ(write(sv[0], out, sizeof(out)), (long)sizeof(out));
	memset(in, 0, sizeof(in));
	long got = 0;
	while (got < (long)sizeof(in)) {
		long n = read(sv[1], in + got, 1000);
		if (n <= 0)
			break;
		got += n;
	}
	UEXPECT_EQ(got, (long)sizeof(in));
	UEXPECT(!memcmp(in, out, sizeof(in)));
	close(sv[0]);
	close(sv[1]);
	munmap((long)area, 36864);
}

UTEST(shutdown_and_broken_pipe)
{
	int sv[2];
	UASSERT(upair(SOCK_SEQPACKET, sv) == 0);
	UEXPECT_EQ(ushutdown(sv[0], 1), 0);
	// The peer's read side is closed: a non-blocking read is end of file, not "try again".
	char buf[4];
	UEXPECT_EQ(recv_msg(sv[1], buf, sizeof(buf), MSG_DONTWAIT).n, 0);
	UEXPECT_EQ(ushutdown(sv[0], 3), -EINVAL);
	close(sv[0]);
	close(sv[1]);

	// Writing to a stream whose reader is gone: SIGPIPE, unless suppressed.
	static int fds[2];
	UASSERT(upair(SOCK_STREAM, fds) == 0);
	close(fds[1]);
	UEXPECT_EQ(send_fds(fds[0], "x", 1, nullptr, 0, MSG_NOSIGNAL), -EPIPE);
	UEXPECT_EQ(in_child([] { return (int)-write(fds[0], "x", 1); }), 100 + SIGPIPE);
	close(fds[0]);

	int c = usocket(SOCK_STREAM);
	UEXPECT_EQ(write(c, "x", 1), -ENOTCONN);
	close(c);
}

UTEST(peek_offset)
{
	int sv[2];
	UASSERT(upair(SOCK_DGRAM, sv) == 0);
	UASSERT(usetopt(sv[1], SO_PEEK_OFF, 10) == 0);
	UEXPECT_EQ(write(sv[0], "abcd", 4), 4);
	UEXPECT_EQ(write(sv[0], "efghijkl", 8), 8);
	char buf[16] = {};
	// The offset reaches past the first datagram into the second.
	received r = recv_msg(sv[1], buf, sizeof(buf), MSG_PEEK);
	UEXPECT_EQ(r.n, 2);
	UEXPECT(!memcmp(buf, "kl", 2));
	int off = 0, len = sizeof(off);
	UEXPECT_EQ(ugetopt(sv[1], SO_PEEK_OFF, &off, &len), 0);
	UEXPECT_EQ(off, 12);
	r = recv_msg(sv[1], buf, sizeof(buf));
	UEXPECT_EQ(r.n, 4);
	UEXPECT(!memcmp(buf, "abcd", 4));
	UEXPECT_EQ(ugetopt(sv[1], SO_PEEK_OFF, &off, &len), 0);
	UEXPECT_EQ(off, 8);
	close(sv[0]);
	close(sv[1]);
}

UTEST(passed_descriptors)
{
	int sv[2], p[2];
	UASSERT(upair(SOCK_DGRAM, sv) == 0);
	UASSERT(sys(NR_pipe, p) == 0);
	UEXPECT_EQ(write(p[1], "through", 7), 7);
	UEXPECT_EQ(send_fds(sv[0], "m", 1, &p[0], 1), 1);
	close(p[0]);

	// A peek installs a duplicate; the read that takes the message installs one again.
	char c;
	received peeked = recv_msg(sv[1], &c, 1, MSG_PEEK);
	UEXPECT_EQ(peeked.n, 1);
	UEXPECT_EQ(peeked.nfds, 1);
	received taken = recv_msg(sv[1], &c, 1);
	UEXPECT_EQ(taken.n, 1);
	UASSERT(taken.nfds == 1);
	UEXPECT(taken.fds[0] != peeked.fds[0]);
	char buf[8] = {};
	UEXPECT_EQ(read(taken.fds[0], buf, sizeof(buf)), 7);
	UEXPECT(!memcmp(buf, "through", 7));
	close(peeked.fds[0]);
	close(taken.fds[0]);
	close(p[1]);

	// More than the per-message limit is refused.
	static int many[254];
	for (int &f : many)
		f = sv[0];
	UEXPECT_EQ(send_fds(sv[0], "m", 1, many, 254), -EINVAL);
	UEXPECT_EQ(send_fds(sv[0], "m", 1, many, 253), 1);
	received r = recv_msg(sv[1], &c, 1);
	UEXPECT_EQ(r.n, 1);
	for (int i = 0; i < r.nfds; i++)
		close(r.fds[i]);
	close(sv[0]);
	close(sv[1]);
}

// A read(2) has no room for control data: a stream buffer's passed descriptor is not installed
// but released with the buffer, and a reader that asks for credentials still gets the bytes.
UTEST(stream_read_drops_control_data)
{
	static int sv[2], p[2];
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	UASSERT(usetopt(sv[1], SO_PASSCRED, 1) == 0);
	UASSERT(sys(NR_pipe, p) == 0);
	UEXPECT_EQ(send_fds(sv[0], "m", 1, &p[0], 1), 1);
	int freed = p[0];
	close(p[0]);
	char c = 0;
	UEXPECT_EQ(read(sv[1], &c, 1), 1);
	UEXPECT_EQ(c, 'm');
	// Nothing took the lowest free descriptor, and the pipe has lost its only reader.
	int q[2];
	UASSERT(sys(NR_pipe, q) == 0);
	UEXPECT_EQ(q[0], freed);
	UEXPECT_EQ(in_child([] { return (int)-write(p[1], "x", 1); }), 100 + SIGPIPE);
	close(q[0]);
	close(q[1]);
	close(p[1]);
	close(sv[0]);
	close(sv[1]);
}

UTEST(passing_sockets_nests_four_deep)
{
	// A chain: each socket travels queued on the next, so the one sent at step d has d levels
	// of sockets nested below it. Up to four levels travel; the fifth is refused.
	int pairs[7][2];
	for (auto &p : pairs)
		UASSERT(upair(SOCK_DGRAM, p) == 0);
	long results[6];
	for (int d = 0; d < 6; d++)
		results[d] = send_fds(pairs[d + 1][0], "n", 1, &pairs[d][1], 1);
	for (int d = 0; d < 5; d++)
		UEXPECT_EQ(results[d], 1);
	UEXPECT_EQ(results[5], -ETOOMANYREFS);
	for (auto &p : pairs) {
		close(p[0]);
		close(p[1]);
	}
}

UTEST(credentials_with_the_data)
{
	int sv[2];
	UASSERT(upair(SOCK_DGRAM, sv) == 0);
	UASSERT(usetopt(sv[1], SO_PASSCRED, 1) == 0);
	UEXPECT_EQ(write(sv[0], "c", 1), 1);
	char c;
	received r = recv_msg(sv[1], &c, 1);
	UEXPECT_EQ(r.n, 1);
	UEXPECT(r.has_cred);
	UEXPECT_EQ(r.cred.pid, getpid());
	UEXPECT_EQ(r.cred.uid, (unsigned)sys(__NR_getuid32));
	close(sv[0]);
	close(sv[1]);
}

// A stream reader that asks for credentials gets each writer's bytes apart, with that writer's
// process id; one that does not ask gets them joined and no credentials.
UTEST(stream_credentials_split_writers)
{
	for (int passcred = 0; passcred < 2; passcred++) {
		static int sv[2];
		UASSERT(upair(SOCK_STREAM, sv) == 0);
		if (passcred)
			UASSERT(usetopt(sv[1], SO_PASSCRED, 1) == 0);
		UEXPECT_EQ(write(sv[0], "aa", 2), 2);
		pid_t pid = fork();
		if (pid == 0)
			_exit(write(sv[0], "bb", 2) == 2 ? 0 : 1);
		UASSERT(pid > 0);
		UEXPECT_EQ(wait_status(pid), 0);
		char buf[8] = {};
		received r = recv_msg(sv[1], buf, sizeof(buf));
		UEXPECT_EQ(r.has_cred, passcred == 1);
		if (passcred) {
			UEXPECT_EQ(r.n, 2);
			UEXPECT_EQ(r.cred.pid, getpid());
			UEXPECT(!memcmp(buf, "aa", 2));
			r = recv_msg(sv[1], buf, sizeof(buf));
			UEXPECT_EQ(r.n, 2);
			UEXPECT(r.has_cred);
			UEXPECT_EQ(r.cred.pid, pid);
			UEXPECT(!memcmp(buf, "bb", 2));
		} else {
			UEXPECT_EQ(r.n, 4);
			UEXPECT(!memcmp(buf, "aabb", 4));
		}
		close(sv[0]);
		close(sv[1]);
	}
}

// Small stream writes, each read before the next, go out in the buffer the last read gave back:
// each still carries its own writer's credentials, every size arrives whole and in order, and a
// read data's charge leaves the writer's queue (TIOCOUTQ) empty. Big writes reuse blocks alike.
UTEST(stream_buffers_read_and_written_again)
{
	constexpr unsigned long TIOCOUTQ = 0x5411;
	static int sv[2];
	static char out[2000], in[2000];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (char)(i * 13 + 1);
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	UASSERT(usetopt(sv[1], SO_PASSCRED, 1) == 0);
	// Sizes below, at and above what one small buffer holds, a writer of its own for some.
	static const struct {
		int len;
		bool child;
	} steps[] = { { 1, false }, { 2, true }, { 700, false }, { 3, true },
		      { 1500, false }, { 1, false }, { 800, true }, { 5, false } };
	for (int round = 0; round < 3; round++) {
		for (const auto &st : steps) {
			pid_t writer = getpid();
			if (st.child) {
				writer = fork();
				if (writer == 0)
					_exit(write(sv[0], out, st.len) == st.len ? 0 : 1);
				UASSERT(writer > 0);
				UEXPECT_EQ(wait_status(writer), 0);
			} else {
				UEXPECT_EQ(write(sv[0], out, st.len), st.len);
			}
			int queued = -1;
			UEXPECT_EQ(sys(__NR_ioctl, sv[0], TIOCOUTQ, &queued), 0);
			UEXPECT(queued > 0);
			memset(in, 0, sizeof(in));
			received r = recv_msg(sv[1], in, sizeof(in));
			UEXPECT_EQ(r.n, st.len);
			UEXPECT(!memcmp(in, out, st.len));
			UEXPECT(r.has_cred);
			UEXPECT_EQ(r.cred.pid, writer);
			UEXPECT_EQ(sys(__NR_ioctl, sv[0], TIOCOUTQ, &queued), 0);
			UEXPECT_EQ(queued, 0);
		}
	}
	// Whole-block writes, two written before either is read, each with its own bytes: a block
	// that came back from a read serves a later write without the bytes still queued changing.
	static char big[2][65536], got[65536];
	for (int round = 0; round < 4; round++) {
		for (int b = 0; b < 2; b++) {
			for (unsigned i = 0; i < sizeof(big[b]); i++)
				big[b][i] = (char)(i * 7 + round * 31 + b * 101 + i / 4093);
			UEXPECT_EQ(write(sv[0], big[b], sizeof(big[b])), (long)sizeof(big[b]));
		}
		for (int b = 0; b < 2; b++) {
			long n = 0;
			while (n < (long)sizeof(got)) {
				long r = read(sv[1], got + n, sizeof(got) - n);
				if (r <= 0)
					break;
				n += r;
			}
			UEXPECT_EQ(n, (long)sizeof(got));
			UEXPECT(!memcmp(got, big[b], sizeof(got)));
		}
		int queued = -1;
		UEXPECT_EQ(sys(__NR_ioctl, sv[0], TIOCOUTQ, &queued), 0);
		UEXPECT_EQ(queued, 0);
	}
	close(sv[0]);
	close(sv[1]);
}

// Three writers on one socket and a reader at once, on as many CPUs as there are: each writer's
// small records arrive whole and in its order, none twice, while buffers go back and forth.
UTEST(stream_spares_under_concurrent_writers)
{
	constexpr int WRITERS = 3, RECORDS = 3000;
	static int sv[2];
	UASSERT(upair(SOCK_STREAM, sv) == 0);
	pid_t pids[WRITERS];
	for (int w = 0; w < WRITERS; w++) {
		pids[w] = fork();
		if (pids[w] == 0) {
			for (unsigned i = 0; i < RECORDS; i++) {
				unsigned rec[2] = { (unsigned)w, i };
				if (write(sv[0], rec, sizeof(rec)) != (long)sizeof(rec))
					_exit(1);
			}
			_exit(0);
		}
		UASSERT(pids[w] > 0);
	}
	close(sv[0]);
	static unsigned char buf[8192];
	unsigned next[WRITERS] = {};
	long have = 0, records = 0;
	bool in_order = true;
	for (;;) {
		long n = read(sv[1], buf + have, sizeof(buf) - have);
		if (n <= 0)
			break;
		have += n;
		long whole = have / 8 * 8;
		for (long off = 0; off < whole; off += 8) {
			unsigned rec[2];
			memcpy(rec, buf + off, sizeof(rec));
			if (rec[0] >= WRITERS || rec[1] != next[rec[0]]) {
				in_order = false;
			} else {
				next[rec[0]]++;
			}
			records++;
		}
		memmove(buf, buf + whole, have - whole);
		have -= whole;
	}
	for (int w = 0; w < WRITERS; w++) {
		UEXPECT_EQ(wait_status(pids[w]), 0);
		UEXPECT_EQ(next[w], (unsigned)RECORDS);
	}
	UEXPECT(in_order);
	UEXPECT_EQ(records, (long)WRITERS * RECORDS);
	UEXPECT_EQ(have, 0);
	close(sv[1]);
}

UTEST(proc_net_unix_names)
{
	UASSERT(mount_proc());
	need_tmp();
	int len, plen;
	sockaddr_un a = addr_abstract("proc\0name", 9, &len);
	sockaddr_un p = addr_path("/tmp/unix-proc", &plen);
	int s = usocket(SOCK_STREAM), d = usocket(SOCK_DGRAM);
	sys(NR_unlink, "/tmp/unix-proc");
	UASSERT(ubind(s, &a, len) == 0);
	UASSERT(ulisten(s, 5) == 0);
	UASSERT(ubind(d, &p, plen) == 0);

	static char buf[65536];
	long n = read_file("/proc/net/unix", buf, sizeof(buf));
	UASSERT(n > 0);
	UEXPECT(!memcmp(buf, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56));
	// Listener: flags 00010000, type 0001, state 01; the name's NUL prints as it is.
	static const char abstract_tail[] = " 00000000 00010000 0001 01";
	static const char abstract_name[] = " @proc\0name\n";
	bool found_abstract = false, found_path = false;
	for (long i = 0; i < n; i++) {
		if (!memcmp(buf + i, abstract_name, sizeof(abstract_name) - 1)) {
			found_abstract = true;
			// The fixed columns of the line it ends.
			long start = i;
			while (start > 0 && buf[start - 1] != '\n')
				start--;
			UEXPECT(!memcmp(strstr(buf + start, ": ") + 10, abstract_tail,
					sizeof(abstract_tail) - 1));
		}
		if (!memcmp(buf + i, " /tmp/unix-proc\n", 16))
			found_path = true;
	}
	UEXPECT(found_abstract);
	UEXPECT(found_path);
	close(s);
	close(d);
	sys(NR_unlink, "/tmp/unix-proc");
}

UTEST(collector_frees_cycles)
{
	UASSERT(mount_proc());
	int before = proc_unix_lines();
	UASSERT(before > 0);

	// Each pair's socket is sent over the other pair, or over itself, then every descriptor is
	// closed: nothing but the queues holds them.
	for (int round = 0; round < 100; round++) {
		int a[2], b[2];
		UASSERT(upair(SOCK_STREAM, a) == 0);
		UASSERT(upair(SOCK_DGRAM, b) == 0);
		UEXPECT_EQ(send_fds(a[0], "x", 1, &b[0], 1), 1);
		UEXPECT_EQ(send_fds(b[1], "y", 1, &a[1], 1), 1);
		UEXPECT_EQ(send_fds(a[1], "z", 1, &a[1], 1), 1);
		close(a[0]);
		close(a[1]);
		close(b[0]);
		close(b[1]);
	}
	// The release of one more socket runs a collection.
	close(usocket(SOCK_DGRAM));
	UEXPECT_EQ(proc_unix_lines(), before);

	// A socket held in flight whose descriptor is still open survives, and so does what is
	// queued on it.
	int keep[2], carrier[2];
	UASSERT(upair(SOCK_DGRAM, keep) == 0);
	UASSERT(upair(SOCK_DGRAM, carrier) == 0);
	UEXPECT_EQ(write(keep[0], "kept", 4), 4);
	UEXPECT_EQ(send_fds(carrier[0], "c", 1, &keep[1], 1), 1);
	UEXPECT_EQ(send_fds(keep[0], "k", 1, &carrier[1], 1), 1);
	close(carrier[0]);
	close(carrier[1]);
	close(keep[0]);
	close(usocket(SOCK_DGRAM));
	char buf[8] = {};
	UEXPECT_EQ(read(keep[1], buf, sizeof(buf)), 4);
	UEXPECT(!memcmp(buf, "kept", 4));
	close(keep[1]);
	close(usocket(SOCK_DGRAM));
	UEXPECT_EQ(proc_unix_lines(), before);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
