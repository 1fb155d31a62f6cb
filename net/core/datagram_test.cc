// The datagram helpers around the receive queue and the send buffers: send buffers filled by
// reference to the sender's pages (head first, one fragment per page piece, the pinned pages
// charged to the sender, too many pieces and unreadable memory refused), and a receive that
// spins on the device's poll context before it sleeps.
#include <net/sock.h>
#include <net/snmp.h>
#include <net/datagram.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/uio.h>
#include <norvo/highmem.h>
#include <norvo/socket.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/ktest.h>
#include "dev_fixture.h"
#include "../../mm/user_mm_fixture.h"

// ---- send buffers by reference ----------------------------------------------------------------

static u8 zc_byte(unsigned int i)
{
	return (u8)(i * 13 + 5 + (i >> 9));
}

// A send buffer of a sock, owned as the send path owns it, with `head` bytes of linear room.
static struct sk_buff *zc_skb(struct sock *sk, unsigned int head)
{
	struct sk_buff *skb = alloc_skb(64 + head, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	memset(skb_put(skb, head), 0, head);
	skb_set_owner_w(skb, sk);
	return skb;
}

static bool zc_bytes_match(const struct sk_buff *skb, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		u8 b;

		if (skb_copy_bits(skb, (int)i, &b, 1) || b != zc_byte(i))
			return false;
	}
	return true;
}

// Kernel pages through a page-vector iterator: the head takes the first bytes, every page piece
// after that becomes a fragment at its own offset, and the buffer's length, size and the
// sender's charge grow by the pinned pages.
static void zerocopy_pages(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int head;
		unsigned int off[3], len[3];
		int nr;
		int frags;		 // fragments attached
		unsigned int truesize; // growth
	} cases[] = {
		{ "three pieces", 30, { 100, 0, 0 }, { 3996, 4096, 50 }, 3, 3, 3 * PAGE_SIZE },
		{ "head takes the whole first piece", 200, { 0, 512, 0 }, { 200, 1000, 0 }, 2, 1,
		  PAGE_SIZE },
		{ "no head", 0, { 7, 0, 0 }, { 10, 0, 0 }, 1, 1, PAGE_SIZE },
		{ "all in the head", 64, { 0, 0, 0 }, { 64, 0, 0 }, 1, 0, 0 },
	};
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock) == 0);
	struct sock *sk = sock->sk;

	for (const auto &c : cases) {
		struct page *pages[3] = {};
		struct bio_vec bv[3];
		unsigned int total = 0;
		bool ok = true;

		for (int i = 0; i < c.nr; i++) {
			// A piece stays inside its page: the fixture writes it there.
			KTEST_ASSERT(t, c.off[i] + c.len[i] <= PAGE_SIZE);
			pages[i] = alloc_page(GFP_KERNEL);
			ok = ok && pages[i];
			if (!pages[i])
				continue;
			u8 *p = (u8 *)kmap(pages[i]);
			for (unsigned int j = 0; j < c.len[i]; j++)
				p[c.off[i] + j] = zc_byte(total + j);
			kunmap(pages[i]);
			bv[i] = { pages[i], c.len[i], c.off[i] };
			total += c.len[i];
		}
		struct sk_buff *skb = ok ? zc_skb(sk, c.head) : nullptr;
		if (!skb) {
			KTEST_EXPECT(t, false);
			for (auto *p : pages)
				if (p)
					__free_page(p);
			break;
		}
		struct iov_iter from;
		iov_iter_bvec(&from, ITER_BVEC | WRITE, bv, (unsigned long)c.nr, total);
		unsigned int truesize = skb->truesize;
		int wmem = atomic_read(&sk->sk_wmem_alloc);

		KTEST_EXPECT_MSG(t, zerocopy_sg_from_iter(skb, &from) == 0, "%s", c.what);
		KTEST_EXPECT_EQ(t, iov_iter_count(&from), 0u);
		KTEST_EXPECT_MSG(t, skb->len == max(total, c.head) && skb_headlen(skb) == c.head,
				 "%s: len %u head %u", c.what, skb->len, skb_headlen(skb));
		KTEST_EXPECT_MSG(t, skb->data_len == (total > c.head ? total - c.head : 0),
				 "%s: data_len %u", c.what, skb->data_len);
		KTEST_EXPECT_MSG(t, skb_shinfo(skb)->nr_frags == c.frags, "%s: %d fragments", c.what,
				 skb_shinfo(skb)->nr_frags);
		KTEST_EXPECT_MSG(t, skb->truesize - truesize == c.truesize, "%s: truesize +%u",
				 c.what, skb->truesize - truesize);
		KTEST_EXPECT_MSG(t, atomic_read(&sk->sk_wmem_alloc) - wmem == (int)c.truesize,
				 "%s: charge +%d", c.what, atomic_read(&sk->sk_wmem_alloc) - wmem);
		KTEST_EXPECT_MSG(t, zc_bytes_match(skb, total), "%s: bytes", c.what);
		// The fragments are the caller's own pages, held by reference.
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			KTEST_EXPECT_EQ(t, page_count(skb_frag_page(&skb_shinfo(skb)->frags[i])), 2);
		kfree_skb(skb);
		for (int i = 0; i < c.nr; i++) {
			KTEST_EXPECT_EQ(t, page_count(pages[i]), 1);
			__free_page(pages[i]);
		}
	}
	// Every charge went back with its buffer.
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), 1);
	sock_release(sock);
}

