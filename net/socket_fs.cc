// The socket file system: the pseudo superblock every socket's inode lives on (a socket and its
// inode share one slab object from sock_inode_cachep), the names sockets show in /proc, and the
// protocol-name attribute.
#include <norvo/net.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/cpumask.h>
#include <norvo/rcupdate.h>
#include "socket_internal.h"

#define SOCKFS_MAGIC 0x534F434B

// For a new inode of the socket file system made through the VFS; sock_alloc makes the object
// itself, without this call.
static struct inode *sock_alloc_inode(struct super_block *)
{
	struct socket_alloc *ei = sock_alloc_object();

	return ei ? &ei->vfs_inode : NULL;
}

static void sock_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(sock_inode_cachep, container_of(head, struct socket_alloc, wq.rcu));
}

// Wake-ups from softirq reach the wait structure through sk_wq under RCU, so it must outlive a
// reader that loaded the pointer before the socket was orphaned: the object it lies in goes a
// grace period later. An inode is destroyed only where its caller may sleep, hence outside
// every reader of this CPU (readers neither sleep nor are preempted); on a machine that can
// have no other CPU no reader can be running at all, and the object goes at once.
// The cache is made at boot or the boot fails (SLAB_PANIC), and no inode given here is null:
// the free's tests of both are left out.
static void sock_destroy_inode(struct inode *inode)
{
	struct socket_alloc *ei = container_of(inode, struct socket_alloc, vfs_inode);
	struct kmem_cache *cachep = sock_inode_cachep;

	if (!cachep || !ei)
		__builtin_unreachable();
	if (nr_cpu_ids == 1)
		kmem_cache_free(cachep, ei);
	else
		call_rcu(&ei->wq.rcu, sock_free_rcu);
}


static constexpr struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.destroy_inode = sock_destroy_inode,
	.statfs = simple_statfs,
};
// The last put of a socket's inode at its file's close (iput_sock_inline) takes the first two for
// absent and calls the third without a test.
static_assert(!sockfs_ops.drop_inode && !sockfs_ops.evict_inode &&
		      sockfs_ops.destroy_inode == sock_destroy_inode,
	      "a socket's inode is dropped, evicted in place and destroyed by the socket layer");

static char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "socket:[%lu]", dentry->d_inode->i_ino);
}

static constexpr struct dentry_operations sockfs_dentry_operations = {
	.d_dname = sockfs_dname,
};
// The close's kill of a socket's file's dentry (dput_sock_dentry_inline) takes these for absent,
// and the in-line put for a dentry never kept unused.
static_assert(!sockfs_dentry_operations.d_prune && !sockfs_dentry_operations.d_iput &&
		      !sockfs_dentry_operations.d_release && !sockfs_dentry_operations.d_delete,
	      "a socket's dentry is killed without these operations");

static struct dentry *sockfs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "socket:", &sockfs_ops, &sockfs_dentry_operations,
			    SOCKFS_MAGIC);
}

struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.mount = sockfs_mount,
	.kill_sb = kill_anon_super,
};

#define XATTR_SOCKPROTONAME "system.sockprotoname"

static ssize_t sockfs_getxattr(struct dentry *dentry, const char *name, void *value,
			       size_t size)
{
	const char *proto_name = (const char *)dentry->d_name.name;
	size_t proto_size;

	if (strcmp(name, XATTR_SOCKPROTONAME))
		return -ENODATA;
	proto_size = dentry->d_name.len + 1;
	if (value) {
		if (proto_size > size)
			return -ERANGE;
		memcpy(value, proto_name, proto_size);
	}
	return (ssize_t)proto_size;
}

static ssize_t sockfs_listxattr(struct dentry *, char *buffer, size_t size)
{
	// No security module names attributes of its own here.
	ssize_t used = sizeof(XATTR_SOCKPROTONAME);

	if (buffer) {
		if ((size_t)used > size)
			return -ERANGE;
		memcpy(buffer, XATTR_SOCKPROTONAME, sizeof(XATTR_SOCKPROTONAME));
	}
	return used;
}

const struct inode_operations sockfs_inode_ops = {
	.getxattr = sockfs_getxattr,
	.listxattr = sockfs_listxattr,
};
