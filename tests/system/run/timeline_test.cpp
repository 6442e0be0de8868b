// The run's timeline on the pin toggle image, with front ends that write down what they are told:
// a batch run cut on the simulated clock, and a replay that gives the board what came from
// outside at the times it came, the debugger's changes of an abandoned future left out.
#include "sim/run/timeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/can_half.h"
#include "tests/support/firmware_image.h"
#include "tests/support/plain_builder.h"

namespace nimbo::run {
namespace {

using test_support::PlainBuilder;

using Given = std::vector<std::pair<SimTime, std::string>>;

// Writes down where every piece ended, and what each board was given again with its time then.
class Recorder final : public FrontEnd {
  public:
    explicit Recorder(const PlainBuilder& builder) : builder_(builder) {}
    void joined(Timeline& timeline) override { timeline_ = &timeline; }
    bool between(SimTime now, bool) override {
        ends.push_back(now);
        return false;
    }
    void replay(const Stimulus& input) override {
        replayed.resize(static_cast<std::size_t>(builder_.built()));
        const CanFrame& f = std::get<PeerFrame>(input).frame;
        replayed.back().emplace_back(timeline_->board().now(), std::string(1, char(f.id)));
    }
    // What the board built last was given.
    Given last() const {
        return replayed.size() == static_cast<std::size_t>(builder_.built()) ? replayed.back()
                                                                             : Given{};
    }

    std::vector<SimTime> ends;
    std::vector<Given> replayed;  // by board, the first board first

  private:
    const PlainBuilder& builder_;
    Timeline* timeline_ = nullptr;
};

class TimelineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(test_support::image_built(PIN_TOGGLE_IMAGE)); }
};

TEST_F(TimelineTest, CutAt_PiecesEndOnMultiplesOfThePiece_AndAtTheEnd) {
    const ElfImage image = ElfImage::load_file(PIN_TOGGLE_IMAGE);
    PlainBuilder builder(image);
    Timeline timeline(builder, 95 * kMillisecond);
    Recorder recorder(builder);
    timeline.add(recorder);
    timeline.cut_at(10 * kMillisecond);
    EXPECT_EQ(timeline.run_to_end().kind, Stop::Kind::kEnd);
    std::vector<SimTime> expected;
    for (SimTime t = 10 * kMillisecond; t < 95 * kMillisecond; t += 10 * kMillisecond) {
        expected.push_back(t);
    }
    expected.push_back(95 * kMillisecond);
    EXPECT_EQ(recorder.ends, expected);
}

TEST_F(TimelineTest, Replay_GivesOutsideInputsAtTheirTimes_AndAChangeInThePastDropsLaterChanges) {
    const ElfImage image = ElfImage::load_file(PIN_TOGGLE_IMAGE);
    PlainBuilder builder(image);
    Timeline timeline(builder, kSecond);
    Recorder recorder(builder);
    timeline.add(recorder);
    // TASK_100ms runs at 100, 200 and 300 ms; the firmware keeps its data and stack at the
    // bottom of SRAM and never touches the top.
    const std::uint32_t task = image.address_of("TASK_100ms");
    timeline.add_breakpoint(task);
    const std::uint32_t spare = Cpu::kSramBase + Cpu::kSramSize - 4;
    auto spare_byte = [&] { return timeline.board().cpu().read8(spare); };
    // As GDB continues from a breakpoint: over it first.
    auto to_next_task = [&] {
        timeline.remove_breakpoint(task);
        timeline.forward(true);
        timeline.add_breakpoint(task);
        const Stop s = timeline.forward(false);
        EXPECT_EQ(s.kind, Stop::Kind::kBreakpoint);
        return timeline.board().now();
    };

    const SimTime first = to_next_task();
    timeline.record(PeerFrame{PeerFrame::Bus::kCan0, CanFrame{'a'}});
    timeline.change(MemoryWrite{spare, {1}});
    const SimTime second = to_next_task();
    timeline.change(MemoryWrite{spare, {2}});
    timeline.record(PeerFrame{PeerFrame::Bus::kCan0, CanFrame{'b'}});
    to_next_task();
    EXPECT_TRUE(recorder.last().empty()) << "inputs given again in the first pass";

    // Back over the second stop to it: both inputs again at their times, both changes.
    EXPECT_EQ(timeline.reverse_continue().kind, Stop::Kind::kBreakpoint);
    EXPECT_EQ(timeline.board().now(), second);
    EXPECT_EQ(spare_byte(), 2);
    const Given both = {{first, "a"}, {second, "b"}};
    EXPECT_EQ(recorder.last(), both);

    // Back to the first stop and another change there: the second stop comes with the peer's
    // input still, but without the change made there in the old future.
    EXPECT_EQ(timeline.reverse_continue().kind, Stop::Kind::kBreakpoint);
    EXPECT_EQ(timeline.board().now(), first);
    EXPECT_EQ(spare_byte(), 1);
    timeline.change(MemoryWrite{spare, {3}});
    EXPECT_EQ(to_next_task(), second);
    EXPECT_EQ(spare_byte(), 3) << "the old future's change came back";
    EXPECT_EQ(recorder.last(), both);
}

}  // namespace
}  // namespace nimbo::run
