// The wireless requests and /proc/net/wireless from a program: the request range reaches the
// wireless layer (no ENOTTY), unknown devices and devices without a wireless driver are refused,
// bad user addresses of the request and of its buffer give EFAULT, requests that change settings
// or read keys need privilege, and the statistics file opens with its two header lines.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_socketcall = 102, SYS_SOCKET = 1 };
constexpr int AF_UNIX = 1, SOCK_DGRAM = 2;
constexpr long EPERM = 1, EFAULT = 14, ENODEV = 19, EOPNOTSUPP = 95;
constexpr unsigned SIOCGIWNAME = 0x8B01, SIOCGIWSTATS = 0x8B0F, SIOCSIWESSID = 0x8B1A,
		       SIOCGIWESSID = 0x8B1B, SIOCGIWENCODE = 0x8B2B, SIOCIWFIRSTPRIV = 0x8BE0;

struct iwreq {
	char name[16];
	void *pointer; // the variable-length argument: buffer, length in tokens, flags
	unsigned short length;
	unsigned short flags;
	char rest[8];
};
static_assert(sizeof(struct iwreq) == 32);

long ioctl(long fd, unsigned cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }
long unix_dgram_socket()
{
	const unsigned long a[3] = { AF_UNIX, SOCK_DGRAM, 0 };
	return sys(NR_socketcall, SYS_SOCKET, a);
}
} // namespace
// ---- end of the system-call block ----

#define CHECK(cond) (fails += !(cond))

static long request(unsigned cmd, const char *dev, void *buf, unsigned short length)
{
	struct iwreq r;
	long fd = unix_dgram_socket(), ret;

	if (fd < 0)
		return fd;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, dev);
	r.pointer = buf;
	r.length = length;
	ret = ioctl(fd, cmd, &r);
	close((int)fd);
	return ret;
}

UTEST(requests_without_a_wireless_driver)
{
	static const struct {
		unsigned cmd;
		const char *dev;
		bool buf;
		long ret;
	} cases[] = {
		{ SIOCGIWNAME, "lo", false, -EOPNOTSUPP },
		{ SIOCGIWNAME, "nosuch7", false, -ENODEV },
		{ SIOCGIWESSID, "lo", true, -EOPNOTSUPP },
		{ SIOCIWFIRSTPRIV + 1, "lo", true, -EOPNOTSUPP },
		{ SIOCGIWSTATS, "lo", true, -EOPNOTSUPP }, // answered by the layer: lo has none
		{ SIOCGIWSTATS, "lo", false, -EFAULT }, // no buffer for the statistics
	};
	static char buf[64];

	for (const auto &c : cases)
		UEXPECT_EQ(request(c.cmd, c.dev, c.buf ? buf : nullptr, sizeof(buf)), c.ret);
}

UTEST(bad_request_addresses)
{
	long fd = unix_dgram_socket();

	UASSERT(fd >= 0);
	UEXPECT_EQ(ioctl(fd, SIOCGIWNAME, nullptr), -EFAULT);
	UEXPECT_EQ(ioctl(fd, SIOCGIWNAME, (void *)0xc0000000), -EFAULT); // kernel memory
	close((int)fd);
}

UTEST(changes_and_keys_need_privilege)
{
	UEXPECT_EQ(in_child(+[]() -> int {
			   static char buf[32];
			   int fails = 0;

			   CHECK(sys(__NR_setuid32, 1000) == 0);
			   CHECK(request(SIOCSIWESSID, "lo", buf, 4) == -EPERM);
			   CHECK(request(SIOCGIWENCODE, "lo", buf, sizeof(buf)) == -EPERM);
			   CHECK(request(SIOCGIWNAME, "lo", nullptr, 0) == -EOPNOTSUPP);
			   CHECK(request(SIOCGIWNAME, "nosuch7", nullptr, 0) == -ENODEV);
			   return fails;
		   }),
		   0);
}

UTEST(proc_net_wireless_header)
{
	static const char head[] =
		"Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
		" face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
	static char text[4096];

	// No device of this machine has a wireless driver: the header alone, read in small pieces.
	UEXPECT_EQ(read_file("/proc/net/wireless", text, sizeof(text), 7), (long)sizeof(head) - 1);
	UEXPECT_EQ(strcmp(text, head), 0);
}

int main(int argc, char **argv, char **) { return utest_main(argc, argv); }
