# ---- EFI loader -----------------------------------------------------------------------------
# A 32-bit firmware application of our own (platform/efi-loader/loader.cc): compiled
# freestanding like the Multiboot loader, then linked by the PE linker, which lays out the
# sections at the firmware's page alignment and writes the base relocations the firmware
# applies wherever it places the image.
add_library(norvo-efi-obj OBJECT platform/efi-loader/loader.cc)
target_include_directories(norvo-efi-obj PRIVATE ${KERNEL_INCLUDES})
target_compile_options(norvo-efi-obj PRIVATE
  -m32 -march=i686 -std=gnu++20 -O2 -nostdinc -isystem ${GCC_INCLUDE} -ffreestanding
  -fno-exceptions -fno-rtti -fno-pic -fno-stack-protector -mno-sse -mno-mmx -mno-80387
  -fno-asynchronous-unwind-tables -fno-ident -Wall -Wextra -Werror)
set(NORVO_EFI_LOADER ${CMAKE_BINARY_DIR}/norvo-efi.efi)
add_custom_command(OUTPUT ${NORVO_EFI_LOADER}
  COMMAND ${CMAKE_LINKER} -m i386pe --subsystem 10 -e efi_main --image-base 0x10000000
          -nostdlib -s -o ${NORVO_EFI_LOADER} $<TARGET_OBJECTS:norvo-efi-obj>
  DEPENDS norvo-efi-obj $<TARGET_OBJECTS:norvo-efi-obj> COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(norvo-efi ALL DEPENDS ${NORVO_EFI_LOADER})
