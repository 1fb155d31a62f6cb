// ACL rules on records built in place: validity, the equivalent mode, masking at create, the
// chmod rewrite, evaluation for several callers, and the attribute form both ways.
#include <norvo/ktest.h>
#include <norvo/posix_acl.h>
#include <norvo/posix_acl_xattr.h>
#include <norvo/user_namespace.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>

namespace {

// One entry as plain constant data, so that the tables below can be static. Entries that name
// nobody carry NOID; make() wraps the raw number in the kernel's id type.
struct ent {
	short tag;
	unsigned short perm;
	unsigned id;
};

constexpr unsigned NOID = ACL_UNDEFINED_ID;

// Copies n entries in the given order and checks nothing, which is what lets the tests build
// invalid ACLs. The result is null when the allocation fails, so callers assert on it; otherwise
// the caller owns one reference. With n equal to 0 the loop does not run and e may be null.
struct posix_acl *make(const struct ent *e, int n)
{
	struct posix_acl *acl = posix_acl_alloc(n, GFP_KERNEL);

	for (int i = 0; acl && i < n; i++) {
		acl->a_entries[i].e_tag = e[i].tag;
		acl->a_entries[i].e_perm = e[i].perm;
		// The id goes in as a user id whatever the tag is. A test that needs a named group has to
		// set e_gid itself afterwards, as permission_for_callers does.
		acl->a_entries[i].e_uid = KUIDT_INIT(e[i].id);
	}
	return acl;
}

// One ACL with the answers expected from two independent checks. An ACL can be invalid and still
// have an equivalent mode, so valid and equiv are set separately in each row.
struct acl_case {
	const char *name;
	struct ent e[6];
	// Number of slots of e in use; make() copies just these, so the zeroed rest does not matter.
	int n;
	int valid; // posix_acl_valid
	// 0 when the mode bits express the whole ACL, 1 when the ACL says more than they can, negative
	// when a tag is unknown.
	int equiv; // posix_acl_equiv_mode
	umode_t mode; // the equivalent permission bits
};

// In the mask row the entries 7, 7, mask 5 and other 1 give 0751: the mask's 5 replaces the
// group's 7. In the row with permission 8 the owner adds nothing to the expected mode, which
// leaves the group's 4, or 0040.
const struct acl_case acl_cases[] = {
	{ "three entries equal a mode",
	  { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_GROUP_OBJ, 4, NOID }, { ACL_TAG_OTHER, 0, NOID } },
	  3, 0, 0, 0640 },
	{ "a mask says more than the mode and replaces the group bits",
	  { { ACL_TAG_USER_OBJ, 7, NOID }, { ACL_TAG_GROUP_OBJ, 7, NOID }, { ACL_TAG_MASK, 5, NOID },
	    { ACL_TAG_OTHER, 1, NOID } },
	  4, 0, 1, 0751 },
	{ "named user with a mask",
	  { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_USER, 7, 1001 }, { ACL_TAG_GROUP_OBJ, 4, NOID },
	    { ACL_TAG_MASK, 4, NOID }, { ACL_TAG_OTHER, 0, NOID } },
	  5, 0, 1, 0640 },
	{ "named user without a mask",
	  { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_USER, 7, 1001 }, { ACL_TAG_GROUP_OBJ, 4, NOID },
	    { ACL_TAG_OTHER, 0, NOID } },
	  4, -EINVAL, 1, 0640 },
	{ "named user with no valid id",
	  { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_USER, 7, NOID }, { ACL_TAG_GROUP_OBJ, 4, NOID },
	    { ACL_TAG_MASK, 4, NOID }, { ACL_TAG_OTHER, 0, NOID } },
	  5, -EINVAL, 1, 0640 },
	{ "owner twice",
	  { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_GROUP_OBJ, 4, NOID },
	    { ACL_TAG_OTHER, 0, NOID } },
	  4, -EINVAL, 0, 0640 },
	{ "an entry after other",
	  { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_GROUP_OBJ, 4, NOID }, { ACL_TAG_OTHER, 0, NOID },
	    { ACL_TAG_MASK, 4, NOID } },
	  4, -EINVAL, 1, 0640 },
	{ "no other entry", { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_GROUP_OBJ, 4, NOID } },
	  2, -EINVAL, 0, 0640 },
	{ "a permission bit beyond rwx",
	  { { ACL_TAG_USER_OBJ, 8, NOID }, { ACL_TAG_GROUP_OBJ, 4, NOID }, { ACL_TAG_OTHER, 0, NOID } },
	  3, -EINVAL, 0, 0040 },
	{ "an unknown tag",
	  { { ACL_TAG_USER_OBJ, 6, NOID }, { 0x40, 4, NOID }, { ACL_TAG_OTHER, 0, NOID } },
	  3, -EINVAL, -EINVAL, 0 },
};

