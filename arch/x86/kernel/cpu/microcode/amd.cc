// AMD microcode for families 0x10 and later: containers of an equivalence table and patch
// sections, a cache of the newest patch per processor ID, the late path from the firmware file,
// and the early path that applies a patch in place from the initial RAM file system.
//
// A container's own size fields are never trusted beyond the bytes there are: the table must fit,
// a table walk stops after the entries the table's size holds even without its zero entry, and
// each section is checked against what is left before its header is read.
#include "microcode_internal.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/firmware.h>
#include <norvo/earlycpio.h>
#include <norvo/smp.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

static const char ucode_path[] = "kernel/x86/microcode/AuthenticAMD.bin";

struct amd_ucode_cache amd_cache = { NULL, 0, LIST_HEAD_INIT(amd_cache.pcache) };

// The boot CPU's patch for the CPUs that follow and for resume.
static u8 amd_ucode_patch[PATCH_MAX_SIZE] __aligned(16);
// Early: the container that lists the boot CPU, inside the initial RAM file system (by offset,
// so that a moved file system still finds it).
static unsigned long container_off;
static size_t container_size;
static u16 this_equiv_id;
static u32 ucode_new_rev;

static u32 rd32(const u8 *p)
{
	u32 v;

	memcpy(&v, p, 4);
	return v;
}

unsigned int amd_patch_max_size(unsigned int family)
{
	switch (family) {
	case 0x14:
		return 1824;
	case 0x15:
		return 4096;
	case 0x16:
		return 3458;
	default:
		return 2048;
	}
}

u16 find_equiv_id(const struct equiv_cpu_entry *table, unsigned int entries, u32 sig)
{
	for (unsigned int i = 0; i < entries && table[i].installed_cpu; i++)
		if (table[i].installed_cpu == sig)
			return table[i].equiv_cpu;
	return 0;
}

static const struct equiv_cpu_entry *equiv_entry_for(const struct equiv_cpu_entry *table,
						     unsigned int entries, u16 id)
{
	for (unsigned int i = 0; i < entries && table[i].installed_cpu; i++)
		if (table[i].equiv_cpu == id)
			return &table[i];
	return NULL;
}

void amd_cache_free(struct amd_ucode_cache *cache)
{
	struct ucode_patch *p, *n;

	list_for_each_entry_safe (p, n, &cache->pcache, plist) {
		list_del(&p->plist);
		kfree(p->data);
		kfree(p);
	}
	kfree(cache->equiv_cpu_table);
	cache->equiv_cpu_table = NULL;
	cache->equiv_entries = 0;
}

struct ucode_patch *amd_cache_find(struct amd_ucode_cache *cache, u16 equiv_cpu)
{
	struct ucode_patch *p;

	list_for_each_entry (p, &cache->pcache, plist)
		if (p->equiv_cpu == equiv_cpu)
			return p;
	return NULL;
}

static void cache_add(struct amd_ucode_cache *cache, struct ucode_patch *n)
{
	struct ucode_patch *p = amd_cache_find(cache, n->equiv_cpu);

	if (!p) {
		list_add_tail(&n->plist, &cache->pcache);
		return;
	}
	if (n->patch_id > p->patch_id) {
		list_replace(&p->plist, &n->plist);
		kfree(p->data);
		kfree(p);
	} else {
		kfree(n->data);
		kfree(n);
	}
}

