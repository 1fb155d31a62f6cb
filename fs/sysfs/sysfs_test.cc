// Sysfs through a real mount: attribute reads and writes (the page limit, positions, the
// preallocated path, failing stores), binary attributes at their size, groups with their modes
// and visibility, links rendered relative, duplicates, self-removal, and the kernfs names,
// hashes and paths underneath; kobject naming, paths and sets; uevent environments.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/kobject.h>
#include <norvo/kernfs.h>
#include <norvo/sysfs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/syscalls.h>

// Drives sysfs, kernfs and kobjects through system calls on a mounted tree and through direct
// calls. Cases that need the tree start with fixture, which mounts it and builds kt, kt2 and sub
// on the first call; these objects, and values such as kt_value and blob, carry over from case to
// case. read_at and write_at each open a path, seek, make one transfer and close, and read_at
// leaves what it got in page.
#define MNT "/kt-sys"

#define U(s) ktest_user_str(s)

// Larger than the page limit under test, so a read that gave too much would show.
static char page[8192];

// ---- fixture: one object "kt" with text, preallocated and binary attributes ------------------

static int kt_value;
// Lets a case tell how often a read really called show.
static int kt_show_calls;

static ssize_t value_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	kt_show_calls++;
	return sprintf(buf, "%d\n", kt_value);
}

// kstrtoint accepts one trailing newline and leaves kt_value alone on failure, so "1234\n" stores
// 1234 and "zz" gives -EINVAL without a change.
static ssize_t value_store(struct kobject *, struct kobj_attribute *, const char *buf,
			   size_t count)
{
	int ret = kstrtoint(buf, 10, &kt_value);

	return ret ? ret : (ssize_t)count;
}

// Claims more bytes than it wrote, to see that the result is capped.
static ssize_t big_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	memset(buf, 'x', PAGE_SIZE);
	return 5000;
}

// A plain removal waits for running calls on the file to end, this one included, and would never
// return; the self variant steps out of that wait.
static ssize_t gone_store(struct kobject *kobj, struct kobj_attribute *attr, const char *,
			  size_t count)
{
	sysfs_remove_file_self(kobj, &attr->attr);
	return (ssize_t)count;
}

static struct kobj_attribute value_attr = __ATTR(value, 0644, value_show, value_store);
static struct kobj_attribute big_attr = __ATTR(big, 0444, big_show, NULL);
// SYSFS_PREALLOC travels in the mode but is no permission: it selects the preallocated read path.
static struct kobj_attribute pre_attr = __ATTR(pre, SYSFS_PREALLOC | 0444, value_show, NULL);
static struct kobj_attribute gone_attr = __ATTR(gone, 0200, NULL, gone_store);
static struct kobj_attribute wide_attr = __ATTR(wide, 0666, value_show, value_store);
// Left out of grp by grp_visible, yet an ordinary file when removal_and_chmod adds it straight to
// kt.
static struct kobj_attribute hidden_attr = __ATTR(hidden, 0444, value_show, NULL);

static u8 blob[100];

// Neither this nor blob_write checks pos or count: both count on the caller having cut them to the
// attribute's size.
static ssize_t blob_read(struct file *, struct kobject *, struct bin_attribute *, char *buf,
			 loff_t pos, size_t count)
{
	memcpy(buf, blob + pos, count);
	return (ssize_t)count;
}

static ssize_t blob_write(struct file *, struct kobject *, struct bin_attribute *, char *buf,
			  loff_t pos, size_t count)
{
	memcpy(blob + pos, buf, count);
	return (ssize_t)count;
}

static struct bin_attribute blob_attr = {
	.attr = { .name = "blob", .mode = 0644 },
	.size = sizeof(blob),
	.read = blob_read,
	.write = blob_write,
};

// A mode of 0 keeps create_files from making the file; other attributes keep their own mode.
static umode_t grp_visible(struct kobject *, struct attribute *attr, int)
{
	return attr == &hidden_attr.attr ? 0 : attr->mode;
}

static struct attribute *grp_attrs[] = { &wide_attr.attr, &hidden_attr.attr, NULL };
static const struct attribute_group grp = {
	.name = "grp",
	.is_visible = grp_visible,
	.attrs = grp_attrs,
};

