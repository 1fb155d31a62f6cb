// What start-up's root set-up and archive unpacking share: the file calls they make on behalf of
// process 1, and the root-device state of the command line.
//
// The calls are the system calls themselves, made from a kernel thread whose address limit is
// the kernel's: the names and buffers passed are kernel memory, which the wrappers below say
// once, in their casts, rather than at every call.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/time.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/decompress/generic.h>
#include <norvo/syscalls.h>

extern "C" {
// Root-device parameters (root=, rootfstype=, ...), read by the root file system's set-up.
extern char saved_root_name[64];
extern char *root_fs_names;
extern int mount_initrd;

// The device a "root=" value names, or 0; hibernation also resolves its resume device with it
// after start-up.
dev_t name_to_dev_t(const char *name);
// Mounts the real root when the initial RAM file system has no program to start.
void prepare_namespace(void);
void mount_root(void);
void mount_block_root(const char *name, int flags);
int initrd_load(void);
// The archives' unpacking (the root-file-system initcall) and its core.
int populate_rootfs(void);
char *unpack_to_rootfs(char *buf, unsigned long len);
// How unpack_to_rootfs finds a compressed piece's decoder (decompress_method).
extern decompress_fn (*initramfs_decompress_method)(const unsigned char *inbuf, long len,
						    const char **name);
}

// Kernel-memory forms of the calls above, for start-up code running as process 1.
static inline long init_open(const char *name, int flags, umode_t mode)
{
	return sys_open((__force const char __user *)name, flags, mode);
}
static inline long init_write(unsigned int fd, const void *buf, size_t count)
{
	return sys_write(fd, (__force const char __user *)buf, count);
}
static inline long init_mkdir(const char *name, umode_t mode)
{
	return sys_mkdir((__force const char __user *)name, mode);
}
static inline long init_rmdir(const char *name)
{
	return sys_rmdir((__force const char __user *)name);
}
static inline long init_unlink(const char *name)
{
	return sys_unlink((__force const char __user *)name);
}
static inline long init_mknod(const char *name, umode_t mode, unsigned dev)
{
	return sys_mknod((__force const char __user *)name, mode, dev);
}
static inline long init_symlink(const char *target, const char *name)
{
	return sys_symlink((__force const char __user *)target, (__force const char __user *)name);
}
static inline long init_link(const char *old, const char *name)
{
	return sys_link((__force const char __user *)old, (__force const char __user *)name);
}
static inline long init_chown(const char *name, uid_t uid, gid_t gid)
{
	return sys_chown32((__force const char __user *)name, uid, gid);
}
static inline long init_lchown(const char *name, uid_t uid, gid_t gid)
{
	return sys_lchown32((__force const char __user *)name, uid, gid);
}
static inline long init_chmod(const char *name, umode_t mode)
{
	return sys_chmod((__force const char __user *)name, mode);
}
static inline long init_access(const char *name, int mode)
{
	return sys_access((__force const char __user *)name, mode);
}
static inline long init_chdir(const char *name)
{
	return sys_chdir((__force const char __user *)name);
}
static inline long init_lstat(const char *name, struct stat *st)
{
	return sys_newlstat((__force const char __user *)name, (__force struct stat __user *)st);
}
static inline long init_utimensat(const char *name, struct timespec *ts, int flags)
{
	return sys_utimensat(AT_FDCWD, (__force const char __user *)name,
			     (__force struct timespec __user *)ts, flags);
}
