// Transparent huge pages as a program sees them: advised memory is mapped by 2 MiB pages
// (AnonHugePages in smaps), read faults share the huge zero page, unmapping or protecting part
// of a huge page splits it, a fork shares a huge page until one side writes, and the collapse
// thread turns small pages into a huge one once huge pages are on for everything. mremap moves
// a whole huge page without splitting it, clear_refs ages huge pages as small ones, and a
// poisoned 4 KiB frame costs only its own page. With swap on a memory disk in memory the command
// line set aside (THP_SWAP_AT=start MB in the environment, 64 MB of it), advised memory beyond
// what is free goes out to swap, its huge pages split, and comes back intact. Each case sets the
// policy it needs and puts the old one back.
#include "utest.h"
#include "files.h"

namespace {
constexpr unsigned long HUGE = 2UL << 20, PAGE = 4096;
constexpr int MADV_HUGEPAGE = 14, MADV_NOHUGEPAGE = 15, SIGSEGV = 11, NR_MINCORE = 218;
constexpr int MADV_HWPOISON = 100, SIGBUS = 7, MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2;
constexpr const char *THP = "/sys/kernel/mm/transparent_hugepage/";

char text[65536];

// The number at p in the base (10 or 16), up to the first other character.
unsigned long number(const char *p, unsigned base)
{
	unsigned long v = 0;

	for (;; p++) {
		unsigned d;

		if (*p >= '0' && *p <= '9')
			d = (unsigned)(*p - '0');
		else if (base == 16 && *p >= 'a' && *p <= 'f')
			d = (unsigned)(*p - 'a' + 10);
		else
			return v;
		v = v * base + d;
	}
}

void path_of(char *path, const char *name)
{
	size_t n = strlen(THP);

	memcpy(path, THP, n);
	memcpy(path + n, name, strlen(name) + 1);
}
char saved_enabled[16];

bool mount_sys(void)
{
	long fd = open_("/sys/kernel/mm", FILES_O_RDONLY);

	if (fd >= 0) {
		close((int)fd);
		return true;
	}
	sys(__NR_mkdir, "/sys", 0555);
	return sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

long knob(const char *name, const char *value)
{
	char path[128];

	path_of(path, name);
	return write_file(path, value);
}

// The policy word as the file brackets it.
void policy_begin(const char *enabled)
{
	char path[128];

	path_of(path, "enabled");
	read_file(path, text, sizeof(text));
	const char *open = strchr(text, '['), *close = open ? strchr(open, ']') : nullptr;
	size_t n = open && close ? (size_t)(close - open - 1) : 0;

	memcpy(saved_enabled, open ? open + 1 : "never", n ? n : 5);
	saved_enabled[n ? n : 5] = 0;
	knob("enabled", enabled);
}

void policy_end(void) { knob("enabled", saved_enabled); }

// A 2 MiB aligned block inside a fresh private mapping of `blocks` + 1 blocks, fenced by a
// page without access at each end so that it merges with no other mapping and smaps shows it
// alone.
char *huge_block(unsigned long blocks)
{
	const unsigned long len = (blocks + 1) * HUGE + 2 * PAGE;
	long a = sys(__NR_mmap2, 0, len, 3, 0x22, -1, 0);

	if (a < 0 && a > -4096)
		return nullptr;
	sys(__NR_mprotect, a, PAGE, 0);
	sys(__NR_mprotect, a + len - PAGE, PAGE, 0);
	return (char *)(((unsigned long)a + PAGE + HUGE - 1) & ~(HUGE - 1));
}

// A field of the VMA of /proc/self/smaps that contains addr, in kB, or -1.
long smaps_kb(const void *addr, const char *field)
{
	if (!mount_proc() || read_file("/proc/self/smaps", text, sizeof(text)) <= 0)
		return -1;
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		const char *dash = strchr(line, '-');
		unsigned long lo = number(line, 16), hi = 0;

		if (dash && (!end || dash < end))
			hi = number(dash + 1, 16);
		if (lo <= (unsigned long)addr && (unsigned long)addr < hi) {
			const char *f = strstr(line, field);

			if (!f)
				return -1;
			f += strlen(field);
			while (*f == ' ')
				f++;
			return (long)number(f, 10);
		}
		if (!end)
			break;
		line = end + 1;
	}
	return -1;
}

// A counter of /proc/vmstat, or -1.
long vmstat(const char *name)
{
	if (!mount_proc() || read_file("/proc/vmstat", text, sizeof(text)) <= 0)
		return -1;
	size_t n = strlen(name);
	for (const char *p = text; (p = strstr(p, name)); p += n)
		if ((p == text || p[-1] == '\n') && p[n] == ' ')
			return (long)number(p + n + 1, 10);
	return -1;
}

unsigned int pattern(unsigned long i) { return (unsigned int)(i * 2654435761U); }

char *cow_block;

// The child writes one word of the shared huge page and reports what it then sees.
int child_writes(void)
{
	((volatile unsigned int *)cow_block)[1] = 0xfeed;
	if (((volatile unsigned int *)cow_block)[1] != 0xfeed)
		return 2;
	if (((volatile unsigned int *)cow_block)[PAGE / 4] != pattern(PAGE / 4))
		return 3;
	return smaps_kb(cow_block, "AnonHugePages:") == 2048 ? 0 : 4;
}

char *protected_page;

int child_writes_protected(void)
{
	*(volatile char *)protected_page = 1;
	return 0;
}

// Poison one 4 KiB page of a huge page of the child's own: its neighbours still read what was
// written, and only the touch of that page itself ends the child with SIGBUS.
int child_touches_poisoned_page(void)
{
	char *b = huge_block(1);

	if (!b)
		return 1;
	for (unsigned long off = 0; off < HUGE; off += PAGE)
		((unsigned int *)(b + off))[0] = pattern(off);
	if (smaps_kb(b, "AnonHugePages:") != 2048)
		return 2;
	if (sys(__NR_madvise, b + 5 * PAGE, PAGE, MADV_HWPOISON) != 0)
		return 3;
	for (unsigned long off = 0; off < HUGE; off += PAGE)
		if (off != 5 * PAGE && ((volatile unsigned int *)(b + off))[0] != pattern(off))
			return 4;
	if (smaps_kb(b, "AnonHugePages:") != 0)
		return 5;
	(void)((volatile unsigned int *)(b + 5 * PAGE))[0];
	return 6;
}

} // namespace

