// S3 on the boot CPU: the resume entry of the relocated real-mode image is reachable whatever
// segment the firmware enters it with, the wake-up header is filled from this CPU (and refused
// when it is not the image's), the option's words set what they name, and, in a boot of its
// own, a sleep in S3 that the host wakes comes back with timers and the console working.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/timekeeping.h>
#include <norvo/reboot.h>
#include <norvo/mm.h>
#include <norvo/syscalls.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/segment.h>
#include <asm/setup.h>
#include <asm/sleep.h>

static struct wakeup_header *area_header(void)
{
	return (struct wakeup_header *)__va(real_mode_header->wakeup_header);
}

static void resume_entry_in_area(struct ktest *t)
{
	u32 base = (u32)__pa(real_mode_header);
	u32 entry = real_mode_header->wakeup_start;
	const u8 *code;

	KTEST_ASSERT(t, entry > base && entry < base + real_mode_size_needed());
	KTEST_ASSERT(t, real_mode_header->wakeup_header > base &&
			real_mode_header->wakeup_header + sizeof(struct wakeup_header) <=
				base + real_mode_size_needed());
	KTEST_EXPECT_EQ(t, acpi_get_wakeup_address(), (unsigned long)entry);
	KTEST_EXPECT_EQ(t, area_header()->signature, (u32)WAKEUP_HEADER_SIGNATURE);
	KTEST_EXPECT_EQ(t, area_header()->pmode_cs, (u16)__KERNEL_CS);
	// cli, cld, then the far jump to {area segment : the next instruction}, which is what makes
	// any CS:IP split of the vector work.
	code = (const u8 *)__va(entry);
	KTEST_EXPECT_EQ(t, code[0], 0xfa);
	KTEST_EXPECT_EQ(t, code[1], 0xfc);
	KTEST_EXPECT_EQ(t, code[2], 0xea);
	KTEST_EXPECT_EQ(t, (u32)(code[3] | code[4] << 8), entry - base + 7);
	KTEST_EXPECT_EQ(t, (u32)(code[5] | code[6] << 8), base >> 4);
}

static void header_from_this_cpu(struct ktest *t)
{
	struct wakeup_header h = *area_header();
	unsigned long saved_flags = acpi_realmode_flags;
	struct desc_ptr gdt;
	u64 efer;

	acpi_realmode_flags = 5;
	KTEST_ASSERT(t, acpi_fill_wakeup_header(&h) == 0);
	acpi_realmode_flags = saved_flags;
	store_gdt(&gdt);
	KTEST_EXPECT_EQ(t, h.pmode_entry, (u32)(unsigned long)wakeup_pmode_return);
	KTEST_EXPECT_EQ(t, h.pmode_cr3, (u32)__pa(initial_page_table));
	KTEST_EXPECT_EQ(t, h.pmode_cr0, (u32)read_cr0());
	KTEST_EXPECT_EQ(t, h.pmode_cr4, (u32)read_cr4());
	// The kernel's tables are PAE tables: without CR4 back the wake-up could not page.
	KTEST_EXPECT(t, h.pmode_cr4 & X86_CR4_PAE);
	KTEST_EXPECT(t, h.pmode_behavior & (1 << WAKEUP_BEHAVIOR_RESTORE_CR4));
	KTEST_EXPECT_EQ(t, (u32)(h.pmode_gdt & 0xffff), (u32)gdt.size);
	KTEST_EXPECT_EQ(t, (u32)(h.pmode_gdt >> 16), (u32)gdt.address);
	if (!rdmsrl_safe(MSR_EFER, &efer)) {
		KTEST_EXPECT(t, h.pmode_behavior & (1 << WAKEUP_BEHAVIOR_RESTORE_EFER));
		KTEST_EXPECT_EQ(t, (u64)h.pmode_efer_high << 32 | h.pmode_efer_low, efer);
	}
	KTEST_EXPECT_EQ(t, h.realmode_flags, 5u);
	KTEST_EXPECT_EQ(t, h.real_magic, 0x12345678u);
	KTEST_EXPECT_EQ(t, h.signature, (u32)WAKEUP_HEADER_SIGNATURE);
}

