// Ping sockets: who may open one, identifier binding, what a request may be, echo requests on
// the wire and replies reaching only the socket (and namespace) whose identifier they carry,
// errors reported by the socket's settings, and the lines of /proc/net/icmp.
#include <net/ping.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/tcp_states.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/ktest_file.h>
#include <norvo/user_namespace.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include "icmp_fixture.h"
#include "../core/net_testkit.h"

static void ping_range_set(struct net *net, gid_t low, gid_t high)
{
	write_seqlock(&net->ipv4.ping_group_range.lock);
	net->ipv4.ping_group_range.range[0] = make_kgid(&init_user_ns, low);
	net->ipv4.ping_group_range.range[1] = make_kgid(&init_user_ns, high);
	write_sequnlock(&net->ipv4.ping_group_range.lock);
}

static int ping_open(struct net *net, struct socket **sock)
{
	return __sock_create(net, PF_INET, SOCK_DGRAM, IPPROTO_ICMP, sock, 1);
}

static int ping_bind_to(struct socket *sock, __be32 addr, u16 ident)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = htons(ident);
	return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
}

// Sends an echo request (identifier 0xBEEF as written by the caller) with data to daddr.
static int ping_send(struct socket *sock, __be32 daddr, u16 seq, const void *data, int len,
		     u8 type = ICMP_ECHO, u8 code = 0, int flags = 0)
{
	u8 buf[128];
	struct icmphdr *h = (struct icmphdr *)buf;
	struct sockaddr_in sin = {};
	struct msghdr msg = {};
	struct kvec vec = { buf, sizeof(*h) + (size_t)len };

	h->type = type;
	h->code = code;
	h->checksum = 0;
	h->un.echo.id = htons(0xBEEF);
	h->un.echo.sequence = htons(seq);
	memcpy(buf + sizeof(*h), data, (size_t)len);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = daddr;
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	msg.msg_flags = flags;
	return kernel_sendmsg(sock, &msg, &vec, 1, vec.iov_len);
}

static int ping_recv(struct socket *sock, u8 *buf, int size, struct sockaddr_in *from)
{
	struct msghdr msg = {};
	struct kvec vec = { buf, (size_t)size };

	msg.msg_name = from;
	msg.msg_namelen = sizeof(*from);
	return kernel_recvmsg(sock, &msg, &vec, 1, (size_t)size, MSG_DONTWAIT);
}

// Creation needs the effective group or a supplementary group in ping_group_range; the
// default range (1, 0) admits nobody.
static void create_needs_group(struct ktest *t)
{
	static const struct {
		gid_t low, high;
		gid_t egid, extra; // extra: a supplementary group, 0 for none
		int err;
	} rows[] = {
		{ 1, 0, 0, 0, -EACCES },
		{ 0, 0, 0, 0, 0 },
		{ 4000, 4001, 4001, 0, 0 },
		{ 4000, 4001, 4002, 4000, 0 },
		{ 4000, 4001, 4002, 4003, -EACCES },
		{ 4000, 4001, 3999, 0, -EACCES },
	};
	kgid_t low = init_net.ipv4.ping_group_range.range[0];
	kgid_t high = init_net.ipv4.ping_group_range.range[1];

	for (const auto &r : rows) {
		struct cred *c = prepare_creds();
		KTEST_ASSERT(t, c);
		c->egid = make_kgid(&init_user_ns, r.egid);
		struct group_info *gi = groups_alloc(r.extra ? 1 : 0);
		KTEST_ASSERT(t, gi);
		if (r.extra)
			GROUP_AT(gi, 0) = make_kgid(&init_user_ns, r.extra);
		set_groups(c, gi);
		put_group_info(gi);
		ping_range_set(&init_net, r.low, r.high);

		const struct cred *old = override_creds(c);
		struct socket *sock = nullptr;
		int err = ping_open(&init_net, &sock);
		revert_creds(old);
		put_cred(c);

		KTEST_EXPECT_MSG(t, err == r.err, "range %u-%u egid %u group %u: %d", r.low, r.high,
				 r.egid, r.extra, err);
		if (!err)
			sock_release(sock);
	}
	init_net.ipv4.ping_group_range.range[0] = low;
	init_net.ipv4.ping_group_range.range[1] = high;
}

