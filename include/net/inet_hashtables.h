// The connection tables of TCP: the established hash (connected and TIME-WAIT socks, keyed by
// the four-tuple), the listening hash (keyed by local port) and the bind hash (which local ports
// are taken, and by whom).
//
// Lookups are lock-free under RCU: chains end in nulls markers that carry the chain number, and
// socks may be reused as socks of the same kind before a grace period, so a reader takes its
// reference with increment-if-not-zero and checks the match again afterwards. Writers hold a
// bind-bucket lock, a listening-bucket lock or an established stripe lock, always with bottom
// halves off; a bind-bucket lock is taken before a stripe lock, never the other way round.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/list_nulls.h>
#include <norvo/spinlock.h>
#include <norvo/uidgid.h>
#include <norvo/slab.h>
#include <asm/atomic.h>
#include <asm/cache.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>

struct inet_timewait_death_row;
struct inet_timewait_sock;

struct inet_ehash_bucket {
	struct hlist_nulls_head chain;
};

// Listening chains end in marker slot + LISTENING_NULLS_BASE, so a walk that strays from an
// established chain into a listening one (or back) is noticed.
#define LISTENING_NULLS_BASE (1U << 29)
#define INET_LHTABLE_SIZE 32

struct inet_listen_hashbucket {
	spinlock_t lock;
	struct hlist_nulls_head head;
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

// One local port in one namespace. The reuse flags are 1 when every owner allows sharing,
// 0 when one does not, and -1 for a bucket made by the connect-time port search.
struct inet_bind_bucket {
	struct net *ib_net;
	unsigned short port; // host order
	signed char fastreuse;
	signed char fastreuseport;
	kuid_t fastuid;
	int num_owners;
	struct hlist_node node; // (c) the bind-hash bucket lock
	struct hlist_head owners; // full and TIME-WAIT socks, through skc_bind_node
};

struct inet_hashinfo {
	struct inet_ehash_bucket *ehash;
	spinlock_t *ehash_locks;
	unsigned int ehash_mask;
	unsigned int ehash_locks_mask;
	struct inet_bind_hashbucket *bhash;
	unsigned int bhash_size; // a power of two
	struct kmem_cache *bind_bucket_cachep;
	struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE] ____cacheline_aligned;
	atomic_t bsockets; // socks attached to bind buckets
};

static inline struct inet_ehash_bucket *inet_ehash_bucket(struct inet_hashinfo *hashinfo,
							  unsigned int hash)
{
	return &hashinfo->ehash[hash & hashinfo->ehash_mask];
}

static inline spinlock_t *inet_ehash_lockp(struct inet_hashinfo *hashinfo, unsigned int hash)
{
	return &hashinfo->ehash_locks[hash & hashinfo->ehash_locks_mask];
}

static inline u32 inet_bhashfn(const struct net *net, const u16 lport, const u32 bhash_size)
{
	return (lport + net_hash_mix(net)) & (bhash_size - 1);
}

static inline u32 inet_lhashfn(const struct net *net, const unsigned short num)
{
	return (num + net_hash_mix(net)) & (INET_LHTABLE_SIZE - 1);
}

static inline int inet_sk_listen_hashfn(const struct sock *sk)
{
	return (int)inet_lhashfn(sock_net(sk), inet_sk(sk)->inet_num);
}

static inline struct net *ib_net(const struct inet_bind_bucket *ib)
{
	return ib->ib_net;
}

// The port pair as it sits in sock_common: remote port in the low half, local port above it.
#define INET_COMBINED_PORTS(__sport, __dport) ((u32)(__dport) << 16 | (u32)(__u16)(__sport))
#define INET_ADDR_COOKIE(__name, __saddr, __daddr)                                                 \
	const u64 __name = ((u64)(__daddr) << 32) | (u64)(__saddr)

// Does sock_common `sk` stand for the connection (saddr, sport) -> (daddr, hnum) on `dif`?
// The address pair holds the remote address in its low word, the local one above.
static inline bool INET_MATCH(const struct sock *sk, struct net *net, unsigned int hash,
			      u64 acookie, u32 ports, int dif)
{
	return sk->sk_hash == hash && sk->sk_addrpair == acookie && sk->sk_portpair == ports &&
	       (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) &&
	       net_eq(sock_net(sk), net);
}

extern "C" {
// TCP's tables, for IPv4 and IPv6 alike.
extern struct inet_hashinfo tcp_hashinfo;

// ---- hashes ----
u32 inet_ehashfn(const struct net *net, const __be32 laddr, const __u16 lport,
		 const __be32 faddr, const __be16 fport);
u32 sk_ehashfn(const struct sock *sk);

void inet_hashinfo_init(struct inet_hashinfo *h);

// ---- bind buckets (the bucket lock held unless said otherwise) ----
struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head,
						 const unsigned short snum);
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, const unsigned short snum);
// Takes the bucket lock itself, bottom halves off.
void inet_put_port(struct sock *sk);
int __inet_inherit_port(struct sock *sk, struct sock *child);

// ---- lookups (RCU read section held; the result carries a reference) ----
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
				       const __be32 saddr, const __be16 sport, const __be32 daddr,
				       const u16 hnum, const int dif);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				    const __be32 saddr, const __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif);

// ---- insertion and removal ----
int __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw);
int __inet_hash(struct sock *sk, struct inet_timewait_sock *tw);
void inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);

// ---- active open: the local port ----
int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk,
			     __u16 lport, struct inet_timewait_sock **twp);
int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk,
			u32 port_offset,
			int (*check_established)(struct inet_timewait_death_row *, struct sock *,
						 __u16, struct inet_timewait_sock **));
int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
// Where an IPv4 active open starts its search for a free port to this destination.
u32 inet_port_offset(__be32 saddr, __be32 daddr, __be16 dport);

// inet_get_local_port_range's body: in line in the connect's port search, which every active
// open without a bound port makes, where the call's frame and its two results through the stack
// cost more than the read.
static __always_inline void __inet_get_local_port_range(struct net *net, int *low, int *high)
{
	unsigned int seq;

	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		*low = net->ipv4.ip_local_ports.range[0];
		*high = net->ipv4.ip_local_ports.range[1];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
}

// ---- references of any kind of sock found in the tables ----
void sock_gen_put(struct sock *sk);
void sock_edemux(struct sk_buff *skb);
}

// Established first, then the listeners.
static inline struct sock *__inet_lookup(struct net *net, struct inet_hashinfo *hashinfo,
					 const __be32 saddr, const __be16 sport, const __be32 daddr,
					 const __be16 dport, const int dif)
{
	u16 hnum = ntohs(dport);
	struct sock *sk = __inet_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif);

	return sk ? sk : __inet_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif);
}
