// The per-CPU areas: each possible CPU gets a copy of the static per-CPU section in the first
// chunk, and the fs segment of that CPU is based at its offset. The chunk is embedded in the
// direct mapping unless "percpu_alloc=page" asks for single pages mapped in the vmalloc space, or
// embedding fails.
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/memblock.h>
#include <norvo/percpu.h>
#include <norvo/errno.h>
#include <asm/pgtable.h>
#include <asm/percpu.h>
#include <asm/apic.h>
#include <asm/segment.h>
#include <asm/dma.h>
#include <asm/desc.h>
#include <asm/processor.h>

DEFINE_PER_CPU(unsigned long, this_cpu_off);
EXPORT_SYMBOL(this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);
unsigned long __per_cpu_offset[NR_CPUS];
EXPORT_SYMBOL(__per_cpu_offset);

static void *__init pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	(void)cpu;
	// Above the DMA zone when possible: the first chunk lives for ever.
	return memblock_virt_alloc_try_nid_nopanic(size, align, __pa(MAX_DMA_ADDRESS),
						   BOOTMEM_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

static void __init pcpu_fc_free(void *ptr, size_t size)
{
	memblock_free_early(__pa(ptr), size);
}

static void __init pcpup_populate_pte(unsigned long addr)
{
	populate_extra_pte(addr);
}

// Points the CPU's own GDT at its copies: the per-CPU segment at its area, the stack-protector
// segment at its canary record.
static void __init setup_percpu_segment(int cpu)
{
	struct desc_struct *gdt = get_cpu_gdt_table(cpu);

	set_desc_base(&gdt[GDT_ENTRY_PERCPU], per_cpu_offset(cpu));
	set_desc_base(&gdt[GDT_ENTRY_STACK_CANARY], (unsigned long)&per_cpu(stack_canary, cpu));
}

void __init setup_per_cpu_areas(void)
{
	unsigned long delta;
	int cpu;
	int rc;

	rc = -EINVAL;
	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE,
					    NULL, pcpu_fc_alloc, pcpu_fc_free);
		if (rc < 0)
			pr_warn("PERCPU: %s allocator failed (%d), falling back to page size\n",
				pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, pcpu_fc_alloc, pcpu_fc_free,
					   pcpup_populate_pte);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	for_each_possible_cpu(cpu) {
		per_cpu_offset(cpu) = delta + pcpu_unit_offsets[cpu];
		per_cpu(this_cpu_off, cpu) = per_cpu_offset(cpu);
		per_cpu(cpu_number, cpu) = cpu;
		setup_percpu_segment(cpu);
	}
	// The boot CPU leaves the linked copies for its own. Its canary record is a copy of the one
	// the running functions checked in with, so switching gs under them is safe.
	switch_to_new_gdt(0);
	apic_setup_percpu_maps();
}
