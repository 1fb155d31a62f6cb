// Sending from user space: data copied into write-queue buffers no larger than the size goal,
// sequence numbers that follow the bytes, appending to an unsent tail, the push mark and
// corking, the size goal under segmentation offload, autocorking, and the errors of a send.
#include "tcp_socket_fixture.h"
#include "tcp_pair_fixture.h"
#include <norvo/netdevice.h>
#include <norvo/workqueue.h>
#include <norvo/ktest_mem.h>
#include <norvo/vmalloc.h>
#include <norvo/fs.h>

static char tx_pattern[8192];

static void tx_fill_pattern(void)
{
	for (unsigned int i = 0; i < sizeof(tx_pattern); i++)
		tx_pattern[i] = (char)('a' + i % 23);
}

// write(2) of the pattern's first `len` bytes on the sock, through `file`, non-blocking, from
// kernel memory under the kernel limit.
static ssize_t tx_write_pattern(struct file *file, struct tsock *f, size_t len)
{
	mm_segment_t old = get_fs();
	ssize_t n;

	file->private_data = f->sock;
	file->f_flags = O_NONBLOCK;
	set_fs(KERNEL_DS);
	n = tcp_write_user(file, ktest_user_ptr(tx_pattern), len);
	set_fs(old);
	return n;
}

// The socket's route as a device that segments TCP itself would give it.
static void tx_offload(struct tsock *f, unsigned int max_size, unsigned int max_segs)
{
	f->sk->sk_route_caps = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
	f->sk->sk_gso_type = SKB_GSO_TCPV4;
	f->sk->sk_gso_max_size = max_size;
	f->sk->sk_gso_max_segs = max_segs;
}

// Every queued buffer: contiguous sequence numbers, length equal to its sequence span, at most
// `max` bytes, and the written bytes in order.
static void tx_check_queue(struct ktest *t, struct tsock *f, u32 start, unsigned int total,
			   unsigned int max)
{
	struct sk_buff *skb;
	u32 seq = start;
	KTEST_BIG(char, buf, 4096);

	skb_queue_walk(&f->sk->sk_write_queue, skb) {
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, seq);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq, skb->len);
		KTEST_EXPECT_LE(t, skb->len, max);
		if (skb->len <= sizeof(buf) && skb_copy_bits(skb, 0, buf, (int)skb->len) == 0)
			KTEST_EXPECT(t, !memcmp(buf, tx_pattern + (seq - start), skb->len));
		seq = TCP_SKB_CB(skb)->end_seq;
	}
	KTEST_EXPECT_EQ(t, seq - start, total);
	KTEST_EXPECT_EQ(t, f->tp->write_seq, start + total);
}

// A buffer of a route that does not sum is filled to a segment at most; one that segments has a
// larger size goal, which the head of a new buffer holds less than, and the pages the rest.
static void sendmsg_fills_buffers_to_mss(struct ktest *t)
{
	static const struct {
		unsigned int mss, len, buffers;
		bool segments;
	} cases[] = {
		{ 1000, 2500, 3, false },
		{ 1000, 1000, 1, false },
		{ 536, 1, 1, false },
		{ 1460, 8000, 6, false },
		{ 4000, 10000, 3, true },
		{ 2000, 8000, 4, true },
	};

	tx_fill_pattern();
	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		if (c.segments) {
			tx_offload(&f, 65536, 65535);
			f.sk->sk_route_caps &= ~NETIF_F_HW_CSUM;
		}
		f.tp->mss_cache = c.mss;
		KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, c.len, MSG_DONTWAIT), (int)c.len);
		KTEST_EXPECT_MSG(t, tsock_write_queue_len(&f) == c.buffers, "mss %u len %u: %u buffers",
				 c.mss, c.len, tsock_write_queue_len(&f));
		tx_check_queue(t, &f, 1000, c.len, c.mss);
		KTEST_EXPECT(t, f.sk->sk_send_head == skb_peek(&f.sk->sk_write_queue));
		tsock_drop(&f);
	}
}

// Small writes grow the unsent tail up to the MSS before a new buffer starts.
static void sendmsg_appends_to_unsent_tail(struct ktest *t)
{
	struct tsock f;

	tx_fill_pattern();
	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 100, MSG_DONTWAIT), 100);
	KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern + 100, 200, MSG_DONTWAIT), 200);
	KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 1U);
	KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern + 300, 900, MSG_DONTWAIT), 900);
	KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 2U);
	tx_check_queue(t, &f, 1000, 1200, 1000);

	// Once sent, a buffer is never appended to.
	f.sk->sk_send_head = nullptr;
	f.tp->snd_nxt = f.tp->write_seq;
	KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern + 1200, 10, MSG_DONTWAIT), 10);
	KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 3U);
	KTEST_EXPECT_EQ(t, skb_peek_tail(&f.sk->sk_write_queue)->len, 10U);
	KTEST_EXPECT(t, f.sk->sk_send_head == skb_peek_tail(&f.sk->sk_write_queue));
	tsock_drop(&f);
}

