// Intel microcode before the kernel's own CPU set-up: images from the initial RAM file system's
// microcode file, applied on each CPU as it starts, and copies kept for CPUs that come later or
// resume once that file system is gone.
#include "microcode_internal.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/earlycpio.h>
#include <norvo/init.h>
#include <norvo/smp.h>
#include <asm/processor.h>
#include <asm/setup.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

static const char ucode_path[] = "kernel/x86/microcode/GenuineIntel.bin";

static struct mc_saved_data mc_saved_data;
static unsigned long mc_saved_in_initrd[MAX_UCODE_COUNT];
static unsigned int mc_saved_in_initrd_count;
static bool delay_ucode_info;
static u32 current_mc_date;
static DEFINE_MUTEX(x86_cpu_microcode_mutex);

const struct mc_saved_data *intel_saved_data(void)
{
	return &mc_saved_data;
}

static bool family_model_match(u32 a, u32 b)
{
	return x86_family_of(a) == x86_family_of(b) && x86_model_of(a) == x86_model_of(b);
}

static bool matches_family_model(const void *mc, u32 csig)
{
	const struct microcode_header_intel *hdr = (const struct microcode_header_intel *)mc;
	u32 total = get_totalsize(hdr), data = get_datasize(hdr);

	if (family_model_match(hdr->sig, csig))
		return true;
	if (total <= data + MC_HEADER_SIZE)
		return false;
	const struct extended_sigtable *t =
		(const struct extended_sigtable *)((const u8 *)mc + MC_HEADER_SIZE + data);
	for (u32 i = 0; i < t->count; i++)
		if (family_model_match(t->sigs[i].sig, csig))
			return true;
	return false;
}

enum ucode_state intel_scan_early(const u8 *base, const u8 *data, size_t size, u32 csig,
				  unsigned long *offsets, unsigned int *count)
{
	void *set[MAX_UCODE_COUNT];
	unsigned int n = 0;
	size_t left = size;
	const u8 *p = data;

	while (left >= MC_HEADER_SIZE && n < MAX_UCODE_COUNT) {
		const struct microcode_header_intel *hdr = (const struct microcode_header_intel *)p;
		u32 mc_size = get_totalsize(hdr);

		if (!mc_size || mc_size > left || microcode_sanity_check((void *)p, 0) < 0)
			break;
		if (matches_family_model(p, csig))
			n = intel_merge_saved(set, n, (void *)p);
		p += mc_size;
		left -= mc_size;
	}
	*count = 0;
	if (left)
		return UCODE_ERROR;
	for (unsigned int i = 0; i < n; i++)
		offsets[i] = (unsigned long)((const u8 *)set[i] - base);
	*count = n;
	return UCODE_OK;
}

// The newest image of a set that this CPU takes.
static struct microcode_intel *newest_match(void *const *set, unsigned int n,
					    const struct cpu_signature *csig)
{
	struct microcode_intel *best = NULL;
	u32 rev = csig->rev;

	for (unsigned int i = 0; i < n; i++)
		if (get_matching_microcode(csig->sig, csig->pf, rev, set[i])) {
			best = (struct microcode_intel *)set[i];
			rev = best->hdr.rev;
		}
	return best;
}

static void early_cpu_sig(struct cpu_signature *csig)
{
	unsigned int eax = 1, ebx, ecx = 0, edx;

	native_cpuid(&eax, &ebx, &ecx, &edx);
	csig->sig = eax;
	csig->pf = 0;
	if (x86_model_of(eax) >= 5 || x86_family_of(eax) > 6) {
		u64 v = 0;

		rdmsrl_safe(MSR_IA32_PLATFORM_ID, &v);
		csig->pf = 1u << ((u32)(v >> 50) & 7);
	}
	wrmsr_safe(MSR_IA32_UCODE_REV, 0, 0);
	sync_core();
	u64 r = 0;
	rdmsrl_safe(MSR_IA32_UCODE_REV, &r);
	csig->rev = (u32)(r >> 32);
}

// Writes the image to the CPU: 0 when the CPU now runs its revision.
static int apply_early(struct microcode_intel *mc, struct cpu_signature *csig)
{
	wrmsr_safe(MSR_IA32_UCODE_WRITE, (u32)(unsigned long)mc->bits, 0);
	wrmsr_safe(MSR_IA32_UCODE_REV, 0, 0);
	sync_core();
	u64 r = 0;
	rdmsrl_safe(MSR_IA32_UCODE_REV, &r);
	if ((u32)(r >> 32) != mc->hdr.rev)
		return -1;
	csig->rev = mc->hdr.rev;
	return 0;
}

static const u8 *initrd_base(void)
{
	return initrd_start ? (const u8 *)initrd_start : NULL;
}

