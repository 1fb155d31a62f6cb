// Unix-domain sockets: names, connections, readiness and the family's start-up; the data
// transfer is in unix_msg.cc, /proc/net/unix in unix_proc.cc.
//
// Invariants: a socket is on exactly one list of unix_socket_table while it is not released
// (an unbound list until it binds); `addr` is set once and never replaced; `peer` holds a
// reference on the peer sock.
//
// Locks, outermost first: `readlock` (receivers, binding) > `lock` (a socket's state; of two,
// the lower address first, and in stream connect the listener's before the connector's) >
// unix_table_lock > the receive queue's own lock. unix_gc_lock is taken with none of these
// held, except the peek's handshake with the collector, which holds only `readlock`.
#include "af_unix_internal.h"
#include <net/sock.h>
#include <norvo/filter.h>
#include <net/scm.h>
#include <net/net_namespace.h>
#include <net/tcp_states.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/skbuff.h>
#include <norvo/namei.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/lockdep.h>
#include <norvo/signal.h>
#include <norvo/poll.h>
#include <norvo/init.h>
#include <norvo/pid.h>
#include <norvo/cred.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/checksum.h>
#include <norvo/log2.h>
#include <norvo/mmzone.h>
#include <norvo/fs_struct.h>
#include <norvo/timekeeping.h>
#include <asm/ioctls.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/fcntl.h>
#include <norvo/kernel.h>

extern "C" {

// Two halves share this array. The lower UNIX_HASH_SIZE lists hold bound sockets: abstract names
// under name hash xor socket type, path names under the low bits of the inode number. The upper
// half holds the sockets not bound yet, hashed by their address in memory. A lookup in the lower
// half can therefore meet both kinds of name in one list and has to tell them apart itself.
struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
DEFINE_SPINLOCK(unix_table_lock);
// Sockets in existence, in every namespace together: raised in unix_create1 and dropped in the
// destructor, so a released socket that still has references goes on counting.
static atomic_long_t unix_nr_socks;

// The number of names autobind can hand out, 1048576, which is just what five hex digits can
// spell. It has to stay a power of two, because unix_autobind wraps its counter with this value
// less one as a mask.
#define UNIX_AUTOBIND_NAMES 0x100000

// The connector's lock inside the listener's (the one place two state locks are not taken in
// address order: the connector is not yet visible to anyone who could take them the other way).
#define unix_state_lock_nested(s) spin_lock(&unix_sk(s)->lock)

// Picks a list in the upper half from the sock's own address. The folding brings higher bits down,
// since the low bits of an allocated object's address vary little.
static struct hlist_head *unix_sockets_unbound(void *addr)
{
	unsigned long hash = (unsigned long)addr;

	hash ^= hash >> 16;
	hash ^= hash >> 8;
	hash %= UNIX_HASH_SIZE;
	return &unix_socket_table[UNIX_HASH_SIZE + hash];
}

// Folds a checksum to a list number below UNIX_HASH_SIZE. The mask needs that size to be a power
// of two. Socket type is not mixed in here: the lookup and the binders xor it in themselves.
static inline unsigned int unix_hash_fold(__wsum n)
{
	unsigned int hash = (__force unsigned int)csum_fold(n);

	hash ^= hash >> 8;
	return hash & (UNIX_HASH_SIZE - 1);
}

// Returns the peer with a reference the caller must drop, or NULL when there is none. The state
// lock covers both the read and the hold, so a datagram connect on another thread cannot swap the
// peer and drop its reference in between.
struct sock *unix_peer_get(struct sock *s)
{
	struct sock *peer;

	unix_state_lock(s);
	peer = unix_sk(s)->peer;
	if (peer)
		sock_hold(peer);
	unix_state_unlock(s);
	return peer;
}

// An address may be shared: a connection takes a reference on its listener's address instead of
// copying it, so the memory goes with the last holder, whichever socket that is.
static inline void unix_release_addr(struct unix_address *addr)
{
	if (atomic_dec_and_test(&addr->refcnt))
		kfree(addr);
}

// Checks the address from the caller (already copied in, with a spare byte behind it) and
// returns its effective length; *hashp gets the abstract hash.
int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp)
{
	// A bare family with no name behind it is refused too. The callers for which that form means
	// autobind must handle it before they get here.
	if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr))
		return -EINVAL;
	if (!sunaddr || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	// A path name: its length is recomputed from the string, so bytes the caller passed after the
	// terminator do not count. For "/tmp/a" the result is 6 + 1 + 2 = 9, whatever length came in.
	// A path of 108 bytes with no terminator gives 111, one more than the structure itself. *hashp
	// is left alone here, as path sockets are found by inode.
	if (sunaddr->sun_path[0]) {
		// The socket core copies into a buffer larger than sockaddr_un, so the byte after a
		// full 110-byte address is ours to write.
		((char *)sunaddr)[len] = 0;
		len = strlen(sunaddr->sun_path) + 1 + sizeof(short);
		return len;
	}
	*hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
	// An abstract name, marked by a zero first byte, keeps the length it came with. Each byte up
	// to that length is part of the name, further zeros included, so the same text with a
	// different length is a different name.
	return len;
}

// Deleting with the init variant leaves the node unhashed, which lets the binders put the socket
// straight onto its new list and satisfies the check in __unix_insert_socket.
static void __unix_remove_socket(struct sock *sk)
{
	lockdep_assert_held(&unix_table_lock);
	hlist_del_init(&sk->sk_node);
}

