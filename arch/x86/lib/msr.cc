// MSR access on the current CPU that survives a missing register: the fault of RDMSR or WRMSR
// on an MSR the processor lacks becomes an error code through the exception table.
#include <norvo/errno.h>
#include <asm/msr.h>

int msr_read(u32 msr, u64 *m)
{
	u64 val;
	int err = rdmsrl_safe(msr, &val);
	if (!err)
		*m = val;
	return err;
}

int msr_write(u32 msr, u64 m)
{
	return wrmsr_safe(msr, (u32)m, (u32)(m >> 32));
}

static int __flip_bit(u32 msr, u8 bit, bool set)
{
	u64 val, want;
	int err;

	if (bit > 63)
		return -EINVAL;
	err = msr_read(msr, &val);
	if (err)
		return err;
	want = set ? val | (1ull << bit) : val & ~(1ull << bit);
	// An unchanged bit is not written back: some of these registers are costly or risky to write.
	if (want == val)
		return 0;
	err = msr_write(msr, want);
	if (err)
		return err;
	return 1;
}

int msr_set_bit(u32 msr, u8 bit)
{
	return __flip_bit(msr, bit, true);
}

int msr_clear_bit(u32 msr, u8 bit)
{
	return __flip_bit(msr, bit, false);
}
