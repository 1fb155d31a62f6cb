// Netlink sockets from a program: addresses and their lengths, port ids, multicast groups, the
// request loop's answers (errors, acknowledgements, control messages, malformed buffers), the
// privilege check of a routing change, generic netlink's controller, dumps over several reads,
// /proc/net/netlink, and the shared receive and transmit rings.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_socketcall = 102, NR_setuid32 = 213 };
enum {
	SYS_SOCKET = 1,
	SYS_BIND = 2,
	SYS_CONNECT = 3,
	SYS_GETSOCKNAME = 6,
	SYS_GETPEERNAME = 7,
	SYS_SENDTO = 11,
	SYS_RECVFROM = 12,
	SYS_SETSOCKOPT = 14,
	SYS_GETSOCKOPT = 15,
	SYS_RECVMSG = 17,
};
constexpr int AF_NETLINK = 16, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_STREAM = 1;
constexpr int SOL_NETLINK = 270, NETLINK_ADD_MEMBERSHIP = 1, NETLINK_DROP_MEMBERSHIP = 2,
	      NETLINK_PKTINFO = 3;
constexpr int MSG_DONTWAIT = 0x40, MSG_TRUNC = 0x20, MSG_PEEK = 0x2;
constexpr int NETLINK_ROUTE = 0, NETLINK_USERSOCK = 2, NETLINK_SOCK_DIAG = 4, NETLINK_GENERIC = 16;
constexpr int NETLINK_RX_RING = 6, NETLINK_TX_RING = 7;
constexpr long EBUSY = 16, ENOBUFS = 105;
constexpr long EPERM = 1, ENOENT = 2, EAGAIN = 11, EINVAL = 22, EMSGSIZE = 90,
	       EPROTONOSUPPORT = 93, ESOCKTNOSUPPORT = 94, EOPNOTSUPP = 95, EADDRINUSE = 98,
	       ECONNREFUSED = 111, ENOPROTOOPT = 92;

struct sockaddr_nl {
	uint16_t nl_family, nl_pad;
	uint32_t nl_pid, nl_groups;
};
struct nlmsghdr {
	uint32_t nlmsg_len;
	uint16_t nlmsg_type, nlmsg_flags;
	uint32_t nlmsg_seq, nlmsg_pid;
};
struct nlmsgerr {
	int error;
	struct nlmsghdr msg;
};
struct nlattr {
	uint16_t nla_len, nla_type;
};
struct iovec_ {
	void *base;
	size_t len;
};
struct msghdr_ {
	void *name;
	int namelen;
	struct iovec_ *iov;
	size_t iovlen;
	void *control;
	size_t controllen;
	unsigned flags;
};
struct cmsghdr_ {
	size_t len;
	int level, type;
};
constexpr uint16_t NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_ECHO = 8,
		   NLM_F_DUMP = 0x300;
constexpr uint16_t NLMSG_NOOP = 1, NLMSG_ERROR = 2, NLMSG_DONE = 3;
constexpr uint16_t RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_GETADDR = 22;
constexpr uint16_t GENL_ID_CTRL = 16;
constexpr uint8_t CTRL_CMD_NEWFAMILY = 1, CTRL_CMD_GETFAMILY = 3;
constexpr uint16_t CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2, CTRL_ATTR_MCAST_GROUPS = 7;

long socketcall(int call, const long *args) { return sys(NR_socketcall, call, args); }
long nl_socket(int type, int unit)
{
	long a[] = { AF_NETLINK, type, unit };
	return socketcall(SYS_SOCKET, a);
}
long nl_bind(long fd, const void *addr, int len)
{
	long a[] = { fd, (long)addr, len };
	return socketcall(SYS_BIND, a);
}
long nl_connect(long fd, const void *addr, int len)
{
	long a[] = { fd, (long)addr, len };
	return socketcall(SYS_CONNECT, a);
}
long nl_name(int call, long fd, sockaddr_nl *addr)
{
	int len = sizeof(*addr);
	long a[] = { fd, (long)addr, (long)&len };
	long r = socketcall(call, a);
	return r < 0 ? r : len;
}
long nl_sendto(long fd, const void *buf, size_t n, int flags, const void *addr, int alen)
{
	long a[] = { fd, (long)buf, (long)n, flags, (long)addr, alen };
	return socketcall(SYS_SENDTO, a);
}
long nl_recv(long fd, void *buf, size_t n, int flags, sockaddr_nl *from = nullptr)
{
	int alen = sizeof(sockaddr_nl);
	long a[] = { fd, (long)buf, (long)n, flags, (long)from, from ? (long)&alen : 0 };
	return socketcall(SYS_RECVFROM, a);
}
long nl_recvmsg(long fd, msghdr_ *m, int flags)
{
	long a[] = { fd, (long)m, flags };
	return socketcall(SYS_RECVMSG, a);
}
long nl_setopt(long fd, int opt, int val, int len = 4)
{
	long a[] = { fd, SOL_NETLINK, opt, (long)&val, len };
	return socketcall(SYS_SETSOCKOPT, a);
}
long nl_setopt_buf(long fd, int opt, const void *buf, int len)
{
	long a[] = { fd, SOL_NETLINK, opt, (long)buf, len };
	return socketcall(SYS_SETSOCKOPT, a);
}
long nl_getopt(long fd, int level, int opt, int *val, int *len)
{
	long a[] = { fd, level, opt, (long)val, (long)len };
	return socketcall(SYS_GETSOCKOPT, a);
}
int setuid_(unsigned uid) { return (int)sys(NR_setuid32, uid); }
long mmap_shared(long fd, unsigned long len) { return sys(__NR_mmap2, 0, len, 3, 1, fd, 0); }
long munmap_(long addr, unsigned long len) { return sys(__NR_munmap, addr, len); }
struct pollfd_ {
	int fd;
	short events, revents;
};
long poll1(long fd, short events)
{
	pollfd_ p = { (int)fd, events, 0 };
	long n = sys(__NR_poll, &p, 1, 0);
	return n < 0 ? n : p.revents;
}
} // namespace
// ---- end of the system-call block ----

namespace {
sockaddr_nl nl_addr(uint32_t pid, uint32_t groups)
{
	return sockaddr_nl{ AF_NETLINK, 0, pid, groups };
}

// A request of `payload` bytes after the header; the buffer is the caller's.
struct request {
	nlmsghdr h;
	unsigned char body[64];
};

request make_request(uint16_t type, uint16_t flags, uint32_t seq, const void *body, size_t n)
{
	request r;

	memset(&r, 0, sizeof(r));
	r.h.nlmsg_len = sizeof(nlmsghdr) + n;
	r.h.nlmsg_type = type;
	r.h.nlmsg_flags = flags;
	r.h.nlmsg_seq = seq;
	if (n)
		memcpy(r.body, body, n);
	return r;
}

// Sends a request to the kernel socket of the unit and returns the answer's length.
long ask_kernel(long fd, const request &r, void *answer, size_t size)
{
	sockaddr_nl k = nl_addr(0, 0);
	long n = nl_sendto(fd, &r, r.h.nlmsg_len, 0, &k, sizeof(k));

	if (n < 0)
		return n;
	return nl_recv(fd, answer, size, 0);
}

uint32_t own_portid(long fd)
{
	sockaddr_nl a;

	nl_name(SYS_GETSOCKNAME, fd, &a);
	return a.nl_pid;
}
} // namespace

