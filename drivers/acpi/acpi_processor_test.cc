// The processor objects: APIC ids from MADT entries and _MAT buffers, the logical-CPU rule, the
// capability word of _PDC, the PIIX4 errata on a fake configuration space, the machine's own
// processors bound to their CPU devices, and a table of the suite's (tools/aml_vectors.py,
// table "processor") whose objects each name a CPU wrongly. The crash suite adds a processor
// from the host's monitor and runs a task on it.
#include "internal.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include "../pci/pci_fixture.h"
#include <acpi/processor.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/ioport.h>
#include <norvo/kthread.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/reboot.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <asm/apic.h>
#include <asm/processor.h>

AML_TEST_TABLE(processor);

// ---- a MADT of the suite's -------------------------------------------------------------------

struct madt_builder {
	u8 buf[512];
	u32 len;
};

static void madt_begin(struct madt_builder *b)
{
	memset(b, 0, sizeof(*b));
	memcpy(b->buf, "APIC", 4);
	b->len = sizeof(struct acpi_table_madt);
}

static u8 *madt_add(struct madt_builder *b, u8 type, u8 length)
{
	u8 *e = b->buf + b->len;

	e[0] = type;
	e[1] = length;
	b->len += length;
	((struct acpi_table_header *)b->buf)->length = b->len;
	return e;
}

static void add_lapic(struct madt_builder *b, u8 proc_id, u8 id, u32 flags)
{
	auto *e = (struct acpi_madt_local_apic *)madt_add(b, ACPI_MADT_TYPE_LOCAL_APIC, 8);

	e->processor_id = proc_id;
	e->id = id;
	e->lapic_flags = flags;
}

static void add_x2apic(struct madt_builder *b, u32 uid, u32 id, u32 flags)
{
	auto *e = (struct acpi_madt_local_x2apic *)madt_add(b, ACPI_MADT_TYPE_LOCAL_X2APIC, 16);

	e->uid = uid;
	e->local_apic_id = id;
	e->lapic_flags = flags;
}

static void add_sapic(struct madt_builder *b, u8 length, u8 proc_id, u8 id, u8 eid, u32 uid,
		      u32 flags)
{
	auto *e = (struct acpi_madt_local_sapic *)madt_add(b, ACPI_MADT_TYPE_LOCAL_SAPIC, length);

	e->processor_id = proc_id;
	e->id = id;
	e->eid = eid;
	e->lapic_flags = flags;
	if (length >= 16)
		e->uid = uid;
}

static void add_gic(struct madt_builder *b, u32 uid, u64 mpidr, u32 flags)
{
	auto *e = (struct acpi_madt_generic_interrupt *)madt_add(b, ACPI_MADT_TYPE_GENERIC_INTERRUPT,
								 76);

	e->uid = uid;
	e->arm_mpidr = mpidr;
	e->flags = flags;
}

static void add_ioapic(struct madt_builder *b, u8 id, u32 address, u32 gsi_base)
{
	auto *e = (struct acpi_madt_io_apic *)madt_add(b, ACPI_MADT_TYPE_IO_APIC, 12);

	e->id = id;
	e->address = address;
	e->global_irq_base = gsi_base;
}

static const struct acpi_table_header *madt_of(struct madt_builder *b)
{
	return (const struct acpi_table_header *)b->buf;
}

