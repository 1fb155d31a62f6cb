// Intel microcode: the update-image checks, matching an image to a processor, and the late path
// from a firmware file named by family, model and stepping or from /dev/cpu/microcode.
//
// Sizes come from the image itself, so every size check is written so that no sum of two header
// fields can wrap in 32 bits: a wrapped sum would pass the check and send the checksum loops far
// past the buffer.
#include "microcode_internal.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/errno.h>
#include <norvo/firmware.h>
#include <norvo/platform_device.h>
#include <norvo/smp.h>
#include <norvo/uaccess.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

u32 get_datasize(const struct microcode_header_intel *hdr)
{
	return hdr->datasize ? hdr->datasize : DEFAULT_UCODE_DATASIZE;
}

u32 get_totalsize(const struct microcode_header_intel *hdr)
{
	return hdr->datasize ? hdr->totalsize : DEFAULT_UCODE_TOTALSIZE;
}

static u32 sum_words(const void *p, u32 bytes)
{
	const u8 *b = (const u8 *)p;
	u32 sum = 0, w;

	for (u32 i = 0; i + 4 <= bytes; i += 4) {
		memcpy(&w, b + i, 4);
		sum += w;
	}
	return sum;
}

int microcode_sanity_check(void *mc, int print_err)
{
	struct microcode_header_intel *hdr = (struct microcode_header_intel *)mc;
	u32 total = get_totalsize(hdr), data = get_datasize(hdr), ext;

	if (total < MC_HEADER_SIZE || data > total - MC_HEADER_SIZE) {
		if (print_err)
			pr_err("error! Bad data size in microcode data file\n");
		return -EINVAL;
	}
	if (hdr->ldrver != 1 || hdr->hdrver != 1) {
		if (print_err)
			pr_err("error! Unknown microcode update format\n");
		return -EINVAL;
	}
	ext = total - MC_HEADER_SIZE - data;
	struct extended_sigtable *table = NULL;
	if (ext) {
		if (ext < EXT_HEADER_SIZE || (ext - EXT_HEADER_SIZE) % EXT_SIGNATURE_SIZE) {
			if (print_err)
				pr_err("error! Small exttable size in microcode data file\n");
			return -EINVAL;
		}
		table = (struct extended_sigtable *)((u8 *)mc + MC_HEADER_SIZE + data);
		// count is compared with the room rather than the room with 20 + 12 * count, which
		// a huge count would wrap to a small value.
		if (table->count != (ext - EXT_HEADER_SIZE) / EXT_SIGNATURE_SIZE) {
			if (print_err)
				pr_err("error! Bad exttable size in microcode data file\n");
			return -EFAULT;
		}
		if (sum_words(table, ext)) {
			if (print_err)
				pr_warn("aborting, bad extended signature table checksum\n");
			return -EINVAL;
		}
	}
	if (sum_words(mc, MC_HEADER_SIZE + data)) {
		if (print_err)
			pr_err("aborting, bad checksum\n");
		return -EINVAL;
	}
	if (!table)
		return 0;
	for (u32 i = 0; i < table->count; i++) {
		const struct extended_signature *e = &table->sigs[i];

		if (hdr->sig + hdr->pf + hdr->cksum != e->sig + e->pf + e->cksum) {
			if (print_err)
				pr_err("aborting, bad checksum\n");
			return -EINVAL;
		}
	}
	return 0;
}

static bool sig_pair_match(u32 s1, u32 p1, u32 s2, u32 p2)
{
	return s1 == s2 && ((p1 & p2) || (!p1 && !p2));
}

// Only for images that passed the sanity check: the extended table's place and count are
// trusted here.
int get_matching_sig(u32 csig, u32 cpf, const void *mc)
{
	const struct microcode_header_intel *hdr = (const struct microcode_header_intel *)mc;
	u32 total = get_totalsize(hdr), data = get_datasize(hdr);

	if (sig_pair_match(csig, cpf, hdr->sig, hdr->pf))
		return 1;
	if (total <= data + MC_HEADER_SIZE)
		return 0;
	const struct extended_sigtable *t =
		(const struct extended_sigtable *)((const u8 *)mc + MC_HEADER_SIZE + data);
	for (u32 i = 0; i < t->count; i++)
		if (sig_pair_match(csig, cpf, t->sigs[i].sig, t->sigs[i].pf))
			return 1;
	return 0;
}

