// CRC-32 in its reflected (little-endian) and normal (big-endian) forms, CRC-32C, and shifting a
// CRC over appended zero bytes. The update functions neither invert the initial value nor the
// result: framing is the caller's.
#pragma once
#include <norvo/types.h>

#define CRC32_POLY_LE 0xedb88320U
#define CRC32_POLY_BE 0x04c11db7U
#define CRC32C_POLY_LE 0x82f63b78U

extern "C" {
// Slice-by-8 tables: row 0 is the classic byte table, row k the same advanced over k further
// zero bytes.
extern const u32 crc32table_le[8][256];
extern const u32 crc32table_be[8][256];
extern const u32 crc32ctable_le[8][256];

u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len);
// The CRC advanced over len zero bytes: CRC(A‖B) = shift(CRC(A), |B|) ^ CRC(B) with 0 as the
// initial value of B's CRC.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
}

#define crc32(seed, data, length) crc32_le(seed, (const unsigned char *)(data), length)
