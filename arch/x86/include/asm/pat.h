// Memory types of physical ranges: the PAT register's programming, and the registry that keeps
// every mapping of one physical range at the same type.
#pragma once
#include <norvo/types.h>
#include <asm/pgtable_types.h>

struct vm_area_struct;
struct file;


extern "C" {
extern int pat_enabled;
extern u64 boot_pat_state;
extern int pat_debug_enable;

void pat_init(void);
void pat_init_cache_modes(void);
void pat_disable(const char *reason);
// PAT index `entry` now selects `cache`.
void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache);
const char *cattr_name(enum page_cache_mode pcm);

// 0, -EINVAL, -ENOMEM or -EBUSY; *new_type (may be NULL: the caller insists on req_type) gets
// the type granted.
int reserve_memtype(u64 start, u64 end, enum page_cache_mode req_type,
		    enum page_cache_mode *new_type);
int free_memtype(u64 start, u64 end);
int io_reserve_memtype(resource_size_t start, resource_size_t end, enum page_cache_mode *type);
void io_free_memtype(resource_size_t start, resource_size_t end);
enum page_cache_mode lookup_memtype(u64 paddr);
int kernel_map_sync_memtype(u64 base, unsigned long size, enum page_cache_mode pcm);
bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode new_pcm);
// 1 all RAM, 0 no RAM, -1 both.
int pat_pagerange_is_ram(resource_size_t start, resource_size_t end);

int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
		    unsigned long addr, unsigned long size);
int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn);
int track_pfn_copy(struct vm_area_struct *vma);
void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size);

pgprot_t pgprot_writecombine(pgprot_t prot);

// The direct mapping of [vaddr, vaddr + size) changed to pcm (the I/O mapping's alias).
int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm);
// Short non-sleeping mappings of device frames on this CPU, for write-combining users.
int iomap_create_wc(resource_size_t base, unsigned long size, pgprot_t *prot);
void iomap_free(resource_size_t base, unsigned long size);
void *iomap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot);
void iounmap_atomic(void *kvaddr);
}
