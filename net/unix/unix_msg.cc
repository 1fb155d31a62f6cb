// Unix-domain data transfer: datagram, stream and sequenced-packet send and receive, with the
// credentials and descriptors that travel with a buffer.
//
// A buffer's passed files are in flight from the send until a receive installs them; the
// garbage collector counts them under unix_gc_lock (see the peek's handshake below). Receivers
// serialise on `readlock`; a sender takes the receiver's state lock to queue.
#include "af_unix_internal.h"
#include "../socket_internal.h"
#include <norvo/filter.h>
#include <net/scm.h>
#include <net/tcp_states.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/cred.h>
#include <norvo/uaccess.h>
#include <norvo/uio.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/timekeeping.h>
#include <norvo/kernel.h>
#include <trace/events/skb.h>

extern "C" {

// The peek offset: only a peeking read uses it, and only when it was switched on.
static int unix_peek_offset(struct sock *sk, int flags)
{
	if ((flags & MSG_PEEK) && sk->sk_peek_off >= 0)
		return sk->sk_peek_off;
	return 0;
}

static void unix_peek_offset_bwd(struct sock *sk, int val)
{
	if (sk->sk_peek_off >= 0)
		sk->sk_peek_off = sk->sk_peek_off >= val ? sk->sk_peek_off - val : 0;
}

static void unix_peek_offset_fwd(struct sock *sk, int val)
{
	if (sk->sk_peek_off >= 0)
		sk->sk_peek_off += val;
}


// A Unix socket's receive queue is never touched from interrupts, so its lock is taken without
// saving them (as the connect and the collector take it), and the links are made inline: the
// general queue calls cost more than the links at every message.
static __always_inline void unix_queue_tail(struct sk_buff_head *q, struct sk_buff *skb)
{
	spin_lock(&q->lock);
	__skb_queue_tail(q, skb);
	spin_unlock(&q->lock);
}

static __always_inline void unix_unlink(struct sk_buff *skb, struct sk_buff_head *q)
{
	spin_lock(&q->lock);
	__skb_unlink(skb, q);
	spin_unlock(&q->lock);
}

// The copies of a buffer to and from the caller. Small messages live in the linear part alone,
// and a cursor of one user buffer takes them in one inline piece; the rest goes through the
// general walk, with the same results.
static __always_inline int unix_copy_to_iter(const struct sk_buff *skb, int offset,
					     struct iov_iter *to, int len)
{
	if (likely(offset + len <= (int)skb_headlen(skb))) {
		if (copy_to_iter(skb->data + offset, len, to) == (size_t)len)
			return 0;
		// A full user buffer ends the copy without error.
		return iov_iter_count(to) ? -EFAULT : 0;
	}
	return skb_copy_datagram_iter(skb, offset, to, len);
}

// Fills a buffer just allocated for len bytes: its linear part, then its fragments.
static __always_inline int unix_copy_from_iter(struct sk_buff *skb, struct iov_iter *from,
					       int len)
{
	if (likely(!skb->data_len))
		return copy_from_iter(skb->data, len, from) == (size_t)len ? 0 : -EFAULT;
	return skb_copy_datagram_from_iter(skb, 0, from, len);
}

// read(2) and write(2) of one user buffer copy each stream buffer straight between the buffer
// and its place in the user's, without a cursor to keep: the caller has checked the range, as
// for any cursor over it. A buffer with fragments (which a short read may meet) takes the general
// walk over a cursor set up for the piece of the user's buffer that it covers.
static noinline int unix_copy_to_user_walk(const struct sk_buff *skb, int offset,
					   char __user *ubuf, int len)
{
	struct iovec iov = { .iov_base = ubuf, .iov_len = (size_t)len };
	struct iov_iter to;

	iov_iter_init(&to, READ, &iov, 1, len);
	return skb_copy_datagram_iter(skb, offset, &to, len);
}

static noinline int unix_copy_from_user_walk(struct sk_buff *skb, const char __user *ubuf,
					     int len)
{
	struct iovec iov = { .iov_base = (void __user *)ubuf, .iov_len = (size_t)len };
	struct iov_iter from;

	iov_iter_init(&from, WRITE, &iov, 1, len);
	return skb_copy_datagram_from_iter(skb, 0, &from, len);
}

static __always_inline int unix_copy_to_user(const struct sk_buff *skb, int offset,
					     char __user *ubuf, int len)
{
	if (likely(offset + len <= (int)skb_headlen(skb)))
		return __copy_to_user_small(ubuf, skb->data + offset, len) ? -EFAULT : 0;
	return unix_copy_to_user_walk(skb, offset, ubuf, len);
}

static __always_inline int unix_copy_from_user(struct sk_buff *skb, const char __user *ubuf,
					       int len)
{
	if (likely(!skb->data_len))
		return __copy_from_user_small(skb->data, ubuf, len) ? -EFAULT : 0;
	return unix_copy_from_user_walk(skb, ubuf, len);
}

static void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = UNIXCB(skb).fp;
	UNIXCB(skb).fp = NULL;

	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_notinflight(scm->fp->fp[i]);
}

