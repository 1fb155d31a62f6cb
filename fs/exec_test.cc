// Program execution through the kernel's own entry: tiny ELF programs and "#!" scripts built in
// memory and written to files under /exectest, run by kernel_execve from a child kernel thread.
// After a successful exec the child (now a user process, still on its way back to user mode)
// records what the new image looks like: its mappings, break, registers, and the initial stack
// with argc, argv, envp and the auxiliary vector. It then returns into the program, which exits
// with its argc (or a fixed code), so the parent's wait also proves the entry to user mode.
#include <norvo/ktest.h>
#include <norvo/signal.h>
#include <norvo/sched/signal.h>
#include <norvo/ktest_mem.h>
#include <norvo/binfmts.h>
#include <norvo/elf.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/namei.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/personality.h>
#include <norvo/utsname.h>
#include <norvo/user_namespace.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <asm/elf.h>
#include <asm/vdso.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <norvo/timekeeping.h>
#include <norvo/coredump.h>
#include <norvo/elfcore.h>
#include <norvo/vmalloc.h>
#include <norvo/resource.h>

#define DIR "/exectest"
static constexpr unsigned long EXEC_BASE = 0x08048000;
static constexpr unsigned CODE_OFF = 0x200, INTERP_OFF = 0x300, FILE_SIZE = 0x400;

// ---- building programs ---------------------------------------------------------------------------

// The program's code: exit with argc or a fixed code through int $0x80; exit with argc through
// the gate whose address the test puts in esi; or call the function in esi (with one null
// argument) and exit with its result minus edi.
enum { CODE_EXIT, CODE_GATE_EXIT, CODE_CALL_ESI };

// What a test program looks like; the defaults make a valid static ET_EXEC program that exits
// with its argc.
namespace {
struct elf_shape {
	u16 type = ET_EXEC;
	u16 machine = EM_386;
	u16 phentsize = sizeof(struct elf32_phdr);
	int phnum = -1;		   // -1: the real count
	const char *interp = nullptr; // PT_INTERP name
	int interp_len = -1;	   // -1: the name's length with its NUL
	int gnu_stack[2] = { -1, -1 }; // PT_GNU_STACK flags, in order; -1: no header
	u32 bss = 0;		   // memory beyond the file data
	bool filesz_over_memsz = false;
	int exit_code = -1; // -1: exit with argc; else this code
	int code = CODE_EXIT;
	unsigned long base = 0; // where an ET_EXEC file loads; 0: EXEC_BASE
	bool two_loads = false;
};
}  // namespace

static unsigned char elf_image[FILE_SIZE];

static void build_elf(const struct elf_shape &s)
{
	struct elf32_hdr *eh = (struct elf32_hdr *)elf_image;
	struct elf32_phdr *ph = (struct elf32_phdr *)(elf_image + sizeof(*eh));
	unsigned long base = s.type == ET_EXEC ? (s.base ? s.base : EXEC_BASE) : 0;
	unsigned char *code = elf_image + CODE_OFF;
	int n = 0;

	memset(elf_image, 0, sizeof(elf_image));
	memcpy(eh->e_ident, ELFMAG, SELFMAG);
	eh->e_ident[4] = ELFCLASS32;
	eh->e_ident[5] = ELFDATA2LSB;
	eh->e_ident[6] = EV_CURRENT;
	eh->e_type = s.type;
	eh->e_machine = s.machine;
	eh->e_version = EV_CURRENT;
	eh->e_entry = base + CODE_OFF;
	eh->e_phoff = sizeof(*eh);
	eh->e_ehsize = sizeof(*eh);
	eh->e_phentsize = s.phentsize;

	ph[n].p_type = PT_LOAD;
	ph[n].p_offset = 0;
	ph[n].p_vaddr = ph[n].p_paddr = base;
	ph[n].p_filesz = FILE_SIZE;
	ph[n].p_memsz = FILE_SIZE + s.bss;
	if (s.filesz_over_memsz)
		ph[n].p_memsz = FILE_SIZE - 1;
	ph[n].p_flags = PF_R | PF_X | (s.bss ? PF_W : 0);
	ph[n].p_align = 0x1000;
	n++;
	if (s.two_loads) {
		ph[n] = ph[n - 1];
		ph[n].p_vaddr = ph[n].p_paddr = base + 0x10000;
		n++;
	}
	if (s.interp) {
		size_t len = s.interp_len >= 0 ? (size_t)s.interp_len : strlen(s.interp) + 1;

		memcpy(elf_image + INTERP_OFF, s.interp, strlen(s.interp) + 1);
		ph[n].p_type = PT_INTERP;
		ph[n].p_offset = INTERP_OFF;
		ph[n].p_filesz = (u32)len;
		ph[n].p_flags = PF_R;
		n++;
	}
	for (int g : s.gnu_stack) {
		if (g < 0)
			continue;
		ph[n].p_type = PT_GNU_STACK;
		ph[n].p_flags = (u32)g;
		n++;
	}
	eh->e_phnum = (u16)(s.phnum >= 0 ? s.phnum : n);

	if (s.code == CODE_GATE_EXIT) {
		static const unsigned char gate[] = {
			0x8b, 0x1c, 0x24,		// mov (%esp),%ebx
			0xb8, 0xfc, 0, 0, 0,		// mov $252,%eax
			0xff, 0xd6,			// call *%esi
			0xeb, 0xfe,			// jmp .
		};
		memcpy(code, gate, sizeof(gate));
		return;
	}
	if (s.code == CODE_CALL_ESI) {
		static const unsigned char call[] = {
			0x6a, 0x00,			// push $0
			0xff, 0xd6,			// call *%esi
			0x29, 0xf8,			// sub %edi,%eax
			0x89, 0xc3,			// mov %eax,%ebx
			0xb8, 0xfc, 0, 0, 0,		// mov $252,%eax
			0xcd, 0x80,			// int $0x80
			0xeb, 0xfe,			// jmp .
		};
		memcpy(code, call, sizeof(call));
		return;
	}
	if (s.exit_code < 0) {
		// mov (%esp),%ebx: argc, the first word of the initial stack
		*code++ = 0x8b;
		*code++ = 0x1c;
		*code++ = 0x24;
	} else {
		*code++ = 0xbb; // mov $code,%ebx
		memcpy(code, &s.exit_code, 4);
		code += 4;
	}
	*code++ = 0xb8; // mov $252,%eax: exit_group
	*code++ = 0xfc;
	*code++ = 0;
	*code++ = 0;
	*code++ = 0;
	*code++ = 0xcd; // int $0x80
	*code++ = 0x80;
	*code++ = 0xeb; // jmp .: never reached
	*code++ = 0xfe;
}

static long write_file(const char *path, const void *data, size_t len, umode_t mode)
{
	long fd, n;

	sys_unlink(ktest_user_ptr(path));
	fd = sys_open(ktest_user_ptr(path), O_CREAT | O_WRONLY | O_TRUNC, mode);
	if (fd < 0)
		return fd;
	n = sys_write((unsigned)fd, ktest_user_ptr((const char *)data), len);
	sys_close((unsigned)fd);
	// A kernel thread's last put of a file runs from a work item; the writer must be gone
	// before the file can be run.
	flush_delayed_fput();
	if (n < 0)
		return n;
	return sys_chmod(ktest_user_ptr(path), mode);
}

static long write_elf(const char *path, const struct elf_shape &s, umode_t mode = 0755)
{
	build_elf(s);
	return write_file(path, elf_image, sizeof(elf_image), mode);
}

static long write_text(const char *path, const char *text, umode_t mode = 0755)
{
	return write_file(path, text, strlen(text), mode);
}

static void setup_dir(void)
{
	sys_mkdir(ktest_user_ptr(DIR), 0755);
}

// ---- running them --------------------------------------------------------------------------------

#define MAX_STRS 8
#define MAX_AUX 24

// What the child saw, filled after a successful exec.
struct exec_run {
	const char *path;
	const char *const *argv;
	const char *const *envp;
	unsigned personality;
	int (*before)(struct exec_run *r); // runs in the child before the exec
	void (*after)(struct exec_run *r);  // runs in the child after a successful exec
	kuid_t uid;			   // identity the child takes first, when set_id
	bool set_id;
	int cloexec_fd, plain_fd;

	int result; // of kernel_execve
	int argc, envc;
	char argv_s[MAX_STRS][48];
	long argv_len[MAX_STRS];
	unsigned long argv_p[MAX_STRS], envp_p[MAX_STRS];
	unsigned long arg_start, arg_end, env_start, env_end;
	char envp_s[MAX_STRS][48];
	unsigned long aux[MAX_AUX * 2];
	int naux;
	char execfn[64], platform[16];
	unsigned long sp, ip, start_brk, brk, start_stack;
	unsigned long code_vma_flags, stack_vma_flags;
	bool code_mapped, cloexec_open, plain_open;
	uid_t ruid, euid;
	int dumpable;
	bool no_mm_after_failure, still_kthread, segv_pending;
	bool exec_done; // the before hook made the exec itself
	unsigned long vdso, vdso_vma_start, vdso_vma_end, vdso_vma_flags, vvar_vma_start;
	unsigned char vdso_magic[4], gate_bytes[4];
	u32 vvar_seq;
	void *sysenter_return;
	// Core dumps made from the after hook.
	int core_limit;		 // RLIMIT_CORE for the dump
	const char *core_comm;	 // task name for the dump, when set
	bool core_not_dumpable;
	int map_count;
	pid_t pid;
	int exit_code_after_dump;
};

static unsigned long aux_value(const struct exec_run *r, unsigned long type, bool *found = nullptr)
{
	for (int i = 0; i < r->naux; i++) {
		if (r->aux[2 * i] == type) {
			if (found)
				*found = true;
			return r->aux[2 * i + 1];
		}
	}
	if (found)
		*found = false;
	return ~0UL;
}

