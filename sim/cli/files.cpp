/*
 * Lists the files a run touches, refuses unusable or conflicting ones, and writes outputs with the
 * first error kept. run_files() turns the options into a list; check_run_files() tests the entries
 * and compares each identity with those before it. An OutputFile then collects bytes through its
 * stream, and its owner must call finish() before commit(): commit() only renames, so the bytes
 * and the close have to be known good by then.
 */
#include "sim/cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <streambuf>
#include <utility>

#include "sim/core/errors.h"
#include "sim/core/input_file.h"

namespace nimbo::cli {
namespace {

namespace fs = std::filesystem;

std::string display(const RunFile& f) {
    if (f.path == "-") {
        return f.role == FileRole::kInput ? "standard input" : "standard output";
    }
    return "'" + f.path + "'";
}

[[noreturn]] void cannot_write(const std::string& what, const std::string& path, int error) {
    throw InputError("cannot write the " + what + " '" + path + "' (" + std::strerror(error) + ")");
}

// The folder a new file at `path` would be created in.
std::string folder_of(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// What makes two run files the same file; nullopt for those that may be shared (devices, pipes,
// terminals).
std::optional<std::string> identity(const RunFile& f) {
    struct stat st {};
    int result = 0;
    if (f.path == "-") {
        result = ::fstat(f.role == FileRole::kInput ? STDIN_FILENO : STDOUT_FILENO, &st);
    } else {
        result = ::stat(f.path.c_str(), &st);
    }
    if (result == 0) {
        if (!S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        // The "inode" and "path" prefixes keep the two kinds of key apart, so a file that exists
        // never matches one that does not.
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::error_code ec;
    // With no inode to compare, the resolved name decides: in /home/w, "out.vcd" and "./out.vcd"
    // both become "path /home/w/out.vcd".
    const fs::path resolved = fs::weakly_canonical(fs::absolute(f.path, ec), ec);
    return "path " + (ec ? f.path : resolved.string());
}

void check_output(const RunFile& f) {
    if (f.path == "-") {
        return;
    }
    struct stat st {};
    if (::stat(f.path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            cannot_write(f.what, f.path, EISDIR);
        }
        // Renaming over a file needs permission on its folder only, so without this test a
        // read-only output would be replaced.
        if (::access(f.path.c_str(), W_OK) != 0) {
            cannot_write(f.what, f.path, errno);
        }
        // The folder is not tested here, because OutputFile writes an existing file in place when
        // its folder refuses a temporary one.
        return;
    }
    if (errno != ENOENT) {
        cannot_write(f.what, f.path, errno);
    }
    const std::string folder = folder_of(f.path);
    if (::stat(folder.c_str(), &st) != 0) {
        cannot_write(f.what, f.path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        cannot_write(f.what, f.path, ENOTDIR);
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        cannot_write(f.what, f.path, errno);
    }
}

}  // namespace

std::vector<RunFile> run_files(const Options& o) {
    std::vector<RunFile> files;
    auto add = [&files](const std::optional<std::string>& path, FileRole role, const char* what) {
        if (path) {
            files.push_back({*path, role, what});
        }
    };
    // One line per option that names a file; check_run_files() then covers it.
    add(o.firmware, FileRole::kInput, "firmware file");
    add(o.inject, FileRole::kInput, "candump log");
    // An absent UART file counts as "-", so a redirected standard output is compared too: with it
    // sent to t.json, "--trace t.json" is refused.
    add(o.uart.value_or("-"), FileRole::kOutput, "UART file");
    add(o.vcd, FileRole::kOutput, "VCD file");
    add(o.can_log, FileRole::kOutput, "CAN log file");
    add(o.trace, FileRole::kOutput, "trace file");
    add(o.stats_json, FileRole::kOutput, "statistics file");
    return files;
}

void check_run_files(const std::vector<RunFile>& files) {
    std::vector<std::pair<std::string, const RunFile*>> seen;
    for (const RunFile& f : files) {
        if (f.role == FileRole::kInput) {
            if (f.path != "-") {
                check_input_file(f.path, f.what);
            }
        } else {
            check_output(f);
        }
        const std::optional<std::string> id = identity(f);
        if (!id) {
            continue;
        }
        // Two inputs may share a file, since reading changes nothing; a pair with an output in it
        // may not.
        for (const auto& [other_id, other] : seen) {
            if (other_id == *id &&
                (f.role == FileRole::kOutput || other->role == FileRole::kOutput)) {
                throw InputError(display(*other) + " as the " + other->what + " and " + display(f) +
                                 " as the " + f.what +
                                 " are the same file: an output never overwrites an input or "
                                 "another output");
            }
        }
        seen.emplace_back(*id, &f);
    }
}

// Writes straight to the descriptor, keeping the first error of a write for the message.
class OutputFile::Buffer : public std::streambuf {
  public:
    explicit Buffer(int fd) : fd_(fd) { setp(data_, data_ + sizeof data_); }
    int error() const { return error_; }

  protected:
    // Called when all 65536 bytes are used: draining makes room for c, which is then buffered like
    // the others.
    int_type overflow(int_type c) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

  private:
    // Loops because write() may take fewer bytes than offered, and repeats a call that a signal
    // interrupted. Another error stays in error_, so later drains write nothing and drop what is
    // buffered.
    bool drain() {
        const char* p = pbase();
        while (p < pptr() && error_ == 0) {
            const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
            if (n < 0 && errno != EINTR) {
                error_ = errno;
            } else if (n > 0) {
                p += n;
            }
        }
        setp(data_, data_ + sizeof data_);
        return error_ == 0;
    }

    int fd_;
    int error_ = 0;
    char data_[1 << 16];
};

OutputFile::OutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)), stream_(nullptr) {
    if (path_ == "-") {
        fd_ = STDOUT_FILENO;
    } else {
        struct stat st {};
        const bool exists = ::stat(path_.c_str(), &st) == 0;
        // A link is followed: the file it names is the one replaced.
        std::string target = path_;
        if (exists) {
            if (char* real = ::realpath(path_.c_str(), nullptr)) {
                target = real;
                std::free(real);
            }
        }
        const std::string folder = folder_of(target);
        if ((!exists || S_ISREG(st.st_mode)) && ::access(folder.c_str(), W_OK | X_OK) == 0) {
            // The temporary file shares the target's folder so that rename() stays within one file
            // system and replaces the target in one step. mkstemp() fills in the X's inside this
            // string.
            std::string name = folder + "/." + fs::path(target).filename().string() + ".XXXXXX";
            fd_ = ::mkstemp(name.data());
            if (fd_ < 0) {
                cannot_write(what_, path_, errno);
            }
            temporary_ = name;
            target_ = target;
            // mkstemp() gives access to the owner alone, so the mode is set by hand: the replaced
            // file's permission bits, or what open() would give a new file, 0666 less the umask
            // (022 leaves 0644).
            mode_t mode = exists ? st.st_mode & 07777 : 0;
            if (!exists) {
                // The umask can be read only by setting it; the second call puts it back.
                const mode_t mask = ::umask(0);
                ::umask(mask);
                mode = 0666 & ~mask;
            }
            ::fchmod(fd_, mode);
        } else {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd_ < 0) {
                cannot_write(what_, path_, errno);
            }
        }
    }
    buffer_ = std::make_unique<Buffer>(fd_);
    // Built on a null buffer, the stream starts in a bad state; rdbuf() attaches the buffer and
    // clears that state.
    stream_.rdbuf(buffer_.get());
}

OutputFile::~OutputFile() {
    if (fd_ > STDERR_FILENO) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

void OutputFile::finish() {
    stream_.flush();
    int error = buffer_->error();
    if (fd_ > STDERR_FILENO) {
        // close() may report a late write failure, but an error from an earlier write is the first
        // cause and is kept.
        if (::close(fd_) != 0 && error == 0) {
            error = errno;
        }
        // Keeps the destructor from closing this number again, when it may belong to another file.
        fd_ = -1;
    }
    // The stream failed with no write error recorded, so a general I/O error is reported.
    if (error == 0 && !stream_) {
        error = EIO;
    }
    if (error != 0) {
        const std::string where = path_ == "-" ? " to standard output" : " '" + path_ + "'";
        throw InputError("writing the " + what_ + where + " failed (" + std::strerror(error) + ")");
    }
}

void OutputFile::commit() {
    if (temporary_.empty()) {
        return;
    }
    // On failure temporary_ stays set, so the destructor still removes the temporary file.
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        cannot_write(what_, path_, errno);
    }
    temporary_.clear();
}

}  // namespace nimbo::cli