// Peeking leaves the files queued and gives the reader its own references to them.
//
// The collector picks its candidates by comparing file reference counts with in-flight counts
// under unix_gc_lock, and trusts that no candidate gains a descriptor until its marking is
// done: a receive that would install one must take unix_gc_lock to count the file out of
// flight. A peek counts nothing out of flight, so it passes through the lock between taking
// its references and installing them. A collection that starts after that sees our references
// and picks none of these sockets; one that was marking when we took them has finished
// marking before any of them reaches a descriptor, so what it frees was decided on a graph
// that no descriptor of ours had changed.
static void unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = scm_fp_dup(UNIXCB(skb).fp);

	spin_lock(&unix_gc_lock);
	spin_unlock(&unix_gc_lock);
}

// A freed buffer's files and pid, through a cookie as a receive would take them. Out of line: the
// cookie would give every buffer's destructor a frame and a stack check.
static noinline void unix_destruct_fds(struct sk_buff *skb)
{
	struct scm_cookie scm;

	memset(&scm, 0, sizeof(scm));
	scm.pid = UNIXCB(skb).pid;
	unix_detach_fds(&scm, skb);
	scm_destroy(&scm);
}

static void unix_destruct_scm(struct sk_buff *skb)
{
	// Releases the pid and the files, then the sender's write-memory charge. Most buffers carry
	// no files, and no pid either unless credentials were asked for.
	if (unlikely(UNIXCB(skb).fp)) {
		unix_destruct_fds(skb);
	} else if (UNIXCB(skb).pid) {
		put_pid(UNIXCB(skb).pid);
	}
	// sock_wfree's steps for a sender that is a Unix socket: it never keeps a write queue and
	// its write-space callback is unix_write_space, here without the two calls. The unit still
	// held keeps the sender alive during the callback.
	struct sock *sk = skb->sk;

	atomic_sub((int)skb->truesize - 1, &sk->sk_wmem_alloc);
	unix_write_space(sk);
	if (atomic_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}

// Blocks parked in the spare slots of all sockets: what reclaim can ask for.
static atomic_long_t unix_spare_block_count = ATOMIC_LONG_INIT(0);

#define UNIX_BLOCK_SIZE ((int)(PAGE_SIZE << UNIX_FRAG_ORDER))

// Parks a block in a free spare slot of sk while what stays in flight (all but the `freeing`
// bytes about to go) and the blocks already parked fit the send buffer. The block itself is the
// one buffer a write may take beyond the send buffer, so a socket never holds more, queued and
// parked together, than its writes could have in flight. False when the block was not taken.
static bool unix_park_block(struct sock *sk, struct page *page, int freeing)
{
	struct unix_sock *u = unix_sk(sk);
	struct page **free_slot = NULL;
	int room = sk->sk_sndbuf - (atomic_read(&sk->sk_wmem_alloc) - freeing);

	for (struct page *&slot : u->spare_block) {
		if (READ_ONCE(slot))
			room -= UNIX_BLOCK_SIZE;
		else if (!free_slot)
			free_slot = &slot;
	}
	if (!free_slot || room < 0 || cmpxchg(free_slot, (struct page *)NULL, page))
		return false;
	atomic_long_inc(&unix_spare_block_count);
	return true;
}

static struct page *unix_take_block(struct unix_sock *u)
{
	for (struct page *&slot : u->spare_block) {
		if (READ_ONCE(slot)) {
			struct page *page = xchg(&slot, NULL);

			if (page) {
				atomic_long_dec(&unix_spare_block_count);
				return page;
			}
		}
	}
	return NULL;
}

unsigned long unix_drop_blocks(struct sock *sk, unsigned long limit)
{
	unsigned long freed = 0;
	struct page *page;

	while (freed < limit && (page = unix_take_block(unix_sk(sk))) != NULL) {
		put_page(page);
		freed++;
	}
	return freed;
}

unsigned long unix_spare_blocks(void)
{
	return (unsigned long)max(atomic_long_read(&unix_spare_block_count), 0L);
}

static unsigned long unix_spare_count(struct shrinker *, struct shrink_control *)
{
	return unix_spare_blocks();
}

// Every socket that can still send is in the table; a released one dropped its blocks then,
// and one parked after that goes with the socket.
static unsigned long unix_spare_scan(struct shrinker *, struct shrink_control *sc)
{
	unsigned long freed = 0;

	spin_lock(&unix_table_lock);
	for (unsigned int i = 0; i < ARRAY_SIZE(unix_socket_table) && freed < sc->nr_to_scan; i++) {
		struct sock *sk;

		hlist_for_each_entry(sk, &unix_socket_table[i], sk_node) {
			freed += unix_drop_blocks(sk, sc->nr_to_scan - freed);
			if (freed >= sc->nr_to_scan)
				break;
		}
	}
	spin_unlock(&unix_table_lock);
	return freed;
}

struct shrinker unix_spare_shrinker = {
	.count_objects = unix_spare_count,
	.scan_objects = unix_spare_scan,
	.seeks = DEFAULT_SEEKS,
};

// A big buffer's one fragment block, whole and held by nothing else, goes to a spare slot of its
// sender before the buffer is freed without it (the charge still keeps the sender alive). A
// released sender sends no more.
static __always_inline void unix_keep_block(struct sock *sk, struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	struct page *page;

	if (shinfo->nr_frags != 1 || shinfo->frag_list || skb->cloned ||
	    atomic_read(&skb->users) != 1 || sock_flag(sk, SOCK_DEAD))
		return;
	page = skb_frag_page(&shinfo->frags[0]);
	if (compound_order(page) != UNIX_FRAG_ORDER || page_count(page) != 1 ||
	    page_is_pfmemalloc(page))
		return;
	if (unix_park_block(sk, page, (int)skb->truesize))
		shinfo->nr_frags = 0;
}

// skb_recyclable for a linear stream buffer that unix_stream_alloc made: a plain allocation's
// buffer, never given fragments, a fragment list, a timestamp request or a clone head by this
// family, and of no clone class. What another holder could have changed is looked at.
static __always_inline bool unix_spare_plain(const struct sk_buff *skb)
{
	return atomic_read(&skb->users) == 1 && !skb->cloned && !skb->pfmemalloc;
}

// A stream buffer read to its end goes back to its sender when it is small and plain, for the
// sender's next write (a big one gives back its block): the pid and the charge are released as
// the destructor would release them, and the buffer is parked before the charge's last unit,
// which keeps the sender alive until then; a sender freed by that unit frees the parked buffer
// with itself. The read has taken the buffer's files (unix_detach_fds) before it consumes it, so
// none are left for the destructor to release.
static __always_inline void unix_stream_consume(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (skb->destructor != unix_destruct_scm) {
		consume_skb(skb);
		return;
	}
	if (skb->data_len) {
		unix_keep_block(sk, skb);
		consume_skb(skb);
		return;
	}
	if (skb_end_offset(skb) > UNIX_SPARE_MAX || READ_ONCE(unix_sk(sk)->spare) ||
	    !unix_spare_plain(skb)) {
		consume_skb(skb);
		return;
	}
	trace_consume_skb(skb);
	if (UNIXCB(skb).pid)
		put_pid(UNIXCB(skb).pid);
	skb->destructor = NULL;
	skb->sk = NULL;
	atomic_sub((int)skb->truesize - 1, &sk->sk_wmem_alloc);
	unix_write_space(sk);
	if (cmpxchg(&unix_sk(sk)->spare, (struct sk_buff *)NULL, skb))
		__kfree_skb(skb);
	if (atomic_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}

// A spare made ready for its next write without skb_recycle's clearing of the whole header: from
// its allocation to its parking only the stream path has held it, and that path changes no field
// of it but those set here and those every write sets again (the owner and destructor, the
// credentials and files, which unix_scm_to_skb stores whole). The links were cleared by the
// unlink, nothing was pulled from its head, and what unix_stream_consume accepts (one user, not
// cloned, no fragments, nothing linked) is what a recycled buffer has.
static __always_inline void unix_spare_reuse(struct sk_buff *skb)
{
	skb->len = 0;
	skb->data = skb->head;
	skb_reset_tail_pointer(skb);
	UNIXCB(skb).consumed = 0;
}

// A stream write's buffer. The spare serves a write that fits it whenever the allocation would
// neither wait nor fail (no error to report, no shut-down side, room in the send buffer); the rest
// is the general allocation, which waits and reports.
static __always_inline struct sk_buff *unix_stream_alloc(struct sock *sk, int size, int data_len,
							 int noblock, int *err)
{
	struct unix_sock *u = unix_sk(sk);

	if (!data_len && READ_ONCE(u->spare) && !sk->sk_err &&
	    !(sk->sk_shutdown & SEND_SHUTDOWN) &&
	    atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
		struct sk_buff *skb = xchg(&u->spare, NULL);

		if (skb && size <= (int)skb_end_offset(skb)) {
			unix_spare_reuse(skb);
			// skb_set_owner_w for a buffer that has no owner (unix_stream_consume let it go)
			// and a family that keeps no transmit hash.
			skb->sk = sk;
			skb->destructor = sock_wfree;
			atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
			return skb;
		}
		// Too small for this write: it waits for a smaller one.
		if (skb && cmpxchg(&u->spare, (struct sk_buff *)NULL, skb))
			consume_skb(skb);
	}
	if (data_len == UNIX_SKB_FRAGS_SZ) {
		struct page *page = unix_take_block(u);

		if (page) {
			// alloc_skb_with_frags's buffer with the spare for its block: the same charge.
			struct sk_buff *skb = sock_alloc_send_pskb(sk, size - data_len, 0, noblock, err, 0);

			if (!skb) {
				if (!unix_park_block(sk, page, 0))
					put_page(page);
				return NULL;
			}
			skb_fill_page_desc(skb, 0, page, 0, data_len);
			skb->truesize += data_len;
			atomic_add(data_len, &sk->sk_wmem_alloc);
			return skb;
		}
	}
	return sock_alloc_send_pskb(sk, size - data_len, data_len, noblock, err, UNIX_FRAG_ORDER);
}

static int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	int max_level = 0;

	for (int i = scm->fp->count - 1; i >= 0; i--) {
		struct sock *sk = unix_get_socket(scm->fp->fp[i]);

		if (sk)
			max_level = max(max_level, (int)unix_sk(sk)->recursion_level);
	}
	if (unlikely(max_level > MAX_RECURSION_LEVEL))
		return -ETOOMANYREFS;

	// The buffer takes its own references; the cookie's are released with the cookie.
	UNIXCB(skb).fp = scm_fp_dup(scm->fp);
	if (!UNIXCB(skb).fp)
		return -ENOMEM;

	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_inflight(scm->fp->fp[i]);
	return max_level;
}

// What unix_scm_to_skb stores from an empty cookie (a message without control data): no pid, the
// invalid ids, no files.
static __always_inline void unix_no_scm_to_skb(struct sk_buff *skb)
{
	UNIXCB(skb).pid = NULL;
	UNIXCB(skb).uid = INVALID_UID;
	UNIXCB(skb).gid = INVALID_GID;
	UNIXCB(skb).fp = NULL;
	skb->destructor = unix_destruct_scm;
}

static int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
	int err = 0;

	UNIXCB(skb).pid = get_pid(scm->pid);
	UNIXCB(skb).uid = scm->creds.uid;
	UNIXCB(skb).gid = scm->creds.gid;
	UNIXCB(skb).fp = NULL;
	if (scm->fp && send_fds)
		err = unix_attach_fds(scm, skb);

	skb->destructor = unix_destruct_scm;
	return err;
}

