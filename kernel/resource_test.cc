// The resource tree: placing, inserting, adjusting, allocating and releasing on small trees of
// their own, the region claims, the RAM walks, the /proc renderings, and what start-up entered.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ioport.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/setup.h>

// Renders a tree as /proc/iomem or /proc/ioports would.
static const char *render(const struct resource *root)
{
	static char out[2048];
	size_t len = 0;

	out[0] = '\0';
	for (struct resource *p = root->child; p; p = r_next(p)) {
		if (p == root)
			break;
		len += r_show(root, p, out + len, sizeof(out) - len);
	}
	return out;
}

#define RES(s, e, n, f) { .start = (s), .end = (e), .name = (n), .flags = (f) }

static void request_and_conflict(struct ktest *t)
{
	struct resource root = RES(0, 0xffff, "root", RES_FLAG_IO);
	struct resource a = RES(0x1800, 0x27ff, "a", RES_FLAG_IO);
	struct resource b = RES(0x1000, 0x1fff, "b", RES_FLAG_IO);
	struct resource c = RES(0x100, 0xfff, "c", RES_FLAG_IO);
	struct resource outside = RES(0xff00, 0x100ff, "outside", RES_FLAG_IO);
	struct resource empty = RES(0x20, 0x1f, "empty", RES_FLAG_IO);

	KTEST_EXPECT_EQ(t, request_resource(&root, &a), 0);
	KTEST_EXPECT(t, request_resource_conflict(&root, &b) == &a);
	KTEST_EXPECT(t, request_resource_conflict(&root, &outside) == &root);
	KTEST_EXPECT(t, request_resource_conflict(&root, &empty) == &root);
	KTEST_EXPECT_EQ(t, request_resource(&root, &c), 0);
	KTEST_EXPECT_STREQ(t, render(&root), "0100-0fff : c\n1800-27ff : a\n");
	KTEST_EXPECT(t, lookup_resource(&root, 0x1800) == &a);
	KTEST_EXPECT(t, lookup_resource(&root, 0x1801) == NULL);

	KTEST_EXPECT_EQ(t, release_resource(&a), 0);
	KTEST_EXPECT(t, a.parent == NULL);
	KTEST_EXPECT_EQ(t, release_resource(&a), -EINVAL);
	KTEST_EXPECT_EQ(t, request_resource(&root, &b), 0);
	KTEST_EXPECT_STREQ(t, render(&root), "0100-0fff : c\n1000-1fff : b\n");
}

static void insert_above_children(struct ktest *t)
{
	struct resource root = RES(0, ~0ULL, "root", RES_FLAG_MEM);
	struct resource lo = RES(0x0, 0x9ffff, "lo", RES_FLAG_MEM);
	struct resource vga = RES(0xa0000, 0xbffff, "vga", RES_FLAG_MEM);
	struct resource rom = RES(0xf0000, 0xfffff, "rom", RES_FLAG_MEM);
	struct resource big = RES(0x0, 0xfffff, "big", RES_FLAG_MEM);
	struct resource partial = RES(0x80000, 0x17ffff, "partial", RES_FLAG_MEM);
	struct resource inner = RES(0xa8000, 0xaffff, "inner", RES_FLAG_MEM);

	request_resource(&root, &lo);
	request_resource(&root, &vga);
	request_resource(&root, &rom);
	KTEST_EXPECT(t, insert_resource_conflict(&root, &partial) == &lo);
	KTEST_EXPECT_EQ(t, insert_resource(&root, &big), 0);
	// Inserting descends into the node that contains the new one.
	KTEST_EXPECT_EQ(t, insert_resource(&root, &inner), 0);
	KTEST_EXPECT(t, inner.parent == &vga);
	KTEST_EXPECT_STREQ(t, render(&root),
			   "00000000-000fffff : big\n"
			   "  00000000-0009ffff : lo\n"
			   "  000a0000-000bffff : vga\n"
			   "    000a8000-000affff : inner\n"
			   "  000f0000-000fffff : rom\n");

	// Inserting a node that is already in the tree is a caller's bug.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, insert_resource_conflict(&root, &lo) == &lo);
	KTEST_FAULT_END(t);
}

