// A new socket's inode is set up whole whatever its object held: the cache hands back the object
// a socket just freed on this CPU, so the test dirties one, frees it and checks the next socket's
// inode field by field, made under other owner and group ids than the task's real ones. A
// socket's file's dentry is checked against the one the general calls make.
#include <norvo/ktest.h>
#include <norvo/fs.h>
#include <norvo/net.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/pagemap.h>
#include <norvo/posix_acl.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/dcache.h>
#include <norvo/file.h>
#include <norvo/err.h>
#include <norvo/in.h>
#include <norvo/kernel.h>
#include <norvo/wait.h>
#include <norvo/poll.h>
#include <norvo/rcupdate.h>
#include <norvo/fcntl.h>
#include <norvo/syscalls.h>
#include "socket_internal.h"
#include "../fs/inode_init.h"

namespace {

// Every field the set-up writes, overwritten; the lists, the mapping's tree and its links and
// operations, and the fields the cache's constructor set for good (inode_init_kept_once), which
// every free leaves as it found them, are left alone.
void dirty_inode(struct inode *inode)
{
	struct address_space *mapping = &inode->i_data;

#define DIRTY(field) memset(&(field), 0xa5, sizeof(field))
	DIRTY(inode->i_mode);
	DIRTY(inode->i_uid);
	DIRTY(inode->i_gid);
	DIRTY(inode->i_acl);
	DIRTY(inode->i_default_acl);
	DIRTY(inode->i_op);
	DIRTY(inode->i_sb);
	DIRTY(inode->i_ino);
	DIRTY(inode->i_blkbits);
	DIRTY(inode->i_state);
	DIRTY(inode->dirtied_when);
	DIRTY(inode->i_dentry);
	DIRTY(inode->i_count);
	DIRTY(inode->i_flctx);
	DIRTY(mapping->flags);
	DIRTY(mapping->backing_dev_info);
	DIRTY(mapping->private_data);
	DIRTY(mapping->i_mmap_writable);
	DIRTY(inode->i_fsnotify_mask);
#undef DIRTY
}

void new_socket_inode_is_set_up(struct ktest *t)
{
	struct cred *creds = prepare_creds();
	KTEST_ASSERT(t, creds);
	creds->fsuid = KUIDT_INIT(1234);
	creds->fsgid = KGIDT_INIT(4321);
	const struct cred *old = override_creds(creds);

	// Kept on one CPU so that the allocation meets the freed object.
	preempt_disable();
	struct socket_alloc *dirty = (struct socket_alloc *)kmem_cache_alloc(sock_inode_cachep,
									   GFP_ATOMIC);
	if (!dirty) {
		preempt_enable();
		revert_creds(old);
		put_cred(creds);
		KTEST_ASSERT(t, dirty);
	}
	dirty_inode(&dirty->vfs_inode);
	kmem_cache_free(sock_inode_cachep, dirty);
	struct socket *sock = sock_alloc();
	preempt_enable();
	revert_creds(old);
	put_cred(creds);
	KTEST_ASSERT(t, sock);

	struct inode *inode = &container_of(sock, struct socket_alloc, socket)->vfs_inode;
	struct address_space *mapping = &inode->i_data;
	struct super_block *sb = inode->i_sb;

	KTEST_EXPECT(t, &container_of(sock, struct socket_alloc, socket)->vfs_inode ==
				&dirty->vfs_inode); // else the checks below prove less
	KTEST_EXPECT_EQ(t, (unsigned)inode->i_mode, (unsigned)(S_IFSOCK | S_IRWXUGO));
	KTEST_EXPECT_EQ(t, __kuid_val(inode->i_uid), 1234u);
	KTEST_EXPECT_EQ(t, __kgid_val(inode->i_gid), 4321u);
	KTEST_EXPECT(t, inode->i_op == &sockfs_inode_ops);
	KTEST_EXPECT(t, sb && sb->s_type == &sock_fs_type);
	KTEST_EXPECT_EQ(t, inode->i_blkbits, (unsigned)sb->s_blocksize_bits);
	KTEST_EXPECT(t, inode->i_ino != 0);
	KTEST_EXPECT_EQ(t, inode->i_opflags, 0);
	KTEST_EXPECT_EQ(t, inode->i_flags, 0u);
	KTEST_EXPECT(t, inode->i_acl == ACL_UNCACHED && inode->i_default_acl == ACL_UNCACHED);
	KTEST_EXPECT_EQ(t, inode->i_nlink, 1u);
	KTEST_EXPECT(t, !inode->i_rdev && !inode->i_size && !inode->i_blocks && !inode->i_bytes);
	KTEST_EXPECT(t, !inode->i_security && !inode->i_private && !inode->i_pipe &&
				!inode->i_flctx);
	KTEST_EXPECT_EQ(t, inode->i_state, 0ul);
	KTEST_EXPECT(t, !inode->dirtied_when && !inode->i_generation && !inode->i_fsnotify_mask);
	KTEST_EXPECT(t, hlist_empty(&inode->i_dentry));
	KTEST_EXPECT(t, list_empty(&inode->i_sb_list));
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_dio_count), 0);
	KTEST_EXPECT(t, inode->i_fop && !inode->i_fop->open);
	KTEST_EXPECT(t, !spin_is_locked(&inode->i_lock) && !mutex_is_locked(&inode->i_mutex));
	KTEST_EXPECT(t, inode->i_mapping == mapping && mapping->host == inode);
	KTEST_EXPECT(t, mapping->a_ops && !mapping->a_ops->readpage && !mapping->private_data);
	KTEST_EXPECT_EQ(t, (unsigned)mapping_gfp_mask(mapping), (unsigned)GFP_HIGHUSER_MOVABLE);
	KTEST_EXPECT(t, mapping->backing_dev_info == sb->s_bdi);
	KTEST_EXPECT_EQ(t, atomic_read(&mapping->i_mmap_writable), 0);

	// The inode works as one: its lock and mutex are taken and released, and the release
	// (without a file, through the inode's last put) frees it.
	spin_lock(&inode->i_lock);
	spin_unlock(&inode->i_lock);
	mutex_lock(&inode->i_mutex);
	mutex_unlock(&inode->i_mutex);
	sock_release(sock);
}

