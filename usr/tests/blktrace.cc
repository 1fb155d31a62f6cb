// Block I/O tracing through its ioctls on a memory disk (ramblk.ko): set-up refusals, the
// state changes of a trace, a running trace torn down (stopped and freed, so that a new one can
// be made at once), and the records in the relay files: the category mask, the sector range, and
// message notes only with NOTIFY in the mask.
#include "utest.h"
#include "files.h"

namespace {
enum { NR_finit_module = 350, NR_delete_module = 129, NR_pread64 = 180, NR_pwrite64 = 181,
       NR_umount2 = 52 };
constexpr int O_RDWR = 2, O_WRONLY = 1, O_DIRECT = 040000, O_NONBLOCK_ = 04000;
constexpr long EINVAL = 22, EBUSY = 16;
constexpr unsigned BLKTRACESETUP = 0xc0401273, BLKTRACESTART = 0x1274, BLKTRACESTOP = 0x1275,
		       BLKTRACETEARDOWN = 0x1276;
constexpr unsigned TC_READ = 1, TC_WRITE = 2, TC_QUEUE = 0x10, TC_NOTIFY = 0x400;
constexpr unsigned TA_QUEUE = 1, TN_MESSAGE = 2;

struct setup {
	char name[32];
	unsigned short act_mask;
	unsigned buf_size, buf_nr;
	unsigned long long start_lba, end_lba;
	unsigned pid;
};

struct record {
	unsigned magic, sequence;
	unsigned long long time, sector;
	unsigned bytes, action, pid, device, cpu;
	unsigned short error, pdu_len;
};
static_assert(sizeof(record) == 48);

// The argument as the kernel lays it out: two bytes of padding after the mask.
struct setup_arg {
	unsigned char b[64];
};

setup_arg pack(const setup &s)
{
	setup_arg a{};
	memcpy(a.b, s.name, 32);
	memcpy(a.b + 32, &s.act_mask, 2);
	memcpy(a.b + 36, &s.buf_size, 4);
	memcpy(a.b + 40, &s.buf_nr, 4);
	memcpy(a.b + 44, &s.start_lba, 8);
	memcpy(a.b + 52, &s.end_lba, 8);
	memcpy(a.b + 60, &s.pid, 4);
	return a;
}

long ioctl(long fd, unsigned cmd, void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }

#define DEV "/btr-dev"
#define DBG "/btr-dbg"
#define TDIR DBG "/block/ramblk0"

// A memory disk with one request-based queue, its node and debugfs; gone again at the end.
struct disk {
	long fd = -1;
	bool loaded = false;

	bool open_it()
	{
		char path[256];
		struct {
			char f[6][65];
		} u;

		if (sys(__NR_uname, &u) < 0)
			return false;
		snprintf(path, sizeof(path), "/lib/modules/%s/kernel/testmod/ramblk.ko", u.f[2]);
		long mod = open_(path, 0);
		if (mod < 0)
			return false;
		loaded = sys(NR_finit_module, mod, "queue_mode=1 nr_disks=1 size_mb=4", 0) == 0;
		close((int)mod);
		if (!loaded)
			return false;
		sys(__NR_mkdir, DEV, 0755);
		sys(__NR_mkdir, DBG, 0755);
		if (sys(__NR_mount, "none", DEV, "devtmpfs", 0, nullptr) ||
		    sys(__NR_mount, "none", DBG, "debugfs", 0, nullptr))
			return false;
		fd = open_(DEV "/ramblk0", O_RDWR | O_DIRECT);
		return fd >= 0;
	}
	~disk()
	{
		if (fd >= 0) {
			ioctl(fd, BLKTRACETEARDOWN, nullptr);
			close((int)fd);
		}
		sys(NR_umount2, DEV, 0);
		sys(NR_umount2, DBG, 0);
		if (loaded)
			sys(NR_delete_module, "ramblk", O_NONBLOCK_);
	}
};

long trace_setup(long fd, unsigned short mask, unsigned buf_nr, setup_arg *out = nullptr)
{
	setup s{};
	s.act_mask = mask;
	s.buf_size = 65536;
	s.buf_nr = buf_nr;
	setup_arg a = pack(s);
	long r = ioctl(fd, BLKTRACESETUP, &a);
	if (out)
		*out = a;
	return r;
}

alignas(4096) char io[4096];
char relay[64 * 4096];

// Every record of the trace's relay files (the first CPUs'), into relay; the byte count.
long collect(void)
{
	long total = 0;
	char path[64];

	for (int cpu = 0; cpu < 4; cpu++) {
		snprintf(path, sizeof(path), TDIR "/trace%d", cpu);
		long fd = open_(path, 0);
		if (fd < 0)
			break;
		long n;
		while ((n = read((int)fd, relay + total, sizeof(relay) - total)) > 0)
			total += n;
		close((int)fd);
	}
	return total;
}

template <typename F> void each_record(long total, F f)
{
	long off = 0;

	while (off + (long)sizeof(record) <= total) {
		record r;
		memcpy(&r, relay + off, sizeof(r));
		f(r, relay + off + sizeof(r));
		off += sizeof(r) + r.pdu_len;
	}
}
} // namespace

