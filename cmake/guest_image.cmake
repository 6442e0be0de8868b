# Small guest programs for the host tests and benches: Thumb-2 assembly and C, assembled,
# compiled and linked with the ARM toolchain at build time, run on the emulated board.
#
#   nimbo_guest_image(TARGET NAME SOURCE file.s|file.c [SOURCE ...] SCRIPT file.ld
#                     [DEFSYM SYM=VALUE...] [INCLUDE dir...] [DEPENDS header...] [BINARY]
#                     [OUTPUT_VARIABLE var])
#
# Writes NAME.elf (NAME.bin too with BINARY) into the current binary folder, adds the custom
# target TARGET that builds it, and sets `var` to the path of the image (the .bin with BINARY).
# C sources are compiled for the chip (Cortex-M4F, hard float), freestanding, without a C library.
# The ARM binutils and compiler come with the firmware's toolchain; without them the
# configuration stops and says what to install.
find_program(NIMBO_ARM_AS arm-none-eabi-as)
find_program(NIMBO_ARM_LD arm-none-eabi-ld)
find_program(NIMBO_ARM_OBJCOPY arm-none-eabi-objcopy)
find_program(NIMBO_ARM_GCC arm-none-eabi-gcc)
if(NOT NIMBO_ARM_AS OR NOT NIMBO_ARM_LD OR NOT NIMBO_ARM_OBJCOPY)
    message(FATAL_ERROR "arm-none-eabi-as, -ld and -objcopy are needed for the tests' guest "
                        "programs: install binutils-arm-none-eabi (tools/setup does)")
endif()

function(nimbo_guest_image target)
    cmake_parse_arguments(G "BINARY" "NAME;SCRIPT;OUTPUT_VARIABLE" "SOURCE;DEFSYM;INCLUDE;DEPENDS"
                          ${ARGN})
    set(dir "${CMAKE_CURRENT_BINARY_DIR}")
    get_filename_component(script "${G_SCRIPT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(defsyms "")
    foreach(d IN LISTS G_DEFSYM)
        list(APPEND defsyms --defsym "${d}")
    endforeach()
    set(includes "")
    foreach(i IN LISTS G_INCLUDE)
        get_filename_component(i "${i}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        list(APPEND includes "-I${i}")
    endforeach()
    set(elf "${dir}/${G_NAME}.elf")
    set(commands "")
    set(objects "")
    set(sources "")
    foreach(s IN LISTS G_SOURCE)
        get_filename_component(source "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        get_filename_component(stem "${s}" NAME_WE)
        set(object "${G_NAME}.${stem}.o")
        if(source MATCHES "\\.c$")
            if(NOT NIMBO_ARM_GCC)
                message(FATAL_ERROR "arm-none-eabi-gcc is needed for the tests' guest programs "
                                    "in C: install gcc-arm-none-eabi (tools/setup does)")
            endif()
            list(APPEND commands COMMAND ${NIMBO_ARM_GCC} -mcpu=cortex-m4 -mthumb
                 -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O1 -g -ffreestanding -fno-builtin
                 -Wall -Wextra -Werror ${includes} -c -o "${object}" "${source}")
        else()
            list(APPEND commands COMMAND ${NIMBO_ARM_AS} -mcpu=cortex-m4 -mthumb
                 -mfpu=fpv4-sp-d16 ${defsyms} -o "${object}" "${source}")
        endif()
        list(APPEND objects "${object}")
        list(APPEND sources "${source}")
    endforeach()
    list(APPEND commands COMMAND ${NIMBO_ARM_LD} -T "${script}" -o "${elf}" ${objects})
    set(output "${elf}")
    if(G_BINARY)
        set(output "${dir}/${G_NAME}.bin")
        list(APPEND commands COMMAND ${NIMBO_ARM_OBJCOPY} -O binary "${elf}" "${output}")
    endif()
    add_custom_command(OUTPUT "${output}" ${commands}
                       DEPENDS ${sources} ${G_DEPENDS} "${script}"
                       WORKING_DIRECTORY "${dir}"
                       VERBATIM)
    add_custom_target(${target} DEPENDS "${output}")
    if(G_OUTPUT_VARIABLE)
        set(${G_OUTPUT_VARIABLE} "${output}" PARENT_SCOPE)
    endif()
endfunction()
