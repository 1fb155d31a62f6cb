// Sequence numbers of SAs: the number each outgoing packet carries, the sliding window that
// refuses received numbers seen before or too far behind, and the replay events that tell key
// managers how far the counters moved. Three variants, fixed when the SA becomes valid: the
// legacy 32-packet window, a bitmap window of any size, and the bitmap window with 64-bit
// extended sequence numbers (ESN).
//
// Everything here runs under the SA's lock (the engines and the report timer take it).
//
// Bitmap windows are rings of W bits: with top the highest number received and
// pos = (top - 1) mod W, the number at distance d behind top lives in bit (pos - d) mod W.
#include <net/xfrm.h>
#include <norvo/netlink.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/timer.h>
#include <norvo/export.h>

bool xfrm_aevent_is_on(struct net *net)
{
	struct sock *nlsk;
	bool ret = false;

	rcu_read_lock();
	nlsk = rcu_dereference(net->xfrm.nlsk);
	if (nlsk)
		ret = netlink_has_listeners(nlsk, XFRMNLGRP_AEVENTS) != 0;
	rcu_read_unlock();
	return ret;
}

u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq)
{
	u32 seq, seq_hi, bottom;
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;

	if (!(x->props.flags & XFRM_STATE_ESN) || !replay_esn)
		return 0;

	seq = ntohl(net_seq);
	seq_hi = replay_esn->seq_hi;
	bottom = replay_esn->seq - replay_esn->replay_window + 1;

	if (likely(replay_esn->seq >= replay_esn->replay_window - 1)) {
		// The window lies in one subspace: a number below it belongs to the next one.
		if (unlikely(seq < bottom))
			seq_hi++;
	} else {
		// The window spans two subspaces: a number above bottom is from the previous one.
		if (unlikely(seq >= bottom))
			seq_hi--;
	}
	return seq_hi;
}

// A report of the current counters to the key managers; re-arms the timer when reports are
// also time-driven.
static void xfrm_replay_send(struct xfrm_state *x, int event)
{
	struct km_event c;

	c.event = XFRM_MSG_NEWAE;
	c.data.aevent = event;
	c.seq = 0;
	c.portid = 0;
	c.net = xs_net(x);
	km_state_notify(x, &c);

	if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
		x->xflags &= ~XFRM_TIME_DEFER;
}

static void xfrm_replay_notify(struct xfrm_state *x, int event)
{
	switch (event) {
	case XFRM_AE_CR:
		if (x->replay_maxdiff &&
		    (x->replay.seq - x->preplay.seq < x->replay_maxdiff) &&
		    (x->replay.oseq - x->preplay.oseq < x->replay_maxdiff)) {
			if (x->xflags & XFRM_TIME_DEFER)
				event = XFRM_AE_CE;
			else
				return;
		} else if (!x->replay_maxdiff) {
			if (x->xflags & XFRM_TIME_DEFER)
				event = XFRM_AE_CE;
			else
				return;
		}
		break;
	case XFRM_AE_CE:
		if (memcmp(&x->replay, &x->preplay, sizeof(x->replay)) == 0) {
			x->xflags |= XFRM_TIME_DEFER;
			return;
		}
		break;
	}
	memcpy(&x->preplay, &x->replay, sizeof(x->replay));
	xfrm_replay_send(x, event);
}

static int xfrm_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
	int err = 0;
	struct net *net = xs_net(x);

	if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
		XFRM_SKB_CB(skb)->seq.output.low = ++x->replay.oseq;
		XFRM_SKB_CB(skb)->seq.output.hi = 0;
		if (unlikely(x->replay.oseq == 0)) {
			x->replay.oseq--;
			xfrm_audit_state_replay_overflow(x, skb);
			return -EOVERFLOW;
		}
		if (xfrm_aevent_is_on(net))
			x->repl->notify(x, XFRM_AE_CR);
	}
	return err;
}

