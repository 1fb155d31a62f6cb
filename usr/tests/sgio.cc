// SCSI pass-through from user space on the memory disk (ramblk.ko, loaded here): sg_io_hdr
// commands on the block node with their refusals and the legacy command; bsg's synchronous
// ioctl with its header checks (a command block longer than the request's 16-bit length field
// is refused), its asynchronous write and read with the shared command queue, its limit, the
// file position and non-blocking reads; and what an opener without the raw-I/O capability may
// send through bsg.
#include "utest.h"
#include "files.h"

namespace {
enum { NR_finit_module = 350, NR_delete_module = 129, NR_setuid32 = 213 };
constexpr int O_RDONLY_ = 0, O_RDWR_ = 2, O_NONBLOCK_ = 04000;
constexpr int EPERM_ = 1, EIO_ = 5, EAGAIN_ = 11, EFAULT_ = 14, EINVAL_ = 22, ENOTTY_ = 25,
	      EOPNOTSUPP_ = 95;
constexpr unsigned SG_IO = 0x2285, SG_GET_VERSION_NUM = 0x2282, SG_GET_COMMAND_Q = 0x2270,
		   SG_SET_COMMAND_Q = 0x2271, SCSI_IOCTL_SEND_COMMAND = 1;
constexpr short POLLIN_ = 1, POLLOUT_ = 4;
const char dev_dir[] = "/sgio-dev";
const char disk[] = "/sgio-dev/ramblk0";
const char bsg[] = "/sgio-dev/bsg/ramblk0";

struct sg_io_hdr {
	int interface_id, dxfer_direction;
	unsigned char cmd_len, mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void *dxferp;
	const unsigned char *cmdp;
	void *sbp;
	unsigned int timeout, flags;
	int pack_id;
	void *usr_ptr;
	unsigned char status, masked_status, msg_status, sb_len_wr;
	unsigned short host_status, driver_status;
	int resid;
	unsigned int duration, info;
};
static_assert(sizeof(sg_io_hdr) == 64);

struct sg_io_v4 {
	int32_t guard;
	uint32_t protocol, subprotocol, request_len;
	uint64_t request, request_tag;
	uint32_t request_attr, request_priority, request_extra, max_response_len;
	uint64_t response;
	uint32_t dout_iovec_count, dout_xfer_len, din_iovec_count, din_xfer_len;
	uint64_t dout_xferp, din_xferp;
	uint32_t timeout, flags;
	uint64_t usr_ptr;
	uint32_t spare_in, driver_status, transport_status, device_status, retry_delay, info,
		duration, response_len;
	int32_t din_resid, dout_resid;
	uint64_t generated_tag;
	uint32_t spare_out, padding;
} __attribute__((aligned(4)));
static_assert(sizeof(sg_io_v4) == 160);

struct iovec_ {
	void *base;
	size_t len;
};

struct pollfd_ {
	int fd;
	short events, revents;
};

const unsigned char inquiry[6] = { 0x12, 0, 0, 0, 96, 0 };
const unsigned char tur[6] = {};

long ioctl_(long fd, unsigned cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }

uint64_t uptr(const void *p) { return (uint64_t)(unsigned long)p; }

// READ(10) or WRITE(10) of nr blocks at lba.
void rw10(unsigned char *cdb, bool write, unsigned lba, unsigned nr)
{
	memset(cdb, 0, 10);
	cdb[0] = write ? 0x2a : 0x28;
	cdb[2] = (unsigned char)(lba >> 24);
	cdb[3] = (unsigned char)(lba >> 16);
	cdb[4] = (unsigned char)(lba >> 8);
	cdb[5] = (unsigned char)lba;
	cdb[7] = (unsigned char)(nr >> 8);
	cdb[8] = (unsigned char)nr;
}

sg_io_v4 v4(const unsigned char *cdb, unsigned len)
{
	sg_io_v4 h;

	memset(&h, 0, sizeof(h));
	h.guard = 'Q';
	h.request = uptr(cdb);
	h.request_len = len;
	return h;
}

sg_io_hdr v3(const unsigned char *cdb, unsigned char len, int dir, void *buf, unsigned n)
{
	sg_io_hdr h;

	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.cmdp = cdb;
	h.cmd_len = len;
	h.dxfer_direction = dir;
	h.dxferp = buf;
	h.dxfer_len = n;
	return h;
}

// The module loaded with its default pair of disks and the kernel's nodes mounted; false when
// either failed.
bool disk_up()
{
	struct {
		char f[6][65];
	} u;
	char path[256];

	if (sys(__NR_uname, &u) < 0)
		return false;
	snprintf(path, sizeof(path), "/lib/modules/%s/kernel/testmod/ramblk.ko", u.f[2]);
	long mod = open_(path, 0);
	if (mod < 0)
		return false;
	long ret = sys(NR_finit_module, mod, "", 0);
	close((int)mod);
	if (ret)
		return false;
	sys(__NR_mkdir, dev_dir, 0755);
	if (sys(__NR_mount, "none", dev_dir, "devtmpfs", 0, nullptr))
		return false;
	// The image mounts nothing itself; a mount already there (EBUSY) is as good.
	sys(__NR_mkdir, "/sys", 0755);
	long sysfs = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	return sysfs == 0 || sysfs == -16;
}

void disk_down(struct utest *t)
{
	UEXPECT_EQ(sys(__NR_umount, dev_dir), 0);
	UEXPECT_EQ(sys(NR_delete_module, "ramblk", O_NONBLOCK_), 0);
}

char page[4096] __attribute__((aligned(4096)));
char back[4096] __attribute__((aligned(4096)));
unsigned char long_cdb[65536];
sg_io_v4 hdrs[65];
} // namespace

