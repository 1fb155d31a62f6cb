// Native PCI Express hot-plug, shared by its files: the controller (pciehp_hpc.cc) drives the
// port's Slot Capabilities, Control and Status registers; the slot logic (pciehp_ctrl.cc) turns
// the controller's events into the slot's state machine on an ordered work queue; pciehp_pci.cc
// adds and removes the devices below; pciehp_core.cc is the port service and the slot's
// hot-plug operations. Slot Control is written only under ctrl_lock; `state` and the button's
// delayed work are guarded by slot->lock, never held across enable or disable, which
// hotplug_lock serialises.
#pragma once
#include <norvo/pci_hotplug.h>
#include <norvo/pcieport_if.h>
#include <norvo/interrupt.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/timer.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>

extern "C" {
extern bool pciehp_poll_mode;
extern int pciehp_poll_time;
extern bool pciehp_debug;
extern bool pciehp_force;
}

#define PCIEHP_NAME "pciehp"

#define dbg(format, ...)                                                                 \
	do {                                                                             \
		if (pciehp_debug)                                                        \
			printk(KERN_DEBUG "%s: " format, PCIEHP_NAME, ##__VA_ARGS__);   \
	} while (0)
#define ctrl_dbg(ctrl, format, ...)                                                      \
	do {                                                                             \
		if (pciehp_debug)                                                        \
			dev_printk(KERN_DEBUG, &(ctrl)->pcie->device, format, ##__VA_ARGS__); \
	} while (0)
#define ctrl_err(ctrl, format, ...) dev_err(&(ctrl)->pcie->device, format, ##__VA_ARGS__)
#define ctrl_info(ctrl, format, ...) dev_info(&(ctrl)->pcie->device, format, ##__VA_ARGS__)
#define ctrl_warn(ctrl, format, ...) dev_warn(&(ctrl)->pcie->device, format, ##__VA_ARGS__)

// Slot Capabilities, Control and Status bits as the service uses them.
enum : u32 {
	SLTCAP_ABP = 0x00000001,      // attention button
	SLTCAP_PCP = 0x00000002,      // power controller
	SLTCAP_MRLSP = 0x00000004,    // MRL sensor
	SLTCAP_AIP = 0x00000008,      // attention indicator
	SLTCAP_PIP = 0x00000010,      // power indicator
	SLTCAP_HPS = 0x00000020,      // hot-plug surprise
	SLTCAP_EIP = 0x00020000,      // electromechanical interlock
	SLTCAP_NCCS = 0x00040000,     // no command-completed support
	SLTCAP_PSN_SHIFT = 19,        // physical slot number, bits 19-31
};
enum : u16 {
	SLTCTL_ABPE = 0x0001,
	SLTCTL_PFDE = 0x0002,
	SLTCTL_MRLSCE = 0x0004,
	SLTCTL_PDCE = 0x0008,
	SLTCTL_CCIE = 0x0010,
	SLTCTL_HPIE = 0x0020,
	SLTCTL_AIC = 0x00c0,          // attention indicator: 1 on, 2 blink, 3 off
	SLTCTL_ATTN_IND_ON = 0x0040,
	SLTCTL_ATTN_IND_BLINK = 0x0080,
	SLTCTL_ATTN_IND_OFF = 0x00c0,
	SLTCTL_PIC = 0x0300,          // power indicator, the same codes
	SLTCTL_PWR_IND_ON = 0x0100,
	SLTCTL_PWR_IND_BLINK = 0x0200,
	SLTCTL_PWR_IND_OFF = 0x0300,
	SLTCTL_PCC = 0x0400,          // set: power off
	SLTCTL_PWR_ON = 0x0000,
	SLTCTL_PWR_OFF = 0x0400,
	SLTCTL_DLLSCE = 0x1000,
	SLTCTL_EVENT_MASK = 0x103f,   // the enables notifications own

	SLTSTA_ABP = 0x0001,
	SLTSTA_PFD = 0x0002,
	SLTSTA_MRLSC = 0x0004,
	SLTSTA_PDC = 0x0008,
	SLTSTA_CC = 0x0010,
	SLTSTA_MRLSS = 0x0020,        // set: latch open
	SLTSTA_PDS = 0x0040,
	SLTSTA_DLLSC = 0x0100,
	SLTSTA_EVENTS = 0x011f,       // the write-one-to-clear event bits

	LNKCTL_LD = 0x0010,
	LNKSTA_NLW = 0x03f0,
	LNKSTA_LT = 0x0800,
	LNKSTA_DLLLA = 0x2000,
	LNKSTA_CLS = 0x000f,
};
#define LNKCAP_DLLLARC 0x00100000u

#define PCIE_SLOT_CAP_OFF 0x14
#define PCIE_SLOT_CTRL_OFF 0x18
#define PCIE_SLOT_STATUS_OFF 0x1a

enum pciehp_slot_state : u8 {
	STATIC_STATE = 0,
	BLINKINGON_STATE = 1,
	BLINKINGOFF_STATE = 2,
	POWERON_STATE = 3,
	POWEROFF_STATE = 4,
};

enum pciehp_event_type : u32 {
	INT_PRESENCE_ON = 1,
	INT_PRESENCE_OFF = 2,
	INT_SWITCH_CLOSE = 3,
	INT_SWITCH_OPEN = 4,
	INT_POWER_FAULT = 5,
	INT_BUTTON_PRESS = 7,
	INT_LINK_UP = 10,
	INT_LINK_DOWN = 11,
};

// How long the button's window lasts before its action runs.
#define PCIEHP_BUTTON_WINDOW (5 * HZ)

struct controller;

struct slot {
	u8 state;                      // (lock)
	struct controller *ctrl;
	struct hotplug_slot *hotplug_slot;
	struct delayed_work work;      // (lock) the button window's end
	struct mutex lock;
	struct mutex hotplug_lock;     // serialises enable and disable
	struct workqueue_struct *wq;
};

struct event_info {
	u32 event_type;
	struct slot *p_slot;
	struct work_struct work;
};

struct power_work_info {
	struct slot *p_slot;
	struct work_struct work;
	unsigned int req;
#define DISABLE_REQ 0
#define ENABLE_REQ 1
};

struct controller {
	struct mutex ctrl_lock;        // one Slot Control command at a time
	struct pcie_device *pcie;
	struct slot *slot;
	wait_queue_head_t queue;       // command completion
	u32 slot_cap;
	u16 slot_ctrl;                 // (ctrl_lock) the last value written
	struct timer_list poll_timer;
	unsigned long cmd_started;     // jiffies of the last command
	unsigned int cmd_busy : 1;
	unsigned int link_active_reporting : 1;
	unsigned int notification_enabled : 1;
	unsigned int power_fault_detected;
};

#define ATTN_BUTTN(ctrl) ((ctrl)->slot_cap & SLTCAP_ABP)
#define POWER_CTRL(ctrl) ((ctrl)->slot_cap & SLTCAP_PCP)
#define MRL_SENS(ctrl) ((ctrl)->slot_cap & SLTCAP_MRLSP)
#define ATTN_LED(ctrl) ((ctrl)->slot_cap & SLTCAP_AIP)
#define PWR_LED(ctrl) ((ctrl)->slot_cap & SLTCAP_PIP)
#define HP_SUPR_RM(ctrl) ((ctrl)->slot_cap & SLTCAP_HPS)
#define EMI(ctrl) ((ctrl)->slot_cap & SLTCAP_EIP)
#define NO_CMD_CMPL(ctrl) ((ctrl)->slot_cap & SLTCAP_NCCS)
#define PSN(ctrl) ((ctrl)->slot_cap >> SLTCAP_PSN_SHIFT)

static inline struct pci_dev *ctrl_dev(struct controller *ctrl)
{
	return ctrl->pcie->port;
}

static inline const char *slot_name(struct slot *slot)
{
	return hotplug_slot_name(slot->hotplug_slot);
}

extern "C" {
// The controller (pciehp_hpc.cc).
struct controller *pcie_init(struct pcie_device *dev);
int pcie_init_notification(struct controller *ctrl);
void pcie_enable_notification(struct controller *ctrl);
void pcie_disable_notification(struct controller *ctrl);
void pciehp_release_ctrl(struct controller *ctrl);
irqreturn_t pcie_isr(int irq, void *dev_id);
void pciehp_get_attention_status(struct slot *slot, u8 *status);
void pciehp_get_power_status(struct slot *slot, u8 *status);
void pciehp_get_latch_status(struct slot *slot, u8 *status);
void pciehp_get_adapter_status(struct slot *slot, u8 *status);
int pciehp_query_power_fault(struct slot *slot);
void pciehp_set_attention_status(struct slot *slot, u8 value);
void pciehp_green_led_on(struct slot *slot);
void pciehp_green_led_off(struct slot *slot);
void pciehp_green_led_blink(struct slot *slot);
int pciehp_power_on_slot(struct slot *slot);
void pciehp_power_off_slot(struct slot *slot);
int pciehp_check_link_status(struct controller *ctrl);
bool pciehp_check_link_active(struct controller *ctrl);
int pciehp_reset_slot(struct slot *slot, int probe);

// Slot detection (pciehp_acpi.cc).
int pciehp_acpi_slot_detection_init(void);
int pciehp_acpi_slot_detection_check(struct pci_dev *dev);

// The slot logic (pciehp_ctrl.cc).
u8 pciehp_handle_attention_button(struct slot *p_slot);
u8 pciehp_handle_switch_change(struct slot *p_slot);
u8 pciehp_handle_presence_change(struct slot *p_slot);
u8 pciehp_handle_power_fault(struct slot *p_slot);
void pciehp_handle_linkstate_change(struct slot *p_slot);
int pciehp_enable_slot(struct slot *p_slot);
int pciehp_disable_slot(struct slot *p_slot);
int pciehp_sysfs_enable_slot(struct slot *p_slot);
int pciehp_sysfs_disable_slot(struct slot *p_slot);
void pciehp_queue_pushbutton_work(struct work_struct *work);

// The service's probe and remove (pciehp_core.cc), for the suites that drive a port of their own.
int pciehp_probe_service(struct pcie_device *dev);
void pciehp_remove_service(struct pcie_device *dev);

// Devices below the slot (pciehp_pci.cc).
int pciehp_configure_device(struct slot *p_slot);
int pciehp_unconfigure_device(struct slot *p_slot);
}
