// AER on fake PCI Express functions: the layer and agent a status word names, and one error
// source from a root port's ring taken to the log as the port and the devices that logged it
// report it: the port's own correctable error found by its status registers, a correctable and
// an uncorrectable error in one root status handled in that order, and a multiple error logged
// by six functions of which only five are handled.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "../pcie_fixture.h"
#include "aer_internal.h"

#define AER_POS 0x100

// AER's status registers clear the bits written with one, as the hardware's do.
static void aer_w1c_hook(struct fake_fn *fn, int where, int size, u32 val)
{
	if (size == 4 && (where == AER_POS + PORT_ERR_UNCOR_STATUS ||
			  where == AER_POS + PORT_ERR_COR_STATUS ||
			  where == AER_POS + PORT_ERR_ROOT_STATUS))
		fn->cfg[where >> 2] &= ~val;
	else
		fake_pci_store(fn, where, size, val);
}

static void with_aer(struct fake_fn *fn)
{
	fake_pcie_ext_cap(fn, AER_POS, PORT_EXT_CAP_ID_ERR, 0);
	fake_pci_set(fn, 0x40 + PCI_EXP_DEVCTL, 2, PORT_EXP_DEVCTL_ERR_ENABLES);
	fn->write_hook = aer_w1c_hook;
}

// A root port 00:01.0 above bus 1 with n endpoint functions 01:00.0 ... 01:00.n-1 (only
// device 0 sits below a port), all with AER.
static struct fake_pci *aer_fixture(int n)
{
	struct fake_pci *fp = fake_pci_new();

	if (!fp)
		return NULL;
	struct fake_fn *port = fake_pcie_port(fp, 0, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 1, 1, 0);
	if (!port)
		goto fail;
	with_aer(port);
	for (int i = 0; i < n; i++) {
		struct fake_fn *ep = fake_pcie_fn(fp, 1, PCI_DEVFN(0, i), (u16)(0x0a00 + i),
						  n > 1 ? 0x80 : 0, PCI_EXP_TYPE_ENDPOINT);
		if (!ep)
			goto fail;
		with_aer(ep);
	}
	if (!fake_pci_scan(fp))
		goto fail;
	// The status search only trusts enabled functions.
	atomic_set(&fake_pci_dev(fp, 0, PCI_DEVFN(1, 0))->enable_cnt, 1);
	for (int i = 0; i < n; i++)
		atomic_set(&fake_pci_dev(fp, 1, PCI_DEVFN(0, i))->enable_cnt, 1);
	return fp;
fail:
	fake_pci_free(fp);
	return NULL;
}

static void layer_and_agent(struct ktest *t)
{
	static const struct {
		int severity;
		u32 status;
		int layer, agent;
	} cases[] = {
		{ AER_CORRECTABLE, 0x00000001, AER_PHYSICAL_LAYER_ERROR, AER_RECEIVER_ID },
		{ AER_CORRECTABLE, 0x00000041, AER_PHYSICAL_LAYER_ERROR, AER_RECEIVER_ID },
		{ AER_CORRECTABLE, 0x00000040, AER_DATA_LINK_LAYER_ERROR, AER_RECEIVER_ID },
		{ AER_CORRECTABLE, 0x00001000, AER_DATA_LINK_LAYER_ERROR, AER_TRANSMITTER_ID },
		{ AER_CORRECTABLE, 0x00002000, AER_TRANSACTION_LAYER_ERROR, AER_RECEIVER_ID },
		{ AER_NONFATAL, 0x00000010, AER_DATA_LINK_LAYER_ERROR, AER_RECEIVER_ID },
		{ AER_NONFATAL, 0x00001000, AER_TRANSACTION_LAYER_ERROR, AER_RECEIVER_ID },
		{ AER_FATAL, 0x00008000, AER_TRANSACTION_LAYER_ERROR, AER_COMPLETER_ID },
		{ AER_NONFATAL, 0x00004000, AER_TRANSACTION_LAYER_ERROR, AER_REQUESTER_ID },
		{ AER_NONFATAL, 0x00108000, AER_TRANSACTION_LAYER_ERROR, AER_COMPLETER_ID },
	};

	for (const auto &c : cases) {
		int layer = aer_get_layer_error(c.severity, c.status);
		int agent = aer_get_agent_id(c.severity, c.status);
		KTEST_EXPECT_MSG(t, layer == c.layer && agent == c.agent,
				 "severity %d status %08x: layer %d agent %d", c.severity, c.status,
				 layer, agent);
	}
}