static void madt_entries_by_declaration(struct ktest *t)
{
	static struct madt_builder b;

	madt_begin(&b);
	add_lapic(&b, 1, 3, ACPI_MADT_ENABLED);
	add_lapic(&b, 2, 4, 0);
	add_x2apic(&b, 7, 0x21, ACPI_MADT_ENABLED);
	add_x2apic(&b, 8, 0x22, 0);
	add_sapic(&b, 16, 5, 1, 2, 9, ACPI_MADT_ENABLED);
	add_sapic(&b, 12, 6, 2, 3, 0, ACPI_MADT_ENABLED);
	add_gic(&b, 10, 0x100, ACPI_MADT_ENABLED);
	add_gic(&b, 11, 0x101, 0);
	// Matching ids in later entries: the first entry that matches decides.
	add_lapic(&b, 1, 9, ACPI_MADT_ENABLED);

	static const struct {
		int device;
		u32 acpi_id;
		int phys_id;
	} cases[] = {
		{ 0, 1, 3 },	 // local APIC: Processor objects only
		{ 1, 1, -1 },
		{ 0, 2, -1 },	 // disabled
		{ 1, 7, 0x21 },	 // x2APIC: devices only, by uid
		{ 0, 7, -1 },
		{ 1, 8, -1 },
		{ 1, 9, 0x102 }, // SAPIC: devices by uid, (id << 8) | eid
		{ 0, 9, -1 },
		{ 0, 5, 0x102 }, // Processor objects by processor id
		{ 0, 6, 0x203 }, // a 12-byte entry still has a processor id
		{ 1, 6, -1 },	 // but no uid: never a device's
		{ 1, 0x4c0b, -1 }, // what lies where its uid would be is the next entry's header
		{ 1, 10, 0x100 }, // generic interrupt: devices by uid
		{ 1, 11, -1 },
		{ 0, 10, -1 },
		{ 0, 99, -1 },
	};
	for (const auto &c : cases) {
		int got = acpi_madt_phys_id(madt_of(&b), c.device, c.acpi_id);

		KTEST_EXPECT_MSG(t, got == c.phys_id, "device %d id %u: %d, want %d", c.device,
				 c.acpi_id, got, c.phys_id);
	}
}

// Firmware tables that lie about their lengths: nothing past the table is read, and a walk
// that cannot move on ends.
static void madt_walk_stays_inside(struct ktest *t)
{
	static struct madt_builder b;

	// An entry of length 0 ends the walk: the entry after it is not reached.
	madt_begin(&b);
	add_lapic(&b, 1, 3, ACPI_MADT_ENABLED);
	madt_add(&b, ACPI_MADT_TYPE_LOCAL_APIC, 2)[1] = 0;
	add_lapic(&b, 2, 4, ACPI_MADT_ENABLED);
	KTEST_EXPECT_EQ(t, acpi_madt_phys_id(madt_of(&b), 0, 1), 3);
	KTEST_EXPECT_EQ(t, acpi_madt_phys_id(madt_of(&b), 0, 2), -1);

	// A local APIC entry shorter than its structure is not one; the walk goes on past it.
	madt_begin(&b);
	madt_add(&b, ACPI_MADT_TYPE_LOCAL_APIC, 4);
	add_lapic(&b, 2, 4, ACPI_MADT_ENABLED);
	KTEST_EXPECT_EQ(t, acpi_madt_phys_id(madt_of(&b), 0, 2), 4);

	// The last entry runs past the table's end: it is not read, though its bytes match.
	madt_begin(&b);
	add_lapic(&b, 1, 3, ACPI_MADT_ENABLED);
	((struct acpi_table_header *)b.buf)->length -= 2;
	KTEST_EXPECT_EQ(t, acpi_madt_phys_id(madt_of(&b), 0, 1), -1);

	// A table shorter than the MADT's own header holds no entries.
	madt_begin(&b);
	add_lapic(&b, 1, 3, ACPI_MADT_ENABLED);
	((struct acpi_table_header *)b.buf)->length = 20;
	KTEST_EXPECT_EQ(t, acpi_madt_phys_id(madt_of(&b), 0, 1), -1);
	KTEST_EXPECT_EQ(t, acpi_madt_phys_id(NULL, 0, 1), -1);
}

// _MAT is one entry in a buffer: read only as far as the buffer goes.
static void mat_entry_in_its_buffer(struct ktest *t)
{
	static struct madt_builder b;

	madt_begin(&b);
	add_x2apic(&b, 4, 0x30, ACPI_MADT_ENABLED);
	const auto *e = (const struct acpi_subtable_header *)(b.buf + sizeof(struct acpi_table_madt));

	KTEST_EXPECT_EQ(t, acpi_madt_entry_phys_id(e, 16, 1, 4), 0x30);
	KTEST_EXPECT_EQ(t, acpi_madt_entry_phys_id(e, 12, 1, 4), -1);
	KTEST_EXPECT_EQ(t, acpi_madt_entry_phys_id(e, 2, 1, 4), -1);
	KTEST_EXPECT_EQ(t, acpi_madt_entry_phys_id(e, 16, 0, 4), -1);
}

