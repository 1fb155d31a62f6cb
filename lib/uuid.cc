// Random UUIDs from the fast generator: good enough to tell objects apart, not to be unguessable.
// Only the variant and version bits are fixed; where the version sits depends on the byte order,
// because it is the high nibble of the 16-bit time_hi_and_version field.
#include <norvo/uuid.h>
#include <norvo/random.h>

static void __uuid_gen_common(u8 b[16])
{
	prandom_bytes(b, 16);
	// RFC 4122 variant: the top two bits of clock_seq_hi are 10.
	b[8] = (b[8] & 0x3F) | 0x80;
}

void uuid_le_gen(struct uuid_le *lu)
{
	__uuid_gen_common(lu->b);
	// Version 4 (random) in the high byte of the little-endian time_hi_and_version.
	lu->b[7] = (lu->b[7] & 0x0F) | 0x40;
}

void uuid_be_gen(struct uuid_be *bu)
{
	__uuid_gen_common(bu->b);
	bu->b[6] = (bu->b[6] & 0x0F) | 0x40;
}
