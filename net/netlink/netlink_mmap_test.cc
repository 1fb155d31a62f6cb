// Receive-ring frames held by kernel buffers, seen from inside: a frame handed out and never
// delivered goes back to the reader empty, a socket closed while a frame is out keeps its ring
// until the frame comes back, and a tap sees a message written in a frame as a copy of its own.
#include "af_netlink.h"
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norvo/if_arp.h>
#include <norvo/rcupdate.h>
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include "../core/net_testkit.h"

extern "C" bool netlink_skb_is_mmaped(const struct sk_buff *skb);

#define FRAME_SIZE 2048
#define FRAMES 4

struct ring_env {
	struct socket *reader;
	struct sock *ksk;
	u32 portid;
};

static bool ring_env_open(struct ktest *t, struct ring_env *e)
{
	struct netlink_kernel_cfg cfg = {};
	struct nl_mmap_req req = { 8192, 1, FRAME_SIZE, FRAMES };
	struct sockaddr_nl any = { AF_NETLINK, 0, 0, 0 }, a = {};
	int len = sizeof(a);

	memset(e, 0, sizeof(*e));
	e->ksk = netlink_kernel_create(&init_net, NETLINK_NFLOG, &cfg);
	KTEST_EXPECT(t, e->ksk != nullptr);
	if (!e->ksk)
		return false;
	if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_NFLOG, &e->reader) < 0) {
		KTEST_EXPECT(t, false);
		return false;
	}
	KTEST_EXPECT_EQ(t, kernel_bind(e->reader, (struct sockaddr *)&any, sizeof(any)), 0);
	KTEST_EXPECT_EQ(t, kernel_getsockname(e->reader, (struct sockaddr *)&a, &len), 0);
	e->portid = a.nl_pid;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(e->reader, SOL_NETLINK, NETLINK_RX_RING, (char *)&req,
					     sizeof(req)),
			0);
	return nlk_sk(e->reader->sk)->rx_ring.pg_vec != nullptr;
}

static void ring_env_close(struct ring_env *e)
{
	if (e->reader)
		sock_release(e->reader);
	if (e->ksk)
		netlink_kernel_release(e->ksk);
}

static struct nl_mmap_hdr *frame_of(struct socket *s, unsigned int i)
{
	return (struct nl_mmap_hdr *)((char *)nlk_sk(s->sk)->rx_ring.pg_vec[0] + i * FRAME_SIZE);
}

// A message to the reader, of payload bytes of c; NULL when the allocator gave none.
static struct sk_buff *message(struct ring_env *e, unsigned int payload, u8 c)
{
	struct sk_buff *skb = netlink_alloc_skb(e->ksk, nlmsg_total_size(payload), e->portid,
						GFP_KERNEL);
	struct nlmsghdr *nlh;

	if (!skb)
		return nullptr;
	nlh = nlmsg_put(skb, 0, c, 0x20, payload, 0);
	if (nlh)
		memset(nlmsg_data(nlh), c, payload);
	return skb;
}

// A frame is reserved while its buffer is out; freed undelivered, it is handed to the reader as
// valid and empty; delivered, it holds the message in place.
static void frames_out_and_back(struct ktest *t)
{
	struct ring_env e;

	if (!ring_env_open(t, &e))
		goto out;
	{
		struct netlink_ring *ring = &nlk_sk(e.reader->sk)->rx_ring;
		struct sk_buff *a = message(&e, 100, 'a'), *b = message(&e, 200, 'b');

		KTEST_ASSERT(t, a && b);
		KTEST_EXPECT(t, netlink_skb_is_mmaped(a) && netlink_skb_is_mmaped(b));
		KTEST_EXPECT(t, a->data == (unsigned char *)(frame_of(e.reader, 0) + 1));
		KTEST_EXPECT(t, b->data == (unsigned char *)(frame_of(e.reader, 1) + 1));
		KTEST_EXPECT_EQ(t, frame_of(e.reader, 0)->nm_status, (unsigned)NL_MMAP_STATUS_RESERVED);
		KTEST_EXPECT_EQ(t, atomic_read(&ring->pending), 2);
		// The buffer's room is what was asked for, not the whole frame.
		KTEST_EXPECT_EQ(t, skb_tailroom(a), 0);

		kfree_skb(a);
		KTEST_EXPECT_EQ(t, frame_of(e.reader, 0)->nm_status, (unsigned)NL_MMAP_STATUS_VALID);
		KTEST_EXPECT_EQ(t, frame_of(e.reader, 0)->nm_len, 0u);

		KTEST_EXPECT_EQ(t, netlink_unicast(e.ksk, b, e.portid, MSG_DONTWAIT),
				(int)nlmsg_total_size(200));
		KTEST_EXPECT_EQ(t, frame_of(e.reader, 1)->nm_status, (unsigned)NL_MMAP_STATUS_VALID);
		KTEST_EXPECT_EQ(t, frame_of(e.reader, 1)->nm_len, (unsigned)nlmsg_total_size(200));
		KTEST_EXPECT_EQ(t, *((u8 *)(frame_of(e.reader, 1) + 1) + NLMSG_HDRLEN + 199), 'b');
		KTEST_EXPECT_EQ(t, atomic_read(&ring->pending), 0);
		KTEST_EXPECT(t, skb_queue_empty(&e.reader->sk->sk_receive_queue));

		// A message bigger than a frame's room gets an ordinary buffer.
		struct sk_buff *big = message(&e, FRAME_SIZE, 'c');

		KTEST_ASSERT(t, big != nullptr);
		KTEST_EXPECT(t, !netlink_skb_is_mmaped(big));
		KTEST_EXPECT_EQ(t, frame_of(e.reader, 2)->nm_status, (unsigned)NL_MMAP_STATUS_UNUSED);
		kfree_skb(big);
	}
out:
	ring_env_close(&e);
}

