// What the parts of the Unix-domain socket family share: buffer sizing, the peer and queue
// tests every sender makes, and the calls between creation, transfer and /proc/net/unix.
// Private to net/unix.
#ifndef NET_UNIX_AF_UNIX_INTERNAL_H
#define NET_UNIX_AF_UNIX_INTERNAL_H

#include <net/af_unix.h>
#include <net/sock.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/skbuff.h>
#include <norvo/fs.h>
#include <norvo/mmzone.h>
#include <norvo/sched.h>
#include <norvo/shrinker.h>

extern "C" {

// Stream buffers: the linear part fits one page with the buffer's own overhead, the rest goes
// to page fragments of one order-3 block.
#define UNIX_SKB_FRAGS_SZ 32768
#define UNIX_STREAM_SKB_MAX (UNIX_SKB_HEAD_MAX + UNIX_SKB_FRAGS_SZ)
// Fragments are order-3 blocks where the allocator has them at once (single pages otherwise):
// one block is one allocation, one free and one copy for what would be eight pages.
#define UNIX_FRAG_ORDER PAGE_ALLOC_COSTLY_ORDER
// The largest data area a socket keeps as its spare: a kmalloc block of 1 KiB.
#define UNIX_SPARE_MAX SKB_WITH_OVERHEAD(1024)
// Datagrams keep this much linear before their tail moves to page fragments.
#define UNIX_DGRAM_HEAD_MAX 16192

#define unix_peer(sk) (unix_sk(sk)->peer)
#define UNIX_ABSTRACT(sk) (unix_sk(sk)->addr->hash < UNIX_HASH_SIZE)

static inline int unix_our_peer(struct sock *sk, struct sock *osk)
{
	return unix_sk(osk)->peer == sk;
}

static inline int unix_may_send(struct sock *sk, struct sock *osk)
{
	return unix_sk(osk)->peer == NULL || unix_our_peer(sk, osk);
}

static inline int unix_recvq_full(struct sock const *sk)
{
	return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}
static inline bool unix_wants_creds(struct socket *sock)
{
	return test_bit(SOCK_PASSCRED, &sock->flags);
}

static inline unsigned int unix_skb_len(const struct sk_buff *skb)
{
	return skb->len - UNIXCB(skb).consumed;
}

// Every sender first waits for a running collection and starts one when too much is in flight;
// most find neither, and only give way to a waiting task.
static inline void wait_for_unix_gc(void)
{
	if (unlikely(READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC ||
		     READ_ONCE(unix_gc_in_progress)))
		__wait_for_unix_gc();
	else
		cond_resched();
}

static inline int unix_writable(const struct sock *sk)
{
	return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf;
}

// Whether a write-space wake-up on q would reach anybody. A socket's queue mostly holds its own
// reader, asleep for data, whose wake function (a stream reader's or a datagram reader's) lets
// only input and error wake-ups through: a queue with that one waiter is passed by as the
// wake-up would pass it. Read without the queue's lock, as waitqueue_active is: the charge the
// caller has just dropped (a locked operation) comes before these loads, and a waiter links
// itself before it looks at the charge, so one that this misses sees the room and does not
// sleep. Only the entry's fields are compared: one being unlinked meanwhile gives either answer,
// and both are right.
static inline bool unix_space_waiters(wait_queue_head_t *q)
{
	struct list_head *first = READ_ONCE(q->task_list.next);

	if (first == &q->task_list)
		return false;
	if (READ_ONCE(first->next) != &q->task_list)
		return true;
	wait_queue_func_t func = READ_ONCE(list_entry(first, wait_queue_t, task_list)->func);

	return func != receiver_wake_function && func != data_wake_function;
}

// The write-space callback of every Unix socket. Here, so that a buffer's destructor, which
// runs it on every free, has it inline.
static inline void unix_write_space(struct sock *sk)
{
	struct socket_wq *wq;

	rcu_read_lock();
	if (unix_writable(sk)) {
		wq = rcu_dereference(sk->sk_wq);
		if (wq && unix_space_waiters(&wq->wait))
			wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
		sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
	rcu_read_unlock();
}

int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp);
int unix_autobind(struct socket *sock);
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type,
			     unsigned int hash, int *error);
long unix_wait_for_peer(struct sock *other, long timeo);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);

// The fragment blocks a socket keeps for its next writes: up to limit of sk's go back to the
// allocator (the count given back); all sockets' count; reclaim's hold on them.
unsigned long unix_drop_blocks(struct sock *sk, unsigned long limit);
unsigned long unix_spare_blocks(void);
extern struct shrinker unix_spare_shrinker;

int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);

extern const struct file_operations unix_seq_fops;

} // extern "C"

#endif
