# cmake -DSOURCE=<project> -DWORK=<scratch folder> -P program_folders.cmake
#
# Program folders are found by themselves: each case copies the project's firmware build (the top
# build file, cmake/, firmware/, tests/firmware) to WORK/<case>, changes one thing, configures it
# for the chip and checks the outcome. A copied program renamed as the README says configures and
# builds its image; a folder without a build file or a kernel configuration, and a copy whose build
# file still names the program it came from, stop the configuration naming the folder.
cmake_minimum_required(VERSION 3.25)

set(failures "")

# The copy of the project for `case`, in `out`.
function(scratch case out)
    set(root "${WORK}/${case}")
    file(REMOVE_RECURSE "${root}")
    file(MAKE_DIRECTORY "${root}/tests")
    file(COPY "${SOURCE}/CMakeLists.txt" "${SOURCE}/cmake" "${SOURCE}/firmware" DESTINATION "${root}")
    file(COPY "${SOURCE}/tests/firmware" DESTINATION "${root}/tests")
    set(${out} "${root}" PARENT_SCOPE)
endfunction()

# Copies the pin toggle program to firmware/`name`; with RENAME, its build file names `name`.
function(copy_program root name)
    file(COPY "${root}/firmware/NimboOS_Example/" DESTINATION "${root}/firmware/${name}")
    if(ARGN STREQUAL "RENAME")
        file(READ "${root}/firmware/${name}/CMakeLists.txt" text)
        string(REPLACE "NimboOS_Example" "${name}" text "${text}")
        file(WRITE "${root}/firmware/${name}/CMakeLists.txt" "${text}")
    endif()
endfunction()

# Configures `root` for the chip; `status` and `output` are cmake's.
function(configure root status output)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${root}" -B "${root}/build" -G Ninja
                "--toolchain=${root}/cmake/arm-none-eabi.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${status} ${rc} PARENT_SCOPE)
    set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

macro(fail case text)
    string(APPEND failures "${case}: ${text}\n")
endmacro()

# The recipe: copy, rename, build.
scratch(renamed root)
copy_program("${root}" MyBlinky RENAME)
configure("${root}" rc out)
if(NOT rc EQUAL 0)
    fail(renamed "the configuration failed:\n${out}")
else()
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${root}/build" --target MyBlinky
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(image "${root}/build/firmware/MyBlinky/MyBlinky")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${image}.elf" OR NOT EXISTS "${image}.bin")
        fail(renamed "MyBlinky.elf and .bin were not built:\n${out}${err}")
    endif()
endif()

# What each broken folder must be told, and how the folder is broken.
foreach(case unrenamed no_build_file no_configuration)
    scratch(${case} root)
    if(case STREQUAL "unrenamed")
        copy_program("${root}" MyBlinky)
        set(wanted "firmware/MyBlinky/CMakeLists.txt: nimbo_add_kernel\\(NimboOS_Example\\) names "
                   "the program 'NimboOS_Example', but a program is named after its folder: "
                   "'MyBlinky'")
    elseif(case STREQUAL "no_build_file")
        copy_program("${root}" MyBlinky RENAME)
        file(REMOVE "${root}/firmware/MyBlinky/CMakeLists.txt")
        set(wanted "firmware/MyBlinky: .* has no CMakeLists.txt")
    else()
        copy_program("${root}" MyBlinky RENAME)
        file(REMOVE_RECURSE "${root}/firmware/MyBlinky/NimboOS")
        set(wanted "firmware/MyBlinky: .* has no NimboOS/_inc/NimboOS_App.h")
    endif()
    list(JOIN wanted "" wanted)
    configure("${root}" rc out)
    string(REGEX REPLACE "[ \n]+" " " flat "${out}")
    if(rc EQUAL 0)
        fail(${case} "the configuration succeeded")
    elseif(NOT flat MATCHES "${wanted}")
        fail(${case} "no message matching '${wanted}' in:\n${out}")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
message(STATUS "program folders: every case as expected")
