// Fan-out groups: how each mode spreads frames over the members, the rules of joining, the
// group's lifetime, and a join racing a rebind of the same socket.
#include "pkt_fixture.h"

#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/ktest_task.h>

#define FO_ID 0x4242

static int fo_join(struct socket *s, int id, int mode, int flags = 0)
{
	return pkt_setint(s, PACKET_FANOUT, id | (mode << 16) | (flags << 16));
}

// n sockets bound to dev and proto; each joins (id, mode, flags) unless id < 0.
static bool fo_group(struct ktest *t, struct socket **s, int n, struct net_device *dev, u16 proto,
		     int id, int mode, int flags = 0)
{
	for (int i = 0; i < n; i++) {
		s[i] = pkt_sock(t, SOCK_RAW, 0);
		if (!s[i])
			return false;
		KTEST_EXPECT_EQ(t, pkt_bind(s[i], dev, proto), 0);
		if (id >= 0)
			KTEST_EXPECT_EQ(t, fo_join(s[i], id, mode, flags), 0);
	}
	return true;
}

static void fo_close(struct socket **s, int n)
{
	for (int i = 0; i < n; i++)
		pkt_close(s[i]);
}

// The seed byte of each queued frame, in order, as a string of digits.
static void fo_seeds(struct socket *s, char *out, int size)
{
	u8 buf[128];
	int n = 0;

	while (n < size - 1) {
		struct pkt_rcv r = pkt_recv(s, buf, sizeof(buf));
		if (r.ret <= ETH_HLEN)
			break;
		out[n++] = (char)('0' + (u8)(buf[ETH_HLEN] - ETH_HLEN));
	}
	out[n] = 0;
}

// Load balancing hands frames round in turn, starting with the second member.
static void lb_in_turn(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s[3] = {};

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, fo_group(t, s, 3, dev, PKT_PROTO, FO_ID, PACKET_FANOUT_LB));
	for (u8 i = 0; i < 7; i++)
		pkt_rx_seq(dev, PKT_PROTO, i);

	static const char *const want[3] = { "25", "036", "14" };
	for (int i = 0; i < 3; i++) {
		char got[16];

		fo_seeds(s[i], got, sizeof(got));
		KTEST_EXPECT_STREQ(t, got, want[i]);
	}
	int v = 0, len = sizeof(v);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s[1], SOL_PACKET, PACKET_FANOUT, (char *)&v, &len), 0);
	KTEST_EXPECT_EQ(t, v, FO_ID | (PACKET_FANOUT_LB << 16));
	fo_close(s, 3);
	pkt_dev_free(dev);
}

