// Terminal input auditing as the terminal layer and the process code call it: each hook is one
// test of the caller's group setting while terminal auditing is off.
#pragma once
#include <norvo/sched.h>
#include <norvo/sched/signal.h>

struct tty_struct;

extern "C" {
void __tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size, bool icanon);
void __tty_audit_push(struct tty_struct *tty);
void tty_audit_tiocsti(struct tty_struct *tty, char ch);
void tty_audit_fork(struct signal_struct *sig);
void __tty_audit_exit(void);
// Flushes the caller's collected input for a user's terminal record: -EPERM while not audited.
int tty_audit_push_current(void);
}

// Bytes a read of the calling process takes from the terminal.
static inline void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size,
				      bool icanon)
{
	if (unlikely(READ_ONCE(current->signal->audit_tty)))
		__tty_audit_add_data(tty, data, size, icanon);
}

// A canonical line was delivered.
static inline void tty_audit_push(struct tty_struct *tty)
{
	if (unlikely(READ_ONCE(current->signal->audit_tty)))
		__tty_audit_push(tty);
}

// The last thread of the group is exiting.
static inline void tty_audit_exit(void)
{
	if (unlikely(READ_ONCE(current->signal->tty_audit_buf)))
		__tty_audit_exit();
}
