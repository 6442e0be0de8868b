// A CAN controller's registers through the bus door, in the datasheet's sequences, with CAN0 on a
// bus beside an external node (500 kbit/s, CAN0 at 16 MHz with BIT 0x67C1).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/can_external_node.h"
#include "sim/chip/interrupts.h"
#include "sim/chip/memory_map.h"
#include "sim/core/errors.h"
#include "sim/periph/tm4c123.h"
#include "test_support.h"
#include "tests/support/can_frames.h"
#include "tests/support/can_test_bus.h"

namespace nimbo {
namespace {

using namespace can_reg;
using test_support::data_frame;

constexpr std::uint32_t kIf1 = kIf1Crq;
constexpr std::uint32_t kIf2 = kIf2Crq;
constexpr std::uint32_t kDa2 = kDa1 + 4;
constexpr std::uint32_t kDb1 = kDa1 + 8;
constexpr std::uint32_t kDb2 = kDa1 + 12;
constexpr std::uint32_t kMsg2Val = kMsg1Val + 4;
constexpr std::uint32_t kTxrq2 = kTxrq1 + 4;

// One step: a register write, a read with the value the datasheet gives (under `mask`), time
// passing, a frame the external node sends, or the number of frames completed on the bus so far.
struct Step {
    enum Op { kWrite, kRead, kRun, kPeerSends, kFramesOnBus, kLine } op;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
    std::uint32_t mask = 0xFFFFFFFF;
    CanFrame frame{};
};
Step w(std::uint32_t offset, std::uint32_t value) {
    return {Step::kWrite, offset, value};
}
Step r(std::uint32_t offset, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF) {
    return {Step::kRead, offset, value, mask};
}
Step run_us(std::uint32_t us) {
    return {Step::kRun, 0, us};
}
Step peer_sends(const CanFrame& frame) {
    return {Step::kPeerSends, 0, 0, 0, frame};
}
Step frames_on_bus(std::uint32_t n) {
    return {Step::kFramesOnBus, 0, n};
}
// CAN0's interrupt line (interrupt 39) to the NVIC.
Step line(bool asserted) {
    return {Step::kLine, 0, asserted ? 1u : 0u};
}

struct Sequence {
    const char* what;
    std::vector<Step> steps;
    bool peer = true;  // the acknowledging external node is on the bus
};

// Steps in a row.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 500 kbit/s at 16 MHz, then on the bus (INIT cleared, 11 recessive bits later).
const std::vector<Step> kBringUp = {w(kCtl, 0x41), w(kBit, 0x67C1), w(kCtl, 0x00), run_us(100)};

// Object 1: transmit, standard 0x123, two bytes 11 22, sent at once (NEWDAT, TXRQST, EOB).
const std::vector<Step> kTxObject1 = {w(kIf1 + kArb1, 0),      w(kIf1 + kArb2, 0xA000 | 0x123 << 2),
                                      w(kIf1 + kMctl, 0x8182), w(kIf1 + kDa1, 0x2211),
                                      w(kIf1 + kCmsk, 0xB3),   w(kIf1, 1)};
// Object 2: receive, standard 0x321 exactly, RXIE.
const std::vector<Step> kRxObject2 = {w(kIf1 + kArb1, 0), w(kIf1 + kArb2, 0x8000 | 0x321 << 2),
                                      w(kIf1 + kMctl, 0x0480), w(kIf1 + kCmsk, 0xB0), w(kIf1, 2)};

// A fresh bus for each sequence; the chip's CAN0 on it.
struct Bench : test_support::CanTestBus {
    void run(const Sequence& s) {
        SCOPED_TRACE(s.what);
        Tm4c123 chip(queue, sink);
        bus.attach(chip.can0);
        std::unique_ptr<CanExternalNode> peer;
        if (s.peer) {
            peer = std::make_unique<CanExternalNode>(queue, 500'000);
            bus.attach(*peer);
        }
        chip.sysctl.enable(Peripheral::kCan0);
        const std::uint32_t base = chip::kCan0Base;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            switch (step.op) {
                case Step::kWrite:
                    chip.write(base + step.offset, 4, step.value);
                    break;
                case Step::kRead:
                    EXPECT_EQ(chip.read(base + step.offset, 4) & step.mask, step.value)
                        << "step " << i << " (read of offset 0x" << std::hex << step.offset << ")";
                    break;
                case Step::kRun:
                    run_for(step.value * kMicrosecond);
                    break;
                case Step::kPeerSends:
                    ASSERT_TRUE(peer);
                    peer->send(step.frame);
                    break;
                case Step::kFramesOnBus:
                    EXPECT_EQ(frames.size(), step.value) << "step " << i;
                    break;
                case Step::kLine:
                    EXPECT_EQ(sink.asserted(InterruptLine::kFirstInterrupt + chip::kIrqCan0),
                              step.value != 0)
                        << "step " << i;
                    break;
            }
        }
        chip.can0.detach();
    }

