// The resource trees of memory and I/O port space: placing, inserting, moving and allocating
// ranges, claiming busy regions, the walks that find system RAM, and the /proc renderings.
//
// Invariants: the children of a node lie inside it, in increasing start order, pairwise
// disjoint; a busy node is a leaf that nothing is placed beneath.
//
// Locking: every change and every walk runs under `resource_lock`, one lock over both trees. It is
// meant to be a read-write lock (walks and /proc readers in parallel).
// STAND-IN: a spin lock stands in for the read-write lock, and serialises readers too. The boot-memory free list has its own
// lock, taken inside resource_lock.
#define pr_fmt(fmt) "resource: " fmt
#include <norvo/ioport.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/cmdline.h>
#include <norvo/spinlock.h>
#include <norvo/lockdep.h>
#include <norvo/slab.h>
#include <norvo/devres.h>
#include <norvo/list.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <asm/page.h>

static DEFINE_SPINLOCK(resource_lock);

struct resource ioport_resource = {
	.start = 0,
	.end = IO_SPACE_LIMIT,
	.name = "PCI IO",
	.flags = RES_FLAG_IO,
};
EXPORT_SYMBOL(ioport_resource);

struct resource iomem_resource = {
	.start = 0,
	.end = ~(resource_size_t)0,
	.name = "PCI mem",
	.flags = RES_FLAG_MEM,
};

// Nodes this file creates itself come from the slab allocator; before it exists, from a boot
// reserve. Boot memory is never given back: a freed boot node waits on bootmem_resource_free and
// is reused, zeroed, by the next allocation, even once the slab allocator is up.
#define BOOT_RESOURCE_NODES 64
static struct resource boot_resource_nodes[BOOT_RESOURCE_NODES];
static unsigned int boot_resource_used;
static struct resource *bootmem_resource_free;
static DEFINE_SPINLOCK(bootmem_resource_lock);

static bool is_boot_resource(const struct resource *res)
{
	return res >= boot_resource_nodes && res < boot_resource_nodes + BOOT_RESOURCE_NODES;
}

static struct resource *alloc_resource(gfp_t flags)
{
	struct resource *res = NULL;

	spin_lock(&bootmem_resource_lock);
	if (bootmem_resource_free) {
		res = bootmem_resource_free;
		bootmem_resource_free = res->sibling;
		memset(res, 0, sizeof(*res));
	}
	spin_unlock(&bootmem_resource_lock);
	if (res)
		return res;
	if (slab_is_available())
		return (struct resource *)kzalloc(sizeof(struct resource), flags);

	spin_lock(&bootmem_resource_lock);
	if (boot_resource_used < BOOT_RESOURCE_NODES)
		res = &boot_resource_nodes[boot_resource_used++];
	spin_unlock(&bootmem_resource_lock);
	return res;
}

static void free_resource(struct resource *res)
{
	if (!res)
		return;
	if (!is_boot_resource(res)) {
		kfree(res);
		return;
	}
	spin_lock_guard g(&bootmem_resource_lock);
	res->sibling = bootmem_resource_free;
	bootmem_resource_free = res;
}

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
	struct resource_entry *entry =
		(struct resource_entry *)kzalloc(sizeof(*entry) + extra_size, GFP_KERNEL);

	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

void resource_list_free(struct list_head *head)
{
	struct resource_entry *entry, *tmp;

	list_for_each_entry_safe(entry, tmp, head, node) {
		list_del(&entry->node);
		kfree(entry);
	}
}

// Links `new_res` in under `root`; returns NULL, or the node in the way (`root` itself when the
// range is empty or does not fit inside it).
static struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	lockdep_assert_held(&resource_lock);
	resource_size_t start = new_res->start, end = new_res->end;
	struct resource **p = &root->child;

	if (end < start || start < root->start || end > root->end)
		return root;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			new_res->parent = root;
			*p = new_res;
			return NULL;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

static int __release_resource(struct resource *old)
{
	lockdep_assert_held(&resource_lock);
	if (!old->parent)
		return -EINVAL;
	for (struct resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
		if (*p == old) {
			*p = old->sibling;
			old->parent = NULL;
			return 0;
		}
	}
	return -EINVAL;
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
	spin_lock_guard g(&resource_lock);
	return __request_resource(root, new_res);
}

int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
	spin_lock_guard g(&resource_lock);
	return __release_resource(old);
}

