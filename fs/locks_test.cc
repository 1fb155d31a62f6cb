// Record locks on one inode, through the lock code's own entries: merging, splitting and
// replacing an owner's locks, conflicts between owners, and the flock list.
#include <norvo/ktest.h>
#include <norvo/filelock.h>
#include <norvo/shmem_fs.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/err.h>
#include <norvo/errno.h>

namespace {

// Cases state expected locks in this form and collect() reports found ones in it, so the two
// compare field by field. Both ends are included: 0 to 9 is ten bytes, and a lock starting at 10
// touches it.
struct range {
	int owner; // index into the owners of a case
	int type;
	loff_t start, end;
};

// As an inclusive end this means to the end of the file, however far the file grows.
constexpr loff_t EOF_ = OFFSET_MAX;

// One call of posix_lock_file() and the exact value it must return. Unlocking is an op too, with
// type F_UNLCK.
struct op {
	int owner;
	int type;
	loff_t start, end;
	int result;
};

// The ops run in order on a file with no locks. The counts are needed because unused array slots
// are zero-filled, not marked. The wanted locks must be listed by owner, then start, since they
// are matched by position against the sorted output of collect().
struct lock_case {
	const char *name;
	struct op ops[4];
	int nops;
	struct range want[4];
	int nwant;
};

// Owners are only compared by address.
char owners[3];

// The bridging case shows the merge rule: 3-11 overlaps both 0-4 and 10-14, so all three become
// 0-14. In the merge at end of file one lock already ends at OFFSET_MAX, where adding one to the
// end to look for a touching neighbour would overflow loff_t.
const struct lock_case lock_cases[] = {
	{ "touching locks of one type merge",
	  { { 0, F_WRLCK, 0, 9, 0 }, { 0, F_WRLCK, 10, 19, 0 } }, 2,
	  { { 0, F_WRLCK, 0, 19 } }, 1 },
	{ "touching locks of two types stay apart",
	  { { 0, F_WRLCK, 0, 9, 0 }, { 0, F_RDLCK, 10, 19, 0 } }, 2,
	  { { 0, F_WRLCK, 0, 9 }, { 0, F_RDLCK, 10, 19 } }, 2 },
	{ "unlocking the middle splits a lock",
	  { { 0, F_WRLCK, 0, 9, 0 }, { 0, F_UNLCK, 5, 5, 0 } }, 2,
	  { { 0, F_WRLCK, 0, 4 }, { 0, F_WRLCK, 6, 9 } }, 2 },
	{ "a read lock inside an own write lock makes three",
	  { { 0, F_WRLCK, 0, 9, 0 }, { 0, F_RDLCK, 3, 5, 0 } }, 2,
	  { { 0, F_WRLCK, 0, 2 }, { 0, F_RDLCK, 3, 5 }, { 0, F_WRLCK, 6, 9 } }, 3 },
	{ "one request bridges two locks",
	  { { 0, F_RDLCK, 0, 4, 0 }, { 0, F_RDLCK, 10, 14, 0 }, { 0, F_RDLCK, 3, 11, 0 } }, 3,
	  { { 0, F_RDLCK, 0, 14 } }, 1 },
	{ "a lock covering others of another type replaces them",
	  { { 0, F_RDLCK, 2, 3, 0 }, { 0, F_RDLCK, 6, 7, 0 }, { 0, F_WRLCK, 0, 9, 0 } }, 3,
	  { { 0, F_WRLCK, 0, 9 } }, 1 },
	{ "unlocking to the end of file trims a lock to end of file",
	  { { 0, F_WRLCK, 0, EOF_, 0 }, { 0, F_UNLCK, 100, EOF_, 0 } }, 2,
	  { { 0, F_WRLCK, 0, 99 } }, 1 },
	{ "locks to end of file merge without overflow",
	  { { 0, F_RDLCK, 50, EOF_, 0 }, { 0, F_RDLCK, 0, 50, 0 } }, 2,
	  { { 0, F_RDLCK, 0, EOF_ } }, 1 },
	{ "another owner's write lock conflicts; a disjoint one does not",
	  { { 0, F_WRLCK, 0, 9, 0 }, { 1, F_RDLCK, 9, 9, -EAGAIN }, { 1, F_WRLCK, 10, 19, 0 } }, 3,
	  { { 0, F_WRLCK, 0, 9 }, { 1, F_WRLCK, 10, 19 } }, 2 },
	{ "read locks of two owners share a range",
	  { { 0, F_RDLCK, 0, 9, 0 }, { 1, F_RDLCK, 0, 9, 0 }, { 2, F_WRLCK, 5, 5, -EAGAIN } }, 3,
	  { { 0, F_RDLCK, 0, 9 }, { 1, F_RDLCK, 0, 9 } }, 2 },
};

// Builds a request from scratch, so nothing carries over from an earlier use of the same
// structure. The flags are assigned here, so callers add extra ones after this call. Without
// FL_SLEEP a conflict comes back as -EAGAIN instead of queueing the request.
void fill(struct file_lock *fl, struct file *filp, int owner, int type, loff_t start, loff_t end)
{
	locks_init_lock(fl);
	fl->fl_owner = &owners[owner];
	fl->fl_file = filp;
	fl->fl_flags = FL_POSIX;
	fl->fl_type = (unsigned char)type;
	fl->fl_start = start;
	fl->fl_end = end;
}

// The inode's locks sorted by owner and start.
int collect(struct file *filp, struct range *out, int max)
{
	struct file_lock_context *ctx = (struct file_lock_context *)file_inode(filp)->i_flctx;
	struct file_lock *fl;
	int n = 0;

	// An inode that has had no lock yet has no context, which counts as no locks.
	if (!ctx)
		return 0;
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
		// Counting goes on past max, so a surplus still shows in the returned number while out is
		// not overrun. The owner index is the distance from the start of owners, so an entry is
		// meaningful only for a lock whose owner points into that array.
		if (n < max)
			out[n] = { (int)((char *)fl->fl_owner - owners), fl->fl_type, fl->fl_start,
				   fl->fl_end };
		n++;
	}
	spin_unlock(&ctx->flc_lock);
	// Insertion sort on the copies, after the spinlock is dropped. It is bounded by both n and max
	// because n may exceed what was stored.
	for (int i = 1; i < n && i < max; i++)
		for (int j = i; j > 0; j--) {
			struct range *a = &out[j - 1], *b = &out[j];

			if (a->owner < b->owner || (a->owner == b->owner && a->start <= b->start))
				break;
			struct range tmp = *a;
			*a = *b;
			*b = tmp;
		}
	return n;
}

