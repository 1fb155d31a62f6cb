// SHA-1 and SHA-384/512: sizes, initial values and the per-descriptor states of the generic
// implementations. The update and finup routines are exported for other implementations that
// fall back to the generic block logic.
#pragma once
#include <norvo/types.h>

// Supplies the constants and running states for hashing with SHA-1 and SHA-384/512. A state begins
// with one set of H values, takes in data through the update routine, and finup adds the last data
// and writes the digest. SHA-384 has no state of its own here and shares sha512_state.
struct shash_desc;

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define SHA384_DIGEST_SIZE 48
#define SHA384_BLOCK_SIZE 128
#define SHA512_DIGEST_SIZE 64
#define SHA512_BLOCK_SIZE 128

#define SHA1_H0 0x67452301UL
#define SHA1_H1 0xefcdab89UL
#define SHA1_H2 0x98badcfeUL
#define SHA1_H3 0x10325476UL
#define SHA1_H4 0xc3d2e1f0UL

#define SHA384_H0 0xcbbb9d5dc1059ed8ULL
#define SHA384_H1 0x629a292a367cd507ULL
#define SHA384_H2 0x9159015a3070dd17ULL
#define SHA384_H3 0x152fecd8f70e5939ULL
#define SHA384_H4 0x67332667ffc00b31ULL
#define SHA384_H5 0x8eb44a8768581511ULL
#define SHA384_H6 0xdb0c2e0d64f98fa7ULL
#define SHA384_H7 0x47b5481dbefa4fa4ULL

#define SHA512_H0 0x6a09e667f3bcc908ULL
#define SHA512_H1 0xbb67ae8584caa73bULL
#define SHA512_H2 0x3c6ef372fe94f82bULL
#define SHA512_H3 0xa54ff53a5f1d36f1ULL
#define SHA512_H4 0x510e527fade682d1ULL
#define SHA512_H5 0x9b05688c2b3e6c1fULL
#define SHA512_H6 0x1f83d9abfb41bd6bULL
#define SHA512_H7 0x5be0cd19137e2179ULL

struct sha1_state {
	u32 state[SHA1_DIGEST_SIZE / 4];
	u64 count;
	u8 buffer[SHA1_BLOCK_SIZE];
};
// 20 + 8 + 64 = 92 holds only where u64 is aligned to 4 bytes; 8-byte alignment would pad state to
// 24 and give 96.
static_assert(sizeof(struct sha1_state) == 92);

struct sha512_state {
	u64 state[SHA512_DIGEST_SIZE / 8];
	// Two words, since the message length in SHA-384/512 padding is 128 bits wide.
	u64 count[2];
	u8 buf[SHA512_BLOCK_SIZE];
};
static_assert(sizeof(struct sha512_state) == 208);

extern "C" {
int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash);
int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha512_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash);
}