// Credentials go with a buffer when either end asked for them; a receiver without a socket
// (an embryo not yet accepted) may yet ask, so it gets them too.
static void unix_add_creds(struct sk_buff *skb)
{
	UNIXCB(skb).pid = get_pid(task_tgid(current));
	UNIXCB(skb).uid = current_cred()->uid;
	UNIXCB(skb).gid = current_cred()->gid;
}

// no_pid: the caller has just stored none in the buffer, which the test would otherwise read
// back from memory across the state lock.
static inline void maybe_add_creds(struct sk_buff *skb, const struct socket *sock,
				   const struct sock *other, bool no_pid = false)
{
	if (!no_pid && UNIXCB(skb).pid)
		return;
	if (test_bit(SOCK_PASSCRED, &sock->flags) || !other->sk_socket ||
	    test_bit(SOCK_PASSCRED, &other->sk_socket->flags))
		unix_add_creds(skb);
}

static void unix_get_secdata(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->secid = UNIXCB(skb).secid;
}

static void unix_set_secdata(struct scm_cookie *scm, struct sk_buff *skb)
{
	UNIXCB(skb).secid = scm->secid;
}

// The cookie's fields one by one: the call to memset would cost more than the stores. A field
// added to the cookie must be added here too.
static_assert(sizeof(struct scm_cookie) ==
	      2 * sizeof(void *) + sizeof(struct scm_creds) + sizeof(u32));

