// Generic hardware error sources: firmware deposits an error status block for a source and
// signals it by polling, an interrupt line, an SCI through the hardware error device, or an NMI.
// Each block is copied out of firmware memory, checked, logged (rate-limited, repeats within 10 s
// dropped), acted on (memory and PCIe sections), and cleared so that firmware may reuse it; a
// fatal block panics.
//
// Blocks are firmware input: every length is checked, in 64 bits, against the block's own
// buffer before a byte past the header is copied.
#include <norvo/memory-failure.h>
#include "apei-internal.h"
#include <acpi/apei.h>
#include <acpi/hest.h>
#include <acpi/hed.h>
#include <acpi/acpixf.h>
#include <asm/acpi.h>
#include <asm/nmi.h>
#include <asm/kdebug.h>
#include <asm/tlbflush.h>
#include <norvo/cper.h>
#include <norvo/aer.h>
#include <norvo/platform_device.h>
#include <norvo/interrupt.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/io.h>
#include <norvo/vmalloc.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/rculist.h>
#include <norvo/llist.h>
#include <norvo/genalloc.h>
#include <norvo/irq_work.h>
#include <norvo/ratelimit.h>
#include <norvo/sched/clock.h>
#include <norvo/moduleparam.h>
#include <norvo/notifier.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/kernel.h>

#define GHES_PFX "GHES: "
#define HW_ERR "[Hardware Error]: "

#define GHES_ESTATUS_MAX_SIZE 65536
#define GHES_ESOURCE_PREALLOC_MAX_SIZE 65536
#define GHES_ESTATUS_POOL_MIN_ALLOC_ORDER 3
#define GHES_ESTATUS_CACHES_SIZE 4
#define GHES_ESTATUS_IN_CACHE_MAX_NSEC 10000000000ULL
#define GHES_ESTATUS_CACHE_AVG_SIZE 512
// Six entries may exist for four slots (4 * 3 / 2). The two spare ones let a replacement be
// allocated while a displaced entry still waits for its RCU grace period.
#define GHES_ESTATUS_CACHE_ALLOCED_MAX (GHES_ESTATUS_CACHES_SIZE * 3 / 2)

// Set while firmware memory holds a block that was picked up and not yet handed back;
// ghes_clear_estatus resets it.
#define GHES_TO_CLEAR 0x0001
// Set on removal, so that the poll function stops re-arming its timer.
#define GHES_EXITING 0x0002

// Values rise with gravity, so code can compare them with <= and >. The CPER codes do not (fatal
// is 1, corrected is 2), which is why ghes_severity translates them first.
enum {
	GHES_SEV_NO = 0x0,
	GHES_SEV_CORRECTED = 0x1,
	GHES_SEV_RECOVERABLE = 0x2,
	GHES_SEV_PANIC = 0x3,
};

// One signalled source with its own copy of the block being handled. The struct and the estatus
// buffer belong to the driver; generic is borrowed and is not freed here.
struct ghes {
	struct acpi_hest_generic *generic;
	struct acpi_hest_generic_status *estatus;
	// Physical address of the block last picked up. The address is read from firmware anew each
	// time, so the clear must use this saved one and not a fresh reading.
	u64 buffer_paddr;
	unsigned long flags;
	// notify.type decides which member is live: timer for polled sources, irq for external
	// interrupts, list for SCI and NMI. Touching another member corrupts the live one.
	union {
		struct list_head list;
		struct timer_list timer;
		unsigned int irq;
	};
	// The length used for the buffer: the firmware's, capped.
	u32 estatus_length;
};

// Header of a block queued in NMI context for later work. The copied block follows it directly in
// the same pool allocation, so the size to free is this header plus the block's length.
struct ghes_estatus_node {
	struct llist_node llnode;
	struct acpi_hest_generic *generic;
	struct ghes *ghes;
};

// Header of a logged block kept to recognise repeats; the block's copy follows it directly. Apart
// from count, an entry does not change once published, so readers need only RCU.
struct ghes_estatus_cache {
	u32 estatus_len;
	// Repeats matched since the entry was made; a high count protects the entry from replacement.
	atomic_t count;
	struct acpi_hest_generic *generic;
	unsigned long long time_in;
	struct rcu_head rcu;
};

#define GHES_ESTATUS_FROM_NODE(node) ((struct acpi_hest_generic_status *)((node) + 1))
#define GHES_ESTATUS_FROM_CACHE(c) ((struct acpi_hest_generic_status *)((c) + 1))

bool ghes_disable;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ghes."
module_param_named(disable, ghes_disable, bool, 0);

// Seconds until reboot after a fatal hardware error. It is used only if panic_timeout is 0, which
// would otherwise leave the machine halted.
static int ghes_panic_timeout = 30;

// Sources signalled by SCI and by NMI, read under RCU by their notifier and handler.
static LIST_HEAD(ghes_sci);
static LIST_HEAD(ghes_nmi);
// Serialises changes to both lists together with the list_empty tests that decide when the shared
// notifier or handler is registered and unregistered.
static DEFINE_MUTEX(ghes_list_mutex);

// Two pages of virtual space for mapping firmware memory one page at a time: the first for
// process and interrupt context, the second for NMI context.
static struct vm_struct *ghes_ioremap_area;
// One lock per slot. An NMI may interrupt the holder of the irq lock on the same CPU, so taking
// that lock in the handler could deadlock; NMI code uses its own slot and lock.
static DEFINE_RAW_SPINLOCK(ghes_ioremap_lock_nmi);
static DEFINE_SPINLOCK(ghes_ioremap_lock_irq);

static struct gen_pool *ghes_estatus_pool;
// Sum of the page-rounded sizes asked for so far. It can be below the pool's real size, because
// shrinking lowers this sum but gives no pages back.
static unsigned long ghes_estatus_pool_size_request;

static struct ghes_estatus_cache *ghes_estatus_caches[GHES_ESTATUS_CACHES_SIZE];
// Counts entries in the slots, entries being prepared and entries waiting for their grace period.
static atomic_t ghes_estatus_cache_alloced;

