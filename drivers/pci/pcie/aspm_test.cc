// ASPM on fake PCI Express hierarchies: the states a link may use from both ends' registers and
// the endpoints' acceptable latencies (through a switch), the policy's effect on Link Control,
// links with a PCI bridge or a pre-1.1 device below, a retraining that never ends, and the
// record's end with the last function of its bus.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/ktest_log.h>
#include "../pcie_fixture.h"
#include "../pci.h"

#define EXP 0x40 // the PCI Express capability of every fake here
#define DEVCAP (EXP + 4)
#define LNKCAP (EXP + 12)
#define LNKCTL (EXP + 16)
#define LNKSTA (EXP + 18)

#define RBER 0x8000u
// Link Capabilities: ASPM support (1 L0s, 2 L1), L0s and L1 exit latency encodings, Clock PM.
static u32 lnkcap(u32 support, u32 l0s, u32 l1, bool clkpm)
{
	return support << 10 | l0s << 12 | l1 << 15 | (clkpm ? 1u << 18 : 0);
}
// Device Capabilities of an endpoint: acceptable L0s and L1 encodings (7: no limit).
static u32 devcap(u32 l0s, u32 l1, bool rber = true)
{
	return l0s << 6 | l1 << 9 | (rber ? RBER : 0);
}

// A PCI Express bridge function of the given port type.
static struct fake_fn *fake_port(struct fake_pci *fp, u8 bus, u8 devfn, u8 sec, u8 sub, int type)
{
	struct fake_fn *fn = fake_pci_add_bridge(fp, bus, devfn, sec, sub, false);

	if (fn)
		fake_pci_cap(fn, EXP, PCI_CAP_ID_EXP, (u16)(0x0002 | type << 4));
	return fn;
}

// The fake's policy and switches are the system's: each case puts them back.
struct aspm_saved {
	int policy, disabled, force;
	bool support;
};
static struct aspm_saved aspm_save(void)
{
	return { aspm_policy, aspm_disabled, aspm_force, aspm_support_enabled };
}
static void aspm_restore(const struct aspm_saved &s)
{
	aspm_disabled = 0;
	pcie_aspm_set_policy(s.policy == ASPM_POLICY_POWERSAVE     ? "powersave"
			     : s.policy == ASPM_POLICY_PERFORMANCE ? "performance"
								   : "default");
	aspm_policy = s.policy;
	aspm_disabled = s.disabled;
	aspm_force = s.force;
	aspm_support_enabled = s.support;
}