static inline void unix_scm_clear(struct scm_cookie *scm, kuid_t uid, kgid_t gid)
{
	scm->pid = NULL;
	scm->fp = NULL;
	scm->creds.pid = 0;
	scm->creds.uid = uid;
	scm->creds.gid = gid;
	scm->secid = 0;
}

// scm_send for a message without control data is the empty cookie with invalid ids.
static inline int unix_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
	if (likely(!msg->msg_controllen)) {
		unix_scm_clear(scm, INVALID_UID, INVALID_GID);
		return 0;
	}
	return scm_send(sock, msg, scm, false);
}

// scm_destroy, without the calls when the cookie holds nothing.
static inline void unix_scm_destroy(struct scm_cookie *scm)
{
	if (unlikely(scm->pid || scm->fp))
		scm_destroy(scm);
}

// scm_recv, which has nothing to deliver or release when the cookie is empty and the socket did
// not ask for credentials.
static inline void unix_scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm,
				 int flags)
{
	if (scm->pid || scm->fp || test_bit(SOCK_PASSCRED, &sock->flags))
		scm_recv(sock, msg, scm, flags);
}

int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)msg->msg_name;
	struct sock *other = NULL;
	int namelen = 0;
	int err;
	unsigned int hash = 0;
	struct sk_buff *skb;
	long timeo;
	struct scm_cookie scm;
	int max_level;
	int data_len = 0;

	wait_for_unix_gc();
	err = unix_scm_send(sock, msg, &scm);
	if (err < 0)
		return err;

	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;

	if (msg->msg_namelen) {
		err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
		if (err < 0)
			goto out;
		namelen = err;
	} else {
		sunaddr = NULL;
		err = -ENOTCONN;
		other = unix_peer_get(sk);
		if (!other)
			goto out;
	}

	if (unix_wants_creds(sock) && !u->addr && (err = unix_autobind(sock)) != 0)
		goto out;

	err = -EMSGSIZE;
	if (len > (size_t)sk->sk_sndbuf - 32)
		goto out;

	if (len > UNIX_DGRAM_HEAD_MAX) {
		data_len = min_t(size_t, len - UNIX_DGRAM_HEAD_MAX, MAX_SKB_FRAGS * PAGE_SIZE);
		data_len = PAGE_ALIGN(data_len);
	}

	skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT,
				   &err, UNIX_FRAG_ORDER);
	if (skb == NULL)
		goto out;

	err = unix_scm_to_skb(&scm, skb, true);
	if (err < 0)
		goto out_free;
	max_level = err + 1;
	unix_set_secdata(&scm, skb);

	__skb_put(skb, len - data_len);
	skb->data_len = data_len;
	skb->len = len;
	err = unix_copy_from_iter(skb, &msg->msg_iter, len);
	if (err)
		goto out_free;

	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
	if (!other) {
		err = -ECONNRESET;
		if (sunaddr == NULL)
			goto out_free;

		other = unix_find_other(net, sunaddr, namelen, sk->sk_type, hash, &err);
		if (other == NULL)
			goto out_free;
	}

	// The receiver's filter dropping the datagram is no error of the sender's.
	if (sk_filter(other, skb) < 0) {
		err = (int)len;
		goto out_free;
	}

	unix_state_lock(other);
	err = -EPERM;
	if (!unix_may_send(sk, other))
		goto out_unlock;

	if (sock_flag(other, SOCK_DEAD)) {
		// The peer died after we found it; if it was our connected peer the association
		// ends here, otherwise the name may have a new owner.
		unix_state_unlock(other);
		sock_put(other);

		err = 0;
		unix_state_lock(sk);
		if (unix_peer(sk) == other) {
			unix_peer(sk) = NULL;
			unix_state_unlock(sk);

			unix_dgram_disconnected(sk, other);
			sock_put(other);
			err = -ECONNREFUSED;
		} else {
			unix_state_unlock(sk);
		}

		other = NULL;
		if (err)
			goto out_free;
		goto restart;
	}

	err = -EPIPE;
	if (other->sk_shutdown & RCV_SHUTDOWN)
		goto out_unlock;

	if (unix_peer(other) != sk && unix_recvq_full(other)) {
		if (!timeo) {
			err = -EAGAIN;
			goto out_unlock;
		}

		timeo = unix_wait_for_peer(other, timeo);

		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out_free;

		goto restart;
	}

	if (sock_flag(other, SOCK_RCVTSTAMP))
		skb->tstamp = ktime_get_real();
	maybe_add_creds(skb, sock, other);
	unix_queue_tail(&other->sk_receive_queue, skb);
	if (max_level > unix_sk(other)->recursion_level)
		unix_sk(other)->recursion_level = max_level;
	unix_state_unlock(other);
	other->sk_data_ready(other);
	sock_put(other);
	unix_scm_destroy(&scm);
	return len;