// sg_io_hdr on the block node: data both ways through pinned and copied buffers and a vector,
// the disk's sense for a bad command, and the header refusals with their codes.
UTEST(block_node_sg_io)
{
	unsigned char cdb[32] = {}, sense[32];
	int version = 0;

	UASSERT(disk_up());
	long fd = open_(disk, O_RDWR_);
	UASSERT(fd >= 0);
	UEXPECT_EQ(ioctl_(fd, SG_GET_VERSION_NUM, &version), 0);
	UEXPECT_EQ(version, 30527);

	sg_io_hdr h = v3(inquiry, 6, -3, back, 96);
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), 0);
	UEXPECT_EQ(h.status, 0);
	UEXPECT_EQ(h.info, 0);
	UEXPECT_EQ(h.resid, 96 - 36);
	UEXPECT(!memcmp(back + 8, "Norvo   ramblk  ", 16));

	// Written from an aligned buffer (pinned), read back into an odd one (copied) and through a
	// vector of two pieces.
	for (int i = 0; i < 1024; i++)
		page[i] = (char)(i * 7 + 1);
	rw10(cdb, true, 100, 2);
	h = v3(cdb, 10, -2, page, 1024);
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), 0);
	UEXPECT_EQ(h.status, 0);
	rw10(cdb, false, 100, 2);
	memset(back, 0, sizeof(back));
	h = v3(cdb, 10, -3, back + 1, 1024);
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), 0);
	UEXPECT(!memcmp(back + 1, page, 1024));
	iovec_ vec[2] = { { back + 2048, 512 }, { back, 512 } };
	h = v3(cdb, 10, -3, vec, 1024);
	h.iovec_count = 2;
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), 0);
	UEXPECT(!memcmp(back + 2048, page, 512) && !memcmp(back, page + 512, 512));
	// An empty piece inside the vector.
	iovec_ holed[3] = { { back, 512 }, { back + 512, 0 }, { back + 1024, 512 } };
	h = v3(cdb, 10, -3, holed, 1024);
	h.iovec_count = 3;
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), -EINVAL_);

	// A command block longer than 16 bytes travels in a buffer of its own.
	memcpy(cdb, inquiry, 6);
	h = v3(cdb, 32, -3, back, 96);
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), 0);
	UEXPECT_EQ(h.resid, 96 - 36);

	// An operation the disk does not know: CHECK CONDITION with ILLEGAL REQUEST sense.
	unsigned char bad[6] = { 0xc0 };
	h = v3(bad, 6, -1, nullptr, 0);
	h.sbp = sense;
	h.mx_sb_len = sizeof(sense);
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), 0);
	UEXPECT_EQ(h.status, 2);
	UEXPECT_EQ(h.masked_status, 1);
	UEXPECT_EQ(h.driver_status, 8);
	UEXPECT_EQ(h.info, 1);
	UEXPECT_EQ(h.sb_len_wr, 18);
	UEXPECT_EQ(sense[2] & 0xf, 5);
	UEXPECT_EQ(sense[12], 0x20);

	struct {
		const char *what;
		int id, dir;
		unsigned len;
		long want;
	} refused[] = {
		{ "bsg's guard", 'Q', -3, 96, -EINVAL_ },
		{ "data with no direction", 'S', -1, 96, -EINVAL_ },
		{ "an unknown direction", 'S', -7, 96, -EINVAL_ },
		{ "more than the queue's hardware limit", 'S', -3, 16 << 20, -EIO_ },
	};
	for (auto &r : refused) {
		h = v3(inquiry, 6, r.dir, back, r.len);
		h.interface_id = r.id;
		long got = ioctl_(fd, SG_IO, &h);
		if (got != r.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld", r.what, got);
	}

	// The legacy command: INQUIRY's data comes back over the command block; more than a page
	// each way is refused.
	static unsigned char legacy[8 + 4096];
	unsigned int *lens = (unsigned int *)legacy;
	lens[0] = 0;
	lens[1] = 36;
	memcpy(legacy + 8, inquiry, 6);
	UEXPECT_EQ(ioctl_(fd, SCSI_IOCTL_SEND_COMMAND, legacy), 0);
	UEXPECT(!memcmp(legacy + 8 + 8, "Norvo   ", 8));
	lens[0] = 8192;
	UEXPECT_EQ(ioctl_(fd, SCSI_IOCTL_SEND_COMMAND, legacy), -EINVAL_);
	UEXPECT_EQ(ioctl_(fd, 0x12345678, nullptr), -ENOTTY_);
	close((int)fd);
	disk_down(t);
}

