// TCP Fast Open on the server side: a client that holds a cookie from an earlier connection may
// put data into its SYN, and the listener creates the connection at once and hands the data to
// its reader before the handshake completes.
//
// The cookie is the first 8 bytes of the AES encryption of the address pair under a key shared by
// the whole system. The key and its cipher form one context, replaced as a whole under
// tcp_fastopen_ctx_lock and read under RCU from softirq; an old context is freed after a grace
// period. qlen and the reset list of a listener's Fast Open queue change under the queue's lock.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/snmp.h>
#include <net/dst.h>
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <norvo/crypto.h>
#include <norvo/rcupdate.h>
#include <norvo/spinlock.h>
#include <norvo/jump_label.h>
#include <norvo/net.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/jiffies.h>
#include <norvo/export.h>

struct tcp_fastopen_context __rcu *tcp_fastopen_ctx;
EXPORT_SYMBOL(tcp_fastopen_ctx);

static DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

static u8 tcp_fastopen_random_key[TCP_FASTOPEN_KEY_LENGTH];
static bool tcp_fastopen_random_key_done;
static struct static_key tcp_fastopen_random_key_once = STATIC_KEY_INIT_TRUE;

void tcp_fastopen_init_key_once(bool publish)
{
	// Only the call that draws the key installs it: a key written through the sysctl in the
	// meantime must not be overwritten by a later listener.
	if (static_key_true(&tcp_fastopen_random_key_once) &&
	    __net_get_random_once(tcp_fastopen_random_key, sizeof(tcp_fastopen_random_key),
				  &tcp_fastopen_random_key_done, &tcp_fastopen_random_key_once) &&
	    publish)
		tcp_fastopen_reset_cipher(tcp_fastopen_random_key, sizeof(tcp_fastopen_random_key));
}
EXPORT_SYMBOL(tcp_fastopen_init_key_once);

static void tcp_fastopen_ctx_free(struct rcu_head *head)
{
	struct tcp_fastopen_context *ctx = container_of(head, struct tcp_fastopen_context, rcu);

	crypto_free_tfm(ctx->tfm);
	kfree(ctx);
}

int tcp_fastopen_reset_cipher(void *key, unsigned int len)
{
	struct tcp_fastopen_context *ctx, *octx;
	int err;

	// The cipher would take a longer AES key, but the context keeps exactly 16 bytes.
	if (len != TCP_FASTOPEN_KEY_LENGTH)
		return -EINVAL;

	ctx = (struct tcp_fastopen_context *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->tfm = crypto_alloc_base("aes", CRYPTO_T_CIPHER, CRYPTO_F_TYPE_MASK);
	if (IS_ERR(ctx->tfm)) {
		err = (int)PTR_ERR(ctx->tfm);
		kfree(ctx);
		pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
		return err;
	}
	err = ctx->tfm->crt_u.cipher.cit_setkey(ctx->tfm, (const u8 *)key, len);
	if (err) {
		pr_err("TCP: TFO cipher key error: %d\n", err);
		crypto_free_tfm(ctx->tfm);
		kfree(ctx);
		return err;
	}
	memcpy(ctx->key, key, len);

	spin_lock(&tcp_fastopen_ctx_lock);
	octx = rcu_dereference_protected(tcp_fastopen_ctx, lockdep_is_held(&tcp_fastopen_ctx_lock));
	rcu_assign_pointer(tcp_fastopen_ctx, ctx);
	spin_unlock(&tcp_fastopen_ctx_lock);

	if (octx)
		call_rcu(&octx->rcu, tcp_fastopen_ctx_free);
	return 0;
}
EXPORT_SYMBOL(tcp_fastopen_reset_cipher);

bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc)
{
	struct tcp_fastopen_context *ctx;
	bool ok = false;

	rcu_read_lock();
	ctx = rcu_dereference(tcp_fastopen_ctx);
	if (ctx) {
		// The block cipher writes a whole block; val has room for one.
		ctx->tfm->crt_u.cipher.cit_encrypt_one(ctx->tfm, foc->val, (const u8 *)path);
		foc->len = TCP_FASTOPEN_COOKIE_SIZE;
		ok = true;
	}
	rcu_read_unlock();
	return ok;
}
EXPORT_SYMBOL(__tcp_fastopen_cookie_gen);

// The cookie of the SYN's address pair. Only IPv4 is built, so only IPv4 requests get one.
static bool tcp_fastopen_cookie_gen(struct request_sock *req, struct sk_buff *syn,
				    struct tcp_fastopen_cookie *foc)
{
	if (req->rsk_ops->family == AF_INET) {
		const struct iphdr *iph = ip_hdr(syn);
		__be32 path[4] = { iph->saddr, iph->daddr, 0, 0 };

		return __tcp_fastopen_cookie_gen(path, foc);
	}
	return false;
}