// Only an echo request of 8 bytes or more, with a destination, within 64 KiB, may be sent.
static void send_refusals(struct ktest *t)
{
	ping_range_set(&init_net, 0, 0);
	struct socket *sock;
	KTEST_ASSERT(t, ping_open(&init_net, &sock) == 0);
	u8 buf[16] = { ICMP_ECHO, 0 };
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = IP4(192, 0, 2, 1); // never reached: every row fails first
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;

	KTEST_BIG(u8, huge, 70000);
	huge[0] = ICMP_ECHO;
	u8 reply[8] = { ICMP_ECHOREPLY, 0 }, code1[8] = { ICMP_ECHO, 1 };
	const struct {
		const char *what;
		void *name;
		int namelen;
		void *data;
		size_t len;
		int flags;
		int err;
	} rows[] = {
		{ "echo reply", &sin, sizeof(sin), reply, 8, 0, -EINVAL },
		{ "code 1", &sin, sizeof(sin), code1, 8, 0, -EINVAL },
		{ "4 bytes", &sin, sizeof(sin), buf, 4, 0, -EFAULT },
		{ "no destination", nullptr, 0, buf, 8, 0, -EDESTADDRREQ },
		{ "short address", &sin, 8, buf, 8, 0, -EINVAL },
		{ "inet6 address", &sin6, sizeof(sin6), buf, 8, 0, -EAFNOSUPPORT },
		{ "out of band", &sin, sizeof(sin), buf, 8, MSG_OOB, -EOPNOTSUPP },
		{ "too long", &sin, sizeof(sin), huge, sizeof(huge), 0, -EMSGSIZE },
	};
	for (const auto &r : rows) {
		struct msghdr msg = {};
		struct kvec vec = { r.data, r.len };

		msg.msg_name = r.name;
		msg.msg_namelen = r.namelen;
		msg.msg_flags = r.flags;
		int err = kernel_sendmsg(sock, &msg, &vec, 1, r.len);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d", r.what, err);
	}
	sock_release(sock);
	ping_range_set(&init_net, 1, 0);
}

