// The T10 data-integrity CRC-16 (polynomial 0x8bb7, initial value 0, not reflected).
#pragma once
#include <norvo/types.h>

#define CRC_T10DIF_DIGEST_SIZE 2

extern "C" {
u16 crc_t10dif(const unsigned char *buffer, size_t len);
// The plain table routine, continuing from crc.
u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len);
extern const u16 t10_dif_crc_table[256];
}
