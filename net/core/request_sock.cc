// A listener's table of half-open requests: sizing and allocation, teardown with the requests'
// timers stopped first, and the removal of Fast Open requests, which a reset keeps counted for a
// while so that spoofed Fast Open traffic cannot refill the queue at once.
//
// syn_wait_lock (bottom halves off) publishes listen_opt and guards the chains; a request's
// pending timer holds its own reference, so teardown stops it synchronously before dropping it.
#include <net/request_sock.h>
#include <net/dst.h>
#include <norvo/tcp.h>
#include <net/tcp_states.h>
#include <norvo/random.h>
#include <norvo/vmalloc.h>
#include <norvo/mm.h>
#include <norvo/log2.h>
#include <norvo/jiffies.h>
#include <norvo/printk.h>
#include <norvo/export.h>

int sysctl_max_syn_backlog = 256;
EXPORT_SYMBOL(sysctl_max_syn_backlog);

// Larger tables come from virtually contiguous memory rather than a costly physical block.
#define LISTEN_SOCK_KMALLOC_MAX (PAGE_SIZE << 3)

// A request reset by its peer stays counted this long.
#define FASTOPEN_RST_KEEP (60 * HZ)

int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries)
{
	size_t lopt_size = sizeof(struct listen_sock);
	struct listen_sock *lopt = nullptr;

	nr_table_entries = min(nr_table_entries, (unsigned int)sysctl_max_syn_backlog);
	nr_table_entries = max(nr_table_entries, 8u);
	// Strictly above: 8 gives 16, 256 gives 512.
	nr_table_entries = roundup_pow_of_two(nr_table_entries + 1);
	lopt_size += nr_table_entries * sizeof(struct request_sock *);

	if (lopt_size <= LISTEN_SOCK_KMALLOC_MAX)
		lopt = (struct listen_sock *)kzalloc(lopt_size,
						     GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
	if (!lopt)
		lopt = (struct listen_sock *)vzalloc(lopt_size);
	if (!lopt)
		return -ENOMEM;

	get_random_bytes(&lopt->hash_rnd, sizeof(lopt->hash_rnd));
	spin_lock_init(&queue->syn_wait_lock);
	queue->rskq_accept_head = nullptr;
	lopt->nr_table_entries = nr_table_entries;
	lopt->max_qlen_log = (u8)ilog2(nr_table_entries);

	spin_lock_bh(&queue->syn_wait_lock);
	queue->listen_opt = lopt;
	spin_unlock_bh(&queue->syn_wait_lock);
	return 0;
}
EXPORT_SYMBOL(reqsk_queue_alloc);

void __reqsk_queue_destroy(struct request_sock_queue *queue)
{
	// The caller knows the table is empty.
	dst_release(queue->listen_opt->synack_dst);
	kvfree(queue->listen_opt);
}
EXPORT_SYMBOL(__reqsk_queue_destroy);

void reqsk_queue_destroy(struct request_sock_queue *queue)
{
	struct listen_sock *lopt;

	spin_lock_bh(&queue->syn_wait_lock);
	lopt = queue->listen_opt;
	queue->listen_opt = nullptr;
	spin_unlock_bh(&queue->syn_wait_lock);

	if (listen_sock_qlen(lopt) != 0) {
		for (unsigned int i = 0; i < lopt->nr_table_entries; i++) {
			struct request_sock *req;

			spin_lock_bh(&queue->syn_wait_lock);
			while ((req = lopt->syn_table[i]) != nullptr) {
				lopt->syn_table[i] = req->dl_next;
				atomic_inc(&lopt->qlen_dec);
				spin_unlock_bh(&queue->syn_wait_lock);
				// The timer's handler may be running; it must be done with
				// the request before its reference goes.
				if (del_timer_sync(&req->rsk_timer))
					reqsk_put(req);
				reqsk_put(req);
				spin_lock_bh(&queue->syn_wait_lock);
			}
			spin_unlock_bh(&queue->syn_wait_lock);
		}
	}

	if (WARN_ON(listen_sock_qlen(lopt) != 0))
		pr_err("qlen %u\n", listen_sock_qlen(lopt));
	dst_release(lopt->synack_dst);
	kvfree(lopt);
}
EXPORT_SYMBOL(reqsk_queue_destroy);

void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
	struct sock *lsk = req->rsk_listener;
	struct fastopen_queue *fastopenq = inet_csk(lsk)->icsk_accept_queue.fastopenq;

	tcp_sk(sk)->fastopen_rsk = nullptr;
	spin_lock_bh(&fastopenq->lock);
	fastopenq->qlen--;
	tcp_rsk(req)->tfo_listener = false;
	// A child still waiting to be accepted keeps the request; accept releases it.
	if (req->sk)
		goto out;

	if (!reset || lsk->sk_state != TCP_LISTEN) {
		spin_unlock_bh(&fastopenq->lock);
		reqsk_put(req);
		return;
	}
	// A reset from the peer may be spoofed traffic: keep counting the request against
	// max_qlen for a minute, which turns Fast Open off if it happens often.
	req->rsk_timer.expires = jiffies + FASTOPEN_RST_KEEP;
	if (!fastopenq->rskq_rst_head)
		fastopenq->rskq_rst_head = req;
	else
		fastopenq->rskq_rst_tail->dl_next = req;
	req->dl_next = nullptr;
	fastopenq->rskq_rst_tail = req;
	fastopenq->qlen++;
out:
	spin_unlock_bh(&fastopenq->lock);
}
EXPORT_SYMBOL(reqsk_fastopen_remove);