static void read_ustr(char *dst, size_t size, unsigned long src)
{
	long n = strncpy_from_user(dst, (const char __user *)src, (long)size - 1);

	dst[n < 0 ? 0 : n] = 0;
}

static void record_image(struct exec_run *r)
{
	struct pt_regs *regs = current_user_regs();
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long p;
	u32 w;

	r->sp = regs->sp;
	r->ip = regs->ip;
	r->start_brk = mm->start_brk;
	r->brk = mm->brk;
	r->start_stack = mm->start_stack;
	r->arg_start = mm->arg_start;
	r->arg_end = mm->arg_end;
	r->env_start = mm->env_start;
	r->env_end = mm->env_end;
	vma = find_vma(mm, r->ip);
	r->code_mapped = vma && vma->vm_start <= r->ip;
	r->code_vma_flags = r->code_mapped ? vma->vm_flags : 0;
	vma = find_vma(mm, r->sp);
	r->stack_vma_flags = vma && vma->vm_start <= r->sp ? vma->vm_flags : 0;
	r->ruid = from_kuid(&init_user_ns, current_uid());
	r->euid = from_kuid(&init_user_ns, current_euid());
	r->dumpable = get_dumpable(mm);
	r->still_kthread = current->flags & PF_KTHREAD;

	p = r->sp;
	if (get_user(w, (u32 __user *)p))
		return;
	r->argc = (int)w;
	p += 4;
	for (int i = 0; i < r->argc && i < MAX_STRS; i++) {
		get_user(w, (u32 __user *)(p + 4 * i));
		r->argv_p[i] = w;
		read_ustr(r->argv_s[i], sizeof(r->argv_s[i]), w);
		r->argv_len[i] = strnlen_user((const char __user *)w, 4096) - 1;
	}
	p += 4 * ((unsigned long)r->argc + 1);
	for (r->envc = 0;; r->envc++) {
		if (get_user(w, (u32 __user *)(p + 4 * r->envc)) || !w)
			break;
		if (r->envc < MAX_STRS) {
			r->envp_p[r->envc] = w;
			read_ustr(r->envp_s[r->envc], sizeof(r->envp_s[0]), w);
		}
	}
	p += 4 * ((unsigned long)r->envc + 1);
	for (r->naux = 0; r->naux < MAX_AUX; r->naux++) {
		u32 type, val;

		if (get_user(type, (u32 __user *)(p + 8 * r->naux)) ||
		    get_user(val, (u32 __user *)(p + 8 * r->naux + 4)))
			break;
		r->aux[2 * r->naux] = type;
		r->aux[2 * r->naux + 1] = val;
		if (type == AT_NULL)
			break;
	}
	r->vdso = (unsigned long)mm->context.vdso;
	r->sysenter_return = current_thread_info()->sysenter_return;
	if (r->vdso) {
		vma = find_vma(mm, r->vdso);
		if (vma) {
			r->vdso_vma_start = vma->vm_start;
			r->vdso_vma_end = vma->vm_end;
			r->vdso_vma_flags = vma->vm_flags;
		}
		vma = find_vma(mm, r->vdso - 2 * PAGE_SIZE);
		if (vma)
			r->vvar_vma_start = vma->vm_start;
		if (copy_from_user(r->vdso_magic, (const void __user *)r->vdso, 4) ||
		    copy_from_user(r->gate_bytes, (const void __user *)(r->vdso + 0xcc0), 4) ||
		    get_user(r->vvar_seq, (u32 __user *)(r->vdso - 2 * PAGE_SIZE + 0x80)))
			r->vdso_magic[0] = 0;
	}
	read_ustr(r->execfn, sizeof(r->execfn), aux_value(r, AT_EXECFN));
	read_ustr(r->platform, sizeof(r->platform), aux_value(r, AT_PLATFORM));
	if (r->cloexec_fd >= 0) {
		struct file *f = fget((unsigned)r->cloexec_fd);

		r->cloexec_open = f != NULL;
		if (f)
			fput(f);
	}
	if (r->plain_fd >= 0) {
		struct file *f = fget((unsigned)r->plain_fd);

		r->plain_open = f != NULL;
		if (f)
			fput(f);
	}
}

static int exec_child(void *arg)
{
	struct exec_run *r = (struct exec_run *)arg;

	current->personality = r->personality;
	if (r->set_id) {
		struct cred *c = prepare_creds();

		if (!c)
			do_exit(100 << 8);
		c->uid = c->euid = c->suid = c->fsuid = r->uid;
		c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(__kuid_val(r->uid));
		// A user other than root holds no capabilities, as after a real change of ids.
		if (__kuid_val(r->uid)) {
			c->cap_permitted = CAP_EMPTY_SET;
			c->cap_effective = CAP_EMPTY_SET;
		}
		commit_creds(c);
	}
	if (r->before && r->before(r))
		do_exit(101 << 8);
	if (!r->exec_done) {
		r->result = kernel_execve(r->path, r->argv, r->envp);
		if (r->result < 0) {
			r->no_mm_after_failure = current->mm == NULL;
			// Past the point of no return the exec leaves a SIGSEGV pending, which a program
			// takes on its way back to user mode. A kernel thread has no user frame to return
			// through, so the child takes the signal's default action itself.
			r->segv_pending = sigismember(&current->pending.signal, SIGSEGV) ||
					  sigismember(&current->signal->shared_pending.signal, SIGSEGV);
			if (r->segv_pending)
				do_group_exit(SIGSEGV);
			do_exit(0);
		}
		record_image(r);
	}
	// Returning from here enters the program.
	if (r->after)
		r->after(r);
	return 0;
}

// Runs r in a child and returns the wait status (-1 when the child could not be started).
static int run(struct exec_run *r)
{
	int status = -1;
	pid_t pid = kernel_thread(exec_child, r, SIGCHLD);

	if (pid < 0)
		return -1;
	if (kernel_wait4(pid, ktest_user_ptr(&status), 0, NULL) != pid)
		return -1;
	return status;
}

static struct exec_run plain_run(const char *path, const char *const *argv,
				 const char *const *envp = nullptr)
{
	struct exec_run r = {};

	r.path = path;
	r.argv = argv;
	r.envp = envp;
	r.personality = ADDR_NO_RANDOMIZE;
	r.cloexec_fd = r.plain_fd = -1;
	return r;
}

static int exit_status(int code)
{
	return (code & 0xff) << 8;
}

// ---- cases ---------------------------------------------------------------------------------------

static void exec_static_elf_stack_and_auxv(struct ktest *t)
{
	static const char *const argv[] = { "prog", "one", "two", nullptr };
	static const char *const envp[] = { "HOME=/", "TERM=vt100", nullptr };
	static struct exec_run r;
	static struct elf_shape s;
	bool found;

	setup_dir();
	s = elf_shape();
	s.bss = 0x2345;
	KTEST_ASSERT(t, write_elf(DIR "/static", s) == 0);
	r = plain_run(DIR "/static", argv, envp);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(3));
	KTEST_ASSERT(t, r.result == 0);

	KTEST_EXPECT_EQ(t, r.argc, 3);
	KTEST_EXPECT_STREQ(t, r.argv_s[0], "prog");
	KTEST_EXPECT_STREQ(t, r.argv_s[1], "one");
	KTEST_EXPECT_STREQ(t, r.argv_s[2], "two");
	KTEST_EXPECT_EQ(t, r.envc, 2);
	KTEST_EXPECT_STREQ(t, r.envp_s[0], "HOME=/");
	KTEST_EXPECT_STREQ(t, r.envp_s[1], "TERM=vt100");
	KTEST_EXPECT_EQ(t, r.sp % 16, 0);
	KTEST_EXPECT_EQ(t, r.sp, r.start_stack);
	KTEST_EXPECT_EQ(t, r.ip, EXEC_BASE + CODE_OFF);
	KTEST_EXPECT(t, r.code_mapped);
	KTEST_EXPECT(t, r.code_vma_flags & VMF_EXEC);
	KTEST_EXPECT(t, r.stack_vma_flags & VMF_GROWS_DOWN);
	KTEST_EXPECT(t, !r.still_kthread);
	// No randomisation: the break starts at the page after the data and the stack ends at the top
	// of user space.
	KTEST_EXPECT_EQ(t, r.start_brk, PAGE_ALIGN(EXEC_BASE + FILE_SIZE + 0x2345));
	KTEST_EXPECT_EQ(t, r.brk, r.start_brk);
	KTEST_EXPECT_GT(t, r.sp, STACK_TOP - 2 * PAGE_SIZE);
	KTEST_EXPECT_LT(t, r.sp, STACK_TOP);

	// The auxiliary vector in the listed order, ending with AT_NULL.
	static const unsigned long order[] = { AT_HWCAP, AT_PAGESZ, AT_CLKTCK, AT_PHDR, AT_PHENT,
					       AT_PHNUM, AT_BASE, AT_FLAGS, AT_ENTRY, AT_UID,
					       AT_EUID, AT_GID, AT_EGID, AT_SECURE, AT_RANDOM,
					       AT_EXECFN, AT_PLATFORM, AT_NULL };
	int first = r.aux[0] == AT_SYSINFO ? 2 : 0;
	if (first) {
		KTEST_EXPECT_EQ(t, r.aux[2], AT_SYSINFO_EHDR);
	}
	KTEST_ASSERT(t, r.naux + 1 >= first + (int)ARRAY_SIZE(order));
	for (unsigned i = 0; i < ARRAY_SIZE(order); i++)
		KTEST_EXPECT_EQ(t, r.aux[2 * (first + i)], order[i]);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_PAGESZ), 4096);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_CLKTCK), 100);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_PHDR), EXEC_BASE + sizeof(struct elf32_hdr));
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_PHENT), 32);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_PHNUM), 1);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_BASE), 0);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_ENTRY), EXEC_BASE + CODE_OFF);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_UID), 0);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_SECURE), 0);
	KTEST_EXPECT_STREQ(t, r.execfn, DIR "/static");
	KTEST_EXPECT_STREQ(t, r.platform, utsname()->machine);
	// The random bytes lie between the auxiliary vector and the platform string.
	unsigned long rnd = aux_value(&r, AT_RANDOM, &found);
	KTEST_EXPECT(t, found);
	KTEST_EXPECT_GT(t, rnd, r.sp);
	KTEST_EXPECT_EQ(t, rnd + 16, aux_value(&r, AT_PLATFORM));
	KTEST_EXPECT_GT(t, aux_value(&r, AT_EXECFN), aux_value(&r, AT_PLATFORM));
}

