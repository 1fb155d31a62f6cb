// The fragment blocks a stream sender keeps from its reader's frees: how many an idle socket may
// hold beside its send buffer, that reclaim and the sender's close give them back, and that the
// bytes of writes served by them stay their own. Then the credentials a stream read holds while
// it waits for more data.
#include "af_unix_internal.h"
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/string.h>
#include <norvo/uio.h>
#include <norvo/errno.h>
#include <norvo/pid.h>
#include <norvo/signal.h>

#define BLOCK ((int)(PAGE_SIZE << UNIX_FRAG_ORDER))
#define WRITE_SZ 65536

KTEST_BIG_STATIC(char, wbuf, WRITE_SZ);
KTEST_BIG_STATIC(char, rbuf, WRITE_SZ);

struct pair {
	struct socket *tx, *rx;
};

static bool pair_open(struct ktest *t, struct pair *p)
{
	p->tx = p->rx = NULL;
	KTEST_EXPECT_EQ(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &p->tx), 0);
	KTEST_EXPECT_EQ(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &p->rx), 0);
	if (!p->tx || !p->rx || p->tx->ops->socketpair(p->tx, p->rx)) {
		KTEST_EXPECT_MSG(t, false, "no connected pair");
		return false;
	}
	return true;
}

static void pair_close(struct pair *p)
{
	if (p->tx)
		sock_release(p->tx);
	if (p->rx)
		sock_release(p->rx);
}

static int parked(struct sock *sk)
{
	int n = 0;

	for (struct page *page : unix_sk(sk)->spare_block)
		n += page != NULL;
	return n;
}

static void fill(int round, int w)
{
	for (int i = 0; i < WRITE_SZ; i++)
		wbuf[i] = (char)(i * 7 + round * 31 + w * 101 + i / 4093);
}

// Writes `writes` 64 KiB writes of the round's pattern without waiting; the bytes taken.
static long write_round(struct pair *p, int round, int writes)
{
	long sent = 0;

	for (int w = 0; w < writes; w++) {
		struct msghdr msg = { .msg_flags = MSG_DONTWAIT };
		struct kvec v = { wbuf, WRITE_SZ };

		fill(round, w);
		int r = kernel_sendmsg(p->tx, &msg, &v, 1, WRITE_SZ);
		if (r <= 0)
			break;
		sent += r;
		if (r < WRITE_SZ)
			break;
	}
	return sent;
}

// Reads everything queued, checking it against the round's pattern; false on a wrong byte.
static bool read_round(struct ktest *t, struct pair *p, int round, long bytes)
{
	for (long at = 0; at < bytes;) {
		struct msghdr msg = { .msg_flags = 0 };
		long want = min_t(long, bytes - at, WRITE_SZ - at % WRITE_SZ);
		struct kvec v = { rbuf, (size_t)want };
		int r = kernel_recvmsg(p->rx, &msg, &v, 1, want, MSG_DONTWAIT);

		KTEST_EXPECT_GT(t, r, 0);
		if (r <= 0)
			return false;
		fill(round, (int)(at / WRITE_SZ));
		if (memcmp(rbuf, wbuf + at % WRITE_SZ, r)) {
			KTEST_EXPECT_MSG(t, false, "round %d: bytes at %ld are not those written", round, at);
			return false;
		}
		at += r;
	}
	return true;
}

// Six whole blocks are in flight under a large send buffer; the buffer is then cut to `sndbuf`
// before the reader frees them, as a program's setsockopt might. An idle socket keeps at most
// four, and no more than its send buffer and the one block a write may take beyond it: a socket
// that kept every block it was given back would hold four whatever its send buffer says.
static void idle_blocks_fit_send_buffer(struct ktest *t)
{
	static const int sndbufs[] = { 1 << 20, 100000, 40000, 4096 };

	for (int sndbuf : sndbufs) {
		struct pair p;

		if (!pair_open(t, &p))
			break;
		p.tx->sk->sk_sndbuf = 1 << 20;
		long sent = write_round(&p, 0, 3);
		KTEST_EXPECT_EQ(t, sent, 3L * WRITE_SZ);
		p.tx->sk->sk_sndbuf = sndbuf;
		KTEST_EXPECT(t, read_round(t, &p, 0, sent));
		int want = min(UNIX_SPARE_BLOCKS, sndbuf / BLOCK + 1);
		KTEST_EXPECT_MSG(t, parked(p.tx->sk) == want, "send buffer %d: %d blocks kept, not %d",
				 sndbuf, parked(p.tx->sk), want);
		KTEST_EXPECT_EQ(t, atomic_read(&p.tx->sk->sk_wmem_alloc), 1);

		// The kept blocks serve the next writes; their bytes are the new ones.
		p.tx->sk->sk_sndbuf = 1 << 20;
		sent = write_round(&p, 1, 3);
		KTEST_EXPECT_EQ(t, sent, 3L * WRITE_SZ);
		KTEST_EXPECT(t, read_round(t, &p, 1, sent));
		pair_close(&p);
	}
}