static int xfrm_replay_check(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	u32 diff;
	u32 seq = ntohl(net_seq);
	// The legacy bitmap holds 32 bits, whatever window a key manager asked for.
	u32 window = min_t(u32, x->props.replay_window, XFRM_REPLAY_LEGACY_BITS);

	if (!window)
		return 0;
	if (unlikely(seq == 0))
		goto err;
	if (likely(seq > x->replay.seq))
		return 0;

	diff = x->replay.seq - seq;
	if (diff >= window) {
		x->stats.replay_window++;
		goto err;
	}
	if (x->replay.bitmap & (1U << diff)) {
		x->stats.replay++;
		goto err;
	}
	return 0;
err:
	xfrm_audit_state_replay(x, skb, net_seq);
	return -EINVAL;
}

static void xfrm_replay_advance(struct xfrm_state *x, __be32 net_seq)
{
	u32 diff;
	u32 seq = ntohl(net_seq);
	u32 window = min_t(u32, x->props.replay_window, XFRM_REPLAY_LEGACY_BITS);

	if (!window)
		return;

	if (seq > x->replay.seq) {
		diff = seq - x->replay.seq;
		if (diff < window)
			x->replay.bitmap = (x->replay.bitmap << diff) | 1;
		else
			x->replay.bitmap = 1;
		x->replay.seq = seq;
	} else {
		diff = x->replay.seq - seq;
		x->replay.bitmap |= (1U << diff);
	}

	if (xfrm_aevent_is_on(xs_net(x)))
		x->repl->notify(x, XFRM_AE_CR);
}

static int xfrm_replay_overflow_bmp(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;

	if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
		XFRM_SKB_CB(skb)->seq.output.low = ++replay_esn->oseq;
		XFRM_SKB_CB(skb)->seq.output.hi = 0;
		if (unlikely(replay_esn->oseq == 0)) {
			replay_esn->oseq--;
			xfrm_audit_state_replay_overflow(x, skb);
			return -EOVERFLOW;
		}
		if (xfrm_aevent_is_on(xs_net(x)))
			x->repl->notify(x, XFRM_AE_CR);
	}
	return 0;
}

// Bit of the number d places behind top.
static u32 xfrm_replay_bit(u32 pos, u32 diff, u32 window)
{
	if (pos >= diff)
		return (pos - diff) % window;
	return window - (diff - pos);
}

static bool xfrm_replay_test_bit(const struct xfrm_replay_state_esn *r, u32 bit)
{
	return r->bmp[bit >> 5] & (1U << (bit & 0x1f));
}

static void xfrm_replay_set_bit(struct xfrm_replay_state_esn *r, u32 bit)
{
	r->bmp[bit >> 5] |= (1U << (bit & 0x1f));
}

static void xfrm_replay_clear_bit(struct xfrm_replay_state_esn *r, u32 bit)
{
	r->bmp[bit >> 5] &= ~(1U << (bit & 0x1f));
}

// Positions pos + 1 .. pos + diff - 1 are numbers never received: clear them; a jump across
// the whole window clears everything.
static void xfrm_replay_clear_ahead(struct xfrm_replay_state_esn *r, u32 pos, u32 diff)
{
	u32 i;

	if (diff < r->replay_window) {
		for (i = 1; i < diff; i++)
			xfrm_replay_clear_bit(r, (pos + i) % r->replay_window);
	} else {
		for (i = 0; i <= (r->replay_window - 1) >> 5; i++)
			r->bmp[i] = 0;
	}
}

static int xfrm_replay_check_bmp(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;
	u32 window = replay_esn->replay_window;
	u32 seq = ntohl(net_seq);
	u32 pos, diff;

	if (!window)
		return 0;
	if (unlikely(seq == 0))
		goto err;
	if (likely(seq > replay_esn->seq))
		return 0;

	diff = replay_esn->seq - seq;
	if (diff >= window) {
		x->stats.replay_window++;
		goto err;
	}
	pos = (replay_esn->seq - 1) % window;
	if (xfrm_replay_test_bit(replay_esn, xfrm_replay_bit(pos, diff, window))) {
		x->stats.replay++;
		goto err;
	}
	return 0;
err:
	xfrm_audit_state_replay(x, skb, net_seq);
	return -EINVAL;
}

