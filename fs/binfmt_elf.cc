// The ELF format: 32-bit little-endian i386 programs, with or without a program interpreter, and
// libraries for uselib. The loader maps the segments into the new address space, sets up the
// break, builds the initial stack (argument pointers and the auxiliary vector) and starts the new
// image; the same format record carries the core-dump writer.
#include <norvo/binfmts.h>
#include <norvo/security.h>
#include <norvo/elf.h>
#include <norvo/fs.h>
#include <norvo/namei.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/utsname.h>
#include <norvo/random.h>
#include <norvo/init.h>
#include <norvo/syscalls.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/kernel.h>
#include <asm/user_string.h>
#include <asm/elf.h>
#include <asm/vdso.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

extern "C" {
int elf_core_dump(struct coredump_params *cprm);
}

static int load_elf_binary(struct norvo_binprm *bprm);
static int load_elf_library(struct file *file);

#define PF_RANDOMIZE 0x00400000
#define ADDR_NO_RANDOMIZE 0x0040000
#define ELF_MIN_ALIGN ELF_EXEC_PAGESIZE
#define ELF_PAGESTART(v) ((v) & ~(unsigned long)(ELF_MIN_ALIGN - 1))
#define ELF_PAGEOFFSET(v) ((v) & (ELF_MIN_ALIGN - 1))
#define ELF_PAGEALIGN(v) (((v) + ELF_MIN_ALIGN - 1) & ~(unsigned long)(ELF_MIN_ALIGN - 1))
#define BAD_ADDR(x) ((unsigned long)(x) >= TASK_SIZE)

static struct norvo_binfmt elf_format = {
	.lh = LIST_HEAD_INIT(elf_format.lh),
	.module = NULL,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = elf_core_dump,
	.min_coredump = ELF_EXEC_PAGESIZE,
};

// The four magic bytes as one little-endian word: a compare, not a call to memcmp.
static bool elf_check_magic(const struct elf32_hdr *x)
{
	u32 magic;

	__builtin_memcpy(&magic, x->e_ident, sizeof(magic));
	return magic == ((u32)ELFMAG[0] | (u32)ELFMAG[1] << 8 | (u32)ELFMAG[2] << 16 |
			 (u32)ELFMAG[3] << 24);
}

static bool elf_check_arch(const struct elf32_hdr *x)
{
	return x->e_machine == EM_386 || x->e_machine == EM_486;
}

static bool elf_can_mmap(struct file *file)
{
	return file->f_op && file->f_op->mmap;
}

static int set_brk(unsigned long start, unsigned long end)
{
	start = ELF_PAGEALIGN(start);
	end = ELF_PAGEALIGN(end);
	if (end > start) {
		unsigned long addr = vm_brk(start, end - start);

		if (BAD_ADDR(addr))
			return (int)addr;
	}
	current->mm->start_brk = current->mm->brk = end;
	return 0;
}

// Zeroes the rest of the page after the file data: it was read from the file with the segment
// and belongs to the zero-filled part.
static int padzero(unsigned long elf_bss)
{
	unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);

	if (nbyte) {
		nbyte = ELF_MIN_ALIGN - nbyte;
		if (clear_user((void __user *)elf_bss, nbyte))
			return -EFAULT;
	}
	return 0;
}