void valid_and_equivalent_mode(struct ktest *t)
{
	for (const struct acl_case &c : acl_cases) {
		struct posix_acl *acl = make(c.e, c.n);
		// Starts with all permission bits set and with a file type and setgid, so a row passes
		// only if the permission bits are replaced and the other bits survive. For the first row
		// 0777 must become 0640 with S_IFREG and S_ISGID still there.
		umode_t mode = S_IFREG | S_ISGID | 0777;

		KTEST_ASSERT(t, acl);
		int v = posix_acl_valid(acl);
		int e = posix_acl_equiv_mode(acl, &mode);
		if (v != c.valid || e != c.equiv)
			ktest_fail(t, __FILE__, __LINE__, "%s: valid %d equiv %d", c.name, v, e);
		// The mode is compared only when the call succeeded; the row with the unknown tag expects
		// an error, and its mode of 0 is not looked at.
		if (e >= 0 && mode != (S_IFREG | S_ISGID | c.mode))
			ktest_fail(t, __FILE__, __LINE__, "%s: mode 0%o", c.name, (unsigned)mode);
		posix_acl_release(acl);
	}
	umode_t mode = 0755;
	// No ACL at all counts as equivalent to the mode, which must come back unchanged.
	KTEST_EXPECT_EQ(t, posix_acl_equiv_mode(nullptr, &mode), 0);
	KTEST_EXPECT_EQ(t, mode, 0755);
	struct posix_acl *empty = make(nullptr, 0);
	KTEST_ASSERT(t, empty);
	KTEST_EXPECT_EQ(t, posix_acl_valid(empty), -EINVAL);
	posix_acl_release(empty);
}

// A new file of mode 0666 under a default ACL with mask rwx and other r--.
void create_masking_and_chmod(struct ktest *t)
{
	static const struct ent def[] = { { ACL_TAG_USER_OBJ, 7, NOID }, { ACL_TAG_USER, 7, 1001 },
					  { ACL_TAG_GROUP_OBJ, 5, NOID }, { ACL_TAG_MASK, 7, NOID },
					  { ACL_TAG_OTHER, 4, NOID } };
	struct posix_acl *acl = make(def, 5);
	umode_t mode = S_IFREG | 0666;

	KTEST_ASSERT(t, acl);
	// Each class is ANDed with the requested bits: owner 7 & 6 = 6, mask 7 & 6 = 6, other 4 & 6 =
	// 4, hence 0664. The result is 1 because the named user and the mask still say more than a
	// mode can. The pointer is passed by address and may be changed, so it is asserted again
	// before use.
	KTEST_EXPECT_EQ(t, __posix_acl_create(&acl, GFP_KERNEL, &mode), 1);
	KTEST_ASSERT(t, acl);
	KTEST_EXPECT_EQ(t, mode, S_IFREG | 0664);
	KTEST_EXPECT_EQ(t, acl->a_entries[0].e_perm, 6);
	KTEST_EXPECT_EQ(t, acl->a_entries[1].e_perm, 7); // named entries stay
	KTEST_EXPECT_EQ(t, acl->a_entries[2].e_perm, 5);
	KTEST_EXPECT_EQ(t, acl->a_entries[3].e_perm, 6);
	KTEST_EXPECT_EQ(t, acl->a_entries[4].e_perm, 4);

	// chmod 0750: the mask takes the group bits, the owning-group entry stays.
	KTEST_EXPECT_EQ(t, __posix_acl_chmod(&acl, GFP_KERNEL, 0750), 0);
	KTEST_ASSERT(t, acl);
	// Unlike creation, chmod sets the bits instead of narrowing them: the owner goes from 6 back
	// up to 7.
	KTEST_EXPECT_EQ(t, acl->a_entries[0].e_perm, 7);
	KTEST_EXPECT_EQ(t, acl->a_entries[2].e_perm, 5);
	KTEST_EXPECT_EQ(t, acl->a_entries[3].e_perm, 5);
	KTEST_EXPECT_EQ(t, acl->a_entries[4].e_perm, 0);
	posix_acl_release(acl);

	// Without a mask the owning-group entry bounds the group bits.
	static const struct ent plain[] = { { ACL_TAG_USER_OBJ, 7, NOID },
					    { ACL_TAG_GROUP_OBJ, 1, NOID },
					    { ACL_TAG_OTHER, 7, NOID } };
	acl = make(plain, 3);
	mode = S_IFDIR | 0775;
	// Owner 7 & 7 = 7, group 1 & 7 = 1 and other 7 & 5 = 5 give 0715. The result is 0 because
	// three plain entries hold nothing beyond the mode.
	KTEST_EXPECT_EQ(t, __posix_acl_create(&acl, GFP_KERNEL, &mode), 0);
	KTEST_EXPECT_EQ(t, mode, S_IFDIR | 0715);
	posix_acl_release(acl);

	// Neither mask nor owning group: the rules cannot apply.
	static const struct ent broken[] = { { ACL_TAG_USER_OBJ, 7, NOID }, { ACL_TAG_OTHER, 7, NOID } };
	acl = make(broken, 2);
	mode = 0644;
	KTEST_EXPECT_EQ(t, posix_acl_create_masq(acl, &mode), -EIO);
	// The rewrite consumes the reference it is given, also when it fails.
	KTEST_EXPECT_EQ(t, __posix_acl_chmod(&acl, GFP_KERNEL, 0644), -EIO);
	// The failed call has dropped the reference and cleared the pointer, so there is nothing left
	// to release here.
	KTEST_EXPECT(t, acl == nullptr);
}

