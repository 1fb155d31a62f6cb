// Statistics dumps: the nest and its typed records, the legacy whole record and application copy,
// per-CPU totals, the 64-bit rate's presence, and that a failed write ends the dump exactly once.
#include <norvo/ktest.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/preempt.h>

namespace {

// The three types must differ: the nest and the legacy records are siblings at the top level of
// the skb, where find_attr tells them apart by type alone.
constexpr int NEST = 7;		// a caller's statistics attribute type
constexpr int LEGACY = 3;	// its legacy whole-record type
constexpr int XSTATS = 4;	// its legacy application-data type

// An skb with exactly `room` bytes left at the tail (everything before is filler).
struct sk_buff *skb_with_room(unsigned int room)
{
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);

	// The allocator may round the buffer up, so the amount to take is worked out from the actual
	// tailroom, not from 512. A null skb is passed on for the caller to assert.
	if (skb && skb_tailroom(skb) >= (int)room)
		memset(skb_put(skb, skb_tailroom(skb) - room), 0xee, skb_tailroom(skb) - room);
	return skb;
}

// The attribute of `type` among the `len` bytes at `head`, or null.
const struct nlattr *find_attr(const void *head, int len, int type, int nth = 0)
{
	const struct nlattr *a;
	int rem;

	nla_for_each_attr(a, (const struct nlattr *)head, len, rem) {
		// `nth` is decremented only on a type match, because && stops before it otherwise. With
		// nth = 1 the first match is passed over and the second returned. The same walk serves
		// both levels: skb->data with skb->len, or a nest's payload with its length.
		if (a->nla_type == type && nth-- == 0)
			return a;
	}
	return nullptr;
}

// Three u32 fields leave no padding, so the whole struct can be compared byte by byte after its
// trip through the message.
struct app_data {
	u32 a, b, c;
};