// User memory: pieces start at the buffer's offset in its first page; a buffer that needs more
// fragments than one buffer holds is too big, and memory that cannot be pinned is a fault.
static void zerocopy_user_memory(struct ktest *t)
{
	const unsigned long a = 0x20000000;
	static const struct {
		const char *what;
		unsigned long off, len;
		int err;
		int frags;
	} cases[] = {
		{ "two pages from offset 100", 100, 2 * PAGE_SIZE, 0, 3 },
		{ "17 pages", 0, 17 * PAGE_SIZE, 0, 17 },
		{ "20 pages", 0, 20 * PAGE_SIZE, -EMSGSIZE, 17 },
		{ "runs into a hole", 24 * PAGE_SIZE - 100, 300, -EFAULT, 1 },
		{ "in a hole", 30 * PAGE_SIZE, 300, -EFAULT, 0 },
	};
	struct mm_struct *mm = user_mm_enter();
	struct socket *sock;

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 24 * PAGE_SIZE, RW, PRIV) == (long)a);
	for (unsigned long i = 0; i < 24 * PAGE_SIZE; i += 4)
		put_user_u32(a + i, (u32)i);
	KTEST_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock) == 0);
	for (const auto &c : cases) {
		struct sk_buff *skb = zc_skb(sock->sk, 16);
		struct iovec uv = { (void __user *)(a + c.off), c.len };
		struct iov_iter from;

		KTEST_ASSERT(t, skb);
		iov_iter_init(&from, WRITE, &uv, 1, c.len);
		KTEST_EXPECT_MSG(t, zerocopy_sg_from_iter(skb, &from) == c.err, "%s", c.what);
		KTEST_EXPECT_MSG(t, skb_shinfo(skb)->nr_frags == c.frags, "%s: %d fragments", c.what,
				 skb_shinfo(skb)->nr_frags);
		if (!c.err) {
			bool same = skb->len == c.len;
			for (unsigned long i = 0; same && i < c.len; i += 4) {
				u32 v;

				same = !skb_copy_bits(skb, (int)i, &v, 4) && v == (u32)(c.off + i);
			}
			KTEST_EXPECT_MSG(t, same, "%s: bytes", c.what);
			KTEST_EXPECT_EQ(t, skb_shinfo(skb)->frags[0].page_offset,
					(__u32)((c.off + 16) & ~PAGE_MASK));
		}
		kfree_skb(skb);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&sock->sk->sk_wmem_alloc), 1);
	sock_release(sock);
	user_mm_leave(mm);
}

