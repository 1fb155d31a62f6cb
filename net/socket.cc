// Sockets as files: the socket file system (a socket and its inode share one slab object), the
// family registry, creation and release, the socket file operations, and every socket system
// call but the batched ones, with the multiplexer that reaches them all. The file system's superblock and inode
// operations are in socket_fs.cc, the socket ioctls in socket_ioctl.cc, the kernel's own socket
// calls in socket_kernel.cc, the batched message calls in socket_mmsg.cc.
//
// The trust boundary is here: every address, length, message header and vector from user space
// is copied and checked once in this file before a family sees it. The family registry is
// written under net_family_lock and read under RCU; each ioctl hook under its own mutex.
#include <norvo/ptp_classify.h>
#include <norvo/net.h>
#include <norvo/skbuff.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/inet_msg.h>
#include <net/af_unix.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/sock_rw.h>
#include <norvo/syscalls.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>
#include <norvo/path.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <asm/user_string.h>
#include <norvo/uio.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/nsproxy.h>
#include <norvo/pid.h>
#include <norvo/poll.h>
#include <norvo/mutex.h>
#include <norvo/stat.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/umh.h>
#include <norvo/module.h>
#include <norvo/netdevice.h>
#include <norvo/time.h>
#include <norvo/highmem.h>
#include <norvo/splice.h>
#include <norvo/seq_file.h>
#include <norvo/time64.h>
#include <norvo/timekeeping.h>
#include "socket_internal.h"
#include "../fs/inode_init.h"
#include "../fs/file_alloc.h"
#include "../fs/dcache_alloc.h"
#include "../fs/internal.h"
#include <norvo/audit.h>

static struct vfsmount *sock_mnt;
struct kmem_cache *sock_inode_cachep;
static DEFINE_PER_CPU(int, sockets_in_use);

static DEFINE_SPINLOCK(net_family_lock);
static const struct net_proto_family *net_families[NPROTO]; // (r) RCU

static inline struct socket *SOCKET_I(struct inode *inode)
{
	return &container_of(inode, struct socket_alloc, vfs_inode)->socket;
}

static inline struct inode *SOCK_INODE(struct socket *socket)
{
	return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

// ---- the socket file system ---------------------------------------------------------------------

// Besides the inode's lists and mapping links, the socket's wait structure is its own for good:
// no socket takes another, and its queue of waiters is empty whenever the object is free.
static void init_once(void *foo)
{
	struct socket_alloc *ei = (struct socket_alloc *)foo;

	inode_init_once(&ei->vfs_inode);
	inode_init_kept_once(&ei->vfs_inode);
	init_waitqueue_head(&ei->wq.wait);
	RCU_INIT_POINTER(ei->socket.wq, &ei->wq);
}

// In line in socket(2)'s and accept(2)'s creation, which make nearly every socket.
// The object is the socket file system's own: it is taken here, where new_inode_pseudo would call
// through the super block's alloc_inode for it, and its inode is set up in line.
static __always_inline struct socket *__sock_alloc(void)
{
	struct socket_alloc *ei = sock_alloc_object();
	struct inode *inode;
	struct socket *sock;

	if (!ei)
		return NULL;
	inode = &ei->vfs_inode;
	inode_init_pseudo_inline(sock_mnt->mnt_sb, inode, current_fsuid(), current_fsgid(),
				 &sockfs_inode_ops);
	sock = SOCKET_I(inode);
	inode->i_ino = get_next_ino_inline();
	inode->i_mode = S_IFSOCK | S_IRWXUGO;
	this_cpu_add(sockets_in_use, 1);
	return sock;
}

struct socket *sock_alloc(void)
{
	return __sock_alloc();
}
EXPORT_SYMBOL(sock_alloc);

// Sockets counted over every CPU, 0 when the sum is negative (a socket may be released on a CPU
// other than the one that made it).
int sock_inuse_total(void)
{
	int res = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		res += per_cpu(sockets_in_use, cpu);
	return res < 0 ? 0 : res;
}

void socket_seq_show(struct seq_file *seq)
{
	seq_printf(seq, "sockets: used %d\n", sock_inuse_total());
}

// Racing first files of a protocol store the same length: the byte needs no lock.
static __always_inline u32 sock_file_name_len(struct proto *prot)
{
	u32 len = READ_ONCE(prot->name_len);

	if (unlikely(!len)) {
		len = (u32)strlen(prot->name);
		WRITE_ONCE(prot->name_len, (u8)len);
	}
	return len;
}

// The file's name comes as its words, kept in registers: a record of them went through the
// stack. Its hash is 0, as a pseudo file's name is never looked up.
static __always_inline struct file *__sock_alloc_file(struct socket *sock, int flags,
						     const char *name, u32 len)
{
	struct path path;
	struct file *file;

	// The socket's inode is new and only this socket's: its dentry is made with it in place.
	path.dentry = d_alloc_pseudo_instantiate_inline(sock_mnt->mnt_sb,
							(const unsigned char *)name, len, 0,
							SOCK_INODE(sock), DCACHE_SPECIAL_TYPE);
	if (unlikely(!path.dentry))
		return (struct file *)ERR_PTR(-ENOMEM);
	path.mnt = mntget_inline(sock_mnt);

	file = alloc_file_inline<true>(&path, FM_READ | FM_WRITE | FM_RELEASE_AT_CLOSE,
				       &socket_file_ops, O_RDWR | (flags & O_NONBLOCK), sock);
	if (IS_ERR(file)) {
		// A copy is handed on by address, so that the path itself stays in registers on the
		// way that succeeds. The inode stays for the caller's sock_release.
		struct path held = path;

		ihold(d_inode(held.dentry));
		path_put(&held);
		return file;
	}
	sock->file = file;
	return file;
}

// The frames hold the path, handed on by address and read only, and no buffer that a copy could
// overrun: they build no stack guard.
__no_stack_protector struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
	const char *name = "";
	u32 len = 0;

	if (dname) {
		name = dname;
		len = (u32)strlen(dname);
	} else if (sock->sk) {
		struct proto *prot = sock->sk->sk_prot_creator;

		name = prot->name;
		len = sock_file_name_len(prot);
	}
	return __sock_alloc_file(sock, flags, name, len);
}
EXPORT_SYMBOL(sock_alloc_file);

// A new socket's file, named for its protocol (none without a sock): sock_alloc_file's way
// without a name of the caller's, in line in socket(2).
static __always_inline struct file *sock_alloc_file_own(struct socket *sock, int flags)
{
	const char *name = "";
	u32 len = 0;

	if (sock->sk) {
		struct proto *prot = sock->sk->sk_prot_creator;

		name = prot->name;
		len = sock_file_name_len(prot);
	}
	return __sock_alloc_file(sock, flags, name, len);
}

// An accepted socket's file, made before the protocol gives it its sock: it is named for the
// listener's protocol (none for a listener without a sock).
static __no_stack_protector struct file *sock_alloc_file_for(struct socket *sock, int flags,
							     struct proto *prot)
{
	const char *name = "";
	u32 len = 0;

	if (prot) {
		name = prot->name;
		len = sock_file_name_len(prot);
	}
	return __sock_alloc_file(sock, flags, name, len);
}