// With a nest type and both legacy types set, each copy call writes its record into the nest at
// once and also saves what the finish will append. The test reads both forms back and compares
// them with the same inputs.
void gen_stats_nested_dump_with_legacy(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	struct gnet_dump d;
	// The byte count needs more than 32 bits, so a cut in either the nested or the legacy record
	// would show.
	struct gnet_stats_basic_packed b = { 0x123456789aull, 77 };
	struct gnet_stats_rate_est64 r = { 5000, 60 };
	// The queue length of 999 must appear nowhere in the output: the length is taken from the
	// separate argument, 11 below.
	struct gnet_stats_queue q = { 999, 1500, 3, 4, 5 };
	struct app_data app = { 1, 2, 3 };
	// Taking the lock with bottom halves off raises the preemption count and releasing it lowers
	// it. Comparing the count at the end catches an unbalanced release that the lock state alone
	// would not show.
	int base_pc = preempt_count();

	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, gnet_stats_start_copy_compat(skb, NEST, LEGACY, XSTATS, &lock, &d), 0);
	KTEST_EXPECT(t, spin_is_locked(&lock));
	KTEST_EXPECT_EQ(t, gnet_stats_copy_basic(&d, nullptr, &b), 0);
	// A null counter record skips the gen_estimator_active() check, so the rate is written with no
	// estimator registered and without the RTNL lock.
	KTEST_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, nullptr, &r), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_copy_queue(&d, nullptr, &q, 11), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_copy_app(&d, &app, sizeof(app)), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
	KTEST_EXPECT(t, !spin_is_locked(&lock));
	KTEST_EXPECT_EQ(t, preempt_count(), base_pc);

	// The finish sets the nest's length to cover its contents. Until then the header counts only
	// itself, and a top-level walk would step into the inner records instead of over them to the
	// legacy ones.
	const struct nlattr *nest = find_attr(skb->data, skb->len, NEST);

	// The expected length below is 4 for the header plus 16, 12, 24 and 16 for the padded records,
	// 72 bytes in all.
	KTEST_ASSERT(t, nest);
	// The nest covers its four records and nothing after them.
	KTEST_EXPECT_EQ(t, nest->nla_len,
			NLA_HDRLEN + nla_total_size(12) + nla_total_size(8) + nla_total_size(20) +
				nla_total_size(sizeof(app)));

	const struct nlattr *a = find_attr(nla_data(nest), nla_len(nest), TCA_STATS_BASIC);

	KTEST_ASSERT(t, a && nla_len(a) == 12);
	KTEST_EXPECT_MEMEQ(t, nla_data(a), &b, 12);
	a = find_attr(nla_data(nest), nla_len(nest), TCA_STATS_RATE_EST);
	KTEST_ASSERT(t, a && nla_len(a) == 8);
	const struct gnet_stats_rate_est *est = (const struct gnet_stats_rate_est *)nla_data(a);
	KTEST_EXPECT_EQ(t, est->bps, 5000u);
	KTEST_EXPECT_EQ(t, est->pps, 60u);
	KTEST_EXPECT(t, !find_attr(nla_data(nest), nla_len(nest), TCA_STATS_RATE_EST64));
	a = find_attr(nla_data(nest), nla_len(nest), TCA_STATS_QUEUE);
	KTEST_ASSERT(t, a && nla_len(a) == 20);
	struct gnet_stats_queue want_q = { 11, 1500, 3, 4, 5 };	// qlen from the argument
	KTEST_EXPECT_MEMEQ(t, nla_data(a), &want_q, sizeof(want_q));
	a = find_attr(nla_data(nest), nla_len(nest), TCA_STATS_APP);
	KTEST_ASSERT(t, a && nla_len(a) == (int)sizeof(app));
	KTEST_EXPECT_MEMEQ(t, nla_data(a), &app, sizeof(app));

	// The legacy records follow the nest.
	const struct nlattr *legacy = find_attr(skb->data, skb->len, LEGACY);

	KTEST_ASSERT(t, legacy && nla_len(legacy) == (int)sizeof(struct tc_stats));
	KTEST_EXPECT_GT(t, (const u8 *)legacy, (const u8 *)nest);
	// Attribute payloads are aligned to 4 bytes only, while this record holds a 64-bit byte count,
	// so it is copied out before its fields are read.
	struct tc_stats ts;
	memcpy(&ts, nla_data(legacy), sizeof(ts));
	KTEST_EXPECT_EQ(t, ts.bytes, b.bytes);
	KTEST_EXPECT_EQ(t, ts.packets, 77u);
	KTEST_EXPECT_EQ(t, ts.drops, 3u);
	KTEST_EXPECT_EQ(t, ts.overlimits, 5u);
	KTEST_EXPECT_EQ(t, ts.bps, 5000u);
	KTEST_EXPECT_EQ(t, ts.pps, 60u);
	KTEST_EXPECT_EQ(t, ts.qlen, 11u);
	KTEST_EXPECT_EQ(t, ts.backlog, 1500u);
	// The application data is written twice: directly into the nest, and here from the private
	// copy that gnet_stats_copy_app() took.
	a = find_attr(skb->data, skb->len, XSTATS);
	KTEST_ASSERT(t, a && nla_len(a) == (int)sizeof(app));
	KTEST_EXPECT_MEMEQ(t, nla_data(a), &app, sizeof(app));
	KTEST_EXPECT(t, !d.xstats);
	kfree_skb(skb);
}