void posix_merge_and_split(struct ktest *t)
{
	for (const struct lock_case &c : lock_cases) {
		// A new file for each case gives a new inode, so no lock from the previous case can merge
		// or conflict.
		struct file *filp = shmem_kernel_file_setup("locks-test", 4096, 0);
		struct range got[8];
		struct file_lock fl, conf;

		KTEST_ASSERT(t, !IS_ERR(filp));
		for (int i = 0; i < c.nops; i++) {
			const struct op *o = &c.ops[i];

			fill(&fl, filp, o->owner, o->type, o->start, o->end);
			// Cleared at each step so that an owner reported by an earlier refusal is not mistaken
			// for this one's.
			locks_init_lock(&conf);
			int r = posix_lock_file(filp, &fl, &conf);
			if (r != o->result)
				ktest_fail(t, __FILE__, __LINE__, "%s: step %d gave %d, not %d", c.name, i, r, o->result);
			// A refusal names the lock in the way.
			if (r == -EAGAIN && conf.fl_owner == &owners[o->owner])
				ktest_fail(t, __FILE__, __LINE__, "%s: step %d conflicts with its own owner", c.name, i);
		}
		int n = collect(filp, got, 8);
		KTEST_EXPECT_EQ(t, n, c.nwant);
		// Stops at the shorter list; a difference in length has already been reported by the count
		// check.
		for (int i = 0; i < n && i < c.nwant; i++) {
			const struct range *w = &c.want[i];

			if (got[i].owner != w->owner || got[i].type != w->type ||
			    got[i].start != w->start || got[i].end != w->end)
				ktest_fail(t, __FILE__, __LINE__, "%s: lock %d is %d/%d %lld-%lld, not %d/%d %lld-%lld", c.name,
					   i, got[i].owner, got[i].type, (long long)got[i].start,
					   (long long)got[i].end, w->owner, w->type, (long long)w->start,
					   (long long)w->end);
		}
		for (int o = 0; o < 3; o++)
			locks_remove_posix(filp, &owners[o]);
		KTEST_EXPECT_EQ(t, collect(filp, got, 8), 0);
		fput(filp);
	}
}

