// A QEMU TCG plugin for scripts/bench-profile: counts how often the guest executes each
// instruction, by virtual address, and writes "address count" lines (hexadecimal, decimal) to
// the file given as out=PATH when QEMU exits.
//
// QEMU's installed binary loads plugins but ships no header for them: the few entry points used
// here are declared from the plugin interface of QEMU 7.2 (API version 1). Counting is an inline
// add per instruction, so a benchmark runs at a fraction of its usual speed, not by single steps.
// Addresses are virtual: user programs that share an address share its counter, which is why the
// profile reads kernel addresses against the kernel's symbols and the rest against the benchmark
// program's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

extern "C" {
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
struct qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t, struct qemu_plugin_tb *);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, qemu_plugin_vcpu_tb_trans_cb_t);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *, size_t);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *, enum qemu_plugin_op,
						void *, uint64_t);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t,
							       const qemu_info_t *, int, char **);
}

// Node-based: a counter's address stays put while the table grows, and translated code keeps it.
static std::unordered_map<uint64_t, uint64_t> counts;
static std::string out_path = "pcprof.out";

static void translated(qemu_plugin_id_t, struct qemu_plugin_tb *tb)
{
	size_t n = qemu_plugin_tb_n_insns(tb);

	for (size_t i = 0; i < n; i++) {
		struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
		uint64_t *counter = &counts[qemu_plugin_insn_vaddr(insn)];

		qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, counter, 1);
	}
}

// The guest ends QEMU through its debug-exit port or a power-off, both of which call exit()
// directly: QEMU's own at-exit hook for plugins is not reached then, the C library's is.
static void write_counts(void)
{
	FILE *f = fopen(out_path.c_str(), "w");

	if (!f) {
		perror(out_path.c_str());
		return;
	}
	for (const auto &kv : counts)
		if (kv.second)
			fprintf(f, "%llx %llu\n", (unsigned long long)kv.first,
				(unsigned long long)kv.second);
	fclose(f);
}

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *, int argc, char **argv)
{
	for (int i = 0; i < argc; i++)
		if (!strncmp(argv[i], "out=", 4))
			out_path = argv[i] + 4;
	counts.reserve(1 << 20);
	qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
	atexit(write_counts);
	return 0;
}
