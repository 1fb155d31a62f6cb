// The memory reserved for a crash kernel and what the running kernel leaves there for it: the
// "crashkernel=" syntax, reading and shrinking the reservation, the VMCOREINFO note that
// describes this kernel's data layout to the dump tools, the per-CPU register notes, and the
// hand-over to the crash kernel at a panic or fatal oops.
//
// crashk_res is set once at start-up by the architecture; afterwards it only shrinks, under
// kexec_mutex. vmcoreinfo_data is written at start-up (and once more at a crash, by that CPU).
#include <norvo/kexec.h>
#include <norvo/cmdline.h>
#include <norvo/ioport.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/utsname.h>
#include <norvo/elf.h>
#include <norvo/page-flags.h>
#include <asm/page.h>
#include <asm/sections.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <norvo/sched.h>
#include <norvo/percpu.h>
#include <norvo/preempt.h>
#include <norvo/cpumask.h>
#include <norvo/timekeeping.h>
#include <norvo/panic.h>
#include <stdarg.h>

// Both ends zero means nothing was reserved. Otherwise end is the last byte and not the one after
// it, so a size is end - start + 1.
struct resource crashk_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = RES_FLAG_BUSY | RES_FLAG_MEM,
};
struct resource crashk_low_res = {
	.start = 0,
	.end = 0,
	.name = "Crash kernel",
	.flags = RES_FLAG_BUSY | RES_FLAG_MEM,
};

// ---- "crashkernel=" ----

static const char *const suffix_tbl[] = { "", ",high", ",low" };
// Indexes into suffix_tbl, so the two orders must agree. The empty string has to stay first
// because the search for the plain form starts its loop at 1.
enum { SUFFIX_NONE, SUFFIX_HIGH, SUFFIX_LOW };