// In line in socket(2), with the descriptor's install and the file's making, where the calls'
// frames cost as much as the store under the lock; sock_map_fd's other callers call for the file.
template <bool file_in_line = true>
static __always_inline int __sock_map_fd(struct socket *sock, int flags)
{
	struct file *newfile;
	int fd = get_unused_fd_flags_inline(flags);

	if (unlikely(fd < 0))
		return fd;
	newfile = file_in_line ? sock_alloc_file_own(sock, flags) : sock_alloc_file(sock, flags, NULL);
	if (likely(!IS_ERR(newfile))) {
		fd_install_inline(fd, newfile);
		return fd;
	}
	put_unused_fd(fd);
	return (int)PTR_ERR(newfile);
}

int sock_map_fd(struct socket *sock, int flags)
{
	return __sock_map_fd<false>(sock, flags);
}

struct socket *sock_from_file(struct file *file, int *err)
{
	if (file->f_op == &socket_file_ops)
		return (struct socket *)file->private_data;
	*err = -ENOTSOCK;
	return NULL;
}
EXPORT_SYMBOL(sock_from_file);

struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file;
	struct socket *sock;

	file = fget(fd);
	if (!file) {
		*err = -EBADF;
		return NULL;
	}
	sock = sock_from_file(file, err);
	if (!sock)
		fput(file);
	return sock;
}
EXPORT_SYMBOL(sockfd_lookup);

// The socket of a looked-up descriptor; a descriptor that is not a socket's is put back.
// nonnull: the caller is told that a socket's file has its socket (__sock_alloc_file sets it
// before the file is installed), so that its test of the result for an error is not made again
// on that way; only the datagram calls' lookup in line is, where the out-of-line lookup's
// callers then took it out of line.
template <bool nonnull = false>
static __always_inline struct socket *sockfd_of(struct fd f, int *err, int *fput_needed)
{
	*err = -EBADF;
	if (f.file) {
		if (likely(f.file->f_op == &socket_file_ops)) {
			struct socket *sock = (struct socket *)f.file->private_data;

			if (nonnull && !sock)
				__builtin_unreachable();
			*fput_needed = f.flags;
			return sock;
		}
		*err = -ENOTSOCK;
		fdput(f);
	}
	return NULL;
}

// Inline, with the descriptor's lookup, in sendto and recvfrom, which look up their descriptor
// at every datagram, and in connect and accept, one each for every connection;
// sockfd_lookup_light is the call for the other socket calls, which the lookup in line would have
// grown past being in line in them.
static __always_inline struct socket *__sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
	return sockfd_of<true>(fdget_inline(fd), err, fput_needed);
}

struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
	return sockfd_of(fdget(fd), err, fput_needed);
}

// A socket closed with its file (file_close) goes with the file's inode right after, which
// nothing reaches but the file's own put: its sock was orphaned by the release, and the inode's
// destroy reads neither ops nor file. The stores that tell a later reader the socket is released
// are left out there.
template <bool file_close>
static __always_inline void __sock_release(struct socket *sock)
{
	if (sock->ops) {
		struct module *owner = sock->ops->owner;

		// The family's code stays loaded while its release runs.
		sock->ops->release(sock);
		if (!file_close)
			sock->ops = NULL;
		// The built-in families have no owner to count.
		if (owner)
			module_put(owner);
	}
	if (rcu_dereference_protected(sock->wq, 1)->fasync_list)
		pr_err("%s: fasync list not empty!\n", "sock_release");
	if (test_bit(SOCK_EXTERNALLY_ALLOCATED, &sock->flags)) {
		// Its owner keeps the object.
		if (file_close)
			sock->ops = NULL;
		return;
	}
	this_cpu_sub(sockets_in_use, 1);
	// The file being released is the socket's own (sock->file, cleared only here otherwise):
	// its dentry holds the inode.
	if (file_close)
		return;
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = NULL;
}

void sock_release(struct socket *sock)
{
	__sock_release<false>(sock);
}
EXPORT_SYMBOL(sock_release);

// ---- socket file operations ---------------------------------------------------------------------

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	int ret = sock->ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));

	BUG_ON(ret == -EIOCBQUEUED);
	return ret;
}
EXPORT_SYMBOL(sock_sendmsg);

int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	return sock->ops->recvmsg(sock, msg, size, flags);
}

// The datagram calls (sendto and recvfrom, send and recv among them) hand an IPv4 socket's
// message to its transport with the family's step inline: that step is a frame of its own on
// every datagram otherwise. So do read(2) and write(2) of a socket other than a short Unix
// stream, whose message is built out of line (sock_read_msg).
static __always_inline int sock_sendmsg_dgram(struct socket *sock, struct msghdr *msg)
{
	size_t size = iov_iter_count(&msg->msg_iter);
	int ret = likely(sock->ops->sendmsg == inet_sendmsg) ? __inet_sendmsg(sock, msg, size)
							     : sock->ops->sendmsg(sock, msg, size);

	BUG_ON(ret == -EIOCBQUEUED);
	return ret;
}

// udp_first: recv and recvfrom, the datagram reads, which ask for as many bytes as the cursor
// holds, look for a UDP socket's plain read first, which takes the transport's own entry for
// it, with fewer words to pass and none to hand back; read(2), mostly a stream's, does not.
template <bool udp_first = false>
static __always_inline int sock_recvmsg_dgram(struct socket *sock, struct msghdr *msg,
					      size_t size, int flags)
{
	if (likely(sock->ops->recvmsg == inet_recvmsg)) {
		if (udp_first && likely(sock->sk->sk_prot == &udp_prot &&
					!(flags & (MSG_PEEK | MSG_ERRQUEUE))))
			return udp_recvmsg_plain(sock->sk, msg, flags);
		return __inet_recvmsg(sock, msg, size, flags);
	}
	return sock->ops->recvmsg(sock, msg, size, flags);
}

int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	return sock_recvmsg_nosec(sock, msg, size, flags);
}
EXPORT_SYMBOL(sock_recvmsg);

static ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg;
	ssize_t res;

	if (iocb->ki_pos != 0)
		return -ESPIPE;
	if (!iov_iter_count(to))
		return 0;
	sock_msg_init(&msg, file, iocb);
	msg.msg_iter = *to;
	res = sock_recvmsg(sock, &msg, iov_iter_count(to), (int)msg.msg_flags);
	*to = msg.msg_iter;
	return res;
}

static ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg;
	ssize_t res;

	if (iocb->ki_pos != 0)
		return -ESPIPE;
	sock_msg_init(&msg, file, iocb);
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSG_EOR;
	msg.msg_iter = *from;
	res = sock_sendmsg(sock, &msg);
	*from = msg.msg_iter;
	return res;
}