// The small ioctls: the queue's pass-through timeout in clock ticks, the reservation clamped to
// what the queue takes, the emulated host; and the optical-drive packet and tray commands.
UTEST(block_node_small_ioctls)
{
	// The disk's queue keeps the default of 255 sectors a request.
	const int max_bytes = 255 * 512;
	int v = 0;

	UASSERT(disk_up());
	long fd = open_(disk, O_RDWR_);
	UASSERT(fd >= 0);
	v = 300;
	UEXPECT_EQ(ioctl_(fd, 0x2201, &v), 0);
	UEXPECT_EQ(ioctl_(fd, 0x2202, nullptr), 300);
	UEXPECT_EQ(ioctl_(fd, 0x2272, &v), 0);
	UEXPECT_EQ(v, max_bytes);
	v = -1;
	UEXPECT_EQ(ioctl_(fd, 0x2275, &v), -EINVAL_);
	v = 4096;
	UEXPECT_EQ(ioctl_(fd, 0x2275, &v), 0);
	UEXPECT_EQ(ioctl_(fd, 0x2272, &v), 0);
	UEXPECT_EQ(v, 4096);
	v = 1 << 30;
	UEXPECT_EQ(ioctl_(fd, 0x2275, &v), 0);
	UEXPECT_EQ(ioctl_(fd, 0x2272, &v), 0);
	UEXPECT_EQ(v, max_bytes);
	UEXPECT_EQ(ioctl_(fd, 0x2203, &v), 0);
	UEXPECT_EQ(v, 1);
	v = 7;
	UEXPECT_EQ(ioctl_(fd, 0x5382, &v), 0);
	UEXPECT_EQ(v, 0);

	struct cdrom_generic_command {
		unsigned char cmd[12];
		void *buffer;
		unsigned int buflen;
		int stat;
		void *sense;
		unsigned char data_direction;
		int quiet, timeout;
		void *reserved;
	};
	static_assert(sizeof(cdrom_generic_command) == 44);
	struct {
		const char *what;
		unsigned char op, dir;
		unsigned int len;
		long want;
	} packets[] = {
		{ "INQUIRY read", 0x12, 2, 36, 0 },
		{ "TEST UNIT READY without data", 0x00, 3, 0, 0 },
		{ "data of no stated direction", 0x12, 0, 36, -EINVAL_ },
		{ "an unknown direction", 0x12, 9, 36, -EINVAL_ },
		{ "a command the disk refuses", 0xc0, 3, 0, -EIO_ },
	};
	for (auto &c : packets) {
		cdrom_generic_command cgc;

		memset(&cgc, 0, sizeof(cgc));
		cgc.cmd[0] = c.op;
		cgc.cmd[4] = (unsigned char)c.len;
		cgc.buffer = back;
		cgc.buflen = c.len;
		cgc.data_direction = c.dir;
		cgc.timeout = 100;
		long got = ioctl_(fd, 0x5393, &cgc);
		if (got != c.want || (got == 0 && (cgc.stat != 0 || cgc.buflen != 0)))
			utest_fail(t, __FILE__, __LINE__, "%s: %ld (stat %d, residual %u)", c.what, got,
				   cgc.stat, cgc.buflen);
	}
	// START STOP UNIT is not in the disk's set: both tray commands fail as the device says.
	UEXPECT_EQ(ioctl_(fd, 0x5309, nullptr), -EIO_);
	UEXPECT_EQ(ioctl_(fd, 0x5319, nullptr), -EIO_);
	close((int)fd);
	disk_down(t);
}