// Each of n texts found in the log since r, in this order, each once.
static bool log_in_order(struct ktest_log *r, const char *const *want, int n)
{
	char line[192];
	int next = 0;

	while (ktest_log_next(r, line, sizeof(line))) {
		for (int i = 0; i < n; i++)
			if (strstr(line, want[i])) {
				if (i != next)
					return false;
				next++;
				break;
			}
	}
	return next == n;
}

static void port_correctable_by_status(struct ktest *t)
{
	struct fake_pci *fp = aer_fixture(1);

	KTEST_ASSERT(t, fp);
	struct fake_fn *pfn = &fp->fn[0];
	struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	fake_pci_set(pfn, AER_POS + PORT_ERR_COR_STATUS, 4, 0x2001);
	fake_pci_set(pfn, AER_POS + PORT_ERR_COR_MASK, 4, 0x2000);
	struct ktest_log log;
	ktest_log_start(&log);
	// A source id on bus 0 cannot be trusted: the registers decide.
	struct aer_err_source src = { PORT_ERR_ROOT_COR_RCV, 0x0008 };
	aer_isr_one_error(port, &src);
	static const char *const want[] = {
		"007e:00:01.0: AER: Corrected error received: id=0008",
		"007e:00:01.0: PCIe Bus Error: severity=Corrected, type=Physical Layer, id=0008(Receiver ID)",
		"007e:00:01.0:   device [1b36:0001] error status/mask=00002001/00002000",
		"007e:00:01.0:    [ 0] Receiver Error        ",
	};
	KTEST_EXPECT(t, log_in_order(&log, want, 4));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "[13]"), 0); // masked bits are not named
	// The First Error Pointer is an uncorrectable error's: a corrected one is never "First".
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "(First)"), 0);
	// Handled by clearing what it logged; a corrected error needs no recovery.
	KTEST_EXPECT_EQ(t, fake_pci_get(pfn, AER_POS + PORT_ERR_COR_STATUS, 4), 0u);
	ktest_log_start(&log);
	// An id naming another device on a non-zero bus, without multi: nobody is the source.
	src.id = 0x0300;
	fake_pci_set(pfn, AER_POS + PORT_ERR_COR_STATUS, 4, 0x1);
	aer_isr_one_error(port, &src);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PCIe Bus Error"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "AER: Corrected error received: id=0300"), 1);
	fake_pci_free(fp);
}

static void correctable_then_uncorrectable(struct ktest *t)
{
	struct fake_pci *fp = aer_fixture(1);

	KTEST_ASSERT(t, fp);
	struct fake_fn *ep = &fp->fn[1];
	struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	fake_pci_set(ep, AER_POS + PORT_ERR_COR_STATUS, 4, 0x40);
	fake_pci_set(ep, AER_POS + PORT_ERR_UNCOR_STATUS, 4, 0x1000);
	fake_pci_set(ep, AER_POS + PORT_ERR_CAP, 4, 12);
	fake_pci_set(ep, AER_POS + PORT_ERR_HEADER_LOG, 4, 0x4a000001);
	fake_pci_set(ep, AER_POS + PORT_ERR_HEADER_LOG + 12, 4, 0x0000beef);
	struct ktest_log log;
	ktest_log_start(&log);
	struct aer_err_source src = { PORT_ERR_ROOT_COR_RCV | PORT_ERR_ROOT_UNCOR_RCV,
				      0x0100u << 16 | 0x0100 };
	aer_isr_one_error(port, &src);
	static const char *const want[] = {
		"AER: Corrected error received: id=0100",
		"007e:01:00.0: PCIe Bus Error: severity=Corrected, type=Data Link Layer, id=0100(Receiver ID)",
		"    [ 6] Bad TLP               ",
		"AER: Uncorrected (Non-Fatal) error received: id=0100",
		"PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, id=0100(Receiver ID)",
		"  device [1234:0a00] error status/mask=00001000/00000000",
		"   [12] Poisoned TLP           (First)",
		"  TLP Header: 4a000001 00000000 00000000 0000beef",
		// Nobody drives the function: recovery cannot go on.
		"007e:01:00.0: AER: Device recovery failed",
	};
	KTEST_EXPECT(t, log_in_order(&log, want, 9));
	KTEST_EXPECT_EQ(t, fake_pci_get(ep, AER_POS + PORT_ERR_COR_STATUS, 4), 0u);
	fake_pci_free(fp);
}

