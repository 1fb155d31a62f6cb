// Extended attributes and access control lists on tmpfs from a program: sizes and their limits,
// the flags, the name spaces as root and as an unprivileged user, and ACL permission outcomes,
// inheritance at create and chmod.
#include "utest.h"

namespace {
enum {
	NR_setxattr = 226, NR_lsetxattr = 227, NR_fsetxattr = 228, NR_getxattr = 229,
	NR_lgetxattr = 230, NR_fgetxattr = 231, NR_listxattr = 232, NR_llistxattr = 233,
	NR_flistxattr = 234, NR_removexattr = 235, NR_lremovexattr = 236, NR_fremovexattr = 237,
	NR_symlink = 83, NR_chown32 = 212, NR_stat64 = 195, NR_setgroups32 = 206, NR_setresgid32 = 210,
};
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100;
constexpr long EPERM = 1, ENOENT = 2, EBADF = 9, EACCES = 13, EFAULT = 14, EEXIST = 17,
	       EINVAL = 22, E2BIG = 7, ERANGE = 34, ENODATA = 61, EOPNOTSUPP = 95;
constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2;

long setx(const char *p, const char *n, const void *v, unsigned long sz, int fl = 0)
{
	return sys(NR_setxattr, p, n, v, sz, fl);
}
long getx(const char *p, const char *n, void *v, unsigned long sz) { return sys(NR_getxattr, p, n, v, sz); }
long listx(const char *p, char *l, unsigned long sz) { return sys(NR_listxattr, p, l, sz); }
long removex(const char *p, const char *n) { return sys(NR_removexattr, p, n); }
long open_(const char *p, int flags, int mode = 0644) { return sys(__NR_open, p, flags, mode); }

const char *const DIR = "/tmp-xattr";

void setup()
{
	static bool mounted;
	if (!mounted) {
		sys(__NR_mkdir, DIR, 0777);
		mounted = sys(__NR_mount, "none", DIR, "tmpfs", 0, "mode=0777") == 0;
	}
}

const char *path(const char *name)
{
	static char buf[4][64];
	static int i;
	char *p = buf[i++ & 3];
	snprintf(p, 64, "%s/%s", DIR, name);
	return p;
}

long fresh(const char *name, int mode = 0644)
{
	setup();
	sys(__NR_unlink, path(name));
	long fd = open_(path(name), O_RDWR | O_CREAT, mode);
	if (fd >= 0)
		sys(__NR_chmod, path(name), mode);
	return fd;
}

int reap(pid_t pid)
{
	int status = -1;
	if (wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Runs fn in a child with the given identity, returning its exit status.
template <typename F> int as_user(unsigned uid, unsigned gid, const unsigned *groups, int ngroups, F fn)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (sys(NR_setgroups32, ngroups, groups) || sys(NR_setresgid32, gid, gid, gid) ||
		    sys(__NR_setresuid32, uid, uid, uid))
			_exit(99);
		_exit(fn());
	}
	return reap(pid);
}

// ACL values: a version word and 8-byte entries.
struct acl_entry {
	unsigned short tag, perm;
	unsigned id;
};
struct acl_value {
	unsigned version;
	acl_entry e[8];
};
constexpr unsigned short USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, GROUP = 8, MASK = 0x10, OTHER = 0x20;
constexpr unsigned NOID = 0xffffffff;

unsigned long acl_size(int n) { return 4 + 8ul * (unsigned long)n; }
} // namespace

