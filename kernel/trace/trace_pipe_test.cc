// The consuming readers of the top array: trace_pipe readers that take turns share the records
// without losing or repeating one, even across partial lines; per-CPU pipes split the records by
// CPU; blocking reads wake on data and give up on a signal; non-blocking reads of an empty buffer
// and poll; whole pages from trace_pipe_raw by read and by splice; the per-CPU stats.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_task.h>
#include <norvo/trace.h>
#include <norvo/fs.h>
#include <norvo/poll.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/splice.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/smp.h>
#include <norvo/mm.h>
#include <norvo/uaccess.h>
#include <norvo/preempt.h>
#include <norvo/irqflags.h>
#include <norvo/fcntl.h>
#include <norvo/errno.h>
#include "trace_entries.h"
#include "trace_internal.h"
#include "trace_ktest.h"

// A tracefs file of the top array opened without the file system: the inode carries the array
// and the CPU (+ 1, 0 for all) as tracefs would.
struct pipe_file {
	struct inode inode;
	struct file file;
	const struct file_operations *fops;
};

static struct pipe_file *pf_open(struct ktest *t, const struct file_operations *fops, int cpu,
				 unsigned int flags)
{
	auto *pf = (struct pipe_file *)kzalloc(sizeof(struct pipe_file), GFP_KERNEL);

	KTEST_EXPECT(t, pf);
	if (!pf)
		return nullptr;
	pf->inode.i_private = &global_trace;
	pf->inode.i_cdev = (struct cdev *)(long)(cpu + 1);
	pf->file.f_inode = &pf->inode;
	pf->file.f_flags = flags;
	pf->file.f_mode = FM_READ;
	pf->fops = fops;
	int ret = fops->open(&pf->inode, &pf->file);
	KTEST_EXPECT_EQ(t, ret, 0);
	if (ret) {
		kfree(pf);
		return nullptr;
	}
	return pf;
}

static void pf_close(struct pipe_file *pf)
{
	if (!pf)
		return;
	pf->fops->release(&pf->inode, &pf->file);
	kfree(pf);
}

static ssize_t pf_read(struct pipe_file *pf, char *buf, size_t cnt)
{
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	ssize_t ret = pf->fops->read(&pf->file, ktest_user_ptr(buf), cnt, &pf->file.f_pos);
	set_fs(old);
	return ret;
}

// One print record with the given text in the top array, on the CPU this runs on.
static void write_marker(void *arg)
{
	trace_ktest_print(global_trace.trace_buffer.buffer, (const char *)arg);
}

static void marker_name(char *buf, size_t size, int i)
{
	snprintf(buf, size, "tpipe-%03d\n", i);
}

static void write_markers(int n)
{
	char text[24];

	for (int i = 0; i < n; i++) {
		marker_name(text, sizeof(text), i);
		write_marker(text);
	}
}

static void reset_buffer(void)
{
	tracing_reset_online_cpus(&global_trace.trace_buffer);
}

// How often needle occurs in len bytes of binary data.
static int occurrences_in(const char *data, size_t len, const char *needle)
{
	size_t nlen = strlen(needle);
	int n = 0;

	for (size_t i = 0; i + nlen <= len; i++)
		n += !memcmp(data + i, needle, nlen);
	return n;
}

// How often needle occurs in the text.
static int occurrences(const char *text, const char *needle)
{
	int n = 0;
	size_t len = strlen(needle);

	for (const char *p = strstr(text, needle); p; p = strstr(p + len, needle))
		n++;
	return n;
}

// Every marker 0 .. n-1 occurs once in the text.
static void expect_each_once(struct ktest *t, const char *text, int n)
{
	char name[24];

	for (int i = 0; i < n; i++) {
		marker_name(name, sizeof(name), i);
		int seen = occurrences(text, name);
		KTEST_EXPECT_MSG(t, seen == 1, "%.9s seen %d times", name, seen);
	}
}

#define TEXT_SIZE 16384

