// What the IPv4 and IPv6 families share in their protocol switches (per socket type a list of
// inet_protosw entries, permanent ones in front, read under RCU and changed under the family's
// lock) and in the socket tables and socket set-up built on them.
#pragma once
#include <net/protocol.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <norvo/net.h>
#include <norvo/rculist.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/umh.h>
#include <norvo/compiler.h>

extern "C" {
// Adds p to its type's list in sw under lock: -EINVAL for a type beyond SOCK_MAX, -EPERM for
// one that would override a permanent entry. pfx ("IPv4: ") leads the family's messages.
int inet_protosw_insert(struct list_head *sw, spinlock_t *lock, struct inet_protosw *p,
			const char *pfx);
// Takes a non-permanent p off its list and waits until no reader can see it.
void inet_protosw_remove(spinlock_t *lock, struct inet_protosw *p, const char *pfx);
}

// The switch entry for a new socket's type and protocol (IPPROTO_IP: the type's first entry,
// whose protocol it becomes), with the module of a missing transport asked for twice: by type
// and protocol, then by protocol alone. On success the socket has the entry's operations and
// prot and flags are the entry's. Kept in line: socket creation is a fast path of its own.
static __always_inline int inet_protosw_find(struct list_head *sw, int family, struct net *net,
					     struct socket *sock, int *protocol, int kern,
					     struct proto **prot, unsigned char *flags)
{
	struct inet_protosw *answer;
	int try_loading_module = 0;
	int err;

lookup_protocol:
	err = -ESOCKTNOSUPPORT;
	rcu_read_lock();
	list_for_each_entry_rcu(answer, &sw[sock->type], list) {
		err = 0;
		if (*protocol == answer->protocol) {
			if (*protocol != IPPROTO_IP)
				break;
		} else {
			if (*protocol == IPPROTO_IP) {
				*protocol = answer->protocol;
				break;
			}
			if (answer->protocol == IPPROTO_IP)
				break;
		}
		err = -EPROTONOSUPPORT;
	}

	if (unlikely(err)) {
		if (try_loading_module < 2) {
			rcu_read_unlock();
			// The first request names the type too, so that a module can offer one
			// protocol for one type only; the second asks for the protocol alone.
			if (++try_loading_module == 1)
				request_module("net-pf-%d-proto-%d-type-%d", family, *protocol,
					       sock->type);
			else
				request_module("net-pf-%d-proto-%d", family, *protocol);
			goto lookup_protocol;
		}
		goto out_rcu_unlock;
	}

	err = -EPERM;
	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW))
		goto out_rcu_unlock;

	sock->ops = answer->ops;
	*prot = answer->prot;
	*flags = answer->flags;
	err = 0;
out_rcu_unlock:
	rcu_read_unlock();
	return err;
}

// The last steps of a new socket of either family: a raw socket is bound to its protocol from
// the start, so input finds it at once; then the transport's own set-up, whose failure releases
// the socket.
static __always_inline int inet_sk_finish_create(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	int err = 0;

	if (inet->inet_num) {
		inet->inet_sport = htons(inet->inet_num);
		sk->sk_prot->hash(sk);
	}
	if (sk->sk_prot->init) {
		err = sk->sk_prot->init(sk);
		if (err)
			sk_common_release(sk);
	}
	return err;
}

// A socket table of either family: family, its own release, bind, getname and ioctl, and
// those of the table's kind (connect, accept, poll, listen, sendpage, splice_read); the rest
// every table shares.
static constexpr struct proto_ops inet_proto_ops(
	int family, int (*release)(struct socket *),
	int (*bind)(struct socket *, struct sockaddr *, int),
	int (*getname)(struct socket *, struct sockaddr *, int *, int),
	int (*ioctl)(struct socket *, unsigned int, unsigned long),
	int (*connect)(struct socket *, struct sockaddr *, int, int),
	int (*accept)(struct socket *, struct socket *, int),
	unsigned int (*poll)(struct file *, struct socket *, struct poll_table_struct *),
	int (*listen)(struct socket *, int),
	ssize_t (*sendpage)(struct socket *, struct page *, int, size_t, int),
	ssize_t (*splice_read)(struct socket *, loff_t *, struct pipe_inode_info *, size_t,
			       unsigned int))
{
	return {
		.family = family,
		.owner = NULL,
		.release = release,
		.bind = bind,
		.connect = connect,
		.socketpair = sock_no_socketpair,
		.accept = accept,
		.getname = getname,
		.poll = poll,
		.ioctl = ioctl,
		.listen = listen,
		.shutdown = inet_shutdown,
		.setsockopt = sock_common_setsockopt,
		.getsockopt = sock_common_getsockopt,
		.sendmsg = inet_sendmsg,
		.recvmsg = inet_recvmsg,
		.mmap = sock_no_mmap,
		.sendpage = sendpage,
		.splice_read = splice_read,
		.set_peek_off = NULL,
	};
}