// Values of every size up to the limit; the limit and its errors.
UTEST(value_sizes_and_limits)
{
	static char big[70000], back[70000];
	UASSERT(fresh("sizes") >= 0);
	const char *f = path("sizes");

	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = (char)(i * 7 + 1);
	UEXPECT_EQ(setx(f, "user.big", big, 65536), 0);
	UEXPECT_EQ(setx(f, "user.big", big, 65537), -E2BIG);
	UEXPECT_EQ(setx(f, "user.big", big, 0xffffffffUL), -E2BIG); // never wraps
	UEXPECT_EQ(getx(f, "user.big", nullptr, 0), 65536); // the length only
	UEXPECT_EQ(getx(f, "user.big", back, sizeof(back)), 65536); // size capped
	UEXPECT_EQ(memcmp(back, big, 65536), 0);
	UEXPECT_EQ(getx(f, "user.big", back, 100), -ERANGE);
	UEXPECT_EQ(getx(f, "user.big", back, 0xffffffffUL), 65536);

	// An empty value is stored, not removed.
	UEXPECT_EQ(setx(f, "user.empty", "", 0), 0);
	UEXPECT_EQ(getx(f, "user.empty", back, 10), 0);
	UEXPECT_EQ(getx(f, "user.absent", back, 10), -ENODATA);

	// Names: 255 bytes fit, 256 do not, nor does an empty one.
	static char name[300];
	memcpy(name, "user.", 5);
	memset(name + 5, 'n', 250);
	name[255] = 0;
	UEXPECT_EQ(setx(f, name, "v", 1), 0);
	UEXPECT_EQ(getx(f, name, back, 10), 1);
	name[255] = 'n';
	name[256] = 0;
	UEXPECT_EQ(setx(f, name, "v", 1), -ERANGE);
	UEXPECT_EQ(getx(f, name, back, 10), -ERANGE);
	UEXPECT_EQ(setx(f, "", "v", 1), -ERANGE);
	UEXPECT_EQ(setx(f, (const char *)0xc0000000, "v", 1), -EFAULT);
	UEXPECT_EQ(setx(f, "user.x", (const void *)0xc0000000, 1), -EFAULT);
	UEXPECT_EQ(getx(f, "user.big", (void *)0xc0000000, 65536), -EFAULT);

	// The list: lengths, too small a buffer, and the whole.
	name[255] = 0;
	long n = listx(f, nullptr, 0);
	UEXPECT_EQ(n, (long)(sizeof("user.big") + sizeof("user.empty") + 256));
	UEXPECT_EQ(listx(f, back, 5), -ERANGE);
	UEXPECT_EQ(listx(f, back, sizeof(back)), n);
	UEXPECT_EQ(removex(f, "user.big"), 0);
	UEXPECT_EQ(removex(f, "user.big"), -ENODATA);
	UEXPECT_EQ(listx(f, back, sizeof(back)), n - (long)sizeof("user.big"));
	UEXPECT_EQ(sys(NR_fgetxattr, 999, "user.empty", back, 10), -EBADF);
	UEXPECT_EQ(sys(__NR_unlink, f), 0);
}

// The set flags, the name spaces, and links followed or not.
UTEST(flags_name_spaces_and_links)
{
	char v[16];
	long fd = fresh("flags");
	UASSERT(fd >= 0);
	char f[64];
	strcpy(f, path("flags"));

	UEXPECT_EQ(setx(f, "user.a", "1", 1, XATTR_REPLACE), -ENODATA);
	UEXPECT_EQ(setx(f, "user.a", "1", 1, XATTR_CREATE), 0);
	UEXPECT_EQ(setx(f, "user.a", "2", 1, XATTR_CREATE), -EEXIST);
	UEXPECT_EQ(setx(f, "user.a", "2", 1, XATTR_CREATE | XATTR_REPLACE), -EEXIST);
	UEXPECT_EQ(setx(f, "user.a", "2", 1, 4), -EINVAL);
	UEXPECT_EQ(setx(f, "user.a", "22", 2, XATTR_REPLACE), 0);
	UEXPECT_EQ(sys(NR_fgetxattr, fd, "user.a", v, sizeof(v)), 2);
	UEXPECT_EQ(memcmp(v, "22", 2), 0);
	UEXPECT_EQ(sys(NR_fsetxattr, fd, "trusted.t", "t", 1, 0), 0);
	UEXPECT_EQ(sys(NR_fsetxattr, fd, "security.s", "s", 1, 0), 0);
	UEXPECT_EQ(sys(NR_fsetxattr, fd, "other.o", "o", 1, 0), -EOPNOTSUPP);
	UEXPECT_EQ(sys(NR_fsetxattr, fd, "system.unknown", "o", 1, 0), -EOPNOTSUPP);
	UEXPECT_EQ(sys(NR_fremovexattr, fd, "security.s"), 0);

	// A symbolic link: the l-calls act on the link itself.
	sys(__NR_unlink, path("link"));
	UEXPECT_EQ(sys(NR_symlink, f, path("link")), 0);
	UEXPECT_EQ(sys(NR_lgetxattr, path("link"), "user.a", v, sizeof(v)), -ENODATA);
	UEXPECT_EQ(getx(path("link"), "user.a", v, sizeof(v)), 2);
	UEXPECT_EQ(sys(NR_lsetxattr, path("link"), "user.a", "1", 1, 0), -EPERM);
	UEXPECT_EQ(sys(NR_lsetxattr, path("link"), "trusted.l", "1", 1, 0), 0);
	UEXPECT_EQ(sys(NR_llistxattr, path("link"), v, sizeof(v)), (long)sizeof("trusted.l"));
	UEXPECT_EQ(sys(NR_lremovexattr, path("link"), "trusted.l"), 0);

	// user. attributes belong to files and directories only.
	sys(__NR_unlink, path("fifo"));
	UEXPECT_EQ(sys(__NR_mknod, path("fifo"), 010644, 0), 0);
	UEXPECT_EQ(setx(path("fifo"), "user.a", "1", 1), -EPERM);
	UEXPECT_EQ(getx(path("fifo"), "user.a", v, sizeof(v)), -ENODATA);
	UEXPECT_EQ(setx(path("fifo"), "trusted.a", "1", 1), 0);

	// An unprivileged user: trusted. is invisible and read-only, user. follows the mode bits.
	int r1 = as_user(1000, 1000, nullptr, 0, [&] {
		char b[64];
		int bad = getx(f, "trusted.t", b, sizeof(b)) != -ENODATA;
		bad |= (setx(f, "trusted.t", "x", 1) != -EPERM) << 1;
		bad |= (listx(f, b, sizeof(b)) != (long)sizeof("user.a")) << 2;
		bad |= (getx(f, "user.a", b, sizeof(b)) != 2) << 3; // mode 0644: readable
		bad |= (setx(f, "user.a", "x", 1) != -EACCES) << 4;
		bad |= (removex(f, "user.a") != -EACCES) << 5;
		return bad;
	});
	UEXPECT_EQ(r1, 0);
	close((int)fd);
}

