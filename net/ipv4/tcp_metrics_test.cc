// The TCP metrics cache: what a closing connection stores and a new one reads back, the chain
// limit, the timestamp stamps for PAWS and TIME-WAIT recycling, the client Fast Open state, and
// the "tcp_metrics" generic netlink family (attribute layout, errors, deletion, resumed dumps).
//
// Fixture: a TCP sock made of zeroed memory with chosen addresses and a route of its own whose
// metrics the case sets; every entry the suite makes has a remote address in 198.51.100.0/24,
// and each case purges those when it ends.
#include "tcp_metrics.h"
#include "tcp_internal.h"
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/net_namespace.h>
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uio.h>
#include <norvo/file.h>
#include <norvo/timekeeping.h>
#include <norvo/init.h>
#include <norvo/kstrtox.h>
#include "../core/net_testkit.h"

// The cast to u32 comes before the shift: a u8 would be promoted to a signed int, and 198 << 24
// does not fit one. The octets 198, 51, 100, 3 give 0xc6336403, which htonl then puts in network
// order as the sock fields and the cache entries hold it.
static constexpr __be32 tmx_ip(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

// Remote and local addresses come from two separate ranges. tmx_ours() recognises an entry by its
// remote range alone, so a case may use any local address, but a remote outside tmx_peer() would
// escape tmx_purge().
static constexpr __be32 tmx_peer(u8 n) { return tmx_ip(198, 51, 100, n); }
static constexpr __be32 tmx_local(u8 n) { return tmx_ip(203, 0, 113, n); }

// The sock points to dst and the route reads its values from metrics, both inside this struct, so
// an open fixture must stay where it is: a copy would still refer to the first one's route. Only
// sk is allocated. The slot for RTAX_x is metrics[RTAX_x - 1], because the RTAX numbers start at
// 1.
struct tmx {
	struct dst_entry dst;
	u32 metrics[RTAX_MAX];
	struct sock *sk;
	struct tcp_sock *tp;
};

// A sock in the initial namespace from local to peer, with the defaults a new connection has.
static bool tmx_open(struct ktest *t, struct tmx *f, __be32 local, __be32 peer)
{
	// The fixture lives on a case's stack and is often reopened, so the route is wiped each time.
	// Values a case wants the route to have must therefore be written after tmx_open(), and before
	// the lookup that creates or refreshes the entry.
	memset(&f->dst, 0, sizeof(f->dst));
	memset(f->metrics, 0, sizeof(f->metrics));
	f->dst.dev = init_net.loopback_dev;
	// The route uses f->metrics itself, so a later write to f.metrics[] is what the cache reads
	// when it next takes values from the route.
	dst_init_metrics(&f->dst, f->metrics, false);
	// Everything not set below is zero: no RTT sample, no back-off, no retransmits, no stored
	// timestamp. If the allocation fails, the failure is recorded here, sk stays null and the
	// caller has nothing to close.
	f->sk = (struct sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
	KTEST_EXPECT(t, f->sk != nullptr);
	if (!f->sk)
		return false;
	f->tp = tcp_sk(f->sk);
	f->sk->sk_family = AF_INET;
	f->sk->sk_net = &init_net;
	inet_sk(f->sk)->inet_saddr = local;
	f->sk->sk_rcv_saddr = local;
	f->sk->sk_daddr = peer;
	// No reference is taken on the route. That matches tmx_close(), which frees the bare memory
	// and does not go through a socket release that would drop one.
	f->sk->sk_dst_cache = &f->dst;
	f->tp->snd_cwnd_clamp = ~0U;
	f->tp->snd_cwnd = 10;
	f->tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	f->tp->reordering = (u32)sysctl_tcp_reordering;
	f->tp->do_early_retrans = 1;
	f->tp->rx_opt.sack_ok = 1 | 2; // SACK with FACK
	inet_csk(f->sk)->icsk_ca_state = TCP_CA_Open;
	// In ticks. The cases count 250 ticks to the second, so this is 800 ms, a value that the
	// cached RTTs in the cases below can be told apart from.
	inet_csk(f->sk)->icsk_rto = 200;
	return true;
}

// Frees only the sock. Entries it made stay in the table and can be found by a new fixture with
// the same pair of addresses, which is what the cases about reconnecting build on.
static void tmx_close(struct tmx *f)
{
	kfree(f->sk);
	f->sk = nullptr;
}

static bool tmx_ours(const struct tcp_metrics_block *tm)
{
	return tm->tcpm_daddr.family == AF_INET &&
	       (ntohl(tm->tcpm_daddr.addr.a4) & 0xffffff00) == (ntohl(tmx_peer(0)));
}

// Removes the suite's entries, or every entry of a namespace the suite made up.
static void tmx_purge(const struct net *only = nullptr)
{
	// The lock is taken anew for each chain, so bottom halves are off for one chain's walk at a
	// time and not for the whole table of thousands of chains.
	for (unsigned int row = 0; row < 1U << tcp_metrics_hash_log; row++) {
		struct tcp_metrics_block **pp = &tcp_metrics_hash[row].chain;
		struct tcp_metrics_block *tm;

		spin_lock_bh(&tcp_metrics_lock);
		// pp is the link that leads to tm, not the entry itself, as tcpm_unlink() has to rewrite
		// that link. After a removal pp stays put, since *pp is by then the successor: with A, B,
		// C and B removed, A's link already names C, and advancing would skip C.
		while ((tm = *pp) != nullptr) {
			if (only ? tm->tcpm_net == only : tmx_ours(tm)) {
				tcpm_unlink(pp, tm);
			} else {
				pp = &tm->tcpm_next;
			}
		}
		spin_unlock_bh(&tcp_metrics_lock);
	}
}

// Looks up the fixture's pair, or makes its entry from the route's values when create is set. A
// plain lookup is not passive: an entry older than TCP_METRICS_TIMEOUT is rewritten from the route
// on the way. The pointer is used after the RCU section ends, so a case may follow it only until
// it removes the entry itself.
static struct tcp_metrics_block *tmx_entry(struct tmx *f, bool create = false)
{
	struct tcp_metrics_block *tm;

	rcu_read_lock();
	tm = tcp_get_metrics(f->sk, &f->dst, create);
	rcu_read_unlock();
	return tm;
}

// Counts the whole chain, whoever made the entries and whatever their addresses. An IPv4 address
// needs no folding, so it is passed as the hash as it stands, and the result is right only for
// entries filed under init_net.
static unsigned int tmx_chain_len(__be32 peer)
{
	unsigned int n = 0;

	for (struct tcp_metrics_block *tm =
		     tcp_metrics_hash[tcp_metrics_bucket((unsigned int)peer, &init_net)].chain;
	     tm; tm = tm->tcpm_next)
		n++;
	return n;
}

// ---- the table ----------------------------------------------------------------------------

// The bucket count the boot parameter asks for, 0 when it is absent or automatic.
static unsigned long tmx_param_buckets(void)
{
	const char *p = strstr(saved_command_line, "tcpmhash_entries=");
	char word[24];
	size_t n = 0;
	unsigned int v;

	if (!p)
		return 0;
	// sizeof counts the terminating zero, hence the - 1 to land on the first character of the
	// value.
	p += sizeof("tcpmhash_entries=") - 1;
	// Copies up to the next space or the end of the command line, and at most 23 characters so
	// that the terminator fits.
	while (p[n] && p[n] != ' ' && n < sizeof(word) - 1) {
		word[n] = p[n];
		n++;
	}
	word[n] = 0;
	// Base 0 lets the prefix choose the radix, so 0x400 and 1024 mean the same. Text that is no
	// number, and an explicit 0, both count as automatic sizing.
	if (kstrtouint(word, 0, &v) || !v)
		return 0;
	unsigned long b = 1;
	// Rounds up to a power of two: 1000 passes 1, 2, 4 and so on up to 1024, 1024 stays 1024, and
	// 1 gives 1, the one-bucket table.
	while (b < v)
		b <<= 1;
	return b;
}

// Automatic sizing follows the memory; "tcpmhash_entries=1000" on the command line gives 1024.
static void table_size_follows_memory(struct ktest *t)
{
	unsigned long want = tmx_param_buckets();

	// The limit is counted in pages: with 4 KiB pages, 128 * 1024 of them are 512 MiB. At or above
	// it 16384 chains are expected (a log of 14), below it 8192 (a log of 13).
	if (!want)
		want = totalram_pages >= 128 * 1024 ? 16384 : 8192;
	KTEST_ASSERT(t, tcp_metrics_hash != nullptr);
	KTEST_EXPECT_EQ(t, 1UL << tcp_metrics_hash_log, want);

	// Every bucket number falls inside the table, and the namespace takes part in it.
	bool differs = false;
	// Only the address of this buffer matters. It is far smaller than a real namespace, so the
	// bucket function must mix in the pointer's value and not read through it.
	static char other_net[64] __aligned(64);
	// The multiplier is odd, so 4096 different h give 4096 different hashes, and they spread over
	// the whole 32-bit range instead of sharing their high bits.
	for (u32 h = 0; h < 4096; h++) {
		unsigned int b = tcp_metrics_bucket(h * 2654435761U, &init_net);

		KTEST_EXPECT_LT(t, b, 1U << tcp_metrics_hash_log);
		if (b != tcp_metrics_bucket(h * 2654435761U, (struct net *)other_net))
			differs = true;
	}
	// With a single bucket both namespaces land in bucket 0 for every hash, so a difference can be
	// asked for only in a larger table.
	if (tcp_metrics_hash_log)
		KTEST_EXPECT(t, differs);

	// A one-bucket table ("tcpmhash_entries=1") puts everything in bucket 0: the formula's
	// shift would be by the whole width there.
	unsigned int saved = tcp_metrics_hash_log;
	bool all_zero = true;
	// Only the log changes; the array keeps its size. Until the old value is back, every lookup
	// would go to bucket 0, so nothing in this stretch makes or seeks an entry, and the verdict is
	// collected in all_zero and reported after the restore.
	WRITE_ONCE(tcp_metrics_hash_log, 0U);
	for (u32 h = 1; h < 64; h++)
		if (tcp_metrics_bucket(h * 2654435761U, &init_net) != 0)
			all_zero = false;
	WRITE_ONCE(tcp_metrics_hash_log, saved);
	KTEST_EXPECT(t, all_zero);
}

// A peer of the suite's whose chain is empty. What earlier suites left in the table lies where
// init_net's address puts it, and that address moves with the image's layout: a fixed peer's
// chain is empty in one build and holds a stranger in the next.
static __be32 tmx_peer_of_empty_chain(void)
{
	// Tries the host numbers 1 to 254. The 0 returned when every chain is occupied cannot be
	// mistaken for a peer, and the caller asserts on it.
	for (unsigned int n = 1; n < 255; n++)
		if (tmx_chain_len(tmx_peer((u8)n)) == 0)
			return tmx_peer((u8)n);
	return 0;
}

// Six entries fit a chain; a seventh pair in the same chain takes over the oldest entry.
static void long_chain_reuses_oldest(struct ktest *t)
{
	struct tcp_metrics_block *made[7] = {};
	struct tmx f;
	__be32 peer = tmx_peer_of_empty_chain();

	// The chain's limit and its oldest entry are the chain's, whoever made its entries.
	KTEST_ASSERT(t, peer != 0);
	// Same remote address, different local ones: one chain for all.
	for (int i = 0; i < 6; i++) {
		// The bucket is computed from the remote address and the namespace alone, so six local
		// addresses fill one chain. When the sixth is made the walk passes five entries and still
		// adds; the seventh passes six, more than TCP_METRICS_RECLAIM_DEPTH, and has to reuse one.
		KTEST_ASSERT(t, tmx_open(t, &f, tmx_local((u8)(1 + i)), peer));
		made[i] = tmx_entry(&f, true);
		tmx_close(&f);
		KTEST_ASSERT(t, made[i] != nullptr);
	}
	KTEST_EXPECT_EQ(t, tmx_chain_len(peer), 6U);
	// The third is the oldest; the fifth ties with it but comes later in the chain walk.
	for (int i = 0; i < 6; i++)
		made[i]->tcpm_stamp = jiffies - 10;
	made[2]->tcpm_stamp = jiffies - 1000;
	made[4]->tcpm_stamp = jiffies - 1000;
	// Marks that would betray a wrong choice: had the third entry been taken over, the later
	// checks of its local address and of its MSS of 1200 would fail.
	made[2]->tcpm_vals[TCP_METRIC_CWND] = 99;
	made[2]->tcpm_fastopen.mss = 1200;

	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(7), peer));
	// Set after tmx_open() and before the entry is made, so the reused entry must show 33. That
	// proves a takeover reads the new route's values and does not keep what the former pair had
	// stored.
	f.metrics[RTAX_CWND - 1] = 33;
	made[6] = tmx_entry(&f, true);
	tmx_close(&f);
	KTEST_EXPECT_EQ(t, tmx_chain_len(peer), 6U);
	// Walked from the head, the newest entry comes first: the fifth made is met before the
	// third, and the tie keeps the one met first.
	KTEST_EXPECT(t, made[6] == made[4]);
	KTEST_EXPECT_EQ(t, made[6]->tcpm_saddr.addr.a4, tmx_local(7));
	KTEST_EXPECT_EQ(t, made[6]->tcpm_vals[TCP_METRIC_CWND], 33U);
	KTEST_EXPECT_EQ(t, made[2]->tcpm_saddr.addr.a4, tmx_local(3));

	// The pair whose entry was taken over is gone; the others are still found.
	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(5), peer));
	// The lookup must not create here, or the missing pair would get a new entry and the check
	// would see one.
	KTEST_EXPECT(t, tmx_entry(&f) == nullptr);
	tmx_close(&f);
	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(3), peer));
	KTEST_EXPECT(t, tmx_entry(&f) == made[2]);
	KTEST_EXPECT_EQ(t, made[2]->tcpm_fastopen.mss, 1200);
	tmx_close(&f);
	tmx_purge();
}

