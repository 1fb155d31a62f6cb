// The image's own symbol table and exception tables, judged against the linker's addresses.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/kallsyms.h>
#include <norvo/extable.h>
#include <asm/setup.h>
#include <asm/sections.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

extern "C" void start_kernel(void);
extern "C" int printk(const char *fmt, ...);

static void lookup_name_finds_the_images_functions(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long addr;
	} cases[] = {
		{ "start_kernel", (unsigned long)start_kernel },
		{ "printk", (unsigned long)printk },
		{ "sprint_symbol", (unsigned long)sprint_symbol },
		{ "kallsyms_lookup_name", (unsigned long)kallsyms_lookup_name },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, kallsyms_lookup_name(c.name), c.addr);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("no_such_symbol_anywhere"), 0);
	// Data symbols are not in the table.
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("boot_command_line"), 0);
	KTEST_EXPECT_GT(t, kallsyms_num_syms, 100);
}

// The entry points that assembly calls and that later code replaces in place carry their C
// names in the image: a mangled one would leave the name unresolved or a different function
// behind it.
static void entry_points_carry_their_c_names(struct ktest *t)
{
	static const char *const names[] = {
		"do_page_fault", "do_nmi", "math_state_restore", "irq_enter", "irq_exit",
		"ack_APIC_irq", "syscall_trace_enter", "syscall_trace_leave",
		"__audit_syscall_entry", "__audit_syscall_exit", "schedule", "schedule_tail",
		"do_notify_resume", "do_exit", "sched_clock", "force_trap_signal",
		"get_random_bytes", "__clk_get_name", "clk_get_rate",
	};
	char found[KSYM_NAME_LEN];

	for (const char *name : names) {
		unsigned long addr = kallsyms_lookup_name(name);
		KTEST_EXPECT_NE(t, addr, 0);
		found[0] = '\0';
		lookup_symbol_name(addr, found);
		KTEST_EXPECT_STREQ(t, found, name);
	}
}

static void sprint_symbol_forms(struct ktest *t)
{
	char buf[KSYM_SYMBOL_LEN];
	unsigned long size, offset;
	unsigned long addr = (unsigned long)kallsyms_lookup_name;

	KTEST_ASSERT(t, kallsyms_lookup_size_offset(addr + 3, &size, &offset));
	KTEST_EXPECT_EQ(t, offset, 3);
	KTEST_EXPECT_GT(t, size, 3);

	char expect[KSYM_SYMBOL_LEN];
	sprint_symbol(buf, addr + 3);
	snprintf(expect, sizeof(expect), "kallsyms_lookup_name+0x3/0x%lx", size);
	KTEST_EXPECT_STREQ(t, buf, expect);
	sprint_symbol_no_offset(buf, addr + 3);
	KTEST_EXPECT_STREQ(t, buf, "kallsyms_lookup_name");
	// A return address just past a function's last byte still names that function.
	sprint_backtrace(buf, addr + size);
	snprintf(expect, sizeof(expect), "kallsyms_lookup_name+0x%lx/0x%lx", size, size);
	KTEST_EXPECT_STREQ(t, buf, expect);
	// Outside every symbol: the bare address.
	sprint_symbol(buf, 0x1234);
	KTEST_EXPECT_STREQ(t, buf, "0x1234");

	// The last text symbol reaches to _etext.
	unsigned long last = kallsyms_addresses[kallsyms_num_syms - 1];
	if (last < (unsigned long)_etext) {
		KTEST_ASSERT(t, kallsyms_lookup_size_offset(last, &size, &offset));
		KTEST_EXPECT_EQ(t, last + size, (unsigned long)_etext);
	}
}

static void text_predicates(struct ktest *t)
{
	KTEST_EXPECT(t, core_kernel_text((unsigned long)start_kernel));
	KTEST_EXPECT(t, core_kernel_text((unsigned long)printk));
	KTEST_EXPECT(t, !core_kernel_text((unsigned long)_etext));
	KTEST_EXPECT(t, !core_kernel_text((unsigned long)&boot_params));
	KTEST_EXPECT(t, core_kernel_data((unsigned long)&boot_params) == 0 ||
			     core_kernel_data((unsigned long)&boot_params) == 1);
	KTEST_EXPECT(t, __kernel_text_address((unsigned long)_einittext - 1));
	KTEST_EXPECT(t, !__kernel_text_address(0x1000));
}

// Start-up code is kernel text only while the system boots: once it leaves that state the init
// memory is freed, and an address there is no function any more, except for the saved traces
// that __kernel_text_address serves.
static void init_text_only_while_booting(struct ktest *t)
{
	const unsigned long init_fn = (unsigned long)start_kernel, core_fn = (unsigned long)printk;
	const enum system_states saved = system_state;
	struct {
		int core, any, saved_trace, func;
	} booting, running;

	KTEST_ASSERT(t, init_fn >= (unsigned long)_sinittext && init_fn < (unsigned long)_einittext);
	KTEST_EXPECT_EQ(t, saved, SYSTEM_BOOTING);
	booting = { core_kernel_text(init_fn), kernel_text_address(init_fn),
		    __kernel_text_address(init_fn), func_ptr_is_kernel_text((void *)init_fn) };
	system_state = SYSTEM_RUNNING;
	running = { core_kernel_text(init_fn), kernel_text_address(init_fn),
		    __kernel_text_address(init_fn), func_ptr_is_kernel_text((void *)init_fn) };
	KTEST_EXPECT(t, core_kernel_text(core_fn));
	system_state = saved;

	KTEST_EXPECT(t, booting.core && booting.any && booting.saved_trace && booting.func);
	KTEST_EXPECT(t, !running.core);
	KTEST_EXPECT(t, !running.any);
	KTEST_EXPECT(t, !running.func);
	KTEST_EXPECT(t, running.saved_trace);
}