// read(2) and write(2) of one buffer, the calls every request and reply of a socket program
// makes: the message's cursor is built over the buffer in place, without the I/O control block
// and the two copies of a caller's cursor that the vector path needs. Same checks, same results.
// The general message is built out of line, from the file alone: with it on the stack, or with
// more than the three arguments that pass in registers, the short Unix step below would pay for
// a frame, a stack guard and spills as well: every way out of it is a jump. What it leaves to a
// frame of its own takes the family's step inline (a long Unix stream read or write, and IPv4's
// as the datagram calls take it), so that the jump costs no read or write a frame more.
// The read's frame holds the message, its one segment and the family's address length: records
// the transport links, with no name or control buffer behind them, so it builds no stack guard.
// Neither builder is cloned, with what it reads of the file as arguments, four of them, one on
// the stack: the socket's read(2) and write(2) then jump to them without a frame of their own.
noinline __no_stack_protector __attribute__((noclone)) ssize_t
sock_read_msg(struct file *file, char __user *buf, size_t len)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct iovec iov = { .iov_base = buf, .iov_len = len };
	struct msghdr msg;

	sock_msg_init(&msg, file, NULL);
	iov_iter_init(&msg.msg_iter, READ, &iov, 1, len);
	return sock_recvmsg_dgram(sock, &msg, len, (int)msg.msg_flags);
}

// No stack guard: its address-taken locals are the message header and its one-entry vector,
// records that the send path reads and moves through, no buffer among them.
noinline __no_stack_protector __attribute__((noclone)) ssize_t
sock_write_msg(struct file *file, const char __user *buf, size_t len)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct iovec iov = { .iov_base = (void __user *)buf, .iov_len = len };
	struct msghdr msg;

	sock_msg_init(&msg, file, NULL);
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSG_EOR;
	iov_iter_init(&msg.msg_iter, WRITE, &iov, 1, len);
	return sock_sendmsg_dgram(sock, &msg);
}

static ssize_t sock_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	if (*ppos != 0)
		return -ESPIPE;
	return sock_read_buf(file, buf, len);
}

static ssize_t sock_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	if (*ppos != 0)
		return -ESPIPE;
	return sock_write_buf(file, buf, len);
}

// A socket's transfer at the file's own position: tested there, the same test as the plain
// operations make on the copy they are handed, and never moved (a socket has no position to
// move), so that there is nothing to copy back. read(2) and write(2) take the same steps in line,
// sending a position that is set the full way. Untraced, as the socket lock's entries are.
notrace ssize_t sock_read_plain(struct file *file, char __user *buf, size_t len)
{
	if (unlikely(sock_file_pos_set(file)))
		return -ESPIPE;
	return sock_read_buf(file, buf, len);
}

notrace ssize_t sock_write_plain(struct file *file, const char __user *buf, size_t len)
{
	if (unlikely(sock_file_pos_set(file)))
		return -ESPIPE;
	return sock_write_buf(file, buf, len);
}

static unsigned int sock_poll(struct file *file, poll_table *wait)
{
	struct socket *sock = (struct socket *)file->private_data;

	// No device here can busy-poll, so the busy-poll bit is never reported.
	return sock->ops->poll(file, sock, wait);
}

static int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)file->private_data;

	return sock->ops->mmap(file, sock, vma);
}

static int sock_close(struct inode *inode, struct file *)
{
	__sock_release<true>(SOCKET_I(inode));
	return 0;
}

static int sock_fasync(int fd, struct file *filp, int on)
{
	struct socket *sock = (struct socket *)filp->private_data;
	struct sock *sk = sock->sk;
	struct socket_wq *wq;

	if (sk == NULL)
		return -EINVAL;
	lock_sock(sk);
	wq = rcu_dereference_protected(sock->wq, sock_owned_by_user(sk));
	fasync_helper(fd, filp, on, &wq->fasync_list);
	if (!wq->fasync_list)
		sock_reset_flag(sk, SOCK_FASYNC);
	else
		sock_set_flag(sk, SOCK_FASYNC);
	release_sock(sk);
	return 0;
}

static ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size,
			     loff_t *, int more)
{
	struct socket *sock = (struct socket *)file->private_data;
	int flags = !(file->f_flags & O_NONBLOCK) ? 0 : MSG_DONTWAIT;

	flags |= more;
	return kernel_sendpage(sock, page, offset, size, flags);
}

static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe,
				size_t len, unsigned int flags)
{
	struct socket *sock = (struct socket *)file->private_data;

	if (unlikely(!sock->ops->splice_read))
		return -EINVAL;
	return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

int sock_wake_async(struct socket *sock, int how, int band)
{
	struct socket_wq *wq;

	if (!sock)
		return -1;
	rcu_read_lock();
	wq = rcu_dereference(sock->wq);
	if (!wq || !wq->fasync_list) {
		rcu_read_unlock();
		return -1;
	}
	switch (how) {
	case SOCK_WAKE_WAITD:
		if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags))
			break;
		goto call_kill;
	case SOCK_WAKE_SPACE:
		if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags))
			break;
		[[fallthrough]];
	case SOCK_WAKE_IO:
call_kill:
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->fasync_list, SIGURG, band);
	}
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(sock_wake_async);

const struct file_operations socket_file_ops = {
	.llseek = no_llseek,
	.read = sock_read,
	.write = sock_write,
	.read_iter = sock_read_iter,
	.write_iter = sock_write_iter,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.mmap = sock_mmap,
	.release = sock_close,
	.fasync = sock_fasync,
	.sendpage = sock_sendpage,
	.splice_write = generic_splice_sendpage,
	.splice_read = sock_splice_read,
};

// ---- families and creation ----------------------------------------------------------------------

