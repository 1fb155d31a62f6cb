// Capabilities: numbered privileges held in sets of two 32-bit words (capability n is bit n % 32
// of word n / 32), and the tests every subsystem makes before a privileged action.
#pragma once
#include <norvo/types.h>

// The numbers are bit positions seen by user space and stored in file attributes, so an existing
// one must never be changed or reused.
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_LINUX_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_AUDIT_WRITE 29
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_MAC_ADMIN 33
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_AUDIT_READ 37
// Raise this when adding a capability; cap_valid and the full set follow from it. The mask for
// word 1 works up to 62: at 63, CAP_TO_MASK(64) wraps to 1 and the mask becomes 0.
#define CAP_LAST_CAP CAP_AUDIT_READ

// The cast turns negative numbers into huge ones, so a single comparison rejects both ends.
#define cap_valid(x) ((unsigned int)(x) <= CAP_LAST_CAP)

#define _KERNEL_CAPABILITY_U32S 2
// CAP_SYSLOG, 34, gives index 1 and mask 1 << 2 = 4. Nothing checks the range, so numbers from
// outside must pass cap_valid first.
#define CAP_TO_INDEX(x) ((x) >> 5)
#define CAP_TO_MASK(x) (1U << ((x) & 31))
// The valid bits of word 1.
#define CAP_LAST_U32_VALID_MASK (CAP_TO_MASK(CAP_LAST_CAP + 1) - 1)

// Wrapping the array in a struct lets sets be assigned, passed and returned by value.
typedef struct kernel_cap_struct {
	u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;

#define CAP_EMPTY_SET ((kernel_cap_t){ { 0, 0 } })
// Word 1 is 0x3f, bits 0 to 5 for capabilities 32 to 37. Unassigned bits stay clear so that they
// cannot upset subset tests.
#define CAP_FULL_SET ((kernel_cap_t){ { ~0U, CAP_LAST_U32_VALID_MASK } })
// The capabilities that concern file-system access, which follow the file-system uid.
#define CAP_FS_SET                                                                         \
	((kernel_cap_t){ { CAP_TO_MASK(CAP_CHOWN) | CAP_TO_MASK(CAP_DAC_OVERRIDE) |         \
				   CAP_TO_MASK(CAP_DAC_READ_SEARCH) | CAP_TO_MASK(CAP_FOWNER) |  \
				   CAP_TO_MASK(CAP_FSETID) | CAP_TO_MASK(CAP_LINUX_IMMUTABLE) |   \
				   CAP_TO_MASK(CAP_MKNOD),                                        \
			   CAP_TO_MASK(CAP_MAC_OVERRIDE) } })

// Takes a reference and changes the caller's set, unlike the combining helpers below, which return
// a new one.
static inline void cap_raise(kernel_cap_t &c, int flag)
{
	c.cap[CAP_TO_INDEX(flag)] |= CAP_TO_MASK(flag);
}
static inline void cap_lower(kernel_cap_t &c, int flag)
{
	c.cap[CAP_TO_INDEX(flag)] &= ~CAP_TO_MASK(flag);
}
static inline bool cap_raised(kernel_cap_t c, int flag)
{
	return c.cap[CAP_TO_INDEX(flag)] & CAP_TO_MASK(flag);
}
static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b)
{
	return (kernel_cap_t){ { a.cap[0] | b.cap[0], a.cap[1] | b.cap[1] } };
}
static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b)
{
	return (kernel_cap_t){ { a.cap[0] & b.cap[0], a.cap[1] & b.cap[1] } };
}
static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop)
{
	return (kernel_cap_t){ { a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1] } };
}
static inline bool cap_isclear(kernel_cap_t a)
{
	return !a.cap[0] && !a.cap[1];
}
// Every capability of a is in set.
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set)
{
	// Whatever remains of a after removing set is the excess: 0x21 against 0x01 leaves 0x20, so
	// the answer is false. An empty a is a subset of anything.
	return cap_isclear(cap_drop(a, set));
}

// User interface of capget and capset.
#define _LINUX_CAPABILITY_VERSION_1 0x19980330
#define _LINUX_CAPABILITY_U32S_1 1
#define _LINUX_CAPABILITY_VERSION_2 0x20071026
#define _LINUX_CAPABILITY_VERSION_3 0x20080522
#define _LINUX_CAPABILITY_U32S_3 2

struct __user_cap_header_struct {
	u32 version;
	int pid;
};
// One element carries one 32-bit word of all three sets, so version 3 passes two elements.
// CAP_SYSLOG is bit 2 of the second.
struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
static_assert(sizeof(struct __user_cap_header_struct) == 8);
static_assert(sizeof(struct __user_cap_data_struct) == 12);

// File capabilities: the "security.capability" attribute, little-endian on disk.
#define XATTR_CAPS_SUFFIX "capability"
#define XATTR_NAME_CAPS "security.capability"
// The top byte of the first word is the revision and the rest are flags: 0x02000001 is revision 2
// with the effective flag.
#define VFS_CAP_REVISION_MASK 0xff000000
#define VFS_CAP_REVISION_SHIFT 24
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001
#define VFS_CAP_REVISION_1 0x01000000
#define VFS_CAP_REVISION_2 0x02000000
// The 4-byte header plus 8 bytes, permitted and inheritable, per capability word: 4 + 8 = 12 and 4
// + 16 = 20.
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
#define XATTR_CAPS_SZ XATTR_CAPS_SZ_2

// The decoded form in CPU byte order. It is also 20 bytes, but the disk format interleaves
// permitted and inheritable word by word, so it must be converted field by field, not copied.
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

struct task_struct;
struct user_namespace;
struct file;
struct dentry;

extern "C" {
extern int file_caps_enabled;
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool capable(int cap);
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
}
