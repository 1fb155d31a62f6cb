# The delivered driver modules and the board driver the NS8390 core serves under QEMU:
# nic8390 (the core library) and ne2k (QEMU's ISA NE2000, built on nic8390); dummy, a link kind
# of routing netlink; c2link, the C2 port programming core; ppi8255, the 8255 for the
# measurement-device framework; ramblk, disks in memory for the block layer.
# A module whose suite loads the module itself: the signed NAME.ko the build made rides in the
# test image's read-only data as ktest_module_NAME .. ktest_module_NAME_end, so that what the
# suite drives is what ships (include/norvo/ktest_module.h).
function(norvo_test_module name)
  set(ko ${NORVO_MODULE_DIR}/${name}.ko)
  set(asm ${CMAKE_BINARY_DIR}/generated/ktest_module_${name}.S)
  file(CONFIGURE OUTPUT ${asm} CONTENT "\t.section .rodata, \"a\"
\t.balign 4
\t.globl ktest_module_${name}
ktest_module_${name}:
\t.incbin \"${ko}\"
\t.globl ktest_module_${name}_end
ktest_module_${name}_end:
")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${ko} COMPILE_OPTIONS "-m32")
  add_library(${name}.test-image OBJECT ${asm})
  add_dependencies(${name}.test-image module-${name})
  foreach(image vmnorvo-test.pass1 vmnorvo-test.pass2 vmnorvo-test)
    target_sources(${image} PRIVATE $<TARGET_OBJECTS:${name}.test-image>)
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/nic8390/nic8390.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ne2k/ne2k.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/dummy/dummy.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/c2link/c2link.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ppi8255/ppi8255.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ramblk/ramblk.cmake)
# The MMU-notifier observer (kernel/testmod), loaded by its suite.
norvo_test_module(testmod_mmu_notifier)
