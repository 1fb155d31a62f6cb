// STAND-IN: the IPv4 route entries and their resolution are not built; only the bulk
// invalidation by generation is, which needs nothing of them.
#include <net/route.h>
#include <norvo/export.h>

void rt_cache_flush(struct net *net)
{
	atomic_inc(&net->ipv4.rt_genid);
}
EXPORT_SYMBOL(rt_cache_flush);