// Binding: only local (or any) addresses of the family, one identifier per socket, and an
// identifier already held conflicts unless both sockets allow reuse.
static void bind_rules(struct ktest *t)
{
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	ping_range_set(ns.net, 0, 0);
	static const struct {
		const char *what;
		sa_family_t family;
		__be32 addr;
		int addr_len;
		int nonlocal;
		int err;
	} rows[] = {
		{ "any", AF_INET, 0, 16, 0, 0 },
		{ "local", AF_INET, ICMPNS_LOCAL, 16, 0, 0 },
		{ "unspec any", AF_UNSPEC, 0, 16, 0, 0 },
		{ "unspec address", AF_UNSPEC, ICMPNS_LOCAL, 16, 0, -EAFNOSUPPORT },
		{ "short", AF_INET, 0, 15, 0, -EINVAL },
		{ "inet6", AF_INET6, 0, 16, 0, -EAFNOSUPPORT },
		{ "not ours", AF_INET, IP4(192, 0, 2, 1), 16, 0, -EADDRNOTAVAIL },
		{ "not ours, nonlocal bind", AF_INET, IP4(192, 0, 2, 1), 16, 1, 0 },
		{ "broadcast", AF_INET, IP4(255, 255, 255, 255), 16, 1, -EADDRNOTAVAIL },
		{ "subnet broadcast", AF_INET, ICMPNS_BCAST, 16, 1, -EADDRNOTAVAIL },
		{ "multicast", AF_INET, IP4(224, 0, 0, 1), 16, 1, -EADDRNOTAVAIL },
	};
	for (const auto &r : rows) {
		struct socket *sock;
		KTEST_ASSERT(t, ping_open(ns.net, &sock) == 0);
		ns.net->ipv4.sysctl_ip_nonlocal_bind = r.nonlocal;
		struct sockaddr_in sin = {};
		sin.sin_family = r.family;
		sin.sin_addr.s_addr = r.addr;
		sin.sin_port = htons(0x3001);
		int err = kernel_bind(sock, (struct sockaddr *)&sin, r.addr_len);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d", r.what, err);
		if (!err) {
			KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, 0x3001);
			KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_sport, htons(0x3001));
			KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_rcv_saddr, r.addr);
			// A socket has one identifier for life.
			KTEST_EXPECT_EQ(t, ping_bind_to(sock, 0, 0x3002), -EINVAL);
		} else {
			KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, 0);
		}
		sock_release(sock);
	}
	ns.net->ipv4.sysctl_ip_nonlocal_bind = 0;

	static const struct {
		int reuse_a, reuse_b;
		int err;
	} pairs[] = { { 1, 1, 0 }, { 1, 0, -EADDRINUSE }, { 0, 1, -EADDRINUSE }, { 0, 0, -EADDRINUSE } };
	for (const auto &p : pairs) {
		struct socket *a, *b;
		KTEST_ASSERT(t, ping_open(ns.net, &a) == 0);
		KTEST_ASSERT(t, ping_open(ns.net, &b) == 0);
		a->sk->sk_reuse = (unsigned char)p.reuse_a;
		b->sk->sk_reuse = (unsigned char)p.reuse_b;
		KTEST_EXPECT_EQ(t, ping_bind_to(a, 0, 0x3003), 0);
		KTEST_EXPECT_EQ(t, ping_bind_to(b, 0, 0x3003), p.err);
		// A refused socket is left unbound and free to try again.
		if (p.err) {
			KTEST_EXPECT_EQ(t, inet_sk(b->sk)->inet_num, 0);
			KTEST_EXPECT_EQ(t, ping_bind_to(b, 0, 0x3004), 0);
		}
		sock_release(a);
		sock_release(b);
	}
	icmpns_stop(&ns);
}

// Answers the echo request c (caught on the test device) as the peer would: same identifier,
// sequence and data, type 0, delivered to the namespace's ICMP input.
static bool ping_answer(struct icmpns *ns, struct sk_buff *c)
{
	const struct iphdr *iph = ip_hdr(c);
	int len = ntohs(iph->tot_len) - iph->ihl * 4;
	static u8 msg[256];

	if (len < 8 || len > (int)sizeof(msg))
		return false;
	memcpy(msg, (const u8 *)iph + iph->ihl * 4, (size_t)len);
	msg[0] = ICMP_ECHOREPLY;
	msg[2] = msg[3] = 0;
	*(__sum16 *)(msg + 2) = csum_fold(csum_partial(msg, len, 0));
	struct icmpns_pkt p = { iph->daddr, iph->saddr, IPPROTO_ICMP, 0, 0, PACKET_HOST, msg, len };
	return icmpns_deliver(ns, &p);
}

