// Random reads and writes of 4 KiB blocks on a block device, verified, in the manner of fio's
// randrw with verify (fio itself is not in the image). Each of JOBS processes owns its slice of
// the device: it writes blocks at random offsets, each stamped with its offset, job and
// generation and filled from them, reads back random blocks it has written and checks them as
// it goes, and at the end reads and checks every block it wrote.
//
//   blkverify DEV direct|buffered JOBS IOS SEED
//
// Prints "verified N blocks" and "sectors read R written W" (what the jobs asked of the device:
// with direct I/O exactly what the disk's statistics must show) and exits 0; on a mismatch or a
// failed call prints where and exits 1.
#include "rt.h"
#include "files.h"

namespace {
constexpr long NR_pread64 = 180, NR_pwrite64 = 181, NR_fsync = 118;
constexpr int O_DIRECT_ = 040000;
constexpr unsigned long BLKGETSIZE64 = 0x80041272; // size_t is 32 bits wide here
constexpr unsigned int BS = 4096;
constexpr unsigned int MAX_BLOCKS = 65536; // per job
constexpr uint32_t MAGIC = 0x6b6c6276;

unsigned short gen[MAX_BLOCKS]; // per job (each is a process of its own): 0 never written

struct counts {
	unsigned long long rd, wr; // sectors
	unsigned long verified;
};

uint32_t rnd(uint32_t *s)
{
	*s = *s * 1103515245u + 12345u;
	return *s >> 8;
}

void fill(uint32_t *buf, unsigned long long off, unsigned job, unsigned g)
{
	buf[0] = MAGIC;
	buf[1] = (uint32_t)off;
	buf[2] = (uint32_t)(off >> 32);
	buf[3] = (job << 16) | g;
	uint32_t x = (uint32_t)off ^ (job * 0x9e3779b9u) ^ (g * 0x85ebca6bu);
	for (unsigned i = 4; i < BS / 4; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		buf[i] = x;
	}
}

long pio(long nr, int fd, void *buf, unsigned long long off)
{
	return sys(nr, fd, buf, BS, (long)(uint32_t)off, (long)(uint32_t)(off >> 32));
}

bool check(int fd, uint32_t *buf, uint32_t *want, unsigned long long off, unsigned job,
	   unsigned g, counts *c)
{
	long n = pio(NR_pread64, fd, buf, off);

	c->rd += BS / 512;
	if (n != (long)BS) {
		dprintf(2, "blkverify: read at %llu: %ld\n", off, n);
		return false;
	}
	fill(want, off, job, g);
	if (memcmp(buf, want, BS)) {
		dprintf(2, "blkverify: job %u: block at %llu: stamp %08x %08x, want generation %u\n",
			job, off, buf[0], buf[3], g);
		return false;
	}
	c->verified++;
	return true;
}

int run_job(const char *dev, bool direct, unsigned job, unsigned long long first,
	    unsigned nblocks, unsigned ios, uint32_t seed, counts *c)
{
	int fd = (int)open_(dev, FILES_O_RDWR | (direct ? O_DIRECT_ : 0));
	// Page-aligned buffers, as direct I/O wants.
	auto *buf = (uint32_t *)mmap_shared_anon(2 * BS);
	uint32_t *want = buf + BS / 4;

	if (fd < 0) {
		dprintf(2, "blkverify: open %s: %d\n", dev, fd);
		return 1;
	}
	seed = seed * 31 + job;
	for (unsigned i = 0; i < ios; i++) {
		unsigned b = rnd(&seed) % nblocks;
		unsigned long long off = (first + b) * BS;

		// Two writes to one read: reads land on written blocks only when some exist.
		if (rnd(&seed) % 3 || !gen[b]) {
			gen[b] = (unsigned short)(gen[b] % 65535 + 1);
			fill(buf, off, job, gen[b]);
			long n = pio(NR_pwrite64, fd, buf, off);

			c->wr += BS / 512;
			if (n != (long)BS) {
				dprintf(2, "blkverify: write at %llu: %ld\n", off, n);
				return 1;
			}
		} else if (!check(fd, buf, want, off, job, gen[b], c)) {
			return 1;
		}
	}
	if (!direct && sys(NR_fsync, fd)) {
		dprintf(2, "blkverify: fsync failed\n");
		return 1;
	}
	for (unsigned b = 0; b < nblocks; b++)
		if (gen[b] && !check(fd, buf, want, (first + b) * BS, job, gen[b], c))
			return 1;
	close(fd);
	return 0;
}

unsigned long num(const char *s)
{
	unsigned long v = 0;

	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	return v;
}
} // namespace

int main(int argc, char **argv, char **)
{
	if (argc != 6) {
		dprintf(2, "usage: blkverify DEV direct|buffered JOBS IOS SEED\n");
		return 2;
	}
	const char *dev = argv[1];
	bool direct = !strcmp(argv[2], "direct");
	unsigned jobs = (unsigned)num(argv[3]), ios = (unsigned)num(argv[4]);
	uint32_t seed = (uint32_t)num(argv[5]);
	unsigned long long size = 0;
	int fd = (int)open_(dev, FILES_O_RDONLY);

	if (fd < 0 || sys(__NR_ioctl, fd, BLKGETSIZE64, &size) || !jobs || jobs > 8) {
		dprintf(2, "blkverify: %s: no size, or jobs out of range\n", dev);
		return 2;
	}
	close(fd);
	unsigned long long per = size / BS / jobs;
	unsigned nblocks = per > MAX_BLOCKS ? MAX_BLOCKS : (unsigned)per;
	auto *all = (counts *)mmap_shared_anon(sizeof(counts) * 8);

	for (unsigned j = 0; j < jobs; j++) {
		pid_t pid = fork();

		if (pid == 0)
			_exit(run_job(dev, direct, j, j * per, nblocks, ios, seed, &all[j]));
	}
	int failed = 0;

	for (unsigned j = 0; j < jobs; j++) {
		int status = 0;

		wait4(-1, &status, 0, nullptr);
		if (!WIFEXITED(status) || WEXITSTATUS(status))
			failed++;
	}
	counts sum = {};

	for (unsigned j = 0; j < jobs; j++) {
		sum.rd += all[j].rd;
		sum.wr += all[j].wr;
		sum.verified += all[j].verified;
	}
	if (failed) {
		printf("%d job(s) failed\n", failed);
		return 1;
	}
	printf("verified %lu blocks\n", sum.verified);
	printf("sectors read %llu written %llu\n", sum.rd, sum.wr);
	return 0;
}
