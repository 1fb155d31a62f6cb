// Netpoll: a library that sends UDP datagrams with hand-built headers straight to a device's
// transmit routine, and services the device by its polling entry, for callers that run with
// interrupts off (consoles over UDP, crash-time messages).
//
// The send path never sleeps and never waits for a lock that the interrupted code may hold: it
// allocates atomically (a preallocated pool backs it up), takes the transmit lock only by
// try-lock, spins at most one tick, and leaves what it could not send on the device's txq for a
// work item. Attach and detach run under RTNL. A device's netpoll_info is read under RCU by
// senders and under netpoll_srcu by netpoll_poll_disable; detaching waits for both before the
// record goes. dev_lock (a semaphore) keeps polling out of a device being opened or closed.
#define MODULE_PARAM_PREFIX "netpoll."
#include <norvo/netpoll.h>
#include <norvo/if_vlan.h>
#include <norvo/etherdevice.h>
#include <norvo/inetdevice.h>
#include <net/addrconf.h>
#include <norvo/moduleparam.h>
#include <norvo/srcu.h>
#include <norvo/interrupt.h>
#include <norvo/percpu.h>
#include <norvo/preempt.h>
#include <norvo/checksum.h>
#include <norvo/kstrtox.h>
#include <norvo/hexdump.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/slab.h>
#include <norvo/net.h>
#include <norvo/nsproxy.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/export.h>
#include <net/rtnetlink.h>
#include "dev_path_internal.h"

// Room for one full-size message: Ethernet, IPv4 and UDP headers and 1460 bytes.
#define MAX_UDP_CHUNK 1460
#define MAX_SKBS 32
#define MAX_SKB_SIZE (sizeof(struct ethhdr) + sizeof(struct np_iphdr) + sizeof(struct np_udphdr) + \
		      MAX_UDP_CHUNK)

// One tick of spinning on a busy transmit path.
#define USEC_PER_POLL 50
// Allocation attempts of one send before it gives up.
#define FIND_SKB_TRIES 10

#define NP_IPPROTO_UDP 17
#define NP_CSUM_MANGLED_0 ((__force __sum16)0xffff)

// The wire headers netpoll writes: private copies, since netpoll builds its packets without the
// IP layers.
struct np_udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	__sum16 check;
};
static_assert(sizeof(struct np_udphdr) == 8);

struct np_iphdr {
	u8 ihl_version; // version in the high nibble
	u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	u8 ttl;
	u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
};
static_assert(sizeof(struct np_iphdr) == 20);

struct np_ipv6hdr {
	u8 priority_version; // version in the high nibble
	u8 flow_lbl[3];
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	struct in6_addr saddr;
	struct in6_addr daddr;
};
static_assert(sizeof(struct np_ipv6hdr) == 40);

static struct sk_buff_head skb_pool;
static struct srcu_struct netpoll_srcu;
static atomic_t ip_ident;

static unsigned int carrier_timeout = 4;
module_param(carrier_timeout, uint, 0644);

#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_err(np, fmt, ...) pr_err("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_notice(np, fmt, ...) pr_notice("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

// ---- transmit -------------------------------------------------------------------------------

static netdev_tx_t netpoll_start_xmit(struct sk_buff *skb, struct net_device *dev,
				      struct netdev_queue *txq)
{
	netdev_tx_t status;

	if (skb_vlan_tag_present(skb) &&
	    !vlan_hw_offload_capable(netif_skb_features(skb), skb->vlan_proto)) {
		skb = __vlan_hwaccel_push_inside(skb);
		// Dropped: the caller must not touch it again, so it counts as sent.
		if (unlikely(!skb))
			return NETDEV_TX_OK;
	}
	skb->xmit_more = 0;
	status = dev->netdev_ops->ndo_start_xmit(skb, dev);
	if (status == NETDEV_TX_OK)
		txq_trans_update(txq);
	return status;
}

