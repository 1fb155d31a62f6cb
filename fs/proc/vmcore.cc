// /proc/vmcore: in a kernel started to capture a crash, the crashed kernel's memory as the ELF
// core file its own header describes. The header and its program headers are copied and
// rewritten here: the notes of all note headers are merged into one buffer behind one note
// header, and every load segment is given a page-aligned place in the file. The file is then
// [headers][notes][segment 0][segment 1]..., the segments read straight from the old frames.
#include "internal.h"
#include <norvo/crash_dump.h>
#include <norvo/proc_fs.h>
#include <norvo/elf.h>
#include <norvo/mm.h>
#include <norvo/vmalloc.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/list.h>
#include <norvo/kernel.h>
#include <asm/barrier.h>
#include <asm/page.h>

// One load segment of the crashed kernel: its page-rounded range in old memory and its place in
// the file.
struct vmcore {
	struct list_head list;
	u64 paddr;
	u64 size;
	s64 offset;
};

static LIST_HEAD(vmcore_list);

static char *elfcorebuf;
static size_t elfcorebuf_sz;
static size_t elfcorebuf_sz_orig;

static char *elfnotes_buf;
static size_t elfnotes_sz;

static u64 vmcore_size;

static struct proc_dir_entry *proc_vmcore;

static int (*oldmem_pfn_is_ram)(unsigned long pfn);

int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn))
{
	if (oldmem_pfn_is_ram)
		return -EBUSY;
	oldmem_pfn_is_ram = fn;
	return 0;
}

void unregister_oldmem_pfn_is_ram(void)
{
	oldmem_pfn_is_ram = NULL;
	wmb();
}

static int pfn_is_ram(unsigned long pfn)
{
	int (*fn)(unsigned long pfn) = oldmem_pfn_is_ram;

	return fn ? fn(pfn) : 1;
}

static ssize_t read_from_oldmem(char *buf, size_t count, u64 *ppos, int userbuf)
{
	unsigned long pfn, offset;
	size_t nr_bytes;
	ssize_t read = 0, tmp;

	if (!count)
		return 0;
	offset = (unsigned long)(*ppos % PAGE_SIZE);
	pfn = (unsigned long)(*ppos / PAGE_SIZE);
	do {
		nr_bytes = min_t(size_t, count, PAGE_SIZE - offset);
		if (pfn_is_ram(pfn) == 0) {
			if (userbuf) {
				if (clear_user((char __user *)buf, nr_bytes))
					return -EFAULT;
			} else {
				memset(buf, 0, nr_bytes);
			}
		} else {
			tmp = copy_oldmem_page(pfn, buf, nr_bytes, offset, userbuf);
			if (tmp < 0)
				return tmp;
		}
		*ppos += nr_bytes;
		count -= nr_bytes;
		buf += nr_bytes;
		read += (ssize_t)nr_bytes;
		++pfn;
		offset = 0;
	} while (count);
	return read;
}

// The low-level hooks: a platform that keeps the header elsewhere replaces these.
int elfcorehdr_alloc(unsigned long long *, unsigned long long *)
{
	return 0;
}

void elfcorehdr_free(unsigned long long)
{
}

ssize_t elfcorehdr_read(char *buf, size_t count, u64 *ppos)
{
	return read_from_oldmem(buf, count, ppos, 0);
}

ssize_t elfcorehdr_read_notes(char *buf, size_t count, u64 *ppos)
{
	return read_from_oldmem(buf, count, ppos, 0);
}

int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn,
			   unsigned long size, pgprot_t prot)
{
	return remap_pfn_range(vma, from, pfn, size, prot);
}

static int copy_to(void *target, const void *src, size_t size, int userbuf)
{
	if (userbuf) {
		if (copy_to_user((char __user *)target, src, size))
			return -EFAULT;
	} else {
		memcpy(target, src, size);
	}
	return 0;
}

