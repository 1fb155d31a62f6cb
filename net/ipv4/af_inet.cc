// The IPv4 socket family: the protocol switch (inetsw) that maps a socket type and protocol to
// a transport, socket creation and destruction, the family's socket operations, the
// per-namespace state of the family, and the start-up that brings the IPv4 stack up in order.
//
// inetsw is read under RCU by creators and written under inetsw_lock (bottom halves off);
// unregistering waits a grace period before the caller may free the entry. The socket
// operations run in process context; bind, autobind, listen, shutdown and stream connect hold
// the socket lock, released only while a connect sleeps for its handshake.
#include <norvo/mroute.h>
#include <net/inet_sock.h>
#include <net/inet_sock_destruct.h>
#include <net/inet_msg.h>
#include <net/inet_common.h>
#include <net/sock_lock_inline.h>
#include "af_inet_internal.h"
#include "route_internal.h"
#include "inet_connection_sock_internal.h"
#include "../core/sock_init.h"
#include <net/inet_protosw.h>
#include <net/inet_connection_sock.h>
#include <net/protocol.h>
#include <net/tcp_states.h>
#include <net/tcp.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <net/raw.h>
#include <net/ping.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/arp.h>
#include <net/inetpeer.h>
#include <norvo/inetdevice.h>
#include <norvo/igmp.h>
#include <norvo/if_ether.h>
#include <norvo/in.h>
#include <norvo/net.h>
#include <norvo/sockios.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/umh.h>
#include <norvo/rculist.h>
#include <norvo/spinlock.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/wait.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/string.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/netdevice.h>

#define pr_fmt_ipv4 "IPv4: "


static struct list_head inetsw[SOCK_MAX];
static DEFINE_SPINLOCK(inetsw_lock);

// ---- the protocol switch ------------------------------------------------------------------

int inet_protosw_insert(struct list_head *sw, spinlock_t *lock, struct inet_protosw *p,
			const char *pfx)
{
	struct list_head *lh, *last_perm;
	int protocol = p->protocol;
	int ret;

	spin_lock_bh(lock);
	ret = -EINVAL;
	if (p->type >= SOCK_MAX) {
		pr_err("%sIgnoring attempt to register invalid socket type %d\n", pfx, p->type);
		goto out;
	}

	// Permanent entries stay in front, so that a later entry can never shadow them; a
	// later non-permanent entry goes before earlier ones of its kind and shadows them.
	ret = -EPERM;
	last_perm = &sw[p->type];
	list_for_each(lh, &sw[p->type]) {
		struct inet_protosw *answer = list_entry(lh, struct inet_protosw, list);

		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (protocol == answer->protocol) {
			pr_err("%sAttempt to override permanent protocol %d\n", pfx, protocol);
			goto out;
		}
		last_perm = lh;
	}
	list_add_rcu(&p->list, last_perm);
	ret = 0;
out:
	spin_unlock_bh(lock);
	return ret;
}
EXPORT_SYMBOL(inet_protosw_insert);

void inet_protosw_remove(spinlock_t *lock, struct inet_protosw *p, const char *pfx)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		pr_err("%sAttempt to unregister permanent protocol %d\n", pfx, p->protocol);
		return;
	}
	spin_lock_bh(lock);
	list_del_rcu(&p->list);
	spin_unlock_bh(lock);
	synchronize_net();
}
EXPORT_SYMBOL(inet_protosw_remove);

void inet_register_protosw(struct inet_protosw *p)
{
	inet_protosw_insert(inetsw, &inetsw_lock, p, pr_fmt_ipv4);
}
EXPORT_SYMBOL(inet_register_protosw);

void inet_unregister_protosw(struct inet_protosw *p)
{
	inet_protosw_remove(&inetsw_lock, p, pr_fmt_ipv4);
}
EXPORT_SYMBOL(inet_unregister_protosw);

// ---- creation and destruction -------------------------------------------------------------