// A header that is not the image's is left alone, and S3 is refused before anything is saved.
static void foreign_header_refused(struct ktest *t)
{
	struct wakeup_header *h = area_header();
	struct wakeup_header copy = *h;
	u32 magic = saved_magic;
	struct ktest_log log;
	int error;

	copy.signature = 0x51ee1112;
	copy.real_magic = 0;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, acpi_fill_wakeup_header(&copy), -EINVAL);
	KTEST_EXPECT_EQ(t, copy.real_magic, 0u);
	h->signature = 0;
	error = x86_acpi_suspend_lowlevel();
	h->signature = WAKEUP_HEADER_SIGNATURE;
	KTEST_EXPECT_EQ(t, error, -EINVAL);
	KTEST_EXPECT_EQ(t, saved_magic, magic);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "wakeup header does not match"), 2);
}

static void option_words(struct ktest *t)
{
	static const struct {
		const char *value;
		unsigned long flags;
		unsigned int calls;
	} cases[] = {
		{ "s3_bios,s3_mode", 3, 0 },
		{ "s3_beep", 4, 0 },
		// By prefix: the second word is also "nonvs".
		{ "nonvs_s3", 0, ACPI_SLEEP_NVS_NOSAVE | ACPI_SLEEP_NVS_NOSAVE_S3 },
		{ "nonvs", 0, ACPI_SLEEP_NVS_NOSAVE },
		{ "s3_mode, \told_ordering,s4_nohwsig", 2,
		  ACPI_SLEEP_OLD_ORDERING | ACPI_SLEEP_NO_S4_HWSIG },
		// A word shorter than its name, or one not at a word's start, is nothing.
		{ "s3_bio", 0, 0 },
		{ "xs3_bios", 0, 0 },
		{ "", 0, 0 },
	};

	for (const auto &c : cases) {
		unsigned long flags = 0;
		unsigned int calls = 0;

		acpi_sleep_parse(c.value, &flags, &calls);
		KTEST_EXPECT_EQ(t, flags, c.flags);
		KTEST_EXPECT_EQ(t, calls, c.calls);
	}
}

KTEST_SUITE(acpi_s3, KTEST_CASE(resume_entry_in_area), KTEST_CASE(header_from_this_cpu),
	    KTEST_CASE(foreign_header_refused), KTEST_CASE(option_words));

// "mem" written to /sys/power/state while the host waits for the guest to be asleep and then
// wakes it (system_wakeup): the write returns success only after the firmware came back through
// the resume entry; then the tick and the clock run on. Only its own boot runs this: the
// machine is powered off at the end.
#define S3_SYS "/kt-s3-sys"

static char __user *user_text(const char *s)
{
	return ktest_user_ptr((char *)s);
}

static void mem_sleep_woken_by_host(struct ktest *t)
{
	char states[64];
	unsigned long j;
	u64 ns;
	long n;

	sys_mkdir(user_text(S3_SYS), 0755);
	KTEST_ASSERT(t, sys_mount(user_text("sysfs"), user_text(S3_SYS), user_text("sysfs"), 0,
				  nullptr) == 0);
	n = ktest_read_file(S3_SYS "/power/state", states, sizeof(states));
	KTEST_ASSERT(t, n > 0);
	KTEST_EXPECT(t, strstr(states, "mem"));
	printk("acpi: going to sleep in S3\n");
	KTEST_EXPECT_EQ(t, ktest_write_file(S3_SYS "/power/state", "mem\n", 4), 4L);
	printk("acpi: back from S3\n");
	j = jiffies;
	ns = ktime_get_ns();
	msleep(100);
	KTEST_EXPECT(t, time_after(jiffies, j));
	u64 slept = ktime_get_ns() - ns;

	KTEST_EXPECT_GE(t, slept, 100000000ull);
	if (t->failed)
		return;
	printk("acpi: timers run after S3\n");
	kernel_power_off();
}

KTEST_SUITE(crash_acpi_s3, KTEST_CASE(mem_sleep_woken_by_host));
