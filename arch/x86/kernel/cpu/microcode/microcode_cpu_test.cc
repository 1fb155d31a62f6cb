// The loader on the running processor: which vendor part took over (or why none did), the sysfs
// files, "reload" with firmware files of every kind, and /dev/cpu/microcode. The emulator ignores
// the update registers, so a newer patch is offered, written and then reported as not taken: the
// failure lines, once per online CPU.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/syscalls.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/cpumask.h>
#include <norvo/cpu.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>
#include <asm/msr.h>
#include <norvo/mm.h>
#include "microcode_internal.h"

#define SYS "/kt-ucode-sys"
#define DEV "/kt-ucode-dev"
#define CPU_DIR SYS "/devices/system/cpu"
#define RELOAD CPU_DIR "/microcode/reload"

#define U(s) ktest_user_str(s)

static long put_file(const char *path, const void *data, size_t len)
{
	long fd = sys_open(U(path), O_WRONLY | O_CREAT | O_TRUNC, 0644), n;

	if (fd < 0)
		return fd;
	n = sys_write((unsigned int)fd, ktest_user_ptr((const char *)data), len);
	ktest_close_now(fd);
	return n;
}

static void fw_dirs(void)
{
	static const char *const dirs[] = { "/lib", "/lib/firmware", "/lib/firmware/intel-ucode",
					    "/lib/firmware/amd-ucode" };

	for (const char *d : dirs)
		sys_mkdir(U(d), 0755);
}

static long dev_write(const void *data, size_t len)
{
	long fd = sys_open(U(DEV "/cpu/microcode"), O_WRONLY, 0), n;

	if (fd < 0)
		return fd;
	n = sys_write((unsigned int)fd, ktest_user_ptr((const char *)data), len);
	ktest_close_now(fd);
	return n;
}

static bool mounted(struct ktest *t)
{
	static bool dev_done;

	if (!ktest_sysfs_at(t, SYS))
		return false;
	if (!dev_done) {
		long err = ktest_mount_devtmpfs(DEV);

		KTEST_EXPECT_EQ(t, err, 0L);
		dev_done = err == 0;
	}
	return dev_done;
}

// No vendor part: no files, no device; a vendor part only for the processors it serves.
static void check_absent(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, ktest_mode_of(RELOAD), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(CPU_DIR "/cpu0/microcode"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DEV "/cpu/microcode"), 0u);
	KTEST_EXPECT(t, dis_ucode_ldr || boot_cpu_data.x86_vendor != X86_VENDOR_INTEL);
}

// version and processor_flags of each online CPU, as collected from the CPU.
static void cpu_files(struct ktest *t)
{
	char path[96], text[32], want[32];
	int cpu;

	KTEST_EXPECT_EQ(t, ktest_mode_of(RELOAD) & 0777, 0200u);
	for_each_online_cpu(cpu) {
		snprintf(path, sizeof(path), CPU_DIR "/cpu%d/microcode/version", cpu);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path) & 0777, 0400u);
		KTEST_EXPECT_GT(t, ktest_read_file(path, text, sizeof(text)), 0L);
		snprintf(want, sizeof(want), "0x%x\n", cpu_data(cpu).microcode);
		KTEST_EXPECT_STREQ(t, text, want);
		snprintf(path, sizeof(path), CPU_DIR "/cpu%d/microcode/processor_flags", cpu);
		KTEST_EXPECT_GT(t, ktest_read_file(path, text, sizeof(text)), 0L);
		u32 want_pf = 0;
		if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL) {
			u32 lo, hi;

			rdmsr_safe_on_cpu((unsigned int)cpu, MSR_IA32_PLATFORM_ID, &lo, &hi);
			want_pf = 1u << ((hi >> 18) & 7);
		}
		snprintf(want, sizeof(want), "0x%x\n", want_pf);
		KTEST_EXPECT_STREQ(t, text, want);
	}
}

static int loader_line_count(const struct ktest_log *log);

// "0" does nothing; what does not parse is refused with the parse error.
static void reload_words(struct ktest *t)
{
	struct ktest_log log;

	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, ktest_write_file(RELOAD, "0", 1), 1L);
	KTEST_EXPECT_EQ(t, ktest_write_file(RELOAD, "x", 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "firmware"), 0);
	KTEST_EXPECT_EQ(t, loader_line_count(&log), 0);
}

// An Intel image for CPU 0's signature, at the given revision.
static u32 intel_image(u8 *buf, u32 rev)
{
	const struct cpu_signature *s = &ucode_cpu_info[0].cpu_sig;
	struct microcode_header_intel *h = (struct microcode_header_intel *)buf;
	u32 sum = 0;

	memset(buf, 0, 64);
	*h = { 1, rev, 0x12252026, s->sig, 0, 1, s->pf, 16, 64, { 0, 0, 0 } };
	for (u32 i = 0; i < 16; i++)
		sum += ((u32 *)buf)[i];
	h->cksum = -sum;
	return 64;
}