// bsg's synchronous command and the checks of its header.
UTEST(bsg_sync)
{
	unsigned char sense[96];

	UASSERT(disk_up());
	long fd = open_(bsg, O_RDWR_);
	UASSERT(fd >= 0);
	sg_io_v4 h = v4(inquiry, 6);
	h.din_xferp = uptr(back);
	h.din_xfer_len = 96;
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), 0);
	UEXPECT_EQ(h.device_status, 0);
	UEXPECT_EQ(h.din_resid, 96 - 36);
	UEXPECT(!memcmp(back + 8, "Norvo   ", 8));

	unsigned char bad[6] = { 0xc0 };
	h = v4(bad, 6);
	h.response = uptr(sense);
	h.max_response_len = sizeof(sense);
	UEXPECT_EQ(ioctl_(fd, SG_IO, &h), 0);
	UEXPECT_EQ(h.device_status, 2);
	UEXPECT_EQ(h.driver_status, 8);
	UEXPECT_EQ(h.info, 1);
	UEXPECT_EQ(h.response_len, 18);
	UEXPECT_EQ(sense[12], 0x20);

	// The longest command block the request's length field holds is still taken.
	memcpy(long_cdb, inquiry, 6);
	struct {
		const char *what;
		int32_t guard;
		uint32_t protocol, subprotocol, request_len;
		bool bidi;
		long want;
	} cases[] = {
		{ "the sg_io_hdr guard", 'S', 0, 0, 6, false, -EINVAL_ },
		{ "a protocol other than SCSI", 'Q', 1, 0, 6, false, -EINVAL_ },
		{ "task management", 'Q', 0, 1, 6, false, -EINVAL_ },
		{ "a command block of 65535 bytes", 'Q', 0, 0, 65535, false, 0 },
		{ "a command block of 65536 bytes", 'Q', 0, 0, 65536, false, -EINVAL_ },
		{ "a command block of 4 GiB - 1", 'Q', 0, 0, 0xffffffffu, false, -EINVAL_ },
		{ "data both ways on a queue without them", 'Q', 0, 0, 6, true, -EOPNOTSUPP_ },
	};
	for (auto &c : cases) {
		h = v4(long_cdb, c.request_len);
		h.guard = c.guard;
		h.protocol = c.protocol;
		h.subprotocol = c.subprotocol;
		h.din_xferp = uptr(back);
		h.din_xfer_len = 96;
		if (c.bidi) {
			h.dout_xferp = uptr(page);
			h.dout_xfer_len = 512;
		}
		long got = ioctl_(fd, SG_IO, &h);
		if (got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld", c.what, got);
	}
	UEXPECT_EQ(ioctl_(fd, 0x12345678, nullptr), -ENOTTY_);
	close((int)fd);
	disk_down(t);
}