// A write shorter than a segment, with nothing unsent, goes into one new buffer: whole in its
// head when the head holds it, else the head filled and the rest in page fragments; either
// way the buffer is the send head and its memory is charged.
static void sendmsg_short_write_one_buffer(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int len;
		bool offload; // the route gathers and segments: a small head, pages for the rest
		bool paged;
	} cases[] = {
		{ "one byte", 1, false, false },
		{ "just under the segment", 3999, false, false },
		{ "within the small head", 100, true, false },
		{ "past the small head", 3000, true, true },
	};

	tx_fill_pattern();
	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		if (c.offload)
			tx_offload(&f, 65536, 65535);
		f.tp->mss_cache = 4000;
		KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, c.len, MSG_DONTWAIT), (int)c.len);
		KTEST_EXPECT_MSG(t, tsock_write_queue_len(&f) == 1U, "%s: %u buffers", c.what,
				 tsock_write_queue_len(&f));
		struct sk_buff *skb = skb_peek(&f.sk->sk_write_queue);

		if (skb) {
			KTEST_EXPECT_MSG(t, skb_is_nonlinear(skb) == c.paged, "%s: %u bytes in pages",
					 c.what, skb->data_len);
			KTEST_EXPECT_EQ(t, f.sk->sk_wmem_queued, (int)skb->truesize);
		}
		KTEST_EXPECT(t, f.sk->sk_send_head == skb);
		tx_check_queue(t, &f, 1000, c.len, c.len);
		tsock_drop(&f);
	}
}

// The short write's segment, on a route that delivers it to the case.
static struct sk_buff_head tx_sent;

static int tx_capture_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	(void)sk;
	(void)fl;
	skb_queue_tail(&tx_sent, skb);
	return 0;
}

static const struct inet_connection_sock_af_ops tx_capture_af_ops = {
	.queue_xmit = tx_capture_xmit,
	.send_check = netkit_tcp_send_check,
	.net_header_len = 20,
	.sockaddr_len = 16,
};

// An established sock whose segments reach tx_sent: false if none could be made.
static bool tx_capture_open(struct ktest *t, struct tsock *f)
{
	if (!tsock_open(t, f))
		return false;
	tsock_connect(f, TCP_ESTABLISHED);
	inet_csk(f->sk)->icsk_af_ops = &tx_capture_af_ops;
	return true;
}

// Digest keys: the sock's own (a key object the digest below recognises, the digest a fixed
// pattern), or none for this sock while others hold keys.
static u8 tx_md5_key;

static struct tcp_md5sig_key *tx_md5_own(struct sock *sk, const struct sock *addr_sk)
{
	(void)sk;
	(void)addr_sk;
	return (struct tcp_md5sig_key *)&tx_md5_key;
}

static struct tcp_md5sig_key *tx_md5_none(struct sock *sk, const struct sock *addr_sk)
{
	(void)sk;
	(void)addr_sk;
	return nullptr;
}

static int tx_md5_hash(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
		       const struct sk_buff *skb)
{
	(void)md5;
	(void)sk;
	(void)skb;
	memset(location, 0xAB, 16);
	return 0;
}

static const struct tcp_sock_af_ops tx_md5_own_ops = { .md5_lookup = tx_md5_own,
							.calc_md5_hash = tx_md5_hash };
static const struct tcp_sock_af_ops tx_md5_none_ops = { .md5_lookup = tx_md5_none,
							 .calc_md5_hash = tx_md5_hash };

static u32 tx_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// write(2) of a byte on a sock with nothing unsent carries the options the sock's state asks
// for, whichever way it is pushed: the timestamps alone, the SACK block or D-SACK to report
// after them, the signature first for a key of its own, and no signature where only other
// socks hold keys.
static void short_write_options_on_the_wire(struct ktest *t)
{
	enum { NO_KEY, KEY_ELSEWHERE, KEY_OWN };
	static const struct {
		const char *what;
		u8 num_sacks;
		bool dsack;
		int key;
		unsigned int optlen;
	} cases[] = {
		{ "timestamps alone", 0, false, NO_KEY, 12 },
		{ "a SACK block to report", 1, false, NO_KEY, 12 + 12 },
		{ "a D-SACK to report", 0, true, NO_KEY, 12 + 12 },
		{ "a digest key elsewhere", 0, false, KEY_ELSEWHERE, 12 },
		{ "a digest key of its own", 0, false, KEY_OWN, 20 + 12 },
	};
	static const u8 ts_kind[4] = { 1, 1, 8, 10 }, sack_kind[4] = { 1, 1, 5, 10 };

	tx_fill_pattern();
	skb_queue_head_init(&tx_sent);
	for (const auto &c : cases) {
		static struct file file;
		struct tsock f;

		if (!tx_capture_open(t, &f))
			return;
		f.tp->rx_opt.tstamp_ok = 1;
		f.tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		f.tp->rx_opt.sack_ok = 1;
		f.tp->rx_opt.num_sacks = c.num_sacks;
		f.tp->rx_opt.dsack = c.dsack;
		f.tp->selective_acks[0] = { 100, 150 };
		f.tp->duplicate_sack[0] = { 10, 20 };
		if (c.key != NO_KEY) {
			f.tp->af_specific = c.key == KEY_OWN ? &tx_md5_own_ops : &tx_md5_none_ops;
			atomic_inc(&tcp_md5_sockets);
		}
		KTEST_EXPECT_EQ(t, tx_write_pattern(&file, &f, 1), (ssize_t)1);
		if (c.key != NO_KEY)
			atomic_dec(&tcp_md5_sockets);

		struct sk_buff *skb = skb_dequeue(&tx_sent);

		KTEST_EXPECT_MSG(t, skb && skb_queue_empty(&tx_sent), "%s: segments sent", c.what);
		if (skb) {
			const struct tcphdr *th = tcp_hdr(skb);
			const u8 *o = (const u8 *)(th + 1);
			const u8 *ts = o + (c.key == KEY_OWN ? 20 : 0);

			KTEST_EXPECT_MSG(t, th->doff * 4u == 20 + c.optlen, "%s: header %u", c.what,
					 th->doff * 4u);
			KTEST_EXPECT_MSG(t, skb->len == th->doff * 4u + 1 &&
						    skb->data[th->doff * 4u] == tx_pattern[0],
					 "%s: payload", c.what);
			KTEST_EXPECT_MSG(t, c.key != KEY_OWN || (o[0] == 1 && o[1] == 1 && o[2] == 19 &&
								 o[3] == 18 && o[4] == 0xAB),
					 "%s: signature", c.what);
			KTEST_EXPECT_MSG(t, !memcmp(ts, ts_kind, 4), "%s: timestamps", c.what);
			if (c.num_sacks || c.dsack) {
				const struct tcp_sack_block *b =
					c.dsack ? &f.tp->duplicate_sack[0] : &f.tp->selective_acks[0];

				KTEST_EXPECT_MSG(t, !memcmp(ts + 12, sack_kind, 4) &&
							    tx_be32(ts + 16) == b->start_seq &&
							    tx_be32(ts + 20) == b->end_seq,
						 "%s: SACK block", c.what);
			}
			kfree_skb(skb);
		}
		tsock_drop(&f);
	}
}