int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct inet_sock *inet;
	struct proto *answer_prot;
	unsigned char answer_flags;
	struct sock *sk;
	int err;

	// socket(2) checked the type against SOCK_MAX already; a kernel caller may not have.
	if (sock->type < 0 || sock->type >= SOCK_MAX)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= IPPROTO_MAX)
		return -EINVAL;

	sock->state = SS_UNCONNECTED;

	err = inet_protosw_find(inetsw, PF_INET, net, sock, &protocol, kern, &answer_prot,
				&answer_flags);
	if (err)
		goto out;

	WARN_ON(!answer_prot->slab);

	err = -ENOBUFS;
	sk = sk_alloc_inline(net, PF_INET, GFP_KERNEL, answer_prot);
	if (!sk)
		goto out;

	err = 0;
	if (INET_PROTOSW_REUSE & answer_flags)
		sk->sk_reuse = 1;

	inet = inet_sk(sk);
	// sk_alloc cleared the sock: what starts at zero is not written again.
	inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;

	if (sock->type == SOCK_RAW) {
		inet->inet_num = (u16)protocol;
		if (protocol == IPPROTO_RAW)
			inet->hdrincl = 1;
	}

	inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

	__sock_init_data_inline<true>(sock, sk, inet_sock_destruct);

	sk->sk_protocol = protocol;
	sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;

	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_all = 1;

	err = inet_sk_finish_create(sk);
out:
	return err;
}
EXPORT_SYMBOL(inet_create);

void inet_sock_destruct(struct sock *sk)
{
	__inet_sock_destruct(sk);
}
EXPORT_SYMBOL(inet_sock_destruct);

int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type,
			 unsigned char protocol, struct net *net)
{
	struct socket *sock;
	int rc = sock_create_kern(family, type, protocol, &sock);

	if (rc == 0) {
		*sk = sock->sk;
		(*sk)->sk_allocation = GFP_ATOMIC;
		// Input must never find the protocol's own sending socket.
		(*sk)->sk_prot->unhash(*sk);
		// A kernel socket does not pin its namespace: the namespace's exit releases it.
		put_net(sock_net(*sk));
		sock_net_set(*sk, net);
	}
	return rc;
}
EXPORT_SYMBOL_GPL(inet_ctl_sock_create);

// An IPv6 socket reads its error queue through the IPv6 hooks, so that this family needs no
// link to IPv6 code.
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	if (sk->sk_family == AF_INET)
		return ip_recv_error(sk, msg, len, addr_len);
	if (sk->sk_family == AF_INET6)
		return pingv6_ops.ipv6_recv_error(sk, msg, len, addr_len);
	return -EINVAL;
}
EXPORT_SYMBOL(inet_recv_error);

// ---- socket operations --------------------------------------------------------------------

