// The connection tables: hashes, the lock-free established and listener lookups, insertion and
// removal, bind buckets, and the local-port search of an active open, which may take over the
// four-tuple of a TIME-WAIT sock.
//
// Established and listening socks are linked through their nulls node; the tables hold no
// reference on a full sock (it unhashes itself before it goes), but they do on a TIME-WAIT sock
// (see inet_timewait_sock.cc). Lock order: a bind-bucket lock before an established stripe lock;
// every table lock is taken with bottom halves off because softirq receive changes the tables.
#include <net/inet_hashtables.h>
#include <net/inet6_hashtables.h>
#include "inet_hashtables_internal.h"
#include <net/inet_timewait_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_common.h>
#include <net/secure_seq.h>
#include <net/request_sock.h>
#include <net/tcp_states.h>
#include <net/snmp.h>
#include <norvo/jhash.h>
#include <norvo/jump_label.h>
#include <norvo/net.h>
#include <norvo/bottom_half.h>
#include <norvo/preempt.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>
#include <norvo/bitops.h>
#include <norvo/bug.h>
#include <norvo/export.h>

u32 inet_ehash_secret;
bool inet_ehash_secret_done;
struct static_key inet_ehash_secret_once = STATIC_KEY_INIT_TRUE;

u32 inet_ehashfn(const struct net *net, const __be32 laddr, const __u16 lport,
		 const __be32 faddr, const __be16 fport)
{
	return __inet_ehashfn(net, laddr, lport, faddr, fport);
}
EXPORT_SYMBOL_GPL(inet_ehashfn);

// An IPv6 sock talking to an IPv4 peer (a v4-mapped remote address) keeps the IPv4 addresses in
// the same common fields and is hashed, and found, as an IPv4 one.
static __always_inline u32 __sk_ehashfn(const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);

	if (sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(sk_v6_daddr_ptr(sk)))
		return inet6_ehashfn(sock_net(sk), sk_v6_rcv_saddr_ptr(sk), inet->inet_num,
				     sk_v6_daddr_ptr(sk), inet->inet_dport);

	// In line: every connection hashes its socket once, and the exported call would add a frame.
	return __inet_ehashfn(sock_net(sk), inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr,
			      inet->inet_dport);
}

u32 sk_ehashfn(const struct sock *sk)
{
	return __sk_ehashfn(sk);
}
EXPORT_SYMBOL_GPL(sk_ehashfn);

void inet_hashinfo_init(struct inet_hashinfo *h)
{
	atomic_set(&h->bsockets, 0);
	for (unsigned int i = 0; i < INET_LHTABLE_SIZE; i++) {
		spin_lock_init(&h->listening_hash[i].lock);
		INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].head, i + LISTENING_NULLS_BASE);
	}
}
EXPORT_SYMBOL_GPL(inet_hashinfo_init);

// ---- bind buckets -------------------------------------------------------------------------

// Called with the head's lock held, from softirq as well. In line in the connect's port search,
// which makes a bucket for nearly every port it hands out and marks it as no bind(2)'s to share
// (`reuse` -1): the mark goes in with the bucket, where the list's link stores between made a
// second store of both.
static __always_inline struct inet_bind_bucket *
__inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
			  struct inet_bind_hashbucket *head, const unsigned short snum,
			  const signed char reuse = 0)
{
	struct inet_bind_bucket *tb = (struct inet_bind_bucket *)kmem_cache_alloc(cachep, GFP_ATOMIC);

	if (tb) {
		tb->ib_net = net;
		tb->port = snum;
		tb->fastreuse = reuse;
		tb->fastreuseport = reuse;
		tb->fastuid = {};
		tb->num_owners = 0;
		INIT_HLIST_HEAD(&tb->owners);
		hlist_add_head(&tb->node, &head->chain);
	}
	return tb;
}

struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head,
						 const unsigned short snum)
{
	return __inet_bind_bucket_create(cachep, net, head, snum);
}

