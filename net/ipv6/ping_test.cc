// ICMPv6 echo sockets: a reply handed over by ICMPv6 input is queued on the socket of its
// identifier and stays there through a poll until it is read, whole, with its sender.
#include <net/ping.h>
#include <net/ipv6.h>
#include <norvo/poll.h>
#include <norvo/user_namespace.h>
#include <norvo/fs.h>
#include <norvo/fcntl.h>
#include <norvo/slab.h>
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "ip6_dgram_fixture.h"

#define PING6T_IDENT 0x4d2

static void ping6t_range(kgid_t *saved, gid_t low, gid_t high)
{
	struct net *net = &init_net;

	write_seqlock(&net->ipv4.ping_group_range.lock);
	if (saved) {
		saved[0] = net->ipv4.ping_group_range.range[0];
		saved[1] = net->ipv4.ping_group_range.range[1];
	}
	net->ipv4.ping_group_range.range[0] = make_kgid(&init_user_ns, low);
	net->ipv4.ping_group_range.range[1] = make_kgid(&init_user_ns, high);
	write_sequnlock(&net->ipv4.ping_group_range.lock);
}

static void ping6t_range_restore(const kgid_t *saved)
{
	struct net *net = &init_net;

	write_seqlock(&net->ipv4.ping_group_range.lock);
	net->ipv4.ping_group_range.range[0] = saved[0];
	net->ipv4.ping_group_range.range[1] = saved[1];
	write_sequnlock(&net->ipv4.ping_group_range.lock);
}

// An echo reply from ::1 to ::1 handed to the echo-socket code as ICMPv6 input hands it: data
// past the ICMPv6 header. Answers whether a socket took it.
static bool ping6t_reply(u16 ident, u16 seq, const char *payload)
{
	const struct in6_addr lo = dg6_loopback();
	u8 msg[32] = { ICMPV6_ECHO_REPLY, 0, 0, 0, (u8)(ident >> 8), (u8)ident, (u8)(seq >> 8),
		       (u8)seq };
	unsigned int len = 8 + (unsigned int)strlen(payload);
	struct sk_buff *skb;
	bool taken;

	memcpy(msg + 8, payload, len - 8);
	dg6_icmp_csum(msg, len, &lo, &lo);
	skb = dg6_packet(init_net.loopback_dev, NEXTHDR_ICMP, &lo, &lo, msg, len);
	if (!skb)
		return false;
	skb_pull(skb, 8);
	local_bh_disable();
	rcu_read_lock();
	taken = ping_rcv(skb);
	rcu_read_unlock();
	local_bh_enable();
	kfree_skb(skb);
	return taken;
}

// A poll from a blocking reader must not judge the queued reply by another protocol's rules:
// the reply is still there, whole, for the read that follows.
static void reply_survives_poll(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int f_flags;
	} rows[] = {
		{ "blocking reader", O_RDWR },
		{ "non-blocking reader", O_RDWR | O_NONBLOCK },
	};
	kgid_t saved[2];
	struct file *file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
	struct socket *sock;

	KTEST_ASSERT(t, file);
	ping6t_range(saved, 0, 0);
	sock = dg6_socket(t, SOCK_DGRAM, IPPROTO_ICMPV6);
	if (!sock)
		goto out;
	{
		struct sockaddr_in6 sin6 = {};

		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(PING6T_IDENT);
		KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
	}

	for (const auto &r : rows) {
		struct sockaddr_in6 from = {};
		const struct in6_addr lo = dg6_loopback();
		u8 buf[64] = {};
		unsigned int mask;

		file->f_flags = r.f_flags;
		KTEST_EXPECT_MSG(t, ping6t_reply(PING6T_IDENT, 7, "norvo"), "%s: not taken", r.what);
		mask = sock->ops->poll(file, sock, nullptr);
		KTEST_EXPECT_MSG(t, mask & POLLIN, "%s: poll mask %#x", r.what, mask);
		KTEST_EXPECT_EQ(t, dg6_recv(sock, buf, sizeof(buf), 0, &from), 13);
		KTEST_EXPECT_EQ(t, buf[0], ICMPV6_ECHO_REPLY);
		KTEST_EXPECT_EQ(t, (buf[4] << 8) | buf[5], PING6T_IDENT);
		KTEST_EXPECT_EQ(t, (buf[6] << 8) | buf[7], 7);
		KTEST_EXPECT_MEMEQ(t, buf + 8, "norvo", 5);
		KTEST_EXPECT(t, ipv6_addr_equal(&from.sin6_addr, &lo));
		KTEST_EXPECT_EQ(t, atomic_read(&sock->sk->sk_drops), 0);
	}

	// Another identifier is no reply of this socket's.
	KTEST_EXPECT(t, !ping6t_reply(PING6T_IDENT + 1, 8, "other"));
	KTEST_EXPECT_EQ(t, sock->ops->poll(file, sock, nullptr) & POLLIN, 0u);
	sock_release(sock);
out:
	ping6t_range_restore(saved);
	kfree(file);
}

KTEST_SUITE(pingv6, KTEST_CASE(reply_survives_poll));