static void expand_to_fit(struct ktest *t)
{
	struct resource root = RES(0, 0xffff, "root", RES_FLAG_IO);
	struct resource a = RES(0x100, 0x1ff, "a", RES_FLAG_IO);
	struct resource n = RES(0x180, 0x2ff, "n", RES_FLAG_IO);

	request_resource(&root, &a);
	insert_resource_expand_to_fit(&root, &n);
	KTEST_EXPECT_EQ(t, n.start, 0x100);
	KTEST_EXPECT_EQ(t, n.end, 0x2ff);
	KTEST_EXPECT(t, a.parent == &n);
}

static void adjust(struct ktest *t)
{
	struct resource root = RES(0, 0xffff, "root", RES_FLAG_IO);
	struct resource a = RES(0x100, 0x1ff, "a", RES_FLAG_IO);
	struct resource b = RES(0x400, 0x4ff, "b", RES_FLAG_IO);
	struct resource c = RES(0x800, 0x8ff, "c", RES_FLAG_IO);
	struct resource child = RES(0x440, 0x44f, "child", RES_FLAG_IO);

	request_resource(&root, &a);
	request_resource(&root, &b);
	request_resource(&root, &c);
	request_resource(&b, &child);

	static const struct {
		resource_size_t start, size;
		int rc;
	} cases[] = {
		{ 0x200, 0x600, 0 },	// grows into the gaps on both sides
		{ 0x1ff, 0x100, -EBUSY }, // reaches into the previous sibling
		{ 0x400, 0x401, -EBUSY }, // reaches into the next sibling
		{ 0x441, 0x100, -EBUSY }, // would leave its child outside
		{ 0x440, 0x10, 0 },	// shrinks to exactly its child
		{ 0xff00, 0x101, -EBUSY }, // beyond the parent
	};
	for (const auto &c : cases) {
		resource_size_t s = b.start, e = b.end;
		int rc = adjust_resource(&b, c.start, c.size);
		KTEST_EXPECT_EQ(t, rc, c.rc);
		if (rc) {
			KTEST_EXPECT_EQ(t, b.start, s);
			KTEST_EXPECT_EQ(t, b.end, e);
		} else {
			KTEST_EXPECT_EQ(t, b.start, c.start);
			KTEST_EXPECT_EQ(t, b.end, c.start + c.size - 1);
		}
	}
}

// Places allocations at the candidate's start rounded up to 0x800 instead of the plain start.
static resource_size_t align_800(void *, const struct resource *avail, resource_size_t,
				 resource_size_t)
{
	resource_size_t start = avail->start;
	return ALIGN(start, 0x800);
}

static void allocate(struct ktest *t)
{
	struct resource root = RES(0, 0xffff, "PCI IO", RES_FLAG_IO);
	struct resource used = RES(0x1000, 0x10ff, "used", RES_FLAG_IO);
	struct resource n1 = RES(0, 0, "n1", RES_FLAG_IO);
	struct resource n2 = RES(0, 0, "n2", RES_FLAG_IO);
	struct resource n3 = RES(0, 0, "n3", RES_FLAG_IO);
	struct resource unset = RES(0, 0, "unset", RES_FLAG_IO | RES_FLAG_UNSET);

	request_resource(&root, &used);
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &n1, 0x100, 0x1000, 0x1fff, 0x100, NULL, NULL), 0);
	KTEST_EXPECT_EQ(t, n1.start, 0x1100);
	KTEST_EXPECT_EQ(t, n1.end, 0x11ff);
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &n2, 0x100, 0x1000, 0x1fff, 0x100, align_800, NULL), 0);
	KTEST_EXPECT_EQ(t, n2.start, 0x1800);
	// No room left that is aligned and big enough.
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &n3, 0x800, 0x1000, 0x1fff, 0x800, NULL, NULL), -EBUSY);
	// A node not yet assigned an address is placed like any other.
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &unset, 0x10, 0x4000, 0xffff, 0x10, NULL, NULL), 0);
	KTEST_EXPECT_EQ(t, unset.start, 0x4000);
	release_resource(&unset);
	// An alignment that wraps the window's start around is no fit either.
	struct resource top = RES(0, 0, "top", RES_FLAG_IO);
	struct resource root64 = RES(~0ULL - 0xff, ~0ULL, "r", RES_FLAG_IO);
	KTEST_EXPECT_EQ(t, allocate_resource(&root64, &top, 0x10, 0, ~0ULL, 0x1000, NULL, NULL), -EBUSY);

	// Reallocating a placed node counts its own space as free: it may grow in place.
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &n1, 0x200, 0x1000, 0x1fff, 0x100, NULL, NULL), 0);
	KTEST_EXPECT_EQ(t, n1.start, 0x1100);
	KTEST_EXPECT_EQ(t, n1.end, 0x12ff);
	// ... or move when its place is too small.
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &n1, 0x800, 0x1000, 0x3fff, 0x800, NULL, NULL), 0);
	KTEST_EXPECT_EQ(t, n1.start, 0x2000);
	KTEST_EXPECT(t, n1.parent == &root);
	KTEST_EXPECT_STREQ(t, render(&root), "1000-10ff : used\n1800-18ff : n2\n2000-27ff : n1\n");
}