static unsigned long prot_of(u32 p_flags)
{
	unsigned long prot = 0;

	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

// Maps a segment for a caller that holds the address space's lock for writing, so that a
// program's segments are mapped under one hold of it instead of one each. The checks and their
// order are vm_mmap's; a mapping that asks to be populated drops the lock for that, and *locked
// says so.
static unsigned long elf_map_locked(struct file *filep, unsigned long addr,
				    const struct elf32_phdr *eppnt, unsigned long prot, int type,
				    unsigned long total_size, bool *locked)
{
	struct mm_struct *mm = current->mm;
	unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
	unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
	unsigned long map_addr, len, populate = 0;

	addr = ELF_PAGESTART(addr);
	size = ELF_PAGEALIGN(size);
	if (!size)
		return addr;

	len = total_size ? ELF_PAGEALIGN(total_size) : size;
	if (unlikely(off + PAGE_ALIGN(len) < off) || unlikely(off & ~PAGE_MASK))
		return -EINVAL;
	map_addr = (unsigned long)(long)security_mmap_file(filep, prot, (unsigned long)type);
	if (map_addr)
		return map_addr;
	map_addr = do_mmap_pgoff(filep, addr, len, prot, (unsigned long)type, off >> PAGE_SHIFT,
				 &populate);
	if (unlikely(populate)) {
		up_write(&mm->mmap_sem);
		*locked = false;
		__mm_populate(map_addr, populate, 1);
	}
	// One mapping of the whole image first reserves room for all segments together.
	if (total_size && !BAD_ADDR(map_addr)) {
		if (!*locked) {
			down_write(&mm->mmap_sem);
			*locked = true;
		}
		do_munmap(mm, map_addr + size, len - size);
	}
	return map_addr;
}

static unsigned long elf_map(struct file *filep, unsigned long addr, const struct elf32_phdr *eppnt,
			     unsigned long prot, int type, unsigned long total_size)
{
	struct mm_struct *mm = current->mm;
	bool locked = true;
	unsigned long map_addr;

	down_write(&mm->mmap_sem);
	map_addr = elf_map_locked(filep, addr, eppnt, prot, type, total_size, &locked);
	if (locked)
		up_write(&mm->mmap_sem);
	return map_addr;
}

static unsigned long total_mapping_size(const struct elf32_phdr *cmds, int nr)
{
	int i, first_idx = -1, last_idx = -1;

	for (i = 0; i < nr; i++) {
		if (cmds[i].p_type == PT_LOAD) {
			last_idx = i;
			if (first_idx == -1)
				first_idx = i;
		}
	}
	if (first_idx == -1)
		return 0;
	return cmds[last_idx].p_vaddr + cmds[last_idx].p_memsz -
	       ELF_PAGESTART(cmds[first_idx].p_vaddr);
}

static struct elf32_phdr *load_elf_phdrs(const struct elf32_hdr *elf_ex, struct file *elf_file)
{
	struct elf32_phdr *elf_phdata;
	unsigned int size;
	ssize_t retval;

	if (elf_ex->e_phentsize != sizeof(struct elf32_phdr))
		return NULL;
	size = (unsigned)elf_ex->e_phnum * sizeof(struct elf32_phdr);
	if (size == 0 || size > 65536 || size > ELF_MIN_ALIGN)
		return NULL;
	elf_phdata = (struct elf32_phdr *)kmalloc(size, GFP_KERNEL);
	if (!elf_phdata)
		return NULL;
	retval = kernel_read(elf_file, elf_ex->e_phoff, (char *)elf_phdata, size);
	if (retval != (ssize_t)size) {
		kfree(elf_phdata);
		return NULL;
	}
	return elf_phdata;
}

// Segment bounds that no address space can hold.
static bool bad_segment(const struct elf32_phdr *p)
{
	return BAD_ADDR(p->p_vaddr) || p->p_filesz > p->p_memsz || p->p_memsz > TASK_SIZE ||
	       TASK_SIZE - p->p_memsz < p->p_vaddr;
}

static unsigned long load_elf_interp(const struct elf32_hdr *interp_elf_ex, struct file *interpreter,
				     unsigned long no_base, const struct elf32_phdr *interp_elf_phdata)
{
	const struct elf32_phdr *eppnt;
	unsigned long load_addr = 0;
	int load_addr_set = 0;
	unsigned long last_bss = 0, elf_bss = 0;
	unsigned long error = ~0UL;
	unsigned long total_size;
	int i;

	if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
		goto out;
	if (!elf_check_arch(interp_elf_ex) || !elf_can_mmap(interpreter))
		goto out;

	total_size = total_mapping_size(interp_elf_phdata, interp_elf_ex->e_phnum);
	if (!total_size) {
		error = -EINVAL;
		goto out;
	}

	eppnt = interp_elf_phdata;
	for (i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
		if (eppnt->p_type == PT_LOAD) {
			int elf_type = MAP_PRIVATE | MAP_DENY_WRITE;
			unsigned long vaddr = 0, k, map_addr;
			unsigned long prot = prot_of(eppnt->p_flags);

			vaddr = eppnt->p_vaddr;
			if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
				elf_type |= MAP_FIXED;
			else if (no_base && interp_elf_ex->e_type == ET_DYN)
				load_addr = -vaddr;

			map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, prot, elf_type,
					   total_size);
			total_size = 0;
			error = map_addr;
			if (BAD_ADDR(map_addr))
				goto out;

			if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
				load_addr = map_addr - ELF_PAGESTART(vaddr);
				load_addr_set = 1;
			}

			if (bad_segment(eppnt)) {
				error = -ENOMEM;
				goto out;
			}
			k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
			if (k > elf_bss)
				elf_bss = k;
			k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
			if (k > last_bss)
				last_bss = k;
		}
	}

	if (last_bss > elf_bss) {
		if (padzero(elf_bss)) {
			error = -EFAULT;
			goto out;
		}
		elf_bss = ELF_PAGEALIGN(elf_bss);
		last_bss = ELF_PAGEALIGN(last_bss);
		if (last_bss > elf_bss) {
			error = vm_brk(elf_bss, last_bss - elf_bss);
			if (BAD_ADDR(error))
				goto out;
		}
	}
	error = load_addr;