// write(2) around the segment size, with nothing unsent nor in flight: what goes on the wire and
// the small segment's mark, which only a segment shorter than the size sets (Nagle's test of
// the next write reads it).
static void short_write_segment_boundary(struct ktest *t)
{
	static const struct {
		unsigned int len;
		u32 sml; // the small segment's mark after, from the start of the stream
	} cases[] = {
		{ 1, 1 },
		{ 999, 999 },
		{ 1000, 0 },
	};

	tx_fill_pattern();
	skb_queue_head_init(&tx_sent);
	for (const auto &c : cases) {
		static struct file file;
		struct tsock f;

		if (!tx_capture_open(t, &f))
			return;
		f.tp->snd_sml = 0;
		KTEST_EXPECT_EQ(t, tx_write_pattern(&file, &f, c.len), (ssize_t)c.len);

		struct sk_buff *skb = skb_dequeue(&tx_sent);

		KTEST_EXPECT_MSG(t, skb && skb_queue_empty(&tx_sent), "%u: segments sent", c.len);
		if (skb) {
			const struct tcphdr *th = tcp_hdr(skb);
			unsigned int hlen = th->doff * 4u;

			KTEST_EXPECT_MSG(t, skb->len - hlen == c.len && ntohl(th->seq) == 1000 &&
						    !memcmp(skb->data + hlen, tx_pattern, c.len),
					 "%u: %u bytes at %u", c.len, skb->len - hlen, ntohl(th->seq));
			kfree_skb(skb);
		}
		skb_queue_purge(&tx_sent);
		KTEST_EXPECT_EQ(t, f.tp->snd_nxt, 1000 + c.len);
		KTEST_EXPECT_EQ(t, f.tp->write_seq, 1000 + c.len);
		KTEST_EXPECT_EQ(t, f.tp->packets_out, 1U);
		KTEST_EXPECT_EQ(t, f.tp->snd_sml, c.sml ? 1000 + c.sml : 0U);
		KTEST_EXPECT(t, !f.sk->sk_send_head);
		tsock_drop(&f);
	}
}

// A pair of the class a write asks for (tcp_keep_scribbled_pair): the pair the sock's next
// write takes.
static struct sk_buff *tx_keep_scribbled_pair(struct sock *sk, bool bulk, u8 fill)
{
	unsigned int head =
		ALIGN(bulk ? (unsigned int)SKB_WITH_OVERHEAD(2048 - MAX_TCP_HEADER) : 536U, 4);

	return tcp_keep_scribbled_pair(sk, head, bulk, fill);
}

