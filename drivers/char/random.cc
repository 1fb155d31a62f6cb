// The entropy pools: input from devices and interrupts, output to the kernel and the random
// devices.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/random.h>
#include <asm/processor.h>

// Time-stamp counter readings: different from boot to boot, but in no way secret.
// STAND-IN: the entropy code extracts the bytes from the nonblocking pool
void get_random_bytes(void *buf, int nbytes)
{
	u8 *p = (u8 *)buf;

	while (nbytes > 0) {
		u64 v = rdtsc();
		int n = nbytes < (int)sizeof(v) ? nbytes : (int)sizeof(v);
		memcpy(p, &v, n);
		p += n;
		nbytes -= n;
	}
}