int get_matching_microcode(u32 csig, u32 cpf, u32 rev, const void *mc)
{
	const struct microcode_header_intel *hdr = (const struct microcode_header_intel *)mc;

	if (hdr->rev <= rev)
		return 0;
	return get_matching_sig(csig, cpf, mc);
}

enum ucode_state intel_find_best(const struct cpu_signature *csig, const void *data, size_t size,
				 ucode_copy_t copy, struct microcode_intel **best)
{
	const u8 *p = (const u8 *)data;
	size_t left = size;
	u8 *buf = NULL, *new_mc = NULL;
	size_t buf_size = 0;
	u32 new_rev = csig->rev;
	struct microcode_header_intel hdr;

	*best = NULL;
	while (left) {
		if (left < MC_HEADER_SIZE) {
			pr_err("error! Truncated header in microcode data file\n");
			break;
		}
		if (copy(&hdr, p, sizeof(hdr)))
			break;
		u32 mc_size = get_totalsize(&hdr);
		if (!mc_size || mc_size > left) {
			pr_err("error! Bad data in microcode data file\n");
			break;
		}
		// The buffer always holds a whole header, even for a size below it, which the sanity
		// check then refuses.
		size_t need = max_t(size_t, mc_size, MC_HEADER_SIZE);
		if (buf_size < need) {
			if (buf != new_mc)
				vfree(buf);
			buf = (u8 *)vmalloc(need);
			buf_size = buf ? need : 0;
			if (!buf)
				break;
		}
		memcpy(buf, &hdr, sizeof(hdr));
		if (mc_size > MC_HEADER_SIZE &&
		    copy(buf + MC_HEADER_SIZE, p + MC_HEADER_SIZE, mc_size - MC_HEADER_SIZE))
			break;
		if (microcode_sanity_check(buf, 1) < 0)
			break;
		if (get_matching_microcode(csig->sig, csig->pf, new_rev, buf)) {
			vfree(new_mc);
			new_rev = hdr.rev;
			new_mc = buf;
			buf = NULL;
			buf_size = 0;
		}
		p += mc_size;
		left -= mc_size;
	}
	if (buf != new_mc)
		vfree(buf);
	if (left) {
		vfree(new_mc);
		return UCODE_ERROR;
	}
	if (!new_mc)
		return UCODE_NFOUND;
	*best = (struct microcode_intel *)new_mc;
	return UCODE_OK;
}

unsigned int intel_merge_saved(void **set, unsigned int count, void *mc)
{
	const struct microcode_header_intel *hdr = (const struct microcode_header_intel *)mc;

	for (unsigned int i = 0; i < count; i++) {
		const struct microcode_header_intel *old = (const struct microcode_header_intel *)set[i];

		if (old->sig == hdr->sig && old->pf == hdr->pf) {
			if (hdr->rev > old->rev)
				set[i] = mc;
			return count;
		}
	}
	if (count < MAX_UCODE_COUNT)
		set[count++] = mc;
	return count;
}

// ---- the late path ----------------------------------------------------------------------------

extern "C" void save_mc_for_early(u8 *mc);

static void intel_cpu_sig(struct cpu_signature *csig)
{
	unsigned int eax, ebx, ecx, edx, fam, model;
	u32 lo, hi;

	eax = 1;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	csig->sig = eax;
	fam = x86_family_of(eax);
	model = x86_model_of(eax);
	csig->pf = 0;
	if (model >= 5 || fam > 6) {
		u64 v = 0;

		rdmsrl_safe(MSR_IA32_PLATFORM_ID, &v);
		csig->pf = 1u << ((u32)(v >> 50) & 7);
	}
	wrmsr_safe(MSR_IA32_UCODE_REV, 0, 0);
	sync_core();
	u64 r = 0;
	rdmsrl_safe(MSR_IA32_UCODE_REV, &r);
	lo = (u32)r;
	hi = (u32)(r >> 32);
	(void)lo;
	csig->rev = hi;
}

