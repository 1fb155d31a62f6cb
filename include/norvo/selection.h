// The console selection (copy and paste). Only one selection exists at a time.
#pragma once
#include <norvo/types.h>

struct vc_data;
struct tty_struct;

extern "C" {
void clear_selection(void);
int sel_loadlut(char __user *p);
int set_selection(const void __user *sel, struct tty_struct *tty);
int paste_selection(struct tty_struct *tty);
int vc_is_sel(struct vc_data *vc);
}