// Root port 00:01.0 above endpoint 01:00.0, both ends as a case gives them.
static void aspm_link_states(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 rp_cap, ep_cap, ep_devcap;
		u16 rp_ctl, ep_ctl;         // firmware's ASPM Control bits
		int ep_type;
		bool force;
		u32 support, enabled, capable, disable; // after the scan
		u16 after_ep;               // the endpoint's ASPM Control bits after the scan
		u16 save_rp, save_ep;       // Link Control ASPM bits under powersave
	} cases[] = {
		{ "both ends L0s and L1, firmware enabled L1", lnkcap(3, 1, 1, true),
		  lnkcap(3, 1, 1, true), devcap(7, 7), 2, 2, PCI_EXP_TYPE_ENDPOINT, false, 7, 4, 7, 0, 2, 3,
		  3 },
		// The root port's L0s exit (1024 ns) is above the endpoint's 256 ns: the upstream
		// direction's L0s goes, and firmware's setting of it with it.
		{ "L0s too slow for the endpoint", lnkcap(3, 4, 1, false), lnkcap(3, 1, 1, false),
		  devcap(2, 7), 0, 1, PCI_EXP_TYPE_ENDPOINT, false, 7, 0, 6, 0, 0, 3, 2 },
		{ "only one end has L1", lnkcap(3, 1, 1, false), lnkcap(1, 1, 1, false), devcap(7, 7), 0,
		  0, PCI_EXP_TYPE_ENDPOINT, false, 3, 0, 3, 0, 0, 1, 1 },
		{ "a PCI Express to PCI bridge below", lnkcap(3, 1, 1, false), lnkcap(3, 1, 1, false),
		  devcap(7, 7), 0, 0, PCI_EXP_TYPE_PCI_BRIDGE, false, 7, 0, 7, 7, 0, 0, 0 },
		// Firmware's L1 is switched off and nothing is enabled again.
		{ "pre-1.1 endpoint", lnkcap(3, 1, 1, true), lnkcap(3, 1, 1, true), devcap(7, 7, false), 2,
		  2, PCI_EXP_TYPE_ENDPOINT, false, 0, 0, 0, 7, 0, 0, 0 },
		{ "pre-1.1 endpoint, pcie_aspm=force", lnkcap(3, 1, 1, true), lnkcap(3, 1, 1, true),
		  devcap(7, 7, false), 0, 0, PCI_EXP_TYPE_ENDPOINT, true, 7, 0, 7, 0, 0, 3, 3 },
	};
	struct aspm_saved saved = aspm_save();

	for (const auto &c : cases) {
		aspm_restore({ ASPM_POLICY_DEFAULT, 0, c.force, true });
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *rp = fake_port(fp, 0, PCI_DEVFN(1, 0), 1, 3, PCI_EXP_TYPE_ROOT_PORT);
		struct fake_fn *ep = fake_pcie_fn(fp, 1, 0, 0x6a00, c.ep_type == PCI_EXP_TYPE_PCI_BRIDGE,
						  c.ep_type);
		KTEST_ASSERT(t, rp && ep);
		if (c.ep_type == PCI_EXP_TYPE_PCI_BRIDGE)
			fake_pci_set(ep, 0x18, 4, 0x00030201); // its own bus numbers
		fake_pci_set(rp, LNKCAP, 4, c.rp_cap);
		fake_pci_set(ep, LNKCAP, 4, c.ep_cap);
		fake_pci_set(ep, DEVCAP, 4, c.ep_devcap);
		fake_pci_set(rp, LNKCTL, 2, c.rp_ctl);
		fake_pci_set(ep, LNKCTL, 2, c.ep_ctl | (c.ep_cap & (1u << 18) ? 0x100 : 0));
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, port);
		struct pcie_link_state *link = port->link_state;
		KTEST_ASSERT(t, link);
		KTEST_EXPECT(t, link->root == link && link->parent == NULL);
		KTEST_EXPECT_MSG(t, link->aspm_support == c.support && link->aspm_enabled == c.enabled &&
				 link->aspm_capable == c.capable && link->aspm_disable == c.disable,
				 "%s: support %u enabled %u capable %u disable %u", c.what,
				 link->aspm_support, link->aspm_enabled, link->aspm_capable,
				 link->aspm_disable);
		// The default policy keeps what firmware set, where the link allows it.
		KTEST_EXPECT_MSG(t, (fake_pci_get(ep, LNKCTL, 2) & 3) == c.after_ep, "%s: endpoint %u",
				 c.what, fake_pci_get(ep, LNKCTL, 2) & 3);

		KTEST_EXPECT_EQ(t, pcie_aspm_set_policy("powersave\n"), 0);
		KTEST_EXPECT_MSG(t, (fake_pci_get(rp, LNKCTL, 2) & 3) == c.save_rp &&
				 (fake_pci_get(ep, LNKCTL, 2) & 3) == c.save_ep,
				 "%s: powersave root %u endpoint %u", c.what,
				 fake_pci_get(rp, LNKCTL, 2) & 3, fake_pci_get(ep, LNKCTL, 2) & 3);
		// Clock PM follows the policy where both can; a driver may forbid it for good.
		if (link->clkpm_capable) {
			KTEST_EXPECT(t, fake_pci_get(ep, LNKCTL, 2) & 0x100);
			pci_disable_link_state(fake_pci_dev(fp, 1, 0), PCIE_LINK_STATE_CLKPM);
			KTEST_EXPECT_EQ(t, fake_pci_get(ep, LNKCTL, 2) & 0x100, 0u);
			KTEST_EXPECT_EQ(t, link->clkpm_capable, 0u);
			KTEST_EXPECT_EQ(t, fake_pci_get(ep, LNKCTL, 2) & 3, c.save_ep);
		}
		KTEST_EXPECT_EQ(t, pcie_aspm_set_policy("performance"), 0);
		if (!c.disable) {
			KTEST_EXPECT_EQ(t, fake_pci_get(rp, LNKCTL, 2) & 3, 0u);
			KTEST_EXPECT_EQ(t, fake_pci_get(ep, LNKCTL, 2) & 0x103, 0u);
		}
		// The same policy again touches nothing.
		unsigned int writes = rp->writes + ep->writes;
		KTEST_EXPECT_EQ(t, pcie_aspm_set_policy("performance"), 0);
		KTEST_EXPECT_EQ(t, rp->writes + ep->writes, writes);
		fake_pci_free(fp);
	}
	aspm_restore(saved);
}

