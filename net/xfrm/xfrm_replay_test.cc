// Anti-replay windows and output numbering: vectors for the legacy, bitmap and ESN variants
// (in order, duplicate, too old, far ahead, across a 2^32 boundary), exhaustion, and the rules
// that decide when the key managers get a counter report.
#include "xfrm_fixture.h"
#include <norvo/errno.h>
#include <norvo/skbuff.h>

struct replay_fix {
	struct net *net;
	struct xfrm_state *x;
	struct sk_buff *skb;
};

static const struct xfrm_type replay_type = {
	.description = "ktest-seq",
	.flags = XFRM_TYPE_REPLAY_PROT,
};

// An SA with the given window; bmp_words = 0 makes it a legacy one.
static bool replay_setup(struct ktest *t, struct replay_fix *f, u32 window, unsigned bmp_words,
			 bool esn)
{
	f->net = xfx_net_create();
	KTEST_EXPECT(t, f->net);
	if (!f->net)
		return false;
	f->x = xfrm_state_alloc(f->net);
	f->skb = alloc_skb(64, GFP_KERNEL);
	if (!f->x || !f->skb)
		return false;
	f->x->props.family = AF_INET;
	f->x->type = NULL;
	if (bmp_words) {
		size_t len = sizeof(struct xfrm_replay_state_esn) + bmp_words * 4;

		f->x->replay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL);
		f->x->preplay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL);
		if (!f->x->replay_esn || !f->x->preplay_esn)
			return false;
		f->x->replay_esn->bmp_len = bmp_words;
		f->x->replay_esn->replay_window = window;
		f->x->preplay_esn->bmp_len = bmp_words;
		f->x->preplay_esn->replay_window = window;
		if (esn)
			f->x->props.flags |= XFRM_STATE_ESN;
	} else {
		f->x->props.replay_window = (u8)window;
	}
	KTEST_EXPECT_EQ(t, xfrm_init_replay(f->x), 0);
	f->x->type = &replay_type;
	f->x->km.state = XFRM_STATE_VALID;
	return f->x->repl != NULL;
}

static void replay_teardown(struct replay_fix *f)
{
	if (f->x) {
		f->x->type = NULL; // not a registered type: no module reference to drop
		f->x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(f->x);
	}
	kfree_skb(f->skb);
	if (f->net)
		xfx_net_destroy(f->net);
}

// Checks and, when accepted, advances, as the input engine does.
static int recv(struct replay_fix *f, u32 seq)
{
	int err = f->x->repl->check(f->x, f->skb, htonl(seq));

	if (!err)
		f->x->repl->advance(f->x, htonl(seq));
	return err;
}

struct rx_step {
	u32 seq;
	int err;
};

static void run_steps(struct ktest *t, struct replay_fix *f, const rx_step *steps, size_t n,
		      const char *variant)
{
	for (size_t i = 0; i < n; i++)
		KTEST_EXPECT_MSG(t, recv(f, steps[i].seq) == steps[i].err, "%s step %zu: seq %u",
				 variant, i, steps[i].seq);
}

static void legacy_window_vectors(struct ktest *t)
{
	struct replay_fix f = {};
	static const rx_step steps[] = {
		{ 1, 0 }, { 2, 0 }, { 2, -EINVAL }, // duplicate
		{ 100, 0 }, // far ahead
		{ 68, -EINVAL }, // distance 32: outside the window
		{ 69, 0 }, { 69, -EINVAL }, // distance 31: once
		{ 100, -EINVAL }, { 0, -EINVAL }, { 101, 0 },
	};

	if (replay_setup(t, &f, 32, 0, false)) {
		run_steps(t, &f, steps, ARRAY_SIZE(steps), "legacy");
		// 68 counts as outside the window; 0 is refused without a counter.
		KTEST_EXPECT_EQ(t, f.x->stats.replay_window, 1);
		KTEST_EXPECT_EQ(t, f.x->stats.replay, 3);
	}
	replay_teardown(&f);
}

// A key manager may ask for a wider legacy window than its 32-bit bitmap can hold: the window
// is 32, not a shift by more than the word.
static void legacy_window_is_clamped_to_its_bitmap(struct ktest *t)
{
	struct replay_fix f = {};
	static const rx_step steps[] = {
		{ 10, 0 }, { 200, 0 }, { 160, -EINVAL }, { 169, 0 }, { 169, -EINVAL }, { 250, 0 },
		{ 210, -EINVAL }, { 219, 0 },
	};

	if (replay_setup(t, &f, 200, 0, false))
		run_steps(t, &f, steps, ARRAY_SIZE(steps), "legacy-200");
	replay_teardown(&f);
}