// Asynchronous commands: 65 headers at once against the limit of 64 take 64 and end with the
// slot error; the 64 complete and read back in order with their user pointers; then nothing is
// left for a non-blocking read. Counts that are no multiple of a header are refused. The file
// position is the bytes the last call took (an error leaves it, as every write does).
UTEST(bsg_async_queue_limit)
{
	UASSERT(disk_up());
	long fd = open_(bsg, O_RDWR_);
	UASSERT(fd >= 0);
	for (int i = 0; i < 65; i++) {
		hdrs[i] = v4(tur, 6);
		hdrs[i].usr_ptr = 1000 + (uint64_t)i;
		hdrs[i].flags = 0x10; // at the tail: completions in submission order
	}
	UEXPECT_EQ(write(fd, hdrs, 161), -EINVAL_);
	UEXPECT_EQ(write(fd, hdrs, sizeof(hdrs)), -EINVAL_);

	memset(hdrs, 0, sizeof(hdrs));
	UEXPECT_EQ(read(fd, hdrs, 64 * 160), 64 * 160);
	UEXPECT_EQ(sys(__NR_lseek, fd, 0, 1), 64 * 160);
	bool in_order = true, good = true;
	for (int i = 0; i < 64; i++) {
		in_order &= hdrs[i].usr_ptr == 1000 + (uint64_t)i;
		good &= hdrs[i].device_status == 0 && hdrs[i].info == 0 && hdrs[i].guard == 'Q';
	}
	UEXPECT(in_order);
	UEXPECT(good);

	// The slots are free again; the position is set, not advanced.
	for (int i = 0; i < 3; i++)
		hdrs[i] = v4(tur, 6);
	UEXPECT_EQ(write(fd, hdrs, 2 * 160), 2 * 160);
	UEXPECT_EQ(write(fd, hdrs + 2, 160), 160);
	UEXPECT_EQ(sys(__NR_lseek, fd, 0, 1), 160);
	UEXPECT_EQ(read(fd, hdrs, 3 * 160), 3 * 160);
	UEXPECT_EQ(read(fd, hdrs, 0), 0);
	UEXPECT_EQ(read(fd, hdrs, 100), -EINVAL_);

	long nb = open_(bsg, O_RDWR_ | O_NONBLOCK_);
	UASSERT(nb >= 0);
	UEXPECT_EQ(read(nb, hdrs, 160), -EAGAIN_);
	close((int)nb);
	close((int)fd);
	disk_down(t);
}