// An entry older than an hour is refreshed from the route when found; the Fast Open state
// survives that.
static void old_entry_refreshed_from_route(struct ktest *t)
{
	struct tmx f;

	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(2)));
	// Made while the route's values are all zero. The route is changed only afterwards, so the 40
	// and the 12 below tell an untouched entry from a refreshed one.
	struct tcp_metrics_block *tm = tmx_entry(&f, true);
	KTEST_ASSERT(t, tm != nullptr);
	tm->tcpm_vals[TCP_METRIC_CWND] = 40;
	tm->tcpm_ts_stamp = 1234;
	tm->tcpm_fastopen.mss = 1300;
	f.metrics[RTAX_CWND - 1] = 12;
	f.metrics[RTAX_RTT - 1] = 20; // milliseconds
	// The two lock masks are numbered differently: the route's has bit RTAX_CWND, the entry's
	// tcpm_lock has bit TCP_METRIC_CWND. The refresh has to translate between them, which the
	// check of tcpm_lock below pins down.
	f.metrics[RTAX_LOCK - 1] = 1U << RTAX_CWND;

	// 100 ticks short of the limit, so that ticks passing between this line and the lookup do not
	// make the entry old by accident.
	tm->tcpm_stamp = jiffies - TCP_METRICS_TIMEOUT + 100;
	KTEST_EXPECT(t, tmx_entry(&f) == tm);
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_CWND], 40U);

	tm->tcpm_stamp = jiffies - TCP_METRICS_TIMEOUT - 1;
	KTEST_EXPECT(t, tmx_entry(&f) == tm);
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_CWND], 12U);
	// The route gives milliseconds and the entry holds microseconds, so 20 becomes 20000.
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_RTT], 20000U);
	KTEST_EXPECT_EQ(t, tm->tcpm_lock, 1U << TCP_METRIC_CWND);
	// A refresh drops the timestamp record, while the Fast Open fields checked next are kept.
	KTEST_EXPECT_EQ(t, tm->tcpm_ts_stamp, 0U);
	KTEST_EXPECT_EQ(t, tm->tcpm_fastopen.mss, 1300);
	KTEST_EXPECT(t, !time_before(tm->tcpm_stamp, jiffies - 1));
	tmx_close(&f);
	tmx_purge();
}

// ---- saving a closing connection ----------------------------------------------------------

static void update_rtt_and_rttvar(struct ktest *t)
{
	// With 80000 stored and a sample of 40000, the difference is 40000: an eighth of it comes off
	// the RTT, giving 75000. Half the difference, or mdev if larger, is the new variation: 20000.
	// A stored variation of 30000 moves a quarter of the way towards it, 30000 - 10000 / 4 =
	// 27500, while a larger new one replaces the old at once. A larger sample replaces the RTT
	// whole.
	static const struct {
		const char *what;
		bool exists;
		u32 route_rtt_ms; // locks the RTT when non-zero
		u32 rtt, var; // stored before
		u32 srtt, mdev;
		u8 backoff;
		bool expect_entry;
		u32 want_rtt, want_var;
	} cases[] = {
		{ "larger RTT replaces", true, 0, 80000, 0, 100000, 0, 0, true, 100000, 10000 },
		{ "smaller RTT decays by an eighth", true, 0, 80000, 0, 40000, 0, 0, true, 75000, 20000 },
		{ "variation decays by a quarter", true, 0, 80000, 30000, 40000, 1000, 0, true, 75000,
		  27500 },
		{ "variation at least mdev", true, 0, 80000, 1000, 80000, 5000, 0, true, 80000, 5000 },
		{ "new entry takes the sample", false, 0, 0, 0, 64000, 2000, 0, true, 64000, 32000 },
		{ "locked RTT stays", true, 10, 0, 0, 100000, 0, 0, true, 10000, 45000 },
		{ "back-off clears RTT only", true, 0, 80000, 700, 100000, 0, 1, true, 0, 700 },
		{ "no sample clears RTT", true, 0, 80000, 700, 0, 0, 0, true, 0, 700 },
		{ "back-off keeps a locked RTT", true, 10, 0, 0, 100000, 0, 2, true, 10000, 0 },
		{ "back-off makes no entry", false, 0, 0, 0, 100000, 0, 1, false, 0, 0 },
	};

	for (const auto &c : cases) {
		struct tmx f;

		if (!tmx_open(t, &f, tmx_local(1), tmx_peer(3)))
			return;
		if (c.route_rtt_ms) {
			f.metrics[RTAX_RTT - 1] = c.route_rtt_ms;
			f.metrics[RTAX_LOCK - 1] = 1U << RTAX_RTT;
		}
		if (c.exists) {
			struct tcp_metrics_block *tm = tmx_entry(&f, true);

			KTEST_ASSERT(t, tm != nullptr);
			// A locked RTT has already come from the route, 10 ms as 10000, and writing c.rtt over
			// it would spoil the case. The variation is not locked and is still updated: half of
			// |10000 - 100000| is 45000.
			if (!c.route_rtt_ms)
				tm->tcpm_vals[TCP_METRIC_RTT] = c.rtt;
			tm->tcpm_vals[TCP_METRIC_RTTVAR] = c.var;
		}
		f.tp->srtt_us = c.srtt;
		f.tp->mdev_us = c.mdev;
		inet_csk(f.sk)->icsk_backoff = c.backoff;
		tcp_update_metrics(f.sk);

		// Looks without creating, so that the row which expects no entry after a back-off sees
		// what tcp_update_metrics() left behind and not an entry made by the check.
		struct tcp_metrics_block *tm = tmx_entry(&f);
		KTEST_EXPECT_MSG(t, (tm != nullptr) == c.expect_entry, "%s: entry %p", c.what, tm);
		if (tm && c.expect_entry) {
			KTEST_EXPECT_MSG(t, tm->tcpm_vals[TCP_METRIC_RTT] == c.want_rtt,
					 "%s: RTT %u, expected %u", c.what,
					 tm->tcpm_vals[TCP_METRIC_RTT], c.want_rtt);
			KTEST_EXPECT_MSG(t, tm->tcpm_vals[TCP_METRIC_RTTVAR] == c.want_var,
					 "%s: RTTVAR %u, expected %u", c.what,
					 tm->tcpm_vals[TCP_METRIC_RTTVAR], c.want_var);
		}
		tmx_close(&f);
		tmx_purge();
	}
}