// In line in socketcall's socket(2) too, where the frame of its own that makes the descriptor
// and the file makes the socket as well.
static __always_inline int __sock_create_body(struct net *net, int family, int type, int protocol,
					      struct socket **res, int kern)
{
	const struct net_proto_family *pf;
	struct socket *sock;
	int err;

	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;
	if (family == PF_INET && type == SOCK_PACKET) {
		static int warned;

		if (!warned) {
			warned = 1;
			pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		family = PF_PACKET;
	}

	sock = __sock_alloc();
	if (!sock) {
		if (net_ratelimit())
			pr_warn("socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (short)type;

	// A family already registered, nearly every one asked for, is read once, under the lock
	// that keeps it from going; one that is not is asked of the module loader first.
	rcu_read_lock();
	pf = rcu_dereference(net_families[family]);
	if (unlikely(!pf)) {
		rcu_read_unlock();
		request_module("net-pf-%d", family);
		rcu_read_lock();
		pf = rcu_dereference(net_families[family]);
	}
	err = -EAFNOSUPPORT;
	if (!pf)
		goto out_release;
	// Built-in families have no owner: the module counts are only taken for loaded ones.
	if (pf->owner && !try_module_get(pf->owner))
		goto out_release;
	rcu_read_unlock();

	err = pf->create(net, sock, protocol, kern);
	if (err < 0)
		goto out_module_put;
	if (sock->ops->owner && !try_module_get(sock->ops->owner))
		goto out_module_busy;
	if (pf->owner)
		module_put(pf->owner);
	*res = sock;
	return 0;

out_module_busy:
	err = -EAFNOSUPPORT;
out_module_put:
	sock->ops = NULL;
	module_put(pf->owner);
	sock_release(sock);
	return err;
out_release:
	rcu_read_unlock();
	sock_release(sock);
	return err;
}

int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res,
		  int kern)
{
	return __sock_create_body(net, family, type, protocol, res, kern);
}
EXPORT_SYMBOL(__sock_create);

int sock_create(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}
EXPORT_SYMBOL(sock_create);

int sock_create_kern(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(&init_net, family, type, protocol, res, 1);
}
EXPORT_SYMBOL(sock_create_kern);

int sock_create_lite(int, int type, int, struct socket **res)
{
	struct socket *sock = sock_alloc();

	*res = NULL;
	if (!sock)
		return -ENOMEM;
	sock->type = (short)type;
	*res = sock;
	return 0;
}
EXPORT_SYMBOL(sock_create_lite);

int sock_register(const struct net_proto_family *ops)
{
	int err;

	if (ops->family >= NPROTO) {
		pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	spin_lock(&net_family_lock);
	if (rcu_dereference_protected(net_families[ops->family],
				      lockdep_is_held(&net_family_lock)))
		err = -EEXIST;
	else {
		rcu_assign_pointer(net_families[ops->family], ops);
		err = 0;
	}
	spin_unlock(&net_family_lock);
	pr_info("NET: Registered protocol family %d\n", ops->family);
	return err;
}
EXPORT_SYMBOL(sock_register);

void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	spin_lock(&net_family_lock);
	RCU_INIT_POINTER(net_families[family], NULL);
	spin_unlock(&net_family_lock);
	// No creator may still be using the table.
	synchronize_rcu();
	pr_info("NET: Unregistered protocol family %d\n", family);
}
EXPORT_SYMBOL(sock_unregister);

// ---- addresses and message headers from user space ----------------------------------------------

// An IPv4 address, the one a datagram sender names at every call, is four words: loaded one by
// one under a single range check, at a fraction of a general copy's cost. Anything else takes
// the general copy. A fault leaves what was loaded so far in place, as that copy would.
static __always_inline int __move_addr_to_kernel(void __user *uaddr, int ulen,
						 struct sockaddr_storage *kaddr)
{
	if (ulen == 4 * sizeof(unsigned long)) {
		const unsigned long __user *src = (const unsigned long __user *)uaddr;
		unsigned long *dst = (unsigned long *)kaddr, v;

		if (!access_ok(VERIFY_READ, src, ulen))
			return -EFAULT;
		stac();
		user_string_load_word(v, &src[0], fault);
		dst[0] = v;
		user_string_load_word(v, &src[1], fault);
		dst[1] = v;
		user_string_load_word(v, &src[2], fault);
		dst[2] = v;
		user_string_load_word(v, &src[3], fault);
		dst[3] = v;
		clac();
		return audit_sockaddr(ulen, kaddr);
	}
	if (ulen < 0 || ulen > (int)sizeof(struct sockaddr_storage))
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, ulen))
		return -EFAULT;
	return audit_sockaddr(ulen, kaddr);
fault:
	clac();
	return -EFAULT;
}

int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr)
{
	return __move_addr_to_kernel(uaddr, ulen, kaddr);
}

static int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr,
			     int __user *ulen)
{
	int len;

	BUG_ON(klen > (int)sizeof(struct sockaddr_storage));
	if (get_user(len, ulen))
		return -EFAULT;
	if (len > klen)
		len = klen;
	if (len < 0)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, len))
		return -EFAULT;
	// The length before truncation tells the caller how much it missed.
	return put_user(klen, ulen);
}

static int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msghdr __user *umsg,
				 struct sockaddr __user **save_addr, struct iovec **iov,
				 struct iovec *fast_iov)
{
	struct sockaddr __user *uaddr;
	void __user *uname;
	void __user *uctl;
	struct iovec __user *uiov;
	size_t nr_segs;
	int err;

	if (!access_ok(VERIFY_READ, umsg, sizeof(*umsg)) || __get_user(uname, &umsg->msg_name) ||
	    __get_user(kmsg->msg_namelen, &umsg->msg_namelen) ||
	    __get_user(uiov, &umsg->msg_iov) || __get_user(nr_segs, &umsg->msg_iovlen) ||
	    __get_user(uctl, &umsg->msg_control) ||
	    __get_user(kmsg->msg_controllen, &umsg->msg_controllen) ||
	    __get_user(kmsg->msg_flags, &umsg->msg_flags))
		return -EFAULT;

	// On receive the control pointer stays a user address; on send the caller copies it in.
	kmsg->msg_control = (void __force *)uctl;
	uaddr = (struct sockaddr __user *)uname;
	if (!uaddr)
		kmsg->msg_namelen = 0;
	if (kmsg->msg_namelen < 0)
		return -EINVAL;
	if (kmsg->msg_namelen > (int)sizeof(struct sockaddr_storage))
		kmsg->msg_namelen = sizeof(struct sockaddr_storage);

	if (save_addr)
		*save_addr = uaddr;
	if (uaddr && kmsg->msg_namelen) {
		if (!save_addr) {
			err = move_addr_to_kernel(uaddr, kmsg->msg_namelen,
						  (struct sockaddr_storage *)kmsg->msg_name);
			if (err < 0)
				return err;
		}
	} else {
		kmsg->msg_name = NULL;
		kmsg->msg_namelen = 0;
	}
	if (nr_segs > UIO_MAXIOV)
		return -EMSGSIZE;
	kmsg->msg_iocb = NULL;
	*iov = fast_iov;
	return (int)import_iovec(save_addr ? READ : WRITE, uiov, (unsigned int)nr_segs, UIO_FASTIOV,
				 iov, &kmsg->msg_iter);
}

// ---- system calls -------------------------------------------------------------------------------

#define SOCK_TYPE_FLAGS (SOCK_CLOEXEC | SOCK_NONBLOCK)

// The body of socket(2), with the socket's creation in line (own) where sock_create is called.
template <bool own = false>
static __always_inline long socket_create_fd(int family, int type, int protocol)
{
	struct socket *sock;
	int retval, flags;

	flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~SOCK_TYPE_FLAGS)
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	if (own)
		retval = __sock_create_body(current->nsproxy->net_ns, family, type, protocol, &sock,
					    0);
	else
		retval = sock_create(family, type, protocol, &sock);
	if (retval < 0)
		return retval;
	flags &= O_CLOEXEC | O_NONBLOCK;
	retval = __sock_map_fd(sock, flags);
	if (retval < 0)
		sock_release(sock);
	return retval;
}

// socketcall's socket(2), which every socket of the C library's is made through: the socket,
// its descriptor and its file in one frame of their own, where the creation was a call of its
// own too; the multiplexer's registers for the datagram calls stay as they were. Like
// sock_alloc_file's, the frame holds the path, handed on by address and read only, and no
// buffer: it builds no stack guard.
static noinline __no_stack_protector long socket_create_fd_own(int family, int type, int protocol)
{
	return socket_create_fd<true>(family, type, protocol);
}

SYSCALL_DEFINE3(socket, int, family, int, type, int, protocol)
{
	return socket_create_fd(family, type, protocol);
}

