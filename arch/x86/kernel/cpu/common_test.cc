// CPU identification of the running CPU, judged against the raw CPUID leaves, and the boot
// options that remove features. Prints the identification so boot tests under several CPU
// models can check the names.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "cpu.h"

static void identification_matches_cpuid(struct ktest *t)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;
	unsigned int a, b, cx, d;

	cpuid(0, &a, &b, &cx, &d);
	KTEST_EXPECT_EQ(t, c->cpuid_level, (int)a);
	KTEST_EXPECT_MEMEQ(t, c->x86_vendor_id, &b, 4);
	KTEST_EXPECT_MEMEQ(t, c->x86_vendor_id + 4, &d, 4);
	KTEST_EXPECT_MEMEQ(t, c->x86_vendor_id + 8, &cx, 4);

	cpuid(1, &a, &b, &cx, &d);
	unsigned int family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
	if (family == 0xf)
		family += (a >> 20) & 0xff;
	if (family >= 6)
		model |= ((a >> 16) & 0xf) << 4;
	KTEST_EXPECT_EQ(t, c->x86, family);
	// Cyrix parts number model and stepping from their device-ID registers instead.
	if (c->x86_vendor != X86_VENDOR_CYRIX && c->x86_vendor != X86_VENDOR_NSC) {
		KTEST_EXPECT_EQ(t, c->x86_model, model);
		KTEST_EXPECT_EQ(t, c->x86_mask, a & 0xf);
	}
	// Word 0 is leaf 1's edx less what options removed (FPU presence is probed, not read) and
	// the bits vendor set-up corrects for known parts.
	const u32 vendor_fixed = 1u << (X86_FEATURE_PSE % 32) | 1u << (X86_FEATURE_TSC % 32) |
				 1u << (X86_FEATURE_PAE % 32) | 1u << (X86_FEATURE_MCE % 32) |
				 1u << (X86_FEATURE_CX8 % 32) | 1u << (X86_FEATURE_APIC % 32) |
				 1u << (X86_FEATURE_SEP % 32) | 1u << (X86_FEATURE_PGE % 32) |
				 1u << (X86_FEATURE_PAT % 32) | 1u << 31;
	KTEST_EXPECT_EQ(t, c->x86_capability[0] & ~cpu_caps_cleared[0] & ~1u & ~vendor_fixed,
			d & ~cpu_caps_cleared[0] & ~1u & ~vendor_fixed);
	KTEST_EXPECT_EQ(t, c->x86_capability[4] & ~cpu_caps_cleared[4], cx & ~cpu_caps_cleared[4]);
	// The always-present bit, and the kernel's own NOP choice over the CPU's NOPL claim.
	KTEST_EXPECT(t, cpu_has(c, X86_FEATURE_ALWAYS));
	KTEST_EXPECT(t, !cpu_has(c, X86_FEATURE_NOPL));
	KTEST_EXPECT(t, c->x86_model_id[0] != ' ');
	KTEST_EXPECT(t, c->x86_model_id[0] != 0);
	if (c->extended_cpuid_level >= 0x80000008) {
		unsigned int e = cpuid_eax(0x80000008);
		KTEST_EXPECT_EQ(t, c->x86_phys_bits, e & 0xff);
		KTEST_EXPECT_EQ(t, c->x86_virt_bits, (e >> 8) & 0xff);
	} else {
		KTEST_EXPECT_EQ(t, c->x86_phys_bits, 36);
	}
	if (c->extended_cpuid_level >= 0x80000001)
		KTEST_EXPECT_EQ(t, c->x86_capability[1], cpuid_edx(0x80000001));

	// What users see: the line and the names of the set capability bits.
	printk("ktest: CPU: ");
	print_cpu_info(c);
	printk("ktest: vendor_id %s\n", c->x86_vendor_id);
	printk("ktest: flags:");
	for (int i = 0; i < NCAPINTS * 32; i++)
		if (cpu_has(c, i) && x86_cap_flags[i])
			printk(KERN_CONT " %s", x86_cap_flags[i]);
	printk(KERN_CONT "\n");
}

static const struct obs_kernel_param *find_option(const char *name)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, name))
			return p;
	return NULL;
}

static void feature_options(struct ktest *t)
{
	const struct obs_kernel_param *clearcpuid = find_option("clearcpuid=");
	const struct obs_kernel_param *noxsave = find_option("noxsave");
	KTEST_ASSERT(t, clearcpuid && noxsave);

	u32 saved_cleared[NCAPINTS];
	struct cpuinfo_x86 saved = boot_cpu_data;
	memcpy(saved_cleared, cpu_caps_cleared, sizeof(saved_cleared));

	static const struct {
		const char *arg;
		int handled;
		int bit;
	} cases[] = {
		{ "415", 1, 415 },	/* the last feature bit of word 12 */
		{ "416", 0, -1 },	/* past the feature bits */
		{ "", 0, -1 },
		{ "0x1f", 1, 31 },
	};
	for (const auto &c : cases) {
		char arg[8];
		strcpy(arg, c.arg);
		KTEST_EXPECT_EQ(t, clearcpuid->setup_func(arg), c.handled);
		if (c.bit >= 0) {
			KTEST_EXPECT(t, cpu_caps_cleared[c.bit / 32] & (1u << (c.bit % 32)));
			KTEST_EXPECT(t, !cpu_has(&boot_cpu_data, c.bit));
		}
	}
	// "noxsave" with anything after it is not this option and removes nothing.
	char tail[] = "=1";
	u32 before = cpu_caps_cleared[4];
	KTEST_EXPECT_EQ(t, noxsave->setup_func(tail), 0);
	KTEST_EXPECT_EQ(t, cpu_caps_cleared[4], before);

	boot_cpu_data = saved;
	memcpy(cpu_caps_cleared, saved_cleared, sizeof(saved_cleared));
}

static void match_table(struct ktest *t)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	const struct x86_cpu_id none_first[] = { {}, { X86_VENDOR_ANY, 0, 0, 0, 1 } };
	KTEST_EXPECT(t, x86_match_cpu(none_first) == NULL);
	const struct x86_cpu_id table[] = {
		{ X86_VENDOR_ANY, (u16)(c->x86 + 1), 0, 0, 1 },
		{ X86_VENDOR_ANY, 0, 0, X86_FEATURE_ALWAYS, 2 },
		{ X86_VENDOR_ANY, 0, 0, 0, 3 },
		{},
	};
	const struct x86_cpu_id *m = x86_match_cpu(table);
	KTEST_ASSERT(t, m != NULL);
	KTEST_EXPECT_EQ(t, m->driver_data, 2);
}

KTEST_SUITE(cpu_ident, KTEST_CASE(identification_matches_cpuid), KTEST_CASE(feature_options),
	    KTEST_CASE(match_table));
