// T10 protection information: generating and verifying the 8-byte tuples of the four profiles
// (type 1 and type 3, each with the CRC or the IP checksum as guard). Type 1 binds each tuple to
// its sector through the reference tag; type 3 leaves the reference tag to the application.
#include <norvo/t10-pi.h>
#include <norvo/crc-t10dif.h>
#include <norvo/checksum.h>
#include <norvo/byteorder.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/export.h>

// Two shared loops, one writing tuples and one checking them, serve four exported profiles through
// thin wrappers that fix the guard function and the type. Both loops step iter->data_buf by one
// interval and iter->prot_buf by one tuple and count iter->seed up, so the iterator itself carries
// the position. A guard function returns its checksum in the byte order the tuple stores.
// Generation returns 0 throughout, while verification stops at the first tuple that fails.
typedef __be16(csum_fn)(const void *data, unsigned int len);

enum t10_dif_type { T10_PI_TYPE1 = 1, T10_PI_TYPE2 = 2, T10_PI_TYPE3 = 3 };

static __be16 t10_pi_crc_fn(const void *data, unsigned int len)
{
	return cpu_to_be16(crc_t10dif((const unsigned char *)data, len));
}

// Stored as computed: the sum is already in memory byte order.
static __be16 t10_pi_ip_fn(const void *data, unsigned int len)
{
	return (__be16)csum_fold(csum_partial(data, (int)len, 0));
}

static int t10_pi_generate(struct blk_integrity_iter *iter, csum_fn *fn, enum t10_dif_type type)
{
	// The interval must not be zero, or the loop would not end, and data_size must be a multiple
	// of it, because fn reads a whole interval each time. 4096 bytes with an interval of 512 give
	// eight tuples and raise seed by 8.
	for (unsigned int i = 0; i < iter->data_size; i += iter->interval) {
		struct t10_pi_tuple *pi = (struct t10_pi_tuple *)iter->prot_buf;

		pi->guard_tag = fn(iter->data_buf, iter->interval);
		pi->app_tag = 0;
		if (type == T10_PI_TYPE1)
			pi->ref_tag = cpu_to_be32((u32)iter->seed);
		else
			pi->ref_tag = 0;
		iter->data_buf = (char *)iter->data_buf + iter->interval;
		iter->prot_buf = (char *)iter->prot_buf + sizeof(struct t10_pi_tuple);
		iter->seed++;
	}
	return 0;
}

static int t10_pi_verify(struct blk_integrity_iter *iter, csum_fn *fn, enum t10_dif_type type)
{
	for (unsigned int i = 0; i < iter->data_size; i += iter->interval) {
		struct t10_pi_tuple *pi = (struct t10_pi_tuple *)iter->prot_buf;
		__be16 csum;

		switch (type) {
		case T10_PI_TYPE1:
		case T10_PI_TYPE2:
			// The escape value skips the reference check and the guard check alike, but the
			// cursors still move on at next.
			if (pi->app_tag == cpu_to_be16(T10_PI_APP_ESCAPE))
				goto next;
			// Checked before the guard, so intact data from the wrong place is reported as a
			// reference error. Only the low 32 bits of seed count, as in generation: seed
			// 0x100000005 expects tag 5.
			if (be32_to_cpu(pi->ref_tag) != (u32)iter->seed) {
				printk(KERN_ERR "%s: ref tag error at location %llu (rcvd %u)\n",
				       iter->disk_name, (unsigned long long)iter->seed,
				       be32_to_cpu(pi->ref_tag));
				// The iterator is not advanced on failure and still points at the bad interval.
				return -EILSEQ;
			}
			break;
		case T10_PI_TYPE3:
			// Both tags must hold their escape values here; the application tag alone does not
			// skip the guard check.
			if (pi->app_tag == cpu_to_be16(T10_PI_APP_ESCAPE) &&
			    pi->ref_tag == cpu_to_be32(T10_PI_REF_ESCAPE))
				goto next;
			break;
		}

		csum = fn(iter->data_buf, iter->interval);
		// Both values are in stored byte order and compare directly; only the message needs CPU
		// order.
		if (pi->guard_tag != csum) {
			printk(KERN_ERR "%s: guard tag error at sector %llu (rcvd %04x, want %04x)\n",
			       iter->disk_name, (unsigned long long)iter->seed,
			       be16_to_cpu(pi->guard_tag), be16_to_cpu(csum));
			return -EILSEQ;
		}
next:
		iter->data_buf = (char *)iter->data_buf + iter->interval;
		iter->prot_buf = (char *)iter->prot_buf + sizeof(struct t10_pi_tuple);
		iter->seed++;
	}
	return 0;
}

static int t10_pi_type1_generate_crc(struct blk_integrity_iter *iter)
{
	return t10_pi_generate(iter, t10_pi_crc_fn, T10_PI_TYPE1);
}

static int t10_pi_type1_generate_ip(struct blk_integrity_iter *iter)
{
	return t10_pi_generate(iter, t10_pi_ip_fn, T10_PI_TYPE1);
}

static int t10_pi_type1_verify_crc(struct blk_integrity_iter *iter)
{
	return t10_pi_verify(iter, t10_pi_crc_fn, T10_PI_TYPE1);
}

static int t10_pi_type1_verify_ip(struct blk_integrity_iter *iter)
{
	return t10_pi_verify(iter, t10_pi_ip_fn, T10_PI_TYPE1);
}

static int t10_pi_type3_generate_crc(struct blk_integrity_iter *iter)
{
	return t10_pi_generate(iter, t10_pi_crc_fn, T10_PI_TYPE3);
}

static int t10_pi_type3_generate_ip(struct blk_integrity_iter *iter)
{
	return t10_pi_generate(iter, t10_pi_ip_fn, T10_PI_TYPE3);
}

static int t10_pi_type3_verify_crc(struct blk_integrity_iter *iter)
{
	return t10_pi_verify(iter, t10_pi_crc_fn, T10_PI_TYPE3);
}

static int t10_pi_type3_verify_ip(struct blk_integrity_iter *iter)
{
	return t10_pi_verify(iter, t10_pi_ip_fn, T10_PI_TYPE3);
}

// The callbacks take their interval from the iterator, not from this field.
#define T10_PI_PROFILE(pname, gen, ver)                                                          \
	{ .generate_fn = (gen), .verify_fn = (ver), .flags = 0,                                  \
	  .tuple_size = sizeof(struct t10_pi_tuple), .interval = 0, .tag_size = 0,                \
	  .name = (pname), .kobj = {} }

const struct blk_integrity t10_pi_type1_crc = T10_PI_PROFILE("T10-DIF-TYPE1-CRC",
	t10_pi_type1_generate_crc, t10_pi_type1_verify_crc);
EXPORT_SYMBOL(t10_pi_type1_crc);

const struct blk_integrity t10_pi_type1_ip = T10_PI_PROFILE("T10-DIF-TYPE1-IP",
	t10_pi_type1_generate_ip, t10_pi_type1_verify_ip);
EXPORT_SYMBOL(t10_pi_type1_ip);

const struct blk_integrity t10_pi_type3_crc = T10_PI_PROFILE("T10-DIF-TYPE3-CRC",
	t10_pi_type3_generate_crc, t10_pi_type3_verify_crc);
EXPORT_SYMBOL(t10_pi_type3_crc);

const struct blk_integrity t10_pi_type3_ip = T10_PI_PROFILE("T10-DIF-TYPE3-IP",
	t10_pi_type3_generate_ip, t10_pi_type3_verify_ip);
EXPORT_SYMBOL(t10_pi_type3_ip);
