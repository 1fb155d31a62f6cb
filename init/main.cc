// start_kernel: the generic start-up road. Its order is fixed; a step whose owner is not part of
// the kernel yet is absent and joins at its place when the owner lands.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/moduleparam.h>
#include <norvo/ktest.h>
#include <asm/setup.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

#include <norvo/console.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/extable.h>
#include <norvo/jump_label.h>
#include <asm/percpu.h>
#include <asm/traps.h>
#include <asm/hw_irq.h>
#include <asm/bugs.h>

extern "C" const char norvo_banner[];

// Copies of the boot command line: one kept whole, one parsed in place for kernel parameters,
// one re-copied before each initcall level.
char *saved_command_line;
static char *static_command_line;
static char *initcall_command_line;
static char saved_command_line_buf[COMMAND_LINE_SIZE] __initdata;
static char static_command_line_buf[COMMAND_LINE_SIZE] __initdata;
static char initcall_command_line_buf[COMMAND_LINE_SIZE] __initdata;

static void __init setup_command_line(char *command_line)
{
	saved_command_line = saved_command_line_buf;
	initcall_command_line = initcall_command_line_buf;
	static_command_line = static_command_line_buf;
	strcpy(saved_command_line, boot_command_line);
	strcpy(static_command_line, command_line);
}

static bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		char x = a[i] == '-' ? '_' : a[i];
		char y = b[i] == '-' ? '_' : b[i];
		if (x != y)
			return false;
	}
	return true;
}

static bool parameq(const char *a, const char *b)
{
	return strlen(a) == strlen(b) && parameqn(a, b, strlen(a) + 1);
}

// Every early __setup entry whose name is the word (the "console" word also reaches earlycon).
static int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
	(void)unused;
	(void)arg;
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, NULL, 0, 0, 0, NULL, do_early_param);
}

void __init parse_early_param(void)
{
	static int done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;
	strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = 1;
}

static void __noreturn halt_forever(void)
{
	for (;;) {
		local_irq_disable();
		native_halt();
	}
}

void __init start_kernel(void)
{
	char *command_line;

	local_irq_disable();
	page_address_init();
	printk(KERN_NOTICE "%s", norvo_banner);
	setup_arch(&command_line);
	setup_command_line(command_line);
	setup_per_cpu_areas();
	build_all_zonelists(NULL, NULL);
	page_alloc_init();
	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	parse_early_param();
	jump_label_init();
	setup_log_buf(0);
	sort_main_extable();
	trap_init();
	mm_init();
	init_IRQ();

	kmem_cache_init_late();
	console_init();
	setup_per_cpu_pageset();
	check_bugs();

	// The test image runs its suites here, at the furthest point start-up reaches so far.
	if (ktest_main)
		ktest_main();
	halt_forever();
}
