// The block trace events' helpers: the flag letters of an I/O and the text of a pass-through
// command, whose length must fit the 16-bit half of the event's location word whatever length
// the command claims.
#include <norvo/ktest.h>
#include <norvo/blktrace_api.h>
#include <norvo/blkdev.h>
#include <norvo/slab.h>
#include <norvo/string.h>

#define F(b) (1ull << (b))

static void rwbs_letters(struct ktest *t)
{
	static const struct {
		u64 rw;
		unsigned int bytes;
		const char *want;
	} cases[] = {
		{ 0, 4096, "R" },
		{ 0, 0, "N" },
		{ F(__REQ_WRITE) | F(__REQ_SYNC), 4096, "WS" },
		{ F(__REQ_FLUSH) | F(__REQ_WRITE) | F(__REQ_FUA), 0, "FWF" },
		{ F(__REQ_DISCARD), 512, "D" },
		{ F(__REQ_DISCARD) | F(__REQ_WRITE) | F(__REQ_SECURE), 512, "WE" },
		{ F(__REQ_RAHEAD), 4096, "RA" },
		{ F(__REQ_SYNC) | F(__REQ_META), 4096, "RSM" },
		{ F(__REQ_FLUSH) | F(__REQ_WRITE) | F(__REQ_FUA) | F(__REQ_RAHEAD) | F(__REQ_SYNC) |
			  F(__REQ_META) | F(__REQ_SECURE),
		  4096, "FWFASME" },
	};
	char rwbs[8];

	for (const auto &c : cases) {
		memset(rwbs, '?', sizeof(rwbs));
		blk_fill_rwbs(rwbs, c.rw, c.bytes);
		KTEST_EXPECT_MSG(t, strcmp(rwbs, c.want) == 0, "rw %llx: %.8s, want %s",
				 (unsigned long long)c.rw, rwbs, c.want);
	}
}

static struct request *pc_request(unsigned char *cmd, unsigned short len)
{
	struct request *rq = (struct request *)kzalloc(sizeof(*rq), GFP_KERNEL);

	if (rq) {
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
		rq->cmd = cmd;
		rq->cmd_len = len;
	}
	return rq;
}

// Bytes up to the first zero after the last non-zero one, the rest cut to " ..".
static void command_text(struct ktest *t)
{
	static const struct {
		unsigned char cmd[10];
		unsigned short len;
		const char *want;
	} cases[] = {
		{ { 0x12, 0, 0, 0, 0, 0 }, 6, "12 00 .." },
		{ { 0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0 }, 10, "28 00 00 00 00 08 00 00 01 00" },
		{ { 0x00, 0x25 }, 2, "00 25" },
		{ { 0 }, 1, "00" },
		{ { 0 }, 3, "00 .." },
		{ { 0 }, 0, "" },
	};
	char buf[32];
	unsigned char cmd[10];
	struct request *rq = pc_request(cmd, 0);

	KTEST_ASSERT(t, rq);
	for (const auto &c : cases) {
		memcpy(cmd, c.cmd, sizeof(cmd));
		rq->cmd_len = c.len;
		KTEST_EXPECT_EQ(t, blk_cmd_buf_len(rq), c.len ? c.len * 3u : 1u);
		memset(buf, '?', sizeof(buf));
		blk_dump_cmd(buf, rq);
		KTEST_EXPECT_MSG(t, strcmp(buf, c.want) == 0, "len %u: '%s', want '%s'", c.len, buf,
				 c.want);
	}
	// Not a pass-through request: an empty string in one byte.
	rq->cmd_type = REQ_TYPE_FS;
	rq->cmd_len = 6;
	KTEST_EXPECT_EQ(t, blk_cmd_buf_len(rq), 1u);
	buf[0] = '?';
	blk_dump_cmd(buf, rq);
	KTEST_EXPECT_EQ(t, buf[0], '\0');
	kfree(rq);
}

// A command claiming 65535 bytes: three characters a byte would not fit the 16-bit length word,
// so the text stops at what does, and nothing is written beyond it.
static void command_text_fits_its_length_word(struct ktest *t)
{
	const unsigned short len = 0xffff;
	unsigned char *cmd = (unsigned char *)kmalloc(len, GFP_KERNEL);
	char *buf = (char *)kmalloc(0x10000 + 16, GFP_KERNEL);
	struct request *rq = pc_request(cmd, len);
	unsigned int room;

	KTEST_ASSERT(t, cmd && buf && rq);
	memset(cmd, 0xab, len);
	room = blk_cmd_buf_len(rq);
	KTEST_EXPECT(t, room <= 0xffff);
	KTEST_EXPECT(t, room >= 0xffff - 2);
	memset(buf, 'Z', 0x10000 + 16);
	blk_dump_cmd(buf, rq);
	KTEST_EXPECT_EQ(t, strlen(buf), room - 1);
	KTEST_EXPECT(t, memcmp(buf, "ab ab ", 6) == 0);
	for (unsigned int i = room; i < 0x10000 + 16; i++)
		if (buf[i] != 'Z') {
			KTEST_EXPECT_MSG(t, false, "byte %u past the text written", i);
			break;
		}
	kfree(rq);
	kfree(buf);
	kfree(cmd);
}

KTEST_SUITE(blktrace, KTEST_CASE(rwbs_letters), KTEST_CASE(command_text),
	    KTEST_CASE(command_text_fits_its_length_word));