notrace void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
	__inet_bind_bucket_destroy(cachep, tb);
}

void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, const unsigned short snum)
{
	__inet_bind_hash(sk, tb, snum);
}

static void __inet_put_port(struct sock *sk)
{
	__inet_put_port_steps(sk, sk->sk_prot->h.hashinfo);
}

void inet_put_port(struct sock *sk)
{
	// Most connections end in softirq receive, where bottom halves are off already.
	bool bh_on = !in_softirq();

	if (bh_on)
		local_bh_disable();
	__inet_put_port(sk);
	if (bh_on)
		local_bh_enable();
}
EXPORT_SYMBOL(inet_put_port);

int __inet_inherit_port(struct sock *sk, struct sock *child)
{
	return inet_inherit_port_inline(sk, child);
}
EXPORT_SYMBOL_GPL(__inet_inherit_port);

// ---- lookups ------------------------------------------------------------------------------

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
				       const __be32 saddr, const __be16 sport, const __be32 daddr,
				       const u16 hnum, const int dif)
{
	return inet_lookup_established_inline(net, hashinfo, saddr, sport, daddr, hnum, dif);
}
EXPORT_SYMBOL_GPL(__inet_lookup_established);

struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				    const __be32 saddr, const __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif)
{
	return inet_lhash_lookup(
		net, hashinfo, hnum,
		[&](struct sock *sk) { return inet_listener_score(sk, net, hnum, daddr, dif); },
		[&] { return inet_ehashfn(net, daddr, hnum, saddr, sport); });
}
EXPORT_SYMBOL_GPL(__inet_lookup_listener);

// ---- insertion and removal ----------------------------------------------------------------

// In line, with the hash, in the connect's port search, which hashes every active open.
static __always_inline int inet_hash_nolisten_inline(struct sock *sk,
						     struct inet_timewait_sock *tw)
{
	return inet_ehash_add(sk, tw, __sk_ehashfn(sk));
}

int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw)
{
	return inet_hash_nolisten_inline(sk, tw);
}
EXPORT_SYMBOL_GPL(__inet_hash_nolisten);

int __inet_hash(struct sock *sk, struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	struct inet_listen_hashbucket *ilb;

	if (sk->sk_state != TCP_LISTEN) {
		__inet_hash_nolisten(sk, tw);
		return 0;
	}

	WARN_ON(!sk_unhashed(sk));
	ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];
	spin_lock(&ilb->lock);
	hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &ilb->head);
	inet_sk_prot_inuse_add(sk, 1);
	spin_unlock(&ilb->lock);
	return 0;
}
EXPORT_SYMBOL(__inet_hash);

void inet_hash(struct sock *sk)
{
	if (sk->sk_state != TCP_CLOSE) {
		local_bh_disable();
		__inet_hash(sk, nullptr);
		local_bh_enable();
	}
}
EXPORT_SYMBOL_GPL(inet_hash);

notrace void inet_unhash(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	spinlock_t *lock;

	if (sk_unhashed(sk))
		return;

	if (sk->sk_state == TCP_LISTEN)
		lock = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)].lock;
	else
		lock = inet_ehash_lockp(hashinfo, sk->sk_hash);

	// As for the port: softirq receive, which ends most connections, has bottom halves off.
	bool bh_on = !in_softirq();

	if (bh_on)
		spin_lock_bh(lock);
	else
		spin_lock(lock);
	if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
		hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
		// The call, not the add in line: the add's registers made the two unlocks one
		// tail with a test of its own.
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	if (bh_on)
		spin_unlock_bh(lock);
	else
		spin_unlock(lock);
}
EXPORT_SYMBOL_GPL(inet_unhash);

// ---- active open ----------------------------------------------------------------------------

static bool inet_is_local_reserved_port(struct net *net, int port)
{
	unsigned long *reserved = net->ipv4.sysctl_local_reserved_ports;

	return reserved && test_bit(port, reserved);
}

