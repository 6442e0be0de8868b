#include "sim/formats/frame_spool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/core/errors.h"

namespace nimbo {
namespace {

// One frame: this, then its interface name and its origin.
struct Record {
    std::uint64_t at;
    std::uint32_t id;
    std::uint8_t extended, remote, dlc, unused;
    std::uint8_t data[8];
    std::uint16_t interface_size;
    std::uint16_t origin_size;
};

constexpr std::size_t kBuffer = std::size_t{64} * 1024;

bool write_all(int fd, const char* data, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

class FrameSpool::Reader final : public TimedFrameSource {
  public:
    explicit Reader(std::shared_ptr<const FrameSpool> spool) : spool_(std::move(spool)) {}

    std::optional<TimedFrame> next() override {
        if (!fill(sizeof(Record))) {
            return std::nullopt;
        }
        Record r;
        std::memcpy(&r, buffer_.data() + used_, sizeof r);
        const std::size_t texts = std::size_t{r.interface_size} + r.origin_size;
        if (!fill(sizeof r + texts)) {
            throw InputError("the frames read from the log could not be read back");
        }
        const char* text = buffer_.data() + used_ + sizeof r;
        TimedFrame f;
        f.at = r.at;
        f.frame.id = r.id;
        f.frame.extended = r.extended != 0;
        f.frame.remote = r.remote != 0;
        f.frame.dlc = r.dlc;
        std::memcpy(f.frame.data.data(), r.data, 8);
        f.interface.assign(text, r.interface_size);
        f.origin.assign(text + r.interface_size, r.origin_size);
        used_ += sizeof r + texts;
        return f;
    }

  private:
    // At least `size` bytes buffered from used_; false at the end of the spool.
    bool fill(std::size_t size) {
        if (buffer_.size() - used_ >= size) {
            return true;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ = 0;
        while (buffer_.size() < size && offset_ < spool_->bytes_) {
            const std::size_t have = buffer_.size();
            const std::size_t want = std::max(kBuffer, size - have);
            buffer_.resize(have + want);
            const ssize_t n =
                pread(spool_->fd_, buffer_.data() + have, want, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) {
                buffer_.resize(have);
                continue;
            }
            if (n <= 0) {
                throw InputError(std::string("cannot read back the frames read from the log: ") +
                                 (n < 0 ? std::strerror(errno) : "the file is short"));
            }
            buffer_.resize(have + static_cast<std::size_t>(n));
            offset_ += static_cast<std::uint64_t>(n);
        }
        return buffer_.size() >= size;
    }

    std::shared_ptr<const FrameSpool> spool_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;
};

FrameSpool::Recorder::Recorder(TimedFrameSource& source) : source_(source) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        return;
    }
    const int fd = dup(fileno(file));
    std::fclose(file);  // unnamed: the file lives on while fd is open
    if (fd >= 0) {
        spool_.reset(new FrameSpool(fd));
        out_.reserve(kBuffer);
    }
}

std::optional<TimedFrame> FrameSpool::Recorder::next() {
    std::optional<TimedFrame> f = source_.next();
    if (!f || !spool_) {
        return f;
    }
    if (f->interface.size() > 0xFFFF || f->origin.size() > 0xFFFF) {
        spool_.reset();  // not kept: the log is read again
        return f;
    }
    Record r{};
    r.at = f->at;
    r.id = f->frame.id;
    r.extended = f->frame.extended ? 1 : 0;
    r.remote = f->frame.remote ? 1 : 0;
    r.dlc = f->frame.dlc;
    std::memcpy(r.data, f->frame.data.data(), 8);
    r.interface_size = static_cast<std::uint16_t>(f->interface.size());
    r.origin_size = static_cast<std::uint16_t>(f->origin.size());
    const auto* bytes = reinterpret_cast<const char*>(&r);
    out_.insert(out_.end(), bytes, bytes + sizeof r);
    out_.insert(out_.end(), f->interface.begin(), f->interface.end());
    out_.insert(out_.end(), f->origin.begin(), f->origin.end());
    ++spool_->frames_;
    if (out_.size() >= kBuffer && !flush()) {
        spool_.reset();
    }
    return f;
}

bool FrameSpool::Recorder::flush() {
    const bool ok = write_all(spool_->fd_, out_.data(), out_.size(), spool_->bytes_);
    spool_->bytes_ += out_.size();
    out_.clear();
    return ok;
}

std::shared_ptr<const FrameSpool> FrameSpool::Recorder::finish() {
    if (spool_ && !flush()) {
        spool_.reset();
    }
    return std::move(spool_);
}

FrameSpool::~FrameSpool() {
    close(fd_);
}

std::unique_ptr<TimedFrameSource> FrameSpool::replay(std::shared_ptr<const FrameSpool> spool) {
    return std::make_unique<Reader>(std::move(spool));
}

}  // namespace nimbo
