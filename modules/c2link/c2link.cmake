# Built into the test image, with the simulated target of its suite (drivers/misc/c2link_test.cc)
# as the board. The loadable module waits for the kernel to export the device, class, mutex,
# IDR and formatting calls it uses.
norvo_test_builtin(c2link c2link.cc)
