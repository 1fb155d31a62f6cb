// A socket's file is the one kind made to be released at its last close (FM_RELEASE_AT_CLOSE),
// and the close's release takes what that tells for known: the socket's operations, its inode,
// no path-only or writer's mode. Files of every other kind are made without the mark; and a
// socket's close, in each state its file can be in, gives back everything the state holds, as
// the general release does: a new owner's pid, the asynchronous-notice list, a flock, an epoll
// watch, the mount's reference; a close that is not the last (of a duplicate) gives back nothing
// until the last one, and one whose dentry is held elsewhere leaves the dentry and its inode to
// the holder's put.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include <norvo/pid.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include <norvo/filelock.h>
#include <norvo/eventpoll.h>
#include <norvo/poll.h>
#include <norvo/anon_inodes.h>
#include <norvo/rcupdate.h>
#include <norvo/stat.h>
#include <norvo/err.h>
#include "socket_internal.h"
#include "../fs/internal.h"

namespace {

// The mark on the file of descriptor fd, and what the close takes for known where it is set.
void expect_mark(struct ktest *t, const char *what, int fd, bool socket)
{
	struct file *file = fget_raw((unsigned)fd);

	KTEST_ASSERT(t, file);
	bool marked = file->f_mode & FM_RELEASE_AT_CLOSE;
	struct inode *inode = file_inode(file);

	KTEST_EXPECT_MSG(t, marked == socket, "%s: marked %d", what, marked);
	if (marked)
		KTEST_EXPECT_MSG(t, file->f_op == &socket_file_ops && inode && S_ISSOCK(inode->i_mode) &&
					    !(file->f_mode & (FM_PATH | FM_WRITER)) &&
					    file->f_op->fasync && file->f_op->release &&
					    !file->f_op->flush &&
					    file->f_path.mnt->mnt_sb->s_type == &sock_fs_type &&
					    file->f_path.mnt->mnt_root == file->f_path.mnt->mnt_sb->s_root,
				 "%s: operations, inode, mode or mount not a socket's", what);
	fput(file);
}

void only_sockets_release_at_close(struct ktest *t)
{
	int sv[2] = { -1, -1 };

	int fd = (int)sys_socket(PF_INET, SOCK_STREAM, 0);
	KTEST_ASSERT(t, fd >= 0);
	expect_mark(t, "socket(2) TCP", fd, true);
	sys_close((unsigned)fd);

	fd = (int)sys_socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	KTEST_ASSERT(t, fd >= 0);
	expect_mark(t, "socket(2) UDP", fd, true);
	sys_close((unsigned)fd);

	KTEST_ASSERT(t, sys_socketpair(PF_UNIX, SOCK_STREAM, 0, ktest_user_ptr(sv)) == 0);
	expect_mark(t, "socketpair(2)", sv[0], true);
	expect_mark(t, "socketpair(2)'s second", sv[1], true);
	sys_close((unsigned)sv[0]);
	sys_close((unsigned)sv[1]);

	struct socket *sock;
	KTEST_ASSERT(t, sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0);
	fd = sock_map_fd(sock, 0);
	if (fd < 0)
		sock_release(sock);
	KTEST_ASSERT(t, fd >= 0);
	expect_mark(t, "sock_map_fd", fd, true);
	sys_close((unsigned)fd);

	KTEST_ASSERT(t, sys_pipe2(ktest_user_ptr(sv), 0) == 0);
	expect_mark(t, "pipe", sv[0], false);
	expect_mark(t, "pipe's write end", sv[1], false);
	sys_close((unsigned)sv[0]);
	sys_close((unsigned)sv[1]);

	fd = (int)sys_epoll_create1(0);
	KTEST_ASSERT(t, fd >= 0);
	expect_mark(t, "epoll", fd, false);
	sys_close((unsigned)fd);

	fd = (int)sys_open(ktest_user_str("/"), O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, fd >= 0);
	expect_mark(t, "directory", fd, false);
	sys_close((unsigned)fd);

	fd = (int)sys_open(ktest_user_str("/"), O_PATH, 0);
	KTEST_ASSERT(t, fd >= 0);
	expect_mark(t, "path-only", fd, false);
	sys_close((unsigned)fd);
	flush_delayed_fput();
}

enum close_state { PLAIN, OWNER, ASYNC, FLOCK, EPOLL_WATCH, DUPLICATE, DENTRY_HELD };

void close_releases_each_state(struct ktest *t)
{
	static const struct {
		close_state state;
		const char *what;
	} cases[] = {
		{ PLAIN, "plain" },     { OWNER, "owner" },	  { ASYNC, "async" },
		{ FLOCK, "flock" },     { EPOLL_WATCH, "epoll" }, { DUPLICATE, "duplicate" },
		{ DENTRY_HELD, "dentry held" },
	};
	struct pid *pid = task_pid(current);

	// The first socket sets up what stays for every later one (the protocol's name length).
	int fd = (int)sys_socket(PF_INET, SOCK_STREAM, 0);
	KTEST_ASSERT(t, fd >= 0);
	sys_close((unsigned)fd);

	for (const auto &c : cases) {
		int epfd = -1;

		if (c.state == EPOLL_WATCH) {
			epfd = (int)sys_epoll_create1(0);
			KTEST_ASSERT(t, epfd >= 0);
		}
		rcu_barrier();
		KTEST_MEM_SNAPSHOT(before);
		ktest_mem_take(&before);
		int pids = atomic_read(&pid->count), sockets = sock_inuse_total();

		fd = (int)sys_socket(PF_INET, SOCK_STREAM, 0);
		KTEST_ASSERT(t, fd >= 0);
		struct file *file = fget_raw((unsigned)fd);
		KTEST_ASSERT(t, file);
		struct mount *mnt = real_mount(file->f_path.mnt);
		// As /proc's descriptor link takes one: the close's put of the dentry is then not
		// the last, and the holder's is.
		struct dentry *held = c.state == DENTRY_HELD ? dget(file->f_path.dentry) : nullptr;
		fput(file);
		int mounts = atomic_read(&mnt->mnt_count);
		long err = 0;
		int dup = -1;
		struct epoll_event ev = { POLLIN, 0 };

		switch (c.state) {
		case PLAIN:
		case DENTRY_HELD:
			break;
		case OWNER:
			err = sys_fcntl((unsigned)fd, F_SETOWN, (unsigned long)current->pid);
			break;
		case ASYNC:
			err = sys_fcntl((unsigned)fd, F_SETFL, FASYNC);
			break;
		case FLOCK:
			err = sys_flock((unsigned)fd, LOCK_EX);
			break;
		case EPOLL_WATCH:
			err = sys_epoll_ctl(epfd, EP_OP_ADD, fd, ktest_user_ptr(&ev));
			break;
		case DUPLICATE:
			dup = (int)sys_dup((unsigned)fd);
			err = dup < 0 ? dup : 0;
			break;
		}
		KTEST_EXPECT_MSG(t, !err, "%s: set-up %ld", c.what, err);
		KTEST_EXPECT_MSG(t, sys_close((unsigned)fd) == 0, "%s: close", c.what);
		if (dup >= 0) {
			KTEST_EXPECT_MSG(t, sock_inuse_total() == sockets + 1,
					 "duplicate: released at the first close");
			KTEST_EXPECT_MSG(t, sys_close((unsigned)dup) == 0, "duplicate: last close");
		}
		if (held) {
			struct inode *inode = d_inode(held);

			KTEST_EXPECT_MSG(t, held->d_lockref.count == 1 && inode &&
					 S_ISSOCK(inode->i_mode) && atomic_read(&inode->i_count) == 1 &&
					 inode->i_dentry.first == &held->d_u.d_alias,
					 "dentry held: count %d, or its inode gone with the close",
					 held->d_lockref.count);
			dput(held);
		}
		rcu_barrier();
		KTEST_EXPECT_MSG(t, sock_inuse_total() == sockets, "%s: %d sockets, were %d", c.what,
				 sock_inuse_total(), sockets);
		KTEST_EXPECT_MSG(t, atomic_read(&pid->count) == pids, "%s: pid count %d, was %d",
				 c.what, atomic_read(&pid->count), pids);
		KTEST_EXPECT_MSG(t, atomic_read(&mnt->mnt_count) == mounts - 1,
				 "%s: mount count %d, was %d with the file", c.what,
				 atomic_read(&mnt->mnt_count), mounts);
		KTEST_EXPECT_MEM_RESTORED(t, &before);
		if (epfd >= 0)
			sys_close((unsigned)epfd);
	}
	flush_delayed_fput();
}

} // namespace

KTEST_SUITE(socket_close, KTEST_CASE(only_sockets_release_at_close),
	    KTEST_CASE(close_releases_each_state));
