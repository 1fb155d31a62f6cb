// UDP over IPv4, the socket tables: port binding, removal and re-indexing, the lock-free
// receive lookup and early demultiplexing, /proc/net/udp and /proc/net/udplite, the protocol
// record and the start-up sizing. The receive path is in udp_rcv.cc; the send path, the options
// and UDP-Lite's registration are in udp_send.cc and udplite.cc; connecting is in datagram.cc.
//
// Every socket sits in one primary chain (by port) and one secondary chain (by bound address
// and port). Writers take the primary slot lock with bottom halves off and nest the secondary
// slot lock inside it; a socket changes secondary chain only with its primary slot locked.
// Readers walk under RCU without locks: chains end in a marker naming their slot, the slab hands
// freed socket memory out again only as another UDP socket until a grace period passes, and a
// reader takes its reference with increment-unless-zero and checks its match again afterwards.
// The receive takes none: a socket once hashed is torn down only after a grace period
// (SOCK_RCU_FREE), and the receive is done with it inside the read-side section it found it in.
#include "udp_impl.h"
#include <net/inet_common.h>
#include <net/tcp_states.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <net/net_namespace.h>
#include <norvo/igmp.h>
#include <norvo/inetdevice.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/jhash.h>
#include <norvo/random.h>
#include <norvo/bitmap.h>
#include <norvo/bitops.h>
#include <norvo/kstrtox.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/uaccess.h>
#include <norvo/sockios.h>
#include <asm/ioctls.h>
#include <norvo/printk.h>
#include <norvo/ratelimit.h>
#include <norvo/jump_label.h>
#include <norvo/sched.h>
#include <norvo/lockdep.h>


struct udp_table udp_table;
EXPORT_SYMBOL(udp_table);
struct udp_table udplite_table;
EXPORT_SYMBOL(udplite_table);

long sysctl_udp_mem[3];
EXPORT_SYMBOL(sysctl_udp_mem);
int sysctl_udp_rmem_min;
EXPORT_SYMBOL(sysctl_udp_rmem_min);
int sysctl_udp_wmem_min;
EXPORT_SYMBOL(sysctl_udp_wmem_min);

// Pages charged to UDP sockets, across all namespaces.
atomic_long_t udp_memory_allocated; // shared with UDP over IPv6

// One bit per port a primary chain can hold when the table is at its smallest.
#define PORTS_PER_CHAIN (65536 / UDP_HTABLE_SIZE_MIN)

// ---- hashes --------------------------------------------------------------------------------

static u32 udp_ehash_secret;
static bool udp_ehash_secret_done;
static struct static_key udp_ehash_secret_once = STATIC_KEY_INIT_TRUE;

static u32 udp_hashrnd;
static bool udp_hashrnd_done;
static struct static_key udp_hashrnd_once = STATIC_KEY_INIT_TRUE;

u32 udp_ehashfn(const struct net *net, const __be32 laddr, const u16 lport, const __be32 faddr,
		const __be16 fport)
{
	if (static_key_true(&udp_ehash_secret_once))
		__net_get_random_once(&udp_ehash_secret, sizeof(udp_ehash_secret),
				      &udp_ehash_secret_done, &udp_ehash_secret_once);
	return jhash_3words((__force u32)laddr, (__force u32)faddr,
			    ((u32)lport << 16) | (__force u32)fport,
			    udp_ehash_secret + net_hash_mix(net));
}

u32 udp_flow_hashrnd(void)
{
	if (static_key_true(&udp_hashrnd_once))
		__net_get_random_once(&udp_hashrnd, sizeof(udp_hashrnd), &udp_hashrnd_done,
				      &udp_hashrnd_once);
	return udp_hashrnd;
}
EXPORT_SYMBOL(udp_flow_hashrnd);

// ---- port binding --------------------------------------------------------------------------

// Whether sk2 (another socket) keeps sk from its port, apart from the address test.
static bool udp_sockets_conflict(struct net *net, const struct sock *sk, kuid_t uid,
				 struct sock *sk2)
{
	return net_eq(sock_net(sk2), net) && sk2 != sk && (!sk2->sk_reuse || !sk->sk_reuse) &&
	       (!sk2->sk_bound_dev_if || !sk->sk_bound_dev_if ||
		sk2->sk_bound_dev_if == sk->sk_bound_dev_if) &&
	       (!sk2->sk_reuseport || !sk->sk_reuseport || !uid_eq(uid, sock_i_uid(sk2)));
}

