// Netpoll: sending UDP datagrams through a network device, and servicing the device, where
// interrupts are off and the stack cannot run (consoles over UDP, crash-time messages). A user
// fills a netpoll record, attaches it to a device with netpoll_setup and sends with
// netpoll_send_udp; the device must offer ndo_poll_controller.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/in6.h>
#include <norvo/skbuff.h>
#include <norvo/workqueue.h>
#include <norvo/semaphore.h>
#include <norvo/rcupdate.h>
#include <norvo/irqflags.h>
#include <asm/atomic.h>

union inet_addr {
	u32 all[4];
	__be32 ip;
	__be32 ip6[4];
	struct in6_addr in6;
};

// Owned by its user; `dev` holds a device reference while attached.
struct netpoll {
	struct net_device *dev;
	char dev_name[IFNAMSIZ];
	const char *name;
	union inet_addr local_ip, remote_ip;
	bool ipv6;
	u16 local_port, remote_port; // host order
	u8 remote_mac[ETH_ALEN];
	struct work_struct cleanup_work;
};

// One per device, shared by the records attached to it (RTNL guards attach and detach).
struct netpoll_info {
	atomic_t refcnt;            // attached records
	struct semaphore dev_lock;  // held by open and close: no polling meanwhile
	struct sk_buff_head txq;    // packets the device could not take at once, in order
	struct delayed_work tx_work; // runs txq
	struct netpoll *netpoll;    // the last record attached
	struct rcu_head rcu;
};

extern "C" {
void netpoll_send_udp(struct netpoll *np, const char *msg, int len);
void netpoll_print_options(struct netpoll *np);
// Parses "[lport]@[laddr]/[dev],[rport]@raddr/[rmac]" in place; 0 or -1.
int netpoll_parse_options(struct netpoll *np, char *opt);
int __netpoll_setup(struct netpoll *np, struct net_device *ndev);
int netpoll_setup(struct netpoll *np);
void __netpoll_cleanup(struct netpoll *np);
void __netpoll_free_async(struct netpoll *np);
void netpoll_cleanup(struct netpoll *np);
// Interrupts off.
void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev);
void netpoll_poll_dev(struct net_device *dev);
// Around a device's open and close (may sleep).
void netpoll_poll_disable(struct net_device *dev);
void netpoll_poll_enable(struct net_device *dev);
}

static inline void netpoll_send_skb(struct netpoll *np, struct sk_buff *skb)
{
	unsigned long flags;

	local_irq_save(flags);
	netpoll_send_skb_on_dev(np, skb, np->dev);
	local_irq_restore(flags);
}