// Drains a non-blocking reader in reads of cnt bytes into text at *len.
static void drain(struct ktest *t, struct pipe_file *pf, char *text, size_t *len, size_t cnt)
{
	for (int guard = 0; guard < 10000; guard++) {
		ssize_t n = pf_read(pf, text + *len, min(cnt, TEXT_SIZE - 1 - *len));
		if (n == -EAGAIN || n == 0)
			return;
		KTEST_EXPECT_GT(t, n, 0);
		if (n <= 0)
			return;
		*len += (size_t)n;
		text[*len] = 0;
	}
	KTEST_EXPECT_MSG(t, false, "the reader never ran dry");
}

static void short_reads_split_a_line(struct ktest *t)
{
	char *text = (char *)kzalloc(TEXT_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, text);
	reset_buffer();
	write_markers(2);

	struct pipe_file *pf = pf_open(t, &tracing_pipe_fops, RING_BUFFER_ALL_CPUS, O_NONBLOCK);
	KTEST_ASSERT(t, pf);
	// The first ten bytes, then the rest of that line and nothing of the next record.
	KTEST_EXPECT_EQ(t, pf_read(pf, text, 10), 10);
	ssize_t n = pf_read(pf, text + 10, TEXT_SIZE - 11);
	KTEST_EXPECT_GT(t, n, 0);
	if (n > 0) {
		text[10 + n] = 0;
		KTEST_EXPECT_EQ(t, occurrences(text, "\n"), 1);
		KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-000\n"), 1);
		KTEST_EXPECT_EQ(t, text[10 + n - 1], '\n');
	}
	size_t len = 0;
	drain(t, pf, text, &len, 4096);
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-001\n"), 1);
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-000\n"), 0);
	pf_close(pf);
	kfree(text);
}

// Readers that take turns, each with its own open, through full and partial reads: every record
// comes out once over all of them.
static void turns_of_readers_lose_and_repeat_nothing(struct ktest *t)
{
	static const struct {
		int readers;
		size_t cnt;
	} cases[] = { { 1, 4096 }, { 2, 4096 }, { 2, 37 }, { 3, 7 } };
	char *text = (char *)kzalloc(TEXT_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, text);

	for (auto &c : cases) {
		struct pipe_file *pf[3] = {};
		size_t len = 0;
		int nrec = 60;

		reset_buffer();
		write_markers(nrec);
		for (int i = 0; i < c.readers; i++)
			pf[i] = pf_open(t, &tracing_pipe_fops, RING_BUFFER_ALL_CPUS, O_NONBLOCK);
		// Round robin: one read each; a reader's unsent text stays with it. Each reader's
		// text goes to its own area so that no line is cut by another reader's.
		char *part[3];
		size_t plen[3] = {};
		for (int i = 0; i < c.readers; i++)
			part[i] = text + i * (TEXT_SIZE / 3);
		for (int round = 0, active = c.readers; active && round < 20000; round++) {
			int i = round % c.readers;
			if (!pf[i])
				continue;
			ssize_t n = pf_read(pf[i], part[i] + plen[i],
					    min(c.cnt, TEXT_SIZE / 3 - 1 - plen[i]));
			if (n <= 0) {
				KTEST_EXPECT_EQ(t, n, -EAGAIN);
				pf_close(pf[i]);
				pf[i] = nullptr;
				active--;
				continue;
			}
			plen[i] += (size_t)n;
			part[i][plen[i]] = 0;
		}
		for (int i = 0; i < c.readers; i++) {
			pf_close(pf[i]);
			len += plen[i];
		}
		// Join the parts so one search covers them; a marker is never split between readers.
		char *all = (char *)kzalloc(TEXT_SIZE, GFP_KERNEL);
		KTEST_ASSERT(t, all);
		for (int i = 0, at = 0; i < c.readers; i++) {
			memcpy(all + at, part[i], plen[i]);
			at += (int)plen[i];
		}
		expect_each_once(t, all, nrec);
		kfree(all);
		memset(text, 0, TEXT_SIZE);
		(void)len;
	}
	kfree(text);
}