// Creation: the types and units that are refused, and the two types that work alike.
UTEST(create_checks_type_and_unit)
{
	long raw = nl_socket(SOCK_RAW, NETLINK_ROUTE), dgram = nl_socket(SOCK_DGRAM, NETLINK_ROUTE);

	UEXPECT(raw >= 0);
	UEXPECT(dgram >= 0);
	UEXPECT_TABLE(t, { "stream type", nl_socket(SOCK_STREAM, NETLINK_ROUTE), -ESOCKTNOSUPPORT },
		      { "unit 32", nl_socket(SOCK_RAW, 32), -EPROTONOSUPPORT },
		      { "unit with no kernel socket", nl_socket(SOCK_RAW, 25), -EPROTONOSUPPORT });
	close((int)raw);
	close((int)dgram);
}

// Every address shorter than the 12-byte netlink address is refused before any field past the
// family is read; a 2-byte address of family 0 is a disconnect.
UTEST(short_addresses_are_refused)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_USERSOCK);
	sockaddr_nl a = nl_addr(0, 0);
	char msg[16] = {};

	UASSERT(fd >= 0);
	UEXPECT_TABLE(t, { "bind, 2 bytes", nl_bind(fd, &a, 2), -EINVAL },
		      { "bind, 8 bytes", nl_bind(fd, &a, 8), -EINVAL },
		      { "bind, 11 bytes", nl_bind(fd, &a, 11), -EINVAL },
		      { "connect, 1 byte", nl_connect(fd, &a, 1), -EINVAL },
		      { "connect, 4 bytes", nl_connect(fd, &a, 4), -EINVAL },
		      { "connect, 11 bytes", nl_connect(fd, &a, 11), -EINVAL },
		      { "sendto, 4 bytes", nl_sendto(fd, msg, sizeof(msg), 0, &a, 4), -EINVAL },
		      { "sendto, 11 bytes", nl_sendto(fd, msg, sizeof(msg), 0, &a, 11), -EINVAL });
	// None of the refused calls bound the socket.
	UEXPECT_EQ(own_portid(fd), 0);
	sockaddr_nl unspec = { 0, 0, 0, 0 };
	UEXPECT_EQ(nl_connect(fd, &unspec, 2), 0);
	sockaddr_nl wrong = { 1, 0, 0, 0 };
	UEXPECT_EQ(nl_bind(fd, &wrong, sizeof(wrong)), -EINVAL);
	close((int)fd);
}

// Port ids: the process id first, then the counter below the process-id range; a taken id is
// refused and leaves the socket unbound; a bound socket may repeat its own id only.
UTEST(port_ids)
{
	long a = nl_socket(SOCK_RAW, NETLINK_USERSOCK), b = nl_socket(SOCK_RAW, NETLINK_USERSOCK);
	sockaddr_nl any = nl_addr(0, 0);

	UASSERT(a >= 0 && b >= 0);
	UEXPECT_EQ(nl_bind(a, &any, sizeof(any)), 0);
	UEXPECT_EQ(own_portid(a), (uint32_t)getpid());

	sockaddr_nl taken = nl_addr(own_portid(a), 0);
	UEXPECT_EQ(nl_bind(b, &taken, sizeof(taken)), -EADDRINUSE);
	UEXPECT_EQ(own_portid(b), 0);
	UEXPECT_EQ(nl_bind(b, &any, sizeof(any)), 0);
	uint32_t pb = own_portid(b);
	UEXPECT(pb != 0 && pb != (uint32_t)getpid());
	// Automatic ids count down from just below the process-id range.
	UEXPECT(pb >= 0x80000000u && pb <= 0xFFFFEFFFu);

	sockaddr_nl same = nl_addr(pb, 0), other = nl_addr(pb - 1, 0);
	UEXPECT_EQ(nl_bind(b, &same, sizeof(same)), 0);
	UEXPECT_EQ(nl_bind(b, &other, sizeof(other)), -EINVAL);

	sockaddr_nl n;
	UEXPECT_EQ(nl_name(SYS_GETSOCKNAME, b, &n), 12);
	UEXPECT_EQ(n.nl_family, AF_NETLINK);
	UEXPECT_EQ(n.nl_pid, pb);
	close((int)a);
	close((int)b);
}

