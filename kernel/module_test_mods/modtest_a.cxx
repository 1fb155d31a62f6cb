// A module that exports a function and a variable, keeps state in data and bss, has an init
// function in the init area and a parameter (with operations of its own, so that it needs no
// kernel export).
#include "modtest.h"
#include <asm/extable.h>

extern "C" {
int modtest_a_calls;
int modtest_a_bss[64];
int modtest_a_value(void);
int modtest_a_probe(const int *p);
int modtest_a_level = 7;
}

static int level_set(const char *val, const struct kernel_param *kp)
{
	int v = 0;

	if (!val || !*val)
		return -22; // EINVAL
	for (; *val; val++) {
		if (*val < '0' || *val > '9')
			return -22;
		v = v * 10 + (*val - '0');
	}
	*(int *)kp->arg = v;
	return 0;
}

// Digits written backwards, then turned round: no local array, so no stack-protector import.
static int level_get(char *buffer, const struct kernel_param *kp)
{
	int l = 0;

	for (unsigned int v = *(int *)kp->arg; l == 0 || v; v /= 10)
		buffer[l++] = (char)('0' + v % 10);
	for (int i = 0; i < l / 2; i++) {
		char c = buffer[i];
		buffer[i] = buffer[l - 1 - i];
		buffer[l - 1 - i] = c;
	}
	return l;
}

static const struct kernel_param_ops level_ops = { .flags = 0, .set = level_set, .get = level_get };
module_param_cb(level, &level_ops, &modtest_a_level, 0644);

// A read with a fix-up of its own: a fault resumes in this module's code with -EFAULT.
int modtest_a_probe(const int *p)
{
	int v = 0, err = 0;

	asm volatile("1:	movl (%2), %0\n"
		     "2:\n"
		     "	.pushsection .fixup, \"ax\"\n"
		     "3:	movl $-14, %1\n"
		     "	jmp 2b\n"
		     "	.popsection\n" _ASM_EXTABLE(1b, 3b)
		     : "+r"(v), "+r"(err)
		     : "r"(p));
	return err ? err : v;
}

int modtest_a_value(void)
{
	return 42 + modtest_a_calls++;
}

static int __init modtest_a_init(void)
{
	modtest_a_bss[63] = 7;
	return 0;
}

static void modtest_a_exit(void)
{
}

MODTEST_EXPORTS(MODTEST_SYM(modtest_a_calls), MODTEST_SYM(modtest_a_level),
		MODTEST_SYM(modtest_a_probe), MODTEST_SYM(modtest_a_value));
MODTEST_CRCS(0x2222, 0x8888, 0x4444, 0x1111);
MODTEST_RECORD("modtest_a", modtest_a_init, modtest_a_exit);
MODTEST_MODINFO(vermagic, VERMAGIC_STRING);
MODTEST_MODINFO(intree, "Y");
MODTEST_MODINFO(license, "GPL");
static const struct modversion_info __versions[] __used __section("__versions") = {
	{ 0, "module_layout" },
};