// Records written on each online CPU come out of that CPU's pipe only; reading the pipes in
// turn, a few bytes at a time, covers them all once.
static void per_cpu_pipes_split_by_cpu(struct ktest *t)
{
	static char names[NR_CPUS][2][24];
	static struct pipe_file *pf[NR_CPUS];
	static size_t plen[NR_CPUS];
	char *text = (char *)kzalloc(TEXT_SIZE, GFP_KERNEL);
	int cpu, n = 0, cpus = num_online_cpus();
	size_t area = TEXT_SIZE / cpus;

	KTEST_ASSERT(t, text);
	reset_buffer();
	for_each_online_cpu(cpu) {
		for (int k = 0; k < 2; k++) {
			marker_name(names[cpu][k], sizeof(names[cpu][k]), n++);
			KTEST_EXPECT_EQ(t, smp_call_function_single(cpu, write_marker, names[cpu][k], 1),
					0);
		}
	}
	for_each_online_cpu(cpu) {
		pf[cpu] = pf_open(t, &tracing_pipe_fops, cpu, O_NONBLOCK);
		plen[cpu] = 0;
	}
	for (int round = 0, active = cpus; active && round < 10000; round++) {
		active = 0;
		for_each_online_cpu(cpu) {
			if (!pf[cpu])
				continue;
			char *mine = text + cpu * area;
			ssize_t got = pf_read(pf[cpu], mine + plen[cpu], min((size_t)16,
								       area - 1 - plen[cpu]));
			if (got <= 0) {
				KTEST_EXPECT_EQ(t, got, -EAGAIN);
				pf_close(pf[cpu]);
				pf[cpu] = nullptr;
				continue;
			}
			active++;
			plen[cpu] += (size_t)got;
		}
	}
	size_t joined = 0;
	for_each_online_cpu(cpu) {
		char *mine = text + cpu * area;
		for (int k = 0; k < 2; k++)
			KTEST_EXPECT_MSG(t, occurrences(mine, names[cpu][k]) == 1,
					 "cpu %d pipe lacks its record %d", cpu, k);
		// Join the areas, in order, for the check over all of them.
		memmove(text + joined, mine, plen[cpu]);
		joined += plen[cpu];
		text[joined] = 0;
	}
	expect_each_once(t, text, n);
	for_each_online_cpu(cpu)
		pf_close(pf[cpu]);
	kfree(text);
}

// A non-blocking read of an empty buffer fails, for both pipes; poll reports nothing, then data.
static void empty_buffer_nonblocking_and_poll(struct ktest *t)
{
	static const struct {
		const struct file_operations *fops;
		int cpu;
	} cases[] = {
		{ &tracing_pipe_fops, RING_BUFFER_ALL_CPUS },
		{ &tracing_pipe_fops, 0 },
		{ &tracing_buffers_fops, 0 },
	};
	KTEST_BIG(char, buf, PAGE_SIZE);

	for (auto &c : cases) {
		reset_buffer();
		struct pipe_file *pf = pf_open(t, c.fops, c.cpu, O_NONBLOCK);
		KTEST_ASSERT(t, pf);
		KTEST_EXPECT_EQ(t, pf_read(pf, buf, sizeof(buf)), -EAGAIN);
		KTEST_EXPECT_EQ(t, c.fops->poll(&pf->file, nullptr), 0u);
		// With "block" set a reader is always told to read.
		unsigned long saved = trace_flags;
		trace_flags |= TRACE_ITER_BLOCK;
		KTEST_EXPECT_EQ(t, c.fops->poll(&pf->file, nullptr), POLLIN | POLLRDNORM);
		trace_flags = saved;
		smp_call_function_single(0, write_marker, (void *)"tpipe-poll\n", 1);
		KTEST_EXPECT_EQ(t, c.fops->poll(&pf->file, nullptr), POLLIN | POLLRDNORM);
		KTEST_EXPECT_GT(t, pf_read(pf, buf, sizeof(buf)), 0);
		pf_close(pf);
	}
}

// ---- blocking readers in a child task

struct blocked_read {
	struct pipe_file *pf;
	volatile int entered;
	volatile int done;
	ssize_t result;
	char buf[512];
};
static struct blocked_read blocked;

