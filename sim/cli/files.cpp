#include "sim/cli/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <utility>

#include "sim/core/errors.h"
#include "sim/core/input_file.h"
#include "sim/live/run_loop.h"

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

// The temporary files of an output are ".NAME.nimbo-XXXXXX" beside it. A run holds a lock on its
// own for as long as it writes it; one that nobody holds was left by a run that was killed.
std::string temporary_prefix(const std::string& target) {
    return folder_of(target) + "/." + fs::path(target).filename().string() + ".nimbo-";
}
constexpr std::size_t kTemporaryTail = 6;  // the letters mkstemp() fills in

// Removes the temporaries of `target` that no run holds any more.
void remove_stale_temporaries(const std::string& target) {
    const std::string prefix = temporary_prefix(target);
    const std::string name_prefix = fs::path(prefix).filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != name_prefix.size() + kTemporaryTail ||
            name.compare(0, name_prefix.size(), name_prefix) != 0) {
            continue;
        }
        const std::string path = prefix + name.substr(name_prefix.size());
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat held {};
        struct stat now {};
        // Only a file of ours that no run holds, and still the one at that name when unlinked.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &now) == 0 &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
}

// A new temporary of `target`, locked; its name in `name`.
int create_temporary(const std::string& target, std::string& name) {
    for (;;) {
        name = temporary_prefix(target) + std::string(kTemporaryTail, 'X');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            return fd;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return fd;
        }
        // Another run took it for stale between its creation and the lock, and removes it.
        ::close(fd);
    }
}

// Opens an output that is written in place. A FIFO waits for its reader, looking for a stop
// signal every few milliseconds meanwhile (a blocking open would miss one that came just before).
int open_in_place(const std::string& path, const std::string& what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            cannot_write(what, path, errno);
        }
        return fd;
    }
    for (;;) {
        if (const int signal = live::StopSignals::caught(); signal != 0) {
            throw InputError("stopped by " + live::StopSignals::name(signal) +
                             " while waiting for a reader of the FIFO '" + path + "' (the " + what +
                             "): no file was changed");
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO && errno != EINTR) {  // ENXIO: no reader yet
            cannot_write(what, path, errno);
        }
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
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
    add(o.pins_file, FileRole::kInput, "pin script");
    add(o.uart_in, FileRole::kInput, "UART input file");
    if (!o.live.console) {  // a terminal or a TCP server of ours is no file
        add(o.uart.value_or("-"), FileRole::kOutput, "UART file");
    }
    add(o.itm, FileRole::kOutput, "ITM file");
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

// Writes straight to the descriptor, keeping the first error of a write for the message. A pipe
// whose reader left (EPIPE) is no error: the run ends there, as a stop signal ends it, and what
// is written after is dropped.
class OutputFile::Buffer : public std::streambuf {
  public:
    explicit Buffer(int fd) : fd_(fd) { setp(data_, data_ + sizeof data_); }
    int error() const { return error_; }
    bool reader_left() const { return reader_left_; }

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
    bool drain() {
        const char* p = pbase();
        while (p < pptr() && error_ == 0 && !reader_left_) {
            const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
            if (n < 0 && errno == EPIPE) {
                reader_left_ = true;
                live::StopSignals::request(SIGPIPE);
            } else if (n < 0 && errno != EINTR) {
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
    bool reader_left_ = false;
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
            remove_stale_temporaries(target);
            std::string name;
            fd_ = create_temporary(target, name);
            if (fd_ < 0) {
                cannot_write(what_, path_, errno);
            }
            temporary_ = name;
            target_ = target;
            mode_t mode = exists ? st.st_mode & 07777 : 0;
            if (!exists) {
                const mode_t mask = ::umask(0);
                ::umask(mask);
                mode = 0666 & ~mask;
            }
            ::fchmod(fd_, mode);
        } else {
            fd_ = open_in_place(path_, what_);
        }
    }
    buffer_ = std::make_unique<Buffer>(fd_);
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

bool OutputFile::reader_left() const {
    return buffer_->reader_left();
}

std::string OutputFile::where() const {
    if (path_ == "-") {
        return "standard output";
    }
    return "'" + path_ + "'";
}

int OutputFile::close_checked() {
    stream_.flush();
    int error = buffer_->error();
    if (fd_ > STDERR_FILENO) {
        if (::close(fd_) != 0 && error == 0) {
            error = errno;
        }
        fd_ = -1;
    }
    if (error == 0 && !stream_) {
        error = EIO;
    }
    return error;
}

std::string OutputFile::failure(int error) const {
    std::string why;
    if (error == ENOSPC) {
        why = ": the disk is full";
    } else if (error == EDQUOT) {
        why = ": the disk quota is used up";
    }
    return "writing the " + what_ + (path_ == "-" ? " to " : " ") + where() + " failed" + why +
           " (" + std::strerror(error) + ")";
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

void finish_outputs(const std::vector<OutputFile*>& outputs) {
    std::string failures;
    for (OutputFile* out : outputs) {
        if (out == nullptr) {
            continue;
        }
        if (const int error = out->close_checked(); error != 0) {
            failures += (failures.empty() ? "" : "; ") + out->failure(error);
        }
    }
    if (!failures.empty()) {
        throw InputError(failures);
    }
    for (OutputFile* out : outputs) {
        if (out != nullptr) {
            out->commit();
        }
    }
}

std::string read_uart_input(const std::string& path) {
    std::unique_ptr<std::istream> file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file = open_input_file(path, "UART input file");
        in = file.get();
    }
    std::string bytes;
    char block[65536];
    while (in->read(block, sizeof block) || in->gcount() > 0) {
        bytes.append(block, static_cast<std::size_t>(in->gcount()));
        if (bytes.size() > kUartInputLimit) {
            throw InputError((path == "-" ? std::string("standard input") : path) +
                             ": the UART input holds more than " +
                             std::to_string(kUartInputLimit >> 20) + " MiB");
        }
    }
    if (in->bad()) {
        throw InputError((path == "-" ? std::string("standard input") : path) +
                         ": cannot read the UART input file");
    }
    return bytes;
}

}  // namespace nimbo::cli
