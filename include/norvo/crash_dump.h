// A capture kernel's view of the kernel that crashed before it: where that kernel's ELF core
// header lies, and how its page frames are read.
#pragma once
#include <norvo/types.h>
#include <asm/pgtable_types.h>

// No header: this is not a capture kernel. Consumed: the header was read into /proc/vmcore.
#define ELFCORE_ADDR_MAX (~0ULL)
#define ELFCORE_ADDR_ERR (~0ULL - 1)

struct vm_area_struct;

extern "C" {
extern unsigned long long elfcorehdr_addr;
extern unsigned long long elfcorehdr_size;

// Copies csize bytes at offset of old page frame pfn into a kernel or user buffer; csize or an
// error.
ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset,
			 int userbuf);

// "elfcorehdr=": [size@]address; 0 or -EINVAL (nothing changed).
int parse_elfcorehdr(const char *arg, unsigned long long *addr, unsigned long long *size);
int elfcorehdr_alloc(unsigned long long *addr, unsigned long long *size);
void elfcorehdr_free(unsigned long long addr);
ssize_t elfcorehdr_read(char *buf, size_t count, u64 *ppos);
ssize_t elfcorehdr_read_notes(char *buf, size_t count, u64 *ppos);
int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn,
			   unsigned long size, pgprot_t prot);

// A hypervisor says which old frames were RAM; the others read as zeros.
int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn));
void unregister_oldmem_pfn_is_ram(void);
// Reads the header named by elfcorehdr_addr and makes /proc/vmcore (start-up, and tests).
int vmcore_init(void);
void vmcore_cleanup(void);
}

static inline bool is_vmcore_usable(void)
{
	return elfcorehdr_addr != ELFCORE_ADDR_MAX && elfcorehdr_addr != ELFCORE_ADDR_ERR;
}
