// The PnP BIOS against a model of one at the level of its functions (nodes, node numbers, the
// docking state), and the real 16-bit entry path against a small 16-bit routine: the words it
// sees, the transfer segment's limit, the borrowed selector 0x40, and a fault inside it.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <asm/desc.h>
#include <asm/page.h>
#include "pnpbios.h"

extern "C" {
void pnpbios_test_seg(void);
void pnpbios_test_fault(void);
}

// The routine runs in a 16-bit code segment that starts at pnpbios_test_seg. The echo entry
// (offset 0) counts itself in the BIOS data segment, copies the eight words it was called with
// to the selector in word 1 followed by the first word of the borrowed 0x40 segment, clobbers
// what a caller keeps (index registers, frame pointer, fs, gs, the direction flag) and answers
// word 0 + word 7. The fault entry counts itself, writes a word at the offset in word 2 of the
// segment in word 1, loads the selector in word 3 into fs (one past the descriptor table
// faults) and, when word 4 is set, executes an undefined instruction. To the tools that read
// the image as 32-bit code, the routine is data.
asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl pnpbios_test_seg\n"
    ".type pnpbios_test_seg, @object\n"
    "pnpbios_test_seg:\n"
    ".code16\n"
    "	movw $0xa0, %ax\n"
    "	movw %ax, %ds\n"
    "	incw 0\n"
    "	movw %ss:6(%esp), %es\n"
    "	xorl %ebx, %ebx\n"
    "1:	movw %ss:4(%esp,%ebx), %ax\n"
    "	movw %ax, %es:(%bx)\n"
    "	addw $2, %bx\n"
    "	cmpw $16, %bx\n"
    "	jb 1b\n"
    "	movw $0x40, %ax\n"
    "	movw %ax, %ds\n"
    "	movw 0, %ax\n"
    "	movw %ax, %es:(%bx)\n"
    "	movl $0xdeadbeef, %esi\n"
    "	movl %esi, %edi\n"
    "	movl %esi, %ebp\n"
    "	xorw %cx, %cx\n"
    "	movw %cx, %fs\n"
    "	movw %cx, %gs\n"
    "	movw %ss:4(%esp), %ax\n"
    "	addw %ss:18(%esp), %ax\n"
    "	std\n"
    "	lret\n"
    ".globl pnpbios_test_fault\n"
    "pnpbios_test_fault:\n"
    "	movw $0xa0, %ax\n"
    "	movw %ax, %ds\n"
    "	incw 0\n"
    "	movw %ss:6(%esp), %es\n"
    "	movw %ss:8(%esp), %bx\n"
    "	movw $0x5a5a, %es:(%bx)\n"
    "	movw %ss:10(%esp), %ax\n"
    "	movw %ax, %fs\n"
    "	cmpw $0, %ss:12(%esp)\n"
    "	je 2f\n"
    "	ud2\n"
    "2:	xorw %ax, %ax\n"
    "	lret\n"
    ".size pnpbios_test_seg, . - pnpbios_test_seg\n"
    ".code32\n"
    ".popsection\n");

namespace {

// The BIOS data segment of the routine: its entry count.
u16 routine_data[8] __aligned(16);

struct saved_gdt {
	struct desc_struct d[3];
};

struct real_entry {
	saved_gdt *gdt;
	struct pnp_bios_far_ptr callpoint;

	bool enter(unsigned long offset)
	{
		struct pnp_bios_install_struct hdr = {};
		int cpu;

		gdt = (saved_gdt *)kcalloc(nr_cpu_ids, sizeof(*gdt), GFP_KERNEL);
		if (!gdt)
			return false;
		for_each_possible_cpu(cpu) {
			struct desc_struct *g = get_cpu_gdt_table(cpu);

			gdt[cpu].d[0] = g[PNP_CS32 >> 3];
			gdt[cpu].d[1] = g[PNP_CS16 >> 3];
			gdt[cpu].d[2] = g[PNP_DS >> 3];
		}
		callpoint = pnp_bios_callpoint;
		hdr.pm16cseg = __pa((unsigned long)&pnpbios_test_seg);
		hdr.pm16offset = offset;
		hdr.pm16dseg = __pa((unsigned long)routine_data);
		pnpbios_calls_init(&hdr);
		pnpbios_set_call(NULL);
		memset(routine_data, 0, sizeof(routine_data));
		return true;
	}
	void leave()
	{
		int cpu;

		for_each_possible_cpu(cpu) {
			struct desc_struct *g = get_cpu_gdt_table(cpu);

			g[PNP_CS32 >> 3] = gdt[cpu].d[0];
			g[PNP_CS16 >> 3] = gdt[cpu].d[1];
			g[PNP_DS >> 3] = gdt[cpu].d[2];
		}
		pnp_bios_callpoint = callpoint;
		pnp_bios_is_utter_crap = 0;
		kfree(gdt);
	}
};

} // namespace

