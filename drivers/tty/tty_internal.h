// What the terminal core's files share among themselves.
#pragma once
#include <norvo/tty.h>

struct serial_struct;

extern "C" {
int __tty_fasync(int fd, struct file *filp, int on);
int tty_release(struct inode *inode, struct file *filp);
int send_break(struct tty_struct *tty, unsigned int duration);
void tty_reset_termios(struct tty_struct *tty);
// tty_io.cc, for the request dispatcher (tty_requests.cc)
int tioccons(struct file *file);
long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
}