static void __iomem *ghes_ioremap_pfn(unsigned long pfn, int slot);
static void ghes_iounmap(void __iomem *vaddr);

static int ghes_ioremap_init(void)
{
	ghes_ioremap_area = get_vm_area(PAGE_SIZE * 2, VMAREA_IOREMAP);
	if (!ghes_ioremap_area) {
		pr_err(GHES_PFX "Failed to allocate virtual memory area for atomic ioremap.\n");
		return -ENOMEM;
	}
	// Map both slots once now, so that their page table exists before an NMI needs it: the
	// handler must not allocate.
	for (int slot = 0; slot < 2; slot++) {
		void __iomem *v = ghes_ioremap_pfn(0, slot);

		if (v)
			ghes_iounmap(v);
	}
	return 0;
}

static void ghes_ioremap_exit(void)
{
	free_vm_area(ghes_ioremap_area);
}

// Points a slot at one page frame and returns the start of the page, so callers add the offset
// themselves. Outside initialisation the slot's lock must be held until ghes_iounmap, since the
// next mapping reuses the same virtual address.
static void __iomem *ghes_ioremap_pfn(unsigned long pfn, int slot)
{
	unsigned long vaddr = (unsigned long)ghes_ioremap_area->addr + (unsigned long)slot * PAGE_SIZE;

	if (ioremap_page_range(vaddr, vaddr + PAGE_SIZE, (phys_addr_t)pfn << PAGE_SHIFT, PAGE_KERNEL))
		return NULL;
	return (void __iomem *)vaddr;
}

static void ghes_iounmap(void __iomem *vaddr)
{
	unsigned long addr = (unsigned long)vaddr & PAGE_MASK;

	unmap_kernel_range_noflush(addr, PAGE_SIZE);
	// The slot's address is about to be reused for another frame; a stale translation would make
	// the next copy touch the old page.
	__flush_tlb_one(addr);
}

static int ghes_estatus_pool_init(void)
{
	ghes_estatus_pool = gen_pool_create(GHES_ESTATUS_POOL_MIN_ALLOC_ORDER, -1);
	if (!ghes_estatus_pool)
		return -ENOMEM;
	return 0;
}

static void ghes_estatus_pool_free_chunk_page(struct gen_pool *, struct gen_pool_chunk *chunk,
					      void *)
{
	free_page(chunk->start_addr);
}

static void ghes_estatus_pool_exit(void)
{
	// gen_pool_destroy releases only the pool's bookkeeping, so the pages added by
	// ghes_estatus_pool_expand are freed first, while the chunk list still exists.
	gen_pool_for_each_chunk(ghes_estatus_pool, ghes_estatus_pool_free_chunk_page, NULL);
	gen_pool_destroy(ghes_estatus_pool);
}

// Raises the requested total and adds only the pages still lacking. With 4 KiB pages, a pool of
// 4096 bytes and a further request of 5000, the total becomes 4096 + 8192 = 12288, so two pages
// are added. On failure the raised total stays, and pages already added remain in the pool; the
// caller undoes the request or destroys the pool.
static int ghes_estatus_pool_expand(unsigned long len)
{
	unsigned long i, pages, size, addr;
	int ret;

	ghes_estatus_pool_size_request += PAGE_ALIGN(len);
	size = gen_pool_size(ghes_estatus_pool);
	if (size >= ghes_estatus_pool_size_request)
		return 0;
	pages = (ghes_estatus_pool_size_request - size) / PAGE_SIZE;
	for (i = 0; i < pages; i++) {
		addr = __get_free_page(GFP_KERNEL);
		if (!addr)
			return -ENOMEM;
		// Each page becomes a chunk of its own, which lets the exit path free them one by one. The
		// -1 address means that no physical address is recorded.
		ret = gen_pool_add_virt(ghes_estatus_pool, addr, (phys_addr_t)-1, PAGE_SIZE, -1);
		if (ret)
			return ret;
	}
	return 0;
}

// Withdraws a request without freeing pages, which may still hold nodes or cache entries. A later
// expand finds the surplus and allocates less. The length must equal the one given to expand.
static void ghes_estatus_pool_shrink(unsigned long len)
{
	ghes_estatus_pool_size_request -= PAGE_ALIGN(len);
}

// Returns a source with its status address mapped and its buffer allocated, or an ERR_PTR, never
// NULL. The caller has already made sure that the block length covers at least the status header.
static struct ghes *ghes_new(struct acpi_hest_generic *generic)
{
	struct ghes *ghes;
	unsigned int error_block_length;
	int rc;

	ghes = (struct ghes *)kzalloc(sizeof(*ghes), GFP_KERNEL);
	if (!ghes)
		return (struct ghes *)ERR_PTR(-ENOMEM);
	ghes->generic = generic;
	rc = apei_map_generic_address(&generic->error_status_address);
	if (rc)
		goto err_free;
	error_block_length = generic->error_block_length;
	// The cap also bounds what is read later: ghes_read_estatus compares each block with
	// estatus_length, not with the length firmware declared.
	if (error_block_length > GHES_ESTATUS_MAX_SIZE) {
		pr_warn("[Firmware Warn]: GHES: Error status block length is too long: %u for generic hardware error source: %d.\n",
			error_block_length, generic->header.source_id);
		error_block_length = GHES_ESTATUS_MAX_SIZE;
	}
	ghes->estatus = (struct acpi_hest_generic_status *)kmalloc(error_block_length, GFP_KERNEL);
	if (!ghes->estatus) {
		rc = -ENOMEM;
		goto err_unmap;
	}
	ghes->estatus_length = error_block_length;
	return ghes;

err_unmap:
	apei_unmap_generic_address(&generic->error_status_address);
err_free:
	kfree(ghes);
	return (struct ghes *)ERR_PTR(rc);
}