static void blocked_reader(struct ktest *)
{
	blocked.entered = 1;
	blocked.result = pf_read(blocked.pf, blocked.buf, sizeof(blocked.buf) - 1);
	blocked.done = 1;
}

// Waits, at most about two seconds, until cond holds.
static bool wait_for(volatile int *flag)
{
	for (int i = 0; i < 500 && !*flag; i++)
		schedule_timeout_uninterruptible(1);
	return *flag;
}

// Starts the child's read and sees it asleep without a result.
static pid_t start_blocked_read(struct ktest *t, struct ktest_child *c)
{
	memset(&blocked.buf, 0, sizeof(blocked.buf));
	blocked.entered = 0;
	blocked.done = 0;
	blocked.result = 0;
	blocked.pf = pf_open(t, &tracing_pipe_fops, RING_BUFFER_ALL_CPUS, 0);
	if (!blocked.pf)
		return -1;
	pid_t pid = ktest_start_child(c);
	KTEST_EXPECT_GT(t, pid, 0);
	if (pid <= 0)
		return pid;
	KTEST_EXPECT_MSG(t, wait_for(&blocked.entered), "the reader never started");
	for (int i = 0; i < 5; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_MSG(t, !blocked.done, "an empty pipe returned %d at once", (int)blocked.result);
	return pid;
}

static void finish_blocked_read(struct ktest *t, pid_t pid)
{
	if (!wait_for(&blocked.done)) {
		KTEST_EXPECT_MSG(t, false, "the blocked reader did not return");
		struct task_struct *task = find_task_by_vpid(pid);
		if (task)
			send_sig(SIGKILL, task, 1);
	}
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, nullptr, 0, nullptr), pid);
	pf_close(blocked.pf);
	blocked.pf = nullptr;
}

static void blocking_read_wakes_on_data(struct ktest *t)
{
	struct ktest_child c = { t, blocked_reader };

	reset_buffer();
	pid_t pid = start_blocked_read(t, &c);
	KTEST_ASSERT(t, pid > 0);
	smp_call_function_single(0, write_marker, (void *)"tpipe-wake\n", 1);
	finish_blocked_read(t, pid);
	KTEST_EXPECT_GT(t, blocked.result, 0);
	KTEST_EXPECT_EQ(t, occurrences(blocked.buf, "tpipe-wake\n"), 1);
}

// With tracing off a fresh reader still waits (for tracing to come back); a signal ends it.
static void blocking_read_ends_on_signal(struct ktest *t)
{
	struct ktest_child c = { t, blocked_reader };
	bool was_on = tracing_is_on();

	reset_buffer();
	tracing_off();
	pid_t pid = start_blocked_read(t, &c);
	if (pid > 0) {
		struct task_struct *task = find_task_by_vpid(pid);
		KTEST_EXPECT(t, task);
		if (task)
			send_sig(SIGKILL, task, 1);
		finish_blocked_read(t, pid);
		KTEST_EXPECT_EQ(t, blocked.result, -EINTR);
	}
	if (was_on)
		tracing_on();
}

// A reader that has had data and finds tracing off and the buffer empty sees the end.
static void reader_with_data_sees_end_when_tracing_off(struct ktest *t)
{
	KTEST_BIG(char, buf, PAGE_SIZE);
	bool was_on = tracing_is_on();

	reset_buffer();
	write_markers(1);
	struct pipe_file *pf = pf_open(t, &tracing_pipe_fops, RING_BUFFER_ALL_CPUS, 0);
	KTEST_ASSERT(t, pf);
	KTEST_EXPECT_GT(t, pf_read(pf, buf, sizeof(buf)), 0);
	tracing_off();
	KTEST_EXPECT_EQ(t, pf_read(pf, buf, sizeof(buf)), 0);
	if (was_on)
		tracing_on();
	pf_close(pf);
}

