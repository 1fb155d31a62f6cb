// The output lookup of IPsec: bundles, their routing-cache operations and the hold queue of
// packets waiting for SAs.
#include <net/xfrm.h>
#include <norvo/skbuff.h>
#include <norvo/timer.h>

// STAND-IN: the output lookup retries the held packets through xfrm_lookup and re-sends them;
// until it exists a retry only drops what is held.
void xfrm_policy_queue_process(unsigned long arg)
{
	struct xfrm_policy *pol = (struct xfrm_policy *)arg;

	skb_queue_purge(&pol->polq.hold_queue);
	xfrm_pol_put(pol);
}

// STAND-IN: the output lookup moves the held packets to the replacing policy and fires its
// timer; until it exists the old policy's packets are dropped with it.
void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *)
{
	skb_queue_purge(&old->polq.hold_queue);
}
