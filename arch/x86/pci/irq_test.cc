// The $PIR table's checks: signature, version, a size that is a multiple of 16 and holds the
// header, and bytes that sum to zero.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include "pirq.h"

// Builds a small routing table in a zeroed buffer for each case, spoils at most one property, and
// expects a non-null result just for the good one.
static void routing_table_checks(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 signature;
		u16 version, size;
		bool fix_sum;
		bool ok;
	} cases[] = {
		{ "good", PIRQ_SIGNATURE, PIRQ_VERSION, 48, true, true },
		{ "bad checksum", PIRQ_SIGNATURE, PIRQ_VERSION, 48, false, false },
		{ "size 24", PIRQ_SIGNATURE, PIRQ_VERSION, 24, true, false },
		{ "size not a multiple of 16", PIRQ_SIGNATURE, PIRQ_VERSION, 40, true, false },
		{ "version 2", PIRQ_SIGNATURE, 0x0200, 48, true, false },
		{ "signature", 0x12345678, PIRQ_VERSION, 48, true, false },
	};
	u8 buf[64];

	for (const auto &c : cases) {
		memset(buf, 0, sizeof(buf));
		struct irq_routing_table *rt = (struct irq_routing_table *)buf;
		rt->signature = c.signature;
		rt->version = c.version;
		rt->size = c.size;
		rt->slots[0].irq[0].link = 0x60;
		rt->slots[0].irq[0].bitmap = 0xdef8;
		u8 sum = 0;
		// The checksum byte is still zero here, and 48 bytes are summed whatever size the case
		// claims.
		for (int i = 0; i < 48; i++)
			sum = (u8)(sum + buf[i]);
		// Negating the sum makes the total 0 modulo 256, while 1 - sum makes it 1: a sum of 0x30
		// gives 0xd0 or 0xd1.
		rt->checksum = (u8)(c.fix_sum ? -sum : 1 - sum);
		KTEST_EXPECT_MSG(t, (pirq_check_routing_table(buf) != NULL) == c.ok, "%s", c.what);
	}
}

KTEST_SUITE(pci_pirq, KTEST_CASE(routing_table_checks));
