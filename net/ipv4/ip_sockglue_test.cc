// IP-level socket options, control messages and the error queue: option values and their
// bounds over set/get round trips, short option buffers, the options record, router alert,
// the interface options, the checks made on multicast requests before IGMP sees them, the
// control messages of a send and of a receive, and error-queue records.
#include "ip_sock_fixture.h"
#include <net/inet_common.h>
#include <net/route.h>
#include <norvo/mroute.h>
#include <norvo/in6.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/inetdevice.h>

static struct socket *fx_raw(struct ktest *t)
{
	return ipsk_socket(t, SOCK_RAW, 253);
}

// ---- integer options -----------------------------------------------------------------------

#define WANT_DEFAULT_TTL (-1000)
#define NO_GET (-2000)

static void int_options_round_trip(struct ktest *t)
{
	static const struct {
		int type, opt, val;
		unsigned int len;
		int err, want;
	} cases[] = {
		{ SOCK_RAW, IP_TTL, 64, 4, 0, 64 },
		{ SOCK_RAW, IP_TTL, 200, 1, 0, 200 },
		{ SOCK_RAW, IP_TTL, 0, 4, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_TTL, 256, 4, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_TTL, 64, 0, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_TTL, -1, 4, 0, WANT_DEFAULT_TTL },
		{ SOCK_RAW, IP_TOS, 0x10, 4, 0, 0x10 },
		{ SOCK_RAW, IP_TOS, 0x1B8, 4, 0, 0xB8 },
		{ SOCK_RAW, IP_MULTICAST_TTL, 5, 4, 0, 5 },
		{ SOCK_RAW, IP_MULTICAST_TTL, -1, 4, 0, 1 },
		{ SOCK_RAW, IP_MULTICAST_TTL, 256, 4, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_MULTICAST_TTL, -2, 4, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_MULTICAST_TTL, 5, 0, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_MULTICAST_LOOP, 0, 4, 0, 0 },
		{ SOCK_RAW, IP_MULTICAST_LOOP, 7, 4, 0, 1 },
		{ SOCK_RAW, IP_MTU_DISCOVER, 5, 4, 0, 5 },
		{ SOCK_RAW, IP_MTU_DISCOVER, 6, 4, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_MTU_DISCOVER, -1, 4, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_RECVERR, 3, 4, 0, 1 },
		{ SOCK_RAW, IP_MINTTL, 255, 4, 0, 255 },
		{ SOCK_RAW, IP_MINTTL, 256, 4, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_MULTICAST_ALL, 0, 4, 0, 0 },
		{ SOCK_RAW, IP_MULTICAST_ALL, 2, 4, -EINVAL, NO_GET },
		{ SOCK_RAW, IP_FREEBIND, 1, 1, 0, 1 },
		{ SOCK_RAW, IP_TRANSPARENT, 1, 4, 0, 1 },
		{ SOCK_RAW, IP_HDRINCL, 1, 4, 0, 1 },
		{ SOCK_RAW, IP_NODEFRAG, 1, 4, 0, 1 },
		{ SOCK_RAW, IP_PKTINFO, 1, 4, 0, 1 },
		{ SOCK_RAW, IP_RECVTTL, 9, 4, 0, 1 },
		{ SOCK_RAW, IP_RECVTOS, 1, 4, 0, 1 },
		{ SOCK_RAW, IP_RECVOPTS, 1, 4, 0, 1 },
		{ SOCK_RAW, IP_RETOPTS, 1, 4, 0, 1 },
		{ SOCK_RAW, IP_RECVORIGDSTADDR, 1, 4, 0, 1 },
		{ SOCK_RAW, IP_CHECKSUM, 1, 4, 0, 1 },
		{ SOCK_RAW, 99, 1, 4, -ENOPROTOOPT, NO_GET },
		{ SOCK_DGRAM, IP_HDRINCL, 1, 4, -ENOPROTOOPT, NO_GET },
		{ SOCK_DGRAM, IP_NODEFRAG, 1, 4, -ENOPROTOOPT, NO_GET },
		{ SOCK_DGRAM, IP_TTL, 17, 4, 0, 17 },
	};

	for (const auto &c : cases) {
		struct socket *s = ipsk_socket(t, c.type, c.type == SOCK_RAW ? 253 : IPPROTO_UDP);
		int val = c.val, got = -1, len = 4;

		KTEST_ASSERT(t, s);
		int err = kernel_setsockopt(s, SOL_IP, c.opt, (char *)&val, c.len);
		KTEST_EXPECT_MSG(t, err == c.err, "type %d opt %d val %d len %u: %d, want %d",
				 c.type, c.opt, c.val, c.len, err, c.err);
		if (c.want != NO_GET) {
			int want = c.want == WANT_DEFAULT_TTL ? sysctl_ip_default_ttl : c.want;

			KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, c.opt, (char *)&got, &len), 0);
			KTEST_EXPECT_MSG(t, got == want && len == 4, "opt %d val %d: got %d len %d",
					 c.opt, c.val, got, len);
		}
		sock_release(s);
	}
}