static void __unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
	lockdep_assert_held(&unix_table_lock);
	WARN_ON(!hlist_unhashed(&sk->sk_node));
	hlist_add_head(&sk->sk_node, list);
}

static void unix_remove_socket(struct sock *sk)
{
	spin_lock(&unix_table_lock);
	__unix_remove_socket(sk);
	spin_unlock(&unix_table_lock);
}

static void unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
	spin_lock(&unix_table_lock);
	__unix_insert_socket(list, sk);
	spin_unlock(&unix_table_lock);
}

// Finds an abstract name without taking a reference, so the result is good only while the table
// lock is held. Type is not compared because it chose the list: one name used by a stream and a
// datagram socket hashes alike but lands in two lists, so both may exist. `hash` must come without
// the type mixed in.
static struct sock *__unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname,
					      int len, int type, unsigned int hash)
{
	struct sock *s;

	lockdep_assert_held(&unix_table_lock);
	hlist_for_each_entry(s, &unix_socket_table[hash ^ type], sk_node) {
		struct unix_sock *u = unix_sk(s);

		if (!net_eq(sock_net(s), net))
			continue;
		// Path sockets filed here by inode number cannot match an abstract name, since their first
		// path byte is not zero. `addr` can be followed unchecked because the binders set it
		// before they move a socket into this half of the table.
		if (u->addr->len == len && !memcmp(u->addr->name, sunname, len))
			return s;
	}
	return NULL;
}

// The hold is taken before the table lock is dropped; after that the socket could be released and
// freed. The caller still has to look for SOCK_DEAD under the state lock, as a reference does not
// stop a release.
static inline struct sock *unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname,
						   int len, int type, unsigned int hash)
{
	struct sock *s;

	spin_lock(&unix_table_lock);
	s = __unix_find_socket_byname(net, sunname, len, type, hash);
	if (s)
		sock_hold(s);
	spin_unlock(&unix_table_lock);
	return s;
}

// Maps a socket inode to the socket bound to it, with a reference, or NULL if no socket holds that
// inode any more, as when a socket file outlives its owner.
static struct sock *unix_find_socket_byinode(struct inode *i)
{
	struct sock *s;

	spin_lock(&unix_table_lock);
	hlist_for_each_entry(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)], sk_node) {
		struct dentry *dentry = unix_sk(s)->path.dentry;

		// Abstract sockets in the same list have no dentry and are passed over. Comparing the
		// inode itself matters: equal low bits, or even equal inode numbers on two filesystems,
		// lead to the same list.
		if (dentry && dentry->d_inode == i) {
			sock_hold(s);
			spin_unlock(&unix_table_lock);
			return s;
		}
	}
	spin_unlock(&unix_table_lock);
	return NULL;
}

// The datagram association of sk with `other` ends: what sk had queued from it goes, writers
// waiting on sk's queue may try again, and `other`, if it still thinks it talks to sk, learns
// that it no longer does.
void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
	// With nothing queued, `other` is told nothing: the reset reports datagrams thrown away, not
	// the mere end of the association.
	if (!skb_queue_empty(&sk->sk_receive_queue)) {
		skb_queue_purge(&sk->sk_receive_queue);
		wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);

		if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
			other->sk_err = ECONNRESET;
			other->sk_error_report(other);
		}
	}
}

// Runs when the last reference to the sock goes, which may be long after unix_release_sock. What
// other sockets could still reach until then, such as the bound address, is given up only here.
static void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);

	skb_queue_purge(&sk->sk_receive_queue);
	// Parked before the last unit of the charge went: nobody hands one back now.
	consume_skb(xchg(&u->spare, NULL));
	unix_drop_blocks(sk, ULONG_MAX);

	// By now no buffer may still be charged to the socket, and it must be off the table and
	// detached from its struct socket. A warning here points to an unbalanced reference or charge
	// elsewhere.
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	WARN_ON(!sk_unhashed(sk));
	WARN_ON(sk->sk_socket);
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
		return;
	}

	if (u->addr)
		unix_release_addr(u->addr);

	atomic_long_dec(&unix_nr_socks);
	local_bh_disable();
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	local_bh_enable();
}