// Sockets talking to each other on the user-to-user unit: unicast with the sender's address,
// truncation, and a connected socket that refuses strangers.
UTEST(user_unicast_and_connect)
{
	long a = nl_socket(SOCK_RAW, NETLINK_USERSOCK), b = nl_socket(SOCK_RAW, NETLINK_USERSOCK),
	     c = nl_socket(SOCK_RAW, NETLINK_USERSOCK);
	sockaddr_nl any = nl_addr(0, 0);
	char msg[300], buf[400];

	UASSERT(a >= 0 && b >= 0 && c >= 0);
	UASSERT(nl_bind(a, &any, sizeof(any)) == 0 && nl_bind(b, &any, sizeof(any)) == 0 &&
		nl_bind(c, &any, sizeof(any)) == 0);
	sockaddr_nl to_a = nl_addr(own_portid(a), 0);
	for (int i = 0; i < 300; i++)
		msg[i] = (char)i;

	UEXPECT_EQ(nl_sendto(b, msg, 300, 0, &to_a, sizeof(to_a)), 300);
	sockaddr_nl from;
	UEXPECT_EQ(nl_recv(a, buf, sizeof(buf), 0, &from), 300);
	UEXPECT_EQ(from.nl_pid, own_portid(b));
	UEXPECT_EQ(memcmp(buf, msg, 300), 0);

	// Cut to the reader's buffer, or the full length when the reader asks for it.
	UEXPECT_EQ(nl_sendto(b, msg, 300, 0, &to_a, sizeof(to_a)), 300);
	UEXPECT_EQ(nl_recv(a, buf, 100, MSG_TRUNC | MSG_PEEK), 300);
	iovec_ iov = { buf, 100 };
	msghdr_ m = { nullptr, 0, &iov, 1, nullptr, 0, 0 };
	UEXPECT_EQ(nl_recvmsg(a, &m, 0), 100);
	UEXPECT(m.flags & MSG_TRUNC);

	// a connects to b: only b may send to it now.
	sockaddr_nl to_b = nl_addr(own_portid(b), 0);
	UEXPECT_EQ(nl_connect(a, &to_b, sizeof(to_b)), 0);
	UEXPECT_EQ(nl_sendto(c, msg, 10, 0, &to_a, sizeof(to_a)), -ECONNREFUSED);
	UEXPECT_EQ(nl_sendto(b, msg, 10, 0, &to_a, sizeof(to_a)), 10);
	sockaddr_nl peer;
	UEXPECT_EQ(nl_name(SYS_GETPEERNAME, a, &peer), 12);
	UEXPECT_EQ(peer.nl_pid, own_portid(b));
	UEXPECT_EQ(nl_recv(a, buf, sizeof(buf), MSG_DONTWAIT), 10);
	UEXPECT_EQ(nl_recv(a, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);

	sockaddr_nl nobody = nl_addr(0x7ffffff0, 0);
	UEXPECT_EQ(nl_sendto(b, msg, 10, 0, &nobody, sizeof(nobody)), -ECONNREFUSED);
	close((int)a);
	close((int)b);
	close((int)c);
}

// Groups: bind sets groups 1-32 to the mask, the options join and leave one group at a time, a
// message to a group reaches its members (with the group in the packet information) and also
// goes by unicast to the named port.
UTEST(multicast_groups)
{
	long m = nl_socket(SOCK_RAW, NETLINK_USERSOCK), s = nl_socket(SOCK_RAW, NETLINK_USERSOCK),
	     u = nl_socket(SOCK_RAW, NETLINK_USERSOCK);
	sockaddr_nl any = nl_addr(0, 0), g = nl_addr(0, 0x5);
	sockaddr_nl n;
	char buf[64];

	UASSERT(m >= 0 && s >= 0 && u >= 0);
	UEXPECT_EQ(nl_bind(m, &g, sizeof(g)), 0);
	UEXPECT_EQ(nl_name(SYS_GETSOCKNAME, m, &n), 12);
	UEXPECT_EQ(n.nl_groups, 0x5);
	UEXPECT_EQ(nl_setopt(m, NETLINK_ADD_MEMBERSHIP, 8), 0);
	UEXPECT_EQ(nl_setopt(m, NETLINK_DROP_MEMBERSHIP, 1), 0);
	nl_name(SYS_GETSOCKNAME, m, &n);
	UEXPECT_EQ(n.nl_groups, 0x84);
	UEXPECT_TABLE(t, { "group 0", nl_setopt(m, NETLINK_ADD_MEMBERSHIP, 0), -EINVAL },
		      { "group 33 of 32", nl_setopt(m, NETLINK_ADD_MEMBERSHIP, 33), -EINVAL },
		      { "other level", (long)[&] { int v = 1, l = 4; return nl_getopt(m, 1, 999, &v, &l); }(), -ENOPROTOOPT },
		      { "unknown option", nl_setopt(m, 99, 1), -ENOPROTOOPT });
	// A rebind with the own id replaces groups 1-32 as a whole.
	sockaddr_nl regroup = nl_addr(own_portid(m), 0x4);
	UEXPECT_EQ(nl_bind(m, &regroup, sizeof(regroup)), 0);
	nl_name(SYS_GETSOCKNAME, m, &n);
	UEXPECT_EQ(n.nl_groups, 0x4);

	UASSERT(nl_bind(s, &any, sizeof(any)) == 0 && nl_bind(u, &any, sizeof(any)) == 0);
	UEXPECT_EQ(nl_setopt(m, NETLINK_PKTINFO, 1), 0);
	int v = 0, l = 4;
	UEXPECT_EQ(nl_getopt(m, SOL_NETLINK, NETLINK_PKTINFO, &v, &l), 0);
	UEXPECT_EQ(v, 1);
	l = 2;
	UEXPECT_EQ(nl_getopt(m, SOL_NETLINK, NETLINK_PKTINFO, &v, &l), -EINVAL);
	l = 4;
	UEXPECT_EQ(nl_getopt(m, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &v, &l), -ENOPROTOOPT);

	// Groups 3 and 8 named: only the lowest, 3, is used.
	sockaddr_nl to = nl_addr(own_portid(u), 0x84);
	UEXPECT_EQ(nl_sendto(s, "hello", 5, 0, &to, sizeof(to)), 5);

	char cbuf[64];
	iovec_ iov = { buf, sizeof(buf) };
	sockaddr_nl from;
	msghdr_ msg = { &from, sizeof(from), &iov, 1, cbuf, sizeof(cbuf), 0 };
	UEXPECT_EQ(nl_recvmsg(m, &msg, MSG_DONTWAIT), 5);
	UEXPECT_EQ(from.nl_groups, 0x4);
	UEXPECT_EQ(from.nl_pid, own_portid(s));
	cmsghdr_ *cm = (cmsghdr_ *)cbuf;
	UEXPECT(msg.controllen >= sizeof(cmsghdr_) + 4);
	UEXPECT_EQ(cm->level, SOL_NETLINK);
	UEXPECT_EQ(cm->type, NETLINK_PKTINFO);
	UEXPECT_EQ(*(uint32_t *)(cm + 1), 3);
	// The unicast copy, without a group.
	UEXPECT_EQ(nl_recv(u, buf, sizeof(buf), MSG_DONTWAIT, &from), 5);
	UEXPECT_EQ(from.nl_groups, 0x4);

	// After leaving, nothing more arrives.
	UEXPECT_EQ(nl_setopt(m, NETLINK_DROP_MEMBERSHIP, 3), 0);
	UEXPECT_EQ(nl_sendto(s, "again", 5, 0, &to, sizeof(to)), 5);
	UEXPECT_EQ(nl_recv(m, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	close((int)m);
	close((int)s);
	close((int)u);
}

// The request loop of a kernel socket: what is answered, how, and what is silently skipped.
UTEST(request_loop_answers)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
	unsigned char ans[256];
	nlmsghdr *h = (nlmsghdr *)ans;
	nlmsgerr *e = (nlmsgerr *)(ans + sizeof(nlmsghdr));
	unsigned char family[4] = { 0 };

	UASSERT(fd >= 0);
	// Unknown type: the error carries the whole request.
	request r = make_request(100, NLM_F_REQUEST, 7, "abcdefgh", 8);
	UEXPECT_EQ(ask_kernel(fd, r, ans, sizeof(ans)), 16 + 4 + 24);
	UEXPECT_EQ(h->nlmsg_type, NLMSG_ERROR);
	UEXPECT_EQ(h->nlmsg_seq, 7);
	UEXPECT_EQ(h->nlmsg_pid, own_portid(fd));
	UEXPECT_EQ(h->nlmsg_flags, 0);
	UEXPECT_EQ(e->error, -EOPNOTSUPP);
	UEXPECT_EQ(e->msg.nlmsg_len, 24);
	UEXPECT_EQ(memcmp(ans + 36, "abcdefgh", 8), 0);

	// A bare header with the acknowledge flag is accepted: a 36-byte acknowledgement.
	r = make_request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 8, nullptr, 0);
	UEXPECT_EQ(ask_kernel(fd, r, ans, sizeof(ans)), 36);
	UEXPECT_EQ(e->error, 0);
	UEXPECT_EQ(e->msg.nlmsg_seq, 8);

	// Control types and messages that are no requests are not handled; with the acknowledge
	// flag they are acknowledged as handled.
	r = make_request(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 9, nullptr, 0);
	UEXPECT_EQ(ask_kernel(fd, r, ans, sizeof(ans)), 36);
	UEXPECT_EQ(e->error, 0);
	r = make_request(RTM_NEWLINK, 0, 10, family, 4);
	sockaddr_nl k = nl_addr(0, 0);
	UEXPECT_EQ(nl_sendto(fd, &r, r.h.nlmsg_len, 0, &k, sizeof(k)), 20);
	UEXPECT_EQ(nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT), -EAGAIN);

	// Two messages in one buffer, the second with a length below a header: the first is
	// answered, the rest ignored without an error.
	unsigned char two[40] = {};
	request first = make_request(100, NLM_F_REQUEST, 11, nullptr, 0);
	memcpy(two, &first.h, 16);
	nlmsghdr bad = { 8, 100, NLM_F_REQUEST, 12, 0 };
	memcpy(two + 16, &bad, 16);
	UEXPECT_EQ(nl_sendto(fd, two, 32, 0, &k, sizeof(k)), 32);
	UEXPECT_EQ(nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT), 36);
	UEXPECT_EQ(h->nlmsg_seq, 11);
	UEXPECT_EQ(nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT), -EAGAIN);

	// A length beyond the buffer ends processing as well.
	nlmsghdr longer = { 200, 100, NLM_F_REQUEST | NLM_F_ACK, 13, 0 };
	UEXPECT_EQ(nl_sendto(fd, &longer, 16, 0, &k, sizeof(k)), 16);
	UEXPECT_EQ(nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT), -EAGAIN);
	close((int)fd);
}