static ssize_t __read_vmcore(char *buffer, size_t buflen, loff_t *fpos, int userbuf)
{
	ssize_t acc = 0, tmp;
	size_t tsz;
	u64 start, pos = (u64)*fpos;
	struct vmcore *m;

	if (buflen == 0 || *fpos < 0 || pos >= vmcore_size)
		return 0;
	if (buflen > vmcore_size - pos)
		buflen = (size_t)(vmcore_size - pos);

	if (pos < elfcorebuf_sz) {
		tsz = min_t(size_t, elfcorebuf_sz - (size_t)pos, buflen);
		if (copy_to(buffer, elfcorebuf + pos, tsz, userbuf))
			return -EFAULT;
		buflen -= tsz;
		pos += tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (!buflen)
			goto out;
	}
	if (pos < elfcorebuf_sz + elfnotes_sz) {
		tsz = min_t(size_t, elfcorebuf_sz + elfnotes_sz - (size_t)pos, buflen);
		if (copy_to(buffer, elfnotes_buf + (pos - elfcorebuf_sz), tsz, userbuf))
			return -EFAULT;
		buflen -= tsz;
		pos += tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (!buflen)
			goto out;
	}
	list_for_each_entry(m, &vmcore_list, list) {
		if (pos < (u64)m->offset + m->size) {
			tsz = (size_t)min_t(u64, (u64)m->offset + m->size - pos, buflen);
			start = m->paddr + pos - (u64)m->offset;
			tmp = read_from_oldmem(buffer, tsz, &start, userbuf);
			if (tmp < 0)
				return tmp;
			buflen -= tsz;
			pos += tsz;
			buffer += tsz;
			acc += (ssize_t)tsz;
			if (!buflen)
				break;
		}
	}
out:
	*fpos = (loff_t)pos;
	return acc;
}

static ssize_t read_vmcore(struct file *, char __user *buffer, size_t buflen, loff_t *fpos)
{
	return __read_vmcore((char *)buffer, buflen, fpos, 1);
}

// Every page is mapped when the mapping is made: a fault means a page outside the file.
static int mmap_vmcore_fault(struct vm_area_struct *, struct vm_fault *)
{
	return FR_SIGBUS;
}

static const struct vm_operations_struct vmcore_mmap_ops = {
	.fault = mmap_vmcore_fault,
};

// Old frames the hypervisor says were not RAM are mapped to the zero page; runs of RAM frames
// between them in one go.
static int remap_oldmem_pfn_checked(struct vm_area_struct *vma, unsigned long from,
				    unsigned long pfn, unsigned long size, pgprot_t prot)
{
	unsigned long map_size, pos_start = pfn, pos_end = pfn + (size >> PAGE_SHIFT), pos;
	unsigned long len = 0;

	for (pos = pos_start; pos < pos_end; ++pos) {
		if (pfn_is_ram(pos))
			continue;
		if (pos > pos_start) {
			map_size = (pos - pos_start) << PAGE_SHIFT;
			if (remap_oldmem_pfn_range(vma, from + len, pos_start, map_size, prot))
				goto fail;
			len += map_size;
		}
		if (remap_oldmem_pfn_range(vma, from + len, zero_pfn, PAGE_SIZE, prot))
			goto fail;
		len += PAGE_SIZE;
		pos_start = pos + 1;
	}
	if (pos > pos_start) {
		map_size = (pos - pos_start) << PAGE_SHIFT;
		if (remap_oldmem_pfn_range(vma, from + len, pos_start, map_size, prot))
			goto fail;
	}
	return 0;
fail:
	if (len)
		zap_vma_ptes(vma, from, len);
	return -EAGAIN;
}

static int vmcore_remap_oldmem_pfn(struct vm_area_struct *vma, unsigned long from,
				   unsigned long pfn, unsigned long size, pgprot_t prot)
{
	if (oldmem_pfn_is_ram)
		return remap_oldmem_pfn_checked(vma, from, pfn, size, prot);
	return remap_oldmem_pfn_range(vma, from, pfn, size, prot);
}