// The text of the pipe's buffers, joined, at most size - 1 bytes; the buffers are released.
static size_t take_pipe_text(struct pipe_inode_info *pipe, char *out, size_t size)
{
	size_t len = 0;

	while (pipe->nrbufs) {
		struct pipe_buffer *buf = &pipe->bufs[pipe->curbuf];
		size_t n = min((size_t)buf->len, size - 1 - len);
		memcpy(out + len, (char *)page_address(buf->page) + buf->offset, n);
		len += n;
		buf->ops->release(pipe, buf);
		buf->ops = nullptr;
		pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
		pipe->nrbufs--;
	}
	out[len] = 0;
	return len;
}

// Splicing trace_pipe moves whole lines only; a line that does not fit the length stays for the
// next reader call.
static void text_splice_moves_whole_lines(struct ktest *t)
{
	char *text = (char *)kzalloc(TEXT_SIZE, GFP_KERNEL);
	struct pipe_inode_info *pipe = alloc_pipe_info();
	KTEST_ASSERT(t, text && pipe);
	pipe->readers = pipe->writers = 1;
	reset_buffer();
	write_markers(3);

	struct pipe_file *pf = pf_open(t, &tracing_pipe_fops, RING_BUFFER_ALL_CPUS, O_NONBLOCK);
	KTEST_ASSERT(t, pf);
	loff_t pos = 0;
	// Everything fits: three whole lines.
	ssize_t n = pf->fops->splice_read(&pf->file, &pos, pipe, PAGE_SIZE, 0);
	KTEST_EXPECT_EQ(t, (size_t)n, take_pipe_text(pipe, text, TEXT_SIZE));
	expect_each_once(t, text, 3);
	KTEST_EXPECT_EQ(t, occurrences(text, "\n"), 3);
	size_t line = strchr(text, '\n') + 1 - text;
	KTEST_EXPECT_EQ(t, pf_read(pf, text, TEXT_SIZE), -EAGAIN);

	// Room for one line and a bit: one line goes, the next stays whole for a read.
	write_markers(3);
	n = pf->fops->splice_read(&pf->file, &pos, pipe, line + line / 2, 0);
	KTEST_EXPECT_EQ(t, (size_t)n, line);
	take_pipe_text(pipe, text, TEXT_SIZE);
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-000\n"), 1);
	KTEST_EXPECT_EQ(t, occurrences(text, "\n"), 1);
	size_t len = 0;
	memset(text, 0, TEXT_SIZE);
	drain(t, pf, text, &len, 4096);
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-001\n"), 1);
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-002\n"), 1);
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-000\n"), 0);

	// A read that ends exactly at a line's end, then a splice: the splice starts at the next
	// record, not at the one the read consumed last.
	write_markers(3);
	KTEST_EXPECT_EQ(t, pf_read(pf, text, line), (ssize_t)line);
	n = pf->fops->splice_read(&pf->file, &pos, pipe, PAGE_SIZE, 0);
	KTEST_EXPECT_EQ(t, (size_t)n, take_pipe_text(pipe, text, TEXT_SIZE));
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-000\n"), 0);
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-001\n"), 1);
	KTEST_EXPECT_EQ(t, occurrences(text, "tpipe-002\n"), 1);
	pf_close(pf);
	free_pipe_info(pipe);
	kfree(text);
}

// ---- raw pages and stats