static void ioapic_by_gsi_base(struct ktest *t)
{
	static struct madt_builder b;
	u64 addr = 0;

	madt_begin(&b);
	add_lapic(&b, 0, 0, ACPI_MADT_ENABLED);
	add_ioapic(&b, 1, 0xfec00000, 0);
	add_ioapic(&b, 2, 0xfec01000, 24);
	KTEST_EXPECT_EQ(t, acpi_madt_ioapic_id(madt_of(&b), 24, &addr), 2);
	KTEST_EXPECT_EQ(t, addr, 0xfec01000ull);
	KTEST_EXPECT_EQ(t, acpi_madt_ioapic_id(madt_of(&b), 0, &addr), 1);
	KTEST_EXPECT_EQ(t, addr, 0xfec00000ull);
	addr = 7;
	KTEST_EXPECT_EQ(t, acpi_madt_ioapic_id(madt_of(&b), 8, &addr), -1);
	KTEST_EXPECT_EQ(t, addr, 7ull);
	// The machine's IO-APIC at GSI 0, from the firmware's MADT.
	KTEST_EXPECT_GE(t, acpi_get_ioapic_id(NULL, 0, &addr), 0);
	KTEST_EXPECT_EQ(t, addr, 0xfec00000ull);
}

static void logical_cpu_rule(struct ktest *t)
{
	static const int three[] = { 0, 2, 4 };
	static const int twice[] = { 0, 5, 5 };
	static const struct {
		int phys_id;
		u32 acpi_id;
		const int *ids;
		int nr;
		int cpu;
	} cases[] = {
		{ -1, 0, three, 1, 0 },	 // no APIC id on a uniprocessor: processor 0 runs
		{ -1, 1, three, 1, -1 },
		{ -1, 0, three, 3, -1 }, // but not where more CPUs could be meant
		{ 4, 0, three, 3, 2 },
		{ 3, 0, three, 3, -1 },
		{ 4, 0, three, 2, -1 },	 // only the possible CPUs count
		{ 5, 0, twice, 3, 1 },	 // the first CPU with the id
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, acpi_map_cpuid_in(c.phys_id, c.acpi_id, c.ids, c.nr), c.cpu);
	// The machine: each possible CPU's APIC id leads back to it.
	int cpu;

	for_each_possible_cpu(cpu)
		if (per_cpu(x86_cpu_to_apicid, cpu) != BAD_APICID)
			KTEST_EXPECT_EQ(t, acpi_map_cpuid(per_cpu(x86_cpu_to_apicid, cpu), 0), cpu);
	KTEST_EXPECT_EQ(t, acpi_map_cpuid(0xfe, 0), -1);
}

static void pdc_capabilities(struct ktest *t)
{
	static const struct {
		bool est, msr, mwait;
		int idle;
		u32 caps;
	} cases[] = {
		{ false, false, true, IDLE_NO_OVERRIDE, 0x39A },
		{ true, false, true, IDLE_NO_OVERRIDE, 0xBBB },
		{ true, true, true, IDLE_NO_OVERRIDE, 0xBBF },
		{ false, false, false, IDLE_NO_OVERRIDE, 0x19A },
		{ false, false, true, IDLE_NOMWAIT, 0x09A },
		{ true, true, true, IDLE_NOMWAIT, 0x8BF },
		{ false, false, true, IDLE_HALT, 0x39A },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, acpi_processor_pdc_caps(c.est, c.msr, c.mwait, c.idle), c.caps);
}