static void release_children(struct ktest *t)
{
	struct resource root = RES(0, 0xffff, "root", RES_FLAG_IO);
	struct resource a = RES(0x100, 0x1ff, "a", RES_FLAG_IO);
	struct resource b = RES(0x120, 0x13f, "b", RES_FLAG_IO);
	struct resource c = RES(0x200, 0x2ff, "c", RES_FLAG_IO);

	request_resource(&root, &a);
	request_resource(&a, &b);
	request_resource(&root, &c);
	release_child_resources(&root);
	KTEST_EXPECT(t, root.child == NULL);
	KTEST_EXPECT(t, a.parent == NULL && a.child == NULL && b.parent == NULL);
	// Detached nodes keep their sizes, moved to address 0.
	KTEST_EXPECT_EQ(t, a.start, 0);
	KTEST_EXPECT_EQ(t, a.end, 0xff);
	KTEST_EXPECT_EQ(t, b.end, 0x1f);
	KTEST_EXPECT_EQ(t, c.end, 0xff);
}

static void alignment(struct ktest *t)
{
	struct resource s = RES(0x1000, 0x1fff, "s", RES_FLAG_MEM | RES_FLAG_SIZEALIGN);
	struct resource a = RES(0x3000, 0x3fff, "a", RES_FLAG_MEM | RES_FLAG_STARTALIGN);
	struct resource n = RES(0x3000, 0x3fff, "n", RES_FLAG_MEM);

	KTEST_EXPECT_EQ(t, resource_alignment(&s), 0x1000);
	KTEST_EXPECT_EQ(t, resource_alignment(&a), 0x3000);
	KTEST_EXPECT_EQ(t, resource_alignment(&n), 0);
}

static void regions(struct ktest *t)
{
	struct resource root = RES(0, 0xffff, "root", RES_FLAG_IO);
	struct resource bridge = RES(0x1000, 0x1fff, "bridge", RES_FLAG_IO);

	request_resource(&root, &bridge);
	struct resource *r1 = __request_region(&root, 0x1100, 0x10, "dev1", 0);
	KTEST_ASSERT(t, r1 != NULL);
	// Regions nest into the container that nobody claims, and carry its type and "busy".
	KTEST_EXPECT(t, r1->parent == &bridge);
	KTEST_EXPECT_EQ(t, r1->flags, RES_FLAG_IO | RES_FLAG_BUSY);
	// A busy region is a leaf: nothing is placed inside it.
	KTEST_EXPECT(t, __request_region(&root, 0x1104, 0x4, "dev2", 0) == NULL);
	KTEST_EXPECT(t, __request_region(&root, 0x1108, 0x10, "dev2", 0) == NULL);
	struct resource *r2 = __request_region(&root, 0x3000, 0x8, "dev3", 0);
	KTEST_ASSERT(t, r2 != NULL);
	KTEST_EXPECT(t, r2->parent == &root);
	KTEST_EXPECT_STREQ(t, render(&root),
			   "1000-1fff : bridge\n"
			   "  1100-110f : dev1\n"
			   "3000-3007 : dev3\n");

	// Releasing must name the region exactly.
	__release_region(&root, 0x1100, 0x8);
	KTEST_EXPECT(t, r1->parent == &bridge);
	__release_region(&root, 0x1100, 0x10);
	__release_region(&root, 0x3000, 0x8);
	KTEST_EXPECT_STREQ(t, render(&root), "1000-1fff : bridge\n");
	// The released nodes are reused.
	struct resource *r3 = __request_region(&root, 0x1100, 0x10, "dev1", 0);
	KTEST_EXPECT(t, r3 == r2 || r3 == r1);
	__release_region(&root, 0x1100, 0x10);
}