SYSCALL_DEFINE4(socketpair, int, family, int, type, int, protocol, int __user *, usockvec)
{
	struct socket *sock1, *sock2;
	int fd1, fd2, err;
	struct file *newfile1, *newfile2;
	int flags;

	flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~SOCK_TYPE_FLAGS)
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	if (SOCK_NONBLOCK != O_NONBLOCK && (flags & SOCK_NONBLOCK))
		flags = (flags & ~SOCK_NONBLOCK) | O_NONBLOCK;

	err = sock_create(family, type, protocol, &sock1);
	if (err < 0)
		goto out;
	err = sock_create(family, type, protocol, &sock2);
	if (err < 0)
		goto out_release_1;
	err = sock1->ops->socketpair(sock1, sock2);
	if (err < 0)
		goto out_release_both;

	fd1 = get_unused_fd_flags(flags);
	if (unlikely(fd1 < 0)) {
		err = fd1;
		goto out_release_both;
	}
	fd2 = get_unused_fd_flags(flags);
	if (unlikely(fd2 < 0)) {
		err = fd2;
		goto out_put_unused_1;
	}
	newfile1 = sock_alloc_file(sock1, flags, NULL);
	if (IS_ERR(newfile1)) {
		err = (int)PTR_ERR(newfile1);
		goto out_put_unused_both;
	}
	newfile2 = sock_alloc_file(sock2, flags, NULL);
	if (IS_ERR(newfile2)) {
		err = (int)PTR_ERR(newfile2);
		goto out_fput_1;
	}
	audit_fd_pair(fd1, fd2);
	err = put_user(fd1, &usockvec[0]);
	if (err)
		goto out_fput_both;
	err = put_user(fd2, &usockvec[1]);
	if (err)
		goto out_fput_both;
	fd_install(fd1, newfile1);
	fd_install(fd2, newfile2);
	return 0;

out_fput_both:
	// The files' final put releases the sockets.
	fput(newfile2);
	fput(newfile1);
	put_unused_fd(fd2);
	put_unused_fd(fd1);
	goto out;
out_fput_1:
	fput(newfile1);
	put_unused_fd(fd2);
	put_unused_fd(fd1);
	sock_release(sock2);
	goto out;
out_put_unused_both:
	put_unused_fd(fd2);
out_put_unused_1:
	put_unused_fd(fd1);
out_release_both:
	sock_release(sock2);
out_release_1:
	sock_release(sock1);
out:
	return err;
}

SYSCALL_DEFINE3(bind, int, fd, struct sockaddr __user *, umyaddr, int, addrlen)
{
	struct socket *sock;
	struct sockaddr_storage address;
	int err, fput_needed;

	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (sock) {
		err = move_addr_to_kernel(umyaddr, addrlen, &address);
		if (err >= 0)
			err = sock->ops->bind(sock, (struct sockaddr *)&address, addrlen);
		fput_light(sock->file, fput_needed);
	}
	return err;
}

SYSCALL_DEFINE2(listen, int, fd, int, backlog)
{
	struct socket *sock;
	int err, fput_needed;
	int somaxconn;

	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (sock) {
		somaxconn = sock->sk ? sock_net(sock->sk)->core.sysctl_somaxconn : SOMAXCONN;
		// Compared unsigned: a negative backlog also becomes somaxconn.
		if ((unsigned int)backlog > (unsigned int)somaxconn)
			backlog = somaxconn;
		err = sock->ops->listen(sock, backlog);
		fput_light(sock->file, fput_needed);
	}
	return err;
}

// The peer's address of an accepted socket, for an accept that asks for it. The buffer is this
// frame's, and so is its stack guard: an accept that asks for no address, as most do, builds
// neither.
static noinline int accept_peer_to_user(struct socket *newsock,
					struct sockaddr __user *upeer_sockaddr,
					int __user *upeer_addrlen)
{
	struct sockaddr_storage address;
	int len;

	if (newsock->ops->getname(newsock, (struct sockaddr *)&address, &len, 2) < 0)
		return -ECONNABORTED;
	return move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
}

// Like socket(2)'s, the frame holds the file's path, handed on by address and read only, and
// no buffer: it builds no stack guard.
static inline long __do_sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr,
				    int __user *upeer_addrlen, int flags) __no_stack_protector;

SYSCALL_DEFINE4(accept4, int, fd, struct sockaddr __user *, upeer_sockaddr,
		int __user *, upeer_addrlen, int, flags)
{
	struct socket *sock, *newsock;
	struct file *newfile;
	int err, newfd, fput_needed;

	if (flags & ~SOCK_TYPE_FLAGS)
		return -EINVAL;
	sock = __sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		goto out;

	err = -ENFILE;
	newsock = __sock_alloc();
	if (!newsock)
		goto out_put;
	newsock->type = sock->type;
	newsock->ops = sock->ops;
	// The family's code must stay while the new socket uses its table.
	if (newsock->ops->owner)
		__module_get(newsock->ops->owner);

	newfd = get_unused_fd_flags_inline(flags);
	if (unlikely(newfd < 0)) {
		err = newfd;
		sock_release(newsock);
		goto out_put;
	}
	newfile = sock_alloc_file_for(newsock, flags, sock->sk ? sock->sk->sk_prot_creator : NULL);
	if (IS_ERR(newfile)) {
		err = (int)PTR_ERR(newfile);
		put_unused_fd(newfd);
		sock_release(newsock);
		goto out_put;
	}

	err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags);
	if (err < 0)
		goto out_fd;

	if (upeer_sockaddr) {
		err = accept_peer_to_user(newsock, upeer_sockaddr, upeer_addrlen);
		if (err < 0)
			goto out_fd;
	}
	fd_install_inline(newfd, newfile);
	err = newfd;
out_put:
	fput_light(sock->file, fput_needed);
out:
	return err;
out_fd:
	fput(newfile);
	put_unused_fd(newfd);
	goto out_put;
}

SYSCALL_DEFINE3(accept, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *,
		upeer_addrlen)
{
	return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

// In line in socketcall too, with the address's copy: every connection's connect.
static __always_inline long sock_connect_fd(int fd, struct sockaddr __user *uservaddr,
					    int addrlen)
{
	struct socket *sock;
	struct sockaddr_storage address;
	int err, fput_needed;

	sock = __sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		goto out;
	err = __move_addr_to_kernel(uservaddr, addrlen, &address);
	if (err < 0)
		goto out_put;
	err = sock->ops->connect(sock, (struct sockaddr *)&address, addrlen,
				 (int)sock->file->f_flags);
out_put:
	fput_light(sock->file, fput_needed);
out:
	return err;
}

SYSCALL_DEFINE3(connect, int, fd, struct sockaddr __user *, uservaddr, int, addrlen)
{
	return sock_connect_fd(fd, uservaddr, addrlen);
}

static int do_getname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len,
		      int peer)
{
	struct socket *sock;
	struct sockaddr_storage address;
	int len, err, fput_needed;

	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		goto out;
	err = sock->ops->getname(sock, (struct sockaddr *)&address, &len, peer);
	if (err)
		goto out_put;
	err = move_addr_to_user(&address, len, usockaddr, usockaddr_len);
out_put:
	fput_light(sock->file, fput_needed);
out:
	return err;
}

SYSCALL_DEFINE3(getsockname, int, fd, struct sockaddr __user *, usockaddr, int __user *,
		usockaddr_len)
{
	return do_getname(fd, usockaddr, usockaddr_len, 0);
}

SYSCALL_DEFINE3(getpeername, int, fd, struct sockaddr __user *, usockaddr, int __user *,
		usockaddr_len)
{
	return do_getname(fd, usockaddr, usockaddr_len, 1);
}

