// Handing received in-order data to the application: recvmsg with urgent data, peeking and the
// prequeue, the generic stream reader with its splice user, poll, the queue-size ioctls, and
// the decision whether reading freed enough window to ACK now.
//
// copied_seq only moves under the socket lock, by the owner; rcv_nxt moves under the lock or in
// softirq while the socket is not owned. Readers release the lock while they wait, so
// segments arriving meanwhile go to the backlog or the prequeue and are processed on release.
// tcp_poll takes no lock and re-tests writability after setting the no-space marks.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include <net/sock_lock_inline.h>
#include "tcp_internal.h"
#include "tcp_output_internal.h"
#include <net/snmp.h>
#include <net/stream.h>
#include <net/inet_sock.h>
#include <net/datagram.h>
#include <norvo/socket.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/bottom_half.h>
#include <norvo/uaccess.h>
#include <norvo/fs.h>
#include <norvo/poll.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/bug.h>

// Frees a buffer the reader has consumed.
static void tcp_eat_skb(struct sock *sk, struct sk_buff *skb)
{
	__skb_unlink(skb, &sk->sk_receive_queue);
	__kfree_skb(skb);
}

// Whether __tcp_select_window might offer `want` bytes. It never offers more than rcv_ssthresh
// rounded up to the window scale, and changes state only for a buffer more than half full: an
// empty buffer with a ceiling below `want` answers without computing the window.
// The rounded ceiling reaches `want` exactly when the ceiling lies above the last step of the
// scale below `want`; that step is taken with a signed shift, so that a `want` of 0 (a window
// read down to nothing, which any ceiling reaches) is a step below every ceiling. Both are below
// 2^31: the ceiling never exceeds the window clamp or the first window, and the caller's `want`
// is at most the clamp, which the socket option and the buffer space keep within an int. The
// rounding up cost every read's test three instructions more.
static bool tcp_window_may_reach(const struct sock *sk, u32 want)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int wscale = tp->rx_opt.rcv_wscale;
	int step_below = (int)((u32)((int)(want - 1) >> wscale) << wscale);

	return (int)tp->rcv_ssthresh > step_below || atomic_read(&sk->sk_rmem_alloc) != 0;
}

// __tcp_select_window; `in_frame`: a scaled window is worked out in the caller's frame, read(2)'s
// after its loop, where little else is live and the call cost a frame for most reads of a stream.
template <bool in_frame>
static __always_inline u32 tcp_cleanup_select_window(struct sock *sk)
{
	// The sock's fields that the test before this one read are loaded again: kept from the
	// test, they cost a stack slot on the way to every read's end, most of which stop there.
	barrier();
	u32 wscale = tcp_sk(sk)->rx_opt.rcv_wscale;

	if (in_frame && likely(wscale))
		return tcp_select_window_space(sk, wscale);
	return __tcp_select_window(sk);
}

// In line in tcp_recvmsg, which decides after every read whether to ACK now.
template <bool window_in_frame = false>
static __always_inline void __tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// The queue's first link against the queue itself: skb_peek's null would be one more test
	// of a link that is never null.
	struct sk_buff *skb = sk->sk_receive_queue.next;
	bool time_to_ack = false;
	u32 new_window = 0;

	WARN(skb != (struct sk_buff *)&sk->sk_receive_queue &&
		     !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq),
	     "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq,
	     TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);

	if (inet_csk_ack_scheduled(sk)) {
		const struct inet_connection_sock *icsk = inet_csk(sk);

		if (icsk->icsk_ack.blocked ||
		    tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
		    // The sender waits on a push it made: answer once the data is all read.
		    (copied > 0 &&
		     ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
		      ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
		     !atomic_read(&sk->sk_rmem_alloc)))
			time_to_ack = true;
	}

	// Reading may have opened the window a lot: tell the peer if it at least doubles.
	if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
		u32 rcv_window_now = tcp_receive_window(tp);

		if (2 * rcv_window_now <= tp->window_clamp &&
		    tcp_window_may_reach(sk, 2 * rcv_window_now)) {
			new_window = tcp_cleanup_select_window<window_in_frame>(sk);

			if (new_window && new_window >= 2 * rcv_window_now)
				time_to_ack = true;
		}
	}
	// The ACK the window decided carries it: the header would work out the same again.
	if (time_to_ack && new_window)
		tcp_send_ack_window(sk, new_window);
	else if (time_to_ack)
		tcp_send_ack(sk);
}

