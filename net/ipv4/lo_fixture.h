// Test fixture (test image only): the test image leaves loopback down; a case that routes to or
// binds a loopback address brings it up for its run and leaves it as it found it.
#pragma once
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/err.h>
#include <norvo/ktest.h>
#include <net/route.h>
#include <net/sock.h>

struct lo_guard {
	bool was_up;

	__always_inline lo_guard()
	{
		struct net_device *lo = init_net.loopback_dev;

		rtnl_lock();
		was_up = lo->flags & IFF_UP;
		if (!was_up)
			dev_change_flags(lo, lo->flags | IFF_UP);
		rtnl_unlock();
	}
	__always_inline ~lo_guard()
	{
		struct net_device *lo = init_net.loopback_dev;

		if (was_up)
			return;
		rtnl_lock();
		dev_change_flags(lo, lo->flags & ~IFF_UP);
		rtnl_unlock();
	}
};

// A loopback case's listener, connecting socket and accepted child, each released if made.
static inline void lo_release_pair(struct socket *ls, struct socket *cs, struct socket *child)
{
	if (child)
		sock_release(child);
	if (cs)
		sock_release(cs);
	if (ls)
		sock_release(ls);
}

enum lo_route_kind { LO_ROUTE_LIVE, LO_ROUTE_FLUSHED, LO_ROUTE_KILLED };

// A TCP socket from 127.0.0.1:sport to port 9, locked, with a route of its own lookup cached,
// then flushed or killed as kind asks: the route, which a reference of the case's own keeps
// readable after the socket lets it go (its count then in *held), or null.
static inline struct dst_entry *lo_tcp_cached_route(struct ktest *t, struct socket **sockp, u16 sport,
						    enum lo_route_kind kind, int *held)
{
	struct socket *sock = nullptr;

	int err = sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return nullptr;
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	inet->inet_daddr = inet->inet_saddr = htonl(INADDR_LOOPBACK);
	inet->inet_dport = htons(9);
	inet->inet_sport = htons(sport);
	struct rtable *rt = ip_route_output(&init_net, htonl(INADDR_LOOPBACK), 0, 0, 0);
	KTEST_EXPECT(t, !IS_ERR(rt));
	if (IS_ERR(rt)) {
		sock_release(sock);
		return nullptr;
	}
	struct dst_entry *old = &rt->dst;
	lock_sock(sk);
	sk_setup_caps(sk, old);
	dst_hold(old);
	*held = atomic_read(&old->__refcnt);
	if (kind == LO_ROUTE_FLUSHED)
		rt_cache_flush(&init_net);
	else if (kind == LO_ROUTE_KILLED)
		old->obsolete = DST_OBSOLETE_KILL;
	*sockp = sock;
	return old;
}

// After the socket's check of that route: a live one kept with its count as it was, a stale
// one replaced by a fresh one (fresh: the caller's test of now) and its reference given back.
static inline void lo_expect_route_checked(struct ktest *t, const char *what,
					   enum lo_route_kind kind, struct dst_entry *old, int held,
					   struct dst_entry *now, bool fresh)
{
	if (kind == LO_ROUTE_LIVE) {
		KTEST_EXPECT_MSG(t, now == old, "%s: kept", what);
		KTEST_EXPECT_MSG(t, atomic_read(&old->__refcnt) == held, "%s: count %d of %d", what,
				 atomic_read(&old->__refcnt), held);
	} else {
		KTEST_EXPECT_MSG(t, now && now != old, "%s: looked up again", what);
		KTEST_EXPECT_MSG(t, now && fresh, "%s: fresh", what);
		KTEST_EXPECT_MSG(t, atomic_read(&old->__refcnt) == held - 1, "%s: count %d of %d",
				 what, atomic_read(&old->__refcnt), held);
	}
}
