// The kernel's OS services under the interpreter: the counted mapping cache (RAM a page at most,
// firmware memory any length, one mapping shared and kept until its last user), the generic
// address mappings, the SCI's refusals, the ordered hot-plug queue and the table override's
// refusals.
#include <norvo/ktest.h>
#include <norvo/acpi.h>
#include <acpi/acpixf.h>
#include <acpi/acpiosxf.h>
#include <norvo/kmsg_dump.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>
#include <norvo/sched.h>

static int log_lines_with(struct kmsg_dumper *reader, const char *text)
{
	char line[256];
	size_t len;
	int n = 0;

	while (kmsg_dump_get_line(reader, false, line, sizeof(line), &len)) {
		line[len < sizeof(line) ? len : sizeof(line) - 1] = '\0';
		if (strstr(line, text))
			n++;
	}
	return n;
}

static void log_skip(struct kmsg_dumper *reader)
{
	memset(reader, 0, sizeof(*reader));
	reader->active = true;
	kmsg_dump_rewind(reader);
	log_lines_with(reader, "");
}

static bool cached(u64 phys, size_t size)
{
	rcu_read_lock();
	bool found = acpi_os_map_vaddr_lookup(phys, size) != NULL;
	rcu_read_unlock();
	return found;
}

static void mapping_cache(struct ktest *t)
{
	u64 rsdp = acpi_os_get_root_pointer();
	struct kmsg_dumper r;

	KTEST_ASSERT(t, rsdp && acpi_gbl_permanent_mmap);
	KTEST_ASSERT(t, !cached(rsdp, 8));
	// The same firmware range twice is one mapping, gone only with its last user.
	void __iomem *a = acpi_os_map_iomem(rsdp, 8);
	void __iomem *b = acpi_os_map_iomem(rsdp, 8);
	KTEST_ASSERT(t, a && a == b);
	KTEST_EXPECT(t, !memcmp((const void __force *)a, "RSD PTR ", 8));
	void __iomem *c = acpi_os_get_iomem(rsdp, 8);
	KTEST_EXPECT(t, c == a);
	acpi_os_unmap_iomem(a, 8);
	acpi_os_unmap_iomem(b, 8);
	KTEST_EXPECT(t, cached(rsdp, 8));
	// An address the cache never gave out is reported and changes nothing.
	log_skip(&r);
	acpi_os_unmap_iomem((void __iomem *)0x1234, 8);
	KTEST_EXPECT_EQ(t, log_lines_with(&r, "ACPI: acpi_os_unmap_iomem: bad address"), 1);
	KTEST_EXPECT(t, cached(rsdp, 8));
	acpi_os_unmap_iomem(c, 8);
	KTEST_EXPECT(t, !cached(rsdp, 8));
	KTEST_EXPECT(t, acpi_os_get_iomem(rsdp, 8) == NULL);

	// Firmware memory may span pages; ordinary RAM is mapped a page at most.
	u64 fw = rsdp & PAGE_MASK;
	void __iomem *two = acpi_os_map_iomem(fw, 2 * PAGE_SIZE);
	KTEST_EXPECT(t, two != NULL);
	if (two)
		acpi_os_unmap_iomem(two, 2 * PAGE_SIZE);
	struct page *pg = alloc_pages(GFP_KERNEL, 1);
	KTEST_ASSERT(t, pg);
	u64 ram = (u64)page_to_pfn(pg) << PAGE_SHIFT;
	memcpy(page_address(pg), "norvo ram", 10);
	KTEST_EXPECT(t, acpi_os_map_iomem(ram, 2 * PAGE_SIZE) == NULL);
	void __iomem *one = acpi_os_map_iomem(ram, 10);
	KTEST_EXPECT(t, one && !memcmp((const void __force *)one, "norvo ram", 10));
	// The interpreter's reads find the cached mapping.
	u64 v = 0;
	KTEST_EXPECT_EQ(t, acpi_os_read_memory(ram, &v, 32), AE_OK);
	KTEST_EXPECT_EQ(t, v, 0x76726f6eull); // "norv"
	if (one)
		acpi_os_unmap_iomem(one, 10);
	__free_pages(pg, 1);
	KTEST_EXPECT(t, acpi_os_map_iomem(1ull << 32, 8) == NULL);
}