UTEST(madvise_gives_huge_pages)
{
	UASSERT(mount_sys());
	policy_begin("madvise");
	char *b = huge_block(2);
	long allocs = vmstat("thp_fault_alloc");

	UASSERT(b);
	UEXPECT_EQ(sys(__NR_madvise, b, HUGE, MADV_HUGEPAGE), 0L);
	for (unsigned long i = 0; i < HUGE / 4; i += 1024)
		((unsigned int *)b)[i] = pattern(i);
	UEXPECT_EQ(smaps_kb(b, "AnonHugePages:"), 2048L);
	UEXPECT_EQ(vmstat("thp_fault_alloc"), allocs + 1);
	// pagemap: present pages of consecutive frames, one entry per 4 KiB page.
	{
		unsigned long long e[3] = {};
		long fd = open_("/proc/self/pagemap", FILES_O_RDONLY);

		UASSERT(fd >= 0);
		UEXPECT_EQ(sys(__NR_lseek, fd, (unsigned long)b / PAGE * 8 + 8 * 510, 0),
			   (long)((unsigned long)b / PAGE * 8 + 8 * 510));
		UEXPECT_EQ(read((int)fd, e, sizeof(e)), (long)sizeof(e));
		close((int)fd);
		const unsigned long long present = 1ULL << 63, pfn = (1ULL << 55) - 1;
		UEXPECT((e[0] & present) && (e[1] & present) && !(e[2] & present));
		UEXPECT_EQ(e[1] & pfn, (e[0] & pfn) + 1);
	}
	// The block after it was not advised: small pages.
	b[HUGE] = 1;
	UEXPECT_EQ(smaps_kb(b + HUGE, "AnonHugePages:"), 0L);
	// Advice twice is refused, as is no-huge advice twice.
	UEXPECT_EQ(sys(__NR_madvise, b, HUGE, MADV_HUGEPAGE), -22L);
	UEXPECT_EQ(sys(__NR_madvise, b + HUGE, HUGE, MADV_NOHUGEPAGE), 0L);
	UEXPECT_EQ(sys(__NR_madvise, b + HUGE, HUGE, MADV_NOHUGEPAGE), -22L);
	policy_end();
}