static struct kobject *kt, *kt2, *sub;

static long fd_open(const char *path, int flags)
{
	return sys_open(U(path), flags, 0);
}

// Gives the open error or the result of the one read. The terminator is added only when there is
// room for it, and lets callers compare page as a string.
static long read_at(const char *path, long pos, size_t n)
{
	long fd = fd_open(path, O_RDONLY), ret;

	if (fd < 0)
		return fd;
	sys_lseek((unsigned)fd, pos, 0);
	ret = sys_read((unsigned)fd, ktest_user_ptr(page), n);
	sys_close((unsigned)fd);
	if (ret >= 0 && ret < (long)sizeof(page))
		page[ret] = '\0';
	return ret;
}

static long write_at(const char *path, long pos, const char *text, size_t n, long *endpos = NULL)
{
	long fd = fd_open(path, O_WRONLY), ret;

	if (fd < 0)
		return fd;
	sys_lseek((unsigned)fd, pos, 0);
	ret = sys_write((unsigned)fd, U(text), n);
	// Seeking by 0 from the current position moves nothing and reports where the write left it.
	if (endpos)
		*endpos = sys_lseek((unsigned)fd, 0, 1);
	sys_close((unsigned)fd);
	return ret;
}

static bool fixture(struct ktest *t)
{
	sys_mkdir(U(MNT), 0755);
	// ktest_mode_of gives 0 for a missing path, so a mode for kt means that the tree is already
	// mounted and needs no second mount.
	if (!ktest_mode_of(MNT "/kt")) {
		long ret = sys_mount(U("sysfs"), U(MNT), U("sysfs"), 0, nullptr);

		KTEST_EXPECT_EQ(t, ret, 0);
		if (ret)
			return false;
	}
	if (kt)
		return true;
	kt = kobject_create_and_add("kt", NULL);
	kt2 = kobject_create_and_add("kt2", NULL);
	KTEST_EXPECT(t, kt && kt2);
	if (!kt || !kt2)
		return false;
	sub = kobject_create_and_add("sub", kt);
	KTEST_EXPECT(t, sub != NULL);
	if (!sub)
		return false;
	KTEST_EXPECT_EQ(t, sysfs_create_file(kt, &value_attr.attr), 0);
	KTEST_EXPECT_EQ(t, sysfs_create_file(kt, &big_attr.attr), 0);
	KTEST_EXPECT_EQ(t, sysfs_create_file(kt, &pre_attr.attr), 0);
	KTEST_EXPECT_EQ(t, sysfs_create_bin_file(kt, &blob_attr), 0);
	// 0666 in a group is cut to 0664 with a warning.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, sysfs_create_group(kt, &grp), 0);
	KTEST_FAULT_END(t);
	// sub lies in kt, so one link leads to a sibling of its parent and the other to the parent
	// itself.
	KTEST_EXPECT_EQ(t, sysfs_create_link(sub, kt2, "to-kt2"), 0);
	KTEST_EXPECT_EQ(t, sysfs_create_link(sub, kt, "to-kt"), 0);
	return true;
}

// ---- cases ----------------------------------------------------------------------------------

static void name_hashes(struct ktest *t)
{
	// The bytes above 0x7f check the range also where plain char is signed.
	static const char *const names[] = { "", "a", "cpu0", "online", "\xff\x80", "devices" };

	KTEST_EXPECT_EQ(t, kernfs_name_hash("", NULL), 2u);
	for (const char *name : names) {
		// Made-up addresses will do, as long as the hash uses only the tag's pointer value.
		static const uintptr_t tags[] = { 0, 0x1234, 0xc1000000 };

		for (uintptr_t ns : tags) {
			unsigned int h = kernfs_name_hash(name, (const void *)ns);

			// 0, 1 and 0x7fffffff are kept for directory positions that belong to no name, such as
			// "." and "..", so no name may hash to them.
			KTEST_EXPECT_GE(t, h, 2u);
			KTEST_EXPECT_LE(t, h, 0x7ffffffeu);
		}
	}
	// The sum, shifts and product are those of the tree's ordering: "a" is 0x61.
	KTEST_EXPECT_EQ(t, kernfs_name_hash("a", NULL), (0x610u + 6u) * 11u);
}