int inet_release(struct socket *sock)
{
	long timeout;
	struct sock *sk = inet_release_sk(sock, &timeout);

	if (sk)
		sk->sk_prot->close(sk, timeout);
	return 0;
}
EXPORT_SYMBOL(inet_release);

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	unsigned short snum;
	unsigned int chk_addr_ret;
	int err;

	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);

	// The address was copied from user space by the caller; its length and family are the
	// only things known about it.
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (addr->sin_family != AF_INET) {
		if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != htonl(INADDR_ANY))
			return -EAFNOSUPPORT;
	}

	chk_addr_ret = inet_addr_type(net, addr->sin_addr.s_addr);

	// A non-local source is refused unless the namespace or the socket allows it: sending
	// from an address the host does not own is for proxies and for addresses not up yet.
	err = -EADDRNOTAVAIL;
	if (!net->ipv4.sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
	    addr->sin_addr.s_addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL &&
	    chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return err;

	snum = ntohs(addr->sin_port);
	err = -EACCES;
	if (snum && snum < PROT_SOCK && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return err;

	lock_sock(sk);

	err = -EINVAL;
	if (sk->sk_state != TCP_CLOSE || inet->inet_num)
		goto out_release_sock;

	inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0; // the device's address is the source

	if (sk->sk_prot->get_port(sk, snum)) {
		inet->inet_saddr = inet->inet_rcv_saddr = 0;
		err = -EADDRINUSE;
		goto out_release_sock;
	}

	if (inet->inet_rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->inet_sport = htons(inet->inet_num);
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	sk_tx_queue_clear(sk);
	sk_dst_reset(sk);
	err = 0;
out_release_sock:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_bind);

// Called with the socket lock held.
static int inet_autobind(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	WARN_ON(!sock_owned_by_user(sk));
	if (!inet->inet_num) {
		if (sk->sk_prot->get_port(sk, 0))
			return -EAGAIN;
		inet->inet_sport = htons(inet->inet_num);
	}
	return 0;
}

static int inet_autobind_locked(struct sock *sk)
{
	int err;

	lock_sock(sk);
	err = inet_autobind(sk);
	release_sock(sk);
	return err;
}

int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;

	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;
	if (uaddr->sa_family == AF_UNSPEC)
		return sk->sk_prot->disconnect(sk, flags);

	if (!inet_sk(sk)->inet_num && inet_autobind_locked(sk))
		return -EAGAIN;
	return sk->sk_prot->connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL(inet_dgram_connect);

// The wait of inet_wait_for_connect. Out of line: its queue entry would put a stack guard on
// every connect, and one whose answer is on the backlog (a peer on this host) never gets here.
static noinline long inet_wait_for_connect_sleep(struct sock *sk, long timeo, int writebias)
{
	DEFINE_WAIT(wait);

	prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	sk->sk_write_pending += writebias;
	while ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		release_sock(sk);
		// The backlog that the release drains often holds the answer (a peer on this
		// host, a fast one): then the wake-up has come already and there is nothing to
		// sleep for. Otherwise the queued wait catches a change from here on.
		if ((1 << READ_ONCE(sk->sk_state)) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
			timeo = schedule_timeout(timeo);
		else
			__set_current_state(TASK_RUNNING);
		lock_sock(sk);
		if (signal_pending(current) || !timeo)
			break;
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	}
	finish_wait(sk_sleep(sk), &wait);
	sk->sk_write_pending -= writebias;
	return timeo;
}

// Sleeps, with the socket lock released, until the handshake leaves SYN_SENT/SYN_RECV, the
// time runs out or a signal comes; answers the time left. In line in the connect's steps: with
// the lock's exchange in line the compiler left it a frame of its own.
static __always_inline long inet_wait_for_connect(struct sock *sk, long timeo, int writebias)
{
	// An answer already on the backlog (a peer on this host) is taken before anything is
	// queued to wait on: the handshake may be over without a wake-up of our own.
	if (sk->sk_backlog.tail) {
		release_sock(sk);
		lock_sock_inline(sk);
		if (!((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))))
			return timeo;
	}
	return inet_wait_for_connect_sleep(sk, timeo, writebias);
}

// In line in connect(2)'s entry, which every active open takes; Fast Open's send has the
// exported form.
static __always_inline int inet_stream_connect_owned(struct socket *sock, struct sock *sk,
						     struct sockaddr *uaddr, int addr_len,
						     int flags)
{
	long timeo;
	int err;

	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;

	if (uaddr->sa_family == AF_UNSPEC) {
		err = sk->sk_prot->disconnect(sk, flags);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		goto out;
	}

	switch (sock->state) {
	default:
		err = -EINVAL;
		goto out;
	case SS_CONNECTED:
		err = -EISCONN;
		goto out;
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		err = -EISCONN;
		if (sk->sk_state != TCP_CLOSE)
			goto out;
		err = sk->sk_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			goto out;
		sock->state = SS_CONNECTING;
		// A non-blocking caller learns that the handshake is under way.
		err = -EINPROGRESS;
		break;
	}

	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		// Data waiting to go out with a Fast Open connect counts as a pending write.
		int writebias = (sk->sk_protocol == IPPROTO_TCP) && tcp_sk(sk)->fastopen_req &&
				tcp_sk(sk)->fastopen_req->data ? 1 : 0;

		if (!timeo || !inet_wait_for_connect(sk, timeo, writebias))
			goto out;
		// The error only for a signal: every other way on sets its own.
		if (signal_pending(current)) {
			err = sock_intr_errno(timeo);
			goto out;
		}
	}

	if (sk->sk_state == TCP_CLOSE)
		goto sock_error;

	sock->state = SS_CONNECTED;
	err = 0;
out:
	return err;

sock_error:
	err = sock_error(sk) ?: -ECONNABORTED;
	sock->state = SS_UNCONNECTED;
	if (sk->sk_prot->disconnect(sk, flags))
		sock->state = SS_DISCONNECTING;
	goto out;
}

int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	return inet_stream_connect_owned(sock, sock->sk, uaddr, addr_len, flags);
}
EXPORT_SYMBOL(__inet_stream_connect);

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	int err;

	// The lock's exchange in line, as the stream's send and receive take it: a connect takes
	// and releases it twice, the second time after its answer's backlog (a peer on this host).
	// The sock is read once: the socket holds it until its file's last close.
	struct sock *sk = sock->sk;

	lock_sock_inline(sk);
	err = inet_stream_connect_owned(sock, sk, uaddr, addr_len, flags);
	release_sock_inline(sk);
	return err;
}
EXPORT_SYMBOL(inet_stream_connect);

