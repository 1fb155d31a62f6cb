// Per-socket policies over a socket's life: set through the IP socket option (compiled by a
// test key manager), copied to each connection a listener accepts, and deleted with the socket
// that carries them, so that the namespace's counts and the policies' references come back.
#include "xfrm_fixture.h"
#include <net/sock.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include "../ipv4/lo_fixture.h"
#include "../core/net_testkit.h"

#define XS_PORT 4712
#define XS_MAGIC 0x73706f6c

// What the test key manager compiles: an allow-everything policy for one direction.
struct xs_req {
	u32 magic;
	u32 dir;
};

static int xs_compiled;

static struct xfrm_policy *xs_compile(struct sock *sk, int opt, u8 *data, int len, int *dir)
{
	const struct xs_req *r = (const struct xs_req *)data;
	struct xfrm_policy *pol;

	*dir = -EINVAL;
	if (opt != IP_XFRM_POLICY || len != (int)sizeof(*r) || r->magic != XS_MAGIC)
		return NULL;
	pol = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
	if (!pol)
		return NULL;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->action = XFRM_POLICY_ALLOW;
	xs_compiled++;
	*dir = (int)r->dir;
	return pol;
}

static struct xfrm_mgr xs_km = {
	.id = "ktest-sk",
	.compile_policy = xs_compile,
};

static int xs_set(struct socket *sock, u32 dir)
{
	struct xs_req r = { XS_MAGIC, dir };

	return kernel_setsockopt(sock, SOL_IP, IP_XFRM_POLICY, (char *)&r, sizeof(r));
}

// Closed with an abortive reset, a connection is gone when close returns, not after the FIN
// exchange.
static void xs_close_now(struct socket *sock)
{
	struct linger l = { 1, 0 };

	kernel_setsockopt(sock, SOL_SOCKET, SO_LINGER, (char *)&l, sizeof(l));
	sock_release(sock);
}

static int xs_count(int dir)
{
	return (int)init_net.xfrm.policy_count[XFRM_POLICY_MAX + dir];
}

struct xs_close_case {
	const char *what;
	int type;
	int proto;
	bool in, out;
};

static const struct xs_close_case xs_close_cases[] = {
	{ "UDP, both directions", SOCK_DGRAM, IPPROTO_UDP, true, true },
	{ "UDP, outbound only", SOCK_DGRAM, IPPROTO_UDP, false, true },
	{ "raw, inbound only", SOCK_RAW, IPPROTO_RAW, true, false },
	{ "TCP never connected, both directions", SOCK_STREAM, IPPROTO_TCP, true, true },
};

// Closing a socket deletes its policies: unlinked, uncounted, dead, and freed once the last
// other holder lets go.
static void close_deletes_socket_policies(struct ktest *t)
{
	KTEST_ASSERT(t, xfrm_register_km(&xs_km) == 0);
	for (const struct xs_close_case &c : xs_close_cases) {
		int in0 = xs_count(XFRM_POLICY_IN), out0 = xs_count(XFRM_POLICY_OUT);
		struct xfrm_policy *pol[2] = {};
		struct socket *sock;
		int dir;

		sock = netkit_socket(t, AF_INET, c.type, c.proto);
		if (!sock)
			continue;
		if (c.in)
			KTEST_EXPECT_EQ(t, xs_set(sock, XFRM_POLICY_IN), 0);
		if (c.out)
			KTEST_EXPECT_EQ(t, xs_set(sock, XFRM_POLICY_OUT), 0);
		KTEST_EXPECT_MSG(t, xs_count(XFRM_POLICY_IN) == in0 + c.in &&
					    xs_count(XFRM_POLICY_OUT) == out0 + c.out,
				 "%s: counted %d/%d", c.what, xs_count(XFRM_POLICY_IN),
				 xs_count(XFRM_POLICY_OUT));
		for (dir = 0; dir < 2; dir++) {
			pol[dir] = sock->sk->sk_policy[dir];
			if (pol[dir])
				xfrm_pol_hold(pol[dir]);
		}
		KTEST_EXPECT_MSG(t, !pol[0] == !c.in && !pol[1] == !c.out, "%s: slots %p %p",
				 c.what, pol[0], pol[1]);

		sock_release(sock);

		KTEST_EXPECT_MSG(t, xs_count(XFRM_POLICY_IN) == in0 && xs_count(XFRM_POLICY_OUT) == out0,
				 "%s: still counted %d/%d after close", c.what,
				 xs_count(XFRM_POLICY_IN), xs_count(XFRM_POLICY_OUT));
		for (dir = 0; dir < 2; dir++) {
			if (!pol[dir])
				continue;
			// Ours is the only reference left.
			KTEST_EXPECT_MSG(t, pol[dir]->walk.dead && atomic_read(&pol[dir]->refcnt) == 1,
					 "%s: dir %d dead %d, %d references", c.what, dir,
					 pol[dir]->walk.dead, atomic_read(&pol[dir]->refcnt));
			xfrm_pol_put(pol[dir]);
		}
	}
	xfrm_unregister_km(&xs_km);
}

