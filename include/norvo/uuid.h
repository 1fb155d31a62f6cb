// Random (version 4) UUIDs in the two byte orders: big-endian as RFC 4122 writes them, and
// little-endian with the first three fields byte-swapped, as firmware stores them.
#pragma once
#include <norvo/types.h>

struct uuid_be {
	u8 b[16];
};

struct uuid_le {
	u8 b[16];
};

static_assert(sizeof(struct uuid_be) == 16, "uuid_be is 16 bytes");
static_assert(sizeof(struct uuid_le) == 16, "uuid_le is 16 bytes");

extern "C" {
void uuid_be_gen(struct uuid_be *bu);
void uuid_le_gen(struct uuid_le *lu);
}