static void xfrm_replay_advance_bmp(struct xfrm_state *x, __be32 net_seq)
{
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;
	u32 window = replay_esn->replay_window;
	u32 seq = ntohl(net_seq);
	u32 bit, pos, diff;

	if (!window)
		return;

	pos = (replay_esn->seq - 1) % window;
	if (seq > replay_esn->seq) {
		diff = seq - replay_esn->seq;
		xfrm_replay_clear_ahead(replay_esn, pos, diff);
		bit = (pos + diff) % window;
		replay_esn->seq = seq;
	} else {
		bit = xfrm_replay_bit(pos, replay_esn->seq - seq, window);
	}
	xfrm_replay_set_bit(replay_esn, bit);

	if (xfrm_aevent_is_on(xs_net(x)))
		x->repl->notify(x, XFRM_AE_CR);
}

static void xfrm_replay_notify_bmp(struct xfrm_state *x, int event)
{
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;
	struct xfrm_replay_state_esn *preplay_esn = x->preplay_esn;

	switch (event) {
	case XFRM_AE_CR:
		if (x->replay_maxdiff &&
		    (replay_esn->seq - preplay_esn->seq < x->replay_maxdiff) &&
		    (replay_esn->oseq - preplay_esn->oseq < x->replay_maxdiff)) {
			if (x->xflags & XFRM_TIME_DEFER)
				event = XFRM_AE_CE;
			else
				return;
		} else if (!x->replay_maxdiff) {
			if (x->xflags & XFRM_TIME_DEFER)
				event = XFRM_AE_CE;
			else
				return;
		}
		break;
	case XFRM_AE_CE:
		if (memcmp(replay_esn, preplay_esn, xfrm_replay_state_esn_len(replay_esn)) == 0) {
			x->xflags |= XFRM_TIME_DEFER;
			return;
		}
		break;
	}
	memcpy(preplay_esn, replay_esn, xfrm_replay_state_esn_len(replay_esn));
	xfrm_replay_send(x, event);
}

static int xfrm_replay_overflow_esn(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;

	if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
		XFRM_SKB_CB(skb)->seq.output.low = ++replay_esn->oseq;
		XFRM_SKB_CB(skb)->seq.output.hi = replay_esn->oseq_hi;
		if (unlikely(replay_esn->oseq == 0)) {
			XFRM_SKB_CB(skb)->seq.output.hi = ++replay_esn->oseq_hi;
			if (replay_esn->oseq_hi == 0) {
				replay_esn->oseq--;
				replay_esn->oseq_hi--;
				xfrm_audit_state_replay_overflow(x, skb);
				return -EOVERFLOW;
			}
		}
		if (xfrm_aevent_is_on(xs_net(x)))
			x->repl->notify(x, XFRM_AE_CR);
	}
	return 0;
}

static int xfrm_replay_check_esn(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;
	u32 window = replay_esn->replay_window;
	u32 seq = ntohl(net_seq);
	u32 top = replay_esn->seq;
	u32 bottom = top - window + 1;
	u32 pos, diff;

	if (!window)
		return 0;
	if (unlikely(seq == 0 && replay_esn->seq_hi == 0 && (top < window - 1)))
		goto err;

	diff = top - seq;
	if (likely(top >= window - 1)) {
		// The window lies in one subspace.
		if (likely(seq > top) || seq < bottom)
			return 0;
	} else {
		// The window spans two subspaces.
		if (likely(seq > top && seq < bottom))
			return 0;
		if (seq >= bottom)
			diff = ~seq + top + 1;
	}

	if (diff >= window) {
		x->stats.replay_window++;
		goto err;
	}
	pos = (top - 1) % window;
	if (xfrm_replay_test_bit(replay_esn, xfrm_replay_bit(pos, diff, window))) {
		x->stats.replay++;
		goto err;
	}
	return 0;
err:
	xfrm_audit_state_replay(x, skb, net_seq);
	return -EINVAL;
}

