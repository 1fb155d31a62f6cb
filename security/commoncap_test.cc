// The capability rules that user space cannot reach directly: the decoding of a stored
// file-capability attribute, the walk up the user namespaces, and what a change of user ids does
// to the sets, on hand-built credentials and namespaces.
#include <norvo/ktest.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/security.h>
#include <norvo/user_namespace.h>
#include <norvo/dcache.h>
#include <norvo/fs.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// ---- decoding "security.capability" ----

// What the fake file system answers for the attribute: a size or an error, and the bytes.
static ssize_t g_xattr_answer;
// Twenty bytes are the longest form tested: the magic word, then two pairs of permitted and
// inheritable words.
static u8 g_xattr_bytes[20];

// Stands in for a file system's read of the attribute. A negative answer passes straight through
// as the error; a positive one is the length, with that many bytes copied first. A null buffer
// gets the length alone, and a buffer shorter than the answer gets -ERANGE.
static ssize_t fake_getxattr(struct dentry *, const char *name, void *buf, size_t size)
{
	// The name is spelled out here, so a decoder asking for any other attribute gets -ENODATA and
	// fails the cases that expect data.
	if (strcmp(name, "security.capability"))
		return -ENODATA;
	if (g_xattr_answer > 0 && buf) {
		if ((size_t)g_xattr_answer > size)
			return -ERANGE;
		memcpy(buf, g_xattr_bytes, (size_t)g_xattr_answer);
	}
	return g_xattr_answer;
}

static const struct inode_operations fake_xattr_iops = { .getxattr = fake_getxattr };
// Leaves getxattr null, which the decoder has to notice before it calls through the pointer.
static const struct inode_operations no_xattr_iops = {};

// Stores byte by byte, lowest first, so the layout does not depend on the host's byte order:
// 0x02000000 becomes 00 00 00 02.
static void put_le32(u8 *p, u32 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
	p[2] = (u8)(v >> 16);
	p[3] = (u8)(v >> 24);
}

static void caps_from_disk(struct ktest *t)
{
	static const struct {
		const char *what;
		bool has_op;
		ssize_t answer;
		// Listed in stored order: after the magic come both halves of word 0, then both halves of
		// word 1.
		u32 magic, perm0, inh0, perm1, inh1;
		int ret;
		// Only word 1 needs expected values of its own, since word 0 must come back as stored.
		// Revision 1 yields zero there although 0x7 lies in the buffer, and revision 2 cuts ~0U
		// down to 0x3f.
		u32 want_perm1, want_inh1;
	} cases[] = {
		{ "no getxattr operation", false, 0, 0, 0, 0, 0, 0, -ENODATA, 0, 0 },
		{ "no attribute", true, -ENODATA, 0, 0, 0, 0, 0, -ENODATA, 0, 0 },
		{ "attributes unsupported", true, -EOPNOTSUPP, 0, 0, 0, 0, 0, -ENODATA, 0, 0 },
		{ "read error", true, -EIO, 0, 0, 0, 0, 0, -EIO, 0, 0 },
		{ "too short for the magic", true, 3, 0x02000000, 0, 0, 0, 0, -EINVAL, 0, 0 },
		{ "revision 1", true, 12, 0x01000001, 0x2000000, 0x4, 0x7, 0x7, 0, 0, 0 },
		{ "revision 1 too long", true, 20, 0x01000000, 1, 1, 0, 0, -EINVAL, 0, 0 },
		{ "revision 2", true, 20, 0x02000000, 0x2000000, 0x4, 0x1, 0x2, 0, 0x1, 0x2 },
		{ "revision 2 high bits", true, 20, 0x02000000, 0, 0, ~0U, ~0U, 0, 0x3f, 0x3f },
		{ "revision 2 a byte short", true, 19, 0x02000000, 1, 1, 0, 0, -EINVAL, 0, 0 },
		{ "revision 2 at revision 1 size", true, 12, 0x02000000, 1, 1, 0, 0, -EINVAL, 0, 0 },
		{ "unknown revision", true, 20, 0x03000000, 1, 1, 0, 0, -EINVAL, 0, 0 },
	};
	// Only the operations are looked at; the inode is never set up as a whole.
	alignas(struct inode) static char inode_mem[sizeof(struct inode)];
	struct inode *inode = (struct inode *)inode_mem;
	static struct dentry dentry;

	dentry.d_inode = inode;
	for (const auto &c : cases) {
		struct cpu_vfs_cap_data caps;

		inode->i_op = c.has_op ? &fake_xattr_iops : &no_xattr_iops;
		g_xattr_answer = c.answer;
		// All five words are written whatever size is reported, so a short case has plausible
		// bytes past its end and must be rejected on the size alone.
		put_le32(g_xattr_bytes, c.magic);
		put_le32(g_xattr_bytes + 4, c.perm0);
		put_le32(g_xattr_bytes + 8, c.inh0);
		put_le32(g_xattr_bytes + 12, c.perm1);
		put_le32(g_xattr_bytes + 16, c.inh1);
		// Filled with a nonzero pattern so that a word the decoder neither clears nor sets shows
		// up as a mismatch.
		memset(&caps, 0xa5, sizeof(caps));
		int ret = get_vfs_caps_from_disk(&dentry, &caps);
		t->checks++;
		if (ret != c.ret) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, ret, c.ret);
			continue;
		}
		// After an expected error the contents of the sets are not compared.
		if (ret)
			continue;
		t->checks++;
		if (caps.magic_etc != c.magic || caps.permitted.cap[0] != c.perm0 ||
		    caps.inheritable.cap[0] != c.inh0 || caps.permitted.cap[1] != c.want_perm1 ||
		    caps.inheritable.cap[1] != c.want_inh1)
			ktest_fail(t, __FILE__, __LINE__, "%s: %x %x/%x %x/%x", c.what,
				   caps.magic_etc, caps.permitted.cap[0], caps.permitted.cap[1],
				   caps.inheritable.cap[0], caps.inheritable.cap[1]);
	}
}