// Root port 00:01.0, switch upstream port 01:00.0, downstream port 02:00.0, endpoint 03:00.0;
// every end reports an L1 exit latency of 2 us, the endpoint accepts 2 us.
static void aspm_latency_through_switch(struct ktest *t)
{
	struct aspm_saved saved = aspm_save();
	struct fake_pci *fp = fake_pci_new();

	aspm_restore({ ASPM_POLICY_DEFAULT, 0, 0, true });
	KTEST_ASSERT(t, fp);
	struct fake_fn *fns[4] = {
		fake_port(fp, 0, PCI_DEVFN(1, 0), 1, 3, PCI_EXP_TYPE_ROOT_PORT),
		fake_port(fp, 1, 0, 2, 3, PCI_EXP_TYPE_UPSTREAM),
		fake_port(fp, 2, 0, 3, 3, PCI_EXP_TYPE_DOWNSTREAM),
		fake_pcie_fn(fp, 3, 0, 0x6a01, 0, PCI_EXP_TYPE_ENDPOINT),
	};
	for (auto *fn : fns) {
		KTEST_ASSERT(t, fn);
		fake_pci_set(fn, LNKCAP, 4, lnkcap(2, 0, 1, false));
		fake_pci_set(fn, DEVCAP, 4, RBER);
	}
	fake_pci_set(fns[3], DEVCAP, 4, devcap(7, 1));
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *root = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	struct pci_dev *down = fake_pci_dev(fp, 2, 0);
	struct pci_dev *up = fake_pci_dev(fp, 1, 0);
	KTEST_ASSERT(t, root && down && up);
	KTEST_ASSERT(t, root->link_state && down->link_state);
	KTEST_EXPECT(t, up->link_state == NULL);
	KTEST_EXPECT(t, down->link_state->parent == root->link_state);
	KTEST_EXPECT(t, down->link_state->root == root->link_state);
	KTEST_EXPECT_EQ(t, down->link_state->latency_up.l1, 2000u);
	// 2000 ns is not above 2000 ns; 2000 plus the switch's 1000 is.
	KTEST_EXPECT_EQ(t, down->link_state->aspm_capable, 4u);
	KTEST_EXPECT_EQ(t, root->link_state->aspm_capable, 0u);

	// Powersave enables L1 on the endpoint's link only.
	KTEST_EXPECT_EQ(t, pcie_aspm_set_policy("powersave"), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[3], LNKCTL, 2) & 3, 2u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[2], LNKCTL, 2) & 3, 2u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[1], LNKCTL, 2) & 3, 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[0], LNKCTL, 2) & 3, 0u);

	// A driver forbids L1 on its link: off at once and for good.
	pci_disable_link_state(fake_pci_dev(fp, 3, 0), PCIE_LINK_STATE_L1);
	KTEST_EXPECT_EQ(t, down->link_state->aspm_disable, 4u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[3], LNKCTL, 2) & 3, 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[2], LNKCTL, 2) & 3, 0u);
	fake_pci_free(fp);
	aspm_restore(saved);
}