void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	__tcp_cleanup_rbuf(sk, copied);
}
EXPORT_SYMBOL(tcp_cleanup_rbuf);

// In line in tcp_recvmsg, whose sleeping reader it serves once per wake-up; both callers have
// found the prequeue holding a segment, so its first link is one each time round until the
// queue is empty, without __skb_dequeue's test for an empty queue's null.
static __always_inline void tcp_prequeue_process(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	NET_INC_STATS(sock_net(sk), NORVO_MIB_TCPPREQUEUED);

	// The receive path expects bottom halves off, as in softirq.
	local_bh_disable();
	do {
		struct sk_buff *skb = tp->ucopy.prequeue.next;

		__skb_unlink(skb, &tp->ucopy.prequeue);
		sk_backlog_rcv(sk, skb);
	} while (!skb_queue_empty(&tp->ucopy.prequeue));
	local_bh_enable();

	tp->ucopy.memory = 0;
}

// ---- urgent data and repair peeks ---------------------------------------------------------

static int tcp_recv_urg(struct sock *sk, struct msghdr *msg, int len, int flags)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || tp->urg_data == URGF_READ)
		return -EINVAL;

	if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
		return -ENOTCONN;

	if (tp->urg_data & URGF_VALID) {
		int err = 0;
		char c = (char)tp->urg_data;

		if (!(flags & MSG_PEEK))
			tp->urg_data = URGF_READ;

		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (!(flags & MSG_TRUNC))
				err = memcpy_to_msg(msg, &c, 1);
			len = 1;
		} else {
			msg->msg_flags |= MSG_TRUNC;
		}
		return err ? -EFAULT : len;
	}

	if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
		return 0;

	// The pointer was seen but not the byte: never block for it.
	return -EAGAIN;
}

static int tcp_peek_sndq(struct sock *sk, struct msghdr *msg, int len)
{
	struct sk_buff *skb;
	int copied = 0, err = 0;

	(void)len;
	skb_queue_walk(&sk->sk_write_queue, skb) {
		err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)skb->len);
		if (err)
			break;
		copied += (int)skb->len;
	}
	return err ? err : copied;
}

// ---- recvmsg ------------------------------------------------------------------------------