static void update_windows(struct ktest *t)
{
	// With an infinite snd_ssthresh only a threshold already stored is raised to half the window,
	// 5 to 20 / 2 = 10. With 40 over 16 in the open state the threshold becomes max(40 / 2, 16) =
	// 20 and the window (20 + 40) / 2 = 30. Otherwise the window is averaged with the threshold,
	// (20 + 16) / 2 = 18, a stored threshold only rises, and a reordering is kept if it exceeds
	// the stored one and is not the default.
	static const struct {
		const char *what;
		u32 ssthresh, cwnd, reordering; // stored before
		u32 lock; // TCP_METRIC_* bits locked by the route
		u32 snd_cwnd, snd_ssthresh, tp_reordering;
		u8 ca_state;
		u32 want_ssthresh, want_cwnd, want_reordering;
	} cases[] = {
		{ "slow start: no threshold stays none", 0, 10, 0, 0, 20, TCP_INFINITE_SSTHRESH, 3,
		  TCP_CA_Open, 0, 20, 0 },
		{ "slow start: threshold rises to half the window", 5, 30, 0, 0, 20,
		  TCP_INFINITE_SSTHRESH, 3, TCP_CA_Open, 10, 30, 0 },
		{ "avoidance: half the window over the threshold", 0, 20, 0, 0, 40, 16, 3, TCP_CA_Open,
		  20, 30, 0 },
		{ "avoidance: the threshold over half the window", 0, 20, 0, 0, 40, 30, 3, TCP_CA_Open,
		  30, 30, 0 },
		{ "recovery: window averaged with the threshold", 10, 20, 0, 0, 40, 16, 10,
		  TCP_CA_Recovery, 16, 18, 10 },
		{ "recovery: default reordering not stored", 10, 20, 0, 0, 40, 16, 3, TCP_CA_Recovery,
		  16, 18, 0 },
		{ "below the threshold: a larger threshold stays", 20, 20, 0, 0, 10, 16, 3,
		  TCP_CA_Open, 20, 18, 0 },
		{ "below the threshold: a larger reordering stays", 0, 20, 12, 0, 10, 16, 10,
		  TCP_CA_Open, 0, 18, 12 },
		{ "locked values stay", 7, 9, 0,
		  1U << TCP_METRIC_SSTHRESH | 1U << TCP_METRIC_CWND | 1U << TCP_METRIC_REORDERING, 40,
		  16, 10, TCP_CA_Loss, 7, 9, 0 },
	};
	// Indexed by TCP_METRIC number, so the order has to follow that enumeration. The rows name
	// their locks by TCP_METRIC bits, and this table turns them into the RTAX bits the route uses.
	static const int rtax_of[] = { RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND,
				       RTAX_REORDERING };

	for (const auto &c : cases) {
		struct tmx f;

		if (!tmx_open(t, &f, tmx_local(1), tmx_peer(4)))
			return;
		for (int i = 0; i <= TCP_METRIC_MAX_KERNEL; i++)
			if (c.lock & (1U << i))
				f.metrics[RTAX_LOCK - 1] |= 1U << rtax_of[i];
		// The stored values are given through the route and arrive in the entry when it is made,
		// locks included. This way the locked row holds the same kind of values a real route would
		// pin.
		f.metrics[RTAX_SSTHRESH - 1] = c.ssthresh;
		f.metrics[RTAX_CWND - 1] = c.cwnd;
		f.metrics[RTAX_REORDERING - 1] = c.reordering;
		struct tcp_metrics_block *tm = tmx_entry(&f, true);
		KTEST_ASSERT(t, tm != nullptr);
		// Moved back so that a renewal can be seen. The check at the end of the loop allows one
		// tick to pass after the update.
		tm->tcpm_stamp = jiffies - 100;

		// A sample is needed even though no RTT is judged here: without one the update takes the
		// path that clears the stored RTT instead.
		f.tp->srtt_us = 8000;
		f.tp->snd_cwnd = c.snd_cwnd;
		f.tp->snd_ssthresh = c.snd_ssthresh;
		f.tp->reordering = c.tp_reordering;
		inet_csk(f.sk)->icsk_ca_state = c.ca_state;
		tcp_update_metrics(f.sk);

		KTEST_EXPECT_MSG(t, tm->tcpm_vals[TCP_METRIC_SSTHRESH] == c.want_ssthresh,
				 "%s: ssthresh %u, expected %u", c.what,
				 tm->tcpm_vals[TCP_METRIC_SSTHRESH], c.want_ssthresh);
		KTEST_EXPECT_MSG(t, tm->tcpm_vals[TCP_METRIC_CWND] == c.want_cwnd,
				 "%s: cwnd %u, expected %u", c.what, tm->tcpm_vals[TCP_METRIC_CWND],
				 c.want_cwnd);
		KTEST_EXPECT_MSG(t, tm->tcpm_vals[TCP_METRIC_REORDERING] == c.want_reordering,
				 "%s: reordering %u, expected %u", c.what,
				 tm->tcpm_vals[TCP_METRIC_REORDERING], c.want_reordering);
		KTEST_EXPECT_MSG(t, tm->tcpm_stamp == jiffies || !time_before(tm->tcpm_stamp, jiffies - 1),
				 "%s: stamp not renewed", c.what);
		tmx_close(&f);
		tmx_purge();
	}
}

// Nothing is stored with the knob set or without a route; a host route is asked to confirm
// its neighbour.
static void update_needs_route_and_knob(struct ktest *t)
{
	struct tmx f;

	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(5)));
	f.tp->srtt_us = 8000;

	// The knob is global, so it is put back to 0 right after the call and before the checks; left
	// set, it would stop every later connection from storing anything.
	sysctl_tcp_nometrics_save = 1;
	tcp_update_metrics(f.sk);
	sysctl_tcp_nometrics_save = 0;
	KTEST_EXPECT(t, tmx_entry(&f) == nullptr);
	KTEST_EXPECT_EQ(t, f.dst.pending_confirm, 0);

	// The route is detached only for the call. tmx_entry() passes &f.dst itself, but the later
	// update needs it in the sock again.
	f.sk->sk_dst_cache = nullptr;
	tcp_update_metrics(f.sk);
	f.sk->sk_dst_cache = &f.dst;
	KTEST_EXPECT(t, tmx_entry(&f) == nullptr);

	tcp_update_metrics(f.sk);
	KTEST_EXPECT(t, tmx_entry(&f) != nullptr);
	// Storing alone does not confirm the neighbour; the flag set next makes the difference.
	// tcp_init_metrics() is not so restrained: init_reads_back expects a confirmation without that
	// flag.
	KTEST_EXPECT_EQ(t, f.dst.pending_confirm, 0);
	f.dst.flags = 0x0001; // a host route
	tcp_update_metrics(f.sk);
	KTEST_EXPECT_EQ(t, f.dst.pending_confirm, 1);
	tmx_close(&f);
	tmx_purge();
}

// ---- seeding a new connection -------------------------------------------------------------

static void init_reads_back(struct ktest *t)
{
	// Cached RTTs are eight times the real value. 800000 is 100 ms or 25 ticks, and the RTO
	// becomes 25 + max(2 * 25, 50) = 75. One second gives 250 + 500 = 750. A locked floor of 400
	// ms is 100 ticks, so 25 + 100 = 125. A cached 4000 is below the sample of 8000, so the RTO of
	// 200 stays.
	static const struct {
		const char *what;
		u32 rtt, ssthresh, cwnd, reordering; // stored
		u32 route_lock; // RTAX_* bits
		u32 rto_min_ms;
		u32 clamp, srtt, total_retrans;
		u32 want_ssthresh, want_clamp, want_reordering, want_rto, want_cwnd;
		bool want_fack;
	} cases[] = {
		{ "nothing stored, no sample", 0, 0, 0, 0, 0, 0, ~0U, 0, 0, TCP_INFINITE_SSTHRESH, ~0U,
		  3, TCP_TIMEOUT_FALLBACK, TCP_INIT_CWND, true },
		{ "threshold clamped", 0, 20, 0, 0, 0, 0, 15, 8000, 0, 15, 15, 3, 200, 10, true },
		{ "threshold stored", 0, 20, 0, 0, 0, 0, ~0U, 8000, 0, 20, ~0U, 3, 200, 10, true },
		{ "locked window clamps", 0, 0, 6, 0, 1U << RTAX_CWND, 0, ~0U, 8000, 0,
		  TCP_INFINITE_SSTHRESH, 6, 3, 200, 6, true },
		// 100 ms cached: 25 ticks, then at least the 50-tick floor.
		{ "cached RTT seeds the RTO", 800000, 0, 0, 0, 0, 0, ~0U, 8000, 0,
		  TCP_INFINITE_SSTHRESH, ~0U, 3, 75, 10, true },
		{ "1 s cached", 8000000, 0, 0, 0, 0, 0, ~0U, 8000, 0, TCP_INFINITE_SSTHRESH, ~0U, 3,
		  750, 10, true },
		{ "route's RTO floor", 800000, 0, 0, 0, 1U << RTAX_RTO_MIN, 400, ~0U, 8000, 0,
		  TCP_INFINITE_SSTHRESH, ~0U, 3, 125, 10, true },
		{ "an unlocked RTO floor is not used", 800000, 0, 0, 0, 0, 400, ~0U, 8000, 0,
		  TCP_INFINITE_SSTHRESH, ~0U, 3, 75, 10, true },
		{ "smaller cached RTT leaves the RTO", 4000, 0, 0, 0, 0, 0, ~0U, 8000, 0,
		  TCP_INFINITE_SSTHRESH, ~0U, 3, 200, 10, true },
		{ "reordering turns off FACK", 0, 0, 0, 9, 0, 0, ~0U, 8000, 0, TCP_INFINITE_SSTHRESH,
		  ~0U, 9, 200, 10, false },
		{ "lost SYNs: one segment", 0, 0, 0, 0, 0, 0, ~0U, 8000, 2, TCP_INFINITE_SSTHRESH, ~0U,
		  3, 200, 1, true },
		{ "one lost SYN is forgiven", 0, 0, 0, 0, 0, 0, ~0U, 8000, 1, TCP_INFINITE_SSTHRESH,
		  ~0U, 3, 200, 10, true },
	};

	for (const auto &c : cases) {
		struct tmx f;

		if (!tmx_open(t, &f, tmx_local(1), tmx_peer(6)))
			return;
		// The window goes in through the route because its lock is what the row tests: a locked 6
		// becomes the clamp and also holds the first window to 6. The other stored values are
		// written straight into the entry, as they are in the cache's own units.
		f.metrics[RTAX_LOCK - 1] = c.route_lock;
		f.metrics[RTAX_RTO_MIN - 1] = c.rto_min_ms;
		f.metrics[RTAX_CWND - 1] = c.cwnd;
		struct tcp_metrics_block *tm = tmx_entry(&f, true);
		KTEST_ASSERT(t, tm != nullptr);
		tm->tcpm_vals[TCP_METRIC_RTT] = c.rtt;
		tm->tcpm_vals[TCP_METRIC_SSTHRESH] = c.ssthresh;
		tm->tcpm_vals[TCP_METRIC_REORDERING] = c.reordering;

		f.tp->snd_cwnd_clamp = c.clamp;
		f.tp->srtt_us = c.srtt;
		f.tp->total_retrans = c.total_retrans;
		// With no stored threshold this has to go back to infinite, so the 5 must not survive in
		// any row.
		f.tp->snd_ssthresh = 5; // the handshake may have lowered it
		inet_csk(f.sk)->icsk_rto = 200;
		tcp_init_metrics(f.sk);

		KTEST_EXPECT_MSG(t, f.tp->snd_ssthresh == c.want_ssthresh, "%s: ssthresh %u",
				 c.what, f.tp->snd_ssthresh);
		KTEST_EXPECT_MSG(t, f.tp->snd_cwnd_clamp == c.want_clamp, "%s: clamp %u", c.what,
				 f.tp->snd_cwnd_clamp);
		KTEST_EXPECT_MSG(t, f.tp->reordering == c.want_reordering, "%s: reordering %u",
				 c.what, f.tp->reordering);
		KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_rto == c.want_rto, "%s: rto %u", c.what,
				 inet_csk(f.sk)->icsk_rto);
		KTEST_EXPECT_MSG(t, f.tp->snd_cwnd == c.want_cwnd, "%s: cwnd %u", c.what,
				 f.tp->snd_cwnd);
		KTEST_EXPECT_MSG(t, tcp_is_fack(f.tp) == c.want_fack && f.tp->do_early_retrans == c.want_fack,
				 "%s: FACK %d, early retransmit %d", c.what, tcp_is_fack(f.tp),
				 f.tp->do_early_retrans);
		KTEST_EXPECT_MSG(t, f.dst.pending_confirm == 1, "%s: neighbour not confirmed", c.what);
		// With neither a cached RTT nor a sample there is nothing to estimate from. The three
		// variation fields then start at 3 s, in microseconds, along with the fallback RTO that
		// the first row expects.
		if (!c.srtt)
			KTEST_EXPECT_MSG(t, f.tp->rttvar_us == 3000000 && f.tp->mdev_us == 3000000 &&
						    f.tp->mdev_max_us == 3000000,
					 "%s: variation %u", c.what, f.tp->rttvar_us);
		tmx_close(&f);
		tmx_purge();
	}
}

