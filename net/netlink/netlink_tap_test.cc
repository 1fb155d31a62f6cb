// Monitoring taps, seen from a monitoring device of the test image whose transmit slot keeps what
// it is handed: which units' traffic reaches it, in which direction it is marked, what a copy
// carries, and the checks of adding and removing a tap.
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/if_arp.h>
#include <norvo/if_packet.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/uio.h>
#include "../core/dev_fixture.h"

#define REQ_TYPE 0x20
#define REPLY_TYPE 0x21
#define SEEN_MAX 16

struct seen_copy {
	u16 protocol;
	u8 pkt_type;
	u16 nlmsg_type;
	u32 len;
	u32 portid;
	struct net_device *dev;
};

static struct {
	int n;
	struct seen_copy copy[SEEN_MAX];
	int inputs; // messages the test kernel socket took
} seen;

static void mon_observe(struct sk_buff *skb, struct net_device *dev)
{
	if (seen.n < SEEN_MAX) {
		struct seen_copy *c = &seen.copy[seen.n];

		c->protocol = ntohs(skb->protocol);
		c->pkt_type = skb->pkt_type;
		c->len = skb->len;
		c->nlmsg_type = skb->len >= NLMSG_HDRLEN ? ((struct nlmsghdr *)skb->data)->nlmsg_type : 0;
		c->portid = NETLINK_CB(skb).portid;
		c->dev = dev;
		// The copy's network header is where its message starts.
		if (skb_network_header(skb) != skb->data)
			c->len = 0;
	}
	seen.n++;
}

static void mon_setup(struct net_device *dev)
{
	dev->type = ARPHRD_NETLINK;
	dev->netdev_ops = &netkit_ops;
	dev->tx_queue_len = 0;
	dev->flags = IFF_NOARP;
	dev->mtu = 16384;
}

static struct net_device *mon_create(struct ktest *t)
{
	struct netkit_dev_cfg cfg;

	cfg.name = "ktmon%d";
	cfg.setup = mon_setup;
	cfg.up = true;
	struct net_device *dev = netkit_dev_alloc(cfg);

	if (dev)
		netkit(dev)->observe = mon_observe;
	return netkit_dev_register_alloc(t, dev, cfg);
}

static void mon_destroy(struct net_device *dev)
{
	netkit_dev_unregister(dev);
}

// ---- a kernel socket that answers each user request ----

static struct sock *test_ksk;

static void echo_input(struct sk_buff *skb)
{
	u32 portid = NETLINK_CB(skb).portid;
	struct sk_buff *reply;

	seen.inputs++;
	// A message from the kernel socket itself gets no answer.
	if (portid == 0)
		return;
	reply = netlink_alloc_skb(test_ksk, nlmsg_total_size(8), portid, GFP_KERNEL);
	if (!reply)
		return;
	if (!nlmsg_put(reply, 0, 1, REPLY_TYPE, 8, 0)) {
		kfree_skb(reply);
		return;
	}
	netlink_unicast(test_ksk, reply, portid, MSG_DONTWAIT);
}

static int user_send(struct socket *s, u32 to, u16 type)
{
	struct {
		struct nlmsghdr h;
		u32 body;
	} req = { { sizeof(req), type, NLM_F_REQUEST, 7, 0 }, 0xabcd };
	struct sockaddr_nl addr = { AF_NETLINK, 0, to, 0 };
	struct msghdr msg = { .msg_name = &addr, .msg_namelen = sizeof(addr) };
	struct kvec v = { &req, sizeof(req) };

	return kernel_sendmsg(s, &msg, &v, 1, sizeof(req));
}

static int user_read(struct socket *s, u16 *type)
{
	static char buf[256];
	struct msghdr msg = {};
	struct kvec v = { buf, sizeof(buf) };
	int n = kernel_recvmsg(s, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);

	*type = n >= NLMSG_HDRLEN ? ((struct nlmsghdr *)buf)->nlmsg_type : 0;
	return n;
}

static u32 portid_of(struct socket *s)
{
	struct sockaddr_nl a = {};
	int len = sizeof(a);

	kernel_getsockname(s, (struct sockaddr *)&a, &len);
	return a.nl_pid;
}

// A tap takes a monitoring device only, and removing one that is not there is refused with a
// warning naming it.
static void tap_add_and_remove_checks(struct ktest *t)
{
	struct net_device *eth = tdev_register(t);
	struct net_device *mon = mon_create(t);
	struct netlink_tap tap = { .dev = eth };
	struct ktest_log log;
	char want[64];

	if (!eth || !mon)
		goto out;
	KTEST_EXPECT_EQ(t, netlink_add_tap(&tap), -EINVAL);

	tap.dev = mon;
	KTEST_EXPECT_EQ(t, netlink_add_tap(&tap), 0);
	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), 0);

	snprintf(want, sizeof(want), "__netlink_remove_tap: %p not found", &tap);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), -ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);

	// A tap refused for its device was never listed either.
	tap.dev = eth;
	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), -ENODEV);