out_unlock:
	unix_state_unlock(other);
out_free:
	kfree_skb(skb);
out:
	if (other)
		sock_put(other);
	unix_scm_destroy(&scm);
	return err;
}

// A stream write's data-ready step: the default callback's wake-up and signal made here, after
// the one look at the sleepers, rather than by a call that looks again.
static __always_inline void unix_stream_data_ready(struct sock *sk)
{
	if (unlikely(sk->sk_data_ready != sock_def_readable)) {
		sk->sk_data_ready(sk);
		return;
	}
	__sock_def_readable(sk);
}

// The stream write's body, which the message call and write(2) each take inline; write(2) gives
// its one user buffer as ubuf, and its message has no cursor.
static __always_inline int __unix_stream_sendmsg(struct socket *sock, struct msghdr *msg,
						 size_t len, bool one_buf, const char __user *ubuf)
{
	struct sock *sk = sock->sk;
	struct sock *other = NULL;
	int err, size;
	struct sk_buff *skb;
	int sent = 0;
	struct scm_cookie scm;
	// Most writes carry no control data: they have no cookie to fill, copy or release.
	bool with_scm = msg->msg_controllen;
	bool fds_sent = false;
	int max_level = 1;
	int data_len;

	wait_for_unix_gc();
	if (unlikely(with_scm)) {
		err = scm_send(sock, msg, &scm, false);
		if (err < 0)
			return err;
	}

	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out_err;

	if (msg->msg_namelen) {
		err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	} else {
		err = -ENOTCONN;
		other = unix_peer(sk);
		if (!other)
			goto out_err;
	}

	if (sk->sk_shutdown & SEND_SHUTDOWN)
		goto pipe_err;

	while (sent < (int)len) {
		size = len - sent;
		bool split = size > UNIX_STREAM_SKB_MAX;

		// Half the send buffer at most, so that two buffers can be in flight at once. What fits
		// the linear part and that half is one linear buffer whole.
		if (likely(size <= UNIX_SKB_HEAD_MAX && size <= (sk->sk_sndbuf >> 1) - 64)) {
			data_len = 0;
			goto alloc;
		}
		size = min_t(int, size, (sk->sk_sndbuf >> 1) - 64);
		size = min_t(int, size, UNIX_STREAM_SKB_MAX);

		if (split && size >= UNIX_SKB_FRAGS_SZ) {
			// A write that takes several buffers anyway is cut into whole fragment blocks
			// with nothing linear, so that what remains for the last buffer is no odd number
			// of pages, which would take a block of each lower order.
			size = UNIX_SKB_FRAGS_SZ;
			data_len = size;
		} else {
			data_len = max_t(int, 0, size - UNIX_SKB_HEAD_MAX);
			data_len = min_t(size_t, size, PAGE_ALIGN(data_len));
		}
alloc:
		skb = unix_stream_alloc(sk, size, data_len, msg->msg_flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_err;

		if (likely(!with_scm)) {
			unix_no_scm_to_skb(skb);
		} else {
			// Descriptors travel once, with the first buffer.
			err = unix_scm_to_skb(&scm, skb, !fds_sent);
			if (err < 0) {
				kfree_skb(skb);
				goto out_err;
			}
			max_level = err + 1;
			fds_sent = true;
		}

		__skb_put(skb, size - data_len);
		skb->data_len = data_len;
		skb->len = size;
		if (one_buf)
			err = unix_copy_from_user(skb, ubuf + sent, size);
		else
			err = unix_copy_from_iter(skb, &msg->msg_iter, size);
		if (err) {
			kfree_skb(skb);
			goto out_err;
		}

		unix_state_lock(other);

		if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN))
			goto pipe_err_free;

		maybe_add_creds(skb, sock, other, !with_scm);
		unix_queue_tail(&other->sk_receive_queue, skb);
		if (max_level > unix_sk(other)->recursion_level)
			unix_sk(other)->recursion_level = max_level;
		unix_state_unlock(other);
		unix_stream_data_ready(other);
		sent += size;
	}

	if (unlikely(with_scm))
		unix_scm_destroy(&scm);
	return sent;