static void __release_child_resources(struct resource *r)
{
	lockdep_assert_held(&resource_lock);
	struct resource *p = r->child;

	r->child = NULL;
	while (p) {
		struct resource *tmp = p;
		p = p->sibling;
		tmp->parent = NULL;
		tmp->sibling = NULL;
		__release_child_resources(tmp);
		printk(KERN_DEBUG "release child resource %pR\n", tmp);
		// Detached nodes keep their size and flags so that they can be placed again.
		resource_size_t size = resource_size(tmp);
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

void release_child_resources(struct resource *r)
{
	spin_lock_guard g(&resource_lock);
	__release_child_resources(r);
}

// Places `new_res` in the tree below `parent`, above the existing nodes it covers; returns NULL
// or the node that stops it.
static struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
	lockdep_assert_held(&resource_lock);
	struct resource *first, *next;

	for (;; parent = first) {
		first = __request_resource(parent, new_res);
		if (!first || first == parent)
			return first;
		if (WARN_ON(first == new_res)) // already in the tree
			return first;
		if (first->start > new_res->start || first->end < new_res->end)
			break;
		if (first->start == new_res->start && first->end == new_res->end)
			break;
	}

	// new_res must cover `first` and every following sibling that starts within it.
	for (next = first;; next = next->sibling) {
		if (next->start < new_res->start || next->end > new_res->end)
			return next;
		if (!next->sibling || next->sibling->start > new_res->end)
			break;
	}

	new_res->parent = parent;
	new_res->sibling = next->sibling;
	new_res->child = first;
	next->sibling = NULL;
	for (next = first; next; next = next->sibling)
		next->parent = new_res;

	if (parent->child == first) {
		parent->child = new_res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_res;
	}
	return NULL;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
	spin_lock_guard g(&resource_lock);
	return __insert_resource(parent, new_res);
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
	if (new_res->parent)
		return;
	spin_lock_guard g(&resource_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_res);
		if (!conflict || conflict == root || conflict == new_res)
			break;
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		printk("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
	}
}

static int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	lockdep_assert_held(&resource_lock);
	struct resource *parent = res->parent, *tmp;
	resource_size_t end = start + size - 1;

	if (parent) {
		if (start < parent->start || end > parent->end)
			return -EBUSY;
		if (res->sibling && res->sibling->start <= end)
			return -EBUSY;
		tmp = parent->child;
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;
	res->start = start;
	res->end = end;
	return 0;
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	spin_lock_guard g(&resource_lock);
	return __adjust_resource(res, start, size);
}

static resource_size_t simple_align_resource(void *, const struct resource *avail,
					     resource_size_t, resource_size_t)
{
	return avail->start;
}

static void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

static bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if ((r1->flags | r2->flags) & RES_FLAG_UNSET)
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

// Finds a window of `size` bytes under `root` for `new_res`; the space of `old` counts as free.
static int __find_resource(struct resource *root, struct resource *old, struct resource *new_res,
			   resource_size_t size, struct resource_constraint *constraint)
{
	lockdep_assert_held(&resource_lock);
	struct resource *next = root->child;
	struct resource tmp = *new_res, avail, alloc;

	tmp.start = root->start;
	// A child at the very start of the root leaves no gap before it (and start - 1 would wrap).
	if (next && next->start == root->start) {
		tmp.start = next == old ? old->start : next->end + 1;
		next = next->sibling;
	}
	for (;;) {
		if (next)
			tmp.end = next == old ? next->end : next->start - 1;
		else
			tmp.end = root->end;
		if (tmp.end >= tmp.start) {
			resource_clip(&tmp, constraint->min, constraint->max);
			// The ranges the platform never hands out.
			arch_remove_reservations(&tmp);
			avail.start = ALIGN(tmp.start, constraint->align);
			avail.end = tmp.end;
			avail.flags = new_res->flags & ~(unsigned long)RES_FLAG_UNSET;
			if (avail.start >= tmp.start) { // the rounding did not wrap
				alloc.flags = avail.flags;
				alloc.start = constraint->alignf(constraint->alignf_data, &avail, size,
								 constraint->align);
				alloc.end = alloc.start + size - 1;
				if (resource_contains(&avail, &alloc)) {
					new_res->start = alloc.start;
					new_res->end = alloc.end;
					return 0;
				}
			}
		}
		if (!next || next->end == root->end)
			break;
		if (next != old)
			tmp.start = next->end + 1;
		next = next->sibling;
	}
	return -EBUSY;
}

static int reallocate_resource(struct resource *root, struct resource *old,
			       resource_size_t newsize, struct resource_constraint *constraint)
{
	lockdep_assert_held(&resource_lock);
	struct resource new_res = *old;
	int err = __find_resource(root, old, &new_res, newsize, constraint);

	if (err)
		return err;
	if (resource_contains(&new_res, old)) {
		old->start = new_res.start;
		old->end = new_res.end;
		return 0;
	}
	if (old->child)
		return -EBUSY;
	if (resource_contains(old, &new_res)) {
		old->start = new_res.start;
		old->end = new_res.end;
	} else {
		__release_resource(old);
		old->start = new_res.start;
		old->end = new_res.end;
		// The window was free with old's own space counted in: placing cannot conflict.
		BUG_ON(__request_resource(root, old));
	}
	return 0;
}

int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
		      resource_size_t min, resource_size_t max, resource_size_t align,
		      resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
						resource_size_t),
		      void *alignf_data)
{
	struct resource_constraint constraint = {
		.min = min,
		.max = max,
		.align = align,
		.alignf = alignf ? alignf : simple_align_resource,
		.alignf_data = alignf_data,
	};

	spin_lock_guard g(&resource_lock);
	if (new_res->parent)
		return reallocate_resource(root, new_res, size, &constraint);
	int err = __find_resource(root, NULL, new_res, size, &constraint);
	if (err >= 0 && __request_resource(root, new_res))
		err = -EBUSY;
	return err;
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	spin_lock_guard g(&resource_lock);
	struct resource *res;

	for (res = root->child; res; res = res->sibling)
		if (res->start == start)
			break;
	return res;
}