// A peek reads at a copy of the read position that the loop reaches through a pointer; only
// the form built for peeking has that local in memory, and so the stack guard it costs.
// `one`: the message's cursor is one user segment (read(2)'s), which the copies need not test.
// A kernel caller's, under the kernel limit, is a segment of kernel memory, which the user
// copies reach as the kernel cursor's copies would, and is taken as one too. That form is
// read(2)'s alone: no flags, and a count above zero (an empty read is answered before it).
template <bool peek, bool one = false>
static __always_inline int __tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len,
					 int nonblock, int flags, int *addr_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct task_struct *user_recv = nullptr;
	struct sk_buff *skb = nullptr;
	int copied = 0;
	u32 peek_seq = 0;
	u32 *seq;
	u32 offset = 0;
	unsigned long used = 0;
	u32 urg_hole = 0;
	int err, target, chunk;
	long timeo;

	if (unlikely(flags & MSG_ERRQUEUE))
		return inet_recv_error(sk, msg, (int)len, addr_len);

	lock_sock_inline(sk);

	err = -ENOTCONN;
	if (sk->sk_state == TCP_LISTEN)
		goto out;

	// A blocking read's timeout, nearly every read's, in the straight line: as sock_rcvtimeo
	// has it, the zero of a non-blocking read was stored first and the blocking one's load
	// made out of line.
	timeo = likely(!nonblock) ? sk->sk_rcvtimeo : 0;

	if (flags & MSG_OOB)
		goto recv_urg;

	if (unlikely(tp->repair)) {
		err = -EPERM;
		if (!peek)
			goto out;
		if (tp->repair_queue == TCP_SEND_QUEUE)
			goto recv_sndq;
		err = -EINVAL;
		if (tp->repair_queue == TCP_NO_QUEUE)
			goto out;
		// The receive queue: an ordinary peek.
	}

	seq = &tp->copied_seq;
	if (peek) {
		peek_seq = tp->copied_seq;
		seq = &peek_seq;
	}

	// read(2)'s form has no MSG_WAITALL, and its callers answer an empty read themselves: with
	// a count above zero and a low-water mark never zero (the option stores 1 for 0), the
	// lesser of the two is never the zero that sock_rcvlowat turns into 1.
	if (one)
		target = min_t(int, sk->sk_rcvlowat, (int)len);
	else
		target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)len);

	do {
		// The urgent byte is a barrier: a read never runs across it.
		if (tp->urg_data && tp->urg_seq == *seq) {
			if (copied)
				break;
			if (signal_pending(current)) {
				copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
				break;
			}
		}

		skb_queue_walk(&sk->sk_receive_queue, skb) {
			if (WARN(before(*seq, TCP_SKB_CB(skb)->seq),
				 "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n", *seq,
				 TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags))
				break;

			offset = *seq - TCP_SKB_CB(skb)->seq;
			if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
				offset--;
			if (offset < skb->len)
				goto found_ok_skb;
			if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
				goto found_fin_ok;
			WARN(!peek, "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n",
			     *seq, TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
		}

		// Enough read, but segments parked on the backlog may still add to it.
		if (copied >= target && !sk->sk_backlog.tail)
			break;

		if (copied) {
			if (sk->sk_err || sk->sk_state == TCP_CLOSE ||
			    (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo || signal_pending(current))
				break;
		} else {
			if (sock_flag(sk, SOCK_DONE))
				break;
			if (sk->sk_err) {
				copied = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (sk->sk_state == TCP_CLOSE) {
				// Never connected (or reset without an error left to report).
				if (!sock_flag(sk, SOCK_DONE))
					copied = -ENOTCONN;
				break;
			}
			if (!timeo) {
				copied = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				copied = sock_intr_errno(timeo);
				break;
			}
		}

		__tcp_cleanup_rbuf(sk, copied);

		if (!sysctl_tcp_low_latency && tp->ucopy.task == user_recv) {
			// Let the receive path copy straight into this call's buffer while it sleeps.
			if (!user_recv && !peek && !(flags & MSG_TRUNC)) {
				user_recv = current;
				tp->ucopy.task = user_recv;
				tp->ucopy.msg = msg;
			}
			tp->ucopy.len = (int)len;
			WARN_ON(tp->copied_seq != tp->rcv_nxt && !peek && !(flags & MSG_TRUNC));
			if (!skb_queue_empty(&tp->ucopy.prequeue))
				goto do_prequeue;
		}

		if (copied >= target) {
			// Processes the backlog.
			release_sock(sk);
			lock_sock(sk);
		} else {
			timeo = sk_wait_data_inline(sk, timeo);
		}

		if (user_recv) {
			chunk = (int)len - tp->ucopy.len;
			if (chunk != 0) {
				NET_ADD_STATS(sock_net(sk), NORVO_MIB_TCPDIRECTCOPYFROMBACKLOG, chunk);
				len -= (size_t)chunk;
				copied += chunk;
			}

			if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue)) {
do_prequeue:
				tcp_prequeue_process(sk);

				chunk = (int)len - tp->ucopy.len;
				if (chunk != 0) {
					NET_ADD_STATS(sock_net(sk), NORVO_MIB_TCPDIRECTCOPYFROMPREQUEUE,
						      chunk);
					len -= (size_t)chunk;
					copied += chunk;
				}
			}
		}
		if (peek && (peek_seq - (u32)copied - urg_hole != tp->copied_seq)) {
			if (net_ratelimit())
				pr_debug("TCP(%s:%d): Application bug, race in MSG_PEEK\n", current->comm,
					 task_pid_vnr(current));
			peek_seq = tp->copied_seq;
		}
		continue;

found_ok_skb:
		used = skb->len - offset;
		if (len < used)
			used = len;

		if (tp->urg_data) {
			u32 urg_offset = tp->urg_seq - *seq;

			if (urg_offset < used) {
				if (!urg_offset) {
					if (!sock_flag(sk, SOCK_URGINLINE)) {
						++*seq;
						urg_hole++;
						offset++;
						used--;
						if (!used)
							goto skip_copy;
					}
				} else {
					used = urg_offset;
				}
			}
		}

		if (!(flags & MSG_TRUNC)) {
			// A read within the linear part is copied in line; the rest, most of a
			// stream's reads, go to the fragments' walk at once. The read starts inside
			// the buffer and takes at least a byte of it, so only where it ends is
			// looked at.
			if (offset + used <= skb_headlen(skb))
				err = one ? skb_copy_datagram_head_one(skb, (int)offset,
								       &msg->msg_iter, (int)used)
					  : skb_copy_datagram_head_moved(skb, (int)offset,
									 &msg->msg_iter, (int)used);
			else if (one)
				err = skb_copy_datagram_pages_one(skb, (int)offset, &msg->msg_iter,
								  (int)used);
			else
				err = skb_copy_datagram_pages(skb, (int)offset, &msg->msg_iter,
							      (int)used);
			if (err) {
				if (!copied)
					copied = -EFAULT;
				break;
			}
		}

		*seq += (u32)used;
		copied += (int)used;
		len -= used;

		tcp_rcv_space_adjust(sk);

skip_copy:
		if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
			tp->urg_data = 0;
			tcp_fast_path_check(sk);
		}
		if (used + offset < skb->len)
			continue;

		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
			goto found_fin_ok;
		if (!peek)
			tcp_eat_skb(sk, skb);
		continue;

found_fin_ok:
		++*seq;
		if (!peek)
			tcp_eat_skb(sk, skb);
		break;
	} while (len > 0);

	if (user_recv) {
		if (!skb_queue_empty(&tp->ucopy.prequeue)) {
			tp->ucopy.len = copied > 0 ? (int)len : 0;

			tcp_prequeue_process(sk);

			if (copied > 0 && (chunk = (int)len - tp->ucopy.len) != 0) {
				NET_ADD_STATS(sock_net(sk), NORVO_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
				len -= (size_t)chunk;
				copied += chunk;
			}
		}
		tp->ucopy.task = nullptr;
		tp->ucopy.len = 0;
	}

	__tcp_cleanup_rbuf<one>(sk, copied);
	release_sock_inline(sk);
	return copied;

out:
	release_sock(sk);
	return err;

recv_urg:
	err = tcp_recv_urg(sk, msg, (int)len, flags);
	goto out;

recv_sndq:
	err = tcp_peek_sndq(sk, msg, (int)len);
	goto out;
}