// Releases what ghes_new acquired except the struct itself, which the caller frees afterwards. The
// source must no longer be reachable from its timer, interrupt or list.
static void ghes_fini(struct ghes *ghes)
{
	kfree(ghes->estatus);
	apei_unmap_generic_address(&ghes->generic->error_status_address);
}

static inline int ghes_severity(int severity)
{
	switch (severity) {
	case CPER_SEV_INFORMATIONAL:
		return GHES_SEV_NO;
	case CPER_SEV_CORRECTED:
		return GHES_SEV_CORRECTED;
	case CPER_SEV_RECOVERABLE:
		return GHES_SEV_RECOVERABLE;
	case CPER_SEV_FATAL:
		return GHES_SEV_PANIC;
	default:
		// Unknown: go panic.
		return GHES_SEV_PANIC;
	}
}

// Copies between a kernel buffer and firmware memory, one page at a time through the slot of the
// current context. With 4 KiB pages, 0x300 bytes at 0x1f00 are copied as 0x100 bytes at offset
// 0xf00 of the first page, then 0x200 bytes at offset 0 of the next.
static void ghes_copy_tofrom_phys(void *buffer, u64 paddr, u32 len, int from_phys)
{
	void __iomem *vaddr;
	unsigned long flags = 0;
	int in_nmi_ctx = in_nmi();
	u64 offset;
	u32 trunk;

	while (len > 0) {
		offset = paddr - (paddr & PAGE_MASK);
		if (in_nmi_ctx) {
			raw_spin_lock(&ghes_ioremap_lock_nmi);
			vaddr = ghes_ioremap_pfn((unsigned long)(paddr >> PAGE_SHIFT), 1);
		} else {
			// Interrupts stay off while slot 0 is mapped: a GHES interrupt on this CPU would
			// otherwise spin on a lock that its own CPU holds.
			spin_lock_irqsave(&ghes_ioremap_lock_irq, flags);
			vaddr = ghes_ioremap_pfn((unsigned long)(paddr >> PAGE_SHIFT), 0);
		}
		trunk = (u32)(PAGE_SIZE - offset);
		trunk = min(trunk, len);
		if (vaddr) {
			if (from_phys)
				memcpy(buffer, (u8 __force *)vaddr + offset, trunk);
			else
				memcpy((u8 __force *)vaddr + offset, buffer, trunk);
			ghes_iounmap(vaddr);
		} else if (from_phys) {
			// A page that cannot be mapped reads as zeros. For a block header this gives
			// block_status 0, which the reader takes as no error pending.
			memset(buffer, 0, trunk);
		}
		len -= trunk;
		paddr += trunk;
		buffer = (u8 *)buffer + trunk;
		if (in_nmi_ctx)
			raw_spin_unlock(&ghes_ioremap_lock_nmi);
		else
			spin_unlock_irqrestore(&ghes_ioremap_lock_irq, flags);
	}
}

// Fills ghes->estatus with the pending block and returns 0 only if it passed all checks. -ENOENT
// means that nothing is pending, -EIO that the address or block is unusable. The caller must call
// ghes_clear_estatus in either case. silent suppresses the messages, as the NMI handler needs.
static int ghes_read_estatus(struct ghes *ghes, int silent)
{
	struct acpi_hest_generic *g = ghes->generic;
	u64 buf_paddr;
	u64 len;
	int rc;

	rc = apei_read(&buf_paddr, &g->error_status_address);
	if (rc) {
		if (!silent && printk_ratelimit())
			pr_warn("[Firmware Warn]: GHES: Failed to read error status block address for hardware error source: %d.\n",
				g->header.source_id);
		return -EIO;
	}
	if (!buf_paddr)
		return -ENOENT;

	// Only the fixed header is fetched at first: its length fields must be checked before they can
	// size the second copy.
	ghes_copy_tofrom_phys(ghes->estatus, buf_paddr, sizeof(*ghes->estatus), 1);
	if (!ghes->estatus->block_status)
		return -ENOENT;

	// From here on the block must be handed back even if a check below fails; otherwise a
	// malformed block would stay pending and firmware could not reuse the buffer.
	ghes->buffer_paddr = buf_paddr;
	ghes->flags |= GHES_TO_CLEAR;

	rc = -EIO;
	// 64 bits: raw_data_offset + raw_data_length must not wrap past the checks.
	len = CPER_ESTATUS_LEN(ghes->estatus);
	if (len < sizeof(*ghes->estatus))
		goto err_read_block;
	// The data sections must lie within the total length, because ghes_do_proc later walks
	// data_length bytes and trusts this bound.
	if (len < (u64)sizeof(*ghes->estatus) + ghes->estatus->data_length)
		goto err_read_block;
	if (len > ghes->estatus_length)
		goto err_read_block;
	if (cper_estatus_check_header(ghes->estatus))
		goto err_read_block;
	// len is at most estatus_length here, so the copy fits the buffer and the cast to 32 bits
	// loses nothing.
	ghes_copy_tofrom_phys(ghes->estatus + 1, buf_paddr + sizeof(*ghes->estatus),
			      (u32)(len - sizeof(*ghes->estatus)), 1);
	if (cper_estatus_check(ghes->estatus))
		goto err_read_block;
	rc = 0;

err_read_block:
	if (rc && !silent && printk_ratelimit())
		pr_warn("[Firmware Warn]: GHES: Failed to read error status block!\n");
	return rc;
}

// Hands the buffer back to firmware by writing zero over block_status. Without a picked-up block
// only the local copy is marked empty. It must come after the last use of ghes->estatus, since the
// local status is zeroed too and would no longer match a cached copy.
static void ghes_clear_estatus(struct ghes *ghes)
{
	ghes->estatus->block_status = 0;
	if (!(ghes->flags & GHES_TO_CLEAR))
		return;
	ghes_copy_tofrom_phys(ghes->estatus, ghes->buffer_paddr, sizeof(ghes->estatus->block_status),
			      0);
	ghes->flags &= ~GHES_TO_CLEAR;
}

static bool guid_is(const u8 *a, struct uuid_le b)
{
	return !memcmp(a, b.b, 16);
}