static void bitmap_window_vectors(struct ktest *t)
{
	struct replay_fix f = {};
	static const rx_step steps[] = {
		{ 1, 0 }, { 2, 0 }, { 5, 0 }, // a jump of 3 leaves 3 and 4 open
		{ 3, 0 }, { 4, 0 }, { 4, -EINVAL }, { 5, -EINVAL },
		{ 205, 0 }, // a jump of 200 clears every word
		{ 5, -EINVAL }, // too old now
		{ 78, 0 }, // distance 127: the oldest the window holds
		{ 77, -EINVAL }, // distance 128
		{ 204, 0 }, { 204, -EINVAL }, { 78, -EINVAL },
	};

	if (replay_setup(t, &f, 128, 4, false)) {
		run_steps(t, &f, steps, ARRAY_SIZE(steps), "bitmap");
		// After the jump the old numbers' bits must not survive: 130 (distance 75) was
		// never received.
		KTEST_EXPECT_EQ(t, recv(&f, 130), 0);
	}
	replay_teardown(&f);
}

static void esn_window_across_subspaces(struct ktest *t)
{
	struct replay_fix f = {};

	if (replay_setup(t, &f, 64, 2, true)) {
		struct xfrm_replay_state_esn *r = f.x->replay_esn;

		r->seq = 5;
		r->seq_hi = 1;
		r->bmp[0] = 0x1f; // 1..5 of subspace 1 received
		// The window spans two subspaces: a high number belongs to the previous one.
		KTEST_EXPECT_EQ(t, xfrm_replay_seqhi(f.x, htonl(4294967290U)), 0);
		KTEST_EXPECT_EQ(t, xfrm_replay_seqhi(f.x, htonl(1000)), 1);
		KTEST_EXPECT_EQ(t, recv(&f, 4294967290U), 0);
		KTEST_EXPECT_EQ(t, recv(&f, 4294967290U), -EINVAL);
		KTEST_EXPECT_EQ(t, r->seq, 5);
		KTEST_EXPECT_EQ(t, r->seq_hi, 1);
		KTEST_EXPECT_EQ(t, recv(&f, 3), -EINVAL);
		KTEST_EXPECT_EQ(t, recv(&f, 1000), 0);
		KTEST_EXPECT_EQ(t, r->seq, 1000);

		// From the top of a subspace, a low number is the next subspace.
		r->seq = 4294967290U;
		r->seq_hi = 1;
		memset(r->bmp, 0, 2 * sizeof(u32));
		KTEST_EXPECT_EQ(t, recv(&f, 4294967295U), 0);
		KTEST_EXPECT_EQ(t, xfrm_replay_seqhi(f.x, htonl(2)), 2);
		KTEST_EXPECT_EQ(t, recv(&f, 2), 0);
		KTEST_EXPECT_EQ(t, r->seq, 2);
		KTEST_EXPECT_EQ(t, r->seq_hi, 2);
		KTEST_EXPECT_EQ(t, recv(&f, 2), -EINVAL);
		KTEST_EXPECT_EQ(t, recv(&f, 4294967295U), -EINVAL);

		// A number that changed subspace while the type worked is refused on recheck.
		XFRM_SKB_CB(f.skb)->seq.input.hi = htonl(1);
		KTEST_EXPECT_EQ(t, f.x->repl->recheck(f.x, f.skb, htonl(7)), -EINVAL);
	}
	replay_teardown(&f);
}

