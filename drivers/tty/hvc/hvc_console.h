// The hypervisor console framework: a back end's character channel (a virtual terminal of the
// hypervisor, named by a 32-bit number) as terminal line "hvcN" (major 229) and, for the first
// 16 slots, kernel console "hvc".
#pragma once
#include <norvo/types.h>
#include <norvo/tty.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/list.h>

#define HVC_MAJOR 229
#define HVC_MINOR 0
#define MAX_NR_HVC_CONSOLES 16 // console slots
#define HVC_ALLOC_TTY_ADAPTERS 8 // terminal lines

// hvc_poll's answer.
#define HVC_POLL_READ 0x00000001
#define HVC_POLL_WRITE 0x00000002

struct hvc_struct;

// The back end's channel operations; only get_chars and put_chars are required.
struct hv_ops {
	int (*get_chars)(u32 vtermno, char *buf, int count);
	int (*put_chars)(u32 vtermno, const char *buf, int count);
	int (*notifier_add)(struct hvc_struct *hp, int irq);
	void (*notifier_del)(struct hvc_struct *hp, int irq);
	void (*notifier_hangup)(struct hvc_struct *hp, int irq);
	int (*tiocmget)(struct hvc_struct *hp);
	int (*tiocmset)(struct hvc_struct *hp, unsigned int set, unsigned int clear);
	void (*dtr_rts)(struct hvc_struct *hp, int raise);
};

// One line; its output buffer follows the record. `lock` guards the buffer and the fields after
// it; the open count is the tty_port's, under the port's own lock.
struct hvc_struct {
	struct tty_port port;
	spinlock_t lock;
	int index;
	int do_wakeup;
	char *outbuf;
	int outbuf_size;
	int n_outbuf;
	u32 vtermno;
	const struct hv_ops *ops;
	int irq_requested;
	int data;
	struct winsize ws;
	struct work_struct tty_resize;
	struct list_head next;
};

extern "C" {
extern struct console hvc_console;
extern struct tty_driver *hvc_driver;

int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops);
struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size);
int hvc_remove(struct hvc_struct *hp);
int hvc_poll(struct hvc_struct *hp);
void hvc_kick(void);
// The caller holds hp->lock.
void __hvc_resize(struct hvc_struct *hp, struct winsize ws);

int notifier_add_irq(struct hvc_struct *hp, int irq);
void notifier_del_irq(struct hvc_struct *hp, int irq);
void notifier_hangup_irq(struct hvc_struct *hp, int irq);
}