// A write's first new buffer made from a kept pair, whose header the take leaves uncleared
// where the write stores first, is the buffer a pair from the caches gives: a pair scribbled
// over below its offsets ends up with the same header as the clean one, but for its own queue's
// links, its send time, the padding before its control block, the IP layer's area of that
// block and the block's tail past TCP's fields, whatever the take left
// (two fillings, so that no word passes by being the one filling's by chance). A short write
// takes the CPU's spare place, a write of a segment or more the stash of pairs whose companion
// went last. What the IP layer is handed of the buffer is tested below.
static void sendmsg_kept_pair_header(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int len;
		bool bulk;
		u8 fill;
	} cases[] = {
		{ "short write, spare place", 1, false, 0xa5 },
		{ "short write, spare place, other filling", 1, false, 0x5a },
		{ "bulk write, stash", 3000, true, 0xa5 },
		{ "bulk write, stash, other filling", 3000, true, 0x5a },
	};
	constexpr unsigned int from = __builtin_offsetof(struct sk_buff, sk);
	constexpr unsigned int to = __builtin_offsetof(struct sk_buff, protocol);

	tx_fill_pattern();
	for (const auto &c : cases) {
		struct tsock clean, dirty;

		if (!tsock_open(t, &clean))
			return;
		if (!tsock_open(t, &dirty)) {
			tsock_drop(&clean);
			return;
		}
		struct tsock *both[] = { &clean, &dirty };

		for (struct tsock *f : both) {
			tsock_connect(f, TCP_ESTABLISHED);
			if (c.bulk)
				tx_offload(f, 65536, 65535);
			f->tp->mss_cache = c.bulk ? 1000 : 536;
		}

		skb_spares_drain();
		KTEST_EXPECT_EQ(t, tsock_send(&clean, tx_pattern, c.len, MSG_DONTWAIT), (int)c.len);
		struct sk_buff *ref = skb_peek(&clean.sk->sk_write_queue);
		skb_spares_drain();

		KTEST_ASSERT(t, ref);
		struct sk_buff *spare = tx_keep_scribbled_pair(dirty.sk, c.bulk, c.fill);
		KTEST_EXPECT_MSG(t, spare, "%s: pair not kept", c.what);
		KTEST_ASSERT(t, spare);

		KTEST_EXPECT_EQ(t, tsock_send(&dirty, tx_pattern, c.len, MSG_DONTWAIT), (int)c.len);
		struct sk_buff *skb = skb_peek(&dirty.sk->sk_write_queue);

		KTEST_EXPECT_MSG(t, skb == spare, "%s: kept pair not taken", c.what);
		KTEST_ASSERT(t, skb == spare);
		// Its forward link is the queue's walk below.
		KTEST_EXPECT(t, skb->prev == (struct sk_buff *)&dirty.sk->sk_write_queue);
		for (unsigned int off = from; off < to; off += sizeof(u32)) {
			if (tcp_kept_pair_word_unread(off))
				continue;
			u32 got = *(const u32 *)((const char *)skb + off);
			u32 want = *(const u32 *)((const char *)ref + off);

			KTEST_EXPECT_MSG(t, got == want, "%s: word at %u: %#x, a clean pair's %#x",
					 c.what, off, got, want);
		}
		tx_check_queue(t, &dirty, 1000, c.len, c.bulk ? 65536 : 1);
		tsock_drop(&dirty);
		tsock_drop(&clean);
	}
}

// The segment taken off the capture, and whether the IP layer's area of its control block was
// handed down clear.
static bool tx_sent_ip_area_clear(struct ktest *t, const char *what)
{
	struct sk_buff *skb = skb_dequeue(&tx_sent);
	bool clear = true;

	KTEST_EXPECT_MSG(t, skb && skb_queue_empty(&tx_sent), "%s: segments sent", what);
	if (!skb)
		return false;
	for (unsigned int i = 0; i < sizeof(((struct tcp_skb_cb *)0)->header); i++)
		clear &= !skb->cb[i];
	kfree_skb(skb);
	return clear;
}

// A short write's buffer made from a pair scribbled over keeps whatever the take left in the IP
// layer's area of its control block: every transmit of it hands that layer the area clear, the
// first one's clone of the fresh buffer, a copy made while another clone still holds its data,
// and the companion's clone of a buffer sent before.
static void kept_pair_ip_area_handed_down_clear(struct ktest *t)
{
	static const u8 fills[] = { 0xa5, 0x5a };

	tx_fill_pattern();
	skb_queue_head_init(&tx_sent);
	for (u8 fill : fills) {
		static struct file file;
		struct tsock f;

		if (!tx_capture_open(t, &f))
			return;
		f.tp->mss_cache = 536;
		skb_spares_drain();
		struct sk_buff *spare = tx_keep_scribbled_pair(f.sk, false, fill);
		KTEST_EXPECT_MSG(t, spare, "%#x: pair not kept", fill);
		KTEST_ASSERT(t, spare);

		KTEST_EXPECT_EQ(t, tx_write_pattern(&file, &f, 1), (ssize_t)1);
		struct sk_buff *skb = skb_peek(&f.sk->sk_write_queue);
		KTEST_EXPECT_MSG(t, skb == spare, "%#x: kept pair not taken", fill);
		KTEST_ASSERT(t, skb == spare);
		KTEST_EXPECT_MSG(t, tx_sent_ip_area_clear(t, "first transmit"),
				 "%#x: first transmit's area", fill);

		// Another clone holds the data: the resend is a copy.
		struct sk_buff *held = skb_clone(skb, GFP_KERNEL);
		KTEST_ASSERT(t, held);
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_ATOMIC), 0);
		KTEST_EXPECT_MSG(t, tx_sent_ip_area_clear(t, "copy"), "%#x: copy's area", fill);
		kfree_skb(held);

		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_ATOMIC), 0);
		KTEST_EXPECT_MSG(t, tx_sent_ip_area_clear(t, "companion"),
				 "%#x: companion's area", fill);
		skb_queue_purge(&tx_sent);
		tsock_drop(&f);
	}
}

// A short write's buffer has its header released as a bulk write's entail leaves it, whether
// its pair came from the CPU's place (released in its set-up) or from the caches: the payload's
// count taken with the mark, the transmit's clone one user of the data more, and the buffer the
// last once the clone is gone.
static void short_write_header_released(struct ktest *t)
{
	static const struct {
		const char *what;
		bool placed;
	} cases[] = {
		{ "place", true },
		{ "caches", false },
	};
	constexpr int released = (1 << SKB_DATAREF_SHIFT) + 1;

	tx_fill_pattern();
	skb_queue_head_init(&tx_sent);
	for (const auto &c : cases) {
		static struct file file;
		struct tsock f;
		struct sk_buff *spare = nullptr;

		if (!tx_capture_open(t, &f))
			return;
		f.tp->mss_cache = 536;
		skb_spares_drain();
		if (c.placed) {
			spare = tx_keep_scribbled_pair(f.sk, false, 0xa5);
			KTEST_EXPECT_MSG(t, spare, "%s: pair not kept", c.what);
			KTEST_ASSERT(t, spare);
		}
		KTEST_EXPECT_EQ(t, tx_write_pattern(&file, &f, 1), (ssize_t)1);
		struct sk_buff *skb = skb_peek(&f.sk->sk_write_queue);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_MSG(t, !c.placed || skb == spare, "%s: kept pair not taken", c.what);
		KTEST_EXPECT_MSG(t, skb->nohdr && skb->fclone == SKB_FCLONE_ORIG && skb->cloned,
				 "%s: marks %#x", c.what, skb_clone_bits(skb));
		KTEST_EXPECT_MSG(t, atomic_read(&skb_shinfo(skb)->dataref) == released + 1,
				 "%s: data users %#x with the clone out", c.what,
				 atomic_read(&skb_shinfo(skb)->dataref));
		skb_queue_purge(&tx_sent);
		KTEST_EXPECT_MSG(t, atomic_read(&skb_shinfo(skb)->dataref) == released,
				 "%s: data users %#x", c.what, atomic_read(&skb_shinfo(skb)->dataref));
		tsock_drop(&f);
	}
}