static void text_attributes(struct ktest *t)
{
	long pos = -1;

	KTEST_ASSERT(t, fixture(t));
	KTEST_EXPECT_EQ(t, write_at(MNT "/kt/value", 0, "1234\n", 5), 5);
	KTEST_EXPECT_EQ(t, kt_value, 1234);
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/value", 0, 100), 5);
	KTEST_EXPECT_STREQ(t, page, "1234\n");
	// A later position is served from the one show call's text.
	kt_show_calls = 0;
	// Of the five bytes "1234\n", three remain from position 2.
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/value", 2, 100), 3);
	KTEST_EXPECT_STREQ(t, page, "34\n");
	KTEST_EXPECT_EQ(t, kt_show_calls, 1);
	// A failing store leaves the position where it was.
	KTEST_EXPECT_EQ(t, write_at(MNT "/kt/value", 0, "zz", 2, &pos), -EINVAL);
	KTEST_EXPECT_EQ(t, pos, 0);
	KTEST_EXPECT_EQ(t, kt_value, 1234);
	// A read-only attribute cannot be opened for writing, whatever the caller may do.
	KTEST_EXPECT_EQ(t, fd_open(MNT "/kt/big", O_WRONLY), -EACCES);
}

static void show_over_a_page(struct ktest *t)
{
	KTEST_ASSERT(t, fixture(t));
	// big_show claims 5000 bytes; what comes out stops one short of the 4096-byte page, so index
	// 4094 is the last byte.
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/big", 0, sizeof(page)), 4095);
	KTEST_EXPECT_EQ(t, page[4094], 'x');
}

static void preallocated_reads(struct ktest *t)
{
	KTEST_ASSERT(t, fixture(t));
	kt_value = 77;
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/pre", 0, 100), 3);
	KTEST_EXPECT_STREQ(t, page, "77\n");
	// Position 1 gives nothing here, whereas the plain file serves the rest of its text from a
	// later position.
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/pre", 1, 100), 0);
	// The read never gives more than asked, nor more than its buffer holds.
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/pre", 0, 1), 1);
	KTEST_EXPECT_EQ(t, page[0], '7');
}

static void binary_attribute_size(struct ktest *t)
{
	// Ten digits followed by forty zero bytes.
	static const char data[50] = "0123456789";

	KTEST_ASSERT(t, fixture(t));
	// Position 100 is already the end, where not even one byte fits: an error, not a short write.
	KTEST_EXPECT_EQ(t, write_at(MNT "/kt/blob", 100, data, 1), -EFBIG);
	// 80 + 50 would pass the size of 100, so only 20 bytes land, in blob[80] to blob[99].
	KTEST_EXPECT_EQ(t, write_at(MNT "/kt/blob", 80, data, 50), 20);
	KTEST_EXPECT_MEMEQ(t, blob + 80, data, 20);
	// Reading past the end is plain end of file, unlike writing there.
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/blob", 101, 10), 0);
	// Ten bytes are left from 90. The write at 80 put data[10] to data[19] there, the first zeros
	// after the digits.
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/blob", 90, 50), 10);
	KTEST_EXPECT_MEMEQ(t, page, data + 10, 10);
}

static void groups_modes_and_visibility(struct ktest *t)
{
	struct kobject *loose;

	KTEST_ASSERT(t, fixture(t));
	// 0666 is cut to 0664 with a warning.
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt/grp/wide"), (u32)(S_IFREG | 0664));
	// 0 stands for no such file: grp_visible hid it when the group was made.
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt/grp/hidden"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt/grp"), (u32)(S_IFDIR | 0755));
	// An update before the object is shown is refused.
	loose = kobject_create();
	KTEST_ASSERT(t, loose != NULL);
	// loose was created but never added, so it has no directory. The refusal comes without a
	// warning, hence no fault bracket around it.
	KTEST_EXPECT_EQ(t, sysfs_update_group(loose, &grp), -EINVAL);
	kobject_put(loose);
	// A group without attributes is refused.
	static const struct attribute_group empty = { .name = "empty" };
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, sysfs_create_group(kt, &empty), -EINVAL);
	KTEST_FAULT_END(t);
	// The refusal must come before the subdirectory is made.
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt/empty"), 0u);
}

