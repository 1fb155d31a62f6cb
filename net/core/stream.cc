// Waits and wake-ups of connection-oriented (stream) socks: waiting for the connection, for send
// space, and for a closing connection to finish; waking writers when space returns; turning a
// broken pipe into SIGPIPE; purging a dead sock's queues.
//
// Callers own the socket lock; every wait releases it while asleep (sk_wait_event), so softirq
// processing and the backlog of the sock go on meanwhile. sk_write_pending counts the writers
// asleep here, for the protocol's close and shutdown decisions.
#include <net/stream.h>
#include <net/tcp_states.h>
#include <norvo/net.h>
#include <norvo/wait.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/random.h>
#include <norvo/socket.h>
#include <norvo/rcupdate.h>
#include <norvo/bug.h>
#include <norvo/export.h>

#define TCPF_ESTABLISHED (1 << TCP_ESTABLISHED)
#define TCPF_SYN_SENT (1 << TCP_SYN_SENT)
#define TCPF_SYN_RECV (1 << TCP_SYN_RECV)
#define TCPF_FIN_WAIT1 (1 << TCP_FIN_WAIT1)
#define TCPF_CLOSE_WAIT (1 << TCP_CLOSE_WAIT)
#define TCPF_LAST_ACK (1 << TCP_LAST_ACK)
#define TCPF_CLOSING (1 << TCP_CLOSING)

// Writers short of protocol memory (not of buffer space) back off for a random 2..51 ticks.
#define STREAM_MEMORY_WAIT_SPAN (HZ / 5)

void sk_stream_write_space(struct sock *sk)
{
	struct socket *sock = sk->sk_socket;
	struct socket_wq *wq;

	if (!sk_stream_is_writeable(sk) || !sock)
		return;
	clear_bit(SOCK_NOSPACE, &sock->flags);
	rcu_read_lock();
	wq = rcu_dereference(sk->sk_wq);
	if (wq && wq_has_sleeper(&wq->wait))
		wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
	if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
		sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
	rcu_read_unlock();
}
EXPORT_SYMBOL(sk_stream_write_space);

int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
	DEFINE_WAIT(wait);
	int done;

	do {
		int err = sock_error(sk);

		if (err)
			return err;
		if ((1 << sk->sk_state) & ~(TCPF_SYN_SENT | TCPF_SYN_RECV))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);

		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		sk->sk_write_pending++;
		done = sk_wait_event(sk, timeo_p,
				     !sk->sk_err &&
					     !((1 << sk->sk_state) &
					       ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)));
		finish_wait(sk_sleep(sk), &wait);
		sk->sk_write_pending--;
	} while (!done);
	return 0;
}
EXPORT_SYMBOL(sk_stream_wait_connect);

static bool sk_stream_closing(const struct sock *sk)
{
	return (1 << sk->sk_state) & (TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_LAST_ACK);
}

notrace void sk_stream_wait_close(struct sock *sk, long timeout)
{
	DEFINE_WAIT(wait);

	if (!timeout)
		return;
	do {
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (sk_wait_event(sk, &timeout, !sk_stream_closing(sk)))
			break;
	} while (!signal_pending(current) && timeout);
	finish_wait(sk_sleep(sk), &wait);
}
EXPORT_SYMBOL(sk_stream_wait_close);

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
	long vm_wait = 0;
	long current_timeo = *timeo_p;
	int err = 0;
	DEFINE_WAIT(wait);

	if (sk_stream_memory_free(sk))
		current_timeo = vm_wait = (prandom_u32() % STREAM_MEMORY_WAIT_SPAN) + 2;

	for (;;) {
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
			err = -EPIPE;
			break;
		}
		if (!*timeo_p) {
			err = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			err = sock_intr_errno(*timeo_p);
			break;
		}
		clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		if (sk_stream_memory_free(sk) && !vm_wait)
			break;

		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		sk->sk_write_pending++;
		sk_wait_event(sk, &current_timeo,
			      sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) ||
				      (sk_stream_memory_free(sk) && !vm_wait));
		sk->sk_write_pending--;

		if (vm_wait) {
			// Charge the time the back-off really took to the caller's timeout.
			vm_wait -= current_timeo;
			current_timeo = *timeo_p;
			if (current_timeo != MAX_SCHEDULE_TIMEOUT) {
				current_timeo -= vm_wait;
				if (current_timeo < 0)
					current_timeo = 0;
			}
			vm_wait = 0;
		}
		*timeo_p = current_timeo;
	}
	finish_wait(sk_sleep(sk), &wait);
	return err;
}
EXPORT_SYMBOL(sk_stream_wait_memory);

int sk_stream_error(struct sock *sk, int flags, int err)
{
	if (err == -EPIPE) {
		int pending = sock_error(sk);

		if (pending)
			err = pending;
	}
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}
EXPORT_SYMBOL(sk_stream_error);

void sk_stream_kill_queues(struct sock *sk)
{
	__sk_stream_kill_queues(sk);
}
EXPORT_SYMBOL(sk_stream_kill_queues);
