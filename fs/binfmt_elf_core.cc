// The ELF format's core-dump writer: a 32-bit ELF core file of the dumping process with one
// PT_NOTE header, one PT_LOAD header per memory area, the notes (registers and status,
// process information, the killing signal, the auxiliary vector, the mapped files), then the
// memory the dump filter selects. Pages that are not present leave holes.
#include <norvo/coredump.h>
#include <norvo/binfmts.h>
#include <norvo/elf.h>
#include <norvo/elfcore.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/jiffies.h>
#include <norvo/kernel_stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <asm/ptrace.h>
#include <asm/elf.h>
#include <asm/pgtable.h>

// Gathers what the notes need, sizes the whole file, then writes it strictly front to back.
// elf_core_dump lets fill_note_info build the notes in memory and total their bytes, asks
// vma_dump_size how much of each area to store, and derives the offsets from these sums before the
// first write. The emitting half must then reproduce that layout exactly: headers, notes, padding,
// memory. The notes are collected before the address limit is raised, because they copy from user
// memory. One exit path releases what either half allocated.
extern "C" int elf_core_dump(struct coredump_params *cprm);

// The four extra-segment hooks have to agree with one another: the count enlarges the header
// table, the data size moves the section header's offset, and the two writers return nonzero for
// success. With no extra segments, both sizes are 0 and both writers succeed without output.
int elf_core_extra_phdrs(void)
{
	return 0;
}

int elf_core_write_extra_phdrs(struct coredump_params *, loff_t)
{
	return 1;
}

int elf_core_write_extra_data(struct coredump_params *)
{
	return 1;
}

size_t elf_core_extra_data_size(void)
{
	return 0;
}

// Borrows its name and body: both pointers must stay valid until writenote has run. Who frees the
// body depends on the note, so free_note_info handles them one by one.
struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	const void *data;
};

// Must equal the bytes writenote emits, since the total decides where the memory data starts. The
// name counts its NUL, and name and body are each padded to 4: "CORE" with a 10-byte body takes 12
// + 8 + 12 = 32 bytes.
static unsigned int notesize(const struct memelfnote *en)
{
	unsigned int namesz = (unsigned)strlen(en->name) + 1, datasz = en->datasz;

	return sizeof(struct elf32_note) + round_up(namesz, 4u) + round_up(datasz, 4u);
}

// Returns nonzero on success; the && chain stops at the first piece that fails. The header carries
// the unpadded lengths, as the ELF note format wants, and dump_align adds the padding that
// notesize counted.
static int writenote(const struct memelfnote *men, struct coredump_params *cprm)
{
	struct elf32_note en;

	en.n_namesz = (u32)strlen(men->name) + 1;
	en.n_descsz = men->datasz;
	en.n_type = (u32)men->type;
	return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, (int)en.n_namesz) &&
	       dump_align(cprm, 4) && dump_emit(cprm, men->data, (int)men->datasz) &&
	       dump_align(cprm, 4);
}

static void fill_note(struct memelfnote *note, const char *name, int type, unsigned int sz,
		      const void *data)
{
	note->name = name;
	note->type = type;
	note->datasz = sz;
	note->data = data;
}

static void cputime_to_tv(cputime_t c, struct compat_timeval32 *tv)
{
	struct timeval t;

	jiffies_to_timeval(cputime_to_jiffies(c), &t);
	tv->tv_sec = (s32)t.tv_sec;
	tv->tv_usec = (s32)t.tv_usec;
}

// Leaves pr_reg to fill_thread_core_info. The parent is looked up inside an RCU section, because
// real_parent can change and the old parent's task could otherwise be freed while its id is read.
static void fill_prstatus(struct elf_prstatus *prstatus, struct task_struct *p, long signr)
{
	prstatus->pr_info.si_signo = prstatus->pr_cursig = (s16)signr;
	prstatus->pr_sigpend = 0;
	prstatus->pr_sighold = (u32)p->blocked.sig[0];
	rcu_read_lock();
	prstatus->pr_ppid = task_tgid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	prstatus->pr_pid = task_pid_vnr(p);
	prstatus->pr_pgrp = task_pgrp_vnr(p);
	prstatus->pr_sid = task_session_vnr(p);
	// The group leader reports the times kept in the shared signal structure on top of its own;
	// other threads report just theirs. With 30 units in signal->utime and 12 in p->utime, the
	// leader shows 42.
	if (p == p->group_leader) {
		cputime_to_tv(p->signal->utime + p->utime, &prstatus->pr_utime);
		cputime_to_tv(p->signal->stime + p->stime, &prstatus->pr_stime);
	} else {
		cputime_to_tv(p->utime, &prstatus->pr_utime);
		cputime_to_tv(p->stime, &prstatus->pr_stime);
	}
	cputime_to_tv(p->signal->cutime, &prstatus->pr_cutime);
	cputime_to_tv(p->signal->cstime, &prstatus->pr_cstime);
}