// A link whose training bit never clears: the common clock is given up after a second and both
// ends get their Link Control back.
static void aspm_retrain_never_ends(struct ktest *t)
{
	struct aspm_saved saved = aspm_save();
	struct fake_pci *fp = fake_pci_new();

	aspm_restore({ ASPM_POLICY_DEFAULT, 0, 0, true });
	KTEST_ASSERT(t, fp);
	struct fake_fn *rp = fake_port(fp, 0, PCI_DEVFN(1, 0), 1, 1, PCI_EXP_TYPE_ROOT_PORT);
	struct fake_fn *ep = fake_pcie_fn(fp, 1, 0, 0x6a02, 0, PCI_EXP_TYPE_ENDPOINT);
	KTEST_ASSERT(t, rp && ep);
	fake_pci_set(ep, DEVCAP, 4, RBER);
	fake_pci_set(rp, LNKSTA, 2, 0x1800); // slot clock, training
	fake_pci_set(ep, LNKSTA, 2, 0x1000);
	fake_pci_set(rp, LNKCTL, 2, 0x0000);
	fake_pci_set(ep, LNKCTL, 2, 0x0000);
	unsigned long start = jiffies;
	KTEST_ASSERT(t, fake_pci_scan(fp));
	KTEST_EXPECT_GE(t, jiffies - start, (unsigned long)HZ);
	KTEST_EXPECT_EQ(t, fake_pci_get(rp, LNKCTL, 2), 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(ep, LNKCTL, 2), 0u);
	fake_pci_free(fp);

	// Training done: both ends keep the common clock; the root port was told to retrain.
	fp = fake_pci_new();
	KTEST_ASSERT(t, fp);
	rp = fake_port(fp, 0, PCI_DEVFN(1, 0), 1, 1, PCI_EXP_TYPE_ROOT_PORT);
	ep = fake_pcie_fn(fp, 1, 0, 0x6a02, 0, PCI_EXP_TYPE_ENDPOINT);
	KTEST_ASSERT(t, rp && ep);
	fake_pci_set(ep, DEVCAP, 4, RBER);
	fake_pci_set(rp, LNKSTA, 2, 0x1000);
	fake_pci_set(ep, LNKSTA, 2, 0x1000);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	KTEST_EXPECT_EQ(t, fake_pci_get(rp, LNKCTL, 2), 0x60u);
	KTEST_EXPECT_EQ(t, fake_pci_get(ep, LNKCTL, 2), 0x40u);
	fake_pci_free(fp);
	aspm_restore(saved);
}

// Two functions below a root port: only stopping the last entry of the bus frees the record,
// and ASPM goes off on the link.
static void aspm_exit_with_last_function(struct ktest *t)
{
	struct aspm_saved saved = aspm_save();
	struct fake_pci *fp = fake_pci_new();

	aspm_restore({ ASPM_POLICY_POWERSAVE, 0, 0, true });
	KTEST_ASSERT(t, fp);
	struct fake_fn *rp = fake_port(fp, 0, PCI_DEVFN(1, 0), 1, 1, PCI_EXP_TYPE_ROOT_PORT);
	struct fake_fn *f0 = fake_pcie_fn(fp, 1, 0, 0x6a03, 0x80, PCI_EXP_TYPE_ENDPOINT);
	struct fake_fn *f1 = fake_pcie_fn(fp, 1, 1, 0x6a03, 0x80, PCI_EXP_TYPE_ENDPOINT);
	KTEST_ASSERT(t, rp && f0 && f1);
	struct fake_fn *all[] = { rp, f0, f1 };
	for (auto *fn : all) {
		fake_pci_set(fn, LNKCAP, 4, lnkcap(3, 1, 1, false));
		fake_pci_set(fn, DEVCAP, 4, devcap(7, 7));
	}
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, port && port->link_state);
	// Under powersave the link waits for its device to be enabled.
	KTEST_EXPECT_EQ(t, fake_pci_get(f0, LNKCTL, 2) & 3, 0u);
	pcie_aspm_powersave_config_link(port);
	KTEST_EXPECT_EQ(t, fake_pci_get(f0, LNKCTL, 2) & 3, 3u);
	KTEST_EXPECT_EQ(t, fake_pci_get(f1, LNKCTL, 2) & 3, 3u);
	KTEST_EXPECT_EQ(t, fake_pci_get(rp, LNKCTL, 2) & 3, 3u);

	pcie_aspm_exit_link_state(fake_pci_dev(fp, 1, 0));
	KTEST_EXPECT(t, port->link_state != NULL);
	KTEST_EXPECT_EQ(t, fake_pci_get(f1, LNKCTL, 2) & 3, 3u);
	pcie_aspm_exit_link_state(fake_pci_dev(fp, 1, 1));
	KTEST_EXPECT(t, port->link_state == NULL);
	KTEST_EXPECT_EQ(t, fake_pci_get(f0, LNKCTL, 2) & 3, 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(f1, LNKCTL, 2) & 3, 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(rp, LNKCTL, 2) & 3, 0u);
	fake_pci_free(fp);
	aspm_restore(saved);
}