static unsigned long read_flags(void)
{
	unsigned long f;

	asm volatile("pushfl; popl %0" : "=r"(f));
	return f;
}

static void real_call(struct ktest *t)
{
	real_entry e;
	u16 out[10] = {};
	struct desc_struct before, after;
	int cpu;

	KTEST_ASSERT(t, e.enter(0));
	cpu = get_cpu();
	before = get_cpu_gdt_table(cpu)[PNP_BIOS_AREA_SEL >> 3];
	put_cpu();

	u16 status = call_pnp_bios(0x1234, PNP_TS1, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x0777,
				   out, sizeof(out), NULL, 0);
	unsigned long flags = read_flags();
	cpu = get_cpu();
	after = get_cpu_gdt_table(cpu)[PNP_BIOS_AREA_SEL >> 3];
	put_cpu();

	KTEST_EXPECT_EQ(t, status, (u16)(0x1234 + 0x0777));
	static const u16 words[8] = { 0x1234, PNP_TS1, 0x2222, 0x3333,
				      0x4444, 0x5555, 0x6666, 0x0777 };
	KTEST_EXPECT_MEMEQ(t, out, words, sizeof(words));
	// Selector 0x40 covered the BIOS data area during the call and is given back after it.
	KTEST_EXPECT_EQ(t, out[8], *(u16 *)__va(0x400));
	KTEST_EXPECT(t, before.a == after.a && before.b == after.b);
	KTEST_EXPECT_EQ(t, flags & 0x400, 0ul);	// direction flag
	KTEST_EXPECT_EQ(t, routine_data[0], 1);
	KTEST_EXPECT_EQ(t, pnp_bios_is_utter_crap, 0);
	e.leave();
}

static void real_fault(struct ktest *t)
{
	static const struct {
		u16 selector;	// loaded into fs
		u16 undefined;	// an undefined instruction follows
		bool faults;
	} cases[] = {
		{ 0, 0, false },
		{ 0x0ff8, 0, true },	// beyond the descriptor table: general protection
		{ 0, 1, true },		// invalid opcode
	};
	unsigned long offset = (unsigned long)&pnpbios_test_fault - (unsigned long)&pnpbios_test_seg;

	for (const auto &c : cases) {
		real_entry e;
		u8 buf[32];
		struct ktest_log log;
		int cpu;

		KTEST_ASSERT(t, e.enter(offset));
		memset(buf, 0, sizeof(buf));
		ktest_log_start(&log);
		u16 status = call_pnp_bios(0x01, PNP_TS1, 14, c.selector, c.undefined, 0, 0, 0, buf,
					   16, NULL, 0);
		KTEST_EXPECT_EQ(t, routine_data[0], 1);
		// The transfer segment covered exactly the buffer.
		KTEST_EXPECT(t, buf[14] == 0x5a && buf[15] == 0x5a);
		cpu = get_cpu();
		struct desc_struct ts1 = get_cpu_gdt_table(cpu)[PNP_TS1 >> 3];
		put_cpu();
		KTEST_EXPECT_EQ(t, get_desc_base(&ts1), (unsigned long)buf);
		KTEST_EXPECT_EQ(t, get_desc_limit(&ts1), 15ul);
		if (c.faults) {
			// Answered as unsupported, whatever the register held.
			KTEST_EXPECT_EQ(t, status, PNP_FUNCTION_NOT_SUPPORTED);
			KTEST_EXPECT_EQ(t, pnp_bios_is_utter_crap, 1);
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PNPBIOS fault.. attempting recovery."), 1);
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PnPBIOS: Warning! Your PnP BIOS caused a fatal error."), 1);
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, "reboot with the \"pnpbios=off\" option"), 1);
			// The BIOS is not entered again.
			status = call_pnp_bios(0x01, PNP_TS1, 0, 0, 0, 0, 0, 0, buf, 16, NULL, 0);
			KTEST_EXPECT_EQ(t, status, PNP_FUNCTION_NOT_SUPPORTED);
			KTEST_EXPECT_EQ(t, routine_data[0], 1);
		} else {
			KTEST_EXPECT_EQ(t, status, PNP_SUCCESS);
			KTEST_EXPECT_EQ(t, pnp_bios_is_utter_crap, 0);
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PNPBIOS fault"), 0);
		}
		e.leave();
	}
}

// ---- a BIOS modelled function by function ----

