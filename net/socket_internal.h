// What the parts of the socket layer (socket.cc, socket_fs.cc, socket_ioctl.cc) share. Private
// to net/.
#ifndef NET_SOCKET_INTERNAL_H
#define NET_SOCKET_INTERNAL_H

#include <norvo/net.h>
#include <norvo/fs.h>

// A socket and its inode, one slab object.
struct socket_alloc {
	struct socket socket;
	struct inode vfs_inode;
};

extern "C" {

extern struct kmem_cache *sock_inode_cachep;
extern struct file_system_type sock_fs_type;
extern const struct inode_operations sockfs_inode_ops;

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

} // extern "C"

#endif
