// SHA-1's initial state. The compression function itself is the architecture's
// (arch/x86/lib/sha1_32.S): the rounds need every register, which only assembly gets to use.
#include <norvo/cryptohash.h>

void sha_init(u32 *buf)
{
	buf[0] = 0x67452301;
	buf[1] = 0xefcdab89;
	buf[2] = 0x98badcfe;
	buf[3] = 0x10325476;
	buf[4] = 0xc3d2e1f0;
}