resource_size_t resource_alignment(struct resource *res)
{
	switch (res->flags & (RES_FLAG_SIZEALIGN | RES_FLAG_STARTALIGN)) {
	case RES_FLAG_SIZEALIGN:
		return resource_size(res);
	case RES_FLAG_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

// Busy nodes named `name` over every part of [start, end] that is still free.
static void __init __reserve_region_with_split(struct resource *root, resource_size_t start,
					       resource_size_t end, const char *name)
{
	lockdep_assert_held(&resource_lock);
	struct resource *res = alloc_resource(GFP_ATOMIC), *next_res = NULL;

	if (!res)
		return;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = RES_FLAG_BUSY;

	for (;;) {
		struct resource *conflict = __request_resource(root, res);
		if (!conflict) {
			if (!next_res)
				break;
			res = next_res;
			next_res = NULL;
			continue;
		}
		if (conflict->start <= res->start && conflict->end >= res->end) {
			// This piece is taken whole; a piece still waiting after it is not.
			free_resource(res);
			if (!next_res)
				break;
			res = next_res;
			next_res = NULL;
			continue;
		}
		if (conflict->start > res->start) {
			resource_size_t piece_end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < piece_end) {
				next_res = alloc_resource(GFP_ATOMIC);
				if (!next_res) {
					free_resource(res);
					break;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = piece_end;
				next_res->flags = RES_FLAG_BUSY;
			}
		} else {
			res->start = conflict->end + 1;
		}
	}
}

void __init reserve_region_with_split(struct resource *root, resource_size_t start,
				      resource_size_t end, const char *name)
{
	if (root->start > start || root->end < end) {
		pr_err("requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
		       (unsigned long long)end, root);
		bool outside = start > root->end || end < root->start;
		if (!outside) {
			if (end > root->end)
				end = root->end;
			if (start < root->start)
				start = root->start;
			pr_err("fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
			       (unsigned long long)end);
		}
		dump_stack();
		if (outside)
			return;
	}
	spin_lock_guard g(&resource_lock);
	__reserve_region_with_split(root, start, end, name);
}

struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags)
{
	struct resource *res = alloc_resource(GFP_KERNEL);

	if (!res)
		return NULL;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;
	res->flags = resource_type(parent) | RES_FLAG_BUSY | (unsigned int)flags;

	spin_lock_guard g(&resource_lock);
	for (;;) {
		struct resource *conflict = __request_resource(parent, res);
		if (!conflict)
			break;
		if (conflict != parent && !(conflict->flags & RES_FLAG_BUSY)) {
			// Regions nest inside containers that nobody claims.
			parent = conflict;
			continue;
		}
		// A muxed region held by someone else would be waited for here; there is nothing
		// to wait with until the scheduler is part of the kernel, so it counts as busy.
		free_resource(res);
		res = NULL;
		break;
	}
	return res;
}
EXPORT_SYMBOL(__request_region);

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;
	struct resource **p = &parent->child;

	spin_lock(&resource_lock);
	while (*p) {
		struct resource *res = *p;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & RES_FLAG_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			res->parent = NULL;
			spin_unlock(&resource_lock);
			free_resource(res);
			return;
		}
		p = &res->sibling;
	}
	spin_unlock(&resource_lock);
	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
	       (unsigned long long)start, (unsigned long long)end);
}
EXPORT_SYMBOL(__release_region);

