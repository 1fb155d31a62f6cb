// The extended error log: a per-processor, per-bank directory that firmware keeps in memory on
// processors with extended machine-check logging. Each valid entry points to an error status
// block describing a machine check in more detail than the bank registers; the machine-check
// decode chain fetches it, frees the firmware's slot and logs it.
//
// The directory and the blocks are firmware input: an index outside the directory, an address
// outside the error-log area, or a block that fails the record check is not used.
#include "acpi_extlog.h"
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <norvo/acpi.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/apic.h>
#include <norvo/cper.h>
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/slab.h>
#include <norvo/notifier.h>
#include <norvo/ratelimit.h>
#include <norvo/atomic.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/kernel.h>

#define EXT_ELOG_ENTRY_MASK 0xfffffffffffffULL // bits 0-51
#define ELOG_ENTRY_VALID (1ULL << 63)
#define ELOG_ENTRY_LEN 0x1000
#define EMCA_BUG "[Firmware Bug]: Extended error log disabled because of problems parsing f/w tables\n"
#define MCG_ELOG_P (1ULL << 26)
#define FLAG_OS_OPTIN (1u << 0)

struct extlog_l1_head {
	u32 ver;
	u32 hdr_len;
	u64 total_len;
	u64 elog_base;
	u64 elog_len;
	u32 flags;
	u8 rev0[12];
	u32 entries;
	u8 rev1[12];
} __attribute__((packed));
static_assert(sizeof(struct extlog_l1_head) == 64);

static const char extlog_dsm_uuid[] = "663E35AF-CC10-41A4-88EA-5470AF055295";

static u64 l1_dirbase;
static u64 l1_size;
static u32 l1_percpu_entry;
static u64 elog_base;
static size_t elog_size;
static void __iomem *extlog_l1_addr;
static u64 __iomem *l1_entry_base;
static void __iomem *elog_addr;
static void *elog_buf;
static DEFINE_SPINLOCK(elog_buf_lock);

// The record of (cpu, bank), or NULL when the entry is not valid or not inside the area.
static struct acpi_hest_generic_status *extlog_elog_entry_check(int cpu, int bank)
{
	u64 idx, nr_entries, data;
	struct acpi_hest_generic_status *estatus;

	if (cpu < 0 || cpu >= nr_cpu_ids || bank < 0)
		return NULL;
	idx = (u64)per_cpu(x86_cpu_to_apicid, cpu) * l1_percpu_entry + (u64)bank;
	nr_entries = (l1_size - sizeof(struct extlog_l1_head)) / sizeof(u64);
	if (idx >= nr_entries)
		return NULL;
	data = *(volatile u64 __force *)(l1_entry_base + idx);
	if (!(data & ELOG_ENTRY_VALID))
		return NULL;
	data &= EXT_ELOG_ENTRY_MASK;
	if (data < elog_base || data - elog_base > elog_size - ELOG_ENTRY_LEN)
		return NULL;
	estatus = (struct acpi_hest_generic_status *)((u8 __force *)elog_addr + (data - elog_base));
	if (!estatus->block_status)
		return NULL;
	return estatus;
}

static void __print_extlog_rcd(const char *pfx, struct acpi_hest_generic_status *estatus, int cpu)
{
	static atomic_t seqno;
	unsigned int curr_seqno;
	char pfx_seq[64];

	if (!pfx) {
		if (estatus->error_severity <= CPER_SEV_CORRECTED)
			pfx = KERN_INFO;
		else
			pfx = KERN_ERR;
	}
	curr_seqno = (unsigned int)atomic_inc_return(&seqno);
	snprintf(pfx_seq, sizeof(pfx_seq), "%s{%u}", pfx, curr_seqno);
	printk("%sHardware error detected on CPU%d\n", pfx_seq, cpu);
	cper_estatus_print(pfx_seq, estatus);
}