// A small table of records laid out as the build lays them out, pointing into a code array.
static unsigned char fake_text[64];
static struct exception_table_entry fake_table[5];

static void set_entry(struct exception_table_entry *e, unsigned long insn, unsigned long fixup)
{
	e->insn = (int)(insn - (unsigned long)&e->insn);
	e->fixup = (int)(fixup - (unsigned long)&e->fixup);
}

static void extable_sort_and_exact_search(struct ktest *t)
{
	unsigned long base = (unsigned long)fake_text;
	// Emitted out of order, as several sections would leave them.
	static const unsigned int insn_off[] = { 40, 8, 24, 0, 16 };
	static const unsigned int fix_off[] = { 41, 9, 25, 1, 17 };
	for (int i = 0; i < 5; i++)
		set_entry(&fake_table[i], base + insn_off[i], base + fix_off[i]);

	sort_extable(fake_table, fake_table + 5);
	static const unsigned int sorted[] = { 0, 8, 16, 24, 40 };
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, ex_insn_addr(&fake_table[i]), base + sorted[i]);
		// Every record still resumes where it did before the move.
		KTEST_EXPECT_EQ(t, ex_fixup_addr(&fake_table[i]), base + sorted[i] + 1);
	}
	for (unsigned int off : sorted) {
		const struct exception_table_entry *e = search_extable(fake_table, fake_table + 4,
								       base + off);
		KTEST_ASSERT(t, e != NULL);
		KTEST_EXPECT_EQ(t, ex_insn_addr(e), base + off);
	}
	// Only exact matches: one byte past a registered instruction is not covered.
	KTEST_EXPECT(t, search_extable(fake_table, fake_table + 4, base + 9) == NULL);
	KTEST_EXPECT(t, search_extable(fake_table, fake_table + 4, base + 41) == NULL);
	// An empty table sorts and searches to nothing.
	sort_extable(fake_table, fake_table);
	KTEST_EXPECT(t, search_extable(fake_table + 1, fake_table, base + 8) == NULL);
}

static void image_extable_is_sorted(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, main_extable_sort_needed, 0);
	const struct exception_table_entry *e = __start___ex_table;
	unsigned long n = ((unsigned long)__stop___ex_table - (unsigned long)e) / sizeof(*e);
	KTEST_EXPECT_GT(t, n, 8);
	for (unsigned long i = 1; i < n; i++)
		KTEST_EXPECT_LE(t, ex_insn_addr(&e[i - 1]), ex_insn_addr(&e[i]));
	for (unsigned long i = 0; i < n; i++)
		KTEST_EXPECT(t, search_exception_tables(ex_insn_addr(&e[i])) != NULL);
}

// The user-access-error class: the bias in the fixup field, the error flag, and early refusal.
static void uaccess_error_class(struct ktest *t)
{
	static struct exception_table_entry *image_entry;
	const struct exception_table_entry *e = NULL;
	unsigned long ip;

	asm volatile("1: nop\n"
		     "2: nop\n"
		     _ASM_EXTABLE_EX(1b, 2b)
		     "movl $1b, %0"
		     : "=r"(ip));
	e = search_exception_tables(ip);
	KTEST_ASSERT(t, e != NULL);
	(void)image_entry;

	struct pt_regs regs = {};
	regs.ip = ip;
	current_thread_info()->uaccess_err = 0;
	KTEST_EXPECT_EQ(t, fixup_exception(&regs), 1);
	KTEST_EXPECT_EQ(t, regs.ip, ip + 1);
	KTEST_EXPECT_EQ(t, current_thread_info()->uaccess_err, 1);
	current_thread_info()->uaccess_err = 0;

	unsigned long early_ip = ip;
	KTEST_EXPECT_EQ(t, early_fixup_exception(&early_ip), 0);
	KTEST_EXPECT_EQ(t, early_ip, ip);

	// An ordinary record is honoured early as well.
	asm volatile("1: nop\n"
		     "2: nop\n"
		     _ASM_EXTABLE(1b, 2b)
		     "movl $1b, %0"
		     : "=r"(ip));
	early_ip = ip;
	KTEST_EXPECT_EQ(t, early_fixup_exception(&early_ip), 1);
	KTEST_EXPECT_EQ(t, early_ip, ip + 1);
	regs.ip = ip + 1;
	KTEST_EXPECT_EQ(t, fixup_exception(&regs), 0);
}

KTEST_SUITE(kallsyms, KTEST_CASE(lookup_name_finds_the_images_functions),
	    KTEST_CASE(entry_points_carry_their_c_names), KTEST_CASE(sprint_symbol_forms),
	    KTEST_CASE(text_predicates), KTEST_CASE(init_text_only_while_booting));
KTEST_SUITE(extable, KTEST_CASE(extable_sort_and_exact_search), KTEST_CASE(image_extable_is_sorted),
	    KTEST_CASE(uaccess_error_class));