int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk,
			     __u16 lport, struct inet_timewait_sock **twp)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 daddr = inet->inet_rcv_saddr;
	__be32 saddr = inet->inet_daddr;
	int dif = sk->sk_bound_dev_if;
	INET_ADDR_COOKIE(acookie, saddr, daddr);
	const u32 ports = INET_COMBINED_PORTS(inet->inet_dport, lport);
	struct net *net = sock_net(sk);
	unsigned int hash = inet_ehashfn(net, daddr, lport, saddr, inet->inet_dport);

	return inet_ehash_insert_unique(sk, death_row->hashinfo, hash, lport, twp,
					[&](struct sock *sk2) {
						return INET_MATCH(sk2, net, hash, acookie, ports,
								  dif);
					});
}
EXPORT_SYMBOL_GPL(__inet_check_established);

// In line in IPv4's hash of a connect, which every active open takes, and in the exported form
// for the other families. Its one search hint is shared by both, as a function's static is.
static __always_inline int
inet_hash_connect_steps(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
			int (*check_established)(struct inet_timewait_death_row *, struct sock *,
						 __u16, struct inet_timewait_sock **))
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	const unsigned short snum = inet_sk(sk)->inet_num;
	struct inet_bind_hashbucket *head;
	struct inet_bind_bucket *tb;
	struct net *net = sock_net(sk);
	int ret;
	int twrefcnt = 1; // twsk_unique's reference on a taken-over TIME-WAIT sock

	if (!snum) {
		// Races on the hint only move where the next search starts.
		static u32 hint;
		u32 offset = hint + port_offset;
		struct inet_timewait_sock *tw = nullptr;
		int low, high, port = 0;
		u32 i, remaining;

		__inet_get_local_port_range(net, &low, &high);
		remaining = (u32)(high - low) + 1;

		local_bh_disable();
		for (i = 1; i <= remaining; i++) {
			port = low + (int)((i + offset) % remaining);
			if (inet_is_local_reserved_port(net, port))
				continue;
			head = inet_bind_head(hinfo, net, (unsigned short)port);
			spin_lock(&head->lock);

			// A port taken by bind(2) is never shared with an active open here;
			// buckets of earlier connect searches are shared when the four-tuple
			// is unique.
			hlist_for_each_entry(tb, &head->chain, node) {
				if (net_eq(ib_net(tb), net) && tb->port == port) {
					if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
						goto next_port;
					WARN_ON(hlist_empty(&tb->owners));
					if (!check_established(death_row, sk, (__u16)port, &tw))
						goto ok;
					goto next_port;
				}
			}

			tb = __inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head,
						       (unsigned short)port, -1);
			if (!tb) {
				spin_unlock(&head->lock);
				break;
			}
			goto ok;

next_port:
			spin_unlock(&head->lock);
		}
		local_bh_enable();
		return -EADDRNOTAVAIL;

ok:
		hint += i;

		// The bucket lock is still held, bottom halves off.
		inet_bind_hash(sk, tb, (unsigned short)port);
		if (sk_unhashed(sk)) {
			inet_sk(sk)->inet_sport = htons((u16)port);
			twrefcnt += inet_hash_nolisten_inline(sk, tw);
		}
		if (tw)
			twrefcnt += inet_twsk_bind_unhash(tw, hinfo);
		spin_unlock(&head->lock);

		// An IPv4 connection's first segment back, its SYN-ACK, is looked up by the hash
		// it has just been hashed with: keep it where the segment entry looks first.
		if (check_established == __inet_check_established) {
			const struct inet_sock *inet = inet_sk(sk);

			tcp_v4_rcv_ehash_keep(tcp_v4_rcv_ehash_place(inet->inet_dport,
								     inet->inet_sport),
					      net, inet->inet_daddr, inet->inet_rcv_saddr,
					      INET_COMBINED_PORTS(inet->inet_dport, port),
					      sk->sk_hash);
		}

		if (tw) {
			inet_twsk_deschedule(tw);
			while (twrefcnt) {
				twrefcnt--;
				inet_twsk_put(tw);
			}
		}

		ret = 0;
		goto out;
	}

	head = inet_bind_head(hinfo, net, snum);
	tb = inet_csk(sk)->icsk_bind_hash;
	spin_lock_bh(&head->lock);
	if (tb && tb->owners.first == &sk->sk_bind_node && !sk->sk_bind_node.next) {
		// The only owner of its port: no other connection can share the four-tuple.
		__inet_hash_nolisten(sk, nullptr);
		spin_unlock_bh(&head->lock);
		return 0;
	}
	spin_unlock(&head->lock);
	ret = check_established(death_row, sk, snum, nullptr);