static void generic_addresses(struct ktest *t)
{
	u64 rsdp = acpi_os_get_root_pointer();
	static const struct {
		u8 space, width;
		u64 address;
		int result;
	} cases[] = {
		{ ACPI_ADR_SPACE_SYSTEM_IO, 16, 0x600, 0 }, // not memory: nothing to map
		{ ACPI_ADR_SPACE_SYSTEM_MEMORY, 32, 0, -EINVAL },
		{ ACPI_ADR_SPACE_SYSTEM_MEMORY, 0, 0xf0000, -EINVAL },
		{ ACPI_ADR_SPACE_SYSTEM_MEMORY, 64, 1ull << 32, -EIO },
	};

	for (const auto &c : cases) {
		struct acpi_generic_address gas = { c.space, c.width, 0, 0, c.address };
		KTEST_EXPECT_MSG(t, acpi_os_map_generic_address(&gas) == c.result,
				 "space %u width %u address 0x%llx", c.space, c.width,
				 (unsigned long long)c.address);
	}
	struct acpi_generic_address gas = { ACPI_ADR_SPACE_SYSTEM_MEMORY, 64, 0, 0, rsdp };
	KTEST_ASSERT(t, rsdp && !cached(rsdp, 8));
	KTEST_EXPECT_EQ(t, acpi_os_map_generic_address(&gas), 0);
	KTEST_EXPECT(t, cached(rsdp, 8));
	acpi_os_unmap_generic_address(&gas);
	KTEST_EXPECT(t, !cached(rsdp, 8));
}

static u32 no_sci(void *)
{
	return ACPI_INTERRUPT_NOT_HANDLED;
}

static void sci_refusals(struct ktest *t)
{
	u32 sci = acpi_gbl_FADT.sci_interrupt;

	KTEST_ASSERT(t, acpi_gbl_events_initialized);
	KTEST_EXPECT_EQ(t, acpi_os_install_interrupt_handler(sci + 1, no_sci, NULL), AE_BAD_PARAMETER);
	// Start-up installed the interpreter's: a second one is refused.
	KTEST_EXPECT_EQ(t, acpi_os_install_interrupt_handler(sci, no_sci, NULL), AE_ALREADY_ACQUIRED);
	KTEST_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(sci + 1, no_sci), AE_BAD_PARAMETER);
}

struct order_work {
	struct work_struct work;
	int id;
};

static int order_log[4], order_n;

static void record_order(struct work_struct *w)
{
	struct order_work *o = container_of(w, struct order_work, work);

	order_log[order_n++] = o->id;
}

// The hot-plug queue is ordered: its items run one after the other, in the order queued.
static void hotplug_queue_is_ordered(struct ktest *t)
{
	static struct order_work w[4];

	order_n = 0;
	for (int i = 0; i < 4; i++) {
		w[i].id = i;
		INIT_WORK(&w[i].work, record_order);
		KTEST_EXPECT(t, acpi_queue_hotplug_work(&w[i].work));
	}
	for (int i = 0; i < 4; i++)
		flush_work(&w[i].work);
	KTEST_ASSERT(t, order_n == 4);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, order_log[i], i);
}

static void table_override_refusals(struct ktest *t)
{
	struct acpi_table_header h = {};
	u64 address = 1;
	u32 length = 1;

	memcpy(h.signature, "SSDT", 4);
	memcpy(h.oem_table_id, "NOSUCHTB", 8);
	KTEST_EXPECT_EQ(t, acpi_os_physical_table_override(NULL, &address, &length), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_physical_table_override(&h, NULL, &length), AE_BAD_PARAMETER);
	// A table the initial RAM disk does not have is left as it is.
	KTEST_EXPECT_EQ(t, acpi_os_physical_table_override(&h, &address, &length), AE_OK);
	KTEST_EXPECT(t, address == 0 && length == 0);
}

static int hook_rc;
static u32 hook_seen[3];

static int sleep_hook(u8 state, u32 a, u32 b)
{
	hook_seen[0] = state;
	hook_seen[1] = a;
	hook_seen[2] = b;
	return hook_rc;
}

static void sleep_hooks(struct ktest *t)
{
	static const struct {
		int rc;
		acpi_status status;
	} cases[] = { { 0, AE_OK }, { -5, AE_ERROR }, { 1, AE_CTRL_SKIP } };

	KTEST_EXPECT_EQ(t, acpi_os_prepare_sleep(3, 1, 2), AE_OK); // no hook
	acpi_os_set_prepare_sleep(sleep_hook);
	acpi_os_set_prepare_extended_sleep(sleep_hook);
	for (const auto &c : cases) {
		hook_rc = c.rc;
		KTEST_EXPECT_EQ(t, acpi_os_prepare_sleep(3, 0x1c00, 0x2000), c.status);
		KTEST_EXPECT(t, hook_seen[0] == 3 && hook_seen[1] == 0x1c00 && hook_seen[2] == 0x2000);
		KTEST_EXPECT_EQ(t, acpi_os_prepare_extended_sleep(5, 7, 8), c.status);
		KTEST_EXPECT(t, hook_seen[0] == 5 && hook_seen[1] == 7 && hook_seen[2] == 8);
	}
	acpi_os_set_prepare_sleep(NULL);
	acpi_os_set_prepare_extended_sleep(NULL);
}

KTEST_SUITE(acpi_osl, KTEST_CASE(sleep_hooks), KTEST_CASE(mapping_cache), KTEST_CASE(generic_addresses),
	    KTEST_CASE(sci_refusals), KTEST_CASE(hotplug_queue_is_ordered),
	    KTEST_CASE(table_override_refusals));
