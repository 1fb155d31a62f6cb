// STAND-IN: ICMP builds and rate-limits error messages about a received packet and sends them
// back to its source; it is not built. Until it is, a request only records what would have
// been sent (the counter and the last type, code and information) so routing's callers can
// be observed; nothing leaves the host.
#include <net/icmp.h>
#include <norvo/atomic.h>
#include <norvo/export.h>

atomic_t icmp_standin_sent = ATOMIC_INIT(0);
struct icmp_standin_record icmp_standin_last;

void icmp_send(struct sk_buff *, int type, int code, __be32 info)
{
	icmp_standin_last.type = type;
	icmp_standin_last.code = code;
	icmp_standin_last.info = info;
	atomic_inc(&icmp_standin_sent);
}
EXPORT_SYMBOL(icmp_send);