// Takes a socket out of service and drops the reference it was created with. It serves the close
// of a descriptor, an embryo whose connect failed, and, with `embrion` set, a connection still
// waiting in a closing listener's queue. The sock itself may live on while others hold references.
static void unix_release_sock(struct sock *sk, int embrion)
{
	struct unix_sock *u = unix_sk(sk);
	struct path path;
	struct sock *skpair;
	struct sk_buff *skb;
	int state;

	// Off the table first, so no new lookup finds it. Those who found it earlier see SOCK_DEAD,
	// set by sock_orphan under the state lock, and look the name up again.
	unix_remove_socket(sk);

	unix_state_lock(sk);
	sock_orphan(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	// The path's reference moves to the local variable under the lock and is dropped further down,
	// outside it, because path_put may sleep.
	path = u->path;
	u->path.dentry = NULL;
	u->path.mnt = NULL;
	// The old state is kept because the queue loop below needs it: in a listener the queued
	// buffers stand for connections, in other sockets for data.
	state = sk->sk_state;
	sk->sk_state = TCP_CLOSE;
	unix_state_unlock(sk);
	// Nothing will be written now: the blocks kept for that go back at once.
	unix_drop_blocks(sk, ULONG_MAX);

	// Senders and connectors waiting for room in this queue are woken now; they check again and
	// find the socket dead.
	wake_up_interruptible_all(&u->peer_wq.wait);

	skpair = unix_peer(sk);
	if (skpair) {
		// Connected types tell the other end. It gets ECONNRESET if data it sent was never read,
		// or if the connection was never accepted; otherwise it sees a plain shutdown in both
		// directions. A datagram peer is only dereferenced.
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			unix_state_lock(skpair);
			skpair->sk_shutdown = SHUTDOWN_MASK;
			if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
				skpair->sk_err = ECONNRESET;
			unix_state_unlock(skpair);
			skpair->sk_state_change(skpair);
			sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
		}
		sock_put(skpair);
		unix_peer(sk) = NULL;
	}

	while ((skb = skb_dequeue(&sk->sk_receive_queue)) != NULL) {
		// Each request's buffer belongs to an embryo that nobody will accept now, so it is
		// released as well. The recursion goes one level deep, since an embryo is in the
		// established state and not a listener.
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, 1);
		// Passed files go back through the buffer's destructor.
		kfree_skb(skb);
	}

	if (path.dentry)
		path_put(&path);

	sock_put(sk);

	// Releasing a socket may have left a cycle of sockets held only by each other's queues.
	if (READ_ONCE(unix_tot_inflight))
		unix_gc();
}

// Records the calling process as the peer identity. On a listener this is the one connectors will
// be shown; on an embryo it is the connector; on a pair, both ends carry their creator. References
// to the previous identity are dropped, so listening again is fine.
static void init_peercred(struct sock *sk)
{
	put_pid(sk->sk_peer_pid);
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	sk->sk_peer_pid = get_pid(task_tgid(current));
	sk->sk_peer_cred = get_cred(current_cred());
}

static void copy_peercred(struct sock *sk, struct sock *peersk)
{
	put_pid(sk->sk_peer_pid);
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
	sk->sk_peer_cred = get_cred(peersk->sk_peer_cred);
}

// Starts listening, or changes the backlog of a socket that already listens. The socket must have
// a name, for nobody could connect to it otherwise, and must not be connected.
static int unix_listen(struct socket *sock, int backlog)
{
	int err;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct pid *old_pid = NULL;

	err = -EOPNOTSUPP;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		goto out;
	err = -EINVAL;
	if (!u->addr)
		goto out;
	unix_state_lock(sk);
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		goto out_unlock;
	// A larger backlog can make a full queue not full, so connectors asleep in unix_wait_for_peer
	// get another look. Going from 1 to 10, for example, frees room without any accept.
	if (backlog > (int)sk->sk_max_ack_backlog)
		wake_up_interruptible_all(&u->peer_wq.wait);
	sk->sk_max_ack_backlog = backlog;
	sk->sk_state = TCP_LISTEN;
	init_peercred(sk);
	err = 0;

out_unlock:
	unix_state_unlock(sk);
	put_pid(old_pid);
out:
	return err;
}

static int unix_release(struct socket *);
static int unix_bind(struct socket *, struct sockaddr *, int);
static int unix_stream_connect(struct socket *, struct sockaddr *, int addr_len, int flags);
static int unix_socketpair(struct socket *, struct socket *);
static int unix_accept(struct socket *, struct socket *, int);
static int unix_getname(struct socket *, struct sockaddr *, int *, int);
static unsigned int unix_poll(struct file *, struct socket *, poll_table *);
static unsigned int unix_dgram_poll(struct file *, struct socket *, poll_table *);
static int unix_ioctl(struct socket *, unsigned int, unsigned long);
static int unix_shutdown(struct socket *, int);
static int unix_dgram_connect(struct socket *, struct sockaddr *, int, int);

// The offset is changed under `readlock`, so it does not move while a receiver that holds that
// lock is at work.
static int unix_set_peek_off(struct sock *sk, int val)
{
	struct unix_sock *u = unix_sk(sk);

	if (mutex_lock_interruptible(&u->readlock))
		return -EINTR;
	sk->sk_peek_off = val;
	mutex_unlock(&u->readlock);
	return 0;
}

// The three tables differ in few places. Stream and seqpacket share connect, accept and listen;
// datagram and seqpacket share the poll that looks at the peer's queue; each type has its own send
// and receive. Datagram sockets refuse accept and listen through the sock_no_ stubs.
static const struct proto_ops unix_stream_ops = {
	.family = PF_UNIX,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = NULL,
	.set_peek_off = unix_set_peek_off,
};

static const struct proto_ops unix_dgram_ops = {
	.family = PF_UNIX,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = NULL,
	.set_peek_off = unix_set_peek_off,
};

static const struct proto_ops unix_seqpacket_ops = {
	.family = PF_UNIX,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_seqpacket_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = NULL,
	.set_peek_off = unix_set_peek_off,
};

static struct proto unix_proto = {
	.obj_size = sizeof(struct unix_sock),
	.name = "UNIX",
};

// Allocates a sock, sets up its Unix part and files it as unbound. `sock` is NULL for the embryo a
// stream connect makes, which gets its struct socket only at accept. NULL comes back both for the
// limit and for lack of memory, and unix_create reports either as -ENOMEM.
static struct sock *unix_create1(struct net *net, struct socket *sock)
{
	struct sock *sk = NULL;
	struct unix_sock *u;