// One patch section at p with left bytes: its length to step over, 0 when the walk ends there,
// or -ENOMEM.
static long verify_and_add_patch(struct amd_ucode_cache *cache, unsigned int family, const u8 *p,
				 size_t left)
{
	if (left < SECTION_HDR_SIZE)
		return 0;
	u32 patch_size = rd32(p + 4);
	size_t room = left - SECTION_HDR_SIZE;
	unsigned int max = amd_patch_max_size(family);

	// A patch shorter than its own header has no header to read: refused as a size mismatch.
	if (patch_size < sizeof(struct microcode_header_amd)) {
		if (patch_size)
			pr_err("patch size mismatch\n");
		pr_err("Patch-ID 0x%08x: size mismatch.\n",
		       room >= 8 ? rd32(p + SECTION_HDR_SIZE + 4) : 0);
		return patch_size <= room ? (long)(SECTION_HDR_SIZE + patch_size) : 0;
	}
	if (room < sizeof(struct microcode_header_amd))
		return 0;
	struct microcode_header_amd hdr;
	memcpy(&hdr, p + SECTION_HDR_SIZE, sizeof(hdr));
	if (patch_size > room) {
		pr_err("patch size mismatch\n");
		pr_err("Patch-ID 0x%08x: size mismatch.\n", hdr.patch_id);
		return 0;
	}
	long step = (long)(SECTION_HDR_SIZE + patch_size);

	const struct equiv_cpu_entry *e =
		equiv_entry_for(cache->equiv_cpu_table, cache->equiv_entries, hdr.processor_rev_id);
	if (!e) {
		pr_err("No patch family for equiv ID: 0x%04x\n", hdr.processor_rev_id);
		return step;
	}
	if (x86_family_of(e->installed_cpu) != family)
		return step;
	if (hdr.nb_dev_id || hdr.sb_dev_id) {
		pr_err("Patch-ID 0x%08x: chipset-specific code unsupported.\n", hdr.patch_id);
		return step;
	}
	if (patch_size > max) {
		pr_err("patch size mismatch\n");
		pr_err("Patch-ID 0x%08x: size mismatch.\n", hdr.patch_id);
		return step;
	}
	struct ucode_patch *n = (struct ucode_patch *)kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n) {
		pr_err("Patch allocation failure.\n");
		return -ENOMEM;
	}
	n->data = kmemdup(p + SECTION_HDR_SIZE, patch_size, GFP_KERNEL);
	if (!n->data) {
		pr_err("Patch data allocation failure.\n");
		kfree(n);
		return -ENOMEM;
	}
	n->patch_id = hdr.patch_id;
	n->size = patch_size;
	n->equiv_cpu = hdr.processor_rev_id;
	INIT_LIST_HEAD(&n->plist);
	pr_debug("%s: Added patch_id: 0x%08x, proc_id: 0x%04x\n", "verify_and_add_patch",
		 n->patch_id, n->equiv_cpu);
	cache_add(cache, n);
	return step;
}

// The container's table into the cache: the bytes it takes (header and table), or 0.
static size_t install_equiv_cpu_table(struct amd_ucode_cache *cache, const u8 *data, size_t size)
{
	u32 type = size >= CONTAINER_HDR_SZ ? rd32(data + 4) : 1;
	u32 tsize = size >= CONTAINER_HDR_SZ ? rd32(data + 8) : 0;

	if (type != UCODE_EQUIV_CPU_TABLE_TYPE || !tsize || tsize > size - CONTAINER_HDR_SZ) {
		pr_err("empty section/invalid type field in container file section header\n");
		return 0;
	}
	cache->equiv_cpu_table = (struct equiv_cpu_entry *)kmalloc(tsize, GFP_KERNEL);
	if (!cache->equiv_cpu_table) {
		pr_err("failed to allocate equivalent CPU table\n");
		return 0;
	}
	memcpy(cache->equiv_cpu_table, data + CONTAINER_HDR_SZ, tsize);
	cache->equiv_entries = tsize / sizeof(struct equiv_cpu_entry);
	return CONTAINER_HDR_SZ + tsize;
}

enum ucode_state load_microcode_amd_into(struct amd_ucode_cache *cache, unsigned int family,
					 const u8 *data, size_t size)
{
	kfree(cache->equiv_cpu_table);
	cache->equiv_cpu_table = NULL;
	cache->equiv_entries = 0;

	size_t off = install_equiv_cpu_table(cache, data, size);
	if (!off) {
		pr_err("failed to create equivalent cpu table\n");
		amd_cache_free(cache);
		return UCODE_ERROR;
	}
	if (size - off < 4 || rd32(data + off) != UCODE_UCODE_TYPE) {
		pr_err("invalid type field in container file section header\n");
		amd_cache_free(cache);
		return UCODE_ERROR;
	}
	while (off < size) {
		long step = verify_and_add_patch(cache, family, data + off, size - off);

		if (step < 0) {
			amd_cache_free(cache);
			return UCODE_ERROR;
		}
		// A section that does not fit ends the walk; what was cached before it stays.
		if (!step)
			break;
		off += (size_t)step;
	}
	return UCODE_OK;
}

static u16 cpu_equiv_id(int cpu)
{
	return find_equiv_id(amd_cache.equiv_cpu_table, amd_cache.equiv_entries,
			     ucode_cpu_info[cpu].cpu_sig.sig);
}

static struct ucode_patch *find_patch(int cpu)
{
	u16 id = cpu_equiv_id(cpu);

	return id ? amd_cache_find(&amd_cache, id) : NULL;
}

static u32 patch_level(void)
{
	u64 v = 0;

	rdmsrl_safe(MSR_IA32_UCODE_REV, &v);
	return (u32)v;
}

// Hands the patch to the processor: 0 when it now runs the patch's level.
static int write_patch(const struct microcode_header_amd *mc)
{
	wrmsr_safe(MSR_AMD64_PATCH_LOADER, (u32)(unsigned long)mc, 0);
	return patch_level() == mc->patch_id ? 0 : -1;
}

