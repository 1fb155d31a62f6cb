// The stand-in ESP transform's private interface: the keyed state of one SA and the sealing and
// opening of an ESP payload held in one linear buffer, apart from any socket buffer, so that the
// packet glue and the tests share one implementation of the layout.
//
// Layout of a sealed payload: SPI (4) | sequence (4) | IV | ciphertext of (data | pad 1,2,3.. |
// pad length | next header) | ICV (truncated keyed digest over SPI..ciphertext).
#pragma once
#include <norvo/types.h>

struct crypto_blkcipher;
struct crypto_shash;

#define ESP_HDR_LEN 8
#define ESP_MAX_BLOCK 128 // largest digest block among the digests accepted below
#define ESP_MAX_DIGEST 64
#define ESP_DESC_ROOM 512 // stack room for one digest descriptor

struct esp_data {
	struct crypto_blkcipher *cipher;
	struct crypto_shash *digest;
	u8 ipad[ESP_MAX_BLOCK];
	u8 opad[ESP_MAX_BLOCK];
	unsigned int digest_block;
	unsigned int icv_len; // bytes of the digest carried on the wire
	unsigned int ivlen;
	unsigned int blksize; // ciphertext is a whole number of these
};

extern "C" {
// Binds the named algorithms and keys (lengths in bits). Only CBC block ciphers and HMAC over the
// digests of crypto/ are offered: -ENOSYS for any other name, -EINVAL for unusable keys or
// truncation lengths. trunc_bits 0 takes the algorithm's usual truncation.
int esp_data_init(struct esp_data *e, const char *cipher_name, const u8 *ckey,
		  unsigned int ckey_bits, const char *auth_name, const u8 *akey,
		  unsigned int akey_bits, unsigned int trunc_bits);
void esp_data_free(struct esp_data *e);
// The room sealing may add after the data: padding, its two trailer bytes, and the ICV.
unsigned int esp_trailer_room(const struct esp_data *e);
// The full keyed digest (not truncated) of len bytes.
int esp_hmac(const struct esp_data *e, const u8 *data, unsigned int len, u8 *out);
// Seals a payload laid out from esp: the caller has written SPI and sequence and left ivlen bytes
// for the IV, then dlen bytes of data, with esp_trailer_room() bytes of room after them.
// Returns the sealed length or a negative error.
int esp_seal(const struct esp_data *e, u8 *esp, unsigned int dlen, u8 nexthdr);
// Opens a sealed payload of len bytes in place: -EINVAL when the length cannot be one this SA
// produced or the padding is malformed, -EBADMSG when the ICV does not match (nothing is
// decrypted then). On success *dlen is the data length (the data starts after the IV) and
// *nexthdr the carried next header.
int esp_open(const struct esp_data *e, u8 *esp, unsigned int len, unsigned int *dlen,
	     u8 *nexthdr);
}