// Whether the listener may take one more Fast Open child. A full queue makes room only by
// dropping a reset request whose keeping time is over.
static bool tcp_fastopen_queue_check(struct sock *sk)
{
	struct fastopen_queue *fastopenq = inet_csk(sk)->icsk_accept_queue.fastopenq;
	struct request_sock *req1;

	if (!fastopenq || fastopenq->max_qlen == 0)
		return false;

	if (fastopenq->qlen >= fastopenq->max_qlen) {
		spin_lock(&fastopenq->lock);
		req1 = fastopenq->rskq_rst_head;
		if (!req1 || time_after(req1->rsk_timer.expires, jiffies)) {
			spin_unlock(&fastopenq->lock);
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENLISTENOVERFLOW);
			return false;
		}
		fastopenq->rskq_rst_head = req1->dl_next;
		if (!fastopenq->rskq_rst_head)
			fastopenq->rskq_rst_tail = nullptr;
		fastopenq->qlen--;
		spin_unlock(&fastopenq->lock);
		reqsk_put(req1);
	}
	return true;
}

// Makes the full child straight from the SYN and puts it on the accept queue; the request stays
// tied to the child until the handshake completes. Called under the listener's lock.
static bool tcp_fastopen_create_child(struct sock *sk, struct sk_buff *skb,
				      struct dst_entry *, struct request_sock *req)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct tcp_sock *tp;
	struct sock *child;
	u32 end_seq;

	req->num_retrans = 0;
	req->num_timeout = 0;
	req->sk = nullptr;

	// The route of the request goes to its SYN-ACK; the child looks up its own.
	child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
	if (!child)
		return false;

	spin_lock(&queue->fastopenq->lock);
	queue->fastopenq->qlen++;
	spin_unlock(&queue->fastopenq->lock);

	tp = tcp_sk(child);
	tp->fastopen_rsk = req;
	tcp_rsk(req)->tfo_listener = true;
	// The window of a SYN is never scaled.
	tp->snd_wnd = ntohs(tcp_hdr(skb)->window);
	// The child, not a request timer, retransmits the SYN-ACK.
	inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);

	atomic_set(&req->rsk_refcnt, 1);
	reqsk_queue_add(queue, req, sk, child);

	inet_csk(child)->icsk_af_ops->rebuild_header(child);
	tcp_init_congestion_control(child);
	tcp_mtup_init(child);
	tcp_init_metrics(child);
	tcp_init_buffer_space(child);

	end_seq = TCP_SKB_CB(skb)->end_seq;
	if (end_seq != TCP_SKB_CB(skb)->seq + 1) {
		struct sk_buff *skb2;

		// Others may still look at a shared buffer: strip the header on a clone then.
		if (unlikely(skb_shared(skb)))
			skb2 = skb_clone(skb, GFP_ATOMIC);
		else
			skb2 = skb_get(skb);
		if (likely(skb2)) {
			skb_dst_drop(skb2);
			__skb_pull(skb2, tcp_hdrlen(skb));
			skb_set_owner_r(skb2, child);
			__skb_queue_tail(&child->sk_receive_queue, skb2);
			tp->syn_data_acked = 1;
			tp->bytes_received = end_seq - TCP_SKB_CB(skb)->seq - 1;
		} else {
			// Without a copy the data is not ours: acknowledge the SYN alone and let the
			// client send it again.
			end_seq = TCP_SKB_CB(skb)->seq + 1;
		}
	}
	tcp_rsk(req)->rcv_nxt = tp->rcv_nxt = end_seq;
	sk->sk_data_ready(sk);
	bh_unlock_sock(child);
	sock_put(child);
	WARN_ON(!req->sk);
	return true;
}

bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
		      struct tcp_fastopen_cookie *foc, struct dst_entry *dst)
{
	struct tcp_fastopen_cookie valid_foc = { .len = -1 };
	bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;

	if (foc->len == 0)
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENCOOKIEREQD);

	if (!((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) &&
	      tcp_fastopen_queue_check(sk))) {
		foc->len = -1;
		return false;
	}

	if (syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD))
		goto fastopen;

	// Only a cookie of our own size can match; the comparison takes the same time wherever
	// the bytes differ, so a forger learns nothing from the timing.
	if (foc->len >= 0 && tcp_fastopen_cookie_gen(req, skb, &valid_foc) &&
	    foc->len == TCP_FASTOPEN_COOKIE_SIZE && foc->len == valid_foc.len &&
	    !crypto_memneq(foc->val, valid_foc.val, TCP_FASTOPEN_COOKIE_SIZE)) {
fastopen:
		if (tcp_fastopen_create_child(sk, skb, dst, req)) {
			foc->len = -1;
			NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENPASSIVE);
			return true;
		}
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENPASSIVEFAIL);
	} else if (foc->len > 0) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENPASSIVEFAIL);
	}
	// The SYN-ACK hands the client a valid cookie for next time.
	valid_foc.exp = foc->exp;
	*foc = valid_foc;
	return false;
}
EXPORT_SYMBOL(tcp_try_fastopen);
