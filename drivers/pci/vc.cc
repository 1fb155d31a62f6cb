// Virtual Channel state across a reset or a low-power state: the port control word, the
// arbitration tables and each channel's resource control. The hardware only takes a table after
// an explicit load, and a channel comes up only when both ends of the link enable it, from the
// downstream end; the restore order below follows from that.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "pci.h"

#define PCI_VC_PORT_CAP1 0x04
#define PCI_VC_CAP1_EVCC 0x00000007
#define PCI_VC_CAP1_LPEVCC 0x00000070
#define PCI_VC_CAP1_ARB_SIZE 0x00000c00
#define PCI_VC_PORT_CAP2 0x08
#define PCI_VC_CAP2_32_PHASE 0x00000002
#define PCI_VC_CAP2_64_PHASE 0x00000004
#define PCI_VC_CAP2_128_PHASE 0x00000008
#define PCI_VC_CAP2_ARB_OFF 0xff000000
#define PCI_VC_PORT_CTRL 0x0c
#define PCI_VC_PORT_CTRL_LOAD_TABLE 0x00000001
#define PCI_VC_PORT_STATUS 0x0e
#define PCI_VC_PORT_STATUS_TABLE 0x00000001
#define PCI_VC_RES_CAP 0x10
#define PCI_VC_RES_CAP_32_PHASE 0x00000002
#define PCI_VC_RES_CAP_64_PHASE 0x00000004
#define PCI_VC_RES_CAP_128_PHASE 0x00000008
#define PCI_VC_RES_CAP_128_PHASE_TB 0x00000010
#define PCI_VC_RES_CAP_256_PHASE 0x00000020
#define PCI_VC_RES_CAP_ARB_OFF 0xff000000
#define PCI_VC_RES_CTRL 0x14
#define PCI_VC_RES_CTRL_LOAD_TABLE 0x00010000
#define PCI_VC_RES_CTRL_ARB_SELECT 0x000e0000
#define PCI_VC_RES_CTRL_ID 0x07000000
#define PCI_VC_RES_CTRL_ENABLE 0x80000000
#define PCI_VC_RES_STATUS 0x1a
#define PCI_VC_RES_STATUS_TABLE 0x00000001
#define PCI_VC_RES_STATUS_NEGO 0x00000002

static const struct {
	u16 id;
	const char *name;
} vc_caps[] = {
	{ PCI_EXT_CAP_ID_MFVC, "MFVC" },
	{ PCI_EXT_CAP_ID_VC, "VC" },
	{ PCI_EXT_CAP_ID_VC9, "VC9" },
};

static void pci_vc_save_restore_dwords(struct pci_dev *dev, int pos, u8 *buf, int dwords,
				       bool save)
{
	for (int i = 0; i < dwords; i++, buf += 4) {
		u32 v = 0;

		if (save) {
			pci_read_config_dword(dev, pos + i * 4, &v);
			memcpy(buf, &v, 4);
		} else {
			memcpy(&v, buf, 4);
			pci_write_config_dword(dev, pos + i * 4, v);
		}
	}
}

static void pci_vc_load_arb_table(struct pci_dev *dev, int pos)
{
	u16 ctrl = 0;

	pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
	pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE);
	if (pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
		return;
	dev_err(&dev->dev, "VC arbitration table failed to load\n");
}

static void pci_vc_load_port_arb_table(struct pci_dev *dev, int pos, int res)
{
	int ctrl_pos = pos + PCI_VC_RES_CTRL + res * 12;
	int status_pos = pos + PCI_VC_RES_STATUS + res * 12;
	u32 ctrl = 0;

	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
	if (pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_TABLE))
		return;
	dev_err(&dev->dev, "VC%d port arbitration table failed to load\n", res);
}

