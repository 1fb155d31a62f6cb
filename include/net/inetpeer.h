// The inet peer store: one long-lived record per remote address (rate-limit tokens, the
// fragment reception counter, a metrics block), kept in an AVL tree per store so that every
// lookup is bounded by the tree height whatever addresses an attacker chooses.
//
// Readers walk the tree under RCU and check the store's sequence counter afterwards; writers
// (insertion, reclaim, invalidation) hold the store's sequence lock with bottom halves off.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/list.h>
#include <norvo/rcupdate.h>
#include <norvo/seqlock.h>
#include <norvo/socket.h>
#include <net/dst.h>

struct inetpeer_addr_base {
	union {
		__be32 a4;
		__be32 a6[4];
	};
};

// An IPv4 key compares its first word only, any other family all four.
struct inetpeer_addr {
	struct inetpeer_addr_base addr;
	__u16 family;
};

struct inet_peer {
	// The shared empty node marks a missing child. (r) RCU; written under the store's lock.
	struct inet_peer __rcu *avl_left, *avl_right;
	struct inetpeer_addr daddr; // never changed
	u32 avl_height; // 1 for a leaf, 0 for the empty node
	// metrics[RTAX_LOCK - 1] all ones: the block was never filled.
	u32 metrics[RTAX_MAX];
	// The rate limiters update these two without a lock and tolerate lost updates.
	u32 rate_tokens;
	unsigned long rate_last;
	union {
		struct list_head gc_list; // on the deferred-free list (gc_lock)
		struct rcu_head gc_rcu; // waiting to join that list
	};
	union {
		struct {
			atomic_t rid; // fragment reception counter
		};
		struct rcu_head rcu; // freeing after reclaim
		struct inet_peer *gc_next; // chain of peers being reclaimed
	};
	u32 dtime; // when the last reference was dropped
	atomic_t refcnt; // -1 while being removed: lookups must not revive it
};

struct inet_peer_base {
	struct inet_peer __rcu *root;
	seqlock_t lock;
	int total; // (lock)
};

#define INETPEER_METRICS_NEW (~(u32)0)

extern "C" {
// The net.ipv4 knobs that steer reclaim (sysctl handlers live with the net.ipv4 table).
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_initpeers(void);
void inet_peer_base_init(struct inet_peer_base *base);
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr,
			       int create);
void inet_putpeer(struct inet_peer *p);
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(struct inet_peer_base *base);
// Runs the deferred freeing of detached trees now (after pending grace periods) instead of a
// minute later.
void inetpeer_gc_flush(void);
}

static inline struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr,
						int create)
{
	struct inetpeer_addr daddr = {};

	daddr.addr.a4 = v4daddr;
	daddr.family = AF_INET;
	return inet_getpeer(base, &daddr, create);
}

static inline struct inet_peer *inet_getpeer_v6(struct inet_peer_base *base,
						const __be32 *v6daddr, int create)
{
	struct inetpeer_addr daddr = {};

	for (int i = 0; i < 4; i++)
		daddr.addr.a6[i] = v6daddr[i];
	daddr.family = AF_INET6;
	return inet_getpeer(base, &daddr, create);
}

static inline bool inet_metrics_new(const struct inet_peer *p)
{
	return p->metrics[RTAX_LOCK - 1] == INETPEER_METRICS_NEW;
}
