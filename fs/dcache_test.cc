// The dentry cache under concurrent lookups and renames: processes that walk paths, open files
// and ask for their working directory while another moves a file and a directory back and forth
// between two directories. Every answer must be one of the two states, never an error of
// another kind, a wrong file or a hang.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/stringhash.h>
#include <norvo/sched.h>
#include <norvo/stat.h>
#include <norvo/completion.h>
#include <norvo/signal_types.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/atomic.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/cpumask.h>
#include <norvo/smp.h>
#include <norvo/syscalls.h>
#include <norvo/vmalloc.h>
#include "proc/proc_fixture.h"

enum { ROUNDS = 4000, LOOKERS = 3, LOOKER_ROUNDS = 1000 };

#define U(s) ktest_user_str(s)

struct race {
	struct ktest *t;
	atomic_t bad;
	atomic_t seen[LOOKERS];
	u64 ino_f, ino_x; // what the two moving names must lead to, and nothing else
};

static struct race race;

static void note_bad(const char *what, const char *path, long err)
{
	if (atomic_inc_return(&race.bad) <= 5)
		pr_err("dcache race: %s %s: %ld\n", what, path, err);
}

// Exactly one of the two names of a moving object answers at a time; either may say -ENOENT,
// and a name that answers leads to that object.
static void check_pair(int me, const char *p1, const char *p2, const char *content, u64 ino)
{
	static struct stat64 st[LOOKERS];
	static char buf[LOOKERS][16];
	const char *paths[2] = { p1, p2 };

	for (const char *p : paths) {
		long err = sys_stat64(U(p), ktest_user_ptr(&st[me]));
		if (err && err != -ENOENT)
			note_bad("stat", p, err);
		if (!err && st[me].st_ino != ino)
			note_bad("stat found another inode", p, (long)st[me].st_ino);
		long fd = sys_open(U(p), O_RDONLY, 0);
		if (fd == -ENOENT)
			continue;
		if (fd < 0) {
			note_bad("open", p, fd);
			continue;
		}
		long n = sys_read((unsigned)fd, ktest_user_ptr(buf[me]), sizeof(buf[me]));
		if (n != (long)strlen(content) || memcmp(buf[me], content, (size_t)n))
			note_bad("content", p, n);
		sys_close((unsigned)fd);
		atomic_inc(&race.seen[me]);
	}
}

static int looker(void *arg)
{
	int me = (int)(long)arg;
	static char cwd[LOOKERS][64];

	// Each on a CPU of its own beside the renamer's, where there are CPUs enough: the load
	// balancer cannot be relied on to spread them.
	int cpu = (int)((unsigned)(smp_processor_id() + 1 + me) % (unsigned)num_online_cpus());
	set_cpus_allowed_ptr(current, cpumask_of(cpu));
	// One looker sits inside the moving directory: its working directory must follow it. The
	// directory can move between the two tries, so each pair of tries may miss it.
	if (me == 0) {
		int tries = 0;

		while (sys_chdir(U("/dc/a/sub")) && sys_chdir(U("/dc/b/sub")))
			if (++tries == 1000) {
				note_bad("chdir", "sub", -1);
				break;
			}
	}
	// A fixed share of work rather than "until the renames end": fairness between the
	// processes cannot be counted on here, so none may wait for another.
	for (int round = 0; round < LOOKER_ROUNDS; round++) {
		check_pair(me, "/dc/a/f", "/dc/b/f", "file", race.ino_f);
		check_pair(me, "/dc/a/sub/x", "/dc/b/sub/x", "inner", race.ino_x);
		if (me == 0) {
			long n = sys_getcwd(ktest_user_ptr(cwd[me]), sizeof(cwd[me]));
			if (n < 0 || (strcmp(cwd[me], "/dc/a/sub") && strcmp(cwd[me], "/dc/b/sub")))
				note_bad("getcwd", cwd[me], n);
		}
		// Kernel threads leave their last file references to a work item: drain them here,
		// and let the renamer have its turns also on one CPU.
		flush_delayed_fput();
		yield();
	}
	do_exit(0);
}

