// User segments and ports: a %gs-based variable through a thread-local-storage slot and through
// a local descriptor table entry, each surviving context switches while another process uses
// the same selector for its own variable; ioperm and iopl allowing and refusing port access.
#include "utest.h"

#define EPERM 1
#define EINVAL 22
#define ESRCH 3

static struct rt_user_desc data_segment(unsigned int entry, const void *base)
{
	struct rt_user_desc d;

	memset(&d, 0, sizeof(d));
	d.entry_number = entry;
	d.base_addr = (unsigned int)(uintptr_t)base;
	d.limit = 0xfff;
	d.seg_32bit = 1;
	d.useable = 1;
	return d;
}

static unsigned int read_gs0(void)
{
	unsigned int v;

	asm volatile("movl %%gs:0, %0" : "=r"(v));
	return v;
}

static void load_gs(unsigned int selector)
{
	asm volatile("movw %w0, %%gs" : : "r"(selector) : "memory");
}

// Reads the variable behind %gs many times with switches in between; the number of wrong reads.
static int reads_survive_switches(unsigned int want)
{
	int wrong = 0;

	for (int i = 0; i < 300; i++) {
		sched_yield();
		if (read_gs0() != want)
			wrong++;
	}
	return wrong;
}

static unsigned int parent_word = 0x7a11e001, child_word = 0x7a11e002;

UTEST(thread_area_holds_a_gs_variable)
{
	struct rt_user_desc d = data_segment(0xffffffffu, &parent_word);

	UASSERT(sys(__NR_set_thread_area, &d) == 0);
	UEXPECT(d.entry_number >= 6 && d.entry_number <= 8);
	unsigned int selector = d.entry_number * 8 + 3;
	load_gs(selector);
	UEXPECT_EQ(read_gs0(), parent_word);

	// A child with the same slot over its own word: each keeps its own.
	pid_t pid = fork();
	if (pid == 0) {
		struct rt_user_desc c = data_segment(d.entry_number, &child_word);
		if (sys(__NR_set_thread_area, &c) != 0)
			_exit(100);
		load_gs(selector);
		_exit(reads_survive_switches(child_word) ? 1 : 0);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(reads_survive_switches(parent_word), 0);
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, 0);

	struct rt_user_desc back;
	memset(&back, 0, sizeof(back));
	back.entry_number = d.entry_number;
	UEXPECT_EQ(sys(__NR_get_thread_area, &back), 0);
	UEXPECT_EQ(back.base_addr, (unsigned int)(uintptr_t)&parent_word);
	UEXPECT_EQ(back.seg_32bit, 1);
	back.entry_number = 9;
	UEXPECT_EQ(sys(__NR_get_thread_area, &back), -EINVAL);
	UEXPECT_EQ(sys(__NR_get_thread_area, (void *)0xc0000000), -14);
	// A 16-bit segment is no thread-local storage.
	struct rt_user_desc bad = data_segment(d.entry_number, &parent_word);
	bad.seg_32bit = 0;
	UEXPECT_EQ(sys(__NR_set_thread_area, &bad), -EINVAL);
	load_gs(0);
}

UTEST(ldt_entry_holds_a_gs_variable)
{
	struct rt_user_desc d = data_segment(0, &parent_word);

	UASSERT(sys(__NR_modify_ldt, 0x11, &d, sizeof(d)) == 0);
	// Entry 0 of the local table at privilege 3.
	const unsigned int selector = 0 * 8 + 4 + 3;
	load_gs(selector);
	UEXPECT_EQ(read_gs0(), parent_word);

	// The child inherits the table, then changes its own copy.
	pid_t pid = fork();
	if (pid == 0) {
		if (read_gs0() != parent_word)
			_exit(101);
		struct rt_user_desc c = data_segment(0, &child_word);
		if (sys(__NR_modify_ldt, 0x11, &c, sizeof(c)) != 0)
			_exit(100);
		load_gs(selector);
		_exit(reads_survive_switches(child_word) ? 1 : 0);
	}
	UASSERT(pid > 0);
	UEXPECT_EQ(reads_survive_switches(parent_word), 0);
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(status, 0);

	unsigned char table[100];
	memset(table, 0xff, sizeof(table));
	UEXPECT_EQ(sys(__NR_modify_ldt, 0, table, sizeof(table)), 100);
	UEXPECT_EQ(table[8], 0);
	UEXPECT_EQ(sys(__NR_modify_ldt, 2, table, 1000), 40);
	UEXPECT_EQ(sys(__NR_modify_ldt, 7, table, 16), -38 /* ENOSYS */);
	d.entry_number = 8192;
	UEXPECT_EQ(sys(__NR_modify_ldt, 0x11, &d, sizeof(d)), -EINVAL);
	load_gs(0);
}

static inline void outb(unsigned char v, unsigned short port)
{
	asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port));
}

static int unprivileged_ports(void)
{
	int fails = 0;

	if (sys(__NR_setuid32, 1000) != 0)
		return 100;
	fails += sys(__NR_ioperm, 0x80, 1, 1) != -EPERM;
	fails += sys(__NR_iopl, 3) != -EPERM;
	// Giving up what was granted needs no privilege.
	fails += sys(__NR_ioperm, 0x80, 1, 0) != 0;
	return fails;
}

UTEST(port_permissions)
{
	// The delay port takes any byte: a write that faults would end the program.
	UEXPECT_EQ(sys(__NR_ioperm, 0x80, 1, 1), 0);
	outb(0, 0x80);
	UEXPECT_EQ(sys(__NR_ioperm, 0x80, 1, 0), 0);
	UEXPECT_EQ(sys(__NR_ioperm, 65535, 2, 1), -EINVAL);
	UEXPECT_EQ(sys(__NR_iopl, 4), -EINVAL);

	pid_t pid = fork();
	if (pid == 0)
		_exit(unprivileged_ports());
	int status = -1;
	UEXPECT_EQ(wait4(pid, &status, 0, nullptr), pid);
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
