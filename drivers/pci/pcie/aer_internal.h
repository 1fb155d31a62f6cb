// The AER service's records, shared with its suites.
#pragma once
#include <norvo/interrupt.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/tracepoint.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>
#include "portdrv.h"

#define AER_ERROR_SOURCES_MAX 100
#define AER_MAX_MULTI_ERR_DEVICES 5

#define AER_PHYSICAL_LAYER_ERROR 0
#define AER_DATA_LINK_LAYER_ERROR 1
#define AER_TRANSACTION_LAYER_ERROR 2

#define AER_RECEIVER_ID 0
#define AER_REQUESTER_ID 1
#define AER_COMPLETER_ID 2
#define AER_TRANSMITTER_ID 3

struct aer_err_source {
	u32 status; // Root Error Status
	u32 id;     // Error Source Identification
};

struct aer_rpc {
	struct pcie_device *rpd;
	struct work_struct dpc_handler; // runs aer_isr
	struct aer_err_source e_sources[AER_ERROR_SOURCES_MAX];
	u16 prod_idx;
	u16 cons_idx;
	int isr;
	spinlock_t e_lock;      // the ring and the port's root status registers
	struct mutex rpc_mutex; // one source processed at a time
	wait_queue_head_t wait_release;
};

struct aer_err_info {
	struct pci_dev *dev[AER_MAX_MULTI_ERR_DEVICES];
	int error_dev_num;
	unsigned int id : 16;
	unsigned int severity : 2;
	unsigned int multi_error_valid : 1;
	unsigned int first_error : 5;
	unsigned int tlp_header_valid : 1;
	u32 status;
	u32 mask;
	struct aer_header_log_regs tlp;
};

DECLARE_TRACE(aer_event, TP_PROTO(const char *dev_name, u32 status, u8 severity),
	      TP_ARGS(dev_name, status, severity));

extern "C" {
const char *aer_severity_name(int severity);
int aer_get_layer_error(int severity, u32 status);
int aer_get_agent_id(int severity, u32 status);
void aer_print_error(struct pci_dev *dev, struct aer_err_info *info);
void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info);
bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info);
int get_device_error_info(struct pci_dev *dev, struct aer_err_info *info);
// One source from the ring, as the work item takes it.
void aer_isr_one_error(struct pci_dev *port, const struct aer_err_source *e_src);
irqreturn_t aer_irq(int irq, void *context);
pci_ers_result_t aer_root_reset(struct pci_dev *dev);
void aer_error_resume(struct pci_dev *dev);
}