namespace {

// Header (size, handle, identifier, type, attributes) and three streams each; identifiers no
// driver claims.
const u8 node_com[] = {
	0, 0, 0x00, 0x41, 0xd0, 0xee, 0x00, 0x07, 0x00, 0x02, 0x80, 0x00,
	0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08,	// I/O 0x3f8 length 8
	0x22, 0x10, 0x00,				// IRQ 4
	0x79, 0x00,
	0x79, 0x00,
	0x79, 0x00,
};
const u8 node_rtc[] = {
	0, 0, 0x01, 0x41, 0xd0, 0xee, 0x01, 0x08, 0x80, 0x01, 0x81, 0x00,
	0x22, 0x00, 0x01,				// IRQ 8
	0x79, 0x00,
	0x79, 0x00,
	0x79, 0x00,
};
const u8 node_fixed[] = {
	0, 0, 0x02, 0x41, 0xd0, 0xee, 0x02, 0x08, 0x80, 0x00, 0x02, 0x00,
	0x4b, 0x80, 0x00, 0x10,				// fixed I/O 0x80 length 16
	0x79, 0x00,
	0x79, 0x00,
	0x79, 0x00,
};

struct model_node {
	const u8 *bytes;
	u16 len;
	u8 next;
};

struct bios_model {
	model_node nodes[4];
	int n;
	u16 max_node_size;
	int calls;
	u16 words[8];
	u32 ts1_size, ts2_size;
	u16 get_status;		// answer of a node read
	u16 set_status;
	int sets;
	u8 set_node;
	u16 set_control;
	u8 written[64];
	u16 dock_status;
	struct pnp_docking_station_info dock;
	// A node's current bytes, changed by a set.
	u8 store[4][64];
};

bios_model *bios;

u16 model_call(const struct pnp_bios_args *a)
{
	bios->calls++;
	memcpy(bios->words, a->words, sizeof(bios->words));
	bios->ts1_size = a->ts1_size;
	bios->ts2_size = a->ts2_size;
	switch (a->words[0]) {
	case PNP_GET_NUM_SYS_DEV_NODES: {
		struct pnp_dev_node_info info = { (u16)(0x300 | bios->n), bios->max_node_size };

		memcpy(a->ts1_base, &info, sizeof(info));
		return PNP_SUCCESS;
	}
	case PNP_GET_SYS_DEV_NODE: {
		u16 *num = (u16 *)a->ts1_base;

		if (bios->get_status)
			return bios->get_status;
		for (int i = 0; i < bios->n; i++) {
			if (bios->nodes[i].bytes[2] != *num)
				continue;
			// The segment limit stops the BIOS at the buffer's end.
			u32 len = bios->nodes[i].len < a->ts2_size ? bios->nodes[i].len : a->ts2_size;
			memcpy(a->ts2_base, bios->store[i], len);
			*num = bios->nodes[i].next;
			return PNP_SUCCESS;
		}
		return PNP_INVALID_HANDLE;
	}
	case PNP_SET_SYS_DEV_NODE:
		bios->sets++;
		bios->set_node = a->words[1];
		bios->set_control = a->words[4];
		memcpy(bios->written, a->ts1_base, a->ts1_size < 64 ? a->ts1_size : 64);
		for (int i = 0; i < bios->n; i++)
			if (bios->nodes[i].bytes[2] == a->words[1])
				memcpy(bios->store[i], a->ts1_base, bios->nodes[i].len);
		return bios->set_status;
	case PNP_GET_DOCKING_STATION_INFORMATION:
		memcpy(a->ts1_base, &bios->dock, sizeof(bios->dock));
		return bios->dock_status;
	}
	return PNP_UNKNOWN_FUNCTION;
}

void model_add(bios_model *m, const u8 *bytes, u16 len, u8 next)
{
	model_node &n = m->nodes[m->n];

	n.bytes = bytes;
	n.len = len;
	n.next = next;
	memcpy(m->store[m->n], bytes, len);
	m->store[m->n][0] = len & 0xff;
	m->store[m->n][1] = len >> 8;
	m->n++;
}

// Puts the model in place of the BIOS, with the module state it needs; leave() restores it.
struct model_scope {
	struct pnp_bios_install_struct hdr;
	struct pnp_bios_install_struct *saved_install;
	struct pnp_dev_node_info saved_info;
	int saved_disabled, saved_curr;
	bool registered;

