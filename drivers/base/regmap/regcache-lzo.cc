// The compressed cache: the raw register image cut into eight blocks, each kept LZO1X-1
// compressed. Every access decompresses one block; a write that changes a value compresses the
// block again and marks the register in a bitmap shared by all blocks, which sync walks.
//
// Runs under the map lock, so one LZO work area per map serves all eight blocks.
#include "internal.h"
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bitops.h>
#include <norvo/deps/lzo.h>

struct regcache_lzo_ctx {
	void *wmem;
	void *dst;
	const void *src;
	size_t src_len;
	size_t dst_len;
	size_t decompressed_size;
	unsigned long *sync_bmp;
	int sync_bmp_nbits;
};

static constexpr int LZO_BLOCK_NUM = 8;
// Blocks hold at most this many bytes, so the raw image at most eight times as many.
static constexpr size_t LZO_MAX_BLOCK = 4096;
// LZO1X-1's output for LZO_MAX_BLOCK bytes of input that does not compress.
static constexpr size_t LZO_DST_SIZE = LZO_MAX_BLOCK + LZO_MAX_BLOCK / 16 + 64 + 3;

// A block holds whole registers: cutting the image at a byte count that is not a multiple of the
// value size would put one register's bytes in two blocks and give two registers one position.
static size_t regcache_lzo_get_blksize(struct regmap *map)
{
	return DIV_ROUND_UP(map->num_reg_defaults_raw, LZO_BLOCK_NUM) * map->cache_word_size;
}

static unsigned int regcache_lzo_get_blkindex(struct regmap *map, unsigned int reg)
{
	return (unsigned int)((reg / (unsigned int)map->reg_stride) * map->cache_word_size /
			      regcache_lzo_get_blksize(map));
}

static unsigned int regcache_lzo_get_blkpos(struct regmap *map, unsigned int reg)
{
	return (unsigned int)((reg / (unsigned int)map->reg_stride) %
			      (regcache_lzo_get_blksize(map) / map->cache_word_size));
}

static int regcache_lzo_compress(struct regcache_lzo_ctx *lzo, const void *src, size_t src_len,
				 void **dstp, size_t *dst_lenp)
{
	size_t len = LZO_DST_SIZE;
	void *dst = kmalloc(LZO_DST_SIZE, GFP_KERNEL);
	int ret;

	if (!dst)
		return -ENOMEM;
	ret = norvo_lzo1x_1_compress((const unsigned char *)src, src_len, (unsigned char *)dst, &len,
				     lzo->wmem);
	if (ret != LZO_E_OK || len > LZO_DST_SIZE) {
		kfree(dst);
		return -EINVAL;
	}
	*dstp = dst;
	*dst_lenp = len;
	return 0;
}

// The block of lzo decompressed into a new buffer of its decompressed size.
static void *regcache_lzo_decompress(struct regcache_lzo_ctx *lzo, int *err)
{
	size_t len = lzo->decompressed_size;
	void *buf = kmalloc(len ? len : 1, GFP_KERNEL);

	if (!buf) {
		*err = -ENOMEM;
		return NULL;
	}
	if (norvo_lzo1x_decompress_safe((const unsigned char *)lzo->dst, lzo->dst_len,
					(unsigned char *)buf, &len) != LZO_E_OK ||
	    len != lzo->decompressed_size) {
		kfree(buf);
		*err = -EINVAL;
		return NULL;
	}
	return buf;
}

static int regcache_lzo_exit(struct regmap *map)
{
	struct regcache_lzo_ctx **blocks = (struct regcache_lzo_ctx **)map->cache;

	if (!blocks)
		return 0;
	// The bitmap and the work area are shared: freed once, through the first record.
	if (blocks[0]) {
		kfree(blocks[0]->sync_bmp);
		vfree(blocks[0]->wmem);
	}
	for (int i = 0; i < LZO_BLOCK_NUM; i++) {
		if (!blocks[i])
			continue;
		kfree(blocks[i]->dst);
		kfree(blocks[i]);
	}
	kfree(blocks);
	map->cache = NULL;
	return 0;
}