// What setting and reading options does beyond the stored value: the TOS priority, the
// control-message bits, the checksum users' count, the error queue purge, short reads and the
// errors of other levels.
static void option_side_effects(struct ktest *t)
{
	struct socket *s = fx_raw(t);
	struct inet_sock *inet;
	struct ipsk_err e;
	unsigned char byte = 0;
	int val = 0, len;

	KTEST_ASSERT(t, s);
	inet = inet_sk(s->sk);

	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_TOS, 0x10), 0);
	KTEST_EXPECT_EQ(t, s->sk->sk_priority, (u32)ip_tos2prio[0x10 >> 1]);

	static const int recv_opts[] = { IP_PKTINFO, IP_RECVTTL, IP_RECVTOS };
	for (int opt : recv_opts)
		KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, opt, 1), 0);
	KTEST_EXPECT_EQ(t, inet->cmsg_flags, IP_CMSG_PKTINFO | IP_CMSG_TTL | IP_CMSG_TOS);
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_RECVTTL, 0), 0);
	KTEST_EXPECT_EQ(t, inet->cmsg_flags, IP_CMSG_PKTINFO | IP_CMSG_TOS);

	// Only a change moves the count of checksum users.
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_CHECKSUM, 1), 0);
	KTEST_EXPECT_EQ(t, inet->convert_csum, 1);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_CHECKSUM, 0), 0);
	KTEST_EXPECT_EQ(t, inet->convert_csum, 0);

	// Turning extended errors off empties the queue.
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_RECVERR, 1), 0);
	ip_local_error(s->sk, EMSGSIZE, IPSK_LO, 0, 1000);
	ip_local_error(s->sk, EMSGSIZE, IPSK_LO, 0, 1000);
	KTEST_EXPECT_EQ(t, skb_queue_len(&s->sk->sk_error_queue), 2u);
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_RECVERR, 0), 0);
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_RECVERR, 1), 0);
	ipsk_read_err(s, &e);
	KTEST_EXPECT_EQ(t, e.ret, -EAGAIN);

	// A one-byte buffer gets one byte when the value fits; none for a zero length.
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_TTL, 77), 0);
	len = 1;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_TTL, (char *)&byte, &len), 0);
	KTEST_EXPECT_EQ(t, len, 1);
	KTEST_EXPECT_EQ(t, byte, 77);
	len = 0;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_TTL, (char *)&val, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	len = -1;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_TTL, (char *)&val, &len), -EINVAL);

	// Other levels; unconnected path MTU; packet options only on stream sockets.
	KTEST_EXPECT_EQ(t, ip_setsockopt(s->sk, SOL_TCP, IP_TTL, nullptr, 0), -ENOPROTOOPT);
	len = 4;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_TCP, IP_TTL, (char *)&val, &len), -EOPNOTSUPP);
	len = 4;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_MTU, (char *)&val, &len), -ENOTCONN);
	len = 64;
	u8 buf[64];
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_PKTOPTIONS, (char *)buf, &len),
			-ENOPROTOOPT);
	len = 4;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, 99, (char *)&val, &len), -ENOPROTOOPT);
	// Multicast routing's own numbers go to it, and it takes only raw IGMP sockets.
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, MRT_BASE, 1), -EOPNOTSUPP);
	sock_release(s);
}

// The options record: given in the user's form, read back in it, bounded at 40 bytes and
// parsed before it is kept.
static void ip_options_record(struct ktest *t)
{
	static const u8 rr[7] = { 7, 7, 4, 0, 0, 0, 0 }; // record route, one slot
	u8 out[48];
	u8 big[41] = {};
	static const u8 bad[3] = { 7, 2, 4 }; // an option shorter than its header
	struct socket *s = fx_raw(t);
	int len;

	KTEST_ASSERT(t, s);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, (char *)rr, sizeof(rr)), 0);
	memset(out, 0xAA, sizeof(out));
	len = sizeof(out);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_OPTIONS, (char *)out, &len), 0);
	// Padded with end-of-options to a multiple of 4.
	static const u8 want[8] = { 7, 7, 4, 0, 0, 0, 0, 0 };
	KTEST_EXPECT_EQ(t, len, 8);
	KTEST_EXPECT_MEMEQ(t, out, want, 8);
	len = 3;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_OPTIONS, (char *)out, &len), 0);
	KTEST_EXPECT_EQ(t, len, 3);

	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, (char *)big, sizeof(big)),
			-EINVAL);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, (char *)bad, sizeof(bad)),
			-EINVAL);
	// The refused records left the first in place; an empty one clears it.
	len = sizeof(out);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_OPTIONS, (char *)out, &len), 0);
	KTEST_EXPECT_EQ(t, len, 8);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, (char *)rr, 0), 0);
	len = sizeof(out);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_OPTIONS, (char *)out, &len), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	sock_release(s);
}

static bool ra_chain_has(struct sock *sk)
{
	bool found = false;

	spin_lock_bh(&ip_ra_lock);
	for (struct ip_ra_chain *ra = ip_ra_chain; ra; ra = ra->next)
		if (ra->sk == sk)
			found = true;
	spin_unlock_bh(&ip_ra_lock);
	return found;
}