// Region nodes made after start-up are given back when released. Many are held at once, so that
// the few boot nodes a free list may hold cannot serve them all; the first round only warms the
// caches up.
static void region_nodes_are_freed(struct ktest *t)
{
	enum { REGIONS = 2048, ROUNDS = 5 };
	struct resource root = RES(0, 0xfffffff, "root", RES_FLAG_MEM);
	unsigned long before = 0;

	for (int round = 0; round < ROUNDS; round++) {
		if (round == 1)
			before = ktest_free_pages();
		for (int i = 0; i < REGIONS; i++)
			KTEST_ASSERT(t, __request_region(&root, i * 0x10, 0x10, "r", 0) != NULL);
		for (int i = 0; i < REGIONS; i++)
			__release_region(&root, i * 0x10, 0x10);
		KTEST_ASSERT(t, root.child == NULL);
	}
	unsigned long after = ktest_free_pages();
	KTEST_EXPECT_LT(t, (long)before - (long)after, 32);
}

static void resource_lists(struct ktest *t)
{
	enum { EXTRA = 1900, ROUNDS = 1024 };
	struct resource own = RES(0x100, 0x1ff, "own", RES_FLAG_IO);
	LIST_HEAD(list);

	// Without a node of the creator's the entry uses its own; the extra bytes come zeroed.
	struct resource_entry *e = resource_list_create_entry(NULL, EXTRA);
	KTEST_ASSERT(t, e != NULL);
	memset(e + 1, 0xff, EXTRA);
	kfree(e);
	e = resource_list_create_entry(NULL, EXTRA);
	KTEST_ASSERT(t, e != NULL);
	KTEST_EXPECT(t, e->res == &e->__res);
	KTEST_EXPECT(t, list_empty(&e->node));
	KTEST_EXPECT_EQ(t, e->offset, 0);
	KTEST_EXPECT_EQ(t, memchr_inv(e + 1, 0, EXTRA), NULL);
	list_add_tail(&e->node, &list);

	e = resource_list_create_entry(&own, 0);
	KTEST_ASSERT(t, e != NULL);
	KTEST_EXPECT(t, e->res == &own);
	list_add_tail(&e->node, &list);

	resource_list_free(&list);
	KTEST_EXPECT(t, list_empty(&list));
	KTEST_EXPECT_EQ(t, own.start, 0x100);

	// Entries of about 2 KiB each: kept ones would cost hundreds of pages over the loop.
	unsigned long before = ktest_free_pages();
	for (int i = 0; i < ROUNDS; i++) {
		for (int j = 0; j < 2; j++) {
			e = resource_list_create_entry(NULL, EXTRA);
			KTEST_ASSERT(t, e != NULL);
			list_add_tail(&e->node, &list);
		}
		resource_list_free(&list);
	}
	unsigned long after = ktest_free_pages();
	KTEST_EXPECT_LT(t, (long)before - (long)after, 128);
}