void load_ucode_intel_bsp(void)
{
	size_t size;
	const u8 *start = microcode_early_initrd(&size);
	struct cpu_signature csig;
	long off;

	if (!start)
		return;
	early_cpu_sig(&csig);
	struct cpio_data cd = find_cpio_data(ucode_path, (void *)start, size, &off);
	if (!cd.data)
		return;
	if (intel_scan_early(start, (const u8 *)cd.data, cd.size, csig.sig, mc_saved_in_initrd,
			     &mc_saved_in_initrd_count) != UCODE_OK || !mc_saved_in_initrd_count)
		return;

	void *set[MAX_UCODE_COUNT];
	for (unsigned int i = 0; i < mc_saved_in_initrd_count; i++)
		set[i] = (void *)(start + mc_saved_in_initrd[i]);
	struct microcode_intel *mc = newest_match(set, mc_saved_in_initrd_count, &csig);
	if (mc && !apply_early(mc, &csig)) {
		delay_ucode_info = true;
		current_mc_date = mc->hdr.date;
		ucode_cpu_info[0].cpu_sig.rev = csig.rev;
	}
}

static void print_early(int cpu, struct microcode_intel *mc)
{
	u32 d = mc->hdr.date;

	pr_info("CPU%d microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n", cpu,
		mc->hdr.rev, d & 0xffff, d >> 24, (d >> 16) & 0xff);
}

// The kernel copies once saved, else the images still in the initial RAM file system.
static unsigned int current_set(void **set)
{
	if (mc_saved_data.mc_saved_count) {
		for (unsigned int i = 0; i < mc_saved_data.mc_saved_count; i++)
			set[i] = mc_saved_data.mc_saved[i];
		return mc_saved_data.mc_saved_count;
	}
	const u8 *start = initrd_base();
	if (!start)
		return 0;
	for (unsigned int i = 0; i < mc_saved_in_initrd_count; i++)
		set[i] = (void *)(start + mc_saved_in_initrd[i]);
	return mc_saved_in_initrd_count;
}

static void apply_saved(bool from_initrd_too)
{
	void *set[MAX_UCODE_COUNT];
	struct cpu_signature csig;
	unsigned int n = from_initrd_too ? current_set(set) : 0;
	int cpu = (int)raw_smp_processor_id();

	if (!from_initrd_too)
		for (; n < mc_saved_data.mc_saved_count; n++)
			set[n] = mc_saved_data.mc_saved[n];
	if (!n)
		return;
	early_cpu_sig(&csig);
	struct microcode_intel *mc = newest_match(set, n, &csig);
	if (mc && !apply_early(mc, &csig)) {
		ucode_cpu_info[cpu].cpu_sig.rev = csig.rev;
		print_early(cpu, mc);
	}
}

void load_ucode_intel_ap(void)
{
	apply_saved(true);
}

void reload_ucode_intel(void)
{
	apply_saved(false);
}

void show_ucode_info_early(void)
{
	if (!delay_ucode_info)
		return;
	u32 d = current_mc_date;

	pr_info("CPU%d microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n", 0,
		ucode_cpu_info[0].cpu_sig.rev, d & 0xffff, d >> 24, (d >> 16) & 0xff);
	delay_ucode_info = false;
}

// Publishes copies of set as the kept images, freeing the old copies: 0 or -ENOMEM (the old set
// then stays).
static int publish_copies(void *const *set, unsigned int n)
{
	struct microcode_intel **arr = (struct microcode_intel **)kcalloc(n, sizeof(*arr), GFP_KERNEL);
	unsigned int i;

	if (!arr)
		return -ENOMEM;
	for (i = 0; i < n; i++) {
		u32 size = get_totalsize((const struct microcode_header_intel *)set[i]);

		arr[i] = (struct microcode_intel *)kmemdup(set[i], size, GFP_KERNEL);
		if (!arr[i])
			break;
	}
	if (i < n) {
		while (i--)
			kfree(arr[i]);
		kfree(arr);
		return -ENOMEM;
	}
	for (i = 0; i < mc_saved_data.mc_saved_count; i++)
		kfree(mc_saved_data.mc_saved[i]);
	kfree(mc_saved_data.mc_saved);
	mc_saved_data.mc_saved = arr;
	mc_saved_data.mc_saved_count = n;
	return 0;
}

int save_microcode_in_initrd_intel(void)
{
	void *set[MAX_UCODE_COUNT];
	const u8 *start = initrd_base();
	unsigned int n = 0;

	if (start)
		for (; n < mc_saved_in_initrd_count; n++)
			set[n] = (void *)(start + mc_saved_in_initrd[n]);
	mutex_lock(&x86_cpu_microcode_mutex);
	int ret = n ? publish_copies(set, n) : 0;
	// The offsets die with the initial RAM file system either way.
	mc_saved_in_initrd_count = 0;
	mutex_unlock(&x86_cpu_microcode_mutex);
	if (ret)
		pr_err("Cannot save microcode patches from initrd.\n");
	return ret;
}

extern "C" void save_mc_for_early(u8 *mc)
{
	void *set[MAX_UCODE_COUNT];
	unsigned int n;

	mutex_lock(&x86_cpu_microcode_mutex);
	for (n = 0; n < mc_saved_data.mc_saved_count; n++)
		set[n] = mc_saved_data.mc_saved[n];
	n = intel_merge_saved(set, n, mc);
	if (publish_copies(set, n))
		pr_err("Cannot save microcode patch.\n");
	mutex_unlock(&x86_cpu_microcode_mutex);
}