KTEST_SUITE(datagram_zerocopy, KTEST_CASE(zerocopy_pages), KTEST_CASE(zerocopy_user_memory));

// ---- copies between a buffer and user memory ---------------------------------------------------

// 100 linear bytes, then 600 on a two-page compound allocation from 300 before its second page,
// then 200 on a single page at offset 50: zc_byte(i) at byte i of the buffer.
static struct sk_buff *copy_skb(void)
{
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	struct page *big = alloc_pages(GFP_KERNEL | __GFP_COMP, 1), *small = alloc_page(GFP_KERNEL);

	if (!skb || !big || !small) {
		kfree_skb(skb);
		if (big)
			__free_pages(big, 1);
		if (small)
			__free_page(small);
		return nullptr;
	}
	u8 *p = (u8 *)skb_put(skb, 100);
	for (unsigned int i = 0; i < 100; i++)
		p[i] = zc_byte(i);
	p = (u8 *)page_address(big) + PAGE_SIZE - 300;
	for (unsigned int i = 0; i < 600; i++)
		p[i] = zc_byte(100 + i);
	p = (u8 *)page_address(small) + 50;
	for (unsigned int i = 0; i < 200; i++)
		p[i] = zc_byte(700 + i);
	skb_fill_page_desc(skb, 0, big, PAGE_SIZE - 300, 600);
	skb_fill_page_desc(skb, 1, small, 50, 200);
	skb->len += 800;
	skb->data_len += 800;
	return skb;
}

// A copy out as a stream's read(2) makes it, its cursor one user segment: the linear part's copy
// for a range that ends there, the fragments' walk for any other.
static int copy_out_one_segment(const struct sk_buff *skb, int off, struct iov_iter *it, int len)
{
	if (off + len <= (int)skb_headlen(skb))
		return skb_copy_datagram_head_one(skb, off, it, len);
	return skb_copy_datagram_pages_one(skb, off, it, len);
}