// The refusals and state changes of a trace; a running trace torn down leaves nothing behind, so
// the next set-up succeeds and its directory is made anew.
UTEST(setup_start_stop_teardown)
{
	disk d;
	setup_arg back;

	UASSERT(d.open_it());
	UEXPECT_EQ(trace_setup(d.fd, 0, 0), -EINVAL);
	UEXPECT_EQ(ioctl(d.fd, BLKTRACESTART, nullptr), -EINVAL);
	UEXPECT_EQ(ioctl(d.fd, BLKTRACETEARDOWN, nullptr), -EINVAL);
	UASSERT(trace_setup(d.fd, 0, 4, &back) == 0);
	UEXPECT(!strcmp((const char *)back.b, "ramblk0"));
	UEXPECT_EQ(trace_setup(d.fd, 0, 4), -EBUSY);

	struct {
		unsigned cmd;
		long want;
	} steps[] = {
		{ BLKTRACESTOP, -EINVAL }, { BLKTRACESTART, 0 }, { BLKTRACESTART, -EINVAL },
		{ BLKTRACESTOP, 0 },       { BLKTRACESTOP, -EINVAL }, { BLKTRACESTART, 0 },
	};
	for (auto &s : steps)
		UEXPECT_EQ(ioctl(d.fd, s.cmd, nullptr), s.want);

	struct stat64 st;
	UEXPECT_EQ(stat_(TDIR "/trace0", &st), 0);
	UEXPECT_EQ(ioctl(d.fd, BLKTRACETEARDOWN, nullptr), 0);
	UEXPECT(stat_(TDIR, &st) < 0);
	UEXPECT_EQ(trace_setup(d.fd, 0, 4), 0);
	UEXPECT_EQ(stat_(TDIR "/dropped", &st), 0);
	UEXPECT_EQ(ioctl(d.fd, BLKTRACETEARDOWN, nullptr), 0);
	UEXPECT_EQ(ioctl(d.fd, BLKTRACETEARDOWN, nullptr), -EINVAL);
}

// With WRITE alone in the mask a read leaves no record and a write its queue record; a message
// is dropped without NOTIFY and kept with it; a message of 128 bytes is refused.
UTEST(mask_and_messages)
{
	disk d;
	static char big[129];

	UASSERT(d.open_it());
	for (int pass = 0; pass < 2; pass++) {
		unsigned short mask = (unsigned short)(TC_WRITE | (pass ? TC_NOTIFY : 0));

		UASSERT(trace_setup(d.fd, mask, 4) == 0);
		UASSERT(ioctl(d.fd, BLKTRACESTART, nullptr) == 0);
		UEXPECT_EQ(sys(NR_pread64, d.fd, io, 4096, 0, 0), 4096);
		UEXPECT_EQ(sys(NR_pwrite64, d.fd, io, 4096, 64 * 512, 0), 4096);
		long msg = open_(TDIR "/msg", O_WRONLY);
		UEXPECT(msg >= 0);
		UEXPECT_EQ(write((int)msg, "hello", 5), 5);
		memset(big, 'x', 128);
		UEXPECT_EQ(write((int)msg, big, 128), -EINVAL);
		close((int)msg);
		UASSERT(ioctl(d.fd, BLKTRACESTOP, nullptr) == 0);

		long total = collect();
		int reads = 0, queued_writes = 0, messages = 0, bad_magic = 0, no_dir = 0;
		each_record(total, [&](const record &r, const char *pdu) {
			unsigned tc = r.action >> 16, act = r.action & 0xffff;
			if (r.magic != 0x65617407)
				bad_magic++;
			if (tc & TC_NOTIFY) {
				if (act == TN_MESSAGE && r.pdu_len == 5 && !memcmp(pdu, "hello", 5))
					messages++;
				return;
			}
			if (!(tc & (TC_READ | TC_WRITE)))
				no_dir++;
			if (tc & TC_READ)
				reads++;
			if (act == TA_QUEUE && (tc & TC_QUEUE) && (tc & TC_WRITE) && r.sector == 64 &&
			    r.bytes == 4096)
				queued_writes++;
		});
		UEXPECT(total > 0);
		UEXPECT_EQ(bad_magic, 0);
		UEXPECT_EQ(no_dir, 0);
		UEXPECT_EQ(reads, 0);
		UEXPECT_EQ(queued_writes, 1);
		UEXPECT_EQ(messages, pass);
		UASSERT(ioctl(d.fd, BLKTRACETEARDOWN, nullptr) == 0);
	}
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