// What the cache's constructor set for good, the mapping's links and operations, the empty link
// of the super block's list and the socket's wait structure, is as it was set in the objects the
// cache hands out after sockets have lived in them: their inodes' mutex taken, their queues
// waited on and woken, released through their files' close and without a file.
void freed_objects_keep_constructed_fields(struct ktest *t)
{
	enum { N = 16 };
	struct socket *socks[N];
	struct file *files[N];
	int fds[N];

	for (int i = 0; i < N; i++) {
		files[i] = nullptr;
		int err = sock_create_kern(PF_INET, i & 2 ? SOCK_DGRAM : SOCK_STREAM, 0, &socks[i]);

		KTEST_ASSERT(t, !err);
		struct socket_alloc *ei = container_of(socks[i], struct socket_alloc, socket);
		wait_queue_t entry;

		mutex_lock(&ei->vfs_inode.i_mutex);
		mutex_unlock(&ei->vfs_inode.i_mutex);
		init_waitqueue_entry(&entry, current);
		add_wait_queue(&ei->wq.wait, &entry);
		wake_up_interruptible_poll(&ei->wq.wait, POLLIN);
		remove_wait_queue(&ei->wq.wait, &entry);
		__set_current_state(TASK_RUNNING);
		fds[i] = -1;
		if (i & 1) {
			files[i] = sock_alloc_file(socks[i], 0, nullptr);
			KTEST_ASSERT(t, !IS_ERR(files[i]));
		}
		// Half the files get a descriptor, and through it a mode with the set-user bit, which
		// has the change clear S_NOSEC, an owner and a read-ahead advice.
		if ((i & 3) == 1) {
			fds[i] = get_unused_fd_flags(0);
			KTEST_ASSERT(t, fds[i] >= 0);
			fd_install((unsigned)fds[i], files[i]);
			KTEST_EXPECT_EQ(t, sys_fchmod((unsigned)fds[i], S_ISUID | 0700), 0L);
			KTEST_EXPECT_EQ(t, sys_fchown16((unsigned)fds[i], 7, 8), 0L);
			KTEST_EXPECT_EQ(t, sys_fadvise64_64(fds[i], 0, 0, 0, 0, 2 /* sequential */), 0L);
		}
		// What the close's last put of the inode takes for known, after the changes above
		// dirtied it: never hashed, on no list, no write-back, no pages, its one link, no
		// cached ACL, a socket's type.
		struct inode *inode = &ei->vfs_inode;

		KTEST_EXPECT_MSG(t, hlist_unhashed(&inode->i_hash) && list_empty(&inode->i_sb_list) &&
				 list_empty(&inode->i_lru) && list_empty(&inode->i_wb_list) &&
				 !(inode->i_state & I_SYNC) && !inode->i_data.nrpages &&
				 !inode->i_data.nrshadows && inode->i_nlink == 1 &&
				 inode->i_acl == ACL_UNCACHED && inode->i_default_acl == ACL_UNCACHED &&
				 S_ISSOCK(inode->i_mode) && inode->i_sb->s_op->destroy_inode &&
				 !inode->i_sb->s_op->drop_inode && !inode->i_sb->s_op->evict_inode,
				 "object %d: hash, lists, write-back, pages, link, ACLs, type or operations", i);
	}
	for (int i = 0; i < N; i++) {
		if (fds[i] >= 0)
			KTEST_EXPECT_EQ(t, sys_close((unsigned)fds[i]), 0L);
		else if (files[i])
			fput(files[i]);
		else
			sock_release(socks[i]);
	}
	// The objects go a grace period after their release on a machine of several CPUs, and a
	// file's last put may be deferred to the return to user space.
	flush_delayed_fput();
	rcu_barrier();

	for (int i = 0; i < N; i++) {
		socks[i] = sock_alloc();
		KTEST_ASSERT(t, socks[i]);
		struct socket_alloc *ei = container_of(socks[i], struct socket_alloc, socket);
		struct inode *inode = &ei->vfs_inode;

		KTEST_EXPECT_MSG(t, inode->i_mapping == &inode->i_data &&
				 inode->i_data.host == inode && inode->i_data.a_ops == &empty_aops,
				 "object %d: mapping", i);
		KTEST_EXPECT_MSG(t, list_empty(&inode->i_sb_list), "object %d: sb list", i);
		KTEST_EXPECT_MSG(t, inode->i_fop == &no_open_fops && inode->i_nlink == 1 &&
				 !inode->i_opflags && !inode->i_flags && !inode->i_security,
				 "object %d: operations, link, cached bits, flags or security", i);
		KTEST_EXPECT_MSG(t, !inode->i_rdev && !inode->i_size && !inode->i_blocks &&
				 !inode->i_bytes && !inode->i_generation && !inode->i_private &&
				 !inode->i_pipe, "object %d: device, size, blocks or private data", i);
		KTEST_EXPECT_MSG(t, !atomic_read(&inode->i_writecount) &&
				 !atomic_read(&inode->i_dio_count), "object %d: counts", i);
		KTEST_EXPECT_MSG(t, rcu_dereference_protected(socks[i]->wq, 1) == &ei->wq &&
				 !waitqueue_active(&ei->wq.wait) && !spin_is_locked(&ei->wq.wait.lock) &&
				 !ei->wq.fasync_list, "object %d: wait structure", i);
		KTEST_EXPECT_MSG(t, !mutex_is_locked(&inode->i_mutex) &&
				 list_empty(&inode->i_mutex.wait_list), "object %d: mutex", i);
	}
	for (int i = 0; i < N; i++)
		sock_release(socks[i]);
}