// Queues the page frame named by a memory section for offlining or recovery. sev is the severity
// of the whole block, while the section carries its own. Sections that are too short or lack a
// valid physical address are ignored.
static void ghes_handle_memory_failure(struct acpi_hest_generic_data *gdata, int sev)
{
	struct cper_sec_mem_err *mem_err = (struct cper_sec_mem_err *)(gdata + 1);
	unsigned long pfn;
	int sec_sev = ghes_severity((int)gdata->error_severity);

	if (gdata->error_data_length < sizeof(*mem_err))
		return;
	if (!(mem_err->validation_bits & CPER_MEM_VALID_PA))
		return;
	pfn = (unsigned long)(mem_err->physical_addr >> PAGE_SHIFT);
	// The address comes from firmware and may lie outside the memory the kernel manages; such a
	// frame has no page to act on.
	if (!pfn_valid(pfn)) {
		pr_warn_ratelimited("[Firmware Warn]: GHES: Invalid address in generic error data: %#llx\n",
				    mem_err->physical_addr);
		return;
	}
	// A corrected error past its threshold says the frame is going bad: its data moves away
	// while it still can. A recoverable one is contained.
	if (sec_sev == GHES_SEV_CORRECTED && (gdata->flags & CPER_SEC_ERROR_THRESHOLD_EXCEEDED))
		memory_failure_queue(pfn, 0, MFF_SOFT_OFFLINE);
	else if (sev == GHES_SEV_RECOVERABLE && sec_sev == GHES_SEV_RECOVERABLE)
		memory_failure_queue(pfn, 0, 0);
}

// Walks the sections of a checked block and acts on memory and PCIe errors; other section types
// are skipped. It runs in interrupt work for NMI sources and directly in the signalling context
// for the others.
static void ghes_do_proc(struct ghes *, const struct acpi_hest_generic_status *estatus)
{
	int sev, sec_sev;
	struct acpi_hest_generic_data *gdata;
	u32 data_len = estatus->data_length;

	sev = ghes_severity((int)estatus->error_severity);
	gdata = (struct acpi_hest_generic_data *)(estatus + 1);
	while (data_len >= sizeof(*gdata)) {
		// Summed in 64 bits, so a huge error_data_length cannot wrap to a small step. A section
		// that claims more than the remaining bytes ends the walk.
		u64 step = (u64)sizeof(*gdata) + gdata->error_data_length;

		if (step > data_len)
			break;
		sec_sev = ghes_severity((int)gdata->error_severity);
		if (guid_is(gdata->section_type, CPER_SEC_PLATFORM_MEM)) {
			// The length test guards the architecture hook, which gets a bare pointer;
			// ghes_handle_memory_failure makes the same test for itself.
			if (gdata->error_data_length >= sizeof(struct cper_sec_mem_err))
				arch_apei_report_mem_error(sec_sev,
							  (struct cper_sec_mem_err *)(gdata + 1));
			ghes_handle_memory_failure(gdata, sev);
		} else if (guid_is(gdata->section_type, CPER_SEC_PCIE)) {
			struct cper_sec_pcie *pcie_err = (struct cper_sec_pcie *)(gdata + 1);

			// Recovery is queued only if block and section are both recoverable, and only if
			// firmware marked the device address and the AER registers as valid. The length comes
			// first, so that no field is read past the section.
			if (gdata->error_data_length >= sizeof(*pcie_err) &&
			    sev == GHES_SEV_RECOVERABLE && sec_sev == GHES_SEV_RECOVERABLE &&
			    (pcie_err->validation_bits & CPER_PCIE_VALID_DEVICE_ID) &&
			    (pcie_err->validation_bits & CPER_PCIE_VALID_AER_INFO)) {
				unsigned int devfn;
				int aer_severity;

				// The usual PCI encoding, five bits of device and three of function: device 3,
				// function 1 gives 3 * 8 + 1 = 25.
				devfn = (unsigned int)((pcie_err->device_id.device << 3) |
						       (pcie_err->device_id.function & 7));
				// The firmware reset the component: the error is fatal to it.
				if (gdata->flags & 0x04)
					aer_severity = AER_FATAL;
				else
					aer_severity = cper_severity_to_aer((int)gdata->error_severity);
				aer_recover_queue(pcie_err->device_id.segment, pcie_err->device_id.bus,
						  devfn, aer_severity,
						  (struct aer_capability_regs *)pcie_err->aer_info);
			}
		}
		data_len -= (u32)step;
		gdata = (struct acpi_hest_generic_data *)((u8 *)gdata + step);
	}
}

// Prints without any rate limit, so the panic path can call it directly. A null pfx selects the
// log level from the block's severity.
static void __ghes_print_estatus(const char *pfx, const struct acpi_hest_generic *generic,
				 const struct acpi_hest_generic_status *estatus)
{
	static atomic_t seqno;
	unsigned int curr_seqno;
	char pfx_seq[64];

	if (!pfx) {
		if (ghes_severity((int)estatus->error_severity) <= GHES_SEV_CORRECTED)
			pfx = KERN_WARNING;
		else
			pfx = KERN_ERR;
	}
	// One number is shared by all lines of a record, so lines of records printed at the same time
	// on different CPUs can be told apart.
	curr_seqno = (unsigned int)atomic_inc_return(&seqno);
	snprintf(pfx_seq, sizeof(pfx_seq), "%s{%u}" HW_ERR, pfx, curr_seqno);
	printk("%sHardware error from APEI Generic Hardware Error Source: %d\n", pfx_seq,
	       generic->header.source_id);
	cper_estatus_print(pfx_seq, estatus);
}