static void duplicates_and_missing(struct ktest *t)
{
	KTEST_ASSERT(t, fixture(t));
	// The fault bracket encloses a call that is expected to warn, here about the duplicate name.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, sysfs_create_file(kt, &value_attr.attr), -EEXIST);
	KTEST_FAULT_END(t);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, sysfs_create_link(sub, kt2, "to-kt2"), -EEXIST);
	KTEST_FAULT_END(t);
	// The same error as above, but outside a bracket, because this variant must stay silent.
	KTEST_EXPECT_EQ(t, sysfs_create_link_nowarn(sub, kt2, "to-kt2"), -EEXIST);
	// gone is not in kt at this point; self_removal adds it and takes it out again.
	KTEST_EXPECT_EQ(t, sysfs_chmod_file(kt, &gone_attr.attr, 0400), -ENOENT);
	KTEST_EXPECT_EQ(t, sysfs_add_file_to_group(kt, &gone_attr.attr, "nogroup"), -ENOENT);
	static const struct attribute_group nogroup = { .name = "nogroup", .attrs = grp_attrs };
	// The lookup of the directory fails before an attribute is touched.
	KTEST_EXPECT_EQ(t, sysfs_merge_group(kt, &nogroup), -ENOENT);
}

static void links_are_relative(struct ktest *t)
{
	// A target climbs to the nearest directory above both ends and then descends: from /kt/sub one
	// step to kt, one to the root, then down. The target itself does not count as such a
	// directory, so to-kt reads "../../kt" and not "..".
	static const struct {
		const char *path;
		const char *target;
	} cases[] = {
		{ MNT "/kt/sub/to-kt2", "../../kt2" },
		{ MNT "/kt/sub/to-kt", "../../kt" },
	};

	KTEST_ASSERT(t, fixture(t));
	for (const auto &c : cases) {
		long len = sys_readlink(U(c.path), ktest_user_ptr(page), sizeof(page));

		KTEST_ASSERT(t, len > 0);
		// readlink does not terminate its result.
		page[len] = '\0';
		KTEST_EXPECT_STREQ(t, page, c.target);
		KTEST_EXPECT_EQ(t, ktest_mode_of(c.path), (u32)(S_IFLNK | 0777));
	}
	// Through the link, the target's attribute.
	kt_value = 5;
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/sub/to-kt/value", 0, 100), 2);
	KTEST_EXPECT_STREQ(t, page, "5\n");
}

static void self_removal(struct ktest *t)
{
	KTEST_ASSERT(t, fixture(t));
	KTEST_EXPECT_EQ(t, sysfs_create_file(kt, &gone_attr.attr), 0);
	// The write still reports its one byte, although the store removed the file while it ran.
	KTEST_EXPECT_EQ(t, write_at(MNT "/kt/gone", 0, "1", 1), 1);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt/gone"), 0u);
	// Gone for good: it can be made again.
	KTEST_EXPECT_EQ(t, sysfs_create_file(kt, &gone_attr.attr), 0);
	// Leaves the name free again, as duplicates_and_missing expects to find no such file.
	sysfs_remove_file(kt, &gone_attr.attr);
}

static void removal_and_chmod(struct ktest *t)
{
	long fd;

	KTEST_ASSERT(t, fixture(t));
	// Added to kt itself, so grp's visibility callback has no say.
	KTEST_EXPECT_EQ(t, sysfs_create_file(kt, &hidden_attr.attr), 0);
	KTEST_EXPECT_EQ(t, sysfs_chmod_file(kt, &hidden_attr.attr, 0400), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt/hidden"), (u32)(S_IFREG | 0400));
	// Opened before the removal on purpose: the descriptor must stay usable for a read that fails
	// and for the close.
	fd = fd_open(MNT "/kt/hidden", O_RDONLY);
	KTEST_ASSERT(t, fd >= 0);
	sysfs_remove_file(kt, &hidden_attr.attr);
	// The open file outlives its node; the owner is never called again.
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, ktest_user_ptr(page), 10), -ENODEV);
	sys_close((unsigned)fd);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt/hidden"), 0u);
}