// Out of and into the buffer from any offset, within the linear part and across it, the pages of
// a compound fragment and the next fragment (alone too, the first passed over); a user buffer
// that fills up ends the copy out without an error, user memory that ends in a hole is a fault.
// Every copy out goes through the general copy and through read(2)'s forms alike.
static void user_copies(struct ktest *t)
{
	const unsigned long a = 0x20000000, end = a + 2 * PAGE_SIZE;
	static const struct {
		const char *what;
		bool out;
		int off, len;
		unsigned long uoff, room; // user buffer: offset from a, length
		int err;
		unsigned int moved; // bytes that must have arrived
	} cases[] = {
		{ "out, everything", true, 0, 900, 8, 900, 0, 900 },
		{ "out, second page of the compound fragment on", true, 450, 400, 1000, 400, 0, 400 },
		{ "out, user buffer fills first", true, 50, 700, 16, 300, 0, 300 },
		{ "out, the second fragment from its start", true, 700, 200, 8, 200, 0, 200 },
		{ "out, from inside the second fragment", true, 777, 123, 8, 123, 0, 123 },
		{ "out, into a hole", true, 152, 300, 2 * PAGE_SIZE - 104, 300, -EFAULT, 104 },
		{ "out, within the linear part", true, 10, 80, 8, 80, 0, 80 },
		{ "out, linear part, user buffer fills first", true, 0, 100, 16, 40, 0, 40 },
		{ "out, linear part into a hole", true, 24, 60, 2 * PAGE_SIZE - 40, 60, -EFAULT, 40 },
		{ "out, linear part into a hole, room past the copy", true, 24, 60,
		  2 * PAGE_SIZE - 40, 80, -EFAULT, 40 },
		{ "out, nothing", true, 100, 0, 8, 16, 0, 0 },
		{ "out, nothing, in the fragments", true, 300, 0, 8, 16, 0, 0 },
		{ "in, everything", false, 0, 900, 24, 900, 0, 900 },
		{ "in, across both fragments", false, 380, 500, 2000, 500, 0, 500 },
		{ "in, from a hole", false, 152, 300, 2 * PAGE_SIZE - 104, 300, -EFAULT, 104 },
	};
	// The faulting copies start co-aligned with the user page's end, so that every processor
	// takes the string move, which stops at the fault to the byte.
	static u8 buf[1024];
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, end - a, RW, PRIV) == (long)a);
	for (unsigned int k = 0; k < 2 * ARRAY_SIZE(cases); k++) {
		const auto &c = cases[k / 2];
		bool one = k % 2;

		if (one && !c.out)
			continue;
		struct sk_buff *skb = copy_skb();
		struct iovec uv = { (void __user *)(a + c.uoff), c.room };
		struct iov_iter it;
		unsigned int n = min(c.moved, (unsigned int)(end - a - c.uoff));
		const char *form = one ? " (one segment)" : "";

		KTEST_ASSERT(t, skb);
		if (c.out) {
			// None of the bytes wanted is there before the copy.
			for (unsigned int i = 0; i < n; i++)
				buf[i] = (u8)~zc_byte((unsigned int)c.off + i);
			KTEST_ASSERT(t, !copy_to_user((void __user *)(a + c.uoff), buf, n));
			iov_iter_init(&it, READ, &uv, 1, c.room);
			int err = one ? copy_out_one_segment(skb, c.off, &it, c.len)
				      : skb_copy_datagram_iter(skb, c.off, &it, c.len);
			KTEST_EXPECT_MSG(t, err == c.err, "%s%s: %d", c.what, form, err);
			KTEST_ASSERT(t, !copy_from_user(buf, (const void __user *)(a + c.uoff), n));
			bool same = true;
			for (unsigned int i = 0; same && i < n; i++)
				same = buf[i] == zc_byte((unsigned int)c.off + i);
			KTEST_EXPECT_MSG(t, same, "%s%s: bytes", c.what, form);
		} else {
			for (unsigned int i = 0; i < n; i++)
				buf[i] = (u8)~zc_byte(i);
			KTEST_ASSERT(t, !copy_to_user((void __user *)(a + c.uoff), buf, n));
			iov_iter_init(&it, WRITE, &uv, 1, c.room);
			KTEST_EXPECT_MSG(t, skb_copy_datagram_from_iter(skb, c.off, &it, c.len) == c.err,
					 "%s", c.what);
			// The copied bytes replace the buffer's own, the ones before them stay.
			bool same = true;
			for (unsigned int i = 0; same && i < 900; i++) {
				u8 b, want = zc_byte(i);

				if (i >= (unsigned int)c.off && i < (unsigned int)c.off + n)
					want = (u8)~zc_byte(i - (unsigned int)c.off);
				same = !skb_copy_bits(skb, (int)i, &b, 1) &&
				       (b == want || (i >= (unsigned int)c.off + n && c.err));
			}
			KTEST_EXPECT_MSG(t, same, "%s: bytes", c.what);
		}
		KTEST_EXPECT_MSG(t, iov_iter_count(&it) == c.room - c.moved, "%s%s: %zu left", c.what,
				 form, iov_iter_count(&it));
		// The cursor moves on past the segment exactly when it is full; a fault leaves it in
		// the segment, behind the bytes that arrived.
		bool full = c.room && c.moved == c.room;
		KTEST_EXPECT_MSG(t, it.iov == &uv + full && it.nr_segs == (full ? 0UL : 1UL) &&
					    it.iov_offset == (full ? 0 : c.moved),
				 "%s%s: cursor %ld %lu %zu", c.what, form, (long)(it.iov - &uv),
				 it.nr_segs, it.iov_offset);
		kfree_skb(skb);
	}
	user_mm_leave(mm);
}