// The queue runner: sends what waited on txq, in order, stopping at the first refusal.
static void queue_process(struct work_struct *work)
{
	struct netpoll_info *npinfo = container_of(work, struct netpoll_info, tx_work.work);
	struct sk_buff *skb;
	unsigned long flags;

	while ((skb = skb_dequeue(&npinfo->txq))) {
		struct net_device *dev = skb->dev;
		struct netdev_queue *txq;

		if (!netif_device_present(dev) || !netif_running(dev)) {
			kfree_skb(skb);
			continue;
		}
		txq = netdev_get_tx_queue(dev, skb_get_queue_mapping(skb));

		local_irq_save(flags);
		HARD_TX_LOCK(dev, txq, smp_processor_id());
		if (netif_xmit_frozen_or_stopped(txq) ||
		    netpoll_start_xmit(skb, dev, txq) != NETDEV_TX_OK) {
			skb_queue_head(&npinfo->txq, skb);
			HARD_TX_UNLOCK(dev, txq);
			local_irq_restore(flags);
			schedule_delayed_work(&npinfo->tx_work, HZ / 10);
			return;
		}
		HARD_TX_UNLOCK(dev, txq);
		local_irq_restore(flags);
	}
}

// ---- device polling -------------------------------------------------------------------------

static int poll_one_napi(struct napi_struct *napi, int budget)
{
	int work;

	if (!test_bit(NAPI_STATE_SCHED, &napi->state))
		return budget;
	// Completion is the softirq's: the driver's napi_complete does nothing meanwhile.
	set_bit(NAPI_STATE_NPSVC, &napi->state);
	work = napi->poll(napi, budget);
	WARN_ONCE(work > budget, "%pF exceeded budget in poll\n", napi->poll);
	clear_bit(NAPI_STATE_NPSVC, &napi->state);
	return budget - work;
}

static void poll_napi(struct net_device *dev, int budget)
{
	struct napi_struct *napi;

	list_for_each_entry(napi, &dev->napi_list, dev_list) {
		if (napi->poll_owner != (int)smp_processor_id() && spin_trylock(&napi->poll_lock)) {
			budget = poll_one_napi(napi, budget);
			spin_unlock(&napi->poll_lock);
		}
	}
}

// Frees the packets this CPU's interrupt handlers left for the transmit softirq, so that their
// memory is there for the next allocation.
static void zap_completion_queue(void)
{
	struct softnet_data *sd;
	unsigned long flags;

	preempt_disable();
	sd = this_cpu_ptr(&softnet_data);

	if (sd->completion_queue) {
		struct sk_buff *clist;

		local_irq_save(flags);
		clist = sd->completion_queue;
		sd->completion_queue = nullptr;
		local_irq_restore(flags);

		while (clist) {
			struct sk_buff *skb = clist;

			clist = clist->next;
			if (skb->destructor || skb->sp || skb->nfct || skb->_skb_refdst ||
			    skb_has_frag_list(skb)) {
				// Its release may not run here: back to the deferred path.
				atomic_inc(&skb->users);
				dev_kfree_skb_any(skb);
			} else {
				__kfree_skb(skb);
			}
		}
	}
	preempt_enable();
}

void netpoll_poll_dev(struct net_device *dev)
{
	struct netpoll_info *ni = rcu_dereference_bh(dev->npinfo);
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ni || down_trylock(&ni->dev_lock))
		return;
	if (!netif_running(dev) || !ops->ndo_poll_controller) {
		up(&ni->dev_lock);
		return;
	}
	ops->ndo_poll_controller(dev);
	// A budget of 0: only transmit completions, no received packets.
	poll_napi(dev, 0);
	up(&ni->dev_lock);
	zap_completion_queue();
}
EXPORT_SYMBOL(netpoll_poll_dev);

void netpoll_poll_disable(struct net_device *dev)
{
	struct netpoll_info *ni;
	int idx;

	idx = srcu_read_lock(&netpoll_srcu);
	ni = srcu_dereference(dev->npinfo, &netpoll_srcu);
	if (ni)
		down(&ni->dev_lock);
	srcu_read_unlock(&netpoll_srcu, idx);
}
EXPORT_SYMBOL(netpoll_poll_disable);

void netpoll_poll_enable(struct net_device *dev)
{
	struct netpoll_info *ni;

	rcu_read_lock();
	ni = rcu_dereference(dev->npinfo);
	if (ni)
		up(&ni->dev_lock);
	rcu_read_unlock();
}
EXPORT_SYMBOL(netpoll_poll_enable);

// ---- packets --------------------------------------------------------------------------------