// Its address-taken locals are the message and its one segment, records the receive links and
// moves through, no buffer among them: no stack guard. Of the message only the cursor is set:
// with no flags the receive, and the receive path that copies into it for a sleeping reader,
// read nothing else of it (no name, no control data, no flags to report: those are the urgent
// and error-queue reads', which read(2) cannot ask for). Untraced, as the write is and the socket
// layer's transfer that jumps here. `len` is above zero: the socket layer returns 0 for an
// empty read without coming here. The receive asks of `nonblock` only whether it is set: the
// file's flag as it is, without its translation to MSG_DONTWAIT.
notrace __no_stack_protector ssize_t tcp_read_user(struct file *file, char __user *buf, size_t len)
{
	struct sock *sk = ((struct socket *)file->private_data)->sk;
	struct iovec iov = { .iov_base = buf, .iov_len = len };
	struct msghdr msg;
	int nonblock = (int)(file->f_flags & O_NONBLOCK);

	// A user segment whatever the address limit: a kernel caller's buffer under the kernel limit
	// is reached by the user copies as by the kernel cursor's (see __tcp_recvmsg), and so is it
	// by the copies of the receive path that serve a sleeping reader, which test the type. The
	// limit's test cost every read a look at the thread's limit.
	msg.msg_iter.type = READ;
	msg.msg_iter.iov = &iov;
	msg.msg_iter.nr_segs = 1;
	msg.msg_iter.iov_offset = 0;
	msg.msg_iter.count = len;
	return __tcp_recvmsg<false, true>(sk, &msg, len, nonblock, 0, nullptr);
}

