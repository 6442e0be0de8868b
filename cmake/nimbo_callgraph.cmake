# cmake -DOUT=<file> -DINPUTS=<file>|<file>|... -P nimbo_callgraph.cmake
#
# Writes into OUT the call graphs (GCC's -fcallgraph-info=su files, one graph per translation unit
# with the stack use of every function) of INPUTS, one after the other. The graph of a file is the
# file with its last extension replaced by .ci: X.cpp.obj's is X.cpp.ci (where GCC writes it), a
# module X.o's is X.ci (written by this script), and a .ci file is taken as it is.
string(REPLACE "|" ";" inputs "${INPUTS}")
set(graphs "")
foreach(input IN LISTS inputs)
    string(REGEX REPLACE "\\.[^./]*$" ".ci" graph "${input}")
    if(NOT EXISTS "${graph}")
        message(FATAL_ERROR "no call graph ${graph} for ${input}")
    endif()
    file(READ "${graph}" text)
    string(APPEND graphs "${text}")
endforeach()
file(WRITE "${OUT}.tmp" "${graphs}")
file(RENAME "${OUT}.tmp" "${OUT}")