static void output_numbering_and_exhaustion(struct ktest *t)
{
	struct replay_fix f = {};

	if (replay_setup(t, &f, 32, 0, false)) {
		KTEST_EXPECT_EQ(t, f.x->repl->overflow(f.x, f.skb), 0);
		KTEST_EXPECT_EQ(t, XFRM_SKB_CB(f.skb)->seq.output.low, 1);
		f.x->replay.oseq = 4294967295U;
		KTEST_EXPECT_EQ(t, f.x->repl->overflow(f.x, f.skb), -EOVERFLOW);
		KTEST_EXPECT_EQ(t, f.x->repl->overflow(f.x, f.skb), -EOVERFLOW);
		KTEST_EXPECT_EQ(t, f.x->replay.oseq, 4294967295U);
	}
	replay_teardown(&f);

	f = {};
	if (replay_setup(t, &f, 64, 2, true)) {
		struct xfrm_replay_state_esn *r = f.x->replay_esn;

		r->oseq = 4294967295U;
		KTEST_EXPECT_EQ(t, f.x->repl->overflow(f.x, f.skb), 0);
		KTEST_EXPECT_EQ(t, XFRM_SKB_CB(f.skb)->seq.output.low, 0);
		KTEST_EXPECT_EQ(t, XFRM_SKB_CB(f.skb)->seq.output.hi, 1);
		KTEST_EXPECT_EQ(t, r->oseq_hi, 1);
		r->oseq = 4294967295U;
		r->oseq_hi = 4294967295U;
		KTEST_EXPECT_EQ(t, f.x->repl->overflow(f.x, f.skb), -EOVERFLOW);
		KTEST_EXPECT_EQ(t, r->oseq, 4294967295U);
		KTEST_EXPECT_EQ(t, r->oseq_hi, 4294967295U);
	}
	replay_teardown(&f);
}

static void init_refuses_bad_windows(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 window;
		unsigned words;
		bool esn;
		int err;
	} cases[] = {
		{ "window wider than the bitmap", 65, 2, false, -EINVAL },
		{ "ESN without a window", 0, 2, true, -EINVAL },
		{ "bitmap that fits", 64, 2, false, 0 },
	};
	for (const auto &c : cases) {
		struct net *net = xfx_net_create();
		struct xfrm_state *x = net ? xfrm_state_alloc(net) : NULL;
		size_t len = sizeof(struct xfrm_replay_state_esn) + c.words * 4;

		KTEST_ASSERT(t, x);
		x->replay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL);
		x->preplay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL);
		x->replay_esn->bmp_len = c.words;
		x->replay_esn->replay_window = c.window;
		x->preplay_esn->bmp_len = c.words;
		if (c.esn)
			x->props.flags |= XFRM_STATE_ESN;
		KTEST_EXPECT_MSG(t, xfrm_init_replay(x) == c.err, "%s", c.what);
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
		xfx_net_destroy(net);
	}
}

static void reports_by_count_and_by_timer(struct ktest *t)
{
	struct replay_fix f = {};
	struct xfx_km *km;

	if (!replay_setup(t, &f, 32, 0, false)) {
		replay_teardown(&f);
		return;
	}
	km = xfx_km_start(f.net);
	f.x->replay_maxdiff = 10;
	for (u32 seq = 1; seq <= 9; seq++) {
		recv(&f, seq);
		f.x->repl->notify(f.x, XFRM_AE_CR);
	}
	KTEST_EXPECT_EQ(t, km->aevents, 0);
	recv(&f, 10);
	f.x->repl->notify(f.x, XFRM_AE_CR);
	KTEST_EXPECT_EQ(t, km->aevents, 1);
	KTEST_EXPECT_EQ(t, km->last_aevent, XFRM_AE_CR);

	// A timer expiry without change only marks a report as due; the next change reports at
	// once, as a timer report.
	f.x->repl->notify(f.x, XFRM_AE_CE);
	KTEST_EXPECT_EQ(t, km->aevents, 1);
	KTEST_EXPECT(t, f.x->xflags & XFRM_TIME_DEFER);
	recv(&f, 11);
	f.x->repl->notify(f.x, XFRM_AE_CR);
	KTEST_EXPECT_EQ(t, km->aevents, 2);
	KTEST_EXPECT_EQ(t, km->last_aevent, XFRM_AE_CE);
	xfx_km_stop(km);
	replay_teardown(&f);
}

KTEST_SUITE(xfrm_replay,
	    KTEST_CASE(legacy_window_vectors),
	    KTEST_CASE(legacy_window_is_clamped_to_its_bitmap),
	    KTEST_CASE(bitmap_window_vectors),
	    KTEST_CASE(esn_window_across_subspaces),
	    KTEST_CASE(output_numbering_and_exhaustion),
	    KTEST_CASE(init_refuses_bad_windows),
	    KTEST_CASE(reports_by_count_and_by_timer));