// Outcomes for callers against an inode owned by 500:100.
void permission_for_callers(struct ktest *t)
{
	static const struct ent e[] = { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_USER, 7, 1001 },
					{ ACL_TAG_GROUP_OBJ, 6, NOID }, { ACL_TAG_GROUP, 4, 300 },
					{ ACL_TAG_MASK, 6, NOID }, { ACL_TAG_OTHER, 1, NOID } };
	// Uid 7 and gid 1 match no entry and stand for everyone else. The mask of 6 cuts user 1001
	// from 7 to 6, which removes execute, but it does not touch the other entry, so strangers keep
	// their 1.
	static const struct {
		const char *who;
		unsigned uid;
		unsigned gid;
		int want_mask;
		int result;
	} cases[] = {
		{ "owner reads and writes", 500, 1, MAY_READ | MAY_WRITE, 0 },
		{ "owner cannot execute", 500, 1, MAY_EXEC, -EACCES },
		{ "named user within the mask", 1001, 1, MAY_READ | MAY_WRITE, 0 },
		{ "named user beyond the mask", 1001, 1, MAY_EXEC, -EACCES },
		{ "owning group writes", 7, 100, MAY_WRITE, 0 },
		{ "named group reads", 7, 300, MAY_READ, 0 },
		{ "named group cannot write, nor fall to other", 7, 300, MAY_WRITE, -EACCES },
		{ "others execute", 7, 1, MAY_EXEC, 0 },
		{ "others cannot read", 7, 1, MAY_READ, -EACCES },
	};
	struct posix_acl *acl = make(e, 6);
	// Only the owner and group of the inode are read.
	struct inode &inode = *(struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);

	KTEST_ASSERT(t, acl && &inode);
	KTEST_EXPECT_EQ(t, posix_acl_valid(acl), 0);
	// make() stored 300 as a user id; the entry is a named group, so the id is written again
	// through the group member.
	acl->a_entries[3].e_gid = KGIDT_INIT(300);
	inode.i_uid = KUIDT_INIT(500);
	inode.i_gid = KGIDT_INIT(100);
	for (const auto &c : cases) {
		struct cred *cred = prepare_creds();

		KTEST_ASSERT(t, cred);
		cred->fsuid = KUIDT_INIT(c.uid);
		cred->fsgid = KGIDT_INIT(c.gid);
		cred->egid = KGIDT_INIT(c.gid);
		// The borrowed identity covers just the call under test. It is reverted before the result
		// is reported, and the reference from prepare_creds() is dropped only once the override
		// has ended.
		const struct cred *old = override_creds(cred);
		int r = posix_acl_permission(&inode, acl, c.want_mask);
		revert_creds(old);
		put_cred(cred);
		if (r != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", c.who, r, c.result);
	}
	// An unknown tag before any decision is an I/O error, not a refusal.
	acl->a_entries[0].e_tag = 0x40;
	KTEST_EXPECT_EQ(t, posix_acl_permission(&inode, acl, MAY_READ), -EIO);
	posix_acl_release(acl);
	kfree(&inode);
}