pipe_err_free:
	unix_state_unlock(other);
	kfree_skb(skb);
pipe_err:
	if (sent == 0 && !(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out_err:
	if (unlikely(with_scm))
		unix_scm_destroy(&scm);
	return sent ? sent : err;
}

int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	return __unix_stream_sendmsg(sock, msg, len, false, NULL);
}

// write(2) of one buffer: the socket layer's message, built here so that the stream write's body
// follows without a frame of its own and copies from the buffer itself. Its address-taken locals
// are that message, the allocation's error word and the cookie, no buffer among them: the stack
// guard would only add its store and test to every write.
__no_stack_protector ssize_t unix_stream_write(struct file *file, const char __user *buf,
					       size_t len)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg;

	sock_msg_init(&msg, file, NULL);
	return __unix_stream_sendmsg(sock, &msg, len, true, buf);
}

// write(2) of one buffer longer than a linear part: the socket layer's message and cursor, built
// here so that the stream write's body follows without the call through the family's slot and
// the frame of unix_stream_sendmsg.
ssize_t unix_stream_write_long(struct file *file, const char __user *buf, size_t len)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct iovec iov = { .iov_base = (void __user *)buf, .iov_len = len };
	struct msghdr msg;

	sock_msg_init(&msg, file, NULL);
	iov_iter_init(&msg.msg_iter, WRITE, &iov, 1, len);
	return __unix_stream_sendmsg(sock, &msg, len, false, NULL);
}

int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	int err;
	struct sock *sk = sock->sk;

	err = sock_error(sk);
	if (err)
		return err;

	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;

	// A connected sequenced-packet socket has exactly one destination.
	if (msg->msg_namelen)
		msg->msg_namelen = 0;

	return unix_dgram_sendmsg(sock, msg, len);
}

int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;

	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;

	return unix_dgram_recvmsg(sock, msg, size, flags);
}

static void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);

	if (u->addr) {
		msg->msg_namelen = u->addr->len;
		memcpy(msg->msg_name, u->addr->name, u->addr->len);
	}
}

int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct scm_cookie scm;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	int noblock = flags & MSG_DONTWAIT;
	struct sk_buff *skb;
	int err;
	int peeked, skip;

	err = -EOPNOTSUPP;
	if (flags & MSG_OOB)
		goto out;

	err = mutex_lock_interruptible(&u->readlock);
	if (unlikely(err)) {
		// The interrupted wait was for the lock, not for data: a non-blocking caller is told
		// to try again, a blocking one has the call restarted.
		err = noblock ? -EAGAIN : -ERESTARTSYS;
		goto out;
	}

	skip = unix_peek_offset(sk, flags);

	skb = __skb_recv_datagram(sk, flags, &peeked, &skip, &err);
	if (!skb) {
		unix_state_lock(sk);
		// A closed sequenced-packet connection reads as end of file.
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
			err = 0;
		unix_state_unlock(sk);
		goto out_unlock;
	}

	wake_up_interruptible_sync_poll(&u->peer_wq.wait, POLLOUT | POLLWRNORM | POLLWRBAND);

	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);

	if (size > skb->len - skip)
		size = skb->len - skip;
	else if (size < skb->len - skip)
		msg->msg_flags |= MSG_TRUNC;

	err = unix_copy_to_iter(skb, skip, &msg->msg_iter, size);
	if (err)
		goto out_free;

	if (sock_flag(sk, SOCK_RCVTSTAMP))
		__sock_recv_timestamp(msg, sk, skb);

	unix_scm_clear(&scm, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID);
	scm_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).uid, UNIXCB(skb).gid);
	unix_get_secdata(&scm, skb);

	if (!(flags & MSG_PEEK)) {
		if (UNIXCB(skb).fp)
			unix_detach_fds(&scm, skb);

		unix_peek_offset_bwd(sk, skb->len);
	} else {
		// The files stay with the queued buffer for the read that takes it; this caller gets
		// copies. The copies must be ordered with a running collection (unix_peek_fds).
		unix_peek_offset_fwd(sk, size);

		if (UNIXCB(skb).fp)
			unix_peek_fds(&scm, skb);
	}
	err = (flags & MSG_TRUNC) ? skb->len - skip : size;

	unix_scm_recv(sock, msg, &scm, flags);