static void join_rules(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct net_device *dev2 = pkt_dev(t);
	struct socket *member = nullptr, *unbound = nullptr, *other_dev = nullptr,
		      *other_proto = nullptr, *plain = nullptr;

	KTEST_ASSERT(t, dev && dev2);
	KTEST_ASSERT(t, fo_group(t, &member, 1, dev, PKT_PROTO, FO_ID, PACKET_FANOUT_HASH));
	KTEST_ASSERT(t, fo_group(t, &other_dev, 1, dev2, PKT_PROTO, -1, 0));
	KTEST_ASSERT(t, fo_group(t, &other_proto, 1, dev, PKT_PROTO2, -1, 0));
	KTEST_ASSERT(t, fo_group(t, &plain, 1, dev, PKT_PROTO, -1, 0));
	unbound = pkt_sock(t, SOCK_RAW, 0);
	KTEST_ASSERT(t, unbound);

	static const struct {
		const char *what;
		int sock; // 0 member, 1 unbound, 2 other device, 3 other protocol, 4 plain
		int id, mode, flags, ret;
	} cases[] = {
		{ "unknown mode", 4, FO_ID + 1, 6, 0, -EINVAL },
		{ "rollover flagged rollover", 4, FO_ID + 1, PACKET_FANOUT_ROLLOVER,
		  PACKET_FANOUT_FLAG_ROLLOVER, -EINVAL },
		{ "not bound to a protocol", 1, FO_ID, PACKET_FANOUT_HASH, 0, -EINVAL },
		{ "second join", 0, FO_ID + 1, PACKET_FANOUT_HASH, 0, -EALREADY },
		{ "other device", 2, FO_ID, PACKET_FANOUT_HASH, 0, -EINVAL },
		{ "other protocol", 3, FO_ID, PACKET_FANOUT_HASH, 0, -EINVAL },
		{ "other mode", 4, FO_ID, PACKET_FANOUT_CPU, 0, -EINVAL },
		{ "other flags", 4, FO_ID, PACKET_FANOUT_HASH, PACKET_FANOUT_FLAG_DEFRAG, -EINVAL },
		{ "matching", 4, FO_ID, PACKET_FANOUT_HASH, 0, 0 },
	};
	struct socket *socks[] = { member, unbound, other_dev, other_proto, plain };
	for (const auto &c : cases) {
		int ret = fo_join(socks[c.sock], c.id, c.mode, c.flags);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.what, ret);
	}
	// A member cannot be rebound.
	KTEST_EXPECT_EQ(t, pkt_bind(member, dev, PKT_PROTO2), -EINVAL);
	KTEST_EXPECT_EQ(t, atomic_read(&pkt_sk(member->sk)->fanout->sk_ref), 2);
	fo_close(socks, 5);
	pkt_dev_free(dev2);
	pkt_dev_free(dev);
}

// 256 members fill a group; the group goes with its last member.
static void group_limit(struct ktest *t)
{
	enum { N = PACKET_FANOUT_MAX_MEMBERS + 1 };
	struct net_device *dev = pkt_dev(t);
	struct socket **s = (struct socket **)kcalloc(N, sizeof(*s), GFP_KERNEL);

	KTEST_ASSERT(t, dev && s);
	KTEST_ASSERT(t, fo_group(t, s, N, dev, PKT_PROTO, -1, 0));
	int joined = 0, last = 0;
	for (int i = 0; i < N; i++) {
		last = fo_join(s[i], FO_ID, PACKET_FANOUT_CPU);
		joined += last == 0;
	}
	KTEST_EXPECT_EQ(t, joined, PACKET_FANOUT_MAX_MEMBERS);
	KTEST_EXPECT_EQ(t, last, -ENOSPC);
	KTEST_EXPECT_EQ(t, pkt_sk(s[0]->sk)->fanout->num_members, (unsigned int)joined);
	fo_close(s, N);
	// Gone: the same id takes new settings.
	struct socket *fresh = nullptr;
	KTEST_ASSERT(t, fo_group(t, &fresh, 1, dev, PKT_PROTO2, -1, 0));
	KTEST_EXPECT_EQ(t, fo_join(fresh, FO_ID, PACKET_FANOUT_LB, PACKET_FANOUT_FLAG_DEFRAG), 0);
	pkt_close(fresh);
	kfree(s);
	pkt_dev_free(dev);
}

// Rollover keeps to the first member with room and remembers it; the rollover flag moves a
// frame off a full member of another mode.
static void rollover(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s[3] = {};
	char got[16];

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, fo_group(t, s, 3, dev, PKT_PROTO, FO_ID, PACKET_FANOUT_ROLLOVER));
	int rcvbuf = s[0]->sk->sk_rcvbuf;
	s[0]->sk->sk_rcvbuf = 0;
	pkt_rx_seq(dev, PKT_PROTO, 0);
	pkt_rx_seq(dev, PKT_PROTO, 1);
	s[0]->sk->sk_rcvbuf = rcvbuf; // room again, but the search now starts at the second
	pkt_rx_seq(dev, PKT_PROTO, 2);
	s[1]->sk->sk_rcvbuf = 0;
	pkt_rx_seq(dev, PKT_PROTO, 3);
	static const char *const want[3] = { "", "012", "3" };
	for (int i = 0; i < 3; i++) {
		fo_seeds(s[i], got, sizeof(got));
		KTEST_EXPECT_STREQ(t, got, want[i]);
	}
	fo_close(s, 3);

	// Load balancing with rollover: the second member (first in turn) is full.
	KTEST_ASSERT(t, fo_group(t, s, 3, dev, PKT_PROTO, FO_ID, PACKET_FANOUT_LB,
				 PACKET_FANOUT_FLAG_ROLLOVER));
	s[1]->sk->sk_rcvbuf = 0;
	for (u8 i = 0; i < 3; i++)
		pkt_rx_seq(dev, PKT_PROTO, i);
	static const char *const want_lb[3] = { "02", "", "1" };
	for (int i = 0; i < 3; i++) {
		fo_seeds(s[i], got, sizeof(got));
		KTEST_EXPECT_STREQ(t, got, want_lb[i]);
	}
	KTEST_EXPECT_EQ(t, pkt_stats(s[1]).tp_drops, 0u);
	fo_close(s, 3);
	pkt_dev_free(dev);
}