static int mmap_vmcore(struct file *, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	u64 start, end, len, tsz;
	struct vmcore *m;

	start = (u64)vma->vm_pgoff << PAGE_SHIFT;
	end = start + size;
	if (size > vmcore_size || end > vmcore_size)
		return -EINVAL;
	if (vma->vm_flags & (VMF_WRITE | VMF_EXEC))
		return -EPERM;
	vma->vm_flags &= ~(VMF_MAY_WRITE | VMF_MAY_EXEC);
	vma->vm_flags |= VMF_MIXED_MAP;
	vma->vm_ops = &vmcore_mmap_ops;
	len = 0;

	if (start < elfcorebuf_sz) {
		u64 pfn = __pa(elfcorebuf + start) >> PAGE_SHIFT;

		tsz = min_t(u64, elfcorebuf_sz - start, size);
		if (remap_pfn_range(vma, vma->vm_start, (unsigned long)pfn, (unsigned long)tsz,
				    vma->vm_page_prot))
			return -EAGAIN;
		size -= (size_t)tsz;
		start += tsz;
		len += tsz;
		if (!size)
			return 0;
	}
	if (start < elfcorebuf_sz + elfnotes_sz) {
		tsz = min_t(u64, elfcorebuf_sz + elfnotes_sz - start, size);
		// The notes live in a virtually contiguous area: one frame at a time.
		for (u64 done = 0; done < tsz; done += PAGE_SIZE) {
			char *kaddr = elfnotes_buf + (start - elfcorebuf_sz) + done;

			if (remap_pfn_range(vma, vma->vm_start + (unsigned long)(len + done),
					    vmalloc_to_pfn(kaddr), PAGE_SIZE, vma->vm_page_prot))
				goto fail;
		}
		size -= (size_t)tsz;
		start += tsz;
		len += tsz;
		if (!size)
			return 0;
	}
	list_for_each_entry(m, &vmcore_list, list) {
		if (start < (u64)m->offset + m->size) {
			u64 paddr;

			tsz = min_t(u64, (u64)m->offset + m->size - start, size);
			paddr = m->paddr + start - (u64)m->offset;
			if (vmcore_remap_oldmem_pfn(vma, vma->vm_start + (unsigned long)len,
						    (unsigned long)(paddr >> PAGE_SHIFT),
						    (unsigned long)tsz, vma->vm_page_prot))
				goto fail;
			size -= (size_t)tsz;
			start += tsz;
			len += tsz;
			if (!size)
				return 0;
		}
	}
	return 0;
fail:
	if (len)
		zap_vma_ptes(vma, vma->vm_start, (unsigned long)len);
	return -EAGAIN;
}

static const struct file_operations proc_vmcore_operations = {
	.llseek = default_llseek,
	.read = read_vmcore,
	.mmap = mmap_vmcore,
};

// ---- building the file from the old header -------------------------------------------------------

// Walks the notes of one note header and shrinks its size to what they really take. The sums are
// 64-bit and the walk stops when fewer bytes than a note header remain, so neither a huge size
// field nor a tail of padding can carry it past the buffer.
template <typename Phdr>
static int update_note_header_size(Phdr *phdr)
{
	u64 max_sz = phdr->p_memsz, real_sz = 0, offset = phdr->p_offset;
	const Elf32_Nhdr *nhdr;
	char *notes_section;
	ssize_t rc;

	if (max_sz > (u64)KMALLOC_MAX_SIZE)
		return -ENOMEM;
	notes_section = (char *)kmalloc((size_t)max_sz ? (size_t)max_sz : 1, GFP_KERNEL);
	if (!notes_section)
		return -ENOMEM;
	rc = elfcorehdr_read_notes(notes_section, (size_t)max_sz, &offset);
	if (rc < 0) {
		kfree(notes_section);
		return (int)rc;
	}
	while (max_sz - real_sz >= sizeof(*nhdr)) {
		u64 sz;

		nhdr = (const Elf32_Nhdr *)(notes_section + real_sz);
		if (nhdr->n_namesz == 0)
			break;
		sz = sizeof(*nhdr) + (((u64)nhdr->n_namesz + 3) & ~3ULL) +
		     (((u64)nhdr->n_descsz + 3) & ~3ULL);
		if (real_sz + sz > max_sz) {
			pr_warn("Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x%x, n_descsz=0x%x\n",
				nhdr->n_namesz, nhdr->n_descsz);
			break;
		}
		real_sz += sz;
	}
	kfree(notes_section);
	phdr->p_memsz = (decltype(phdr->p_memsz))real_sz;
	if (real_sz == 0)
		pr_warn("Warning: Zero PT_NOTE entries found\n");
	return 0;
}