// The tail gets PSH and pushed_seq follows unless MSG_MORE corks it; MSG_OOB marks the urgent
// pointer at the end of the write.
static void sendmsg_push_marks(struct ktest *t)
{
	static const struct {
		int flags;
		unsigned int max_window;
		bool psh;
		bool urgent;
	} cases[] = {
		{ 0, 65535, true, false },
		{ MSG_MORE, 65535, false, false },
		// More than half the largest window written since the last push: push anyway.
		{ MSG_MORE, 100, true, false },
		{ MSG_OOB, 65535, true, true },
	};

	tx_fill_pattern();
	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		f.tp->max_window = c.max_window;
		KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 300, MSG_DONTWAIT | c.flags), 300);
		struct sk_buff *tail = skb_peek_tail(&f.sk->sk_write_queue);

		KTEST_EXPECT_MSG(t, !!(TCP_SKB_CB(tail)->tcp_flags & TCPHDR_PSH) == c.psh,
				 "flags %x window %u: PSH", c.flags, c.max_window);
		KTEST_EXPECT_EQ(t, f.tp->pushed_seq == f.tp->write_seq, c.psh);
		KTEST_EXPECT_EQ(t, f.tp->snd_up == f.tp->write_seq, c.urgent);
		KTEST_EXPECT(t, TCP_SKB_CB(tail)->tcp_flags & TCPHDR_ACK);
		tsock_drop(&f);
	}
}

// With segmentation offload a buffer grows to whole segments up to the device's size, never
// beyond half the peer's largest window.
static void size_goal_with_offload(struct ktest *t)
{
	static const struct {
		unsigned int gso_max_size, max_window, mss;
		u16 gso_max_segs;
		int flags;
		int goal;
	} cases[] = {
		{ 65536, 0, 1000, 65535, 0, 65000 },
		{ 65536, 20000, 1000, 65535, 0, 10000 },
		{ 65536, 0, 1000, 8, 0, 8000 },
		{ 65536, 0, 1448, 65535, 0, 65160 },
		{ 65536, 0, 1000, 65535, MSG_OOB, 1000 },
		{ 65536, 300, 1000, 65535, 0, 1000 },
	};

	for (const auto &c : cases) {
		struct tsock f;
		int goal = 0;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		tx_offload(&f, c.gso_max_size, c.gso_max_segs);
		f.tp->max_window = c.max_window;
		f.tp->mss_cache = c.mss;
		lock_sock(f.sk);
		int mss = tcp_send_mss(f.sk, &goal, c.flags);
		release_sock(f.sk);
		KTEST_EXPECT_EQ(t, mss, (int)c.mss);
		KTEST_EXPECT_MSG(t, goal == c.goal, "size %u window %u mss %u segs %u: goal %d",
				 c.gso_max_size, c.max_window, c.mss, c.gso_max_segs, goal);
		tsock_drop(&f);
	}
}

// A short tail that is not the queue head waits while the host queues still hold this
// socket's packets; the counter and the throttle bit record it once.
static void autocork_holds_short_tail(struct ktest *t)
{
	static const struct {
		int knob;
		bool corks;
	} cases[] = { { 1, true }, { 0, false } };
	int saved = sysctl_tcp_autocorking;

	tx_fill_pattern();
	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		sysctl_tcp_autocorking = c.knob;
		tsock_connect(&f, TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 100, MSG_DONTWAIT), 100);
		// The first buffer left and sits in a device queue.
		f.sk->sk_send_head = nullptr;
		f.tp->snd_nxt = f.tp->write_seq;
		atomic_add(64 * 1024, &f.sk->sk_wmem_alloc);
		unsigned long before = tsock_ext_mib(NORVO_MIB_TCPAUTOCORKING);

		KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 50, MSG_DONTWAIT), 50);
		KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 50, MSG_DONTWAIT), 50);
		KTEST_EXPECT_MSG(t, tsock_ext_mib(NORVO_MIB_TCPAUTOCORKING) - before == (c.corks ? 1UL : 0UL),
				 "knob %d: counted %lu", c.knob,
				 tsock_ext_mib(NORVO_MIB_TCPAUTOCORKING) - before);
		KTEST_EXPECT(t, !!test_bit(TSQ_THROTTLED, &f.tp->tsq_flags) == c.corks);
		// The two small writes share one buffer.
		KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 2U);
		atomic_sub(64 * 1024, &f.sk->sk_wmem_alloc);
		tsock_drop(&f);
	}
	sysctl_tcp_autocorking = saved;
}