// The bodies of sendto and recvfrom (send and recv among them), inline in their system calls and
// in the multiplexed entry, through which every datagram of a program that uses it passes.
// A user buffer sent on an IPv4 UDP socket that has its port goes to the transport as these
// words, where the message and its cursor were built for it to read back: the family's step
// would bind no port, and the transport's send is udp_sendmsg's. An address too short for
// IPv4's goes the message's way, to the transport's refusal. The buffer's range is checked here
// as the cursor's import checks it, before the descriptor; the message is built for the others.
static __always_inline long sock_sendto(int fd, void __user *buff, size_t len, unsigned int flags,
					struct sockaddr __user *addr, int addr_len,
					unsigned long limit = user_addr_max())
{
	struct socket *sock;
	struct sockaddr_storage address;
	int err;
	struct msghdr msg;
	struct iovec iov;
	int fput_needed;

	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!__range_ok((unsigned long)buff, len, limit)))
		return -EFAULT;
	sock = __sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		goto out;

	if (addr) {
		err = __move_addr_to_kernel(addr, addr_len, &address);
		if (err < 0)
			goto out_put;
	}
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	if (likely(limit != KERNEL_DS.seg && sock->ops->sendmsg == inet_sendmsg &&
		   sock->sk->sk_prot == &udp_prot && inet_sk(sock->sk)->inet_num &&
		   (!addr || addr_len >= (int)sizeof(struct sockaddr_in)))) {
		err = udp_sendto_plain(sock->sk, buff, len, flags,
				       addr ? (const struct sockaddr_in *)&address : NULL);
		goto out_put;
	}
	iov.iov_base = buff;
	iov.iov_len = len;
	__iov_iter_init(&msg.msg_iter, WRITE, &iov, 1, len, limit);
	msg.msg_name = NULL;
	msg.msg_control = NULL;
	msg.msg_controllen = 0;
	msg.msg_namelen = 0;
	msg.msg_iocb = NULL;
	if (addr) {
		msg.msg_name = (struct sockaddr *)&address;
		msg.msg_namelen = addr_len;
	}
	msg.msg_flags = flags;
	err = sock_sendmsg_dgram(sock, &msg);
out_put:
	fput_light(sock->file, fput_needed);
out:
	return err;
}

SYSCALL_DEFINE6(sendto, int, fd, void __user *, buff, size_t, len, unsigned int, flags,
		struct sockaddr __user *, addr, int, addr_len)
{
	return sock_sendto(fd, buff, len, flags, addr, addr_len);
}

SYSCALL_DEFINE4(send, int, fd, void __user *, buff, size_t, len, unsigned int, flags)
{
	return sock_sendto(fd, buff, len, flags, NULL, 0);
}

static __always_inline long sock_recvfrom(int fd, void __user *ubuf, size_t size,
					  unsigned int flags, struct sockaddr __user *addr,
					  int __user *addr_len, unsigned long limit = user_addr_max())
{
	struct socket *sock;
	struct iovec iov;
	struct msghdr msg;
	struct sockaddr_storage address;
	int err, err2;
	int fput_needed;

	err = __import_single_range(READ, ubuf, size, &iov, &msg.msg_iter, limit);
	if (unlikely(err))
		return err;
	sock = __sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		goto out;

	msg.msg_control = NULL;
	msg.msg_controllen = 0;
	// Only a caller that asked for the address gets a buffer the family fills.
	msg.msg_name = addr ? (struct sockaddr *)&address : NULL;
	msg.msg_namelen = 0;
	msg.msg_iocb = NULL;
	msg.msg_flags = 0;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg_dgram<true>(sock, &msg, iov_iter_count(&msg.msg_iter), (int)flags);
	if (err >= 0 && addr != NULL) {
		err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
		if (err2 < 0)
			err = err2;
	}
	fput_light(sock->file, fput_needed);
out:
	return err;
}

SYSCALL_DEFINE6(recvfrom, int, fd, void __user *, ubuf, size_t, size, unsigned int, flags,
		struct sockaddr __user *, addr, int __user *, addr_len)
{
	return sock_recvfrom(fd, ubuf, size, flags, addr, addr_len);
}

SYSCALL_DEFINE4(recv, int, fd, void __user *, ubuf, size_t, size, unsigned int, flags)
{
	return sock_recvfrom(fd, ubuf, size, flags, NULL, NULL);
}

SYSCALL_DEFINE5(setsockopt, int, fd, int, level, int, optname, char __user *, optval, int,
		optlen)
{
	int err, fput_needed;
	struct socket *sock;

	if (optlen < 0)
		return -EINVAL;
	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (sock != NULL) {
		if (level == SOL_SOCKET)
			err = sock_setsockopt(sock, level, optname, optval, (unsigned int)optlen);
		else
			err = sock->ops->setsockopt(sock, level, optname, optval,
						    (unsigned int)optlen);
		fput_light(sock->file, fput_needed);
	}
	return err;
}

SYSCALL_DEFINE5(getsockopt, int, fd, int, level, int, optname, char __user *, optval,
		int __user *, optlen)
{
	int err, fput_needed;
	struct socket *sock;

	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (sock != NULL) {
		if (level == SOL_SOCKET)
			err = sock_getsockopt(sock, level, optname, optval, optlen);
		else
			err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
		fput_light(sock->file, fput_needed);
	}
	return err;
}

SYSCALL_DEFINE2(shutdown, int, fd, int, how)
{
	int err, fput_needed;
	struct socket *sock;

	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (sock != NULL) {
		err = sock->ops->shutdown(sock, how);
		fput_light(sock->file, fput_needed);
	}
	return err;
}

int ___sys_sendmsg(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys,
		   unsigned int flags, struct used_address *used_address)
{
	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = NULL;
	unsigned char ctl[sizeof(struct cmsghdr) + 20] __aligned(sizeof(long));
	unsigned char *ctl_buf = ctl;
	size_t ctl_len;
	int err;

	msg_sys->msg_name = &address;
	err = copy_msghdr_from_user(msg_sys, msg, NULL, &iov, iovstack);
	if (err < 0)
		goto out;

	err = -ENOBUFS;
	if (msg_sys->msg_controllen > INT_MAX)
		goto out_freeiov;
	ctl_len = msg_sys->msg_controllen;
	if (ctl_len) {
		if (ctl_len > sizeof(ctl)) {
			ctl_buf = (unsigned char *)sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL);
			if (ctl_buf == NULL)
				goto out_freeiov;
		}
		err = -EFAULT;
		if (copy_from_user(ctl_buf, (void __user *)msg_sys->msg_control, ctl_len))
			goto out_freectl;
		msg_sys->msg_control = ctl_buf;
	}
	msg_sys->msg_flags = flags;
	if (sock->file->f_flags & O_NONBLOCK)
		msg_sys->msg_flags |= MSG_DONTWAIT;

	// A batch that sends to one address again and again is checked only once.
	if (used_address && msg_sys->msg_name &&
	    used_address->name_len == (unsigned int)msg_sys->msg_namelen &&
	    !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
		err = sock->ops->sendmsg(sock, msg_sys, iov_iter_count(&msg_sys->msg_iter));
		goto out_freectl;
	}
	err = sock_sendmsg(sock, msg_sys);
	if (used_address && err >= 0) {
		used_address->name_len = (unsigned int)msg_sys->msg_namelen;
		if (msg_sys->msg_name)
			memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
	}
