// The security hooks: every policy decision a subsystem delegates. The capability policy is the
// only module; each hook answers with its rule or a neutral default.
#pragma once
#include <norvo/types.h>

struct cred;
struct task_struct;
struct user_namespace;
struct rlimit;
struct norvo_binprm;
struct dentry;
struct super_block;
struct file;
struct mm_struct;

// The capability test audits its outcome, or not.
#define SECURITY_CAP_NOAUDIT 0
#define SECURITY_CAP_AUDIT 1

// Which call changed the user ids (task_fix_setuid).
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

struct sock;
struct sk_buff;
struct request_sock;

extern "C" {
// A connection request arrives on a listener; a connection completes its handshake.
int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capget(struct task_struct *target, struct kernel_cap_struct *effective,
		    struct kernel_cap_struct *inheritable, struct kernel_cap_struct *permitted);
int security_capset(struct cred *new_cred, const struct cred *old,
		    const struct kernel_cap_struct *effective,
		    const struct kernel_cap_struct *inheritable,
		    const struct kernel_cap_struct *permitted);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
void security_cred_free(struct cred *cred);
void security_transfer_creds(struct cred *new_cred, const struct cred *old);
int security_task_create(unsigned long clone_flags);
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
int security_task_setnice(struct task_struct *p, int nice);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
// A request to load the module of that name.
int security_kernel_module_request(char *kmod_name);
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
int security_ptrace_traceme(struct task_struct *parent);
int security_task_setrlimit(struct task_struct *p, unsigned int resource,
			    struct rlimit *new_rlim);
int security_task_wait(struct task_struct *p);
struct file;
int security_quotactl(int cmds, int type, int id, struct super_block *sb);
int security_quota_on(struct dentry *dentry);
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
struct timespec;
struct timezone;
int security_settime(const struct timespec *ts, const struct timezone *tz);
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5);
int security_bprm_set_creds(struct norvo_binprm *bprm);
int security_bprm_secureexec(struct norvo_binprm *bprm);
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value,
			    size_t size, int flags);
int security_inode_removexattr(struct dentry *dentry, const char *name);
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct dentry *dentry);
int security_mmap_addr(unsigned long addr);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
int security_task_setioprio(struct task_struct *p, int ioprio);

// The lowest address a task without CAP_SYS_RAWIO may map (the vm.mmap_min_addr sysctl).
extern unsigned long dac_mmap_min_addr;

// The task's attribute of that name under /proc/<pid>/attr: a text for the caller to free, or
// a new value.
int security_getprocattr(struct task_struct *p, char *name, char **value);
int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size);

// Keys: a module may attach a blob to a key, refuse its creation or an access, and name its
// context. key_ref_t is a key pointer with the possession bit in bit 0.
struct key;
typedef struct __key_reference_with_attributes *key_ref_t;
int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags);
void security_key_free(struct key *key);
int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned perm);
int security_key_getsecurity(struct key *key, char **_buffer);

// The capability policy (security/commoncap.cc).
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit);
int cap_capget(struct task_struct *target, struct kernel_cap_struct *effective,
	       struct kernel_cap_struct *inheritable, struct kernel_cap_struct *permitted);
int cap_capset(struct cred *new_cred, const struct cred *old,
	       const struct kernel_cap_struct *effective,
	       const struct kernel_cap_struct *inheritable,
	       const struct kernel_cap_struct *permitted);
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_task_setscheduler(struct task_struct *p);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_settime(const struct timespec *ts, const struct timezone *tz);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		   unsigned long arg5);
int cap_bprm_set_creds(struct norvo_binprm *bprm);
int cap_bprm_secureexec(struct norvo_binprm *bprm);
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		       int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot,
		  unsigned long flags);
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_vm_enough_memory_fork(struct mm_struct *mm, long pages, long largest);
int cap_task_setioprio(struct task_struct *p, int ioprio);
}

// IPsec labels. With no security module loaded every label check passes.
struct xfrm_sec_ctx;
struct xfrm_state;
struct xfrm_policy;
struct flowi;
struct sk_buff;
extern "C" {
int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp);
void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int security_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec,
				      u32 secid);
int security_xfrm_state_delete(struct xfrm_state *x);
void security_xfrm_state_free(struct xfrm_state *x);
// 0 when the label matches, -ESRCH when it does not, another error when the check failed.
int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir);
// 1 when the SA may carry the flow.
int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp,
				       const struct flowi *fl);
int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid);
}
