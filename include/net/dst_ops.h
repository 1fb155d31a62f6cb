// The per-family operations of destination entries: one table per protocol family, with the
// family's slab cache and its count of live entries (which the allocator compares against
// gc_thresh before asking the family's collector for room).
#pragma once
#include <norvo/types.h>
#include <norvo/percpu_counter.h>
#include <norvo/gfp.h>

struct dst_entry;
struct kmem_cache;
struct net_device;
struct sk_buff;
struct sock;
struct neighbour;

struct dst_ops {
	unsigned short family;
	unsigned int gc_thresh;

	// Nonzero refuses the allocation that asked for room.
	int (*gc)(struct dst_ops *ops);
	struct dst_entry *(*check)(struct dst_entry *dst, __u32 cookie);
	unsigned int (*default_advmss)(const struct dst_entry *dst);
	unsigned int (*mtu)(const struct dst_entry *dst);
	u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
	void (*destroy)(struct dst_entry *dst);
	void (*ifdown)(struct dst_entry *dst, struct net_device *dev, int how);
	struct dst_entry *(*negative_advice)(struct dst_entry *dst);
	void (*link_failure)(struct sk_buff *skb);
	void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
	void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
	int (*local_out)(struct sk_buff *skb);
	struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb,
					  const void *daddr);

	struct kmem_cache *kmem_cachep;

	struct percpu_counter pcpuc_entries;
};

// The fast reading may lag by a batch per CPU but is never negative.
static inline int dst_entries_get_fast(struct dst_ops *dst)
{
	return (int)percpu_counter_read_positive(&dst->pcpuc_entries);
}

static inline int dst_entries_get_slow(struct dst_ops *dst)
{
	s64 res = percpu_counter_sum_positive(&dst->pcpuc_entries);

	return (int)res;
}

static inline void dst_entries_add(struct dst_ops *dst, int val)
{
	percpu_counter_add(&dst->pcpuc_entries, val);
}

static inline int dst_entries_init(struct dst_ops *dst)
{
	return percpu_counter_init(&dst->pcpuc_entries, 0, GFP_KERNEL);
}

static inline void dst_entries_destroy(struct dst_ops *dst)
{
	percpu_counter_destroy(&dst->pcpuc_entries);
}