// A routing change needs the network-administration capability: an unprivileged sender gets
// EPERM in the error message, a get does not need it.
UTEST(unprivileged_change_gets_eperm)
{
	int status = in_child([]() -> int {
		if (setuid_(65534) != 0)
			return 10;
		long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
		unsigned char ans[128], family[4] = { 0 };
		nlmsgerr *e = (nlmsgerr *)(ans + sizeof(nlmsghdr));

		if (fd < 0)
			return 11;
		request r = make_request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 1, family, 4);
		if (ask_kernel(fd, r, ans, sizeof(ans)) != 16 + 4 + 20 || e->error != -EPERM)
			return 12;
		// The dump's first part is the loopback device's record (cut to the buffer).
		r = make_request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 2, family, 4);
		if (ask_kernel(fd, r, ans, sizeof(ans)) <= 0 ||
		    ((nlmsghdr *)ans)->nlmsg_type != RTM_NEWLINK)
			return 13;
		// Joining a routing group is open to everybody, on the user unit it is not.
		sockaddr_nl g = nl_addr(0, 1);
		long fresh = nl_socket(SOCK_RAW, NETLINK_ROUTE);
		if (nl_bind(fresh, &g, sizeof(g)) != 0)
			return 14;
		long us = nl_socket(SOCK_RAW, NETLINK_USERSOCK);
		if (nl_bind(us, &g, sizeof(g)) != -EPERM || nl_setopt(us, NETLINK_ADD_MEMBERSHIP, 1) != -EPERM)
			return 15;
		return 0;
	});
	UEXPECT_EQ(status, 0);
}

namespace {
constexpr uint16_t RTM_NEWNSID = 88, RTM_DELNSID = 89, RTM_GETNSID = 90;
constexpr uint16_t NETNSA_NSID = 1, NETNSA_PID = 2;
constexpr int RTNLGRP_NSID = 28;
constexpr long EEXIST = 17, ENOSPC = 28;
constexpr unsigned long CLONE_NEWNET = 0x40000000;

// A namespace-id request: the family byte padded to 4, then one 32-bit attribute per value
// given (the id, the peer's process id).
request nsid_request(uint16_t type, uint16_t flags, uint32_t seq, int nsid, uint32_t pid)
{
	unsigned char body[20] = {};
	size_t n = 4;
	const struct {
		uint16_t type;
		uint32_t value;
		bool given;
	} attrs[] = { { NETNSA_NSID, (uint32_t)nsid, nsid != -2 }, { NETNSA_PID, pid, pid != 0 } };

	for (const auto &a : attrs) {
		if (!a.given)
			continue;
		nlattr at = { 8, a.type };
		memcpy(body + n, &at, 4);
		memcpy(body + n + 4, &a.value, 4);
		n += 8;
	}
	return make_request(type, flags, seq, body, n);
}

// The id carried by a namespace-id message (28 bytes: header, family, one attribute).
int nsid_of(const unsigned char *msg) { return *(const int *)(msg + 24); }

// Waits up to about two seconds for a message on a non-blocking read.
long recv_within(long fd, void *buf, size_t n)
{
	const ktimespec pause = { 0, 20000000 };
	long got = -EAGAIN;

	for (int i = 0; i < 100 && got == -EAGAIN; i++) {
		got = nl_recv(fd, buf, n, MSG_DONTWAIT);
		if (got == -EAGAIN)
			sys(__NR_nanosleep, &pause, nullptr);
	}
	return got;
}
} // namespace

