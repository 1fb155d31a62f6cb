// The socket calls from a program: argument errors of every call (families, types, flags,
// descriptors, lengths), bad user addresses, the socketcall multiplexer and the direct numbers
// agreeing, the net.core tunables and their limits, and a new network namespace with its own
// /proc/net and net sysctls.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum {
	NR_socketcall = 102,
	NR_unshare = 310,
	NR_recvmmsg = 337,
	NR_sendmmsg = 345,
	NR_socket = 359,
	NR_socketpair = 360,
	NR_bind = 361,
	NR_connect = 362,
	NR_listen = 363,
	NR_accept4 = 364,
	NR_getsockopt = 365,
	NR_setsockopt = 366,
	NR_getsockname = 367,
	NR_getpeername = 368,
	NR_sendto = 369,
	NR_sendmsg = 370,
	NR_recvfrom = 371,
	NR_recvmsg = 372,
	NR_shutdown = 373,
};
constexpr int AF_UNSPEC = 0, AF_MAX = 41, AF_VSOCK = 40;
constexpr int SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_PACKET = 10;
constexpr int SOCK_NONBLOCK = 04000, SOCK_CLOEXEC = 02000000;
constexpr int SOL_SOCKET = 1, SO_TYPE = 3;
constexpr unsigned long CLONE_NEWNET = 0x40000000;
constexpr long EBADF = 9, EFAULT = 14, EINVAL = 22, ENOTSOCK = 88, EAFNOSUPPORT = 97;

// A user address the kernel must refuse: the kernel's own half.
void *const KADDR = (void *)0xc1000000;
} // namespace
// ---- end of the system-call block ----

static long socketcall(int call, const unsigned long *args)
{
	return sys(NR_socketcall, call, args);
}

// Families outside the table, families nobody registered, types outside the table and flags the
// type may not carry: each refused before any socket exists.
UTEST(socket_and_socketpair_argument_errors)
{
	int sv[2] = { -1, -1 };

	UEXPECT_TABLE(t, { "family -1", sys(NR_socket, -1, SOCK_DGRAM, 0), -EAFNOSUPPORT },
		      { "family 41", sys(NR_socket, AF_MAX, SOCK_DGRAM, 0), -EAFNOSUPPORT },
		      { "family 1000", sys(NR_socket, 1000, SOCK_STREAM, 0), -EAFNOSUPPORT },
		      { "unregistered family", sys(NR_socket, AF_VSOCK, SOCK_STREAM, 0),
			-EAFNOSUPPORT },
		      { "unspecified family", sys(NR_socket, AF_UNSPEC, SOCK_STREAM, 0),
			-EAFNOSUPPORT },
		      { "type 11", sys(NR_socket, AF_VSOCK, 11, 0), -EINVAL },
		      { "unknown type flag", sys(NR_socket, AF_VSOCK, SOCK_DGRAM | 0x100, 0),
			-EINVAL },
		      { "flags with a bad family",
			sys(NR_socket, AF_MAX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0),
			-EAFNOSUPPORT },
		      { "pair, family 41", sys(NR_socketpair, AF_MAX, SOCK_STREAM, 0, sv),
			-EAFNOSUPPORT },
		      { "pair, unregistered family",
			sys(NR_socketpair, AF_VSOCK, SOCK_DGRAM, 0, sv), -EAFNOSUPPORT },
		      { "pair, unknown type flag",
			sys(NR_socketpair, AF_VSOCK, SOCK_DGRAM | 0x20, 0, sv), -EINVAL },
		      { "pair, type 12", sys(NR_socketpair, AF_VSOCK, 12, 0, sv), -EINVAL });
	// Nothing was written to the vector.
	UEXPECT_EQ(sv[0], -1);
	UEXPECT_EQ(sv[1], -1);
}

// Every call on a descriptor: a closed descriptor and a descriptor that is not a socket.
UTEST(descriptor_errors_of_every_call)
{
	int p[2];
	char buf[16];
	int len = sizeof(buf);
	unsigned long zero_msg[7] = {};

	UASSERT(sys(__NR_pipe, p) == 0);
	const int fds[] = { 1000, p[0] };

	for (int fd : fds) {
		long want = fd == 1000 ? -EBADF : -ENOTSOCK;

		UEXPECT_TABLE(t, { "bind", sys(NR_bind, fd, buf, 0), want },
			      { "connect", sys(NR_connect, fd, buf, 0), want },
			      { "listen", sys(NR_listen, fd, 5), want },
			      { "accept4", sys(NR_accept4, fd, nullptr, nullptr, 0), want },
			      { "getsockname", sys(NR_getsockname, fd, buf, &len), want },
			      { "getpeername", sys(NR_getpeername, fd, buf, &len), want },
			      { "sendto", sys(NR_sendto, fd, buf, 1, 0, nullptr, 0), want },
			      { "recvfrom", sys(NR_recvfrom, fd, buf, 1, 0, nullptr, nullptr), want },
			      { "setsockopt", sys(NR_setsockopt, fd, SOL_SOCKET, SO_TYPE, buf, 4),
				want },
			      { "getsockopt", sys(NR_getsockopt, fd, SOL_SOCKET, SO_TYPE, buf, &len),
				want },
			      { "shutdown", sys(NR_shutdown, fd, 0), want },
			      { "sendmsg", sys(NR_sendmsg, fd, zero_msg, 0), want },
			      { "recvmsg", sys(NR_recvmsg, fd, zero_msg, 0), want },
			      { "sendmmsg", sys(NR_sendmmsg, fd, zero_msg, 1, 0), want },
			      { "recvmmsg", sys(NR_recvmmsg, fd, zero_msg, 1, 0, nullptr), want });
	}
	close(p[0]);
	close(p[1]);
}

// Checks that come before the descriptor is even looked up.
UTEST(checks_before_the_lookup)
{
	struct ktimespec bad_ns = { 0, 1000000000 }, negative = { -1, 0 };

	UEXPECT_TABLE(
		t, { "setsockopt, negative length", sys(NR_setsockopt, 1000, SOL_SOCKET, 1, KADDR, -1),
		     -EINVAL },
		{ "accept4, unknown flag", sys(NR_accept4, 1000, nullptr, nullptr, 1), -EINVAL },
		{ "sendto, kernel buffer", sys(NR_sendto, 1000, KADDR, 16, 0, nullptr, 0), -EFAULT },
		{ "recvfrom, kernel buffer", sys(NR_recvfrom, 1000, KADDR, 16, 0, nullptr, nullptr),
		  -EFAULT },
		{ "recvmmsg, kernel timeout", sys(NR_recvmmsg, 1000, nullptr, 1, 0, KADDR), -EFAULT },
		{ "recvmmsg, a second of nanoseconds", sys(NR_recvmmsg, 1000, nullptr, 1, 0, &bad_ns),
		  -EINVAL },
		{ "recvmmsg, negative timeout", sys(NR_recvmmsg, 1000, nullptr, 1, 0, &negative),
		  -EINVAL });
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
