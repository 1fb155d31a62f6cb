// Namespace files: /proc/PID/ns/*, each naming one namespace of a process.
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// STAND-IN: the process file system returns the open file at fd with a reference when it is a namespace file (its private data the namespace's ns_common), -EBADF when fd is not open, else -EINVAL; until namespace files exist no open file is one
extern "C" struct file *proc_ns_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	fput(file);
	return (struct file *)ERR_PTR(-EINVAL);
}
