// /proc/kcore: the running kernel's memory as an ELF32 core file, for debuggers. The file is a
// header (ELF header, one note program header and one load header per area, three notes) rounded
// up to a page, H bytes, followed by the kernel's virtual addresses from 0xC0000000 on: address A
// lies at file offset A - 0xC0000000 + H. kclist_lock guards the area list; the header is built
// under it in a buffer allocated without sleeping, and user copies happen outside it.
#include "internal.h"
#include <norvo/proc_fs.h>
#include <norvo/kcore.h>
#include <norvo/elf.h>
#include <norvo/vmalloc.h>
#include <norvo/bootmem.h>
#include <norvo/capability.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/spinlock.h>
#include <norvo/rwlock.h>
#include <norvo/list.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/mm.h>
#include <asm/fixmap.h>

#define KCORE_BASE 0xC0000000UL
#define CORE_STR "CORE"

// The process-information note's descriptor: all zero but the state letter, the program name and
// the start of the command line.
struct kcore_prpsinfo {
	char pr_state, pr_sname, pr_zomb, pr_nice;
	u32 pr_flag;
	u16 pr_uid, pr_gid;
	s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};
static_assert(sizeof(struct kcore_prpsinfo) == 124);
static_assert(__builtin_offsetof(struct kcore_prpsinfo, pr_fname) == 28);

#define PRSTATUS_SIZE 144

static LIST_HEAD(kclist_head);
static DEFINE_RWLOCK(kclist_lock);
static struct proc_dir_entry *proc_root_kcore;
static struct kcore_list kcore_vmalloc, kcore_ram;

void kclist_add(struct kcore_list *new_, void *addr, size_t size, int type)
{
	new_->addr = (unsigned long)addr;
	new_->size = size;
	new_->type = type;
	write_lock(&kclist_lock);
	list_add_tail(&new_->list, &kclist_head);
	write_unlock(&kclist_lock);
}

static size_t notesize(size_t descsz)
{
	return sizeof(struct elf32_note) + roundup(sizeof(CORE_STR), 4) + roundup(descsz, 4);
}

static size_t kcore_notes_size(void)
{
	return notesize(PRSTATUS_SIZE) + notesize(sizeof(struct kcore_prpsinfo)) +
	       notesize(sizeof(struct task_struct));
}

// Header size, program-header count and file size; kclist_lock held.
static size_t get_kcore_size(int *nphdr, size_t *elf_buflen)
{
	struct kcore_list *m;
	u64 try_, size = 0;

	*nphdr = 1; // the notes
	list_for_each_entry(m, &kclist_head, list) {
		try_ = (u64)m->addr + m->size - KCORE_BASE;
		if (try_ > size)
			size = try_;
		*nphdr = *nphdr + 1;
	}
	*elf_buflen = sizeof(struct elf32_hdr) + (size_t)(*nphdr + 2) * sizeof(struct elf32_phdr) +
		      kcore_notes_size();
	*elf_buflen = PAGE_ALIGN(*elf_buflen);
	return (size_t)(size + *elf_buflen);
}

static char *storenote(char *bufp, u32 type, const void *data, size_t descsz)
{
	struct elf32_note en = { .n_namesz = sizeof(CORE_STR), .n_descsz = (u32)descsz, .n_type = type };

	memcpy(bufp, &en, sizeof(en));
	bufp += sizeof(en);
	memcpy(bufp, CORE_STR, sizeof(CORE_STR));
	bufp += roundup(sizeof(CORE_STR), 4);
	memcpy(bufp, data, descsz);
	return bufp + roundup(descsz, 4);
}

// The whole header into bufp (dataoff bytes, zeroed by the caller); kclist_lock held.
static void elf_kcore_store_hdr(char *bufp, int nphdr, size_t dataoff)
{
	struct elf32_hdr *elf = (struct elf32_hdr *)bufp;
	struct elf32_phdr *nhdr, *phdr;
	struct kcore_prpsinfo prpsinfo = {};
	static const char prstatus[PRSTATUS_SIZE] = {};
	struct kcore_list *m;
	size_t offset = 0;

	memcpy(elf->e_ident, ELFMAG, SELFMAG);
	elf->e_ident[EI_CLASS] = ELFCLASS32;
	elf->e_ident[EI_DATA] = ELFDATA2LSB;
	elf->e_ident[EI_VERSION] = EV_CURRENT;
	elf->e_ident[EI_OSABI] = ELFOSABI_NONE;
	elf->e_type = ET_CORE;
	elf->e_machine = EM_386;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(struct elf32_hdr);
	elf->e_ehsize = sizeof(struct elf32_hdr);
	elf->e_phentsize = sizeof(struct elf32_phdr);
	elf->e_phnum = (Elf32_Half)nphdr;
	offset += sizeof(struct elf32_hdr);

	nhdr = (struct elf32_phdr *)(bufp + offset);
	offset += sizeof(struct elf32_phdr);
	nhdr->p_type = PT_NOTE;

	list_for_each_entry(m, &kclist_head, list) {
		phdr = (struct elf32_phdr *)(bufp + offset);
		offset += sizeof(struct elf32_phdr);
		phdr->p_type = PT_LOAD;
		phdr->p_flags = PF_R | PF_W | PF_X;
		phdr->p_offset = (Elf32_Off)(m->addr - KCORE_BASE + dataoff);
		phdr->p_vaddr = (Elf32_Addr)m->addr;
		phdr->p_filesz = phdr->p_memsz = (Elf32_Word)m->size;
		phdr->p_align = PAGE_SIZE;
	}

	// The notes follow the program headers.
	nhdr->p_offset = (Elf32_Off)offset;
	char *notes = bufp + offset, *p = notes;
	p = storenote(p, NT_PRSTATUS, prstatus, sizeof(prstatus));
	prpsinfo.pr_sname = 'R';
	strlcpy(prpsinfo.pr_fname, "vmnorvo", sizeof(prpsinfo.pr_fname));
	strlcpy(prpsinfo.pr_psargs, saved_command_line, sizeof(prpsinfo.pr_psargs));
	p = storenote(p, NT_PRPSINFO, &prpsinfo, sizeof(prpsinfo));
	p = storenote(p, NT_TASKSTRUCT, current, sizeof(struct task_struct));
	nhdr->p_filesz = (Elf32_Word)(p - notes);
}