static void sendmsg_errors(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		int shutdown;
		int sk_err;
		int repair_queue; // -1: not in repair mode
		int flags;
		int expect;
	} cases[] = {
		{ "after shutdown", TCP_ESTABLISHED, SEND_SHUTDOWN, 0, -1, MSG_NOSIGNAL, -EPIPE },
		{ "pending error", TCP_ESTABLISHED, 0, ECONNRESET, -1, MSG_NOSIGNAL, -ECONNRESET },
		{ "still connecting", TCP_SYN_SENT, 0, 0, -1, 0, -EAGAIN },
		{ "never connected", TCP_CLOSE, 0, 0, -1, MSG_NOSIGNAL, -EPIPE },
		{ "repair without a queue", TCP_ESTABLISHED, 0, 0, TCP_NO_QUEUE, 0, -EINVAL },
		{ "fast open off for clients", TCP_CLOSE, 0, 0, -1, MSG_FASTOPEN, -EOPNOTSUPP },
	};
	int saved_fastopen = sysctl_tcp_fastopen;

	tx_fill_pattern();
	sysctl_tcp_fastopen = 0;
	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			break;
		tsock_connect(&f, c.state);
		f.sk->sk_shutdown = (unsigned int)c.shutdown;
		f.sk->sk_err = c.sk_err;
		if (c.repair_queue >= 0) {
			f.tp->repair = 1;
			f.tp->repair_queue = (u8)c.repair_queue;
		}
		int ret = tsock_send(&f, tx_pattern, 10, MSG_DONTWAIT | c.flags);

		KTEST_EXPECT_MSG(t, ret == c.expect, "%s: %d", c.what, ret);
		KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 0U);
		KTEST_EXPECT_EQ(t, f.tp->write_seq, 1000U);
		// The pending error is reported once.
		KTEST_EXPECT_EQ(t, f.sk->sk_err, 0);
		f.tp->repair = 0;
		tsock_drop(&f);
	}
	sysctl_tcp_fastopen = saved_fastopen;
}

// write(2) waits as the file's blocking mode says, whatever other bits its flags hold: still
// connecting, a non-blocking file's write fails at once, a blocking one's waits out the send
// timeout first, also with the creation bit, which has the value of the don't-wait flag.
static void write_takes_blocking_mode_alone(struct ktest *t)
{
	static const struct {
		unsigned int f_flags;
		bool waits;
	} cases[] = {
		{ O_NONBLOCK, false },
		{ O_NONBLOCK | O_RDWR | O_APPEND | O_DIRECT, false },
		{ O_RDWR, true },
		{ O_RDWR | O_CREAT, true },
	};
	constexpr long timeout = 10;
	struct file *file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);

	KTEST_ASSERT(t, file);
	tx_fill_pattern();
	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			break;
		tsock_connect(&f, TCP_SYN_SENT);
		f.sk->sk_sndtimeo = timeout;
		file->private_data = f.sock;
		file->f_flags = c.f_flags;

		mm_segment_t old = get_fs();
		unsigned long start = jiffies;

		set_fs(KERNEL_DS);
		ssize_t ret = tcp_write_user(file, ktest_user_ptr(tx_pattern), 10);
		set_fs(old);
		long took = (long)(jiffies - start);

		KTEST_EXPECT_MSG(t, ret == -EAGAIN, "%#o: %d", c.f_flags, (int)ret);
		KTEST_EXPECT_MSG(t, c.waits ? took >= timeout : took < timeout / 2,
				 "%#o: %ld jiffies", c.f_flags, took);
		KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 0U);
		tsock_drop(&f);
	}
	kfree(file);
}

// Nothing is mapped in the first pages of the address space: a user copy from here faults.
#define TX_UNMAPPED_ADDR 0x00001000UL

