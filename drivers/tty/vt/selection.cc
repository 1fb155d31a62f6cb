// The console selection. Copy and paste are not built yet; nothing is ever selected.
#include <norvo/selection.h>
#include <norvo/errno.h>

// STAND-IN: the selection code removes the highlighted selection from the screen
void clear_selection(void)
{
}

// STAND-IN: the selection code loads the word-character table from the user's 32 bytes
int sel_loadlut(char __user *p)
{
	(void)p;
	return -EINVAL;
}

// STAND-IN: the selection code marks a region of the foreground console from the user's record
int set_selection(const void __user *sel, struct tty_struct *tty)
{
	(void)sel;
	(void)tty;
	return -EINVAL;
}

// STAND-IN: the selection code pastes the selected text into the terminal's input
int paste_selection(struct tty_struct *tty)
{
	(void)tty;
	return 0;
}

// STAND-IN: the selection code reports whether the console holds the selection
int vc_is_sel(struct vc_data *vc)
{
	(void)vc;
	return 0;
}