static void piix4_errata_by_revision(struct ktest *t)
{
	static const struct {
		u8 revision, isa76, isa77;
		bool throttle, fdma, bmisx;
	} cases[] = {
		{ 0, 0x00, 0x00, true, false, true },
		{ 1, 0x80, 0x00, true, true, true },
		{ 2, 0x00, 0x80, false, true, true },
		{ 3, 0x7f, 0x7f, false, false, true },
		{ 4, 0x80, 0x80, false, false, false }, // later steppings are sound
	};
	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();

		KTEST_ASSERT(t, fp);
		struct fake_fn *isa = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x8086, 0x7110, 0x060100, 0x80);
		struct fake_fn *ide = fake_pci_add(fp, 0, PCI_DEVFN(1, 1), 0x8086, 0x7111, 0x010180, 0);
		struct fake_fn *pm = fake_pci_add(fp, 0, PCI_DEVFN(1, 3), 0x8086, 0x7113, 0x068000, 0);

		fake_pci_set(pm, 0x08, 1, c.revision);
		fake_pci_bar(ide, 4, 16, 1, 0xc040);
		fake_pci_set(isa, 0x76, 1, c.isa76);
		fake_pci_set(isa, 0x77, 1, c.isa77);
		if (!fake_pci_scan(fp)) {
			KTEST_EXPECT(t, false);
			fake_pci_free(fp);
			return;
		}
		struct acpi_processor_errata e = acpi_processor_piix4_errata(
			fake_pci_dev(fp, 0, PCI_DEVFN(1, 3)), fake_pci_dev(fp, 0, PCI_DEVFN(1, 1)),
			fake_pci_dev(fp, 0, PCI_DEVFN(1, 0)));

		KTEST_EXPECT_EQ(t, (bool)e.piix4.throttle, c.throttle);
		KTEST_EXPECT_EQ(t, (bool)e.piix4.fdma, c.fdma);
		KTEST_EXPECT_EQ(t, e.piix4.bmisx, c.bmisx ? 0xc040u : 0u);
		fake_pci_free(fp);
	}
	// No PIIX4 power-management function: no errata.
	struct acpi_processor_errata none = acpi_processor_piix4_errata(NULL, NULL, NULL);
	KTEST_EXPECT(t, !none.piix4.throttle && !none.piix4.fdma && !none.piix4.bmisx);
}

// ---- the machine's processors ------------------------------------------------------------------

static bool link_ends_with(const char *path, const char *tail)
{
	static char target[256];
	long n = sys_readlink(ktest_user_str(path), (char __user *)ktest_user_ptr(target),
			      sizeof(target) - 1);
	size_t len = strlen(tail);

	if (n <= 0 || (size_t)n < len)
		return false;
	target[n] = 0;
	return !strcmp(target + n - len, tail);
}

static void every_cpu_bound(struct ktest *t)
{
	char path[128], want[12];
	int cpu;

	KTEST_ASSERT(t, acpi_test_mounted(t));
	for_each_possible_cpu(cpu) {
		struct acpi_processor *pr = per_cpu(processors, cpu);

		if (!cpu_present(cpu)) {
			KTEST_EXPECT(t, !pr);
			continue;
		}
		KTEST_ASSERT(t, pr);
		KTEST_EXPECT_EQ(t, pr->id, cpu);
		KTEST_EXPECT_EQ(t, pr->phys_id, (int)per_cpu(x86_cpu_to_apicid, cpu));
		KTEST_EXPECT(t, pr->dev == get_cpu_device((unsigned int)cpu));
		struct acpi_device *adev = ACPI_COMPANION(pr->dev);

		KTEST_ASSERT(t, adev);
		KTEST_EXPECT(t, per_cpu(processor_device_array, cpu) == adev);
		KTEST_EXPECT(t, adev->driver_data == pr);
		KTEST_EXPECT(t, adev->handler && adev->handler->attach);
		snprintf(want, sizeof(want), "CPU%X", cpu);
		KTEST_EXPECT_STREQ(t, acpi_device_bid(adev), want);
		KTEST_EXPECT_STREQ(t, acpi_device_class(adev), "processor");
		// The lookup a driver would make from the object finds the same CPU.
		KTEST_EXPECT_EQ(t, acpi_get_cpuid(pr->handle, strcmp(acpi_device_hid(adev), "NVOCPU") != 0,
						  pr->acpi_id),
				cpu);
		// User space sees the links between the object and the CPU's device.
		snprintf(path, sizeof(path), SYS "/bus/acpi/devices/%s/physical_node",
			 dev_name(&adev->dev));
		snprintf(want, sizeof(want), "/cpu%d", cpu);
		KTEST_EXPECT_MSG(t, link_ends_with(path, want), "%s is no link to cpu%d", path, cpu);
		snprintf(path, sizeof(path), SYS "/devices/system/cpu/cpu%d/firmware_node", cpu);
		KTEST_EXPECT_MSG(t, link_ends_with(path, dev_name(&adev->dev)),
				 "%s is no link to %s", path, dev_name(&adev->dev));
	}
}