// The frame's one addressed local is the error word the protocol's accept writes: it builds no
// stack guard.
__no_stack_protector int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk1 = sock->sk;
	int err = -EINVAL;
	bool bh_kept = false;
	// The connection sock's accept, every TCP listener's, in line.
	struct sock *sk2 = likely(sk1->sk_prot->accept == inet_csk_accept)
				   ? __inet_csk_accept(sk1, flags, &err, &bh_kept)
				   : sk1->sk_prot->accept(sk1, flags, &err);

	if (!sk2)
		return err;

	// The graft neither sleeps nor leaves anything for the backlog: the spin lock keeps the
	// softirq and the timers off the child as ownership would, and an owner the child may
	// have meanwhile is still waited for. A connection taken under the listener's spin lock
	// alone comes with bottom halves still off, and the child's spin lock is taken in the
	// same section, as the fast lock would take it, rather than turning them on and off
	// again between the two locks.
	bool slow = false;

	if (likely(bh_kept)) {
		spin_lock(&sk2->sk_lock.slock);
		if (unlikely(sk2->sk_lock.owned)) {
			spin_unlock(&sk2->sk_lock.slock);
			local_bh_enable();
			slow = lock_sock_fast(sk2);
		}
	} else {
		slow = lock_sock_fast(sk2);
	}

	WARN_ON(!((1 << sk2->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_SYN_RECV) |
					  (1 << TCP_CLOSE_WAIT) | (1 << TCP_CLOSE))));
	// sock_graft and the queue mapping in one hold of the callback lock. Bottom halves are
	// off already unless an owner had the child (the fast lock's spin lock is still held).
	if (slow)
		write_lock_bh(&sk2->sk_callback_lock);
	else
		write_lock(&sk2->sk_callback_lock);
	sk2->sk_wq = newsock->wq;
	newsock->sk = sk2;
	sk2->sk_socket = newsock;
	sk_tx_queue_clear(sk2);
	if (slow)
		write_unlock_bh(&sk2->sk_callback_lock);
	else
		write_unlock(&sk2->sk_callback_lock);
	newsock->state = SS_CONNECTED;
	unlock_sock_fast(sk2, slow);
	return 0;
}
EXPORT_SYMBOL(inet_accept);

static int inet_fastopen_init_queue(struct sock *sk, int max_qlen)
{
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	struct fastopen_queue *fq =
		(struct fastopen_queue *)kzalloc(sizeof(*fq), sk->sk_allocation);

	if (!fq)
		return -ENOMEM;
	spin_lock_init(&fq->lock);
	fq->max_qlen = max_qlen;
	queue->fastopenq = fq;
	// The queue record lives as long as the socket.
	sk->sk_destruct = tcp_sock_destruct;
	return 0;
}

int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	unsigned char old_state;
	int err;

	lock_sock(sk);

	err = -EINVAL;
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		goto out;

	old_state = sk->sk_state;
	if (!((1 << old_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN))))
		goto out;

	if (old_state != TCP_LISTEN) {
		// The Fast Open sysctl may give every listener a queue without the socket option.
		if ((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) &&
		    !inet_csk(sk)->icsk_accept_queue.fastopenq) {
			if (sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT1)
				err = inet_fastopen_init_queue(sk, backlog);
			else if (sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT2)
				err = inet_fastopen_init_queue(
					sk, (int)((unsigned int)sysctl_tcp_fastopen >> 16));
			else
				err = 0;
			if (err)
				goto out;
			tcp_fastopen_init_key_once(true);
		}
		err = inet_csk_listen_start(sk, backlog);
		if (err)
			goto out;
	}
	sk->sk_max_ack_backlog = (u32)backlog;
	err = 0;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_listen);