// Primary chain, slot lock held. With a bitmap every conflicting port is marked (by its port
// shifted right by log, which is unique within one chain) and the result is 0.
static int udp_lib_lport_inuse(struct net *net, u16 num, struct udp_hslot *hslot,
			       unsigned long *bitmap, struct sock *sk,
			       int (*saddr_comp)(const struct sock *, const struct sock *),
			       unsigned int log)
{
	struct hlist_nulls_node *node;
	struct sock *sk2;
	kuid_t uid = sock_i_uid(sk);

	lockdep_assert_held(&hslot->lock);
	sk_nulls_for_each(sk2, node, &hslot->head) {
		if ((bitmap || udp_sk(sk2)->udp_port_hash == num) &&
		    udp_sockets_conflict(net, sk, uid, sk2) && saddr_comp(sk, sk2)) {
			if (!bitmap)
				return 1;
			__set_bit(udp_sk(sk2)->udp_port_hash >> log, bitmap);
		}
	}
	return 0;
}

// The same test on a secondary chain, whose lock it takes itself.
static int udp_lib_lport_inuse2(struct net *net, u16 num, struct udp_hslot *hslot2,
				struct sock *sk,
				int (*saddr_comp)(const struct sock *, const struct sock *))
{
	struct hlist_nulls_node *node;
	struct sock *sk2;
	kuid_t uid = sock_i_uid(sk);
	int res = 0;

	spin_lock(&hslot2->lock);
	udp_portaddr_for_each_entry(sk2, node, &hslot2->head) {
		if (udp_sk(sk2)->udp_port_hash == num && udp_sockets_conflict(net, sk, uid, sk2) &&
		    saddr_comp(sk, sk2)) {
			res = 1;
			break;
		}
	}
	spin_unlock(&hslot2->lock);
	return res;
}

static bool udp_port_reserved(struct net *net, unsigned short port)
{
	unsigned long *reserved = net->ipv4.sysctl_local_reserved_ports;

	return reserved && test_bit(port, reserved);
}

int udp_lib_get_port(struct sock *sk, unsigned short snum,
		     int (*saddr_comp)(const struct sock *sk1, const struct sock *sk2),
		     unsigned int hash2_nulladdr)
{
	struct udp_table *udptable = sk->sk_prot->h.udp_table;
	struct net *net = sock_net(sk);
	struct udp_hslot *hslot, *hslot2;
	int error = 1;

	if (!snum) {
		DECLARE_BITMAP(bitmap, PORTS_PER_CHAIN);
		int low, high;
		u32 rand, remaining;
		unsigned short first, last;

		inet_get_local_port_range(net, &low, &high);
		remaining = (u32)(high - low + 1);
		rand = prandom_u32();
		first = (unsigned short)(((u64)rand * remaining) >> 32) + (unsigned short)low;
		// An odd multiple of the table size: stepping by it modulo 65536 visits every
		// port of one primary chain before coming back.
		rand = (rand | 1) * (udptable->mask + 1);
		last = (unsigned short)(first + udptable->mask + 1);
		do {
			hslot = udp_hashslot(udptable, net, first);
			bitmap_zero(bitmap, PORTS_PER_CHAIN);
			spin_lock_bh(&hslot->lock);
			udp_lib_lport_inuse(net, snum, hslot, bitmap, sk, saddr_comp,
					    udptable->log);
			snum = first;
			do {
				if (low <= snum && snum <= high &&
				    !test_bit(snum >> udptable->log, bitmap) &&
				    !udp_port_reserved(net, snum))
					goto found;
				snum = (unsigned short)(snum + rand);
			} while (snum != first);
			spin_unlock_bh(&hslot->lock);
		} while (++first != last);
		goto fail;
	}

	hslot = udp_hashslot(udptable, net, snum);
	spin_lock_bh(&hslot->lock);
	if (hslot->count > UDP_HSLOT_SCAN_MAX) {
		unsigned int slot2 = (udp_sk(sk)->udp_portaddr_hash ^ snum) & udptable->mask;
		int exist;

		hash2_nulladdr &= udptable->mask;
		hslot2 = udp_hashslot2(udptable, slot2);
		if (hslot->count < hslot2->count)
			goto scan_primary_hash;
		exist = udp_lib_lport_inuse2(net, snum, hslot2, sk, saddr_comp);
		if (!exist && hash2_nulladdr != slot2) {
			hslot2 = udp_hashslot2(udptable, hash2_nulladdr);
			exist = udp_lib_lport_inuse2(net, snum, hslot2, sk, saddr_comp);
		}
		if (exist)
			goto fail_unlock;
		goto found;
	}
scan_primary_hash:
	if (udp_lib_lport_inuse(net, snum, hslot, NULL, sk, saddr_comp, 0))
		goto fail_unlock;
found:
	inet_sk(sk)->inet_num = snum;
	udp_sk(sk)->udp_port_hash = snum;
	udp_sk(sk)->udp_portaddr_hash ^= snum;
	if (!sk_nulls_hashed(sk)) {
		// The receive uses a sock it finds on a chain without a reference.
		sock_set_flag(sk, SOCK_RCU_FREE);
		sock_hold(sk);
		hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &hslot->head);
		hslot->count++;
		sock_prot_inuse_add(net, sk->sk_prot, 1);

		hslot2 = udp_hashslot2(udptable, udp_sk(sk)->udp_portaddr_hash);
		spin_lock(&hslot2->lock);
		hlist_nulls_add_head_rcu(&udp_sk(sk)->udp_portaddr_node, &hslot2->head);
		hslot2->count++;
		spin_unlock(&hslot2->lock);
	}
	error = 0;