UTEST(read_faults_share_the_zero_page)
{
	UASSERT(mount_sys());
	policy_begin("always");
	UEXPECT_EQ(knob("use_zero_page", "1"), 1L);
	char *b = huge_block(2);

	UASSERT(b);
	long sum = 0;
	for (unsigned long off = 0; off < 2 * HUGE; off += PAGE)
		sum += b[off];
	UEXPECT_EQ(sum, 0L);
	// Nothing of its own is resident: both blocks map the one zero page.
	UEXPECT_EQ(smaps_kb(b, "Rss:"), 0L);
	unsigned char vec[4] = {};
	UEXPECT_EQ(sys(NR_MINCORE, b + HUGE - 2 * PAGE, 4 * PAGE, vec), 0L);
	UEXPECT(vec[0] == 1 && vec[1] == 1 && vec[2] == 1 && vec[3] == 1);
	b[5] = 9;
	UEXPECT_EQ(smaps_kb(b, "AnonHugePages:"), 2048L);
	UEXPECT_EQ(b[5], 9);
	UEXPECT_EQ(b[HUGE + 5], 0);
	policy_end();
}

UTEST(partial_munmap_and_mprotect_split)
{
	UASSERT(mount_sys());
	policy_begin("always");
	char *b = huge_block(2);

	UASSERT(b);
	for (unsigned long i = 0; i < 2 * HUGE / 4; i += PAGE / 4)
		((unsigned int *)b)[i] = pattern(i);
	UEXPECT_EQ(smaps_kb(b, "AnonHugePages:"), 4096L);
	long splits = vmstat("thp_split");

	UEXPECT_EQ(sys(__NR_munmap, b + 3 * PAGE, PAGE), 0L);
	UEXPECT_EQ(vmstat("thp_split"), splits + 1);
	UEXPECT_EQ(((unsigned int *)b)[2 * PAGE / 4], pattern(2 * PAGE / 4));
	UEXPECT_EQ(((unsigned int *)b)[4 * PAGE / 4], pattern(4 * PAGE / 4));

	protected_page = b + HUGE + 7 * PAGE;
	UEXPECT_EQ(sys(__NR_mprotect, protected_page, PAGE, 1), 0L);
	UEXPECT_EQ(vmstat("thp_split"), splits + 2);
	UEXPECT_EQ(in_child(child_writes_protected), 100 + SIGSEGV);
	UEXPECT_EQ(((unsigned int *)protected_page)[0], pattern((HUGE + 7 * PAGE) / 4));
	b[HUGE + 8 * PAGE] = 1;
	UEXPECT_EQ(smaps_kb(b + HUGE + 8 * PAGE, "AnonHugePages:"), 0L);
	policy_end();
}

UTEST(fork_shares_then_copies)
{
	UASSERT(mount_sys());
	policy_begin("always");
	cow_block = huge_block(1);
	UASSERT(cow_block);
	for (unsigned long i = 0; i < HUGE / 4; i++)
		((unsigned int *)cow_block)[i] = pattern(i);
	long allocs = vmstat("thp_fault_alloc");

	// The child's write copies the whole huge page; the parent's stays as it was.
	UEXPECT_EQ(in_child(child_writes), 0);
	UEXPECT_EQ(vmstat("thp_fault_alloc"), allocs + 1);
	UEXPECT_EQ(((unsigned int *)cow_block)[1], pattern(1));
	UEXPECT_EQ(smaps_kb(cow_block, "AnonHugePages:"), 2048L);
	// Alone again, the parent writes in place.
	((unsigned int *)cow_block)[2] = 5;
	UEXPECT_EQ(vmstat("thp_fault_alloc"), allocs + 1);
	policy_end();
}

UTEST(khugepaged_collapses_after_always)
{
	UASSERT(mount_sys());
	policy_begin("never");
	char *b = huge_block(2);
	char collapsed[32];

	UASSERT(b);
	for (unsigned long off = 0; off < HUGE; off += 2 * PAGE)
		((unsigned int *)(b + off))[0] = pattern(off);
	UEXPECT_EQ(smaps_kb(b, "AnonHugePages:"), 0L);
	UEXPECT_EQ(knob("khugepaged/scan_sleep_millisecs", "10"), 2L);
	UEXPECT_EQ(knob("enabled", "always"), 6L);
	// The next fault registers the address space with the thread.
	b[HUGE] = 1;
	long kb = 0;
	for (int i = 0; i < 200 && kb != 4096; i++) {
		sleep_ms(50);
		kb = smaps_kb(b, "AnonHugePages:");
	}
	UEXPECT_EQ(kb, 4096L);
	bool same = true;
	for (unsigned long off = 0; off < HUGE; off += PAGE)
		same = same && ((unsigned int *)(b + off))[0] == ((off & PAGE) ? 0U : pattern(off));
	UEXPECT(same);
	UEXPECT(read_file("/sys/kernel/mm/transparent_hugepage/khugepaged/pages_collapsed",
			  collapsed, sizeof(collapsed)) > 0 &&
		number(collapsed, 10) >= 1);
	knob("khugepaged/scan_sleep_millisecs", "10000");
	policy_end();
}