static int xfrm_replay_recheck_esn(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	// The subspace the number was received in may have moved while the type worked.
	if (unlikely(XFRM_SKB_CB(skb)->seq.input.hi != htonl(xfrm_replay_seqhi(x, net_seq)))) {
		x->stats.replay_window++;
		return -EINVAL;
	}
	return xfrm_replay_check_esn(x, skb, net_seq);
}

static void xfrm_replay_advance_esn(struct xfrm_state *x, __be32 net_seq)
{
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;
	u32 window = replay_esn->replay_window;
	u32 seq = ntohl(net_seq);
	u32 bit, pos, diff, seq_hi;
	int wrap;

	if (!window)
		return;

	seq_hi = xfrm_replay_seqhi(x, net_seq);
	wrap = (int)(seq_hi - replay_esn->seq_hi);

	pos = (replay_esn->seq - 1) % window;
	if ((!wrap && seq > replay_esn->seq) || wrap > 0) {
		diff = seq - replay_esn->seq; // modulo 2^32 across a wrap
		xfrm_replay_clear_ahead(replay_esn, pos, diff);
		bit = (pos + diff) % window;
		replay_esn->seq = seq;
		if (unlikely(wrap > 0))
			replay_esn->seq_hi++;
	} else {
		bit = xfrm_replay_bit(pos, replay_esn->seq - seq, window);
	}
	xfrm_replay_set_bit(replay_esn, bit);

	if (xfrm_aevent_is_on(xs_net(x)))
		x->repl->notify(x, XFRM_AE_CR);
}

const struct xfrm_replay xfrm_replay_legacy = {
	.advance = xfrm_replay_advance,
	.check = xfrm_replay_check,
	.recheck = xfrm_replay_check,
	.notify = xfrm_replay_notify,
	.overflow = xfrm_replay_overflow,
};

const struct xfrm_replay xfrm_replay_bmp = {
	.advance = xfrm_replay_advance_bmp,
	.check = xfrm_replay_check_bmp,
	.recheck = xfrm_replay_check_bmp,
	.notify = xfrm_replay_notify_bmp,
	.overflow = xfrm_replay_overflow_bmp,
};

const struct xfrm_replay xfrm_replay_esn = {
	.advance = xfrm_replay_advance_esn,
	.check = xfrm_replay_check_esn,
	.recheck = xfrm_replay_recheck_esn,
	.notify = xfrm_replay_notify_bmp,
	.overflow = xfrm_replay_overflow_esn,
};

void xfrm_replay_timer_handler(unsigned long data)
{
	struct xfrm_state *x = (struct xfrm_state *)data;

	spin_lock(&x->lock);
	if (x->km.state == XFRM_STATE_VALID) {
		if (xfrm_aevent_is_on(xs_net(x)))
			x->repl->notify(x, XFRM_AE_CE);
		else
			x->xflags |= XFRM_TIME_DEFER;
	}
	spin_unlock(&x->lock);
}

int xfrm_init_replay(struct xfrm_state *x)
{
	struct xfrm_replay_state_esn *replay_esn = x->replay_esn;

	if (replay_esn) {
		if (replay_esn->replay_window > replay_esn->bmp_len * sizeof(__u32) * 8)
			return -EINVAL;
		// The report code compares and copies the reported record in full.
		if (!x->preplay_esn || x->preplay_esn->bmp_len != replay_esn->bmp_len)
			return -EINVAL;
		if (x->props.flags & XFRM_STATE_ESN) {
			if (replay_esn->replay_window == 0)
				return -EINVAL;
			x->repl = &xfrm_replay_esn;
		} else {
			x->repl = &xfrm_replay_bmp;
		}
	} else {
		x->repl = &xfrm_replay_legacy;
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_init_replay);