// ---- objects that name their CPU wrongly --------------------------------------------------------

static struct acpi_device *adev_at(const char *path)
{
	acpi_handle h;
	struct acpi_device *adev = NULL;

	if (acpi_get_handle(NULL, path, &h) || acpi_bus_get_device(h, &adev))
		return NULL;
	return adev;
}

static void wrong_ids_left_unclaimed(struct ktest *t)
{
	static const char *const paths[] = {
		"\\NVP0.PDUP", // a second Processor object with CPU 0's id
		"\\NVP0.DMAT", // a device whose _MAT names CPU 0's APIC
		"\\NVP0.DNUI", // a device without _UID
		"\\NVP0.PUNK", // an id no APIC has, and a processor block of the wrong length
		"\\NVP0.PBLK", // CPU 0's id again, with a throttling block
		"\\NVP0.DABS", // an APIC no CPU has, but not present: not hot-added
	};
	struct acpi_processor *cpu0 = per_cpu(processors, 0);
	struct acpi_device *cpu0_obj = per_cpu(processor_device_array, 0);
	unsigned int present = num_present_cpus();

	KTEST_ASSERT(t, acpi_test_mounted(t));
	KTEST_ASSERT(t, cpu0 && cpu0_obj);
	if (!aml_kit_load(t, aml_processor))
		return;
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(ACPI_ROOT_OBJECT), 0);
	acpi_scan_lock_release();
	for (const char *p : paths) {
		struct acpi_device *adev = adev_at(p);

		KTEST_EXPECT(t, adev);
		if (!adev)
			continue;
		KTEST_EXPECT_MSG(t, !adev->handler && !adev->driver_data, "%s claimed", p);
	}
	// The first object keeps its CPU; no CPU came from the objects.
	KTEST_EXPECT(t, per_cpu(processors, 0) == cpu0);
	KTEST_EXPECT(t, per_cpu(processor_device_array, 0) == cpu0_obj);
	KTEST_EXPECT(t, cpu0->dev && ACPI_COMPANION(cpu0->dev) == cpu0_obj);
	KTEST_EXPECT_EQ(t, num_present_cpus(), present);
	// The refused object's throttling block went back with it.
	struct resource *r = request_region(0x1240, ACPI_PROCESSOR_PBLK_LENGTH, "acpi_processor test");

	KTEST_EXPECT(t, r);
	if (r)
		release_region(0x1240, ACPI_PROCESSOR_PBLK_LENGTH);
	aml_kit_unload(t, "\\NVP0");
	acpi_scan_flush_removals();
}

// _PDC carries revision 1, one word, and the boot CPU's capabilities, on the processors whose
// vendor's methods it describes; others are not asked.
static void pdc_reaches_the_firmware(struct ktest *t)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	acpi_handle h;
	union acpi_object *o = NULL;
	u32 words[3] = {};

	if (!aml_kit_load(t, aml_processor))
		return;
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\NVP0.DPDC", &h) == AE_OK);
	acpi_processor_set_pdc(h);
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\NVP0.DPDC.PDCB", NULL, 0, &o), AE_OK);
	KTEST_EXPECT(t, o && o->type == ACPI_TYPE_BUFFER && o->buffer.length == 12);
	if (o && o->type == ACPI_TYPE_BUFFER && o->buffer.length == 12)
		memcpy(words, o->buffer.pointer, sizeof(words));
	kfree(o);
	if (c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_CENTAUR) {
		KTEST_EXPECT_EQ(t, words[0], 1u);
		KTEST_EXPECT_EQ(t, words[1], 1u);
		KTEST_EXPECT_EQ(t, words[2],
				acpi_processor_pdc_caps(cpu_has(c, X86_FEATURE_EST),
							cpu_has(c, X86_FEATURE_ACPI),
							cpu_has(c, X86_FEATURE_MONITOR),
							boot_option_idle_override));
	} else {
		KTEST_EXPECT(t, !words[0] && !words[1] && !words[2]);
	}
	aml_kit_unload(t, "\\NVP0");
}