// Without a nest type only the legacy records are written, and only at the finish.
void gen_stats_legacy_only(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	struct gnet_dump d;
	struct gnet_stats_basic_packed b = { 4096, 8 };
	// Distinct values make swapped fields visible. The requeue count, 30, is not checked below
	// because gnet_stats_copy_queue() does not carry it into the legacy record.
	struct gnet_stats_queue q = { 0, 10, 20, 30, 40 };
	u32 app = 0xabcdef01;

	KTEST_ASSERT(t, skb);
	// Type 0 leaves d.tail null, so the copy calls skip the nest and only fill d.tc_stats and
	// d.xstats.
	KTEST_EXPECT_EQ(t, gnet_stats_start_copy_compat(skb, 0, LEGACY, XSTATS, &lock, &d), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_copy_basic(&d, nullptr, &b), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_copy_queue(&d, nullptr, &q, 2), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_copy_app(&d, &app, sizeof(app)), 0);
	KTEST_EXPECT_EQ(t, skb->len, 0u);
	KTEST_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
	KTEST_EXPECT_EQ(t, skb->len, (unsigned int)(nla_total_size(sizeof(struct tc_stats)) +
						    nla_total_size(sizeof(app))));
	// The finish writes the whole record before the application data, so the first attribute in
	// the skb must be the legacy one.
	const struct nlattr *a = (const struct nlattr *)skb->data;
	KTEST_EXPECT_EQ(t, a->nla_type, LEGACY);
	struct tc_stats ts;
	memcpy(&ts, nla_data(a), sizeof(ts));
	KTEST_EXPECT_EQ(t, ts.bytes, 4096ull);
	KTEST_EXPECT_EQ(t, ts.packets, 8u);
	KTEST_EXPECT_EQ(t, ts.qlen, 2u);
	KTEST_EXPECT_EQ(t, ts.backlog, 10u);
	KTEST_EXPECT_EQ(t, ts.drops, 20u);
	KTEST_EXPECT_EQ(t, ts.overlimits, 40u);
	a = find_attr(skb->data, skb->len, XSTATS);
	KTEST_ASSERT(t, a && nla_len(a) == 4);
	KTEST_EXPECT_EQ(t, *(const u32 *)nla_data(a), app);
	KTEST_EXPECT(t, !spin_is_locked(&lock));
	kfree_skb(skb);
}

// The 64-bit rate record follows the 32-bit one exactly when the byte rate had to be cut.
void gen_stats_rate_64_only_when_cut(struct ktest *t)
{
	// The byte rate is clamped but the packet rate is truncated: 0x100000002 packets become 2. The
	// second and third rows sit on either side of the limit: 0xFFFFFFFF survives the clamp
	// unchanged, while one more differs from its clamped value and brings the 64-bit record.
	static const struct {
		u64 bps, pps;
		u32 want_bps, want_pps;
		bool has64;
	} cases[] = {
		{ 1000, 5, 1000, 5, false },
		{ 0xFFFFFFFFull, 7, 0xFFFFFFFFu, 7, false },
		{ 0x100000000ull, 9, 0xFFFFFFFFu, 9, true },
		{ 5000000000ull, 0x100000002ull, 0xFFFFFFFFu, 2, true },
		{ 0, 0x100000003ull, 0, 3, false },	// only the byte rate decides
	};

	for (const auto &c : cases) {
		DEFINE_SPINLOCK(lock);
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		struct gnet_dump d;
		struct gnet_stats_rate_est64 r = { c.bps, c.pps };

		KTEST_ASSERT(t, skb);
		gnet_stats_start_copy_compat(skb, NEST, LEGACY, 0, &lock, &d);
		KTEST_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, nullptr, &r), 0);
		KTEST_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
		const struct nlattr *nest = find_attr(skb->data, skb->len, NEST);
		KTEST_ASSERT(t, nest);
		const struct nlattr *a = find_attr(nla_data(nest), nla_len(nest), TCA_STATS_RATE_EST);
		const struct nlattr *a64 =
			find_attr(nla_data(nest), nla_len(nest), TCA_STATS_RATE_EST64);
		KTEST_ASSERT(t, a);
		const struct gnet_stats_rate_est *e = (const struct gnet_stats_rate_est *)nla_data(a);
		KTEST_EXPECT_MSG(t, e->bps == c.want_bps && e->pps == c.want_pps,
				 "bps %llu: got %u/%u", c.bps, e->bps, e->pps);
		KTEST_EXPECT_MSG(t, (a64 != nullptr) == c.has64, "bps %llu: 64-bit record %d", c.bps,
				 a64 != nullptr);
		// The 64-bit record is a plain copy of the input, so it also keeps the packet rate's upper
		// bits.
		if (a64)
			KTEST_EXPECT_MEMEQ(t, nla_data(a64), &r, sizeof(r));
		const struct nlattr *legacy = find_attr(skb->data, skb->len, LEGACY);
		KTEST_ASSERT(t, legacy);
		struct tc_stats ts;
		memcpy(&ts, nla_data(legacy), sizeof(ts));
		// The legacy record has no 64-bit companion: its readers get the cut rates.
		KTEST_EXPECT_EQ(t, ts.bps, c.want_bps);
		KTEST_EXPECT_EQ(t, ts.pps, c.want_pps);
		kfree_skb(skb);
	}
}

