// The CPU's stash of a stream's pairs (skbuff.cc), and its take in line for TCP's bulk write,
// which builds buffer after buffer from it: the call's frame cost a sixth of the take.
#pragma once
#include <norvo/skbuff.h>
#include <norvo/percpu.h>
#include <norvo/irqflags.h>

// Pairs whose companion was the last to go (skb_fclone_companion_keep), for the segments the CPU
// builds next. A stream's reader frees the segments of a window in a run and its writer then
// builds as many, so one place would serve one of them: a run's worth are kept. Only the CPU
// touches its own stash, with interrupts off, as frees come from interrupt context too; another
// CPU's is emptied by that CPU (skb_spares_drain), or once the CPU is gone (skb_spare_drop).
#define SKB_FCLONE_STASH_MAX 64
struct skb_fclone_stash {
	unsigned int count;
	struct sk_buff *pairs[SKB_FCLONE_STASH_MAX];
};
DECLARE_PER_CPU(struct skb_fclone_stash, skb_fclone_stash);

static __always_inline unsigned int skb_fclone_stash_count(void)
{
	return this_cpu_read(skb_fclone_stash.count);
}

// Only pairs of the largest kept class are stashed: a write's buffers are of it (their linear
// room and the header reserve), where a connection's control segments, of smaller classes,
// come and go one or two at a time, as the place and the FIN's place serve them.
#define SKB_FCLONE_STASH_END (SKB_SPARE_MAX - SKB_DATA_ALIGN(sizeof(struct skb_shared_info)))

// A stashed pair, set up as a new one, for a request of the stash's class; NULL when an
// interrupt took the last one first. In line only where the stash was just seen to hold pairs
// (the bulk write's take); the rest call skb_fclone_stash_take, out of line, as most of their
// requests find the stash empty. `left`, when given: the taker stores the words it names before
// anything reads them, as skb_reinit_header_leaving has it.
template <bool (*left)(unsigned int) = nullptr>
static __always_inline struct sk_buff *__skb_fclone_stash_take(void)
{
	struct skb_fclone_stash *stash;
	struct sk_buff *spare = NULL;
	unsigned long flags;

	local_irq_save(flags);
	stash = this_cpu_ptr(&skb_fclone_stash);
	if (stash->count)
		spare = stash->pairs[--stash->count];
	local_irq_restore(flags);
	if (spare) {
		if constexpr (left != nullptr)
			skb_reinit_header_leaving<left>(spare);
		else
			skb_reinit_header(spare);
	}
	return spare;
}

// The header's set-up cleared its place in the pair; the rest of the pair is as the keep found
// it: the companion free (fclone_ref 1), which nothing changes while the pair is kept, and whose
// header the clone that hands it out sets whole. The set-up cleared the byte the mark lives in:
// it is stored whole.
static __always_inline struct sk_buff *skb_fclone_spare_mark(struct sk_buff *spare)
{
	*__skb_clone_bits(spare) = SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT;
	return spare;
}

// A stream's bulk write builds buffer after buffer of the stash's class, and their pairs come
// back through the stash (skb_fclone_companion_keep); the place meanwhile holds what the
// connection's own control segments left, of a smaller class, which the place's take would take
// and put back for every buffer. The stash first while it holds pairs. `call`: a stash that does
// not serve leaves the rest to alloc_skb_fclone_stash_first, whose own look then finds it as
// this one did (or a pair an interrupt put there since), where the out-of-line form goes on to
// the place itself; either clears the whole header. `left`: as for the stash's take.
template <bool call, bool (*left)(unsigned int) = nullptr>
static __always_inline struct sk_buff *__alloc_skb_fclone_stash_first(unsigned int size,
								      gfp_t gfp_mask)
{
	if (skb_fclone_stash_count() &&
	    skb_spare_fits(SKB_FCLONE_STASH_END,
			   SKB_DATA_ALIGN(size) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info))) &&
	    !(gfp_mask & (__GFP_DMA | __GFP_ZERO))) {
		struct sk_buff *spare = __skb_fclone_stash_take<left>();

		if (spare)
			return skb_fclone_spare_mark(spare);
	}
	return call ? alloc_skb_fclone_stash_first(size, gfp_mask)
		    : alloc_skb_fclone_spare_first(size, gfp_mask);
}

// alloc_skb_fclone past its look at the two places: the stash, else the caches (skbuff.cc).
extern "C" notrace struct sk_buff *alloc_skb_fclone_unplaced_total(unsigned int size, gfp_t gfp_mask,
								    unsigned int total);
extern "C" void skb_fclone_spare_fin_put_back(struct sk_buff *spare);

// alloc_skb_fclone's body: the place first, which a connection's segments in turn find full, then
// the FIN's place; the two share the header's set-up. Each is taken first, then measured, as
// skb_spare_take does. `left`: the taker stores the words it names before anything reads them,
// as skb_reinit_header_leaving has it; a pair from the stash or the caches comes cleared whole.
template <bool (*left)(unsigned int) = nullptr>
static __always_inline struct sk_buff *__alloc_skb_fclone(unsigned int size, gfp_t gfp_mask)
{
	unsigned int total = SKB_DATA_ALIGN(size) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	struct sk_buff *spare;

	if (unlikely(gfp_mask & (__GFP_DMA | __GFP_ZERO)))
		return alloc_skb_fclone_unplaced_total(size, gfp_mask, total);
	spare = this_cpu_xchg(skb_fclone_spare, (struct sk_buff *)NULL);
	if (unlikely(!spare || !skb_spare_fits(skb_end_offset(spare), total))) {
		if (spare)
			skb_fclone_spare_put_back(spare);
		// Mostly empty where the first place is: a look spares the exchange.
		if (!this_cpu_read(skb_fclone_spare_fin))
			return alloc_skb_fclone_unplaced_total(size, gfp_mask, total);
		spare = this_cpu_xchg(skb_fclone_spare_fin, (struct sk_buff *)NULL);
		if (unlikely(!spare || !skb_spare_fits(skb_end_offset(spare), total))) {
			if (spare)
				skb_fclone_spare_fin_put_back(spare);
			return alloc_skb_fclone_unplaced_total(size, gfp_mask, total);
		}
	}
	if constexpr (left != nullptr)
		skb_reinit_header_leaving<left>(spare);
	else
		skb_reinit_header(spare);
	return skb_fclone_spare_mark(spare);
}