	// Counted before the check, so that creators running at the same time see each other. With
	// max_files at 1000 the 2001st socket is refused, and the exit path takes its count back.
	atomic_long_inc(&unix_nr_socks);
	if (atomic_long_read(&unix_nr_socks) > 2 * (long)files_stat.max_files)
		goto out;

	sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto);
	if (!sk)
		goto out;

	sock_init_data(sock, sk);

	sk->sk_write_space = unix_write_space;
	// For datagram sockets this stays the limit of the receive queue; a listener replaces it with
	// its own backlog.
	sk->sk_max_ack_backlog = net->unx.sysctl_max_dgram_qlen;
	sk->sk_destruct = unix_sock_destructor;
	u = unix_sk(sk);
	u->addr = NULL;
	u->peer = NULL;
	u->path.dentry = NULL;
	u->path.mnt = NULL;
	spin_lock_init(&u->lock);
	atomic_long_set(&u->inflight, 0);
	INIT_LIST_HEAD(&u->link);
	u->recursion_level = 0;
	u->gc_flags = 0;
	u->spare = NULL;
	for (struct page *&page : u->spare_block)
		page = NULL;
	mutex_init(&u->readlock);
	init_waitqueue_head(&u->peer_wq.wait);
	// From here on the socket is in the table, on an unbound list. A bind later moves it, and the
	// release takes it off.
	unix_insert_socket(unix_sockets_unbound(sk), sk);
out:
	if (sk == NULL) {
		atomic_long_dec(&unix_nr_socks);
	} else {
		local_bh_disable();
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
		local_bh_enable();
	}
	return sk;
}

static int unix_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	(void)kern;
	if (protocol && protocol != PF_UNIX)
		return -EPROTONOSUPPORT;

	sock->state = SS_UNCONNECTED;

	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// Raw Unix sockets were never more than datagram ones.
		sock->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}

	return unix_create1(net, sock) ? 0 : -ENOMEM;
}

static int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return 0;
	unix_release_sock(sk, 0);
	sock->sk = NULL;
	return 0;
}

// Gives the socket an unused abstract name of five hex digits. An already bound socket is left as
// it is and counts as success, so callers racing to name one socket are fine: `readlock` lets one
// in and the other finds the name in place.
int unix_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	static u32 ordernum = 1;
	struct unix_address *addr;
	int err;
	unsigned int retries = 0;

	err = mutex_lock_interruptible(&u->readlock);
	if (err)
		return err;

	err = 0;
	if (u->addr)
		goto out;

	err = -ENOMEM;
	// The memory comes zeroed, and that zero stays in sun_path[0] to make the name abstract; the
	// digits are written from the second byte on.
	addr = (struct unix_address *)kzalloc(sizeof(*addr) + sizeof(short) + 16, GFP_KERNEL);
	if (!addr)
		goto out;

	addr->name->sun_family = AF_UNIX;
	atomic_set(&addr->refcnt, 1);

retry:
	// The counter's first value gives "00001": 5 digits, the leading zero byte and the 2-byte
	// family make a length of 8. The terminator sprintf adds is not part of the name.
	addr->len = sprintf(addr->name->sun_path + 1, "%05x", ordernum) + 1 + sizeof(short);
	addr->hash = unix_hash_fold(csum_partial(addr->name, addr->len, 0));

	spin_lock(&unix_table_lock);
	// Moves on whether or not this name turns out to be free, so a retry tries the next one. After
	// fffff it starts again at 00000.
	ordernum = (ordernum + 1) & (UNIX_AUTOBIND_NAMES - 1);

	if (__unix_find_socket_byname(net, addr->name, addr->len, sock->type, addr->hash)) {
		spin_unlock(&unix_table_lock);
		// Every name in use: give the others a chance before trying the next.
		cond_resched();
		if (retries++ == UNIX_AUTOBIND_NAMES) {
			err = -ENOSPC;
			kfree(addr);
			goto out;
		}
		goto retry;
	}
	// The lookup above mixes the type in by itself and needed the plain hash; from here the field
	// is the index of the list the socket goes on.
	addr->hash ^= sk->sk_type;

	// The search and the move happen under one hold of the table lock, so no other binder can take
	// the name between them.
	__unix_remove_socket(sk);
	u->addr = addr;
	__unix_insert_socket(&unix_socket_table[addr->hash], sk);
	spin_unlock(&unix_table_lock);
	err = 0;

out:
	mutex_unlock(&u->readlock);
	return err;
}

// Finds the socket a name refers to and returns it with a reference the caller drops or keeps as
// its peer pointer. On failure it returns NULL and sets *error; on success *error is not touched.
// The socket may die right after, so callers check SOCK_DEAD under its state lock.
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len,
			     int type, unsigned int hash, int *error)
{
	struct sock *u;
	struct path path;
	int err = 0;

	if (sunname->sun_path[0]) {
		struct inode *inode;

		err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &path);
		if (err)
			goto fail;
		inode = path.dentry->d_inode;
		// Connecting or sending to a path socket takes write permission on its inode. Abstract
		// names have no inode and get no such check.
		err = inode_permission(inode, MAY_WRITE);
		if (err)
			goto put_fail;

		err = -ECONNREFUSED;
		if (!S_ISSOCK(inode->i_mode))
			goto put_fail;
		u = unix_find_socket_byinode(inode);
		if (!u)
			goto put_fail;

		if (u->sk_type == type)
			touch_atime(&path);

		path_put(&path);

		// The file names a living socket of another type. The path is already put here, so this
		// leaves by `fail` and not by `put_fail`, which would put it twice.
		err = -EPROTOTYPE;
		if (u->sk_type != type) {
			sock_put(u);
			goto fail;
		}
	} else {
		err = -ECONNREFUSED;
		u = unix_find_socket_byname(net, sunname, len, type, hash);
		if (!u)
			goto fail;
		if (u->sk_type == type) {
			struct dentry *dentry = unix_sk(u)->path.dentry;

			if (dentry)
				touch_atime(&unix_sk(u)->path);
		}
	}
	return u;