static noinline int tcp_recvmsg_peek(struct sock *sk, struct msghdr *msg, size_t len,
				     int nonblock, int flags, int *addr_len)
{
	return __tcp_recvmsg<true>(sk, msg, len, nonblock, flags, addr_len);
}

// Its one address-taken local is the wait entry of a blocking read, a record the queue links:
// no stack guard, as for read(2)'s form.
__no_stack_protector int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock,
				     int flags, int *addr_len)
{
	if (unlikely(flags & MSG_PEEK))
		return tcp_recvmsg_peek(sk, msg, len, nonblock, flags, addr_len);
	return __tcp_recvmsg<false>(sk, msg, len, nonblock, flags, addr_len);
}
EXPORT_SYMBOL(tcp_recvmsg);

// ---- the generic stream reader and splice -------------------------------------------------

// The buffer holding seq; buffers wholly before it are dropped on the way.
static struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
	struct sk_buff *skb;
	u32 offset;

	while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
		offset = seq - TCP_SKB_CB(skb)->seq;
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
			offset--;
		if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
			*off = offset;
			return skb;
		}
		tcp_eat_skb(sk, skb);
	}
	return nullptr;
}

int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb;
	u32 seq = tp->copied_seq;
	u32 offset;
	int copied = 0;

	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
		if (offset < skb->len) {
			int used;
			size_t len = skb->len - offset;

			// Stop at urgent data.
			if (tp->urg_data) {
				u32 urg_offset = tp->urg_seq - seq;

				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			used = recv_actor(desc, skb, offset, len);
			if (used <= 0) {
				if (!copied)
					copied = used;
				break;
			} else if ((size_t)used <= len) {
				seq += (u32)used;
				copied += used;
				offset += (u32)used;
			}
			// The actor may have dropped the lock: look the buffer up again, and go on
			// with it when data was appended meanwhile.
			skb = tcp_recv_skb(sk, seq - 1, &offset);
			if (!skb)
				break;
			if (offset + 1 != skb->len)
				continue;
		}
		if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
			tcp_eat_skb(sk, skb);
			++seq;
			break;
		}
		tcp_eat_skb(sk, skb);
		if (!desc->count)
			break;
		tp->copied_seq = seq;
	}
	tp->copied_seq = seq;

	tcp_rcv_space_adjust(sk);

	// Clean up data we have read: this will do ACK frames.
	if (copied > 0) {
		tcp_recv_skb(sk, seq, &offset);
		tcp_cleanup_rbuf(sk, copied);
	}
	return copied;
}
EXPORT_SYMBOL(tcp_read_sock);

struct tcp_splice_state {
	struct pipe_inode_info *pipe;
	size_t len;
	unsigned int flags;
};

static int tcp_splice_data_recv(read_descriptor_t *rd_desc, struct sk_buff *skb,
				unsigned int offset, size_t len)
{
	struct tcp_splice_state *tss = (struct tcp_splice_state *)rd_desc->arg.data;
	int ret;

	ret = skb_splice_bits(skb, offset, tss->pipe, (unsigned int)min(rd_desc->count, len),
			      tss->flags);
	if (ret > 0)
		rd_desc->count -= (size_t)ret;
	return ret;
}

