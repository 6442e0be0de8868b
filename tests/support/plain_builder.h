// The board as nimbo-sim builds it without options (the image with its CAN half), as the builder
// of a run's timeline.
#pragma once

#include <memory>

#include "sim/board/can_half.h"
#include "sim/run/front_end.h"

namespace nimbo::test_support {

class PlainBuilder final : public run::Builder {
  public:
    // `image` must outlive the builder.
    explicit PlainBuilder(const ElfImage& image) : image_(image) {}
    std::unique_ptr<Board> build(bool /*new_history*/) override {
        auto b = std::make_unique<Board>(image_);
        b->add_part<CanHalf>();
        ++built_;
        return b;
    }
    // How many boards it built: one, and one more for each replay or reset.
    int built() const { return built_; }

  private:
    const ElfImage& image_;
    int built_ = 0;
};

}  // namespace nimbo::test_support
