// The input core: devices that produce events, handlers that consume them, and the handles that
// bind one to the other. Every event of a device passes its event_lock; the device and handler
// lists change under input_mutex.
#pragma once
#include <norvo/types.h>
#include <norvo/device.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/timer.h>
#include <norvo/input-event-codes.h>

#define INPUT_MAJOR 13

struct input_value {
	u16 type;
	u16 code;
	s32 value;
};

struct input_event {
	struct {
		s32 tv_sec;
		s32 tv_usec;
	} time;
	u16 type;
	u16 code;
	s32 value;
};
static_assert(sizeof(struct input_event) == 16);

struct input_id {
	u16 bustype;
	u16 vendor;
	u16 product;
	u16 version;
};

struct input_absinfo {
	s32 value;
	s32 minimum;
	s32 maximum;
	s32 fuzz;
	s32 flat;
	s32 resolution;
};

#define INPUT_KEYMAP_BY_INDEX (1 << 0)

struct input_keymap_entry {
	u8 flags;
	u8 len;
	u16 index;
	u32 keycode;
	u8 scancode[32];
};
static_assert(sizeof(struct input_keymap_entry) == 40);

#define BITS_PER_INPUT_WORD 32
#define INPUT_WORDS(bits) (((bits) + 31) / 32)

struct ff_device;
struct input_mt;
struct input_handle;

struct input_dev {
	const char *name;
	const char *phys;
	const char *uniq;
	struct input_id id;

	unsigned long propbit[INPUT_WORDS(INPUT_PROP_CNT)];
	unsigned long evbit[INPUT_WORDS(EV_CNT)];
	unsigned long keybit[INPUT_WORDS(KEY_CNT)];
	unsigned long relbit[INPUT_WORDS(REL_CNT)];
	unsigned long absbit[INPUT_WORDS(ABS_CNT)];
	unsigned long mscbit[INPUT_WORDS(MSC_CNT)];
	unsigned long ledbit[INPUT_WORDS(LED_CNT)];
	unsigned long sndbit[INPUT_WORDS(SND_CNT)];
	unsigned long ffbit[INPUT_WORDS(FF_CNT)];
	unsigned long swbit[INPUT_WORDS(SW_CNT)];

	unsigned int hint_events_per_packet;

	unsigned int keycodemax;
	unsigned int keycodesize;
	void *keycode;

	int (*setkeycode)(struct input_dev *dev, const struct input_keymap_entry *ke,
			  unsigned int *old_keycode);
	int (*getkeycode)(struct input_dev *dev, struct input_keymap_entry *ke);

	struct ff_device *ff;

	unsigned int repeat_key;
	struct timer_list timer;

	int rep[REP_CNT];

	struct input_mt *mt;

	struct input_absinfo *absinfo;

	unsigned long key[INPUT_WORDS(KEY_CNT)];
	unsigned long led[INPUT_WORDS(LED_CNT)];
	unsigned long snd[INPUT_WORDS(SND_CNT)];
	unsigned long sw[INPUT_WORDS(SW_CNT)];

	int (*open)(struct input_dev *dev);
	void (*close)(struct input_dev *dev);
	int (*flush)(struct input_dev *dev, struct file *file);
	int (*event)(struct input_dev *dev, unsigned int type, unsigned int code, int value);

	struct input_handle *grab;

	spinlock_t event_lock;
	struct mutex mutex;

	unsigned int users;
	bool going_away;

	struct device dev;

	struct list_head h_list;
	struct list_head node;

	unsigned int num_vals;
	unsigned int max_vals;
	struct input_value *vals;

	bool devres_managed;
};

#define to_input_dev(d) container_of(d, struct input_dev, dev)

#define INPUT_DEVICE_ID_MATCH_BUS 1
#define INPUT_DEVICE_ID_MATCH_VENDOR 2
#define INPUT_DEVICE_ID_MATCH_PRODUCT 4
#define INPUT_DEVICE_ID_MATCH_VERSION 8
#define INPUT_DEVICE_ID_MATCH_EVBIT 0x0010
#define INPUT_DEVICE_ID_MATCH_KEYBIT 0x0020

struct input_device_id {
	unsigned long flags;
	u16 bustype;
	u16 vendor;
	u16 product;
	u16 version;
	unsigned long evbit[INPUT_WORDS(EV_CNT)];
	unsigned long keybit[INPUT_WORDS(KEY_CNT)];
	unsigned long relbit[INPUT_WORDS(REL_CNT)];
	unsigned long absbit[INPUT_WORDS(ABS_CNT)];
	unsigned long mscbit[INPUT_WORDS(MSC_CNT)];
	unsigned long ledbit[INPUT_WORDS(LED_CNT)];
	unsigned long sndbit[INPUT_WORDS(SND_CNT)];
	unsigned long ffbit[INPUT_WORDS(FF_CNT)];
	unsigned long swbit[INPUT_WORDS(SW_CNT)];
	unsigned long driver_info;
};

struct input_handler {
	void *private_;
	void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
	void (*events)(struct input_handle *handle, const struct input_value *vals,
		       unsigned int count);
	bool (*filter)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
	bool (*match)(struct input_handler *handler, struct input_dev *dev);
	int (*connect)(struct input_handler *handler, struct input_dev *dev,
		       const struct input_device_id *id);
	void (*disconnect)(struct input_handle *handle);
	void (*start)(struct input_handle *handle);
	bool legacy_minors;
	int minor;
	const char *name;
	const struct input_device_id *id_table;
	struct list_head h_list;
	struct list_head node;
};

struct input_handle {
	void *private_;
	int open;
	const char *name;
	struct input_dev *dev;
	struct input_handler *handler;
	struct list_head d_node;
	struct list_head h_node;
};

extern "C" {
extern struct class_ input_class;

struct input_dev *input_allocate_device(void);
struct input_dev *devm_input_allocate_device(struct device *parent);
void input_free_device(struct input_dev *dev);
int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);
void input_reset_device(struct input_dev *dev);

void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code);
void input_alloc_absinfo(struct input_dev *dev);
void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz,
			  int flat);

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code,
			int value);

int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
int input_handler_for_each_handle(struct input_handler *handler, void *data,
				  int (*fn)(struct input_handle *, void *));
int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);
int input_grab_device(struct input_handle *handle);
void input_release_device(struct input_handle *handle);
int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
int input_flush_device(struct input_handle *handle, struct file *file);

int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic);
void input_free_minor(unsigned int minor);

int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode);
int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke);
int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke);

// Counter bumped at every change of the device or handler lists (pollers of the devices file).
extern unsigned int input_devices_state;
}

static inline void input_report_key(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_KEY, code, !!value);
}
static inline void input_report_rel(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_REL, code, value);
}
static inline void input_sync(struct input_dev *dev)
{
	input_event(dev, EV_SYN, SYN_REPORT, 0);
}
static inline void *input_get_drvdata(struct input_dev *dev)
{
	return dev_get_drvdata(&dev->dev);
}
static inline void input_set_drvdata(struct input_dev *dev, void *data)
{
	dev_set_drvdata(&dev->dev, data);
}
static inline void input_get_device(struct input_dev *dev)
{
	get_device(&dev->dev);
}
static inline void input_put_device(struct input_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}
