// A System V segment of huge pages shared by two processes: the child writes every 4 KiB page of
// it, the parent reads it all back through an attachment of its own. The segment takes the whole
// free pool, up to 1 GiB (a boot with hugepages=512 and RAM above 4 GiB, where the pool's frames
// lie partly above the 32-bit boundary); a boot without a pool refuses the segment instead.
#include "utest.h"
#include "files.h"

namespace {
enum { NR_ipc = 117, SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24 };
constexpr int IPC_CREAT = 01000, IPC_RMID = 0, SHM_HUGETLB = 04000;
constexpr unsigned long PAGE = 4096, HUGE = 2UL << 20, MAX_HUGE = 512;
constexpr long ENOMEM = 12;

long ipc(unsigned call, long first, long second, long third, const void *ptr)
{
	return sys(NR_ipc, call, first, second, third, ptr, 0);
}
long shmget(unsigned long size, int flg) { return ipc(SHMGET, 0, (long)size, flg, nullptr); }
long shmat(long id)
{
	unsigned long raddr = 0;
	long r = ipc(SHMAT, id, 0, (long)&raddr, nullptr);

	return r ? r : (long)raddr;
}
long shmdt(long addr) { return ipc(SHMDT, 0, 0, 0, (void *)addr); }
long shmrm(long id) { return ipc(SHMCTL, id, IPC_RMID | 0x100, 0, nullptr); }
bool is_err(long v) { return v < 0 && v > -4096; }

char text[8192];

// A count of /proc/meminfo, or -1.
long meminfo(const char *field)
{
	if (!mount_proc() || read_file("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	const char *p = strstr(text, field);
	if (!p)
		return -1;
	p += strlen(field);
	while (*p == ' ')
		p++;
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

unsigned int pattern(unsigned long off) { return (unsigned int)(off / PAGE * 2654435761U) ^ 0x5a5a; }

long segment;
unsigned long segment_size;

int child_fills(void)
{
	long a = shmat(segment);

	if (is_err(a))
		return 2;
	for (unsigned long off = 0; off < segment_size; off += PAGE) {
		((volatile unsigned int *)(a + off))[0] = pattern(off);
		((volatile unsigned int *)(a + off + PAGE))[-1] = ~pattern(off);
	}
	return shmdt(a) ? 3 : 0;
}

// How many of the attachment's huge pages have frames above 4 GiB, by pagemap; -1 on error.
long frames_above_4g(long a)
{
	long fd = open_("/proc/self/pagemap", FILES_O_RDONLY), high = 0;

	if (fd < 0)
		return -1;
	for (unsigned long off = 0; off < segment_size; off += HUGE) {
		unsigned long long e = 0;
		// Entries of a 32-bit address space lie within the first 6 MiB of the file.
		long pos = (long)(((unsigned long)a + off) / PAGE * 8);

		if (sys(__NR_lseek, fd, pos, 0) != pos || read((int)fd, &e, sizeof(e)) != (long)sizeof(e) ||
		    !(e >> 63)) {
			high = -1;
			break;
		}
		high += (e & ((1ULL << 55) - 1)) >= 0x100000;
	}
	close((int)fd);
	return high;
}
} // namespace

UTEST(segment_shared_by_two_processes)
{
	long free = meminfo("HugePages_Free:");

	UASSERT(free >= 0);
	if (free == 0) {
		UEXPECT_EQ(shmget(HUGE, IPC_CREAT | SHM_HUGETLB | 0600), -ENOMEM);
		return;
	}
	unsigned long pages = (unsigned long)free < MAX_HUGE ? (unsigned long)free : MAX_HUGE;

	segment_size = pages * HUGE;
	segment = shmget(segment_size, IPC_CREAT | SHM_HUGETLB | 0600);
	UASSERT(!is_err(segment));
	UEXPECT_EQ(in_child(child_fills), 0);
	// The child's faults took the pages from the pool; the segment keeps them.
	UEXPECT_EQ(meminfo("HugePages_Free:"), free - (long)pages);

	long a = shmat(segment);
	UASSERT(!is_err(a));
	unsigned long wrong = 0;
	for (unsigned long off = 0; off < segment_size; off += PAGE)
		wrong += ((unsigned int *)(a + off))[0] != pattern(off) ||
			 ((unsigned int *)(a + off + PAGE))[-1] != ~pattern(off);
	UEXPECT_EQ(wrong, 0UL);
	long high = frames_above_4g(a);
	UEXPECT(high >= 0);
	printf("hugetlb_shared: %ld of %lu huge pages above 4 GiB\n", high, pages);
	UEXPECT_EQ(shmrm(segment), 0L);
	UEXPECT_EQ(shmdt(a), 0L);
	UEXPECT_EQ(meminfo("HugePages_Free:"), free);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