// ---- managed region requests: the device-resource list undoes them ---------------------------

struct region_devres {
	struct resource *parent;
	resource_size_t start;
	resource_size_t n;
};

static void devm_region_release(struct device *, void *res)
{
	struct region_devres *this_ = (struct region_devres *)res;

	__release_region(this_->parent, this_->start, this_->n);
}

static int devm_region_match(struct device *, void *res, void *match_data)
{
	struct region_devres *this_ = (struct region_devres *)res;
	struct region_devres *match = (struct region_devres *)match_data;

	return this_->parent == match->parent && this_->start == match->start &&
	       this_->n == match->n;
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent,
				       resource_size_t start, resource_size_t n, const char *name)
{
	struct region_devres *dr;
	struct resource *res;

	dr = (struct region_devres *)devres_alloc(devm_region_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return NULL;
	dr->parent = parent;
	dr->start = start;
	dr->n = n;
	res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}
EXPORT_SYMBOL(__devm_request_region);

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n)
{
	struct region_devres match_data = { parent, start, n };

	__release_region(parent, start, n);
	WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}
EXPORT_SYMBOL(__devm_release_region);

static struct resource *next_resource(struct resource *p, bool sibling_only)
{
	if (sibling_only)
		return p->sibling;
	return r_next(p);
}

// The first memory node after res->start whose flags are exactly res->flags (and name, when
// given) that overlaps res; res is clipped to it. -1 when there is none.
static int find_next_iomem_res(struct resource *res, const char *name,
			       bool first_level_children_only)
{
	resource_size_t start = res->start, end = res->end;
	struct resource *p;

	BUG_ON(start >= end);
	{
		spin_lock_guard g(&resource_lock);
		for (p = iomem_resource.child; p; p = next_resource(p, first_level_children_only)) {
			if (p->flags != res->flags)
				continue;
			if (name && (!p->name || strcmp(p->name, name)))
				continue;
			if (p->start > end) {
				p = NULL;
				break;
			}
			if (p->end >= start && p->start < end)
				break;
		}
	}
	if (!p)
		return -1;
	if (res->start < p->start)
		res->start = p->start;
	if (res->end > p->end)
		res->end = p->end;
	return 0;
}

