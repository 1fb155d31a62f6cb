// Thread-local storage slots and port permissions of a thread: descriptors set and read back with
// their checks, slots that follow their thread across context switches, and the I/O bitmap and
// privilege level with the capability they need.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/ktest_mem.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>

#define U(x) ktest_user_ptr(x)

static struct user_desc data_segment(unsigned int entry, unsigned int base, unsigned int limit)
{
	struct user_desc d = {};

	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = 1;
	d.useable = 1;
	return d;
}

// ---- Slots ----

static void slots_body(struct ktest *t)
{
	struct user_desc d = data_segment((unsigned int)-1, 0x12345678, 0xabcde);
	struct user_desc back;

	// A free slot is chosen and reported.
	KTEST_EXPECT_EQ(t, sys_set_thread_area(U(&d)), 0);
	KTEST_EXPECT_EQ(t, d.entry_number, 6U);
	memset(&back, 0, sizeof(back));
	back.entry_number = 6;
	KTEST_EXPECT_EQ(t, sys_get_thread_area(U(&back)), 0);
	KTEST_EXPECT_EQ(t, back.base_addr, 0x12345678U);
	KTEST_EXPECT_EQ(t, back.limit, 0xabcdeU);
	KTEST_EXPECT_EQ(t, back.seg_32bit, 1U);
	KTEST_EXPECT_EQ(t, back.useable, 1U);
	KTEST_EXPECT_EQ(t, back.seg_not_present, 0U);
	KTEST_EXPECT_EQ(t, back.read_exec_only, 0U);
	// The running thread's slots are in its CPU's table at once.
	struct desc_struct *gdt = get_cpu_gdt_table(raw_smp_processor_id());
	KTEST_EXPECT_EQ(t, gdt[GDT_ENTRY_TLS_MIN].a, current->thread.tls_array[0].a);
	KTEST_EXPECT_EQ(t, gdt[GDT_ENTRY_TLS_MIN].b, current->thread.tls_array[0].b);
	// Present, privilege 3, a writable data segment.
	KTEST_EXPECT_EQ(t, (current->thread.tls_array[0].b >> 8) & 0xff, 0xf2U);

	// The next requests take 7 and 8; then none is left.
	KTEST_EXPECT_EQ(t, sys_set_thread_area(U(&(d = data_segment((unsigned)-1, 1, 1)))), 0);
	KTEST_EXPECT_EQ(t, d.entry_number, 7U);
	KTEST_EXPECT_EQ(t, sys_set_thread_area(U(&(d = data_segment((unsigned)-1, 2, 1)))), 0);
	KTEST_EXPECT_EQ(t, d.entry_number, 8U);
	KTEST_EXPECT_EQ(t, sys_set_thread_area(U(&(d = data_segment((unsigned)-1, 3, 1)))), -ESRCH);

	// An empty request clears a slot, which is then free again.
	d = {};
	d.entry_number = 7;
	d.read_exec_only = 1;
	d.seg_not_present = 1;
	KTEST_EXPECT_EQ(t, sys_set_thread_area(U(&d)), 0);
	KTEST_EXPECT_EQ(t, current->thread.tls_array[1].a | current->thread.tls_array[1].b, 0U);
	KTEST_EXPECT_EQ(t, sys_set_thread_area(U(&(d = data_segment((unsigned)-1, 4, 1)))), 0);
	KTEST_EXPECT_EQ(t, d.entry_number, 7U);

	static const struct {
		const char *what;
		unsigned int entry;
		unsigned int seg_32bit, contents, not_present;
	} refused[] = {
		{ "16-bit segment", 6, 0, 0, 0 },
		{ "code segment", 6, 1, 2, 0 },
		{ "segment not present", 6, 1, 0, 1 },
		{ "below the slots", 5, 1, 0, 0 },
		{ "above the slots", 9, 1, 0, 0 },
	};
	for (const auto &c : refused) {
		d = data_segment(c.entry, 0x1000, 0x10);
		d.seg_32bit = c.seg_32bit & 1;
		d.contents = c.contents & 3;
		d.seg_not_present = c.not_present & 1;
		long ret = sys_set_thread_area(U(&d));
		if (ret != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want -EINVAL", c.what, ret);
		t->checks++;
	}
	back.entry_number = 9;
	KTEST_EXPECT_EQ(t, sys_get_thread_area(U(&back)), -EINVAL);
	back.entry_number = 5;
	KTEST_EXPECT_EQ(t, sys_get_thread_area(U(&back)), -EINVAL);
}

static void slots_set_and_read(struct ktest *t)
{
	ktest_in_child(t, slots_body);
}

// Two threads, each with a segment over its own word, take turns on the CPU: after every switch
// the segment in slot 6 still reaches the running thread's word.
static u32 word_of[2] = { 0x600d0001, 0x600d0002 };
static int wrong_reads[2];
static int reads[2];

static u32 read_through_slot6(void)
{
	u32 v;
	u16 saved;

	preempt_disable();
	asm volatile("movw %%es, %0\n\t"
		     "movw %2, %%es\n\t"
		     "movl %%es:0, %1\n\t"
		     "movw %0, %%es"
		     : "=&r"(saved), "=&r"(v)
		     : "r"((u16)(GDT_ENTRY_TLS_MIN * 8 + 3))
		     : "memory");
	preempt_enable();
	return v;
}

static int tls_user(void *arg)
{
	int me = (int)(long)arg;
	struct user_desc d = data_segment(6, (unsigned int)(unsigned long)&word_of[me], 3);

	sys_set_thread_area(U(&d));
	for (int i = 0; i < 200; i++) {
		yield();
		if (read_through_slot6() != word_of[me])
			wrong_reads[me]++;
		reads[me]++;
	}
	do_exit(0);
}

static void slots_follow_their_thread(struct ktest *t)
{
	pid_t pids[2];

	for (int i = 0; i < 2; i++) {
		wrong_reads[i] = reads[i] = 0;
		pids[i] = kernel_thread(tls_user, (void *)(long)i, SIGCHLD);
		KTEST_ASSERT(t, pids[i] > 0);
	}
	for (int i = 0; i < 2; i++)
		ktest_wait_child(t, pids[i]);
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, reads[i], 200);
		KTEST_EXPECT_EQ(t, wrong_reads[i], 0);
	}
}

