// The "#!" format: a file whose first line names an interpreter (and at most one argument) is run
// by executing that interpreter with the script's name spliced into the argument list.
#include <norvo/binfmts.h>
#include <norvo/fs.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>

static bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

static int load_script(struct norvo_binprm *bprm)
{
	const char *i_arg, *i_name;
	char *cp;
	struct file *file;
	char interp[BINPRM_BUF_SIZE];
	int retval;

	if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
		return -ENOEXEC;
	// The script was reached through a close-on-exec descriptor: the name handed to the
	// interpreter would no longer exist once the exec closed it.
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = NULL;

	bprm->buf[BINPRM_BUF_SIZE - 1] = '\0';
	cp = strchr(bprm->buf, '\n');
	if (!cp)
		cp = bprm->buf + BINPRM_BUF_SIZE - 1;
	*cp = '\0';
	while (cp > bprm->buf) {
		cp--;
		if (is_blank(*cp))
			*cp = '\0';
		else
			break;
	}
	for (cp = bprm->buf + 2; is_blank(*cp); cp++)
		;
	if (*cp == '\0')
		return -ENOEXEC; // no interpreter name
	i_name = cp;
	i_arg = NULL;
	for (; *cp && !is_blank(*cp); cp++)
		;
	while (is_blank(*cp))
		*cp++ = '\0';
	if (*cp)
		i_arg = cp;
	strcpy(interp, i_name);

	// The arguments go onto the stack last first: the script's name, the optional argument, the
	// interpreter, in front of the caller's argv[1] onwards.
	retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		retval = copy_strings_kernel(1, &i_arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	retval = copy_strings_kernel(1, &i_name, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(interp, bprm);
	if (retval < 0)
		return retval;

	file = open_exec(interp);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->file = file;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm);
}

static struct norvo_binfmt script_format = {
	.lh = LIST_HEAD_INIT(script_format.lh),
	.module = NULL,
	.load_binary = load_script,
	.load_shlib = NULL,
	.core_dump = NULL,
	.min_coredump = 0,
};

static int __init init_script_binfmt(void)
{
	register_binfmt(&script_format);
	return 0;
}
core_initcall(init_script_binfmt);
