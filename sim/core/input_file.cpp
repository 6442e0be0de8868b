/*
 * Checks and opens input files, turning system failures into InputError.
 */
#include "sim/core/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "sim/core/errors.h"

namespace nimbo {

namespace {

// The caller passes errno as a value, so building the message cannot change it.
[[noreturn]] void cannot_open(const std::string& path, const std::string& what, int error) {
    throw InputError(path + ": cannot open the " + what + " (" + std::strerror(error) + ")");
}

}  // namespace

void check_input_file(const std::string& path, const std::string& what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        cannot_open(path, what, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        throw InputError(path + ": is a directory, not a " + what);
    }
}

std::unique_ptr<std::istream> open_input_file(const std::string& path, const std::string& what) {
    // On Linux, opening a directory for reading can succeed and fail only at the first read, so
    // directories are refused first.
    check_input_file(path, what);
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*in) {
        cannot_open(path, what, errno);
    }
    return in;
}

}  // namespace nimbo