UTEST(mremap_moves_huge_pages_whole)
{
	UASSERT(mount_sys());
	policy_begin("always");
	char *b = huge_block(1), *to = huge_block(2);

	UASSERT(b && to);
	for (unsigned long i = 0; i < HUGE / 4; i += PAGE / 4)
		((unsigned int *)b)[i] = pattern(i);
	UEXPECT_EQ(smaps_kb(b, "AnonHugePages:"), 2048L);
	long splits = vmstat("thp_split");

	char *dst = to + HUGE;
	UEXPECT_EQ(sys(__NR_mremap, b, HUGE, HUGE, MREMAP_MAYMOVE | MREMAP_FIXED, dst), (long)dst);
	UEXPECT_EQ(smaps_kb(dst, "AnonHugePages:"), 2048L);
	UEXPECT_EQ(vmstat("thp_split"), splits);
	bool same = true;
	for (unsigned long i = 0; i < HUGE / 4; i += PAGE / 4)
		same = same && ((unsigned int *)dst)[i] == pattern(i);
	UEXPECT(same);
	// Moved to an address 4 KiB off the alignment: split, still intact.
	char *off = huge_block(1);
	UASSERT(off);
	UEXPECT_EQ(sys(__NR_mremap, dst, HUGE, HUGE, MREMAP_MAYMOVE | MREMAP_FIXED, off + PAGE),
		   (long)(off + PAGE));
	UEXPECT_EQ(vmstat("thp_split"), splits + 1);
	UEXPECT_EQ(smaps_kb(off + PAGE, "AnonHugePages:"), 0L);
	UEXPECT_EQ(((unsigned int *)(off + PAGE))[HUGE / 4 - PAGE / 4], pattern(HUGE / 4 - PAGE / 4));
	policy_end();
}

UTEST(clear_refs_ages_huge_pages)
{
	UASSERT(mount_sys());
	UASSERT(mount_proc());
	policy_begin("always");
	char *b = huge_block(1);

	UASSERT(b);
	b[0] = 1;
	UEXPECT_EQ(smaps_kb(b, "AnonHugePages:"), 2048L);
	UEXPECT_EQ(smaps_kb(b, "Referenced:"), 2048L);
	UEXPECT_EQ(write_file("/proc/self/clear_refs", "1"), 1L);
	UEXPECT_EQ(smaps_kb(b, "Referenced:"), 0L);
	(void)*(volatile char *)(b + 100 * PAGE);
	UEXPECT_EQ(smaps_kb(b, "Referenced:"), 2048L);
	UEXPECT_EQ(smaps_kb(b, "AnonHugePages:"), 2048L);
	policy_end();
}

UTEST(hwpoison_costs_one_small_page)
{
	UASSERT(mount_sys());
	policy_begin("always");
	long splits = vmstat("thp_split");

	UEXPECT_EQ(in_child(child_touches_poisoned_page), 100 + SIGBUS);
	UEXPECT_EQ(vmstat("thp_split"), splits + 1);
	policy_end();
}