static int open_kcore(struct inode *inode, struct file *)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (i_size_read(inode) != proc_root_kcore->size) {
		inode_lock(inode);
		i_size_write(inode, proc_root_kcore->size);
		inode_unlock(inode);
	}
	return 0;
}

// The area holding [addr, addr + len); kclist_lock held.
static struct kcore_list *kcore_find(unsigned long addr, size_t len)
{
	struct kcore_list *m;

	list_for_each_entry(m, &kclist_head, list)
		if (addr >= m->addr && addr + len <= m->addr + m->size)
			return m;
	return NULL;
}

static ssize_t read_kcore(struct file *, char __user *buffer, size_t buflen, loff_t *fpos)
{
	ssize_t acc = 0;
	size_t size, tsz, elf_buflen;
	int nphdr;
	unsigned long start;

	read_lock(&kclist_lock);
	size = get_kcore_size(&nphdr, &elf_buflen);
	if (buflen == 0 || *fpos < 0 || (u64)*fpos >= size) {
		read_unlock(&kclist_lock);
		return 0;
	}
	if (buflen > size - (size_t)*fpos)
		buflen = size - (size_t)*fpos;

	if ((size_t)*fpos < elf_buflen) {
		char *elf_buf;

		tsz = elf_buflen - (size_t)*fpos;
		if (buflen < tsz)
			tsz = buflen;
		elf_buf = (char *)kzalloc(elf_buflen, GFP_ATOMIC);
		if (!elf_buf) {
			read_unlock(&kclist_lock);
			return -ENOMEM;
		}
		elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
		read_unlock(&kclist_lock);
		if (copy_to_user(buffer, elf_buf + *fpos, tsz)) {
			kfree(elf_buf);
			return -EFAULT;
		}
		kfree(elf_buf);
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (buflen == 0)
			return acc;
	} else {
		read_unlock(&kclist_lock);
	}

	start = (unsigned long)((size_t)*fpos - elf_buflen) + KCORE_BASE;
	tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	if (tsz > buflen)
		tsz = buflen;
	while (buflen) {
		struct kcore_list *m;
		int type = -1;

		read_lock(&kclist_lock);
		m = kcore_find(start, tsz);
		if (m)
			type = m->type;
		read_unlock(&kclist_lock);

		if (type < 0) {
			if (clear_user(buffer, tsz))
				return -EFAULT;
		} else if (type == KCORE_VMALLOC) {
			// vread fills the holes between mappings with zeros.
			char *elf_buf = (char *)kzalloc(tsz, GFP_KERNEL);
			if (!elf_buf)
				return -ENOMEM;
			vread(elf_buf, (char *)start, tsz);
			if (copy_to_user(buffer, elf_buf, tsz)) {
				kfree(elf_buf);
				return -EFAULT;
			}
			kfree(elf_buf);
		} else {
			// Directly mapped memory: what cannot be copied is zero-filled.
			unsigned long n = copy_to_user(buffer, (const void *)start, tsz);
			if (n && clear_user(buffer + (tsz - n), n))
				return -EFAULT;
		}
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
	return acc;
}

static const struct file_operations proc_kcore_operations = {
	.llseek = default_llseek,
	.read = read_kcore,
	.open = open_kcore,
};

static int __init proc_kcore_init(void)
{
	int nphdr;
	size_t elf_buflen;

	proc_root_kcore = proc_create("kcore", S_IRUSR, NULL, &proc_kcore_operations);
	if (!proc_root_kcore) {
		pr_err("couldn't create /proc/kcore\n");
		return 0;
	}
	kclist_add(&kcore_vmalloc, (void *)VMALLOC_START, VMALLOC_END - VMALLOC_START, KCORE_VMALLOC);
	kclist_add(&kcore_ram, (void *)KCORE_BASE, (size_t)max_low_pfn << PAGE_SHIFT, KCORE_RAM);
	read_lock(&kclist_lock);
	proc_set_size(proc_root_kcore, (loff_t)get_kcore_size(&nphdr, &elf_buflen));
	read_unlock(&kclist_lock);
	return 0;
}
fs_initcall(proc_kcore_init);
