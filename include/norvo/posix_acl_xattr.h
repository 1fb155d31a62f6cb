// The extended-attribute form of an ACL ("system.posix_acl_access" and
// "system.posix_acl_default"): a version word and 8-byte entries, little-endian.
#pragma once
#include <norvo/types.h>

#define POSIX_ACL_XATTR_VERSION 0x0002

struct posix_acl_xattr_entry {
	u16 e_tag;
	u16 e_perm;
	u32 e_id;
};

struct posix_acl_xattr_header {
	u32 a_version;
};

static inline size_t posix_acl_xattr_size(int count)
{
	return sizeof(struct posix_acl_xattr_header) + (size_t)count * sizeof(struct posix_acl_xattr_entry);
}

// The number of entries of a value of that size, or -1 when the size is not 4 + 8n.
static inline int posix_acl_xattr_count(size_t size)
{
	if (size < sizeof(struct posix_acl_xattr_header))
		return -1;
	size -= sizeof(struct posix_acl_xattr_header);
	if (size % sizeof(struct posix_acl_xattr_entry))
		return -1;
	return (int)(size / sizeof(struct posix_acl_xattr_entry));
}

struct posix_acl;
struct user_namespace;
struct xattr_handler;

extern "C" {
extern const struct xattr_handler posix_acl_access_xattr_handler;
extern const struct xattr_handler posix_acl_default_xattr_handler;

void posix_acl_fix_xattr_userns(struct user_namespace *to, struct user_namespace *from,
				void *value, size_t size);
void posix_acl_fix_xattr_from_user(void *value, size_t size);
void posix_acl_fix_xattr_to_user(void *value, size_t size);
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value,
				       size_t size);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
		       size_t size);
}
