// Task fixtures of the in-kernel tests (test image only): a test body run in a child task, so
// that what it changes about its caller (credentials, namespaces, segment slots, limits) dies
// with the child and the suite's own task keeps its state.
#pragma once
#include <norvo/ktest.h>
#include <norvo/types.h>
#include <norvo/cpumask.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>

struct ktest_child {
	struct ktest *t;
	void (*body)(struct ktest *t);
};

extern "C" {
// Starts c->body(c->t) in a child made with kernel_thread(clone_flags | SIGCHLD); the child ends
// with do_exit(0) after the body. *c must live until the child is waited for. Returns the pid
// or the negative error of the creation.
pid_t ktest_start_child(struct ktest_child *c, unsigned long clone_flags = 0);
// Waits for the child pid and expects it to have exited with status 0.
void ktest_wait_child(struct ktest *t, pid_t pid);
// Runs body in a child and waits for it. The result is the creation's: the child's pid, or a
// negative error (then body never ran and nothing is expected), for cases that test the flags.
long ktest_try_in_child(struct ktest *t, void (*body)(struct ktest *t),
			unsigned long clone_flags = 0);
// The same for cases that need the child: a failed creation fails the case.
void ktest_in_child(struct ktest *t, void (*body)(struct ktest *t),
		    unsigned long clone_flags = 0);
// Keeps the calling thread on CPU 0, which never goes down, saving its allowed CPUs in *saved;
// false when it could not be moved there.
bool ktest_pin_to_cpu0(cpumask_t *saved);
// Gives back the allowed CPUs that ktest_pin_to_cpu0 saved.
void ktest_unpin(const cpumask_t *saved);
}

// The end of a test thread that must stay until its test stops it (kthread_stop wants a thread
// that has not exited): sleeps, waking only to see whether the stop has come.
static inline void ktest_sleep_until_stopped(void)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
}
