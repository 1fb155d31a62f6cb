// Fixed virtual addresses at the top of the kernel's space, each mapping one page chosen at run
// time. Slot i is __FIXADDR_TOP - i pages; the persistent-kmap window and vmalloc lie below.
#pragma once
#include <norvo/types.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>

#define KM_TYPE_NR 20
#define FIX_NR_CPUS 32

enum fixed_addresses {
	FIX_HOLE = 0,
	FIX_DBGP_BASE = 1,
	FIX_EARLYCON_MEM_BASE = 2,
	FIX_APIC_BASE = 3,
	FIX_IO_APIC_BASE_0 = 4,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + 64 - 1,
	FIX_RO_IDT = 68,
	FIX_KMAP_BEGIN = 69,
	FIX_KMAP_END = FIX_KMAP_BEGIN + (KM_TYPE_NR * FIX_NR_CPUS) - 1,
	FIX_PCIE_MCFG = 709,
	FIX_PARAVIRT_BOOTMAP = 710,
	FIX_TEXT_POKE1 = 711,
	FIX_TEXT_POKE0 = 712,
	__end_of_permanent_fixed_addresses = 713,
	// The boot-time slots all lie in one page table: the first is a multiple of 512.
	FIX_BTMAP_END = 1024,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + 512 - 1,
	FIX_WP_TEST = 1536,
	__end_of_fixed_addresses = 1537
};
static_assert(FIX_KMAP_END == 708 && FIX_BTMAP_BEGIN == 1535);

extern "C" {
extern unsigned long __FIXADDR_TOP;
extern int fixmaps_set;
extern pte_t *kmap_pte;
extern pgprot_t kmap_prot;
extern pte_t *pkmap_page_table;

void __native_set_fixmap(enum fixed_addresses idx, pte_t pte);
void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
void reserve_top_address(unsigned long reserve);
}

#define FIXADDR_TOP ((unsigned long)__FIXADDR_TOP)
#define FIXADDR_SIZE (__end_of_permanent_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_BOOT_SIZE (__end_of_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)
#define FIXADDR_BOOT_START (FIXADDR_TOP - FIXADDR_BOOT_SIZE)

#define __fix_to_virt(x) (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define __virt_to_fix(x) ((FIXADDR_TOP - ((x) & PAGE_MASK)) >> PAGE_SHIFT)

static inline unsigned long fix_to_virt(const unsigned int idx) { return __fix_to_virt(idx); }
static inline unsigned long virt_to_fix(const unsigned long vaddr) { return __virt_to_fix(vaddr); }

#define set_fixmap(idx, phys) native_set_fixmap(idx, phys, PAGE_KERNEL)
#define set_fixmap_nocache(idx, phys) native_set_fixmap(idx, phys, PAGE_KERNEL_NOCACHE)
#define clear_fixmap(idx) __native_set_fixmap(idx, __pte(0))

// The persistent-kmap window: 512 slots ending below the fixed area, 2 MiB aligned.
#define LAST_PKMAP 512
#define LAST_PKMAP_MASK (LAST_PKMAP - 1)
#define PKMAP_BASE ((FIXADDR_START - PAGE_SIZE * (LAST_PKMAP + 1)) & PMD_MASK)
#define PKMAP_NR(virt) ((virt - PKMAP_BASE) >> PAGE_SHIFT)
#define PKMAP_ADDR(nr) (PKMAP_BASE + ((nr) << PAGE_SHIFT))

#define VMALLOC_OFFSET (8 * 1024 * 1024)
extern "C" {
extern bool __vmalloc_start_set;
extern void *high_memory;
}
#define VMALLOC_START ((unsigned long)high_memory + VMALLOC_OFFSET)
#define VMALLOC_END (PKMAP_BASE - 2 * PAGE_SIZE)
#define MAXMEM (VMALLOC_END - PAGE_OFFSET - __VMALLOC_RESERVE)
#define MAXMEM_PFN (MAXMEM >> PAGE_SHIFT)
extern "C" {
extern unsigned int __VMALLOC_RESERVE;
}
