// fanotify from a program: records with descriptors for inode and mount marks on tmpfs, merging
// of one process's events on one file, directories only with the on-dir bit, ignored masks and
// their re-arming by writes, the record buffer rules, fdinfo, and the refusals (EPERM for an
// unprivileged caller).
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_umount2 = 52, NR_fanotify_init = 338, NR_fanotify_mark = 339 };
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_DIRECTORY = 0200000;
constexpr unsigned FIONREAD = 0x541b;
constexpr long EPERM = 1, ENOENT = 2, EBADF = 9, EAGAIN = 11, EINVAL = 22, ENOTDIR = 20;
constexpr int AT_FDCWD = -100;

constexpr unsigned FAN_CLOEXEC = 0x1, FAN_NONBLOCK = 0x2, FAN_CLASS_CONTENT = 0x4,
		   FAN_UNLIMITED_QUEUE = 0x10;
constexpr unsigned FAN_MARK_ADD = 0x1, FAN_MARK_REMOVE = 0x2, FAN_MARK_ONLYDIR = 0x8,
		   FAN_MARK_MOUNT = 0x10, FAN_MARK_IGNORED_MASK = 0x20,
		   FAN_MARK_IGNORED_SURV_MODIFY = 0x40, FAN_MARK_FLUSH = 0x80;
constexpr uint32_t FAN_ACCESS = 0x1, FAN_MODIFY = 0x2, FAN_CLOSE_WRITE = 0x8,
		   FAN_CLOSE_NOWRITE = 0x10, FAN_OPEN = 0x20, FAN_OPEN_PERM = 0x10000,
		   FAN_ONDIR = 0x40000000, FAN_EVENT_ON_CHILD = 0x08000000;

struct metadata {
	uint32_t event_len;
	uint8_t vers, reserved;
	uint16_t metadata_len;
	uint64_t mask;
	int32_t fd, pid;
} __attribute__((aligned(8)));
static_assert(sizeof(metadata) == 24);

long open(const char *p, int flags, int mode = 0) { return sys(__NR_open, p, flags, mode); }
long fan_init(unsigned flags, unsigned f_flags) { return sys(NR_fanotify_init, flags, f_flags); }
long fan_mark(long fd, unsigned flags, uint64_t mask, int dfd, const char *path)
{
	return sys(NR_fanotify_mark, fd, flags, (uint32_t)mask, (uint32_t)(mask >> 32), dfd, path);
}
long ioctl(long fd, unsigned cmd, void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }
} // namespace
// ---- end of the system-call block ----

#define DIR "/tmp-fanotify"

static const char *strstr_(const char *hay, const char *needle)
{
	size_t n = strlen(needle);

	for (; *hay && *hay != '\n'; hay++)
		if (!strncmp(hay, needle, n))
			return hay;
	return nullptr;
}

// Reads every queued record of a non-blocking listener; the caller closes their descriptors.
static int drain(long fan, metadata *out, int max)
{
	metadata buf[8];
	int n = 0;

	return read_queued(fan, buf, sizeof(buf), [&](const char *, long got) {
		for (long i = 0; i < got / 24; i++, n++)
			if (n < max)
				out[n] = buf[i];
		return (int)(got / 24);
	});
}

// One process opening, writing and closing a marked file gives one record with all three bits;
// its descriptor reads the file, and reading through it produces no further record.
UTEST(inode_mark_record_and_descriptor)
{
	UASSERT(mount_scratch(DIR));
	put_file(DIR "/f", "hello");
	long fan = fan_init(FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
	UASSERT(fan >= 0);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE |
				FAN_CLOSE_NOWRITE | FAN_ACCESS, AT_FDCWD, DIR "/f"), 0);
	long f = open(DIR "/f", O_WRONLY);
	write((int)f, "J", 1);
	close((int)f);
	int bytes = -1;
	UEXPECT_EQ(ioctl(fan, FIONREAD, &bytes), 0);
	UEXPECT_EQ(bytes, 24);
	metadata m[4];
	UASSERT(drain(fan, m, 4) == 1);
	UEXPECT_EQ(m[0].event_len, 24u);
	UEXPECT_EQ(m[0].vers, 3);
	UEXPECT_EQ(m[0].metadata_len, 24);
	UEXPECT_EQ(m[0].mask, (uint64_t)(FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE));
	UEXPECT_EQ(m[0].pid, getpid());
	UASSERT(m[0].fd >= 0);
	char c = 0;
	UEXPECT_EQ(read(m[0].fd, &c, 1), 1);
	UEXPECT_EQ(c, 'J');
	close(m[0].fd);
	UEXPECT_EQ(drain(fan, m, 4), 0);
	close((int)fan);
	unmount_scratch(DIR);
}