// What one connection stores, the next one to the same peer starts from.
static void close_then_reconnect(struct ktest *t)
{
	struct tmx f;

	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(7)));
	// The smoothed RTT is kept as eight times its value, so 640000 means 80 ms. With a window of
	// 40 over a threshold of 24 the stored threshold is max(20, 24) = 24, the number the second
	// connection must start from.
	f.tp->srtt_us = 8 * 80000; // 80 ms
	f.tp->mdev_us = 10000;
	f.tp->snd_cwnd = 40;
	f.tp->snd_ssthresh = 24;
	tcp_update_metrics(f.sk);
	tmx_close(&f);

	// Opening wipes the fixture's route again, so the threshold and the RTO below can come only
	// from the cache entry.
	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(7)));
	f.tp->srtt_us = 8 * 1000; // the handshake saw 1 ms
	tcp_init_metrics(f.sk);
	KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 24U);
	// 80 ms is 20 ticks; twice that is below the 50-tick floor.
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_rto, 70U);
	// The cached RTT changes the RTO only; the connection's own sample stays as the handshake
	// measured it.
	KTEST_EXPECT_EQ(t, f.tp->srtt_us, 8000U);
	tmx_close(&f);

	// Another local address is another path.
	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(2), tmx_peer(7)));
	f.tp->srtt_us = 8000;
	tcp_init_metrics(f.sk);
	KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
	// The RTO set by tmx_open() is untouched, because the entry of the other local address must
	// not be used for this pair.
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_rto, 200U);
	tmx_close(&f);
	tmx_purge();
}

// ---- timestamps ---------------------------------------------------------------------------

static void peer_proven(struct ktest *t)
{
	// Read once, and every stamp is set relative to it. The ages of 10 and 61 s lie on either side
	// of the time a stored timestamp counts.
	u32 now = (u32)get_seconds();
	// In the paws rows a fresh stored timestamp more than one ahead of the request's refuses it:
	// 1000 against 900 fails, 1000 against 999 passes. The difference is signed 32-bit, so a
	// stored 5 is 21 ahead of 0xfffffff0 and refuses too. Without paws the question is whether
	// both an RTT and a stamp are stored.
	static const struct {
		const char *what;
		bool entry;
		u32 ts, age, rtt; // entry's timestamp, its age in seconds, its RTT
		u32 req_ts;
		bool paws, timestamps, no_route;
		bool want;
	} cases[] = {
		{ "paws: no entry", false, 0, 0, 0, 500, true, true, false, true },
		{ "paws: newer stored timestamp", true, 1000, 10, 0, 900, true, true, false, false },
		{ "paws: one tick newer is tolerated", true, 1000, 10, 0, 999, true, true, false, true },
		{ "paws: older stored timestamp", true, 1000, 10, 0, 1100, true, true, false, true },
		{ "paws: request without timestamps", true, 1000, 10, 0, 1100, true, false, false,
		  false },
		{ "paws: stale stamp", true, 1000, 61, 0, 900, true, true, false, true },
		{ "paws: wrapped timestamps", true, 5, 10, 0, 0xfffffff0U, true, true, false, false },
		{ "paws: no route", true, 1000, 10, 0, 900, true, true, true, false },
		{ "proven: RTT and stamp", true, 1000, 10, 8000, 0, false, true, false, true },
		{ "proven: no RTT", true, 1000, 10, 0, 0, false, true, false, false },
		{ "proven: no entry", false, 0, 0, 0, 0, false, true, false, false },
	};
	struct request_sock *req = (struct request_sock *)kzalloc(sizeof(*req), GFP_KERNEL);

	KTEST_ASSERT(t, req != nullptr);
	req->__req_common.skc_family = AF_INET;
	req->__req_common.skc_rcv_saddr = tmx_local(1);
	req->__req_common.skc_daddr = tmx_peer(8);
	for (const auto &c : cases) {
		struct tmx f;

		// Breaks out instead of returning, so that req is still freed below.
		if (!tmx_open(t, &f, tmx_local(1), tmx_peer(8)))
			break;
		if (c.entry) {
			struct tcp_metrics_block *tm = tmx_entry(&f, true);

			KTEST_ASSERT(t, tm != nullptr);
			tm->tcpm_ts = c.ts;
			tm->tcpm_ts_stamp = now - c.age;
			tm->tcpm_vals[TCP_METRIC_RTT] = c.rtt;
		}
		req->ts_recent = c.req_ts;
		bool got = tcp_peer_is_proven(req, c.no_route ? nullptr : &f.dst, c.paws,
					      c.timestamps);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: %d", c.what, got);
		// Judging a request is a lookup only. An entry made here would let any incoming request
		// fill the table.
		KTEST_EXPECT_MSG(t, c.entry || tmx_entry(&f) == nullptr, "%s: made an entry", c.what);
		tmx_close(&f);
		tmx_purge();
	}
	kfree(req);
}