static void renderings(struct ktest *t)
{
	struct resource io = RES(0, 0xffff, "PCI IO", RES_FLAG_IO);
	struct resource mem = RES(0, ~0ULL, "PCI mem", RES_FLAG_MEM);
	struct resource n[7] = {};
	struct resource m = RES(0x100000, 0xfffffffffULL, NULL, RES_FLAG_MEM);

	// A chain of seven nested nodes: the indent stops growing at the fifth level.
	for (int i = 0; i < 7; i++) {
		n[i].start = 0x100 + i;
		n[i].end = 0x1ff - i;
		n[i].name = "n";
		KTEST_EXPECT_EQ(t, request_resource(i ? &n[i - 1] : &io, &n[i]), 0);
	}
	KTEST_EXPECT_STREQ(t, render(&io),
			   "0100-01ff : n\n"
			   "  0101-01fe : n\n"
			   "    0102-01fd : n\n"
			   "      0103-01fc : n\n"
			   "        0104-01fb : n\n"
			   "          0105-01fa : n\n"
			   "          0106-01f9 : n\n");
	// Memory space is shown with 8 digits at least; a node without a name is flagged.
	request_resource(&mem, &m);
	KTEST_EXPECT_STREQ(t, render(&mem), "00100000-fffffffff : <BAD>\n");
}

// The RAM walks look at the memory tree itself: the case lends it a fixture and gives it back.
static int count_ram(u64 start, u64 end, void *arg)
{
	u64 *total = (u64 *)arg;
	*total += end - start + 1;
	return 0;
}

static int count_pages(unsigned long pfn, unsigned long nr, void *arg)
{
	unsigned long *pages = (unsigned long *)arg;
	(void)pfn;
	*pages += nr;
	return 0;
}

static void ram_walks(struct ktest *t)
{
	struct resource ram1 = RES(0x1000, 0x9fbff, "System RAM", RES_FLAG_MEM | RES_FLAG_BUSY);
	struct resource rsv = RES(0x9fc00, 0x9ffff, "reserved", RES_FLAG_MEM | RES_FLAG_BUSY);
	struct resource pci = RES(0xa0000, 0xbffff, "PCI Bus", RES_FLAG_MEM);
	struct resource ram2 = RES(0x100000, 0x7ffffff, "System RAM", RES_FLAG_MEM | RES_FLAG_BUSY);
	struct resource code = RES(0x1000000, 0x13fffff, "Kernel code", RES_FLAG_MEM | RES_FLAG_BUSY);
	struct resource excl = RES(0xb0000, 0xb0fff, "excl", RES_FLAG_MEM | RES_FLAG_BUSY | RES_FLAG_EXCLUSIVE);
	struct resource *saved = iomem_resource.child;

	iomem_resource.child = NULL;
	request_resource(&iomem_resource, &ram1);
	request_resource(&iomem_resource, &rsv);
	request_resource(&iomem_resource, &pci);
	request_resource(&iomem_resource, &ram2);
	request_resource(&ram2, &code);
	request_resource(&pci, &excl);

	u64 total = 0;
	KTEST_EXPECT_EQ(t, walk_system_ram_res(0, 0x1ffffff, &total, count_ram), 0);
	KTEST_EXPECT_EQ(t, total, (0x9fc00 - 0x1000) + (0x2000000 - 0x100000));
	total = 0;
	// Clipped to the range asked for.
	KTEST_EXPECT_EQ(t, walk_system_ram_res(0x80000, 0x17ffff, &total, count_ram), 0);
	KTEST_EXPECT_EQ(t, total, (0x9fc00 - 0x80000) + 0x80000);
	KTEST_EXPECT_EQ(t, walk_system_ram_res(0xa0000, 0xfffff, &total, count_ram), -1);
	total = 0;
	KTEST_EXPECT_EQ(t, walk_iomem_res("Kernel code", RES_FLAG_MEM | RES_FLAG_BUSY, 0, ~0ULL, &total, count_ram), 0);
	KTEST_EXPECT_EQ(t, total, 0x400000);

	// Whole pages only: the RAM that ends at 0x9fbff leaves 0x9f partial.
	unsigned long pages = 0;
	KTEST_EXPECT_EQ(t, walk_system_ram_range(0, 0x100, &pages, count_pages), 0);
	KTEST_EXPECT_EQ(t, pages, 0x9f - 1);
	KTEST_EXPECT(t, page_is_ram(0x9e));
	KTEST_EXPECT(t, !page_is_ram(0x9f));
	KTEST_EXPECT(t, !page_is_ram(0));
	KTEST_EXPECT(t, page_is_ram(0x1000));

	KTEST_EXPECT_EQ(t, region_is_ram(0x200000, 0x1000), 1);
	KTEST_EXPECT_EQ(t, region_is_ram(0xa0000, 0x1000), 0);
	KTEST_EXPECT_EQ(t, region_is_ram(0x9f000, 0x2000), -1);
	KTEST_EXPECT_EQ(t, region_is_ram(0x10000000, 0x1000), -1);

	KTEST_EXPECT(t, iomem_is_exclusive(0xb0800));
	KTEST_EXPECT(t, !iomem_is_exclusive(0xb1000));
	KTEST_EXPECT_EQ(t, iomem_map_sanity_check(0xa0000, 0x20000), 0);
	// Mapping across the end of a device's window is suspicious; across a busy node is not.
	KTEST_EXPECT_EQ(t, iomem_map_sanity_check(0xbf000, 0x2000), -1);
	KTEST_EXPECT_EQ(t, iomem_map_sanity_check(0x9f000, 0x1000), 0);

	iomem_resource.child = saved;
}

