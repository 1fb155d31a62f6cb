// What the IPsec engine's own files share beyond <net/xfrm.h>.
#pragma once
#include <net/xfrm.h>

extern "C" {
// The selector chain a (destination, source) pair hashes to in the table of dir; the
// namespace's policy lock held.
struct hlist_head *xfrm_policy_chain_direct(struct net *net, const xfrm_address_t *daddr,
					    const xfrm_address_t *saddr, unsigned short family,
					    int dir);
}