static void refill_skbs(void)
{
	struct sk_buff *skb;
	unsigned long flags;

	spin_lock_irqsave(&skb_pool.lock, flags);
	while (skb_pool.qlen < MAX_SKBS) {
		skb = alloc_skb(MAX_SKB_SIZE, GFP_ATOMIC);
		if (!skb)
			break;
		__skb_queue_tail(&skb_pool, skb);
	}
	spin_unlock_irqrestore(&skb_pool.lock, flags);
}

static struct sk_buff *find_skb(struct netpoll *np, int len, int reserve)
{
	struct sk_buff *skb;
	int count = 0;

	zap_completion_queue();
	refill_skbs();
	for (;;) {
		skb = alloc_skb(len, GFP_ATOMIC);
		// Pool packets have room for one full-size message only.
		if (!skb && len <= (int)MAX_SKB_SIZE)
			skb = skb_dequeue(&skb_pool);
		if (skb)
			break;
		if (++count >= FIND_SKB_TRIES)
			return nullptr;
		netpoll_poll_dev(np->dev);
	}
	atomic_set(&skb->users, 1);
	skb_reserve(skb, reserve);
	return skb;
}

// Whether a packet-poll context of the device is being polled on this CPU: sending from inside
// the driver's own poll must not recurse into it.
static bool netpoll_owner_active(struct net_device *dev)
{
	struct napi_struct *napi;

	list_for_each_entry(napi, &dev->napi_list, dev_list)
		if (napi->poll_owner == (int)smp_processor_id())
			return true;
	return false;
}

void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev)
{
	netdev_tx_t status = NETDEV_TX_BUSY;
	struct netpoll_info *npinfo;

	WARN_ON_ONCE(!irqs_disabled());

	npinfo = rcu_dereference_bh(np->dev->npinfo);
	if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
		dev_kfree_skb_irq(skb);
		return;
	}

	// Behind a queued packet this one waits its turn, so that messages keep their order.
	if (skb_queue_len(&npinfo->txq) == 0 && !netpoll_owner_active(dev)) {
		struct netdev_queue *txq = netdev_pick_tx(dev, skb, nullptr);

		for (unsigned long tries = jiffies_to_usecs(1) / USEC_PER_POLL; tries > 0; --tries) {
			if (HARD_TX_TRYLOCK(dev, txq)) {
				if (!netif_xmit_stopped(txq))
					status = netpoll_start_xmit(skb, dev, txq);
				HARD_TX_UNLOCK(dev, txq);
				if (status == NETDEV_TX_OK)
					break;
			}
			// The driver may free transmit room when polled.
			netpoll_poll_dev(np->dev);
			udelay(USEC_PER_POLL);
		}
		WARN_ONCE(!irqs_disabled(),
			  "netpoll_send_skb_on_dev(): %s enabled interrupts in poll (%pF)\n",
			  dev->name, dev->netdev_ops->ndo_start_xmit);
	}

	if (status != NETDEV_TX_OK) {
		skb_queue_tail(&npinfo->txq, skb);
		schedule_delayed_work(&npinfo->tx_work, 0);
	}
}
EXPORT_SYMBOL(netpoll_send_skb_on_dev);