// A connection accepted by a listener with policies gets copies of its own: same index and
// settings, separately counted, deleted with the connection while the listener keeps its own.
static void accepted_connection_copies_policies(struct ktest *t)
{
	lo_guard lo;
	int in0 = xs_count(XFRM_POLICY_IN), out0 = xs_count(XFRM_POLICY_OUT);
	struct socket *lsn = NULL, *cli = NULL, *child = NULL;
	struct sockaddr_in a = {};
	struct sock *lsk;

	KTEST_ASSERT(t, xfrm_register_km(&xs_km) == 0);
	a.sin_family = AF_INET;
	a.sin_port = htons(XS_PORT);
	a.sin_addr.s_addr = xfx_ip4(127, 0, 0, 1);
	lsn = netkit_socket(t, AF_INET, SOCK_STREAM, IPPROTO_TCP);
	cli = lsn ? netkit_socket(t, AF_INET, SOCK_STREAM, IPPROTO_TCP) : nullptr;
	if (!cli)
		goto out;
	KTEST_EXPECT_EQ(t, xs_set(lsn, XFRM_POLICY_IN), 0);
	KTEST_EXPECT_EQ(t, xs_set(lsn, XFRM_POLICY_OUT), 0);
	KTEST_EXPECT_EQ(t, kernel_bind(lsn, (struct sockaddr *)&a, sizeof(a)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(lsn, 4), 0);
	KTEST_EXPECT_EQ(t, kernel_connect(cli, (struct sockaddr *)&a, sizeof(a), 0), 0);
	KTEST_EXPECT_EQ(t, kernel_accept(lsn, &child, 0), 0);
	if (!child)
		goto out;

	lsk = lsn->sk;
	for (int dir = 0; dir < 2; dir++) {
		struct xfrm_policy *p = lsk->sk_policy[dir], *c = child->sk->sk_policy[dir];

		KTEST_ASSERT(t, p && c);
		KTEST_EXPECT(t, c != p);
		KTEST_EXPECT_EQ(t, c->index, p->index);
		KTEST_EXPECT_EQ(t, c->action, p->action);
		KTEST_EXPECT(t, !memcmp(&c->selector, &p->selector, sizeof(c->selector)));
		KTEST_EXPECT(t, !c->walk.dead);
	}
	KTEST_EXPECT_EQ(t, xs_count(XFRM_POLICY_IN), in0 + 2);
	KTEST_EXPECT_EQ(t, xs_count(XFRM_POLICY_OUT), out0 + 2);

	xs_close_now(child);
	child = NULL;
	KTEST_EXPECT_EQ(t, xs_count(XFRM_POLICY_IN), in0 + 1);
	KTEST_EXPECT_EQ(t, xs_count(XFRM_POLICY_OUT), out0 + 1);
	KTEST_EXPECT(t, !lsk->sk_policy[0]->walk.dead && !lsk->sk_policy[1]->walk.dead);
out:
	if (child)
		xs_close_now(child);
	if (cli)
		xs_close_now(cli);
	if (lsn)
		sock_release(lsn);
	KTEST_EXPECT_EQ(t, xs_count(XFRM_POLICY_IN), in0);
	KTEST_EXPECT_EQ(t, xs_count(XFRM_POLICY_OUT), out0);
	xfrm_unregister_km(&xs_km);
}

KTEST_SUITE(xfrm_sk_policy, KTEST_CASE(close_deletes_socket_policies),
	    KTEST_CASE(accepted_connection_copies_policies));