namespace {

constexpr unsigned long SWAP_MB = 64;
constexpr const char *SWAP_DIR = "/thp-dev", *SWAP_DEV = "/thp-dev/ramblk0";
enum { NR_swapon = 87, NR_swapoff = 115, NR_umount2 = 52, NR_finit_module = 350,
       NR_delete_module = 129 };

// The start of the memory set aside for the disk, in MB, or 0 when the boot set none aside.
unsigned long swap_area_at(void)
{
	for (char **e = environ; e && *e; e++)
		if (!strncmp(*e, "THP_SWAP_AT=", 12))
			return number(*e + 12, 10);
	return 0;
}

// A memory disk over the set-aside memory with a swap signature, switched on.
bool swap_begin(unsigned long at_mb)
{
	char path[160], params[96];
	struct {
		char f[6][65];
	} u;
	static char header[PAGE];

	if (sys(__NR_uname, &u) < 0)
		return false;
	snprintf(path, sizeof(path), "/lib/modules/%s/kernel/testmod/ramblk.ko", u.f[2]);
	snprintf(params, sizeof(params), "queue_mode=0 nr_disks=1 mem_start_mb=%lu size_mb=%lu", at_mb, SWAP_MB);
	long mod = open_(path, FILES_O_RDONLY);
	if (mod < 0)
		return false;
	long loaded = sys(NR_finit_module, mod, params, 0);
	close((int)mod);
	if (loaded)
		return false;
	sys(__NR_mkdir, SWAP_DIR, 0755);
	if (sys(__NR_mount, "none", SWAP_DIR, "devtmpfs", 0, nullptr))
		return false;
	// Version 1, the last usable page, no bad pages; the signature ends the page.
	memset(header, 0, sizeof(header));
	unsigned int info[3] = { 1, (unsigned int)(SWAP_MB * 256 - 1), 0 };
	memcpy(header + 1024, info, sizeof(info));
	memcpy(header + PAGE - 10, "SWAPSPACE2", 10);
	long fd = open_(SWAP_DEV, FILES_O_RDWR);
	if (fd < 0)
		return false;
	bool written = write((int)fd, header, PAGE) == (ssize_t)PAGE;
	close((int)fd);
	return written && sys(NR_swapon, SWAP_DEV, 0) == 0;
}

void swap_end(void)
{
	sys(NR_swapoff, SWAP_DEV);
	sys(NR_umount2, SWAP_DIR, 0);
	sys(NR_delete_module, "ramblk", 04000);
}

unsigned long swap_blocks;

// Every 4 KiB page of the advised blocks gets its own words at both ends, all written before
// any is read back: the first ones written are out on swap by then. The first bad page + 1,
// or 0.
int child_overfills_memory(void)
{
	char *b = huge_block(swap_blocks);
	const unsigned long len = swap_blocks * HUGE;

	if (!b || sys(__NR_madvise, b, len, MADV_HUGEPAGE) != 0)
		return 250;
	for (unsigned long off = 0; off < len; off += PAGE) {
		((unsigned int *)(b + off))[0] = pattern(off);
		((unsigned int *)(b + off))[PAGE / 4 - 1] = ~pattern(off);
	}
	for (unsigned long off = 0; off < len; off += PAGE)
		if (((volatile unsigned int *)(b + off))[0] != pattern(off) ||
		    ((volatile unsigned int *)(b + off))[PAGE / 4 - 1] != ~pattern(off))
			return (int)(off / PAGE % 240) + 1;
	return 0;
}

long meminfo_kb(const char *field)
{
	if (!mount_proc() || read_file("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	const char *p = strstr(text, field);
	if (!p)
		return -1;
	p += strlen(field);
	while (*p == ' ')
		p++;
	return (long)number(p, 10);
}

} // namespace

UTEST(swap_splits_huge_pages_and_keeps_their_data)
{
	unsigned long at = swap_area_at();

	if (!at) {
		printf("thp swap: no memory set aside for a swap disk, not run\n");
		return;
	}
	UASSERT(mount_sys());
	UASSERT(swap_begin(at));
	policy_begin("madvise");
	long avail = meminfo_kb("MemAvailable:");
	// A quarter of the swap area beyond what is free: enough that some must go out, little
	// enough that it all fits.
	swap_blocks = ((unsigned long)avail + SWAP_MB * 1024 / 4) / 2048 + 1;
	long out = vmstat("pswpout"), in = vmstat("pswpin"), splits = vmstat("thp_split");
	long huge = vmstat("thp_fault_alloc");

	UEXPECT(avail > 0);
	UEXPECT_EQ(in_child(child_overfills_memory), 0);
	long out_now = vmstat("pswpout"), in_now = vmstat("pswpin"), splits_now = vmstat("thp_split");
	UEXPECT(vmstat("thp_fault_alloc") > huge);
	UEXPECT(out_now > out);
	UEXPECT(in_now > in);
	UEXPECT(splits_now > splits);
	printf("thp swap: %lu MB written, %ld pages out, %ld in, %ld huge pages split\n",
	       swap_blocks * 2, out_now - out, in_now - in, splits_now - splits);
	policy_end();
	swap_end();
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
