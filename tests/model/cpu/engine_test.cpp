// Each engine alone: hooks over a range see what they cover, also when added or removed after the
// code ran, and every engine and way of counting gives the same counts.
#include "sim/cpu/engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace nimbo {
namespace {

// At 0x100: a loop that stores r0 to [r1] and counts r0 down: str r0, [r1]; subs r0, #1; bne.
constexpr std::uint32_t kCode = 0x100;
constexpr std::uint32_t kData = 0x800;

class EngineTest : public ::testing::TestWithParam<EngineChoice> {
  protected:
    EngineTest()
        : engine_(Engine::create(GetParam().kind, GetParam().counting)), memory_(0x1000, 0) {
        const std::vector<std::uint16_t> code = {0x6008, 0x3801, 0xD1FC, 0xE7FE};
        for (std::size_t i = 0; i < code.size(); ++i) {
            memory_[kCode + 2 * i] = static_cast<std::uint8_t>(code[i]);
            memory_[kCode + 2 * i + 1] = static_cast<std::uint8_t>(code[i] >> 8);
        }
        engine_->map(0, 0x1000, memory_.data(), true, true);
    }
    EngineStop loop(std::uint32_t passes, std::uint64_t budget) {
        engine_->set_reg(0, passes);
        engine_->set_reg(1, kData);
        engine_->set_reg(kRegXpsr, kXpsrThumb);
        return engine_->run(kCode, budget);
    }

    std::unique_ptr<Engine> engine_;
    std::vector<std::uint8_t> memory_;
};

TEST_P(EngineTest, CountsTheBudgetExactly) {
    EXPECT_EQ(engine_->public_counting(), GetParam().counting == Engine::Counting::kPublic);
    const EngineStop s = loop(10, 7);  // two passes and the store of the third
    EXPECT_EQ(s.kind, EngineStop::Kind::kBudget);
    EXPECT_EQ(s.executed, 7u);
    EXPECT_EQ(s.pc, kCode + 2);
    EXPECT_EQ(engine_->reg(0), 8u);
}

TEST_P(EngineTest, MemoryAndCodeHooks_AddedAfterTheCodeRan_SeeItAndStopWhenRemoved) {
    loop(3, 1000);  // translated now
    std::vector<std::uint32_t> stores;
    std::vector<std::uint32_t> fetches;
    const auto watch = engine_->add_memory_hook(
        kData, kData + 3, true,
        [&](std::uint32_t, unsigned, std::uint32_t v) { stores.push_back(v); });
    const auto code = engine_->add_code_hook(kCode + 2, kCode + 2,
                                             [&](std::uint32_t a) { fetches.push_back(a); });
    loop(3, 1000);
    EXPECT_EQ(stores, (std::vector<std::uint32_t>{3, 2, 1}));
    EXPECT_EQ(fetches.size(), 3u);
    engine_->remove_hook(watch);
    engine_->remove_hook(code);
    loop(3, 1000);
    EXPECT_EQ(stores.size(), 3u);
    EXPECT_EQ(fetches.size(), 3u);
}

TEST_P(EngineTest, ExitAddedAfterTheCodeRan_EndsTheRunBeforeIt) {
    loop(3, 1000);
    engine_->set_exits({kCode + 4});
    const EngineStop s = loop(3, 1000);
    EXPECT_EQ(s.kind, EngineStop::Kind::kEarly);
    EXPECT_EQ(s.executed, 2u);
    EXPECT_EQ(s.pc, kCode + 4);
    engine_->set_exits({});
    EXPECT_EQ(loop(3, 1000).kind, EngineStop::Kind::kBudget);
}

INSTANTIATE_TEST_SUITE_P(
    EveryEngine, EngineTest,
    ::testing::Values(EngineChoice{EngineKind::kUnicorn, Engine::Counting::kAuto},
                      EngineChoice{EngineKind::kUnicorn, Engine::Counting::kPublic},
                      EngineChoice{EngineKind::kInterpreter, Engine::Counting::kAuto}),
    [](const ::testing::TestParamInfo<EngineChoice>& info) {
        if (info.param.kind == EngineKind::kInterpreter) {
            return std::string("Interpreter");
        }
        return info.param.counting == Engine::Counting::kAuto ? std::string("UnicornPrivate")
                                                              : std::string("UnicornPublic");
    });

}  // namespace
}  // namespace nimbo