// A member's own outgoing frames are not handed back to its group; a socket outside sees them.
// A group hooked on a device that goes away unhooks with it.
static void own_frames_and_device_gone(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *s[2] = {}, *outside = nullptr;
	u8 frame[60];

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, fo_group(t, s, 2, dev, ETH_P_ALL, FO_ID, PACKET_FANOUT_HASH));
	KTEST_ASSERT(t, fo_group(t, &outside, 1, dev, ETH_P_ALL, -1, 0));
	pkt_frame(frame, sizeof(frame), pkt_peer, pkt_mac, PKT_PROTO);
	KTEST_EXPECT_EQ(t, pkt_send(s[0], frame, sizeof(frame)), (int)sizeof(frame));
	kfree_skb(pkt_sent(dev));
	KTEST_EXPECT_EQ(t, pkt_queued(s[0]) + pkt_queued(s[1]), 0);
	KTEST_EXPECT_EQ(t, pkt_queued(outside), 1);

	pkt_dev_free(dev); // the device's handler list must be empty by now
	KTEST_EXPECT_EQ(t, pkt_sk(s[0]->sk)->fanout->num_members, 0u);
	fo_close(s, 2);
	pkt_close(outside);
}

// ---- a join racing a rebind -------------------------------------------------------------------

struct fo_race {
	struct socket *s;
	struct net_device *dev;
	atomic_t go;
	int bind_ret;
	struct completion done;
};

// A race thread stays until kthread_stop, which would otherwise find it gone.
static void fo_wait_stop(void)
{
	ktest_sleep_until_stopped();
}

static int fo_race_bind(void *data)
{
	struct fo_race *r = (struct fo_race *)data;

	while (!atomic_read(&r->go))
		cpu_relax();
	r->bind_ret = pkt_bind(r->s, r->dev, PKT_PROTO2);
	complete(&r->done);
	fo_wait_stop();
	return 0;
}