	bool enter()
	{
		bios = (bios_model *)kzalloc(sizeof(*bios), GFP_KERNEL);
		if (!bios)
			return false;
		bios->max_node_size = 64;
		saved_install = pnp_bios_install;
		saved_info = node_info;
		saved_disabled = pnpbios_disabled;
		saved_curr = pnpbios_dont_use_current_config;
		pnp_bios_install = &hdr;
		pnpbios_dont_use_current_config = 0;
		pnpbios_set_call(model_call);
		registered = false;
		return true;
	}
	// The protocol with the model's nodes on it.
	int start()
	{
		if (pnp_bios_dev_node_info(&node_info))
			return -ENODEV;
		if (pnp_register_protocol(&pnpbios_protocol))
			return -EBUSY;
		registered = true;
		return pnpbios_build_devlist();
	}
	void leave()
	{
		if (registered) {
			struct pnp_dev *dev, *tmp;

			list_for_each_entry_safe(dev, tmp, &pnpbios_protocol.devices, protocol_list)
				__pnp_remove_device(dev);
			pnp_unregister_protocol(&pnpbios_protocol);
			// Registered afresh by the next case.
			memset(&pnpbios_protocol.dev, 0, sizeof(pnpbios_protocol.dev));
		}
		pnpbios_set_call(NULL);
		pnp_bios_install = saved_install;
		node_info = saved_info;
		pnpbios_disabled = saved_disabled;
		pnpbios_dont_use_current_config = saved_curr;
		kfree(bios);
		bios = NULL;
	}
};

struct pnp_dev *device_number(unsigned int number)
{
	struct pnp_dev *dev;

	list_for_each_entry(dev, &pnpbios_protocol.devices, protocol_list)
		if (dev->number == number)
			return dev;
	return NULL;
}

} // namespace

static void node_walk(struct ktest *t)
{
	model_scope s;
	struct ktest_log log;

	KTEST_ASSERT(t, s.enter());
	model_add(bios, node_com, sizeof(node_com), 1);
	model_add(bios, node_rtc, sizeof(node_rtc), 2);
	model_add(bios, node_fixed, sizeof(node_fixed), 0xff);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, s.start(), 0);
	// The node count keeps its low byte only.
	KTEST_EXPECT_EQ(t, node_info.no_nodes, 3);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PnPBIOS: 3 nodes reported by PnP BIOS; 3 recorded by driver"), 1);
	// The node was read in the current configuration into a segment the size of the buffer.
	static const u16 get_words[8] = { PNP_GET_SYS_DEV_NODE, 0, PNP_TS1, 0, PNP_TS2, 1, PNP_DS, 0 };
	KTEST_EXPECT_MEMEQ(t, bios->words, get_words, sizeof(get_words));
	KTEST_EXPECT_EQ(t, bios->ts1_size, 2u);
	KTEST_EXPECT_EQ(t, bios->ts2_size, 64u);

	static const struct {
		unsigned int number;
		const char *id;
		int caps;
		int active;
	} devs[] = {
		{ 0, "PNPee00", PNP_CONFIGURABLE | PNP_DISABLE | PNP_READ | PNP_WRITE, 1 },
		{ 1, "PNPee01", PNP_CONFIGURABLE | PNP_READ | PNP_WRITE, 1 },
		{ 2, "PNPee02", PNP_READ, 1 },
	};
	for (const auto &d : devs) {
		struct pnp_dev *dev = device_number(d.number);

		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_STREQ(t, dev->id->id, d.id);
		KTEST_EXPECT_EQ(t, dev->capabilities, d.caps);
		KTEST_EXPECT_EQ(t, dev->active, d.active);
	}
	struct resource *res = pnp_get_resource(device_number(0), RES_FLAG_IO, 0);
	KTEST_EXPECT(t, res && res->start == 0x3f8 && res->end == 0x3ff);
	// A second walk finds the numbers taken: every node is read, none recorded again.
	KTEST_EXPECT_EQ(t, pnpbios_build_devlist(), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PnPBIOS: 3 nodes reported by PnP BIOS; 0 recorded by driver"), 1);

	// The slots: rights from the attribute word, then node reads and writes.
	struct pnp_dev *com = device_number(0), *rtc = device_number(1), *fixed = device_number(2);
	int sets = bios->sets;
	KTEST_EXPECT_EQ(t, pnpbios_protocol.disable(rtc), -EPERM);	// attributes 0x0081
	KTEST_EXPECT_EQ(t, pnpbios_protocol.get(fixed), -EPERM);
	KTEST_EXPECT_EQ(t, pnpbios_protocol.set(fixed), -EPERM);
	KTEST_EXPECT_EQ(t, pnpbios_protocol.disable(fixed), -EPERM);
	KTEST_EXPECT_EQ(t, bios->sets, sets);

	res->start = 0x2f8;
	res->end = 0x2ff;
	KTEST_EXPECT_EQ(t, pnpbios_protocol.set(com), 0);
	KTEST_EXPECT_EQ(t, bios->sets, sets + 1);
	KTEST_EXPECT_EQ(t, bios->set_node, 0);
	KTEST_EXPECT_EQ(t, bios->set_control, 1);
	// The set was followed by a read back of the node (the last call).
	KTEST_EXPECT_EQ(t, bios->words[0], PNP_GET_SYS_DEV_NODE);
	KTEST_EXPECT(t, bios->written[14] == 0xf8 && bios->written[15] == 0x02);
	KTEST_EXPECT(t, bios->written[16] == 0xf8 && bios->written[17] == 0x02);
	KTEST_EXPECT_EQ(t, bios->written[19], 8);
	pnp_init_resources(com);
	KTEST_EXPECT_EQ(t, pnpbios_protocol.get(com), 0);
	res = pnp_get_resource(com, RES_FLAG_IO, 0);
	KTEST_EXPECT(t, res && res->start == 0x2f8 && res->end == 0x2ff);
	KTEST_EXPECT_EQ(t, com->active, 1);

	// Disabling keeps the tags and zeroes every data byte up to the end tag.
	bios->set_node = 0xee;
	KTEST_EXPECT_EQ(t, pnpbios_protocol.disable(com), 0);
	KTEST_EXPECT_EQ(t, bios->set_node, 0);
	KTEST_EXPECT_EQ(t, bios->set_control, 1);
	static const u8 zeroed[] = { 0x47, 0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0x79, 0x00 };
	KTEST_EXPECT_MEMEQ(t, bios->written + 12, zeroed, sizeof(zeroed));
	KTEST_EXPECT_EQ(t, pnpbios_protocol.get(com), 0);
	KTEST_EXPECT_EQ(t, com->active, 0);

	// A BIOS status turns into the slot's error.
	bios->set_status = PNP_SET_FAILED;
	KTEST_EXPECT_EQ(t, pnpbios_protocol.set(com), -1);
	bios->get_status = PNP_INVALID_HANDLE;
	KTEST_EXPECT_EQ(t, pnpbios_protocol.get(com), -ENODEV);
	s.leave();
}

