// The per-CPU allocator: offsets that are valid in every possible CPU's unit. A per-CPU pointer
// plus a CPU's offset (per_cpu_ptr) is that CPU's instance.
#pragma once
#include <norvo/types.h>
#include <norvo/cpumask.h>
#include <asm/percpu.h>
#include <norvo/smp.h>

// The largest allocation and the smallest unit.
#define PCPU_MIN_UNIT_SIZE (32 << 10)
// The dynamic part of the first chunk is at least this large, for allocations made before the
// slab allocator runs.
#define PERCPU_DYNAMIC_EARLY_SIZE (12 << 10)
#define PERCPU_DYNAMIC_EARLY_SLOTS 128
#define PERCPU_MODULE_RESERVE (8 << 10)
// The kernel's own dynamic users (slab caches' per-CPU arrays, counters of the file systems, SRCU
// domains) fill about 20K by the end of start-up; the rest keeps later allocations in the first
// chunk instead of spilling into a second one at once.
#define PERCPU_DYNAMIC_RESERVE (28 << 10)

struct pcpu_group_info {
	int nr_units;
	unsigned long base_offset;
	unsigned int *cpu_map;
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size;
	int nr_groups;
	struct pcpu_group_info groups[];
};

enum pcpu_fc {
	PCPU_FC_AUTO,
	PCPU_FC_EMBED,
	PCPU_FC_PAGE,
	PCPU_FC_NR,
};

typedef void *(*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (*pcpu_fc_populate_pte_fn_t)(unsigned long addr);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

#define LOCAL_DISTANCE 10

extern "C" {
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern enum pcpu_fc pcpu_chosen_fc;
// False until start-up allows work items: no background work is scheduled before.
extern bool pcpu_async_enabled;
// Every chunk has pcpu_nr_units units of pcpu_unit_size bytes, aligned to pcpu_atom_size.
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
					      size_t atom_size,
					      pcpu_fc_cpu_distance_fn_t cpu_distance_fn);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
			   pcpu_fc_free_fn_t free_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
			  pcpu_fc_free_fn_t free_fn, pcpu_fc_populate_pte_fn_t populate_pte_fn);
void percpu_init_late(void);

void __percpu *__alloc_reserved_percpu(size_t size, size_t align);
void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void __percpu *__alloc_percpu(size_t size, size_t align);
void free_percpu(void __percpu *__pdata);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
}

#define alloc_percpu(type) ((type __percpu *)__alloc_percpu(sizeof(type), __alignof__(type)))
#define alloc_percpu_gfp(type, gfp) \
	((type __percpu *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))