static int print_extlog_rcd(const char *pfx, struct acpi_hest_generic_status *estatus, int cpu)
{
	// Not more than 2 messages every 5 seconds, for each kind of severity.
	static DEFINE_RATELIMIT_STATE(ratelimit_corrected, 5 * HZ, 2);
	static DEFINE_RATELIMIT_STATE(ratelimit_uncorrected, 5 * HZ, 2);
	struct ratelimit_state *ratelimit;

	if (estatus->error_severity == CPER_SEV_CORRECTED ||
	    estatus->error_severity == CPER_SEV_INFORMATIONAL)
		ratelimit = &ratelimit_corrected;
	else
		ratelimit = &ratelimit_uncorrected;
	if (__ratelimit(ratelimit)) {
		__print_extlog_rcd(pfx, estatus, cpu);
		return 0;
	}
	return 1;
}

static int extlog_print(struct notifier_block *, unsigned long, void *data)
{
	struct mce *mce = (struct mce *)data;
	int bank = mce->bank;
	int cpu = (int)mce->extcpu;
	struct acpi_hest_generic_status *estatus, *tmp;
	unsigned long flags;

	WARN_ON(cpu < 0);
	estatus = extlog_elog_entry_check(cpu, bank);
	if (estatus == NULL)
		return NOTIFY_DONE;

	spin_lock_irqsave(&elog_buf_lock, flags);
	memcpy(elog_buf, (void *)estatus, ELOG_ENTRY_LEN);
	// Clear the record: firmware may fill the slot again.
	estatus->block_status = 0;
	tmp = (struct acpi_hest_generic_status *)elog_buf;
	// Printed only when it is a whole record within the copy.
	// STAND-IN: without trace events no user-space consumer reads the RAS events, so the
	// record always goes to the log.
	if (CPER_ESTATUS_LEN(tmp) <= ELOG_ENTRY_LEN && CPER_ESTATUS_LEN(tmp) >= sizeof(*tmp) &&
	    !cper_estatus_check(tmp))
		print_extlog_rcd(NULL, tmp, cpu);
	spin_unlock_irqrestore(&elog_buf_lock, flags);
	return NOTIFY_STOP;
}

void extlog_swap_for_test(struct extlog_test_state *s)
{
	struct extlog_test_state old = { (void __force *)extlog_l1_addr, l1_size, l1_percpu_entry,
					 elog_base, elog_size, (void __force *)elog_addr, elog_buf };

	extlog_l1_addr = (void __iomem *)s->dir;
	l1_entry_base = s->dir ? (u64 __iomem *)((u8 *)s->dir + sizeof(struct extlog_l1_head)) : NULL;
	l1_size = s->dir_size;
	l1_percpu_entry = s->per_cpu;
	elog_base = s->base;
	elog_size = s->size;
	elog_addr = (void __iomem *)s->area;
	elog_buf = s->buf;
	*s = old;
}

struct acpi_hest_generic_status *extlog_entry_for_test(int cpu, int bank)
{
	return extlog_elog_entry_check(cpu, bank);
}

int extlog_print_for_test(struct mce *m)
{
	return extlog_print(NULL, 0, m);
}

static bool extlog_get_l1addr(void)
{
	u8 uuid[16];
	acpi_handle handle;
	union acpi_object *obj;

	if (ACPI_FAILURE(acpi_str_to_uuid(extlog_dsm_uuid, uuid)))
		return false;
	if (ACPI_FAILURE(acpi_get_handle(NULL, "\\_SB", &handle)))
		return false;
	if (!acpi_check_dsm(handle, uuid, 0, 1ULL << 1))
		return false;
	obj = acpi_evaluate_dsm(handle, uuid, 0, 1, NULL);
	if (!obj)
		return false;
	if (obj->type != ACPI_TYPE_INTEGER) {
		kfree(obj);
		return false;
	}
	l1_dirbase = obj->integer.value;
	kfree(obj);
	// Spec says L1 directory must be 4K aligned, bail out if it isn't.
	if (l1_dirbase & ((1 << 12) - 1)) {
		pr_warn("[Firmware Bug]: L1 Directory is invalid at physical %llx\n", l1_dirbase);
		return false;
	}
	return true;
}

static struct notifier_block extlog_mce_dec = {
	.notifier_call = extlog_print,
	.next = NULL,
	.priority = 0,
};