static void stamps_for_time_wait(struct ktest *t)
{
	// Shared by the stored stamps, the sockets' stamps and the expected ones, so the results can
	// be compared exactly even if the clock moves on during the case.
	u32 now = (u32)get_seconds();
	// A timestamp equal or newer replaces the stored one. An older one does so only if the stored
	// stamp is stale and is itself older than the socket's: aged 100 s against 1 s it is replaced,
	// against 200 s it is kept.
	static const struct {
		const char *what;
		u32 ts, age; // stored
		u32 sk_ts, sk_age; // the closing socket's
		u32 want_ts, want_age;
	} cases[] = {
		{ "newer timestamp stored", 1000, 5, 1200, 1, 1200, 1 },
		{ "same timestamp stored", 1000, 5, 1000, 1, 1000, 1 },
		{ "older timestamp kept", 1000, 5, 900, 1, 1000, 5 },
		{ "stale stamp replaced by an older timestamp", 1000, 100, 900, 1, 900, 1 },
		{ "stale stamp newer than the socket's kept", 1000, 100, 900, 200, 1000, 100 },
	};

	for (const auto &c : cases) {
		// From a closing socket, then from a TIME-WAIT socket: the same rule.
		for (int tw = 0; tw < 2; tw++) {
			struct tmx f;

			if (!tmx_open(t, &f, tmx_local(1), tmx_peer(9)))
				return;
			struct tcp_metrics_block *tm = tmx_entry(&f, true);
			KTEST_ASSERT(t, tm != nullptr);
			tm->tcpm_ts = c.ts;
			tm->tcpm_ts_stamp = now - c.age;
			bool ok;

			if (tw) {
				// This path gets no sock and no route, so the namespace and both addresses set
				// below have to match the fixture's for it to find tm.
				struct tcp_timewait_sock *tcptw = (struct tcp_timewait_sock *)kzalloc(
					sizeof(*tcptw), GFP_KERNEL);

				KTEST_ASSERT(t, tcptw != nullptr);
				struct inet_timewait_sock *itw = &tcptw->tw_sk;

				itw->tw_family = AF_INET;
				itw->tw_net = &init_net;
				itw->tw_rcv_saddr = tmx_local(1);
				itw->tw_daddr = tmx_peer(9);
				tcptw->tw_ts_recent = c.sk_ts;
				tcptw->tw_ts_recent_stamp = now - c.sk_age;
				ok = tcp_tw_remember_stamp(itw);
				kfree(tcptw);
			} else {
				f.tp->rx_opt.ts_recent = c.sk_ts;
				f.tp->rx_opt.ts_recent_stamp = now - c.sk_age;
				ok = tcp_remember_stamp(f.sk);
			}
			// True means that an entry was there to consult, not that it changed: the rows which
			// keep the old timestamp expect true as well.
			KTEST_EXPECT_MSG(t, ok, "%s (%d): not remembered", c.what, tw);
			KTEST_EXPECT_MSG(t, tm->tcpm_ts == c.want_ts && tm->tcpm_ts_stamp == now - c.want_age,
					 "%s (%d): ts %u stamp %u, expected %u %u", c.what, tw,
					 tm->tcpm_ts, tm->tcpm_ts_stamp, c.want_ts, now - c.want_age);
			tmx_close(&f);
			tmx_purge();
		}
	}

	// A TIME-WAIT socket never makes an entry; a closing socket does, but not without a route.
	struct tmx f;
	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(9)));
	struct tcp_timewait_sock *tcptw =
		(struct tcp_timewait_sock *)kzalloc(sizeof(*tcptw), GFP_KERNEL);
	KTEST_ASSERT(t, tcptw != nullptr);
	tcptw->tw_sk.tw_family = AF_INET;
	tcptw->tw_sk.tw_net = &init_net;
	tcptw->tw_sk.tw_rcv_saddr = tmx_local(1);
	tcptw->tw_sk.tw_daddr = tmx_peer(9);
	KTEST_EXPECT(t, !tcp_tw_remember_stamp(&tcptw->tw_sk));
	KTEST_EXPECT(t, tmx_entry(&f) == nullptr);
	kfree(tcptw);
	f.sk->sk_dst_cache = nullptr;
	KTEST_EXPECT(t, !tcp_remember_stamp(f.sk));
	f.sk->sk_dst_cache = &f.dst;
	KTEST_EXPECT(t, tmx_entry(&f) == nullptr);
	KTEST_EXPECT(t, tcp_remember_stamp(f.sk));
	KTEST_EXPECT(t, tmx_entry(&f) != nullptr);
	tmx_close(&f);
	tmx_purge();
}

static void fetch_stamp_on_connect(struct ktest *t)
{
	u32 now = (u32)get_seconds();
	// 59 and 61 stand on either side of a one-minute limit. When the stamp is too old, both fields
	// of the new sock must stay at zero, so the comparison with c.copied is made for each of them
	// separately.
	static const struct {
		u32 age;
		bool copied;
	} cases[] = { { 0, true }, { 59, true }, { 61, false } };

	for (const auto &c : cases) {
		struct tmx f;

		if (!tmx_open(t, &f, tmx_local(1), tmx_peer(10)))
			return;
		struct tcp_metrics_block *tm = tmx_entry(&f, true);
		KTEST_ASSERT(t, tm != nullptr);
		tm->tcpm_ts = 4242;
		tm->tcpm_ts_stamp = now - c.age;
		tcp_fetch_timewait_stamp(f.sk, &f.dst);
		KTEST_EXPECT_MSG(t, (f.tp->rx_opt.ts_recent == 4242) == c.copied &&
					    (f.tp->rx_opt.ts_recent_stamp == (long)(now - c.age)) == c.copied,
				 "age %u: ts %u stamp %ld", c.age, f.tp->rx_opt.ts_recent,
				 f.tp->rx_opt.ts_recent_stamp);
		tmx_close(&f);
		tmx_purge();
	}
}

// ---- client Fast Open ---------------------------------------------------------------------

static void fastopen_cache(struct ktest *t)
{
	struct tcp_fastopen_cookie cookie = {}, got;
	unsigned long last;
	int loss;
	u16 mss;
	struct tmx f;

	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(11)));
	// Without an entry the caller's values stand and nothing is made.
	mss = 536;
	// Distinct marks, so that a write to any one of the four outputs shows. With no entry the call
	// must leave all of them alone.
	got.len = 3;
	loss = 7;
	last = 9;
	tcp_fastopen_cache_get(f.sk, &mss, &got, &loss, &last);
	KTEST_EXPECT(t, mss == 536 && got.len == 3 && loss == 7 && last == 9);
	KTEST_EXPECT(t, tmx_entry(&f) == nullptr);

	cookie.len = 8;
	memcpy(cookie.val, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
	tcp_fastopen_cache_set(f.sk, 1400, &cookie, false, 0);
	// Reset before the read, so that the 1400 can come only from the cache. The set just above
	// made the entry, since the earlier lookup found none.
	mss = 536;
	tcp_fastopen_cache_get(f.sk, &mss, &got, &loss, &last);
	KTEST_EXPECT_EQ(t, mss, 1400);
	KTEST_EXPECT_EQ(t, got.len, 8);
	KTEST_EXPECT_MEMEQ(t, got.val, cookie.val, 8);
	KTEST_EXPECT(t, !got.exp);
	KTEST_EXPECT(t, loss == 0 && last == 0);

	// Lost SYNs count up (the timer reports them without a cookie); MSS and cookie stay.
	tcp_fastopen_cache_set(f.sk, 0, nullptr, true, 0);
	tcp_fastopen_cache_set(f.sk, 0, nullptr, true, 0);
	mss = 536;
	tcp_fastopen_cache_get(f.sk, &mss, &got, &loss, &last);
	KTEST_EXPECT_EQ(t, loss, 2);
	KTEST_EXPECT(t, last != 0 && !time_after(last, jiffies));
	KTEST_EXPECT_EQ(t, mss, 1400);
	KTEST_EXPECT_EQ(t, got.len, 8);
	// An answered SYN clears the count.
	cookie.len = 0;
	// Length 0 means that no cookie was received. It must not erase the stored one of 8 bytes, nor
	// must an MSS of 0 replace the stored MSS; only the loss count and its time are cleared.
	tcp_fastopen_cache_set(f.sk, 0, &cookie, false, 0);
	tcp_fastopen_cache_get(f.sk, &mss, &got, &loss, &last);
	KTEST_EXPECT(t, loss == 0 && last == 0 && got.len == 8);
	tmx_close(&f);

	// Which option kind to try without a cookie: raised only, and only while none is stored.
	static const struct {
		u16 try_exp;
		bool want_exp;
	} steps[] = { { 1, true }, { 0, true }, { 2, false }, { 1, false } };
	KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(12)));
	// The steps share one entry. 1 is stored and asks for the experimental kind, 0 is lower and
	// changes nothing, 2 raises it and turns exp off, and the last 1 is lower again, so exp stays
	// off.
	for (const auto &s : steps) {
		cookie.len = 0;
		tcp_fastopen_cache_set(f.sk, 0, &cookie, false, s.try_exp);
		memset(&got, 0, sizeof(got));
		tcp_fastopen_cache_get(f.sk, &mss, &got, &loss, &last);
		KTEST_EXPECT_MSG(t, got.exp == s.want_exp && got.len == 0, "try %u: exp %d len %d",
				 s.try_exp, got.exp, got.len);
	}
	tmx_close(&f);
	tmx_purge();
}

// ---- generic netlink ----------------------------------------------------------------------

struct tmx_nl {
	// Once the file exists it holds the socket, so tmx_nl_close() drops the file and does not
	// touch sock.
	struct socket *sock;
	struct file *file;
	u16 family;
};

// Holds the last reply tmx_nl_ask() copied out, and the next request that gets a reply overwrites
// it. Finish parsing it before asking again.
static u8 tmx_buf[4096];

// The attributes are appended behind the two headers, and len is the padded length so far. A
// request has to fit in the 256 bytes.
struct tmx_req {
	u8 b[256];
	int len;
};

static void tmx_req_start(struct tmx_req *r, u16 type, u8 cmd, u16 flags)
{
	memset(r, 0, sizeof(*r));
	struct nlmsghdr *nlh = (struct nlmsghdr *)r->b;
	struct genlmsghdr *g = (struct genlmsghdr *)nlmsg_data(nlh);

	nlh->nlmsg_type = type;
	// NLM_F_ACK makes success answer too, with an NLMSG_ERROR message whose error is 0.
	// tmx_nl_ask() reads its result from that message in both cases.
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	nlh->nlmsg_seq = 77;
	g->cmd = cmd;
	g->version = 1;
	r->len = NLMSG_HDRLEN + GENL_HDRLEN;
	nlh->nlmsg_len = (u32)r->len;
}

static void tmx_req_attr(struct tmx_req *r, u16 type, const void *data, int len)
{
	struct nlattr *a = (struct nlattr *)(r->b + r->len);

	a->nla_type = type;
	// nla_len leaves out the padding while r->len includes it: a 15-byte address gives 19 here and
	// moves the end by 20. The header's length is rewritten after every attribute, so the message
	// is complete at each step, and the padding is zero from tmx_req_start().
	a->nla_len = (u16)(NLA_HDRLEN + len);
	memcpy(nla_data(a), data, len);
	r->len += nla_total_size(len);
	((struct nlmsghdr *)r->b)->nlmsg_len = (u32)r->len;
}

// Sends a request; returns the acknowledged error, with the last other message in tmx_buf
// (its length in *msg_len, 0 for none).
static int tmx_nl_ask(struct tmx_nl *nl, struct tmx_req *r, int *msg_len)
{
	struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
	struct msghdr msg = { .msg_name = &kernel, .msg_namelen = sizeof(kernel) };
	struct kvec v = { r->b, (size_t)r->len };
	static u8 in[4096];
	// Neither 0 nor a negative error, so an acknowledgement that does not arrive cannot match any
	// expected result.
	int err = 1;

	*msg_len = 0;
	int n = kernel_sendmsg(nl->sock, &msg, &v, 1, (size_t)r->len);
	if (n < 0)
		return n;
	for (;;) {
		struct msghdr rmsg = {};
		struct kvec rv = { in, sizeof(in) };
		// Reading stops at an empty queue instead of waiting. This works because generic netlink
		// handles a request in the sender's context, so reply and acknowledgement are queued
		// before kernel_sendmsg() returns.
		int got = kernel_recvmsg(nl->sock, &rmsg, &rv, 1, sizeof(in), MSG_DONTWAIT);
		struct nlmsghdr *nlh;
		int rem;

		if (got <= 0)
			break;
		nlmsg_for_each_msg(nlh, (struct nlmsghdr *)in, got, rem) {
			if (nlh->nlmsg_type == NLMSG_ERROR) {
				err = ((struct nlmsgerr *)nlmsg_data(nlh))->error;
			} else {
				memcpy(tmx_buf, nlh, min((size_t)nlh->nlmsg_len, sizeof(tmx_buf)));
				*msg_len = (int)nlh->nlmsg_len;
			}
		}
	}
	return err;
}

