// IPv4 identification numbers. Streams are spread by a keyed hash over 2048 buckets; inside a
// bucket the counter advances by one per datagram, and after the bucket sat idle it also
// jumps by a random amount below the idle time, so an observer of one stream learns little
// about the identifiers of another stream it cannot see.
//
// Lock-free: one atomic add per datagram and at most one compare-and-swap per bucket per
// tick. Callers sharing a bucket still get distinct identifiers from the atomic add.
#include <net/ip_ident.h>
#include <net/net_namespace.h>
#include <norvo/ip.h>
#include <norvo/jhash.h>
#include <norvo/random.h>
#include <norvo/net.h>
#include <norvo/jump_label.h>
#include <norvo/jiffies.h>
#include <norvo/slab.h>
#include <norvo/byteorder.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/panic.h>
#include <norvo/percpu.h>
#include <norvo/irqflags.h>
#include <norvo/compiler.h>
#include "route_ident_internal.h"

struct ip_ident_bucket *ip_idents;
u32 ip_idents_hashrnd;

static bool ip_idents_hashrnd_done;
static struct static_key ip_idents_hashrnd_once = STATIC_KEY_INIT_TRUE;

u32 ip_idents_reserve(u32 hash, int segs)
{
	return __ip_idents_reserve(hash, segs);
}
EXPORT_SYMBOL(ip_idents_reserve);

DEFINE_PER_CPU(struct ip_ident_memo, ip_ident_memo) = { 1, 0, 0, 0, 0 };

static __always_inline u32 ip_ident_hash(__be32 daddr, __be32 saddr, u32 key)
{
	struct ip_ident_memo *m;
	unsigned int seq;
	unsigned long flags;
	u32 hash;

	if (ip_ident_memo_hit(daddr, saddr, key, &hash))
		return hash;
	hash = jhash_3words((__force u32)daddr, (__force u32)saddr, key, ip_idents_hashrnd);
	// A reader preempted above may have moved on to another CPU: the entry it read is still
	// this one, and only its own CPU writes it.
	local_irq_save(flags);
	m = raw_cpu_ptr(&ip_ident_memo);
	seq = m->seq | 1;
	WRITE_ONCE(m->seq, seq);
	smp_wmb();
	m->daddr = daddr;
	m->saddr = saddr;
	m->key = key;
	m->hash = hash;
	smp_wmb();
	WRITE_ONCE(m->seq, seq + 1);
	local_irq_restore(flags);
	return hash;
}

notrace void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	if (static_key_true(&ip_idents_hashrnd_once))
		__net_get_random_once(&ip_idents_hashrnd, sizeof(ip_idents_hashrnd),
				      &ip_idents_hashrnd_done, &ip_idents_hashrnd_once);

	u32 hash = ip_ident_hash(iph->daddr, iph->saddr, ip_ident_key(net, iph));
	u32 id = __ip_idents_reserve(hash, segs);

	iph->id = htons((u16)id);
}
EXPORT_SYMBOL(__ip_select_ident);