put_fail:
	path_put(&path);
fail:
	*error = err;
	return NULL;
}

// Creates the socket's file and, on success, hands its mount and dentry to the caller with
// references of their own. They must be taken before done_path_create, which drops those held for
// the creation.
static int unix_mknod(const char *sun_path, umode_t mode, struct path *res)
{
	struct dentry *dentry;
	struct path path;
	int err = 0;

	dentry = kern_path_create(AT_FDCWD, sun_path, &path, 0);
	err = PTR_ERR(dentry);
	if (IS_ERR(dentry))
		return err;

	err = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
	if (!err) {
		res->mnt = mntget(path.mnt);
		res->dentry = dget(dentry);
	}
	done_path_create(&path, dentry);
	return err;
}

// Binds to a path, to an abstract name, or, when only the family is given, to a name autobind
// picks. The new address is filled in completely before it is published, and publishing it, with
// the move to the new list, takes place under the table lock.
static int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	char *sun_path = sunaddr->sun_path;
	int err;
	unsigned int hash = 0;
	struct unix_address *addr;
	struct hlist_head *list;

	err = -EINVAL;
	if (sunaddr->sun_family != AF_UNIX)
		goto out;

	if (addr_len == sizeof(short)) {
		err = unix_autobind(sock);
		goto out;
	}

	err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		goto out;
	addr_len = err;

	err = mutex_lock_interruptible(&u->readlock);
	if (err)
		goto out;

	err = -EINVAL;
	// A name is given once. The test is made under `readlock`, which autobind takes too, so the
	// two cannot both name the socket.
	if (u->addr)
		goto out_up;

	err = -ENOMEM;
	addr = (struct unix_address *)kmalloc(sizeof(*addr) + addr_len, GFP_KERNEL);
	if (!addr)
		goto out_up;

	memcpy(addr->name, sunaddr, addr_len);
	addr->len = addr_len;
	addr->hash = hash ^ sk->sk_type;
	atomic_set(&addr->refcnt, 1);

	if (sun_path[0]) {
		struct path path;
		// The socket inode's own bits (0777 unless changed) less the caller's umask.
		umode_t imode = sock->file ? file_inode(sock->file)->i_mode : 0777;
		// With a umask of 022 and the default 0777 the file is created with mode 0755.
		umode_t mode = S_IFSOCK | (imode & 0777 & ~current_umask());

		// Done before the table lock is taken, because creating a file may sleep and that lock is
		// a spinlock. The filesystem itself settles who gets the name: an existing file of any
		// kind yields -EEXIST, shown to the caller as -EADDRINUSE.
		err = unix_mknod(sun_path, mode, &path);
		if (err) {
			if (err == -EEXIST)
				err = -EADDRINUSE;
			unix_release_addr(addr);
			goto out_up;
		}
		addr->hash = UNIX_HASH_FS;
		hash = path.dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1);
		spin_lock(&unix_table_lock);
		// Set under the table lock because unix_find_socket_byinode reads the dentry under it. The
		// references taken in unix_mknod now belong to the socket and are dropped at its release.
		u->path = path;
		list = &unix_socket_table[hash];
	} else {
		spin_lock(&unix_table_lock);
		err = -EADDRINUSE;
		if (__unix_find_socket_byname(net, sunaddr, addr_len, sk->sk_type, hash)) {
			unix_release_addr(addr);
			goto out_unlock;
		}
		list = &unix_socket_table[addr->hash];
	}

	err = 0;
	__unix_remove_socket(sk);
	u->addr = addr;
	__unix_insert_socket(list, sk);

out_unlock:
	spin_unlock(&unix_table_lock);
out_up:
	mutex_unlock(&u->readlock);
out:
	return err;
}

// Locks two sockets, lower address first, so that A connecting to B while B connects to A cannot
// deadlock. One socket passed twice, or a NULL second one, means a single lock; the unlock must
// get the same pair to undo just that.
static void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_lock(sk1);
		return;
	}
	if (sk1 < sk2) {
		unix_state_lock(sk1);
		unix_state_lock(sk2);
	} else {
		unix_state_lock(sk2);
		unix_state_lock(sk1);
	}
}

static void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_unlock(sk1);
		return;
	}
	unix_state_unlock(sk1);
	unix_state_unlock(sk2);
}

