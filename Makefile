# Short commands for people; the build itself is CMake + Ninja in $(BUILD).
BUILD ?= build
CMDLINE ?=
# A command line that names no early console gets the early serial console in front, then the
# consoles: the VGA screen's (tty0) and the serial port's own, which takes over from the early one
# once the serial driver is up (the early one is not kept, so that no line prints twice). The
# serial port is named last, so /dev/console is the serial port.
EARLY_CONSOLE = earlyprintk=serial,ttyS0,115200 console=tty0 console=ttyS0,115200
KERNEL_CMDLINE = $(if $(findstring earlyprintk=,$(CMDLINE)),$(CMDLINE),$(strip $(EARLY_CONSOLE) $(CMDLINE)))
SMP ?= 1
MEM ?= 128
CPU ?= max
# The default user space: busybox and the project's init (usr/usr.cmake).
DEFAULT_INITRD = $(BUILD)/initramfs-run.cpio.gz
INITRD ?= $(DEFAULT_INITRD)
QEMU_OPTS ?=

# The interpreter the build found (see CMakeLists.txt), read when a recipe runs.
PYTHON = $(or $(shell sed -n 's/^NORVO_PYTHON:INTERNAL=//p' $(BUILD)/CMakeCache.txt 2>/dev/null),python3)

RUN = $(PYTHON) scripts/qemu-run --loader $(BUILD)/norvo-boot --kernel $(BUILD)/vmnorvo \
	--append "$(KERNEL_CMDLINE)" --smp $(SMP) --mem $(MEM) --cpu $(CPU) --qemu-opts "$(QEMU_OPTS)" \
	$(if $(INITRD),--initrd $(INITRD))

.PHONY: all setup setup-behind build run run2 debug test clean run-initrd bench fuzz

all: build

setup:
	@scripts/setup

# The build starts compiling while the distribution trees are still being laid; it waits for them
# only where it makes the images of their programs.
setup-behind:
	@scripts/setup --behind

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: setup-behind $(BUILD)/build.ninja
	@ninja -C $(BUILD)

run: build $(if $(filter $(DEFAULT_INITRD),$(INITRD)),run-initrd)
	$(RUN) --interactive

# Two guests (GUESTS=3 for three) on one Ethernet segment that stays on this machine
# (scripts/run-net): the first on the terminal, the others' serial lines on sockets in $(BUILD)/run-net.
GUESTS ?= 2
run2: build $(if $(filter $(DEFAULT_INITRD),$(INITRD)),run-initrd)
	$(PYTHON) scripts/run-net --guests $(GUESTS) --sockdir $(BUILD)/run-net -- \
		--loader $(BUILD)/norvo-boot --kernel $(BUILD)/vmnorvo --append "$(KERNEL_CMDLINE)" \
		--smp $(SMP) --mem $(MEM) --cpu $(CPU) --qemu-opts "$(QEMU_OPTS)" $(if $(INITRD),--initrd $(INITRD))

debug: build $(if $(filter $(DEFAULT_INITRD),$(INITRD)),run-initrd)
	$(RUN) --interactive --debug

run-initrd:
	@ninja -C $(BUILD) initramfs-run

test: build
	@$(PYTHON) scripts/run-tests $(BUILD)

# The benchmarks (usr/bench, scripts/bench): a table of medians, never a failure over a figure.
# BENCH_OPTS passes options on ("--reps 21 --boots 9", "--quick").
BENCH_OPTS ?=
bench: build
	@ninja -C $(BUILD) initramfs-bench $(if $(wildcard $(BUILD)/deps/busybox/.fetched),initramfs-run)
	@$(PYTHON) scripts/bench --build $(BUILD) $(BENCH_OPTS)

# The system-call fuzzer for DURATION seconds at SMP CPUs, with a fresh seed (SEED=N runs a seed
# again; TCP=1 gives half the calls to TCP sockets over loopback; NET=1 a quarter to sockets of
# every family). The run is recorded (QEMU's record/replay): REPLAY=<the .rr file it printed>
# replays the same instructions to the same end. REALTIME=1 runs each CPU on a host thread of its
# own instead, unrecorded.
DURATION ?= 600
SEED ?=
TCP ?=
NET ?=
REPLAY ?=
REALTIME ?=
fuzz: build
	@$(PYTHON) scripts/fuzz --build $(BUILD) --duration $(DURATION) --smp $(SMP) $(if $(SEED),--seed $(SEED)) \
		$(if $(TCP),--tcp) $(if $(NET),--net) $(if $(REALTIME),--realtime) $(if $(REPLAY),--replay $(REPLAY))

clean:
	rm -rf $(BUILD)