int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	int err = 0;

	// 0, 1, 2 become the mask of RCV_SHUTDOWN and SEND_SHUTDOWN; anything else is refused
	// before the socket is touched.
	how++;
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;

	lock_sock(sk);
	if (sock->state == SS_CONNECTING) {
		if ((1 << sk->sk_state) &
		    ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
			sock->state = SS_DISCONNECTING;
		else
			sock->state = SS_CONNECTED;
	}

	switch (sk->sk_state) {
	case TCP_CLOSE:
		err = -ENOTCONN;
		// Even an unconnected socket takes the bits, so that pollers see the hang-up.
		[[fallthrough]];
	default:
		sk->sk_shutdown |= how;
		if (sk->sk_prot->shutdown)
			sk->sk_prot->shutdown(sk, how);
		break;
	case TCP_LISTEN:
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}

	sk->sk_state_change(sk);
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_shutdown);

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;

	sin->sin_family = AF_INET;
	if (peer) {
		if (!inet->inet_dport ||
		    (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
			return -ENOTCONN;
		sin->sin_port = inet->inet_dport;
		sin->sin_addr.s_addr = inet->inet_daddr;
	} else {
		__be32 addr = inet->inet_rcv_saddr;

		if (!addr)
			addr = inet->inet_saddr;
		sin->sin_port = inet->inet_sport;
		sin->sin_addr.s_addr = addr;
	}
	memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
	*uaddr_len = sizeof(*sin);
	return 0;
}
EXPORT_SYMBOL(inet_getname);

int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;

	// Receive-flow steering records the sending CPU here once it is built.
	if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind_locked(sk))
		return -EAGAIN;
	return sk->sk_prot->sendmsg(sk, msg, size);
}
EXPORT_SYMBOL(inet_sendmsg);

ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;

	if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind_locked(sk))
		return -EAGAIN;
	if (sk->sk_prot->sendpage)
		return sk->sk_prot->sendpage(sk, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(inet_sendpage);

int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	return __inet_recvmsg(sock, msg, size, flags);
}
EXPORT_SYMBOL(inet_recvmsg);

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	void __user *argp = (void __user *)arg;
	int err = 0;

	switch (cmd) {
	case SIOCGSTAMP:
		err = sock_get_timestamp(sk, (struct timeval __user *)argp);
		break;
	case SIOCGSTAMPNS:
		err = sock_get_timestampns(sk, (struct timespec __user *)argp);
		break;
	case SIOCADDRT:
	case SIOCDELRT:
	case SIOCRTMSG:
		err = ip_rt_ioctl(net, cmd, argp);
		break;
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		err = arp_ioctl(net, cmd, argp);
		break;
	case SIOCGIFADDR:
	case SIOCSIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCSIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCSIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFPFLAGS:
	case SIOCGIFPFLAGS:
	case SIOCSIFFLAGS:
		err = devinet_ioctl(net, cmd, argp);
		break;
	default:
		// The socket layer hands -ENOIOCTLCMD on to the device ioctls.
		if (sk->sk_prot->ioctl)
			err = sk->sk_prot->ioctl(sk, (int)cmd, arg);
		else
			err = -ENOIOCTLCMD;
		break;
	}
	return err;
}
EXPORT_SYMBOL(inet_ioctl);

// A connection socket whose source address vanished while it was still connecting may take
// another one (ip_dynaddr); the socket moves in the tables with its new address.
static int inet_sk_reselect_saddr(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 old_saddr = inet->inet_saddr;
	__be32 daddr = inet->inet_daddr;
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	struct ip_options_rcu *inet_opt;
	struct rtable *rt;
	__be32 new_saddr;
	u8 tos = (u8)((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));

	inet_opt = rcu_dereference_protected(inet->inet_opt, sock_owned_by_user(sk));
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;

	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
			   (u8)sk->sk_protocol, 0, daddr, 0, inet->inet_dport, inet->inet_sport);
	rt = __ip_route_output_key(sock_net(sk), fl4);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	ip_rt_put(rt);
	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
			   (u8)sk->sk_protocol, 0, daddr, fl4->saddr, inet->inet_dport,
			   inet->inet_sport);
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	sk_setup_caps(sk, &rt->dst);

	new_saddr = fl4->saddr;
	if (new_saddr == old_saddr)
		return 0;
	if (sysctl_ip_dynaddr > 1)
		pr_info(pr_fmt_ipv4 "%s(): shifting inet->saddr from %pI4 to %pI4\n", __func__,
			&old_saddr, &new_saddr);
	inet->inet_saddr = inet->inet_rcv_saddr = new_saddr;
	// The established table is keyed by the local address too.
	sk->sk_prot->unhash(sk);
	sk->sk_prot->hash(sk);
	return 0;
}