static int collect_cpu_info(int cpu, struct cpu_signature *csig)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	unsigned int fam = x86_family_of(cpuid_eax(1)), model = x86_model_of(cpuid_eax(1));

	memset(csig, 0, sizeof(*csig));
	csig->sig = cpuid_eax(1);
	if (model >= 5 || fam > 6) {
		u64 v = 0;

		rdmsrl_safe(MSR_IA32_PLATFORM_ID, &v);
		csig->pf = 1u << ((u32)(v >> 50) & 7);
	}
	csig->rev = c->microcode;
	pr_info("CPU%d sig=0x%x, pf=0x%x, revision=0x%x\n", cpu, csig->sig, csig->pf, csig->rev);
	return 0;
}

static int apply_microcode_intel(int cpu)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
	struct microcode_intel *mc = (struct microcode_intel *)uci->mc;
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	struct cpu_signature now;

	BUG_ON((int)raw_smp_processor_id() != cpu);
	if (!mc)
		return 0;
	intel_cpu_sig(&now);
	if (!get_matching_microcode(now.sig, now.pf, now.rev, mc))
		return 0;

	wrmsr_safe(MSR_IA32_UCODE_WRITE, (u32)(unsigned long)mc->bits, 0);
	wrmsr_safe(MSR_IA32_UCODE_REV, 0, 0);
	sync_core();
	u64 r = 0;
	rdmsrl_safe(MSR_IA32_UCODE_REV, &r);
	u32 val = (u32)(r >> 32);
	if (val != mc->hdr.rev) {
		pr_err("CPU%d update to revision 0x%x failed\n", cpu, mc->hdr.rev);
		return -1;
	}
	pr_info("CPU%d updated to revision 0x%x, date = %04x-%02x-%02x\n", cpu, val,
		mc->hdr.date & 0xffff, mc->hdr.date >> 24, (mc->hdr.date >> 16) & 0xff);
	uci->cpu_sig.rev = val;
	c->microcode = val;
	return 0;
}

static int copy_kernel(void *dst, const void *src, size_t len)
{
	memcpy(dst, src, len);
	return 0;
}

static int copy_user(void *dst, const void *src, size_t len)
{
	return copy_from_user(dst, (__force const void __user *)src, len) ? -EFAULT : 0;
}

static enum ucode_state generic_load_microcode(int cpu, const void *data, size_t size,
					       ucode_copy_t copy)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
	struct microcode_intel *best;
	enum ucode_state st = intel_find_best(&uci->cpu_sig, data, size, copy, &best);

	if (st != UCODE_OK)
		return st;
	vfree(uci->mc);
	uci->mc = best;
	save_mc_for_early((u8 *)best);
	pr_debug("CPU%d found a matching microcode update with version 0x%x (current=0x%x)\n", cpu,
		 best->hdr.rev, uci->cpu_sig.rev);
	return UCODE_OK;
}

static enum ucode_state request_microcode_fw(int cpu, struct device *device, bool)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	const struct firmware *fw;
	char name[30];

	snprintf(name, sizeof(name), "intel-ucode/%02x-%02x-%02x", c->x86, c->x86_model, c->x86_mask);
	if (request_firmware_direct(&fw, name, device))
		return UCODE_NFOUND;
	enum ucode_state st = generic_load_microcode(cpu, fw->data, fw->size, copy_kernel);
	release_firmware(fw);
	return st;
}

static enum ucode_state request_microcode_user(int cpu, const void __user *buf, size_t size)
{
	return generic_load_microcode(cpu, (__force const void *)buf, size, copy_user);
}

static void microcode_fini_cpu(int cpu)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];

	vfree(uci->mc);
	uci->mc = NULL;
}

static struct microcode_ops microcode_intel_ops = {
	.request_microcode_user = request_microcode_user,
	.request_microcode_fw = request_microcode_fw,
	.microcode_fini_cpu = microcode_fini_cpu,
	.apply_microcode = apply_microcode_intel,
	.collect_cpu_info = collect_cpu_info,
};

struct microcode_ops *init_intel_microcode(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 < 6 || cpu_has(c, X86_FEATURE_IA64)) {
		pr_err("Intel CPU family 0x%x not supported\n", c->x86);
		return NULL;
	}
	return &microcode_intel_ops;
}