// A raw read hands out the page as stored: the header's commit counts the data, which holds the
// records' text.
static void raw_read_gives_the_page(struct ktest *t)
{
	char *page = (char *)kzalloc(PAGE_SIZE + 1, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	reset_buffer();
	smp_call_function_single(0, write_marker, (void *)"tpipe-raw-a\n", 1);
	smp_call_function_single(0, write_marker, (void *)"tpipe-raw-b\n", 1);

	struct pipe_file *pf = pf_open(t, &tracing_buffers_fops, 0, O_NONBLOCK);
	KTEST_ASSERT(t, pf);
	// Half a page, then the rest of the same page.
	KTEST_EXPECT_EQ(t, pf_read(pf, page, PAGE_SIZE / 2), (ssize_t)(PAGE_SIZE / 2));
	KTEST_EXPECT_EQ(t, pf_read(pf, page + PAGE_SIZE / 2, PAGE_SIZE), (ssize_t)(PAGE_SIZE / 2));
	KTEST_EXPECT_EQ(t, pf->file.f_pos, (loff_t)PAGE_SIZE);
	size_t commit = (ring_buffer_page_len(page) - BUF_PAGE_HDR_SIZE) % (1u << 30);
	KTEST_EXPECT_GT(t, commit, 2 * (sizeof(struct print_entry) + 12));
	KTEST_EXPECT_LT(t, commit, (size_t)BUF_PAGE_SIZE);
	page[PAGE_SIZE] = 0;
	static const char *const wanted[] = { "tpipe-raw-a", "tpipe-raw-b" };
	for (const char *want : wanted)
		KTEST_EXPECT_MSG(t, occurrences_in(page + BUF_PAGE_HDR_SIZE, commit, want) == 1,
				 "%s not once in the raw page", want);
	// Consumed: the buffer is empty now.
	KTEST_EXPECT_EQ(t, pf_read(pf, page, PAGE_SIZE), -EAGAIN);
	KTEST_EXPECT_EQ(t, pf_read(pf, page, 0), 0);
	pf_close(pf);
	kfree(page);
}

static void raw_splice_moves_full_pages(struct ktest *t)
{
	struct pipe_inode_info *pipe = alloc_pipe_info();
	KTEST_ASSERT(t, pipe);
	pipe->readers = pipe->writers = 1;
	reset_buffer();
	// More than a page, so that the writer has left the first one.
	for (int i = 0; i < 3 * (int)PAGE_SIZE / 32; i++)
		smp_call_function_single(0, write_marker, (void *)"tpipe-splice\n", 1);

	struct pipe_file *pf = pf_open(t, &tracing_buffers_fops, 0, O_NONBLOCK);
	KTEST_ASSERT(t, pf);
	static const struct {
		loff_t pos;
		size_t len;
		long want;
	} refused[] = { { 100, PAGE_SIZE, -EINVAL }, { 0, PAGE_SIZE - 1, -EINVAL } };
	for (auto &c : refused) {
		loff_t pos = c.pos;
		KTEST_EXPECT_EQ(t, pf->fops->splice_read(&pf->file, &pos, pipe, c.len, 0), c.want);
	}
	loff_t pos = 0;
	// A length past a page boundary is cut to whole pages.
	ssize_t n = pf->fops->splice_read(&pf->file, &pos, pipe, PAGE_SIZE + 100, 0);
	KTEST_EXPECT_EQ(t, n, (ssize_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, pos, (loff_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, pipe->nrbufs, 1u);
	if (pipe->nrbufs == 1) {
		struct pipe_buffer *buf = &pipe->bufs[pipe->curbuf];
		char *data = (char *)page_address(buf->page);
		// Lost-event marks share the commit word.
		size_t used = (ring_buffer_page_len(data) - BUF_PAGE_HDR_SIZE) %
				      (1u << 30) + BUF_PAGE_HDR_SIZE;
		KTEST_EXPECT_EQ(t, buf->len, (unsigned int)PAGE_SIZE);
		KTEST_EXPECT_GT(t, used, (size_t)(PAGE_SIZE / 2));
		// Whole records only: the page is full of them, none is cut at the end.
		int recs = occurrences_in(data + BUF_PAGE_HDR_SIZE, used - BUF_PAGE_HDR_SIZE,
					  "tpipe-splice\n");
		KTEST_EXPECT_GT(t, recs, 50);
		KTEST_EXPECT_EQ(t, occurrences_in(data, PAGE_SIZE, "tpipe-splice"), recs);
		// Behind the data the page is zeroed, not left with an older reader's bytes.
		bool zero = true;
		for (size_t i = used; i < PAGE_SIZE; i++)
			zero &= !data[i];
		KTEST_EXPECT(t, zero);
		// The buffer may not be stolen: the page belongs to the ring buffer.
		KTEST_EXPECT_NE(t, buf->ops->steal(pipe, buf), 0);
	}
	pf_close(pf);
	// The pipe outlives the reader; releasing it gives the page back.
	free_pipe_info(pipe);
}

// The stats lines, their counts before and after a consuming read.
static void stats_count_entries_and_reads(struct ktest *t)
{
	KTEST_BIG(char, buf, PAGE_SIZE);
	char line[48];

	reset_buffer();
	for (int i = 0; i < 3; i++)
		smp_call_function_single(0, write_marker, (void *)"tpipe-stats\n", 1);
	struct pipe_file *st = pf_open(t, &tracing_stats_fops, 0, 0);
	KTEST_ASSERT(t, st);
	memset(buf, 0, sizeof(buf));
	ssize_t n = pf_read(st, buf, sizeof(buf) - 1);
	KTEST_EXPECT_GT(t, n, 0);
	static const char *const order[] = { "entries: 3\n", "overrun: 0\n", "commit overrun: 0\n",
					     "bytes: ", "oldest event ts: ", "now ts: ",
					     "dropped events: 0\n", "read events: 0\n" };
	const char *at = buf;
	for (const char *want : order) {
		const char *p = strstr(at, want);
		KTEST_EXPECT_MSG(t, p, "stats lack \"%s\" in order: %s", want, buf);
		if (p)
			at = p;
	}
	// The position counts: a second read of the same open file is at the end.
	KTEST_EXPECT_EQ(t, pf_read(st, buf, sizeof(buf) - 1), 0);
	pf_close(st);

	struct pipe_file *pf = pf_open(t, &tracing_pipe_fops, 0, O_NONBLOCK);
	KTEST_ASSERT(t, pf);
	size_t len = 0;
	char *text = (char *)kzalloc(TEXT_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, text);
	drain(t, pf, text, &len, 4096);
	pf_close(pf);
	kfree(text);
	st = pf_open(t, &tracing_stats_fops, 0, 0);
	KTEST_ASSERT(t, st);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_GT(t, pf_read(st, buf, sizeof(buf) - 1), 0);
	snprintf(line, sizeof(line), "read events: %d\n", 3);
	KTEST_EXPECT_MSG(t, strstr(buf, "entries: 0\n") && strstr(buf, line), "after reading: %s",
			 buf);
	pf_close(st);
}

static struct tracer tpipe_other = { .name = "tpipe_other" };

// An open pipe holds the tracer: switching it is refused until the last reader closes.
static void open_readers_hold_the_tracer(struct ktest *t)
{
	static bool registered;

	if (!registered) {
		KTEST_EXPECT_EQ(t, register_tracer(&tpipe_other), 0);
		registered = true;
	}
	struct tracer *was = global_trace.current_trace;
	static const struct file_operations *const readers[] = { &tracing_pipe_fops,
								  &tracing_buffers_fops };
	for (const struct file_operations *fops : readers) {
		struct pipe_file *pf = pf_open(t, fops, 0, O_NONBLOCK);
		KTEST_ASSERT(t, pf);
		KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "tpipe_other"), -EBUSY);
		KTEST_EXPECT(t, global_trace.current_trace == was);
		pf_close(pf);
	}
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, "tpipe_other"), 0);
	KTEST_EXPECT_EQ(t, tracing_set_tracer(&global_trace, was->name), 0);
}

KTEST_SUITE(trace_pipe, KTEST_CASE(short_reads_split_a_line),
	    KTEST_CASE(turns_of_readers_lose_and_repeat_nothing), KTEST_CASE(per_cpu_pipes_split_by_cpu),
	    KTEST_CASE(empty_buffer_nonblocking_and_poll), KTEST_CASE(blocking_read_wakes_on_data),
	    KTEST_CASE(blocking_read_ends_on_signal),
	    KTEST_CASE(reader_with_data_sees_end_when_tracing_off), KTEST_CASE(text_splice_moves_whole_lines), KTEST_CASE(raw_read_gives_the_page),
	    KTEST_CASE(raw_splice_moves_full_pages), KTEST_CASE(stats_count_entries_and_reads),
	    KTEST_CASE(open_readers_hold_the_tracer));