// Namespace ids over routing netlink: asking assigns nothing (-1); a requested id is given and
// announced to group 28; the same peer again is EEXIST, the same id for another peer ENOSPC;
// the dump lists it; and when the peer dies, the id is withdrawn with RTM_DELNSID.
UTEST(namespace_ids)
{
	int ready[2], hold[2];
	unsigned char ans[256], note[64];
	nlmsghdr *h = (nlmsghdr *)ans;
	nlmsgerr *e = (nlmsgerr *)(ans + sizeof(nlmsghdr));
	char c;

	UASSERT(sys(__NR_pipe, ready) == 0 && sys(__NR_pipe, hold) == 0);
	pid_t child = fork();
	if (child == 0) {
		// The child lives in a namespace of its own until the parent closes its pipe.
		close(ready[0]);
		close(hold[1]);
		if (sys(__NR_unshare, CLONE_NEWNET) != 0)
			_exit(1);
		write(ready[1], "r", 1);
		read(hold[0], &c, 1);
		_exit(0);
	}
	UASSERT(child > 0);
	close(ready[1]);
	close(hold[0]);
	UASSERT(read(ready[0], &c, 1) == 1);

	long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE), lis = nl_socket(SOCK_RAW, NETLINK_ROUTE);
	sockaddr_nl any = nl_addr(0, 0);
	UASSERT(fd >= 0 && lis >= 0);
	// Bound first: an unbound socket's port id 0 is the notifications' own and is passed over.
	UASSERT(nl_bind(lis, &any, sizeof(any)) == 0);
	UASSERT(nl_setopt(lis, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NSID) == 0);

	request r = nsid_request(RTM_GETNSID, NLM_F_REQUEST, 1, -2, (uint32_t)child);
	UEXPECT_EQ(ask_kernel(fd, r, ans, sizeof(ans)), 28);
	UEXPECT_EQ(h->nlmsg_type, RTM_NEWNSID);
	UEXPECT_EQ(h->nlmsg_seq, 1);
	UEXPECT_EQ(nsid_of(ans), -1);
	UEXPECT_EQ(nl_recv(lis, note, sizeof(note), MSG_DONTWAIT), -EAGAIN);

	r = nsid_request(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK, 2, 5, (uint32_t)child);
	UEXPECT_EQ(ask_kernel(fd, r, ans, sizeof(ans)), 36);
	UEXPECT_EQ(e->error, 0);
	UEXPECT_EQ(nl_recv(lis, note, sizeof(note), MSG_DONTWAIT), 28);
	UEXPECT_EQ(((nlmsghdr *)note)->nlmsg_type, RTM_NEWNSID);
	UEXPECT_EQ(nsid_of(note), 5);

	UEXPECT_TABLE(
		t,
		{ "same peer again",
		  (ask_kernel(fd, nsid_request(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK, 3, 6, (uint32_t)child),
			      ans, sizeof(ans)),
		   (long)e->error),
		  -EEXIST },
		{ "same id, another peer",
		  (ask_kernel(fd, nsid_request(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK, 4, 5, (uint32_t)getpid()),
			      ans, sizeof(ans)),
		   (long)e->error),
		  -ENOSPC },
		{ "no id attribute",
		  (ask_kernel(fd, nsid_request(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK, 5, -2, (uint32_t)child),
			      ans, sizeof(ans)),
		   (long)e->error),
		  -EINVAL },
		{ "no peer",
		  (ask_kernel(fd, nsid_request(RTM_GETNSID, NLM_F_REQUEST | NLM_F_ACK, 6, -2, 0), ans,
			      sizeof(ans)),
		   (long)e->error),
		  -EINVAL });

	r = nsid_request(RTM_GETNSID, NLM_F_REQUEST, 7, -2, (uint32_t)child);
	UEXPECT_EQ(ask_kernel(fd, r, ans, sizeof(ans)), 28);
	UEXPECT_EQ(nsid_of(ans), 5);

	// The dump: one message per id, then the done message.
	r = nsid_request(RTM_GETNSID, NLM_F_REQUEST | NLM_F_DUMP, 8, -2, 0);
	long n = ask_kernel(fd, r, ans, sizeof(ans));
	UEXPECT(n >= 28);
	UEXPECT_EQ(h->nlmsg_type, RTM_NEWNSID);
	UEXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
	UEXPECT_EQ(nsid_of(ans), 5);
	if (n == 28)
		n = nl_recv(fd, ans, sizeof(ans), 0);
	else
		memmove(ans, ans + 28, (size_t)(n -= 28));
	UEXPECT_EQ(h->nlmsg_type, NLMSG_DONE);

	// Only the refused request's error answers were sent, no announcement.
	UEXPECT_EQ(nl_recv(lis, note, sizeof(note), MSG_DONTWAIT), -EAGAIN);

	close(hold[1]);
	UEXPECT_EQ(wait_status(child), 0);
	UEXPECT_EQ(recv_within(lis, note, sizeof(note)), 28);
	UEXPECT_EQ(((nlmsghdr *)note)->nlmsg_type, RTM_DELNSID);
	UEXPECT_EQ(nsid_of(note), 5);
	close(ready[0]);
	close((int)fd);
	close((int)lis);
}

// Routing dumps: with no addresses, the address dump is one buffer holding only the done
// message, whose payload is 0; the link dump starts with the loopback device (index 1) and
// ends with the done message.
UTEST(routing_dumps)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
	unsigned char ans[4096], family[4] = { 0 };
	nlmsghdr *h = (nlmsghdr *)ans;

	UASSERT(fd >= 0);
	request r = make_request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 20 + RTM_GETADDR, family, 4);
	UEXPECT_EQ(ask_kernel(fd, r, ans, sizeof(ans)), 20);
	UEXPECT_EQ(h->nlmsg_type, NLMSG_DONE);
	UEXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
	UEXPECT_EQ(h->nlmsg_seq, 20u + RTM_GETADDR);
	UEXPECT_EQ(*(int *)(ans + 16), 0);
	UEXPECT_EQ(nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT), -EAGAIN);

	r = make_request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 77, family, 4);
	long n = ask_kernel(fd, r, ans, sizeof(ans));
	UEXPECT(n > 16 + 16);
	UEXPECT_EQ(h->nlmsg_type, RTM_NEWLINK);
	UEXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
	UEXPECT_EQ(h->nlmsg_seq, 77u);
	UEXPECT_EQ(*(int *)(ans + 16 + 4), 1);
	// The rest of the dump follows in further reads, the done message last.
	bool done = false;
	for (int i = 0; i < 8 && !done && n > 0; i++) {
		for (long off = 0; off + 16 <= n;) {
			nlmsghdr *m = (nlmsghdr *)(ans + off);

			if (m->nlmsg_type == NLMSG_DONE)
				done = true;
			if (m->nlmsg_len < 16)
				break;
			off += (m->nlmsg_len + 3) & ~3u;
		}
		if (!done)
			n = nl_recv(fd, ans, sizeof(ans), 0);
	}
	UEXPECT(done);
	close((int)fd);
}

namespace {
// The attribute of a type within [a, a + len), or NULL.
const nlattr *find_attr(const unsigned char *a, long len, uint16_t type)
{
	while (len >= 4) {
		const nlattr *at = (const nlattr *)a;

		if (at->nla_len < 4 || at->nla_len > len)
			return nullptr;
		if ((at->nla_type & 0x3fff) == type)
			return at;
		long step = (at->nla_len + 3) & ~3;
		a += step;
		len -= step;
	}
	return nullptr;
}

request genl_get_family(uint16_t flags, uint32_t seq, const char *name)
{
	unsigned char body[32] = {};
	size_t n = strlen(name) + 1;

	body[0] = CTRL_CMD_GETFAMILY;
	body[1] = 1;
	nlattr at = { (uint16_t)(4 + n), CTRL_ATTR_FAMILY_NAME };
	memcpy(body + 4, &at, 4);
	memcpy(body + 8, name, n);
	return make_request(GENL_ID_CTRL, flags, seq, body, 8 + ((n + 3) & ~3u));
}
} // namespace