out_freectl:
	if (ctl_buf != ctl)
		sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
out_freeiov:
	kfree(iov);
out:
	return err;
}

long __sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags)
{
	int fput_needed, err;
	struct msghdr msg_sys;
	struct socket *sock;

	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		goto out;
	err = ___sys_sendmsg(sock, msg, &msg_sys, flags, NULL);
	fput_light(sock->file, fput_needed);
out:
	return err;
}

SYSCALL_DEFINE3(sendmsg, int, fd, struct user_msghdr __user *, msg, unsigned int, flags)
{
	return __sys_sendmsg(fd, msg, flags);
}

int ___sys_recvmsg(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys,
		   unsigned int flags, int nosec)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = NULL;
	unsigned long cmsg_ptr;
	int len;
	ssize_t err;
	struct sockaddr_storage addr;
	struct sockaddr __user *uaddr;
	int __user *uaddr_len = &msg->msg_namelen;

	msg_sys->msg_name = &addr;
	err = copy_msghdr_from_user(msg_sys, msg, &uaddr, &iov, iovstack);
	if (err < 0)
		goto out;

	cmsg_ptr = (unsigned long)msg_sys->msg_control;
	msg_sys->msg_flags = flags & MSG_CMSG_CLOEXEC;
	// The family fills in the name length only when it has a name.
	msg_sys->msg_namelen = 0;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = (nosec ? sock_recvmsg_nosec : sock_recvmsg)(
		sock, msg_sys, iov_iter_count(&msg_sys->msg_iter), (int)flags);
	if (err < 0)
		goto out_freeiov;
	len = (int)err;

	if (uaddr != NULL) {
		err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, uaddr_len);
		if (err < 0)
			goto out_freeiov;
	}
	err = put_user((int)(msg_sys->msg_flags & ~MSG_CMSG_COMPAT), &msg->msg_flags);
	if (err)
		goto out_freeiov;
	err = put_user((size_t)((unsigned long)msg_sys->msg_control - cmsg_ptr),
			 &msg->msg_controllen);
	if (err)
		goto out_freeiov;
	err = len;
out_freeiov:
	kfree(iov);
out:
	return (int)err;
}

long __sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags)
{
	int fput_needed, err;
	struct msghdr msg_sys;
	struct socket *sock;

	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		goto out;
	err = ___sys_recvmsg(sock, msg, &msg_sys, flags, 0);
	fput_light(sock->file, fput_needed);
out:
	return err;
}

SYSCALL_DEFINE3(recvmsg, int, fd, struct user_msghdr __user *, msg, unsigned int, flags)
{
	return __sys_recvmsg(fd, msg, flags);
}

// Argument bytes of each multiplexed call.
#define AL(x) ((x) * sizeof(unsigned long))
static constexpr unsigned char nargs[21] = {
	AL(0), AL(3), AL(3), AL(3), AL(2), AL(3), AL(3), AL(3), AL(4), AL(4), AL(4),
	AL(6), AL(6), AL(2), AL(5), AL(5), AL(3), AL(3), AL(4), AL(5), AL(4),
};
#undef AL

// No call takes more words than the entry's block holds: checked here once rather than at
// every call.
static constexpr bool nargs_fit(unsigned int words)
{
	for (unsigned char len : nargs)
		if (len > words * sizeof(unsigned long) || len % sizeof(unsigned long))
			return false;
	return true;
}
static_assert(nargs_fit(6));

enum {
	SYS_SOCKET = 1,
	SYS_BIND = 2,
	SYS_CONNECT = 3,
	SYS_LISTEN = 4,
	SYS_ACCEPT = 5,
	SYS_GETSOCKNAME = 6,
	SYS_GETPEERNAME = 7,
	SYS_SOCKETPAIR = 8,
	SYS_SEND = 9,
	SYS_RECV = 10,
	SYS_SENDTO = 11,
	SYS_RECVFROM = 12,
	SYS_SHUTDOWN = 13,
	SYS_SETSOCKOPT = 14,
	SYS_GETSOCKOPT = 15,
	SYS_SENDMSG = 16,
	SYS_RECVMSG = 17,
	SYS_ACCEPT4 = 18,
	SYS_RECVMMSG = 19,
	SYS_SENDMMSG = 20,
};

// The call's few argument words, loaded one by one under a single range check: every socket
// call of the multiplexed entry pays this, and a general copy costs about twice as much. A fault
// leaves through the exception table, so that a word costs its load and its store and no error
// test. Each call fetches its own fixed count, which spares a branch on the count.
template <unsigned int words>
static __always_inline int socketcall_args(unsigned long *a, const unsigned long __user *args)
{
	unsigned long v;

	static_assert(words >= 1 && words <= 6);
	if (!access_ok(VERIFY_READ, args, words * sizeof(*a)))
		return -EFAULT;
	stac();
	// Unrolled: each word is one load from a fixed offset.
#pragma GCC unroll 6
	for (unsigned int i = 0; i < words; i++) {
		user_string_load_word(v, &args[i], fault);
		a[i] = v;
	}
	clac();
	return 0;
fault:
	clac();
	return -EFAULT;
}

// The words of call `nr`, shown to the audit once fetched.
template <int nr>
static __always_inline int socketcall_fetch(unsigned long *a, const unsigned long __user *args)
{
	constexpr unsigned int words = nargs[nr] / sizeof(unsigned long);

	if (socketcall_args<words>(a, args))
		return -EFAULT;
	return audit_socketcall((int)words, a);
}

// The datagram calls' words, and those of socket, connect and the accepts that every connection
// makes, are kept in registers: handed to the audit by address, they would have to live in
// memory at every call, which then loaded each of them back from there. So each is loaded into
// a fixed element (a loop, even unrolled, indexes the array while its place is decided) and the
// audit gets them by value. Only these eight calls take this form: written out for every call,
// the loads made the entry too large in the compiler's count to keep the other calls' bodies in
// line.
struct socketcall_words {
	unsigned long w[6];
};

static noinline int socketcall_audit(int words, struct socketcall_words a)
{
	return audit_socketcall(words, a.w);
}

template <int nr>
static __always_inline int socketcall_fetch_dgram(unsigned long *a,
						  const unsigned long __user *args,
						  unsigned long limit)
{
	constexpr unsigned int words = nargs[nr] / sizeof(unsigned long);
	unsigned long v;

	static_assert(words == 3 || words == 4 || words == 6);
	if (!__range_ok((unsigned long)args, words * sizeof(*a), limit))
		return -EFAULT;
	stac();
	user_string_load_word(v, &args[0], fault);
	a[0] = v;
	user_string_load_word(v, &args[1], fault);
	a[1] = v;
	user_string_load_word(v, &args[2], fault);
	a[2] = v;
	if constexpr (words >= 4) {
		user_string_load_word(v, &args[3], fault);
		a[3] = v;
	}
	if constexpr (words == 6) {
		user_string_load_word(v, &args[4], fault);
		a[4] = v;
		user_string_load_word(v, &args[5], fault);
		a[5] = v;
	}
	clac();
	if (unlikely(current->audit_context)) {
		struct socketcall_words copy = { {
			a[0],
			a[1],
			a[2],
			words >= 4 ? a[3] : 0,
			words == 6 ? a[4] : 0,
			words == 6 ? a[5] : 0,
		} };

		return socketcall_audit((int)words, copy);
	}
	return 0;
fault:
	clac();
	return -EFAULT;
}

