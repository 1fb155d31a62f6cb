// The socket calls from a program: argument errors of every call (families, types, flags,
// descriptors, lengths), bad user addresses before and after the descriptor is found (on Unix
// and netlink sockets), the socketcall multiplexer, the numbers past the table that other systems
// give the socket calls answering ENOSYS, the net.core tunables and their limits, and a new
// network namespace with its own /proc/net and net sysctls.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum {
	NR_socketcall = 102,
	NR_unshare = 310,
	NR_recvmmsg = 337,
	NR_sendmmsg = 345,
};
// The calls of the socketcall multiplexer: the socket calls have no numbers of their own.
enum {
	SYS_SOCKET = 1,
	SYS_BIND = 2,
	SYS_CONNECT = 3,
	SYS_LISTEN = 4,
	SYS_ACCEPT = 5,
	SYS_GETSOCKNAME = 6,
	SYS_GETPEERNAME = 7,
	SYS_SOCKETPAIR = 8,
	SYS_SEND = 9,
	SYS_RECV = 10,
	SYS_SENDTO = 11,
	SYS_RECVFROM = 12,
	SYS_SHUTDOWN = 13,
	SYS_SETSOCKOPT = 14,
	SYS_GETSOCKOPT = 15,
	SYS_SENDMSG = 16,
	SYS_RECVMSG = 17,
	SYS_ACCEPT4 = 18,
};
constexpr int AF_UNSPEC = 0, AF_UNIX = 1, AF_NETLINK = 16, AF_MAX = 41, AF_VSOCK = 40;
constexpr int SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_PACKET = 10;
constexpr int SOCK_NONBLOCK = 04000, SOCK_CLOEXEC = 02000000;
constexpr int SOL_SOCKET = 1, SO_TYPE = 3, SO_RCVBUF = 8;
constexpr int SOL_NETLINK = 270, NETLINK_ADD_MEMBERSHIP = 1, NETLINK_PKTINFO = 3;
constexpr int NETLINK_ROUTE = 0;
constexpr unsigned long CLONE_NEWNET = 0x40000000;
constexpr long EAGAIN = 11, EBADF = 9, EFAULT = 14, EINVAL = 22, ENOSYS = 38, ENOTSOCK = 88,
	       EAFNOSUPPORT = 97;

// A user address the kernel must refuse: the kernel's own half.
void *const KADDR = (void *)0xc1000000;

struct sockaddr_un {
	unsigned short sun_family;
	char sun_path[108];
};
struct sockaddr_nl {
	unsigned short nl_family, nl_pad;
	unsigned int nl_pid, nl_groups;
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
struct nlmsghdr {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
constexpr unsigned short NLMSG_NOOP = 1, NLM_F_REQUEST = 1, NLM_F_ACK = 4;
} // namespace
// ---- end of the system-call block ----

static long socketcall(int call, const unsigned long *args)
{
	return sys(NR_socketcall, call, args);
}

// One socket call through the multiplexer, its arguments as the call's own number would take them.
template <typename... A> static long sock(int call, A... args)
{
	static_assert(sizeof...(A) <= 6, "a socket call takes six arguments at most");
	const unsigned long v[6] = { (unsigned long)args... };
	return socketcall(call, v);
}

// Families outside the table, families nobody registered, types outside the table and flags the
// type may not carry: each refused before any socket exists.
UTEST(socket_and_socketpair_argument_errors)
{
	int sv[2] = { -1, -1 };

	UEXPECT_TABLE(t, { "family -1", sock(SYS_SOCKET, -1, SOCK_DGRAM, 0), -EAFNOSUPPORT },
		      { "family 41", sock(SYS_SOCKET, AF_MAX, SOCK_DGRAM, 0), -EAFNOSUPPORT },
		      { "family 1000", sock(SYS_SOCKET, 1000, SOCK_STREAM, 0), -EAFNOSUPPORT },
		      { "unregistered family", sock(SYS_SOCKET, AF_VSOCK, SOCK_STREAM, 0),
			-EAFNOSUPPORT },
		      { "unspecified family", sock(SYS_SOCKET, AF_UNSPEC, SOCK_STREAM, 0),
			-EAFNOSUPPORT },
		      { "type 11", sock(SYS_SOCKET, AF_VSOCK, 11, 0), -EINVAL },
		      { "unknown type flag", sock(SYS_SOCKET, AF_VSOCK, SOCK_DGRAM | 0x100, 0),
			-EINVAL },
		      { "flags with a bad family",
			sock(SYS_SOCKET, AF_MAX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0),
			-EAFNOSUPPORT },
		      { "pair, family 41", sock(SYS_SOCKETPAIR, AF_MAX, SOCK_STREAM, 0, sv),
			-EAFNOSUPPORT },
		      { "pair, unregistered family",
			sock(SYS_SOCKETPAIR, AF_VSOCK, SOCK_DGRAM, 0, sv), -EAFNOSUPPORT },
		      { "pair, unknown type flag",
			sock(SYS_SOCKETPAIR, AF_VSOCK, SOCK_DGRAM | 0x20, 0, sv), -EINVAL },
		      { "pair, type 12", sock(SYS_SOCKETPAIR, AF_VSOCK, 12, 0, sv), -EINVAL });
	// Nothing was written to the vector.
	UEXPECT_EQ(sv[0], -1);
	UEXPECT_EQ(sv[1], -1);
}

// Every call on a descriptor: one past the table, a closed one inside it, a path-only one (no
// file to operate on: EBADF, not ENOTSOCK) and one that is not a socket.
UTEST(descriptor_errors_of_every_call)
{
	constexpr int O_PATH = 010000000;
	int p[2];
	char buf[16];
	int len = sizeof(buf);
	unsigned long zero_msg[7] = {};

	UASSERT(sys(__NR_pipe, p) == 0);
	const int closed = (int)sys(__NR_dup, p[0]);
	UASSERT(closed >= 0);
	close(closed);
	const int path_only = (int)open_("/", O_PATH);
	UASSERT(path_only >= 0);
	const int fds[] = { 1000, closed, path_only, p[0] };

	for (int fd : fds) {
		long want = fd == p[0] ? -ENOTSOCK : -EBADF;

		UEXPECT_TABLE(t, { "bind", sock(SYS_BIND, fd, buf, 0), want },
			      { "connect", sock(SYS_CONNECT, fd, buf, 0), want },
			      { "listen", sock(SYS_LISTEN, fd, 5), want },
			      { "accept4", sock(SYS_ACCEPT4, fd, nullptr, nullptr, 0), want },
			      { "getsockname", sock(SYS_GETSOCKNAME, fd, buf, &len), want },
			      { "getpeername", sock(SYS_GETPEERNAME, fd, buf, &len), want },
			      { "send", sock(SYS_SEND, fd, buf, 1, 0), want },
			      { "recv", sock(SYS_RECV, fd, buf, 1, 0), want },
			      { "sendto", sock(SYS_SENDTO, fd, buf, 1, 0, nullptr, 0), want },
			      { "recvfrom", sock(SYS_RECVFROM, fd, buf, 1, 0, nullptr, nullptr), want },
			      { "setsockopt", sock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_TYPE, buf, 4),
				want },
			      { "getsockopt", sock(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_TYPE, buf, &len),
				want },
			      { "shutdown", sock(SYS_SHUTDOWN, fd, 0), want },
			      { "sendmsg", sock(SYS_SENDMSG, fd, zero_msg, 0), want },
			      { "recvmsg", sock(SYS_RECVMSG, fd, zero_msg, 0), want },
			      { "sendmmsg", sys(NR_sendmmsg, fd, zero_msg, 1, 0), want },
			      { "recvmmsg", sys(NR_recvmmsg, fd, zero_msg, 1, 0, nullptr), want });
	}
	close(path_only);
	close(p[0]);
	close(p[1]);
}