out_free:
	skb_free_datagram(sk, skb);
out_unlock:
	mutex_unlock(&u->readlock);
out:
	return err;
}

// One sleep for data. Entered with the state lock held by a reader that found, under it, no
// buffer beyond the last one it saw, no error, no shutdown and a budget: every sender queues, and
// every close sets the error and the shutdown, under that lock, so the reader queues itself
// without looking again, and a pending signal ends the sleep at once (an interruptible sleep
// does not begin with one). Returns with the lock dropped. Whatever ended the sleep, the caller
// looks at the queue, the error, the shutdown, signals and the budget again under the lock, as
// it would for the first time: the socket's queue also carries the wake-ups for its writers,
// sent whenever the peer frees what this socket sent, which the wake function lets pass, so
// nearly every wake-up is for data and the caller's look finds it.
static __always_inline long unix_stream_data_wait(struct sock *sk, struct socket *sock,
						  long timeo)
{
	// receiver_wake_function's filter with the autoremove wake-up: the sync wake-up's walk
	// makes it in line, without the call through the entry.
	DEFINE_WAIT_FUNC(wait, data_wake_function);

	// The queueing and the finish in line, as a pipe's sleeper has them: every blocking read
	// comes here, and the calls' frames cost as much as their steps.
	prepare_to_wait_inline(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	set_bit(SOCK_ASYNC_WAITDATA, &sock->flags);
	unix_state_unlock(sk);
	// Without a receive time-out, nearly every reader: the sleep itself, without the time-out's
	// frame around it.
	if (timeo == MAX_SCHEDULE_TIMEOUT)
		schedule();
	else
		timeo = schedule_timeout(timeo);
	if (!sock_flag(sk, SOCK_DEAD))
		clear_bit(SOCK_ASYNC_WAITDATA, &sock->flags);
	finish_wait_inline(sk_sleep(sk), &wait);
	return timeo;
}

// sock_rcvlowat's target from a low-water mark taken earlier.
static __always_inline int unix_rcv_target(int lowat, int waitall, int len)
{
	int v = waitall ? len : (lowat < len ? lowat : len);

	return v ? v : 1;
}

// unix_scm_recv for a stream read's cookie, whose pid and files alone are set before this unless
// credentials were taken from a buffer (creds_set). Ids 0, not invalid: a reader asking for
// credentials that gets no data reports these.
static __always_inline void unix_stream_scm_recv(struct socket *sock, struct msghdr *msg,
						 struct scm_cookie *scm, int flags, bool creds_set,
						 bool one_buf)
{
	if (one_buf) {
		// Without a message, all that delivery does is release what the cookie holds: the
		// files and credentials have nowhere to go, and what it would tell of their loss is
		// not returned.
		if (unlikely((unsigned long)scm->pid | (unsigned long)scm->fp))
			scm_destroy(scm);
		return;
	}
	if (likely(!scm->pid && !scm->fp && !test_bit(SOCK_PASSCRED, &sock->flags)))
		return;
	if (!creds_set) {
		scm->creds.pid = 0;
		scm->creds.uid = GLOBAL_ROOT_UID;
		scm->creds.gid = GLOBAL_ROOT_GID;
	}
	scm->secid = 0;
	scm_recv(sock, msg, scm, flags);
}

// The stream read's body, which the message call and read(2) each take inline; read(2) gives its
// one user buffer as ubuf and no message (it names no address and takes no control data).
static __always_inline int __unix_stream_recvmsg(struct socket *sock, struct msghdr *msg,
						 size_t size, int flags, bool one_buf,
						 char __user *ubuf)
{
	struct scm_cookie scm;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct sockaddr_un *sunaddr = one_buf ? NULL : (struct sockaddr_un *)msg->msg_name;
	int copied = 0;
	int noblock = flags & MSG_DONTWAIT;
	bool check_creds = false;
	int lowat;
	int err = 0;
	long timeo;
	int skip;

	err = -EINVAL;
	if (sk->sk_state != TCP_ESTABLISHED)
		goto out;

	err = -EOPNOTSUPP;
	if (flags & MSG_OOB)
		goto out;

	// The target and the wait budget are first needed where the queue is found empty, which
	// most reads never see: the low-water mark the target comes from and the budget are taken
	// there (a budget below 0 marks them as not taken yet).
	timeo = -1;

	// The rest of the cookie is filled where it is delivered (unix_stream_scm_recv).
	scm.pid = NULL;
	scm.fp = NULL;

	err = mutex_lock_interruptible(&u->readlock);
	if (unlikely(err)) {
		err = noblock ? -EAGAIN : -ERESTARTSYS;
		goto out;
	}

	do {
		int chunk;
		struct sk_buff *skb;

		unix_state_lock(sk);
		if (sock_flag(sk, SOCK_DEAD)) {
			err = -ECONNRESET;
			goto unlock;
		}
		// The queue's head itself marks it empty: skb_peek's answer would be tested twice.
		skb = sk->sk_receive_queue.next;
		if (skb == (struct sk_buff *)&sk->sk_receive_queue) {
empty:
			unix_sk(sk)->recursion_level = 0;
			if (timeo < 0) {
				lowat = READ_ONCE(sk->sk_rcvlowat);
				timeo = sock_rcvtimeo(sk, noblock);
			}
			// A read that has copied nothing has reached no target: the least is one byte.
			if (copied &&
			    copied >= unix_rcv_target(lowat, flags & MSG_WAITALL, size + copied))
				goto unlock;

			err = sock_error(sk);
			if (err)
				goto unlock;
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				goto unlock;

			err = -EAGAIN;
			if (!timeo)
				goto unlock;
			// Releasing the reader's lock under the state lock is in order: a release never
			// waits, and the state lock is the inner of the two.
			mutex_unlock(&u->readlock);

			timeo = unix_stream_data_wait(sk, sock, timeo);

			if (signal_pending(current)) {
				err = sock_intr_errno(timeo);
				goto out_scm;
			}

			if (mutex_lock_interruptible(&u->readlock)) {
				err = noblock ? -EAGAIN : -ERESTARTSYS;
				goto out_scm;
			}
			continue;
unlock:
			unix_state_unlock(sk);
			break;
		}

		// Only a peek skips: every buffer a plain read finds holds unread bytes, as a buffer
		// read to its end leaves the queue and a write of nothing queues none.
		skip = 0;
		if (unlikely(flags & MSG_PEEK)) {
			skip = unix_peek_offset(sk, flags);
			while (skip >= (int)unix_skb_len(skb)) {
				skip -= unix_skb_len(skb);
				skb = skb_peek_next(skb, &sk->sk_receive_queue);
				if (!skb)
					goto empty;
			}
		}
take:
		unix_state_unlock(sk);

		if (unlikely(check_creds)) {
			// Data of different writers never comes back from one call.
			if (UNIXCB(skb).pid != scm.pid || !uid_eq(UNIXCB(skb).uid, scm.creds.uid) ||
			    !gid_eq(UNIXCB(skb).gid, scm.creds.gid))
				break;
		} else if (unlikely(test_bit(SOCK_PASSCRED, &sock->flags))) {
			scm_set_cred(&scm, UNIXCB(skb).pid, UNIXCB(skb).uid, UNIXCB(skb).gid);
			check_creds = true;
		}

		if (sunaddr) {
			unix_copy_addr(msg, skb->sk);
			sunaddr = NULL;
		}

		chunk = min_t(unsigned int, unix_skb_len(skb) - skip, size);
		if (one_buf ? unix_copy_to_user(skb, UNIXCB(skb).consumed + skip, ubuf + copied, chunk)
			    : unix_copy_to_iter(skb, UNIXCB(skb).consumed + skip, &msg->msg_iter,
						chunk)) {
			if (copied == 0)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		size -= chunk;

		if (!(flags & MSG_PEEK)) {
			UNIXCB(skb).consumed += chunk;

			unix_peek_offset_bwd(sk, chunk);

			if (UNIXCB(skb).fp)
				unix_detach_fds(&scm, skb);

			if (unix_skb_len(skb))
				break;

			unix_unlink(skb, &sk->sk_receive_queue);
			unix_stream_consume(skb);

			// A request filled ends here whatever the buffer carried: the cookie is looked
			// at only when more is wanted.
			if (!size || scm.fp)
				break;
		} else {
			// Peeking: the files go out as copies, ordered with the collector.
			if (UNIXCB(skb).fp)
				unix_peek_fds(&scm, skb);

			unix_peek_offset_fwd(sk, chunk);

			if (UNIXCB(skb).fp)
				break;

			// The next buffer is read from its start: the offset was used up by this one.
			skip = 0;
			unix_state_lock(sk);
			skb = skb_peek_next(skb, &sk->sk_receive_queue);
			if (skb)
				goto take;
			unix_state_unlock(sk);
			break;
		}
	} while (size);

	mutex_unlock(&u->readlock);
	unix_stream_scm_recv(sock, msg, &scm, flags, check_creds, one_buf);
out:
	return copied ? copied : err;

out_scm:
	// A wait cut short delivers nothing, but the pid the first buffer's credentials took is held.
	unix_scm_destroy(&scm);
	goto out;
}

int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	return __unix_stream_recvmsg(sock, msg, size, flags, false, NULL);
}

// read(2) of one longer buffer, as unix_stream_write_long.
ssize_t unix_stream_read_long(struct file *file, char __user *buf, size_t len)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct iovec iov = { .iov_base = buf, .iov_len = len };
	struct msghdr msg;

	sock_msg_init(&msg, file, NULL);
	iov_iter_init(&msg.msg_iter, READ, &iov, 1, len);
	return __unix_stream_recvmsg(sock, &msg, len, (int)msg.msg_flags, false, NULL);
}

// read(2) of one buffer of at most a linear part, as unix_stream_write: the caller has refused a
// position and taken an empty request. No stack guard either: the address-taken locals are the
// cookie, the wait entry the queue links and an empty message header.
__no_stack_protector ssize_t unix_stream_read(struct file *file, char __user *buf, size_t len)
{
	struct socket *sock = (struct socket *)file->private_data;

	return __unix_stream_recvmsg(sock, NULL, len, (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0,
				     true, buf);
}

} // extern "C"
