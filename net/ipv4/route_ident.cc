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
#include "route_ident_internal.h"

struct ip_ident_bucket *ip_idents;
u32 ip_idents_hashrnd;

static bool ip_idents_hashrnd_done;
static struct static_key ip_idents_hashrnd_once = STATIC_KEY_INIT_TRUE;

// Every datagram's identifier comes through here from __ip_select_ident: inline there.
static __always_inline u32 __ip_idents_reserve(u32 hash, int segs)
{
	struct ip_ident_bucket *bucket = ip_idents + hash % IP_IDENTS_SZ;
	u32 old = READ_ONCE(bucket->stamp32);
	u32 now = (u32)jiffies;
	u32 delta = 0;

	// Only the caller that moves the stamp adds the jump, so an idle gap is paid once.
	if (old != now && cmpxchg(&bucket->stamp32, old, now) == old)
		delta = prandom_u32_max(now - old);

	return (u32)atomic_add_return(segs + delta, &bucket->id) - segs;
}

u32 ip_idents_reserve(u32 hash, int segs)
{
	return __ip_idents_reserve(hash, segs);
}
EXPORT_SYMBOL(ip_idents_reserve);

notrace void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	if (static_key_enabled(&ip_idents_hashrnd_once))
		__net_get_random_once(&ip_idents_hashrnd, sizeof(ip_idents_hashrnd),
				      &ip_idents_hashrnd_done, &ip_idents_hashrnd_once);

	u32 hash = jhash_3words((__force u32)iph->daddr, (__force u32)iph->saddr,
				iph->protocol ^ net_hash_mix(net), ip_idents_hashrnd);
	u32 id = __ip_idents_reserve(hash, segs);

	iph->id = htons((u16)id);
}
EXPORT_SYMBOL(__ip_select_ident);