// Two openers share one command queue and one limit; poll shows a completion and a full queue;
// data written and read back through queued commands.
UTEST(bsg_async_shared_queue)
{
	unsigned char wr[10], rd[10];
	int n = 0;

	UASSERT(disk_up());
	long a = open_(bsg, O_RDWR_), b = open_(bsg, O_RDWR_);
	UASSERT(a >= 0 && b >= 0);
	UEXPECT_EQ(ioctl_(a, SG_GET_COMMAND_Q, &n), 0);
	UEXPECT_EQ(n, 64);
	n = 0;
	UEXPECT_EQ(ioctl_(a, SG_SET_COMMAND_Q, &n), -EINVAL_);
	n = 2;
	UEXPECT_EQ(ioctl_(a, SG_SET_COMMAND_Q, &n), 0);
	n = 0;
	UEXPECT_EQ(ioctl_(b, SG_GET_COMMAND_Q, &n), 0);
	UEXPECT_EQ(n, 2);

	for (int i = 0; i < 512; i++)
		page[i] = (char)(i ^ 0x5a);
	memset(back, 0, 512);
	rw10(wr, true, 300, 1);
	rw10(rd, false, 300, 1);
	sg_io_v4 pair[2] = { v4(wr, 10), v4(rd, 10) };
	pair[0].dout_xferp = uptr(page);
	pair[0].dout_xfer_len = 512;
	pair[0].flags = 0x10;
	pair[1].din_xferp = uptr(back);
	pair[1].din_xfer_len = 512;
	pair[1].flags = 0x10;
	UEXPECT_EQ(write(b, pair, sizeof(pair)), (long)sizeof(pair));

	pollfd_ p = { (int)a, POLLIN_ | POLLOUT_, 0 };
	UEXPECT_EQ(sys(__NR_poll, &p, 1, 5000), 1);
	UEXPECT_EQ(p.revents, POLLIN_);
	// The queue is full for every opener until the completions are read.
	UEXPECT_EQ(write(a, pair, 160), -EINVAL_);

	memset(pair, 0, sizeof(pair));
	UEXPECT_EQ(read(a, pair, sizeof(pair)), (long)sizeof(pair));
	UEXPECT_EQ(pair[0].device_status + pair[1].device_status, 0);
	UEXPECT(!memcmp(back, page, 512));
	p.revents = 0;
	UEXPECT_EQ(sys(__NR_poll, &p, 1, 0), 1);
	UEXPECT_EQ(p.revents, POLLOUT_);
	close((int)a);
	close((int)b);
	disk_down(t);
}

namespace {
// An opener without root's capabilities, the node opened read-only and then for writing.
int unprivileged_body()
{
	unsigned char wr[10], rd[10];
	int bad = 0;

	if (sys(NR_setuid32, 1000))
		return 90;
	rw10(wr, true, 8, 1);
	rw10(rd, false, 8, 1);
	static const int modes[] = { O_RDONLY_, O_RDWR_ };

	for (int mode : modes) {
		long fd = open_(bsg, mode);
		if (fd < 0)
			return 91;
		sg_io_v4 h = v4(rd, 10);
		h.din_xferp = uptr(back);
		h.din_xfer_len = 512;
		bad += ioctl_(fd, SG_IO, &h) != 0;
		h = v4(wr, 10);
		h.dout_xferp = uptr(page);
		h.dout_xfer_len = 512;
		bad += ioctl_(fd, SG_IO, &h) != (mode == O_RDWR_ ? 0 : -EPERM_);
		// A transport command needs the raw-I/O capability whatever its bytes.
		h = v4(tur, 6);
		h.subprotocol = 2;
		bad += ioctl_(fd, SG_IO, &h) != -EPERM_;
		unsigned char vendor[6] = { 0xc0 };
		h = v4(vendor, 6);
		bad += ioctl_(fd, SG_IO, &h) != -EPERM_;
		// Refused when written too (a read-only file takes no writes at all).
		bad += write(fd, &h, 160) != (mode == O_RDWR_ ? -EPERM_ : -9);
		close((int)fd);
	}
	return bad;
}
} // namespace

UTEST(bsg_unprivileged_filter)
{
	UASSERT(disk_up());
	UEXPECT_EQ(sys(__NR_chmod, bsg, 0666), 0);
	UEXPECT_EQ(in_child(unprivileged_body), 0);
	disk_down(t);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
