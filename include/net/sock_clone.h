// The protocol sock's allocation and its clone's body, in line: sock.cc's sk_alloc and
// sk_clone_lock_hole take them, and so does IPv4's passive open, which makes a child per
// connection and knows its holes as constants, so that the clone's tests of them fold away.
#pragma once
#include <net/sock.h>
#include <net/sock_setup_caps.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <norvo/filter.h>
#include <norvo/slab.h>
#include <norvo/module.h>
#include <norvo/string.h>
#include <norvo/percpu.h>
#include <norvo/netdevice.h>

// The clear of a protocol without its own clear_sk (sock.cc).
extern "C" void sk_prot_clear_nulls(struct sock *sk, int size);

// In line in sk_alloc and the clone, which make every sock: the call's frame was a good part
// of what it cost.
static __always_inline struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int)
{
	struct sock *sk;
	struct kmem_cache *slab = prot->slab;

	if (slab != NULL) {
		sk = (struct sock *)kmem_cache_alloc(slab, (gfp_t)(priority & ~__GFP_ZERO));
		if (!sk)
			return sk;
		if (priority & __GFP_ZERO) {
			if (prot->clear_sk)
				prot->clear_sk(sk, (int)prot->obj_size);
			else
				sk_prot_clear_nulls(sk, (int)prot->obj_size);
		}
	} else {
		sk = (struct sock *)kmalloc(prot->obj_size, priority);
	}
	if (sk != NULL) {
		// Built-in protocols have no owner, whose count a call would only find absent.
		if (prot->owner && !try_module_get(prot->owner))
			goto out_free;
	}
	return sk;

out_free:
	if (slab != NULL)
		kmem_cache_free(slab, sk);
	else
		kfree(sk);
	return NULL;
}

// Between the count and sk_rxhash lie only what the clone sets up itself and the release
// flags, which it copies on their own.
static_assert(offsetof(struct sock, sk_dontcopy_end) + sizeof(int) ==
	      offsetof(struct sock, sk_refcnt));
static_assert(offsetof(struct sock, sk_lock) ==
	      offsetof(struct sock, sk_refcnt) + sizeof(atomic_t));
static_assert(offsetof(struct sock, sk_release_flags_offset) ==
	      offsetof(struct sock, sk_lock) + sizeof(socket_lock_t));
static_assert(offsetof(struct sock, sk_release_flags_mask) ==
	      offsetof(struct sock, sk_release_flags_offset) + sizeof(u16));
static_assert(offsetof(struct sock, sk_receive_queue) ==
	      offsetof(struct sock, sk_release_flags_mask) + sizeof(u16));
static_assert(offsetof(struct sock, sk_backlog) ==
	      offsetof(struct sock, sk_receive_queue) + sizeof(struct sk_buff_head));
static_assert(offsetof(struct sock, sk_forward_alloc) ==
	      offsetof(struct sock, sk_backlog) + sizeof(((struct sock *)0)->sk_backlog));
static_assert(offsetof(struct sock, sk_rxhash) ==
	      offsetof(struct sock, sk_forward_alloc) + sizeof(int));
static_assert(offsetof(socket_lock_t, owned) == sizeof(spinlock_t) &&
	      offsetof(socket_lock_t, owned_pad) == offsetof(socket_lock_t, owned) + 1 &&
	      offsetof(socket_lock_t, wq) == offsetof(socket_lock_t, owned_pad) + 1 &&
	      sizeof(socket_lock_t) == offsetof(socket_lock_t, wq) + sizeof(wait_queue_head_t));

// The clone's copies are of whole words at word offsets (every protocol's sock and the holes
// in it are made of such fields): the string instruction in line, without the general
// routine's frame and its test for a tail of bytes, or the aligned destination and the first and
// last words on their own of an inlined copy.
static __always_inline void sk_clone_copy_words(struct sock *newsk, const struct sock *sk,
						size_t from, size_t len)
{
	void *to = (char *)newsk + from;
	const void *src = (const char *)sk + from;
	size_t words = len / 4;

	if (unlikely((from | len) & 3)) {
		memcpy(to, src, len);
		return;
	}
	asm volatile("rep movsl" : "+D"(to), "+S"(src), "+c"(words) : : "memory");
}

// Both forms of the chain link have their back link in the same word.
static_assert(offsetof(struct hlist_node, pprev) == offsetof(struct hlist_nulls_node, pprev));

// The IPv6 addresses and the cookie end the copied part of the common fields.
static_assert(offsetof(struct sock_common, skc_v6_rcv_saddr) ==
	      offsetof(struct sock_common, skc_v6_daddr) + 4 * sizeof(u32));
static_assert(offsetof(struct sock_common, skc_cookie) ==
	      offsetof(struct sock_common, skc_v6_rcv_saddr) + 4 * sizeof(u32));
static_assert(offsetof(struct sock, sk_dontcopy_begin) ==
	      offsetof(struct sock, __sk_common.skc_cookie) + sizeof(atomic64_t));

