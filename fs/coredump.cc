// Core dumps: deciding whether a dying process may leave one, stopping the other users of its
// address space, naming the target from core_pattern (a file, or "|program" for a pipe to a
// user-mode helper), and the output helpers the format's writer calls.
//
// The dump runs in the dying task with copied credentials (root as file-system owner when only
// root may read the dump). A second dump of the same address space while one runs does nothing:
// the address space's write lock makes hanging core_state exclusive.
#include <norvo/coredump.h>
#include <norvo/binfmts.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/namei.h>
#include <norvo/dcache.h>
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/cmdline.h>
#include <norvo/utsname.h>
#include <norvo/timekeeping.h>
#include <norvo/completion.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/umh.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <asm/elf.h>
#include <norvo/audit.h>

extern "C" {
int create_pipe_files(struct file **res, int flags);
}

char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
static atomic_t core_dump_count = ATOMIC_INIT(0);
static int core_name_size = CORENAME_MAX_SIZE;

#define PF_DUMPCORE 0x00000200
#define SIGNAL_GROUP_COREDUMP 0x00000008

struct core_name {
	char *corename;
	int used, size;
};

static int expand_corename(struct core_name *cn, int size)
{
	char *corename = (char *)krealloc(cn->corename, (size_t)size, GFP_KERNEL);

	if (!corename)
		return -ENOMEM;
	if (size > core_name_size)
		core_name_size = size;
	cn->size = size;
	cn->corename = corename;
	return 0;
}

static __printf(2, 0) int cn_vprintf(struct core_name *cn, const char *fmt, va_list arg)
{
	int free, need;
	va_list arg_copy;

again:
	free = cn->size - cn->used;
	va_copy(arg_copy, arg);
	need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, arg_copy);
	va_end(arg_copy);
	if (need < free) {
		cn->used += need;
		return 0;
	}
	if (!expand_corename(cn, cn->size + need - free + 1))
		goto again;
	return -ENOMEM;
}

static __printf(2, 3) int cn_printf(struct core_name *cn, const char *fmt, ...)
{
	va_list arg;
	int ret;

	va_start(arg, fmt);
	ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	return ret;
}

// A "/" in an appended text would name a directory: it becomes "!".
static __printf(2, 3) int cn_esc_printf(struct core_name *cn, const char *fmt, ...)
{
	int cur = cn->used;
	va_list arg;
	int ret;

	va_start(arg, fmt);
	ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	for (; cur < cn->used; ++cur)
		if (cn->corename[cur] == '/')
			cn->corename[cur] = '!';
	return ret;
}

static int cn_print_exe_file(struct core_name *cn)
{
	struct file *exe_file = current->mm->exe_file;
	char *pathbuf, *path;
	int ret;

	if (!exe_file)
		return cn_esc_printf(cn, "%s (path unknown)", current->comm);
	pathbuf = (char *)kmalloc(PATH_MAX, GFP_TEMPORARY);
	if (!pathbuf)
		return -ENOMEM;
	path = d_path(&exe_file->f_path, pathbuf, PATH_MAX);
	if (IS_ERR(path)) {
		ret = (int)PTR_ERR(path);
		goto free_buf;
	}
	ret = cn_esc_printf(cn, "%s", path);
free_buf:
	kfree(pathbuf);
	return ret;
}