// Fails with -EFAULT when the argument area cannot be read; psinfo may then be partly filled, and
// the caller zeroes it.
static int fill_psinfo(struct elf_prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	const struct cred *cred;
	unsigned int i, len;
	long state;

	memset(psinfo, 0, sizeof(*psinfo));
	len = (unsigned)(mm->arg_end - mm->arg_start);
	if (len >= ELF_PRARGSZ)
		len = ELF_PRARGSZ - 1;
	if (copy_from_user(&psinfo->pr_psargs, (const char __user *)mm->arg_start, len))
		return -EFAULT;
	// The arguments are NUL-separated strings in user memory; blanks in place of the NULs make
	// them one line, so "ls", "-l" reads "ls -l " with a trailing blank. The final terminator fits
	// because len was capped one below the array size.
	for (i = 0; i < len; i++)
		if (psinfo->pr_psargs[i] == 0)
			psinfo->pr_psargs[i] = ' ';
	psinfo->pr_psargs[len] = 0;

	rcu_read_lock();
	psinfo->pr_ppid = task_tgid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	psinfo->pr_pid = task_pid_vnr(p);
	psinfo->pr_pgrp = task_pgrp_vnr(p);
	psinfo->pr_sid = task_session_vnr(p);

	state = p->state;
	// Turns the lowest set state bit into an index, with 0 for a running task. State 2 has bit 1
	// set, so i is 2 and the letter 'D'; state 32 gives 6, past the end of the string, and becomes
	// '.'.
	i = state ? (unsigned)__builtin_ctzl((unsigned long)state) + 1 : 0;
	psinfo->pr_state = (char)i;
	psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
	psinfo->pr_zomb = psinfo->pr_sname == 'Z';
	psinfo->pr_nice = (char)task_nice(p);
	psinfo->pr_flag = p->flags;
	rcu_read_lock();
	cred = __task_cred(p);
	psinfo->pr_uid = (u16)high2lowuid(from_kuid_munged(cred->user_ns, cred->uid));
	psinfo->pr_gid = (u16)high2lowgid(from_kgid_munged(cred->user_ns, cred->gid));
	rcu_read_unlock();
	strncpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
	return 0;
}

static void fill_auxv_note(struct memelfnote *note, struct mm_struct *mm)
{
	unsigned long *auxv = mm->saved_auxv;
	unsigned int i = 0;

	// Counts entries in (type, value) pairs and includes the terminating AT_NULL pair. With
	// AT_NULL at index 4 the loop ends with i = 6, a 24-byte body. The second condition bounds the
	// walk if no terminator is found.
	do
		i += 2;
	while (auxv[i - 2] != AT_NULL && i < AT_VECTOR_SIZE);
	fill_note(note, "CORE", NT_AUXV, i * sizeof(u32), auxv);
}