fail_unlock:
	spin_unlock_bh(&hslot->lock);
fail:
	return error;
}
EXPORT_SYMBOL(udp_lib_get_port);

int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2)
{
	const struct inet_sock *inet1 = inet_sk(sk1), *inet2 = inet_sk(sk2);

	return !sk2->sk_ipv6only &&
	       (!inet1->inet_rcv_saddr || !inet2->inet_rcv_saddr ||
		inet1->inet_rcv_saddr == inet2->inet_rcv_saddr);
}
EXPORT_SYMBOL(ipv4_rcv_saddr_equal);

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
	unsigned int hash2_nulladdr = udp4_portaddr_hash(sock_net(sk), 0, snum);
	unsigned int hash2_partial =
		udp4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, 0);

	// The port is XORed in once it is chosen.
	udp_sk(sk)->udp_portaddr_hash = (u16)hash2_partial;
	return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal, hash2_nulladdr);
}
EXPORT_SYMBOL(udp_v4_get_port);

// Sockets enter the tables through get_port only.
void udp_lib_hash(struct sock *sk)
{
	(void)sk;
}
EXPORT_SYMBOL(udp_lib_hash);

void udp_lib_unhash(struct sock *sk)
{
	struct udp_table *udptable = sk->sk_prot->h.udp_table;
	struct udp_hslot *hslot, *hslot2;

	if (!sk_nulls_hashed(sk))
		return;
	hslot = udp_hashslot(udptable, sock_net(sk), udp_sk(sk)->udp_port_hash);
	hslot2 = udp_hashslot2(udptable, udp_sk(sk)->udp_portaddr_hash);

	spin_lock_bh(&hslot->lock);
	if (sk_nulls_hashed(sk)) {
		hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
		__sock_put(sk);
		hslot->count--;
		inet_sk(sk)->inet_num = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);

		spin_lock(&hslot2->lock);
		hlist_nulls_del_init_rcu(&udp_sk(sk)->udp_portaddr_node);
		hslot2->count--;
		spin_unlock(&hslot2->lock);
	}
	spin_unlock_bh(&hslot->lock);
}
EXPORT_SYMBOL(udp_lib_unhash);

void udp_lib_rehash(struct sock *sk, u16 newhash)
{
	struct udp_table *udptable = sk->sk_prot->h.udp_table;
	struct udp_hslot *hslot, *hslot2, *nhslot2;
	u16 oldhash;

	if (!sk_nulls_hashed(sk))
		return;
	oldhash = udp_sk(sk)->udp_portaddr_hash;
	hslot2 = udp_hashslot2(udptable, oldhash);
	nhslot2 = udp_hashslot2(udptable, newhash);
	udp_sk(sk)->udp_portaddr_hash = newhash;
	if (hslot2 == nhslot2)
		return;

	hslot = udp_hashslot(udptable, sock_net(sk), udp_sk(sk)->udp_port_hash);
	spin_lock_bh(&hslot->lock);
	spin_lock(&hslot2->lock);
	hlist_nulls_del_init_rcu(&udp_sk(sk)->udp_portaddr_node);
	hslot2->count--;
	spin_unlock(&hslot2->lock);

	spin_lock(&nhslot2->lock);
	hlist_nulls_add_head_rcu(&udp_sk(sk)->udp_portaddr_node, &nhslot2->head);
	nhslot2->count++;
	spin_unlock(&nhslot2->lock);
	spin_unlock_bh(&hslot->lock);
}
EXPORT_SYMBOL(udp_lib_rehash);