// A thread with a descriptor takes turns on one CPU with threads that have none, one of them
// having emptied its slots again: a switch may leave the GDT's slots as they are only while both
// they and the arriving thread's are empty, so each thread without a descriptor must find slot 6
// empty after every switch, and the one with it must reach its word.
enum tls_kind { TLS_SET, TLS_NONE, TLS_EMPTIED };
static const enum tls_kind turn_kinds[] = { TLS_SET, TLS_NONE, TLS_EMPTIED };
static constexpr int nr_turners = sizeof(turn_kinds) / sizeof(turn_kinds[0]);
static u32 turn_word = 0x600d0003;
static int turn_wrong[nr_turners];
static int turn_reads[nr_turners];

static bool slot6_empty(void)
{
	preempt_disable();
	struct desc_struct d = get_cpu_gdt_table(smp_processor_id())[GDT_ENTRY_TLS_MIN];
	preempt_enable();
	return !d.a && !d.b;
}

static int tls_turner(void *arg)
{
	int me = (int)(long)arg;
	enum tls_kind kind = turn_kinds[me];
	struct user_desc d = data_segment(6, (unsigned int)(unsigned long)&turn_word, 3);

	set_cpus_allowed_ptr(current, cpumask_of(0));
	if (kind != TLS_NONE)
		sys_set_thread_area(U(&d));
	if (kind == TLS_EMPTIED) {
		d = {};
		d.entry_number = 6;
		d.read_exec_only = 1;
		d.seg_not_present = 1;
		sys_set_thread_area(U(&d));
	}
	for (int i = 0; i < 200; i++) {
		yield();
		bool right = kind == TLS_SET ? read_through_slot6() == turn_word : slot6_empty();
		if (!right)
			turn_wrong[me]++;
		turn_reads[me]++;
	}
	do_exit(0);
}