// Only the privileged may label a file: a file-capability attribute needs CAP_SETFCAP, any other
// "security." name CAP_SYS_ADMIN, and removing one needs the same as setting it.
UTEST(security_names_need_privilege)
{
	// Revision 2, no effective flag, permitted = CAP_SYS_TIME.
	static const unsigned char caps[20] = { 0, 0, 0, 2, 0, 0, 0, 2 };
	const char *f = path("sec");
	long fd = fresh("sec", 0666);
	UASSERT(fd >= 0);
	close((int)fd);

	UEXPECT_EQ(setx(f, "security.capability", caps, sizeof(caps)), 0);
	UEXPECT_EQ(setx(f, "security.s", "1", 1), 0);
	int r = as_user(1000, 1000, nullptr, 0, [&] {
		char b[32];
		int bad = (setx(f, "security.capability", caps, sizeof(caps)) != -EPERM);
		bad |= (setx(f, "security.t", "1", 1) != -EPERM) << 1;
		bad |= (removex(f, "security.capability") != -EPERM) << 2;
		bad |= (removex(f, "security.s") != -EPERM) << 3;
		// Reading stays open to everyone.
		bad |= (getx(f, "security.capability", b, sizeof(b)) != (long)sizeof(caps)) << 4;
		// The user name space is untouched by the rule (the file is writable to all).
		bad |= (setx(f, "user.u", "1", 1) != 0) << 5;
		return bad;
	});
	UEXPECT_EQ(r, 0);
	unsigned char back[32];
	UEXPECT_EQ(getx(f, "security.capability", back, sizeof(back)), (long)sizeof(caps));
	UEXPECT_EQ(getx(f, "security.t", back, sizeof(back)), -ENODATA);
	UEXPECT_EQ(removex(f, "security.capability"), 0);
	UEXPECT_EQ(removex(f, "security.s"), 0);
}

// A changed program, or one given to another owner, loses its file capabilities, whoever made
// the change; reading it or changing its mode keeps them, and other attributes stay.
UTEST(file_capabilities_go_on_write_and_chown)
{
	static const unsigned char caps[20] = { 0, 0, 0, 2, 0, 0, 0, 2 };
	enum { KEEP_READ, KEEP_CHMOD, WRITE_ROOT, WRITE_USER, CHOWN_SAME, CHOWN_OTHER };
	static const struct {
		int op;
		bool kept;
	} cases[] = {
		{ KEEP_READ, true },   { KEEP_CHMOD, true },  { WRITE_ROOT, false },
		{ WRITE_USER, false }, { CHOWN_SAME, false }, { CHOWN_OTHER, false },
	};
	const char *f = path("fcap");
	for (const auto &c : cases) {
		long fd = fresh("fcap", 0666);
		UASSERT(fd >= 0);
		UASSERT(setx(f, "security.capability", caps, sizeof(caps)) == 0);
		UASSERT(setx(f, "user.u", "1", 1) == 0);
		char b[32];
		switch (c.op) {
		case KEEP_READ:
			UEXPECT_EQ(read((int)fd, b, sizeof(b)), 0);
			break;
		case KEEP_CHMOD:
			UEXPECT_EQ(sys(__NR_chmod, f, 0755), 0);
			break;
		case WRITE_ROOT:
			UEXPECT_EQ(write((int)fd, "x", 1), 1);
			break;
		case WRITE_USER:
			UEXPECT_EQ(as_user(1000, 1000, nullptr, 0, [&] {
					   long w = open_(f, O_WRONLY);
					   return w >= 0 && write((int)w, "x", 1) == 1 ? 0 : 1;
				   }),
				   0);
			break;
		case CHOWN_SAME:
			UEXPECT_EQ(sys(NR_chown32, f, 0, 0), 0);
			break;
		case CHOWN_OTHER:
			UEXPECT_EQ(sys(NR_chown32, f, 1000, 1000), 0);
			break;
		}
		close((int)fd);
		long got = getx(f, "security.capability", b, sizeof(b));
		if (got != (c.kept ? (long)sizeof(caps) : -ENODATA))
			utest_fail(t, __FILE__, __LINE__, "case %d: attribute read gave %ld",
				   (int)(&c - cases), got);
		UEXPECT_EQ(getx(f, "user.u", b, sizeof(b)), 1);
	}
	sys(__NR_unlink, f);
}