// A mount mark hears every file of the mount; a directory only with the on-dir bit; a socket or
// device never (none here: a symbolic link's own open cannot happen).
UTEST(mount_mark_and_directories)
{
	UASSERT(mount_scratch(DIR));
	UASSERT(sys(__NR_mkdir, DIR "/d", 0755) == 0);
	put_file(DIR "/d/g", "x");
	long fan = fan_init(FAN_NONBLOCK, O_RDONLY);
	UASSERT(fan >= 0);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, DIR), 0);
	long f = open(DIR "/d/g", O_RDONLY);
	close((int)f);
	long d = open(DIR "/d", O_RDONLY | O_DIRECTORY);
	close((int)d);
	metadata m[4];
	UEXPECT_EQ(drain(fan, m, 4), 1);
	UEXPECT_EQ(m[0].mask, (uint64_t)FAN_OPEN);
	close(m[0].fd);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_ONDIR, AT_FDCWD, DIR),
		   0);
	d = open(DIR "/d", O_RDONLY | O_DIRECTORY);
	close((int)d);
	UEXPECT_EQ(drain(fan, m, 4), 1);
	close(m[0].fd);
	// Flushing the mount marks silences the mount.
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr), 0);
	f = open(DIR "/d/g", O_RDONLY);
	close((int)f);
	UEXPECT_EQ(drain(fan, m, 4), 0);
	close((int)fan);
	unmount_scratch(DIR);
}

// An ignored open on the inode silences the mount mark until a write re-arms it; one that
// survives writes stays; one asked for while the file is open for writing is not set.
UTEST(ignored_masks)
{
	UASSERT(mount_scratch(DIR));
	put_file(DIR "/i", "x");
	long fan = fan_init(FAN_NONBLOCK, O_RDONLY);
	UASSERT(fan >= 0);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, DIR), 0);
	static const struct {
		unsigned flags;
		int after_write;
	} cases[] = { { 0, 1 }, { FAN_MARK_IGNORED_SURV_MODIFY, 0 } };
	metadata m[8];
	for (const auto &c : cases) {
		UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | c.flags, FAN_OPEN,
				    AT_FDCWD, DIR "/i"), 0);
		close((int)open(DIR "/i", O_RDONLY));
		UEXPECT_EQ(drain(fan, m, 8), 0);
		// The write's own open is silenced too; the next open shows whether it re-armed.
		long w = open(DIR "/i", O_WRONLY);
		write((int)w, "y", 1);
		close((int)w);
		close((int)open(DIR "/i", O_RDONLY));
		int n = drain(fan, m, 8);
		UEXPECT_EQ(n, c.after_write);
		for (int i = 0; i < n && i < 8; i++)
			close(m[i].fd);
		UEXPECT_EQ(fan_mark(fan, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN, AT_FDCWD,
				    DIR "/i"), 0);
	}
	long w = open(DIR "/i", O_WRONLY);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN, AT_FDCWD, DIR "/i"),
		   0);
	close((int)w);
	int n = drain(fan, m, 8);
	for (int i = 0; i < n && i < 8; i++)
		close(m[i].fd);
	close((int)open(DIR "/i", O_RDONLY));
	UEXPECT_EQ(drain(fan, m, 8), 1);
	close(m[0].fd);
	// Nothing is left on the inode: removing again finds no mark.
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, DIR "/i"), -ENOENT);
	close((int)fan);
	unmount_scratch(DIR);
}