// The range form "start-[end]:size[,...]": the size of the first range that holds the RAM size.
static int parse_crashkernel_mem(char *cmdline, unsigned long long system_ram,
				 unsigned long long *crash_size, unsigned long long *crash_base)
{
	char *cur = cmdline, *tmp;

	do {
		// Ranges are half-open, and an end left out stays ULLONG_MAX. For "512M-2G:64M,2G-:128M",
		// exactly 2 GiB of RAM misses the first range and takes 128M from the second.
		unsigned long long start, end = ULLONG_MAX, size;

		start = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("kexec: crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			pr_warn("kexec: crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;
		if (*cur != ':') {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("kexec: crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				pr_warn("kexec: crashkernel: end <= start\n");
				return -EINVAL;
			}
		}
		if (*cur != ':') {
			pr_warn("kexec: crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;
		size = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("kexec: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		// Checked before the range is matched, so an oversized entry fails the whole list even if
		// its range does not hold the RAM size. Entries after the matching one are not parsed at
		// all.
		if (size >= system_ram) {
			pr_warn("kexec: crashkernel: invalid size\n");
			return -EINVAL;
		}
		if (system_ram >= start && system_ram < end) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	// A match leaves the loop by break with cur still inside the word. Without a match the loop
	// condition has already stepped cur past the last character, possibly past the NUL, so cur
	// must not be read then. A zero size, preset by __parse_crashkernel, keeps this block out of
	// that case.
	if (*crash_size > 0) {
		// The base follows the whole list and serves whichever range matched. In
		// "512M-2G:64M,2G-:128M@32M" with 1 GiB of RAM, cur stands at the comma after 64M and
		// skips the second range to reach "@32M".
		while (*cur && *cur != ' ' && *cur != '@')
			cur++;
		if (*cur == '@') {
			cur++;
			*crash_base = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("kexec: Memory value expected after '@'\n");
				return -EINVAL;
			}
		}
	}
	// Also reached when no range holds the RAM size: the result is then 0 with a size of 0, so a
	// caller must look at the size as well as the return value.
	return 0;
}

// The form "size[@base]". The size is stored before the character behind it is checked, so "64Mx"
// fails with 64M already written; __parse_crashkernel clears it again.
static int parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size,
				    unsigned long long *crash_base)
{
	char *cur = cmdline;

	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("kexec: crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (*cur == '@')
		*crash_base = memparse(cur + 1, &cur);
	else if (*cur != ' ' && *cur != '\0') {
		pr_warn("kexec: crashkernel: unrecognized char\n");
		return -EINVAL;
	}
	return 0;
}

static int parse_crashkernel_suffix(char *cmdline, unsigned long long *crash_size,
				    const char *suffix)
{
	char *cur = cmdline;

	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("kexec: crashkernel: memory value expected\n");
		return -EINVAL;
	}
	// The search only made sure that the word ends in the suffix. Here it must come straight after
	// the number, which turns away "64Mx,high".
	if (strncmp(cur, suffix, strlen(suffix))) {
		pr_warn("kexec: crashkernel: unrecognized char\n");
		return -EINVAL;
	}
	cur += strlen(suffix);
	// Nothing may follow the suffix either: "64M,low,low" passes the search and the comparison
	// above but stops here at the second comma.
	if (*cur != ' ' && *cur != '\0') {
		pr_warn("kexec: crashkernel: unrecognized char\n");
		return -EINVAL;
	}
	return 0;
}

// The value of the last "crashkernel=" word that carries the wanted suffix (or, for the plain
// form, neither suffix).
static char *get_last_crashkernel(char *cmdline, const char *name, const char *suffix)
{
	char *p = cmdline, *ck_cmdline = NULL;

	p = strstr(p, name);
	while (p) {
		char *end_p = strchr(p, ' ');
		char *q;

		if (!end_p)
			end_p = p + strlen(p);
		// The plain form takes a word only if it ends in none of the other suffixes.
		// "crashkernel=64M crashkernel=256M,high" thus yields 64M here, although the ",high" word
		// comes later.
		if (!*suffix) {
			bool other = false;

			for (int i = 1; i < (int)ARRAY_SIZE(suffix_tbl); i++) {
				q = end_p - strlen(suffix_tbl[i]);
				// The suffix must lie wholly within the value. For a value shorter than the
				// suffix, q would fall back into the name or before the word, so the bound is
				// tested before strncmp reads there.
				if (q >= p + strlen(name) &&
				    !strncmp(q, suffix_tbl[i], strlen(suffix_tbl[i])))
					other = true;
			}
			if (!other)
				ck_cmdline = p;
		} else {
			q = end_p - strlen(suffix);
			if (q >= p + strlen(name) && !strncmp(q, suffix, strlen(suffix)))
				ck_cmdline = p;
		}
		p = strstr(p + 1, name);
	}
	return ck_cmdline ? ck_cmdline + strlen(name) : NULL;
}

static int __parse_crashkernel(char *cmdline, unsigned long long system_ram,
			       unsigned long long *crash_size, unsigned long long *crash_base,
			       const char *name, const char *suffix)
{
	char *ck_cmdline, *first_colon, *first_space;
	int ret;

	*crash_size = 0;
	*crash_base = 0;
	ck_cmdline = get_last_crashkernel(cmdline, name, suffix);
	if (!ck_cmdline)
		return -EINVAL;
	if (*suffix) {
		ret = parse_crashkernel_suffix(ck_cmdline, crash_size, suffix);
	} else {
		first_colon = strchr(ck_cmdline, ':');
		first_space = strchr(ck_cmdline, ' ');
		// A colon marks the range form only within this word. In "crashkernel=64M x=a:b" the first
		// colon lies behind the first space, so the simple parser is used.
		if (first_colon && (!first_space || first_colon < first_space))
			ret = parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
		else
			ret = parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
	}
	// The parsers may fail after storing a size or base. Clearing both lets callers rely on zeros
	// with any error.
	if (ret) {
		*crash_size = 0;
		*crash_base = 0;
	}
	return ret;
}

int parse_crashkernel(char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=",
				   suffix_tbl[SUFFIX_NONE]);
}

int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=",
				   suffix_tbl[SUFFIX_HIGH]);
}

int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, "crashkernel=",
				   suffix_tbl[SUFFIX_LOW]);
}

// ---- the reservation at run time ----

size_t crash_get_memory_size(void)
{
	size_t size = 0;

	mutex_lock(&kexec_mutex);
	// An unset region has both ends 0, for which the formula would give 1. A region shrunk to
	// nothing has end = start - 1, for which it gives 0.
	if (crashk_res.end != crashk_res.start)
		size = (size_t)(crashk_res.end - crashk_res.start + 1);
	mutex_unlock(&kexec_mutex);
	return size;
}

