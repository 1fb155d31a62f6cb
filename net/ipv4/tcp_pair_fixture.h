// Kept fast-clone pairs for the TCP tests (test image only): a pair that the next write or
// connect takes, its header scribbled over where the taker leaves words uncleared.
#pragma once
#include <net/tcp.h>
#include <norvo/skbuff.h>
#include "../core/skb_stash_inline.h"

// A pair of `head` bytes beyond the sock's headers, given up as a sent segment's is (for the
// CPU's place, the segment last; for the stash (`bulk`), its companion) and scribbled over below
// its offsets with `fill` once kept: the pair the sock's next write or connect takes, null when
// it was not kept. In the place the words every pair there holds cleared
// (skb_fclone_spare_word_clear) stay so.
static inline struct sk_buff *tcp_keep_scribbled_pair(struct sock *sk, unsigned int head, bool bulk,
						      u8 fill)
{
	constexpr unsigned int to = __builtin_offsetof(struct sk_buff, protocol);
	struct sk_buff *spare = alloc_skb_fclone(head + sk->sk_prot->max_header, GFP_KERNEL);
	unsigned long flags;
	bool kept;

	if (!spare)
		return nullptr;
	skb_put(spare, 8);
	skb_header_release(spare);
	struct sk_buff *companion = skb_clone(spare, GFP_KERNEL);
	if (!companion) {
		kfree_skb(spare);
		return nullptr;
	}
	local_irq_save(flags);
	if (bulk) {
		__kfree_skb(spare);
		kfree_skb(companion);
		kept = skb_fclone_stash_count() == 1;
	} else {
		kfree_skb(companion);
		kept = skb_fclone_spare_keep(spare);
	}
	if (kept) {
		memset(spare, fill, to);
		for (unsigned int off = 0; !bulk && off < to; off += sizeof(u32))
			if (skb_fclone_spare_word_clear(off))
				*(u32 *)((char *)spare + off) = 0;
	}
	local_irq_restore(flags);
	return kept ? spare : nullptr;
}

// The header words a taker of a kept pair leaves as they were and no one reads before storing:
// the padding before the control block through the IP layer's area of it, and the block's tail
// past TCP's fields. A kept pair's header is compared with a clean one's but for these.
static inline bool tcp_kept_pair_word_unread(unsigned int off)
{
	constexpr unsigned int pad_from =
		__builtin_offsetof(struct sk_buff, dev) + sizeof(((struct sk_buff *)0)->dev);
	constexpr unsigned int ip_to =
		__builtin_offsetof(struct sk_buff, cb) + sizeof(((struct tcp_skb_cb *)0)->header);
	constexpr unsigned int tail_from =
		__builtin_offsetof(struct sk_buff, cb) + sizeof(struct tcp_skb_cb);
	constexpr unsigned int tail_to =
		__builtin_offsetof(struct sk_buff, cb) + sizeof(((struct sk_buff *)0)->cb);

	return (off >= pad_from && off < ip_to) || (off >= tail_from && off < tail_to);
}
