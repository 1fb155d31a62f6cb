// A random-number daemon cut down to one job: hand the processor's random-number instruction to
// the kernel's input pool (the privileged ioctl that adds entropy) until the nonblocking pool is
// initialised, then exit. A guest with no disk and no typing raises hardly an interrupt while a
// program waits in getrandom(), and under instruction counting an idle guest gathers nothing,
// so without a hardware source that wait never ends. The kernel mixes the instruction's output
// into its pools itself but credits none of it; crediting a hardware generator is the business
// of a program that chose to trust it, as this one does.
//
// Exit status 0 once getrandom() answers without waiting, 1 on any failure (with the reason on
// standard error). Prints nothing on success, so that a caller's expected output stays its own.
#include "rt.h"
#include "files.h"

namespace {
constexpr unsigned long RNDADDENTROPY = 0x40085203;
constexpr unsigned GRND_NONBLOCK = 1;
constexpr unsigned CPUID1_ECX_RDRAND = 1u << 30;
// 64 bytes a round: the input pool pushes to the output pools only after 128 bits more than its
// initialisation, so a few rounds are always needed; 200 is far more than the pools can use.
constexpr int WORDS = 16;
constexpr int MAX_ROUNDS = 200;

struct rand_pool_info {
	int entropy_count;
	int buf_size;
	uint32_t buf[WORDS];
};

bool cpu_has_rdrand(void)
{
	unsigned a, b, c, d;

	asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
	return c & CPUID1_ECX_RDRAND;
}

// The instruction may run dry for a moment: a few tries, as the kernel gives it.
bool rdrand(uint32_t *v)
{
	for (int tries = 0; tries < 10; tries++) {
		bool ok;

		asm volatile("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok) : : "cc");
		if (ok)
			return true;
	}
	return false;
}

bool pool_initialised(void)
{
	char byte;

	return sys(__NR_getrandom, &byte, 1, GRND_NONBLOCK) == 1;
}
} // namespace

int main(int, char **, char **)
{
	struct rand_pool_info req;
	const struct ktimespec pause = { 0, 10000000 };
	long fd, err;

	if (pool_initialised())
		return 0;
	if (!cpu_has_rdrand()) {
		dprintf(2, "rngfeed: the processor has no random-number instruction\n");
		return 1;
	}
	fd = open_("/dev/urandom", FILES_O_WRONLY);
	if (fd < 0) {
		dprintf(2, "rngfeed: /dev/urandom: error %ld\n", -fd);
		return 1;
	}
	for (int round = 0; round < MAX_ROUNDS; round++) {
		for (int i = 0; i < WORDS; i++) {
			if (!rdrand(&req.buf[i])) {
				dprintf(2, "rngfeed: the random-number instruction ran dry\n");
				return 1;
			}
		}
		req.buf_size = sizeof(req.buf);
		req.entropy_count = 8 * sizeof(req.buf);
		err = sys(__NR_ioctl, fd, RNDADDENTROPY, &req);
		if (err < 0) {
			dprintf(2, "rngfeed: adding entropy: error %ld\n", -err);
			return 1;
		}
		// The input pool hands entropy on from a work item: give it the CPU.
		sys(__NR_nanosleep, &pause, nullptr);
		if (pool_initialised()) {
			close((int)fd);
			return 0;
		}
	}
	dprintf(2, "rngfeed: the nonblocking pool is still not initialised\n");
	return 1;
}