// Either the join wins (the socket is a member of the group's protocol and the rebind is refused)
// or the rebind does (the join is refused and the socket is hooked alone on the new protocol):
// never a member hooked on its own or on another protocol than its group's.
static void join_races_bind(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *anchor = nullptr;
	int joins = 0, binds = 0;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, fo_group(t, &anchor, 1, dev, PKT_PROTO, FO_ID, PACKET_FANOUT_LB));
	struct packet_fanout *f = pkt_sk(anchor->sk)->fanout;

	for (int iter = 0; iter < 60; iter++) {
		struct fo_race r = {};
		struct socket *s = nullptr;

		KTEST_ASSERT(t, fo_group(t, &s, 1, dev, PKT_PROTO, -1, 0));
		r.s = s;
		r.dev = dev;
		init_completion(&r.done);
		struct task_struct *k = kthread_run(fo_race_bind, &r, "fo_race");
		KTEST_ASSERT(t, !IS_ERR(k));
		for (int spin = 0; spin < (iter % 8) * 50; spin++)
			cpu_relax();
		atomic_set(&r.go, 1);
		int join = fo_join(s, FO_ID, PACKET_FANOUT_LB);
		wait_for_completion(&r.done);
		kthread_stop(k);

		struct packet_sock *po = pkt_sk(s->sk);
		bool listed = false;
		for (unsigned int i = 0; i < f->num_members; i++)
			listed |= f->arr[i] == s->sk;
		if (join == 0) {
			joins++;
			KTEST_EXPECT_EQ(t, r.bind_ret, -EINVAL);
			KTEST_EXPECT_EQ(t, po->num, htons(PKT_PROTO));
			KTEST_EXPECT(t, po->fanout == f && listed && po->running);
		} else {
			binds++;
			KTEST_EXPECT_EQ(t, join, -EINVAL);
			KTEST_EXPECT_EQ(t, r.bind_ret, 0);
			KTEST_EXPECT_EQ(t, po->num, htons(PKT_PROTO2));
			KTEST_EXPECT(t, !po->fanout && !listed && po->running);
		}
		pkt_close(s);
		KTEST_EXPECT_EQ(t, f->num_members, 1u);
		KTEST_EXPECT_EQ(t, atomic_read(&f->sk_ref), 1);
	}
	KTEST_EXPECT_EQ(t, joins + binds, 60);
	pkt_close(anchor);
	pkt_dev_free(dev);
}

struct fo_joiner {
	struct socket *s;
	int ret;
	struct completion done;
};

static int fo_join_thread(void *data)
{
	struct fo_joiner *j = (struct fo_joiner *)data;

	j->ret = fo_join(j->s, FO_ID, PACKET_FANOUT_LB);
	complete(&j->done);
	fo_wait_stop();
	return 0;
}

// A join waits for a rebind in progress (which holds the socket lock while it moves the hook),
// and then judges the socket as the rebind left it.
static void join_waits_for_bind(struct ktest *t)
{
	struct net_device *dev = pkt_dev(t);
	struct socket *anchor = nullptr, *s = nullptr;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, fo_group(t, &anchor, 1, dev, PKT_PROTO, FO_ID, PACKET_FANOUT_LB));
	KTEST_ASSERT(t, fo_group(t, &s, 1, dev, PKT_PROTO, -1, 0));
	struct packet_sock *po = pkt_sk(s->sk);
	struct fo_joiner j = {};
	j.s = s;
	init_completion(&j.done);

	lock_sock(s->sk); // as the rebind does, before it looks at the socket's group
	struct task_struct *k = kthread_run(fo_join_thread, &j, "fo_join");
	KTEST_ASSERT(t, !IS_ERR(k));
	msleep(20);
	KTEST_EXPECT(t, !completion_done(&j.done));
	KTEST_EXPECT(t, po->fanout == nullptr);
	// The rest of the rebind: the hook moves to the other protocol.
	spin_lock(&po->bind_lock);
	__unregister_prot_hook(s->sk, false);
	po->num = htons(PKT_PROTO2);
	po->prot_hook.type = htons(PKT_PROTO2);
	register_prot_hook(s->sk);
	spin_unlock(&po->bind_lock);
	release_sock(s->sk);

	wait_for_completion(&j.done);
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, j.ret, -EINVAL);
	KTEST_EXPECT(t, po->fanout == nullptr && po->running);
	KTEST_EXPECT_EQ(t, pkt_sk(anchor->sk)->fanout->num_members, 1u);
	pkt_rx_seq(dev, PKT_PROTO2, 0);
	KTEST_EXPECT_EQ(t, pkt_queued(s), 1);
	pkt_close(s);
	pkt_close(anchor);
	pkt_dev_free(dev);
}

KTEST_SUITE(packet_fanout,
	KTEST_CASE(lb_in_turn),
	KTEST_CASE(join_rules),
	KTEST_CASE(group_limit),
	KTEST_CASE(rollover),
	KTEST_CASE(own_frames_and_device_gone),
	KTEST_CASE(join_races_bind),
	KTEST_CASE(join_waits_for_bind));