void udp_v4_rehash(struct sock *sk)
{
	u16 new_hash = (u16)udp4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr,
					       inet_sk(sk)->inet_num);

	udp_lib_rehash(sk, new_hash);
}
EXPORT_SYMBOL(udp_v4_rehash);

// ---- receive lookup ------------------------------------------------------------------------

struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
			       __be16 dport, int dif, struct udp_table *udptable)
{
	return udp_lib_lookup<udp4_lookup>(net, saddr, sport, daddr, dport, dif, udptable);
}
EXPORT_SYMBOL_GPL(__udp4_lib_lookup);

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
			     __be16 dport, int dif)
{
	return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL_GPL(udp4_lib_lookup);

// ---- early demultiplexing ------------------------------------------------------------------

// The one socket a group datagram would reach, or null when there are none or several.
static struct sock *__udp4_lib_mcast_demux_lookup(struct net *net, __be16 loc_port,
						  __be32 loc_addr, __be16 rmt_port,
						  __be32 rmt_addr, int dif)
{
	struct sock *sk, *result;
	struct hlist_nulls_node *node;
	unsigned short hnum = ntohs(loc_port);
	unsigned int count, slot = (hnum + net_hash_mix(net)) & udp_table.mask;
	struct udp_hslot *hslot = &udp_table.hash[slot];

	// Too many sockets on the port for a quick answer: leave it to the full delivery.
	if (hslot->count > UDP_HSLOT_SCAN_MAX)
		return NULL;

	rcu_read_lock();
begin:
	count = 0;
	result = NULL;
	sk_nulls_for_each_rcu(sk, node, &hslot->head) {
		if (__udp_is_mcast_sock(net, sk, loc_port, loc_addr, rmt_port, rmt_addr, dif,
					hnum)) {
			result = sk;
			++count;
		}
	}
	if (get_nulls_value(node) != slot)
		goto begin;
	if (result) {
		if (count != 1 || unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
			result = NULL;
		else if (unlikely(!__udp_is_mcast_sock(net, result, loc_port, loc_addr, rmt_port,
						       rmt_addr, dif, hnum))) {
			sock_put(result);
			result = NULL;
		}
	}
	rcu_read_unlock();
	return result;
}

static inline bool udp_demux_match(const struct sock *sk, struct net *net, __be32 rmt_addr,
				   __be16 rmt_port, __be32 loc_addr, unsigned short hnum, int dif)
{
	const struct inet_sock *inet = inet_sk(sk);

	return net_eq(sock_net(sk), net) && inet->inet_num == hnum &&
	       inet->inet_dport == rmt_port && inet->inet_daddr == rmt_addr &&
	       inet->inet_rcv_saddr == loc_addr &&
	       (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// Only a fully connected socket at the head of its secondary chain is taken: anything less
// needs the scored lookup.
static struct sock *__udp4_lib_demux_lookup(struct net *net, __be16 loc_port, __be32 loc_addr,
					    __be16 rmt_port, __be32 rmt_addr, int dif)
{
	struct sock *sk, *result = NULL;
	struct hlist_nulls_node *node;
	unsigned short hnum = ntohs(loc_port);
	unsigned int hash2 = udp4_portaddr_hash(net, loc_addr, hnum);
	unsigned int slot2 = hash2 & udp_table.mask;
	struct udp_hslot *hslot2 = &udp_table.hash2[slot2];

	rcu_read_lock();
	udp_portaddr_for_each_entry_rcu(sk, node, &hslot2->head) {
		if (udp_demux_match(sk, net, rmt_addr, rmt_port, loc_addr, hnum, dif))
			result = sk;
		// Only the first socket is looked at.
		break;
	}
	if (result) {
		if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
			result = NULL;
		else if (unlikely(!udp_demux_match(result, net, rmt_addr, rmt_port, loc_addr, hnum,
						   dif))) {
			sock_put(result);
			result = NULL;
		}
	}
	rcu_read_unlock();
	return result;
}

void udp_v4_early_demux(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct iphdr *iph;
	const struct udphdr *uh;
	struct sock *sk;
	struct dst_entry *dst;
	int dif = skb->dev->ifindex;

	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udphdr)))
		return;
	iph = ip_hdr(skb);
	uh = udp_hdr(skb);

	if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) {
		struct in_device *in_dev = __in_dev_get_rcu(skb->dev);

		if (!in_dev || !ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, iph->protocol))
			return;
		sk = __udp4_lib_mcast_demux_lookup(net, uh->dest, iph->daddr, uh->source,
						   iph->saddr, dif);
	} else if (skb->pkt_type == PACKET_HOST) {
		sk = __udp4_lib_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr,
					     dif);
	} else {
		return;
	}
	if (!sk)
		return;

	skb->sk = sk;
	skb->destructor = sock_efree;
	dst = READ_ONCE(sk->sk_rx_dst);
	if (dst)
		dst = dst_check(dst, 0);
	if (dst) {
		// An uncached route is freed with its last reference, so it travels with one.
		if (dst->flags & DST_NOCACHE) {
			if (likely(atomic_inc_not_zero(&dst->__refcnt)))
				skb_dst_set(skb, dst);
		} else {
			skb_dst_set_noref(skb, dst);
		}
	}
}
EXPORT_SYMBOL(udp_v4_early_demux);

