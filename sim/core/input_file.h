// Opening a file that the user named as an input, with the reasons a user can act on.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace nimbo {

// Checks, without opening it, that `path` names something to read: InputError "PATH: is a
// directory, not a WHAT" or "PATH: cannot open the WHAT (REASON)" otherwise.
void check_input_file(const std::string& path, const std::string& what);

// Opens `path` for reading in binary mode, with the same errors as check_input_file. InputError
// "PATH: is a directory, not a WHAT" or "PATH: cannot open the WHAT (REASON)", e.g. "fw.elf: cannot
// open the file (No such file or directory)".
std::unique_ptr<std::istream> open_input_file(const std::string& path, const std::string& what);

}  // namespace nimbo