static void make_file(const char *path, const char *content)
{
	long fd = sys_open(U(path), O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (fd >= 0) {
		sys_write((unsigned)fd, U(content), strlen(content));
		sys_close((unsigned)fd);
	}
}

static void lookups_race_renames(struct ktest *t)
{
	static int status;
	pid_t pids[LOOKERS];
	long renames = 0;

	KTEST_ASSERT(t, sys_mkdir(U("/dc"), 0755) == 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/dc/a"), 0755), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/dc/b"), 0755), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/dc/a/sub"), 0755), 0);
	make_file("/dc/a/f", "file");
	make_file("/dc/a/sub/x", "inner");
	memset(&race, 0, sizeof(race));
	race.t = t;
	{
		static struct stat64 st;

		KTEST_ASSERT(t, sys_stat64(U("/dc/a/f"), ktest_user_ptr(&st)) == 0);
		race.ino_f = st.st_ino;
		KTEST_ASSERT(t, sys_stat64(U("/dc/a/sub/x"), ktest_user_ptr(&st)) == 0);
		race.ino_x = st.st_ino;
		KTEST_EXPECT_NE(t, race.ino_f, race.ino_x);
	}

	for (int i = 0; i < LOOKERS; i++) {
		pids[i] = kernel_thread(looker, (void *)(long)i, SIGCHLD);
		KTEST_ASSERT(t, pids[i] > 0);
	}
	for (int i = 0; i < ROUNDS; i++) {
		const char *from = i & 1 ? "/dc/b" : "/dc/a";
		const char *to = i & 1 ? "/dc/a" : "/dc/b";
		static char src[32], dst[32];

		snprintf(src, sizeof(src), "%s/f", from);
		snprintf(dst, sizeof(dst), "%s/f", to);
		renames += sys_rename(U(src), U(dst)) == 0;
		snprintf(src, sizeof(src), "%s/sub", from);
		snprintf(dst, sizeof(dst), "%s/sub", to);
		renames += sys_rename(U(src), U(dst)) == 0;
		if (i % 16 == 0)
			yield();

	}
	for (int i = 0; i < LOOKERS; i++)
		KTEST_EXPECT_EQ(t, kernel_wait4(pids[i], ktest_user_ptr(&status), 0, nullptr), pids[i]);
	KTEST_EXPECT_EQ(t, renames, 2L * ROUNDS);
	KTEST_EXPECT_EQ(t, atomic_read(&race.bad), 0);
	for (int i = 0; i < LOOKERS; i++)
		KTEST_EXPECT_GT(t, atomic_read(&race.seen[i]), 0);
	// The round count is even: everything is back where it started.
	KTEST_EXPECT_EQ(t, sys_unlink(U("/dc/a/sub/x")), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/dc/a/sub")), 0);
	KTEST_EXPECT_EQ(t, sys_unlink(U("/dc/a/f")), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/dc/a")), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/dc/b")), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/dc")), 0);
}

// A last put that keeps its dentry races kills and the shrinker: one process looks a name up and
// drops it again and again, one kills the unused entries below its directory (as a process's
// exit does to its /proc directory), one prunes the super block's unused list. /proc's entries
// are not pinned as the RAM file systems' are, so each lookup's put is the last. Each unused
// dentry must end on the list once, flagged, alive and counted: a dentry killed while its last
// put was adding it to the list stays there after it is freed.
enum { PUT_ROUNDS = 20000, PUTTERS = 3 };
#define PUT_MNT "/proc-dcache-test"

struct put_race {
	struct super_block *sb;
	struct dentry *dir;
	char name[32];
	atomic_t left;
	long done[PUTTERS];
};

static struct put_race put_race;