// argv[] and envp[] point at the strings end to end, and the argument and environment areas end
// where their last strings do, whatever the strings' lengths and the areas' alignment: empty
// strings that share a word, a string that crosses pages, an empty argv or envp.
static void exec_string_vectors(struct ktest *t)
{
	KTEST_BIG(char, longstr, 5000);
	static const char *const empties[] = { "", "", "", nullptr };
	static const char *const one_empty[] = { "", nullptr };
	static const char *const mixed[] = { "abc", "defgh", "x", "", "ijklmnopq", nullptr };
	static const char *const env2[] = { "A=1", "B=", nullptr };
	static const char *const with_long[] = { "prog", longstr, "z", nullptr };
	static const char *const none[] = { nullptr };
	static const struct {
		const char *const *argv, *const *envp;
	} cases[] = {
		{ empties, one_empty }, { mixed, env2 }, { none, env2 },
		{ with_long, none },	{ one_empty, mixed },
	};
	static struct exec_run r;
	static struct elf_shape s;

	memset(longstr, 'l', sizeof(longstr) - 1);
	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/vectors", s) == 0);
	for (const auto &c : cases) {
		const char *const *strs[2] = { c.argv, c.envp };
		unsigned long *ptrs[2] = { r.argv_p, r.envp_p };
		unsigned long start[2], end[2];
		int n[2];

		r = plain_run(DIR "/vectors", c.argv, c.envp);
		run(&r);
		KTEST_ASSERT(t, r.result == 0);
		n[0] = r.argc;
		n[1] = r.envc;
		start[0] = r.arg_start;
		end[0] = r.arg_end;
		start[1] = r.env_start;
		end[1] = r.env_end;
		KTEST_EXPECT_EQ(t, start[1], end[0]);
		for (int v = 0; v < 2; v++) {
			unsigned long p = start[v];
			int i;

			for (i = 0; strs[v][i]; i++) {
				KTEST_ASSERT(t, i < n[v]);
				KTEST_EXPECT_EQ(t, ptrs[v][i], p);
				p += strlen(strs[v][i]) + 1;
			}
			KTEST_EXPECT_EQ(t, n[v], i);
			KTEST_EXPECT_EQ(t, end[v], p);
		}
	}
}

// A null argv gives argc 0, and the program still runs.
// A segment with zero-filled memory that is not the last: its break area is made, and its page's
// tail cleared (a fault in user memory), between the mappings of two segments.
static void exec_break_between_segments(struct ktest *t)
{
	static const char *const argv[] = { "prog", "one", nullptr };
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	s = elf_shape();
	s.bss = 0x2345;
	s.two_loads = true;
	KTEST_ASSERT(t, write_elf(DIR "/two-bss", s) == 0);
	r = plain_run(DIR "/two-bss", argv, nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(2));
	KTEST_ASSERT(t, r.result == 0);
	KTEST_EXPECT(t, r.code_mapped);
	KTEST_EXPECT_EQ(t, r.start_brk, PAGE_ALIGN(EXEC_BASE + 0x10000 + FILE_SIZE + 0x2345));
	KTEST_EXPECT_EQ(t, r.brk, r.start_brk);
}

static void exec_null_argv_and_dyn_base(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	s = elf_shape();
	s.type = ET_DYN;
	KTEST_ASSERT(t, write_elf(DIR "/dyn", s) == 0);
	r = plain_run(DIR "/dyn", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(0));
	KTEST_ASSERT(t, r.result == 0);
	KTEST_EXPECT_EQ(t, r.argc, 0);
	KTEST_EXPECT_EQ(t, r.envc, 0);
	// A static ET_DYN program sits at two thirds of the user space; it has no interpreter.
	KTEST_EXPECT_EQ(t, r.ip, ELF_ET_DYN_BASE + CODE_OFF);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_BASE), 0);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_ENTRY), ELF_ET_DYN_BASE + CODE_OFF);
}

// A program with an interpreter starts in the interpreter, which the aux vector names by its base.
static void exec_with_interpreter(struct ktest *t)
{
	static const char *const argv[] = { "main", nullptr };
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	s = elf_shape();
	s.type = ET_DYN;
	s.exit_code = 42;
	KTEST_ASSERT(t, write_elf(DIR "/ld.so", s) == 0);
	s = elf_shape();
	s.interp = DIR "/ld.so";
	KTEST_ASSERT(t, write_elf(DIR "/main", s) == 0);

	r = plain_run(DIR "/main", argv);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(42));
	KTEST_ASSERT(t, r.result == 0);
	unsigned long base = aux_value(&r, AT_BASE);
	KTEST_EXPECT_NE(t, base, 0);
	KTEST_EXPECT_EQ(t, base % PAGE_SIZE, 0);
	KTEST_EXPECT_EQ(t, r.ip, base + CODE_OFF);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_ENTRY), EXEC_BASE + CODE_OFF);
	KTEST_EXPECT_EQ(t, aux_value(&r, AT_PHNUM), 2);
	KTEST_EXPECT_EQ(t, r.argc, 1);
}

// The last PT_GNU_STACK header decides whether the stack may execute.
static void exec_stack_mode(struct ktest *t)
{
	static const struct {
		int g0, g1;
		bool exec;
	} cases[] = {
		{ PF_R | PF_W | PF_X, PF_R | PF_W, false },
		{ PF_R | PF_W, PF_R | PF_W | PF_X, true },
		{ PF_R | PF_W, -1, false },
	};
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	for (const auto &c : cases) {
		s = elf_shape();
		s.gnu_stack[0] = c.g0;
		s.gnu_stack[1] = c.g1;
		KTEST_ASSERT(t, write_elf(DIR "/stackmode", s) == 0);
		r = plain_run(DIR "/stackmode", nullptr);
		KTEST_EXPECT_EQ(t, run(&r), exit_status(0));
		KTEST_EXPECT_EQ(t, r.result, 0);
		KTEST_EXPECT_EQ(t, !!(r.stack_vma_flags & VMF_EXEC), c.exec);
	}
}

// Files the ELF format refuses before anything changed: the caller keeps its state, and with no
// other format to take them the exec fails with the format's answer.
static void exec_refused_elf(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 machine, type, phentsize;
		int phnum;
		const char *interp;
		int interp_len;
		int err;
	} cases[] = {
		{ "machine 62", 62, ET_EXEC, 32, -1, nullptr, -1, -ENOEXEC },
		{ "machine 6", EM_486, ET_EXEC, 32, -1, nullptr, -1, 0 },
		{ "ET_REL", EM_386, ET_REL, 32, -1, nullptr, -1, -ENOEXEC },
		{ "ET_CORE", EM_386, ET_CORE, 32, -1, nullptr, -1, -ENOEXEC },
		{ "phentsize 31", EM_386, ET_EXEC, 31, -1, nullptr, -1, -ENOEXEC },
		{ "phnum 129", EM_386, ET_EXEC, 32, 129, nullptr, -1, -ENOEXEC },
		{ "interp of 1 byte", EM_386, ET_EXEC, 32, -1, "", -1, -ENOEXEC },
		{ "interp of 4097 bytes", EM_386, ET_EXEC, 32, -1, DIR "/ld.so", 4097, -ENOEXEC },
		{ "interp not NUL-ended", EM_386, ET_EXEC, 32, -1, DIR "/ld.so", 5, -ENOEXEC },
		{ "interp missing", EM_386, ET_EXEC, 32, -1, DIR "/no-such-interp", -1, -ENOENT },
		{ "interp not ELF", EM_386, ET_EXEC, 32, -1, DIR "/text", -1, -ELIBBAD },
	};
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	static char text[BINPRM_BUF_SIZE + 1];
	memset(text, 't', BINPRM_BUF_SIZE);
	KTEST_ASSERT(t, write_text(DIR "/text", text) == 0);
	s = elf_shape();
	s.type = ET_DYN;
	KTEST_ASSERT(t, write_elf(DIR "/ld.so", s) == 0);
	for (const auto &c : cases) {
		s = elf_shape();
		s.machine = c.machine;
		s.type = c.type;
		s.phentsize = c.phentsize;
		s.phnum = c.phnum;
		s.interp = c.interp;
		s.interp_len = c.interp_len;
		KTEST_ASSERT(t, write_elf(DIR "/refused", s) == 0);
		r = plain_run(DIR "/refused", nullptr);
		KTEST_EXPECT_EQ(t, run(&r), 0);
		if (r.result != c.err)
			printk("exec refused: case \"%s\"\n", c.what);
		KTEST_EXPECT_EQ(t, r.result, c.err);
		if (c.err)
			KTEST_EXPECT(t, r.no_mm_after_failure);
	}
}

// A segment whose file size exceeds its memory size is found after the point of no return: the
// task dies with SIGSEGV.
static void exec_bad_segment_kills(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	s = elf_shape();
	s.filesz_over_memsz = true;
	KTEST_ASSERT(t, write_elf(DIR "/badseg", s) == 0);
	r = plain_run(DIR "/badseg", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), SIGSEGV);
	KTEST_EXPECT(t, r.segv_pending);
}