template <typename Ehdr, typename Phdr>
static int merge_note_headers(char *elfptr, size_t *elfsz, char **notes_buf, size_t *notes_sz)
{
	Ehdr *ehdr_ptr = (Ehdr *)elfptr;
	Phdr *phdr_ptr = (Phdr *)(elfptr + sizeof(Ehdr));
	Phdr phdr;
	u64 phdr_sz = 0;
	int nr_ptnote = 0, i, rc;
	size_t shift;
	char *notes;

	for (i = 0; i < ehdr_ptr->e_phnum; i++) {
		if (phdr_ptr[i].p_type != PT_NOTE)
			continue;
		rc = update_note_header_size(&phdr_ptr[i]);
		if (rc < 0)
			return rc;
		nr_ptnote++;
		phdr_sz += phdr_ptr[i].p_memsz;
	}
	// Without a note header there is no slot for the merged one.
	if (!nr_ptnote)
		return -EINVAL;
	// The sizes come from the old kernel: a sum beyond what one buffer can hold here must not
	// be cut down to a small one.
	if (phdr_sz > (u64)(~(size_t)0 - PAGE_SIZE))
		return -ENOMEM;
	*notes_sz = (size_t)round_up(phdr_sz, (u64)PAGE_SIZE);
	if (!*notes_sz)
		*notes_sz = PAGE_SIZE;
	*notes_buf = (char *)vmalloc_user(*notes_sz);
	if (!*notes_buf)
		return -ENOMEM;
	notes = *notes_buf;
	for (i = 0; i < ehdr_ptr->e_phnum; i++) {
		u64 offset;

		if (phdr_ptr[i].p_type != PT_NOTE)
			continue;
		offset = phdr_ptr[i].p_offset;
		rc = (int)elfcorehdr_read_notes(notes, (size_t)phdr_ptr[i].p_memsz, &offset);
		if (rc < 0)
			return rc;
		notes += phdr_ptr[i].p_memsz;
	}

	memset(&phdr, 0, sizeof(phdr));
	phdr.p_type = PT_NOTE;
	phdr.p_offset = (decltype(phdr.p_offset))round_up(
		sizeof(Ehdr) + (ehdr_ptr->e_phnum - nr_ptnote + 1) * sizeof(Phdr), PAGE_SIZE);
	phdr.p_filesz = phdr.p_memsz = (decltype(phdr.p_memsz))phdr_sz;

	// The note headers come first: the merged one takes the first slot, the rest move up.
	memcpy(phdr_ptr, &phdr, sizeof(phdr));
	shift = (size_t)(nr_ptnote - 1) * sizeof(Phdr);
	*elfsz -= shift;
	memmove(phdr_ptr + 1, (char *)(phdr_ptr + 1) + shift,
		*elfsz - sizeof(Ehdr) - sizeof(Phdr));
	memset(elfptr + *elfsz, 0, shift);
	*elfsz = round_up(*elfsz, PAGE_SIZE);
	ehdr_ptr->e_phnum = (Elf32_Half)(ehdr_ptr->e_phnum - nr_ptnote + 1);
	return 0;
}

template <typename Ehdr, typename Phdr>
static int process_ptload_program_headers(char *elfptr, size_t elfsz, size_t elfnotes_size,
					  struct list_head *vc_list)
{
	Ehdr *ehdr_ptr = (Ehdr *)elfptr;
	Phdr *phdr_ptr = (Phdr *)(elfptr + sizeof(Ehdr));
	u64 vmcore_off = elfsz + elfnotes_size;

	for (int i = 0; i < ehdr_ptr->e_phnum; i++, phdr_ptr++) {
		u64 paddr, start, end, size;
		struct vmcore *m;

		if (phdr_ptr->p_type != PT_LOAD)
			continue;
		paddr = phdr_ptr->p_offset;
		start = round_down(paddr, (u64)PAGE_SIZE);
		end = round_up(paddr + phdr_ptr->p_memsz, (u64)PAGE_SIZE);
		size = end - start;
		m = (struct vmcore *)kzalloc(sizeof(*m), GFP_KERNEL);
		if (!m)
			return -ENOMEM;
		m->paddr = start;
		m->size = size;
		list_add_tail(&m->list, vc_list);
		phdr_ptr->p_offset = (decltype(phdr_ptr->p_offset))(vmcore_off + (paddr - start));
		vmcore_off += size;
	}
	return 0;
}

static void set_vmcore_list_offsets(size_t elfsz, size_t elfnotes_size, struct list_head *vc_list)
{
	s64 vmcore_off = (s64)(elfsz + elfnotes_size);
	struct vmcore *m;

	list_for_each_entry(m, vc_list, list) {
		m->offset = vmcore_off;
		vmcore_off += (s64)m->size;
	}
}

static u64 get_vmcore_size(size_t elfsz, size_t elfnotesegsz, struct list_head *vc_list)
{
	u64 size = elfsz + elfnotesegsz;
	struct vmcore *m;

	list_for_each_entry(m, vc_list, list)
		size += m->size;
	return size;
}