// A stream reader's copies, one after the other through two user segments, out of a buffer that
// goes on past copy_skb's 900 bytes with 100 on a page that may be high and 100 in a buffer of
// its fragment list: each copy leaves the cursor where the next one starts, moving on to the
// second segment exactly when the first is full, and one that runs past the buffer's end is
// a fault after the bytes there were.
static void stream_copies(struct ktest *t)
{
	const unsigned long a = 0x20000000, end = a + 2 * PAGE_SIZE;
	static const struct {
		int off, len, err;
		unsigned long seg; // cursor after the copy: segment, offset in it, bytes left
		size_t skip, count;
	} steps[] = {
		{ 0, 500, 0, 1, 0, 700 },	// fills the first segment exactly
		{ 500, 300, 0, 1, 300, 400 },	// compound fragment's end, the single page
		{ 800, 250, 0, 1, 550, 150 },	// on through the third page into the list
		{ 1050, 50, 0, 1, 600, 100 },	// the list alone
		{ 1080, 50, -EFAULT, 1, 620, 80 }, // 20 bytes, then the end of the buffer
	};
	static u8 buf[620];
	struct iovec uv[2] = { { (void __user *)(a + 8), 500 },
			       { (void __user *)(a + PAGE_SIZE + 16), 700 } };
	struct sk_buff *skb = copy_skb(), *tail = alloc_skb(100, GFP_KERNEL);
	struct page *third = alloc_page(GFP_HIGHUSER);
	struct mm_struct *mm = user_mm_enter();
	struct iov_iter it;

	KTEST_ASSERT(t, skb && tail && third && mm);
	u8 *p = (u8 *)kmap(third);
	for (unsigned int i = 0; i < 100; i++)
		p[i] = zc_byte(900 + i);
	kunmap(third);
	skb_fill_page_desc(skb, 2, third, 0, 100);
	p = (u8 *)skb_put(tail, 100);
	for (unsigned int i = 0; i < 100; i++)
		p[i] = zc_byte(1000 + i);
	skb_shinfo(skb)->frag_list = tail;
	skb->len += 200;
	skb->data_len += 200;

	KTEST_ASSERT(t, anon_mmap(a, end - a, RW, PRIV) == (long)a);
	iov_iter_init(&it, READ, uv, 2, 1200);
	for (const auto &s : steps) {
		KTEST_EXPECT_MSG(t, skb_copy_datagram_iter(skb, s.off, &it, s.len) == s.err,
				 "copy at %d", s.off);
		KTEST_EXPECT_MSG(t, it.iov == &uv[s.seg] && it.nr_segs == 2 - s.seg &&
					    it.iov_offset == s.skip && it.count == s.count,
				 "cursor after the copy at %d: %ld %zu %zu", s.off,
				 (long)(it.iov - uv), it.iov_offset, it.count);
	}
	KTEST_ASSERT(t, !copy_from_user(buf, uv[0].iov_base, 500));
	bool same = true;
	for (unsigned int i = 0; same && i < 500; i++)
		same = buf[i] == zc_byte(i);
	KTEST_ASSERT(t, !copy_from_user(buf, uv[1].iov_base, 620));
	for (unsigned int i = 0; same && i < 620; i++)
		same = buf[i] == zc_byte(i < 600 ? 500 + i : 480 + i);
	KTEST_EXPECT(t, same);
	kfree_skb(skb);
	user_mm_leave(mm);
}

KTEST_SUITE(datagram_copy, KTEST_CASE(user_copies), KTEST_CASE(stream_copies));

// ---- busy polling -----------------------------------------------------------------------------

// The poll context's driver: counts its calls, answers with `answer`, and on call `deliver_at`
// queues a packet on the reader's sock.
static struct {
	int calls;
	int deliver_at; // 0: never
	int answer;
	struct sock *sk;
} bp;

static int bp_busy_poll(struct napi_struct *)
{
	if (++bp.calls == bp.deliver_at) {
		struct sk_buff *skb = alloc_skb(64, GFP_ATOMIC);

		if (skb) {
			memset(skb_put(skb, 10), 0x5c, 10);
			skb_queue_tail(&bp.sk->sk_receive_queue, skb);
			return 1;
		}
	}
	return bp.answer;
}

static struct net_device_ops bp_ops;