// Records are read whole: 23 bytes is too small, 48 takes two. Writes are refused. fdinfo
// shows the flags and each mark.
UTEST(read_rules_write_and_fdinfo)
{
	UASSERT(mount_scratch(DIR));
	put_file(DIR "/a", "a");
	put_file(DIR "/b", "b");
	long fan = fan_init(FAN_NONBLOCK | FAN_CLASS_CONTENT, O_RDONLY);
	UASSERT(fan >= 0);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, DIR "/a"), 0);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, DIR "/b"), 0);
	close((int)open(DIR "/a", O_RDONLY));
	close((int)open(DIR "/b", O_RDONLY));
	metadata m[2];
	UEXPECT_EQ(read((int)fan, m, 23), -EINVAL);
	UEXPECT_EQ(read((int)fan, m, 48), 48);
	close(m[0].fd);
	close(m[1].fd);
	UEXPECT_EQ(write((int)fan, m, 24), -EINVAL);

	char path[64], text[512] = {};
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fan);
	long f = open(path, O_RDONLY);
	if (f < 0) {
		sys(__NR_mkdir, "/proc", 0555);
		sys(__NR_mount, "proc", "/proc", "proc", 0, nullptr);
		f = open(path, O_RDONLY);
	}
	UASSERT(f >= 0);
	read((int)f, text, sizeof(text) - 1);
	close((int)f);
	const char *p = text;
	while (*p && strncmp(p, "fanotify flags:4 event-flags:0\n", 31))
		p++;
	UEXPECT(*p);
	int marks = 0;
	for (p = text; *p; p++)
		if (!strncmp(p, "fanotify ino:", 13) && ++marks)
			UEXPECT(strstr_(p, " mflags:0 mask:20 ignored_mask:0 fhandle-bytes:8"));
	UEXPECT_EQ(marks, 2);
	close((int)fan);
	unmount_scratch(DIR);
}

UTEST(refusals)
{
	UASSERT(mount_scratch(DIR));
	put_file(DIR "/file", "x");
	UEXPECT_EQ(fan_init(0x40, O_RDONLY), -EINVAL);
	UEXPECT_EQ(fan_init(0x0c, O_RDONLY), -EINVAL);
	UEXPECT_EQ(fan_init(0, 3), -EINVAL);
	UEXPECT_EQ(fan_init(0, 0x200), -EINVAL); // truncation is no event descriptor's business
	long fan = fan_init(FAN_UNLIMITED_QUEUE, O_RDWR);
	UASSERT(fan >= 0);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, DIR "/file"), -EINVAL);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, (uint64_t)1 << 32 | FAN_OPEN, AT_FDCWD, DIR "/file"),
		   -EINVAL);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, DIR), -EINVAL);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, 0, AT_FDCWD, DIR), -EINVAL);
	UEXPECT_EQ(fan_mark(fan, 0x100 | FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, DIR), -EINVAL);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_FLUSH | FAN_MARK_ONLYDIR, 0, AT_FDCWD, DIR), -EINVAL);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, DIR "/file"), -ENOENT);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN, AT_FDCWD, DIR "/file"),
		   -ENOTDIR);
	long plain = open(DIR "/file", O_RDONLY);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN, (int)plain, nullptr),
		   -ENOTDIR);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, 999, nullptr), -EBADF);
	UEXPECT_EQ(fan_mark(plain, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, DIR), -EINVAL);
	UEXPECT_EQ(fan_mark(999, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, DIR), -EBADF);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, DIR "/none"), -ENOENT);
	// A descriptor as the object: the mark lands on its inode.
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, (int)plain, nullptr), 0);
	UEXPECT_EQ(fan_mark(fan, FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, DIR "/file"), 0);
	close((int)plain);
	close((int)fan);

	// Without the administration capability nothing is allowed.
	pid_t child = fork();
	if (child == 0) {
		if (sys(__NR_setresuid32, 1000, 1000, 1000))
			exit(2);
		exit(fan_init(0, O_RDONLY) == -EPERM ? 0 : 1);
	}
	int status = -1;
	UEXPECT_EQ(wait4(child, &status, 0, nullptr), child);
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
	unmount_scratch(DIR);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