// The controller answers for itself by name, with its id and its one group "notify" (16); an
// unknown name is ENOENT; a request with echo and acknowledge gets the reply and then the
// acknowledgement.
UTEST(genl_controller)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_GENERIC);
	unsigned char ans[1024];
	nlmsghdr *h = (nlmsghdr *)ans;

	UASSERT(fd >= 0);
	request r = genl_get_family(NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO, 30, "nlctrl");
	long n = ask_kernel(fd, r, ans, sizeof(ans));
	UASSERT(n > 20);
	UEXPECT_EQ(h->nlmsg_type, GENL_ID_CTRL);
	UEXPECT_EQ(h->nlmsg_seq, 30);
	UEXPECT_EQ(ans[16], CTRL_CMD_NEWFAMILY);
	UEXPECT_EQ(ans[17], 2);
	const nlattr *id = find_attr(ans + 20, n - 20, CTRL_ATTR_FAMILY_ID);
	UASSERT(id != nullptr);
	UEXPECT_EQ(*(uint16_t *)(id + 1), GENL_ID_CTRL);
	const nlattr *name = find_attr(ans + 20, n - 20, CTRL_ATTR_FAMILY_NAME);
	UASSERT(name != nullptr);
	UEXPECT_EQ(strcmp((const char *)(name + 1), "nlctrl"), 0);
	const nlattr *groups = find_attr(ans + 20, n - 20, CTRL_ATTR_MCAST_GROUPS);
	UASSERT(groups != nullptr);
	const nlattr *g1 = find_attr((const unsigned char *)(groups + 1), groups->nla_len - 4, 1);
	UASSERT(g1 != nullptr);
	const nlattr *gid = find_attr((const unsigned char *)(g1 + 1), g1->nla_len - 4, 2);
	const nlattr *gname = find_attr((const unsigned char *)(g1 + 1), g1->nla_len - 4, 1);
	UASSERT(gid && gname);
	UEXPECT_EQ(*(uint32_t *)(gid + 1), 16);
	UEXPECT_EQ(strcmp((const char *)(gname + 1), "notify"), 0);
	UEXPECT_EQ(nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT), 36);
	UEXPECT_EQ(h->nlmsg_type, NLMSG_ERROR);
	UEXPECT_EQ(((nlmsgerr *)(ans + 16))->error, 0);

	r = genl_get_family(NLM_F_REQUEST, 31, "no-such-family");
	UEXPECT_EQ(ask_kernel(fd, r, ans, sizeof(ans)), 16 + 4 + r.h.nlmsg_len);
	UEXPECT_EQ(((nlmsgerr *)(ans + 16))->error, -ENOENT);

	// Group 16 can be joined without privilege.
	UEXPECT_EQ(nl_setopt(fd, NETLINK_ADD_MEMBERSHIP, 16), 0);
	close((int)fd);
}

// A dump answers over several reads: the controller's family list in one buffer, the done
// message in a later one, which only the read of the first produces; a second dump asked for
// while the first runs is refused with EBUSY.
UTEST(dump_spans_reads)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_GENERIC);
	unsigned char ans[4096];
	nlmsghdr *h = (nlmsghdr *)ans;
	unsigned char body[4] = { CTRL_CMD_GETFAMILY, 1 };
	sockaddr_nl k = nl_addr(0, 0);

	UASSERT(fd >= 0);
	request r = make_request(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 40, body, 4);
	UEXPECT_EQ(nl_sendto(fd, &r, r.h.nlmsg_len, 0, &k, sizeof(k)), (long)r.h.nlmsg_len);
	r.h.nlmsg_seq = 41;
	UEXPECT_EQ(nl_sendto(fd, &r, r.h.nlmsg_len, 0, &k, sizeof(k)), (long)r.h.nlmsg_len);

	long n = nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT);
	UASSERT(n > 20);
	int families = 0;
	for (long off = 0; off + 16 <= n; off += (((nlmsghdr *)(ans + off))->nlmsg_len + 3) & ~3) {
		nlmsghdr *m = (nlmsghdr *)(ans + off);
		UEXPECT_EQ(m->nlmsg_type, GENL_ID_CTRL);
		UEXPECT(m->nlmsg_flags & NLM_F_MULTI);
		UEXPECT_EQ(m->nlmsg_seq, 40);
		families++;
	}
	UEXPECT(families >= 1);

	n = nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT);
	UEXPECT_EQ(n, 16 + 4 + 20);
	UEXPECT_EQ(h->nlmsg_type, NLMSG_ERROR);
	UEXPECT_EQ(h->nlmsg_seq, 41);
	UEXPECT_EQ(((nlmsgerr *)(ans + 16))->error, -16 /* EBUSY */);

	UEXPECT_EQ(nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT), 20);
	UEXPECT_EQ(h->nlmsg_type, NLMSG_DONE);
	UEXPECT_EQ(h->nlmsg_seq, 40);
	UEXPECT_EQ(*(int *)(ans + 16), 0);
	UEXPECT_EQ(nl_recv(fd, ans, sizeof(ans), MSG_DONTWAIT), -EAGAIN);
	close((int)fd);
}

// Socket diagnostics: a family above 40 or another request type is EINVAL, a family without a
// dumper is ENOENT.
UTEST(sock_diag_requests)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_SOCK_DIAG);
	unsigned char ans[128];
	nlmsgerr *e = (nlmsgerr *)(ans + 16);

	UASSERT(fd >= 0);
	struct {
		unsigned char family;
		uint16_t type;
		long want;
	} cases[] = {
		{ 41, 20, -EINVAL },
		{ 1, 21, -EINVAL },
		{ 3, 20, -ENOENT },
	};
	for (auto &c : cases) {
		unsigned char body[4] = { c.family, 0 };
		request r = make_request(c.type, NLM_F_REQUEST, c.family, body, 4);
		UEXPECT(ask_kernel(fd, r, ans, sizeof(ans)) > 16);
		UEXPECT_EQ(e->error, c.want);
	}
	close((int)fd);
}

// /proc/net/netlink: the header line, then a line for each socket of the namespace, among them
// this program's bound socket with its unit, port id and groups.
UTEST(proc_net_netlink)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_USERSOCK);
	sockaddr_nl g = nl_addr(0, 0x30);
	static char text[16384];
	char want[64];

	UASSERT(mount_proc());
	UASSERT(fd >= 0 && nl_bind(fd, &g, sizeof(g)) == 0);
	long n = read_file("/proc/net/netlink", text, sizeof(text) - 1);
	UASSERT(n > 0);
	text[n] = 0;
	static const char header[] =
		"sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n";
	UEXPECT_EQ(strncmp(text, header, sizeof(header) - 1), 0);
	snprintf(want, sizeof(want), " 2   %-6u 00000030 0        0        0 ", own_portid(fd));
	UEXPECT(strstr(text, want) != nullptr);
	// The kernel sockets of the routing, diagnostics and generic units are listed too.
	UEXPECT(strstr(text, " 0   0      00000000") != nullptr);
	UEXPECT(strstr(text, " 4   0      00000000") != nullptr);
	UEXPECT(strstr(text, " 16  0      00000000") != nullptr);
	close((int)fd);
}