static void split_reservation(struct ktest *t)
{
	struct resource root = RES(0, 0xfffff, "root", RES_FLAG_MEM);
	struct resource a = RES(0x2000, 0x2fff, "a", RES_FLAG_MEM | RES_FLAG_BUSY);
	struct resource b = RES(0x5000, 0x5fff, "b", RES_FLAG_MEM | RES_FLAG_BUSY);

	request_resource(&root, &a);
	request_resource(&root, &b);
	// Around two nodes in the way: three pieces.
	reserve_region_with_split(&root, 0x1000, 0x6fff, "buf");
	KTEST_EXPECT_STREQ(t, render(&root),
			   "00001000-00001fff : buf\n"
			   "00002000-00002fff : a\n"
			   "00003000-00004fff : buf\n"
			   "00005000-00005fff : b\n"
			   "00006000-00006fff : buf\n");
}

// The node that starts at `start`, below any bridge window that holds it: host bridges put
// their windows into the trees, and the boot's own ranges sit inside them.
static struct resource *lookup_below_windows(struct resource *root, resource_size_t start)
{
	for (struct resource *p = root->child; p; p = p->sibling) {
		if (start < p->start || start > p->end)
			continue;
		if (p->flags & 0x00200000UL) // a bridge window
			return lookup_below_windows(p, start);
		return p->start == start ? p : NULL;
	}
	return NULL;
}

static void boot_trees(struct ktest *t)
{
	static const struct {
		resource_size_t start, end;
		const char *name;
	} legacy[] = {
		{ 0x00, 0x1f, "dma1" },	  { 0x20, 0x21, "pic1" },	  { 0x40, 0x43, "timer0" },
		{ 0x50, 0x53, "timer1" }, { 0x60, 0x60, "keyboard" },	  { 0x64, 0x64, "keyboard" },
		{ 0x80, 0x8f, "dma page reg" }, { 0xa0, 0xa1, "pic2" }, { 0xc0, 0xdf, "dma2" },
		{ 0xf0, 0xff, "fpu" },
	};
	char line[64];

	for (const auto &l : legacy) {
		struct resource *r = lookup_below_windows(&ioport_resource, l.start);
		KTEST_ASSERT(t, r != NULL);
		KTEST_EXPECT_EQ(t, r->end, l.end);
		KTEST_EXPECT_EQ(t, r->flags, RES_FLAG_IO | RES_FLAG_BUSY);
		KTEST_EXPECT_STREQ(t, r->name, l.name);
	}
	r_show(&ioport_resource, lookup_below_windows(&ioport_resource, 0x80), line, sizeof(line));
	// Indented by its depth below the window.
	KTEST_EXPECT(t, strstr(line, "0080-008f : dma page reg\n") != NULL);
	// The image sits in RAM, its three parts nested inside.
	struct resource *ram = NULL;
	for (struct resource *p = iomem_resource.child; p; p = p->sibling)
		if (p->start <= __pa(_text) && p->end >= __pa(_end))
			ram = p;
	KTEST_ASSERT(t, ram != NULL);
	KTEST_EXPECT_STREQ(t, ram->name, "System RAM");
	KTEST_EXPECT_EQ(t, ram->flags, RES_FLAG_MEM | RES_FLAG_BUSY);
	KTEST_ASSERT(t, ram->child != NULL);
	KTEST_EXPECT_STREQ(t, ram->child->name, "Kernel code");
	KTEST_EXPECT_EQ(t, ram->child->start, __pa(_text));
	KTEST_ASSERT(t, ram->child->sibling != NULL);
	KTEST_EXPECT_STREQ(t, ram->child->sibling->name, "Kernel data");
	KTEST_EXPECT_EQ(t, ram->child->sibling->start, ram->child->end + 1);
	KTEST_EXPECT(t, lookup_below_windows(&iomem_resource, 0xa0000) != NULL);
	KTEST_EXPECT_STREQ(t, lookup_below_windows(&iomem_resource, 0xa0000)->name, "Video RAM area");
}