static void node_sequence(struct ktest *t)
{
	static const struct {
		u8 next[3];		// the number the BIOS gives after each of the three nodes
		u16 fail_on;		// a node number whose read fails (0xffff none)
		const char *summary;
		const char *abort;	// the out-of-sequence line, or NULL
	} cases[] = {
		{ { 2, 0xff, 0xff }, 0xffff, "2 nodes reported by PnP BIOS; 2 recorded by driver", NULL },
		{ { 2, 0xff, 1 }, 0xffff, "2 nodes reported by PnP BIOS; 2 recorded by driver",
		  "Node number 0x1 is out of sequence following node 0x2. Aborting." },
		{ { 2, 0xff, 0 }, 0xffff, "2 nodes reported by PnP BIOS; 2 recorded by driver",
		  "Node number 0x0 is out of sequence following node 0x2. Aborting." },
		{ { 0, 2, 0xff }, 0xffff, "1 node reported by PnP BIOS; 1 recorded by driver",
		  "Node number 0x0 is out of sequence following node 0x0. Aborting." },
		{ { 2, 0xff, 1 }, 2, "1 node reported by PnP BIOS; 1 recorded by driver", NULL },
	};

	for (const auto &c : cases) {
		model_scope s;
		struct ktest_log log;

		KTEST_ASSERT(t, s.enter());
		model_add(bios, node_com, sizeof(node_com), c.next[0]);
		model_add(bios, node_rtc, sizeof(node_rtc), c.next[1]);
		model_add(bios, node_fixed, sizeof(node_fixed), c.next[2]);
		if (c.fail_on != 0xffff) {
			// Node 2 is missing from this BIOS: its read answers "invalid handle".
			bios->nodes[2].bytes = node_rtc;
			memcpy(bios->store[2], bios->store[1], sizeof(bios->store[2]));
		}
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, s.start(), 0);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.summary), 1);
		if (c.abort)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.abort), 1);
		else
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "out of sequence"), 0);
		s.leave();
	}
}

static void node_larger_than_buffer(struct ktest *t)
{
	// A node that claims more than the buffer holds: the BIOS gets a segment of the buffer's
	// size (20 bytes: the header and the I/O item), and the walk ends at the buffer.
	model_scope s;
	struct ktest_log log;

	KTEST_ASSERT(t, s.enter());
	bios->max_node_size = 20;
	model_add(bios, node_com, sizeof(node_com), 0xff);
	bios->store[0][0] = 0xff;
	bios->store[0][1] = 0xff;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, s.start(), 0);
	KTEST_EXPECT_EQ(t, bios->ts2_size, 20u);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "no end tag in resource structure"), 1);
	struct pnp_dev *dev = device_number(0);
	KTEST_ASSERT(t, dev);
	struct resource *res = pnp_get_resource(dev, RES_FLAG_IO, 0);
	KTEST_EXPECT(t, res && res->start == 0x3f8);
	KTEST_EXPECT(t, !pnp_get_resource(dev, RES_FLAG_IRQ, 0));
	s.leave();
}