// A request carries the socket's identifier whatever the caller wrote, and its checksum; the
// reply reaches that socket only, with the sender's address; each is counted once.
static void echo_round_trip(struct ktest *t)
{
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	ping_range_set(ns.net, 0, 0);
	struct socket *a, *b;
	KTEST_ASSERT(t, ping_open(ns.net, &a) == 0);
	KTEST_ASSERT(t, ping_open(ns.net, &b) == 0);
	KTEST_EXPECT_EQ(t, ping_bind_to(a, 0, 0x4242), 0);
	KTEST_EXPECT_EQ(t, ping_bind_to(b, 0, 0x4343), 0);
	static const char data[] = "payload of an echo request";

	KTEST_EXPECT_EQ(t, ping_send(a, ICMPNS_PEER, 7, data, sizeof(data)), (int)(8 + sizeof(data)));
	struct sk_buff *c = icmpns_take(&ns);
	KTEST_ASSERT(t, c);
	int len;
	const struct icmphdr *h = icmpns_icmp(t, c, &len);
	KTEST_EXPECT_EQ(t, ip_hdr(c)->saddr, ICMPNS_LOCAL);
	KTEST_EXPECT_EQ(t, ip_hdr(c)->daddr, ICMPNS_PEER);
	KTEST_EXPECT_EQ(t, h->type, ICMP_ECHO);
	KTEST_EXPECT_EQ(t, h->un.echo.id, htons(0x4242));
	KTEST_EXPECT_EQ(t, h->un.echo.sequence, htons(7));
	KTEST_EXPECT_EQ(t, len, (int)(8 + sizeof(data)));
	KTEST_EXPECT_MEMEQ(t, (const u8 *)(h + 1), data, sizeof(data));
	KTEST_EXPECT_EQ(t, icmpns_msg_out(ns.net, ICMP_ECHO), 1L);
	KTEST_EXPECT(t, ping_answer(&ns, c));
	kfree_skb(c);

	u8 buf[128];
	struct sockaddr_in from = {};
	int n = ping_recv(a, buf, sizeof(buf), &from);
	KTEST_ASSERT(t, n == (int)(8 + sizeof(data)));
	h = (const struct icmphdr *)buf;
	KTEST_EXPECT_EQ(t, h->type, ICMP_ECHOREPLY);
	KTEST_EXPECT_EQ(t, h->un.echo.id, htons(0x4242));
	KTEST_EXPECT_EQ(t, h->un.echo.sequence, htons(7));
	KTEST_EXPECT_MEMEQ(t, buf + 8, data, sizeof(data));
	KTEST_EXPECT_EQ(t, from.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, from.sin_addr.s_addr, ICMPNS_PEER);
	KTEST_EXPECT_EQ(t, from.sin_port, 0);
	KTEST_EXPECT_EQ(t, ping_recv(b, buf, sizeof(buf), &from), -EAGAIN);
	KTEST_EXPECT_EQ(t, ping_recv(a, buf, sizeof(buf), &from), -EAGAIN);
	KTEST_EXPECT_EQ(t, icmpns_msg_in(ns.net, ICMP_ECHOREPLY), 1L);

	// A short read says the reply was longer, and returns what it copied.
	KTEST_EXPECT_EQ(t, ping_send(a, ICMPNS_PEER, 8, data, sizeof(data)), (int)(8 + sizeof(data)));
	c = icmpns_take(&ns);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT(t, ping_answer(&ns, c));
	kfree_skb(c);
	struct msghdr msg = {};
	struct kvec vec = { buf, 10 };
	KTEST_EXPECT_EQ(t, kernel_recvmsg(a, &msg, &vec, 1, 10, MSG_DONTWAIT), 10);
	KTEST_EXPECT(t, msg.msg_flags & MSG_TRUNC);

	sock_release(a);
	sock_release(b);
	icmpns_stop(&ns);
}

// An unbound socket takes the identifier after the last one handed out on its first send.
static void autobind_on_send(struct ktest *t)
{
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	ping_range_set(ns.net, 0, 0);
	struct socket *a, *b;
	KTEST_ASSERT(t, ping_open(ns.net, &a) == 0);
	KTEST_ASSERT(t, ping_open(ns.net, &b) == 0);
	KTEST_EXPECT_EQ(t, ping_send(a, ICMPNS_PEER, 1, "x", 1), 9);
	u16 first = inet_sk(a->sk)->inet_num;
	KTEST_EXPECT_NE(t, first, 0);
	KTEST_EXPECT_EQ(t, inet_sk(a->sk)->inet_sport, htons(first));
	KTEST_EXPECT_EQ(t, ping_send(b, ICMPNS_PEER, 1, "y", 1), 9);
	KTEST_EXPECT_EQ(t, inet_sk(b->sk)->inet_num, (u16)(first == 0xFFFF ? 1 : first + 1));

	const u16 want[2] = { first, inet_sk(b->sk)->inet_num };
	for (u16 id : want) {
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_ASSERT(t, c);
		int len;
		KTEST_EXPECT_EQ(t, icmpns_icmp(t, c, &len)->un.echo.id, htons(id));
		kfree_skb(c);
	}
	sock_release(a);
	sock_release(b);
	icmpns_stop(&ns);
}