static void empty_slots_stay_empty(struct ktest *t)
{
	pid_t pids[nr_turners];

	for (int i = 0; i < nr_turners; i++) {
		turn_wrong[i] = turn_reads[i] = 0;
		pids[i] = kernel_thread(tls_turner, (void *)(long)i, SIGCHLD);
		KTEST_ASSERT(t, pids[i] > 0);
	}
	for (int i = 0; i < nr_turners; i++)
		ktest_wait_child(t, pids[i]);
	for (int i = 0; i < nr_turners; i++) {
		KTEST_EXPECT_EQ(t, turn_reads[i], 200);
		KTEST_EXPECT_EQ(t, turn_wrong[i], 0);
	}
}

// ---- Ports ----

static void become_without_rawio(void)
{
	struct cred *c = prepare_creds();

	cap_lower(c->cap_effective, CAP_SYS_RAWIO);
	cap_lower(c->cap_permitted, CAP_SYS_RAWIO);
	commit_creds(c);
}

static int no_bitmap_in_kernel_child(void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	KTEST_EXPECT(t, current->thread.io_bitmap_ptr == NULL);
	KTEST_EXPECT(t, !test_tsk_thread_flag(current, THREAD_IO_BITMAP));
	do_exit(0);
}

static void ioperm_body(struct ktest *t)
{
	struct thread_struct *th = &current->thread;
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss);

	KTEST_EXPECT_EQ(t, sys_ioperm(0x3f8, 8, 1), 0);
	KTEST_ASSERT(t, th->io_bitmap_ptr != NULL);
	KTEST_EXPECT(t, test_tsk_thread_flag(current, THREAD_IO_BITMAP));
	// Ports 0x3f8-0x3ff lie in word 31.
	KTEST_EXPECT_EQ(t, th->io_bitmap_max, 128U);
	KTEST_EXPECT_EQ(t, th->io_bitmap_ptr[31], 0x00ffffffUL);
	KTEST_EXPECT_EQ(t, tss->io_bitmap[31], 0x00ffffffUL);

	// A kernel thread it starts has no bitmap of its own.
	pid_t pid = kernel_thread(no_bitmap_in_kernel_child, t, SIGCHLD);
	ktest_wait_child(t, pid);

	KTEST_EXPECT_EQ(t, sys_ioperm(0x3f8, 8, 0), 0);
	KTEST_EXPECT_EQ(t, th->io_bitmap_max, 4U);
	KTEST_EXPECT_EQ(t, th->io_bitmap_ptr[31], ~0UL);
	KTEST_EXPECT_EQ(t, tss->io_bitmap[31], ~0UL);

	KTEST_EXPECT_EQ(t, sys_ioperm(65535, 1, 1), 0);
	KTEST_EXPECT_EQ(t, th->io_bitmap_max, 8192U);
	KTEST_EXPECT_EQ(t, sys_ioperm(65535, 1, 0), 0);
	KTEST_EXPECT_EQ(t, sys_ioperm(65535, 2, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_ioperm(10, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_ioperm(0xffffffffUL, 2, 0), -EINVAL);

	KTEST_EXPECT_EQ(t, sys_iopl(4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_iopl(3), 0);
	KTEST_EXPECT_EQ(t, th->iopl, 0x3000UL);

	// Without the privilege: revoking and lowering only.
	become_without_rawio();
	KTEST_EXPECT_EQ(t, sys_ioperm(0x80, 1, 1), -EPERM);
	KTEST_EXPECT_EQ(t, sys_ioperm(0x80, 1, 0), 0);
	KTEST_EXPECT_EQ(t, sys_iopl(1), 0);
	KTEST_EXPECT_EQ(t, th->iopl, 0x1000UL);
	KTEST_EXPECT_EQ(t, sys_iopl(2), -EPERM);
	KTEST_EXPECT_EQ(t, sys_iopl(0), 0);
}

static void port_permissions(struct ktest *t)
{
	ktest_in_child(t, ioperm_body);
	// The exited thread's ports are closed again in the CPU's map.
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&cpu_tss)->io_bitmap[31], ~0UL);
}

KTEST_SUITE(thread_segments_and_ports,
	KTEST_CASE(slots_set_and_read),
	KTEST_CASE(slots_follow_their_thread),
	KTEST_CASE(empty_slots_stay_empty),
	KTEST_CASE(port_permissions));