out:
	mon_destroy(mon);
	tdev_unregister(eth);
}

// A user request to a kernel socket and the kernel's answer each reach the tap, marked by
// direction and carrying the unit, for the units monitors may watch; the others' traffic
// (uevent among them) never does, though it flows. Only units no running service holds can be
// opened here: the IPsec key manager owns NETLINK_XFRM, audit NETLINK_AUDIT and the uevent
// sender NETLINK_KOBJECT_UEVENT in every namespace, so the uevent unit's traffic is shown between
// two user sockets.
static void units_whose_traffic_is_copied(struct ktest *t)
{
	static const struct {
		int unit;
		bool copied;
	} cases[] = {
		{ NETLINK_NFLOG, true },
		{ NETLINK_USERSOCK, true },	{ NETLINK_NETFILTER, true },
		{ NETLINK_SELINUX, false },	{ NETLINK_FIREWALL, false },
		{ 25, false },
	};
	struct net_device *mon = mon_create(t);
	struct netlink_tap tap = { .dev = mon };

	if (!mon)
		return;
	KTEST_ASSERT(t, netlink_add_tap(&tap) == 0);

	for (auto &c : cases) {
		struct netlink_kernel_cfg cfg = { .input = echo_input };
		struct socket *s = nullptr;
		u16 type = 0;

		memset(&seen, 0, sizeof(seen));
		test_ksk = netlink_kernel_create(&init_net, c.unit, &cfg);
		KTEST_EXPECT_MSG(t, test_ksk != nullptr, "unit %d", c.unit);
		if (!test_ksk)
			continue;
		if (sock_create_kern(PF_NETLINK, SOCK_RAW, c.unit, &s) < 0) {
			KTEST_EXPECT(t, false);
			netlink_kernel_release(test_ksk);
			continue;
		}

		KTEST_EXPECT_EQ(t, user_send(s, 0, REQ_TYPE), (int)(NLMSG_HDRLEN + 4));
		KTEST_EXPECT_MSG(t, user_read(s, &type) == NLMSG_HDRLEN + 8 && type == REPLY_TYPE,
				 "unit %d: the answer arrives", c.unit);
		KTEST_EXPECT_EQ(t, seen.inputs, 1);

		if (!c.copied) {
			KTEST_EXPECT_MSG(t, seen.n == 0, "unit %d: %d copies", c.unit, seen.n);
		} else if (seen.n != 2) {
			KTEST_EXPECT_MSG(t, false, "unit %d: %d copies", c.unit, seen.n);
		} else {
			u32 user_portid = portid_of(s);

			KTEST_EXPECT_EQ(t, seen.copy[0].pkt_type, (u8)PACKET_KERNEL);
			KTEST_EXPECT_EQ(t, seen.copy[0].nlmsg_type, (u16)REQ_TYPE);
			KTEST_EXPECT_EQ(t, seen.copy[0].portid, user_portid);
			KTEST_EXPECT_EQ(t, seen.copy[0].len, (u32)(NLMSG_HDRLEN + 4));
			KTEST_EXPECT_EQ(t, seen.copy[1].pkt_type, (u8)PACKET_USER);
			KTEST_EXPECT_EQ(t, seen.copy[1].nlmsg_type, (u16)REPLY_TYPE);
			KTEST_EXPECT_EQ(t, seen.copy[1].portid, 0u);
			KTEST_EXPECT_EQ(t, seen.copy[1].len, (u32)(NLMSG_HDRLEN + 8));
			for (int i = 0; i < 2; i++) {
				KTEST_EXPECT_EQ(t, seen.copy[i].protocol, (u16)c.unit);
				KTEST_EXPECT(t, seen.copy[i].dev == mon);
			}
		}
		sock_release(s);
		netlink_kernel_release(test_ksk);
		test_ksk = nullptr;
	}

	struct socket *a = nullptr, *b = nullptr;
	struct sockaddr_nl any = { AF_NETLINK, 0, 0, 0 };
	u16 type = 0;

	KTEST_EXPECT(t, sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT, &a) == 0);
	KTEST_EXPECT(t, sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT, &b) == 0);
	if (a && b) {
		KTEST_EXPECT_EQ(t, kernel_bind(a, (struct sockaddr *)&any, sizeof(any)), 0);
		KTEST_EXPECT_EQ(t, kernel_bind(b, (struct sockaddr *)&any, sizeof(any)), 0);
		memset(&seen, 0, sizeof(seen));
		KTEST_EXPECT_EQ(t, user_send(a, portid_of(b), REQ_TYPE), (int)(NLMSG_HDRLEN + 4));
		KTEST_EXPECT_MSG(t, user_read(b, &type) == NLMSG_HDRLEN + 4 && type == REQ_TYPE,
				 "unit %d: the message arrives", NETLINK_KOBJECT_UEVENT);
		KTEST_EXPECT_MSG(t, seen.n == 0, "unit %d: %d copies", NETLINK_KOBJECT_UEVENT, seen.n);
	}
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);

	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap), 0);
	mon_destroy(mon);
}