static long open_writer(const char *path)
{
	return sys_open(ktest_user_ptr(path), O_WRONLY, 0);
}

// The errors the exec call itself gives, each leaving the file usable afterwards.
static void exec_errors(struct ktest *t)
{
	KTEST_BIG(char, big, MAX_ARG_STRLEN + 1);
	static const char *argv_big[] = { big, nullptr };
	static struct exec_run r;
	static struct elf_shape s;
	long wfd;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	KTEST_ASSERT(t, write_elf(DIR "/noexec", s, 0644) == 0);
	KTEST_ASSERT(t, write_file(DIR "/garbage", "\x01\x02\x03\x04\x05\x06\x07\x08", 8, 0755) == 0);

	static const struct {
		const char *path;
		int err;
	} cases[] = {
		{ DIR "/no-such-file", -ENOENT },
		{ DIR "/noexec", -EACCES },
		{ DIR, -EACCES },
		{ DIR "/garbage", -ENOEXEC },
		{ DIR "/ok/x", -ENOTDIR },
	};
	for (const auto &c : cases) {
		r = plain_run(c.path, nullptr);
		KTEST_EXPECT_EQ(t, run(&r), 0);
		KTEST_EXPECT_EQ(t, r.result, c.err);
		KTEST_EXPECT(t, r.no_mm_after_failure);
	}

	// A file open for writing cannot be run; once the writer is gone it can, and a failed exec
	// lets writers in again.
	wfd = open_writer(DIR "/ok");
	KTEST_ASSERT(t, wfd >= 0);
	r = plain_run(DIR "/ok", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), 0);
	KTEST_EXPECT_EQ(t, r.result, -ETXTBSY);
	sys_close((unsigned)wfd);
	flush_delayed_fput();
	r = plain_run(DIR "/ok", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(0));
	KTEST_EXPECT_EQ(t, r.result, 0);
	r = plain_run(DIR "/garbage", nullptr);
	run(&r);
	wfd = open_writer(DIR "/garbage");
	KTEST_EXPECT_GE(t, wfd, 0);
	if (wfd >= 0)
		sys_close((unsigned)wfd);

	// One string of exactly the limit with its NUL is accepted; one byte more is not.
	memset(big, 'a', sizeof(big));
	big[MAX_ARG_STRLEN - 1] = 0;
	r = plain_run(DIR "/ok", argv_big);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(1));
	KTEST_EXPECT_EQ(t, r.result, 0);
	big[MAX_ARG_STRLEN - 1] = 'a';
	big[MAX_ARG_STRLEN] = 0;
	r = plain_run(DIR "/ok", argv_big);
	KTEST_EXPECT_EQ(t, run(&r), 0);
	KTEST_EXPECT_EQ(t, r.result, -E2BIG);
	KTEST_EXPECT(t, r.no_mm_after_failure);
}

// Too many strings: the total may not pass a quarter of the stack limit.
static void exec_e2big_total(struct ktest *t)
{
	KTEST_BIG(char, chunk, 64 * 1024);
	static const char *argv[64];
	static struct exec_run r;
	static struct elf_shape s;
	unsigned long limit = rlimit(RLIMIT_STACK);
	unsigned n = (unsigned)(limit / 4 / sizeof(chunk)) + 2;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	KTEST_ASSERT(t, n < ARRAY_SIZE(argv));
	memset(chunk, 'b', sizeof(chunk) - 1);
	for (unsigned i = 0; i < n; i++)
		argv[i] = chunk;
	argv[n] = nullptr;
	r = plain_run(DIR "/ok", argv);
	KTEST_EXPECT_EQ(t, run(&r), 0);
	KTEST_EXPECT_EQ(t, r.result, -E2BIG);
}

// Execs with the arrays taken as user memory under the user limit; the result is recorded and
// the child leaves without entering anything.
static int do_execve_user_limit(struct exec_run *r)
{
	set_fs(USER_DS);
	r->result = do_execve(getname_kernel(r->path), (const char __user *const __user *)r->argv,
			      (const char __user *const __user *)r->envp);
	r->no_mm_after_failure = current->mm == NULL;
	return 1;
}

// The same under the kernel limit: the arrays are kernel memory, their strings need not be.
static int do_execve_kernel_limit(struct exec_run *r)
{
	set_fs(KERNEL_DS);
	r->result = do_execve(getname_kernel(r->path), (const char __user *const __user *)r->argv,
			      (const char __user *const __user *)r->envp);
	r->no_mm_after_failure = current->mm == NULL;
	return 1;
}

// Bad user arrays: a pointer outside user space, as array or as element, faults.
static void exec_efault(struct ktest *t)
{
	// A string pointer into unmapped user memory: the child has no address space at all.
	static const char *const bad_elem[] = { "ok", (const char *)0x1000UL, nullptr };
	static const char *const null_elem_env[] = { nullptr };
	static struct exec_run r;
	static struct elf_shape s;
	static const struct {
		const char *const *argv, *const *envp;
		int (*how)(struct exec_run *r);
	} cases[] = {
		{ (const char *const *)0xC0000000UL, nullptr, do_execve_user_limit },
		{ nullptr, (const char *const *)0xFFFFF000UL, do_execve_user_limit },
		{ bad_elem, null_elem_env, do_execve_kernel_limit },
		{ null_elem_env, bad_elem, do_execve_kernel_limit },
	};

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	for (const auto &c : cases) {
		r = plain_run(DIR "/ok", c.argv, c.envp);
		r.before = c.how;
		KTEST_EXPECT_EQ(t, run(&r), exit_status(101));
		KTEST_EXPECT_EQ(t, r.result, -EFAULT);
		KTEST_EXPECT(t, r.no_mm_after_failure);
	}
}

static int open_two_fds(struct exec_run *r)
{
	r->cloexec_fd = (int)sys_open(ktest_user_ptr(DIR "/ok"), O_RDONLY | O_CLOEXEC, 0);
	r->plain_fd = (int)sys_open(ktest_user_ptr(DIR "/ok"), O_RDONLY, 0);
	return r->cloexec_fd < 0 || r->plain_fd < 0;
}

static void exec_close_on_exec(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	r = plain_run(DIR "/ok", nullptr);
	r.before = open_two_fds;
	KTEST_EXPECT_EQ(t, run(&r), exit_status(0));
	KTEST_ASSERT(t, r.result == 0);
	KTEST_EXPECT(t, !r.cloexec_open);
	KTEST_EXPECT(t, r.plain_open);
}

// A set-user-id program raises the effective user of an unprivileged caller; the real one stays,
// the image is not dumpable and the C library is told to be careful.
static void exec_set_user_id(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;
	static const struct {
		umode_t mode;
		uid_t owner;
		uid_t euid;
		unsigned long secure;
	} cases[] = {
		{ 04755, 2000, 2000, 1 },
		{ 04755, 0, 0, 1 },
		{ 0755, 2000, 1000, 0 },
	};

	setup_dir();
	for (const auto &c : cases) {
		s = elf_shape();
		KTEST_ASSERT(t, write_elf(DIR "/suid", s, c.mode) == 0);
		KTEST_ASSERT(t, sys_chown32(ktest_user_ptr(DIR "/suid"), c.owner, 2000) == 0);
		KTEST_ASSERT(t, sys_chmod(ktest_user_ptr(DIR "/suid"), c.mode) == 0);
		r = plain_run(DIR "/suid", nullptr);
		r.set_id = true;
		r.uid = KUIDT_INIT(1000);
		KTEST_EXPECT_EQ(t, run(&r), exit_status(0));
		KTEST_ASSERT(t, r.result == 0);
		KTEST_EXPECT_EQ(t, r.ruid, 1000);
		KTEST_EXPECT_EQ(t, r.euid, c.euid);
		KTEST_EXPECT_EQ(t, aux_value(&r, AT_UID), 1000);
		KTEST_EXPECT_EQ(t, aux_value(&r, AT_EUID), c.euid);
		KTEST_EXPECT_EQ(t, aux_value(&r, AT_SECURE), c.secure);
		KTEST_EXPECT_EQ(t, r.dumpable, c.secure ? suid_dumpable : SUID_DUMP_USER);
	}
}

// "#!" lines: the interpreter gets its name, the optional argument (blanks inside kept), the
// script's name, then the caller's arguments after the first.
static void exec_script_arguments(struct ktest *t)
{
	static const char *const argv[] = { "ignored", "x", "y", nullptr };
	static struct exec_run r;
	static struct elf_shape s;
	static const struct {
		const char *line;
		const char *want[6];
	} cases[] = {
		{ "#!" DIR "/interp\n", { DIR "/interp", DIR "/script", "x", "y" } },
		{ "#! \t" DIR "/interp  \t\necho hi\n",
		  { DIR "/interp", DIR "/script", "x", "y" } },
		{ "#!" DIR "/interp -a  b \n", { DIR "/interp", "-a  b", DIR "/script", "x", "y" } },
		{ "#!" DIR "/interp\t-e", { DIR "/interp", "-e", DIR "/script", "x", "y" } },
	};

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/interp", s) == 0);
	for (const auto &c : cases) {
		int n = 0;

		while (n < 6 && c.want[n])
			n++;
		KTEST_ASSERT(t, write_text(DIR "/script", c.line) == 0);
		r = plain_run(DIR "/script", argv);
		KTEST_EXPECT_EQ(t, run(&r), exit_status(n));
		KTEST_ASSERT(t, r.result == 0);
		KTEST_EXPECT_EQ(t, r.argc, n);
		for (int i = 0; i < n && i < MAX_STRS; i++)
			KTEST_EXPECT_STREQ(t, r.argv_s[i], c.want[i]);
		// The stack copy of the name run stays the script's.
		KTEST_EXPECT_STREQ(t, r.execfn, DIR "/script");
	}
}