// The files the process maps: a count, the page size, (start, end, page offset) per area, then
// their names in the same order.
static int fill_files_note(struct memelfnote *note, struct mm_struct *mm)
{
	struct vm_area_struct *vma;
	unsigned int count, size, names_ofs, remaining, n;
	u32 *data, *start_end_ofs;
	char *name_base, *name_curpos;

	count = (unsigned)mm->map_count;
	// 64 bytes per area is a first guess for triple and name together. names_ofs reserves a triple
	// for every area, because the number that map a file is known only after the walk.
	size = count * 64;
	names_ofs = (2 + 3 * count) * sizeof(u32);
alloc:
	// The cap also ends the growing loop below: past it the dump goes on without this note.
	if (size >= 4 * 1024 * 1024)
		return -EINVAL;
	size = round_up(size, PAGE_SIZE);
	data = (u32 *)vmalloc(size);
	if (!data)
		return -ENOMEM;

	start_end_ofs = data + 2;
	name_base = name_curpos = ((char *)data) + names_ofs;
	remaining = size - names_ofs;
	count = 0;
	for (vma = mm->mmap; vma != NULL; vma = vma->vm_next) {
		struct file *file = vma->vm_file;
		const char *filename;

		if (!file)
			continue;
		filename = d_path(&file->f_path, name_curpos, (int)remaining);
		if (IS_ERR(filename)) {
			if (PTR_ERR(filename) == -ENAMETOOLONG) {
				vfree(data);
				// Start over with a buffer a quarter larger, then rounded to pages: 4096 becomes
				// 5120 and is allocated as 8192. The walk resets its count and cursors after the
				// jump.
				size = size * 5 / 4;
				goto alloc;
			}
			// Other failures leave the area out. Neither triple nor name has been stored yet, so
			// both tables keep the same order.
			continue;
		}
		// d_path wrote at the end of the buffer: move the name to its place.
		n = (unsigned)((name_curpos + remaining) - filename);
		memmove(name_curpos, filename, n);
		name_curpos += n;
		remaining -= n;

		*start_end_ofs++ = (u32)vma->vm_start;
		*start_end_ofs++ = (u32)vma->vm_end;
		*start_end_ofs++ = (u32)vma->vm_pgoff;
		count++;
	}

	data[0] = count;
	data[1] = PAGE_SIZE;
	// The names were written after room for one triple per area; close the gap of the areas
	// that map no file.
	n = (unsigned)mm->map_count - count;
	if (n) {
		// For 5 areas of which 2 map no file, the names start at (2 + 15) * 4 = 68 but belong at
		// (2 + 9) * 4 = 44, so they move down 24 bytes. The ranges can overlap, hence memmove.
		unsigned int shift_bytes = n * 3 * sizeof(u32);

		memmove(name_base - shift_bytes, name_base, (size_t)(name_curpos - name_base));
		name_curpos -= shift_bytes;
	}
	fill_note(note, "CORE", NT_FILE, (unsigned)(name_curpos - (char *)data), data);
	return 0;
}

// notes[0] points at the prstatus of the same object, so an element must not be copied or moved
// once it is filled, and one kfree releases both.
struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	struct elf_prstatus prstatus;
	struct memelfnote notes[1];
};

// elf_core_dump starts this zeroed, which lets free_note_info run after a failure at any stage.
// size must sum exactly the notes that write_note_info will emit.
struct elf_note_info {
	struct elf_thread_core_info *thread;
	struct memelfnote psinfo;
	struct memelfnote signote;
	struct memelfnote auxv;
	struct memelfnote files;
	siginfo_t csigdata;
	size_t size;
	int thread_notes;
};

static int fill_thread_core_info(struct elf_thread_core_info *t, long signr,
				 struct coredump_params *cprm, size_t *total)
{
	fill_prstatus(&t->prstatus, t->task, signr);
	// The general registers as user space sees them: the entry frame's layout is theirs.
	static_assert(sizeof(struct pt_regs) == sizeof(elf_gregset_t));
	memcpy(&t->prstatus.pr_reg, cprm->regs, sizeof(t->prstatus.pr_reg));
	fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
	*total += notesize(&t->notes[0]);
	return 1;
}

static int fill_note_info(struct elf32_hdr *elf, int phdrs, struct elf_note_info *info,
			  struct coredump_params *cprm)
{
	struct task_struct *dump_task = current;
	struct core_state *cs = (struct core_state *)dump_task->mm->core_state;
	struct elf_thread_core_info *t;
	struct elf_prpsinfo *psinfo;
	struct core_thread *ct;

	info->size = 0;
	info->thread = NULL;
	// Only the general registers have a register set of this architecture's view so far.
	info->thread_notes = 1;

	psinfo = (struct elf_prpsinfo *)kmalloc(sizeof(*psinfo), GFP_KERNEL);
	if (!psinfo) {
		info->psinfo.data = NULL;
		return 0;
	}
	fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