// Checks that come before the descriptor is even looked up.
UTEST(checks_before_the_lookup)
{
	struct ktimespec bad_ns = { 0, 1000000000 }, negative = { -1, 0 };

	UEXPECT_TABLE(
		t, { "setsockopt, negative length", sock(SYS_SETSOCKOPT, 1000, SOL_SOCKET, 1, KADDR, -1),
		     -EINVAL },
		{ "accept4, unknown flag", sock(SYS_ACCEPT4, 1000, nullptr, nullptr, 1), -EINVAL },
		{ "sendto, kernel buffer", sock(SYS_SENDTO, 1000, KADDR, 16, 0, nullptr, 0), -EFAULT },
		{ "recvfrom, kernel buffer", sock(SYS_RECVFROM, 1000, KADDR, 16, 0, nullptr, nullptr),
		  -EFAULT },
		{ "recvmmsg, kernel timeout", sys(NR_recvmmsg, 1000, nullptr, 1, 0, KADDR), -EFAULT },
		{ "recvmmsg, a second of nanoseconds", sys(NR_recvmmsg, 1000, nullptr, 1, 0, &bad_ns),
		  -EINVAL },
		{ "recvmmsg, negative timeout", sys(NR_recvmmsg, 1000, nullptr, 1, 0, &negative),
		  -EINVAL });
}

// An abstract Unix name: the leading zero keeps it out of the file system.
static sockaddr_un abstract_name(const char *name)
{
	sockaddr_un a = {};

	a.sun_family = AF_UNIX;
	strcpy(a.sun_path + 1, name);
	return a;
}

static int abstract_len(const char *name) { return (int)(2 + 1 + strlen(name)); }

// The lowest free descriptor: a call that fails must leave it where it was.
static int next_fd(void)
{
	int fd = (int)sys(__NR_dup, 0);

	close(fd);
	return fd;
}