// Returns 1 if the block was printed and 0 if the rate limit dropped it; callers add only printed
// blocks to the cache. Corrected and uncorrected errors have separate limits, so a flood of
// harmless reports cannot silence serious ones.
static int ghes_print_estatus(const char *pfx, const struct acpi_hest_generic *generic,
			      const struct acpi_hest_generic_status *estatus)
{
	// Not more than 2 messages every 5 seconds, for each kind of severity.
	static DEFINE_RATELIMIT_STATE(ratelimit_corrected, 5 * HZ, 2);
	static DEFINE_RATELIMIT_STATE(ratelimit_uncorrected, 5 * HZ, 2);
	struct ratelimit_state *ratelimit;

	if (ghes_severity((int)estatus->error_severity) <= GHES_SEV_CORRECTED)
		ratelimit = &ratelimit_corrected;
	else
		ratelimit = &ratelimit_uncorrected;
	if (__ratelimit(ratelimit)) {
		__ghes_print_estatus(pfx, generic, estatus);
		return 1;
	}
	return 0;
}

// ---- the cache of recent blocks ------------------------------------------------------------

static int ghes_estatus_cached(struct acpi_hest_generic_status *estatus)
{
	u32 len;
	int i, cached = 0;
	unsigned long long now;
	struct ghes_estatus_cache *cache;
	struct acpi_hest_generic_status *cache_estatus;

	len = (u32)CPER_ESTATUS_LEN(estatus);
	// Keeps a displaced entry alive while it is compared, since replaced entries are freed only
	// after a grace period.
	rcu_read_lock();
	for (i = 0; i < GHES_ESTATUS_CACHES_SIZE; i++) {
		cache = rcu_dereference(ghes_estatus_caches[i]);
		if (cache == NULL)
			continue;
		// Equal lengths are needed before memcmp, which would otherwise read past the end of a
		// shorter entry.
		if (len != cache->estatus_len)
			continue;
		cache_estatus = GHES_ESTATUS_FROM_CACHE(cache);
		if (memcmp(estatus, cache_estatus, len))
			continue;
		// An expired match is counted as well, but is reported as not cached, so the block is
		// logged again.
		atomic_inc(&cache->count);
		now = sched_clock();
		if (now - cache->time_in < GHES_ESTATUS_IN_CACHE_MAX_NSEC)
			cached = 1;
		break;
	}
	rcu_read_unlock();
	return cached;
}

// Builds an unpublished entry, or returns NULL if the limit of entries or the pool is exhausted.
// Callers go on without caching in that case, and the only loss is that a repeat may be logged
// again.
static struct ghes_estatus_cache *ghes_estatus_cache_alloc(struct acpi_hest_generic *generic,
							   struct acpi_hest_generic_status *estatus)
{
	int alloced;
	u32 len, cache_len;
	struct ghes_estatus_cache *cache;
	struct acpi_hest_generic_status *cache_estatus;

	// The counter is raised before it is tested, so CPUs allocating at the same time cannot pass
	// the limit together; each failing path takes its own increment back.
	alloced = atomic_add_return(1, &ghes_estatus_cache_alloced);
	if (alloced > GHES_ESTATUS_CACHE_ALLOCED_MAX) {
		atomic_dec(&ghes_estatus_cache_alloced);
		return NULL;
	}
	len = (u32)CPER_ESTATUS_LEN(estatus);
	cache_len = (u32)sizeof(*cache) + len;
	cache = (struct ghes_estatus_cache *)gen_pool_alloc(ghes_estatus_pool, cache_len);
	if (!cache) {
		atomic_dec(&ghes_estatus_cache_alloced);
		return NULL;
	}
	cache_estatus = GHES_ESTATUS_FROM_CACHE(cache);
	memcpy(cache_estatus, estatus, len);
	cache->estatus_len = len;
	atomic_set(&cache->count, 0);
	cache->generic = generic;
	cache->time_in = sched_clock();
	return cache;
}

// The size is worked out again from the stored copy and must equal the size allocated. Call it
// directly only for entries that were never published; the others go through call_rcu.
static void ghes_estatus_cache_free(struct ghes_estatus_cache *cache)
{
	u32 len = (u32)CPER_ESTATUS_LEN(GHES_ESTATUS_FROM_CACHE(cache));

	gen_pool_free(ghes_estatus_pool, (unsigned long)cache, sizeof(*cache) + len);
	atomic_dec(&ghes_estatus_cache_alloced);
}

static void ghes_estatus_cache_rcu_free(struct rcu_head *head)
{
	struct ghes_estatus_cache *cache = container_of(head, struct ghes_estatus_cache, rcu);

	ghes_estatus_cache_free(cache);
}

// Stores a block that was just logged. It takes the first slot that is empty or expired, and
// otherwise replaces the entry with the longest average time between matches.
static void ghes_estatus_cache_add(struct acpi_hest_generic *generic,
				   struct acpi_hest_generic_status *estatus)
{
	int i, slot = -1, count;
	unsigned long long now, duration, period, max_period = 0;
	struct ghes_estatus_cache *cache, *slot_cache = NULL, *new_cache;

	new_cache = ghes_estatus_cache_alloc(generic, estatus);
	if (new_cache == NULL)
		return;
	rcu_read_lock();
	now = sched_clock();
	for (i = 0; i < GHES_ESTATUS_CACHES_SIZE; i++) {
		cache = rcu_dereference(ghes_estatus_caches[i]);
		if (cache == NULL) {
			slot = i;
			slot_cache = NULL;
			break;
		}
		duration = now - cache->time_in;
		if (duration >= GHES_ESTATUS_IN_CACHE_MAX_NSEC) {
			slot = i;
			slot_cache = cache;
			break;
		}
		count = atomic_read(&cache->count);
		period = duration;
		// Age divided by uses, counting the first log as one. An entry 8 s old with 3 repeats
		// scores 2 s, one 3 s old with none scores 3 s, so the second is replaced although it is
		// younger.
		do_div(period, (unsigned int)(count + 1));
		if (period > max_period) {
			max_period = period;
			slot = i;
			slot_cache = cache;
		}
	}
	// Every entry is young and much used: keep them.
	if (slot == -1) {
		rcu_read_unlock();
		ghes_estatus_cache_free(new_cache);
		return;
	}
	// Another CPU may have changed the slot since it was examined. The exchange succeeds only if
	// it still holds the same entry, so no entry is overwritten unfreed or freed twice. It also
	// orders the filling of the new entry before its publication.
	if (cmpxchg(&ghes_estatus_caches[slot], slot_cache, new_cache) == slot_cache) {
		if (slot_cache)
			call_rcu(&slot_cache->rcu, ghes_estatus_cache_rcu_free);
	} else {
		ghes_estatus_cache_free(new_cache);
	}
	rcu_read_unlock();
}