// A socket's descriptor links to "socket:[inode]", the inode being the one fstat shows, for a
// netlink socket and both ends of a Unix pair; the link's target is no path to open.
UTEST(socket_descriptor_links)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
	int sv[2] = { -1, -1 };
	long pa[] = { 1 /* AF_UNIX */, SOCK_STREAM, 0, (long)sv };

	UASSERT(mount_proc());
	UASSERT(fd >= 0);
	UASSERT(socketcall(8 /* SYS_SOCKETPAIR */, pa) == 0);
	long fds[] = { fd, sv[0], sv[1] };
	unsigned long long inos[3] = {};
	for (int i = 0; i < 3; i++) {
		char path[32], link[64], want[64];
		struct stat64 st;

		snprintf(path, sizeof(path), "/proc/self/fd/%ld", fds[i]);
		UEXPECT_EQ(fstat_((int)fds[i], &st), 0);
		inos[i] = st.st_ino;
		UEXPECT_EQ(st.st_mode & 0170000, 0140000);
		snprintf(want, sizeof(want), "socket:[%llu]", st.st_ino);
		long n = readlink_(path, link, sizeof(link) - 1);
		UEXPECT_EQ(n, (long)strlen(want));
		if (n > 0) {
			link[n] = '\0';
			UEXPECT_EQ(strcmp(link, want), 0);
		}
	}
	UEXPECT(inos[0] != inos[1] && inos[1] != inos[2] && inos[0] != inos[2]);
	close((int)fd);
	close(sv[0]);
	close(sv[1]);
}

// ---- shared rings ----
namespace {
struct nl_mmap_req {
	unsigned block_size, block_nr, frame_size, frame_nr;
};
struct nl_mmap_hdr {
	unsigned status, len;
	uint32_t group, pid, uid, gid;
};
enum { ST_UNUSED = 0, ST_RESERVED = 1, ST_VALID = 2, ST_COPY = 3, ST_SKIP = 4 };
constexpr short POLLIN = 1, POLLOUT = 4;

// Frame i of a ring of fpb frames per block, blocks of bsize bytes, starting at base.
volatile nl_mmap_hdr *frame(long base, unsigned i, unsigned fsize, unsigned fpb, unsigned bsize)
{
	return (volatile nl_mmap_hdr *)(base + (i / fpb) * bsize + (i % fpb) * fsize);
}

// Asks the routing unit for an acknowledgement of a no-op: 36 bytes back.
long ask_ack(long fd, uint32_t seq)
{
	request r = make_request(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, seq, nullptr, 0);
	sockaddr_nl k = nl_addr(0, 0);

	return nl_sendto(fd, &r, r.h.nlmsg_len, 0, &k, sizeof(k));
}

// The message of a frame the kernel marked valid, checked as the acknowledgement of seq.
bool is_ack_frame(volatile nl_mmap_hdr *f, uint32_t seq)
{
	nlmsghdr h;
	nlmsgerr e;

	if (f->status != ST_VALID || f->len != 36)
		return false;
	memcpy(&h, (const void *)(f + 1), sizeof(h));
	memcpy(&e, (const char *)(f + 1) + sizeof(h), sizeof(e));
	return h.nlmsg_type == NLMSG_ERROR && h.nlmsg_len == 36 && h.nlmsg_seq == seq &&
	       e.error == 0 && e.msg.nlmsg_seq == seq;
}
} // namespace

// The geometry of a ring is checked before anything is allocated, a ring is set up once, and
// the mapping must cover every ring exactly.
UTEST(ring_setup_and_mapping_checks)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
	const nl_mmap_req good = { 8192, 2, 2048, 8 };
	const nl_mmap_req none = { 0, 0, 0, 0 };

	UASSERT(fd >= 0);
	const nl_mmap_req frame20 = { 8192, 2, 20, 8 }, frame2050 = { 8192, 2, 2050, 8 },
			  block6000 = { 6000, 2, 2048, 8 }, seven = { 8192, 2, 2048, 7 },
			  noframes = { 0, 0, 0, 1 }, negative = { 0x80000000u, 1, 4096, 0x80000 };
	UEXPECT_TABLE(t, { "frame below a header", nl_setopt_buf(fd, NETLINK_RX_RING, &frame20, 16), -EINVAL },
		      { "frame not 4-aligned", nl_setopt_buf(fd, NETLINK_RX_RING, &frame2050, 16), -EINVAL },
		      { "block not pages", nl_setopt_buf(fd, NETLINK_RX_RING, &block6000, 16), -EINVAL },
		      { "frame count", nl_setopt_buf(fd, NETLINK_RX_RING, &seven, 16), -EINVAL },
		      { "removal with frames", nl_setopt_buf(fd, NETLINK_RX_RING, &noframes, 16), -EINVAL },
		      { "negative block size", nl_setopt_buf(fd, NETLINK_TX_RING, &negative, 16), -EINVAL },
		      { "short request", nl_setopt_buf(fd, NETLINK_RX_RING, &good, 12), -EINVAL },
		      { "no ring to map", mmap_shared(fd, 16384), -EINVAL });

	UEXPECT_EQ(nl_setopt_buf(fd, NETLINK_RX_RING, &good, 16), 0);
	UEXPECT_EQ(nl_setopt_buf(fd, NETLINK_RX_RING, &good, 16), -EBUSY);
	UEXPECT_EQ(mmap_shared(fd, 12288), -EINVAL);
	UEXPECT_EQ(mmap_shared(fd, 20480), -EINVAL);
	long base = mmap_shared(fd, 16384);
	UASSERT(base > 0 || base < -4095);
	// A mapped ring stays as it is.
	UEXPECT_EQ(nl_setopt_buf(fd, NETLINK_RX_RING, &none, 16), -EBUSY);
	UEXPECT_EQ(nl_setopt_buf(fd, NETLINK_TX_RING, &good, 16), -EBUSY);
	UEXPECT_EQ(munmap_(base, 16384), 0);
	UEXPECT_EQ(nl_setopt_buf(fd, NETLINK_TX_RING, &good, 16), 0);
	// Both rings: the receive ring's pages come first.
	UEXPECT_EQ(mmap_shared(fd, 16384), -EINVAL);
	base = mmap_shared(fd, 32768);
	UASSERT(base > 0 || base < -4095);
	UEXPECT_EQ(munmap_(base, 32768), 0);
	UEXPECT_EQ(nl_setopt_buf(fd, NETLINK_RX_RING, &none, 16), 0);
	UEXPECT_EQ(nl_setopt_buf(fd, NETLINK_RX_RING, &good, 16), 0);
	close((int)fd);
}