// `first`: where the copy starts, for a caller that writes every field before it itself.
// `new_route`: the caller installs the clone's first route, which resets the transmit queue's
// mapping, before the clone can send or be found; a clone that gets no route is freed unsent.
static __always_inline struct sock *__sk_clone_lock_hole(const struct sock *sk,
							 const gfp_t priority, size_t hole,
							 size_t hole_len, size_t hole2,
							 size_t hole2_len, bool own_addrs,
							 size_t first = 0, bool new_route = false)
{
	struct sock *newsk;
	struct sk_filter *filter;

	newsk = sk_prot_alloc(sk->sk_prot, priority, sk->sk_family);
	if (newsk == NULL)
		return NULL;

	// All but the never-copied region from skc_node to skc_refcnt and the caller's holes; the
	// new object keeps its own security blob. The lock, the receive queue, the backlog and
	// the forward allocation that follow the count are all set up below: only the two words
	// among them that keep the parent's value are copied.
	{
		void *sptr = newsk->sk_security;
		size_t from = offsetof(struct sock, sk_rxhash);

		sk_clone_copy_words(newsk, sk, first,
				    (own_addrs ? offsetof(struct sock, __sk_common.skc_v6_daddr)
					       : offsetof(struct sock, sk_dontcopy_begin)) -
					    first);
		if (!new_route)
			newsk->sk_tx_queue_mapping = sk->sk_tx_queue_mapping;
		__builtin_memcpy(&newsk->sk_release_flags_offset, &sk->sk_release_flags_offset,
				 2 * sizeof(u16));
		if (hole_len) {
			sk_clone_copy_words(newsk, sk, from, hole - from);
			from = hole + hole_len;
		}
		if (hole2_len) {
			sk_clone_copy_words(newsk, sk, from, hole2 - from);
			from = hole2 + hole2_len;
		}
		sk_clone_copy_words(newsk, sk, from, sk->sk_prot->obj_size - from);
		newsk->sk_security = sptr;
	}

	get_net(sock_net(newsk));
	// The clone does not copy the chain link: it starts unhashed. Only the back link is
	// written, which the nulls form shares; readers may still walk this memory's forward link.
	newsk->sk_node.pprev = NULL;
	spin_lock_init(&newsk->sk_lock.slock);
	newsk->sk_lock.owned = 0;
	// Not copied, and the new object need not be zeroed.
	newsk->sk_lock.owned_pad = 0;
	init_waitqueue_head(&newsk->sk_lock.wq);
	// The caller has bottom halves off already.
	spin_lock(&newsk->sk_lock.slock);
	newsk->sk_backlog.head = newsk->sk_backlog.tail = NULL;
	newsk->sk_backlog.len = 0;
	atomic_set(&newsk->sk_rmem_alloc, 0);
	atomic_set(&newsk->sk_wmem_alloc, 1);
	atomic_set(&newsk->sk_omem_alloc, 0);
	skb_queue_head_init(&newsk->sk_receive_queue);
	skb_queue_head_init(&newsk->sk_write_queue);
	spin_lock_init(&newsk->sk_dst_lock);
	rwlock_init(&newsk->sk_callback_lock);
	newsk->sk_dst_cache = NULL;
	newsk->sk_wmem_queued = 0;
	newsk->sk_forward_alloc = 0;
	newsk->sk_send_head = NULL;
	// The copied page pointer is the parent's, without a reference of the clone's own.
	newsk->sk_frag.page = NULL;
	newsk->sk_frag.offset = 0;
	// The copy holds the parent's locks: only the port's is the clone's own to drop.
	newsk->sk_userlocks &= ~SOCK_BINDPORT_LOCK;
	sock_reset_flag(newsk, SOCK_DONE);
	skb_queue_head_init(&newsk->sk_error_queue);

	filter = rcu_dereference_protected(newsk->sk_filter, 1);
	if (filter != NULL && !sk_filter_charge(newsk, filter)) {
		// The copy's filter pointer is the parent's: the clone never took a reference, so
		// freeing it must not drop one. Its destructor, too, is the parent's, and so are its
		// IPsec policy slots.
		RCU_INIT_POINTER(newsk->sk_filter, NULL);
		newsk->sk_policy[0] = newsk->sk_policy[1] = NULL;
		goto abandon;
	}
	// xfrm_sk_clone_policy's own first test, in line: next to no listener has a policy.
	if (unlikely(sk->sk_policy[0] || sk->sk_policy[1]) && __xfrm_sk_clone_policy(newsk))
		goto abandon;

	newsk->sk_err = 0;
	newsk->sk_priority = 0;
	newsk->sk_incoming_cpu = (u16)raw_smp_processor_id();
	if (!own_addrs)
		newsk->sk_cookie.counter = 0;
	// A lock-free lookup that finds the object checks the count: set it last.
	smp_wmb();
	atomic_set(&newsk->sk_refcnt, 2);
	newsk->sk_socket = NULL;
	newsk->sk_wq = NULL;
	if (newsk->sk_prot->sockets_allocated)
		this_cpu_inc(*newsk->sk_prot->sockets_allocated);
	// Nobody else sees the clone yet: both flags in one plain read.
	if (newsk->sk_flags & ((1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE)))
		net_enable_timestamp();
	return newsk;

abandon:
	// Still a raw copy of the parent: the parent's destructor must not run on it.
	newsk->sk_destruct = NULL;
	spin_unlock(&newsk->sk_lock.slock);
	sk_free(newsk);
	return NULL;
}

