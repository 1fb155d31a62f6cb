// Page sizes and the kernel's place in the address space (3 GB user / 1 GB kernel, PAE).
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define THREAD_SIZE_ORDER 1
#define THREAD_SIZE (PAGE_SIZE << THREAD_SIZE_ORDER)

#define __PAGE_OFFSET 0xC0000000
#define PAGE_OFFSET ((unsigned long)__PAGE_OFFSET)
#define LOAD_PHYSICAL_ADDR 0x1000000
#define __START_KERNEL (__PAGE_OFFSET + LOAD_PHYSICAL_ADDR)

#define PTRS_PER_PTE 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PGD 4

// The boot page tables must reach far enough past the image to hold the page tables of the whole
// direct mapping, which are allocated right after it.
#define LOWMEM_PAGES ((0x100000000ULL - __PAGE_OFFSET) >> PAGE_SHIFT)
#define PAGE_TABLE_SIZE(pages) (((pages) / PTRS_PER_PMD) + PTRS_PER_PGD)
#define MAPPING_BEYOND_END (PAGE_TABLE_SIZE(LOWMEM_PAGES) << PAGE_SHIFT)
#define INIT_MAP_SIZE (PAGE_TABLE_SIZE(LOWMEM_PAGES) * PAGE_SIZE)

#define PTE_IDENT_ATTR 0x003
#define PDE_IDENT_ATTR 0x063
#define PGD_IDENT_ATTR 0x001

#ifndef __ASSEMBLER__
#define __pa(x) ((unsigned long)(x) - PAGE_OFFSET)
#define __va(x) ((void *)((unsigned long)(x) + PAGE_OFFSET))
#endif
