// What the parts of the socket layer (socket.cc, socket_fs.cc, socket_ioctl.cc, socket_mmsg.cc)
// share. Private to net/.
#ifndef NET_SOCKET_INTERNAL_H
#define NET_SOCKET_INTERNAL_H

#include <norvo/net.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/socket.h>
#include <norvo/slab.h>
#include <norvo/wait.h>
#include <norvo/rcupdate.h>

// A socket, its inode and its wait structure, one slab object: with more than one CPU the object
// outlives the inode by a grace period, for the wake-ups that still hold the wait structure.
struct socket_alloc {
	struct socket socket;
	struct inode vfs_inode;
	struct socket_wq wq;
};

extern "C" {

extern struct kmem_cache *sock_inode_cachep;
extern struct file_system_type sock_fs_type;
extern const struct inode_operations sockfs_inode_ops;

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

} // extern "C"

// A socket's slab object with the socket's own fields set: the wait structure it shares with
// the inode, and a socket in no state, of no family. The inode is the VFS's to set up. The
// cache's constructor linked the socket to its wait structure and emptied the queue, which stay
// so (init_once); the queue's lock is set up again.
static __always_inline struct socket_alloc *sock_alloc_object(void)
{
	struct socket_alloc *ei = (struct socket_alloc *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);

	if (!ei)
		return NULL;
	spin_lock_init(&ei->wq.wait.lock);
	ei->wq.fasync_list = NULL;
	ei->socket.state = SS_UNCONNECTED;
	ei->socket.flags = 0;
	ei->socket.ops = NULL;
	ei->socket.sk = NULL;
	ei->socket.file = NULL;
	return ei;
}

static inline void fput_light(struct file *file, int fput_needed)
{
	if (fput_needed)
		fput(file);
}

// The address of a batch's previous message, so that a batch to one peer checks it once.
struct used_address {
	struct sockaddr_storage name;
	unsigned int name_len;
};

extern "C" {

// A socket call's descriptor without a file reference when the table is not shared (the fd's
// own flags say whether the put is needed).
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed);
int ___sys_sendmsg(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys,
		   unsigned int flags, struct used_address *used_address);
int ___sys_recvmsg(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys,
		   unsigned int flags, int nosec);

} // extern "C"

// The header of a message from read(2), write(2) and the vector calls: no address, no control
// data, the file's blocking mode. Its fields one by one: the cursor is the caller's to set, and
// clearing the whole header first costs more than the stores.
static __always_inline void sock_msg_init(struct msghdr *msg, const struct file *file,
					  struct kiocb *iocb)
{
	msg->msg_name = NULL;
	msg->msg_namelen = 0;
	msg->msg_control = NULL;
	msg->msg_controllen = 0;
	msg->msg_flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	msg->msg_iocb = iocb;
}

#endif