	memset(elf, 0, sizeof(*elf));
	memcpy(elf->e_ident, ELFMAG, SELFMAG);
	elf->e_ident[4] = ELFCLASS32;
	elf->e_ident[5] = ELFDATA2LSB;
	elf->e_ident[6] = EV_CURRENT;
	elf->e_ident[7] = ELFOSABI_NONE;
	elf->e_type = ET_CORE;
	elf->e_machine = EM_386;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(struct elf32_hdr);
	elf->e_flags = 0;
	elf->e_ehsize = sizeof(struct elf32_hdr);
	elf->e_phentsize = sizeof(struct elf32_phdr);
	elf->e_phnum = (u16)phdrs;

	// The dumping thread first, then the others in the reverse of their list order.
	for (ct = &cs->dumper; ct; ct = ct->next) {
		t = (struct elf_thread_core_info *)kzalloc(sizeof(*t), GFP_KERNEL);
		if (unlikely(!t))
			return 0;
		t->task = ct->task;
		// For a list of A (the dumper), B, C the result is A, C, B. The dumper has to lead,
		// because write_note_info attaches the process-wide notes to the first thread.
		if (ct->task == dump_task || !info->thread) {
			t->next = info->thread;
			info->thread = t;
		} else {
			t->next = info->thread->next;
			info->thread->next = t;
		}
	}
	for (t = info->thread; t != NULL; t = t->next)
		if (!fill_thread_core_info(t, cprm->siginfo->si_signo, cprm, &info->size))
			return 0;

	// An unreadable argument area does not cost the dump: the note stays, zeroed, and its size is
	// unchanged.
	if (fill_psinfo(psinfo, dump_task->group_leader, dump_task->mm))
		memset(psinfo, 0, sizeof(*psinfo));
	info->size += notesize(&info->psinfo);

	memcpy(&info->csigdata, cprm->siginfo, sizeof(info->csigdata));
	fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), &info->csigdata);
	info->size += notesize(&info->signote);

	fill_auxv_note(&info->auxv, current->mm);
	info->size += notesize(&info->auxv);

	if (fill_files_note(&info->files, current->mm) == 0)
		info->size += notesize(&info->files);
	else
		info->files.data = NULL;
	return 1;
}

// Returns 0 at the first failed write. The loop tests t at its end and so needs at least one
// thread, which fill_note_info provides from the embedded dumper entry.
static int write_note_info(struct elf_note_info *info, struct coredump_params *cprm)
{
	bool first = true;
	struct elf_thread_core_info *t = info->thread;

	do {
		if (!writenote(&t->notes[0], cprm))
			return 0;
		if (first && !writenote(&info->psinfo, cprm))
			return 0;
		if (first && !writenote(&info->signote, cprm))
			return 0;
		if (first && !writenote(&info->auxv, cprm))
			return 0;
		if (first && info->files.data && !writenote(&info->files, cprm))
			return 0;
		first = false;
		t = t->next;
	} while (t);
	return 1;
}

// The auxv and signal notes are not freed here: their bodies lie in the mm and in info itself.
// psinfo came from kmalloc and the file table from vmalloc, so each needs its own release call.
static void free_note_info(struct elf_note_info *info)
{
	struct elf_thread_core_info *threads = info->thread;

	while (threads) {
		struct elf_thread_core_info *t = threads;

		threads = t->next;
		kfree(t);
	}
	kfree(info->psinfo.data);
	vfree(info->files.data);
}

#define FILTER(bit) (mm_flags & (1UL << MMF_DUMP_##bit))