// Kernel answers that fit a frame are written into the current frame and marked valid, with no
// copy on the receive queue; skipped frames are passed over; an answer too big for a frame waits
// on the queue behind a frame marked for copying; a full ring loses the message and tells the
// reader once.
UTEST(receive_ring_frames_written_in_place)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
	const nl_mmap_req req = { 8192, 2, 2048, 8 };
	unsigned char buf[4096];

	UASSERT(fd >= 0);
	UASSERT(nl_setopt_buf(fd, NETLINK_RX_RING, &req, 16) == 0);
	long base = mmap_shared(fd, 16384);
	UASSERT(base > 0 || base < -4095);
	auto f = [&](unsigned i) { return frame(base, i, 2048, 4, 8192); };

	for (unsigned i = 0; i < 8; i++)
		UEXPECT_EQ(f(i)->status, ST_UNUSED);
	UEXPECT_EQ(poll1(fd, POLLIN) & POLLIN, 0);

	UEXPECT_EQ(ask_ack(fd, 40), 16);
	UEXPECT(is_ack_frame(f(0), 40));
	UEXPECT_EQ(f(0)->pid, 0);
	UEXPECT_EQ(f(0)->group, 0);
	UEXPECT_EQ(f(1)->status, ST_UNUSED);
	// Nothing went to the queue.
	UEXPECT_EQ(nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	UEXPECT_EQ(poll1(fd, POLLIN) & POLLIN, POLLIN);
	f(0)->status = ST_UNUSED;
	UEXPECT_EQ(poll1(fd, POLLIN) & POLLIN, 0);

	// A frame marked to skip is left alone; the next one takes the message.
	f(1)->status = ST_SKIP;
	UEXPECT_EQ(ask_ack(fd, 41), 16);
	UEXPECT_EQ(f(1)->status, ST_SKIP);
	UEXPECT(is_ack_frame(f(2), 41));
	f(1)->status = ST_UNUSED;
	f(2)->status = ST_UNUSED;

	// An error answer carries the request back: 2100 bytes of request do not fit a frame.
	static unsigned char big[2100];
	nlmsghdr bh = { sizeof(big), 100, NLM_F_REQUEST, 42, 0 };
	sockaddr_nl k = nl_addr(0, 0);
	memcpy(big, &bh, sizeof(bh));
	UEXPECT_EQ(nl_sendto(fd, big, sizeof(big), 0, &k, sizeof(k)), (long)sizeof(big));
	UEXPECT_EQ(f(3)->status, ST_COPY);
	UEXPECT_EQ(f(3)->len, 16 + 4 + sizeof(big));
	UEXPECT_EQ(nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), (long)(16 + 4 + sizeof(big)));
	UEXPECT_EQ(((nlmsghdr *)buf)->nlmsg_seq, 42);
	UEXPECT_EQ(((nlmsgerr *)(buf + 16))->error, -EOPNOTSUPP);
	f(3)->status = ST_UNUSED;

	// Every frame taken: the answer is lost, and the reader hears of it once.
	for (unsigned i = 0; i < 8; i++)
		f(i)->status = ST_VALID;
	UEXPECT_EQ(ask_ack(fd, 43), 16);
	UEXPECT_EQ(nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), -ENOBUFS);
	UEXPECT_EQ(nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	for (unsigned i = 0; i < 8; i++)
		UEXPECT_EQ(f(i)->status, ST_VALID);

	// Freed again, the ring takes answers where it left off.
	for (unsigned i = 0; i < 8; i++)
		f(i)->status = ST_UNUSED;
	UEXPECT_EQ(ask_ack(fd, 44), 16);
	UEXPECT(is_ack_frame(f(4), 44));
	munmap_(base, 16384);
	close((int)fd);
}

// A dump's steps are written into page-sized frames; poll runs the next step while the ring has
// room, so the done message follows without a read.
UTEST(dump_steps_fill_frames)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
	const nl_mmap_req req = { 4096, 4, 4096, 4 };
	unsigned char family[4] = { 0 };
	unsigned char buf[256];

	UASSERT(fd >= 0);
	UASSERT(nl_setopt_buf(fd, NETLINK_RX_RING, &req, 16) == 0);
	long base = mmap_shared(fd, 16384);
	UASSERT(base > 0 || base < -4095);
	auto f = [&](unsigned i) { return frame(base, i, 4096, 1, 4096); };

	request r = make_request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 50, family, 4);
	sockaddr_nl k = nl_addr(0, 0);
	UEXPECT_EQ(nl_sendto(fd, &r, r.h.nlmsg_len, 0, &k, sizeof(k)), 20);
	UEXPECT_EQ(f(0)->status, ST_VALID);
	nlmsghdr h;
	memcpy(&h, (const void *)(f(0) + 1), sizeof(h));
	UEXPECT_EQ(h.nlmsg_type, RTM_NEWLINK);
	UEXPECT_EQ(h.nlmsg_seq, 50);
	UEXPECT(h.nlmsg_len <= f(0)->len);

	// Poll may run up to three more steps here; the links come first, the done message last.
	UEXPECT_EQ(poll1(fd, POLLIN) & POLLIN, POLLIN);
	unsigned done = 0;
	for (unsigned i = 1; i < 4 && !done && f(i)->status == ST_VALID; i++) {
		memcpy(&h, (const void *)(f(i) + 1), sizeof(h));
		if (h.nlmsg_type == NLMSG_DONE) {
			done = i;
			UEXPECT_EQ(f(i)->len, 20);
		} else {
			UEXPECT_EQ(h.nlmsg_type, RTM_NEWLINK);
		}
	}
	UEXPECT(done != 0);
	if (done && done < 3)
		UEXPECT_EQ(f(done + 1)->status, ST_UNUSED);
	UEXPECT_EQ(nl_recv(fd, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	munmap_(base, 16384);
	close((int)fd);
}

// Sending with an empty vector sends the valid transmit frames, each given back to the user;
// with none valid it sends nothing.
UTEST(transmit_ring_sends_valid_frames)
{
	long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
	const nl_mmap_req req = { 4096, 1, 2048, 2 };
	sockaddr_nl k = nl_addr(0, 0);

	UASSERT(fd >= 0);
	UASSERT(nl_setopt_buf(fd, NETLINK_RX_RING, &req, 16) == 0);
	UASSERT(nl_setopt_buf(fd, NETLINK_TX_RING, &req, 16) == 0);
	long base = mmap_shared(fd, 8192);
	UASSERT(base > 0 || base < -4095);
	volatile nl_mmap_hdr *rx0 = frame(base, 0, 2048, 2, 4096);
	volatile nl_mmap_hdr *tx0 = frame(base + 4096, 0, 2048, 2, 4096);
	volatile nl_mmap_hdr *tx1 = frame(base + 4096, 1, 2048, 2, 4096);

	UEXPECT_EQ(poll1(fd, POLLOUT) & POLLOUT, POLLOUT);
	UEXPECT_EQ(nl_sendto(fd, nullptr, 0, MSG_DONTWAIT, &k, sizeof(k)), 0);

	request r = make_request(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 60, nullptr, 0);
	memcpy((void *)(tx0 + 1), &r, 16);
	tx0->len = 16;
	tx0->status = ST_VALID;
	UEXPECT_EQ(nl_sendto(fd, nullptr, 0, MSG_DONTWAIT, &k, sizeof(k)), 16);
	UEXPECT_EQ(tx0->status, ST_UNUSED);
	UEXPECT(is_ack_frame(rx0, 60));

	// A length beyond the frame is refused and the frame left to the user.
	tx1->len = 2048;
	tx1->status = ST_VALID;
	UEXPECT_EQ(nl_sendto(fd, nullptr, 0, MSG_DONTWAIT, &k, sizeof(k)), -EINVAL);
	UEXPECT_EQ(tx1->status, ST_VALID);
	munmap_(base, 8192);
	close((int)fd);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