// Enables channel res on both ends of the link. Root and downstream ports are left to the
// device below them, which enables its partner first.
static void pci_vc_enable(struct pci_dev *dev, int pos, int res)
{
	int ctrl_pos, status_pos, id, pos2, evcc, i, ctrl_pos2 = 0, status_pos2 = 0;
	u32 ctrl = 0, header = 0, cap1 = 0, ctrl2 = 0;
	struct pci_dev *link = NULL;

	if (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT ||
	    pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM)
		return;

	ctrl_pos = pos + PCI_VC_RES_CTRL + res * 12;
	status_pos = pos + PCI_VC_RES_STATUS + res * 12;
	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	id = (int)(ctrl & PCI_VC_RES_CTRL_ID);

	// VC9 has no partner, nor has a device on a root bus.
	pci_read_config_dword(dev, pos, &header);
	if (PCI_EXT_CAP_ID(header) == PCI_EXT_CAP_ID_VC9 || pci_is_root_bus(dev->bus) ||
	    !dev->bus->self)
		goto enable;

	pos2 = pci_find_ext_capability(dev->bus->self, PCI_EXT_CAP_ID_VC);
	if (!pos2)
		goto enable;
	pci_read_config_dword(dev->bus->self, pos2 + PCI_VC_PORT_CAP1, &cap1);
	evcc = (int)(cap1 & PCI_VC_CAP1_EVCC);
	for (i = 1; i < evcc + 1; i++) {
		ctrl_pos2 = pos2 + PCI_VC_RES_CTRL + i * 12;
		status_pos2 = pos2 + PCI_VC_RES_STATUS + i * 12;
		pci_read_config_dword(dev->bus->self, ctrl_pos2, &ctrl2);
		if ((int)(ctrl2 & PCI_VC_RES_CTRL_ID) == id) {
			link = dev->bus->self;
			break;
		}
	}
	if (!link)
		goto enable;

	// A partner still enabled from before is cycled, so that both ends negotiate anew.
	if (ctrl2 & PCI_VC_RES_CTRL_ENABLE) {
		ctrl2 &= ~PCI_VC_RES_CTRL_ENABLE;
		pci_write_config_dword(link, ctrl_pos2, ctrl2);
	}
	ctrl2 |= PCI_VC_RES_CTRL_ENABLE;
	pci_write_config_dword(link, ctrl_pos2, ctrl2);
enable:
	ctrl |= PCI_VC_RES_CTRL_ENABLE;
	pci_write_config_dword(dev, ctrl_pos, ctrl);

	if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
		dev_err(&dev->dev, "VC%d negotiation stuck pending\n", id >> 24);
	if (link && !pci_wait_for_pending(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
		dev_err(&link->dev, "VC%d negotiation stuck pending\n", id >> 24);
}

// Without a saved state: the bytes the capability at pos needs. With one: saves into it or
// restores from it, 0, or -ENOMEM when it was sized for another layout than the device's now.
static int pci_vc_do_save_buffer(struct pci_dev *dev, int pos,
				 struct pci_cap_saved_state *save_state, bool save)
{
	u32 cap1 = 0;
	int evcc, lpevcc, parb_size;
	int i, len = 0;
	u8 *buf = save_state ? (u8 *)save_state->cap.data : NULL;

	if (save_state) {
		int size = pci_vc_do_save_buffer(dev, pos, NULL, save);

		if ((int)save_state->cap.size != size) {
			dev_err(&dev->dev, "VC save buffer size does not match @0x%x\n", pos);
			return -ENOMEM;
		}
	}

	pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
	evcc = (int)(cap1 & PCI_VC_CAP1_EVCC);
	lpevcc = (int)((cap1 & PCI_VC_CAP1_LPEVCC) >> 4);
	parb_size = 1 << ((cap1 & PCI_VC_CAP1_ARB_SIZE) >> 10);

	// Port control first: its arbitration select cannot change once more than one
	// low-priority channel runs.
	if (buf) {
		u16 ctrl = 0;

		if (save) {
			pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
			memcpy(buf, &ctrl, 2);
		} else {
			memcpy(&ctrl, buf, 2);
			pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl);
		}
		buf += 2;
	}
	len += 2;

	if (lpevcc) {
		u32 cap2 = 0;
		int vcarb_offset;

		pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
		vcarb_offset = (int)((cap2 & PCI_VC_CAP2_ARB_OFF) >> 24) * 16;
		if (vcarb_offset) {
			int size, vcarb_phases = 0;

			if (cap2 & PCI_VC_CAP2_128_PHASE)
				vcarb_phases = 128;
			else if (cap2 & PCI_VC_CAP2_64_PHASE)
				vcarb_phases = 64;
			else if (cap2 & PCI_VC_CAP2_32_PHASE)
				vcarb_phases = 32;
			// Four bits per phase for each low-priority channel and channel 0.
			size = ((lpevcc + 1) * vcarb_phases * 4) / 8;
			if (size && buf) {
				pci_vc_save_restore_dwords(dev, pos + vcarb_offset, buf, size / 4,
							   save);
				if (!save)
					pci_vc_load_arb_table(dev, pos);
				buf += size;
			}
			len += size;
		}
	}

	for (i = 0; i < evcc + 1; i++) {
		u32 cap = 0;
		int parb_offset;

		pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + i * 12, &cap);
		parb_offset = (int)((cap & PCI_VC_RES_CAP_ARB_OFF) >> 24) * 16;
		if (parb_offset) {
			int size, parb_phases = 0;

			if (cap & PCI_VC_RES_CAP_256_PHASE)
				parb_phases = 256;
			else if (cap & (PCI_VC_RES_CAP_128_PHASE | PCI_VC_RES_CAP_128_PHASE_TB))
				parb_phases = 128;
			else if (cap & PCI_VC_RES_CAP_64_PHASE)
				parb_phases = 64;
			else if (cap & PCI_VC_RES_CAP_32_PHASE)
				parb_phases = 32;
			size = (parb_size * parb_phases) / 8;
			if (size && buf) {
				pci_vc_save_restore_dwords(dev, pos + parb_offset, buf, size / 4,
							   save);
				buf += size;
			}
			len += size;
		}

		if (buf) {
			int ctrl_pos = pos + PCI_VC_RES_CTRL + i * 12;

			if (save) {
				u32 v = 0;

				pci_read_config_dword(dev, ctrl_pos, &v);
				memcpy(buf, &v, 4);
			} else {
				u32 tmp = 0, ctrl;

				// The enable bit is left as the channel is now: enabling goes
				// through the link partner below.
				memcpy(&ctrl, buf, 4);
				pci_read_config_dword(dev, ctrl_pos, &tmp);
				tmp &= PCI_VC_RES_CTRL_ENABLE;
				tmp |= ctrl & ~PCI_VC_RES_CTRL_ENABLE;
				pci_write_config_dword(dev, ctrl_pos, tmp);
				if (ctrl & PCI_VC_RES_CTRL_ARB_SELECT)
					pci_vc_load_port_arb_table(dev, pos, i);
				if ((ctrl ^ tmp) & PCI_VC_RES_CTRL_ENABLE)
					pci_vc_enable(dev, pos, i);
			}
			buf += 4;
		}
		len += 4;
	}
	return buf ? 0 : len;
}

