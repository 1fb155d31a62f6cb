// The MP table's rewrite for "update_mptable": which records the ACPI-found PCI routes replace,
// which spare records they fill, what is appended only when there is room, and a checksum that
// holds afterwards.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <asm/mpspec.h>

static unsigned char table_buf[512] __attribute__((aligned(4)));

static unsigned int table_sum(const struct mpc_table *mpc)
{
	const unsigned char *p = (const unsigned char *)mpc;
	unsigned int sum = 0;

	for (unsigned int i = 0; i < mpc->length; i++)
		sum += p[i];
	return sum & 0xff;
}

static constexpr struct mpc_intsrc intsrc(unsigned short flag, unsigned char bus, unsigned char busirq,
				unsigned char dstirq)
{
	struct mpc_intsrc m = {};

	m.type = MP_INTSRC;
	m.irqtype = mp_INT;
	m.irqflag = flag;
	m.srcbus = bus;
	m.srcbusirq = busirq;
	m.dstapic = 2;
	m.dstirq = dstirq;
	return m;
}

// A table of a processor, a PCI bus, an IO-APIC and the given interrupt sources; an `odd`
// record type may end it. Returns the table, whose records start at offset 44.
static struct mpc_table *build_table(const struct mpc_intsrc *recs, int nr, bool odd)
{
	struct mpc_table *mpc = (struct mpc_table *)table_buf;
	unsigned char *p = table_buf + sizeof(*mpc);
	struct mpc_cpu cpu = {};
	struct mpc_bus bus = {};
	struct mpc_ioapic ioapic = {};

	memset(table_buf, 0, sizeof(table_buf));
	memcpy(mpc->signature, MPC_SIGNATURE, 4);
	mpc->spec = 4;
	mpc->lapic = 0xfee00000;
	cpu.type = MP_PROCESSOR;
	cpu.cpuflag = CPU_ENABLED | CPU_BOOTPROCESSOR;
	memcpy(p, &cpu, sizeof(cpu));
	p += sizeof(cpu);
	bus.type = MP_BUS;
	memcpy(bus.bustype, "PCI   ", 6);
	memcpy(p, &bus, sizeof(bus));
	p += sizeof(bus);
	ioapic.type = MP_IOAPIC;
	ioapic.apicid = 2;
	ioapic.flags = MPC_APIC_USABLE;
	ioapic.apicaddr = 0xfec00000;
	memcpy(p, &ioapic, sizeof(ioapic));
	p += sizeof(ioapic);
	for (int i = 0; i < nr; i++) {
		memcpy(p, &recs[i], sizeof(recs[i]));
		p += sizeof(recs[i]);
	}
	mpc->oemcount = (unsigned short)(3 + nr);
	if (odd) {
		*p = 0x7f;	// no such record type
		p += 8;
		mpc->oemcount++;
	}
	mpc->length = (unsigned short)(p - table_buf);
	mpc->checksum = 0;
	mpc->checksum = (char)-table_sum(mpc);
	return mpc;
}

static const struct mpc_intsrc *record(const struct mpc_table *mpc, int index)
{
	return (const struct mpc_intsrc *)((const unsigned char *)mpc + sizeof(*mpc) +
					   sizeof(struct mpc_cpu) + sizeof(struct mpc_bus) + sizeof(struct mpc_ioapic) +
					   index * sizeof(struct mpc_intsrc));
}

// The firmware's records: A (level, low; bus 0 device 3 pin A) has a route, B (level, low) has
// none, C (bus-conforming) is not the rewrite's.
static constexpr struct mpc_intsrc fw_recs[] = {
	intsrc(0x0f, 0, 0x0c, 11),
	intsrc(0x0f, 0, 0x10, 10),
	intsrc(0x00, 0, 0x14, 9),
};

// The routes ACPI found: the one for A, one with no record (fills B's slot), a second one without
// a record (appended, room allowing), and a bus-conforming one that is never written.
static constexpr struct mpc_intsrc routes[] = {
	intsrc(0x0f, 0, 0x0c, 19),
	intsrc(0x0f, 0, 0x18, 20),
	intsrc(0x0f, 1, 0x04, 21),
	intsrc(0x00, 0, 0x14, 22),
};

static void records_replaced_spares_filled_rest_appended(struct ktest *t)
{
	struct mpc_table *mpc = build_table(fw_recs, 3, false);
	unsigned short length = mpc->length, count = mpc->oemcount;

	mptable_replace_intsrc(mpc, routes, 4, sizeof(table_buf));
	KTEST_EXPECT_EQ(t, record(mpc, 0)->dstirq, 19);
	KTEST_EXPECT_MEMEQ(t, record(mpc, 1), &routes[1], sizeof(routes[1]));
	KTEST_EXPECT_MEMEQ(t, record(mpc, 2), &fw_recs[2], sizeof(fw_recs[2]));
	KTEST_EXPECT_EQ(t, mpc->length, length + sizeof(struct mpc_intsrc));
	KTEST_EXPECT_EQ(t, mpc->oemcount, count + 1);
	KTEST_EXPECT_MEMEQ(t, record(mpc, 3), &routes[2], sizeof(routes[2]));
	KTEST_EXPECT_EQ(t, table_sum(mpc), 0u);
}

// A route claimed by one record is not written into a second record for the same pin: that one
// becomes a spare slot, which the next unclaimed route fills.
static void a_route_serves_one_record(struct ktest *t)
{
	const struct mpc_intsrc twice[] = { intsrc(0x0f, 0, 0x0c, 11), intsrc(0x0f, 0, 0x0c, 12) };
	struct mpc_table *mpc = build_table(twice, 2, false);

	mptable_replace_intsrc(mpc, routes, 2, 0);
	KTEST_EXPECT_EQ(t, record(mpc, 0)->dstirq, 19);
	KTEST_EXPECT_MEMEQ(t, record(mpc, 1), &routes[1], sizeof(routes[1]));
	KTEST_EXPECT_EQ(t, table_sum(mpc), 0u);
}

// The firmware's own table has no room behind its records: a route left over is refused with a
// warning, nothing is written past the table, and the checksum still holds.
static void no_room_warns_and_adds_nothing(struct ktest *t)
{
	struct mpc_table *mpc = build_table(fw_recs, 3, false);
	unsigned short length = mpc->length;

	KTEST_FAULT_BEGIN(t);
	mptable_replace_intsrc(mpc, routes, 4, 0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, mpc->length, length);
	KTEST_EXPECT_MEMEQ(t, record(mpc, 1), &routes[1], sizeof(routes[1]));
	KTEST_EXPECT_EQ(t, table_buf[length], 0);
	KTEST_EXPECT_EQ(t, table_sum(mpc), 0u);
}

// A record of an unknown type ends the walk: nothing is appended after it, and the checksum is
// made good for what was rewritten before it.
static void unknown_record_ends_the_walk(struct ktest *t)
{
	struct mpc_table *mpc = build_table(fw_recs, 3, true);
	unsigned short length = mpc->length;

	KTEST_FAULT_BEGIN(t);
	mptable_replace_intsrc(mpc, routes, 4, sizeof(table_buf));
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, record(mpc, 0)->dstirq, 19);
	KTEST_EXPECT_EQ(t, mpc->length, length);
	KTEST_EXPECT_EQ(t, table_sum(mpc), 0u);
}

KTEST_SUITE(x86_mptable, KTEST_CASE(records_replaced_spares_filled_rest_appended),
	    KTEST_CASE(a_route_serves_one_record), KTEST_CASE(no_room_warns_and_adds_nothing),
	    KTEST_CASE(unknown_record_ends_the_walk));