// The multiplexer's body is inline in its system call: the wrapper's call into it would add a
// frame to every socket call that comes this way.
static __always_inline long __do_sys_socketcall(int call, unsigned long __user *args);

SYSCALL_DEFINE2(socketcall, int, call, unsigned long __user *, args)
{
	unsigned long a[6];
	int err;

	static_assert(sizeof(a) == 6 * sizeof(a[0]));
	// The calls of this file are made through their bodies (__do_sys_*): the entry points
	// keep their arguments in memory for the caller's stack slots, which in line here were
	// stores of the fetched words that nothing read. Calls outside 1..20 fall to the default:
	// the switch's own range check is the only one.
	switch (call) {
	case SYS_SOCKET: {
		unsigned long w[6], limit = user_addr_max();

		err = socketcall_fetch_dgram<SYS_SOCKET>(w, args, limit);
		if (err)
			return err;
		err = (int)socket_create_fd_own((int)w[0], (int)w[1], (int)w[2]);
		break;
	}
	case SYS_BIND:
		err = socketcall_fetch<SYS_BIND>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_bind((int)a[0], (struct sockaddr __user *)a[1], (int)a[2]);
		break;
	case SYS_CONNECT: {
		unsigned long w[6], limit = user_addr_max();

		err = socketcall_fetch_dgram<SYS_CONNECT>(w, args, limit);
		if (err)
			return err;
		err = (int)sock_connect_fd((int)w[0], (struct sockaddr __user *)w[1], (int)w[2]);
		break;
	}
	case SYS_LISTEN:
		err = socketcall_fetch<SYS_LISTEN>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_listen((int)a[0], (int)a[1]);
		break;
	case SYS_ACCEPT: {
		unsigned long w[6], limit = user_addr_max();

		err = socketcall_fetch_dgram<SYS_ACCEPT>(w, args, limit);
		if (err)
			return err;
		err = (int)__do_sys_accept4((int)w[0], (struct sockaddr __user *)w[1], (int __user *)w[2],
				       0);
		break;
	}
	case SYS_GETSOCKNAME:
		err = socketcall_fetch<SYS_GETSOCKNAME>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_getsockname((int)a[0], (struct sockaddr __user *)a[1],
					   (int __user *)a[2]);
		break;
	case SYS_GETPEERNAME:
		err = socketcall_fetch<SYS_GETPEERNAME>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_getpeername((int)a[0], (struct sockaddr __user *)a[1],
					   (int __user *)a[2]);
		break;
	case SYS_SOCKETPAIR:
		err = socketcall_fetch<SYS_SOCKETPAIR>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_socketpair((int)a[0], (int)a[1], (int)a[2], (int __user *)a[3]);
		break;
	case SYS_SEND: {
		unsigned long w[6], limit = user_addr_max();

		err = socketcall_fetch_dgram<SYS_SEND>(w, args, limit);
		if (err)
			return err;
		err = (int)sock_sendto((int)w[0], (void __user *)w[1], w[2], (unsigned int)w[3], NULL,
				       0, limit);
		break;
	}
	case SYS_SENDTO: {
		unsigned long w[6], limit = user_addr_max();

		err = socketcall_fetch_dgram<SYS_SENDTO>(w, args, limit);
		if (err)
			return err;
		err = (int)sock_sendto((int)w[0], (void __user *)w[1], w[2], (unsigned int)w[3],
				       (struct sockaddr __user *)w[4], (int)w[5], limit);
		break;
	}
	case SYS_RECV: {
		unsigned long w[6], limit = user_addr_max();

		err = socketcall_fetch_dgram<SYS_RECV>(w, args, limit);
		if (err)
			return err;
		err = (int)sock_recvfrom((int)w[0], (void __user *)w[1], w[2], (unsigned int)w[3],
					 NULL, NULL, limit);
		break;
	}
	case SYS_RECVFROM: {
		unsigned long w[6], limit = user_addr_max();

		err = socketcall_fetch_dgram<SYS_RECVFROM>(w, args, limit);
		if (err)
			return err;
		err = (int)sock_recvfrom((int)w[0], (void __user *)w[1], w[2], (unsigned int)w[3],
					 (struct sockaddr __user *)w[4], (int __user *)w[5],
					 limit);
		break;
	}
	case SYS_SHUTDOWN:
		err = socketcall_fetch<SYS_SHUTDOWN>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_shutdown((int)a[0], (int)a[1]);
		break;
	case SYS_SETSOCKOPT:
		err = socketcall_fetch<SYS_SETSOCKOPT>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_setsockopt((int)a[0], (int)a[1], (int)a[2], (char __user *)a[3],
					  (int)a[4]);
		break;
	case SYS_GETSOCKOPT:
		err = socketcall_fetch<SYS_GETSOCKOPT>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_getsockopt((int)a[0], (int)a[1], (int)a[2], (char __user *)a[3],
					  (int __user *)a[4]);
		break;
	case SYS_SENDMSG:
		err = socketcall_fetch<SYS_SENDMSG>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_sendmsg((int)a[0], (struct user_msghdr __user *)a[1],
				       (unsigned int)a[2]);
		break;
	case SYS_SENDMMSG:
		err = socketcall_fetch<SYS_SENDMMSG>(a, args);
		if (err)
			return err;
		err = (int)sys_sendmmsg((int)a[0], (struct mmsghdr __user *)a[1], (unsigned int)a[2],
					(unsigned int)a[3]);
		break;
	case SYS_RECVMSG:
		err = socketcall_fetch<SYS_RECVMSG>(a, args);
		if (err)
			return err;
		err = (int)__do_sys_recvmsg((int)a[0], (struct user_msghdr __user *)a[1],
				       (unsigned int)a[2]);
		break;
	case SYS_RECVMMSG:
		err = socketcall_fetch<SYS_RECVMMSG>(a, args);
		if (err)
			return err;
		err = (int)sys_recvmmsg((int)a[0], (struct mmsghdr __user *)a[1], (unsigned int)a[2],
					(unsigned int)a[3], (struct timespec __user *)a[4]);
		break;
	case SYS_ACCEPT4: {
		unsigned long w[6], limit = user_addr_max();

		err = socketcall_fetch_dgram<SYS_ACCEPT4>(w, args, limit);
		if (err)
			return err;
		err = (int)__do_sys_accept4((int)w[0], (struct sockaddr __user *)w[1], (int __user *)w[2],
				       (int)w[3]);
		break;
	}
	default:
		return -EINVAL;
	}
	return err;
}

// ---- start-up -----------------------------------------------------------------------------------

static int __init sock_init(void)
{
	int err;

	skb_init();
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					      init_once);
	err = register_filesystem(&sock_fs_type);
	if (err)
		goto out;
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt)) {
		err = (int)PTR_ERR(sock_mnt);
		goto out_mount;
	}
	ptp_classifier_init();
out:
	return err;
out_mount:
	unregister_filesystem(&sock_fs_type);
	goto out;
}
core_initcall(sock_init);