// Expands core_pattern into cn: 1 for a pipe command line, 0 for a file name, or an error.
static int format_corename(struct core_name *cn, struct coredump_params *cprm)
{
	const struct cred *cred = current_cred();
	const char *pat_ptr = core_pattern;
	int ispipe = (*pat_ptr == '|');
	int pid_in_pattern = 0;
	int err = 0;

	cn->used = 0;
	cn->corename = NULL;
	if (expand_corename(cn, core_name_size))
		return -ENOMEM;
	cn->corename[0] = '\0';
	if (ispipe)
		++pat_ptr;

	while (*pat_ptr) {
		if (*pat_ptr != '%') {
			err = cn_printf(cn, "%c", *pat_ptr++);
		} else {
			switch (*++pat_ptr) {
			case 0:
				goto out;
			case '%':
				err = cn_printf(cn, "%c", '%');
				break;
			case 'p':
				pid_in_pattern = 1;
				err = cn_printf(cn, "%d", task_tgid_vnr(current));
				break;
			case 'P':
				err = cn_printf(cn, "%d", current->tgid);
				break;
			case 'i':
				err = cn_printf(cn, "%d", task_pid_vnr(current));
				break;
			case 'I':
				err = cn_printf(cn, "%d", current->pid);
				break;
			case 'u':
				err = cn_printf(cn, "%u", __kuid_val(cred->uid));
				break;
			case 'g':
				err = cn_printf(cn, "%u", __kgid_val(cred->gid));
				break;
			case 'd':
				err = cn_printf(cn, "%d", (int)(cprm->mm_flags & MMF_DUMPABLE_MASK));
				break;
			case 's':
				err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
				break;
			case 't':
				err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds());
				break;
			case 'h':
				down_read(&uts_sem);
				err = cn_esc_printf(cn, "%s", utsname()->nodename);
				up_read(&uts_sem);
				break;
			case 'e':
				err = cn_esc_printf(cn, "%s", current->comm);
				break;
			case 'E':
				err = cn_print_exe_file(cn);
				break;
			case 'c':
				err = cn_printf(cn, "%lu", rlimit(RLIMIT_CORE));
				break;
			default:
				break;
			}
			++pat_ptr;
		}
		if (err)
			return err;
	}
out:
	// Dumps of different processes into one directory keep apart by their process id.
	if (!ispipe && !pid_in_pattern && core_uses_pid) {
		err = cn_printf(cn, ".%d", task_tgid_vnr(current));
		if (err)
			return err;
	}
	return ispipe;
}

// ---- stopping the other users of the address space ----------------------------------------------

// Every other user of the address space must be stopped before its memory is read.
// STAND-IN: stopping them through signal delivery; instead a dump of an address space that
// another task still uses is refused.
static int zap_threads(struct task_struct *tsk, struct mm_struct *mm, struct core_state *core_state)
{
	int nr = 0;

	spin_lock_irq(&tsk->sighand->siglock);
	if (tsk->signal->flags & SIGNAL_GROUP_EXIT || tsk->signal->group_exit_task) {
		spin_unlock_irq(&tsk->sighand->siglock);
		return -EAGAIN;
	}
	if (atomic_read(&mm->mm_users) != 1) {
		spin_unlock_irq(&tsk->sighand->siglock);
		return -EAGAIN;
	}
	mm->core_state = core_state;
	tsk->signal->group_exit_task = tsk;
	tsk->signal->flags = SIGNAL_GROUP_COREDUMP;
	spin_unlock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_DUMPCORE;
	atomic_set(&core_state->nr_threads, nr);
	return nr;
}

static int coredump_wait(int exit_code, struct core_state *core_state)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	int core_waiters = -EBUSY;

	(void)exit_code;
	core_state->dumper.task = tsk;
	core_state->dumper.next = NULL;
	core_state->startup = NULL;

	down_write(&mm->mmap_sem);
	if (!mm->core_state)
		core_waiters = zap_threads(tsk, mm, core_state);
	up_write(&mm->mmap_sem);
	return core_waiters;
}

static void coredump_finish(struct mm_struct *mm, bool core_dumped)
{
	struct core_thread *curr, *next;
	struct task_struct *task;

	spin_lock_irq(&current->sighand->siglock);
	if (core_dumped && !__fatal_signal_pending(current))
		current->signal->group_exit_code |= CORE_DUMPED_BIT;
	current->signal->group_exit_task = NULL;
	current->signal->flags = SIGNAL_GROUP_EXIT;
	spin_unlock_irq(&current->sighand->siglock);

	next = ((struct core_state *)mm->core_state)->dumper.next;
	while ((curr = next) != NULL) {
		next = curr->next;
		task = curr->task;
		smp_mb();
		curr->task = NULL;
		wake_up_process(task);
	}
	mm->core_state = NULL;
}