// ---- user namespaces ----

// The creator of a namespace holds every capability in it and in the namespaces below it, but
// none in its own; a member holds what its effective set says, in its namespace only.
static void namespace_walk(struct ktest *t)
{
	static struct user_namespace child, grandchild;
	static struct cred creator, other, member;

	// The chain is grandchild, child, initial namespace. User 3000 matches none of the
	// credentials, so the creator's check on grandchild fails there, climbs to child, and succeeds
	// because child's owner is 1000 and its parent is the creator's namespace.
	child.parent = &init_user_ns;
	child.owner = KUIDT_INIT(1000);
	grandchild.parent = &child;
	grandchild.owner = KUIDT_INIT(3000);

	creator.user_ns = &init_user_ns;
	creator.euid = KUIDT_INIT(1000);
	creator.cap_effective = CAP_EMPTY_SET;
	// Differs from the creator in the effective id alone, so its refusal comes from the owner
	// comparison.
	other = creator;
	other.euid = KUIDT_INIT(2000);
	member.user_ns = &child;
	member.euid = KUIDT_INIT(0);
	member.cap_effective = CAP_EMPTY_SET;
	cap_raise(member.cap_effective, CAP_SYS_ADMIN);

	static const struct {
		const char *what;
		const struct cred *cred;
		struct user_namespace *ns;
		int cap, ret;
	} cases[] = {
		{ "creator in its namespace", &creator, &child, CAP_SYS_ADMIN, 0 },
		{ "creator below it", &creator, &grandchild, CAP_SETUID, 0 },
		{ "creator in the parent", &creator, &init_user_ns, CAP_SYS_ADMIN, -EPERM },
		{ "another user", &other, &child, CAP_SYS_ADMIN, -EPERM },
		{ "member, held", &member, &child, CAP_SYS_ADMIN, 0 },
		{ "member, not held", &member, &child, CAP_SETUID, -EPERM },
		{ "member in the parent", &member, &init_user_ns, CAP_SYS_ADMIN, -EPERM },
	};
	for (const auto &c : cases) {
		int ret = cap_capable(c.cred, c.ns, c.cap, SECURITY_CAP_NOAUDIT);
		t->checks++;
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, ret, c.ret);
	}
}