// A reclaim pass that scans a zone whole takes every block back, from every socket; writes
// after it work as before and keep blocks again.
static void reclaim_takes_blocks(struct ktest *t)
{
	struct pair p[2];

	for (struct pair &q : p) {
		if (!pair_open(t, &q))
			return;
		q.tx->sk->sk_sndbuf = 1 << 20;
		KTEST_EXPECT(t, read_round(t, &q, 2, write_round(&q, 2, 2)));
		KTEST_EXPECT_EQ(t, parked(q.tx->sk), UNIX_SPARE_BLOCKS);
	}
	KTEST_EXPECT_GE(t, unix_spare_blocks(), 2UL * UNIX_SPARE_BLOCKS);

	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 0, .nid = 0 };
	shrink_slab(&sc, 1000, 1000);
	for (struct pair &q : p)
		KTEST_EXPECT_EQ(t, parked(q.tx->sk), 0);
	KTEST_EXPECT_EQ(t, unix_spare_blocks(), 0UL);

	KTEST_EXPECT(t, read_round(t, &p[0], 3, write_round(&p[0], 3, 2)));
	KTEST_EXPECT_EQ(t, parked(p[0].tx->sk), UNIX_SPARE_BLOCKS);
	for (struct pair &q : p)
		pair_close(&q);
	KTEST_EXPECT_EQ(t, unix_spare_blocks(), 0UL);
}

// A sender that closes while its last buffers are still queued: the reader's frees find it
// released and keep nothing for it, and its blocks went back at the close.
static void closed_sender_keeps_nothing(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct pair p;

	ktest_mem_take(&before);
	if (!pair_open(t, &p))
		return;
	p.tx->sk->sk_sndbuf = 1 << 20;
	KTEST_EXPECT(t, read_round(t, &p, 4, write_round(&p, 4, 2)));
	// One write takes two of the four kept blocks; two stay kept until the close.
	long sent = write_round(&p, 5, 1);
	KTEST_EXPECT_EQ(t, sent, (long)WRITE_SZ);
	KTEST_EXPECT_EQ(t, parked(p.tx->sk), UNIX_SPARE_BLOCKS - 2);
	struct sock *tx = p.tx->sk;
	sock_hold(tx);
	sock_release(p.tx);
	p.tx = NULL;
	KTEST_EXPECT_EQ(t, parked(tx), 0);
	KTEST_EXPECT(t, read_round(t, &p, 5, sent));
	KTEST_EXPECT_EQ(t, parked(tx), 0);
	sock_put(tx);
	pair_close(&p);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(unix_spare,
	KTEST_CASE(idle_blocks_fit_send_buffer),
	KTEST_CASE(reclaim_takes_blocks),
	KTEST_CASE(closed_sender_keeps_nothing));

// A reader that asked for credentials takes the first buffer's pid with its bytes, then waits for
// the rest of a wait-all read. However the read ends with part of its data (a signal that cuts
// the wait short, or no wait at all), the pid goes back: the buffer's reference with the buffer,
// the read's with the read. A reference kept would pin the writer's pid for good.
static void partial_read_releases_pid(struct ktest *t)
{
	static const struct {
		const char *how;
		int flags;
		bool signal;
	} cases[] = {
		{ "wait cut by a signal", MSG_WAITALL, true },
		{ "no wait", MSG_WAITALL | MSG_DONTWAIT, false },
	};
	struct pid *pid = task_tgid(current);

	for (const auto &c : cases) {
		struct pair p;
		char byte = 'x', got[2];

		if (!pair_open(t, &p))
			break;
		set_bit(SOCK_PASSCRED, &p.rx->flags);
		struct msghdr wmsg = { .msg_flags = MSG_DONTWAIT };
		struct kvec wv = { &byte, 1 };
		KTEST_EXPECT_EQ(t, kernel_sendmsg(p.tx, &wmsg, &wv, 1, 1), 1);
		int held = atomic_read(&pid->count);

		if (c.signal)
			set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
		struct msghdr rmsg = { .msg_flags = 0 };
		struct kvec rv = { got, sizeof(got) };
		int r = kernel_recvmsg(p.rx, &rmsg, &rv, 1, sizeof(got), c.flags);
		if (c.signal)
			recalc_sigpending();

		KTEST_EXPECT_MSG(t, r == 1, "%s: read returned %d, not the 1 byte queued", c.how, r);
		KTEST_EXPECT_MSG(t, atomic_read(&pid->count) == held - 1,
				 "%s: pid count %d after the read, not %d", c.how,
				 atomic_read(&pid->count), held - 1);
		pair_close(&p);
	}
}

KTEST_SUITE(unix_stream_creds,
	KTEST_CASE(partial_read_releases_pid));