static void router_alert_registration(struct ktest *t)
{
	static const struct {
		int on, err;
		bool registered;
	} steps[] = {
		{ 0, -ENOBUFS, false }, { 1, 0, true },	      { 1, -EADDRINUSE, true },
		{ 0, 0, false },	{ 0, -ENOBUFS, false }, { 1, 0, true },
	};
	struct socket *s = fx_raw(t);
	struct socket *udp = ipsk_socket(t, SOCK_DGRAM, IPPROTO_UDP);

	KTEST_ASSERT(t, s && udp);
	for (const auto &st : steps) {
		KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_ROUTER_ALERT, st.on), st.err);
		KTEST_EXPECT_EQ(t, ra_chain_has(s->sk), st.registered);
	}
	// Closing the socket takes it off the chain.
	struct sock *sk = s->sk;
	sock_release(s);
	KTEST_EXPECT(t, !ra_chain_has(sk));

	KTEST_EXPECT_EQ(t, ipsk_setint(udp, SOL_IP, IP_ROUTER_ALERT, 1), -EINVAL);
	sock_release(udp);
}

// ---- interface options ---------------------------------------------------------------------

static void multicast_and_unicast_interface(struct ktest *t)
{
	struct lo_guard lo_up;
	const int lo = init_net.loopback_dev->ifindex;
	struct socket *s = fx_raw(t);
	struct inet_sock *inet;
	struct ip_mreqn mreqn = {};
	struct ip_mreq mreq = {};
	__be32 addr;
	int len;

	KTEST_ASSERT(t, s);
	inet = inet_sk(s->sk);

	// A bare address selects the device that owns it.
	addr = IPSK_LO;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&addr, 4), 0);
	KTEST_EXPECT_EQ(t, inet->mc_index, lo);
	KTEST_EXPECT_EQ(t, inet->mc_addr, IPSK_LO);
	addr = 0;
	len = 8;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&addr, &len), 0);
	KTEST_EXPECT_EQ(t, len, 4);
	KTEST_EXPECT_EQ(t, addr, IPSK_LO);

	// ip_mreq: its interface address is the one used.
	addr = 0;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&addr, 4), 0);
	KTEST_EXPECT_EQ(t, inet->mc_index, 0);
	mreq.imr_multiaddr.s_addr = IPSK_IP4(224, 1, 1, 1);
	mreq.imr_interface.s_addr = IPSK_LO;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&mreq, 8), 0);
	KTEST_EXPECT_EQ(t, inet->mc_index, lo);

	// ip_mreqn by index.
	mreqn.imr_ifindex = lo;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&mreqn, 12), 0);
	KTEST_EXPECT_EQ(t, inet->mc_index, lo);
	KTEST_EXPECT_EQ(t, inet->mc_addr, 0);
	mreqn.imr_ifindex = 9999;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&mreqn, 12),
			-EADDRNOTAVAIL);
	addr = IPSK_IP4(10, 9, 9, 9);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&addr, 4),
			-EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&addr, 3),
			-EINVAL);

	// Unicast interface: an index in network order.
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_UNICAST_IF, (int)htonl((u32)lo)), 0);
	KTEST_EXPECT_EQ(t, inet->uc_index, lo);
	int val = 0;
	KTEST_EXPECT_EQ(t, ipsk_getint(s, SOL_IP, IP_UNICAST_IF, &val), 0);
	KTEST_EXPECT_EQ(t, val, (int)htonl((u32)lo));
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_UNICAST_IF, (int)htonl(9999)), -EADDRNOTAVAIL);
	val = (int)htonl((u32)lo);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_UNICAST_IF, (char *)&val, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_UNICAST_IF, 0), 0);
	KTEST_EXPECT_EQ(t, inet->uc_index, 0);

	// A socket bound to a device takes no other.
	s->sk->sk_bound_dev_if = lo + 1000;
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_UNICAST_IF, (int)htonl((u32)lo)), -EINVAL);
	mreqn.imr_ifindex = lo;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_MULTICAST_IF, (char *)&mreqn, 12),
			-EINVAL);
	s->sk->sk_bound_dev_if = 0;
	sock_release(s);
}

// ---- multicast requests --------------------------------------------------------------------

static void group_sockaddr(struct __kernel_sockaddr_storage *ss, u16 family, __be32 addr)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)ss;

	memset(ss, 0, sizeof(*ss));
	sin->sin_family = family;
	sin->sin_addr.s_addr = addr;
}

// A join or leave leaves the device's change reports to a timer that repeats them at random
// within the unsolicited report interval (a second by default), and the last one frees the
// record of the group left. Run by a later case, they would move that case's memory snapshot:
// the reports are made to follow each other at once, and the case waits until they are all out.
static bool igmp_reports_pending(struct in_device *in_dev)
{
	return timer_pending(&in_dev->mr_ifc_timer) || in_dev->mr_ifc_count ||
	       READ_ONCE(in_dev->mc_tomb) != nullptr;
}

static void wait_igmp_reports(struct ktest *t, struct in_device *in_dev)
{
	for (int i = 0; i < 200 && igmp_reports_pending(in_dev); i++)
		msleep(5);
	KTEST_EXPECT_MSG(t, !igmp_reports_pending(in_dev), "change reports still pending (%d left)",
			 in_dev->mr_ifc_count);
}