out:
	return error;
}

// ---- the initial stack ---------------------------------------------------------------------------

// Stores argc, argv[] and envp[] at sp, and the bounds of both string areas in mm. The strings lie
// end to end from mm->arg_start, where exec copied them moments ago, so one scan a word at a time
// finds every string's end, and the pointer block is range-checked once: the accesses carry no
// call and no check of their own. A fault or a string without end inside the address limit or
// MAX_ARG_STRLEN ends the exec with -EINVAL; a fault in the pointer block with -EFAULT.
static int put_string_vectors(u32 __user *sp, int argc, int envc, struct mm_struct *mm)
{
	unsigned long p = mm->arg_start, limit = user_addr_max();
	const unsigned long __user *src = (const unsigned long __user *)(p & ~3UL);
	// The last word below the limit: a scan that reaches it without a NUL has no string.
	const unsigned long __user *last = (const unsigned long __user *)((limit - 1) & ~3UL);
	unsigned long w, zero;
	int n = argc + envc;

	if (!access_ok(VERIFY_WRITE, sp, (unsigned long)(n + 3) * sizeof(u32)))
		return -EFAULT;
	if (p >= limit)
		return -EINVAL;
	mm->arg_end = p;
	stac();
	unsafe_put_user_u32(argc, sp++, put_fault);
	// The bytes before the first string must not end it.
	user_string_load_word(w, src, read_fault);
	w |= (1UL << (8 * (p & 3))) - 1;
	for (int i = 0; i < n; i++) {
		unsigned long end;

		if (i == argc) {
			unsafe_put_user_u32(0, sp++, put_fault);
			mm->arg_end = p;
		}
		unsafe_put_user_u32(p, sp++, put_fault);
		while (!(zero = user_string_zero_bits(w))) {
			if (src == last)
				goto bad_string;
			++src;
			user_string_load_word(w, src, read_fault);
		}
		end = (unsigned long)src + user_string_zero_index(zero) + 1;
		if (end - p > MAX_ARG_STRLEN)
			goto bad_string;
		p = end;
		// The bytes through this NUL are spent: the next string's search starts past them.
		w |= zero ^ (zero - 1);
	}
	if (n == argc) {
		unsafe_put_user_u32(0, sp++, put_fault);
		mm->arg_end = p;
	}
	unsafe_put_user_u32(0, sp, put_fault);
	clac();
	mm->env_start = mm->arg_end;
	mm->env_end = p;
	return 0;

put_fault:
	clac();
	return -EFAULT;
read_fault:
bad_string:
	clac();
	return -EINVAL;
}

