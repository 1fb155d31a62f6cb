// Pipes and FIFOs.
#include <norvo/fs.h>
#include <norvo/errno.h>

extern "C" int create_pipe_files(struct file **res, int flags);

// STAND-IN: the pipe code creates a connected pair of files on a new pipe inode (res[0] the read end, res[1] the write end, flags O_NONBLOCK/O_CLOEXEC/O_DIRECT); until pipes exist no pair can be had
int create_pipe_files(struct file **, int)
{
	return -ENFILE;
}