void pci_allocate_vc_save_buffers(struct pci_dev *dev)
{
	for (const auto &c : vc_caps) {
		int len, pos = pci_find_ext_capability(dev, c.id);

		if (!pos)
			continue;
		len = pci_vc_do_save_buffer(dev, pos, NULL, false);
		if (pci_add_ext_cap_save_buffer(dev, c.id, (unsigned int)len))
			dev_err(&dev->dev, "unable to preallocate %s save buffer\n", c.name);
	}
}

int pci_save_vc_state(struct pci_dev *dev)
{
	for (const auto &c : vc_caps) {
		struct pci_cap_saved_state *save_state;
		int pos, ret;

		pos = pci_find_ext_capability(dev, c.id);
		if (!pos)
			continue;
		save_state = pci_find_saved_ext_cap(dev, c.id);
		if (!save_state) {
			dev_err(&dev->dev, "%s buffer not found in %s\n", c.name, "pci_save_vc_state");
			return -ENOMEM;
		}
		ret = pci_vc_do_save_buffer(dev, pos, save_state, true);
		if (ret) {
			dev_err(&dev->dev, "%s save unsuccessful %s\n", c.name, "pci_save_vc_state");
			return ret;
		}
	}
	return 0;
}

void pci_restore_vc_state(struct pci_dev *dev)
{
	for (const auto &c : vc_caps) {
		struct pci_cap_saved_state *save_state;
		int pos;

		pos = pci_find_ext_capability(dev, c.id);
		save_state = pci_find_saved_ext_cap(dev, c.id);
		if (!save_state || !pos)
			continue;
		pci_vc_do_save_buffer(dev, pos, save_state, false);
	}
}
