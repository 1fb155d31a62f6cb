// The embedded controller's objects (ec.cc), for the sleep code and the suites.
#pragma once
#include <acpi/acpi_bus.h>
#include <norvo/kref.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>

#define ACPI_EC_FLAG_OBF 0x01
#define ACPI_EC_FLAG_IBF 0x02
#define ACPI_EC_FLAG_CMD 0x08
#define ACPI_EC_FLAG_BURST 0x10
#define ACPI_EC_FLAG_SCI 0x20

#define ACPI_EC_COMMAND_READ 0x80
#define ACPI_EC_COMMAND_WRITE 0x81
#define ACPI_EC_BURST_ENABLE 0x82
#define ACPI_EC_BURST_DISABLE 0x83
#define ACPI_EC_COMMAND_QUERY 0x84

// Bits of acpi_ec.flags.
enum {
	EC_FLAGS_QUERY_PENDING,
	EC_FLAGS_HANDLERS_INSTALLED,
	EC_FLAGS_STARTED,
	EC_FLAGS_STOPPED,
	EC_FLAGS_COMMAND_STORM,
};

struct transaction;

struct acpi_ec {
	acpi_handle handle;
	unsigned long gpe;
	unsigned long command_addr;
	unsigned long data_addr;
	bool global_lock;
	unsigned long flags;
	unsigned long reference_count;
	struct mutex mutex;
	wait_queue_head_t wait;
	struct list_head list;
	struct transaction *curr;
	spinlock_t lock;
	struct work_struct work;
	// Which of its two ports this EC holds as I/O regions (and so releases).
	bool data_port_held, cmd_port_held;
};

struct transaction {
	const u8 *wdata;
	u8 *rdata;
	unsigned short irq_count;
	u8 command;
	u8 wi;
	u8 ri;
	u8 wlen;
	u8 rlen;
	u8 flags;
	unsigned long timestamp;
};

typedef int (*acpi_ec_query_func)(void *data);

struct acpi_ec_query_handler {
	struct list_head node;
	acpi_ec_query_func func;
	acpi_handle handle;
	void *data;
	u8 query_bit;
	struct kref kref;
};

// How the EC's two ports are reached; the suites put a fake controller behind them.
struct acpi_ec_io {
	u8 (*read)(unsigned long port);
	void (*write)(u8 value, unsigned long port);
};

extern "C" {
extern struct acpi_ec *first_ec, *boot_ec;
extern const struct acpi_ec_io *acpi_ec_io;
// Back to the real ports.
void acpi_ec_io_reset(void);
extern unsigned int ec_delay, ec_storm_threshold;
int acpi_ec_transaction(struct acpi_ec *ec, struct transaction *t);
int acpi_ec_read(struct acpi_ec *ec, u8 address, u8 *data);
int acpi_ec_write(struct acpi_ec *ec, u8 address, u8 data);
int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle,
			      acpi_ec_query_func func, void *data);
void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit);
acpi_status acpi_ec_space_handler(u32 function, acpi_physical_address address, u32 bits,
				  u64 *value, void *handler_context, void *region_context);
u32 acpi_ec_gpe_handler(acpi_handle gpe_device, u32 gpe_number, void *data);
}