    test::RecordingSink sink{queue};
};

void run_all(const std::vector<Sequence>& cases) {
    for (const Sequence& s : cases) {
        Bench().run(s);
    }
}

TEST(CanRegisterSequences, ResetValues_AndTheWritesThatNeedAMode) {
    run_all({
        {"reset values",
         {r(kCtl, 0x01), r(kSts, 0), r(kErr, 0), r(kBit, 0x2301), r(kInt, 0), r(kTst, 0x80),
          r(kBrpe, 0), r(kIf1, 0x01), r(kIf1 + kCmsk, 0), r(kIf1 + kMsk1, 0xFFFF),
          r(kIf1 + kMsk2, 0xFFFF), r(kIf1 + kArb2, 0), r(kIf1 + kMctl, 0), r(kIf2, 0x01),
          r(kIf2 + kMsk2, 0xFFFF), r(kTxrq1, 0), r(kMsg2Val, 0), r(0x01C, 0), r(0xFE0, 0)}},
        {"BIT and BRPE only with CCE and INIT; TST only with TEST",
         {w(kBit, 0x1234), w(kBrpe, 0x5), r(kBit, 0x2301), r(kBrpe, 0), w(kCtl, 0x41),
          w(kBit, 0xF234), w(kBrpe, 0xFF), r(kBit, 0x7234), r(kBrpe, 0xF), w(kTst, 0x10),
          r(kTst, 0x80), w(kCtl, 0xC1), w(kTst, 0x1C), r(kTst, 0x9C), w(kCtl, 0x41),
          r(kTst, 0x80)}},
        {"MSK2 bit 13 is reserved and reads 1; MCTL bits 6:4 read 0",
         {w(kIf1 + kMsk2, 0), r(kIf1 + kMsk2, 0x2000), w(kIf1 + kMctl, 0xFFFF),
          r(kIf1 + kMctl, 0xFF8F)}},
    });
}

TEST(CanRegisterSequences, InterfaceTransfers_ToAndFromTheMessageObjects) {
    run_all({
        {"written through IF1, read back through IF2 with NEWDAT as it was, then cleared",
         {w(kIf1 + kMsk1, 0x1234),
          w(kIf1 + kMsk2, 0x9FFF),
          w(kIf1 + kArb1, 0x5678),
          w(kIf1 + kArb2, 0xDABC),
          w(kIf1 + kMctl, 0x9C88),
          w(kIf1 + kDa1, 0x0201),
          w(kIf1 + kDa2, 0x0403),
          w(kIf1 + kDb1, 0x0605),
          w(kIf1 + kDb2, 0x0807),
          w(kIf1 + kCmsk, 0xF3),
          w(kIf1, 5),
          r(kMsg1Val, 0x10),
          r(kNwda1, 0x10),
          r(kIf1, 5),  // BUSY reads 0: the transfer is done
          w(kIf2 + kCmsk, 0x77),
          w(kIf2, 5),
          r(kIf2 + kMsk1, 0x1234),
          r(kIf2 + kMsk2, 0xBFFF),
          r(kIf2 + kArb1, 0x5678),
          r(kIf2 + kArb2, 0xDABC),
          r(kIf2 + kMctl, 0x9C88),
          r(kIf2 + kDa1, 0x0201),
          r(kIf2 + kDb2, 0x0807),
          r(kNwda1, 0)}},
        {"CMSK selects the parts: DATAA alone leaves bytes 4-7",
         {w(kIf1 + kDa1, 0x1111), w(kIf1 + kDa2, 0x2222), w(kIf1 + kDb1, 0x3333),
          w(kIf1 + kCmsk, 0x83), w(kIf1, 7), w(kIf1 + kDa1, 0xAAAA), w(kIf1 + kDb1, 0xBBBB),
          w(kIf1 + kCmsk, 0x82), w(kIf1, 7), w(kIf2 + kCmsk, 0x03), w(kIf2, 7),
          r(kIf2 + kDa1, 0xAAAA), r(kIf2 + kDa2, 0x2222), r(kIf2 + kDb1, 0x3333)}},
        {"MNUM 0 is object 32, 0x21 object 1",
         {w(kIf1 + kArb2, 0x8000), w(kIf1 + kCmsk, 0xA0), w(kIf1, 0), r(kMsg2Val, 0x8000),
          w(kIf1, 0x21), r(kMsg1Val, 0x0001)}},
        {"CLRINTPND clears INTPND after IF2 took it",
         {w(kIf1 + kMctl, 0x2000), w(kIf1 + kCmsk, 0x90), w(kIf1, 3), r(kMsg1Int, 0x4), r(kInt, 3),
          w(kIf2 + kCmsk, 0x18), w(kIf2, 3), r(kIf2 + kMctl, 0x2000), r(kMsg1Int, 0), r(kInt, 0)}},
    });
}

TEST(CanRegisterSequences, TransmitAndReceive_OnTheBus) {
    const CanFrame rx = data_frame(0x321, {0xAA, 0xBB, 0xCC});
    run_all({
        {"TXRQST: sent once, then TXRQST and NEWDAT clear, TXOK set",
         kBringUp + kTxObject1 +
             std::vector<Step>{r(kTxrq1, 0x1), run_us(300), frames_on_bus(1), r(kTxrq1, 0),
                               r(kNwda1, 0), r(kSts, 0x08), w(kSts, 0x1F), r(kSts, 0x0F),
                               w(kSts, 0x07), r(kSts, 0x07)}},
        {"CMSK's TXRQST bit requests a transmission of an object as it stands",
         kBringUp + kTxObject1 +
             std::vector<Step>{run_us(300), w(kIf1 + kCmsk, 0x84), w(kIf1, 1), r(kTxrq1, 1),
                               run_us(300), frames_on_bus(2)}},
        {"receive: NEWDAT, INTPND with RXIE, INT names the object; an unread second sets MSGLST",
         kBringUp + kRxObject2 +
             std::vector<Step>{peer_sends(rx), run_us(300), r(kNwda1, 0x2), r(kMsg1Int, 0x2),
                               r(kInt, 2), r(kSts, 0x10), peer_sends(rx), run_us(300),
                               w(kIf2 + kCmsk, 0x7F), w(kIf2, 2), r(kIf2 + kMctl, 0xE483),
                               r(kIf2 + kDa1, 0xBBAA), r(kIf2 + kDa2, 0x00CC), r(kNwda1, 0),
                               r(kInt, 0)}},
        {"status interrupt with SIE: INT 0x8000 until STS is read, then the object's",
         kBringUp + kRxObject2 +
             std::vector<Step>{w(kCtl, 0x06), peer_sends(rx), run_us(300), r(kInt, 0x8000),
                               r(kSts, 0x10), r(kInt, 2)}},
        {"a frame no object accepts still sets RXOK",
         kBringUp + kRxObject2 +
             std::vector<Step>{peer_sends(data_frame(0x322, {1})), run_us(300), r(kNwda1, 0),
                               r(kSts, 0x10)}},
    });
}

TEST(CanRegisterSequences, InterruptLine_FollowsIntWhileIeIsSet) {
    const CanFrame rx = data_frame(0x321, {1});
    run_all({
        {"RXIE: the line rises with INTPND and falls when IF2 clears it",
         kBringUp + kRxObject2 +
             std::vector<Step>{w(kCtl, 0x02), line(false), peer_sends(rx), run_us(300), line(true),
                               w(kIf2 + kCmsk, 0x08), w(kIf2, 2), line(false), r(kInt, 0)}},
        {"IE cleared: INT is kept, the line falls; set again, it rises",
         kBringUp + kRxObject2 +
             std::vector<Step>{w(kCtl, 0x02), peer_sends(rx), run_us(300), line(true),
                               w(kCtl, 0x00), line(false), r(kInt, 2), w(kCtl, 0x02), line(true)}},
        {"status interrupt (SIE): the line falls at the read of STS",
         kBringUp + std::vector<Step>{w(kCtl, 0x06), peer_sends(data_frame(0x322, {1})),
                                      run_us(300), line(true), r(kInt, 0x8000), r(kSts, 0x10),
                                      line(false), r(kInt, 0)}},
        {"error interrupt (EIE): EWARN reached without acknowledgement; SIE off, so a frame alone "
         "raises nothing",
         kBringUp + std::vector<Step>{w(kCtl, 0x0A)} + kTxObject1 +
             std::vector<Step>{run_us(150), line(false), run_us(20'000), line(true), r(kSts, 0x63),
                               line(false)},
         false},
    });
}

TEST(CanRegisterSequences, ErrorsAndRetransmission_WithoutAnAcknowledgement) {
    const std::vector<Step> tx = kBringUp + kTxObject1;
    run_all({
        {"automatic retransmission: TEC climbs to error passive, TXRQST stays",
         tx + std::vector<Step>{run_us(20'000), frames_on_bus(0), r(kTxrq1, 1), r(kSts, 0x63),
                                r(kErr, 0x80, 0x80FF)},
         false},
        {"DAR: one attempt, TXRQST cleared, TEC 8, LEC ACK error",
         std::vector<Step>{w(kCtl, 0x61), w(kBit, 0x67C1), w(kCtl, 0x20), run_us(100)} +
             kTxObject1 + std::vector<Step>{run_us(2'000), r(kTxrq1, 0), r(kErr, 8), r(kSts, 0x03)},
         false},
    });
}

TEST(CanRegisterSequences, TestModes_LoopbackSilentBasic) {
    const std::vector<Step> test_mode = {w(kCtl, 0xC1), w(kBit, 0x67C1)};
    // Object 2 takes 0x123 as well: the loopback's own frame.
    const std::vector<Step> rx_123 = {w(kIf1 + kArb2, 0x8000 | 0x123 << 2), w(kIf1 + kMctl, 0x0080),
                                      w(kIf1 + kCmsk, 0xB0), w(kIf1, 2)};
    run_all({
        {"loopback: the controller receives its own frame, which stays off the bus",
         test_mode + std::vector<Step>{w(kTst, 0x10), w(kCtl, 0x80)} + rx_123 + kTxObject1 +
             std::vector<Step>{run_us(300), r(kTxrq1, 0), r(kNwda1, 0x2), r(kSts, 0x18),
                               frames_on_bus(0), peer_sends(data_frame(0x123, {9})), run_us(300),
                               w(kIf2 + kCmsk, 0x03), w(kIf2, 2), r(kIf2 + kDa1, 0x2211)}},
        {"loopback with silent: the same, alone",
         test_mode + std::vector<Step>{w(kTst, 0x18), w(kCtl, 0x80)} + rx_123 + kTxObject1 +
             std::vector<Step>{run_us(300), r(kNwda1, 0x2), frames_on_bus(0)}},
        {"silent: nothing sent, the peer's frame goes unacknowledged",
         test_mode + std::vector<Step>{w(kTst, 0x08), w(kCtl, 0x80), run_us(100)} + kTxObject1 +
             std::vector<Step>{peer_sends(data_frame(0x321, {1})), run_us(2'000), frames_on_bus(0),
                               r(kTxrq1, 1), r(kErr, 0)}},
        {"basic: IF1 sent with BUSY, every frame into IF2, the message RAM left alone",
         test_mode + std::vector<Step>{w(kTst, 0x04),
                                       w(kCtl, 0x80),
                                       run_us(100),
                                       w(kIf1 + kArb2, 0xA000 | 0x456 << 2),
                                       w(kIf1 + kMctl, 1),
                                       w(kIf1 + kDa1, 0x77),
                                       w(kIf1, 0x8000),
                                       r(kIf1, 0x8000),
                                       run_us(300),
                                       frames_on_bus(1),
                                       r(kIf1, 0),
                                       peer_sends(data_frame(0x7FF, {5, 6})),
                                       run_us(300),
                                       r(kIf2 + kArb2, 0x7FF << 2),
                                       r(kIf2 + kMctl, 0x8002),
                                       r(kIf2 + kDa1, 0x0605),
                                       r(kMsg1Val, 0),
                                       r(kTxrq2, 0),
                                       w(kIf2 + kCmsk, 0x04),
                                       w(kIf2, 0x8000),
                                       r(kIf2 + kMctl, 0x0002)}},
        {"clearing TEST ends the test modes",
         test_mode + std::vector<Step>{w(kTst, 0x18), w(kCtl, 0x01), r(kTst, 0x80)}},
    });
}

TEST(CanRegisterSequences, TheChipAroundIt_GateResetAndLimits) {
    test_support::CanTestBus net;
    test::RecordingSink sink{net.queue};
    Tm4c123 chip(net.queue, sink);
    const std::uint32_t ctl0 = chip::kCan0Base + kCtl;
    const std::uint32_t ctl1 = chip::kCan1Base + kCtl;
    try {
        chip.read(ctl0, 4);
        ADD_FAILURE() << "read with the gate off";
    } catch (const GuestFault& e) {
        EXPECT_NE(std::string(e.what()).find("CAN0 at 0x40040000, whose clock is off (RCGCCAN "
                                             "bit 0 is clear)"),
                  std::string::npos)
            << e.what();
    }
    chip.write(chip::kSysCtlBase + 0x634, 4, 0x3);  // RCGCCAN: both
    chip.write(ctl1, 4, 0x41);
    chip.write(chip::kCan1Base + kBit, 4, 0x1111);
    EXPECT_EQ(chip.read(ctl0, 4), 0x01u);  // two controllers, two register files
    EXPECT_EQ(chip.read(chip::kCan1Base + kBit, 4), 0x1111u);
    // A software reset of CAN1 (SRCAN bit 1): registers and message RAM as after reset.
    chip.write(chip::kCan1Base + kIf1 + kArb2, 4, 0x8000);
    chip.write(chip::kCan1Base + kIf1 + kCmsk, 4, 0xA0);
    chip.write(chip::kCan1Base + kIf1, 4, 9);
    EXPECT_EQ(chip.read(chip::kCan1Base + kMsg1Val, 4), 0x100u);
    chip.write(chip::kSysCtlBase + 0x534, 4, 0x2);
    chip.write(chip::kSysCtlBase + 0x534, 4, 0x0);
    EXPECT_EQ(chip.read(chip::kCan1Base + kBit, 4), 0x2301u);
    EXPECT_EQ(chip.read(chip::kCan1Base + kMsg1Val, 4), 0u);
    // Driving the TX pin by hand is not modelled.
    chip.write(ctl0, 4, 0x81);
    try {
        chip.write(chip::kCan0Base + kTst, 4, 0x40);
        ADD_FAILURE() << "TX accepted";
    } catch (const EmulatorLimit& e) {
        EXPECT_NE(std::string(e.what()).find("CANTST at 0x40040014"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(chip.read(chip::kCan0Base + kTst, 4), 0x80u);
}

}  // namespace
}  // namespace nimbo
