# Small guest programs for the host tests and benches: Thumb-2 assembly assembled and linked with
# the ARM binutils at build time, run on the emulated board.
#
#   nimbo_guest_image(TARGET NAME SOURCE file.s SCRIPT file.ld [DEFSYM SYM=VALUE...]
#                     [BINARY] [OUTPUT_VARIABLE var])
#
# Writes NAME.elf (NAME.bin too with BINARY) into the current binary folder, adds the custom
# target TARGET that builds it, and sets `var` to the path of the image (the .bin with BINARY).
# The ARM binutils come with the firmware's toolchain; without them the configuration stops and
# says what to install.
find_program(NIMBO_ARM_AS arm-none-eabi-as)
find_program(NIMBO_ARM_LD arm-none-eabi-ld)
find_program(NIMBO_ARM_OBJCOPY arm-none-eabi-objcopy)
if(NOT NIMBO_ARM_AS OR NOT NIMBO_ARM_LD OR NOT NIMBO_ARM_OBJCOPY)
    message(FATAL_ERROR "arm-none-eabi-as, -ld and -objcopy are needed for the tests' guest "
                        "programs: install binutils-arm-none-eabi (tools/setup does)")
endif()

function(nimbo_guest_image target)
    cmake_parse_arguments(G "BINARY" "NAME;SOURCE;SCRIPT;OUTPUT_VARIABLE" "DEFSYM" ${ARGN})
    set(dir "${CMAKE_CURRENT_BINARY_DIR}")
    get_filename_component(source "${G_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(script "${G_SCRIPT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(defsyms "")
    foreach(d IN LISTS G_DEFSYM)
        list(APPEND defsyms --defsym "${d}")
    endforeach()
    set(elf "${dir}/${G_NAME}.elf")
    set(commands
        COMMAND ${NIMBO_ARM_AS} -mcpu=cortex-m4 -mthumb ${defsyms} -o "${G_NAME}.o" "${source}"
        COMMAND ${NIMBO_ARM_LD} -T "${script}" -o "${elf}" "${G_NAME}.o")
    set(output "${elf}")
    if(G_BINARY)
        set(output "${dir}/${G_NAME}.bin")
        list(APPEND commands COMMAND ${NIMBO_ARM_OBJCOPY} -O binary "${elf}" "${output}")
    endif()
    add_custom_command(OUTPUT "${output}" ${commands}
                       DEPENDS "${source}" "${script}"
                       WORKING_DIRECTORY "${dir}"
                       VERBATIM)
    add_custom_target(${target} DEPENDS "${output}")
    if(G_OUTPUT_VARIABLE)
        set(${G_OUTPUT_VARIABLE} "${output}" PARENT_SCOPE)
    endif()
endfunction()