static void multi_error_five_devices(struct ktest *t)
{
	struct fake_pci *fp = aer_fixture(6);

	KTEST_ASSERT(t, fp);
	for (int i = 1; i <= 6; i++)
		fake_pci_set(&fp->fn[i], AER_POS + PORT_ERR_COR_STATUS, 4, 0x1);
	struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct ktest_log log;
	ktest_log_start(&log);
	struct aer_err_source src = { PORT_ERR_ROOT_COR_RCV | PORT_ERR_ROOT_MULTI_COR_RCV, 0x0100 };
	aer_isr_one_error(port, &src);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
			"AER: Multiple Corrected error received: id=0100"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PCIe Bus Error: severity=Corrected"), 5);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Error of this Agent(0100) is reported first"), 1);
	// The sixth is left as it logged it.
	KTEST_EXPECT_EQ(t, fake_pci_get(&fp->fn[5], AER_POS + PORT_ERR_COR_STATUS, 4), 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(&fp->fn[6], AER_POS + PORT_ERR_COR_STATUS, 4), 1u);
	fake_pci_free(fp);
}

static void ring_work_noop(struct work_struct *)
{
}

// The ring: a full ring drops the newest source silently and still answers handled.
static void ring_drops_newest_when_full(struct ktest *t)
{
	struct fake_pci *fp = aer_fixture(0);

	KTEST_ASSERT(t, fp);
	struct fake_fn *pfn = &fp->fn[0];
	struct pcie_device srv = {};
	srv.port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct aer_rpc *rpc = (struct aer_rpc *)kzalloc(sizeof(*rpc), GFP_KERNEL);
	KTEST_ASSERT(t, rpc);
	spin_lock_init(&rpc->e_lock);
	rpc->rpd = &srv;
	set_service_data(&srv, rpc);
	// Nothing received: not ours.
	KTEST_EXPECT_EQ(t, aer_irq(0, &srv), IRQ_NONE);
	// The work item is not the service's: the test looks only at the ring.
	INIT_WORK(&rpc->dpc_handler, ring_work_noop);
	rpc->cons_idx = 5;
	rpc->prod_idx = 4; // the next slot is the consumer's
	fake_pci_set(pfn, AER_POS + PORT_ERR_ROOT_ERR_SRC, 4, 0x01000100);
	fake_pci_set(pfn, AER_POS + PORT_ERR_ROOT_STATUS, 4, PORT_ERR_ROOT_COR_RCV);
	KTEST_EXPECT_EQ(t, aer_irq(0, &srv), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, rpc->prod_idx, 4);
	// The status was cleared all the same, so the port can signal again.
	KTEST_EXPECT_EQ(t, fake_pci_get(pfn, AER_POS + PORT_ERR_ROOT_STATUS, 4), 0u);
	// With room the source is stored at the producer, which wraps from 99 to 0.
	rpc->cons_idx = 50;
	rpc->prod_idx = 99;
	fake_pci_set(pfn, AER_POS + PORT_ERR_ROOT_STATUS, 4, PORT_ERR_ROOT_UNCOR_RCV);
	KTEST_EXPECT_EQ(t, aer_irq(0, &srv), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, rpc->prod_idx, 0);
	KTEST_EXPECT_EQ(t, rpc->e_sources[99].status, (u32)PORT_ERR_ROOT_UNCOR_RCV);
	KTEST_EXPECT_EQ(t, rpc->e_sources[99].id, 0x01000100u);
	flush_work(&rpc->dpc_handler);
	kfree(rpc);
	fake_pci_free(fp);
}

KTEST_SUITE(pcie_aer, KTEST_CASE(layer_and_agent), KTEST_CASE(port_correctable_by_status),
	    KTEST_CASE(correctable_then_uncorrectable), KTEST_CASE(multi_error_five_devices),
	    KTEST_CASE(ring_drops_newest_when_full));