void netpoll_send_udp(struct netpoll *np, const char *msg, int len)
{
	int total_len, ip_len, udp_len;
	struct sk_buff *skb;
	struct np_udphdr *udph;
	struct ethhdr *eth;
	unsigned long flags;

	udp_len = len + (int)sizeof(*udph);
	if (np->ipv6)
		ip_len = udp_len + (int)sizeof(struct np_ipv6hdr);
	else
		ip_len = udp_len + (int)sizeof(struct np_iphdr);
	total_len = ip_len + (int)ll_reserved_space(np->dev);

	skb = find_skb(np, total_len + np->dev->needed_tailroom, total_len - len);
	if (!skb)
		return;

	memcpy(skb_put(skb, len), msg, len);

	udph = (struct np_udphdr *)skb_push(skb, sizeof(*udph));
	skb_reset_transport_header(skb);
	udph->source = htons(np->local_port);
	udph->dest = htons(np->remote_port);
	udph->len = htons(udp_len);
	udph->check = 0;

	if (np->ipv6) {
		struct np_ipv6hdr *ip6h;

		udph->check = csum_ipv6_magic(&np->local_ip.in6, &np->remote_ip.in6, udp_len,
					      NP_IPPROTO_UDP, csum_partial(udph, udp_len, 0));
		if (udph->check == 0)
			udph->check = NP_CSUM_MANGLED_0;

		ip6h = (struct np_ipv6hdr *)skb_push(skb, sizeof(*ip6h));
		skb_reset_network_header(skb);
		ip6h->priority_version = 0x60;
		memset(ip6h->flow_lbl, 0, sizeof(ip6h->flow_lbl));
		ip6h->payload_len = htons(udp_len);
		ip6h->nexthdr = NP_IPPROTO_UDP;
		ip6h->hop_limit = 32;
		ip6h->saddr = np->local_ip.in6;
		ip6h->daddr = np->remote_ip.in6;

		eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
		skb_reset_mac_header(skb);
		skb->protocol = eth->h_proto = htons(ETH_P_IPV6);
	} else {
		struct np_iphdr *iph;

		udph->check = csum_tcpudp_magic(np->local_ip.ip, np->remote_ip.ip, udp_len,
						NP_IPPROTO_UDP, csum_partial(udph, udp_len, 0));
		if (udph->check == 0)
			udph->check = NP_CSUM_MANGLED_0;

		iph = (struct np_iphdr *)skb_push(skb, sizeof(*iph));
		skb_reset_network_header(skb);
		iph->ihl_version = 0x45;
		iph->tos = 0;
		iph->tot_len = htons(ip_len);
		iph->id = htons((u16)atomic_inc_return(&ip_ident));
		iph->frag_off = 0;
		iph->ttl = 64;
		iph->protocol = NP_IPPROTO_UDP;
		iph->check = 0;
		iph->saddr = np->local_ip.ip;
		iph->daddr = np->remote_ip.ip;
		iph->check = ip_fast_csum(iph, 5);

		eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
		skb_reset_mac_header(skb);
		skb->protocol = eth->h_proto = htons(ETH_P_IP);
	}

	ether_addr_copy(eth->h_source, np->dev->dev_addr);
	ether_addr_copy(eth->h_dest, np->remote_mac);
	skb->dev = np->dev;

	local_irq_save(flags);
	netpoll_send_skb_on_dev(np, skb, np->dev);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(netpoll_send_udp);

// ---- options --------------------------------------------------------------------------------

void netpoll_print_options(struct netpoll *np)
{
	np_info(np, "local port %d\n", np->local_port);
	if (np->ipv6)
		np_info(np, "local IPv6 address %pI6c\n", &np->local_ip.in6);
	else
		np_info(np, "local IPv4 address %pI4\n", &np->local_ip.ip);
	np_info(np, "interface '%s'\n", np->dev_name);
	np_info(np, "remote port %d\n", np->remote_port);
	if (np->ipv6)
		np_info(np, "remote IPv6 address %pI6c\n", &np->remote_ip.in6);
	else
		np_info(np, "remote IPv4 address %pI4\n", &np->remote_ip.ip);
	np_info(np, "remote ethernet address %pM\n", np->remote_mac);
}
EXPORT_SYMBOL(netpoll_print_options);

// 0 for IPv4, 1 for IPv6, -1 when the text is neither as a whole.
static int netpoll_parse_ip_addr(const char *str, union inet_addr *addr)
{
	const char *end;

	if (!strchr(str, ':') && in4_pton(str, -1, (u8 *)&addr->ip, -1, &end) > 0 && !*end)
		return 0;
	if (in6_pton(str, -1, addr->in6.s6_addr, -1, &end) > 0 && !*end)
		return 1;
	return -1;
}

int netpoll_parse_options(struct netpoll *np, char *opt)
{
	char *cur = opt, *delim;
	bool ipversion_set = false;
	int ipv6;

	if (*cur != '@') {
		delim = strchr(cur, '@');
		if (!delim)
			goto parse_failed;
		*delim = 0;
		if (kstrtou16(cur, 10, &np->local_port))
			goto parse_failed;
		cur = delim;
	}
	cur++;

	if (*cur != '/') {
		ipversion_set = true;
		delim = strchr(cur, '/');
		if (!delim)
			goto parse_failed;
		*delim = 0;
		ipv6 = netpoll_parse_ip_addr(cur, &np->local_ip);
		if (ipv6 < 0)
			goto parse_failed;
		np->ipv6 = ipv6;
		cur = delim;
	}
	cur++;

	if (*cur != ',') {
		delim = strchr(cur, ',');
		if (!delim)
			goto parse_failed;
		*delim = 0;
		strlcpy(np->dev_name, cur, sizeof(np->dev_name));
		cur = delim;
	}
	cur++;

	if (*cur != '@') {
		delim = strchr(cur, '@');
		if (!delim)
			goto parse_failed;
		*delim = 0;
		if (*cur == ' ' || *cur == '\t')
			np_info(np, "warning: whitespace is not allowed\n");
		if (kstrtou16(cur, 10, &np->remote_port))
			goto parse_failed;
		cur = delim;
	}
	cur++;

	delim = strchr(cur, '/');
	if (!delim)
		goto parse_failed;
	*delim = 0;
	ipv6 = netpoll_parse_ip_addr(cur, &np->remote_ip);
	if (ipv6 < 0 || (ipversion_set && np->ipv6 != (bool)ipv6))
		goto parse_failed;
	np->ipv6 = ipv6;
	cur = delim + 1;

	if (*cur != 0 && !mac_pton(cur, np->remote_mac))
		goto parse_failed;

	netpoll_print_options(np);
	return 0;

parse_failed:
	np_info(np, "couldn't parse config at '%s'!\n", cur);
	return -1;
}
EXPORT_SYMBOL(netpoll_parse_options);

// ---- attach and detach ----------------------------------------------------------------------

static void netpoll_async_cleanup(struct work_struct *work)
{
	struct netpoll *np = container_of(work, struct netpoll, cleanup_work);

	rtnl_lock();
	__netpoll_cleanup(np);
	rtnl_unlock();
	kfree(np);
}

int __netpoll_setup(struct netpoll *np, struct net_device *ndev)
{
	struct netpoll_info *npinfo;
	const struct net_device_ops *ops = ndev->netdev_ops;
	int err;

	np->dev = ndev;
	strlcpy(np->dev_name, ndev->name, IFNAMSIZ);
	INIT_WORK(&np->cleanup_work, netpoll_async_cleanup);

	if ((ndev->priv_flags & IFF_DISABLE_NETPOLL) || !ops->ndo_poll_controller) {
		np_err(np, "%s doesn't support polling, aborting\n", np->dev_name);
		return -ENOTSUPP;
	}

	if (!ndev->npinfo) {
		npinfo = (struct netpoll_info *)kmalloc(sizeof(*npinfo), GFP_KERNEL);
		if (!npinfo)
			return -ENOMEM;
		sema_init(&npinfo->dev_lock, 1);
		skb_queue_head_init(&npinfo->txq);
		INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
		atomic_set(&npinfo->refcnt, 1);
		if (ops->ndo_netpoll_setup) {
			err = ops->ndo_netpoll_setup(ndev, npinfo);
			if (err) {
				kfree(npinfo);
				return err;
			}
		}
	} else {
		npinfo = rcu_dereference_protected(ndev->npinfo, rtnl_is_locked());
		atomic_inc(&npinfo->refcnt);
	}
	npinfo->netpoll = np;
	// Last: senders find a complete record.
	rcu_assign_pointer(ndev->npinfo, npinfo);
	return 0;
}
EXPORT_SYMBOL_GPL(__netpoll_setup);

// Waits for carrier after netpoll opened the device itself; RTNL is not held.
static void netpoll_wait_carrier(struct netpoll *np, struct net_device *ndev)
{
	unsigned long atleast = jiffies + HZ / 10;
	unsigned long atmost = jiffies + carrier_timeout * HZ;

	while (!netif_carrier_ok(ndev)) {
		if (time_after(jiffies, atmost)) {
			np_notice(np, "timeout waiting for carrier\n");
			break;
		}
		msleep(1);
	}
	// Carrier at once is often a driver that reports it before the link is really up:
	// messages sent now would be lost.
	if (time_before(jiffies, atleast)) {
		np_notice(np, "carrier detect appears untrustworthy, waiting 4 seconds\n");
		msleep(4000);
	}
}

// The device's first IPv4 address, or its first IPv6 address that is not link-local.
static int netpoll_local_address(struct netpoll *np, struct net_device *ndev)
{
	if (!np->ipv6) {
		struct in_device *in_dev = __in_dev_get_rtnl(ndev);

		if (!in_dev || !in_dev->ifa_list) {
			np_err(np, "no IP address for %s, aborting\n", np->dev_name);
			return -EDESTADDRREQ;
		}
		np->local_ip.ip = in_dev->ifa_list->ifa_local;
		np_info(np, "local IP %pI4\n", &np->local_ip.ip);
		return 0;
	}

	struct inet6_dev *idev = __in6_dev_get(ndev);
	int err = -EDESTADDRREQ;

	if (idev) {
		struct inet6_ifaddr *ifp;

		read_lock_bh(&idev->lock);
		list_for_each_entry(ifp, &idev->addr_list, if_list) {
			if (ipv6_addr_is_linklocal(&ifp->addr))
				continue;
			np->local_ip.in6 = ifp->addr;
			err = 0;
			break;
		}
		read_unlock_bh(&idev->lock);
	}
	if (err) {
		np_err(np, "no IPv6 address for %s, aborting\n", np->dev_name);
		return err;
	}
	np_info(np, "local IPv6 %pI6c\n", &np->local_ip.in6);
	return 0;
}

int netpoll_setup(struct netpoll *np)
{
	struct net_device *ndev;
	int err;

	rtnl_lock();
	ndev = __dev_get_by_name(current->nsproxy->net_ns, np->dev_name);
	if (!ndev) {
		np_err(np, "%s doesn't exist, aborting\n", np->dev_name);
		err = -ENODEV;
		goto unlock;
	}
	dev_hold(ndev);

	if (netdev_master_upper_dev_get(ndev)) {
		np_err(np, "%s is a slave device, aborting\n", np->dev_name);
		err = -EBUSY;
		goto put;
	}

	if (!netif_running(ndev)) {
		np_info(np, "device %s not up yet, forcing it\n", np->dev_name);
		err = dev_open(ndev);
		if (err) {
			np_err(np, "failed to open %s\n", ndev->name);
			goto put;
		}
		rtnl_unlock();
		netpoll_wait_carrier(np, ndev);
		rtnl_lock();
	}

	if (!np->local_ip.ip) {
		err = netpoll_local_address(np, ndev);
		if (err)
			goto put;
	}

	refill_skbs();
	err = __netpoll_setup(np, ndev);
	if (err)
		goto put;
	rtnl_unlock();
	return 0;

put:
	// Not attached: a later netpoll_cleanup must find nothing to detach or release.
	np->dev = nullptr;
	dev_put(ndev);
unlock:
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(netpoll_setup);

static void netpoll_info_free(struct netpoll_info *npinfo)
{
	// The queue runner may re-arm itself: the synchronous cancel waits for it and keeps it
	// cancelled, so the record is not freed under a running runner.
	cancel_delayed_work_sync(&npinfo->tx_work);
	skb_queue_purge(&npinfo->txq);
	kfree(npinfo);
}

void __netpoll_cleanup(struct netpoll *np)
{
	struct netpoll_info *npinfo =
		rcu_dereference_protected(np->dev->npinfo, rtnl_is_locked());

	if (!npinfo)
		return;
	// No netpoll_poll_disable caller still holds the record.
	synchronize_srcu(&netpoll_srcu);

	// Records still attached keep the shared state: they go on sending through it.
	if (!atomic_dec_and_test(&npinfo->refcnt))
		return;

	const struct net_device_ops *ops = np->dev->netdev_ops;

	if (ops->ndo_netpoll_cleanup)
		ops->ndo_netpoll_cleanup(np->dev);
	RCU_INIT_POINTER(np->dev->npinfo, nullptr);
	// Senders read the pointer with interrupts off; after this none still uses the record.
	synchronize_rcu_bh();
	synchronize_rcu();
	netpoll_info_free(npinfo);
}
EXPORT_SYMBOL_GPL(__netpoll_cleanup);

void __netpoll_free_async(struct netpoll *np)
{
	schedule_work(&np->cleanup_work);
}
EXPORT_SYMBOL_GPL(__netpoll_free_async);

void netpoll_cleanup(struct netpoll *np)
{
	rtnl_lock();
	if (np->dev) {
		__netpoll_cleanup(np);
		dev_put(np->dev);
		np->dev = nullptr;
	}
	rtnl_unlock();
}
EXPORT_SYMBOL(netpoll_cleanup);

static int __init netpoll_init(void)
{
	skb_queue_head_init(&skb_pool);
	return init_srcu_struct(&netpoll_srcu);
}
core_initcall(netpoll_init);