static void disable_without_end_tag(struct ktest *t)
{
	// A first stream that runs to the node's end without an end tag: the device is still
	// recorded, but disabling it writes nothing back to the BIOS.
	static const u8 node_open[] = {
		0, 0, 0x00, 0x41, 0xd0, 0xee, 0x00, 0x07, 0x00, 0x02, 0x80, 0x00,
		0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08,
		0x22, 0x10, 0x00,
	};
	model_scope s;
	struct ktest_log log;

	KTEST_ASSERT(t, s.enter());
	model_add(bios, node_open, sizeof(node_open), 0xff);
	KTEST_EXPECT_EQ(t, s.start(), 0);
	struct pnp_dev *dev = device_number(0);
	KTEST_ASSERT(t, dev);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, pnpbios_protocol.disable(dev), -EIO);
	KTEST_EXPECT_EQ(t, bios->sets, 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PnPBIOS: Resource structure did not contain an end tag."), 1);
	// What the BIOS holds is untouched.
	KTEST_EXPECT_MEMEQ(t, bios->store[0] + 12, node_open + 12, sizeof(node_open) - 12);
	s.leave();
}

static void current_config_off(struct ktest *t)
{
	// "no-curr": the list comes from the boot configuration; current ones are never asked
	// for. After a fault, nothing is asked at all.
	model_scope s;
	u8 num = 0;

	KTEST_ASSERT(t, s.enter());
	model_add(bios, node_com, sizeof(node_com), 0xff);
	pnpbios_setup((char *)"no-curr");
	KTEST_EXPECT_EQ(t, pnpbios_dont_use_current_config, 1);
	KTEST_EXPECT_EQ(t, s.start(), 0);
	KTEST_EXPECT_EQ(t, bios->words[5], 2);
	KTEST_ASSERT(t, device_number(0));
	int calls = bios->calls;
	KTEST_EXPECT_EQ(t, pnpbios_protocol.get(device_number(0)), -ENODEV);
	KTEST_EXPECT_EQ(t, pnpbios_protocol.set(device_number(0)), -ENODEV);
	u8 *node = (u8 *)kzalloc(64, GFP_KERNEL);
	KTEST_ASSERT(t, node);
	KTEST_EXPECT_EQ(t, pnp_bios_set_dev_node(0, 0, (struct pnp_bios_node *)node),
			PNP_FUNCTION_NOT_SUPPORTED);
	KTEST_EXPECT_EQ(t, bios->calls, calls);
	KTEST_EXPECT_EQ(t, pnp_bios_get_dev_node(&num, 1, (struct pnp_bios_node *)node), 0);
	KTEST_EXPECT_EQ(t, bios->calls, calls + 1);

	pnp_bios_is_utter_crap = 1;
	num = 0;
	KTEST_EXPECT_EQ(t, pnp_bios_get_dev_node(&num, 1, (struct pnp_bios_node *)node),
			PNP_FUNCTION_NOT_SUPPORTED);
	KTEST_EXPECT_EQ(t, bios->calls, calls + 1);
	pnp_bios_is_utter_crap = 0;
	kfree(node);
	s.leave();
}

static void no_bios(struct ktest *t)
{
	// Without the structure every function answers without a call.
	model_scope s;
	struct pnp_dev_node_info info;
	struct pnp_docking_station_info dock;
	struct escd_info_struc escd;
	u8 num = 0;

	KTEST_ASSERT(t, s.enter());
	pnp_bios_install = NULL;
	KTEST_EXPECT_EQ(t, pnp_bios_present(), 0);
	KTEST_EXPECT_EQ(t, pnp_bios_dev_node_info(&info), PNP_FUNCTION_NOT_SUPPORTED);
	KTEST_EXPECT_EQ(t, pnp_bios_get_dev_node(&num, 0, NULL), PNP_FUNCTION_NOT_SUPPORTED);
	KTEST_EXPECT_EQ(t, pnp_bios_dock_station_info(&dock), PNP_FUNCTION_NOT_SUPPORTED);
	KTEST_EXPECT_EQ(t, pnp_bios_escd_info(&escd), PNP_UNKNOWN_FUNCTION);
	KTEST_EXPECT_EQ(t, bios->calls, 0);
	s.leave();
}