// Skips the netlink header of 16 bytes and the generic one of 4. The family has no header of its
// own, which tmx_nl_open() checks through CTRL_ATTR_HDRSIZE, so attributes start right there.
static struct nlattr *tmx_attrs(void *genl_msg, int *rem)
{
	struct nlmsghdr *nlh = (struct nlmsghdr *)genl_msg;

	*rem = (int)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
	return (struct nlattr *)((u8 *)nlmsg_data(nlh) + GENL_HDRLEN);
}

// A generic netlink socket with a file (the family's deletions check its opener), and the
// family's number asked from the controller as user space would.
static bool tmx_nl_open(struct ktest *t, struct tmx_nl *nl)
{
	struct tmx_req r;
	int len, rem;
	struct nlattr *a;

	nl->family = 0;
	nl->sock = netkit_socket(t, PF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	if (!nl->sock)
		return false;
	nl->file = sock_alloc_file(nl->sock, 0, nullptr);
	if (IS_ERR(nl->file)) {
		KTEST_EXPECT(t, !IS_ERR(nl->file));
		sock_release(nl->sock);
		return false;
	}
	tmx_req_start(&r, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
	// 12 bytes: the eleven letters of the name and its terminating zero.
	tmx_req_attr(&r, CTRL_ATTR_FAMILY_NAME, "tcp_metrics", 12);
	KTEST_EXPECT_EQ(t, tmx_nl_ask(nl, &r, &len), 0);
	KTEST_EXPECT_GT(t, len, 0);
	// Still true, as the socket is open and the caller has to close it. The failure is already
	// recorded and family stays 0.
	if (len <= 0)
		return true;
	// The macro assigns the first attribute before it copies the length. tmx_attrs() therefore
	// fills rem before rem is read as the length, which is why one variable can serve as both
	// length and counter.
	nla_for_each_attr(a, tmx_attrs(tmx_buf, &rem), rem, rem) {
		if (nla_type(a) == CTRL_ATTR_FAMILY_ID)
			nl->family = nla_get_u16(a);
		if (nla_type(a) == CTRL_ATTR_VERSION)
			KTEST_EXPECT_EQ(t, nla_get_u32(a), 1U);
		if (nla_type(a) == CTRL_ATTR_HDRSIZE)
			KTEST_EXPECT_EQ(t, nla_get_u32(a), 0U);
		if (nla_type(a) == CTRL_ATTR_MAXATTR)
			KTEST_EXPECT_EQ(t, nla_get_u32(a), 12U);
	}
	KTEST_EXPECT_NE(t, nl->family, 0);
	return true;
}

static void tmx_nl_close(struct tmx_nl *nl)
{
	fput(nl->file);
	// A kernel thread's last fput() may only queue the release. Running the queue here has the
	// socket gone before the next case starts.
	flush_delayed_fput();
}

// A request naming a remote and optionally a local IPv4 address.
static int tmx_nl_cmd(struct tmx_nl *nl, u8 cmd, __be32 peer, __be32 local, int *len)
{
	// An address of 0 means that its attribute is left out. A get or delete with only the remote
	// matches any local address, and a delete with neither flushes the namespace.
	struct tmx_req r;

	tmx_req_start(&r, nl->family, cmd, 0);
	if (peer)
		tmx_req_attr(&r, TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4);
	if (local)
		tmx_req_attr(&r, TCP_METRICS_ATTR_SADDR_IPV4, &local, 4);
	return tmx_nl_ask(nl, &r, len);
}

// The entry outlives the fixture that made it. Its route had no values set, so all metrics start
// at zero and the stamp is current.
static struct tcp_metrics_block *tmx_make(struct ktest *t, __be32 local, __be32 peer)
{
	struct tmx f;
	struct tcp_metrics_block *tm;

	if (!tmx_open(t, &f, local, peer))
		return nullptr;
	tm = tmx_entry(&f, true);
	tmx_close(&f);
	KTEST_EXPECT(t, tm != nullptr);
	return tm;
}

// A lookup repeated on the same CPU is answered from that CPU's memory of the last one; an
// entry that left its chain, or was taken over by another pair, must not be found through it.
static void removed_entry_not_found_again(struct ktest *t)
{
	enum { PURGED, FLUSHED, TAKEN_OVER };
	static const char *const ways[] = { "purged", "flushed", "taken over" };

	for (int way = PURGED; way <= TAKEN_OVER; way++) {
		struct tmx f, g;

		if (way == TAKEN_OVER) {
			// Five more entries fill the chain; the one looked up below is the oldest.
			for (int i = 0; i < 5; i++)
				KTEST_ASSERT(t, tmx_make(t, tmx_local((u8)(2 + i)), tmx_peer(9)));
		}
		KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(9)));
		KTEST_ASSERT(t, tmx_open(t, &g, tmx_local(7), tmx_peer(9)));

		// On one CPU throughout, so that the second lookup meets the first one's memo.
		preempt_disable();
		// Until preempt_enable() the checks are ones that go on after a failure: leaving the case
		// in between would keep preemption off.
		struct tcp_metrics_block *tm = tmx_entry(&f, true);
		KTEST_EXPECT(t, tm != nullptr);
		// The repeat matters: it confirms that this CPU's memo holds the pair before the entry is
		// taken away.
		KTEST_EXPECT(t, tmx_entry(&f) == tm);
		if (way == PURGED) {
			tmx_purge();
		} else if (way == FLUSHED) {
			tcp_metrics_flush_all(&init_net);
		} else {
			// Makes this entry the oldest of six, so the seventh pair must take it over. The
			// memory then stays valid but belongs to another pair, so the memo has to compare
			// addresses and not just trust its pointer.
			tm->tcpm_stamp = jiffies - 1000;
			KTEST_EXPECT(t, tmx_entry(&g, true) == tm);
			KTEST_EXPECT_EQ(t, tm->tcpm_saddr.addr.a4, tmx_local(7));
		}
		KTEST_EXPECT_MSG(t, tmx_entry(&f) == nullptr, "entry %s, still found", ways[way]);
		preempt_enable();

		tmx_close(&f);
		tmx_close(&g);
		tmx_purge();
	}
}

// The last lookup's memory must not answer for a socket that differs from it in one address
// only: each lookup below follows the other socket's.
static void memo_tells_pairs_apart(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 local2, peer2;
	} cases[] = {
		{ "other local address", 7, 9 },
		{ "other peer", 1, 10 },
	};
	for (const auto &c : cases) {
		struct tmx f, g;

		KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(9)));
		KTEST_ASSERT(t, tmx_open(t, &g, tmx_local(c.local2), tmx_peer(c.peer2)));
		preempt_disable();
		struct tcp_metrics_block *a = tmx_entry(&f, true);
		struct tcp_metrics_block *b = tmx_entry(&g, true);
		KTEST_EXPECT_MSG(t, a && b && a != b, "%s: one entry for two pairs", c.what);
		// The lookups alternate, so each finds the memo filled by the other socket. With the same
		// peer both entries share a chain; with another peer the local address is the one that
		// agrees.
		for (int i = 0; i < 2; i++) {
			KTEST_EXPECT_MSG(t, tmx_entry(&f) == a, "%s: first pair", c.what);
			KTEST_EXPECT_MSG(t, tmx_entry(&g) == b, "%s: second pair", c.what);
		}
		preempt_enable();
		tmx_close(&f);
		tmx_close(&g);
		tmx_purge();
	}
}

// A connection's end stores into the entry its start found, without looking it up again, only
// while that entry is still on its chain for the connection's pair: one purged, flushed or taken
// over by another pair in between must leave the sample to a fresh entry of the pair's own.
static void end_takes_start_entry(struct ktest *t)
{
	enum { KEPT, PURGED, FLUSHED, TAKEN_OVER };
	static const char *const ways[] = { "kept", "purged", "flushed", "taken over" };
	// Held as eight times the RTT, like srtt_us. It is above anything stored before it, so an
	// update writes it whole, into the old entry as well as into a fresh one, and one expected
	// value serves all four ways.
	static constexpr u32 srtt = 8 * 50000; // 50 ms

	for (int way = KEPT; way <= TAKEN_OVER; way++) {
		struct tmx f, g;

		if (way == TAKEN_OVER) {
			// Five more entries fill the chain; the start's below is made the oldest.
			for (int i = 0; i < 5; i++)
				KTEST_ASSERT(t, tmx_make(t, tmx_local((u8)(2 + i)), tmx_peer(11)));
		}
		KTEST_ASSERT(t, tmx_open(t, &f, tmx_local(1), tmx_peer(11)));
		KTEST_ASSERT(t, tmx_open(t, &g, tmx_local(7), tmx_peer(11)));
		f.tp->srtt_us = 8000;
		// Makes the entry for the pair, which the non-creating lookup below then has to find.
		tcp_init_metrics(f.sk);
		struct tcp_metrics_block *start = tmx_entry(&f);
		KTEST_EXPECT_MSG(t, start != nullptr, "%s: no entry at the start", ways[way]);
		if (!start)
			goto next;

		if (way == PURGED) {
			tmx_purge();
		} else if (way == FLUSHED) {
			tcp_metrics_flush_all(&init_net);
		} else if (way == TAKEN_OVER) {
			start->tcpm_stamp = jiffies - 1000;
			// Creating for the seventh pair hands start to g. From here on start is a valid
			// pointer to an entry that is no longer f's.
			KTEST_EXPECT(t, tmx_entry(&g, true) == start);
		}

		f.tp->srtt_us = srtt;
		f.tp->mdev_us = 1000;
		tcp_update_metrics(f.sk);

		{
			// The block confines these variables: the goto above may not jump into the scope of an
			// initialised variable in C++.
			struct tcp_metrics_block *end = tmx_entry(&f);

			KTEST_EXPECT_MSG(t, end != nullptr, "%s: no entry for the pair at the end",
					 ways[way]);
			if (end)
				KTEST_EXPECT_MSG(t, end->tcpm_vals[TCP_METRIC_RTT] == srtt,
						 "%s: the pair's RTT %u, expected %u", ways[way],
						 end->tcpm_vals[TCP_METRIC_RTT], srtt);
			if (way == KEPT)
				KTEST_EXPECT_MSG(t, end == start, "kept: another entry at the end");
			if (way == TAKEN_OVER) {
				// The pair's fresh entry may take over the other's in turn.
				struct tcp_metrics_block *other = tmx_entry(&g);

				KTEST_EXPECT_MSG(t, !other || other->tcpm_vals[TCP_METRIC_RTT] != srtt,
						 "taken over: the other pair's entry took the sample");
			}
		}
next:
		tmx_close(&f);
		tmx_close(&g);
		tmx_purge();
	}
}

