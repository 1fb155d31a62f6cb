// What the socket-buffer files of this folder share and nothing outside needs.
#pragma once
#include <norvo/skbuff.h>

// STAND-IN: the count of sockets that serve memory reclaim belongs to the network socket layer,
// not built in this tree yet; without such sockets no buffer may dip into the reserves.
static inline bool skb_memalloc_socks(void) { return false; }

extern "C" {
// The device name for reports, "<NULL>" without a device.
const char *skb_dev_name(const struct sk_buff *skb);
// Drops this header's share of its data area; the last share frees it with its fragments and list.
void skb_release_data(struct sk_buff *skb);
void skb_free_head(struct sk_buff *skb);
// A reference on every member of the fragment list: the list is now reachable from two areas.
void skb_clone_fraglist(struct sk_buff *skb);
// The receive-softirq cache's carve with a caller's allocation class.
void *__napi_alloc_frag(unsigned int fragsz, gfp_t gfp_mask);
}