KTEST_SUITE(acpi_processor, KTEST_CASE(madt_entries_by_declaration),
	    KTEST_CASE(madt_walk_stays_inside), KTEST_CASE(mat_entry_in_its_buffer),
	    KTEST_CASE(ioapic_by_gsi_base), KTEST_CASE(logical_cpu_rule),
	    KTEST_CASE(pdc_capabilities), KTEST_CASE(pdc_reaches_the_firmware),
	    KTEST_CASE(piix4_errata_by_revision),
	    KTEST_CASE(every_cpu_bound), KTEST_CASE(wrong_ids_left_unclaimed));

// ---- hot-add ------------------------------------------------------------------------------------

static u32 gpe_total(void)
{
	char path[96], buf[32];
	u32 sum = 0;

	for (u32 n = 0; n < acpi_current_gpe_count() && n < 256; n++) {
		snprintf(path, sizeof(path), SYS "/firmware/acpi/interrupts/gpe%02X", n);
		long len = ktest_read_file(path, buf, sizeof(buf) - 1);

		if (len <= 0)
			continue;
		buf[len] = 0;
		sum += (u32)simple_strtoul(skip_spaces(buf), NULL, 10);
	}
	return sum;
}

static struct {
	int ran_on;
	struct completion done;
} pinned;

static int pinned_fn(void *)
{
	pinned.ran_on = (int)raw_smp_processor_id();
	complete(&pinned.done);
	return 0;
}

static void hot_added_cpu_runs(struct ktest *t)
{
	struct acpi_processor *pr;

	KTEST_ASSERT(t, acpi_test_mounted(t));
	KTEST_ASSERT(t, cpu_possible(1) && !cpu_present(1));
	u32 before = gpe_total();

	printk("acpi: add a processor\n");
	KTEST_WAIT_FOR_HOST(READ_ONCE(per_cpu(processors, 1)));
	acpi_scan_flush_removals();
	KTEST_EXPECT_GT(t, gpe_total(), before);
	pr = per_cpu(processors, 1);
	KTEST_ASSERT(t, pr);
	KTEST_EXPECT(t, cpu_present(1) && !cpu_online(1));
	KTEST_EXPECT(t, pr->flags.need_hotplug_init);
	KTEST_EXPECT(t, pr->dev == get_cpu_device(1));
	KTEST_ASSERT(t, pr->dev && ACPI_COMPANION(pr->dev));
	KTEST_EXPECT_STREQ(t, acpi_device_bid(ACPI_COMPANION(pr->dev)), "CPU1");
	KTEST_EXPECT_EQ(t, acpi_map_cpuid(pr->phys_id, pr->acpi_id), 1);

	// Online through sysfs, as user space would ask.
	KTEST_EXPECT_EQ(t, ktest_write_file(SYS "/devices/system/cpu/cpu1/online", "1", 1), 1L);
	KTEST_ASSERT(t, cpu_online(1));

	init_completion(&pinned.done);
	pinned.ran_on = -1;
	struct task_struct *k = kthread_create(pinned_fn, NULL, "hotadd-pinned");

	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, 1);
	wake_up_process(k);
	KTEST_EXPECT(t, wait_for_completion_timeout(&pinned.done, 10 * HZ));
	KTEST_EXPECT_EQ(t, pinned.ran_on, 1);
	if (t->failed)
		return;
	printk("acpi: hot-added CPU1 ran a task\n");
	kernel_power_off();
}

KTEST_SUITE(crash_acpi_processor_hot_add, KTEST_CASE(hot_added_cpu_runs));