// The common path for polled, interrupt and SCI sources: read, log, act, clear. It returns 0 even
// if nothing was pending.
static int ghes_proc(struct ghes *ghes)
{
	int rc;

	rc = ghes_read_estatus(ghes, 0);
	if (rc)
		goto out;
	if (!ghes_estatus_cached(ghes->estatus)) {
		// A block dropped by the rate limit is not cached. If it were, its repeats would be hidden
		// for 10 s although it was never logged.
		if (ghes_print_estatus(NULL, ghes->generic, ghes->estatus))
			ghes_estatus_cache_add(ghes->generic, ghes->estatus);
	}
	// Runs for repeats too: the cache limits logging here, not recovery.
	ghes_do_proc(ghes, ghes->estatus);
out:
	ghes_clear_estatus(ghes);
	return 0;
}

// Arms the poll timer once; ghes_poll_func calls this again after each poll. With a zero interval
// the timer is never armed, as it would otherwise fire without pause.
static void ghes_add_timer(struct ghes *ghes)
{
	struct acpi_hest_generic *g = ghes->generic;
	unsigned long expire;

	if (!g->notify.poll_interval) {
		pr_warn("[Firmware Warn]: GHES: Poll interval is 0 for generic hardware error source: %d, disabled.\n",
			g->header.source_id);
		return;
	}
	expire = jiffies + msecs_to_jiffies(g->notify.poll_interval);
	// Rounding to a full second lets the poll share a wakeup with other timers, at the price of a
	// less exact interval.
	ghes->timer.expires = round_jiffies(expire);
	add_timer(&ghes->timer);
}

static void ghes_poll_func(unsigned long data)
{
	struct ghes *ghes = (struct ghes *)data;

	ghes_proc(ghes);
	if (!(ghes->flags & GHES_EXITING))
		ghes_add_timer(ghes);
}

static irqreturn_t ghes_irq_func(int, void *data)
{
	struct ghes *ghes = (struct ghes *)data;

	ghes_proc(ghes);
	return IRQ_HANDLED;
}

static int ghes_notify_sci(struct notifier_block *, unsigned long, void *)
{
	struct ghes *ghes;
	int ret = NOTIFY_DONE;

	// Pairs with synchronize_rcu in ghes_remove, which frees a source only after a walk like this
	// one has ended.
	rcu_read_lock();
	list_for_each_entry_rcu(ghes, &ghes_sci, list) {
		if (!ghes_proc(ghes))
			ret = NOTIFY_OK;
	}
	rcu_read_unlock();
	return ret;
}

static struct notifier_block ghes_notifier_sci = {
	.notifier_call = ghes_notify_sci,
	.next = NULL,
	.priority = 0,
};

// ---- NMI sources ---------------------------------------------------------------------------

static struct llist_head ghes_estatus_llist;
static struct irq_work ghes_proc_irq_work;
// Only one CPU handles GHES NMIs at a time.
static DEFINE_RAW_SPINLOCK(ghes_nmi_lock);

// Second half of NMI handling, run in interrupt context where printing and queueing recovery are
// possible. It empties the whole list, so one run serves several NMIs.
static void ghes_proc_in_irq(struct irq_work *)
{
	struct llist_node *llnode, *next;
	struct ghes_estatus_node *estatus_node;
	struct acpi_hest_generic *generic;
	struct acpi_hest_generic_status *estatus;
	u32 len, node_len;

	llnode = llist_del_all(&ghes_estatus_llist);
	// The list is last in, first out: restore arrival order.
	llnode = llist_reverse_order(llnode);
	while (llnode) {
		// Read before the node is freed below, because llnode lies inside it.
		next = llnode->next;
		estatus_node = container_of(llnode, struct ghes_estatus_node, llnode);
		estatus = GHES_ESTATUS_FROM_NODE(estatus_node);
		len = (u32)CPER_ESTATUS_LEN(estatus);
		node_len = (u32)sizeof(*estatus_node) + len;
		ghes_do_proc(estatus_node->ghes, estatus);
		// Checked again although the NMI handler did so: blocks enter the cache only here, so two
		// equal blocks may have been queued before the first was logged.
		if (!ghes_estatus_cached(estatus)) {
			generic = estatus_node->generic;
			if (ghes_print_estatus(NULL, generic, estatus))
				ghes_estatus_cache_add(generic, estatus);
		}
		gen_pool_free(ghes_estatus_pool, (unsigned long)estatus_node, node_len);
		llnode = next;
	}
}

// Prints blocks still waiting for the interrupt work, which will not run once the machine panics.
// The nodes are not freed for the same reason.
static void ghes_print_queued_estatus(void)
{
	struct llist_node *llnode;
	struct ghes_estatus_node *estatus_node;
	struct acpi_hest_generic *generic;
	struct acpi_hest_generic_status *estatus;

	llnode = llist_del_all(&ghes_estatus_llist);
	llnode = llist_reverse_order(llnode);
	while (llnode) {
		estatus_node = container_of(llnode, struct ghes_estatus_node, llnode);
		estatus = GHES_ESTATUS_FROM_NODE(estatus_node);
		generic = estatus_node->generic;
		ghes_print_estatus(NULL, generic, estatus);
		llnode = llnode->next;
	}
}