// Namespaces: the same identifier may be held in two of them, and a reply arriving in one
// never reaches the other's socket.
static void replies_stay_in_namespace(struct ktest *t)
{
	struct icmpns one, two;
	KTEST_ASSERT(t, icmpns_start(t, &one));
	KTEST_ASSERT(t, icmpns_start(t, &two));
	ping_range_set(one.net, 0, 0);
	ping_range_set(two.net, 0, 0);
	struct socket *s1, *s2;
	KTEST_ASSERT(t, ping_open(one.net, &s1) == 0);
	KTEST_ASSERT(t, ping_open(two.net, &s2) == 0);
	s1->sk->sk_reuse = 0;
	s2->sk->sk_reuse = 0;
	KTEST_EXPECT_EQ(t, ping_bind_to(s1, 0, 0x5151), 0);
	KTEST_EXPECT_EQ(t, ping_bind_to(s2, 0, 0x5151), 0);

	u8 msg[16], buf[64];
	struct sockaddr_in from;
	int len = icmpns_msg(msg, ICMP_ECHOREPLY, 0, htonl(0x51510009), "ns", 2);
	struct icmpns_pkt p = { ICMPNS_PEER, ICMPNS_LOCAL, IPPROTO_ICMP, 0, 0, PACKET_HOST, msg, len };

	KTEST_EXPECT(t, icmpns_deliver(&one, &p));
	KTEST_EXPECT_EQ(t, ping_recv(s1, buf, sizeof(buf), &from), 10);
	KTEST_EXPECT_EQ(t, ping_recv(s2, buf, sizeof(buf), &from), -EAGAIN);
	KTEST_EXPECT(t, icmpns_deliver(&two, &p));
	KTEST_EXPECT_EQ(t, ping_recv(s2, buf, sizeof(buf), &from), 10);
	KTEST_EXPECT_EQ(t, ping_recv(s1, buf, sizeof(buf), &from), -EAGAIN);

	// With no socket of its own, a namespace's reply is dropped, not handed across.
	sock_release(s2);
	KTEST_EXPECT(t, icmpns_deliver(&two, &p));
	KTEST_EXPECT_EQ(t, ping_recv(s1, buf, sizeof(buf), &from), -EAGAIN);
	KTEST_EXPECT_EQ(t, icmpns_msg_in(two.net, ICMP_ECHOREPLY), 2L);

	sock_release(s1);
	icmpns_stop(&two);
	icmpns_stop(&one);
}

// An ICMP error quoting a socket's request is reported by the socket's settings: queued with
// recverr, as sk_err only when hard and connected otherwise.
static void errors_by_settings(struct ktest *t)
{
	static const struct {
		int recverr, connect;
		u8 type, code;
		int sk_err;
	} rows[] = {
		{ 0, 0, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0 },
		{ 0, 1, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED },
		{ 0, 1, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0 },
		{ 0, 1, ICMP_SOURCE_QUENCH, 0, 0 },
		{ 1, 0, ICMP_SOURCE_QUENCH, 0, EREMOTEIO },
		{ 1, 0, ICMP_PARAMETERPROB, 0, EPROTO },
		{ 1, 0, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, EHOSTUNREACH },
		{ 1, 0, ICMP_DEST_UNREACH, 16, 0 }, // not a code an error is made of
	};
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	ping_range_set(ns.net, 0, 0);

	for (const auto &r : rows) {
		struct socket *sock;
		KTEST_ASSERT(t, ping_open(ns.net, &sock) == 0);
		KTEST_EXPECT_EQ(t, ping_bind_to(sock, 0, 0x6161), 0);
		inet_sk(sock->sk)->recverr = (u8)r.recverr;
		if (r.connect) {
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = IP4(10, 77, 0, 7);
			KTEST_EXPECT_EQ(t, kernel_connect(sock, (struct sockaddr *)&sin, sizeof(sin), 0), 0);
		}
		// The quoted request: an IP header from us, then an echo request with our identifier.
		u8 quoted[28] = {};
		struct iphdr *q = (struct iphdr *)quoted;
		q->version = 4;
		q->ihl = 5;
		q->tot_len = htons(28);
		q->ttl = 64;
		q->protocol = IPPROTO_ICMP;
		q->saddr = ICMPNS_LOCAL;
		q->daddr = IP4(10, 77, 0, 7);
		icmpns_msg(quoted + 20, ICMP_ECHO, 0, htonl(0x61610001), nullptr, 0);
		u8 msg[64];
		int len = icmpns_msg(msg, r.type, r.code, 0, quoted, sizeof(quoted));
		struct icmpns_pkt p = { IP4(10, 77, 0, 7), ICMPNS_LOCAL, IPPROTO_ICMP, 0, 0, PACKET_HOST,
					msg, len };

		KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
		KTEST_EXPECT_MSG(t, sock->sk->sk_err == r.sk_err, "type %u code %u recverr %d: err %d",
				 r.type, r.code, r.recverr, sock->sk->sk_err);
		KTEST_EXPECT_EQ(t, skb_queue_len(&sock->sk->sk_error_queue), r.recverr && r.sk_err ? 1U : 0U);
		sock_release(sock);
	}
	icmpns_stop(&ns);
}