static void directory_links_count_subdirs(struct ktest *t)
{
	static struct stat64 st;
	struct kobject *a = kobject_create_and_add("three", NULL);
	struct kobject *kids[3];

	KTEST_ASSERT(t, fixture(t));
	KTEST_ASSERT(t, a != NULL);
	for (int i = 0; i < 3; i++) {
		// Gives the names c0, c1 and c2.
		char name[4] = { 'c', (char)('0' + i), 0 };

		kids[i] = kobject_create_and_add(name, a);
		KTEST_ASSERT(t, kids[i] != NULL);
	}
	KTEST_EXPECT_EQ(t, sys_stat64(U(MNT "/three"), ktest_user_ptr(&st)), 0);
	// Two for the directory itself and one for each subdirectory: 2 + 3 = 5.
	KTEST_EXPECT_EQ(t, st.st_nlink, 5u);
	// A child holds a reference on its parent, so the parent's directory can go only after the
	// children are dropped.
	for (int i = 0; i < 3; i++)
		kobject_put(kids[i]);
	kobject_put(a);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/three"), 0u);
}

static void kernfs_paths(struct ktest *t)
{
	char buf[64];
	char *p;

	KTEST_ASSERT(t, fixture(t));
	// The path may start further inside buf, so the returned pointer is compared, not buf.
	p = kernfs_path(sysfs_root_kn, buf, sizeof(buf));
	KTEST_EXPECT(t, p && !strcmp(p, "/"));
	p = kernfs_path(sub->sd, buf, sizeof(buf));
	KTEST_EXPECT(t, p && !strcmp(p, "/kt/sub"));
	// "/kt/sub" needs 8 bytes with its terminator, so 5 are too few and the result is NULL.
	p = kernfs_path(sub->sd, buf, 5);
	KTEST_EXPECT(t, p == NULL);
	KTEST_EXPECT_STREQ(t, buf, "");
	KTEST_EXPECT_EQ(t, kernfs_name(sysfs_root_kn, buf, sizeof(buf)), 1);
	KTEST_EXPECT_STREQ(t, buf, "/");
	// Rename to the same name and parent is a no-op; a root cannot be renamed.
	KTEST_EXPECT_EQ(t, kernfs_rename(sub->sd, kt->sd, "sub"), 0);
	KTEST_EXPECT_EQ(t, kernfs_rename(sysfs_root_kn, sysfs_root_kn, "x"), -EINVAL);
}

static void kobject_names_paths_and_sets(struct ktest *t)
{
	struct kset *set;
	struct kobject *k, *found;
	char *path;

	KTEST_ASSERT(t, fixture(t));
	// A slash would split the name into two path components; it is stored as "!" instead.
	k = kobject_create_and_add("a/b", sub);
	KTEST_ASSERT(t, k != NULL);
	KTEST_EXPECT_STREQ(t, kobject_name(k), "a!b");
	path = kobject_get_path(k, GFP_KERNEL);
	KTEST_EXPECT(t, path && !strcmp(path, "/kt/sub/a!b"));
	// kobject_get_path allocates the string, and the caller frees it.
	kfree(path);
	KTEST_EXPECT(t, ktest_mode_of(MNT "/kt/sub/a!b") == (u32)(S_IFDIR | 0755));
	kobject_put(k);

	// A member without a parent goes below the set's directory.
	set = kset_create_and_add("kt-set", NULL, NULL);
	KTEST_ASSERT(t, set != NULL);
	k = kobject_create();
	KTEST_ASSERT(t, k != NULL);
	// Set before kobject_add, which takes the parent from the set when none is given.
	k->kset = set;
	KTEST_EXPECT_EQ(t, kobject_add(k, NULL, "member"), 0);
	KTEST_EXPECT(t, k->parent == &set->kobj);
	KTEST_EXPECT(t, ktest_mode_of(MNT "/kt-set/member") == (u32)(S_IFDIR | 0755));
	found = kset_find_obj(set, "member");
	KTEST_EXPECT(t, found == k);
	// kset_find_obj returned the object with a reference of its own.
	kobject_put(found);
	KTEST_EXPECT(t, kset_find_obj(set, "nobody") == NULL);
	// A second object of the same name is refused and can still be dropped.
	struct kobject *dup = kobject_create();
	KTEST_ASSERT(t, dup != NULL);
	dup->kset = set;
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, kobject_add(dup, NULL, "member"), -EEXIST);
	KTEST_FAULT_END(t);
	// A failed add leaves the reference from kobject_create with the caller, so the object still
	// has to be put.
	kobject_put(dup);
	kobject_put(k);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt-set/member"), 0u);
	// Done after the member is gone, so the set's directory is empty when it is removed.
	kset_unregister(set);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/kt-set"), 0u);
}