static unsigned int pages_order(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

static void free_elfcorebuf(void)
{
	if (elfcorebuf)
		free_pages((unsigned long)elfcorebuf, pages_order(elfcorebuf_sz_orig));
	elfcorebuf = NULL;
	vfree(elfnotes_buf);
	elfnotes_buf = NULL;
}

template <typename Ehdr, typename Phdr>
static int parse_crash_elf_headers_class(unsigned char elf_class)
{
	u64 addr = elfcorehdr_addr;
	Ehdr ehdr;
	int rc;

	rc = (int)elfcorehdr_read((char *)&ehdr, sizeof(ehdr), &addr);
	if (rc < 0)
		return rc;
	if (memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_type != ET_CORE ||
	    !(ehdr.e_machine == EM_386 || ehdr.e_machine == EM_486 ||
	      (elf_class == ELFCLASS64 && ehdr.e_machine == EM_X86_64)) ||
	    ehdr.e_ident[EI_CLASS] != elf_class || ehdr.e_ident[EI_VERSION] != EV_CURRENT ||
	    ehdr.e_version != EV_CURRENT || ehdr.e_ehsize != sizeof(Ehdr) ||
	    ehdr.e_phentsize != sizeof(Phdr) || ehdr.e_phnum == 0) {
		pr_warn("Warning: Core image elf header is not sane\n");
		return -EINVAL;
	}
	elfcorebuf_sz_orig = sizeof(Ehdr) + ehdr.e_phnum * sizeof(Phdr);
	elfcorebuf_sz = elfcorebuf_sz_orig;
	elfcorebuf = (char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, pages_order(elfcorebuf_sz_orig));
	if (!elfcorebuf)
		return -ENOMEM;
	addr = elfcorehdr_addr;
	rc = (int)elfcorehdr_read(elfcorebuf, elfcorebuf_sz_orig, &addr);
	if (rc < 0)
		goto fail;
	rc = merge_note_headers<Ehdr, Phdr>(elfcorebuf, &elfcorebuf_sz, &elfnotes_buf, &elfnotes_sz);
	if (rc)
		goto fail;
	rc = process_ptload_program_headers<Ehdr, Phdr>(elfcorebuf, elfcorebuf_sz, elfnotes_sz,
							 &vmcore_list);
	if (rc)
		goto fail;
	set_vmcore_list_offsets(elfcorebuf_sz, elfnotes_sz, &vmcore_list);
	return 0;
fail:
	free_elfcorebuf();
	return rc;
}

static void free_vmcore_list(void)
{
	while (!list_empty(&vmcore_list)) {
		struct vmcore *m = list_first_entry(&vmcore_list, struct vmcore, list);

		list_del(&m->list);
		kfree(m);
	}
}

static int parse_crash_elf_headers(void)
{
	unsigned char e_ident[EI_NIDENT];
	u64 addr = elfcorehdr_addr;
	int rc;

	rc = (int)elfcorehdr_read((char *)e_ident, EI_NIDENT, &addr);
	if (rc < 0)
		return rc;
	if (memcmp(e_ident, ELFMAG, SELFMAG) != 0) {
		pr_warn("Warning: Core image elf header not found\n");
		return -EINVAL;
	}
	if (e_ident[EI_CLASS] == ELFCLASS64)
		rc = parse_crash_elf_headers_class<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64);
	else if (e_ident[EI_CLASS] == ELFCLASS32)
		rc = parse_crash_elf_headers_class<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32);
	else {
		pr_warn("Warning: Core image elf header is not sane\n");
		return -EINVAL;
	}
	if (rc) {
		free_vmcore_list();
		return rc;
	}
	vmcore_size = get_vmcore_size(elfcorebuf_sz, elfnotes_sz, &vmcore_list);
	return 0;
}

int vmcore_init(void)
{
	int rc = elfcorehdr_alloc(&elfcorehdr_addr, &elfcorehdr_size);

	if (rc)
		return rc;
	if (!is_vmcore_usable())
		return rc;
	rc = parse_crash_elf_headers();
	if (rc) {
		pr_warn("Kdump: vmcore not initialized\n");
		return rc;
	}
	elfcorehdr_free(elfcorehdr_addr);
	elfcorehdr_addr = ELFCORE_ADDR_ERR;
	proc_vmcore = proc_create("vmcore", S_IRUSR, NULL, &proc_vmcore_operations);
	if (proc_vmcore)
		proc_set_size(proc_vmcore, (loff_t)vmcore_size);
	return 0;
}

static int __init vmcore_initcall(void)
{
	return vmcore_init();
}
fs_initcall(vmcore_initcall);

void vmcore_cleanup(void)
{
	if (proc_vmcore) {
		proc_remove(proc_vmcore);
		proc_vmcore = NULL;
	}
	free_vmcore_list();
	free_elfcorebuf();
	elfcorebuf_sz = elfnotes_sz = 0;
	vmcore_size = 0;
}