// The route is gone: a new lookup, with the source address chosen again if that is allowed.
// Out of line: the valid route of nearly every call needs none of this frame.
static noinline int inet_sk_reroute(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_options_rcu *inet_opt;
	struct rtable *rt;
	struct flowi4 *fl4;
	__be32 daddr;
	u8 flags, tos;
	int err;

	rcu_read_lock();
	inet_opt = rcu_dereference(inet->inet_opt);
	daddr = inet->inet_daddr;
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	rcu_read_unlock();
	fl4 = &inet->cork.fl.u.ip4;
	tos = (u8)((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
	flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
			   (u8)sk->sk_protocol, flags, daddr, inet->inet_saddr, inet->inet_dport,
			   inet->inet_sport);
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (!IS_ERR(rt)) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}
	err = (int)PTR_ERR(rt);

	sk->sk_route_caps = 0;
	if (!sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT ||
	    (sk->sk_userlocks & SOCK_BINDADDR_LOCK) || (err = inet_sk_reselect_saddr(sk)) != 0)
		sk->sk_err_soft = -err;
	return err;
}

// Both ends of every connection ask when they are established: a current route is kept
// without a call; one that fails goes through __sk_dst_check, which drops it.
int inet_sk_rebuild_header(struct sock *sk)
{
	struct dst_entry *dst = __sk_dst_get(sk);

	if (dst && ipv4_dst_valid(dst))
		return 0;
	if (__sk_dst_check(sk, 0))
		return 0;
	return inet_sk_reroute(sk);
}
EXPORT_SYMBOL(inet_sk_rebuild_header);

// The datagram and raw tables poll through the transports' own poll once UDP is built; the
// generic datagram poll answers the same for a socket without UDP's checksum deferral.
constinit const struct proto_ops inet_stream_ops =
	inet_proto_ops(PF_INET, tcp_release, inet_bind, inet_getname, inet_ioctl,
		       inet_stream_connect, inet_accept, tcp_poll, inet_listen, inet_sendpage,
		       tcp_splice_read);
EXPORT_SYMBOL(inet_stream_ops);

constinit const struct proto_ops inet_dgram_ops =
	inet_proto_ops(PF_INET, inet_release, inet_bind, inet_getname, inet_ioctl,
		       inet_dgram_connect, sock_no_accept, udp_poll, sock_no_listen, inet_sendpage,
		       NULL);
EXPORT_SYMBOL(inet_dgram_ops);

constinit const struct proto_ops inet_sockraw_ops =
	inet_proto_ops(PF_INET, inet_release, inet_bind, inet_getname, inet_ioctl,
		       inet_dgram_connect, sock_no_accept, datagram_poll, sock_no_listen,
		       inet_sendpage, NULL);
EXPORT_SYMBOL(inet_sockraw_ops);

const struct net_proto_family inet_family_ops = {
	.family = PF_INET,
	.create = inet_create,
	.owner = NULL,
};

// The built-in transports, registered in this order.
static struct inet_protosw inetsw_array[] = {
	{
		.list = {},
		.type = SOCK_STREAM,
		.protocol = IPPROTO_TCP,
		.prot = &tcp_prot,
		.ops = &inet_stream_ops,
		.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
	},
	{
		.list = {},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_UDP,
		.prot = &udp_prot,
		.ops = &inet_dgram_ops,
		.flags = INET_PROTOSW_PERMANENT,
	},
	{
		.list = {},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_ICMP,
		.prot = &ping_prot,
		.ops = &inet_sockraw_ops,
		.flags = INET_PROTOSW_REUSE,
	},
	{
		.list = {},
		.type = SOCK_RAW,
		.protocol = IPPROTO_IP, // wildcard
		.prot = &raw_prot,
		.ops = &inet_sockraw_ops,
		.flags = INET_PROTOSW_REUSE,
	},
};