// An ACL with a named user and a mask: who gets what.
UTEST(acl_permission_outcomes)
{
	long fd = fresh("acl", 0640);
	UASSERT(fd >= 0);
	write((int)fd, "data", 4);
	close((int)fd);
	const char *f = path("acl");
	UEXPECT_EQ(sys(NR_chown32, f, 0, 100), 0);

	// owner rw-, user 1001 rwx, group r--, mask r--, other ---
	acl_value a = { 2, { { USER_OBJ, 6, NOID }, { USER, 7, 1001 }, { GROUP_OBJ, 4, NOID },
			     { MASK, 4, NOID }, { OTHER, 0, NOID } } };
	UEXPECT_EQ(setx(f, "system.posix_acl_access", &a, acl_size(5)), 0);
	acl_value back;
	UEXPECT_EQ(getx(f, "system.posix_acl_access", &back, sizeof(back)), (long)acl_size(5));
	UEXPECT_EQ(memcmp(&back, &a, acl_size(5)), 0);
	UEXPECT_EQ(getx(f, "system.posix_acl_access", &back, 20), -ERANGE);

	static const struct {
		const char *who;
		unsigned uid, gid;
		int mode;
		long want;
	} cases[] = {
		{ "named user reads", 1001, 2000, O_RDONLY, 0 },
		{ "named user writes beyond the mask", 1001, 2000, O_WRONLY, -EACCES },
		{ "owning group reads", 1002, 100, O_RDONLY, 0 },
		{ "owning group writes", 1002, 100, O_WRONLY, -EACCES },
		{ "anyone else", 1003, 2000, O_RDONLY, -EACCES },
	};
	for (const auto &c : cases) {
		int r = as_user(c.uid, c.gid, nullptr, 0, [&] {
			long o = open_(f, c.mode);
			if (o >= 0)
				close((int)o);
			return (int)(o >= 0 ? 0 : -o);
		});
		if (r != (int)-c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %d, not %ld", c.who, r, -c.want);
	}

	// A named group without write and the owning group with write: write is granted.
	acl_value g = { 2, { { USER_OBJ, 6, NOID }, { GROUP_OBJ, 6, NOID }, { GROUP, 4, 300 },
			     { MASK, 6, NOID }, { OTHER, 0, NOID } } };
	UEXPECT_EQ(setx(f, "system.posix_acl_access", &g, acl_size(5)), 0);
	unsigned groups[] = { 100, 300 };
	int r2 = as_user(1004, 300, groups, 2, [&] {
		long o = open_(f, O_WRONLY);
		return o >= 0 ? 0 : 1;
	});
	UEXPECT_EQ(r2, 0);

	// Malformed values.
	static const struct {
		const char *what;
		acl_value v;
		unsigned long size;
		long want;
	} bad[] = {
		{ "43 bytes", a, 43, -EINVAL },
		{ "version 1", { 1, {} }, acl_size(1), -EOPNOTSUPP },
		{ "named user without a mask", { 2, { { USER_OBJ, 6, NOID }, { USER, 7, 5 },
						      { GROUP_OBJ, 4, NOID }, { OTHER, 0, NOID } } },
		  acl_size(4), -EINVAL },
		{ "permission bit 8", { 2, { { USER_OBJ, 8, NOID }, { GROUP_OBJ, 4, NOID },
					     { OTHER, 0, NOID } } },
		  acl_size(3), -EINVAL },
		{ "entries out of order", { 2, { { GROUP_OBJ, 4, NOID }, { USER_OBJ, 6, NOID },
						 { OTHER, 0, NOID } } },
		  acl_size(3), -EINVAL },
	};
	for (const auto &b : bad) {
		long r = setx(f, "system.posix_acl_access", &b.v, b.size);
		if (r != b.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", b.what, r, b.want);
	}
	// Only the owner may set an ACL.
	int r3 = as_user(1001, 1001, nullptr, 0, [&] {
		return setx(f, "system.posix_acl_access", &a, acl_size(5)) == -EPERM ? 0 : 1;
	});
	UEXPECT_EQ(r3, 0);
	// A default ACL belongs to directories only.
	UEXPECT_EQ(setx(f, "system.posix_acl_default", &a, acl_size(5)), -EACCES);
	// A value with no entries removes the ACL; the mode bits decide again.
	UEXPECT_EQ(setx(f, "system.posix_acl_access", &a, 4), 0);
	UEXPECT_EQ(getx(f, "system.posix_acl_access", &back, sizeof(back)), -ENODATA);
}

// A default ACL is inherited at create, masked by the requested mode, without the umask; chmod
// rewrites the mask and leaves the owning-group entry alone.
UTEST(acl_inheritance_and_chmod)
{
	setup();
	const char *d = path("inherit");
	sys(__NR_unlink, path("inherit/f"));
	sys(__NR_rmdir, path("inherit/sub"));
	sys(__NR_rmdir, d);
	UASSERT(sys(__NR_mkdir, d, 0777) == 0);
	acl_value def = { 2, { { USER_OBJ, 7, NOID }, { USER, 5, 1001 }, { GROUP_OBJ, 7, NOID },
			       { MASK, 7, NOID }, { OTHER, 4, NOID } } };
	UEXPECT_EQ(setx(d, "system.posix_acl_default", &def, acl_size(5)), 0);
	sys(__NR_umask, 077);
	long fd = open_(path("inherit/f"), O_RDWR | O_CREAT, 0666);
	UASSERT(fd >= 0);
	close((int)fd);
	struct {
		unsigned long long dev;
		unsigned pad, ino, mode;
		unsigned rest[20];
	} st;
	UEXPECT_EQ(sys(NR_stat64, path("inherit/f"), &st), 0);
	UEXPECT_EQ(st.mode & 07777, 0664u);
	acl_value got;
	UEXPECT_EQ(getx(path("inherit/f"), "system.posix_acl_access", &got, sizeof(got)), (long)acl_size(5));
	UEXPECT_EQ(got.e[3].tag, MASK);
	UEXPECT_EQ(got.e[3].perm, 6);
	UEXPECT_EQ(got.e[4].perm, 4);
	UEXPECT_EQ(got.e[1].perm, 5); // named entries keep their bits
	// A file has no default ACL; a directory inherits it as its own default.
	UEXPECT_EQ(getx(path("inherit/f"), "system.posix_acl_default", &got, sizeof(got)), -ENODATA);
	UEXPECT_EQ(sys(__NR_mkdir, path("inherit/sub"), 0777), 0);
	UEXPECT_EQ(getx(path("inherit/sub"), "system.posix_acl_default", &got, sizeof(got)), (long)acl_size(5));
	char names[128];
	long n = listx(path("inherit/sub"), names, sizeof(names));
	UEXPECT_EQ(n, (long)(sizeof("system.posix_acl_access") + sizeof("system.posix_acl_default")));
	sys(__NR_umask, 022);

	// chmod 0750: the mask becomes r-x, the owning-group entry stays rwx.
	UEXPECT_EQ(sys(__NR_chmod, path("inherit/f"), 0750), 0);
	UEXPECT_EQ(getx(path("inherit/f"), "system.posix_acl_access", &got, sizeof(got)), (long)acl_size(5));
	UEXPECT_EQ(got.e[0].perm, 7);
	UEXPECT_EQ(got.e[2].perm, 7);
	UEXPECT_EQ(got.e[3].perm, 5);
	UEXPECT_EQ(got.e[4].perm, 0);
	int r4 = as_user(1001, 1001, nullptr, 0, [&] {
		long o = open_(path("inherit/f"), O_RDONLY);
		return o >= 0 ? 0 : 1;
	});
	UEXPECT_EQ(r4, 0);
	// Without a default ACL the umask applies as ever.
	sys(__NR_unlink, path("plain"));
	fd = open_(path("plain"), O_RDWR | O_CREAT, 0666);
	UEXPECT(fd >= 0);
	close((int)fd);
	UEXPECT_EQ(sys(NR_stat64, path("plain"), &st), 0);
	UEXPECT_EQ(st.mode & 07777, 0644u);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