static int put_racer(void *arg)
{
	int me = (int)(long)arg;
	static struct stat64 st[PUTTERS];

	set_cpus_allowed_ptr(current, cpumask_of((unsigned)me % (unsigned)num_online_cpus()));
	for (int i = 0; i < PUT_ROUNDS; i++) {
		if (me == 0)
			put_race.done[me] += sys_stat64(U(put_race.name), ktest_user_ptr(&st[me])) == 0;
		else if (me == 1)
			shrink_dcache_parent(put_race.dir), put_race.done[me]++;
		else
			put_race.done[me] += prune_dcache_sb(put_race.sb, 8) > 0;
		if (i % 64 == 0)
			yield();
	}
	atomic_dec(&put_race.left);
	do_exit(0);
}

static void last_put_races_kill_and_prune(struct ktest *t)
{
	static int status;
	static char dirname[32];
	pid_t pids[PUTTERS];
	struct path dir;

	// The case's own directory in a proc of its own: its task outlives the racers.
	KTEST_ASSERT(t, proc_fixture_mount(PUT_MNT) == 0);
	snprintf(dirname, sizeof(dirname), PUT_MNT "/%d", current->pid);
	KTEST_ASSERT(t, kern_path(dirname, 0, &dir) == 0);
	memset(&put_race, 0, sizeof(put_race));
	put_race.sb = dir.dentry->d_sb;
	put_race.dir = dir.dentry;
	snprintf(put_race.name, sizeof(put_race.name), "%s/stat", dirname);
	atomic_set(&put_race.left, PUTTERS);
	for (int i = 0; i < PUTTERS; i++) {
		pids[i] = kernel_thread(put_racer, (void *)(long)i, SIGCHLD);
		KTEST_ASSERT(t, pids[i] > 0);
	}
	for (int i = 0; i < PUTTERS; i++)
		KTEST_EXPECT_EQ(t, kernel_wait4(pids[i], ktest_user_ptr(&status), 0, nullptr), pids[i]);
	KTEST_EXPECT_EQ(t, atomic_read(&put_race.left), 0);
	KTEST_EXPECT_EQ(t, put_race.done[0], (long)PUT_ROUNDS);

	struct super_block *sb = put_race.sb;
	long listed = 0, bad = 0;

	spin_lock(&dcache_lock);
	spin_lock(&sb->s_dentry_lru_lock);
	struct dentry *d;
	list_for_each_entry(d, &sb->s_dentry_lru, d_lru) {
		if (!(d->d_flags & DCACHE_LRU_LIST) || (d->d_flags & DCACHE_DENTRY_KILLED) ||
		    d->d_lockref.count < 0) {
			if (++bad <= 3)
				pr_err("dcache: listed dentry %p flags %#x count %d\n", d, d->d_flags,
				       d->d_lockref.count);
		}
		if (++listed > 1000000)
			break;
	}
	long counted = sb->s_nr_dentry_unused;
	spin_unlock(&sb->s_dentry_lru_lock);
	spin_unlock(&dcache_lock);
	path_put(&dir);
	proc_fixture_unmount(PUT_MNT);
	KTEST_EXPECT_EQ(t, bad, 0L);
	KTEST_EXPECT_EQ(t, listed, counted);
}

// Component hashes: the walk's hash_name (which finds the end of the component as it hashes)
// and full_name_hash (given the length) must agree, since both fill and search the same cache;
// the expected values are the word-at-a-time formula worked by hand.
static void name_hashes(struct ktest *t)
{
	static const struct {
		const char *path; // the component runs to the first '/' or the end
		u32 len;
		u32 hash;
	} cases[] = {
		{ "", 0, 0 },
		{ "/x", 0, 0 },
		{ "a", 1, 0x61 },
		{ "ab/c", 2, 0x6261 },
		{ "abc", 3, 0x636261 },
		{ "abcd", 4, 0x64636261u * 9 },
		{ "abcd/efgh", 4, 0x64636261u * 9 },
		{ "abcde", 5, 0x64636261u * 9 + 0x65 },
		{ "abcdefgh", 8, (0x64636261u * 9 + 0x68676665u) * 9 },
		{ "abcdefghi/", 9, (0x64636261u * 9 + 0x68676665u) * 9 + 0x69 },
		{ "\xff\xfe\x80", 3, 0x80feff },
	};

	for (const auto &c : cases) {
		u64 hl = hash_name(c.path);

		KTEST_EXPECT_EQ(t, (u32)(hl >> 32), c.len);
		KTEST_EXPECT_EQ(t, (u32)hl, c.hash);
		KTEST_EXPECT_EQ(t, full_name_hash((const unsigned char *)c.path, c.len), c.hash);
	}
}