// A "#!" line without an interpreter, or with only blanks, is refused, and the ELF format is not
// tried afterwards. A line longer than the buffer is cut, not refused.
static void exec_script_refused_and_cut(struct ktest *t)
{
	static char line[200];
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	KTEST_ASSERT(t, write_text(DIR "/blank", "#! \t \nrest\n") == 0);
	r = plain_run(DIR "/blank", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), 0);
	KTEST_EXPECT_EQ(t, r.result, -ENOEXEC);

	// The interpreter name runs past byte 127: it is cut there, and the cut name does not exist.
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/interp", s) == 0);
	strcpy(line, "#!" DIR "/interp ");
	size_t len = strlen(line);
	memset(line + len, 'z', sizeof(line) - len - 2);
	line[sizeof(line) - 2] = '\n';
	line[sizeof(line) - 1] = 0;
	KTEST_ASSERT(t, write_text(DIR "/long", line) == 0);
	r = plain_run(DIR "/long", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(3));
	KTEST_ASSERT(t, r.result == 0);
	KTEST_EXPECT_EQ(t, r.argv_len[1] + (long)len, 127);
}

// Scripts nested as interpreters of each other: five levels run, six fail with ELOOP.
static void exec_script_nesting(struct ktest *t)
{
	static char name[64], body[96];
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/leaf", s) == 0);
	for (int i = 1; i <= 6; i++) {
		snprintf(name, sizeof(name), DIR "/nest%d", i);
		if (i == 1)
			snprintf(body, sizeof(body), "#!" DIR "/leaf\n");
		else
			snprintf(body, sizeof(body), "#!" DIR "/nest%d\n", i - 1);
		KTEST_ASSERT(t, write_text(name, body) == 0);
	}
	r = plain_run(DIR "/nest4", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(5));
	KTEST_EXPECT_EQ(t, r.result, 0);
	r = plain_run(DIR "/nest5", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(6));
	KTEST_EXPECT_EQ(t, r.result, 0);
	r = plain_run(DIR "/nest6", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), 0);
	KTEST_EXPECT_EQ(t, r.result, -ELOOP);
}

// A script whose interpreter is a shorter script without a line end: the second header is read
// into the buffer that held the first, and must not run on into the first one's bytes.
static void exec_script_shorter_nested_header(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/interp", s) == 0);
	KTEST_ASSERT(t, write_text(DIR "/inner", "#!" DIR "/interp") == 0);
	KTEST_ASSERT(t, write_text(DIR "/outer", "#!" DIR "/inner\n# a comment that runs on past it\n") == 0);
	r = plain_run(DIR "/outer", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(3));
	KTEST_ASSERT(t, r.result == 0);
	KTEST_EXPECT_STREQ(t, r.argv_s[0], DIR "/interp");
	KTEST_EXPECT_STREQ(t, r.argv_s[1], DIR "/inner");
}

// The break and the stack move with randomisation on, by whole pages, within their ranges, and
// the arguments arrive intact wherever the stack lands.
static void exec_randomised_layout(struct ktest *t)
{
	static const char *const argv[] = { "prog", "one", nullptr };
	static const char *const envp[] = { "HOME=/", nullptr };
	static struct exec_run r;
	static struct elf_shape s;
	unsigned long tops[4], brks[4];
	bool stack_moved = false, brk_moved = false;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	for (int i = 0; i < 4; i++) {
		r = plain_run(DIR "/ok", argv, envp);
		r.personality = 0;
		KTEST_EXPECT_EQ(t, run(&r), exit_status(2));
		KTEST_ASSERT(t, r.result == 0);
		KTEST_EXPECT_EQ(t, r.argc, 2);
		KTEST_EXPECT_STREQ(t, r.argv_s[0], "prog");
		KTEST_EXPECT_STREQ(t, r.argv_s[1], "one");
		KTEST_EXPECT_EQ(t, r.envc, 1);
		KTEST_EXPECT_STREQ(t, r.envp_s[0], "HOME=/");
		KTEST_EXPECT_STREQ(t, r.execfn, DIR "/ok");
		KTEST_EXPECT_EQ(t, r.sp, r.start_stack);
		KTEST_EXPECT_EQ(t, r.sp % 16, 0);
		tops[i] = aux_value(&r, AT_EXECFN);
		KTEST_EXPECT_LT(t, tops[i], STACK_TOP);
		brks[i] = r.start_brk;
		KTEST_EXPECT_GE(t, tops[i], STACK_TOP - (0x800UL << PAGE_SHIFT) - PAGE_SIZE);
		KTEST_EXPECT_EQ(t, brks[i] % PAGE_SIZE, 0);
		KTEST_EXPECT_GE(t, brks[i], PAGE_ALIGN(EXEC_BASE + FILE_SIZE));
		if (i && tops[i] != tops[0])
			stack_moved = true;
		if (i && brks[i] != brks[0])
			brk_moved = true;
	}
	KTEST_EXPECT(t, stack_moved);
	KTEST_EXPECT(t, brk_moved);
}


// ---- the vDSO -----------------------------------------------------------------------------------

// The address of a symbol the selected image exports, found through its dynamic section as a
// dynamic linker would; 0 when it is not there.
static unsigned long vdso_symbol(const char *name)
{
	const char *img = (const char *)selected_vdso32->data;
	const struct elf32_hdr *eh = (const struct elf32_hdr *)img;
	const struct elf32_phdr *ph = (const struct elf32_phdr *)(img + eh->e_phoff);
	const u32 *dyn = nullptr, *hash = nullptr;
	const char *strtab = nullptr;
	const u32 *symtab = nullptr;

	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const u32 *)(img + ph[i].p_offset);
	if (!dyn)
		return 0;
	for (; dyn[0]; dyn += 2) {
		if (dyn[0] == 4) // DT_HASH
			hash = (const u32 *)(img + dyn[1]);
		else if (dyn[0] == 5) // DT_STRTAB
			strtab = img + dyn[1];
		else if (dyn[0] == 6) // DT_SYMTAB
			symtab = (const u32 *)(img + dyn[1]);
	}
	if (!hash || !strtab || !symtab)
		return 0;
	for (u32 i = 0; i < hash[1]; i++) {
		const u32 *sym = symtab + 4 * i;

		if (sym[0] && !strcmp(strtab + sym[0], name))
			return sym[1];
	}
	return 0;
}

// Every program gets the image and the data page before it, and the auxiliary vector names both.
static void exec_vdso_mapped(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;
	static const char *const exports[] = { "__kernel_vsyscall", "__kernel_sigreturn",
					       "__kernel_rt_sigreturn", "__vdso_clock_gettime",
					       "__vdso_gettimeofday", "__vdso_time" };
	bool sysenter = boot_cpu_has(X86_FEATURE_SEP);

	KTEST_ASSERT(t, selected_vdso32);
	for (const char *e : exports)
		KTEST_EXPECT_NE(t, vdso_symbol(e), 0);
	KTEST_EXPECT_EQ(t, vdso_symbol("__kernel_vsyscall"), 0xcc0);
	KTEST_EXPECT_EQ(t, vdso_symbol("__kernel_sigreturn"), 0xcac);
	KTEST_EXPECT_EQ(t, vdso_symbol("__kernel_rt_sigreturn"), 0xcb8);

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	r = plain_run(DIR "/ok", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(0));
	KTEST_ASSERT(t, r.result == 0);
	KTEST_ASSERT(t, r.vdso != 0);
	KTEST_EXPECT_EQ(t, r.aux[0], AT_SYSINFO);
	KTEST_EXPECT_EQ(t, r.aux[1], r.vdso + 0xcc0);
	KTEST_EXPECT_EQ(t, r.aux[2], AT_SYSINFO_EHDR);
	KTEST_EXPECT_EQ(t, r.aux[3], r.vdso);
	KTEST_EXPECT_EQ(t, r.vdso % PAGE_SIZE, 0);
	KTEST_EXPECT_EQ(t, r.vdso_vma_start, r.vdso);
	KTEST_EXPECT_EQ(t, r.vdso_vma_end, r.vdso + 8192);
	KTEST_EXPECT(t, r.vdso_vma_flags & VMF_EXEC);
	KTEST_EXPECT(t, !(r.vdso_vma_flags & VMF_WRITE));
	KTEST_EXPECT_EQ(t, r.vvar_vma_start, r.vdso - 8192);
	KTEST_EXPECT_MEMEQ(t, r.vdso_magic, ELFMAG, 4);
	// The data page is the kernel's own: its sequence count is even between updates.
	KTEST_EXPECT_EQ(t, r.vvar_seq % 2, 0);
	if (sysenter) {
		static const unsigned char push3[] = { 0x51, 0x52, 0x55 };
		KTEST_EXPECT_MEMEQ(t, r.gate_bytes, push3, 3);
		KTEST_EXPECT_EQ(t, (unsigned long)r.sysenter_return, r.vdso + 0xcd0);
	} else {
		static const unsigned char int80[] = { 0xcd, 0x80, 0xc3 };
		KTEST_EXPECT_MEMEQ(t, r.gate_bytes, int80, 3);
	}
}

// With the vDSO switched off nothing is mapped and the vector starts with AT_HWCAP.
static void exec_vdso_disabled(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;
	unsigned int saved = vdso32_enabled;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	vdso32_enabled = 0;
	r = plain_run(DIR "/ok", nullptr);
	KTEST_EXPECT_EQ(t, run(&r), exit_status(0));
	vdso32_enabled = saved;
	KTEST_ASSERT(t, r.result == 0);
	KTEST_EXPECT_EQ(t, r.vdso, 0);
	KTEST_EXPECT_EQ(t, r.aux[0], AT_HWCAP);
	bool found;
	aux_value(&r, AT_SYSINFO, &found);
	KTEST_EXPECT(t, !found);
	aux_value(&r, AT_SYSINFO_EHDR, &found);
	KTEST_EXPECT(t, !found);
}