#define PROC_DIR "/kt-ping-proc"

static bool ping_proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, PROC_DIR, "/net");
}

// /proc/net/icmp: a fixed header, then one line per socket of the reader's namespace, every
// line padded to 127 characters.
static void proc_lines(struct ktest *t)
{
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	ping_range_set(&init_net, 0, 0);
	ping_range_set(ns.net, 0, 0);
	// The reader's socket is opened as a program would (the file gives it its inode);
	// the other namespace's stays a kernel socket, never to be shown here.
	long fd = sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	KTEST_ASSERT(t, fd >= 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(0x1234);
	KTEST_EXPECT_EQ(t, sys_bind((int)fd, (struct sockaddr __user *)ktest_user_ptr(&sin), sizeof(sin)),
			0L);
	struct socket *other;
	KTEST_ASSERT(t, ping_open(ns.net, &other) == 0);
	KTEST_EXPECT_EQ(t, ping_bind_to(other, 0, 0x1235), 0);

	KTEST_BIG(char, text, 4096);
	KTEST_ASSERT(t, ping_proc_mounted(t));
	long n = ktest_read_file(PROC_DIR "/net/icmp", text, sizeof(text));
	KTEST_ASSERT(t, n > 0);
	static const char header[] = "  sl  local_address rem_address   st tx_queue rx_queue tr "
				     "tm->when retrnsmt   uid  timeout inode ref pointer drops";
	KTEST_EXPECT(t, strncmp(text, header, sizeof(header) - 1) == 0);
	int lines = 0;
	bool found = false;
	char want[64];
	snprintf(want, sizeof(want), "%5d: 00000000:1234 00000000:0000 07 00000000:00000000 00:",
		 (int)((0x1234 + net_hash_mix(&init_net)) & 63));
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		KTEST_ASSERT(t, end);
		KTEST_EXPECT_EQ(t, end - line, 127L);
		KTEST_EXPECT_EQ(t, end[-1], ' ');
		if (strncmp(line, want, strlen(want)) == 0)
			found = true;
		// The other namespace's socket is not ours to show.
		KTEST_EXPECT(t, strnstr(line, ":1235 ", (size_t)(end - line)) == nullptr);
		lines++;
		line = end + 1;
	}
	KTEST_EXPECT(t, found);
	KTEST_EXPECT_GE(t, lines, 2);
	ktest_close_now(fd);
	sock_release(other);
	ping_range_set(&init_net, 1, 0);
	icmpns_stop(&ns);
}

KTEST_SUITE(ping, KTEST_CASE(create_needs_group), KTEST_CASE(send_refusals),
	    KTEST_CASE(bind_rules), KTEST_CASE(echo_round_trip), KTEST_CASE(autobind_on_send),
	    KTEST_CASE(replies_stay_in_namespace), KTEST_CASE(errors_by_settings),
	    KTEST_CASE(proc_lines));