out:
	local_bh_enable();
	return ret;
}

// The frame's addressed locals are the port range's two bounds and the TIME-WAIT pointer the
// four-tuple's check hands back: it builds no stack guard.
notrace __no_stack_protector int
__inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
		    int (*check_established)(struct inet_timewait_death_row *, struct sock *, __u16,
					     struct inet_timewait_sock **))
{
	return inet_hash_connect_steps(death_row, sk, port_offset, check_established);
}
EXPORT_SYMBOL_GPL(__inet_hash_connect);

// A destination's port offset is a keyed hash of its addresses and port that never changes
// within a boot, and connects tend to go to the same destination again: each CPU keeps the last
// one it worked out instead of hashing again.
struct inet_port_offset_memo {
	__be32 saddr;
	__be32 daddr;
	__be16 dport;
	bool valid;
	u32 offset;
};
static DEFINE_PER_CPU(struct inet_port_offset_memo, inet_port_offset_memo);

// In line in IPv4's connect, which asks for every active open.
static __always_inline u32 __inet_port_offset(__be32 saddr, __be32 daddr, __be16 dport)
{
	struct inet_port_offset_memo *m;
	u32 offset;

	preempt_disable();
	m = this_cpu_ptr(&inet_port_offset_memo);
	if (m->valid && m->saddr == saddr && m->daddr == daddr && m->dport == dport) {
		offset = m->offset;
	} else {
		offset = secure_ipv4_port_ephemeral(saddr, daddr, dport);
		m->saddr = saddr;
		m->daddr = daddr;
		m->dport = dport;
		m->offset = offset;
		m->valid = true;
	}
	preempt_enable();
	return offset;
}

u32 inet_port_offset(__be32 saddr, __be32 daddr, __be16 dport)
{
	return __inet_port_offset(saddr, daddr, dport);
}

// As __inet_hash_connect, and so without a stack guard.
__no_stack_protector int inet_hash_connect(struct inet_timewait_death_row *death_row,
					   struct sock *sk)
{
	return inet_hash_connect_steps(death_row, sk,
				   __inet_port_offset(inet_sk(sk)->inet_rcv_saddr,
						      inet_sk(sk)->inet_daddr, inet_sk(sk)->inet_dport),
				   __inet_check_established);
}
EXPORT_SYMBOL_GPL(inet_hash_connect);

// ---- references ---------------------------------------------------------------------------

void sock_gen_put(struct sock *sk)
{
	if (!atomic_dec_and_test(&sk->sk_refcnt))
		return;

	if (sk->sk_state == TCP_TIME_WAIT)
		inet_twsk_free(inet_twsk(sk));
	else if (sk->sk_state == TCP_NEW_SYN_RECV)
		reqsk_free((struct request_sock *)sk);
	else
		sk_free(sk);
}
EXPORT_SYMBOL_GPL(sock_gen_put);

void sock_edemux(struct sk_buff *skb)
{
	sock_gen_put(skb->sk);
}
EXPORT_SYMBOL(sock_edemux);