static void uevent_environment(struct ktest *t)
{
	// len may count one trailing newline or terminator, as in "add\n" with 4 and "online" with 7.
	// What is left must match a whole name: the prefix "ad", the longer "addd" and a bare newline
	// are refused.
	static const struct {
		const char *text;
		size_t len;
		int ret;
		enum kobject_action action;
	} actions[] = {
		{ "add\n", 4, 0, KOBJ_ADD },   { "remove", 6, 0, KOBJ_REMOVE },
		{ "online", 7, 0, KOBJ_ONLINE }, { "ad", 2, -EINVAL, KOBJ_ADD },
		{ "\n", 1, -EINVAL, KOBJ_ADD }, { "addd", 4, -EINVAL, KOBJ_ADD },
	};
	struct kobj_uevent_env *env;
	struct kset *set;
	struct kobject *k;
	u64 before;

	for (const auto &c : actions) {
		// Not one of the actions in the table, so a result that was never written shows up.
		enum kobject_action a = KOBJ_MAX;

		KTEST_EXPECT_EQ(t, kobject_action_type(c.text, c.len, &a), c.ret);
		if (!c.ret)
			KTEST_EXPECT_EQ(t, (int)a, (int)c.action);
	}

	env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	KTEST_ASSERT(t, env != NULL);
	// Fills every slot meant for variables, so the next one has to be refused.
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		KTEST_EXPECT_EQ(t, add_uevent_var(env, "K%d=v", i), 0);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, add_uevent_var(env, "ONE=too-many"), -ENOMEM);
	KTEST_FAULT_END(t);
	// The slot after the last variable must stay NULL, since it ends the list.
	KTEST_EXPECT(t, env->envp[UEVENT_NUM_ENVP] == NULL);
	memset(env, 0, sizeof(*env));
	memset(page, 'y', 3000);
	page[3000] = '\0';
	KTEST_FAULT_BEGIN(t);
	// 3004 characters do not fit the text buffer. The variable must be refused whole: the index
	// and length checked below may not move.
	KTEST_EXPECT_EQ(t, add_uevent_var(env, "BIG=%s", page), -ENOMEM);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, env->envp_idx, 0);
	KTEST_EXPECT_EQ(t, env->buflen, 0);
	kfree(env);

	// Consecutive numbers; a suppressed event takes none.
	set = kset_create_and_add("kt-events", NULL, NULL);
	KTEST_ASSERT(t, set != NULL);
	k = kobject_create();
	KTEST_ASSERT(t, k != NULL);
	k->kset = set;
	KTEST_EXPECT_EQ(t, kobject_add(k, NULL, "ev"), 0);
	// Read after the set and the object are added, so numbers used up until then do not count.
	before = uevent_seqnum;
	KTEST_EXPECT_EQ(t, kobject_uevent(k, KOBJ_ADD), 0);
	KTEST_EXPECT_EQ(t, kobject_uevent(k, KOBJ_CHANGE), 0);
	KTEST_EXPECT_EQ(t, uevent_seqnum, before + 2);
	k->uevent_suppress = 1;
	// Suppression is no error: the call returns 0 but takes no number.
	KTEST_EXPECT_EQ(t, kobject_uevent(k, KOBJ_CHANGE), 0);
	KTEST_EXPECT_EQ(t, uevent_seqnum, before + 2);
	k->uevent_suppress = 0;
	// The last put sends the remove event the owner skipped.
	kobject_put(k);
	// An add event was sent and no remove event, so the release sends one: the third number.
	KTEST_EXPECT_EQ(t, uevent_seqnum, before + 3);
	kset_unregister(set);
}

// ---- kernfs files directly: the preallocated buffer and link targets that do not fit ----------

