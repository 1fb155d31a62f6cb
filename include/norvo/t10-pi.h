// T10 protection information: the 8-byte tuple a device keeps beside each protection interval,
// and the four profiles that compute it.
#pragma once
#include <norvo/types.h>
#include <norvo/blk-integrity.h>

// Big-endian as the device stores it.
struct t10_pi_tuple {
	__be16 guard_tag;	// checksum of the interval's data
	__be16 app_tag;		// written 0; 0xffff escapes the check
	__be32 ref_tag;		// low 32 bits of the sector (type 1), 0 (type 3)
};
static_assert(sizeof(struct t10_pi_tuple) == 8, "a tuple is 8 bytes on the device");

#define T10_PI_APP_ESCAPE 0xffff
#define T10_PI_REF_ESCAPE 0xffffffffu

extern "C" {
extern const struct blk_integrity t10_pi_type1_crc;
extern const struct blk_integrity t10_pi_type1_ip;
extern const struct blk_integrity t10_pi_type3_crc;
extern const struct blk_integrity t10_pi_type3_ip;
}
