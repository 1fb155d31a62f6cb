// The audit subsystem: the control protocol's wire records, record construction for every
// subsystem that writes audit records, and system-call classification.
#pragma once
#include <norvo/types.h>
#include <norvo/uidgid.h>

// Classes of system calls registered with the audit subsystem.
#define AUDIT_CLASS_DIR_WRITE 0
#define AUDIT_CLASS_CHATTR 2
#define AUDIT_CLASS_READ 4
#define AUDIT_CLASS_WRITE 6
#define AUDIT_CLASS_SIGNAL 8

// ---- message and record types ----
#define AUDIT_GET 1000
#define AUDIT_SET 1001
#define AUDIT_LIST 1002
#define AUDIT_ADD 1003
#define AUDIT_DEL 1004
#define AUDIT_USER 1005
#define AUDIT_LOGIN 1006
#define AUDIT_SIGNAL_INFO 1010
#define AUDIT_ADD_RULE 1011
#define AUDIT_DEL_RULE 1012
#define AUDIT_LIST_RULES 1013
#define AUDIT_TRIM 1014
#define AUDIT_MAKE_EQUIV 1015
#define AUDIT_TTY_GET 1016
#define AUDIT_TTY_SET 1017
#define AUDIT_SET_FEATURE 1018
#define AUDIT_GET_FEATURE 1019
#define AUDIT_FIRST_USER_MSG 1100
#define AUDIT_USER_AVC 1107
#define AUDIT_USER_TTY 1124
#define AUDIT_LAST_USER_MSG 1199
#define AUDIT_FIRST_USER_MSG2 2100
#define AUDIT_LAST_USER_MSG2 2999
#define AUDIT_DAEMON_START 1200
#define AUDIT_SYSCALL 1300
#define AUDIT_PATH 1302
#define AUDIT_IPC 1303
#define AUDIT_SOCKETCALL 1304
#define AUDIT_CONFIG_CHANGE 1305
#define AUDIT_SOCKADDR 1306
#define AUDIT_CWD 1307
#define AUDIT_EXECVE 1309
#define AUDIT_IPC_SET_PERM 1311
#define AUDIT_MQ_OPEN 1312
#define AUDIT_MQ_SENDRECV 1313
#define AUDIT_MQ_NOTIFY 1314
#define AUDIT_MQ_GETSETATTR 1315
#define AUDIT_KERNEL_OTHER 1316
#define AUDIT_FD_PAIR 1317
#define AUDIT_OBJ_PID 1318
#define AUDIT_TTY 1319
#define AUDIT_EOE 1320
#define AUDIT_BPRM_FCAPS 1321
#define AUDIT_CAPSET 1322
#define AUDIT_MMAP 1323
#define AUDIT_NETFILTER_PKT 1324
#define AUDIT_NETFILTER_CFG 1325
#define AUDIT_SECCOMP 1326
#define AUDIT_PROCTITLE 1327
#define AUDIT_FEATURE_CHANGE 1328
#define AUDIT_MAC_IPSEC_EVENT 1415
#define AUDIT_FIRST_KERN_ANOM_MSG 1700
#define AUDIT_ANOM_PROMISCUOUS 1700
#define AUDIT_ANOM_ABEND 1701
#define AUDIT_ANOM_LINK 1702
#define AUDIT_KERNEL 2000

// Failure modes.
#define AUDIT_FAIL_SILENT 0
#define AUDIT_FAIL_PRINTK 1
#define AUDIT_FAIL_PANIC 2

// Set-status mask bits.
#define AUDIT_STATUS_ENABLED 0x0001
#define AUDIT_STATUS_FAILURE 0x0002
#define AUDIT_STATUS_PID 0x0004
#define AUDIT_STATUS_RATE_LIMIT 0x0008
#define AUDIT_STATUS_BACKLOG_LIMIT 0x0010
#define AUDIT_STATUS_BACKLOG_WAIT_TIME 0x0020

// The feature word of every status reply: the backlog limit and its wait time are settable.
#define AUDIT_FEATURE_BITMAP_ALL 3
#define AUDIT_VERSION_BACKLOG_WAIT_TIME 2

// Multicast groups of the audit unit.
#define AUDIT_NLGRP_NONE 0
#define AUDIT_NLGRP_READLOG 1

// ---- wire records (little-endian words after the netlink header) ----
struct audit_status {
	u32 mask;
	u32 enabled;
	u32 failure;
	u32 pid;
	u32 rate_limit;
	u32 backlog_limit;
	u32 lost;
	u32 backlog;
	u32 feature_bitmap;
	u32 backlog_wait_time;
};
static_assert(sizeof(struct audit_status) == 40);

#define AUDIT_FEATURE_VERSION 1
#define AUDIT_FEATURE_ONLY_UNSET_LOGINUID 0
#define AUDIT_FEATURE_LOGINUID_IMMUTABLE 1
#define AUDIT_LAST_FEATURE AUDIT_FEATURE_LOGINUID_IMMUTABLE
#define AUDIT_FEATURE_TO_MASK(x) (1u << ((x) & 31))