// Reads all NMI sources first and finds the worst severity, so that a fatal error panics before
// time goes into queueing others. Otherwise it copies each block to the pool, releases the
// firmware buffer and leaves the rest to ghes_proc_in_irq. It returns NMI_DONE if no source had a
// valid block, so that other handlers may claim the NMI.
static int ghes_notify_nmi(unsigned int, struct pt_regs *)
{
	struct ghes *ghes, *ghes_global = NULL;
	int sev, sev_global = -1;
	int ret = NMI_DONE;

	raw_spin_lock(&ghes_nmi_lock);
	list_for_each_entry_rcu(ghes, &ghes_nmi, list) {
		if (ghes_read_estatus(ghes, 1)) {
			// A rejected block is handed back at once; this also drops GHES_TO_CLEAR, so the
			// second loop skips the source.
			ghes_clear_estatus(ghes);
			continue;
		}
		sev = ghes_severity((int)ghes->estatus->error_severity);
		// sev_global starts at -1, so even an informational block (0) sets ghes_global; it is set
		// whenever ret is NMI_HANDLED.
		if (sev > sev_global) {
			sev_global = sev;
			ghes_global = ghes;
		}
		ret = NMI_HANDLED;
	}
	if (ret == NMI_DONE)
		goto out;

	if (sev_global >= GHES_SEV_PANIC) {
		oops_begin();
		// Older queued errors are printed first, as they may explain the fatal one.
		ghes_print_queued_estatus();
		__ghes_print_estatus(KERN_EMERG, ghes_global->generic, ghes_global->estatus);
		// reboot to log the error!
		if (panic_timeout == 0)
			panic_timeout = ghes_panic_timeout;
		panic("Fatal hardware error!");
	}

	list_for_each_entry_rcu(ghes, &ghes_nmi, list) {
		u32 len, node_len;
		struct ghes_estatus_node *estatus_node;
		struct acpi_hest_generic_status *estatus;

		if (!(ghes->flags & GHES_TO_CLEAR))
			continue;
		// Repeats are filtered before the pool is used, so a storm of equal errors does not
		// exhaust it.
		if (ghes_estatus_cached(ghes->estatus))
			goto next;
		// Save the block for the interrupt work, if the pool has room.
		len = (u32)CPER_ESTATUS_LEN(ghes->estatus);
		node_len = (u32)sizeof(*estatus_node) + len;
		// The pool allocates without sleeping or taking locks, which kmalloc cannot promise in an
		// NMI. If it is full, the block is dropped but still cleared.
		estatus_node = (struct ghes_estatus_node *)gen_pool_alloc(ghes_estatus_pool, node_len);
		if (!estatus_node)
			goto next;
		estatus_node->ghes = ghes;
		estatus_node->generic = ghes->generic;
		estatus = GHES_ESTATUS_FROM_NODE(estatus_node);
		memcpy(estatus, ghes->estatus, len);
		llist_add(&estatus_node->llnode, &ghes_estatus_llist);
next:
		ghes_clear_estatus(ghes);
	}
	// The work is queued after the nodes are on the list, so its run finds them.
	irq_work_queue(&ghes_proc_irq_work);
out:
	raw_spin_unlock(&ghes_nmi_lock);
	return ret;
}

// Pool space reserved for one NMI source, at least one record and at most 64 KiB. A block of 4096
// bytes with 32 records asks for 131072 and gets 65536. It depends only on the source's table
// entry, so ghes_remove arrives at the same amount.
static unsigned long ghes_esource_prealloc_size(const struct acpi_hest_generic *generic)
{
	unsigned long block_length, prealloc_records, prealloc_size;

	block_length = min_t(unsigned long, generic->error_block_length, GHES_ESTATUS_MAX_SIZE);
	prealloc_records = max_t(unsigned long, generic->records_to_preallocate, 1);
	prealloc_size = min_t(unsigned long, block_length * prealloc_records,
			      GHES_ESOURCE_PREALLOC_MAX_SIZE);
	return prealloc_size;
}

// Sets up one source and connects it to its signal last, since errors may arrive from that moment
// on. The notification type is checked before anything is allocated.
static int ghes_probe(struct platform_device *ghes_dev)
{
	struct acpi_hest_generic *generic;
	struct ghes *ghes = NULL;
	unsigned long len;
	int rc = -EINVAL;

	// The platform data holds a pointer to the source's table entry, not the entry itself, hence
	// the double indirection.
	generic = *(struct acpi_hest_generic **)ghes_dev->dev.platform_data;
	if (!generic->enabled)
		return -ENODEV;

	switch (generic->notify.type) {
	case ACPI_HEST_NOTIFY_POLLED:
	case ACPI_HEST_NOTIFY_EXTERNAL:
	case ACPI_HEST_NOTIFY_SCI:
	case ACPI_HEST_NOTIFY_NMI:
		break;
	case ACPI_HEST_NOTIFY_LOCAL:
		pr_warn(GHES_PFX "Generic hardware error source: %d notified via local interrupt is not supported!\n",
			generic->header.source_id);
		goto err;
	default:
		pr_warn("[Firmware Warn]: GHES: Unknown notification type: %u for generic hardware error source: %d\n",
			generic->notify.type, generic->header.source_id);
		goto err;
	}

	rc = -EIO;
	if (generic->error_block_length < sizeof(struct acpi_hest_generic_status)) {
		pr_warn("[Firmware Bug]: GHES: Invalid error block length: %u for generic hardware error source: %d\n",
			generic->error_block_length, generic->header.source_id);
		goto err;
	}
	ghes = ghes_new(generic);
	if (IS_ERR(ghes)) {
		rc = (int)PTR_ERR(ghes);
		ghes = NULL;
		goto err;
	}

	switch (generic->notify.type) {
	case ACPI_HEST_NOTIFY_POLLED:
		// Deferrable: the poll does not wake an idle CPU just to look for errors, so it may come
		// later than the interval says.
		setup_timer_key(&ghes->timer, TIMER_FLAG_DEFERRABLE, ghes_poll_func,
				(unsigned long)ghes);
		ghes_add_timer(ghes);
		break;
	case ACPI_HEST_NOTIFY_EXTERNAL:
		// External interrupt vector is GSI.
		rc = acpi_gsi_to_irq(generic->notify.vector, &ghes->irq);
		if (rc) {
			pr_err(GHES_PFX "Failed to map GSI to IRQ for generic hardware error source: %d\n",
			       generic->header.source_id);
			goto err_fini;
		}
		rc = request_irq(ghes->irq, ghes_irq_func, 0, "GHES IRQ", ghes);
		if (rc) {
			pr_err(GHES_PFX "Failed to register IRQ for generic hardware error source: %d\n",
			       generic->header.source_id);
			goto err_fini;
		}
		break;
	case ACPI_HEST_NOTIFY_SCI:
		mutex_lock(&ghes_list_mutex);
		// One notifier serves all SCI sources, so only the first source registers it. A signal
		// before the list_add_rcu below finds an empty list and does nothing.
		if (list_empty(&ghes_sci))
			register_acpi_hed_notifier(&ghes_notifier_sci);
		list_add_rcu(&ghes->list, &ghes_sci);
		mutex_unlock(&ghes_list_mutex);
		break;
	case ACPI_HEST_NOTIFY_NMI:
		len = ghes_esource_prealloc_size(generic);
		rc = ghes_estatus_pool_expand(len);
		if (rc) {
			// Expand raises the requested total even if it fails, so the request is withdrawn
			// here.
			ghes_estatus_pool_shrink(len);
			goto err_fini;
		}
		mutex_lock(&ghes_list_mutex);
		if (list_empty(&ghes_nmi))
			register_nmi_handler(NMI_LOCAL, ghes_notify_nmi, 0, "ghes");
		list_add_rcu(&ghes->list, &ghes_nmi);
		mutex_unlock(&ghes_list_mutex);
		break;
	default:
		break;
	}
	platform_set_drvdata(ghes_dev, ghes);
	return 0;

err_fini:
	ghes_fini(ghes);
	kfree(ghes);
err:
	return rc;
}