static void busy_poll_receive(struct ktest *t)
{
	static const struct {
		const char *what;
		bool nonblock;
		unsigned int ll_usec;
		int deliver_at, answer;
		bool got;
		int calls_min, calls_max;
	} cases[] = {
		{ "non-blocking, data on the first pass", true, 1000, 1, 0, true, 1, 1 },
		{ "non-blocking polls once", true, 1000, 3, 0, false, 1, 1 },
		{ "blocking spins until data comes", false, 100000, 3, 0, true, 3, 3 },
		// Once when the queue is found empty, once more when the wait has timed out.
		{ "the driver cannot poll", false, 100000, 3, LL_FLUSH_FAILED, false, 1, 2 },
		{ "the driver is busy: spins out the budget", false, 200, 0, LL_FLUSH_BUSY, false, 2,
		  1000000 },
		{ "no budget, no polling", false, 0, 1, 0, false, 0, 0 },
	};
	struct net_device *dev = tdev_alloc();
	struct napi_struct napi = {};
	struct socket *sock;

	KTEST_ASSERT(t, dev);
	bp_ops = *dev->netdev_ops;
	bp_ops.ndo_busy_poll = bp_busy_poll;
	dev->netdev_ops = &bp_ops;
	netif_napi_add(dev, &napi, [](struct napi_struct *, int) { return 0; }, 64);
	napi_hash_add(&napi);
	KTEST_EXPECT(t, napi_by_id(napi.napi_id) == &napi);
	KTEST_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock) == 0);
	struct sock *sk = sock->sk;

	for (const auto &c : cases) {
		unsigned long counted = snmp_fold_field(init_net.mib.net_statistics,
							NORVO_MIB_BUSYPOLLRXPACKETS);
		int err = 0;

		bp = { 0, c.deliver_at, c.answer, sk };
		sk->sk_ll_usec = c.ll_usec;
		sk->sk_napi_id = napi.napi_id;
		// A blocking reader that finds nothing sleeps for a tenth of a second at most.
		sk->sk_rcvtimeo = HZ / 10;
		struct sk_buff *skb = skb_recv_datagram(sk, 0, c.nonblock, &err);

		KTEST_EXPECT_MSG(t, (skb != nullptr) == c.got, "%s: %s (%d)", c.what,
				 skb ? "data" : "none", err);
		if (!skb)
			KTEST_EXPECT_MSG(t, err == -EAGAIN, "%s: error %d", c.what, err);
		KTEST_EXPECT_MSG(t, bp.calls >= c.calls_min && bp.calls <= c.calls_max,
				 "%s: %d polls", c.what, bp.calls);
		KTEST_EXPECT_MSG(t, snmp_fold_field(init_net.mib.net_statistics,
						    NORVO_MIB_BUSYPOLLRXPACKETS) -
						    counted ==
					    (unsigned long)(bp.calls >= c.deliver_at && c.deliver_at),
				 "%s: packets counted", c.what);
		kfree_skb(skb);
		skb_queue_purge(&sk->sk_receive_queue);
	}
	// A peek past everything queued is no reason to poll for ever: it ends with the budget.
	bp = { 0, 0, 0, sk };
	sk->sk_ll_usec = 200;
	skb_queue_tail(&sk->sk_receive_queue, alloc_skb(16, GFP_KERNEL));
	{
		int peeked, off = 100, err = 0;

		KTEST_EXPECT(t, !__skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err));
		KTEST_EXPECT_EQ(t, err, -EAGAIN);
		KTEST_EXPECT_EQ(t, bp.calls, 1);
	}
	skb_queue_purge(&sk->sk_receive_queue);
	sk->sk_ll_usec = 0;
	sk->sk_napi_id = 0;
	sock_release(sock);
	napi_hash_del(&napi);
	synchronize_rcu();
	netif_napi_del(&napi);
	free_netdev(dev);
}

KTEST_SUITE(datagram_busy_poll, KTEST_CASE(busy_poll_receive));
