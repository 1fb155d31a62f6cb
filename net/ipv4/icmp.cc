// ICMP (first cut: the interfaces others link against).
#include <net/icmp.h>
#include <net/ping.h>
#include <norvo/atomic.h>
#include <norvo/errno.h>
#include <norvo/export.h>

atomic_t icmp_standin_sent = ATOMIC_INIT(0);
struct icmp_standin_record icmp_standin_last;

const struct icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ ENETUNREACH, 0 }, // network unreachable
	{ EHOSTUNREACH, 0 }, // host unreachable
	{ ENOPROTOOPT, 1 }, // protocol unreachable
	{ ECONNREFUSED, 1 }, // port unreachable
	{ EMSGSIZE, 0 }, // fragmentation needed
	{ EOPNOTSUPP, 0 }, // source route failed
	{ ENETUNREACH, 1 }, // network unknown
	{ EHOSTDOWN, 1 }, // host unknown
	{ ENONET, 1 }, // host isolated
	{ ENETUNREACH, 1 }, // network prohibited
	{ EHOSTUNREACH, 1 }, // host prohibited
	{ ENETUNREACH, 0 }, // network unreachable for TOS
	{ EHOSTUNREACH, 0 }, // host unreachable for TOS
	{ EHOSTUNREACH, 1 }, // communication prohibited
	{ EHOSTUNREACH, 1 }, // host precedence violation
	{ EHOSTUNREACH, 1 }, // precedence cutoff
};
EXPORT_SYMBOL(icmp_err_convert);

void icmp_send(struct sk_buff *, int type, int code, __be32 info)
{
	icmp_standin_last.type = type;
	icmp_standin_last.code = code;
	icmp_standin_last.info = info;
	atomic_inc(&icmp_standin_sent);
}
EXPORT_SYMBOL(icmp_send);

int icmp_rcv(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

void icmp_err(struct sk_buff *, u32)
{
}

void icmp_out_count(struct net *, unsigned char)
{
}

bool icmp_global_allow(void)
{
	return false;
}
EXPORT_SYMBOL(icmp_global_allow);

int icmp_init(void)
{
	return 0;
}