// Sets, replaces or, with AF_UNSPEC, clears the default destination. The reference from
// unix_find_other becomes the one held by the peer pointer, which is why success does not put
// `other`. No state of the target changes except through unix_dgram_disconnected.
static int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)addr;
	struct sock *other;
	unsigned int hash = 0;
	int err;

	(void)flags;
	if (addr->sa_family != AF_UNSPEC) {
		err = unix_mkname(sunaddr, alen, &hash);
		if (err < 0)
			goto out;
		alen = err;

		// Autobind takes a mutex and may sleep for memory, so it has to come before the state
		// locks.
		if (unix_wants_creds(sock) && !unix_sk(sk)->addr && (err = unix_autobind(sock)) != 0)
			goto out;

restart:
		other = unix_find_other(net, sunaddr, alen, sock->type, hash, &err);
		if (!other)
			goto out;

		unix_state_double_lock(sk, other);

		// Found it dead: it was released after the lookup; look again.
		if (sock_flag(other, SOCK_DEAD)) {
			unix_state_double_unlock(sk, other);
			sock_put(other);
			goto restart;
		}

		err = -EPERM;
		if (!unix_may_send(sk, other))
			goto out_unlock;

	} else {
		other = NULL;
		unix_state_double_lock(sk, other);
	}

	if (unix_peer(sk)) {
		struct sock *old_peer = unix_peer(sk);

		unix_peer(sk) = other;
		unix_state_double_unlock(sk, other);

		// Connecting again to the same peer keeps what is queued. The old reference is put in
		// either case, since the lookup brought a new one even for the same socket.
		if (other != old_peer)
			unix_dgram_disconnected(sk, old_peer);
		sock_put(old_peer);
	} else {
		unix_peer(sk) = other;
		unix_state_double_unlock(sk, other);
	}
	return 0;

out_unlock:
	unix_state_double_unlock(sk, other);
	sock_put(other);
out:
	return err;
}

// Sleeps until `other` may have room. It is entered with `other` state-locked and returns with it
// unlocked, giving the time left. The caller must look at everything again, since waking promises
// nothing about the queue.
long unix_wait_for_peer(struct sock *other, long timeo)
{
	struct unix_sock *u = unix_sk(other);
	int sched;
	DEFINE_WAIT(wait);

	// Joining the wait queue before testing the condition closes the gap in which a reader could
	// make room and wake nobody. Being exclusive, waiters are woken one at a time by a plain
	// wake-up.
	prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);

	sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
		unix_recvq_full(other);

	unix_state_unlock(other);

	if (sched)
		timeo = schedule_timeout(timeo);

	finish_wait(&u->peer_wq.wait, &wait);
	return timeo;
}

// Builds the server's end of the connection, the embryo, here in the connector, links it to this
// socket as peer, and queues on the listener a buffer owned by it. The connect is complete at that
// point, without waiting for accept, which merely picks the embryo up.
static int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len,
			       int flags)
{
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk), *newu, *otheru;
	struct sock *newsk = NULL;
	struct sock *other = NULL;
	struct sk_buff *skb = NULL;
	unsigned int hash = 0;
	int st;
	int err;
	long timeo;

	err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		goto out;
	addr_len = err;

	if (unix_wants_creds(sock) && !u->addr && (err = unix_autobind(sock)) != 0)
		goto out;

	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	// Both the embryo and the request are allocated before any lock is taken: neither can
	// wait for memory under the listener's lock.
	err = -ENOMEM;
	newsk = unix_create1(sock_net(sk), NULL);
	if (newsk == NULL)
		goto out;

	skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	if (skb == NULL)
		goto out;

// Each round looks the name up afresh, because the listener may have died or been replaced while
// this task slept. `timeo` carries over, so the rounds together stay within one send timeout.
restart:
	other = unix_find_other(net, sunaddr, addr_len, sk->sk_type, hash, &err);
	if (!other)
		goto out;

	unix_state_lock(other);

	if (sock_flag(other, SOCK_DEAD)) {
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}

	err = -ECONNREFUSED;
	if (other->sk_state != TCP_LISTEN)
		goto out_unlock;
	if (other->sk_shutdown & RCV_SHUTDOWN)
		goto out_unlock;

	if (unix_recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out_unlock;

		// The listener is unlocked when this returns but still referenced. A signal leaves by
		// `out`, which puts it without unlocking; `out_unlock` would unlock it a second time.
		timeo = unix_wait_for_peer(other, timeo);

		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out;
		sock_put(other);
		goto restart;
	}

	// The connector's state is read under the listener's lock; a change between the two
	// (another thread connected it) sends us round again.
	st = sk->sk_state;

	// This also stops a listener that connects to itself: its own state is TCP_LISTEN, so it gets
	// -EINVAL here, before the lock below would be taken twice on one socket.
	switch (st) {
	case TCP_CLOSE:
		break;
	case TCP_ESTABLISHED:
		err = -EISCONN;
		goto out_unlock;
	default:
		err = -EINVAL;
		goto out_unlock;
	}

	unix_state_lock_nested(sk);

	if (sk->sk_state != st) {
		unix_state_unlock(sk);
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}

	// One reference for each direction: this hold is for the embryo's peer pointer, the later one
	// on `newsk` for the connector's. The embryo's creation reference stays with it until it is
	// released.
	sock_hold(sk);
	unix_peer(newsk) = sk;
	newsk->sk_state = TCP_ESTABLISHED;
	newsk->sk_type = sk->sk_type;
	init_peercred(newsk);
	newu = unix_sk(newsk);
	// Having no struct socket yet, the embryo has no wait queue from one; its own stands in until
	// accept grafts it.
	RCU_INIT_POINTER(newsk->sk_wq, &newu->peer_wq);
	otheru = unix_sk(other);

	// The embryo shares the listener's name, so getname on the accepted socket gives the address
	// that was connected to. It stays on its unbound list, though, and lookups by that name or
	// inode go on finding the listener alone.
	if (otheru->addr) {
		atomic_inc(&otheru->addr->refcnt);
		newu->addr = otheru->addr;
	}
	if (otheru->path.dentry) {
		path_get(&otheru->path);
		newu->path = otheru->path;
	}

	// The connector sees the identity stored when the listener called listen, not that of
	// whichever process accepts later.
	copy_peercred(sk, other);

	sock->state = SS_CONNECTED;
	sk->sk_state = TCP_ESTABLISHED;
	sock_hold(newsk);

	// The embryo must be complete before the peer pointer makes it reachable to a lock-free
	// reader of `peer`.
	smp_mb__after_atomic();
	unix_peer(sk) = newsk;

	unix_state_unlock(sk);

	// The listener's state lock has been held since the checks, so the request cannot slip into
	// the queue of a socket already marked dead, where nobody would release it.
	spin_lock(&other->sk_receive_queue.lock);
	__skb_queue_tail(&other->sk_receive_queue, skb);
	spin_unlock(&other->sk_receive_queue.lock);
	unix_state_unlock(other);
	other->sk_data_ready(other);
	sock_put(other);
	return 0;