static int regcache_lzo_init(struct regmap *map)
{
	struct regcache_lzo_ctx **blocks;
	size_t blksize, total;
	unsigned long *bmp;
	void *wmem;
	int ret;

	if (!map->reg_defaults_raw || !map->num_reg_defaults_raw)
		return -EINVAL;
	blksize = regcache_lzo_get_blksize(map);
	if (blksize > LZO_MAX_BLOCK)
		return -EINVAL;
	total = map->cache_size_raw;

	blocks = (struct regcache_lzo_ctx **)kcalloc(LZO_BLOCK_NUM, sizeof(*blocks), GFP_KERNEL);
	if (!blocks)
		return -ENOMEM;
	map->cache = blocks;

	bmp = (unsigned long *)kcalloc(BITS_TO_LONGS(map->num_reg_defaults_raw), sizeof(long),
				       GFP_KERNEL);
	wmem = vmalloc(LZO1X_1_MEM_COMPRESS);
	for (int i = 0; i < LZO_BLOCK_NUM; i++) {
		blocks[i] = (struct regcache_lzo_ctx *)kzalloc(sizeof(**blocks), GFP_KERNEL);
		if (!blocks[i])
			break;
		blocks[i]->sync_bmp = bmp;
		blocks[i]->sync_bmp_nbits = (int)map->num_reg_defaults_raw;
		blocks[i]->wmem = wmem;
	}
	if (!bmp || !wmem || !blocks[LZO_BLOCK_NUM - 1]) {
		if (!blocks[0]) {
			kfree(bmp);
			vfree(wmem);
		}
		ret = -ENOMEM;
		goto err;
	}

	for (int i = 0; i < LZO_BLOCK_NUM; i++) {
		struct regcache_lzo_ctx *lzo = blocks[i];
		size_t start = (size_t)i * blksize;

		lzo->src = (const u8 *)map->reg_defaults_raw + start;
		lzo->src_len = start >= total ? 0 : min(blksize, total - start);
		lzo->decompressed_size = lzo->src_len;
		ret = regcache_lzo_compress(lzo, lzo->src, lzo->src_len, &lzo->dst, &lzo->dst_len);
		if (ret)
			goto err;
	}
	return 0;

err:
	regcache_lzo_exit(map);
	return ret;
}

static int regcache_lzo_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	struct regcache_lzo_ctx **blocks = (struct regcache_lzo_ctx **)map->cache;
	struct regcache_lzo_ctx *lzo;
	void *buf;
	int ret = 0;

	if (reg / (unsigned int)map->reg_stride >= map->num_reg_defaults_raw)
		return -ENOENT;
	lzo = blocks[regcache_lzo_get_blkindex(map, reg)];
	buf = regcache_lzo_decompress(lzo, &ret);
	if (!buf)
		return ret;
	*value = regcache_get_val(map, buf, regcache_lzo_get_blkpos(map, reg));
	kfree(buf);
	return 0;
}

static int regcache_lzo_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	struct regcache_lzo_ctx **blocks = (struct regcache_lzo_ctx **)map->cache;
	struct regcache_lzo_ctx *lzo;
	size_t dst_len;
	void *buf, *dst;
	int ret = 0;

	// The image fixes which registers the cache can hold.
	if (reg / (unsigned int)map->reg_stride >= map->num_reg_defaults_raw)
		return -EINVAL;
	lzo = blocks[regcache_lzo_get_blkindex(map, reg)];
	buf = regcache_lzo_decompress(lzo, &ret);
	if (!buf)
		return ret;
	if (regcache_set_val(map, buf, regcache_lzo_get_blkpos(map, reg), value))
		goto out;
	ret = regcache_lzo_compress(lzo, buf, lzo->decompressed_size, &dst, &dst_len);
	if (ret)
		goto out;
	kfree(lzo->dst);
	lzo->dst = dst;
	lzo->dst_len = dst_len;
	set_bit(reg / (unsigned int)map->reg_stride, lzo->sync_bmp);
out:
	kfree(buf);
	return ret;
}

static int regcache_lzo_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	struct regcache_lzo_ctx **blocks = (struct regcache_lzo_ctx **)map->cache;
	unsigned long nbits = (unsigned long)blocks[0]->sync_bmp_nbits;
	unsigned long i = min / (unsigned int)map->reg_stride;

	for_each_set_bit_from(i, blocks[0]->sync_bmp, nbits) {
		unsigned int reg = (unsigned int)i * (unsigned int)map->reg_stride, val;
		int ret, idx;

		if (reg > max)
			continue;
		ret = regcache_read(map, reg, &val);
		if (ret)
			return ret;
		idx = regcache_lookup_reg(map, reg);
		if (idx >= 0 && val == map->reg_defaults[idx].def)
			continue;
		map->cache_bypass = true;
		ret = _regmap_write(map, reg, val);
		map->cache_bypass = false;
		if (ret)
			return ret;
		regmap_dbg(map, "Synced register %#x, value %#x\n", reg, val);
	}
	return 0;
}

const struct regcache_ops regcache_lzo_ops = {
	.name = "lzo",
	.type = REGCACHE_COMPRESSED,
	.init = regcache_lzo_init,
	.exit = regcache_lzo_exit,
	.read = regcache_lzo_read,
	.write = regcache_lzo_write,
	.sync = regcache_lzo_sync,
};