static void point_esi_at_gate(struct exec_run *r)
{
	current_user_regs()->si = aux_value(r, AT_SYSINFO);
}

static void point_esi_at_vdso_time(struct exec_run *r)
{
	struct pt_regs *regs = current_user_regs();

	regs->si = r->vdso + vdso_symbol("__vdso_time");
	regs->di = (unsigned long)ktime_get_real_seconds();
}

// User code runs through the image: a system call through the gate, and time() read from the
// data page without one.
static void exec_vdso_called_from_user(struct ktest *t)
{
	static const char *const argv[] = { "a", "b", "c", "d", "e", nullptr };
	static struct exec_run r;
	static struct elf_shape s;
	int status;

	setup_dir();
	s = elf_shape();
	s.code = CODE_GATE_EXIT;
	KTEST_ASSERT(t, write_elf(DIR "/gate", s) == 0);
	r = plain_run(DIR "/gate", argv);
	r.after = point_esi_at_gate;
	KTEST_EXPECT_EQ(t, run(&r), exit_status(5));
	KTEST_EXPECT_EQ(t, r.result, 0);

	s = elf_shape();
	s.code = CODE_CALL_ESI;
	KTEST_ASSERT(t, write_elf(DIR "/time", s) == 0);
	r = plain_run(DIR "/time", nullptr);
	r.after = point_esi_at_vdso_time;
	status = run(&r);
	KTEST_EXPECT_EQ(t, r.result, 0);
	// The program exits with its time() minus the kernel's seconds just before it ran.
	KTEST_EXPECT(t, status == exit_status(0) || status == exit_status(1));
}

// ---- core dumps ------------------------------------------------------------------------------------

// The dump a crashing program would leave: taken from the after hook of a freshly started program,
// as the signal code does when SIGSEGV kills it; the child then ends as that signal would end it.
static void dump_core_and_die(struct exec_run *r)
{
	static siginfo_t info;

	memset(&info, 0, sizeof(info));
	info.si_signo = SIGSEGV;
	info.si_code = 1;
	r->pid = task_tgid_vnr(current);
	r->map_count = current->mm->map_count;
	current->signal->rlim[RLIMIT_CORE].rlim_cur = (unsigned long)r->core_limit;
	if (r->core_comm)
		__set_task_comm(current, r->core_comm, false);
	if (r->core_not_dumpable)
		set_dumpable(current->mm, SUID_DUMP_DISABLE);
	current->signal->group_exit_code = SIGSEGV;
	do_coredump(&info);
	r->exit_code_after_dump = current->signal->group_exit_code;
	do_exit(current->signal->group_exit_code);
}

// Reads a whole file (at most `max` bytes) into a new buffer; its size in *size, or -errno.
static unsigned char *read_whole(const char *path, size_t max, long *size)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	unsigned char *buf;

	if (IS_ERR(f)) {
		*size = PTR_ERR(f);
		return nullptr;
	}
	buf = (unsigned char *)vmalloc(max);
	*size = buf ? kernel_read(f, 0, (char *)buf, max) : -ENOMEM;
	filp_close(f, NULL);
	return buf;
}

static bool file_exists(const char *path)
{
	struct file *f = filp_open(path, O_RDONLY, 0);

	if (IS_ERR(f))
		return false;
	filp_close(f, NULL);
	return true;
}

static void set_pattern(const char *p)
{
	strlcpy(core_pattern, p, sizeof(core_pattern));
}

static struct exec_run core_run(const char *const *argv)
{
	struct exec_run r = plain_run(DIR "/crash", argv);

	r.after = dump_core_and_die;
	r.core_limit = (int)RLIM_INFINITY;
	return r;
}

// The core file of a program: header, one PT_NOTE then one PT_LOAD per area in address order,
// the notes in their order with their records, and the memory behind the loads.
static void core_file_layout(struct ktest *t)
{
	static const char *const argv[] = { "crash", "arg1", "arg2", nullptr };
	static char path[64];
	static struct exec_run r;
	static struct elf_shape s;
	static const struct {
		const char *name;
		u32 type;
		u32 size; // 0: any
	} want_notes[] = {
		{ "CORE", NT_PRSTATUS, sizeof(struct elf_prstatus) },
		{ "CORE", NT_PRPSINFO, sizeof(struct elf_prpsinfo) },
		{ "CORE", NT_SIGINFO, sizeof(siginfo_t) },
		{ "CORE", NT_AUXV, 0 },
		{ "CORE", NT_FILE, 0 },
	};
	char saved[CORENAME_MAX_SIZE];
	int saved_pid = core_uses_pid;
	long size;
	unsigned char *core;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/crash", s) == 0);
	memcpy(saved, core_pattern, sizeof(saved));
	set_pattern(DIR "/core.%p");
	core_uses_pid = 0;
	r = core_run(argv);
	KTEST_EXPECT_EQ(t, run(&r), SIGSEGV | CORE_DUMPED_BIT);
	memcpy(core_pattern, saved, sizeof(saved));
	core_uses_pid = saved_pid;
	KTEST_ASSERT(t, r.result == 0);
	KTEST_EXPECT_EQ(t, r.exit_code_after_dump, SIGSEGV | CORE_DUMPED_BIT);

	snprintf(path, sizeof(path), DIR "/core.%d", r.pid);
	core = read_whole(path, 1 << 20, &size);
	KTEST_ASSERT(t, core);
	KTEST_ASSERT(t, size > (long)sizeof(struct elf32_hdr));

	const struct elf32_hdr *eh = (const struct elf32_hdr *)core;
	KTEST_EXPECT_MEMEQ(t, eh->e_ident, ELFMAG, SELFMAG);
	KTEST_EXPECT_EQ(t, eh->e_ident[4], ELFCLASS32);
	KTEST_EXPECT_EQ(t, eh->e_type, ET_CORE);
	KTEST_EXPECT_EQ(t, eh->e_machine, EM_386);
	KTEST_EXPECT_EQ(t, eh->e_phoff, 52);
	KTEST_EXPECT_EQ(t, eh->e_phentsize, 32);
	KTEST_EXPECT_EQ(t, eh->e_phnum, r.map_count + 1);

	const struct elf32_phdr *ph = (const struct elf32_phdr *)(core + eh->e_phoff);
	KTEST_EXPECT_EQ(t, ph[0].p_type, PT_NOTE);
	KTEST_EXPECT_EQ(t, ph[0].p_offset, 52 + 32 * eh->e_phnum);

	// The notes, in order.
	unsigned off = ph[0].p_offset, end = off + ph[0].p_filesz;
	const struct elf_prstatus *prs = nullptr;
	const struct elf_prpsinfo *psi = nullptr;
	const siginfo_t *si = nullptr;
	const u32 *auxv = nullptr, *files = nullptr;
	unsigned auxv_size = 0;
	for (const auto &w : want_notes) {
		KTEST_ASSERT(t, off + 12 <= end);
		const struct elf32_note *n = (const struct elf32_note *)(core + off);
		const char *name = (const char *)(n + 1);
		u32 namesz = n->n_namesz, descsz = n->n_descsz;
		const unsigned char *desc = core + off + 12 + round_up(namesz, 4u);

		KTEST_EXPECT_EQ(t, n->n_type, w.type);
		KTEST_EXPECT_EQ(t, n->n_namesz, strlen(w.name) + 1);
		KTEST_EXPECT_STREQ(t, name, w.name);
		if (w.size)
			KTEST_EXPECT_EQ(t, n->n_descsz, w.size);
		if (n->n_type == NT_PRSTATUS)
			prs = (const struct elf_prstatus *)desc;
		else if (n->n_type == NT_PRPSINFO)
			psi = (const struct elf_prpsinfo *)desc;
		else if (n->n_type == NT_SIGINFO)
			si = (const siginfo_t *)desc;
		else if (n->n_type == NT_AUXV) {
			auxv = (const u32 *)desc;
			auxv_size = n->n_descsz;
		} else if (n->n_type == NT_FILE)
			files = (const u32 *)desc;
		off += 12 + round_up(namesz, 4u) + round_up(descsz, 4u);
	}
	KTEST_EXPECT_EQ(t, off, end);
	KTEST_ASSERT(t, prs && psi && si && auxv && files);
	KTEST_EXPECT_EQ(t, prs->pr_cursig, SIGSEGV);
	KTEST_EXPECT_EQ(t, prs->pr_info.si_signo, SIGSEGV);
	KTEST_EXPECT_EQ(t, prs->pr_pid, r.pid);
	KTEST_EXPECT_EQ(t, prs->pr_reg[12], EXEC_BASE + CODE_OFF); // eip
	KTEST_EXPECT_EQ(t, prs->pr_reg[15], r.sp);		    // esp
	KTEST_EXPECT_EQ(t, prs->pr_reg[13], __USER_CS);
	KTEST_EXPECT_STREQ(t, psi->pr_fname, "crash");
	// The whole argument area, its final NUL included, with NULs turned into blanks.
	KTEST_EXPECT_STREQ(t, psi->pr_psargs, "crash arg1 arg2 ");
	KTEST_EXPECT_EQ(t, psi->pr_pid, r.pid);
	KTEST_EXPECT_EQ(t, psi->pr_sname, 'R');
	KTEST_EXPECT_EQ(t, si->si_signo, SIGSEGV);
	KTEST_EXPECT_EQ(t, si->si_code, 1);
	// The saved auxiliary vector up to and including AT_NULL: what the program was given.
	KTEST_EXPECT_EQ(t, auxv_size, 8 * (unsigned)(r.naux + 1));
	for (int i = 0; i <= r.naux && 8 * (unsigned)i < auxv_size; i++) {
		KTEST_EXPECT_EQ(t, auxv[2 * i], r.aux[2 * i]);
		KTEST_EXPECT_EQ(t, auxv[2 * i + 1], r.aux[2 * i + 1]);
	}
	KTEST_EXPECT_EQ(t, files[1], PAGE_SIZE);

	// The loads: ascending addresses, data from the page after the notes on, the program's own
	// page holding its bytes and the vDSO its image.
	unsigned data = round_up(end, 4096u), expect_off = data;
	bool saw_code = false, saw_vdso = false;
	for (int i = 1; i < eh->e_phnum; i++) {
		KTEST_EXPECT_EQ(t, ph[i].p_type, PT_LOAD);
		KTEST_EXPECT_EQ(t, ph[i].p_offset, expect_off);
		KTEST_EXPECT_EQ(t, ph[i].p_align, 4096);
		if (i > 1)
			KTEST_EXPECT_GT(t, ph[i].p_vaddr, ph[i - 1].p_vaddr);
		expect_off += ph[i].p_filesz;
		if (ph[i].p_vaddr == EXEC_BASE && ph[i].p_offset + 4096 <= (unsigned long)size) {
			saw_code = true;
			KTEST_EXPECT_EQ(t, ph[i].p_flags, PF_R | PF_X);
			KTEST_EXPECT_MEMEQ(t, core + ph[i].p_offset, elf_image, 4096);
		}
		if (ph[i].p_vaddr == r.vdso && ph[i].p_offset + 8192 <= (unsigned long)size) {
			saw_vdso = true;
			KTEST_EXPECT_EQ(t, ph[i].p_filesz, 8192);
			KTEST_EXPECT_MEMEQ(t, core + ph[i].p_offset, selected_vdso32->data, 8192);
		}
	}
	KTEST_EXPECT(t, saw_code);
	KTEST_EXPECT(t, saw_vdso);
	KTEST_EXPECT_GE(t, (unsigned long)size, (unsigned long)expect_off - 8192);
	vfree(core);
	sys_unlink(ktest_user_ptr(path));
}