static size_t small_read_asked;

// Fills as much as it is asked for, so a request for the caller's full 100 bytes would run over
// the small buffer.
static ssize_t small_read(struct kernfs_open_file *, char *buf, size_t bytes, loff_t)
{
	small_read_asked = bytes;
	memset(buf, 'z', bytes);
	return (ssize_t)bytes;
}

// No write operation: atomic_write_len is here only to set the size of the preallocated buffer.
static const struct kernfs_ops small_prealloc_ops = {
	.read = small_read,
	.atomic_write_len = 8,
	.prealloc = true,
};

// The buffer made at open holds atomic_write_len + 1 bytes: a larger read must not fill more.
static void preallocated_buffer_bounds_reads(struct ktest *t)
{
	struct kernfs_node *kn;

	KTEST_ASSERT(t, fixture(t));
	kn = __kernfs_create_file(kt->sd, "small", 0444, 0, &small_prealloc_ops, NULL, NULL, NULL);
	KTEST_ASSERT(t, !IS_ERR(kn));
	// The reader asks for 100 and gets 8 + 1 = 9; small_read_asked shows that the limit was
	// applied before the call, not to its result.
	KTEST_EXPECT_EQ(t, read_at(MNT "/kt/small", 0, 100), 9);
	KTEST_EXPECT_EQ(t, small_read_asked, 9u);
	kernfs_remove(kn);
}

// 17 levels of 250-byte names: the relative target needs more than a page.
static void link_target_too_long(struct ktest *t)
{
	// Static and so zeroed: byte 250 stays the terminator after the fill.
	static char name[251];
	struct kernfs_node *dir, *top, *link;
	long len;

	KTEST_ASSERT(t, fixture(t));
	memset(name, 'n', 250);
	top = dir = kernfs_create_dir(kt->sd, "deep", 0755, NULL);
	KTEST_ASSERT(t, !IS_ERR(dir));
	// From kt the target is "deep" and then 17 times a slash with 250 characters: 4 + 17 * 251 =
	// 4271 bytes, over the 4096 of a page. With 16 levels it would be 4020 and fit.
	for (int i = 0; i < 17; i++) {
		name[0] = (char)('a' + i);
		dir = kernfs_create_dir(dir, name, 0755, NULL);
		KTEST_ASSERT(t, !IS_ERR(dir));
	}
	link = kernfs_create_link(kt->sd, "far", dir);
	KTEST_ASSERT(t, !IS_ERR(link));
	len = sys_readlink(U(MNT "/kt/far"), ktest_user_ptr(page), sizeof(page));
	// The length is an error of reading the link; creating it succeeded above.
	KTEST_EXPECT_EQ(t, len, -ENAMETOOLONG);
	// A near one in the same place still reads.
	KTEST_EXPECT_EQ(t, sysfs_create_link(kt, sub, "near"), 0);
	len = sys_readlink(U(MNT "/kt/near"), ktest_user_ptr(page), sizeof(page));
	// The target is just "sub", as both lie in kt, and the count leaves out a terminator.
	KTEST_EXPECT_EQ(t, len, 3);
	sysfs_remove_link(kt, "near");
	kernfs_remove(link);
	// Removing the top directory takes all the levels below it along.
	kernfs_remove(top);
}

// Cases share kt, kt2 and sub, so a file, link or directory that one adds must be taken out before
// it ends, or a later creation of the same name fails.
KTEST_SUITE(sysfs, KTEST_CASE(name_hashes), KTEST_CASE(text_attributes),
	    KTEST_CASE(show_over_a_page), KTEST_CASE(preallocated_reads),
	    KTEST_CASE(binary_attribute_size), KTEST_CASE(groups_modes_and_visibility),
	    KTEST_CASE(duplicates_and_missing), KTEST_CASE(links_are_relative),
	    KTEST_CASE(self_removal), KTEST_CASE(removal_and_chmod),
	    KTEST_CASE(directory_links_count_subdirs), KTEST_CASE(kernfs_paths),
	    KTEST_CASE(kobject_names_paths_and_sets), KTEST_CASE(uevent_environment),
	    KTEST_CASE(preallocated_buffer_bounds_reads), KTEST_CASE(link_target_too_long));