// The first 0x1000-aligned free stretch of 0x1000 at the top of `root` from `from` to `limit`.
static resource_size_t free_stretch(struct resource *root, resource_size_t from,
				    resource_size_t limit)
{
	resource_size_t at = from;

	for (struct resource *p = root->child; p; p = p->sibling) {
		if (p->end < at)
			continue;
		if (p->start >= at + 0x1000)
			break;
		at = (p->end + 0x1000) & ~(resource_size_t)0xfff;
	}
	return at + 0xfff <= limit ? at : 0;
}

// Each reserve= pair claims a range no driver may take: ports below 0x10000, memory above. The
// option runs before any bus, but here the host bridges' windows may cover every port and all
// memory an int can name: then the pairs must be refused, not placed over a window.
static void reserve_option(struct ktest *t)
{
	static char value[64];
	int (*setup)(char *) = NULL;
	resource_size_t gap;

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, "reserve="))
			setup = p->setup_func;
	KTEST_ASSERT(t, setup != NULL);
	// A free stretch of ports, else of memory below 2 GB (the option's numbers are ints).
	gap = free_stretch(&ioport_resource, 0x400, 0xffff);
	if (!gap)
		gap = free_stretch(&iomem_resource, 0x100000, 0x7fffffff);
	if (!gap) {
		struct resource *w = ioport_resource.child;

		KTEST_ASSERT(t, w != NULL);
		snprintf(value, sizeof(value), "%#llx,0x20", (unsigned long long)w->start);
		KTEST_EXPECT_EQ(t, setup(value), 1);
		KTEST_EXPECT(t, ioport_resource.child == w && strcmp(w->name, "reserved"));
		return;
	}
	snprintf(value, sizeof(value), "%#llx,0x20,%#llx,0x10", (unsigned long long)gap,
		 (unsigned long long)gap + 0x10);
	KTEST_EXPECT_EQ(t, setup(value), 1);
	struct resource *root = gap < 0x10000 ? &ioport_resource : &iomem_resource;
	struct resource *r = lookup_resource(root, gap);
	KTEST_ASSERT(t, r != NULL);
	KTEST_EXPECT_STREQ(t, r->name, "reserved");
	KTEST_EXPECT_EQ(t, r->end, gap + 0x1f);
	KTEST_EXPECT(t, r->flags & RES_FLAG_BUSY);
	// The second pair overlaps the first: it is not placed and uses no slot.
	KTEST_EXPECT(t, lookup_resource(root, gap + 0x10) == NULL);
	release_resource(r);
}

KTEST_SUITE(resource, KTEST_CASE(request_and_conflict), KTEST_CASE(insert_above_children),
	    KTEST_CASE(expand_to_fit), KTEST_CASE(adjust), KTEST_CASE(allocate),
	    KTEST_CASE(release_children), KTEST_CASE(alignment), KTEST_CASE(regions),
	    KTEST_CASE(region_nodes_are_freed), KTEST_CASE(resource_lists),
	    KTEST_CASE(renderings), KTEST_CASE(ram_walks), KTEST_CASE(split_reservation),
	    KTEST_CASE(boot_trees), KTEST_CASE(reserve_option));
