// The serio bus: byte-stream ports (the keyboard controller's) and the protocol drivers bound to
// them. All binding work runs one queued event at a time under serio_mutex; bytes arrive under
// the port's lock.
#pragma once
#include <norvo/types.h>
#include <norvo/device.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>

#define SERIO_TIMEOUT 1
#define SERIO_PARITY 2
#define SERIO_FRAME 4

#define SERIO_8042 0x01
#define SERIO_RS232 0x02
#define SERIO_8042_XL 0x06
#define SERIO_PS2SER 0x22
#define SERIO_ANY 0xff

struct serio_device_id {
	u8 type;
	u8 extra;
	u8 id;
	u8 proto;
};
static_assert(sizeof(struct serio_device_id) == 4);

struct serio_driver;

struct serio {
	void *port_data;
	char name[32];
	char phys[32];
	char firmware_id[128];
	bool manual_bind;
	struct serio_device_id id;
	spinlock_t lock;
	int (*write)(struct serio *, unsigned char);
	int (*open)(struct serio *);
	void (*close)(struct serio *);
	int (*start)(struct serio *);
	void (*stop)(struct serio *);
	struct serio *parent;
	struct list_head child_node;
	struct list_head children;
	unsigned int depth;
	struct serio_driver *drv;
	struct mutex drv_mutex;
	struct device dev;
	struct list_head node;
	// Set once the registration event added the device.
	bool registered;
};
#define to_serio_port(d) container_of(d, struct serio, dev)

struct serio_driver {
	const char *description;
	const struct serio_device_id *id_table;
	bool manual_bind;
	void (*write_wakeup)(struct serio *);
	int (*interrupt)(struct serio *, unsigned char, unsigned int);
	int (*connect)(struct serio *, struct serio_driver *drv);
	int (*reconnect)(struct serio *);
	void (*disconnect)(struct serio *);
	void (*cleanup)(struct serio *);
	struct device_driver driver;
};
#define to_serio_driver(d) container_of(d, struct serio_driver, driver)

enum serio_event_type {
	SERIO_RESCAN_PORT = 0,
	SERIO_RECONNECT_PORT = 1,
	SERIO_RECONNECT_SUBTREE = 2,
	SERIO_REGISTER_PORT = 3,
	SERIO_ATTACH_DRIVER = 4,
};

extern "C" {
extern struct bus_type serio_bus;

void __serio_register_port(struct serio *serio, struct module *owner);
void serio_unregister_port(struct serio *serio);
void serio_unregister_child_port(struct serio *serio);
int serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags);
int serio_rescan(struct serio *serio);
int serio_reconnect(struct serio *serio);
int serio_open(struct serio *serio, struct serio_driver *drv);
void serio_close(struct serio *serio);
int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name);
void serio_unregister_driver(struct serio_driver *drv);
// Waits until every queued bus event has been handled (tests and start-up ordering).
void serio_flush_events(void);
}

static inline void serio_register_port(struct serio *serio)
{
	__serio_register_port(serio, NULL);
}
static inline int serio_register_driver(struct serio_driver *drv)
{
	return __serio_register_driver(drv, NULL, NULL);
}
static inline int serio_write(struct serio *serio, unsigned char data)
{
	return serio->write ? serio->write(serio, data) : -1;
}
static inline void serio_drv_write_wakeup(struct serio *serio)
{
	if (serio->drv && serio->drv->write_wakeup)
		serio->drv->write_wakeup(serio);
}
static inline void *serio_get_drvdata(struct serio *serio)
{
	return dev_get_drvdata(&serio->dev);
}
static inline void serio_set_drvdata(struct serio *serio, void *data)
{
	dev_set_drvdata(&serio->dev, data);
}
static inline void serio_pause_rx(struct serio *serio)
{
	spin_lock_irq(&serio->lock);
}
static inline void serio_continue_rx(struct serio *serio)
{
	spin_unlock_irq(&serio->lock);
}