// ---- /proc/net/udp and /proc/net/udplite ---------------------------------------------------

// Beyond every slot: no slot lock is held.
#define UDP_ITER_NO_BUCKET 65536

static struct sock *udp_get_first(struct seq_file *seq, int start)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct hlist_nulls_node *node;
	struct sock *sk;

	for (state->bucket = start; state->bucket <= (int)state->udp_table->mask;
	     ++state->bucket) {
		struct udp_hslot *hslot = &state->udp_table->hash[state->bucket];

		if (hlist_nulls_empty(&hslot->head))
			continue;
		spin_lock_bh(&hslot->lock);
		sk_nulls_for_each(sk, node, &hslot->head) {
			if (net_eq(sock_net(sk), net) && sk->sk_family == state->family)
				return sk; // the slot stays locked while its sockets are shown
		}
		spin_unlock_bh(&hslot->lock);
	}
	return NULL;
}

static struct sock *udp_get_next(struct seq_file *seq, struct sock *sk)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct hlist_nulls_node *next;

	do {
		next = sk->sk_nulls_node.next;
		sk = is_a_nulls(next) ? NULL
				      : hlist_nulls_entry(next, struct sock,
							  __sk_common.skc_nulls_node);
	} while (sk && (!net_eq(sock_net(sk), net) || sk->sk_family != state->family));

	if (!sk) {
		if (state->bucket <= (int)state->udp_table->mask)
			spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
		return udp_get_first(seq, state->bucket + 1);
	}
	return sk;
}

static struct sock *udp_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = udp_get_first(seq, 0);

	if (sk)
		while (pos && (sk = udp_get_next(seq, sk)) != NULL)
			--pos;
	return pos ? NULL : sk;
}

static void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;

	state->bucket = UDP_ITER_NO_BUCKET;
	return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk;

	if (v == SEQ_START_TOKEN)
		sk = udp_get_idx(seq, 0);
	else
		sk = udp_get_next(seq, (struct sock *)v);
	++*pos;
	return sk;
}

static void udp_seq_stop(struct seq_file *seq, void *v)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;

	(void)v;
	if (state->bucket <= (int)state->udp_table->mask)
		spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
}

int udp_seq_open(struct inode *inode, struct file *file)
{
	struct udp_seq_afinfo *afinfo = (struct udp_seq_afinfo *)PDE_DATA(inode);
	struct udp_iter_state *s;
	int err;

	err = seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct udp_iter_state));
	if (err < 0)
		return err;
	s = (struct udp_iter_state *)((struct seq_file *)file->private_data)->private_;
	s->family = afinfo->family;
	s->udp_table = afinfo->udp_table;
	return err;
}
EXPORT_SYMBOL(udp_seq_open);

int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo)
{
	afinfo->seq_ops.start = udp_seq_start;
	afinfo->seq_ops.next = udp_seq_next;
	afinfo->seq_ops.stop = udp_seq_stop;
	if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(udp_proc_register);

void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo)
{
	remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL(udp_proc_unregister);

static void udp4_format_sock(struct sock *sp, struct seq_file *f, int bucket)
{
	struct inet_sock *inet = inet_sk(sp);

	seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
		   bucket, (__force u32)inet->inet_rcv_saddr, inet->inet_num,
		   (__force u32)inet->inet_daddr, ntohs(inet->inet_dport), sp->sk_state,
		   sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
		   from_kuid_munged(f->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

int udp4_seq_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
			      "retrnsmt   uid  timeout inode ref pointer drops");
	} else {
		struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;

		udp4_format_sock((struct sock *)v, seq, state->bucket);
	}
	seq_pad(seq, '\n');
	return 0;
}
EXPORT_SYMBOL(udp4_seq_show);