static int collect_cpu_info_amd(int cpu, struct cpu_signature *csig)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];

	csig->sig = cpuid_eax(1);
	csig->rev = c->microcode;
	uci->cpu_sig.sig = csig->sig;
	struct ucode_patch *p = find_patch(cpu);
	if (p && p->patch_id == csig->rev)
		uci->mc = p->data;
	pr_info("CPU%d: patch_level=0x%08x\n", cpu, csig->rev);
	return 0;
}

static int apply_microcode_amd(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];

	BUG_ON((int)raw_smp_processor_id() != cpu);
	struct ucode_patch *p = find_patch(cpu);
	if (!p)
		return 0;
	const struct microcode_header_amd *mc = (const struct microcode_header_amd *)p->data;
	uci->mc = p->data;
	u32 rev = patch_level();
	if (rev >= mc->patch_id) {
		uci->cpu_sig.rev = rev;
		c->microcode = rev;
		return 0;
	}
	if (write_patch(mc)) {
		pr_err("CPU%d: update failed for patch_level=0x%08x\n", cpu, mc->patch_id);
		return -1;
	}
	pr_info("CPU%d: new patch_level=0x%08x\n", cpu, mc->patch_id);
	uci->cpu_sig.rev = mc->patch_id;
	c->microcode = mc->patch_id;
	return 0;
}

static enum ucode_state load_microcode_amd(int cpu, unsigned int family, const u8 *data,
					   size_t size)
{
	enum ucode_state st = load_microcode_amd_into(&amd_cache, family, data, size);

	if (st != UCODE_OK || cpu != 0)
		return st;
	struct ucode_patch *p = find_patch(cpu);
	if (p) {
		memset(amd_ucode_patch, 0, PATCH_MAX_SIZE);
		memcpy(amd_ucode_patch, p->data, min_t(size_t, p->size, PATCH_MAX_SIZE));
	}
	return st;
}

static enum ucode_state request_microcode_amd(int cpu, struct device *device, bool refresh_fw)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	const struct firmware *fw;
	char name[36];

	if (!refresh_fw || cpu != 0)
		return UCODE_OK;
	if (c->x86 >= 0x15)
		snprintf(name, sizeof(name), "amd-ucode/microcode_amd_fam%.2xh.bin", c->x86);
	else
		snprintf(name, sizeof(name), "amd-ucode/microcode_amd.bin");
	if (request_firmware_direct(&fw, name, device))
		return UCODE_NFOUND;
	enum ucode_state st = UCODE_ERROR;
	if (fw->size < 4 || rd32(fw->data) != UCODE_MAGIC)
		pr_err("invalid magic value (0x%08x)\n", fw->size >= 4 ? rd32(fw->data) : 0);
	else
		st = load_microcode_amd(cpu, c->x86, fw->data, fw->size);
	release_firmware(fw);
	return st;
}

static enum ucode_state request_microcode_user(int, const void __user *, size_t)
{
	return UCODE_ERROR;
}

static void microcode_fini_cpu_amd(int cpu)
{
	ucode_cpu_info[cpu].mc = NULL;
}

static struct microcode_ops microcode_amd_ops = {
	.request_microcode_user = request_microcode_user,
	.request_microcode_fw = request_microcode_amd,
	.microcode_fini_cpu = microcode_fini_cpu_amd,
	.apply_microcode = apply_microcode_amd,
	.collect_cpu_info = collect_cpu_info_amd,
};

struct microcode_ops *init_amd_microcode(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0x10) {
		pr_warn("AMD CPU family 0x%x not supported\n", c->x86);
		return NULL;
	}
	return &microcode_amd_ops;
}

// ---- the early path ---------------------------------------------------------------------------

// The size of the container at c as the early path counts it: header, table, then each following
// patch section while it has the patch type, a size of at most 4096, and fits.
static size_t early_container_size(const u8 *c, size_t left)
{
	size_t off = CONTAINER_HDR_SZ + rd32(c + 8);

	while (left - off >= SECTION_HDR_SIZE) {
		u32 type = rd32(c + off), sz = rd32(c + off + 4);

		if (type != UCODE_UCODE_TYPE || sz > PATCH_MAX_SIZE || sz > left - off - SECTION_HDR_SIZE)
			break;
		off += SECTION_HDR_SIZE + sz;
	}
	return off;
}

static bool container_start(const u8 *p, size_t left)
{
	return left >= CONTAINER_HDR_SZ && rd32(p) == UCODE_MAGIC &&
	       rd32(p + 4) == UCODE_EQUIV_CPU_TABLE_TYPE && rd32(p + 8) &&
	       rd32(p + 8) <= left - CONTAINER_HDR_SZ;
}