// A test finds the conflicting lock without taking anything; unlocking nothing with FL_EXISTS
// is an error.
void posix_test_and_exists(struct ktest *t)
{
	struct file *filp = shmem_kernel_file_setup("locks-test", 4096, 0);
	struct file_lock fl;
	struct range got[4];

	KTEST_ASSERT(t, !IS_ERR(filp));
	fill(&fl, filp, 1, F_UNLCK, 0, 9);
	fl.fl_flags |= FL_EXISTS;
	KTEST_EXPECT_EQ(t, posix_lock_file(filp, &fl, nullptr), 0); // no context yet: nothing to do
	fill(&fl, filp, 0, F_RDLCK, 100, 199);
	fl.fl_pid = 77;
	KTEST_EXPECT_EQ(t, posix_lock_file(filp, &fl, nullptr), 0);
	// The same request that gave 0 above now fails: the lock on 100-199 has created the context,
	// but owner 1 holds nothing in 0-9.
	fill(&fl, filp, 1, F_UNLCK, 0, 9);
	fl.fl_flags |= FL_EXISTS;
	KTEST_EXPECT_EQ(t, posix_lock_file(filp, &fl, nullptr), -ENOENT);

	fill(&fl, filp, 1, F_WRLCK, 150, 150);
	// The answer overwrites the request: asking about 150-150 returns the whole blocking lock,
	// 100-199. That is why fl is filled again before the next question.
	posix_test_lock(filp, &fl);
	KTEST_EXPECT_EQ(t, fl.fl_type, F_RDLCK);
	KTEST_EXPECT_EQ(t, fl.fl_start, 100);
	KTEST_EXPECT_EQ(t, fl.fl_end, 199);
	KTEST_EXPECT(t, fl.fl_owner == &owners[0]);
	fill(&fl, filp, 1, F_RDLCK, 150, 150);
	posix_test_lock(filp, &fl);
	KTEST_EXPECT_EQ(t, fl.fl_type, F_UNLCK);

	fill(&fl, filp, 1, F_WRLCK, 0, 500);
	fl.fl_flags |= FL_ACCESS;
	KTEST_EXPECT_EQ(t, posix_lock_file(filp, &fl, nullptr), -EAGAIN);
	// Ends one byte before the read lock at 100, so it would be granted, while 0-500 above
	// overlaps it.
	fill(&fl, filp, 1, F_WRLCK, 0, 99);
	fl.fl_flags |= FL_ACCESS;
	KTEST_EXPECT_EQ(t, posix_lock_file(filp, &fl, nullptr), 0);
	KTEST_EXPECT_EQ(t, collect(filp, got, 4), 1); // the access test took nothing
	locks_remove_posix(filp, &owners[0]);
	KTEST_EXPECT_EQ(t, collect(filp, got, 4), 0);
	fput(filp);
}

// flock locks belong to the open file: a second request through it converts, another open file
// conflicts.
void flock_convert_and_conflict(struct ktest *t)
{
	struct file *a = shmem_kernel_file_setup("locks-test", 4096, 0);
	struct file_lock fl;

	KTEST_ASSERT(t, !IS_ERR(a));
	struct inode *inode = file_inode(a);
	struct file *b = alloc_file(&a->f_path, FM_READ | FM_WRITE, a->f_op);
	KTEST_ASSERT(t, !IS_ERR(b));
	// The second open file drops a path reference of its own when it is released, so one is taken
	// for it here.
	path_get(&a->f_path);

	// The open file itself is the owner, which makes a and b rivals although they share an inode.
	// Without FL_SLEEP a conflict returns at once.
	auto flk = [&](struct file *f, int type) {
		locks_init_lock(&fl);
		fl.fl_owner = f;
		fl.fl_file = f;
		fl.fl_flags = FL_FLOCK;
		fl.fl_type = (unsigned char)type;
		fl.fl_end = OFFSET_MAX;
		return flock_lock_inode_wait(inode, &fl);
	};
	KTEST_EXPECT_EQ(t, flk(a, F_RDLCK), 0);
	KTEST_EXPECT_EQ(t, flk(b, F_RDLCK), 0);
	// Converting to a write lock is refused while b still reads; once b unlocks, the same request
	// succeeds.
	KTEST_EXPECT_EQ(t, flk(a, F_WRLCK), -EAGAIN);
	KTEST_EXPECT_EQ(t, flk(b, F_UNLCK), 0);
	KTEST_EXPECT_EQ(t, flk(a, F_WRLCK), 0);
	KTEST_EXPECT_EQ(t, flk(b, F_RDLCK), -EAGAIN);
	KTEST_EXPECT_EQ(t, flk(b, LOCK_MAND | LOCK_READ), 0); // share modes never conflict
	struct file_lock_context *ctx = (struct file_lock_context *)inode->i_flctx;
	int n = 0;
	struct file_lock *it;
	list_for_each_entry(it, &ctx->flc_flock, fl_list)
		n++;
	// The write lock of a and the share mode entry of b.
	KTEST_EXPECT_EQ(t, n, 2);
	fput(b);
	// The final release of b may be deferred. Running it now drops b's entry, so that after a
	// unlocks the list can be checked for being empty.
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, flk(a, F_UNLCK), 0);
	KTEST_EXPECT(t, list_empty(&ctx->flc_flock));
	fput(a);
}

