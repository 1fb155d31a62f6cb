// Send-space tests of connection-oriented socks, shared by the stream waits and the protocols
// that queue data on the write queue (sk_wmem_queued counts it).
#pragma once
#include <net/sock.h>
#include <norvo/bug.h>

// Free room in the send buffer.
static inline int sk_stream_wspace(const struct sock *sk)
{
	return sk->sk_sndbuf - sk->sk_wmem_queued;
}

// Writers are woken only when half of what is queued fits again, so that they write in chunks.
static inline int sk_stream_min_wspace(const struct sock *sk)
{
	return sk->sk_wmem_queued >> 1;
}

static inline bool sk_stream_memory_free(const struct sock *sk)
{
	if (sk->sk_wmem_queued >= sk->sk_sndbuf)
		return false;
	return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk) : true;
}

static inline bool sk_stream_is_writeable(const struct sock *sk)
{
	return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sk_stream_memory_free(sk);
}

// What a stream sock must not take with it when it is destroyed: the queued buffers it still
// holds and the memory they were charged. In line in inet_csk_destroy_sock, every connection's
// end, where the call's frame cost as much as the two tests of empty queues it held.
static __always_inline void __sk_stream_kill_queues(struct sock *sk)
{
	__skb_queue_purge_mostly_empty(&sk->sk_receive_queue);
	__skb_queue_purge_mostly_empty(&sk->sk_error_queue);
	// Whatever is still queued for sending was charged and will now never be uncharged.
	WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
	if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim_inline(sk);
	WARN_ON(sk->sk_wmem_queued);
	WARN_ON(sk->sk_forward_alloc);
}