// The shapes of the multicast requests are checked before IGMP is asked; a well-formed join
// and leave reach it.
static void multicast_request_checks(struct ktest *t)
{
	static u8 buf[2048];
	struct socket *s = fx_raw(t);
	const __be32 grp = IPSK_IP4(224, 1, 2, 3);

	KTEST_ASSERT(t, s);
	struct in_device *lo_dev = in_dev_get(init_net.loopback_dev);
	KTEST_ASSERT(t, lo_dev);
	// The interval is given back as it was, still following "default" if it did.
	const int ivl = IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL;
	const int interval = ipv4_devconf_get(lo_dev, ivl);
	const bool interval_set = test_bit(ivl - 1, lo_dev->cnf.state);

	ipv4_devconf_set(lo_dev, ivl, 1);

	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_ADD_MEMBERSHIP, (char *)buf, 7), -EINVAL);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_BLOCK_SOURCE, (char *)buf, 11), -EINVAL);

	struct ip_msfilter *msf = (struct ip_msfilter *)buf;
	static const struct {
		u32 numsrc;
		unsigned int len;
		int err;
	} msf_cases[] = {
		{ 0, 15, -EINVAL },
		{ 0, 10241, -ENOBUFS },
		{ 11, 16 + 44, -ENOBUFS },
		{ 0x3ffffffc, 16, -ENOBUFS },
		{ 2, 20, -EINVAL },
	};
	for (const auto &c : msf_cases) {
		memset(buf, 0, sizeof(buf));
		msf->imsf_multiaddr = grp;
		msf->imsf_numsrc = c.numsrc;
		KTEST_EXPECT_MSG(t,
				 kernel_setsockopt(s, SOL_IP, IP_MSFILTER, (char *)buf, c.len) ==
					 c.err,
				 "msfilter %u/%u", c.numsrc, c.len);
	}

	struct group_req greq = {};
	group_sockaddr(&greq.gr_group, AF_INET, grp);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, MCAST_JOIN_GROUP, (char *)&greq, 131),
			-EINVAL);
	group_sockaddr(&greq.gr_group, AF_INET6, grp);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, MCAST_JOIN_GROUP, (char *)&greq,
					     sizeof(greq)),
			-EINVAL);

	struct group_source_req gsr = {};
	group_sockaddr(&gsr.gsr_group, AF_INET, grp);
	group_sockaddr(&gsr.gsr_source, AF_INET6, IPSK_LO);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, MCAST_JOIN_SOURCE_GROUP, (char *)&gsr, 259),
			-EINVAL);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, MCAST_JOIN_SOURCE_GROUP, (char *)&gsr,
					     sizeof(gsr)),
			-EADDRNOTAVAIL);

	struct group_filter *gf = (struct group_filter *)buf;
	static const struct {
		u32 numsrc;
		unsigned int len;
		u16 group_family, source_family;
		int err;
	} gf_cases[] = {
		{ 0, 139, AF_INET, AF_INET, -EINVAL },
		{ 0x1ffffff, 140, AF_INET, AF_INET, -ENOBUFS },
		{ 11, 140 + 11 * 128, AF_INET, AF_INET, -ENOBUFS },
		{ 1, 140, AF_INET, AF_INET, -EINVAL },
		{ 0, 140, AF_INET6, AF_INET, -EADDRNOTAVAIL },
		{ 1, 268, AF_INET, AF_INET6, -EADDRNOTAVAIL },
	};
	for (const auto &c : gf_cases) {
		memset(buf, 0, sizeof(buf));
		gf->gf_numsrc = c.numsrc;
		group_sockaddr(&gf->gf_group, c.group_family, grp);
		group_sockaddr(&gf->gf_slist[0], c.source_family, IPSK_LO);
		KTEST_EXPECT_MSG(t,
				 kernel_setsockopt(s, SOL_IP, MCAST_MSFILTER, (char *)buf, c.len) ==
					 c.err,
				 "group filter %u/%u", c.numsrc, c.len);
	}
	int len = 15;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, IP_MSFILTER, (char *)buf, &len), -EINVAL);
	len = 139;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, MCAST_MSFILTER, (char *)buf, &len),
			-EINVAL);

	// A join by index, its leave by the group request, and a second leave IGMP refuses.
	struct ip_mreqn mr = {};
	mr.imr_multiaddr.s_addr = grp;
	mr.imr_ifindex = init_net.loopback_dev->ifindex;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_ADD_MEMBERSHIP, (char *)&mr, sizeof(mr)),
			0);
	greq.gr_interface = (u32)init_net.loopback_dev->ifindex;
	group_sockaddr(&greq.gr_group, AF_INET, grp);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, MCAST_LEAVE_GROUP, (char *)&greq,
					     sizeof(greq)),
			0);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_DROP_MEMBERSHIP, (char *)&mr,
					     sizeof(mr)),
			-EADDRNOTAVAIL);
	sock_release(s);
	wait_igmp_reports(t, lo_dev);
	ipv4_devconf_set(lo_dev, ivl, interval);
	if (!interval_set)
		clear_bit(ivl - 1, lo_dev->cnf.state);
	in_dev_put(lo_dev);
}

// ---- control messages ----------------------------------------------------------------------