static int create_elf_tables(struct norvo_binprm *bprm, const struct elf32_hdr *exec,
			     unsigned long load_addr, unsigned long interp_load_addr,
			     unsigned long entry)
{
	unsigned long p = bprm->p;
	int argc = bprm->argc, envc = bprm->envc;
	u32 __user *sp;
	u32 __user *u_platform, *u_rand_bytes;
	const char *k_platform = utsname()->machine;
	unsigned char k_rand_bytes[16];
	unsigned long *elf_info;
	int ei_index = 0, items, ret;
	const struct cred *cred = current_cred();
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	size_t len;

	p = arch_align_stack(p);

	len = strlen(k_platform) + 1;
	u_platform = (u32 __user *)(p - len);
	u_rand_bytes = (u32 __user *)((unsigned long)u_platform - sizeof(k_rand_bytes));
	// The two records lie end to end just below p: one range check serves both copies, which
	// are a few bytes each.
	if (!access_ok(VERIFY_WRITE, u_rand_bytes, sizeof(k_rand_bytes) + len))
		return -EFAULT;
	if (__copy_to_user_small(u_platform, k_platform, len))
		return -EFAULT;

	get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
	if (__copy_to_user_small(u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
		return -EFAULT;

	elf_info = mm->saved_auxv;
#define NEW_AUX_ENT(id, val)                             \
	do {                                             \
		elf_info[ei_index++] = (id);             \
		elf_info[ei_index++] = (unsigned long)(val); \
	} while (0)

	if (mm->context.vdso) {
		NEW_AUX_ENT(AT_SYSINFO, (unsigned long)mm->context.vdso + vdso_sysinfo_offset());
		NEW_AUX_ENT(AT_SYSINFO_EHDR, (unsigned long)mm->context.vdso);
	}
	NEW_AUX_ENT(AT_HWCAP, boot_cpu_data.x86_capability[0]);
	NEW_AUX_ENT(AT_PAGESZ, ELF_EXEC_PAGESIZE);
	NEW_AUX_ENT(AT_CLKTCK, ELF_PLATFORM_CLKTCK);
	NEW_AUX_ENT(AT_PHDR, load_addr + exec->e_phoff);
	NEW_AUX_ENT(AT_PHENT, sizeof(struct elf32_phdr));
	NEW_AUX_ENT(AT_PHNUM, exec->e_phnum);
	NEW_AUX_ENT(AT_BASE, interp_load_addr);
	NEW_AUX_ENT(AT_FLAGS, 0);
	NEW_AUX_ENT(AT_ENTRY, entry);
	NEW_AUX_ENT(AT_UID, from_kuid_munged(cred->user_ns, cred->uid));
	NEW_AUX_ENT(AT_EUID, from_kuid_munged(cred->user_ns, cred->euid));
	NEW_AUX_ENT(AT_GID, from_kgid_munged(cred->user_ns, cred->gid));
	NEW_AUX_ENT(AT_EGID, from_kgid_munged(cred->user_ns, cred->egid));
	// A changed identity asks the C library and dynamic loader to distrust the environment.
	NEW_AUX_ENT(AT_SECURE, security_bprm_secureexec(bprm));
	NEW_AUX_ENT(AT_RANDOM, (unsigned long)u_rand_bytes);
	NEW_AUX_ENT(AT_EXECFN, bprm->exec);
	NEW_AUX_ENT(AT_PLATFORM, (unsigned long)u_platform);
	if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
		NEW_AUX_ENT(AT_EXECFD, bprm->interp_data);
#undef NEW_AUX_ENT
	elf_info[ei_index++] = AT_NULL;
	elf_info[ei_index++] = 0;
	// Only the words past the vector need clearing.
	memset(&elf_info[ei_index], 0, sizeof(mm->saved_auxv) - (size_t)ei_index * sizeof(elf_info[0]));

	sp = (u32 __user *)((unsigned long)u_rand_bytes - (unsigned long)ei_index * sizeof(u32));
	items = (argc + 1) + (envc + 1) + 1;
	bprm->p = ((unsigned long)sp - (unsigned long)items * sizeof(u32)) & ~15UL;
	sp = (u32 __user *)bprm->p;

	vma = find_extend_vma(mm, bprm->p);
	if (!vma)
		return -EFAULT;

	ret = put_string_vectors(sp, argc, envc, mm);
	if (ret)
		return ret;

	// The auxiliary vector follows argc, argv[] and envp[] with their NULLs: whole words, both
	// sides aligned.
	sp += argc + envc + 3;
	if (!access_ok(VERIFY_WRITE, sp, (unsigned long)ei_index * sizeof(u32)) ||
	    __copy_to_user_words(sp, elf_info, (unsigned long)ei_index))
		return -EFAULT;
	return 0;
}

// ---- the loader ----------------------------------------------------------------------------------

static int load_elf_binary(struct norvo_binprm *bprm)
{
	struct file *interpreter = NULL;
	unsigned long load_addr = 0, load_bias = 0;
	int load_addr_set = 0;
	char *elf_interpreter = NULL;
	unsigned long error;
	struct elf32_phdr *elf_ppnt, *elf_phdata, *interp_elf_phdata = NULL;
	unsigned long elf_bss, elf_brk;
	int retval, i;
	unsigned long elf_entry;
	unsigned long interp_load_addr = 0;
	unsigned long start_code, end_code, start_data, end_data;
	int executable_stack = EXSTACK_DEFAULT;
	// The segments are mapped under one hold of the address space's lock; it is let go for a
	// break area set up between them, whose clearing may fault, and on every way out of the loop.
	bool locked = false;
	struct pt_regs *regs = current_user_regs();
	struct {
		struct elf32_hdr elf_ex;
		struct elf32_hdr interp_elf_ex;
	} *loc;

	loc = (decltype(loc))kmalloc(sizeof(*loc), GFP_KERNEL);
	if (!loc)
		return -ENOMEM;
	loc->elf_ex = *(struct elf32_hdr *)bprm->buf;

	retval = -ENOEXEC;
	if (!elf_check_magic(&loc->elf_ex))
		goto out;
	if (loc->elf_ex.e_type != ET_EXEC && loc->elf_ex.e_type != ET_DYN)
		goto out;
	if (!elf_check_arch(&loc->elf_ex) || !elf_can_mmap(bprm->file))
		goto out;

	elf_phdata = load_elf_phdrs(&loc->elf_ex, bprm->file);
	if (!elf_phdata)
		goto out;

	elf_ppnt = elf_phdata;
	for (i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (elf_ppnt->p_filesz > PATH_MAX || elf_ppnt->p_filesz < 2)
			goto out_free_ph;
		retval = -ENOMEM;
		elf_interpreter = (char *)kmalloc(elf_ppnt->p_filesz, GFP_KERNEL);
		if (!elf_interpreter)
			goto out_free_ph;
		retval = (int)kernel_read(bprm->file, elf_ppnt->p_offset, elf_interpreter,
					  elf_ppnt->p_filesz);
		if (retval != (int)elf_ppnt->p_filesz) {
			if (retval >= 0)
				retval = -EIO;
			goto out_free_interp;
		}
		retval = -ENOEXEC;
		if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0')
			goto out_free_interp;

		interpreter = open_exec(elf_interpreter);
		retval = (int)PTR_ERR(interpreter);
		if (IS_ERR(interpreter)) {
			interpreter = NULL;
			goto out_free_interp;
		}
		would_dump(bprm, interpreter);

		retval = (int)kernel_read(interpreter, 0, bprm->buf, BINPRM_BUF_SIZE);
		if (retval != BINPRM_BUF_SIZE) {
			if (retval >= 0)
				retval = -EIO;
			goto out_free_dentry;
		}
		loc->interp_elf_ex = *(struct elf32_hdr *)bprm->buf;
		break;
	}

	elf_ppnt = elf_phdata;
	for (i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++)
		if (elf_ppnt->p_type == PT_GNU_STACK)
			executable_stack = (elf_ppnt->p_flags & PF_X) ? EXSTACK_ENABLE_X
								      : EXSTACK_DISABLE_X;

	if (elf_interpreter) {
		retval = -ELIBBAD;
		if (!elf_check_magic(&loc->interp_elf_ex))
			goto out_free_dentry;
		if (!elf_check_arch(&loc->interp_elf_ex))
			goto out_free_dentry;
		interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
		if (!interp_elf_phdata)
			goto out_free_dentry;
	}

	retval = flush_old_exec(bprm);
	if (retval)
		goto out_free_dentry;

	if (executable_stack != EXSTACK_DISABLE_X)
		current->personality |= READ_IMPLIES_EXEC;
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		current->flags |= PF_RANDOMIZE;

	setup_new_exec(bprm);

	{
		unsigned long stack_top = STACK_TOP;

		// A top drawn with the arguments' area stands; one is drawn here only when the
		// random placement was off then (a set-id program clears ADDR_NO_RANDOMIZE since).
		if ((current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE) &&
		    !bprm->stack_top)
			stack_top -= ((unsigned long)prandom_u32() & STACK_RND_MASK) << PAGE_SHIFT;
		retval = setup_arg_pages(bprm, stack_top, executable_stack);
	}
	if (retval < 0)
		goto out_free_dentry;
	current->mm->start_stack = bprm->p;

	elf_bss = 0;
	elf_brk = 0;
	start_code = ~0UL;
	end_code = 0;
	start_data = 0;
	end_data = 0;

	for (i = 0, elf_ppnt = elf_phdata; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
		int elf_flags = MAP_PRIVATE | MAP_DENY_WRITE | MAP_EXEC_IMAGE;
		unsigned long k, vaddr, elf_prot, total_size = 0;

		if (elf_ppnt->p_type != PT_LOAD)
			continue;

		if (unlikely(elf_brk > elf_bss)) {
			unsigned long nbyte;

			if (locked) {
				up_write(&current->mm->mmap_sem);
				locked = false;
			}

			retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
			if (retval)
				goto out_free_dentry;
			nbyte = ELF_PAGEOFFSET(elf_bss);
			if (nbyte) {
				nbyte = ELF_MIN_ALIGN - nbyte;
				if (nbyte > elf_brk - elf_bss)
					nbyte = elf_brk - elf_bss;
				// A failure here is not fatal: the page may be read-only data.
				(void)clear_user((void __user *)(elf_bss + load_bias), nbyte);
			}
		}

		elf_prot = prot_of(elf_ppnt->p_flags);
		vaddr = elf_ppnt->p_vaddr;
		if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
			elf_flags |= MAP_FIXED;
		} else if (loc->elf_ex.e_type == ET_DYN) {
			load_bias = ELF_ET_DYN_BASE - vaddr;
			if (current->flags & PF_RANDOMIZE)
				load_bias += arch_mmap_rnd();
			load_bias = ELF_PAGESTART(load_bias);
			total_size = total_mapping_size(elf_phdata, loc->elf_ex.e_phnum);
			if (!total_size) {
				retval = -EINVAL;
				goto out_unlock;
			}
		}

		if (!locked) {
			down_write(&current->mm->mmap_sem);
			locked = true;
		}
		error = elf_map_locked(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags,
				       total_size, &locked);
		if (BAD_ADDR(error)) {
			retval = IS_ERR((void *)error) ? (int)PTR_ERR((void *)error) : -EINVAL;
			goto out_unlock;
		}

		if (!load_addr_set) {
			load_addr_set = 1;
			load_addr = elf_ppnt->p_vaddr - elf_ppnt->p_offset;
			if (loc->elf_ex.e_type == ET_DYN) {
				load_bias += error - ELF_PAGESTART(load_bias + vaddr);
				load_addr += load_bias;
			}
		}
		k = elf_ppnt->p_vaddr;
		if (k < start_code)
			start_code = k;
		if (start_data < k)
			start_data = k;

		if (bad_segment(elf_ppnt)) {
			retval = -EINVAL;
			goto out_unlock;
		}

		k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		if ((elf_ppnt->p_flags & PF_X) && end_code < k)
			end_code = k;
		if (end_data < k)
			end_data = k;
		k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
		if (k > elf_brk)
			elf_brk = k;
	}
	if (locked) {
		up_write(&current->mm->mmap_sem);
		locked = false;
	}

	loc->elf_ex.e_entry += load_bias;
	elf_bss += load_bias;
	elf_brk += load_bias;
	start_code += load_bias;
	end_code += load_bias;
	start_data += load_bias;
	end_data += load_bias;

	retval = set_brk(elf_bss, elf_brk);
	if (retval)
		goto out_free_dentry;
	if (likely(elf_bss != elf_brk) && unlikely(padzero(elf_bss))) {
		retval = -EFAULT;
		goto out_free_dentry;
	}

	if (elf_interpreter) {
		unsigned long interp_map_addr =
			load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias,
					interp_elf_phdata);

		elf_entry = interp_map_addr;
		if (!IS_ERR((void *)elf_entry)) {
			interp_load_addr = elf_entry;
			elf_entry += loc->interp_elf_ex.e_entry;
		}
		if (BAD_ADDR(elf_entry)) {
			retval = IS_ERR((void *)elf_entry) ? (int)elf_entry : -EINVAL;
			goto out_free_dentry;
		}
		allow_write_access(interpreter);
		fput(interpreter);
		interpreter = NULL;
		kfree(elf_interpreter);
		elf_interpreter = NULL;
	} else {
		elf_entry = loc->elf_ex.e_entry;
		if (BAD_ADDR(elf_entry)) {
			retval = -EINVAL;
			goto out_free_dentry;
		}
	}

	kfree(interp_elf_phdata);
	interp_elf_phdata = NULL;

	set_binfmt(&elf_format);

	retval = arch_setup_additional_pages(bprm, !!interp_load_addr);
	if (retval < 0)
		goto out_free_ph;

	install_exec_creds(bprm);
	retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr,
				   loc->elf_ex.e_entry);
	if (retval < 0)
		goto out_free_ph;

	current->mm->end_code = end_code;
	current->mm->start_code = start_code;
	current->mm->start_data = start_data;
	current->mm->end_data = end_data;
	current->mm->start_stack = bprm->p;

	if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1)
		current->mm->brk = current->mm->start_brk = arch_randomize_brk(current->mm);

	if (current->personality & MMAP_PAGE_ZERO)
		(void)vm_mmap(NULL, 0, PAGE_SIZE, PROT_READ | PROT_EXEC,
			      MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);

	regs->bx = regs->cx = regs->dx = regs->si = regs->di = regs->bp = regs->ax = 0;
	start_thread(regs, elf_entry, bprm->p);
	retval = 0;