// What the loader itself reports, as opposed to the firmware loader's own lines.
static const char *const loader_lines[] = { "update to revision", "updated to revision", "error!",
					    "aborting", "Error reloading" };

static int loader_line_count(const struct ktest_log *log)
{
	int n = 0;

	for (const char *l : loader_lines)
		n += ktest_log_count_from(log, l);
	return n;
}

// Every online CPU reads the file for itself: each reports what it found; the result is the
// first error.
static void intel_reload(struct ktest *t)
{
	enum kind { NEWER, SAME, BAD_SUM, SHORT47, NO_FILE };
	static const struct {
		enum kind k;
		bool fails;	  // -EINVAL, with the warning per CPU
		const char *line; // a line expected once per CPU (NULL: no loader line at all)
	} cases[] = {
		{ NEWER, false, "failed" },
		{ SAME, false, NULL },
		{ BAD_SUM, true, "aborting, bad checksum" },
		{ SHORT47, true, "Truncated header in microcode data file" },
		{ NO_FILE, false, NULL },
	};
	struct cpuinfo_x86 *c = &cpu_data(0);
	char name[64];
	u8 buf[64];
	struct ktest_log log;
	int online = (int)num_online_cpus();

	fw_dirs();
	snprintf(name, sizeof(name), "/lib/firmware/intel-ucode/%02x-%02x-%02x", c->x86, c->x86_model,
		 c->x86_mask);
	u32 cur = ucode_cpu_info[0].cpu_sig.rev;
	for (const auto &cs : cases) {
		sys_unlink(U(name));
		u32 n = intel_image(buf, cs.k == NEWER ? cur + 1 : cur);
		if (cs.k == BAD_SUM)
			buf[50] ^= 1;
		if (cs.k != NO_FILE)
			KTEST_EXPECT_GT(t, put_file(name, buf, cs.k == SHORT47 ? 47 : n), 0L);
		ktest_log_start(&log);
		long ret = ktest_write_file(RELOAD, "1\n", 2);
		KTEST_EXPECT_MSG(t, ret == (cs.fails ? -EINVAL : 2), "case %d: %ld", cs.k, ret);
		if (cs.line) {
			KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, cs.line) == online, "case %d",
					 cs.k);
			KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, "Error reloading microcode on CPU") ==
						    (cs.fails ? online : 0), "case %d", cs.k);
		} else {
			KTEST_EXPECT_MSG(t, loader_line_count(&log) == 0, "case %d", cs.k);
		}
	}
	sys_unlink(U(name));
	// The failed update leaves the running revision as it was.
	KTEST_EXPECT_EQ(t, ucode_cpu_info[0].cpu_sig.rev, cur);
	// The newer image joined the copies kept for later CPUs, unless an early one of a higher
	// revision was kept already: one per signature and flags.
	const struct mc_saved_data *kept = intel_saved_data();
	const struct cpu_signature *me = &ucode_cpu_info[0].cpu_sig;
	bool found = false;
	for (unsigned int i = 0; i < kept->mc_saved_count; i++) {
		const struct microcode_header_intel *h = &kept->mc_saved[i]->hdr;

		found |= h->sig == me->sig && h->pf == me->pf && h->rev >= cur + 1;
		KTEST_EXPECT_EQ(t, microcode_sanity_check(kept->mc_saved[i], 0), 0);
		for (unsigned int j = 0; j < i; j++)
			KTEST_EXPECT(t, kept->mc_saved[j]->hdr.sig != h->sig ||
					kept->mc_saved[j]->hdr.pf != h->pf);
	}
	KTEST_EXPECT(t, found);
}

static void intel_device(struct ktest *t)
{
	u8 buf[64];
	struct ktest_log log;

	u32 cur = ucode_cpu_info[0].cpu_sig.rev;
	u32 n = intel_image(buf, cur + 2);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, dev_write(buf, n), (long)n);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "failed"), (int)num_online_cpus());
	buf[50] ^= 1;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, dev_write(buf, n), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "aborting, bad checksum"), 1);
	// More pages than the machine has RAM.
	long fd = sys_open(U(DEV "/cpu/microcode"), O_WRONLY, 0);
	KTEST_EXPECT_GE(t, fd, 0L);
	if (fd >= 0) {
		ktest_log_start(&log);
		long ret = sys_write((unsigned int)fd, ktest_user_ptr((const char *)buf),
				     (totalram_pages + 1) << PAGE_SHIFT);
		KTEST_EXPECT_EQ(t, ret, (long)-EINVAL);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "too much data"), 1);
		ktest_close_now(fd);
	}
}