// The receive handlers AF_INET start-up registers by protocol number (UDP's is UDP's own).
static const struct net_protocol icmp_protocol = {
	.early_demux = nullptr,
	.handler = icmp_rcv,
	.err_handler = icmp_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

static const struct net_protocol tcp_protocol = {
	.early_demux = tcp_v4_early_demux,
	.handler = tcp_v4_rcv,
	.err_handler = tcp_v4_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 1,
};

static const struct net_protocol igmp_protocol = {
	.early_demux = nullptr,
	.handler = igmp_rcv,
	.err_handler = nullptr,
	.no_policy = 0,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

static struct packet_type ip_packet_type = {
	.type = htons(ETH_P_IP),
	.dev = nullptr,
	.func = ip_rcv,
	.id_match = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

// ---- per-namespace state ------------------------------------------------------------------

static int inet_init_net(struct net *net)
{
	seqlock_init(&net->ipv4.ip_local_ports.lock);
	net->ipv4.ip_local_ports.range[0] = 32768;
	net->ipv4.ip_local_ports.range[1] = 61000;

	// Empty (low above high): nobody may open ping sockets until an administrator says so.
	seqlock_init(&net->ipv4.ping_group_range.lock);
	net->ipv4.ping_group_range.range[0] = make_kgid(&init_user_ns, 1);
	net->ipv4.ping_group_range.range[1] = make_kgid(&init_user_ns, 0);

	return 0;
}

static void inet_exit_net(struct net *net)
{
	(void)net;
}

static struct pernet_operations af_inet_ops = {
	.list = {},
	.init = inet_init_net,
	.exit = inet_exit_net,
	.exit_batch = NULL,
	.id = NULL,
	.size = 0,
};

unsigned long snmp_fold_field(void __percpu *mib, int offt)
{
	unsigned long res = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		res += ((unsigned long *)per_cpu_ptr(mib, cpu))[offt];
	return res;
}
EXPORT_SYMBOL_GPL(snmp_fold_field);

u64 snmp_fold_field64(void __percpu *mib, int offt, size_t syncp_offset)
{
	u64 res = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		void *bhptr = per_cpu_ptr(mib, cpu);
		const seqcount_t *syncp = (const seqcount_t *)((char *)bhptr + syncp_offset);
		unsigned int start;
		u64 v;

		do {
			start = u64_stats_fetch_begin_irq(syncp);
			v = ((u64 *)bhptr)[offt];
		} while (u64_stats_fetch_retry_irq(syncp, start));
		res += v;
	}
	return res;
}
EXPORT_SYMBOL_GPL(snmp_fold_field64);

static int ipv4_mib_init_net(struct net *net)
{
	int cpu;

	net->mib.tcp_statistics = alloc_percpu(struct tcp_mib);
	if (!net->mib.tcp_statistics)
		goto err_tcp_mib;
	net->mib.ip_statistics = alloc_percpu(struct ipstats_mib);
	if (!net->mib.ip_statistics)
		goto err_ip_mib;
	for_each_possible_cpu(cpu) {
		struct ipstats_mib *af_inet_stats = per_cpu_ptr(net->mib.ip_statistics, cpu);

		memset(af_inet_stats, 0, sizeof(*af_inet_stats));
		seqcount_init(&af_inet_stats->syncp);
	}
	net->mib.net_statistics = alloc_percpu(struct linux_mib);
	if (!net->mib.net_statistics)
		goto err_net_mib;
	net->mib.udp_statistics = alloc_percpu(struct udp_mib);
	if (!net->mib.udp_statistics)
		goto err_udp_mib;
	net->mib.udplite_statistics = alloc_percpu(struct udp_mib);
	if (!net->mib.udplite_statistics)
		goto err_udplite_mib;
	net->mib.icmp_statistics = alloc_percpu(struct icmp_mib);
	if (!net->mib.icmp_statistics)
		goto err_icmp_mib;
	net->mib.icmpmsg_statistics =
		(struct icmpmsg_mib *)kzalloc(sizeof(struct icmpmsg_mib), GFP_KERNEL);
	if (!net->mib.icmpmsg_statistics)
		goto err_icmpmsg_mib;

	// The fixed values of the TCP group: Van Jacobson's algorithm, its bounds in
	// milliseconds, and no fixed connection limit.
	this_cpu_ptr(net->mib.tcp_statistics)->mibs[TCP_MIB_RTOALGORITHM] += 1;
	this_cpu_ptr(net->mib.tcp_statistics)->mibs[TCP_MIB_RTOMIN] += 200;
	this_cpu_ptr(net->mib.tcp_statistics)->mibs[TCP_MIB_RTOMAX] += 120000;
	this_cpu_ptr(net->mib.tcp_statistics)->mibs[TCP_MIB_MAXCONN] += (unsigned long)-1;
	return 0;

err_icmpmsg_mib:
	free_percpu(net->mib.icmp_statistics);
err_icmp_mib:
	free_percpu(net->mib.udplite_statistics);
err_udplite_mib:
	free_percpu(net->mib.udp_statistics);
err_udp_mib:
	free_percpu(net->mib.net_statistics);
err_net_mib:
	free_percpu(net->mib.ip_statistics);
err_ip_mib:
	free_percpu(net->mib.tcp_statistics);
err_tcp_mib:
	return -ENOMEM;
}

static void ipv4_mib_exit_net(struct net *net)
{
	kfree(net->mib.icmpmsg_statistics);
	free_percpu(net->mib.icmp_statistics);
	free_percpu(net->mib.udplite_statistics);
	free_percpu(net->mib.udp_statistics);
	free_percpu(net->mib.net_statistics);
	free_percpu(net->mib.ip_statistics);
	free_percpu(net->mib.tcp_statistics);
}

static struct pernet_operations ipv4_mib_ops = {
	.list = {},
	.init = ipv4_mib_init_net,
	.exit = ipv4_mib_exit_net,
	.exit_batch = NULL,
	.id = NULL,
	.size = 0,
};

void inet_get_local_port_range(struct net *net, int *low, int *high)
{
	__inet_get_local_port_range(net, low, high);
}
EXPORT_SYMBOL(inet_get_local_port_range);

// ---- start-up -----------------------------------------------------------------------------

// The proc files of the sockets and the statistics files; when one fails, those made before it
// are removed and the family goes on without them.
static void __init ipv4_proc_init(void)
{
	if (raw_proc_init())
		goto out_raw;
	if (tcp4_proc_init())
		goto out_tcp;
	if (udp4_proc_init())
		goto out_udp;
	if (ping_proc_init())
		goto out_ping;
	if (ip_misc_proc_init())
		goto out_misc;
	return;
out_misc:
	ping_proc_exit();
out_ping:
	udp4_proc_exit();
out_udp:
	tcp4_proc_exit();
out_tcp:
	raw_proc_exit();
out_raw:
	return;
}

int __init inet_init(void)
{
	struct inet_protosw *q;
	struct list_head *r;
	int rc;

	rc = proto_register(&tcp_prot, 1);
	if (rc)
		goto out;
	rc = proto_register(&udp_prot, 1);
	if (rc)
		goto out_unregister_tcp_proto;
	rc = proto_register(&raw_prot, 1);
	if (rc)
		goto out_unregister_udp_proto;
	rc = proto_register(&ping_prot, 1);
	if (rc)
		goto out_unregister_raw_proto;

	(void)sock_register(&inet_family_ops);
	ip_static_sysctl_init();

	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		pr_crit(pr_fmt_ipv4 "%s: Cannot add ICMP protocol\n", __func__);
	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		pr_crit(pr_fmt_ipv4 "%s: Cannot add UDP protocol\n", __func__);
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		pr_crit(pr_fmt_ipv4 "%s: Cannot add TCP protocol\n", __func__);
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		pr_crit(pr_fmt_ipv4 "%s: Cannot add IGMP protocol\n", __func__);

	for (r = &inetsw[0]; r < &inetsw[SOCK_MAX]; ++r)
		INIT_LIST_HEAD(r);
	for (q = inetsw_array; q < &inetsw_array[ARRAY_SIZE(inetsw_array)]; ++q)
		inet_register_protosw(q);

	arp_init();
	ip_init();
	tcp_v4_init();
	tcp_init();
	udp_init();
	udplite4_register();
	ping_init();
	if (icmp_init() < 0)
		panic("Failed to create the ICMP control socket.\n");

	// Multicast routing.
	if (ip_mr_init())
		pr_crit(pr_fmt_ipv4 "%s: Cannot init ipv4 mroute\n", __func__);

	if (register_pernet_subsys(&af_inet_ops))
		pr_crit(pr_fmt_ipv4 "%s: Cannot init ipv4 inet pernet ops\n", __func__);
	if (register_pernet_subsys(&ipv4_mib_ops))
		pr_crit(pr_fmt_ipv4 "%s: Cannot init ipv4 mibs\n", __func__);

	ipv4_proc_init();
	ipfrag_init();
	dev_add_pack(&ip_packet_type);
	rc = 0;
out:
	return rc;
out_unregister_raw_proto:
	proto_unregister(&raw_prot);
out_unregister_udp_proto:
	proto_unregister(&udp_prot);
out_unregister_tcp_proto:
	proto_unregister(&tcp_prot);
	goto out;
}
fs_initcall(inet_init);