out_free_ph:
	kfree(elf_phdata);
out:
	kfree(interp_elf_phdata);
	kfree(loc);
	return retval;

out_unlock:
	if (locked)
		up_write(&current->mm->mmap_sem);
out_free_dentry:
	if (interpreter) {
		allow_write_access(interpreter);
		fput(interpreter);
	}
out_free_interp:
	kfree(elf_interpreter);
	goto out_free_ph;
}

static int load_elf_library(struct file *file)
{
	struct elf32_phdr *elf_phdata, *eppnt;
	unsigned long elf_bss, bss, len;
	int retval, error, i, j;
	struct elf32_hdr elf_ex;

	error = -ENOEXEC;
	retval = (int)kernel_read(file, 0, (char *)&elf_ex, sizeof(elf_ex));
	if (retval != (int)sizeof(elf_ex))
		goto out;
	if (!elf_check_magic(&elf_ex))
		goto out;
	if (elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 || !elf_check_arch(&elf_ex) ||
	    !elf_can_mmap(file))
		goto out;

	j = (int)sizeof(struct elf32_phdr) * elf_ex.e_phnum;
	error = -ENOMEM;
	elf_phdata = (struct elf32_phdr *)kmalloc((size_t)j + 1, GFP_KERNEL);
	if (!elf_phdata)
		goto out;
	eppnt = elf_phdata;
	error = -ENOEXEC;
	retval = (int)kernel_read(file, elf_ex.e_phoff, (char *)eppnt, (unsigned long)j);
	if (retval != j)
		goto out_free_ph;

	for (j = 0, i = 0; i < elf_ex.e_phnum; i++)
		if (eppnt[i].p_type == PT_LOAD)
			j++;
	if (j != 1)
		goto out_free_ph;
	while (eppnt->p_type != PT_LOAD)
		eppnt++;

	error = (int)vm_mmap(file, ELF_PAGESTART(eppnt->p_vaddr),
			     eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr),
			     PROT_READ | PROT_WRITE | PROT_EXEC,
			     MAP_FIXED | MAP_PRIVATE | MAP_DENY_WRITE,
			     eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr));
	if ((unsigned long)error != ELF_PAGESTART(eppnt->p_vaddr))
		goto out_free_ph;

	elf_bss = eppnt->p_vaddr + eppnt->p_filesz;
	if (padzero(elf_bss)) {
		error = -EFAULT;
		goto out_free_ph;
	}
	len = ELF_PAGEALIGN(eppnt->p_filesz + eppnt->p_vaddr);
	bss = eppnt->p_memsz + eppnt->p_vaddr;
	if (bss > len)
		vm_brk(len, bss - len);
	error = 0;

out_free_ph:
	kfree(elf_phdata);
out:
	return error;
}

static int __init init_elf_binfmt(void)
{
	register_binfmt(&elf_format);
	return 0;
}
fs_initcall(init_elf_binfmt);