// A socket's file gets the dentry that d_alloc_pseudo and d_instantiate make for an inode of the
// socket file system with a socket's mode: the same flags (the type's among them), the protocol's
// name, and its inode in place as its only alias; and "socket:[inode]" as its path.
void socket_file_dentry_as_instantiated(struct ktest *t)
{
	static const struct {
		int family, type, protocol;
		const char *name;
	} cases[] = {
		{ PF_INET, SOCK_STREAM, IPPROTO_TCP, "TCP" },
		{ PF_INET, SOCK_DGRAM, IPPROTO_UDP, "UDP" },
		{ PF_UNIX, SOCK_STREAM, 0, "UNIX" },
	};

	for (const auto &c : cases) {
		struct socket *sock;
		int err = sock_create_kern(c.family, c.type, c.protocol, &sock);

		KTEST_EXPECT_MSG(t, !err, "%s: socket %d", c.name, err);
		if (err)
			continue;
		struct file *file = sock_alloc_file(sock, 0, nullptr);

		if (IS_ERR(file)) {
			sock_release(sock);
			KTEST_EXPECT_MSG(t, false, "%s: file %ld", c.name, PTR_ERR(file));
			continue;
		}
		struct dentry *d = file->f_path.dentry;
		struct inode *inode = file_inode(file);
		struct super_block *sb = d->d_sb;
		struct inode *apart = new_inode_pseudo(sb);
		struct qstr name = QSTR_INIT(c.name, (u32)strlen(c.name));
		struct dentry *e = d_alloc_pseudo(sb, &name);

		KTEST_ASSERT(t, apart && e);
		apart->i_mode = S_IFSOCK | S_IRWXUGO;
		d_instantiate(e, apart);

		KTEST_EXPECT_MSG(t, d->d_flags == e->d_flags, "%s: flags %#x, apart %#x", c.name,
				 d->d_flags, e->d_flags);
		KTEST_EXPECT_MSG(t, d->d_name.len == name.len &&
				 !memcmp(d->d_name.name, c.name, name.len + 1) && !d->d_name.hash,
				 "%s: name %s", c.name, d->d_name.name);
		KTEST_EXPECT_MSG(t, d->d_inode == inode && inode == &container_of(sock, struct socket_alloc, socket)->vfs_inode &&
				 inode->i_dentry.first == &d->d_u.d_alias && !d->d_u.d_alias.next,
				 "%s: inode or alias list", c.name);
		KTEST_EXPECT_MSG(t, d->d_parent == d && d_unhashed(d) && d->d_sb == inode->i_sb &&
				 d->d_op == e->d_op && d->d_lockref.count == 1,
				 "%s: parent, hash, super block, operations or count", c.name);
		char buf[64], want[64];
		char *path = d_path(&file->f_path, buf, sizeof(buf));

		snprintf(want, sizeof(want), "socket:[%lu]", inode->i_ino);
		KTEST_EXPECT_MSG(t, !IS_ERR(path) && !strcmp(path, want), "%s: path %s, want %s",
				 c.name, IS_ERR(path) ? "(error)" : path, want);
		dput(e);
		fput(file);
	}
}

