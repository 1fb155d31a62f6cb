// The socket side of socket buffers: the error queue and its charge, transmit-timestamp records,
// clones owned by their socket and writable copies of fragment lists.
#include <norvo/skbuff.h>
#include <norvo/errqueue.h>
#include <norvo/errno.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/socket.h>
#include <norvo/uio.h>
#include <norvo/string.h>
#include "skb_fixture.h"

static struct ktest_mem before;

static struct proto skb_test_proto = {
	.obj_size = sizeof(struct sock),
	.name = "SKBTEST",
};

static int data_ready, error_reports;

static void count_data_ready(struct sock *) { data_ready++; }
static void count_error_report(struct sock *) { error_reports++; }

// A socket with no file behind it, whose callbacks only count.
static struct sock *test_sock(void)
{
	struct sock *sk = sk_alloc(&init_net, 0, GFP_KERNEL, &skb_test_proto);

	if (!sk)
		return NULL;
	sock_init_data(NULL, sk);
	sk->sk_data_ready = count_data_ready;
	sk->sk_error_report = count_error_report;
	data_ready = error_reports = 0;
	return sk;
}

static struct sk_buff *err_record(u32 err)
{
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);

	if (skb) {
		memset(SKB_EXT_ERR(skb), 0, sizeof(struct sock_exterr_skb));
		SKB_EXT_ERR(skb)->ee.ee_errno = err;
	}
	return skb;
}

static void error_queue(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sock *sk = test_sock();
	KTEST_ASSERT(t, sk);

	struct sk_buff *a = err_record(ENOMSG), *b = err_record(EHOSTUNREACH);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, sock_queue_err_skb(sk, a), 0);
	KTEST_EXPECT_EQ(t, sock_queue_err_skb(sk, b), 0);
	KTEST_EXPECT(t, a->sk == sk && a->destructor == sock_rmem_free);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), (int)(a->truesize + b->truesize));
	KTEST_EXPECT_EQ(t, data_ready, 2);

	// The next record's error becomes the socket's; the last one leaves none.
	KTEST_EXPECT(t, sock_dequeue_err_skb(sk) == a);
	KTEST_EXPECT_EQ(t, sk->sk_err, EHOSTUNREACH);
	KTEST_EXPECT_EQ(t, error_reports, 1);
	KTEST_EXPECT(t, sock_dequeue_err_skb(sk) == b);
	KTEST_EXPECT_EQ(t, sk->sk_err, 0);
	KTEST_EXPECT_EQ(t, error_reports, 1);
	kfree_skb(a);
	kfree_skb(b);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);

	// A full receive budget refuses the record; the caller still owns it.
	a = err_record(ENOMSG);
	KTEST_ASSERT(t, a);
	sk->sk_rcvbuf = a->truesize;
	KTEST_EXPECT_EQ(t, sock_queue_err_skb(sk, a), -ENOMEM);
	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_error_queue) && !a->sk);
	kfree_skb(a);

	sk_free(sk);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A reader of the error queue gets the record's data (cut to its buffer, with MSG_TRUNC), the