// Returns how many bytes from vm_start go into the file: nothing, the whole area, or one page. The
// order of tests matters, as the first match decides; a huge-page area never reaches the ordinary
// shared and private filters.
static unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	// Named areas (the vDSO and its data page) are always whole.
	if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma))
		return vma->vm_end - vma->vm_start;
	if (vma->vm_flags & VMF_DONT_DUMP)
		return 0;
	if (vma->vm_flags & VMF_HUGETLB) {
		if ((vma->vm_flags & VMF_SHARED) && FILTER(HUGETLB_SHARED))
			return vma->vm_end - vma->vm_start;
		if (!(vma->vm_flags & VMF_SHARED) && FILTER(HUGETLB_PRIVATE))
			return vma->vm_end - vma->vm_start;
		return 0;
	}
	if (vma->vm_flags & VMF_IO)
		return 0;
	if (vma->vm_flags & VMF_SHARED) {
		// Shared memory without a link count has no name left in a file system and is treated as
		// anonymous; otherwise it counts as a mapped file.
		if (file_inode(vma->vm_file)->i_nlink == 0 ? FILTER(ANON_SHARED)
							  : FILTER(MAPPED_SHARED))
			return vma->vm_end - vma->vm_start;
		return 0;
	}
	// A private file mapping gets an anon_vma once pages of it have been copied for writing, so it
	// is then dumped whole under the anonymous filter too.
	if (vma->anon_vma && FILTER(ANON_PRIVATE))
		return vma->vm_end - vma->vm_start;
	if (vma->vm_file == NULL)
		return 0;
	if (FILTER(MAPPED_PRIVATE))
		return vma->vm_end - vma->vm_start;
	// The first page of a mapped ELF file (its headers) lets a debugger find build ids.
	if (FILTER(ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VMF_READ)) {
		u32 word;
		mm_segment_t fs = get_fs();

		// The caller runs with KERNEL_DS, so the user limit is put back for this one read and the
		// previous one restored afterwards. An unreadable page leaves word at 0, which does not
		// match the ELF magic.
		set_fs(USER_DS);
		if (get_user(word, (u32 __user *)vma->vm_start))
			word = 0;
		set_fs(fs);
		if (!memcmp(&word, ELFMAG, SELFMAG))
			return PAGE_SIZE;
	}
	return 0;
}

// The page at addr if present, pinned; nothing for holes and pages of no one's memory.
static struct page *get_dump_page(unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(current->mm, addr);
	struct page *page;

	// Frames inserted by number (the vDSO's data page) have no page of their own to pin.
	if (!vma || vma->vm_start > addr || (vma->vm_flags & (VMF_IO | VMF_PFN_MAP)))
		return NULL;
	// FOLL_FORCE reaches pages the process itself may not read. FOLL_GET takes the reference that
	// the caller must drop with put_page.
	if (__get_user_pages(current, current->mm, addr, 1, FOLL_FORCE | FOLL_GET, &page, &vma,
			     NULL) < 1)
		return NULL;
	// A page never written reads as the shared zero page: it stays a hole in the file.
	if (page == virt_to_page(empty_zero_page)) {
		put_page(page);
		return NULL;
	}
	return page;
}

