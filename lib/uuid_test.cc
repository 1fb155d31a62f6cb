// Random UUIDs: the generator's bytes with the variant and the version forced into the byte
// each layout keeps them in, and nothing else touched.
#include <norvo/ktest.h>
#include <norvo/uuid.h>
#include <norvo/random.h>
#include <norvo/percpu.h>
#include <norvo/smp.h>

// From this seed the generator's first 16 bytes are
// 91 93 99 6d 91 80 80 45 da 19 66 17 5a 76 86 3d.
static const struct rnd_state uuid_seed = { 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321 };

static void fixed_seed_bytes(struct ktest *t)
{
	static const u8 want_be[16] = { 0x91, 0x93, 0x99, 0x6d, 0x91, 0x80, 0x40, 0x45,
					0x9a, 0x19, 0x66, 0x17, 0x5a, 0x76, 0x86, 0x3d };
	static const u8 want_le[16] = { 0x91, 0x93, 0x99, 0x6d, 0x91, 0x80, 0x80, 0x45,
					0x9a, 0x19, 0x66, 0x17, 0x5a, 0x76, 0x86, 0x3d };
	struct uuid_be be;
	struct uuid_le le;

	get_cpu();
	*this_cpu_ptr(&net_rand_state) = uuid_seed;
	uuid_be_gen(&be);
	*this_cpu_ptr(&net_rand_state) = uuid_seed;
	uuid_le_gen(&le);
	put_cpu();
	KTEST_EXPECT_MEMEQ(t, be.b, want_be, 16);
	KTEST_EXPECT_MEMEQ(t, le.b, want_le, 16);
}

// Over many UUIDs the forced bits never vary while every other bit of those bytes does, and
// the byte holding the other layout's version is left alone.
static void version_and_variant_bits(struct ktest *t)
{
	static const struct {
		bool big_endian;
		unsigned int version_byte, other_byte;
	} layouts[] = {
		{ true, 6, 7 },
		{ false, 7, 6 },
	};

	get_cpu();
	*this_cpu_ptr(&net_rand_state) = uuid_seed;
	put_cpu();
	for (const auto &l : layouts) {
		u8 variant_free = 0, version_free = 0, other_high = 0;
		bool all_ok = true;

		for (int i = 0; i < 64; i++) {
			u8 b[16];
			if (l.big_endian) {
				struct uuid_be u;
				uuid_be_gen(&u);
				memcpy(b, u.b, 16);
			} else {
				struct uuid_le u;
				uuid_le_gen(&u);
				memcpy(b, u.b, 16);
			}
			all_ok &= (b[8] & 0xC0) == 0x80 && (b[l.version_byte] & 0xF0) == 0x40;
			variant_free |= b[8] & 0x3F;
			version_free |= b[l.version_byte] & 0x0F;
			other_high |= b[l.other_byte] ^ 0x40;
		}
		KTEST_EXPECT(t, all_ok);
		KTEST_EXPECT_EQ(t, variant_free, 0x3F);
		KTEST_EXPECT_EQ(t, version_free, 0x0F);
		KTEST_EXPECT_NE(t, other_high & 0xF0, 0);
	}
}

KTEST_SUITE(uuid, KTEST_CASE(fixed_seed_bytes), KTEST_CASE(version_and_variant_bits));