static void netlink_get_layout(struct ktest *t)
{
	struct tmx_nl nl;
	int len, rem;
	struct nlattr *a;

	KTEST_ASSERT(t, tmx_nl_open(t, &nl));
	struct tcp_metrics_block *tm = tmx_make(t, tmx_local(1), tmx_peer(20));
	if (!tm)
		goto out;
	// 250 ticks are one second here, so the age must be reported as at least 1000 ms.
	tm->tcpm_stamp = jiffies - 250; // 1 s
	tm->tcpm_vals[TCP_METRIC_RTT] = 80000;
	tm->tcpm_vals[TCP_METRIC_RTTVAR] = 500;
	tm->tcpm_vals[TCP_METRIC_SSTHRESH] = 20;
	// A zero value is left out of the nest, so no type 4 appears among the expected values. The
	// value types are the TCP_METRIC number plus one.
	tm->tcpm_vals[TCP_METRIC_CWND] = 0;
	tm->tcpm_vals[TCP_METRIC_REORDERING] = 7;
	tm->tcpm_ts = 0xabcdef;
	tm->tcpm_ts_stamp = (u32)get_seconds() - 5;
	tm->tcpm_fastopen.mss = 1300;
	tm->tcpm_fastopen.syn_loss = 2;
	tm->tcpm_fastopen.last_syn_loss = jiffies - 500; // 2 s
	tm->tcpm_fastopen.cookie.len = 4;
	memcpy(tm->tcpm_fastopen.cookie.val, "\xde\xad\xbe\xef", 4);

	{
		KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_GET, tmx_peer(20), 0, &len), 0);
		KTEST_ASSERT(t, len > 0);
		struct nlmsghdr *nlh = (struct nlmsghdr *)tmx_buf;
		struct genlmsghdr *g = (struct genlmsghdr *)nlmsg_data(nlh);
		KTEST_EXPECT_EQ(t, nlh->nlmsg_type, nl.family);
		KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 77U);
		KTEST_EXPECT(t, g->cmd == TCP_METRICS_CMD_GET && g->version == 1);

		// Literal numbers, in the order the attributes must arrive. These are what user space
		// sees, so a renumbered enumeration or a changed order fails here.
		static const u16 want_types[] = { 1, 11, 3, 5, 4, 6, 7, 8, 9, 10 };
		// The RTT and its variation are sent twice, in microseconds and then in whole milliseconds
		// of at least 1: 80000 becomes 80, and 500, which would divide to 0, becomes 1.
		static const struct {
			u16 type;
			u32 val;
		} want_vals[] = { { 6, 80000 }, { 1, 80 }, { 7, 500 }, { 2, 1 }, { 3, 20 }, { 5, 7 } };
		unsigned int i = 0;

		nla_for_each_attr(a, tmx_attrs(tmx_buf, &rem), rem, rem) {
			int type = nla_type(a);

			KTEST_EXPECT_MSG(t, i < ARRAY_SIZE(want_types) && type == want_types[i],
					 "attribute %u is %d", i, type);
			i++;
			switch (type) {
			case TCP_METRICS_ATTR_ADDR_IPV4:
				KTEST_EXPECT_EQ(t, nla_get_u32(a), tmx_peer(20));
				break;
			case TCP_METRICS_ATTR_SADDR_IPV4:
				KTEST_EXPECT_EQ(t, nla_get_u32(a), tmx_local(1));
				break;
			case TCP_METRICS_ATTR_AGE:
			case TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS: {
				u64 ms = *(const u64 *)nla_data(a);
				u64 want = type == TCP_METRICS_ATTR_AGE ? 1000 : 2000;

				KTEST_EXPECT_EQ(t, nla_len(a), 8);
				// Allows the case up to a second beyond the expected age, since time goes on
				// between setting the stamps and the reply.
				KTEST_EXPECT_MSG(t, ms >= want && ms < want + 1000, "type %d: %llu ms",
						 type, ms);
				break;
			}
			case TCP_METRICS_ATTR_TW_TS_STAMP: {
				s32 ago = *(const s32 *)nla_data(a);

				KTEST_EXPECT(t, ago >= 5 && ago < 60);
				break;
			}
			case TCP_METRICS_ATTR_TW_TSVAL:
				KTEST_EXPECT_EQ(t, nla_get_u32(a), 0xabcdefU);
				break;
			case TCP_METRICS_ATTR_VALS: {
				struct nlattr *v;
				int vrem;
				unsigned int j = 0;

				nla_for_each_nested(v, a, vrem) {
					// The bound on j is tested first, so a surplus value fails the check instead
					// of indexing past the table.
					KTEST_EXPECT_MSG(t, j < ARRAY_SIZE(want_vals) &&
								    nla_type(v) == want_vals[j].type &&
								    nla_len(v) == 4 &&
								    nla_get_u32(v) == want_vals[j].val,
							 "value %u: type %d = %u", j, nla_type(v),
							 nla_get_u32(v));
					j++;
				}
				KTEST_EXPECT_EQ(t, j, ARRAY_SIZE(want_vals));
				break;
			}
			case TCP_METRICS_ATTR_FOPEN_MSS:
				KTEST_EXPECT(t, nla_len(a) == 2 && nla_get_u16(a) == 1300);
				break;
			case TCP_METRICS_ATTR_FOPEN_SYN_DROPS:
				KTEST_EXPECT(t, nla_len(a) == 2 && nla_get_u16(a) == 2);
				break;
			case TCP_METRICS_ATTR_FOPEN_COOKIE:
				KTEST_EXPECT_EQ(t, nla_len(a), 4);
				KTEST_EXPECT_MEMEQ(t, nla_data(a), "\xde\xad\xbe\xef", 4);
				break;
			}
		}
		// The loop judges only attributes that arrived; this count catches ones missing at the
		// end.
		KTEST_EXPECT_EQ(t, i, ARRAY_SIZE(want_types));
	}

	// A bare entry: addresses and age only, the empty value nest left out.
	tm = tmx_make(t, tmx_local(2), tmx_peer(21));
	if (tm) {
		static const u16 want_types[] = { 1, 11, 3 };
		unsigned int i = 0;

		// Zeroed explicitly, so that the value nest has nothing to hold whatever the entry started
		// with. The timestamp and Fast Open fields are unset too, and their attributes must be
		// absent.
		memset(tm->tcpm_vals, 0, sizeof(tm->tcpm_vals));
		KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_GET, tmx_peer(21), tmx_local(2),
					      &len), 0);
		KTEST_ASSERT(t, len > 0);
		nla_for_each_attr(a, tmx_attrs(tmx_buf, &rem), rem, rem) {
			KTEST_EXPECT_MSG(t, i < ARRAY_SIZE(want_types) && nla_type(a) == want_types[i],
					 "attribute %u is %d", i, nla_type(a));
			i++;
		}
		KTEST_EXPECT_EQ(t, i, ARRAY_SIZE(want_types));
	}
out:
	tmx_nl_close(&nl);
	tmx_purge();
}

