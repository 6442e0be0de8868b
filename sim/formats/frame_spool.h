// A log's frames kept, once read and checked, in an unnamed temporary file, so that each replay of
// the run (every history of a debugging session) reads them back instead of parsing the log again.
// Memory stays that of a buffer whatever the log's length; the file goes when the spool does (and
// with the process). Readers read at their own offsets, so a copy of the process (a checkpoint)
// reads on where it was without disturbing the original.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/bus/frame_feed.h"

namespace nimbo {

class FrameSpool {
  public:
    // Hands out the frames of `source` (bad input passes through) and records each one.
    class Recorder final : public TimedFrameSource {
      public:
        explicit Recorder(TimedFrameSource& source);
        std::optional<TimedFrame> next() override;
        // The spool of every frame handed out; null where no temporary file could be made or
        // written (the caller then reads the log again).
        std::shared_ptr<const FrameSpool> finish();

      private:
        bool flush();

        TimedFrameSource& source_;
        std::shared_ptr<FrameSpool> spool_;
        std::vector<char> out_;
    };

    ~FrameSpool();
    FrameSpool(const FrameSpool&) = delete;
    FrameSpool& operator=(const FrameSpool&) = delete;

    // The frames from the first, as the source gave them.
    static std::unique_ptr<TimedFrameSource> replay(std::shared_ptr<const FrameSpool> spool);

    std::size_t frames() const { return frames_; }

  private:
    class Reader;
    explicit FrameSpool(int fd) : fd_(fd) {}

    int fd_;
    std::uint64_t bytes_ = 0;
    std::size_t frames_ = 0;
};

}  // namespace nimbo