struct audit_features {
	u32 vers;
	u32 mask;
	u32 features;
	u32 lock;
};
static_assert(sizeof(struct audit_features) == 16);

struct audit_tty_status {
	u32 enabled;
	u32 log_passwd;
};
static_assert(sizeof(struct audit_tty_status) == 8);

struct audit_sig_info {
	uid_t uid;
	pid_t pid;
	char ctx[];
};
static_assert(sizeof(struct audit_sig_info) == 8);

// ---- kernel interface ----
struct audit_buffer;
struct audit_context;
struct path;
struct sk_buff;
struct nlmsghdr;
struct task_struct;
struct mm_struct;
typedef struct kernel_cap_struct kernel_cap_t;

extern "C" {
// 0 off, 1 on, 2 on and locked; subsystems read it to skip audit work while auditing is off.
extern u32 audit_enabled;
// Set once auditing was ever on: records that only matter for a running audit keep flowing.
extern u32 audit_ever_enabled;

// 0: this architecture has no second system-call personality.
int audit_classify_arch(int arch);
// 2 open, 3 openat, 4 socketcall, 5 execve and execveat, 0 for any other number.
int audit_classify_syscall(int abi, unsigned syscall);

// Record construction. Every helper takes the null buffer of a refused start and does nothing.
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
void audit_log_format(struct audit_buffer *ab, const char *fmt, ...) __printf(2, 3);
void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args);
void audit_log_end(struct audit_buffer *ab);
void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
	__printf(4, 5);
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen);
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len);
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
bool audit_string_contains_control(const char *string, size_t len);
void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path);
void audit_log_session_info(struct audit_buffer *ab);
void audit_log_key(struct audit_buffer *ab, const char *key);
void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap);
int audit_log_task_context(struct audit_buffer *ab);
void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk);
void audit_log_d_path_exe(struct audit_buffer *ab, struct mm_struct *mm);
unsigned int audit_serial(void);

// Failure policy.
void audit_log_lost(const char *message);
void audit_panic(const char *message);
// True when feature bit i (AUDIT_FEATURE_*) is on.
bool is_audit_feature_set(int i);

// Name item types.
#define AUDIT_TYPE_UNKNOWN 0
#define AUDIT_TYPE_NORMAL 1
#define AUDIT_TYPE_PARENT 2
#define AUDIT_TYPE_CHILD_DELETE 3
#define AUDIT_TYPE_CHILD_CREATE 4
// Flags of a name lookup.
#define AUDIT_INODE_PARENT 1
#define AUDIT_INODE_HIDDEN 2

struct filename;
struct dentry;
struct file;
struct norvo_binprm;

// System-call auditing of a task: its context is made at creation while auditing was ever on.
int __audit_alloc(struct task_struct *tsk);
void __audit_free(struct task_struct *tsk);
void __audit_getname(struct filename *name);
// The name a path of the running call was already copied from uptr into, with one more
// reference; NULL when there is none.
struct filename *__audit_reusename(const char __user *uptr);
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags);
void __audit_file(const struct file *file);
struct path;
// The path walk refused to follow the link or to hard-link to it (operation "follow_link" or
// "linkat").
void audit_log_link_denied(const char *operation, const struct path *link);
struct inode;
// An entry the call creates (AUDIT_TYPE_CHILD_CREATE) or deletes (AUDIT_TYPE_CHILD_DELETE) in
// parent.
void __audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type);
void __audit_bprm(struct norvo_binprm *bprm);
// Bytes of the parent directory part of a path, its final slash included.
int parent_len(const char *path);

// Sets the caller's login user (INVALID_UID to unset it) and opens a new session; 0 or -EPERM.
int audit_set_loginuid(kuid_t loginuid);
}

// The hooks other subsystems call: nothing but a test of the task's context when it has none.
#include <norvo/sched.h>

extern "C" {
// The registered daemon's process id (0 none), and how many rules audit signals.
extern int audit_pid;
extern int audit_signals;
int __audit_context_dummy(const struct audit_context *ctx);
void __audit_seccomp(long syscall, long signr, int code);
int __audit_signal_info(int sig, struct task_struct *t);
void audit_core_dumps(long signr);
void __audit_ptrace(struct task_struct *t);
struct cred;
void __audit_log_capset(const struct cred *new_cred, const struct cred *old_cred);
void __audit_mmap_fd(int fd, int flags);
int __audit_socketcall(int nargs, unsigned long *args);
struct mq_attr;
struct sigevent;
struct timespec;
struct kern_ipc_perm;
void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr);
void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
			 const struct timespec *abs_timeout);
