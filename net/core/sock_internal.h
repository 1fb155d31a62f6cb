// What the parts of the protocol sock core share. Private to net/core.
#ifndef NET_CORE_SOCK_INTERNAL_H
#define NET_CORE_SOCK_INTERNAL_H

#include <net/sock.h>

// sk_page_frag_renew (page_frag.cc, beside the kept pages it takes first) without a kept page:
// the allocations, and on their failure the memory-pressure steps.
extern "C" bool sk_page_frag_renew_slow(struct sock *sk, struct page_frag *pfrag);

// The receive path keeps the count of sockets that want time stamps (net_enable_timestamp).

#define SK_FLAGS_TIMESTAMP ((1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE))

static inline void sock_disable_timestamp(struct sock *sk, unsigned long flags)
{
	if (sk->sk_flags & flags) {
		sk->sk_flags &= ~flags;
		if (!(sk->sk_flags & SK_FLAGS_TIMESTAMP))
			net_disable_timestamp();
	}
}


#endif