// Closing the socket while a kernel buffer still holds one of its frames leaves the ring to the
// buffer; the frame's release then frees it with the socket.
static void socket_closed_while_a_frame_is_out(struct ktest *t)
{
	struct ring_env e;
	struct sk_buff *skb;

	if (!ring_env_open(t, &e))
		goto out;
	skb = message(&e, 64, 'z');
	KTEST_ASSERT(t, skb != nullptr && netlink_skb_is_mmaped(skb));
	{
		// The buffer holds the socket, so its record can still be looked at.
		struct sock *sk = e.reader->sk;

		sock_release(e.reader);
		e.reader = nullptr;
		KTEST_EXPECT(t, nlk_sk(sk)->rx_ring.pg_vec != nullptr);
		KTEST_EXPECT_EQ(t, atomic_read(&nlk_sk(sk)->rx_ring.pending), 1);
	}
	// The reader is gone: delivery fails, and the frame goes back into a ring still there.
	KTEST_EXPECT_EQ(t, netlink_unicast(e.ksk, skb, e.portid, MSG_DONTWAIT), -ECONNREFUSED);
	rcu_barrier();
out:
	ring_env_close(&e);
}

static struct {
	int n;
	bool linear_copy;
	u8 last;
} tapped;

static void mon_observe(struct sk_buff *skb, struct net_device *)
{
	tapped.n++;
	tapped.linear_copy = !netlink_skb_is_mmaped(skb) && !skb->cloned && !skb_is_nonlinear(skb);
	tapped.last = skb->len ? skb->data[skb->len - 1] : 0;
}

static void mon_setup(struct net_device *dev)
{
	dev->type = ARPHRD_NETLINK;
	dev->netdev_ops = &netkit_ops;
	dev->tx_queue_len = 0;
	dev->flags = IFF_NOARP;
}

// A tap gets a copy of a message written in a frame: the frame goes back to its reader, so the
// copy cannot share it.
static void tap_copies_a_frame(struct ktest *t)
{
	struct netkit_dev_cfg cfg;

	cfg.name = "ktmmon%d";
	cfg.setup = mon_setup;
	struct net_device *mon = netkit_dev_alloc(cfg);
	struct netlink_tap tap = { .dev = mon };
	struct ring_env e = {};
	struct sk_buff *skb;

	KTEST_ASSERT(t, mon != nullptr);
	netkit(mon)->observe = mon_observe;
	if (register_netdev(mon)) {
		free_netdev(mon);
		KTEST_ASSERT(t, false);
	}
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(mon), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, netlink_add_tap(&tap), 0);
	memset(&tapped, 0, sizeof(tapped));

	if (!ring_env_open(t, &e))
		goto out;
	skb = message(&e, 40, 'q');
	KTEST_ASSERT(t, skb != nullptr && netlink_skb_is_mmaped(skb));
	KTEST_EXPECT_EQ(t, netlink_unicast(e.ksk, skb, e.portid, MSG_DONTWAIT),
			(int)nlmsg_total_size(40));
	KTEST_EXPECT_EQ(t, tapped.n, 1);
	KTEST_EXPECT(t, tapped.linear_copy);
	KTEST_EXPECT_EQ(t, tapped.last, 'q');
	KTEST_EXPECT_EQ(t, frame_of(e.reader, 0)->nm_status, (unsigned)NL_MMAP_STATUS_VALID);
out:
	ring_env_close(&e);
	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), 0);
	netkit_dev_unregister(mon);
}

KTEST_SUITE(netlink_ring_frames,
	KTEST_CASE(frames_out_and_back),
	KTEST_CASE(socket_closed_while_a_frame_is_out),
	KTEST_CASE(tap_copies_a_frame));