// ---- the pipe helper -----------------------------------------------------------------------------

// Runs in the helper before it executes: the read end of a new pipe becomes its standard input,
// and it may not start another pipe dump if it crashes itself.
static int umh_pipe_setup(struct subprocess_info *info, struct cred *)
{
	struct file *files[2];
	struct coredump_params *cp = (struct coredump_params *)info->data;
	int err = create_pipe_files(files, 0);

	if (err)
		return err;
	cp->file = files[1];
	err = replace_fd(0, files[0], 0);
	fput(files[0]);
	current->signal->rlim[RLIMIT_CORE] = (struct rlimit){ 1, 1 };
	return err;
}

// ---- the dump ------------------------------------------------------------------------------------

void do_coredump(const siginfo_t *siginfo)
{
	struct core_state core_state;
	struct core_name cn = { NULL, 0, 0 };
	struct mm_struct *mm = current->mm;
	struct norvo_binfmt *binfmt;
	const struct cred *old_cred;
	struct cred *cred;
	int retval = 0;
	int ispipe = 0;
	struct files_struct *displaced;
	bool need_suid_safe = false;
	bool core_dumped = false;
	struct coredump_params cprm = {
		.siginfo = siginfo,
		.regs = current_user_regs(),
		.file = NULL,
		.limit = rlimit(RLIMIT_CORE),
		.mm_flags = mm->flags,
		.written = 0,
	};

	audit_core_dumps(siginfo->si_signo);
	binfmt = mm->binfmt;
	if (!binfmt || !binfmt->core_dump)
		goto fail;
	if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
		goto fail;

	cred = prepare_creds();
	if (!cred)
		goto fail;
	// Only root may read the dump of a process whose identity changed.
	if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
		cred->fsuid = GLOBAL_ROOT_UID;
		need_suid_safe = true;
	}

	retval = coredump_wait(siginfo->si_signo, &core_state);
	if (retval < 0)
		goto fail_creds;

	old_cred = override_creds(cred);

	ispipe = format_corename(&cn, &cprm);

	if (ispipe < 0) {
		printk(KERN_WARNING "format_corename failed\n");
		printk(KERN_WARNING "Aborting core\n");
		goto fail_unlock;
	}

	if (ispipe) {
		int argc = 0;
		char **helper_argv;
		struct subprocess_info *sub_info;
		int dump_count;

		if (cprm.limit == 1) {
			// The helper itself gets a limit of 1: a crashing helper must not start
			// another helper, which could crash in turn.
			printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n",
			       task_tgid_vnr(current), current->comm);
			printk(KERN_WARNING "Aborting core\n");
			goto fail_unlock;
		}
		cprm.limit = RLIM_INFINITY;

		dump_count = atomic_inc_return(&core_dump_count);
		if (core_pipe_limit && (core_pipe_limit < (unsigned)dump_count)) {
			printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n",
			       task_tgid_vnr(current), current->comm);
			printk(KERN_WARNING "Skipping core dump\n");
			goto fail_dropcount;
		}

		helper_argv = argv_split(GFP_KERNEL, cn.corename, &argc);
		if (!helper_argv) {
			printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
			goto fail_dropcount;
		}

		retval = -ENOMEM;
		sub_info = call_usermodehelper_setup(helper_argv[0], helper_argv, NULL, GFP_KERNEL,
						     umh_pipe_setup, NULL, &cprm);
		if (sub_info)
			retval = call_usermodehelper_exec(sub_info, HELPER_WAIT_EXEC);

		argv_free(helper_argv);
		if (retval) {
			printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.corename);
			goto close_fail;
		}
	} else {
		struct inode *inode;

		if (cprm.limit < binfmt->min_coredump)
			goto fail_unlock;

		if (need_suid_safe && cn.corename[0] != '/') {
			printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n",
			       task_tgid_vnr(current), current->comm);
			printk(KERN_WARNING "Skipping core dump\n");
			goto fail_unlock;
		}

		// A file left by someone else is replaced rather than written through: it could be
		// a link to anything. In set-id-safe mode it is never removed: the dump then fails.
		if (!need_suid_safe) {
			mm_segment_t old_fs = get_fs();

			set_fs(KERNEL_DS);
			sys_unlink((const char __user *)cn.corename);
			set_fs(old_fs);
		}

		cprm.file = filp_open(cn.corename,
				      O_CREAT | 2 | O_NOFOLLOW | O_LARGEFILE | O_EXCL, 0600);
		if (IS_ERR(cprm.file)) {
			cprm.file = NULL;
			goto fail_unlock;
		}

		inode = file_inode(cprm.file);
		if (inode->i_nlink > 1)
			goto close_fail;
		if (d_unhashed(cprm.file->f_path.dentry))
			goto close_fail;
		if (!S_ISREG(inode->i_mode))
			goto close_fail;
		// The file must be the dumper's own, private, and not reached through another name.
		if (!uid_eq(inode->i_uid, current_fsuid()))
			goto close_fail;
		if ((inode->i_mode & 0677) != 0600)
			goto close_fail;
		if (!(cprm.file->f_mode & FM_CAN_WRITE))
			goto close_fail;
		if (do_truncate(cprm.file->f_path.dentry, 0, 0, cprm.file))
			goto close_fail;
	}

	retval = unshare_files(&displaced);
	if (retval)
		goto close_fail;
	if (displaced)
		put_files_struct(displaced);
	if (!signal_pending(current)) {
		if (!ispipe)
			file_start_write(cprm.file);
		core_dumped = binfmt->core_dump(&cprm);
		if (!ispipe)
			file_end_write(cprm.file);
	}