// The policy text: the current name in brackets; a name that prefixes the text chooses; none is
// -EINVAL; without ASPM control every write is -EPERM.
static void aspm_policy_text(struct ktest *t)
{
	struct aspm_saved saved = aspm_save();
	char buf[64];

	aspm_restore({ ASPM_POLICY_DEFAULT, 0, 0, true });
	pcie_aspm_get_policy(buf);
	KTEST_EXPECT_STREQ(t, buf, "[default] performance powersave ");
	KTEST_EXPECT_EQ(t, pcie_aspm_set_policy("powersavex"), 0);
	pcie_aspm_get_policy(buf);
	KTEST_EXPECT_STREQ(t, buf, "default performance [powersave] ");
	KTEST_EXPECT_EQ(t, pcie_aspm_set_policy("power"), -EINVAL);
	KTEST_EXPECT_EQ(t, pcie_aspm_set_policy(""), -EINVAL);
	pcie_no_aspm();
	KTEST_EXPECT_EQ(t, aspm_policy, (int)ASPM_POLICY_DEFAULT);
	KTEST_EXPECT_EQ(t, pcie_aspm_set_policy("powersave"), -EPERM);

	// Without control a driver's request is refused with a warning and changes nothing.
	struct fake_pci *fp = fake_pci_new();
	KTEST_ASSERT(t, fp);
	struct fake_fn *rp = fake_port(fp, 0, PCI_DEVFN(1, 0), 1, 1, PCI_EXP_TYPE_ROOT_PORT);
	struct fake_fn *ep = fake_pcie_fn(fp, 1, 0, 0x6a04, 0, PCI_EXP_TYPE_ENDPOINT);
	KTEST_ASSERT(t, rp && ep);
	fake_pci_set(rp, LNKCAP, 4, lnkcap(2, 0, 0, false));
	fake_pci_set(ep, LNKCAP, 4, lnkcap(2, 0, 0, false));
	fake_pci_set(ep, DEVCAP, 4, devcap(7, 7));
	fake_pci_set(rp, LNKCTL, 2, 2);
	fake_pci_set(ep, LNKCTL, 2, 2);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *port = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, port && port->link_state);
	struct ktest_log log;
	ktest_log_start(&log);
	pci_disable_link_state(fake_pci_dev(fp, 1, 0), PCIE_LINK_STATE_L1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "can't disable ASPM; OS doesn't have ASPM control"), 1);
	KTEST_EXPECT_EQ(t, port->link_state->aspm_disable, 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(ep, LNKCTL, 2) & 3, 2u);
	fake_pci_free(fp);
	// pcie_aspm=force keeps control with the system.
	aspm_restore({ ASPM_POLICY_PERFORMANCE, 0, 1, true });
	pcie_no_aspm();
	KTEST_EXPECT_EQ(t, aspm_disabled, 0);
	KTEST_EXPECT_EQ(t, aspm_policy, (int)ASPM_POLICY_PERFORMANCE);
	aspm_restore(saved);
}

KTEST_SUITE(pcie_aspm, KTEST_CASE(aspm_link_states), KTEST_CASE(aspm_latency_through_switch),
	    KTEST_CASE(aspm_retrain_never_ends), KTEST_CASE(aspm_exit_with_last_function),
	    KTEST_CASE(aspm_policy_text));