// Bad user addresses that only the call's own work reaches, with a real Unix socket behind the
// descriptor: each pointer of each call in the kernel's half, one row each. The receiving rows
// find a message from a named sender waiting, so there is an address to copy out.
UTEST(unix_bad_addresses_after_the_lookup)
{
	const sockaddr_un lname = abstract_name("efault-listen"), rname = abstract_name("efault-recv"),
			  sname = abstract_name("efault-send");
	const int llen = abstract_len("efault-listen"), rlen = abstract_len("efault-recv"),
		  slen = abstract_len("efault-send");
	const int nb = SOCK_NONBLOCK;
	sockaddr_un addr;
	int len = sizeof(addr), val = 0;
	char buf[16] = "x";
	iovec good_iov = { buf, sizeof(buf) }, kernel_seg = { KADDR, 16 };
	int fresh = (int)sock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	int lst = (int)sock(SYS_SOCKET, AF_UNIX, SOCK_STREAM | nb, 0);
	int c1 = (int)sock(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 0);
	int c2 = (int)sock(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 0);
	int rcv = (int)sock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM | nb, 0);
	int snd = (int)sock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);

	UASSERT(fresh >= 0 && lst >= 0 && c1 >= 0 && c2 >= 0 && rcv >= 0 && snd >= 0);
	UASSERT(sock(SYS_BIND, lst, &lname, llen) == 0);
	UASSERT(sock(SYS_LISTEN, lst, 4) == 0);
	UASSERT(sock(SYS_CONNECT, c1, &lname, llen) == 0);
	UASSERT(sock(SYS_CONNECT, c2, &lname, llen) == 0);
	UASSERT(sock(SYS_BIND, rcv, &rname, rlen) == 0);
	UASSERT(sock(SYS_BIND, snd, &sname, slen) == 0);
	for (int i = 0; i < 4; i++)
		UASSERT(sock(SYS_SENDTO, snd, "dgram", 5, 0, &rname, rlen) == 5);

	msghdr hdr_kernel_vec = { nullptr, 0, (iovec *)KADDR, 1, nullptr, 0, 0 };
	msghdr hdr_kernel_seg = { nullptr, 0, &kernel_seg, 1, nullptr, 0, 0 };
	msghdr send_kernel_name = { KADDR, rlen, &good_iov, 1, nullptr, 0, 0 };
	msghdr send_kernel_ctl = { (void *)&rname, rlen, &good_iov, 1, KADDR, 16, 0 };
	msghdr recv_kernel_name = { KADDR, (int)sizeof(addr), &good_iov, 1, nullptr, 0, 0 };
	// One header for sendmmsg/recvmmsg: the header proper then the 4-byte length.
	struct {
		msghdr hdr;
		unsigned int len;
	} mm_kernel_seg = { { nullptr, 0, &kernel_seg, 1, nullptr, 0, 0 }, 0 };

	UEXPECT_TABLE(
		t, { "bind, address", sock(SYS_BIND, fresh, KADDR, rlen), -EFAULT },
		{ "connect, address", sock(SYS_CONNECT, fresh, KADDR, llen), -EFAULT },
		{ "accept4, address", sock(SYS_ACCEPT4, lst, KADDR, &len, 0), -EFAULT },
		{ "accept4, length", sock(SYS_ACCEPT4, lst, &addr, KADDR, 0), -EFAULT },
		{ "getsockname, address", sock(SYS_GETSOCKNAME, rcv, KADDR, &len), -EFAULT },
		{ "getsockname, length", sock(SYS_GETSOCKNAME, rcv, &addr, KADDR), -EFAULT },
		{ "getpeername, address", sock(SYS_GETPEERNAME, c1, KADDR, &len), -EFAULT },
		{ "getpeername, length", sock(SYS_GETPEERNAME, c1, &addr, KADDR), -EFAULT },
		{ "sendto, buffer", sock(SYS_SENDTO, snd, KADDR, 16, 0, &rname, rlen), -EFAULT },
		{ "sendto, destination", sock(SYS_SENDTO, snd, buf, 1, 0, KADDR, rlen), -EFAULT },
		{ "recvfrom, buffer", sock(SYS_RECVFROM, rcv, KADDR, 16, 0, nullptr, nullptr), -EFAULT },
		{ "recvfrom, source", sock(SYS_RECVFROM, rcv, buf, sizeof(buf), 0, KADDR, &len), -EFAULT },
		{ "recvfrom, source length", sock(SYS_RECVFROM, rcv, buf, sizeof(buf), 0, &addr, KADDR),
		  -EFAULT },
		{ "sendmsg, header", sock(SYS_SENDMSG, snd, KADDR, 0), -EFAULT },
		{ "sendmsg, vector", sock(SYS_SENDMSG, snd, &hdr_kernel_vec, 0), -EFAULT },
		{ "sendmsg, segment", sock(SYS_SENDMSG, snd, &hdr_kernel_seg, 0), -EFAULT },
		{ "sendmsg, name", sock(SYS_SENDMSG, snd, &send_kernel_name, 0), -EFAULT },
		{ "sendmsg, control", sock(SYS_SENDMSG, snd, &send_kernel_ctl, 0), -EFAULT },
		{ "sendmmsg, vector", sys(NR_sendmmsg, snd, KADDR, 1, 0), -EFAULT },
		{ "sendmmsg, segment", sys(NR_sendmmsg, snd, &mm_kernel_seg, 1, 0), -EFAULT },
		{ "recvmsg, header", sock(SYS_RECVMSG, rcv, KADDR, 0), -EFAULT },
		{ "recvmsg, vector", sock(SYS_RECVMSG, rcv, &hdr_kernel_vec, 0), -EFAULT },
		{ "recvmsg, segment", sock(SYS_RECVMSG, rcv, &hdr_kernel_seg, 0), -EFAULT },
		{ "recvmsg, name", sock(SYS_RECVMSG, rcv, &recv_kernel_name, 0), -EFAULT },
		{ "recvmmsg, vector", sys(NR_recvmmsg, rcv, KADDR, 1, 0, nullptr), -EFAULT },
		{ "setsockopt, value", sock(SYS_SETSOCKOPT, rcv, SOL_SOCKET, SO_RCVBUF, KADDR, 4),
		  -EFAULT },
		{ "getsockopt, value", sock(SYS_GETSOCKOPT, rcv, SOL_SOCKET, SO_TYPE, KADDR, &len),
		  -EFAULT },
		{ "getsockopt, length", sock(SYS_GETSOCKOPT, rcv, SOL_SOCKET, SO_TYPE, &val, KADDR),
		  -EFAULT });

	// The refused calls took nothing: both connections were used up by the accepts, one
	// datagram is left of the four (three receives got as far as the address), and the sockets
	// still work.
	UEXPECT_EQ(sock(SYS_ACCEPT4, lst, nullptr, nullptr, 0), -EAGAIN);
	UEXPECT_EQ(sock(SYS_RECVFROM, rcv, buf, sizeof(buf), 0, nullptr, nullptr), 5);
	UEXPECT_EQ(sock(SYS_RECVFROM, rcv, buf, sizeof(buf), 0, nullptr, nullptr), -EAGAIN);
	UEXPECT_EQ(sock(SYS_SENDTO, snd, "ok", 2, 0, &rname, rlen), 2);
	len = sizeof(addr);
	UEXPECT_EQ(sock(SYS_RECVFROM, rcv, buf, sizeof(buf), 0, &addr, &len), 2);
	UEXPECT_EQ(len, slen);
	// send and recv: sendto and recvfrom without the addresses, the peer's being the connected one.
	UASSERT(sock(SYS_CONNECT, snd, &rname, rlen) == 0);
	UEXPECT_EQ(sock(SYS_SEND, snd, "four", 4, 0), 4);
	UEXPECT_EQ(sock(SYS_RECV, rcv, buf, sizeof(buf), 0), 4);
	UEXPECT(buf[0] == 'f' && buf[3] == 'r');
	UEXPECT_EQ(sock(SYS_RECV, rcv, buf, sizeof(buf), 0), -EAGAIN);

	const int fds[] = { fresh, lst, c1, c2, rcv, snd };

	for (int fd : fds)
		close(fd);
}

// A UDP socket connected to itself, read through each call that takes a datagram: what comes
// back, the length of the sender's name, the flags that keep a datagram or say it was cut, and
// a read with nothing queued under each way of asking not to wait.
// The loopback interface's flags read into *flags (SIOCGIFFLAGS) or set from it (SIOCSIFFLAGS).
static long loopback_flags(int fd, bool set, short *flags)
{
	struct {
		char name[16];
		short flags;
		char pad[22];
	} ifr = { { 'l', 'o' }, set ? *flags : (short)0, {} };
	long err = sys(__NR_ioctl, fd, set ? 0x8914 : 0x8913, &ifr);

	*flags = ifr.flags;
	return err;
}