// Returns 0 if the notes could not be built, and 1 from then on, even when a later allocation or
// write stops the dump early.
int elf_core_dump(struct coredump_params *cprm)
{
	int has_dumped = 0;
	mm_segment_t fs;
	int segs, i;
	size_t vma_data_size = 0;
	struct vm_area_struct *vma;
	struct elf32_hdr *elf = NULL;
	loff_t offset = 0, dataoff;
	struct elf_note_info info = {};
	struct elf32_phdr *phdr4note = NULL;
	struct elf32_shdr *shdr4extnum = NULL;
	unsigned long *vma_filesz = NULL;
	struct mm_struct *mm = current->mm;
	int e_phnum;

	segs = mm->map_count + elf_core_extra_phdrs();
	segs++;
	// e_phnum has 16 bits. With 70000 areas segs is 70001, the header stores PN_XNUM (65535), and
	// the real count goes into sh_info of a section header at the end of the file.
	e_phnum = segs > PN_XNUM ? PN_XNUM : segs;

	elf = (struct elf32_hdr *)kmalloc(sizeof(*elf), GFP_KERNEL);
	if (!elf)
		goto out;
	if (!fill_note_info(elf, e_phnum, &info, cprm))
		goto cleanup;

	has_dumped = 1;
	fs = get_fs();
	set_fs(KERNEL_DS);

	offset += sizeof(*elf);
	// With 10 areas segs is 11, so the notes start at 52 + 11 * 32 = 404. The program headers need
	// these offsets before any data is written.
	offset += (loff_t)segs * (loff_t)sizeof(struct elf32_phdr);

	{
		size_t sz = info.size;

		phdr4note = (struct elf32_phdr *)kzalloc(sizeof(*phdr4note), GFP_KERNEL);
		if (!phdr4note)
			goto end_coredump;
		phdr4note->p_type = PT_NOTE;
		phdr4note->p_offset = (u32)offset;
		phdr4note->p_filesz = (u32)sz;
		offset += (loff_t)sz;
	}

	dataoff = offset = round_up(offset, (loff_t)ELF_EXEC_PAGESIZE);

	// The sizes are computed once and kept: headers and memory loop both read them, so p_offset
	// and the written data cannot drift apart.
	vma_filesz = (unsigned long *)kmalloc_array((size_t)(segs - 1), sizeof(*vma_filesz),
						    GFP_KERNEL);
	if (!vma_filesz && segs > 1)
		goto end_coredump;
	for (i = 0, vma = mm->mmap; vma != NULL; vma = vma->vm_next) {
		unsigned long dump_size = vma_dump_size(vma, cprm->mm_flags);

		vma_filesz[i++] = dump_size;
		vma_data_size += dump_size;
	}
	offset += (loff_t)vma_data_size;
	offset += (loff_t)elf_core_extra_data_size();

	if (e_phnum == PN_XNUM) {
		shdr4extnum = (struct elf32_shdr *)kzalloc(sizeof(*shdr4extnum), GFP_KERNEL);
		if (!shdr4extnum)
			goto end_coredump;
		// The section header lands behind the memory and the extra data, which is why offset ran
		// to the end first. This must happen before the ELF header is emitted.
		elf->e_shoff = (u32)offset;
		elf->e_shentsize = sizeof(struct elf32_shdr);
		elf->e_shnum = 1;
		elf->e_shstrndx = 0;
		shdr4extnum->sh_type = SHT_NULL;
		shdr4extnum->sh_size = elf->e_shnum;
		shdr4extnum->sh_link = elf->e_shstrndx;
		shdr4extnum->sh_info = (u32)segs;
	}

	offset = dataoff;
	if (!dump_emit(cprm, elf, sizeof(*elf)))
		goto end_coredump;
	if (!dump_emit(cprm, phdr4note, sizeof(*phdr4note)))
		goto end_coredump;

	for (i = 0, vma = mm->mmap; vma != NULL; vma = vma->vm_next) {
		struct elf32_phdr phdr;

		phdr.p_type = PT_LOAD;
		phdr.p_offset = (u32)offset;
		phdr.p_vaddr = (u32)vma->vm_start;
		phdr.p_paddr = 0;
		// The file size may be smaller than the memory size: a 16 KiB area stored as its first
		// page has 4096 here and 16384 in p_memsz.
		phdr.p_filesz = (u32)vma_filesz[i++];
		phdr.p_memsz = (u32)(vma->vm_end - vma->vm_start);
		offset += phdr.p_filesz;
		phdr.p_flags = vma->vm_flags & VMF_READ ? PF_R : 0;
		if (vma->vm_flags & VMF_WRITE)
			phdr.p_flags |= PF_W;
		if (vma->vm_flags & VMF_EXEC)
			phdr.p_flags |= PF_X;
		phdr.p_align = ELF_EXEC_PAGESIZE;
		if (!dump_emit(cprm, &phdr, sizeof(phdr)))
			goto end_coredump;
	}
	if (!elf_core_write_extra_phdrs(cprm, offset))
		goto end_coredump;

	if (!write_note_info(&info, cprm))
		goto end_coredump;

	// Skips from the end of the notes to the page boundary that the first PT_LOAD header names.
	if (!dump_skip(cprm, (size_t)(dataoff - cprm->written)))
		goto end_coredump;

	for (i = 0, vma = mm->mmap; vma != NULL; vma = vma->vm_next) {
		unsigned long addr, end = vma->vm_start + vma_filesz[i++];

		for (addr = vma->vm_start; addr < end; addr += PAGE_SIZE) {
			struct page *page = get_dump_page(addr);
			int stop;

			if (page) {
				void *kaddr = kmap(page);

				stop = !dump_emit(cprm, kaddr, PAGE_SIZE);
				kunmap(page);
				put_page(page);
			} else {
				stop = !dump_skip(cprm, PAGE_SIZE);
			}
			if (stop)
				goto end_coredump;
		}
	}
	if (!elf_core_write_extra_data(cprm))
		goto end_coredump;
	if (e_phnum == PN_XNUM) {
		if (!dump_emit(cprm, shdr4extnum, sizeof(*shdr4extnum)))
			goto end_coredump;
	}

end_coredump:
	set_fs(fs);
cleanup:
	free_note_info(&info);
	kfree(shdr4extnum);
	kfree(vma_filesz);
	kfree(phdr4note);
	kfree(elf);
out:
	return has_dumped;
}
