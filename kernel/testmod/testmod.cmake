# The modules the loader's user-space tests load: hello takes a parameter; testmod_user imports
# from testmod_lib, so that modprobe has a dependency to resolve.
norvo_module(hello SOURCES hello.cc)
norvo_module(testmod_lib SOURCES testmod_lib.cc)
norvo_module(testmod_user SOURCES testmod_user.cc USES testmod_lib)
# Each faults in its init function: one writes its own text, one runs its own data.
norvo_module(testmod_wrtext SOURCES testmod_wrtext.cc)
norvo_module(testmod_execdata SOURCES testmod_execdata.cc)
# Registers a platform driver: the links between driver and module in /sys.
norvo_module(testmod_drv SOURCES testmod_drv.cc)
# Raw Ethernet frames between two guests (usr/distro/nic.sh).
norvo_module(testmod_netpair SOURCES testmod_netpair.cc)
# A neighbour table of its own with two devices, for the routing-message checks
# (usr/distro/neigh.sh).
norvo_module(testmod_neigh SOURCES testmod_neigh.cc)
# Sends ACPI events on load, for the "acpi_event" listener (usr/distro/acpi_event.sh).
norvo_module(testmod_acpi_event SOURCES testmod_acpi_event.cc)
# Observes address spaces through MMU notifiers, for the suite that loads it
# (mm/mmu_notifier_test.cc; modules/modules.cmake carries it in the test image).
norvo_module(testmod_mmu_notifier SOURCES testmod_mmu_notifier.cc)