// Without the raw-I/O capability the device does not open.
static void device_needs_rawio(struct ktest *t)
{
	struct cred *weak = prepare_creds();
	KTEST_EXPECT(t, weak != NULL);
	if (!weak)
		return;
	cap_lower(weak->cap_effective, CAP_SYS_RAWIO);
	const struct cred *old = override_creds(weak);
	long fd = sys_open(U(DEV "/cpu/microcode"), O_WRONLY, 0);
	revert_creds(old);
	put_cred(weak);
	KTEST_EXPECT_EQ(t, fd, (long)-EPERM);
	if (fd >= 0)
		ktest_close_now(fd);
}

static u32 amd_container(u8 *buf, u32 magic, u32 patch_id)
{
	u32 *w = (u32 *)buf;

	memset(buf, 0, 12 + 32 + 8 + 64);
	w[0] = magic;
	w[1] = 0;
	w[2] = 32;
	w[3] = ucode_cpu_info[0].cpu_sig.sig;
	((u16 *)buf)[12] = 0x6012; // the entry's equiv_cpu, at byte 24
	w[11] = 1;
	w[12] = 64;
	struct microcode_header_amd *h = (struct microcode_header_amd *)(buf + 52);
	h->patch_id = patch_id;
	h->processor_rev_id = 0x6012;
	return 12 + 32 + 8 + 64;
}

static void amd_reload(struct ktest *t)
{
	struct cpuinfo_x86 *c = &cpu_data(0);
	char name[80], want[64];
	u8 buf[128];
	struct ktest_log log;

	fw_dirs();
	snprintf(name, sizeof(name), "/lib/firmware/amd-ucode/microcode_amd_fam%02xh.bin", c->x86);
	// A patch above both the running level and whatever the cache holds for the ID already
	// (the early container may have filled it).
	u32 level = ucode_cpu_info[0].cpu_sig.rev;
	struct ucode_patch *old = amd_cache_find(&amd_cache, 0x6012);
	if (old && old->patch_id > level)
		level = old->patch_id;

	u32 n = amd_container(buf, 0x12345678, level + 1);
	KTEST_EXPECT_GT(t, put_file(name, buf, n), 0L);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, ktest_write_file(RELOAD, "1", 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "invalid magic value (0x12345678)"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Error reloading microcode on CPU 0"), 1);

	n = amd_container(buf, UCODE_MAGIC, level + 1);
	KTEST_EXPECT_GT(t, put_file(name, buf, n), 0L);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, ktest_write_file(RELOAD, "1", 1), 1L);
	snprintf(want, sizeof(want), "update failed for patch_level=0x%08x", level + 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), (int)num_online_cpus());
	sys_unlink(U(name));
	// The cache keeps the patch for the CPUs that come later.
	struct ucode_patch *p = amd_cache_find(&amd_cache, 0x6012);
	KTEST_EXPECT(t, p && p->patch_id == level + 1);

}

// The last CPU goes offline and comes back: its files go and return, and its patch and
// signature stay in memory meanwhile.
static void hotplug_files(struct ktest *t)
{
	unsigned int cpu = nr_cpu_ids - 1;
	char path[96];

	while (cpu && !cpu_online(cpu))
		cpu--;
	snprintf(path, sizeof(path), CPU_DIR "/cpu%u/microcode/version", cpu);
	KTEST_EXPECT_NE(t, ktest_mode_of(path), 0u);
	u32 rev = ucode_cpu_info[cpu].cpu_sig.rev;
	KTEST_EXPECT_EQ(t, cpu_down(cpu), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
	KTEST_EXPECT_EQ(t, ucode_cpu_info[cpu].valid, 1);
	KTEST_EXPECT_EQ(t, cpu_up(cpu), 0);
	KTEST_EXPECT_NE(t, ktest_mode_of(path), 0u);
	KTEST_EXPECT_EQ(t, ucode_cpu_info[cpu].cpu_sig.rev, rev);
}

static void loader_files(struct ktest *t)
{
	if (!mounted(t))
		return;
	if (!microcode_ops) {
		check_absent(t);
		return;
	}
	KTEST_EXPECT(t, boot_cpu_data.x86_vendor == X86_VENDOR_INTEL ||
			(boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0x10));
	cpu_files(t);
	reload_words(t);
	device_needs_rawio(t);
	if (num_online_cpus() > 1)
		hotplug_files(t);
}

static void reload_firmware(struct ktest *t)
{
	if (!mounted(t))
		return;
	if (!microcode_ops)
		check_absent(t);
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
		intel_reload(t);
	else
		amd_reload(t);
}

static void device_write(struct ktest *t)
{
	u8 buf[64] = { 0 };

	if (!mounted(t))
		return;
	if (!microcode_ops)
		check_absent(t);
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
		intel_device(t);
	else
		KTEST_EXPECT_EQ(t, dev_write(buf, sizeof(buf)), (long)-EINVAL);
}

KTEST_SUITE(microcode_cpu, KTEST_CASE(loader_files), KTEST_CASE(reload_firmware),
	    KTEST_CASE(device_write));