// Per-CPU counters are summed over every possible CPU; the plain record is then ignored.
void gen_stats_per_cpu_totals(struct ktest *t)
{
	auto *cpu_b = alloc_percpu(struct gnet_stats_basic_cpu);
	auto *cpu_q = alloc_percpu(struct gnet_stats_queue);
	KTEST_ASSERT(t, cpu_b && cpu_q);

	u64 want_bytes = 0;
	u32 want_packets = 0, want_backlog = 0, want_drops = 0, want_req = 0, want_over = 0;
	int cpu;

	// This must cover the same CPUs as the summing code, which counts every possible one, online
	// or not.
	for_each_possible_cpu(cpu) {
		struct gnet_stats_basic_cpu *bc = per_cpu_ptr(cpu_b, cpu);
		struct gnet_stats_queue *qc = per_cpu_ptr(cpu_q, cpu);

		// Bytes above 32 bits on each CPU, so that a sum in 32 bits would show.
		bc->bstats.bytes = 0x100000000ull * (cpu + 1) + 17;
		bc->bstats.packets = 1000 + cpu;
		*qc = { 50, (u32)(100 * (cpu + 1)), (u32)cpu + 1, 2, 3 };
		// With two CPUs the totals would be 0x300000022 bytes, 2001 packets, a backlog of 300 and
		// 3 drops.
		want_bytes += bc->bstats.bytes;
		want_packets += bc->bstats.packets;
		want_backlog += qc->backlog;
		want_drops += qc->drops;
		want_req += 2;
		want_over += 3;
	}

	DEFINE_SPINLOCK(lock);
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	struct gnet_dump d;
	struct gnet_stats_basic_packed ignored_b = { 1, 1 };
	struct gnet_stats_queue ignored_q = { 1, 1, 1, 1, 1 };

	KTEST_ASSERT(t, skb);
	gnet_stats_start_copy(skb, NEST, &lock, &d);
	KTEST_EXPECT_EQ(t, gnet_stats_copy_basic(&d, cpu_b, &ignored_b), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_copy_queue(&d, cpu_q, &ignored_q, 42), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);

	const struct nlattr *nest = find_attr(skb->data, skb->len, NEST);
	KTEST_ASSERT(t, nest);
	const struct nlattr *a = find_attr(nla_data(nest), nla_len(nest), TCA_STATS_BASIC);
	KTEST_ASSERT(t, a);
	struct gnet_stats_basic_packed got_b;
	memcpy(&got_b, nla_data(a), sizeof(got_b));
	KTEST_EXPECT_EQ(t, got_b.bytes, want_bytes);
	KTEST_EXPECT_EQ(t, got_b.packets, want_packets);
	a = find_attr(nla_data(nest), nla_len(nest), TCA_STATS_QUEUE);
	KTEST_ASSERT(t, a);
	struct gnet_stats_queue got_q;
	memcpy(&got_q, nla_data(a), sizeof(got_q));
	// Neither the 50 stored on each CPU nor the 1 in the plain record counts: the length is the
	// caller's argument even when the other fields are summed.
	KTEST_EXPECT_EQ(t, got_q.qlen, 42u);
	KTEST_EXPECT_EQ(t, got_q.backlog, want_backlog);
	KTEST_EXPECT_EQ(t, got_q.drops, want_drops);
	KTEST_EXPECT_EQ(t, got_q.requeues, want_req);
	KTEST_EXPECT_EQ(t, got_q.overlimits, want_over);
	kfree_skb(skb);
	free_percpu(cpu_b);
	free_percpu(cpu_q);
}