// core_pattern expands into the file name; core_uses_pid adds the pid unless the pattern has it.
static void core_pattern_names(struct ktest *t)
{
	static const struct {
		const char *pattern;
		int uses_pid;
		const char *comm;
		const char *name; // "%d" stands for the pid
	} cases[] = {
		{ DIR "/c-%%-%x-%s", 0, nullptr, DIR "/c-%%--11" },
		{ DIR "/c-%e%", 0, nullptr, DIR "/c-crash" },
		{ DIR "/c-plain", 1, nullptr, DIR "/c-plain.%d" },
		{ DIR "/c-%p", 1, nullptr, DIR "/c-%d" },
		{ DIR "/c-%u-%g-%d-%c", 0, nullptr, DIR "/c-0-0-1-4294967295" },
		{ DIR "/c-%e", 0, "a/b c", DIR "/c-a!b c" },
	};
	static char name[96];
	static struct exec_run r;
	static struct elf_shape s;
	char saved[CORENAME_MAX_SIZE];
	int saved_pid = core_uses_pid;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/crash", s) == 0);
	memcpy(saved, core_pattern, sizeof(saved));
	for (const auto &c : cases) {
		set_pattern(c.pattern);
		core_uses_pid = c.uses_pid;
		r = core_run(nullptr);
		r.core_comm = c.comm;
		KTEST_EXPECT_EQ(t, run(&r), SIGSEGV | CORE_DUMPED_BIT);
		snprintf(name, sizeof(name), c.name, r.pid);
		if (!file_exists(name))
			printk("core pattern \"%s\": no file \"%s\"\n", c.pattern, name);
		KTEST_EXPECT(t, file_exists(name));
		sys_unlink(ktest_user_ptr(name));
	}
	memcpy(core_pattern, saved, sizeof(saved));
	core_uses_pid = saved_pid;
}

// Dumps that are refused or cut short: by the core limit, by dumpability, by the helper that
// cannot be started; the core-dumped bit tells only of a written dump.
static void core_refusals_and_limits(struct ktest *t)
{
	static const struct {
		const char *pattern;
		int limit;
		bool not_dumpable;
		bool written;
		long size; // of the file when written; 0: any
	} cases[] = {
		{ DIR "/core", 0, false, false, 0 },
		{ DIR "/core", 4095, false, false, 0 },
		{ DIR "/core", (int)RLIM_INFINITY, true, false, 0 },
		{ DIR "/core", 8192, false, true, 8192 },
		{ "|" DIR "/helper %p", 1, false, false, 0 },
		{ "|" DIR "/helper %p", 0, false, false, 0 },
	};
	static struct exec_run r;
	static struct elf_shape s;
	char saved[CORENAME_MAX_SIZE];
	int saved_pid = core_uses_pid;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/crash", s) == 0);
	memcpy(saved, core_pattern, sizeof(saved));
	core_uses_pid = 0;
	for (const auto &c : cases) {
		long size;
		unsigned char *core;

		sys_unlink(ktest_user_ptr(DIR "/core"));
		set_pattern(c.pattern);
		r = core_run(nullptr);
		r.core_limit = c.limit;
		r.core_not_dumpable = c.not_dumpable;
		KTEST_EXPECT_EQ(t, run(&r), SIGSEGV | (c.written ? CORE_DUMPED_BIT : 0));
		core = read_whole(DIR "/core", 1 << 20, &size);
		KTEST_EXPECT_EQ(t, core != nullptr, c.written);
		if (core && c.size)
			KTEST_EXPECT_EQ(t, size, c.size);
		if (core)
			vfree(core);
	}
	memcpy(core_pattern, saved, sizeof(saved));
	core_uses_pid = saved_pid;
}

// A file of that name left by another user is removed and replaced by the dumper's own.
static void core_replaces_foreign_file(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;
	static struct kstat st;
	char saved[CORENAME_MAX_SIZE];
	struct path path;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/crash", s) == 0);
	KTEST_ASSERT(t, write_text(DIR "/core", "someone else's", 0666) == 0);
	KTEST_ASSERT(t, sys_chown32(ktest_user_ptr(DIR "/core"), 1234, 1234) == 0);
	memcpy(saved, core_pattern, sizeof(saved));
	set_pattern(DIR "/core");
	r = core_run(nullptr);
	KTEST_EXPECT_EQ(t, run(&r), SIGSEGV | CORE_DUMPED_BIT);
	memcpy(core_pattern, saved, sizeof(saved));
	KTEST_ASSERT(t, kern_path(DIR "/core", LOOKUP_FOLLOW, &path) == 0);
	KTEST_EXPECT_EQ(t, __kuid_val(d_inode(path.dentry)->i_uid), 0);
	KTEST_EXPECT_EQ(t, d_inode(path.dentry)->i_mode & 07777, 0600);
	KTEST_EXPECT_GT(t, d_inode(path.dentry)->i_size, 4096);
	path_put(&path);
	(void)st;
	sys_unlink(ktest_user_ptr(DIR "/core"));
}

// A fatal signal of the core class, delivered on the way into the program as any crash's would
// be: the signal code writes the dump and the parent sees the dumped bit. A signal outside the
// class leaves no file.
static int raised_signal;

static void raise_on_entry(struct exec_run *r)
{
	r->pid = task_tgid_vnr(current);
	current->signal->rlim[RLIMIT_CORE].rlim_cur = (unsigned long)r->core_limit;
	force_sig(raised_signal, current);
}

static void core_from_fatal_signal(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;
	char saved[CORENAME_MAX_SIZE];

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/crash", s) == 0);
	memcpy(saved, core_pattern, sizeof(saved));
	set_pattern(DIR "/sigcore");
	static const struct {
		int sig;
		int status;
		bool core;
	} cases[] = {
		{ SIGQUIT, SIGQUIT | CORE_DUMPED_BIT, true },
		{ SIGSEGV, SIGSEGV | CORE_DUMPED_BIT, true },
		{ SIGTERM, SIGTERM, false },
	};
	for (const auto &c : cases) {
		raised_signal = c.sig;
		r = core_run(nullptr);
		r.after = raise_on_entry;
		KTEST_EXPECT_EQ(t, run(&r), c.status);
		KTEST_EXPECT_EQ(t, file_exists(DIR "/sigcore"), c.core);
		sys_unlink(ktest_user_ptr(DIR "/sigcore"));
	}
	memcpy(core_pattern, saved, sizeof(saved));
}

// ---- execveat ------------------------------------------------------------------------------------

// What the child execs through execveat: a descriptor it opens first, and a name relative to it.
struct at_case {
	const char *open_path;
	int open_flags;
	const char *name;
	int flags;
};
static const struct at_case *cur_at;

static int do_execveat_case(struct exec_run *r)
{
	int fd = (int)sys_open(ktest_user_ptr(cur_at->open_path), cur_at->open_flags, 0);

	if (fd < 0)
		return 1;
	set_fs(KERNEL_DS);
	r->result = (int)sys_execveat(fd, ktest_user_ptr(cur_at->name),
				      (const char __user *const __user *)r->argv,
				      (const char __user *const __user *)r->envp, cur_at->flags);
	if (r->result < 0)
		do_exit(0);
	record_image(r);
	r->cloexec_fd = fd; // the descriptor number the name was built from
	r->exec_done = true;
	return 0;
}