// A ring of owners, each holding byte i and waiting for byte i + 1, closed by the last one
// asking for byte 0: found as a deadlock up to 11 steps along the chain, not beyond.
int close_ring(struct ktest *t, struct file *filp, int n, bool ofd)
{
	// Static storage keeps 32 lock structures off the kernel stack. It also limits n to 16 and
	// means two calls must not overlap; each call takes its requests off the wait queues before
	// returning, so the next can initialise them again.
	static char ring_owners[16];
	static struct file_lock held[16], waits[16];
	struct file_lock closing;
	int result;

	for (int i = 0; i < n; i++) {
		locks_init_lock(&held[i]);
		held[i].fl_owner = &ring_owners[i];
		held[i].fl_file = filp;
		held[i].fl_flags = FL_POSIX;
		held[i].fl_type = F_WRLCK;
		held[i].fl_start = held[i].fl_end = i;
		KTEST_EXPECT_EQ(t, posix_lock_file(filp, &held[i], nullptr), 0);
	}
	// The last owner does not wait yet, so no cycle exists so far. With FL_SLEEP the call queues
	// the request and returns FILE_LOCK_DEFERRED rather than sleeping, which lets one thread build
	// the whole chain.
	for (int i = 0; i + 1 < n; i++) {
		locks_init_lock(&waits[i]);
		waits[i].fl_owner = &ring_owners[i];
		waits[i].fl_file = filp;
		waits[i].fl_flags = FL_POSIX | FL_SLEEP;
		waits[i].fl_type = F_WRLCK;
		waits[i].fl_start = waits[i].fl_end = i + 1;
		KTEST_EXPECT_EQ(t, posix_lock_file(filp, &waits[i], nullptr), FILE_LOCK_DEFERRED);
	}
	locks_init_lock(&closing);
	// In the OFD variant the owner is the file, which holds no byte of the ring, but byte 0 still
	// blocks it.
	closing.fl_owner = ofd ? (void *)filp : (void *)&ring_owners[n - 1];
	closing.fl_file = filp;
	closing.fl_flags = FL_POSIX | FL_SLEEP | (ofd ? FL_OFDLCK : 0);
	closing.fl_type = F_WRLCK;
	closing.fl_start = closing.fl_end = 0;
	result = posix_lock_file(filp, &closing, nullptr);
	// A deferred request is still queued and lives on this stack frame, so it must be withdrawn
	// before returning. The second call expects -ENOENT, showing that nothing is left queued, also
	// after -EDEADLK.
	if (result == FILE_LOCK_DEFERRED)
		KTEST_EXPECT_EQ(t, posix_unblock_lock(&closing), 0);
	KTEST_EXPECT_EQ(t, posix_unblock_lock(&closing), -ENOENT);
	// Waiters are withdrawn while the locks blocking them are still held. Removing the locks first
	// would wake them and take them off the queue, and these calls would no longer return 0.
	for (int i = 0; i + 1 < n; i++)
		KTEST_EXPECT_EQ(t, posix_unblock_lock(&waits[i]), 0);
	for (int i = 0; i < n; i++)
		locks_remove_posix(filp, &ring_owners[i]);
	return result;
}

// All rings use one file, which works because close_ring() removes its waiters and locks; the
// final count confirms that no lock remains.
void deadlock_chain_limit(struct ktest *t)
{
	struct file *filp = shmem_kernel_file_setup("locks-test", 4096, 0);

	KTEST_ASSERT(t, !IS_ERR(filp));
	KTEST_EXPECT_EQ(t, close_ring(t, filp, 2, false), -EDEADLK);
	// The closing request is blocked by owner 0, and the walk from there to owner 11 takes 11
	// steps, just within the limit. With 13 owners it would take 12, so the request is left
	// waiting.
	KTEST_EXPECT_EQ(t, close_ring(t, filp, 12, false), -EDEADLK);
	KTEST_EXPECT_EQ(t, close_ring(t, filp, 13, false), FILE_LOCK_DEFERRED);
	// An OFD request closing the ring waits; it is never judged a deadlock.
	KTEST_EXPECT_EQ(t, close_ring(t, filp, 2, true), FILE_LOCK_DEFERRED);
	struct range got[4];
	KTEST_EXPECT_EQ(t, collect(filp, got, 4), 0);
	fput(filp);
}

} // namespace

KTEST_SUITE(file_locks, KTEST_CASE(posix_merge_and_split), KTEST_CASE(posix_test_and_exists),
	    KTEST_CASE(flock_convert_and_conflict), KTEST_CASE(deadlock_chain_limit));