// The attribute form: sizes, version, ids, and a round trip.
void attribute_form(struct ktest *t)
{
	static const struct ent e[] = { { ACL_TAG_USER_OBJ, 6, NOID }, { ACL_TAG_USER, 7, 1001 },
					{ ACL_TAG_GROUP_OBJ, 4, NOID }, { ACL_TAG_MASK, 4, NOID },
					{ ACL_TAG_OTHER, 0, NOID } };
	struct posix_acl *acl = make(e, 5);
	u32 buf[16];

	KTEST_ASSERT(t, acl);
	// A null buffer of size 0 asks for the space needed: a 4-byte header and five entries of 8
	// bytes, 4 + 5 * 8 = 44.
	KTEST_EXPECT_EQ(t, posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0), 44);
	KTEST_EXPECT_EQ(t, posix_acl_to_xattr(&init_user_ns, acl, buf, 43), -ERANGE);
	// The buffer has 64 bytes, but the result is the 44 actually used.
	KTEST_EXPECT_EQ(t, posix_acl_to_xattr(&init_user_ns, acl, buf, sizeof(buf)), 44);
	// Word 0 is the version. Each entry then takes two words, tag with permissions and then the
	// id, so entry 0 has its id in buf[2] and entry 1 in buf[4].
	KTEST_EXPECT_EQ(t, buf[0], 2u);
	KTEST_EXPECT_EQ(t, buf[2], 0xffffffffu); // owner: no id
	KTEST_EXPECT_EQ(t, buf[4], 1001u);

	struct posix_acl *back = posix_acl_from_xattr(&init_user_ns, buf, 44);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(back));
	KTEST_EXPECT_EQ(t, back->a_count, 5u);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, back->a_entries[i].e_tag, acl->a_entries[i].e_tag);
		KTEST_EXPECT_EQ(t, back->a_entries[i].e_perm, acl->a_entries[i].e_perm);
	}
	KTEST_EXPECT_EQ(t, __kuid_val(back->a_entries[1].e_uid), 1001u);
	posix_acl_release(back);

	// Without the header 43 bytes leave 39, which is no multiple of 8, and 3 bytes do not even
	// hold the header. A bare header of 4 bytes is no error: it means no entries and yields null.
	KTEST_EXPECT_EQ(t, PTR_ERR(posix_acl_from_xattr(&init_user_ns, buf, 43)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(posix_acl_from_xattr(&init_user_ns, buf, 3)), -EINVAL);
	KTEST_EXPECT(t, posix_acl_from_xattr(&init_user_ns, buf, 4) == nullptr);
	KTEST_EXPECT(t, posix_acl_from_xattr(&init_user_ns, nullptr, 44) == nullptr);
	buf[4] = 0xffffffff; // a named user that maps to nothing
	KTEST_EXPECT_EQ(t, PTR_ERR(posix_acl_from_xattr(&init_user_ns, buf, 44)), -EINVAL);
	// Puts the good id back, so that the next failure can come only from the tag.
	buf[4] = 1001;
	// The tag sits in the low 16 bits and the permissions in the high 16, so this word is
	// 0x00070040.
	buf[3] = 0x40 | (7 << 16); // an unknown tag
	KTEST_EXPECT_EQ(t, PTR_ERR(posix_acl_from_xattr(&init_user_ns, buf, 44)), -EINVAL);
	// The bad tag is still in the buffer, so getting -EOPNOTSUPP instead of -EINVAL also shows
	// that the version is checked before the entries.
	buf[0] = 1;
	KTEST_EXPECT_EQ(t, PTR_ERR(posix_acl_from_xattr(&init_user_ns, buf, 44)), -EOPNOTSUPP);
	posix_acl_release(acl);
}

} // namespace

KTEST_SUITE(posix_acl, KTEST_CASE(valid_and_equivalent_mode), KTEST_CASE(create_masking_and_chmod),
	    KTEST_CASE(permission_for_callers), KTEST_CASE(attribute_form));
