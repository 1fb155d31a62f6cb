// Directory-entry cookies: one record per path however often it is asked for, the name given
// back whole or refused when the buffer is one byte short, and everything dropped with the last
// user.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/dcookies.h>
#include <norvo/dcache.h>
#include <norvo/fs.h>
#include <norvo/namei.h>
#include <norvo/path.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>

static long lookup(unsigned long cookie, char *buf, size_t len)
{
	return sys_lookup_dcookie((u32)cookie, 0, ktest_user_ptr(buf), len);
}

static void cookies_live_with_users(struct ktest *t)
{
	struct dcookie_user *u1, *u2;
	unsigned long c1 = 0, c2 = 0, c3 = 0;
	struct path p, root;
	char buf[64];
	static const char name[] = "/dcookie_dir";

	KTEST_ASSERT(t, sys_mkdir(ktest_user_ptr(name), 0755) == 0);
	KTEST_ASSERT(t, kern_path(name, 0, &p) == 0);
	KTEST_ASSERT(t, kern_path("/", 0, &root) == 0);
	KTEST_EXPECT_EQ(t, get_dcookie(&p, &c1), -EINVAL);

	u1 = dcookie_register();
	u2 = dcookie_register();
	KTEST_ASSERT(t, u1 && u2);
	KTEST_EXPECT_EQ(t, get_dcookie(&p, &c1), 0);
	KTEST_EXPECT_EQ(t, get_dcookie(&p, &c2), 0);
	KTEST_EXPECT_EQ(t, get_dcookie(&root, &c3), 0);
	KTEST_EXPECT_EQ(t, c1, (unsigned long)p.dentry);
	KTEST_EXPECT_EQ(t, c1, c2);
	KTEST_EXPECT(t, c3 != c1);
	KTEST_EXPECT(t, p.dentry->d_flags & DCACHE_COOKIE);

	// The name with its terminator fits exactly; one byte less is refused.
	KTEST_EXPECT_EQ(t, lookup(c1, buf, sizeof(name)), (long)sizeof(name));
	KTEST_EXPECT_EQ(t, strcmp(buf, name), 0);
	KTEST_EXPECT_EQ(t, lookup(c1, buf, sizeof(name) - 1), -ERANGE);
	KTEST_EXPECT_EQ(t, lookup(c3, buf, sizeof(buf)), 2);
	KTEST_EXPECT_EQ(t, lookup(c1 + 4, buf, sizeof(buf)), -EINVAL);

	dcookie_unregister(u1);
	KTEST_EXPECT_EQ(t, lookup(c1, buf, sizeof(buf)), (long)sizeof(name));
	dcookie_unregister(u2);
	KTEST_EXPECT_EQ(t, lookup(c1, buf, sizeof(buf)), -EINVAL);
	KTEST_EXPECT(t, !(p.dentry->d_flags & DCACHE_COOKIE));
	KTEST_EXPECT(t, !(root.dentry->d_flags & DCACHE_COOKIE));
	path_put(&root);
	path_put(&p);
	sys_rmdir(ktest_user_ptr(name));
}

KTEST_SUITE(dcookies, KTEST_CASE(cookies_live_with_users));