static void call_words(struct ktest *t)
{
	// The words each function puts on the BIOS's stack (far pointers as offset, selector).
	model_scope s;
	struct pnp_dev_node_info info;
	struct pnp_docking_station_info dock;
	struct escd_info_struc escd;
	struct pnp_isa_config_struc isa;

	KTEST_ASSERT(t, s.enter());
	static const struct {
		int fn;
		u16 words[8];
		u32 ts1;
	} cases[] = {
		{ 0, { 0x00, 0, PNP_TS1, 2, PNP_TS1, PNP_DS, 0, 0 }, 4 },
		{ 1, { 0x05, 0, PNP_TS1, PNP_DS, 0, 0, 0, 0 }, 10 },
		{ 2, { 0x41, 0, PNP_TS1, 2, PNP_TS1, 4, PNP_TS1, PNP_DS }, 8 },
		{ 3, { 0x40, 0, PNP_TS1, PNP_DS, 0, 0, 0, 0 }, 6 },
	};
	for (const auto &c : cases) {
		switch (c.fn) {
		case 0: pnp_bios_dev_node_info(&info); break;
		case 1: pnp_bios_dock_station_info(&dock); break;
		case 2: pnp_bios_escd_info(&escd); break;
		case 3: pnp_bios_isapnp_config(&isa); break;
		}
		KTEST_EXPECT_MEMEQ(t, bios->words, c.words, sizeof(c.words));
		KTEST_EXPECT_EQ(t, bios->ts1_size, c.ts1);
		KTEST_EXPECT_EQ(t, bios->ts2_size, 0u);
	}
	s.leave();
}

static void status_texts(struct ktest *t)
{
	static const struct {
		u16 status;
		const char *line;
	} cases[] = {
		{ 0x00, "PnPBIOS: mod: function successful" },
		{ 0x7f, "PnPBIOS: mod: unable to set static resources" },
		{ 0x82, "PnPBIOS: mod: function not supported on this system" },
		{ 0x8c, "PnPBIOS: mod: the buffer passed is too small" },
		{ 0x8f, "PnPBIOS: mod: a hardware failure has occurred" },
		{ 0x80, "PnPBIOS: mod: unexpected status 0x80" },
		{ 0x90, "PnPBIOS: mod: unexpected status 0x90" },
	};
	for (const auto &c : cases) {
		struct ktest_log log;
		char line[96];
		int level;

		ktest_log_start(&log);
		pnpbios_print_status("mod", c.status);
		KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line), &level));
		KTEST_EXPECT_STREQ(t, line, c.line);
		KTEST_EXPECT_EQ(t, level, 3);
	}
}

static void parameters(struct ktest *t)
{
	static const struct {
		const char *arg;
		int disabled, no_curr;	// starting from 0, 0
	} cases[] = {
		{ "off", 1, 0 },
		{ "on", 0, 0 },
		{ "no-curr", 0, 1 },
		{ "off, no-curr", 1, 1 },
		{ "off,\t\tno-curr,on", 0, 1 },
		{ "no-curr,curr", 0, 0 },
		{ "offline", 1, 0 },	// only the start of a word counts
		{ "current", 0, 0 },
		{ "x,no-currency", 0, 1 },
	};
	int saved_disabled = pnpbios_disabled, saved_curr = pnpbios_dont_use_current_config;

	for (const auto &c : cases) {
		char buf[32];

		strlcpy(buf, c.arg, sizeof(buf));
		pnpbios_disabled = 0;
		pnpbios_dont_use_current_config = 0;
		KTEST_EXPECT_EQ(t, pnpbios_setup(buf), 1);
		KTEST_EXPECT_MSG(t, pnpbios_disabled == c.disabled, "%s", c.arg);
		KTEST_EXPECT_MSG(t, pnpbios_dont_use_current_config == c.no_curr, "%s", c.arg);
	}
	pnpbios_disabled = saved_disabled;
	pnpbios_dont_use_current_config = saved_curr;
}

static void fill_struct(u8 *p, u8 version, u8 length, bool good_sum)
{
	struct pnp_bios_install_struct *s = (struct pnp_bios_install_struct *)p;
	u8 sum = 0;

	memset(p, 0, sizeof(*s));
	s->signature = PNP_SIGNATURE;
	s->version = version;
	s->length = length;
	s->pm16cseg = 0xf0000;
	s->pm16offset = 0xd10f;
	for (int i = 0; i < length && i < 33; i++)
		sum += p[i];
	s->checksum = good_sum ? (u8)-sum : (u8)(1 - sum);
}