// Frees the tail of the reservation to the page allocator and enters it in the resource tree as
// "System RAM". The start never moves.
int crash_shrink_memory(unsigned long new_size)
{
	int ret = 0;
	u64 start, end, old_size;
	struct resource *ram_res;

	mutex_lock(&kexec_mutex);
	// A loaded crash image lies in this memory, so freeing pages now could hand parts of it to
	// other users.
	if (kexec_crash_image) {
		ret = -ENOENT;
		goto unlock;
	}
	start = crashk_res.start;
	end = crashk_res.end;
	old_size = end == 0 ? 0 : end - start + 1;
	// Asking for the present size succeeds and changes nothing; growing is refused. With no
	// region, old_size is 0 and only a request for 0 succeeds.
	if (new_size >= old_size) {
		ret = new_size == old_size ? 0 : -EINVAL;
		goto unlock;
	}
	// Allocated before the first page is freed, so running out of memory leaves the reservation as
	// it was. Once inserted, the entry belongs to the resource tree and is not freed here.
	ram_res = (struct resource *)kzalloc(sizeof(*ram_res), GFP_KERNEL);
	if (!ram_res) {
		ret = -ENOMEM;
		goto unlock;
	}
	start = PAGE_ALIGN(start);
	// From here on end is exclusive and rounded up to a page, so a request for 5000 bytes keeps
	// 8192 with 4 KiB pages. Shrinking 64M@128M to 32M gives end = 0xa000000, and the pages from
	// there to 0xbffffff are freed.
	end = PAGE_ALIGN(start + new_size);
	for (u64 addr = end; addr < crashk_res.end + 1; addr += PAGE_SIZE) {
		struct page *page = pfn_to_page((unsigned long)(addr >> PAGE_SHIFT));

		// The page becomes an ordinary one first: no longer reserved, with a single reference that
		// __free_page then drops. It is added to the managed total because it now counts as usable
		// memory.
		ClearPageReserved(page);
		init_page_count(page);
		__free_page(page);
		adjust_managed_page_count(page, 1);
	}
	// A region shrunk to nothing would end before it starts, so it leaves the tree. A partly
	// shrunk one stays in place and is only shortened below.
	if (start == end && crashk_res.parent)
		release_resource(&crashk_res);
	ram_res->start = end;
	// Reads the old end, so it must come before crashk_res.end is overwritten. That in turn
	// precedes the insertion, so that the two entries do not overlap in the tree.
	ram_res->end = crashk_res.end;
	ram_res->flags = RES_FLAG_BUSY | RES_FLAG_MEM;
	ram_res->name = "System RAM";
	crashk_res.end = end - 1;
	insert_resource(&iomem_resource, ram_res);
unlock:
	mutex_unlock(&kexec_mutex);
	return ret;
}

// ---- VMCOREINFO ----

static unsigned char vmcoreinfo_data[VMCOREINFO_BYTES];
// Bytes of text in vmcoreinfo_data, which is not NUL-terminated. It never exceeds
// vmcoreinfo_max_size, which the subtraction in vmcoreinfo_append_str relies on.
size_t vmcoreinfo_size;
size_t vmcoreinfo_max_size = sizeof(vmcoreinfo_data);
u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];

// Writes one note and returns the word after it, so that notes can be chained. Name and data are
// each padded to whole words: "VMCOREINFO" with its NUL is 11 bytes and takes 3 words. The
// buffer's room is not checked; the caller must provide it.
static u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data,
			    size_t data_len)
{
	struct elf32_note *note = (struct elf32_note *)buf;

	note->n_namesz = (u32)strlen(name) + 1;
	note->n_descsz = (u32)data_len;
	note->n_type = type;
	buf += sizeof(*note) / 4;
	memcpy(buf, name, note->n_namesz);
	buf += (note->n_namesz + 3) / 4;
	memcpy(buf, data, data_len);
	buf += (data_len + 3) / 4;
	return buf;
}

// An all-zero header ends the list of notes for a reader. It needs 12 more bytes behind the last
// note.
static void final_note(u32 *buf)
{
	memset(buf, 0, sizeof(struct elf32_note));
}

