// The crash region's parameter and notes: the "crashkernel=" forms (the last fitting word, the
// range list against the RAM size, the suffixed variants and the malformed words), the
// VMCOREINFO text and note, and the reservation's size as /sys/kernel shows it.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/kexec.h>
#include <norvo/elf.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/stat.h>
#include <norvo/syscalls.h>
#include <norvo/sched.h>
#include <norvo/panic.h>
#include <norvo/percpu.h>
#include <norvo/preempt.h>
#include <norvo/cpumask.h>
#include <asm/ptrace.h>
#include <norvo/crash_dump.h>

#define CRASH_PROC "/ktest_crash_proc"

static bool crash_proc_mounted(struct ktest *t)
{
	if (S_ISDIR(ktest_mode_of(CRASH_PROC "/sys")))
		return true;
	sys_mkdir(ktest_user_str(CRASH_PROC), 0755);
	long err = sys_mount(ktest_user_str("proc"), ktest_user_str(CRASH_PROC),
			     ktest_user_str("proc"), 0, nullptr);
	KTEST_EXPECT_EQ(t, err, 0L);
	return err == 0;
}

static void crashkernel_forms(struct ktest *t)
{
	const unsigned long long G = 1ULL << 30, M = 1ULL << 20;
	static const struct {
		const char *cmdline;
		unsigned long long ram;
		int which; // 0 plain, 1 ",high", 2 ",low"
		int ret;
		unsigned long long size, base;
	} cases[] = {
		{ "crashkernel=64M@128M", G, 0, 0, 64 * M, 128 * M },
		{ "a=1 crashkernel=64M", G, 0, 0, 64 * M, 0 },
		{ "crashkernel=64M@16M crashkernel=128M", G, 0, 0, 128 * M, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M", G, 0, 0, 64 * M, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M", 4 * G, 0, 0, 128 * M, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M@32M quiet", G, 0, 0, 64 * M, 32 * M },
		{ "crashkernel=512M-2G:64M", 256 * M, 0, 0, 0, 0 },  // no range holds the RAM
		{ "crashkernel=1G-512M:64M", G, 0, -EINVAL, 0, 0 },  // end <= start
		{ "crashkernel=512M:64M", G, 0, -EINVAL, 0, 0 },     // '-' expected
		{ "crashkernel=0-:2G", G, 0, -EINVAL, 0, 0 },        // size not below RAM
		{ "crashkernel=64Mx", G, 0, -EINVAL, 0, 0 },
		{ "crashkernel=", G, 0, -EINVAL, 0, 0 },
		{ "quiet", G, 0, -EINVAL, 0, 0 },
		{ "crashkernel=256M,high", G, 0, -EINVAL, 0, 0 },    // the plain parser ignores it
		{ "crashkernel=256M,high", G, 1, 0, 256 * M, 0 },
		{ "crashkernel=64M crashkernel=256M,high", G, 0, 0, 64 * M, 0 },
		{ "crashkernel=72M,low", G, 2, 0, 72 * M, 0 },
		{ "crashkernel=72M,lowx", G, 2, -EINVAL, 0, 0 },
	};

	for (auto &c : cases) {
		char line[96];
		unsigned long long size = 1, base = 1;
		int ret;

		strlcpy(line, c.cmdline, sizeof(line));
		if (c.which == 1)
			ret = parse_crashkernel_high(line, c.ram, &size, &base);
		else if (c.which == 2)
			ret = parse_crashkernel_low(line, c.ram, &size, &base);
		else
			ret = parse_crashkernel(line, c.ram, &size, &base);
		KTEST_EXPECT_MSG(t, ret == c.ret && size == c.size && base == c.base,
				 "\"%s\" (RAM %llu MB): %d, %llu@%llu", c.cmdline, c.ram >> 20, ret,
				 size, base);
	}
}

// The note is one "VMCOREINFO" note over the text, then an empty header; a line is cut to 79
// characters.
static void vmcoreinfo_note_layout(struct ktest *t)
{
	const struct elf32_note *n = (const struct elf32_note *)vmcoreinfo_note;
	const char *name = (const char *)(n + 1);
	const char *text = name + 12;

	KTEST_ASSERT(t, vmcoreinfo_size > 0);
	KTEST_EXPECT_EQ(t, n->n_namesz, 11u);
	KTEST_EXPECT_EQ(t, n->n_type, 0u);
	KTEST_EXPECT_EQ(t, n->n_descsz, (u32)vmcoreinfo_size);
	KTEST_EXPECT_STREQ(t, name, "VMCOREINFO");
	KTEST_EXPECT(t, !strncmp(text, "OSRELEASE=", 10));
	KTEST_EXPECT(t, strnstr(text, "\nPAGESIZE=4096\n", vmcoreinfo_size) != NULL);
	const struct elf32_note *end =
		(const struct elf32_note *)(text + ((vmcoreinfo_size + 3) & ~3u));
	KTEST_EXPECT(t, !end->n_namesz && !end->n_descsz && !end->n_type);

	size_t before = vmcoreinfo_size;
	char long_line[120];
	memset(long_line, 'x', sizeof(long_line) - 1);
	long_line[sizeof(long_line) - 1] = '\0';
	vmcoreinfo_append_str("%s", long_line);
	KTEST_EXPECT_EQ(t, vmcoreinfo_size - before, 79u);
	vmcoreinfo_size = before; // the appended test line goes again
}

static void kexec_sysfs_files(struct ktest *t)
{
	char buf[64], want[64];

	if (!ktest_sysfs_at(t, "/ktest_crash_sys"))
		return;
	KTEST_EXPECT_EQ(t, ktest_read_file("/ktest_crash_sys/kernel/kexec_loaded", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, ktest_read_file("/ktest_crash_sys/kernel/kexec_crash_loaded", buf,
					   sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_GT(t, ktest_read_file("/ktest_crash_sys/kernel/kexec_crash_size", buf,
					   sizeof(buf)), 0);
	snprintf(want, sizeof(want), "%zu\n", crash_get_memory_size());
	KTEST_EXPECT_STREQ(t, buf, want);
	KTEST_EXPECT_GT(t, ktest_read_file("/ktest_crash_sys/kernel/vmcoreinfo", buf, sizeof(buf)), 0);
	snprintf(want, sizeof(want), "%lx %x\n", paddr_vmcoreinfo_note(), 4132u);
	KTEST_EXPECT_STREQ(t, buf, want);
	// A word that is no number is refused, and so is growing the reservation.
	KTEST_EXPECT_EQ(t, ktest_write_file("/ktest_crash_sys/kernel/kexec_crash_size", "abc", 3),
			-EINVAL);
	snprintf(want, sizeof(want), "%zu", crash_get_memory_size() + 4096);
	KTEST_EXPECT_EQ(t, ktest_write_file("/ktest_crash_sys/kernel/kexec_crash_size", want,
					    strlen(want)), -EINVAL);
}

// The reservation as the memory tree and /sys/kernel show it. Booted with
// "crashkernel=64M@128M" (kernel/boot-tests.cmake) the region is [128 MiB, 192 MiB); shrinking it
// to 32 MiB gives the rest back as "System RAM". Without the parameter there is no region.
static void crash_region(struct ktest *t)
{
	KTEST_BIG(char, iomem, 4096);
	char buf[32];

	if (!crash_proc_mounted(t) || !ktest_sysfs_at(t, "/ktest_crash_sys"))
		return;
	KTEST_ASSERT(t, ktest_read_file(CRASH_PROC "/iomem", iomem, sizeof(iomem)) > 0);
	KTEST_ASSERT(t, ktest_read_file("/ktest_crash_sys/kernel/kexec_crash_size", buf,
					sizeof(buf)) > 0);
	if (!strstr(boot_command_line, "crashkernel=64M@128M")) {
		KTEST_EXPECT(t, !strstr(iomem, "Crash kernel"));
		KTEST_EXPECT_STREQ(t, buf, "0\n");
		return;
	}
	KTEST_EXPECT_EQ(t, crashk_res.start, 0x8000000ULL);
	KTEST_EXPECT_EQ(t, crashk_res.end, 0xbffffffULL);
	KTEST_EXPECT_MSG(t, strstr(iomem, "08000000-0bffffff : Crash kernel\n"), "%s", iomem);
	KTEST_EXPECT_STREQ(t, buf, "67108864\n");

	KTEST_EXPECT_EQ(t, ktest_write_file("/ktest_crash_sys/kernel/kexec_crash_size", "33554432", 8),
			8);
	ktest_read_file("/ktest_crash_sys/kernel/kexec_crash_size", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "33554432\n");
	ktest_read_file(CRASH_PROC "/iomem", iomem, sizeof(iomem));
	KTEST_EXPECT_MSG(t, strstr(iomem, "08000000-09ffffff : Crash kernel\n"), "%s", iomem);
	KTEST_EXPECT_MSG(t, strstr(iomem, "0a000000-0bffffff : System RAM\n"), "%s", iomem);
}

// A CPU's crash note as the capture kernel's /proc/vmcore merges it: a "CORE" prstatus note with
// the registers in the dump tools' order and this task's pid, then an empty note. Numbers outside
// the CPU range write nothing, in particular not past the last CPU's buffer.
static void crash_note_layout(struct ktest *t)
{
	struct pt_regs regs;
	u32 *words = (u32 *)&regs;

	KTEST_ASSERT(t, crash_notes != nullptr);
	for (unsigned int i = 0; i < sizeof(regs) / 4; i++)
		words[i] = 0x11110000u + i;
	u32 *note = (u32 *)per_cpu_ptr(crash_notes, 0);
	u32 saved[CRASH_CORE_NOTE_BYTES / 4];
	memcpy(saved, note, sizeof(saved));

	crash_save_cpu(&regs, 0);
	KTEST_EXPECT_EQ(t, note[0], 5u);   // "CORE" and its NUL
	KTEST_EXPECT_EQ(t, note[1], 144u); // elf_prstatus
	KTEST_EXPECT_EQ(t, note[2], (u32)NT_PRSTATUS);
	KTEST_EXPECT(t, !memcmp(&note[3], "CORE\0\0\0", 8));
	const u32 *desc = &note[5];
	KTEST_EXPECT_EQ(t, desc[24 / 4], (u32)current->pid);
	for (unsigned int i = 0; i < 17; i++)
		KTEST_EXPECT_EQ(t, desc[72 / 4 + i], 0x11110000u + i); // ebx first, ss last
	KTEST_EXPECT_EQ(t, desc[140 / 4], 0u);                      // pr_fpvalid
	KTEST_EXPECT_EQ(t, desc[0], 0u);
	static const u32 zero_note[3] = {};
	KTEST_EXPECT(t, !memcmp(&note[5 + 36], zero_note, sizeof(zero_note)));

	memset(note, 0x5a, sizeof(saved));
	const int outside[] = { -1, (int)nr_cpu_ids, (int)nr_cpu_ids + 7 };
	for (int cpu : outside)
		crash_save_cpu(&regs, cpu);
	KTEST_EXPECT_EQ(t, note[0], 0x5a5a5a5au);
	memcpy(note, saved, sizeof(saved));
}

// Who hands over to the crash kernel on an oops: interrupt context, the idle task and init
// always; any other task only with panic_on_oops.
static void should_crash(struct ktest *t)
{
	struct task_struct fake;
	int saved = panic_on_oops;
	static const struct {
		int pid, on_oops, in_irq, want;
	} cases[] = {
		{ 0, 0, 0, 1 }, { 1, 0, 0, 1 }, { 42, 0, 0, 0 }, { 42, 1, 0, 1 }, { 42, 0, 1, 1 },
	};

	for (const auto &c : cases) {
		memset(&fake, 0, sizeof(fake));
		fake.pid = c.pid;
		panic_on_oops = c.on_oops;
		if (c.in_irq)
			__preempt_count_add(HARDIRQ_OFFSET);
		int got = kexec_should_crash(&fake) != 0;
		if (c.in_irq)
			__preempt_count_sub(HARDIRQ_OFFSET);
		KTEST_EXPECT_MSG(t, got == c.want, "pid %d panic_on_oops %d irq %d: %d", c.pid,
				 c.on_oops, c.in_irq, got);
	}
	panic_on_oops = saved;
}

// "elfcorehdr=" as a capture kernel's loader writes it, and words that must leave this kernel an
// ordinary one.
static void elfcorehdr_forms(struct ktest *t)
{
	const unsigned long long K = 1ULL << 10, M = 1ULL << 20, UNSET = 0x5a5aULL;
	static const struct {
		const char *arg;
		int ret;
		unsigned long long addr, size;
	} cases[] = {
		{ "0x9f00000", 0, 0x9f00000, UNSET },
		{ "163840K", 0, 163840 * K, UNSET },
		{ "4K@0x9f00000", 0, 0x9f00000, 4 * K },
		{ "1M@160M", 0, 160 * M, 1 * M },
		{ "", -EINVAL, UNSET, UNSET },
		{ "x", -EINVAL, UNSET, UNSET },
		{ "4K@", -EINVAL, UNSET, UNSET },
		{ "4K@zz", -EINVAL, UNSET, UNSET },
		{ "0x1000junk", -EINVAL, UNSET, UNSET },
		{ "4K@0x1000,", -EINVAL, UNSET, UNSET },
	};

	for (const auto &c : cases) {
		unsigned long long addr = UNSET, size = UNSET;
		int ret = parse_elfcorehdr(c.arg, &addr, &size);

		KTEST_EXPECT_MSG(t, ret == c.ret && addr == c.addr && size == c.size,
				 "\"%s\": %d %llx %llx", c.arg, ret, addr, size);
	}
	KTEST_EXPECT_EQ(t, parse_elfcorehdr(nullptr, nullptr, nullptr), -EINVAL);
}

KTEST_SUITE(crash, KTEST_CASE(crashkernel_forms), KTEST_CASE(vmcoreinfo_note_layout),
	    KTEST_CASE(kexec_sysfs_files), KTEST_CASE(crash_region), KTEST_CASE(crash_note_layout),
	    KTEST_CASE(should_crash), KTEST_CASE(elfcorehdr_forms));