struct cbuf {
	u8 b[256] __attribute__((aligned(4)));
	size_t used;
};

static void cbuf_add(struct cbuf *c, int level, int type, const void *data, size_t dlen,
		     size_t cmsg_len = 0)
{
	struct cmsghdr *h = (struct cmsghdr *)(c->b + c->used);

	h->cmsg_len = cmsg_len ? cmsg_len : CMSG_LEN(dlen);
	h->cmsg_level = level;
	h->cmsg_type = type;
	memcpy(CMSG_DATA(h), data, dlen);
	c->used += CMSG_SPACE(dlen);
}

static void cmsg_send_rules(struct ktest *t)
{
	enum { TTL, TOS, PKTINFO, BAD_TYPE, OTHER_LEVEL, SHORT_HDR, OVERRUN, V6_MAPPED,
	       V6_PLAIN, V6_NOT_ALLOWED, TTL_LEN13 };
	static const struct {
		const char *what;
		int kind;
		int val;
		bool allow_ipv6;
		int err;
	} cases[] = {
		{ "ttl 64", TTL, 64, false, 0 },
		{ "ttl 0", TTL, 0, false, -EINVAL },
		{ "ttl 256", TTL, 256, false, -EINVAL },
		{ "ttl length 13", TTL_LEN13, 64, false, -EINVAL },
		{ "tos 0x10", TOS, 0x10, false, 0 },
		{ "tos 256", TOS, 256, false, -EINVAL },
		{ "tos -1", TOS, -1, false, -EINVAL },
		{ "pktinfo", PKTINFO, 24, false, 0 },
		{ "pktinfo length 20", PKTINFO, 20, false, -EINVAL },
		{ "unknown type", BAD_TYPE, 0, false, -EINVAL },
		{ "other level", OTHER_LEVEL, 0, false, 0 },
		{ "length below a header", SHORT_HDR, 0, false, -EINVAL },
		{ "length beyond the buffer", OVERRUN, 0, false, -EINVAL },
		{ "ipv6 pktinfo, mapped", V6_MAPPED, 0, true, 0 },
		{ "ipv6 pktinfo, not mapped", V6_PLAIN, 0, true, -EINVAL },
		{ "ipv6 pktinfo, not allowed", V6_MAPPED, 0, false, 0 },
	};

	for (const auto &c : cases) {
		struct cbuf cb = {};
		struct ipcm_cookie ipc = {};
		struct msghdr msg = {};
		int v = c.val;

		ipc.tos = -1;
		switch (c.kind) {
		case TTL:
			cbuf_add(&cb, SOL_IP, IP_TTL, &v, 4);
			break;
		case TTL_LEN13:
			cbuf_add(&cb, SOL_IP, IP_TTL, &v, 4, 13);
			break;
		case TOS:
			cbuf_add(&cb, SOL_IP, IP_TOS, &v, 4);
			break;
		case PKTINFO: {
			struct in_pktinfo pi = {};

			pi.ipi_ifindex = 1;
			pi.ipi_spec_dst.s_addr = IPSK_IP4(127, 0, 0, 3);
			cbuf_add(&cb, SOL_IP, IP_PKTINFO, &pi, sizeof(pi), (size_t)c.val);
			break;
		}
		case BAD_TYPE:
			cbuf_add(&cb, SOL_IP, 99, &v, 4);
			break;
		case OTHER_LEVEL:
			cbuf_add(&cb, SOL_SOCKET, 99, &v, 4);
			break;
		case SHORT_HDR:
			cbuf_add(&cb, SOL_IP, IP_TTL, &v, 4, 11);
			break;
		case OVERRUN:
			cbuf_add(&cb, SOL_IP, IP_TTL, &v, 4, 200);
			break;
		case V6_MAPPED:
		case V6_PLAIN: {
			struct in6_pktinfo pi6 = {};

			pi6.ipi6_addr.s6_addr32[2] = htonl(c.kind == V6_MAPPED ? 0xffff : 0);
			pi6.ipi6_addr.s6_addr32[3] = IPSK_IP4(127, 0, 0, 4);
			pi6.ipi6_ifindex = 1;
			cbuf_add(&cb, SOL_IPV6, IPV6_PKTINFO, &pi6, sizeof(pi6));
			break;
		}
		}
		msg.msg_control = cb.b;
		msg.msg_controllen = cb.used;
		int err = ip_cmsg_send(&init_net, &msg, &ipc, c.allow_ipv6);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.what, err, c.err);
		if (err)
			continue;
		switch (c.kind) {
		case TTL:
			KTEST_EXPECT_EQ(t, ipc.ttl, c.val);
			break;
		case TOS:
			KTEST_EXPECT_EQ(t, ipc.tos, c.val);
			KTEST_EXPECT_EQ(t, ipc.priority, (char)ip_tos2prio[(c.val & 0x1E) >> 1]);
			break;
		case PKTINFO:
			KTEST_EXPECT_EQ(t, ipc.oif, 1);
			KTEST_EXPECT_EQ(t, ipc.addr, IPSK_IP4(127, 0, 0, 3));
			break;
		case V6_MAPPED:
			KTEST_EXPECT_EQ(t, ipc.oif, c.allow_ipv6 ? 1 : 0);
			KTEST_EXPECT_EQ(t, ipc.addr, c.allow_ipv6 ? IPSK_IP4(127, 0, 0, 4) : 0);
			break;
		default:
			KTEST_EXPECT_EQ(t, ipc.ttl, 0);
			KTEST_EXPECT_EQ(t, ipc.tos, -1);
			break;
		}
	}

	// Options given as control data are parsed into a record of the call's own.
	struct cbuf cb = {};
	struct ipcm_cookie ipc = {};
	struct msghdr msg = {};
	static const u8 nops[4] = { 1, 1, 1, 1 };
	cbuf_add(&cb, SOL_IP, IP_RETOPTS, nops, sizeof(nops));
	msg.msg_control = cb.b;
	msg.msg_controllen = cb.used;
	KTEST_EXPECT_EQ(t, ip_cmsg_send(&init_net, &msg, &ipc, false), 0);
	KTEST_EXPECT(t, ipc.opt && ipc.opt->opt.optlen == 4);
	kfree(ipc.opt);
}