// A name that ends at the last bytes of a mapping: the word loads must stop at the page's end
// instead of reading into the unmapped guard page behind it, for every alignment of the end.
static void name_hash_at_page_end(struct ktest *t)
{
	char *page = (char *)vmalloc(PAGE_SIZE);

	KTEST_ASSERT(t, page);
	for (unsigned len = 1; len <= 7; len++) {
		char *name = page + PAGE_SIZE - len - 1;
		u32 want;

		memset(page, 'q', PAGE_SIZE);
		for (unsigned i = 0; i < len; i++)
			name[i] = (char)('a' + i);
		name[len] = 0;
		want = full_name_hash((const unsigned char *)name, len);
		KTEST_EXPECT_EQ(t, hash_name(name), (u64)want | (u64)len << 32);
		// Running to the page's last byte: the length alone bounds the read.
		char copy[8] = {};
		memcpy(copy, name + 1, len);
		KTEST_EXPECT_EQ(t, full_name_hash((const unsigned char *)name + 1, len),
				full_name_hash((const unsigned char *)copy, len));
	}
	vfree(page);
}

// A new dentry's name, for the lengths each way of copying it takes (none, a byte, two and four
// byte pieces, memcpy, the inline buffer's last fit and an allocated name): ending at the last
// byte of a mapping, so that a copy reading past the name faults, and read back byte for byte
// with its terminator, so that a piece stored short or in the wrong place shows.
static void alloc_name_lengths(struct ktest *t)
{
	static const u32 lens[] = { 0, 1, 2, 3, 4, 5, 7, 8, 9, 12, DNAME_INLINE_LEN - 1,
				    DNAME_INLINE_LEN, DNAME_INLINE_LEN + 5 };
	char *page = (char *)vmalloc(PAGE_SIZE);
	struct path root;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, kern_path("/", 0, &root) == 0);
	for (u32 len : lens) {
		char *name = page + PAGE_SIZE - len;
		struct qstr q;
		struct dentry *d;

		memset(page, 'q', PAGE_SIZE);
		for (u32 i = 0; i < len; i++)
			name[i] = (char)('a' + i % 26);
		q.name = (const unsigned char *)name;
		q.len = len;
		q.hash = full_name_hash(q.name, len);
		d = d_alloc_pseudo(root.dentry->d_sb, &q);
		KTEST_ASSERT(t, d);
		KTEST_EXPECT_EQ(t, d->d_name.len, len);
		KTEST_EXPECT_EQ(t, d->d_name.hash, q.hash);
		KTEST_EXPECT_EQ(t, memcmp(d->d_name.name, name, len), 0);
		KTEST_EXPECT_EQ(t, (int)d->d_name.name[len], 0);
		KTEST_EXPECT_EQ(t, strlen((const char *)d->d_name.name), (size_t)len);
		dput(d);
	}
	path_put(&root);
	vfree(page);
}

KTEST_SUITE(dcache, KTEST_CASE(lookups_race_renames), KTEST_CASE(name_hashes),
	    KTEST_CASE(name_hash_at_page_end), KTEST_CASE(alloc_name_lengths));
// Apart from the rest: it races CPUs truly at once.
KTEST_SUITE(dcache_lru, KTEST_CASE(last_put_races_kill_and_prune));