void __audit_mq_notify(int mqdes, const struct sigevent *notification);
void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat);
void __audit_ipc_obj(struct kern_ipc_perm *ipcp);
void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode);
struct norvo_binprm;
int __audit_log_bprm_fcaps(struct norvo_binprm *bprm, const struct cred *new_cred,
			   const struct cred *old_cred);
int __audit_sockaddr(int len, void *addr);
void __audit_fd_pair(int fd1, int fd2);
}


// Until auditing is first turned on no task has a context or the work flag to copy.
static inline int audit_alloc(struct task_struct *tsk)
{
	if (likely(!audit_ever_enabled))
		return 0;
	return __audit_alloc(tsk);
}

static inline void audit_free(struct task_struct *tsk)
{
	if (unlikely(tsk->audit_context))
		__audit_free(tsk);
}

// True when the current call collects nothing: no context, or no system-call rules.
static inline bool audit_dummy_context(void)
{
	return !current->audit_context || __audit_context_dummy(current->audit_context);
}

static inline void audit_seccomp(long syscall, long signr, int code)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_seccomp(syscall, signr, code);
}

// Signals to the daemon are remembered for it; with signal rules every target is collected.
static inline int audit_signal_info(int sig, struct task_struct *t)
{
	if (unlikely((audit_pid && t->tgid == audit_pid) ||
		     (audit_signals && !audit_dummy_context())))
		return __audit_signal_info(sig, t);
	return 0;
}

static inline void audit_log_capset(const struct cred *new_cred, const struct cred *old_cred)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_log_capset(new_cred, old_cred);
}

static inline void audit_mmap_fd(int fd, int flags)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_mmap_fd(fd, flags);
}

// The IPC object and message-queue collectors: values only, never the call's outcome.
static inline void audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_mq_open(oflag, mode, attr);
}

static inline void audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
				     const struct timespec *abs_timeout)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_mq_sendrecv(mqdes, msg_len, msg_prio, abs_timeout);
}

static inline void audit_mq_notify(int mqdes, const struct sigevent *notification)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_mq_notify(mqdes, notification);
}

static inline void audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_mq_getsetattr(mqdes, mqstat);
}

static inline void audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_ipc_obj(ipcp);
}

static inline void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_ipc_set_perm(qbytes, uid, gid, mode);
}

// An exec that hands out capabilities; its failure fails the exec.
static inline int audit_log_bprm_fcaps(struct norvo_binprm *bprm, const struct cred *new_cred,
				       const struct cred *old_cred)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		return __audit_log_bprm_fcaps(bprm, new_cred, old_cred);
	return 0;
}

// -EINVAL for a count the socket calls never have; the call then fails.
static inline int audit_socketcall(int nargs, unsigned long *args)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		return __audit_socketcall(nargs, args);
	return 0;
}

static inline int audit_sockaddr(int len, void *addr)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		return __audit_sockaddr(len, addr);
	return 0;
}

static inline void audit_fd_pair(int fd1, int fd2)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_fd_pair(fd1, fd2);
}

static inline void audit_ptrace(struct task_struct *t)
{
	if (unlikely(current->audit_context) && !audit_dummy_context())
		__audit_ptrace(t);
}

static inline void audit_getname(struct filename *name)
{
	if (unlikely(current->audit_context))
		__audit_getname(name);
}

// A null pointer never names a path the call copied (kernel names carry none): it must still
// fault in the copy.
static inline struct filename *audit_reusename(const char __user *uptr)
{
	if (unlikely(current->audit_context) && uptr)
		return __audit_reusename(uptr);
	return nullptr;
}

static inline void audit_inode(struct filename *name, const struct dentry *dentry,
			       unsigned int parent)
{
	if (unlikely(current->audit_context))
		__audit_inode(name, dentry, parent ? AUDIT_INODE_PARENT : 0);
}

static inline void audit_file(const struct file *file)
{
	if (unlikely(current->audit_context))
		__audit_file(file);
}

static inline void audit_inode_child(struct inode *parent, const struct dentry *dentry,
				     unsigned char type)
{
	if (unlikely(current->audit_context))
		__audit_inode_child(parent, dentry, type);
}

static inline void audit_bprm(struct norvo_binprm *bprm)
{
	if (unlikely(current->audit_context))
		__audit_bprm(bprm);
}

extern "C" {
void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3,
			   unsigned long a4);
void __audit_syscall_exit(int success, long return_code);
}

static inline void audit_syscall_entry(int major, unsigned long a0, unsigned long a1,
				       unsigned long a2, unsigned long a3)
{
	if (unlikely(current->audit_context))
		__audit_syscall_entry(major, a0, a1, a2, a3);
}

// The result in ax: -4095..-1 are errors.
#define audit_syscall_exit(regs)                                                               \
	do {                                                                                   \
		if (unlikely(current->audit_context))                                          \
			__audit_syscall_exit((regs)->ax <= 0xfffff000UL, (long)(regs)->ax);     \
	} while (0)
