// The security hooks: each asks the capability policy where it has a rule, and otherwise allows.
#include <norvo/security.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/errno.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/binfmts.h>

// The policy's answer goes back unchanged. The variant below differs just in the audit argument,
// so a change to what is passed here belongs there too.
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return cap_capable(cred, ns, cap, SECURITY_CAP_AUDIT);
}

int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return cap_capable(cred, ns, cap, SECURITY_CAP_NOAUDIT);
}

int security_capget(struct task_struct *target, kernel_cap_t *effective,
		    kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	return cap_capget(target, effective, inheritable, permitted);
}

// new_cred is the one non-const argument: the credentials being built are handed over for change,
// while the old ones and the three requested sets are read-only.
int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return cap_capset(new_cred, old, effective, inheritable, permitted);
}

// No per-credential state is attached here or in security_prepare_creds, which is why
// security_cred_free and security_transfer_creds can be empty. State added in one of these hooks
// needs its release and its copy added in the others.
int security_cred_alloc_blank(struct cred *, gfp_t)
{
	return 0;
}

int security_prepare_creds(struct cred *, const struct cred *, gfp_t)
{
	return 0;
}

void security_cred_free(struct cred *)
{
}

// Returns void, so a failure could not be reported from here; work that can fail, such as an
// allocation, belongs in security_prepare_creds, which returns an int.
void security_transfer_creds(struct cred *, const struct cred *)
{
}

int security_task_create(unsigned long)
{
	return 0;
}

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	return cap_task_fix_setuid(new_cred, old, flags);
}

int security_task_setpgid(struct task_struct *, pid_t)
{
	return 0;
}

int security_task_getpgid(struct task_struct *)
{
	return 0;
}

int security_task_getsid(struct task_struct *)
{
	return 0;
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return cap_task_setnice(p, nice);
}

int security_task_setscheduler(struct task_struct *p)
{
	return cap_task_setscheduler(p);
}

int security_task_getscheduler(struct task_struct *)
{
	return 0;
}

int security_settime(const struct timespec *ts, const struct timezone *tz)
{
	return cap_settime(ts, tz);
}

// The capability policy has no rule for module requests.
int security_kernel_module_request(char *)
{
	return 0;
}

int security_task_setrlimit(struct task_struct *, unsigned int, struct rlimit *)
{
	return 0;
}

notrace int security_task_wait(struct task_struct *)
{
	return 0;
}

int security_quotactl(int, int, int, struct super_block *)
{
	return 0;
}

int security_quota_on(struct dentry *)
{
	return 0;
}

int security_file_ioctl(struct file *, unsigned int, unsigned long)
{
	return 0;
}

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5)
{
	return cap_task_prctl(option, arg2, arg3, arg4, arg5);
}

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return cap_ptrace_access_check(child, mode);
}

int security_ptrace_traceme(struct task_struct *parent)
{
	return cap_ptrace_traceme(parent);
}

// Compared by the capability check on low mappings; the vm.mmap_min_addr sysctl's value.
unsigned long dac_mmap_min_addr = 65536;

int security_bprm_set_creds(struct norvo_binprm *bprm)
{
	return cap_bprm_set_creds(bprm);
}

int security_bprm_secureexec(struct norvo_binprm *bprm)
{
	return cap_bprm_secureexec(bprm);
}

int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value,
			    size_t size, int flags)
{
	return cap_inode_setxattr(dentry, name, value, size, flags);
}

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	return cap_inode_removexattr(dentry, name);
}

int security_inode_need_killpriv(struct dentry *dentry)
{
	return cap_inode_need_killpriv(dentry);
}

int security_inode_killpriv(struct dentry *dentry)
{
	return cap_inode_killpriv(dentry);
}

// dac_mmap_min_addr is not passed along: the policy reads the global itself. With the initial
// value, address 65535 lies below the limit and 65536 is the first one at it.
notrace int security_mmap_addr(unsigned long addr)
{
	return cap_mmap_addr(addr);
}

// What a mapping will really allow: a readable mapping is executable too for a task whose
// personality says reading implies execution, unless the file sits on a no-exec mount.
static unsigned long mmap_prot(struct file *file, unsigned long prot)
{
	// Goes on only when read is set and exec is clear. Read and write (3) masks to 1 and
	// continues; write alone (2) masks to 0, and read with exec (5) stays 5, so both return
	// unchanged.
	if ((prot & (PROT_READ | PROT_EXEC)) != PROT_READ)
		return prot;
	// The personality is that of the running task, so the answer holds only when called in the
	// context of the task that makes the mapping.
	if (!(current->personality & READ_IMPLIES_EXEC))
		return prot;
	// The null test must come first: an anonymous mapping has no file, hence no mount to forbid
	// execution, and gets exec added. Read and write (3) becomes 7.
	if (!file || !(file->f_path.mnt->mnt_flags & MNT_NOEXEC))
		return prot | PROT_EXEC;
	// Reached only for a file on a no-exec mount: the request is not refused, it just gains no
	// exec.
	return prot;
}

int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
	// The policy gets both the protection asked for and the effective one. The widened value is
	// not handed back, so the caller's own prot stays as it was.
	return cap_mmap_file(file, prot, mmap_prot(file, prot), flags);
}

notrace int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	return cap_vm_enough_memory(mm, pages);
}

notrace int security_vm_enough_memory_fork(struct mm_struct *mm, long pages, long largest)
{
	return cap_vm_enough_memory_fork(mm, pages, largest);
}

int security_task_setioprio(struct task_struct *p, int ioprio)
{
	return cap_task_setioprio(p, ioprio);
}

// The capability policy keeps no per-process attributes under attr/.
int security_getprocattr(struct task_struct *, char *, char **)
{
	// The output pointer is not written, so a caller must not use it after this error.
	return -EINVAL;
}

int security_setprocattr(struct task_struct *, char *, void *, size_t)
{
	return -EINVAL;
}

// The capability policy has no rule for keys: their permission masks decide alone.
int security_key_alloc(struct key *, const struct cred *, unsigned long)
{
	return 0;
}

// Empty because security_key_alloc attaches nothing to a key.
void security_key_free(struct key *)
{
}

int security_key_permission(key_ref_t, const struct cred *, unsigned)
{
	return 0;
}

int security_key_getsecurity(struct key *, char **_buffer)
{
	*_buffer = NULL;
	// Success here comes with a null buffer, so callers must not take 0 to mean that there is a
	// string to read.
	return 0;
}

notrace int security_inet_conn_request(struct sock *, struct sk_buff *, struct request_sock *)
{
	return 0;
}

notrace void security_inet_conn_established(struct sock *, struct sk_buff *)
{
}
