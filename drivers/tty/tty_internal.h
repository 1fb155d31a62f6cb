// What the terminal core's files share among themselves.
#pragma once
#include <norvo/tty.h>

struct serial_struct;
struct task_struct;

// A test makes the nth allocation of a terminal open by one task fail, to walk every unwinding
// path of the open; no task is named outside the tests.
struct tty_alloc_fault {
	struct task_struct *task;
	int nth;	// allocations of task still to pass before the failing one
	int failed;	// set once an allocation was failed
};
extern "C" {
extern struct tty_alloc_fault tty_alloc_fault;
bool tty_alloc_fails(void);
}

extern "C" {
int __tty_fasync(int fd, struct file *filp, int on);
int tty_release(struct inode *inode, struct file *filp);
int send_break(struct tty_struct *tty, unsigned int duration);
void tty_reset_termios(struct tty_struct *tty);
// tty_io.cc, for the request dispatcher (tty_requests.cc)
int tioccons(struct file *file);
long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
}