// A fault part-way through the user's data: bytes of a copy that faulted are not accepted, a
// buffer the fault left empty leaves the queue (and the send head), and the count reports only
// what was queued, or -EFAULT when nothing was. Each case is sent twice: as a message whose
// second segment faults, and as write(2) of one buffer whose readable bytes end where a guard
// page begins (the end of a vmalloc area), which takes the socket's write of a plain buffer.
static void sendmsg_copy_fault(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int good; // readable bytes before the fault
		bool gso; // the route gathers and segments: data past the head goes to pages
		bool sent_before; // 100 earlier bytes already left: the new buffer is the send head
		int expect;
		unsigned int buffers;
	} cases[] = {
		{ "fault at once", 0, false, false, -EFAULT, 0 },
		{ "fault at once, earlier data sent", 0, false, true, -EFAULT, 1 },
		{ "fault inside the first copy", 500, false, false, -EFAULT, 0 },
		{ "fault after one full buffer", 1000, false, false, 1000, 1 },
		{ "fault inside the second buffer", 1500, false, false, 1000, 1 },
		{ "fault in the page part", 3000, true, false, 1552, 1 },
	};

	constexpr unsigned long area_size = 2 * PAGE_SIZE;
	char *area = (char *)vmalloc(area_size);
	struct file *file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);

	KTEST_EXPECT(t, area && file);
	if (!area || !file)
		goto out;
	tx_fill_pattern();
	for (int by_write = 0; by_write < 2; by_write++)
	for (const auto &c : cases) {
		struct tsock f;
		struct iovec iov[2];
		struct msghdr msg = {};
		unsigned long nr = 0;
		u32 start = 1000;

		if (!tsock_open(t, &f))
			goto out;
		tsock_connect(&f, TCP_ESTABLISHED);
		if (c.gso)
			tx_offload(&f, 65536, 65535);
		if (c.sent_before) {
			KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 100, MSG_DONTWAIT), 100);
			f.sk->sk_send_head = nullptr;
			f.tp->snd_nxt = f.tp->write_seq;
			start += 100;
		}
		if (c.good) {
			iov[nr].iov_base = ktest_user_ptr(tx_pattern);
			iov[nr++].iov_len = c.good;
		}
		iov[nr].iov_base = (void __user *)TX_UNMAPPED_ADDR;
		iov[nr++].iov_len = 50;
		msg.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;

		mm_segment_t old = get_fs();
		int ret;

		if (by_write) {
			// The pattern's first bytes end the area, the guard's fault follows them.
			const char *buf = c.good ? area + area_size - c.good
						 : (const char *)TX_UNMAPPED_ADDR;

			memcpy((char *)buf, tx_pattern, c.good);
			file->private_data = f.sock;
			file->f_flags = O_NONBLOCK;
			ret = (int)sock_write_plain(file, (const char __user *)buf, c.good + 50);
		} else {
			set_fs(USER_DS);
			iov_iter_init(&msg.msg_iter, WRITE, iov, nr, c.good + 50);
			ret = tcp_sendmsg(f.sk, &msg, c.good + 50);
			set_fs(old);
		}
		KTEST_EXPECT_MSG(t, ret == c.expect, "%s%s: %d", c.what, by_write ? ", write" : "",
				 ret);
		KTEST_EXPECT_MSG(t, tsock_write_queue_len(&f) == c.buffers, "%s%s: %u buffers",
				 c.what, by_write ? ", write" : "", tsock_write_queue_len(&f));

		// Every queued buffer holds data, and the memory charged is exactly theirs.
		struct sk_buff *skb;
		int truesize = 0;

		skb_queue_walk(&f.sk->sk_write_queue, skb) {
			KTEST_EXPECT_MSG(t, skb->len > 0, "%s: empty buffer queued", c.what);
			truesize += (int)skb->truesize;
		}
		KTEST_EXPECT_EQ(t, f.sk->sk_wmem_queued, truesize);
		if (c.sent_before)
			KTEST_EXPECT(t, f.sk->sk_send_head == nullptr);
		else
			KTEST_EXPECT(t, f.sk->sk_send_head == skb_peek(&f.sk->sk_write_queue));
		u32 accepted = c.expect > 0 ? (u32)c.expect : 0;

		KTEST_EXPECT_EQ(t, f.tp->write_seq, start + accepted);
		if (!c.sent_before)
			tx_check_queue(t, &f, 1000, accepted, 32000);
		tsock_drop(&f);
	}
out:
	kfree(file);
	vfree(area);
}

// The handshake finishing (or failing) from another context while a writer waits for it.
struct tx_connector {
	struct delayed_work work;
	struct sock *sk;
	int state, err;
	int rounds;
};

static void tx_connector_run(struct work_struct *w)
{
	struct tx_connector *c = container_of(w, struct tx_connector, work.work);
	struct sock *sk = c->sk;

	local_bh_disable();
	bh_lock_sock(sk);
	if (sock_owned_by_user(sk) && c->rounds++ < 1000) {
		bh_unlock_sock(sk);
		local_bh_enable();
		schedule_delayed_work(&c->work, 1);
		return;
	}
	sk->sk_err = c->err;
	sk->sk_state = (unsigned char)c->state;
	bh_unlock_sock(sk);
	local_bh_enable();
	sk->sk_state_change(sk);
}

// The handshake of f's sock ends in `state` (with `err`) two ticks from now.
static void tx_connector_start(struct tx_connector *k, struct tsock *f, int state, int err)
{
	INIT_DELAYED_WORK(&k->work, tx_connector_run);
	k->sk = f->sk;
	k->state = state;
	k->err = err;
	schedule_delayed_work(&k->work, 2);
}

static void sendmsg_waits_for_connection(struct ktest *t)
{
	static const struct {
		int state, err;
		int expect;
	} cases[] = {
		{ TCP_ESTABLISHED, 0, 10 },
		{ TCP_CLOSE, ECONNREFUSED, -ECONNREFUSED },
	};

	tx_fill_pattern();
	for (const auto &c : cases) {
		struct tsock f;
		struct tx_connector k = {};

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_SYN_SENT);
		tx_connector_start(&k, &f, c.state, c.err);
		int ret = tsock_send(&f, tx_pattern, 10, MSG_NOSIGNAL);

		cancel_delayed_work_sync(&k.work);
		KTEST_EXPECT_MSG(t, ret == c.expect, "to state %d: %d", c.state, ret);
		KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), c.expect > 0 ? 1U : 0U);
		tsock_drop(&f);
	}
}

// Repair mode fills the send queue without sending: the buffers are marked as never to go out.
static void sendmsg_repair_queue(struct ktest *t)
{
	struct tsock f;

	tx_fill_pattern();
	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	f.tp->repair = 1;
	f.tp->repair_queue = TCP_SEND_QUEUE;
	KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 1500, MSG_DONTWAIT), 1500);
	KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 2U);
	struct sk_buff *skb;

	skb_queue_walk(&f.sk->sk_write_queue, skb)
		KTEST_EXPECT(t, TCP_SKB_CB(skb)->sacked & TCPSEG_REPAIRED);
	tx_check_queue(t, &f, 1000, 1500, 1000);
	f.tp->repair = 0;
	tsock_drop(&f);
}