// ---- changes of user ids ----

static void setuid_fixups(struct ktest *t)
{
	enum { FS = 0x0800021f }; // word 0 of the file-system set
	static const struct {
		const char *what;
		// There is no column for the saved id, which follows the real one.
		uid_t old_uid, old_euid, old_fsuid, new_uid, new_euid, new_fsuid;
		unsigned securebits;
		int flags;
		// Word 1 stays zero throughout and is not checked.
		u32 permitted, effective; // word 0 before
		int ret;
		u32 want_permitted, want_effective;
	} cases[] = {
		{ "root gives up every id", 0, 0, 0, 1000, 1000, 1000, 0, LSM_SETID_RES, ~0U, ~0U, 0,
		  0, 0 },
		{ "keeping capabilities", 0, 0, 0, 1000, 1000, 1000, SECBIT_KEEP_CAPS, LSM_SETID_RES,
		  ~0U, ~0U, 0, ~0U, 0 },
		{ "effective id leaves root", 0, 0, 0, 0, 1000, 1000, 0, LSM_SETID_RE, ~0U, ~0U, 0,
		  ~0U, 0 },
		{ "effective id back to root", 0, 1000, 1000, 0, 0, 0, 0, LSM_SETID_RE, 0x30, 0, 0,
		  0x30, 0x30 },
		{ "no fix-up", 0, 0, 0, 1000, 1000, 1000, issecure_mask(SECURE_NO_SETUID_FIXUP),
		  LSM_SETID_RES, ~0U, ~0U, 0, ~0U, ~0U },
		{ "file-system id leaves root", 0, 0, 0, 0, 0, 1000, 0, LSM_SETID_FS, ~0U, ~0U, 0,
		  ~0U, ~0U & ~(u32)FS },
		{ "file-system id back to root", 0, 0, 1000, 0, 0, 0, 0, LSM_SETID_FS, 0x3, 0x100, 0,
		  0x3, 0x103 },
		{ "unknown call", 0, 0, 0, 0, 0, 0, 0, 3, ~0U, ~0U, -EINVAL, ~0U, ~0U },
	};
	for (const auto &c : cases) {
		struct cred old_cred = {}, new_cred;

		old_cred.user_ns = &init_user_ns;
		old_cred.uid = old_cred.suid = KUIDT_INIT(c.old_uid);
		old_cred.euid = KUIDT_INIT(c.old_euid);
		old_cred.fsuid = KUIDT_INIT(c.old_fsuid);
		old_cred.securebits = c.securebits;
		old_cred.cap_permitted.cap[0] = c.permitted;
		old_cred.cap_effective.cap[0] = c.effective;
		// The new credentials start with the old sets, so a difference afterwards is the work of
		// the fix-up. For the file-system id returning to root, permitted 0x3 lies within FS and
		// is added to effective 0x100, giving 0x103.
		new_cred = old_cred;
		new_cred.uid = new_cred.suid = KUIDT_INIT(c.new_uid);
		new_cred.euid = KUIDT_INIT(c.new_euid);
		new_cred.fsuid = KUIDT_INIT(c.new_fsuid);
		int ret = cap_task_fix_setuid(&new_cred, &old_cred, c.flags);
		t->checks++;
		// The sets are compared even when an error is expected: an unknown call must leave both as
		// they were.
		if (ret != c.ret || new_cred.cap_permitted.cap[0] != c.want_permitted ||
		    new_cred.cap_effective.cap[0] != c.want_effective)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, permitted %x effective %x",
				   c.what, ret, new_cred.cap_permitted.cap[0],
				   new_cred.cap_effective.cap[0]);
	}
}

// The cases can run in any order, as each one sets up the state it reads.
KTEST_SUITE(commoncap,
	KTEST_CASE(caps_from_disk),
	KTEST_CASE(namespace_walk),
	KTEST_CASE(setuid_fixups));