// extended error under its own level and type, and MSG_ERRQUEUE; an empty queue is -EAGAIN.
static void error_queue_read(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sock *sk = test_sock();
	KTEST_ASSERT(t, sk);
	struct sk_buff *rec = alloc_skb(8, GFP_KERNEL);
	KTEST_ASSERT(t, rec);
	memset(SKB_EXT_ERR(rec), 0, sizeof(struct sock_exterr_skb));
	memcpy(skb_put(rec, 8), "abcdefgh", 8);
	SKB_EXT_ERR(rec)->ee.ee_errno = EHOSTUNREACH;
	SKB_EXT_ERR(rec)->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	SKB_EXT_ERR(rec)->ee.ee_info = 1500;
	KTEST_ASSERT(t, sock_queue_err_skb(sk, rec) == 0);

	char data[16] = {};
	// Room for one extended error: header and 16 bytes, aligned.
	unsigned char control[64];
	memset(control, 0xee, sizeof(control));
	struct kvec kv = { .iov_base = data, .iov_len = 4 };
	struct msghdr msg = {};
	iov_iter_kvec(&msg.msg_iter, READ | ITER_KVEC, &kv, 1, 4);
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);

	KTEST_EXPECT_EQ(t, sock_recv_errqueue(sk, &msg, 4, 0, 11), 4);
	KTEST_EXPECT_MEMEQ(t, data, "abcd\0", 5);
	KTEST_EXPECT_EQ(t, msg.msg_flags, (unsigned int)(MSG_TRUNC | MSG_ERRQUEUE));
	struct cmsghdr *cm = (struct cmsghdr *)control;
	KTEST_EXPECT_EQ(t, cm->cmsg_len, CMSG_LEN(sizeof(struct sock_extended_err)));
	KTEST_EXPECT(t, cm->cmsg_level == 0 && cm->cmsg_type == 11);
	const struct sock_extended_err *ee = (const struct sock_extended_err *)CMSG_DATA(cm);
	KTEST_EXPECT(t, ee->ee_errno == EHOSTUNREACH && ee->ee_origin == SO_EE_ORIGIN_LOCAL &&
				ee->ee_info == 1500);
	// Nothing else was written: no timestamp message for a socket that asked for none.
	KTEST_EXPECT_EQ(t, msg.msg_controllen, sizeof(control) - CMSG_SPACE(sizeof(*ee)));
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);

	KTEST_EXPECT_EQ(t, sock_recv_errqueue(sk, &msg, 4, 0, 11), -EAGAIN);
	sk_free(sk);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void tx_timestamps(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sock *sk = test_sock();
	KTEST_ASSERT(t, sk);
	struct sk_buff *orig = skb_fx_linear(0, 100, 0);
	KTEST_ASSERT(t, orig);
	skb_shinfo(orig)->tskey = 7;

	// Timestamps only: an empty buffer with the key.
	sk->sk_tsflags = SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
	__skb_tstamp_tx(orig, NULL, sk, SCM_TSTAMP_SCHED);
	struct sk_buff *rec = sock_dequeue_err_skb(sk);
	KTEST_ASSERT(t, rec);
	KTEST_EXPECT_EQ(t, rec->len, 0u);
	KTEST_EXPECT_NE(t, rec->tstamp, 0);
	const struct sock_extended_err *ee = &SKB_EXT_ERR(rec)->ee;
	KTEST_EXPECT(t, ee->ee_errno == ENOMSG && ee->ee_origin == SO_EE_ORIGIN_TIMESTAMPING);
	KTEST_EXPECT(t, ee->ee_info == SCM_TSTAMP_SCHED && ee->ee_data == 7);
	kfree_skb(rec);

	// With data, and a hardware time.
	sk->sk_tsflags = 0;
	struct skb_shared_hwtstamps hw = { .hwtstamp = 123456789 };
	__skb_tstamp_tx(orig, &hw, sk, SCM_TSTAMP_SND);
	rec = sock_dequeue_err_skb(sk);
	KTEST_ASSERT(t, rec);
	KTEST_EXPECT_EQ(t, rec->len, 100u);
	KTEST_EXPECT_EQ(t, skb_hwtstamps(rec)->hwtstamp, 123456789);
	KTEST_EXPECT(t, SKB_EXT_ERR(rec)->ee.ee_data == 0);
	kfree_skb(rec);

	// Packet data withheld from a socket that may not read raw packets; a deferred hardware
	// timestamp for it is dropped.
	int allow = sysctl_tstamp_allow_data;
	sysctl_tstamp_allow_data = 0;
	__skb_tstamp_tx(orig, NULL, sk, SCM_TSTAMP_SND);
	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_error_queue));
	orig->sk = sk;
	struct sk_buff *held = skb_clone_sk(orig);
	KTEST_ASSERT(t, held);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 2);
	skb_complete_tx_timestamp(held, &hw);
	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_error_queue));
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 1);
	sysctl_tstamp_allow_data = allow;
	orig->sk = NULL;

	kfree_skb(orig);
	sk_free(sk);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void cow_data(struct ktest *t)
{
	static const struct skb_fx_shape paged = {
		.headroom = 32, .headlen = 200, .nfrags = 2, .frag = { 1000, 300 },
		.nlist = 2, .list = { 500, 77 },
	};
	struct sk_buff *trailer = NULL;

	ktest_mem_take(&before);
	// Linear and private, with room: the buffer itself.
	struct sk_buff *skb = skb_fx_linear(16, 100, 0);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb_cow_data(skb, 8, &trailer), 1);
	KTEST_EXPECT(t, trailer == skb);
	kfree_skb(skb);

	// Fragments pulled in; a shared list member copied; the last one given the tail room.
	skb = skb_fx_make(paged);
	KTEST_ASSERT(t, skb);
	struct sk_buff *m0 = skb_shinfo(skb)->frag_list;
	struct sk_buff *extra = skb_get(m0);
	KTEST_EXPECT_EQ(t, skb_cow_data(skb, 300, &trailer), 3);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 0);
	KTEST_EXPECT(t, skb_shinfo(skb)->frag_list != m0);
	KTEST_EXPECT(t, trailer == skb_shinfo(skb)->frag_list->next);
	KTEST_EXPECT_GE(t, skb_tailroom(trailer), 300);
	KTEST_EXPECT(t, skb_fx_matches(skb, 0));
	kfree_skb(extra);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(skb_sock,
	KTEST_CASE(error_queue),
	KTEST_CASE(error_queue_read),
	KTEST_CASE(tx_timestamps),
	KTEST_CASE(cow_data));