// Rebuilds the note from its start out of the whole text. Text appended later is not in the note
// until this runs again.
static void update_vmcoreinfo_note(void)
{
	u32 *buf = vmcoreinfo_note;

	if (!vmcoreinfo_size)
		return;
	buf = append_elf_note(buf, VMCOREINFO_NOTE_NAME, 0, vmcoreinfo_data, vmcoreinfo_size);
	final_note(buf);
}

// Adds text at the end of vmcoreinfo_data. The local buffer holds 79 characters and a NUL, so a
// line with its newline must fit in 79, or it loses the newline and runs into the next one. There
// is no locking here.
void vmcoreinfo_append_str(const char *fmt, ...)
{
	va_list args;
	char buf[0x50];
	size_t r;

	va_start(args, fmt);
	r = (size_t)vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	// vscnprintf returns what it really stored, so r never reaches past buf. When the text area is
	// full, r becomes 0 and the line is dropped silently.
	r = min(r, vmcoreinfo_max_size - vmcoreinfo_size);
	memcpy(&vmcoreinfo_data[vmcoreinfo_size], buf, r);
	vmcoreinfo_size += r;
}

// A physical address, because the reader is another kernel that does not share this one's
// mappings.
unsigned long paddr_vmcoreinfo_note(void)
{
	return __pa((unsigned long)(char *)&vmcoreinfo_note);
}

void crash_save_vmcoreinfo(void)
{
	update_vmcoreinfo_note();
}

static int __init crash_save_vmcoreinfo_init(void)
{
	// Dump tools look these lines up by their exact key, so the spelling and number base are an
	// interface: SYMBOL values are hexadecimal without a prefix, the others decimal.
	vmcoreinfo_append_str("OSRELEASE=%s\n", init_uts_ns.name.release);
	vmcoreinfo_append_str("PAGESIZE=%ld\n", (long)PAGE_SIZE);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "init_uts_ns", (unsigned long)&init_uts_ns);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "_stext", (unsigned long)_stext);
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", "page", (unsigned long)sizeof(struct page));
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", "list_head", (unsigned long)sizeof(struct list_head));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "list_head", "next",
			      (unsigned long)__builtin_offsetof(struct list_head, next));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "list_head", "prev",
			      (unsigned long)__builtin_offsetof(struct list_head, prev));
	vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_lru", (long)PG_lru);
	vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_private", (long)PG_private);
	vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_swapcache", (long)PG_swapcache);
	vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_slab", (long)PG_slab);
	// The architecture's lines must be in before the note is built, since the note takes its
	// length from the text at that moment.
	arch_crash_save_vmcoreinfo();
	update_vmcoreinfo_note();
	return 0;
}
subsys_initcall(crash_save_vmcoreinfo_init);

// ---- the hand-over at a crash ----

// One CPU's registers as the dump tools read them: a "CORE" prstatus note and an empty note.
struct elf_prstatus {
	u8 pr_info[12];
	s16 pr_cursig;
	// Spells out the two bytes that bring pr_sigpend to offset 16.
	u16 pad0;
	u32 pr_sigpend;
	u32 pr_sighold;
	s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	u32 pr_utime[2], pr_stime[2], pr_cutime[2], pr_cstime[2];
	u32 pr_reg[17];
	s32 pr_fpvalid;
};
static_assert(sizeof(struct elf_prstatus) == 144);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_cursig) == 12);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_pid) == 24);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_utime) == 40);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_reg) == 72);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_fpvalid) == 140);
// pt_regs is laid out in the order of pr_reg, which is what lets one copy fill it.
static_assert(sizeof(struct pt_regs) == sizeof(((struct elf_prstatus *)0)->pr_reg));

// Null until the initcall below has run, and for good if its allocation fails; crash_save_cpu then
// saves nothing.
note_buf_t __percpu *crash_notes;

static int __init crash_notes_memory_init(void)
{
	crash_notes = (note_buf_t __percpu *)__alloc_percpu(sizeof(note_buf_t), 4);
	if (!crash_notes)
		pr_warn("kexec: Kexec: Memory allocation for saving cpu register states failed\n");
	return 0;
}
subsys_initcall(crash_notes_memory_init);