bool amd_find_container(const u8 *data, size_t size, u32 sig, const u8 **container,
			size_t *csize, u16 *equiv_id)
{
	size_t off = 0;

	*container = NULL;
	*csize = 0;
	*equiv_id = 0;
	if (!container_start(data, size))
		return false;
	while (off < size) {
		const u8 *c = data + off;
		size_t left = size - off;
		u32 tsize = rd32(c + 8);
		u16 id = find_equiv_id((const struct equiv_cpu_entry *)(c + CONTAINER_HDR_SZ),
				       tsize / sizeof(struct equiv_cpu_entry), sig);

		if (id) {
			*container = c;
			*csize = early_container_size(c, left);
			*equiv_id = id;
			return true;
		}
		// On to the next container: step over sections until one starts with the magic
		// and the table type.
		off += CONTAINER_HDR_SZ + tsize;
		for (;;) {
			if (size - off < SECTION_HDR_SIZE)
				return false;
			if (container_start(data + off, size - off))
				break;
			u32 sz = rd32(data + off + 4);
			if (sz > size - off - SECTION_HDR_SIZE)
				return false;
			off += SECTION_HDR_SIZE + sz;
		}
	}
	return false;
}

// Applies in place each newer patch of the container for equiv_id; the boot CPU keeps a copy.
static void apply_ucode_in_place(const u8 *c, size_t csize, u16 equiv_id, bool save)
{
	size_t off = CONTAINER_HDR_SZ + rd32(c + 8);
	u32 rev = patch_level();

	while (csize - off >= SECTION_HDR_SIZE) {
		u32 type = rd32(c + off), sz = rd32(c + off + 4);

		if (sz > csize - off - SECTION_HDR_SIZE)
			break;
		const u8 *p = c + off + SECTION_HDR_SIZE;
		off += SECTION_HDR_SIZE + sz;
		if (type != UCODE_UCODE_TYPE || sz < sizeof(struct microcode_header_amd))
			continue;
		const struct microcode_header_amd *mc = (const struct microcode_header_amd *)p;
		if (mc->processor_rev_id != equiv_id || mc->patch_id <= rev)
			continue;
		if (write_patch(mc))
			continue;
		rev = mc->patch_id;
		ucode_new_rev = rev;
		if (save) {
			memset(amd_ucode_patch, 0, PATCH_MAX_SIZE);
			memcpy(amd_ucode_patch, p, min_t(size_t, sz, PATCH_MAX_SIZE));
		}
	}
}

void load_ucode_amd_bsp(void)
{
	size_t size;
	const u8 *start = microcode_early_initrd(&size);
	long off;

	if (!start)
		return;
	struct cpio_data cd = find_cpio_data(ucode_path, (void *)start, size, &off);
	if (!cd.data)
		return;
	const u8 *c;
	if (!amd_find_container((const u8 *)cd.data, cd.size, cpuid_eax(1), &c, &container_size,
				&this_equiv_id)) {
		container_off = 0;
		container_size = 0;
		return;
	}
	container_off = (unsigned long)(c - start);
	apply_ucode_in_place(c, container_size, this_equiv_id, true);
}

static const u8 *early_container(void)
{
	size_t size;
	const u8 *start = container_size ? microcode_early_initrd(&size) : NULL;

	return start ? start + container_off : NULL;
}

void load_ucode_amd_ap(void)
{
	const struct microcode_header_amd *mc = (const struct microcode_header_amd *)amd_ucode_patch;

	if (mc->patch_id && mc->processor_rev_id) {
		if (mc->patch_id > patch_level())
			write_patch(mc);
		return;
	}
	const u8 *c = early_container();
	if (c)
		apply_ucode_in_place(c, container_size, this_equiv_id, false);
}

void reload_ucode_amd(void)
{
	const struct microcode_header_amd *mc = (const struct microcode_header_amd *)amd_ucode_patch;

	if (mc->patch_id > patch_level() && !write_patch(mc)) {
		ucode_new_rev = mc->patch_id;
		pr_info("reload patch_level=0x%08x\n", ucode_new_rev);
	}
}

static void boot_cpu_sig(void *sig)
{
	*(u32 *)sig = cpuid_eax(1);
}

int save_microcode_in_initrd_amd(void)
{
	const u8 *c = early_container();

	if (!c)
		return -EINVAL;
	// The cache is looked up by the boot CPU's signature, whichever CPU frees the file system.
	if (!ucode_cpu_info[0].cpu_sig.sig)
		smp_call_function_single(0, boot_cpu_sig, &ucode_cpu_info[0].cpu_sig.sig, 1);
	if (ucode_new_rev)
		pr_info("updated early to new patch_level=0x%08x\n", ucode_new_rev);
	enum ucode_state st = load_microcode_amd(0, x86_family_of(cpuid_eax(1)), c, container_size);
	container_off = 0;
	container_size = 0;
	return st == UCODE_OK ? 0 : -EINVAL;
}