out_unlock:
	if (other)
		unix_state_unlock(other);

out:
	// The request buffer is charged to the embryo and goes first, then the embryo itself. At this
	// point `other` may be NULL, or referenced but no longer locked.
	kfree_skb(skb);
	if (newsk)
		unix_release_sock(newsk, 0);
	if (other)
		sock_put(other);
	return err;
}

// Links two fresh sockets both ways, each pointer with its own reference. Datagram pairs keep the
// unconnected state and have just the peer set, so they may be connected elsewhere later.
static int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;

	sock_hold(ska);
	sock_hold(skb);
	unix_peer(ska) = skb;
	unix_peer(skb) = ska;
	init_peercred(ska);
	init_peercred(skb);

	if (ska->sk_type != SOCK_DGRAM) {
		ska->sk_state = TCP_ESTABLISHED;
		skb->sk_state = TCP_ESTABLISHED;
		socka->state = SS_CONNECTED;
		sockb->state = SS_CONNECTED;
	}
	return 0;
}

static void unix_sock_inherit_flags(const struct socket *old, struct socket *new_)
{
	if (test_bit(SOCK_PASSCRED, &old->flags))
		set_bit(SOCK_PASSCRED, &new_->flags);
	if (test_bit(SOCK_PASSSEC, &old->flags))
		set_bit(SOCK_PASSSEC, &new_->flags);
}

// Takes the next finished connection off the queue and attaches its embryo to `newsock`.
// Credential and security passing set on the listener carry over to it.
static int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk = sock->sk;
	struct sock *tsk;
	struct sk_buff *skb;
	int err;

	err = -EOPNOTSUPP;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		goto out;

	err = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out;

	// A request buffer's owner is the embryo: the connector's side, born connected.
	skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
	if (!skb) {
		// No buffer and no error, as after a receive shutdown, must not look like success, since
		// `newsock` would have no sock.
		if (err == 0)
			err = -EINVAL;
		goto out;
	}

	// Read before the buffer is freed. The embryo outlives the buffer through its creation
	// reference, which now passes to the accepted socket.
	tsk = skb->sk;
	skb_free_datagram(sk, skb);
	// One request gone makes room for one, so a single waiting connector is woken.
	wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);

	unix_state_lock(tsk);
	newsock->state = SS_CONNECTED;
	unix_sock_inherit_flags(sock, newsock);
	sock_graft(tsk, newsock);
	unix_state_unlock(tsk);
	return 0;

out:
	return err;
}

// Reports the socket's own name or its peer's. Both branches leave with a reference on the sock in
// question, so one put at the end serves both. An unbound socket yields just the family, with a
// length of 2.
static int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	int err = 0;

	if (peer) {
		sk = unix_peer_get(sk);

		err = -ENOTCONN;
		if (!sk)
			goto out;
		err = 0;
	} else {
		sock_hold(sk);
	}

	u = unix_sk(sk);
	unix_state_lock(sk);
	if (!u->addr) {
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		*uaddr_len = sizeof(short);
	} else {
		struct unix_address *addr = u->addr;

		*uaddr_len = addr->len;
		memcpy(sunaddr, addr->name, *uaddr_len);
	}
	unix_state_unlock(sk);
	sock_put(sk);
out:
	return err;
}

static int unix_shutdown(struct socket *sock, int mode)
{
	struct sock *sk = sock->sk;
	struct sock *other;

	if (mode < SHUT_RD || mode > SHUT_RDWR)
		return -EINVAL;
	// 0 read, 1 write, 2 both become the mask bits 1, 2 and 3.
	++mode;

	unix_state_lock(sk);
	sk->sk_shutdown |= mode;
	other = unix_peer(sk);
	if (other)
		sock_hold(other);
	unix_state_unlock(sk);
	sk->sk_state_change(sk);

	if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
		// The peer gets the mirror image. A shutdown for writing has mode 2 here and sets the
		// peer's receive bit, 1: what this side no longer sends, the other can no longer wait for.
		// Datagram peers are not told.
		int peer_mode = 0;

		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		unix_state_lock(other);
		other->sk_shutdown |= peer_mode;
		unix_state_unlock(other);
		other->sk_state_change(other);
		if (peer_mode == SHUTDOWN_MASK)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
	}
	if (other)
		sock_put(other);
	return 0;
}

