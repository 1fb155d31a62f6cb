// Process accounting: one record per exiting process written to the file acct() names, per pid
// namespace.
#pragma once
#include <norvo/types.h>

struct pid_namespace;
struct task_struct;

extern "C" {
// The namespace is dying: its accounting file is closed.
void acct_exit_ns(struct pid_namespace *ns);
}
