// inotify from a program: the records of every operation on a tmpfs directory and on watched
// files themselves, rename cookies, merging of repeats, the queue limit and its overflow record,
// the record layout with padded names, watch updates and removal, the per-user limits through
// /proc/sys/fs/inotify, fdinfo, poll, FIONREAD and SIGIO, and the refusals.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum {
	NR_umount2 = 52,
	NR_inotify_init = 291,
	NR_inotify_add_watch = 292,
	NR_inotify_rm_watch = 293,
	NR_inotify_init1 = 332,
};
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;
constexpr int O_NONBLOCK = 04000, O_CLOEXEC = 02000000, O_DIRECTORY = 0200000, O_ASYNC = 020000;
constexpr unsigned F_SETFL = 4, F_GETFL = 3, F_SETOWN = 8;
constexpr unsigned FIONREAD = 0x541b;
constexpr long EBADF = 9, EAGAIN = 11, EINVAL = 22, ENOENT = 2, ENOTDIR = 20, EMFILE = 24,
	       ENOSPC = 28, ENOTTY = 25;
constexpr int SIGIO = 29;

constexpr uint32_t IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8,
		   IN_CLOSE_NOWRITE = 0x10, IN_OPEN = 0x20, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80,
		   IN_CREATE = 0x100, IN_DELETE = 0x200, IN_DELETE_SELF = 0x400,
		   IN_MOVE_SELF = 0x800, IN_UNMOUNT = 0x2000, IN_Q_OVERFLOW = 0x4000,
		   IN_IGNORED = 0x8000, IN_ONLYDIR = 0x01000000, IN_MASK_ADD = 0x20000000,
		   IN_ISDIR = 0x40000000, IN_ONESHOT = 0x80000000, IN_ALL_EVENTS = 0xfff;

long inotify_init1(int flags) { return sys(NR_inotify_init1, flags); }
long add_watch(long fd, const char *path, uint32_t mask)
{
	return sys(NR_inotify_add_watch, fd, path, mask);
}
long rm_watch(long fd, long wd) { return sys(NR_inotify_rm_watch, fd, wd); }
long open(const char *p, int flags, int mode = 0) { return sys(__NR_open, p, flags, mode); }
long ioctl(long fd, unsigned cmd, void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }

struct pollfd {
	int fd;
	short events, revents;
};
} // namespace
// ---- end of the system-call block ----

#define DIR "/tmp-inotify"

struct record {
	int wd;
	uint32_t mask, cookie, len;
	char name[64];
};

// Reads whatever is queued (non-blocking descriptor) into records; the count, or -1 on a
// malformed stream.
static int drain(long fd, record *out, int max)
{
	static char buf[4096] __attribute__((aligned(4)));
	int n = 0;

	return read_queued(fd, buf, sizeof(buf), [&](const char *bytes, long got) {
		int records = 0;

		for (long off = 0; off < got; records++, n++) {
			record r;

			memcpy(&r, bytes + off, 16);
			if (off + 16 + (long)r.len > got || r.len >= sizeof(r.name))
				return -1;
			memset(r.name, 0, sizeof(r.name));
			memcpy(r.name, bytes + off + 16, r.len);
			if (n < max)
				out[n] = r;
			off += 16 + (long)r.len;
		}
		return records;
	});
}

static void touch(const char *path)
{
	close((int)open(path, O_CREAT | O_WRONLY, 0644));
}

static void set_sysctl(const char *name, long v)
{
	char path[96], text[24];
	long fd;

	snprintf(path, sizeof(path), "/proc/sys/fs/inotify/%s", name);
	snprintf(text, sizeof(text), "%ld\n", v);
	fd = open(path, O_WRONLY);
	if (fd >= 0) {
		write((int)fd, text, strlen(text));
		close((int)fd);
	}
}