// Whichever write runs out of room, that call answers -1, the lock is released once (the
// preemption count is back where it started) and the private application copy is gone.
void gen_stats_failed_write_finishes_once(struct ktest *t)
{
	const int nest = NLA_HDRLEN, basic = nla_total_size(12), rate = nla_total_size(8);
	const int queue = nla_total_size(20), app = nla_total_size(4);
	const int legacy = nla_total_size(sizeof(struct tc_stats));
	const int all_nested = nest + basic + rate + queue + app;
	static const char *const step_names[] = { "start", "basic", "rate", "queue", "app",
						  "legacy", "xstats" };
	// Each room is one byte short of what the named step needs. For "basic" it is 4 + 16 - 1 = 19:
	// the nest header fits and leaves 15 bytes for a 16-byte record.
	const struct {
		unsigned int room;
		int failing;	// index into step_names
	} cases[] = {
		{ 0, 0 },
		{ (unsigned int)(nest + basic - 1), 1 },
		{ (unsigned int)(nest + basic + rate - 1), 2 },
		{ (unsigned int)(nest + basic + rate + queue - 1), 3 },
		{ (unsigned int)(all_nested - 1), 4 },
		{ (unsigned int)(all_nested + legacy - 1), 5 },
		{ (unsigned int)(all_nested + legacy + app - 1), 6 },
	};

	for (const auto &c : cases) {
		DEFINE_SPINLOCK(lock);
		struct sk_buff *skb = skb_with_room(c.room);
		struct gnet_dump d;
		struct gnet_stats_basic_packed b = { 1, 1 };
		// The byte rate fits in 32 bits, so the rate step writes one record. A larger one would
		// add the 64-bit record and upset the room sums above.
		struct gnet_stats_rate_est64 r = { 2, 2 };
		struct gnet_stats_queue q = {};
		u32 appdata = 5;
		int base_pc = preempt_count();
		int res[7] = {};
		int step = 0;

		KTEST_ASSERT(t, skb);
		res[0] = gnet_stats_start_copy_compat(skb, NEST, LEGACY, XSTATS, &lock, &d);
		// `step` advances only after a success, so it ends at the index of the last call made. The
		// chain stops at the first failure without calling the finish, since the failing call has
		// already released the lock and the copy.
		if (res[0] == 0 && (res[++step] = gnet_stats_copy_basic(&d, nullptr, &b)) == 0 &&
		    (res[++step] = gnet_stats_copy_rate_est(&d, nullptr, &r)) == 0 &&
		    (res[++step] = gnet_stats_copy_queue(&d, nullptr, &q, 0)) == 0 &&
		    (res[++step] = gnet_stats_copy_app(&d, &appdata, 4)) == 0)
			res[++step] = gnet_stats_finish_copy(&d);
		// The finish writes two records: room left smaller than the second shows the first
		// went in.
		if (step == 5 && res[5] < 0 && skb_tailroom(skb) < app) {
			// Both legacy writes happen inside the finish and share one result. In the last case 7
			// bytes remain, less than the 8 the application record needs, so the failure is booked
			// under "xstats".
			res[6] = res[5];
			step = 6;
		}
		KTEST_EXPECT_MSG(t, step == c.failing && res[step] == -1,
				 "room %u: stopped at %s with %d, wanted %s", c.room, step_names[step],
				 res[step], step_names[c.failing]);
		KTEST_EXPECT_MSG(t, !spin_is_locked(&lock), "room %u: lock still held", c.room);
		// A missing release would leave the count above its start, a second one would take it
		// below.
		KTEST_EXPECT_MSG(t, preempt_count() == base_pc, "room %u: preempt count %d, was %d",
				 c.room, preempt_count(), base_pc);
		// The private copy is made before the nested application record is written, so only the
		// last three cases have one to free.
		KTEST_EXPECT(t, !d.xstats && d.xstats_len == 0);
		kfree_skb(skb);
	}
}

}  // namespace

// Each case builds its own lock, skb and dump state, so their order does not matter.
KTEST_SUITE(gen_stats,
	    KTEST_CASE(gen_stats_nested_dump_with_legacy),
	    KTEST_CASE(gen_stats_legacy_only),
	    KTEST_CASE(gen_stats_rate_64_only_when_cut),
	    KTEST_CASE(gen_stats_per_cpu_totals),
	    KTEST_CASE(gen_stats_failed_write_finishes_once));