// The InDatagrams count of a row of /proc/net/snmp ("Udp" or "UdpLite"): the first value of
// the row's second line, the one after its names; -1 when it is not there.
static long snmp_in_datagrams(const char *row)
{
	static char text[8192];
	char head[16] = "\n";
	size_t n = strlen(row);

	if (read_file("/proc/net/snmp", text, sizeof(text)) <= 0 || n + 3 > sizeof(head))
		return -1;
	memcpy(head + 1, row, n);
	memcpy(head + 1 + n, ": ", 3);
	const char *names = strstr(text, head);
	const char *values = names ? strstr(names + 1, head) : nullptr;
	if (!values)
		return -1;
	long v = 0;
	for (const char *p = values + n + 3; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

UTEST(udp_reads_through_each_call)
{
	struct sockaddr_in4 {
		unsigned short family, port;
		unsigned int addr;
		unsigned char zero[8];
	};
	constexpr int AF_INET = 2;
	constexpr unsigned int MSG_PEEK = 2, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40,
			       MSG_ERRQUEUE = 0x2000;
	int fd = (int)sock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	int quiet = (int)sock(SYS_SOCKET, AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	sockaddr_in4 me = { AF_INET, 0, 0x0100007f, {} }, from;
	int len = sizeof(me);
	char buf[16];

	short was = 0, up;

	UASSERT(fd >= 0 && quiet >= 0);
	UASSERT(loopback_flags(fd, false, &was) == 0);
	up = (short)(was | 1); // IFF_UP
	UASSERT(loopback_flags(fd, true, &up) == 0);
	UASSERT(sock(SYS_BIND, fd, &me, sizeof(me)) == 0);
	UASSERT(sock(SYS_GETSOCKNAME, fd, &me, &len) == 0);
	UASSERT(sock(SYS_CONNECT, fd, &me, sizeof(me)) == 0);

	// The name of the sender, in full and into a buffer too short for it: the length is the
	// name's own either way.
	static const int rooms[] = { (int)sizeof(from), 4 };
	for (int room : rooms) {
		from = {};
		len = room;
		UEXPECT_EQ(sock(SYS_SEND, fd, "hello", 5, 0), 5);
		UEXPECT_EQ(sock(SYS_RECVFROM, fd, buf, sizeof(buf), 0, &from, &len), 5);
		UEXPECT_EQ(len, (int)sizeof(from));
		UEXPECT_EQ(from.family, AF_INET);
		UEXPECT_EQ(from.port, me.port);
		UEXPECT_EQ(from.addr, room == (int)sizeof(from) ? me.addr : 0u);
	}
	// A peek leaves the datagram for the next read; a short buffer gets the head of it, and
	// MSG_TRUNC asks for its full length.
	UEXPECT_EQ(sock(SYS_SEND, fd, "abcdef", 6, 0), 6);
	UEXPECT_EQ(sock(SYS_RECV, fd, buf, sizeof(buf), MSG_PEEK), 6);
	UEXPECT_EQ(sock(SYS_RECV, fd, buf, 2, MSG_TRUNC), 6);
	UEXPECT(buf[0] == 'a' && buf[1] == 'b');
	UEXPECT_EQ(sock(SYS_SEND, fd, "xyz", 3, 0), 3);
	UEXPECT_EQ(sock(SYS_RECV, fd, buf, 2, 0), 2);
	UEXPECT_EQ(sock(SYS_SEND, fd, "rd", 2, 0), 2);
	UEXPECT_EQ(read(fd, buf, sizeof(buf)), 2);
	UEXPECT(buf[0] == 'r' && buf[1] == 'd');

	UEXPECT_TABLE(t, { "recv, don't wait", sock(SYS_RECV, fd, buf, sizeof(buf), MSG_DONTWAIT),
			   -EAGAIN },
		      { "recvfrom, don't wait",
			sock(SYS_RECVFROM, fd, buf, sizeof(buf), MSG_DONTWAIT, &from, &len), -EAGAIN },
		      { "recv, error queue", sock(SYS_RECV, fd, buf, sizeof(buf), MSG_ERRQUEUE),
			-EAGAIN },
		      { "recv, non-blocking file", sock(SYS_RECV, quiet, buf, sizeof(buf), 0), -EAGAIN },
		      { "read, non-blocking file", read(quiet, buf, sizeof(buf)), -EAGAIN });

	// A UDP-Lite socket's read counts in UDP-Lite's counters, a UDP socket's in UDP's.
	int lite = (int)sock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 136 /* IPPROTO_UDPLITE */);
	sockaddr_in4 lite_me = { AF_INET, 0, 0x0100007f, {} };
	len = sizeof(lite_me);
	UASSERT(lite >= 0 && mount_proc());
	UASSERT(sock(SYS_BIND, lite, &lite_me, sizeof(lite_me)) == 0);
	UASSERT(sock(SYS_GETSOCKNAME, lite, &lite_me, &len) == 0);
	UASSERT(sock(SYS_CONNECT, lite, &lite_me, sizeof(lite_me)) == 0);
	long udp_in = snmp_in_datagrams("Udp"), lite_in = snmp_in_datagrams("UdpLite");
	UEXPECT_EQ(sock(SYS_SEND, lite, "lite", 4, 0), 4);
	UEXPECT_EQ(sock(SYS_RECV, lite, buf, sizeof(buf), 0), 4);
	UEXPECT_EQ(snmp_in_datagrams("UdpLite"), lite_in + 1);
	UEXPECT_EQ(sock(SYS_SEND, fd, "udp", 3, 0), 3);
	UEXPECT_EQ(sock(SYS_RECV, fd, buf, sizeof(buf), 0), 3);
	UEXPECT_EQ(snmp_in_datagrams("Udp"), udp_in + 1);
	UEXPECT_EQ(loopback_flags(fd, true, &was), 0);
	close(lite);
	close(quiet);
	close(fd);
}

// A pair whose vector is in the kernel's half: the error, and neither descriptor left behind.
// A destination of 16 bytes, the size of an IPv4 address, wherever it lies: whole in one page,
// across two mapped pages (both reach the receiver), with its last word on a page that is not
// mapped, or running into the kernel's half (both refused, and nothing is sent).
// accept(2) and accept4(2) give the connecting peer's name where one is asked for, whole, cut
// to a buffer too short for it or not at all into none, the length being the name's own each
// time; an accept that asks for none gets its connection all the same.
UTEST(tcp_accept_reports_the_peer)
{
	struct sockaddr_in4 {
		unsigned short family, port;
		unsigned int addr;
		unsigned char zero[8];
	};
	constexpr int AF_INET = 2;
	static const struct {
		int call, room;
		bool ask;
	} cases[] = {
		{ SYS_ACCEPT, (int)sizeof(sockaddr_in4), true },
		{ SYS_ACCEPT4, (int)sizeof(sockaddr_in4), true },
		{ SYS_ACCEPT4, 4, true },
		{ SYS_ACCEPT, 0, true },
		{ SYS_ACCEPT, 0, false },
		{ SYS_ACCEPT4, 0, false },
	};
	int lst = (int)sock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
	sockaddr_in4 at = { AF_INET, 0, 0x0100007f, {} };
	int len = sizeof(at);
	short was = 0, up;

	UASSERT(lst >= 0);
	UASSERT(loopback_flags(lst, false, &was) == 0);
	up = (short)(was | 1); // IFF_UP
	UASSERT(loopback_flags(lst, true, &up) == 0);
	UASSERT(sock(SYS_BIND, lst, &at, sizeof(at)) == 0);
	UASSERT(sock(SYS_GETSOCKNAME, lst, &at, &len) == 0);
	UASSERT(sock(SYS_LISTEN, lst, 4) == 0);
	for (const auto &c : cases) {
		int cl = (int)sock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
		sockaddr_in4 me = {}, from = {};
		int mylen = sizeof(me);

		UASSERT(cl >= 0);
		UASSERT(sock(SYS_CONNECT, cl, &at, sizeof(at)) == 0);
		UASSERT(sock(SYS_GETSOCKNAME, cl, &me, &mylen) == 0);
		len = c.room;
		long fd = c.call == SYS_ACCEPT4 ?
				  sock(SYS_ACCEPT4, lst, c.ask ? &from : nullptr,
				       c.ask ? &len : nullptr, 0) :
				  sock(SYS_ACCEPT, lst, c.ask ? &from : nullptr, c.ask ? &len : nullptr);
		UEXPECT(fd >= 0);
		UEXPECT_EQ(len, c.ask ? (int)sizeof(from) : c.room);
		UEXPECT_EQ(from.family, c.room >= 2 ? AF_INET : 0);
		UEXPECT_EQ(from.port, c.room >= 4 ? me.port : 0);
		UEXPECT_EQ(from.addr, c.room >= 8 ? 0x0100007fu : 0u);
		// The connection is the client's: a byte from it arrives.
		char b = 0;
		UEXPECT_EQ(write(cl, "x", 1), 1);
		UEXPECT_EQ(read((int)fd, &b, 1), 1);
		UEXPECT_EQ(b, 'x');
		close((int)fd);
		close(cl);
	}
	UEXPECT_EQ(loopback_flags(lst, true, &was), 0);
	close(lst);
}

UTEST(sixteen_byte_destination_anywhere)
{
	const char *name = "dest-16-bytes"; // 2 + 1 + 13 bytes
	const sockaddr_un rname = abstract_name(name);
	const int rlen = abstract_len(name);
	char buf[8];

	UASSERT(rlen == 16);
	int rcv = (int)sock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	int snd = (int)sock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	UASSERT(rcv >= 0 && snd >= 0);
	UASSERT(sock(SYS_BIND, rcv, &rname, rlen) == 0);
	// Two private pages, the second given back after the middle copy.
	char *pages = (char *)sys(__NR_mmap2, 0, 8192, 3, 0x22, -1, 0);
	UASSERT((unsigned long)pages < 0xfffff000ul);
	char *across = pages + 4096 - 6, *last_word_unmapped = pages + 4096 - 12;

	memcpy(across, &rname, 16);
	UEXPECT_EQ(sock(SYS_SENDTO, snd, "one", 3, 0, &rname, rlen), 3);
	UEXPECT_EQ(sock(SYS_SENDTO, snd, "two", 3, 0, across, rlen), 3);
	memcpy(last_word_unmapped, &rname, 12);
	UASSERT(munmap((long)(pages + 4096), 4096) == 0);
	UEXPECT_TABLE(t,
		      { "last word unmapped",
			sock(SYS_SENDTO, snd, "bad", 3, 0, last_word_unmapped, rlen), -EFAULT },
		      { "into the kernel's half",
			sock(SYS_SENDTO, snd, "bad", 3, 0, (char *)0xc0000000 - 8, rlen), -EFAULT },
		      { "kernel address", sock(SYS_SENDTO, snd, "bad", 3, 0, KADDR, rlen),
			-EFAULT });
	UEXPECT_EQ(sock(SYS_RECVFROM, rcv, buf, sizeof(buf), 0, nullptr, nullptr), 3);
	UEXPECT(buf[0] == 'o');
	UEXPECT_EQ(sock(SYS_RECVFROM, rcv, buf, sizeof(buf), 0, nullptr, nullptr), 3);
	UEXPECT(buf[0] == 't');
	UEXPECT_EQ(sock(SYS_RECVFROM, rcv, buf, sizeof(buf), 0, nullptr, nullptr), -EAGAIN);
	munmap((long)pages, 4096);
	close(rcv);
	close(snd);
}

// Value `column` (0 for the first) of a row of /proc/net/snmp ("Udp" or "UdpLite"), from the
// row's second line, the one after its names; -1 when it is not there.
static long snmp_column(const char *row, int column)
{
	static char text[8192];
	char head[16] = "\n";
	size_t n = strlen(row);

	if (read_file("/proc/net/snmp", text, sizeof(text)) <= 0 || n + 3 > sizeof(head))
		return -1;
	memcpy(head + 1, row, n);
	memcpy(head + 1 + n, ": ", 3);
	const char *names = strstr(text, head);
	const char *p = names ? strstr(names + 1, head) : nullptr;
	if (!p)
		return -1;
	p += n + 3;
	for (int i = 0; i < column; i++) {
		while (*p >= '0' && *p <= '9')
			p++;
		if (*p++ != ' ')
			return -1;
	}
	long v = 0;
	for (; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

// send and sendto on UDP sockets: a connected socket's datagram, two to an address from a
// socket that has no port before the first, one corked over two calls, and the refusals, each before any
// byte goes out: a buffer that runs onto an unmapped page (a short piece and a long one) or
// into the kernel's half, a datagram too long to describe, no peer, a bad address. Only what
// went out is counted, UDP-Lite's datagrams in their own row.
UTEST(udp_sends_through_each_call)
{
	struct sockaddr_in4 {
		unsigned short family, port;
		unsigned int addr;
		unsigned char zero[8];
	};
	constexpr int AF_INET = 2, AF_INET6 = 10, OUT_DATAGRAMS = 3;
	constexpr long EMSGSIZE = 90, EDESTADDRREQ = 89;
	constexpr unsigned int MSG_DONTWAIT = 0x40, MSG_MORE = 0x8000;
	int fd = (int)sock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	int fresh = (int)sock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	int rcv = (int)sock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	int lite = (int)sock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 136 /* IPPROTO_UDPLITE */);
	sockaddr_in4 me = { AF_INET, 0, 0x0100007f, {} }, rcv_me = me, lite_me = me, from;
	int len = sizeof(me);
	char buf[16];
	short was = 0, up;

	UASSERT(fd >= 0 && fresh >= 0 && rcv >= 0 && lite >= 0 && mount_proc());
	UASSERT(loopback_flags(fd, false, &was) == 0);
	up = (short)(was | 1); // IFF_UP
	UASSERT(loopback_flags(fd, true, &up) == 0);
	UASSERT(sock(SYS_BIND, fd, &me, sizeof(me)) == 0);
	UASSERT(sock(SYS_GETSOCKNAME, fd, &me, &len) == 0);
	UASSERT(sock(SYS_CONNECT, fd, &me, sizeof(me)) == 0);
	len = sizeof(rcv_me);
	UASSERT(sock(SYS_BIND, rcv, &rcv_me, sizeof(rcv_me)) == 0);
	UASSERT(sock(SYS_GETSOCKNAME, rcv, &rcv_me, &len) == 0);
	len = sizeof(lite_me);
	UASSERT(sock(SYS_BIND, lite, &lite_me, sizeof(lite_me)) == 0);
	UASSERT(sock(SYS_GETSOCKNAME, lite, &lite_me, &len) == 0);
	UASSERT(sock(SYS_CONNECT, lite, &lite_me, sizeof(lite_me)) == 0);
	// Two private pages, the second given back: pieces that end on it fault midway.
	char *pages = (char *)sys(__NR_mmap2, 0, 8192, 3, 0x22, -1, 0);
	UASSERT((unsigned long)pages < 0xfffff000ul);
	memset(pages, 'p', 8192);
	UASSERT(munmap((long)(pages + 4096), 4096) == 0);
	long udp_out = snmp_column("Udp", OUT_DATAGRAMS);
	long lite_out = snmp_column("UdpLite", OUT_DATAGRAMS);

	UEXPECT_EQ(sock(SYS_SEND, fd, "hello", 5, 0), 5);
	UEXPECT_EQ(sock(SYS_RECV, fd, buf, sizeof(buf), MSG_DONTWAIT), 5);
	UEXPECT(memcmp(buf, "hello", 5) == 0);
	// The first send binds a port, which the reader sees as the sender's.
	UEXPECT_EQ(sock(SYS_SENDTO, fresh, "to-rcv", 6, 0, &rcv_me, sizeof(rcv_me)), 6);
	sockaddr_in4 fresh_me = {};
	len = sizeof(fresh_me);
	UEXPECT_EQ(sock(SYS_GETSOCKNAME, fresh, &fresh_me, &len), 0);
	from = {};
	len = sizeof(from);
	UEXPECT_EQ(sock(SYS_RECVFROM, rcv, buf, sizeof(buf), MSG_DONTWAIT, &from, &len), 6);
	UEXPECT(memcmp(buf, "to-rcv", 6) == 0);
	UEXPECT(fresh_me.port != 0 && from.port == fresh_me.port);
	UEXPECT_EQ(sock(SYS_SENDTO, fresh, "again", 5, 0, &rcv_me, sizeof(rcv_me)), 5);
	UEXPECT_EQ(sock(SYS_RECV, rcv, buf, sizeof(buf), MSG_DONTWAIT), 5);
	UEXPECT(memcmp(buf, "again", 5) == 0);
	UEXPECT_EQ(sock(SYS_SEND, fd, "ab", 2, MSG_MORE), 2);
	UEXPECT_EQ(sock(SYS_SEND, fd, "cd", 2, 0), 2);
	UEXPECT_EQ(sock(SYS_RECV, fd, buf, sizeof(buf), MSG_DONTWAIT), 4);
	UEXPECT(memcmp(buf, "abcd", 4) == 0);
	UEXPECT_EQ(sock(SYS_SEND, lite, "lite", 4, 0), 4);
	UEXPECT_EQ(sock(SYS_RECV, lite, buf, sizeof(buf), MSG_DONTWAIT), 4);
	// Payloads about the size below which they are copied as words in line: every byte
	// arrives, the last odd ones too.
	static const int sizes[] = { 7, 63, 64, 65 };
	char pattern[72], got[80];
	for (int i = 0; i < (int)sizeof(pattern); i++)
		pattern[i] = (char)(i * 7 + 1);
	for (int size : sizes) {
		memset(got, 0, sizeof(got));
		UEXPECT_EQ(sock(SYS_SEND, fd, pattern, size, 0), size);
		UEXPECT_EQ(sock(SYS_RECV, fd, got, sizeof(got), MSG_DONTWAIT), size);
		UEXPECT(memcmp(got, pattern, size) == 0);
	}

	sockaddr_in4 no_port = { AF_INET, 0, 0x0100007f, {} }, six = me;
	six.family = AF_INET6;
	UEXPECT_TABLE(t, { "short piece onto an unmapped page", sock(SYS_SEND, fd, pages + 4094, 3, 0),
			   -EFAULT },
		      { "64 bytes onto an unmapped page", sock(SYS_SEND, fd, pages + 4064, 64, 0),
			-EFAULT },
		      { "long piece onto an unmapped page", sock(SYS_SEND, fd, pages + 4032, 80, 0),
			-EFAULT },
		      { "sendto, onto an unmapped page",
			sock(SYS_SENDTO, fresh, pages + 4032, 80, 0, &rcv_me, sizeof(rcv_me)),
			-EFAULT },
		      { "into the kernel's half", sock(SYS_SEND, fd, (char *)0xc0000000 - 8, 16, 0),
			-EFAULT },
		      { "kernel address", sock(SYS_SEND, fd, KADDR, 16, 0), -EFAULT },
		      { "65,536 bytes", sock(SYS_SEND, fd, pages, 65536, 0), -EMSGSIZE },
		      { "no peer", sock(SYS_SEND, fresh, "x", 1, 0), -EDESTADDRREQ },
		      { "port 0", sock(SYS_SENDTO, fresh, "x", 1, 0, &no_port, sizeof(no_port)),
			-EINVAL },
		      { "short address", sock(SYS_SENDTO, fresh, "x", 1, 0, &me, 8), -EINVAL },
		      { "another family", sock(SYS_SENDTO, fresh, "x", 1, 0, &six, sizeof(six)),
			-EAFNOSUPPORT });
	UEXPECT_EQ(sock(SYS_RECV, fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	UEXPECT_EQ(sock(SYS_RECV, rcv, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	UEXPECT_EQ(snmp_column("Udp", OUT_DATAGRAMS),
		   udp_out + 4 + (long)(sizeof(sizes) / sizeof(sizes[0])));
	UEXPECT_EQ(snmp_column("UdpLite", OUT_DATAGRAMS), lite_out + 1);
	UEXPECT_EQ(loopback_flags(fd, true, &was), 0);
	munmap((long)pages, 4096);
	close(lite);
	close(rcv);
	close(fresh);
	close(fd);
}

UTEST(socketpair_bad_vector)
{
	const int before = next_fd();

	UEXPECT_EQ(sock(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, KADDR), -EFAULT);
	UEXPECT_EQ(sock(SYS_SOCKETPAIR, AF_UNIX, SOCK_DGRAM, 0, (char *)KADDR - 4), -EFAULT);
	UEXPECT_EQ(next_fd(), before);
}

// The same on a netlink socket, whose addresses are always copied out in full: the receiving
// rows each find an acknowledgement of a no-op request waiting.
UTEST(netlink_bad_addresses_after_the_lookup)
{
	int nl = (int)sock(SYS_SOCKET, AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, NETLINK_ROUTE);
	sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 }, addr;
	int len = sizeof(addr), val = 1;
	char buf[256];
	iovec good_iov = { buf, sizeof(buf) };
	msghdr recv_kernel_name = { KADDR, (int)sizeof(addr), &good_iov, 1, nullptr, 0, 0 };

	UASSERT(nl >= 0);
	for (unsigned int seq = 1; seq <= 3; seq++) {
		nlmsghdr req = { sizeof(nlmsghdr), NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, seq, 0 };

		UASSERT(sock(SYS_SENDTO, nl, &req, sizeof(req), 0, &kernel, sizeof(kernel)) ==
			(long)sizeof(req));
	}

	UEXPECT_TABLE(
		t, { "bind, address", sock(SYS_BIND, nl, KADDR, sizeof(sockaddr_nl)), -EFAULT },
		{ "connect, address", sock(SYS_CONNECT, nl, KADDR, sizeof(sockaddr_nl)), -EFAULT },
		{ "getsockname, address", sock(SYS_GETSOCKNAME, nl, KADDR, &len), -EFAULT },
		{ "getsockname, length", sock(SYS_GETSOCKNAME, nl, &addr, KADDR), -EFAULT },
		{ "getpeername, address", sock(SYS_GETPEERNAME, nl, KADDR, &len), -EFAULT },
		{ "sendto, destination", sock(SYS_SENDTO, nl, buf, 16, 0, KADDR, sizeof(sockaddr_nl)),
		  -EFAULT },
		{ "recvfrom, source", sock(SYS_RECVFROM, nl, buf, sizeof(buf), 0, KADDR, &len), -EFAULT },
		{ "recvfrom, source length", sock(SYS_RECVFROM, nl, buf, sizeof(buf), 0, &addr, KADDR),
		  -EFAULT },
		{ "recvmsg, name", sock(SYS_RECVMSG, nl, &recv_kernel_name, 0), -EFAULT },
		{ "setsockopt, value", sock(SYS_SETSOCKOPT, nl, SOL_NETLINK, NETLINK_PKTINFO, KADDR, 4),
		  -EFAULT },
		{ "setsockopt, group", sock(SYS_SETSOCKOPT, nl, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP,
					   KADDR, 4),
		  -EFAULT },
		{ "getsockopt, value", sock(SYS_GETSOCKOPT, nl, SOL_NETLINK, NETLINK_PKTINFO, KADDR, &len),
		  -EFAULT },
		{ "getsockopt, length", sock(SYS_GETSOCKOPT, nl, SOL_NETLINK, NETLINK_PKTINFO, &val, KADDR),
		  -EFAULT });

	// All three acknowledgements were taken by the refused receives.
	UEXPECT_EQ(sock(SYS_RECVFROM, nl, buf, sizeof(buf), 0, nullptr, nullptr), -EAGAIN);
	close(nl);
}

// The multiplexer: call numbers outside 1..20 without touching the arguments, a bad argument
// block, and each call reaching the same handler as its own number.
UTEST(socketcall_dispatch)
{
	int p[2];
	int sv[2] = { -1, -1 };

	UASSERT(sys(__NR_pipe, p) == 0);
	const unsigned long sock_args[] = { AF_VSOCK, SOCK_DGRAM, 0 };
	const unsigned long type_args[] = { AF_VSOCK, 11, 0 };
	const unsigned long pair_args[] = { AF_MAX, SOCK_STREAM, 0, (unsigned long)sv };
	const unsigned long listen_args[] = { (unsigned long)p[0], 5 };
	const unsigned long shutdown_args[] = { 1000, 0 };
	const unsigned long sendto_args[] = { 1000, (unsigned long)KADDR, 8, 0, 0, 0 };
	const unsigned long accept4_args[] = { (unsigned long)p[0], 0, 0, 1 };
	// The last call reads 16 bytes: a block that ends 8 bytes into the kernel's half faults.
	const unsigned long *tail = (const unsigned long *)((char *)KADDR - 8);

	UEXPECT_TABLE(t, { "call 0", socketcall(0, (const unsigned long *)KADDR), -EINVAL },
		      { "call 21", socketcall(21, (const unsigned long *)KADDR), -EINVAL },
		      { "call -1", socketcall(-1, (const unsigned long *)KADDR), -EINVAL },
		      { "socket, kernel block", socketcall(1, (const unsigned long *)KADDR),
			-EFAULT },
		      { "sendmmsg, block across the boundary", socketcall(20, tail), -EFAULT },
		      { "socket", socketcall(1, sock_args), -EAFNOSUPPORT },
		      { "socket, bad type", socketcall(1, type_args), -EINVAL },
		      { "socketpair", socketcall(8, pair_args), -EAFNOSUPPORT },
		      { "listen on a pipe", socketcall(4, listen_args), -ENOTSOCK },
		      { "shutdown, closed descriptor", socketcall(13, shutdown_args), -EBADF },
		      { "sendto, kernel buffer", socketcall(11, sendto_args), -EFAULT },
		      { "accept4, bad flags", socketcall(18, accept4_args), -EINVAL });
	close(p[0]);
	close(p[1]);
}

// Each call reads its own words and no more: a block that ends where a page ends, the next page
// unmapped, reaches the call's handler for every count of words the calls take (a read past
// the block would fault there).
UTEST(socketcall_reads_only_its_words)
{
	char *page = (char *)mmap_shared_anon(2 * 4096);

	UASSERT((unsigned long)page < (unsigned long)-4095);
	UASSERT(munmap((long)(page + 4096), 4096) == 0);
	const unsigned long closed = 1000;
	struct {
		const char *name;
		int call;
		unsigned int words;
		long want;
	} cases[] = {
		{ "listen", SYS_LISTEN, 2, -EBADF },
		{ "bind", SYS_BIND, 3, -EBADF },
		{ "socket", SYS_SOCKET, 3, -EAFNOSUPPORT },
		{ "connect", SYS_CONNECT, 3, -EBADF },
		{ "accept", SYS_ACCEPT, 3, -EBADF },
		{ "recv", SYS_RECV, 4, -EBADF },
		{ "accept4", SYS_ACCEPT4, 4, -EBADF },
		{ "getsockopt", SYS_GETSOCKOPT, 5, -EBADF },
		{ "sendto", SYS_SENDTO, 6, -EBADF },
	};
	for (const auto &c : cases) {
		unsigned long *block = (unsigned long *)(page + 4096) - c.words;

		for (unsigned int i = 0; i < c.words; i++)
			block[i] = 0;
		block[0] = closed;
		long got = socketcall(c.call, block);

		if (got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s, block at the page's end: %ld, want %ld",
				   c.name, got, c.want);
		// Moved one word on, the block's last word lies in the hole: all of them are read.
		got = socketcall(c.call, block + 1);
		if (got != -EFAULT)
			utest_fail(t, __FILE__, __LINE__, "%s, block across the page's end: %ld",
				   c.name, got);
	}
	munmap((long)page, 4096);
}

// The table ends at 358: the numbers other tables give the socket calls (359 to 373) and those
// past them answer ENOSYS whatever their arguments, creating nothing, while the same call through
// the multiplexer works (the C library's fallback).
UTEST(numbers_past_the_table_answer_enosys)
{
	int sv[2] = { -1, -1 };
	static const long numbers[] = { 359, 360, 361, 364, 366, 369, 371, 373, 374, 400, 1023 };

	for (long nr : numbers) {
		UEXPECT_EQ(sys(nr, AF_UNIX, SOCK_STREAM, 0, sv), -ENOSYS);
		// A direct socket(2) of another system would have returned a descriptor here.
		UEXPECT_EQ(sys(nr, AF_UNIX, SOCK_DGRAM, 0), -ENOSYS);
	}
	UEXPECT_EQ(sv[0], -1);
	UEXPECT_EQ(sv[1], -1);
	long fd = sock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	UEXPECT(fd >= 0);
	UEXPECT_EQ(sock(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, sv), 0);
	UEXPECT(sv[0] >= 0);
	close((int)fd);
	close(sv[0]);
	close(sv[1]);
}

static long read_int(const char *path)
{
	char buf[64];
	long v = 0;
	bool neg = false;
	const char *s = buf;

	if (read_file(path, buf, sizeof(buf)) <= 0)
		return -99999;
	if (*s == '-') {
		neg = true;
		s++;
	}
	for (; *s >= '0' && *s <= '9'; s++)
		v = v * 10 + (*s - '0');
	return neg ? -v : v;
}

// The defaults of the socket-layer tunables, the limits of their handlers, and the flow table
// size that rounds up to a power of two and refuses what it cannot hold.
UTEST(net_core_tunables)
{
	UASSERT(mount_proc());
	UEXPECT_TABLE(t, { "wmem_max", read_int("/proc/sys/net/core/wmem_max"), 163840 },
		      { "rmem_default", read_int("/proc/sys/net/core/rmem_default"), 163840 },
		      { "optmem_max", read_int("/proc/sys/net/core/optmem_max"), 10240 },
		      { "somaxconn", read_int("/proc/sys/net/core/somaxconn"), 128 },
		      { "message_cost", read_int("/proc/sys/net/core/message_cost"), 5 },
		      { "message_burst", read_int("/proc/sys/net/core/message_burst"), 10 },
		      { "netdev_budget", read_int("/proc/sys/net/core/netdev_budget"), 300 });

	// Below the smallest send buffer, and outside 0..1.
	UEXPECT_EQ(write_file("/proc/sys/net/core/wmem_max", "4479"), -EINVAL);
	UEXPECT_EQ(write_file("/proc/sys/net/core/tstamp_allow_data", "2"), -EINVAL);
	UEXPECT_EQ(read_int("/proc/sys/net/core/wmem_max"), 163840);

	UEXPECT_EQ(write_file("/proc/sys/net/core/rps_sock_flow_entries", "100"), 3);
	UEXPECT_EQ(read_int("/proc/sys/net/core/rps_sock_flow_entries"), 128);
	// A negative size is refused, not read as a huge one and rounded.
	UEXPECT_EQ(write_file("/proc/sys/net/core/rps_sock_flow_entries", "-1"), -EINVAL);
	UEXPECT_EQ(write_file("/proc/sys/net/core/rps_sock_flow_entries", "536870913"), -EINVAL);
	UEXPECT_EQ(read_int("/proc/sys/net/core/rps_sock_flow_entries"), 128);
	UEXPECT_EQ(write_file("/proc/sys/net/core/rps_sock_flow_entries", "0"), 1);
	UEXPECT_EQ(read_int("/proc/sys/net/core/rps_sock_flow_entries"), 0);

	UEXPECT_EQ(write_file("/proc/sys/net/core/flow_limit_table_len", "3"), -EINVAL);
	UEXPECT_EQ(read_int("/proc/sys/net/core/flow_limit_table_len"), 4096);
	UEXPECT_EQ(write_file("/proc/sys/net/core/flow_limit_table_len", "0"), -EINVAL);
}

// The header of /proc/net/protocols, column for column.
UTEST(protocols_file_header)
{
	static char buf[8192];
	static const char header[] =
		"protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de "
		"sh ss gs se re sp bi br ha uh gp em\n";

	UASSERT(mount_proc());
	UASSERT(read_file("/proc/net/protocols", buf, sizeof(buf)) > 0);
	UEXPECT_EQ(strncmp(buf, header, sizeof(header) - 1), 0);
}

// A new network namespace has its own /proc/net tree and its own somaxconn, and the global
// net.core tunables stay with the initial namespace.
static int new_netns_body(void)
{
	static char a[256], b[256];
	int bad = 0;
	long n;

	n = sys(__NR_readlink, "/proc/self/ns/net", a, sizeof(a) - 1);
	bad |= (n <= 0) << 0;
	a[n > 0 ? n : 0] = 0;
	bad |= (sys(NR_unshare, CLONE_NEWNET) != 0) << 1;
	n = sys(__NR_readlink, "/proc/self/ns/net", b, sizeof(b) - 1);
	b[n > 0 ? n : 0] = 0;
	bad |= (strncmp(b, "net:[", 5) != 0) << 2;
	bad |= (strcmp(a, b) == 0) << 3;
	bad |= (read_int("/proc/sys/net/core/somaxconn") != 128) << 4;
	bad |= (write_file("/proc/sys/net/core/somaxconn", "77") != 2) << 5;
	bad |= (read_int("/proc/sys/net/core/somaxconn") != 77) << 6;
	// Only the initial namespace has the global table.
	bad |= (read_int("/proc/sys/net/core/wmem_max") != -99999) << 7;
	bad |= (read_file("/proc/net/protocols", a, sizeof(a)) <= 0) << 8;
	bad |= (strncmp(a, "protocol  size", 14) != 0) << 9;
	return bad;
}

UTEST(new_network_namespace)
{
	UASSERT(mount_proc());
	UEXPECT_EQ(write_file("/proc/sys/net/core/somaxconn", "300"), 3);
	UEXPECT_EQ(in_child(new_netns_body), 0);
	// The child's namespace had its own value.
	UEXPECT_EQ(read_int("/proc/sys/net/core/somaxconn"), 300);
	UEXPECT_EQ(write_file("/proc/sys/net/core/somaxconn", "128"), 3);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
