// POSIX access control lists: the in-memory record, its reference-counted cache in the inode,
// evaluation for permission checks and the rules that keep an ACL and the mode consistent.
#pragma once
#include <norvo/fs.h>
#include <norvo/atomic.h>
#include <norvo/rcupdate.h>
#include <norvo/uidgid.h>

// e_tag
#define ACL_TAG_USER_OBJ 0x01
#define ACL_TAG_USER 0x02
#define ACL_TAG_GROUP_OBJ 0x04
#define ACL_TAG_GROUP 0x08
#define ACL_TAG_MASK 0x10
#define ACL_TAG_OTHER 0x20

// e_perm
#define ACL_READ 0x04
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01

#define ACL_KIND_ACCESS 0x8000
#define ACL_KIND_DEFAULT 0x4000

#define ACL_UNDEFINED_ID ((unsigned int)-1)

// A cache slot not looked up yet.
#define ACL_UNCACHED ((struct posix_acl *)-1L)

struct posix_acl_entry {
	short e_tag;
	unsigned short e_perm;
	union {
		kuid_t e_uid;
		kgid_t e_gid;
	};
};

struct posix_acl {
	union {
		atomic_t a_refcount;
		struct callback_head a_rcu;
	};
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};

#define FOREACH_ACL_ENTRY(pa, acl, pe) \
	for (pa = (acl)->a_entries, pe = pa + (acl)->a_count; pa < pe; pa++)

static inline bool IS_POSIXACL(const struct inode *inode)
{
	return inode->i_sb->s_flags & MS_POSIXACL;
}

static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	if (acl)
		atomic_inc(&acl->a_refcount);
	return acl;
}

extern "C" {
void posix_acl_release(struct posix_acl *acl);

void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_alloc(int count, gfp_t flags);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);

struct posix_acl *get_cached_acl(struct inode *inode, int kind);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int kind);
void set_cached_acl(struct inode *inode, int kind, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int kind);
void forget_all_cached_acls(struct inode *inode);
struct posix_acl *get_acl(struct inode *inode, int kind);

int posix_acl_valid(const struct posix_acl *acl);
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
		     struct posix_acl **acl);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
int posix_acl_chmod(struct inode *inode, umode_t mode);

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int kind);
int simple_acl_create(struct inode *dir, struct inode *inode);

// The permission check of the path walk: -EAGAIN when no ACL applies (the mode bits decide).
int check_acl(struct inode *inode, int mask);
// Drops the cached ACLs of an inode that is going away.
void posix_acl_inode_free(struct inode *inode);
}