int walk_iomem_res(const char *name, unsigned long flags, u64 start, u64 end, void *arg,
		   int (*func)(u64, u64, void *))
{
	struct resource res = {};
	int ret = -1;

	res.start = start;
	res.end = end;
	res.flags = flags;
	while (res.start < res.end && !find_next_iomem_res(&res, name, false)) {
		ret = func(res.start, res.end, arg);
		if (ret)
			break;
		res.start = res.end + 1;
		res.end = end;
	}
	return ret;
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *))
{
	struct resource res = {};
	int ret = -1;

	res.start = start;
	res.end = end;
	res.flags = RES_FLAG_MEM | RES_FLAG_BUSY;
	while (res.start < res.end && !find_next_iomem_res(&res, "System RAM", true)) {
		ret = func(res.start, res.end, arg);
		if (ret)
			break;
		res.start = res.end + 1;
		res.end = end;
	}
	return ret;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	struct resource res = {};
	u64 orig_end;
	int ret = -1;

	res.start = (u64)start_pfn << PAGE_SHIFT;
	res.end = ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
	res.flags = RES_FLAG_MEM | RES_FLAG_BUSY;
	orig_end = res.end;
	while (res.start < res.end && !find_next_iomem_res(&res, "System RAM", true)) {
		unsigned long pfn = (res.start + PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long end_pfn = (res.end + 1) >> PAGE_SHIFT;
		if (end_pfn > pfn)
			ret = func(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		res.start = res.end + 1;
		res.end = orig_end;
	}
	return ret;
}

static int __is_ram(unsigned long, unsigned long, void *)
{
	return 1;
}

int page_is_ram(unsigned long pfn)
{
	return walk_system_ram_range(pfn, 1, NULL, __is_ram) == 1;
}

int region_is_ram(resource_size_t start, unsigned long size)
{
	resource_size_t end = start + size - 1;
	int ret = -1;

	spin_lock_guard g(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
		if (p->end < start)
			continue;
		// Past the region, or overlapping without containing it: -1.
		if (p->start <= start && end <= p->end)
			ret = p->flags == (RES_FLAG_MEM | RES_FLAG_BUSY) && p->name &&
			      !strcmp(p->name, "System RAM");
		break;
	}
	return ret;
}

static inline u64 pfn_down(u64 addr)
{
	return addr >> PAGE_SHIFT;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	spin_lock_guard g(&resource_lock);
	int err = 0;

	for (struct resource *p = iomem_resource.child; p; p = r_next(p)) {
		if (p->start >= addr + size || p->end < addr)
			continue;
		if (pfn_down(p->start) <= pfn_down(addr) && pfn_down(p->end) >= pfn_down(addr + size - 1))
			continue;
		// A busy node is a driver's mapping of part of a device, not the device itself:
		// mapping only part of it is legitimate.
		if (p->flags & RES_FLAG_BUSY)
			continue;
		printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
		       (unsigned long long)addr, (unsigned long long)(addr + size - 1), p->name, p);
		err = -1;
		break;
	}
	return err;
}

static int strict_iomem_checks = 1;

int iomem_is_exclusive(u64 addr)
{
	int err = 0;

	if (!strict_iomem_checks)
		return 0;
	addr &= ~(u64)(PAGE_SIZE - 1);
	spin_lock_guard g(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = r_next(p)) {
		// Pre-order: once a node starts past the page, every later one does too.
		if (p->start >= addr + PAGE_SIZE)
			break;
		if (p->end < addr)
			continue;
		if ((p->flags & RES_FLAG_BUSY) && (p->flags & RES_FLAG_EXCLUSIVE)) {
			err = 1;
			break;
		}
	}
	return err;
}

struct resource *r_next(struct resource *p)
{
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

// Deeper nodes are shown at the indent of this depth.
#define MAX_IORES_LEVEL 5

int r_show(const struct resource *root, const struct resource *r, char *buf, size_t size)
{
	int width = root->end < 0x10000 ? 4 : 8;
	int depth = 0;

	for (const struct resource *p = r; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
		if (!p->parent || p->parent == root)
			break;
	return scnprintf(buf, size, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width,
			 (unsigned long long)r->start, width, (unsigned long long)r->end,
			 r->name ? r->name : "<BAD>");
}

// "reserve=start,size[,start,size...]": ranges no driver may probe, port space below 0x10000.
#define MAXRESERVE 4
static int __init reserve_setup(char *str)
{
	static int reserved;
	static struct resource reserve[MAXRESERVE];

	for (;;) {
		int io_start, io_num;
		int x = reserved;

		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		if (x < MAXRESERVE) {
			struct resource *res = reserve + x;
			res->name = "reserved";
			res->start = (unsigned int)io_start;
			res->end = res->start + (unsigned int)io_num - 1;
			res->flags = RES_FLAG_BUSY;
			res->child = NULL;
			if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource,
					     res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);

static int __init strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}
__setup("iomem=", strict_iomem);

// ---- /proc/ioports and /proc/iomem ----

static int ioresources_show(struct seq_file *m, void *)
{
	struct resource *root = (struct resource *)m->private_;
	char line[128];

	spin_lock_guard g(&resource_lock);
	for (struct resource *p = root->child; p; p = r_next(p)) {
		r_show(root, p, line, sizeof(line));
		seq_puts(m, line);
	}
	return 0;
}

static int ioports_open(struct inode *, struct file *file)
{
	return single_open(file, ioresources_show, &ioport_resource);
}

static int iomem_open(struct inode *, struct file *file)
{
	return single_open(file, ioresources_show, &iomem_resource);
}

static const struct file_operations proc_ioports_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ioports_open,
	.release = single_release,
};

static const struct file_operations proc_iomem_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = iomem_open,
	.release = single_release,
};

static int __init ioresources_init(void)
{
	proc_create("ioports", 0, NULL, &proc_ioports_operations);
	proc_create("iomem", 0, NULL, &proc_iomem_operations);
	return 0;
}
fs_initcall(ioresources_init);