static int __init extlog_init(void)
{
	struct extlog_l1_head *l1_head;
	void __iomem *extlog_l1_hdr;
	size_t l1_hdr_size;
	struct resource *r;
	u64 cap;
	int rc;

	if (rdmsrl_safe(MSR_IA32_MCG_CAP, &cap) || !(cap & MCG_ELOG_P))
		return -ENODEV;
	if (!extlog_get_l1addr())
		return -ENODEV;
	// STAND-IN: the EDAC core's reporting mode is not built; it counts as the default (not
	// forced), so start-up goes on and nothing is saved or changed.

	rc = -EINVAL;
	// Get L1 header to fetch necessary information.
	l1_hdr_size = sizeof(struct extlog_l1_head);
	r = request_mem_region((resource_size_t)l1_dirbase, l1_hdr_size, "L1 DIR HDR");
	if (!r) {
		pr_warn("[Firmware Bug]: Can not request iomem region <0x%016llx-0x%016llx> - eMCA disabled\n",
			l1_dirbase, l1_dirbase + l1_hdr_size);
		goto err;
	}
	extlog_l1_hdr = ioremap_cache((resource_size_t)l1_dirbase, l1_hdr_size);
	if (!extlog_l1_hdr) {
		release_mem_region((resource_size_t)l1_dirbase, l1_hdr_size);
		goto err;
	}
	l1_head = (struct extlog_l1_head __force *)extlog_l1_hdr;
	l1_size = l1_head->total_len;
	l1_percpu_entry = l1_head->entries;
	elog_base = l1_head->elog_base;
	elog_size = (size_t)l1_head->elog_len;
	iounmap(extlog_l1_hdr);
	release_mem_region((resource_size_t)l1_dirbase, l1_hdr_size);

	// The sizes are firmware's: the directory must hold its header, the area one record, and
	// both must lie in the 32-bit space.
	if (l1_size < sizeof(struct extlog_l1_head) || (l1_dirbase + l1_size) >> 32 ||
	    elog_size < ELOG_ENTRY_LEN || (elog_base + elog_size) >> 32)
		goto err;

	// Remap L1 header again based on completed information.
	r = request_mem_region((resource_size_t)l1_dirbase, (resource_size_t)l1_size, "L1 Table");
	if (!r) {
		pr_warn("[Firmware Bug]: Can not request iomem region <0x%016llx-0x%016llx> - eMCA disabled\n",
			l1_dirbase, l1_dirbase + l1_size);
		goto err;
	}
	extlog_l1_addr = ioremap_cache((resource_size_t)l1_dirbase, (unsigned long)l1_size);
	if (!extlog_l1_addr)
		goto err_release_l1_dir;
	l1_entry_base = (u64 __iomem *)((u8 __iomem *)extlog_l1_addr + l1_hdr_size);

	// Remap elog table.
	r = request_mem_region((resource_size_t)elog_base, elog_size, "Elog Table");
	if (!r) {
		pr_warn("[Firmware Bug]: Can not request iomem region <0x%016llx-0x%016llx> - eMCA disabled\n",
			elog_base, elog_base + elog_size);
		goto err_unmap_l1;
	}
	elog_addr = ioremap_cache((resource_size_t)elog_base, (unsigned long)elog_size);
	if (!elog_addr)
		goto err_release_elog;

	// Allocate a buffer to save the record: the area may be changed by firmware meanwhile.
	elog_buf = kmalloc(ELOG_ENTRY_LEN, GFP_KERNEL);
	if (!elog_buf)
		goto err_unmap_elog;

	mce_register_decode_chain(&extlog_mce_dec);
	// Enable OS-opt-in mode.
	((struct extlog_l1_head __force *)extlog_l1_addr)->flags |= FLAG_OS_OPTIN;
	return 0;

err_unmap_elog:
	iounmap(elog_addr);
err_release_elog:
	release_mem_region((resource_size_t)elog_base, elog_size);
err_unmap_l1:
	iounmap(extlog_l1_addr);
err_release_l1_dir:
	release_mem_region((resource_size_t)l1_dirbase, (resource_size_t)l1_size);
err:
	pr_warn(EMCA_BUG);
	return rc;
}
device_initcall(extlog_init);