static void netlink_request_errors(struct ktest *t)
{
	// 17 bytes long so that the rows can send 15, 16 or 17 of them from the one array: too short,
	// exact and too long.
	static const u8 v6[17] = { 0x20, 0x01, 0x0d, 0xb8 };
	const __be32 peer = tmx_peer(22), local = tmx_local(1), other = tmx_local(9);
	static const u16 two = 0x1234;
	// Not static like the other tables, because its rows point to local variables. The local
	// address also serves as an unknown remote: no entry of the suite has a remote in that range.
	const struct {
		const char *what;
		u8 cmd;
		u16 t1;
		const void *d1;
		int l1;
		u16 t2;
		const void *d2;
		int l2;
		int want;
	} cases[] = {
		{ "get without an address", TCP_METRICS_CMD_GET, 0, nullptr, 0, 0, nullptr, 0,
		  -EAFNOSUPPORT },
		{ "get with a local address only", TCP_METRICS_CMD_GET, TCP_METRICS_ATTR_SADDR_IPV4,
		  &local, 4, 0, nullptr, 0, -EAFNOSUPPORT },
		{ "IPv6 address of 15 bytes", TCP_METRICS_CMD_GET, TCP_METRICS_ATTR_ADDR_IPV6, v6, 15,
		  0, nullptr, 0, -EINVAL },
		{ "IPv6 address of 17 bytes", TCP_METRICS_CMD_GET, TCP_METRICS_ATTR_ADDR_IPV6, v6, 17,
		  0, nullptr, 0, -ERANGE },
		{ "IPv4 address of 2 bytes", TCP_METRICS_CMD_GET, TCP_METRICS_ATTR_ADDR_IPV4, &two, 2,
		  0, nullptr, 0, -ERANGE },
		{ "unknown IPv6 address", TCP_METRICS_CMD_GET, TCP_METRICS_ATTR_ADDR_IPV6, v6, 16, 0,
		  nullptr, 0, -ESRCH },
		{ "unknown IPv4 address", TCP_METRICS_CMD_GET, TCP_METRICS_ATTR_ADDR_IPV4, &local, 4, 0,
		  nullptr, 0, -ESRCH },
		{ "known remote, other local", TCP_METRICS_CMD_GET, TCP_METRICS_ATTR_ADDR_IPV4, &peer,
		  4, TCP_METRICS_ATTR_SADDR_IPV4, &other, 4, -ESRCH },
		{ "malformed local address is ignored", TCP_METRICS_CMD_GET,
		  TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4, TCP_METRICS_ATTR_SADDR_IPV4, &two, 2, 0 },
		{ "short IPv6 local address is ignored", TCP_METRICS_CMD_GET,
		  TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4, TCP_METRICS_ATTR_SADDR_IPV6, v6, 15, 0 },
		{ "both addresses", TCP_METRICS_CMD_GET, TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4,
		  TCP_METRICS_ATTR_SADDR_IPV4, &local, 4, 0 },
		{ "delete unknown", TCP_METRICS_CMD_DEL, TCP_METRICS_ATTR_ADDR_IPV4, &local, 4, 0,
		  nullptr, 0, -ESRCH },
		{ "delete with a short IPv6 address", TCP_METRICS_CMD_DEL, TCP_METRICS_ATTR_ADDR_IPV6,
		  v6, 15, 0, nullptr, 0, -EINVAL },
		{ "unknown command", 9, 0, nullptr, 0, 0, nullptr, 0, -EOPNOTSUPP },
	};
	struct tmx_nl nl;

	KTEST_ASSERT(t, tmx_nl_open(t, &nl));
	KTEST_ASSERT(t, tmx_make(t, local, peer) != nullptr);
	for (const auto &c : cases) {
		struct tmx_req r;
		int len;

		tmx_req_start(&r, nl.family, c.cmd, 0);
		// Type 0 marks an attribute the row does not send.
		if (c.t1)
			tmx_req_attr(&r, c.t1, c.d1, c.l1);
		if (c.t2)
			tmx_req_attr(&r, c.t2, c.d2, c.l2);
		int err = tmx_nl_ask(&nl, &r, &len);
		KTEST_EXPECT_MSG(t, err == c.want, "%s: %d, expected %d", c.what, err, c.want);
		// The rows that succeed are all gets, so a reply is due exactly when 0 is expected; an
		// error must come with the acknowledgement alone.
		KTEST_EXPECT_MSG(t, (len > 0) == (c.want == 0), "%s: reply of %d bytes", c.what, len);
	}
	tmx_nl_close(&nl);
	tmx_purge();
}

static void netlink_delete_and_flush(struct ktest *t)
{
	// Used for its address only, as a value for tcpm_net that differs from init_net; the entry's
	// owner is compared and not looked into.
	static char other_net[256] __aligned(64);
	struct net *other = (struct net *)other_net;
	struct tmx_nl nl;
	int len;

	KTEST_ASSERT(t, tmx_nl_open(t, &nl));
	struct tcp_metrics_block *a = tmx_make(t, tmx_local(1), tmx_peer(23));
	struct tcp_metrics_block *b = tmx_make(t, tmx_local(2), tmx_peer(23));
	struct tcp_metrics_block *c = tmx_make(t, tmx_local(1), tmx_peer(24));
	KTEST_ASSERT(t, a && b && c);

	// With a local address only that entry goes.
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_DEL, tmx_peer(23), tmx_local(2), &len), 0);
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_GET, tmx_peer(23), tmx_local(2), &len),
			-ESRCH);
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_GET, tmx_peer(23), tmx_local(1), &len), 0);
	// Without one, every entry of the remote address.
	b = tmx_make(t, tmx_local(2), tmx_peer(23));
	KTEST_ASSERT(t, b != nullptr);
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_DEL, tmx_peer(23), 0, &len), 0);
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_GET, tmx_peer(23), 0, &len), -ESRCH);
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_GET, tmx_peer(24), 0, &len), 0);

	// An entry of another namespace is neither seen nor flushed from this one.
	a = tmx_make(t, tmx_local(1), tmx_peer(25));
	KTEST_ASSERT(t, a != nullptr);
	// The entry keeps its place in the chain that init_net's lookups walk. They meet it there and
	// have to refuse it by its namespace, which a different bucket would otherwise have hidden.
	a->tcpm_net = other;
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_GET, tmx_peer(25), 0, &len), -ESRCH);
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_DEL, 0, 0, &len), 0);
	KTEST_EXPECT_EQ(t, tmx_nl_cmd(&nl, TCP_METRICS_CMD_GET, tmx_peer(24), 0, &len), -ESRCH);
	bool survived = false;
	// A lookup no longer finds the entry, so the whole table is searched for it. The pointers are
	// compared first, so the namespace is read only from an entry still linked.
	for (unsigned int row = 0; row < 1U << tcp_metrics_hash_log; row++)
		for (struct tcp_metrics_block *tm = tcp_metrics_hash[row].chain; tm; tm = tm->tcpm_next)
			if (tm == a && tm->tcpm_net == other)
				survived = true;
	KTEST_EXPECT(t, survived);
	// Chosen by namespace, not by address, so the changed entry goes even though it is not
	// init_net's.
	tmx_purge(other);
	tmx_nl_close(&nl);
	tmx_purge();
}

// A dump cut by a full buffer goes on where it stopped: every entry exactly once, also when
// it stopped inside a chain (six local addresses to each remote address share one).
static void dump_resumes(struct ktest *t)
{
	// LOCALS is as many as one chain takes before it reuses its oldest entry; a seventh local
	// address would push out an earlier one and the dump could not show it.
	enum { PEERS = 4, LOCALS = 6, N = PEERS * LOCALS };
	int seen[N] = {};
	struct nlmsghdr req = { sizeof(req), 0, NLM_F_REQUEST | NLM_F_DUMP, 5, 0 };
	struct netlink_callback cb;
	struct sk_buff *reqskb = alloc_skb(64, GFP_KERNEL);
	int calls = 0;

	KTEST_ASSERT(t, reqskb != nullptr);
	NETLINK_CB(reqskb).portid = 4242;
	// Zeroed once, before the first call: the callback carries the position from one call to the
	// next, and clearing it in the loop would restart the dump each time.
	memset(&cb, 0, sizeof(cb));
	cb.skb = reqskb;
	cb.nlh = &req;
	for (int i = 0; i < N; i++)
		KTEST_ASSERT(t, tmx_make(t, tmx_local((u8)(1 + i % LOCALS)),
					 tmx_peer((u8)(30 + i / LOCALS))) != nullptr);

	for (;;) {
		struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
		struct nlmsghdr *nlh;
		int rem;

		KTEST_ASSERT(t, skb != nullptr);
		// Room for four of these entries: no chain fits whole.
		skb_reserve(skb, (int)skb_tailroom(skb) - 200);
		// Lent for the call, so that the dump knows its namespace, and taken back before the
		// buffer is freed because no reference was taken.
		skb->sk = init_net.genl_sock;
		int ret = tcp_metrics_nl_dump(skb, &cb);
		skb->sk = nullptr;
		calls++;
		// A dump returns the bytes it wrote, and an empty buffer with a 0 is its end.
		KTEST_EXPECT_EQ(t, ret, (int)skb->len);
		nlmsg_for_each_msg(nlh, (struct nlmsghdr *)skb->data, (int)skb->len, rem) {
			struct nlattr *a;
			int arem;
			u32 peer = 0, local = 0;

			KTEST_EXPECT(t, nlh->nlmsg_flags & NLM_F_MULTI);
			KTEST_EXPECT_EQ(t, nlh->nlmsg_pid, 4242U);
			KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 5U);
			nla_for_each_attr(a, tmx_attrs(nlh, &arem), arem, arem) {
				if (nla_type(a) == TCP_METRICS_ATTR_ADDR_IPV4)
					peer = ntohl(nla_get_u32(a));
				if (nla_type(a) == TCP_METRICS_ATTR_SADDR_IPV4)
					local = ntohl(nla_get_u32(a));
			}
			u32 p = peer & 0xff, l = local & 0xff;
			// The dump covers the whole namespace, so entries of other remotes are passed over.
			// The index undoes the numbering used above: entry 13 is local 2 of remote 32, and (32
			// - 30) * 6 + 2 - 1 is 13 again.
			if ((peer & 0xffffff00) == ntohl(tmx_peer(0)) && p >= 30 && p < 30 + PEERS &&
			    l >= 1 && l <= LOCALS)
				seen[(p - 30) * LOCALS + l - 1]++;
		}
		// Nothing may be left behind the last message: an entry that does not fit has to be taken
		// back whole.
		KTEST_EXPECT_EQ(t, rem, 0);
		bool done = skb->len == 0;
		kfree_skb(skb);
		// The limit of 96 calls ends the loop if a dump keeps returning the same entries; the
		// counts below then show the repeats.
		if (done || calls > 4 * N)
			break;
	}
	// 24 entries at four to a buffer need at least six calls and an empty one. Fewer than three
	// would mean that the buffer did not cut the dump and nothing was resumed.
	KTEST_EXPECT_GT(t, calls, 2);
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_MSG(t, seen[i] == 1, "remote %d local %d seen %d times", 30 + i / LOCALS,
				 1 + i % LOCALS, seen[i]);
	kfree_skb(reqskb);
	tmx_purge();
}

KTEST_SUITE(tcp_metrics, KTEST_CASE(table_size_follows_memory),
	    KTEST_CASE(long_chain_reuses_oldest), KTEST_CASE(removed_entry_not_found_again),
	    KTEST_CASE(memo_tells_pairs_apart), KTEST_CASE(end_takes_start_entry),
	    KTEST_CASE(old_entry_refreshed_from_route),
	    KTEST_CASE(update_rtt_and_rttvar), KTEST_CASE(update_windows),
	    KTEST_CASE(update_needs_route_and_knob), KTEST_CASE(init_reads_back),
	    KTEST_CASE(close_then_reconnect), KTEST_CASE(peer_proven), KTEST_CASE(stamps_for_time_wait),
	    KTEST_CASE(fetch_stamp_on_connect), KTEST_CASE(fastopen_cache),
	    KTEST_CASE(netlink_get_layout), KTEST_CASE(netlink_request_errors),
	    KTEST_CASE(netlink_delete_and_flush), KTEST_CASE(dump_resumes));