static int __tcp_splice_read(struct sock *sk, struct tcp_splice_state *tss)
{
	read_descriptor_t rd_desc = {};

	rd_desc.arg.data = tss;
	rd_desc.count = tss->len;
	return tcp_read_sock(sk, &rd_desc, tcp_splice_data_recv);
}

ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
			size_t len, unsigned int flags)
{
	struct sock *sk = sock->sk;
	struct tcp_splice_state tss = { .pipe = pipe, .len = len, .flags = flags };
	ssize_t spliced = 0;
	long timeo;
	int ret = 0;

	if (unlikely(*ppos))
		return -ESPIPE;

	lock_sock(sk);

	timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
	while (tss.len) {
		ret = __tcp_splice_read(sk, &tss);
		if (ret < 0)
			break;
		if (!ret) {
			if (spliced)
				break;
			if (sock_flag(sk, SOCK_DONE))
				break;
			if (sk->sk_err) {
				ret = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (sk->sk_state == TCP_CLOSE) {
				if (!sock_flag(sk, SOCK_DONE))
					ret = -ENOTCONN;
				break;
			}
			if (!timeo) {
				ret = -EAGAIN;
				break;
			}
			sk_wait_data(sk, &timeo);
			if (signal_pending(current)) {
				ret = sock_intr_errno(timeo);
				break;
			}
			continue;
		}
		tss.len -= (size_t)ret;
		spliced += ret;

		if (!timeo)
			break;
		release_sock(sk);
		lock_sock(sk);

		if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
		    signal_pending(current))
			break;
	}

	release_sock(sk);

	if (spliced)
		return spliced;
	return ret;
}
EXPORT_SYMBOL(tcp_splice_read);

// ---- poll and ioctls ----------------------------------------------------------------------

unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int mask;
	int state;

	sock_poll_wait(file, sk_sleep(sk), wait);

	state = READ_ONCE(sk->sk_state);
	if (state == TCP_LISTEN)
		return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : POLLIN | POLLRDNORM;

	mask = 0;
	if (sk->sk_shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
		mask |= POLLHUP;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;

	// A connecting socket is neither readable nor writable yet; a passive Fast Open child may
	// already hold data.
	if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || tp->fastopen_rsk)) {
		int target = sock_rcvlowat(sk, 0, INT_MAX);

		// An unread urgent byte at the read position is not normal data.
		if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
			target++;

		if ((s32)(tp->rcv_nxt - tp->copied_seq) >= target)
			mask |= POLLIN | POLLRDNORM;

		if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
			if (sk_stream_is_writeable(sk)) {
				mask |= POLLOUT | POLLWRNORM;
			} else {
				set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
				set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
				// A completion may have freed space between the test and the marks;
				// pairs with the barrier of the write-space wake-up.
				smp_mb__after_atomic();
				if (sk_stream_is_writeable(sk))
					mask |= POLLOUT | POLLWRNORM;
			}
		} else {
			mask |= POLLOUT | POLLWRNORM;
		}

		if (tp->urg_data & URGF_VALID)
			mask |= POLLPRI;
	}
	// Pairs with the barrier of the reset path before it sets sk_err.
	smp_rmb();
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR;

	return mask;
}
EXPORT_SYMBOL(tcp_poll);

static int tcp_inq(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int answ;

	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
		return 0;
	if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || before(tp->urg_seq, tp->copied_seq) ||
	    !before(tp->urg_seq, tp->rcv_nxt)) {
		answ = (int)(tp->rcv_nxt - tp->copied_seq);
		// The FIN takes a sequence number but is no data.
		if (answ && sock_flag(sk, SOCK_DONE))
			answ--;
	} else {
		answ = (int)(tp->urg_seq - tp->copied_seq);
	}
	return answ;
}

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int answ;
	bool slow;

	switch (cmd) {
	case SIOCINQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		slow = lock_sock_fast(sk);
		answ = tcp_inq(sk);
		unlock_sock_fast(sk, slow);
		break;
	case SIOCATMARK:
		answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
		break;
	case SIOCOUTQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
			answ = 0;
		else
			answ = (int)(tp->write_seq - tp->snd_una);
		break;
	case SIOCOUTQNSD:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
			answ = 0;
		else
			answ = (int)(tp->write_seq - tp->snd_nxt);
		break;
	default:
		return -ENOIOCTLCMD;
	}

	return put_user(answ, (int __user *)arg);
}
EXPORT_SYMBOL(tcp_ioctl);