// No buffer may be started while the unsent bytes reach the low-water mark.
static void notsent_lowat_blocks_new_buffers(struct ktest *t)
{
	struct tsock f;

	tx_fill_pattern();
	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	f.tp->notsent_lowat = 500;
	KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 1500, MSG_DONTWAIT), 1000);
	KTEST_EXPECT(t, !tcp_stream_memory_free(f.sk));
	KTEST_EXPECT_EQ(t, tsock_send(&f, tx_pattern, 10, MSG_DONTWAIT), -EAGAIN);
	f.tp->snd_nxt = f.tp->write_seq;
	KTEST_EXPECT(t, tcp_stream_memory_free(f.sk));
	tsock_drop(&f);
}

// A blocking send that finds no room waits out its send timeout and reports what it queued;
// a timeout already spent waiting for the connection is not granted again.
static void sendmsg_memory_wait_times_out(struct ktest *t)
{
	static const struct {
		bool connecting; // the handshake ends part-way through the timeout
		long timeout;
	} cases[] = {
		{ false, 3 },
		{ true, 6 },
	};

	tx_fill_pattern();
	for (const auto &c : cases) {
		struct tsock f;
		struct tx_connector k = {};

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.connecting ? TCP_SYN_SENT : TCP_ESTABLISHED);
		f.tp->notsent_lowat = 500;
		f.sk->sk_sndtimeo = c.timeout;
		if (c.connecting)
			tx_connector_start(&k, &f, TCP_ESTABLISHED, 0);
		else
			INIT_DELAYED_WORK(&k.work, tx_connector_run);
		unsigned long start = jiffies;
		int ret = tsock_send(&f, tx_pattern, 1500, MSG_NOSIGNAL);
		long took = (long)(jiffies - start);

		cancel_delayed_work_sync(&k.work);
		KTEST_EXPECT_EQ(t, ret, 1000);
		KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 1U);
		KTEST_EXPECT_MSG(t, took >= c.timeout && took <= c.timeout + 1,
				 "timeout %ld took %ld", c.timeout, took);
		tsock_drop(&f);
	}
}

// Pages are referenced, not copied, when the route gathers and checksums; a range continuing
// the last fragment extends it; MSG_SENDPAGE_NOTLAST queues without pushing.
static void sendpage_references_pages(struct ktest *t)
{
	struct tsock f;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_EXPECT(t, page != nullptr);
	if (!page || !tsock_open(t, &f)) {
		if (page)
			__free_page(page);
		return;
	}
	tsock_connect(&f, TCP_ESTABLISHED);
	f.sk->sk_route_caps = NETIF_F_SG | NETIF_F_HW_CSUM;
	KTEST_EXPECT_EQ(t, tcp_sendpage(f.sk, page, 0, 100, MSG_SENDPAGE_NOTLAST | MSG_DONTWAIT),
			100);
	struct sk_buff *skb = skb_peek_tail(&f.sk->sk_write_queue);

	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 1);
	KTEST_EXPECT_EQ(t, skb_headlen(skb), 0U);
	KTEST_EXPECT_EQ(t, f.tp->pushed_seq, 1000U);
	KTEST_EXPECT(t, !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH));

	KTEST_EXPECT_EQ(t, tcp_sendpage(f.sk, page, 100, 50, MSG_DONTWAIT), 50);
	KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 1U);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 1);
	KTEST_EXPECT_EQ(t, skb->len, 150U);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, 1150U);
	KTEST_EXPECT(t, TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH);
	KTEST_EXPECT_EQ(t, f.tp->pushed_seq, 1150U);

	// A range elsewhere in the page starts a new fragment.
	KTEST_EXPECT_EQ(t, tcp_sendpage(f.sk, page, 1000, 10, MSG_DONTWAIT), 10);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 2);

	// Without scatter-gather the bytes are copied.
	f.sk->sk_route_caps = 0;
	KTEST_EXPECT_EQ(t, tcp_sendpage(f.sk, page, 0, 10, MSG_DONTWAIT), 10);
	KTEST_EXPECT_EQ(t, tsock_write_queue_len(&f), 2U);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb_peek_tail(&f.sk->sk_write_queue))->nr_frags, 0);
	KTEST_EXPECT_EQ(t, f.tp->write_seq, 1170U);
	tsock_drop(&f);
	__free_page(page);
}

KTEST_SUITE(tcp_sendmsg, KTEST_CASE(sendmsg_fills_buffers_to_mss),
	    KTEST_CASE(sendmsg_appends_to_unsent_tail), KTEST_CASE(sendmsg_short_write_one_buffer),
	    KTEST_CASE(short_write_options_on_the_wire), KTEST_CASE(short_write_segment_boundary),
	    KTEST_CASE(sendmsg_kept_pair_header), KTEST_CASE(kept_pair_ip_area_handed_down_clear),
	    KTEST_CASE(short_write_header_released),
	    KTEST_CASE(sendmsg_push_marks),
	    KTEST_CASE(size_goal_with_offload), KTEST_CASE(autocork_holds_short_tail),
	    KTEST_CASE(sendmsg_errors), KTEST_CASE(write_takes_blocking_mode_alone), KTEST_CASE(sendmsg_copy_fault),
	    KTEST_CASE(sendmsg_waits_for_connection),
	    KTEST_CASE(sendmsg_repair_queue),
	    KTEST_CASE(notsent_lowat_blocks_new_buffers), KTEST_CASE(sendmsg_memory_wait_times_out),
	    KTEST_CASE(sendpage_references_pages));
