// Start-up state shared between init/main.cc and its tests: the first program's arguments and
// environment as the command line fills them, and the parameter-pass callbacks.
#pragma once
#include <norvo/types.h>

// argv_init holds "init" and at most MAX_INIT_ARGS words, envp_init at most MAX_INIT_ENVS
// entries; each keeps a NULL terminator after them.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern "C" {
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern const char *panic_later, *panic_param;
extern char *execute_command;
extern char *ramdisk_execute_command;
extern bool initcall_debug;
extern unsigned int reset_devices;

int unknown_bootoption(char *param, char *val, const char *doing);
int set_init_arg(char *param, char *val, const char *doing);
int repair_env_string(char *param, char *val, const char *doing);
// The main pass: kernel parameters, then the first program's words (those after "--" as
// arguments only).
void parse_boot_command_line(char *cmdline);
bool initcall_name_blacklisted(const char *name);
}