static void install_structure(struct ktest *t)
{
	u8 *area = (u8 *)kzalloc(0x160, GFP_KERNEL);
	struct ktest_log log;

	KTEST_ASSERT(t, area);
	fill_struct(area + 0x00, 0x09, 0x21, true);	// too old
	fill_struct(area + 0x30, 0x10, 0, true);	// no length
	fill_struct(area + 0x60, 0x10, 0x21, false);	// bad sum
	fill_struct(area + 0x90, 0x10, 0x21, true);	// the first good one
	fill_struct(area + 0xc0, 0x10, 0x21, true);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, (u8 *)pnpbios_find(area, 0x140), area + 0x90);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PnPBIOS: Found PnP BIOS installation structure at 0x"), 4);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PnPBIOS: PnP BIOS version 0.9 is not supported"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PnPBIOS: installation structure is invalid, skipping"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PnPBIOS: installation structure is corrupted, skipping"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PnPBIOS: PnP BIOS version 1.0, entry 0xf0000:0xd10f, dseg 0x0"), 1);

	// A length reaching past the area cannot be summed; a structure too close to the end is
	// not looked at.
	memset(area, 0, 0x160);
	fill_struct(area + 0x100, 0x10, 0xff, true);
	fill_struct(area + 0x120, 0x10, 0x21, true);
	ktest_log_start(&log);
	KTEST_EXPECT(t, !pnpbios_find(area, 0x140));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "installation structure is corrupted"), 1);
	kfree(area);
}

namespace {
int helper_runs;
char helper_env[2][48];

int record_helper(char **argv, char **envp)
{
	if (strcmp(argv[0], "/sbin/pnpbios") || strcmp(argv[1], "dock") || argv[2])
		return -EINVAL;
	if (strcmp(envp[0], "HOME=/") || strcmp(envp[1], "PATH=/sbin:/bin:/usr/sbin:/usr/bin") ||
	    envp[4])
		return -EINVAL;
	helper_runs++;
	strlcpy(helper_env[0], envp[2], sizeof(helper_env[0]));
	strlcpy(helper_env[1], envp[3], sizeof(helper_env[1]));
	return 0;
}
} // namespace

static void docking(struct ktest *t)
{
	static const struct {
		u16 status;
		int state;		// what the poll returns
		int runs;		// helper runs so far
		const char *action;
	} polls[] = {
		{ PNP_SUCCESS, 1, 1, "ACTION=add" },
		{ PNP_SUCCESS, 1, 1, "ACTION=add" },
		{ PNP_SYSTEM_NOT_DOCKED, 0, 2, "ACTION=remove" },
		{ PNP_SYSTEM_NOT_DOCKED, 0, 2, "ACTION=remove" },
		{ PNP_SUCCESS, 1, 3, "ACTION=add" },
		{ PNP_HARDWARE_ERROR, -2, 3, "ACTION=add" },
	};
	model_scope s;
	int (*saved)(char **, char **) = pnp_dock_run_helper;
	int last = -1;
	struct ktest_log log;

	KTEST_ASSERT(t, s.enter());
	bios->dock.location_id = 0x1234;
	bios->dock.serial = 0xabcd;
	bios->dock.capabilities = 7;
	helper_runs = 0;
	pnp_dock_run_helper = record_helper;
	ktest_log_start(&log);
	for (const auto &p : polls) {
		bios->dock_status = p.status;
		last = pnp_dock_poll(last);
		KTEST_EXPECT_EQ(t, last, p.state);
		KTEST_EXPECT_EQ(t, helper_runs, p.runs);
		KTEST_EXPECT_STREQ(t, helper_env[0], p.action);
		if (last == -2)
			break;
	}
	KTEST_EXPECT_STREQ(t, helper_env[1], "DOCK=1234/abcd/7");
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PnPBIOS: pnp_dock_thread: a hardware failure has occurred"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PnPBIOS: disabling dock monitoring."), 1);
	// Unsupported ends monitoring without a word.
	bios->dock_status = PNP_FUNCTION_NOT_SUPPORTED;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, pnp_dock_poll(1), -2);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PnPBIOS"), 0);
	pnp_dock_run_helper = saved;
	s.leave();
}

KTEST_SUITE(pnpbios, KTEST_CASE(real_call), KTEST_CASE(real_fault), KTEST_CASE(node_walk),
	    KTEST_CASE(node_sequence), KTEST_CASE(node_larger_than_buffer),
	    KTEST_CASE(disable_without_end_tag),
	    KTEST_CASE(current_config_off), KTEST_CASE(no_bios), KTEST_CASE(call_words),
	    KTEST_CASE(status_texts), KTEST_CASE(parameters), KTEST_CASE(install_structure),
	    KTEST_CASE(docking));