close_fail:
	if (cprm.file)
		filp_close(cprm.file, NULL);
fail_dropcount:
	if (ispipe)
		atomic_dec(&core_dump_count);
fail_unlock:
	kfree(cn.corename);
	coredump_finish(mm, core_dumped);
	revert_creds(old_cred);
fail_creds:
	put_cred(cred);
fail:
	return;
}

// ---- output helpers ------------------------------------------------------------------------------

int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	struct file *file = cprm->file;
	loff_t pos = file->f_pos;
	ssize_t n;

	if (cprm->written + nr > (loff_t)cprm->limit)
		return 0;
	while (nr) {
		if (signal_pending(current))
			return 0;
		n = __kernel_write(file, (const char *)addr, (size_t)nr, &pos);
		if (n <= 0)
			return 0;
		file->f_pos = pos;
		cprm->written += n;
		addr = (const char *)addr + n;
		nr -= (int)n;
	}
	return 1;
}

int dump_skip(struct coredump_params *cprm, size_t nr)
{
	static char zeroes[PAGE_SIZE];
	struct file *file = cprm->file;

	if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
		if (cprm->written + (loff_t)nr > (loff_t)cprm->limit)
			return 0;
		if (signal_pending(current))
			return 0;
		if (file->f_op->llseek(file, (loff_t)nr, SEEK_CUR) < 0)
			return 0;
		cprm->written += (loff_t)nr;
		return 1;
	}
	while (nr > PAGE_SIZE) {
		if (!dump_emit(cprm, zeroes, PAGE_SIZE))
			return 0;
		nr -= PAGE_SIZE;
	}
	return dump_emit(cprm, zeroes, (int)nr);
}

int dump_align(struct coredump_params *cprm, int align)
{
	unsigned mod = (unsigned)cprm->written & (unsigned)(align - 1);

	if (align & (align - 1))
		return 0;
	return mod ? dump_skip(cprm, (size_t)align - mod) : 1;
}