// Traffic between kernel sockets stays unseen; user-to-user traffic is seen once per tap, the
// tap added last first; a removed tap sees nothing more.
static void kernel_only_user_only_and_several_taps(struct ktest *t)
{
	struct net_device *mon1 = mon_create(t), *mon2 = mon_create(t);
	struct netlink_tap tap1 = { .dev = mon1 }, tap2 = { .dev = mon2 };
	struct netlink_kernel_cfg cfg = { .input = echo_input };
	struct socket *a = nullptr, *b = nullptr;
	struct sk_buff *skb;
	u16 type = 0;

	if (!mon1 || !mon2)
		goto out;
	KTEST_EXPECT_EQ(t, netlink_add_tap(&tap1), 0);
	KTEST_EXPECT_EQ(t, netlink_add_tap(&tap2), 0);

	memset(&seen, 0, sizeof(seen));
	test_ksk = netlink_kernel_create(&init_net, NETLINK_NFLOG, &cfg);
	KTEST_ASSERT(t, test_ksk != nullptr);
	skb = nlmsg_new(8, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	nlmsg_put(skb, 0, 1, REQ_TYPE, 8, 0);
	KTEST_EXPECT_EQ(t, netlink_unicast(test_ksk, skb, 0, MSG_DONTWAIT), (int)(NLMSG_HDRLEN + 8));
	KTEST_EXPECT_EQ(t, seen.inputs, 1);
	KTEST_EXPECT_EQ(t, seen.n, 0);
	netlink_kernel_release(test_ksk);
	test_ksk = nullptr;

	KTEST_ASSERT(t, sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &a) == 0);
	KTEST_ASSERT(t, sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &b) == 0);
	{
		// Port id 0 asks for one to be chosen.
		struct sockaddr_nl any = { AF_NETLINK, 0, 0, 0 };

		KTEST_EXPECT_EQ(t, kernel_bind(a, (struct sockaddr *)&any, sizeof(any)), 0);
		KTEST_EXPECT_EQ(t, kernel_bind(b, (struct sockaddr *)&any, sizeof(any)), 0);
	}
	memset(&seen, 0, sizeof(seen));
	KTEST_EXPECT_EQ(t, user_send(a, portid_of(b), REQ_TYPE), (int)(NLMSG_HDRLEN + 4));
	KTEST_EXPECT_EQ(t, user_read(b, &type), (int)(NLMSG_HDRLEN + 4));
	KTEST_EXPECT_EQ(t, seen.n, 2);
	if (seen.n == 2) {
		KTEST_EXPECT(t, seen.copy[0].dev == mon2);
		KTEST_EXPECT(t, seen.copy[1].dev == mon1);
		for (int i = 0; i < 2; i++) {
			KTEST_EXPECT_EQ(t, seen.copy[i].pkt_type, (u8)PACKET_USER);
			KTEST_EXPECT_EQ(t, seen.copy[i].protocol, (u16)NETLINK_USERSOCK);
			KTEST_EXPECT_EQ(t, seen.copy[i].portid, portid_of(a));
		}
	}

	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap2), 0);
	memset(&seen, 0, sizeof(seen));
	KTEST_EXPECT_EQ(t, user_send(a, portid_of(b), REQ_TYPE), (int)(NLMSG_HDRLEN + 4));
	KTEST_EXPECT_EQ(t, user_read(b, &type), (int)(NLMSG_HDRLEN + 4));
	KTEST_EXPECT_EQ(t, seen.n, 1);
	KTEST_EXPECT(t, seen.copy[0].dev == mon1);
	KTEST_EXPECT_EQ(t, netlink_remove_tap(&tap1), 0);
out:
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
	mon_destroy(mon1);
	mon_destroy(mon2);
}

KTEST_SUITE(netlink_tap,
	KTEST_CASE(tap_add_and_remove_checks),
	KTEST_CASE(units_whose_traffic_is_copied),
	KTEST_CASE(kernel_only_user_only_and_several_taps));
