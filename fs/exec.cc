// Program execution.
#include <norvo/binfmts.h>
#include <norvo/fs.h>
#include <norvo/fcntl.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// STAND-IN: program execution loads the file's image through the binary formats (ELF, scripts) into a fresh address space and starts it; until it exists a file that can be opened is no program (-ENOEXEC), and the open's error is returned otherwise
int kernel_execve(const char *filename, const char *const[], const char *const[])
{
	struct file *file = filp_open(filename, O_RDONLY, 0);

	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	filp_close(file, NULL);
	return -ENOEXEC;
}
