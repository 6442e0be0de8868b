// The files of one nimbo-sim run: checked together before anything is opened for writing, and
// outputs written so that each one is complete or untouched.
//
// A user's file is never lost: no output overwrites an input or another output, a refused run
// leaves every file as it was, and a failed write is an error, never a success.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/cli/options.h"

namespace nimbo::cli {

enum class FileRole { kInput, kOutput };

// One file of a run. The path "-" is standard input for an input and standard output for an
// output. `what` names it in messages: "firmware file", "candump log", "UART file".
struct RunFile {
    std::string path;
    FileRole role;
    std::string what;
};

// Every file that the run of `o` reads or writes, standard output included when the UART goes
// there. An option that names a file adds its line here, and check_run_files() covers it.
std::vector<RunFile> run_files(const Options& o);

// Refuses the run with an InputError naming the path and its role, before any file is opened:
// - an input that is missing or a directory;
// - an output that is a directory, or in a folder that is missing or not writable;
// - an output that is the same file as an input or as another output: the same device and inode
//   for files that exist (so a second name or a link is caught), the same resolved path for
//   files not yet there, and standard input and output as the files they are redirected to.
//   Devices, pipes and terminals (/dev/null, a pty) may be named more than once.
void check_run_files(const std::vector<RunFile>& files);

// The bytes of --uart-in: the whole file, or standard input to its end for "-". InputError names
// a file that cannot be read or that holds more than kUartInputLimit bytes.
inline constexpr std::size_t kUartInputLimit = std::size_t{16} << 20;
std::string read_uart_input(const std::string& path);

// An output of the run. A regular file (or one not there yet) is written to a temporary file in
// its folder, ".NAME.nimbo-XXXXXX", which finish_outputs() renames over it: until then the named
// file is untouched, and an output given up (destroyed before that) leaves it as it was. The run
// holds a lock on its temporary while it lives; the temporaries of the same output that no run
// holds (left by a run that was killed) are removed when the next one is created. Anything else
// (standard output, a terminal, a pipe, a device such as /dev/null) is written in place, as is a
// file in a folder that is not writable. Every write and the close are checked; a pipe whose
// reader left ends the run as a stop signal does (see reader_left()).
class OutputFile {
  public:
    // InputError "cannot write the WHAT 'PATH' (REASON)" when it cannot be created. Opening a
    // FIFO waits for its reader; a stop signal (SIGINT, SIGTERM, SIGHUP) meanwhile is an
    // InputError that names the signal and the FIFO.
    OutputFile(std::string path, std::string what);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::ostream& stream() { return stream_; }

    // A pipe (standard output, a FIFO) whose reader left: the run was asked to end, and nothing
    // more was written to it. Not a failure.
    bool reader_left() const;
    // "standard output" or the path in quotes, for messages.
    std::string where() const;
    const std::string& what() const { return what_; }

  private:
    class Buffer;
    friend void finish_outputs(const std::vector<OutputFile*>& outputs);

    // Writes out what is buffered and closes the file: the first error of a write or the close,
    // or 0.
    int close_checked();
    // "writing the WHAT 'PATH' failed (REASON)", or "failed: the disk is full (REASON)" when there
    // was no room.
    std::string failure(int error) const;
    // Puts a finished file in place of the named one.
    void commit();

    std::string path_;
    std::string what_;
    std::string temporary_;  // empty when written in place
    std::string target_;     // the file it replaces (a link followed)
    int fd_ = -1;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
};

// Writes out and closes every output (null ones skipped) and, when every write went through, puts
// each finished file in place of the named one. Otherwise one InputError names each output that
// failed and none is put in place: a disk filled by one output makes the others fail as well,
// and the message names them all.
void finish_outputs(const std::vector<OutputFile*>& outputs);

}  // namespace nimbo::cli