// A socket's file made in a dirtied file object has every field a file's users read set, its
// flags and socket among them, as each creation's flags ask; the read-ahead state and version,
// which nothing reads of a socket's file, are left as they were. A plain file made next in the
// same object has them clear again.
void socket_file_over_dirty_object(struct ktest *t)
{
	static const struct {
		int flags;
		unsigned int f_flags;
	} cases[] = {
		{ 0, O_RDWR },
		{ O_NONBLOCK, O_RDWR | O_NONBLOCK },
		{ O_CLOEXEC, O_RDWR },
		{ O_NONBLOCK | O_CLOEXEC | O_APPEND, O_RDWR | O_NONBLOCK },
	};
	static const struct file_ra_state clear_ra = {};
	static cpumask_t allowed;

	// A freed file waits on this CPU's cache, and the next allocation finds it there only on
	// the same CPU.
	cpumask_copy(&allowed, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	for (const auto &c : cases) {
		struct socket *sock;
		int err = sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &sock);

		KTEST_EXPECT_MSG(t, !err, "flags %#x: socket %d", c.flags, err);
		if (err)
			continue;
		struct file *dirty = get_empty_filp();

		if (IS_ERR(dirty)) {
			sock_release(sock);
			KTEST_EXPECT_MSG(t, false, "flags %#x: file %ld", c.flags, PTR_ERR(dirty));
			continue;
		}
		memset(&dirty->f_u, 0xa5, offsetof(struct file, f_count));
		memset(&dirty->f_flags, 0xa5,
		       offsetof(struct file, f_cred) - offsetof(struct file, f_flags));
		memset(&dirty->f_ra, 0xa5, sizeof(struct file) - offsetof(struct file, f_ra));
		put_filp(dirty);
		struct file *file = sock_alloc_file(sock, c.flags, nullptr);

		if (IS_ERR(file)) {
			sock_release(sock);
			KTEST_EXPECT_MSG(t, false, "flags %#x: socket file %ld", c.flags,
					 PTR_ERR(file));
			continue;
		}
		struct inode *inode = &container_of(sock, struct socket_alloc, socket)->vfs_inode;

		KTEST_EXPECT_MSG(t, file == dirty, "flags %#x: another object", c.flags);
		KTEST_EXPECT_MSG(t, file->f_flags == c.f_flags, "flags %#x: f_flags %#x, want %#x",
				 c.flags, file->f_flags, c.f_flags);
		KTEST_EXPECT_MSG(t, file->private_data == sock && sock->file == file,
				 "flags %#x: socket", c.flags);
		KTEST_EXPECT_MSG(t, file->f_op == &socket_file_ops && file->f_inode == inode &&
				 file->f_mapping == inode->i_mapping &&
				 (file->f_mode & (FM_READ | FM_WRITE | FM_RELEASE_AT_CLOSE)) ==
					 (FM_READ | FM_WRITE | FM_RELEASE_AT_CLOSE),
				 "flags %#x: operations, inode, mapping or mode", c.flags);
		KTEST_EXPECT_MSG(t, atomic_read(&file->f_count) == 1 && !file->f_pos &&
				 !file->f_owner.pid && !file->f_owner.pid_type &&
				 !file->f_owner.signum && !__kuid_val(file->f_owner.uid) &&
				 !__kuid_val(file->f_owner.euid) && !file->f_security &&
				 file->f_cred == current_cred(),
				 "flags %#x: count, position, owner, security or credentials", c.flags);
		KTEST_EXPECT_MSG(t, list_empty(&file->f_ep_links) &&
				 list_empty(&file->f_tfile_llink) &&
				 !mutex_is_locked(&file->f_pos_lock) && !spin_is_locked(&file->f_lock),
				 "flags %#x: lists or locks", c.flags);

		// Released in this frame, as at its close, so that the object is back at once.
		__fput_sync(file);
		struct file *plain = get_empty_filp();

		if (IS_ERR(plain)) {
			KTEST_EXPECT_MSG(t, false, "flags %#x: plain file %ld", c.flags,
					 PTR_ERR(plain));
			continue;
		}
		KTEST_EXPECT_MSG(t, plain == dirty, "flags %#x: plain file in another object",
				 c.flags);
		KTEST_EXPECT_MSG(t, !memcmp(&plain->f_ra, &clear_ra, sizeof(clear_ra)) &&
				 !plain->f_version && !plain->f_flags && !plain->private_data,
				 "flags %#x: plain file's read-ahead, version, flags or data", c.flags);
		put_filp(plain);
	}
	set_cpus_allowed_ptr(current, &allowed);
}

} // namespace

KTEST_SUITE(socket_inode, KTEST_CASE(new_socket_inode_is_set_up),
	    KTEST_CASE(freed_objects_keep_constructed_fields),
	    KTEST_CASE(socket_file_dentry_as_instantiated),
	    KTEST_CASE(socket_file_over_dirty_object));