static const struct file_operations udp_afinfo_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp_seq_open,
	.release = seq_release_net,
};

static struct udp_seq_afinfo udp4_seq_afinfo = {
	.name = "udp",
	.family = AF_INET,
	.udp_table = &udp_table,
	.seq_fops = &udp_afinfo_seq_fops,
	.seq_ops = { .show = udp4_seq_show },
};

struct pernet_operations udp4_net_ops = {
	.init = udp_proc_init_net<&udp4_seq_afinfo>,
	.exit = udp_proc_exit_net<&udp4_seq_afinfo>,
};

int __init udp4_proc_init(void)
{
	return register_pernet_subsys(&udp4_net_ops);
}

void udp4_proc_exit(void)
{
	unregister_pernet_subsys(&udp4_net_ops);
}

static struct udp_seq_afinfo udplite4_seq_afinfo = {
	.name = "udplite",
	.family = AF_INET,
	.udp_table = &udplite_table,
	.seq_fops = &udp_afinfo_seq_fops,
	.seq_ops = { .show = udp4_seq_show },
};

struct pernet_operations udplite4_net_ops = {
	.init = udp_proc_init_net<&udplite4_seq_afinfo>,
	.exit = udp_proc_exit_net<&udplite4_seq_afinfo>,
};

// ---- the protocol and start-up -------------------------------------------------------------

struct proto udp_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.backlog_rcv = __udp_queue_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.clear_sk = sk_prot_clear_portaddr_nulls,
	.memory_allocated = &udp_memory_allocated,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem = &sysctl_udp_wmem_min,
	.sysctl_rmem = &sysctl_udp_rmem_min,
	.obj_size = sizeof(struct udp_sock),
	.slab_flags = SLAB_DESTROY_BY_RCU,
	.h = { .udp_table = &udp_table },
	.owner = NULL,
	.name = "UDP",
};
EXPORT_SYMBOL(udp_prot);

static unsigned long uhash_entries __initdata;

// Automatic base detection; an unparsable value is not ours and leaves the setting alone.
static int __init set_uhash_entries(char *str)
{
	unsigned long v;

	if (!str || kstrtoul(str, 0, &v))
		return 0;
	if (v && v < UDP_HTABLE_SIZE_MIN)
		v = UDP_HTABLE_SIZE_MIN;
	uhash_entries = v;
	return 1;
}
__setup("uhash_entries=", set_uhash_entries);

static void udp_hslots_init(struct udp_hslot *slots, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		INIT_HLIST_NULLS_HEAD(&slots[i].head, i);
		slots[i].count = 0;
		spin_lock_init(&slots[i].lock);
	}
}

void __init udp_table_init(struct udp_table *table, const char *name)
{
	// One entry per 2 MiB of memory unless the command line says otherwise.
	table->hash = (struct udp_hslot *)alloc_large_system_hash(
		name, 2 * sizeof(struct udp_hslot), uhash_entries, 21, 0, &table->log, &table->mask,
		UDP_HTABLE_SIZE_MIN, UDP_HTABLE_SIZE_MAX);
	table->hash2 = table->hash + (table->mask + 1);
	udp_hslots_init(table->hash, table->mask + 1);
	udp_hslots_init(table->hash2, table->mask + 1);
}
EXPORT_SYMBOL(udp_table_init);

// The memory limits scale with the buffer memory: an eighth of it at most, never below 128
// pages; pressure starts at three quarters of that.
void __init udp_init(void)
{
	unsigned long limit;

	udp_table_init(&udp_table, "UDP");
	limit = nr_free_buffer_pages() / 8;
	if (limit < 128)
		limit = 128;
	sysctl_udp_mem[0] = (long)(limit / 4 * 3);
	sysctl_udp_mem[1] = (long)limit;
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
	sysctl_udp_rmem_min = SK_MEM_QUANTUM;
	sysctl_udp_wmem_min = SK_MEM_QUANTUM;
	// The generic accounting weighs a socket's share by the protocol's socket count.
	udp_prot.sockets_allocated = alloc_percpu(int);
}