// The control messages a receiver asked for, in their fixed order, from the header of the
// packet it gets; the destination address needs 4 bytes of transport header.
static void cmsg_recv_from_header(struct ktest *t)
{
	struct socket *s = fx_raw(t);
	u8 payload[4] = { 0x11, 0x22, 0x33, 0x44 };
	u8 buf[64];
	u8 control[256] __attribute__((aligned(4)));
	struct msghdr m = {};
	struct cmsghdr *cm;
	size_t clen;

	KTEST_ASSERT(t, s);
	static const int opts[] = { IP_RECVTOS, IP_RECVTTL, IP_PKTINFO, IP_RECVORIGDSTADDR };

	for (int opt : opts)
		KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, opt, 1), 0);

	ipsk_deliver(ipsk_ip_packet(init_net.loopback_dev, 253, IPSK_IP4(127, 0, 0, 5), IPSK_LO, payload,
				sizeof(payload), 33, 0x10));
	memset(control, 0, sizeof(control));
	unsigned int mflags = 0;
	KTEST_EXPECT_EQ(t, ipsk_recv(s, buf, sizeof(buf), 0, nullptr, control, sizeof(control),
				   &mflags),
			24);
	KTEST_EXPECT_EQ(t, mflags & MSG_CTRUNC, 0u);

	static const int order[] = { IP_PKTINFO, IP_TTL, IP_TOS, IP_ORIGDSTADDR };
	int i = 0;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	for_each_cmsghdr(cm, &m) {
		if (cm->cmsg_len < sizeof(struct cmsghdr))
			break;
		KTEST_EXPECT_EQ(t, cm->cmsg_level, SOL_IP);
		if (i < 4)
			KTEST_EXPECT_MSG(t, cm->cmsg_type == order[i], "message %d: type %d", i,
					 cm->cmsg_type);
		i++;
	}
	KTEST_EXPECT_EQ(t, i, 4);

	int *ttl = (int *)ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_TTL, &clen);
	KTEST_EXPECT(t, ttl && clen == 4 && *ttl == 33);
	u8 *tos = (u8 *)ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_TOS, &clen);
	KTEST_EXPECT(t, tos && clen == 1 && *tos == 0x10);
	struct in_pktinfo *pi =
		(struct in_pktinfo *)ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_PKTINFO, &clen);
	KTEST_EXPECT(t, pi && clen == sizeof(*pi));
	if (pi)
		KTEST_EXPECT_EQ(t, pi->ipi_addr.s_addr, IPSK_LO);
	struct sockaddr_in *dst = (struct sockaddr_in *)ipsk_cmsg_find(control, sizeof(control),
								      SOL_IP, IP_ORIGDSTADDR, &clen);
	KTEST_EXPECT(t, dst && clen == sizeof(*dst));
	if (dst) {
		KTEST_EXPECT_EQ(t, dst->sin_addr.s_addr, IPSK_LO);
		KTEST_EXPECT_EQ(t, dst->sin_port, htons(0x3344));
	}

	// Two bytes of transport header: no destination-address message.
	ipsk_deliver(ipsk_ip_packet(init_net.loopback_dev, 253, IPSK_IP4(127, 0, 0, 5), IPSK_LO, payload,
				2, 33, 0x10));
	memset(control, 0, sizeof(control));
	KTEST_EXPECT_EQ(t, ipsk_recv(s, buf, sizeof(buf), 0, nullptr, control, sizeof(control)), 22);
	KTEST_EXPECT(t, !ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_ORIGDSTADDR, &clen));
	KTEST_EXPECT(t, ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_TTL, &clen));
	sock_release(s);
}