// Undoes the probe in reverse: silence the signal, wait until no handler can still use the source,
// then free it.
static int ghes_remove(struct platform_device *ghes_dev)
{
	struct ghes *ghes = (struct ghes *)platform_get_drvdata(ghes_dev);
	struct acpi_hest_generic *generic = ghes->generic;
	unsigned long len;

	ghes->flags |= GHES_EXITING;
	switch (generic->notify.type) {
	case ACPI_HEST_NOTIFY_POLLED:
		// Waits for a running poll to finish, so the source can be freed below.
		del_timer_sync(&ghes->timer);
		break;
	case ACPI_HEST_NOTIFY_EXTERNAL:
		free_irq(ghes->irq, ghes);
		break;
	case ACPI_HEST_NOTIFY_SCI:
		mutex_lock(&ghes_list_mutex);
		// The entry is unlinked before the emptiness test, so the last source to go also
		// unregisters the notifier.
		list_del_rcu(&ghes->list);
		if (list_empty(&ghes_sci))
			unregister_acpi_hed_notifier(&ghes_notifier_sci);
		mutex_unlock(&ghes_list_mutex);
		synchronize_rcu();
		break;
	case ACPI_HEST_NOTIFY_NMI:
		mutex_lock(&ghes_list_mutex);
		list_del_rcu(&ghes->list);
		if (list_empty(&ghes_nmi))
			unregister_nmi_handler(NMI_LOCAL, "ghes");
		mutex_unlock(&ghes_list_mutex);
		// No NMI handler may still use the source.
		synchronize_rcu();
		len = ghes_esource_prealloc_size(generic);
		ghes_estatus_pool_shrink(len);
		break;
	default:
		break;
	}
	ghes_fini(ghes);
	kfree(ghes);
	platform_set_drvdata(ghes_dev, NULL);
	return 0;
}

static struct platform_driver ghes_platform_driver = {
	.probe = ghes_probe,
	.remove = ghes_remove,
	.driver = { .name = "GHES" },
};

// Prepares the resources shared by all sources, namely mapping slots, pool and interrupt work,
// before the driver is registered, since registration may probe sources at once.
static int __init ghes_init(void)
{
	int rc;

	if (acpi_disabled)
		return -ENODEV;
	if (hest_disable) {
		pr_info(GHES_PFX "HEST is not enabled!\n");
		return -EINVAL;
	}
	if (ghes_disable) {
		pr_info(GHES_PFX "GHES is not enabled!\n");
		return -EINVAL;
	}
	init_irq_work(&ghes_proc_irq_work, ghes_proc_in_irq);

	rc = ghes_ioremap_init();
	if (rc)
		goto err;
	rc = ghes_estatus_pool_init();
	if (rc)
		goto err_ioremap_exit;
	// Base stock for the cache, 512 * 6 = 3072 bytes, rounded up to whole pages. NMI sources add
	// their own share when probed.
	rc = ghes_estatus_pool_expand(GHES_ESTATUS_CACHE_AVG_SIZE * GHES_ESTATUS_CACHE_ALLOCED_MAX);
	if (rc)
		goto err_pool_exit;
	rc = platform_driver_register(&ghes_platform_driver);
	if (rc)
		goto err_pool_exit;

	// The outcome only selects the message below; the driver stays registered even if firmware
	// first mode was not granted.
	rc = apei_osc_setup();
	if (rc == 0 && osc_sb_apei_support_acked)
		pr_info(GHES_PFX "APEI firmware first mode is enabled by APEI bit and WHEA _OSC.\n");
	else if (rc == 0 && !osc_sb_apei_support_acked)
		pr_info(GHES_PFX "APEI firmware first mode is enabled by WHEA _OSC.\n");
	else if (rc && osc_sb_apei_support_acked)
		pr_info(GHES_PFX "APEI firmware first mode is enabled by APEI bit.\n");
	else
		pr_info(GHES_PFX "Failed to enable APEI firmware first mode.\n");
	return 0;

err_pool_exit:
	ghes_estatus_pool_exit();
err_ioremap_exit:
	ghes_ioremap_exit();
err:
	return rc;
}
device_initcall(ghes_init);
