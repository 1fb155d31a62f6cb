norvo_module(dummy SOURCES dummy.cc)
# The test image has the device built in as well, with its parameter taken from the command line
# as dummy.numdummies; its suite is drivers/net/dummy_test.cc. The distribution's image keeps only
# the module, which its scripts load.
norvo_kernel_objects(dummy.builtin ${CMAKE_CURRENT_LIST_DIR}/dummy.cc)
target_compile_definitions(dummy.builtin PRIVATE KBUILD_MODNAME="dummy"
                           MODULE_PARAM_PREFIX="dummy.")
foreach(image vmnorvo-test.pass1 vmnorvo-test.pass2 vmnorvo-test)
  target_sources(${image} PRIVATE $<TARGET_OBJECTS:dummy.builtin>)
endforeach()