// Bytes waiting to be read. With buffers of 100 and 50 queued, a stream or seqpacket socket
// answers 150, while a datagram socket answers 100, the size of the next datagram alone. A
// listener's queue holds connections and no data, hence -EINVAL.
long unix_inq_len(struct sock *sk)
{
	struct sk_buff *skb;
	long amount = 0;

	if (sk->sk_state == TCP_LISTEN)
		return -EINVAL;

	spin_lock(&sk->sk_receive_queue.lock);
	if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
		skb_queue_walk(&sk->sk_receive_queue, skb)
			amount += unix_skb_len(skb);
	} else {
		skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = skb->len;
	}
	spin_unlock(&sk->sk_receive_queue.lock);
	return amount;
}

// Gives the send memory still charged to this socket, which falls as the peer consumes buffers,
// and is not a count of payload bytes.
long unix_outq_len(struct sock *sk)
{
	return sk_wmem_alloc_get(sk);
}

static int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	long amount = 0;
	int err;

	switch (cmd) {
	case TIOCOUTQ:
		amount = unix_outq_len(sk);
		err = put_user((int)amount, (int __user *)arg);
		break;
	case FIONREAD:
		amount = unix_inq_len(sk);
		if (amount < 0)
			err = amount;
		else
			err = put_user((int)amount, (int __user *)arg);
		break;
	default:
		err = -ENOIOCTLCMD;
		break;
	}
	return err;
}

// Readiness of a stream socket. The caller is put on the wait queue before any state is read, so a
// change after the reading still wakes it. A receive shutdown counts as readable because a read
// then returns at once.
static unsigned int unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask;

	sock_poll_wait(file, sk_sleep(sk), wait);
	mask = 0;

	if (sk->sk_err)
		mask |= POLLERR;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;

	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;

	// A connection-based socket that is closed has hung up, whichever side closed it.
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) &&
	    sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;

	if (unix_writable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;

	return mask;
}

// As unix_poll, for the types that keep message boundaries, but writability here also depends on
// the peer's queue and not just on this socket's own send memory.
static unsigned int unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk, *other;
	unsigned int mask, writable;

	sock_poll_wait(file, sk_sleep(sk), wait);
	mask = 0;

	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);

	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;

	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;

	if (sk->sk_type == SOCK_SEQPACKET) {
		if (sk->sk_state == TCP_CLOSE)
			mask |= POLLHUP;
		// A connection still being set up has no write status yet.
		if (sk->sk_state == TCP_SYN_SENT)
			return mask;
	}

	// A caller that did not ask about writing is spared the peer's lookup and a place on its wait
	// queue.
	if (!(poll_requested_events(wait) & (POLLWRBAND | POLLWRNORM | POLLOUT)))
		return mask;

	writable = unix_writable(sk);
	other = unix_peer_get(sk);
	if (other) {
		// When the peer does not point back at this socket, its queue limits what can be sent. The
		// poller therefore also waits on the peer's `peer_wq`, and a full queue there makes this
		// socket unwritable even with send memory to spare.
		if (unix_peer(other) != sk) {
			sock_poll_wait(file, &unix_sk(other)->peer_wq.wait, wait);
			if (unix_recvq_full(other))
				writable = 0;
		}
		sock_put(other);
	}

	if (writable)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);

	return mask;
}


static const struct net_proto_family unix_family_ops = {
	.family = PF_UNIX,
	.create = unix_create,
};

// Sets up one namespace: the default queue length of 10 that new sockets copy, its sysctl, then
// the /proc entry. If the entry fails, the sysctl is taken back, so a failed namespace leaves
// nothing registered.
static int unix_net_init(struct net *net)
{
	int error = -ENOMEM;

	net->unx.sysctl_max_dgram_qlen = 10;
	if (unix_sysctl_register(net))
		goto out;

	if (!proc_create("unix", 0, net->proc_net, &unix_seq_fops)) {
		unix_sysctl_unregister(net);
		goto out;
	}
	error = 0;
out:
	return error;
}

static void unix_net_exit(struct net *net)
{
	unix_sysctl_unregister(net);
	remove_proc_entry("unix", net->proc_net);
}

static struct pernet_operations unix_net_ops = {
	.init = unix_net_init,
	.exit = unix_net_exit,
};

// The lists and the sock cache must be ready before sock_register, since sockets can be created
// from that moment on. If the cache cannot be made, the family is not registered at all.
static int __init af_unix_init(void)
{
	int rc;

	for (unsigned int i = 0; i < ARRAY_SIZE(unix_socket_table); i++)
		INIT_HLIST_HEAD(&unix_socket_table[i]);

	rc = proto_register(&unix_proto, 1);
	if (rc != 0) {
		pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
		goto out;
	}

	sock_register(&unix_family_ops);
	register_pernet_subsys(&unix_net_ops);
	// Without it the spare blocks are only given back when their socket closes.
	if (register_shrinker(&unix_spare_shrinker))
		pr_warn("unix: no shrinker for the spare blocks\n");
out:
	return rc;
}
fs_initcall(af_unix_init);

} // extern "C"
