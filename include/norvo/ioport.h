// The resource trees: physical memory space (`iomem_resource`) and I/O port space
// (`ioport_resource`), each a tree of address ranges in which siblings never overlap.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

struct device;

struct resource {
	resource_size_t start;
	resource_size_t end; // inclusive
	const char *name;
	unsigned long flags;
	struct resource *parent, *sibling, *child;
};

#define RES_FLAG_IO 0x00000100UL
#define RES_FLAG_MEM 0x00000200UL
#define RES_FLAG_IRQ 0x00000400UL
#define RES_FLAG_CACHEABLE 0x00008000UL
#define RES_FLAG_TYPE_MASK 0x00001f00UL
#define RES_FLAG_SIZEALIGN 0x00040000UL
#define RES_FLAG_STARTALIGN 0x00080000UL
#define RES_FLAG_MUXED 0x00400000UL
#define RES_FLAG_EXCLUSIVE 0x08000000UL
#define RES_FLAG_UNSET 0x20000000UL
#define RES_FLAG_BUSY 0x80000000UL

#define IO_SPACE_LIMIT 0xffff

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}
static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & RES_FLAG_TYPE_MASK;
}

struct resource_constraint {
	resource_size_t min, max, align;
	resource_size_t (*alignf)(void *data, const struct resource *avail, resource_size_t size,
				  resource_size_t align);
	void *alignf_data;
};

// One range on a list that another subsystem keeps (a bridge's windows, a device's ranges).
// `res` points at the embedded `__res` unless the creator gives a node of its own; `offset`
// translates the range to another address space.
struct resource_entry {
	struct list_head node;
	struct resource *res;
	resource_size_t offset;
	struct resource __res;
};

extern "C" {
extern struct resource iomem_resource;
extern struct resource ioport_resource;

int request_resource(struct resource *root, struct resource *new_res);
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
int release_resource(struct resource *old);
void release_child_resources(struct resource *r);
int insert_resource(struct resource *parent, struct resource *new_res);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
						resource_size_t),
		      void *alignf_data);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
resource_size_t resource_alignment(struct resource *res);
void reserve_region_with_split(struct resource *root, resource_size_t start,
			       resource_size_t end, const char *name);

struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);

// An entry with extra_size zeroed bytes after it, or NULL when there is no memory.
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
// Unlinks and frees every entry on the list.
void resource_list_free(struct list_head *head);

// Trims a candidate window for a new allocation of the firmware areas the architecture keeps.
void arch_remove_reservations(struct resource *avail);
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *));
int walk_iomem_res(const char *name, unsigned long flags, u64 start, u64 end, void *arg,
		   int (*func)(u64, u64, void *));
int page_is_ram(unsigned long pfn);
int region_is_ram(resource_size_t start, unsigned long size);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(u64 addr);

// The /proc/iomem and /proc/ioports renderings: the node after `p` in the order the files list
// them, and the line of one node.
struct resource *r_next(struct resource *p);
// Requests that the device-resource list releases when the device's driver detaches.
struct resource *__devm_request_region(struct device *dev, struct resource *parent,
				       resource_size_t start, resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n);
int r_show(const struct resource *root, const struct resource *r, char *buf, size_t size);
}

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
	__request_region(&ioport_resource, (start), (n), (name), RES_FLAG_MUXED)
#define request_mem_region(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), RES_FLAG_EXCLUSIVE)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define devm_request_region(dev, start, n, name) \
	__devm_request_region(dev, &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) \
	__devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_region(dev, start, n) __devm_release_region(dev, &ioport_resource, (start), (n))
#define devm_release_mem_region(dev, start, n) \
	__devm_release_region(dev, &iomem_resource, (start), (n))