// Writes from the start of the CPU's buffer, so a second save replaces the first. It takes 3
// header words, 2 for "CORE", 36 of prstatus and 3 for the empty note: 176 bytes in all.
void crash_save_cpu(struct pt_regs *regs, int cpu)
{
	struct elf_prstatus prstatus;
	u32 *buf;

	if (cpu < 0 || cpu >= (int)nr_cpu_ids || !crash_notes)
		return;
	buf = (u32 *)per_cpu_ptr(crash_notes, cpu);
	memset(&prstatus, 0, sizeof(prstatus));
	// The pid is that of the task running on the calling CPU, whatever cpu says. The fields not
	// set here stay zero, pr_fpvalid among them.
	prstatus.pr_pid = current->pid;
	memcpy(prstatus.pr_reg, regs, sizeof(prstatus.pr_reg));
	buf = append_elf_note(buf, "CORE", NT_PRSTATUS, &prstatus, sizeof(prstatus));
	final_note(buf);
}

int kexec_should_crash(struct task_struct *p)
{
	// in_interrupt() asks about the calling context and not about p, so the call must come from
	// the context that failed.
	return in_interrupt() || p->pid == 0 || p->pid == 1 || panic_on_oops;
}

// The registers of the interrupted context, or this CPU's own when there is none. A kernel-mode
// frame ends before sp and ss: the interrupted stack continues right where the frame's sp slot is.
static void crash_setup_regs(struct pt_regs *newregs, struct pt_regs *oldregs)
{
	if (oldregs) {
		memcpy(newregs, oldregs, sizeof(*newregs));
		// For a kernel-mode frame the copied sp and ss are really words of the interrupted stack,
		// so both are replaced.
		if (!user_mode(oldregs)) {
			newregs->sp = (unsigned long)&oldregs->sp;
			newregs->ss = __KERNEL_DS;
		}
		return;
	}
	asm volatile("movl %%ebx, %0" : "=m"(newregs->bx));
	asm volatile("movl %%ecx, %0" : "=m"(newregs->cx));
	asm volatile("movl %%edx, %0" : "=m"(newregs->dx));
	asm volatile("movl %%esi, %0" : "=m"(newregs->si));
	asm volatile("movl %%edi, %0" : "=m"(newregs->di));
	asm volatile("movl %%ebp, %0" : "=m"(newregs->bp));
	// Must precede the segment registers below, which are read by way of eax and overwrite it.
	asm volatile("movl %%eax, %0" : "=m"(newregs->ax));
	asm volatile("movl %%esp, %0" : "=m"(newregs->sp));
	asm volatile("movl %%ss, %%eax; movl %%eax, %0" : "=m"(newregs->ss) : : "eax");
	asm volatile("movl %%cs, %%eax; movl %%eax, %0" : "=m"(newregs->cs) : : "eax");
	asm volatile("movl %%ds, %%eax; movl %%eax, %0" : "=m"(newregs->ds) : : "eax");
	asm volatile("movl %%es, %%eax; movl %%eax, %0" : "=m"(newregs->es) : : "eax");
	asm volatile("movl %%fs, %%eax; movl %%eax, %0" : "=m"(newregs->fs) : : "eax");
	asm volatile("movl %%gs, %%eax; movl %%eax, %0" : "=m"(newregs->gs) : : "eax");
	asm volatile("pushfl; popl %0" : "=m"(newregs->flags));
	// A return address, so the recorded ip lies in a caller and not at this line.
	newregs->ip = (unsigned long)__builtin_return_address(0);
	newregs->orig_ax = ~0UL;
}

// Only tried: a CPU that crashes while another loads an image, or is itself already on its way
// into the crash kernel, goes on with its ordinary panic.
void crash_kexec(struct pt_regs *regs)
{
	struct pt_regs fixed_regs;

	// Waiting is no option here: mutex_lock may sleep, and the holder may never run again.
	if (!mutex_trylock(&kexec_mutex))
		return;
	if (kexec_crash_image) {
		crash_setup_regs(&fixed_regs, regs);
		// The time goes into the text first and the note is rebuilt after it; otherwise the note
		// would keep its start-up contents. Both are done before the shutdown and the jump.
		vmcoreinfo_append_str("CRASHTIME=%ld\n", (long)get_seconds());
		update_vmcoreinfo_note();
		machine_crash_shutdown(&fixed_regs);
		machine_kexec(kexec_crash_image);
	}
	// Reached when no crash image is loaded. A successful jump into the crash kernel does not come
	// back, so the mutex then stays held.
	mutex_unlock(&kexec_mutex);
}