// Over loopback the settings of a send show in what the receiver's control messages report:
// the TTL and TOS the sender set, and the receiving interface and local address routing found.
static void cmsg_recv_over_loopback(struct ktest *t)
{
	struct lo_guard lo_up;
	struct socket *tx = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
	struct socket *rx = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
	u8 req[8] = { ICMP_ECHO, 0, 0, 0, 0, 7, 0, 1 };
	u8 buf[64];
	u8 control[256] __attribute__((aligned(4)));
	size_t clen;
	u32 no_replies = 1u << ICMP_ECHOREPLY;

	KTEST_ASSERT(t, tx && rx);
	*(__sum16 *)(req + 2) = csum_fold(csum_partial(req, sizeof(req), 0));
	KTEST_EXPECT_EQ(t, ipsk_setint(tx, SOL_IP, IP_TTL, 33), 0);
	KTEST_EXPECT_EQ(t, ipsk_setint(tx, SOL_IP, IP_TOS, 0x10), 0);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(rx, SOL_RAW, ICMP_FILTER, (char *)&no_replies, 4), 0);
	static const int opts[] = { IP_RECVTOS, IP_RECVTTL, IP_PKTINFO };

	for (int opt : opts)
		KTEST_EXPECT_EQ(t, ipsk_setint(rx, SOL_IP, opt, 1), 0);

	KTEST_EXPECT_EQ(t, ipsk_send(tx, IPSK_LO, req, sizeof(req)), (int)sizeof(req));
	memset(control, 0, sizeof(control));
	KTEST_EXPECT_EQ(t, ipsk_recv(rx, buf, sizeof(buf), 0, nullptr, control, sizeof(control)), 28);
	int *ttl = (int *)ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_TTL, &clen);
	KTEST_EXPECT(t, ttl && *ttl == 33);
	u8 *tos = (u8 *)ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_TOS, &clen);
	KTEST_EXPECT(t, tos && *tos == 0x10);
	struct in_pktinfo *pi =
		(struct in_pktinfo *)ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_PKTINFO, &clen);
	KTEST_EXPECT(t, pi != nullptr);
	if (pi) {
		KTEST_EXPECT_EQ(t, pi->ipi_ifindex, init_net.loopback_dev->ifindex);
		KTEST_EXPECT_EQ(t, pi->ipi_spec_dst.s_addr, IPSK_LO);
		KTEST_EXPECT_EQ(t, pi->ipi_addr.s_addr, IPSK_LO);
	}
	sock_release(tx);
	sock_release(rx);
}

// A UDP receiver that asked for the options to send back gets them from a datagram whose route
// the receive has already let go of: the echo of a prespecified timestamp looks the next named
// hop up in the receiver's namespace, not through the route.
static void retopts_of_a_udp_datagram(struct ktest *t)
{
	struct lo_guard lo_up;
	struct socket *tx = ipsk_socket(t, SOCK_RAW, IPPROTO_RAW);
	struct socket *rx = ipsk_socket(t, SOCK_DGRAM, IPPROTO_UDP);
	struct sockaddr_in sin = {};
	u8 buf[16];
	u8 control[256] __attribute__((aligned(4)));
	size_t clen = 0;

	KTEST_ASSERT(t, tx && rx);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = IPSK_LO;
	sin.sin_port = htons(40777);
	KTEST_ASSERT(t, kernel_bind(rx, (struct sockaddr *)&sin, sizeof(sin)) == 0);
	KTEST_EXPECT_EQ(t, ipsk_setint(rx, SOL_IP, IP_RETOPTS, 1), 0);

	// Timestamps at two named hops, this host first (stamped on the way in), then one that is
	// not local. The sender's header goes out as written.
	static const u8 ts[20] = { IPOPT_TIMESTAMP, 20, 5, IPOPT_TS_PRESPEC, 127, 0, 0, 1, 0, 0, 0, 0,
				   10, 9, 9, 9, 0, 0, 0, 0 };
	u8 pkt[40 + 8 + 4] = {};
	struct iphdr *iph = (struct iphdr *)pkt;
	iph->version = 4;
	iph->ihl = 10;
	iph->tot_len = htons(sizeof(pkt));
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = IPSK_LO;
	iph->daddr = IPSK_LO;
	memcpy(pkt + 20, ts, sizeof(ts));
	iph->check = ip_fast_csum(pkt, 10);
	__be16 *uh = (__be16 *)(pkt + 40);
	uh[0] = htons(40778);
	uh[1] = htons(40777);
	uh[2] = htons(12);
	memcpy(pkt + 48, "ping", 4);
	KTEST_ASSERT(t, ipsk_send(tx, IPSK_LO, pkt, sizeof(pkt)) == (int)sizeof(pkt));

	memset(control, 0, sizeof(control));
	unsigned int mflags = 0;
	KTEST_EXPECT_EQ(t, ipsk_recv(rx, buf, sizeof(buf), 0, nullptr, control, sizeof(control),
				     &mflags), 4);
	KTEST_EXPECT_EQ(t, mflags & MSG_CTRUNC, 0u);
	const u8 *o = (const u8 *)ipsk_cmsg_find(control, sizeof(control), SOL_IP, IP_RETOPTS, &clen);
	KTEST_ASSERT(t, o);
	KTEST_EXPECT_EQ(t, clen, sizeof(ts));
	// Our slot stamped on the way in; the next hop is not ours, so its slot is left for it.
	KTEST_EXPECT_EQ(t, o[0], IPOPT_TIMESTAMP);
	KTEST_EXPECT_EQ(t, o[1], 20);
	KTEST_EXPECT_EQ(t, o[2], 13);
	KTEST_EXPECT_MEMEQ(t, o + 4, ts + 4, 4);
	KTEST_EXPECT_MEMEQ(t, o + 12, ts + 12, 8);
	sock_release(tx);
	sock_release(rx);
}