// A descriptor names the program: "/dev/fd/N" (or "/dev/fd/N/name") becomes its name, a script
// reached through a close-on-exec descriptor cannot be run, and unknown flags are refused.
static void execveat_names_and_errors(struct ktest *t)
{
	static const struct {
		struct at_case c;
		int result;
		const char *execfn; // "%d": the descriptor
	} cases[] = {
		{ { DIR "/ok", O_RDONLY, "", AT_EMPTY_PATH }, 0, "/dev/fd/%d" },
		{ { DIR, O_RDONLY, "ok", 0 }, 0, "/dev/fd/%d/ok" },
		{ { DIR, O_RDONLY, DIR "/ok", 0 }, 0, DIR "/ok" },
		{ { DIR "/script", O_RDONLY, "", AT_EMPTY_PATH }, 0, "/dev/fd/%d" },
		{ { DIR "/script", O_RDONLY | O_CLOEXEC, "", AT_EMPTY_PATH }, -ENOENT, nullptr },
		{ { DIR "/ok", O_RDONLY, "", 0 }, -ENOENT, nullptr },
		{ { DIR "/ok", O_RDONLY, "", AT_EMPTY_PATH | 0x2 }, -EINVAL, nullptr },
		{ { DIR, O_RDONLY, "link", AT_SYMLINK_NOFOLLOW }, -ELOOP, nullptr },
	};
	static struct exec_run r;
	static struct elf_shape s;
	static char want[64];

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	KTEST_ASSERT(t, write_text(DIR "/script", "#!" DIR "/ok\n") == 0);
	sys_unlink(ktest_user_ptr(DIR "/link"));
	KTEST_ASSERT(t, sys_symlink(ktest_user_ptr(DIR "/ok"), ktest_user_ptr(DIR "/link")) == 0);
	for (const auto &c : cases) {
		cur_at = &c.c;
		r = plain_run(DIR "/unused", nullptr);
		r.before = do_execveat_case;
		run(&r);
		KTEST_EXPECT_EQ(t, r.result, c.result);
		if (c.execfn && r.result == 0) {
			snprintf(want, sizeof(want), c.execfn, r.cloexec_fd);
			KTEST_EXPECT_STREQ(t, r.execfn, want);
		}
	}
}

// ---- uselib --------------------------------------------------------------------------------------

static constexpr unsigned long LIB_BASE = 0x20000000;

struct uselib_result {
	long result[4];
	bool mapped, bss_mapped;
	u32 first_word;
};
static struct uselib_result lib_res;

static void do_uselib_cases(struct exec_run *)
{
	static const char *const paths[] = { DIR "/lib-ok", DIR "/lib-dyn", DIR "/lib-two", DIR };
	struct vm_area_struct *vma;

	for (unsigned i = 0; i < ARRAY_SIZE(paths); i++) {
		mm_segment_t fs = get_fs();

		set_fs(KERNEL_DS);
		lib_res.result[i] = sys_uselib(ktest_user_ptr(paths[i]));
		set_fs(fs);
	}
	vma = find_vma(current->mm, LIB_BASE);
	lib_res.mapped = vma && vma->vm_start == LIB_BASE;
	vma = find_vma(current->mm, LIB_BASE + FILE_SIZE + 0x3000);
	lib_res.bss_mapped = vma && vma->vm_start <= LIB_BASE + FILE_SIZE + 0x3000;
	if (get_user(lib_res.first_word, (u32 __user *)LIB_BASE))
		lib_res.first_word = 0;
}

// A library of one loadable segment is mapped at its address with its zero-filled part; other
// files are refused.
static void uselib_maps_one_segment(struct ktest *t)
{
	static struct exec_run r;
	static struct elf_shape s;

	setup_dir();
	s = elf_shape();
	KTEST_ASSERT(t, write_elf(DIR "/ok", s) == 0);
	s.base = LIB_BASE;
	s.bss = 0x4000;
	KTEST_ASSERT(t, write_elf(DIR "/lib-ok", s) == 0);
	s.type = ET_DYN;
	KTEST_ASSERT(t, write_elf(DIR "/lib-dyn", s) == 0);
	s = elf_shape();
	s.base = LIB_BASE;
	s.two_loads = true;
	KTEST_ASSERT(t, write_elf(DIR "/lib-two", s) == 0);

	memset(&lib_res, 0, sizeof(lib_res));
	r = plain_run(DIR "/ok", nullptr);
	r.after = do_uselib_cases;
	KTEST_EXPECT_EQ(t, run(&r), exit_status(0));
	KTEST_EXPECT_EQ(t, lib_res.result[0], 0);
	KTEST_EXPECT_EQ(t, lib_res.result[1], -ENOEXEC);
	KTEST_EXPECT_EQ(t, lib_res.result[2], -ENOEXEC);
	KTEST_EXPECT_EQ(t, lib_res.result[3], -EINVAL);
	KTEST_EXPECT(t, lib_res.mapped);
	KTEST_EXPECT(t, lib_res.bss_mapped);
	KTEST_EXPECT_MEMEQ(t, &lib_res.first_word, ELFMAG, 4);
}

// ---- a program of the user-space runtime ----------------------------------------------------------

// The user-space exec test program, as the build linked it.
asm(".section .rodata\n"
    ".balign 4\n"
    "exec_test_program:\n"
    ".incbin \"exec\"\n"
    "exec_test_program_end:\n"
    ".previous\n");
extern "C" const unsigned char exec_test_program[], exec_test_program_end[];

// A real static program of the runtime, linked by the toolchain: its start-up code finds argc,
// argv and envp where the loader put them, and its child mode checks the vectors from user space.
static void exec_runtime_program(struct ktest *t)
{
	static const char *const argv_ok[] = { "/tests/exec", "--child", "vectors", "x y", "", nullptr };
	static const char *const envp_ok[] = { "A=1", "B=two", nullptr };
	static const char *const argv_bad[] = { "/tests/exec", "--child", "no-such-mode", nullptr };
	static const struct {
		const char *const *argv, *const *envp;
		int status;
	} cases[] = {
		{ argv_ok, envp_ok, exit_status(0) },
		{ argv_bad, nullptr, exit_status(99) },
	};
	static struct exec_run r;

	sys_mkdir(ktest_user_ptr("/tests"), 0755);
	KTEST_ASSERT(t, write_file("/tests/exec", exec_test_program,
				   (size_t)(exec_test_program_end - exec_test_program), 0755) == 0);
	for (const auto &c : cases) {
		r = plain_run("/tests/exec", c.argv, c.envp);
		r.personality = 0;
		KTEST_EXPECT_EQ(t, run(&r), c.status);
		KTEST_EXPECT_EQ(t, r.result, 0);
	}
	sys_unlink(ktest_user_ptr("/tests/exec"));
}

// The credentials of an exec are computed and committed under the exec'ing group's own guard
// (what a tracer attaching takes), not under a lock of its own that a tracer never sees; the
// caller's group, another one, stays free meanwhile. A format placed first looks and passes.
static struct {
	bool own_guard_held, other_guard_held, looked;
	struct signal_struct *other;
} guard_seen;

static int guard_spy_load(struct norvo_binprm *)
{
	guard_seen.looked = true;
	guard_seen.own_guard_held = mutex_is_locked(&current->signal->cred_guard_mutex);
	guard_seen.other_guard_held = mutex_is_locked(&guard_seen.other->cred_guard_mutex);
	return -ENOEXEC;
}

static struct norvo_binfmt guard_spy_format = { .load_binary = guard_spy_load };

static void exec_holds_the_groups_cred_guard(struct ktest *t)
{
	static struct exec_run r;

	setup_dir();
	KTEST_ASSERT(t, write_elf(DIR "/guarded", elf_shape()) == 0);
	guard_seen = {};
	guard_seen.other = current->signal;
	insert_binfmt(&guard_spy_format);
	r = plain_run(DIR "/guarded", nullptr);
	int status = run(&r);
	unregister_binfmt(&guard_spy_format);
	KTEST_EXPECT_EQ(t, status, exit_status(0));
	KTEST_EXPECT(t, guard_seen.looked);
	KTEST_EXPECT(t, guard_seen.own_guard_held);
	KTEST_EXPECT(t, !guard_seen.other_guard_held);
	// Released once the exec is over.
	KTEST_EXPECT(t, !mutex_is_locked(&current->signal->cred_guard_mutex));
}

KTEST_SUITE(exec,
	    KTEST_CASE(exec_static_elf_stack_and_auxv),
	    KTEST_CASE(exec_break_between_segments),
	    KTEST_CASE(exec_null_argv_and_dyn_base),
	    KTEST_CASE(exec_string_vectors),
	    KTEST_CASE(exec_with_interpreter),
	    KTEST_CASE(exec_stack_mode),
	    KTEST_CASE(exec_refused_elf),
	    KTEST_CASE(exec_bad_segment_kills),
	    KTEST_CASE(exec_errors),
	    KTEST_CASE(exec_e2big_total),
	    KTEST_CASE(exec_efault),
	    KTEST_CASE(exec_close_on_exec),
	    KTEST_CASE(exec_set_user_id),
	    KTEST_CASE(exec_script_arguments),
	    KTEST_CASE(exec_script_refused_and_cut),
	    KTEST_CASE(exec_script_nesting),
	    KTEST_CASE(exec_script_shorter_nested_header),
	    KTEST_CASE(exec_randomised_layout),
	    KTEST_CASE(exec_vdso_mapped),
	    KTEST_CASE(exec_vdso_disabled),
	    KTEST_CASE(exec_vdso_called_from_user),
	    KTEST_CASE(core_file_layout),
	    KTEST_CASE(core_pattern_names),
	    KTEST_CASE(core_refusals_and_limits),
	    KTEST_CASE(core_replaces_foreign_file),
	    KTEST_CASE(core_from_fatal_signal),
	    KTEST_CASE(execveat_names_and_errors),
	    KTEST_CASE(uselib_maps_one_segment),
	    KTEST_CASE(exec_runtime_program),
	    KTEST_CASE(exec_holds_the_groups_cred_guard));