static long get_sysctl(const char *name)
{
	char path[96], text[24] = {};
	long fd, v = 0;

	snprintf(path, sizeof(path), "/proc/sys/fs/inotify/%s", name);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	read((int)fd, text, sizeof(text) - 1);
	close((int)fd);
	for (const char *p = text; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

static bool setup(void)
{
	// /proc may already be there (another program mounted it): a second mount is harmless.
	long self = open("/proc/self", O_RDONLY | O_DIRECTORY);

	if (self < 0) {
		sys(__NR_mkdir, "/proc", 0555);
		sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
	} else {
		close((int)self);
	}
	return mount_scratch(DIR);
}

// Every operation on names and data in a watched tmpfs directory, in order, with the record it
// gives: the directory's own open, listing and close, then its children's events by name.
UTEST(every_operation_on_tmpfs)
{
	UASSERT(setup());
	long in = inotify_init1(O_NONBLOCK);
	UASSERT(in >= 0);
	long wd = add_watch(in, DIR, IN_ALL_EVENTS);
	UEXPECT_EQ(wd, 1);

	long d = open(DIR, O_RDONLY | O_DIRECTORY);
	char dents[512];
	UEXPECT(sys(__NR_getdents64, d, dents, sizeof(dents)) > 0);
	close((int)d);
	long f = open(DIR "/f", O_CREAT | O_WRONLY, 0644);
	UEXPECT_EQ(write((int)f, "abc", 3), 3);
	close((int)f);
	f = open(DIR "/f", O_RDONLY);
	char c[3];
	UEXPECT_EQ(read((int)f, c, 3), 3);
	close((int)f);
	UEXPECT_EQ(sys(__NR_chmod, DIR "/f", 0600), 0);
	UEXPECT_EQ(sys(__NR_truncate, DIR "/f", 1), 0);
	UEXPECT_EQ(sys(__NR_mkdir, DIR "/sub", 0755), 0);
	UEXPECT_EQ(sys(__NR_rename, DIR "/f", DIR "/g"), 0);
	UEXPECT_EQ(sys(__NR_link, DIR "/g", DIR "/h"), 0);
	UEXPECT_EQ(sys(__NR_symlink, "g", DIR "/s"), 0);
	UEXPECT_EQ(sys(__NR_unlink, DIR "/g"), 0);
	UEXPECT_EQ(sys(__NR_rmdir, DIR "/sub"), 0);

	static const struct {
		uint32_t mask;
		const char *name;
	} want[] = {
		{ IN_OPEN | IN_ISDIR, "" },
		{ IN_ACCESS | IN_ISDIR, "" },
		{ IN_CLOSE_NOWRITE | IN_ISDIR, "" },
		{ IN_CREATE, "f" },
		{ IN_OPEN, "f" },
		{ IN_MODIFY, "f" },
		{ IN_CLOSE_WRITE, "f" },
		{ IN_OPEN, "f" },
		{ IN_ACCESS, "f" },
		{ IN_CLOSE_NOWRITE, "f" },
		{ IN_ATTRIB, "f" },
		{ IN_MODIFY, "f" },
		{ IN_CREATE | IN_ISDIR, "sub" },
		{ IN_MOVED_FROM, "f" },
		{ IN_MOVED_TO, "g" },
		{ IN_CREATE, "h" },
		{ IN_CREATE, "s" },
		{ IN_DELETE, "g" },
		{ IN_DELETE | IN_ISDIR, "sub" },
	};
	record r[32];
	int n = drain(in, r, 32);
	UEXPECT_EQ(n, (int)(sizeof(want) / sizeof(want[0])));
	for (int i = 0; i < n && i < (int)(sizeof(want) / sizeof(want[0])); i++) {
		if (r[i].mask != want[i].mask || strcmp(r[i].name, want[i].name) || r[i].wd != 1)
			utest_fail(t, __FILE__, __LINE__, "record %d: wd %d mask %x \"%s\", want %x \"%s\"",
				   i, r[i].wd, r[i].mask, r[i].name, want[i].mask, want[i].name);
		// Only the two halves of the rename carry a cookie, and the same one.
		bool moved = r[i].mask & (IN_MOVED_FROM | IN_MOVED_TO);
		UEXPECT_EQ(r[i].cookie != 0, moved);
	}
	if (n >= 15)
		UEXPECT_EQ(r[13].cookie, r[14].cookie);
	close((int)in);
	unmount_scratch(DIR);
}

// The watched objects' own events: link count, deletion, moving; a rename across directories
// pairs its two records by cookie; each watch ends with one IN_IGNORED.
UTEST(self_events_and_cookies)
{
	UASSERT(setup());
	UASSERT(sys(__NR_mkdir, DIR "/a", 0755) == 0 && sys(__NR_mkdir, DIR "/b", 0755) == 0);
	touch(DIR "/a/file");
	touch(DIR "/mover");
	UASSERT(sys(__NR_mkdir, DIR "/gone", 0755) == 0);
	long in = inotify_init1(O_NONBLOCK);
	long wa = add_watch(in, DIR "/a", IN_MOVED_FROM);
	long wb = add_watch(in, DIR "/b", IN_MOVED_TO);
	long wf = add_watch(in, DIR "/a/file", IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
	long wm = add_watch(in, DIR "/mover", IN_MOVE_SELF);
	long wg = add_watch(in, DIR "/gone", IN_DELETE_SELF);
	UASSERT(wa > 0 && wb > 0 && wf > 0 && wm > 0 && wg > 0);

	UEXPECT_EQ(sys(__NR_rename, DIR "/a/file", DIR "/b/file2"), 0);
	UEXPECT_EQ(sys(__NR_rename, DIR "/mover", DIR "/moved"), 0);
	UEXPECT_EQ(sys(__NR_unlink, DIR "/b/file2"), 0);
	UEXPECT_EQ(sys(__NR_rmdir, DIR "/gone"), 0);

	const struct {
		long wd;
		uint32_t mask;
		const char *name;
	} want[] = {
		{ wa, IN_MOVED_FROM, "file" }, { wb, IN_MOVED_TO, "file2" },
		{ wf, IN_MOVE_SELF, "" },      { wm, IN_MOVE_SELF, "" },
		{ wf, IN_ATTRIB, "" },	       { wf, IN_DELETE_SELF, "" },
		{ wf, IN_IGNORED, "" },	       { wg, IN_DELETE_SELF, "" },
		{ wg, IN_IGNORED, "" },
	};
	record r[16];
	int n = drain(in, r, 16);
	UEXPECT_EQ(n, (int)(sizeof(want) / sizeof(want[0])));
	for (int i = 0; i < n && i < (int)(sizeof(want) / sizeof(want[0])); i++) {
		if (r[i].wd != want[i].wd || r[i].mask != want[i].mask || strcmp(r[i].name, want[i].name))
			utest_fail(t, __FILE__, __LINE__, "record %d: wd %d mask %x \"%s\", want %ld %x \"%s\"",
				   i, r[i].wd, r[i].mask, r[i].name, want[i].wd, want[i].mask, want[i].name);
	}
	if (n >= 2) {
		UEXPECT(r[0].cookie != 0);
		UEXPECT_EQ(r[0].cookie, r[1].cookie);
	}
	// The deleted objects' watches are gone.
	UEXPECT_EQ(rm_watch(in, wf), -EINVAL);
	UEXPECT_EQ(rm_watch(in, wg), -EINVAL);
	close((int)in);
	unmount_scratch(DIR);
}

// The last name of a watched object going away reports IN_DELETE_SELF, then IN_IGNORED, however
// it goes and whatever else holds the object; a name that is not the last reports neither.
UTEST(delete_self_before_ignored)
{
	UASSERT(setup());
	static const struct {
		const char *what;
		bool dir;
		bool held_open;  // a descriptor on the object stays open across the removal
		bool other_link; // another hard link remains
		bool whole_mask;
	} cases[] = {
		{ "directory", true, false, false, false },
		{ "directory, all events", true, false, false, true },
		{ "open directory", true, true, false, true },
		{ "file", false, false, false, false },
		{ "file, all events", false, false, false, true },
		{ "open file", false, true, false, true },
		{ "file with another link", false, false, true, true },
	};
	for (const auto &c : cases) {
		long held = -1;

		if (c.dir)
			sys(__NR_mkdir, DIR "/victim", 0755);
		else
			touch(DIR "/victim");
		if (c.other_link)
			sys(__NR_link, DIR "/victim", DIR "/other");
		if (c.held_open)
			held = open(DIR "/victim", O_RDONLY);
		long in = inotify_init1(O_NONBLOCK);
		long wd = add_watch(in, DIR "/victim", c.whole_mask ? IN_ALL_EVENTS : IN_DELETE_SELF);
		long err = c.dir ? sys(__NR_rmdir, DIR "/victim") : sys(__NR_unlink, DIR "/victim");
		// An object still open goes (and says so) when its last user lets it go.
		if (held >= 0)
			close((int)held);
		record r[8];
		int n = drain(in, r, 8);
		uint32_t got[2] = { n > 0 ? r[n > 1 ? n - 2 : 0].mask : 0, n > 0 ? r[n - 1].mask : 0 };

		if (err || wd <= 0)
			utest_fail(t, __FILE__, __LINE__, "%s: watch %ld, removal %ld", c.what, wd, err);
		else if (c.other_link ? n != (c.whole_mask ? 1 : 0) || (n && got[1] != IN_ATTRIB)
				      : n < 2 || got[0] != IN_DELETE_SELF || got[1] != IN_IGNORED)
			utest_fail(t, __FILE__, __LINE__, "%s: %d records, last 0x%x 0x%x", c.what, n,
				   got[0], got[1]);
		close((int)in);
		sys(__NR_unlink, DIR "/other");
	}
	unmount_scratch(DIR);
}

// Identical back-to-back records fold into one; anything in between keeps them apart.
UTEST(repeats_merge)
{
	UASSERT(setup());
	touch(DIR "/m");
	long in = inotify_init1(O_NONBLOCK);
	UASSERT(add_watch(in, DIR "/m", IN_MODIFY | IN_ACCESS) == 1);
	long f = open(DIR "/m", O_RDWR);
	char c;
	write((int)f, "x", 1);
	write((int)f, "y", 1);
	record r[8];
	UEXPECT_EQ(drain(in, r, 8), 1);
	write((int)f, "x", 1);
	sys(__NR_lseek, f, 0, 0);
	read((int)f, &c, 1);
	write((int)f, "y", 1);
	UEXPECT_EQ(drain(in, r, 8), 3);
	UEXPECT_EQ(r[1].mask, IN_ACCESS);
	close((int)f);
	close((int)in);
	unmount_scratch(DIR);
}

// A queue limited to 4 takes 4 records and then one overflow record (wd -1); FIONREAD counts
// every queued byte. The limit is read when the descriptor is made.
UTEST(queue_limit_overflow_and_fionread)
{
	UASSERT(setup());
	long old = get_sysctl("max_queued_events");
	UEXPECT_EQ(old, 16384);
	set_sysctl("max_queued_events", 4);
	UEXPECT_EQ(get_sysctl("max_queued_events"), 4);
	long in = inotify_init1(O_NONBLOCK);
	set_sysctl("max_queued_events", old);
	UASSERT(add_watch(in, DIR, IN_CREATE) == 1);
	char name[32];
	for (int i = 0; i < 10; i++) {
		snprintf(name, sizeof(name), DIR "/n%d", i);
		touch(name);
	}
	int bytes = -1;
	UEXPECT_EQ(ioctl(in, FIONREAD, &bytes), 0);
	UEXPECT_EQ(bytes, 4 * 32 + 16);
	UEXPECT_EQ(ioctl(in, 0x5401, &bytes), -ENOTTY);
	record r[16];
	UEXPECT_EQ(drain(in, r, 16), 5);
	UEXPECT_EQ(r[3].mask, IN_CREATE);
	UEXPECT_EQ(strcmp(r[3].name, "n3"), 0);
	UEXPECT_EQ(r[4].wd, -1);
	UEXPECT_EQ(r[4].mask, IN_Q_OVERFLOW);
	UEXPECT_EQ(r[4].len, 0u);
	// Once read, the queue takes events again.
	touch(DIR "/again");
	UEXPECT_EQ(drain(in, r, 16), 1);
	close((int)in);
	unmount_scratch(DIR);
}

// A name's field is padded with zeros to the next multiple of 16 beyond its terminator; a
// buffer too small for the next record fails unless records were already copied.
UTEST(record_layout_and_small_buffers)
{
	UASSERT(setup());
	long in = inotify_init1(O_NONBLOCK);
	UASSERT(add_watch(in, DIR, IN_CREATE | IN_DELETE) == 1);
	static const struct {
		const char *name;
		uint32_t len;
	} cases[] = { { "a", 16 }, { "fifteen-bytes-x", 16 }, { "sixteen-bytes-xy", 32 } };
	for (const auto &c : cases) {
		char path[64], buf[64];

		snprintf(path, sizeof(path), DIR "/%s", c.name);
		touch(path);
		memset(buf, 0x55, sizeof(buf));
		UEXPECT_EQ(read((int)in, buf, sizeof(buf)), (long)(16 + c.len));
		record r;
		memcpy(&r, buf, 16);
		UEXPECT_EQ(r.len, c.len);
		UEXPECT_EQ(strcmp(buf + 16, c.name), 0);
		for (uint32_t i = (uint32_t)strlen(c.name); i < c.len; i++)
			UEXPECT_EQ(buf[16 + i], 0);
	}
	touch(DIR "/x");
	char small[16];
	UEXPECT_EQ(read((int)in, small, sizeof(small)), -EINVAL);
	UEXPECT_EQ(read((int)in, small, 0), -EINVAL);
	// The record stays queued; a second one after it is not copied into a buffer with room
	// for only the first.
	sys(__NR_unlink, DIR "/x");
	char buf[40];
	UEXPECT_EQ(read((int)in, buf, sizeof(buf)), 32);
	UEXPECT_EQ(read((int)in, buf, sizeof(buf)), 32);
	UEXPECT_EQ(read((int)in, buf, sizeof(buf)), -EAGAIN);
	close((int)in);
	unmount_scratch(DIR);
}

static bool fdinfo_mask(long fd, int wd, uint32_t *mask)
{
	char path[64], text[512] = {}, key[32];
	long f;

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
	f = open(path, O_RDONLY);
	if (f < 0)
		return false;
	read((int)f, text, sizeof(text) - 1);
	close((int)f);
	snprintf(key, sizeof(key), "inotify wd:%x ", wd);
	for (const char *p = text; *p; p++) {
		if (strncmp(p, key, strlen(key)))
			continue;
		const char *m = p;
		while (*m && strncmp(m, " mask:", 6))
			m++;
		if (!*m)
			return false;
		uint32_t v = 0;
		for (m += 6; (*m >= '0' && *m <= '9') || (*m >= 'a' && *m <= 'f'); m++)
			v = v * 16 + (uint32_t)(*m <= '9' ? *m - '0' : *m - 'a' + 10);
		*mask = v;
		return true;
	}
	return false;
}

// Adding a watch on a watched inode gives its descriptor back, replacing or (with IN_MASK_ADD)
// growing its mask; removal and one-shot watches end with IN_IGNORED; numbers are not reused at
// once. fdinfo shows each watch with its mask and file handle.
UTEST(watch_updates_removal_and_fdinfo)
{
	UASSERT(setup());
	touch(DIR "/w");
	long in = inotify_init1(O_NONBLOCK);
	uint32_t mask = 0;
	UEXPECT_EQ(add_watch(in, DIR "/w", IN_ACCESS), 1);
	UEXPECT(fdinfo_mask(in, 1, &mask));
	UEXPECT_EQ(mask, 0x0800a000u | IN_ACCESS);
	UEXPECT_EQ(add_watch(in, DIR "/w", IN_MODIFY), 1);
	UEXPECT(fdinfo_mask(in, 1, &mask));
	UEXPECT_EQ(mask, 0x0800a000u | IN_MODIFY);
	UEXPECT_EQ(add_watch(in, DIR "/w", IN_ATTRIB | IN_MASK_ADD), 1);
	UEXPECT(fdinfo_mask(in, 1, &mask));
	UEXPECT_EQ(mask, 0x0800a000u | IN_MODIFY | IN_ATTRIB);

	char path[64], text[512] = {};
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", in);
	long f = open(path, O_RDONLY);
	read((int)f, text, sizeof(text) - 1);
	close((int)f);
	const char *line = text;
	while (*line && strncmp(line, "inotify wd:1 ino:", 17))
		line++;
	UEXPECT(*line);
	const char *fh = line;
	while (*fh && strncmp(fh, " fhandle-bytes:8 fhandle-type:1 f_handle:", 41))
		fh++;
	UEXPECT(*fh);

	record r[8];
	UEXPECT_EQ(rm_watch(in, 1), 0);
	UEXPECT_EQ(drain(in, r, 8), 1);
	UEXPECT_EQ(r[0].wd, 1);
	UEXPECT_EQ(r[0].mask, IN_IGNORED);
	UEXPECT_EQ(rm_watch(in, 1), -EINVAL);
	UEXPECT(!fdinfo_mask(in, 1, &mask));

	UEXPECT_EQ(add_watch(in, DIR "/w", IN_ATTRIB | IN_ONESHOT), 2);
	sys(__NR_chmod, DIR "/w", 0600);
	sys(__NR_chmod, DIR "/w", 0644);
	UEXPECT_EQ(drain(in, r, 8), 2);
	UEXPECT_EQ(r[0].mask, IN_ATTRIB);
	UEXPECT_EQ(r[0].wd, 2);
	UEXPECT_EQ(r[1].mask, IN_IGNORED);
	UEXPECT_EQ(r[1].wd, 2);
	UEXPECT_EQ(add_watch(in, DIR "/w", IN_ATTRIB), 3);
	close((int)in);
	unmount_scratch(DIR);
}

UTEST(refusals)
{
	UASSERT(setup());
	touch(DIR "/file");
	long in = inotify_init1(O_CLOEXEC);
	UASSERT(in >= 0);
	UEXPECT_EQ(inotify_init1(1), -EINVAL);
	UEXPECT_EQ(inotify_init1(O_RDWR), -EINVAL);
	UEXPECT_EQ(add_watch(in, DIR, 0), -EINVAL);
	UEXPECT_EQ(add_watch(in, DIR, 0x00010000), -EINVAL);
	UEXPECT_EQ(add_watch(999, DIR, IN_ACCESS), -EBADF);
	long notino = open(DIR "/file", O_RDONLY);
	UEXPECT_EQ(add_watch(notino, DIR, IN_ACCESS), -EINVAL);
	UEXPECT_EQ(rm_watch(notino, 1), -EINVAL);
	UEXPECT_EQ(rm_watch(999, 1), -EBADF);
	UEXPECT_EQ(rm_watch(in, 7), -EINVAL);
	UEXPECT_EQ(rm_watch(in, -1), -EINVAL);
	UEXPECT_EQ(add_watch(in, DIR "/none", IN_ACCESS), -ENOENT);
	UEXPECT_EQ(add_watch(in, DIR "/file", IN_ACCESS | IN_ONLYDIR), -ENOTDIR);
	UEXPECT_EQ(add_watch(in, nullptr, IN_ACCESS), -14);
	close((int)notino);

	// The per-user watch limit counts this user's watches in every descriptor.
	long watches = get_sysctl("max_user_watches");
	UEXPECT_EQ(watches, 8192);
	// The limits take no negative value.
	long sw = open("/proc/sys/fs/inotify/max_user_watches", O_WRONLY);
	UEXPECT_EQ(write((int)sw, "-1\n", 3), -EINVAL);
	close((int)sw);
	UEXPECT_EQ(get_sysctl("max_user_watches"), watches);
	UEXPECT_EQ(add_watch(in, DIR, IN_ACCESS), 1);
	set_sysctl("max_user_watches", 1);
	UEXPECT_EQ(add_watch(in, DIR "/file", IN_ACCESS), -ENOSPC);
	UEXPECT_EQ(add_watch(in, DIR, IN_MODIFY), 1);
	set_sysctl("max_user_watches", watches);
	UEXPECT_EQ(add_watch(in, DIR "/file", IN_ACCESS), 2);

	long instances = get_sysctl("max_user_instances");
	UEXPECT_EQ(instances, 128);
	set_sysctl("max_user_instances", 1);
	UEXPECT_EQ(inotify_init1(0), -EMFILE);
	UEXPECT_EQ(sys(NR_inotify_init), -EMFILE);
	set_sysctl("max_user_instances", instances);
	long second = sys(NR_inotify_init);
	UEXPECT(second >= 0);
	close((int)second);
	close((int)in);
	unmount_scratch(DIR);
}

// poll sees queued records; a reader sleeping in read is woken by another process's event; a
// descriptor set for SIGIO signals its owner.
UTEST(poll_blocking_read_and_sigio)
{
	UASSERT(setup());
	long in = inotify_init1(0);
	UASSERT(add_watch(in, DIR, IN_CREATE) == 1);
	struct pollfd p = { (int)in, 0x41, 0 };
	UEXPECT_EQ(sys(__NR_poll, &p, 1, 0), 0);
	pid_t child = fork();
	if (child == 0) {
		struct ktimespec ts = { 0, 20 * 1000 * 1000 };
		sys(__NR_nanosleep, &ts, nullptr);
		touch(DIR "/from-child");
		exit(0);
	}
	char buf[64];
	UEXPECT_EQ(read((int)in, buf, sizeof(buf)), 32);
	UEXPECT_EQ(strcmp(buf + 16, "from-child"), 0);
	int status;
	wait4(child, &status, 0, nullptr);
	touch(DIR "/second");
	UEXPECT_EQ(sys(__NR_poll, &p, 1, 0), 1);
	UEXPECT_EQ(p.revents, 0x41);

	ksigset_t set = {}, old;
	ksigaddset(&set, SIGIO);
	rt_sigprocmask(0, &set, &old);
	UEXPECT_EQ(fcntl(in, F_SETOWN, (unsigned long)getpid()), 0);
	UEXPECT_EQ(fcntl(in, F_SETFL, (unsigned long)fcntl(in, F_GETFL) | O_ASYNC), 0);
	UEXPECT(fcntl(in, F_GETFL) & O_ASYNC);
	touch(DIR "/third");
	struct ksiginfo info;
	struct ktimespec zero = { 0, 0 };
	UEXPECT_EQ(rt_sigtimedwait(&set, &info, &zero), SIGIO);
	rt_sigprocmask(2, &old, nullptr);
	close((int)in);
	unmount_scratch(DIR);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