// ---- the error queue -----------------------------------------------------------------------

static void error_queue_records(struct ktest *t)
{
	struct socket *raw = fx_raw(t);
	struct socket *other = fx_raw(t);
	struct ipsk_err e;
	size_t clen;

	KTEST_ASSERT(t, raw && other);

	// A local error is kept only with extended errors on.
	ip_local_error(raw->sk, EMSGSIZE, IPSK_IP4(10, 1, 2, 3), htons(7), 1280);
	ipsk_read_err(raw, &e);
	KTEST_EXPECT_EQ(t, e.ret, -EAGAIN);
	KTEST_EXPECT_EQ(t, ipsk_setint(raw, SOL_IP, IP_RECVERR, 1), 0);
	ip_local_error(raw->sk, EMSGSIZE, IPSK_IP4(10, 1, 2, 3), htons(7), 1280);
	ipsk_read_err(raw, &e);
	KTEST_EXPECT_EQ(t, e.ret, 0);
	KTEST_EXPECT(t, e.flags & MSG_ERRQUEUE);
	KTEST_EXPECT(t, e.have_ee);
	KTEST_EXPECT_EQ(t, e.ee.ee_errno, (u32)EMSGSIZE);
	KTEST_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	KTEST_EXPECT_EQ(t, e.ee.ee_type, 0);
	KTEST_EXPECT_EQ(t, e.ee.ee_code, 0);
	KTEST_EXPECT_EQ(t, e.ee.ee_info, 1280u);
	KTEST_EXPECT_EQ(t, e.ee.ee_data, 0u);
	KTEST_EXPECT_EQ(t, e.from.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, e.from.sin_addr.s_addr, IPSK_IP4(10, 1, 2, 3));
	KTEST_EXPECT_EQ(t, e.from.sin_port, htons(7));
	KTEST_EXPECT_EQ(t, e.offender.sin_family, 0);
	KTEST_EXPECT_EQ(t, e.offender.sin_addr.s_addr, 0u);
	ipsk_read_err(raw, &e);
	KTEST_EXPECT_EQ(t, e.ret, -EAGAIN);

	// An ICMP port unreachable about a UDP datagram, as a transport's error handler queues it:
	// the ICMP fields, the quoted destination and port as the address, the ICMP sender as
	// offender, the quoted data as payload, and the receive control messages the socket asked
	// for (of the ICMP packet).
	KTEST_EXPECT_EQ(t, ipsk_setint(other, SOL_IP, IP_RECVERR, 1), 0);
	KTEST_EXPECT_EQ(t, ipsk_setint(other, SOL_IP, IP_RECVTTL, 1), 0);
	struct sk_buff *skb = ipsk_icmp_error(IPSK_IP4(127, 0, 0, 66), IPSK_LO, IPSK_IP4(127, 0, 0, 77),
					    IPPROTO_UDP, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	KTEST_ASSERT(t, skb);
	local_bh_disable();
	ip_icmp_error(other->sk, skb, ECONNREFUSED, htons(5000), 0, skb->data + 20);
	local_bh_enable();
	kfree_skb(skb);
	ipsk_read_err(other, &e, 4);
	KTEST_EXPECT_EQ(t, e.ret, 4);
	KTEST_EXPECT(t, e.flags & MSG_TRUNC);
	KTEST_EXPECT(t, e.have_ee);
	KTEST_EXPECT_EQ(t, e.ee.ee_errno, (u32)ECONNREFUSED);
	KTEST_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_ICMP);
	KTEST_EXPECT_EQ(t, e.ee.ee_type, ICMP_DEST_UNREACH);
	KTEST_EXPECT_EQ(t, e.ee.ee_code, ICMP_PORT_UNREACH);
	KTEST_EXPECT_EQ(t, e.from.sin_addr.s_addr, IPSK_IP4(127, 0, 0, 77));
	KTEST_EXPECT_EQ(t, e.from.sin_port, htons(5000));
	KTEST_EXPECT_EQ(t, e.offender.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, e.offender.sin_addr.s_addr, IPSK_IP4(127, 0, 0, 66));
	KTEST_EXPECT_EQ(t, e.data[0], 0x12);
	int *ttl = (int *)ipsk_cmsg_find(e.control, e.control_used, SOL_IP, IP_TTL, &clen);
	KTEST_EXPECT(t, ttl && *ttl == 64);

	sock_release(raw);
	sock_release(other);
}

KTEST_SUITE(ip_sockglue,
	    KTEST_CASE(int_options_round_trip),
	    KTEST_CASE(option_side_effects),
	    KTEST_CASE(ip_options_record),
	    KTEST_CASE(router_alert_registration),
	    KTEST_CASE(multicast_and_unicast_interface),
	    KTEST_CASE(multicast_request_checks),
	    KTEST_CASE(cmsg_send_rules),
	    KTEST_CASE(cmsg_recv_from_header),
	    KTEST_CASE(cmsg_recv_over_loopback),
	    KTEST_CASE(retopts_of_a_udp_datagram),
	    KTEST_CASE(error_queue_records));
