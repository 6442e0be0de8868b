#include "sim/periph/can_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/bus/can_bits.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_external_node.h"
#include "sim/core/errors.h"
#include "tests/support/can_frames.h"
#include "tests/support/can_test_bus.h"

namespace nimbo {
namespace {

namespace f = can_msg_flags;
constexpr SimTime kBit = 2 * kMicrosecond;  // 500 kbit/s

using test_support::data_frame;
using test_support::remote_frame;

// The length comes from the byte count while at most 8 bytes are copied, so a test that needs a
// length code above 8 sets len afterwards. With no bytes, as for receive objects, len is 0.
CanMsgRecord record(std::uint32_t id, std::uint32_t mask, std::uint32_t flags,
                    std::vector<std::uint8_t> bytes = {}) {
    CanMsgRecord r;
    r.id = id;
    r.mask = mask;
    r.flags = flags;
    r.len = static_cast<std::uint32_t>(bytes.size());
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
        r.data[i] = bytes[i];
    }
    return r;
}

// Six bytes here and eight in kExternal: the sizes matter because expected frame times and lengths
// follow from them.
const std::vector<std::uint8_t> kNative = {0x4E, 0x61, 0x74, 0x69, 0x76, 0x65};
const std::vector<std::uint8_t> kExternal = {0x45, 0x78, 0x74, 0x65, 0x72, 0x6E, 0x61, 0x6C};

TEST(Can0BitTiming, BitRateSet_SearchesQuantaAndPrescaler) {
    struct Case {
        std::uint32_t clock;
        std::uint32_t rate;
        std::uint32_t reached;
        std::uint32_t bit;
        std::uint32_t brpe;
    };
    const Case cases[] = {
        // 160 clocks per bit: 16 quanta of 10 clocks (19, 18 and 17 do not divide 160).
        {80'000'000, 500'000, 500'000, 0x67C9, 0},
        {80'000'000, 1'000'000, 1'000'000, 0x67C4, 0},
        {80'000'000, 125'000, 125'000, 0x67E7, 0},
        {16'000'000, 500'000, 500'000, 0x67C1, 0},
        // 500 quanta of 16: the prescaler needs BRPE (499 = 7 << 6 | 0x33).
        {80'000'000, 10'000, 10'000, 0x67F3, 7},
        // 960.004 clocks: 961 = 31 x 31 does not split, 962 = 13 x 74 does (74 - 1 = 1 << 6 | 9).
        {80'000'000, 83'333, 83'160, 0x55C9, 1},
        // Nothing above 19 x 1024 clocks per bit: unchanged from reset.
        {80'000'000, 1'000, 0, CanModule::kBitReset, 0},
        {80'000'000, 0, 0, CanModule::kBitReset, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.clock) + " Hz, " + std::to_string(c.rate) + " bit/s");
        EventQueue q;
        CanModule can(q, [&] { return c.clock; });
        EXPECT_EQ(can.bit_rate_set(c.clock, c.rate), c.reached);
        EXPECT_EQ(can.bit(), c.bit);
        EXPECT_EQ(can.brpe(), c.brpe);
        EXPECT_EQ(can.ctl(), CanModule::kCtlInit);  // CTL restored
    }
}

TEST(Can0BitTiming, BusRate_FollowsRegistersAtActualClock_ZeroWhileInit) {
    EventQueue q;
    std::uint32_t clock = 80'000'000;
    CanModule can(q, [&] { return clock; });
    can.bit_rate_set(80'000'000, 500'000);
    EXPECT_EQ(can.bit_rate(), 0.0);
    can.enable();
    EXPECT_DOUBLE_EQ(can.bit_rate(), 500'000.0);
    clock = 16'000'000;  // the registers stay; the bus sees the rate they now give
    EXPECT_DOUBLE_EQ(can.bit_rate(), 100'000.0);
}

// CAN0 at 500 kbit/s and a peer node on one bus.
class Can0Test : public ::testing::Test, protected test_support::CanTestBus {
  protected:
    // Timing is programmed but enable() is left to each test, so objects can also be set up while
    // the controller is still in INIT.
    Can0Test() {
        peer.on_receive([this](const CanFrame& fr, SimTime) { peer_got.push_back(fr); });
        can.bit_rate_set(80'000'000, 500'000);
    }

    // Joining takes 11 recessive bits on an idle bus, 22 us at this rate. A failed ASSERT here
    // returns from start() only; the calling test goes on.
    void start() {
        can.enable();
        run_for(11 * kBit);
        ASSERT_TRUE(can.on_bus());
    }
    // 10 ms is 5000 bit times at 500 kbit/s, enough for the few frames a test queues and for the
    // sixteen failed attempts that lead to error passive.
    void settle() { run_for(10 * kMillisecond); }

    CanModule& can = add<CanModule>([] { return 80'000'000u; });
    CanExternalNode& peer = add<CanExternalNode>(500'000);
    const std::vector<CanBusFrame>& on_bus = frames;
    std::vector<CanFrame> peer_got;
};

TEST_F(Can0Test, Enable_JoinsAfter11IdleBits_NotBefore) {
    EXPECT_FALSE(can.on_bus());
    // Requested while still in INIT: the request is kept and must go out once the controller has
    // joined.
    can.message_set(1, record(0x0A0, 0, 0, kNative), CanMsgType::kTx);
    run_for(kMillisecond);
    EXPECT_TRUE(on_bus.empty());  // INIT: nothing goes out

    const SimTime enabled = queue.now();
    can.enable();
    // One time unit short of the eleventh bit, so that the next step of 1 pins the exact moment of
    // joining.
    run_for(11 * kBit - 1);
    EXPECT_FALSE(can.on_bus());
    run_for(1);
    EXPECT_TRUE(can.on_bus());
    settle();
    ASSERT_EQ(on_bus.size(), 1u);
    // The waiting frame starts at the very instant the controller joins, with no further idle
    // time.
    EXPECT_EQ(on_bus[0].start, enabled + 11 * kBit);
}

TEST(Can0Integration, EnabledWhilePeerRetransmits_JoinsWhenAFrameEndsWith11RecessiveBits) {
    // The peer's frame goes unacknowledged until CAN0 takes part, and is repeated back to back.
    // Each attempt ends with 11 recessive bits (error delimiter and intermission): CAN0 joins at
    // the end of the first attempt whose last 11 bits it saw whole.
    const CanFrame fr = data_frame(0x100, kExternal);
    const unsigned attempt_bits = can_frame_layout(fr).crc_end + 2 + 14 + 3;
    struct Case {
        unsigned enable_at_bit;  // within the first attempt
        std::size_t acknowledged_attempt;
    };
    const Case cases[] = {
        {10, 2},
        {attempt_bits - 11, 2},  // just in time: the error delimiter starts here
        {attempt_bits - 10, 3},  // one bit late
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("enabled at bit " + std::to_string(c.enable_at_bit));
        test_support::CanTestBus net;
        auto& c0 = net.add<CanModule>([] { return 80'000'000u; });
        auto& peer = net.add<CanExternalNode>(500'000);
        std::vector<CanBusOutcome> outcomes;
        net.bus.add_attempt_observer(
            [&](const CanBusFrame&, CanBusOutcome o) { outcomes.push_back(o); });
        c0.bit_rate_set(80'000'000, 500'000);
        peer.send(fr);
        net.run_until(c.enable_at_bit * kBit);
        c0.enable();
        net.run_until(10 * kMillisecond);
        ASSERT_EQ(outcomes.size(), c.acknowledged_attempt);
        EXPECT_EQ(outcomes.back(), CanBusOutcome::kOk);
        EXPECT_TRUE(c0.on_bus());
    }
}

TEST_F(Can0Test, TransmitFromObject1_GoesAtOnce_RequestAndNewDataClear) {
    start();
    const SimTime set_at = queue.now();
    can.message_set(1, record(0x0A0, 0, 0, kNative), CanMsgType::kTx);
    EXPECT_EQ(can.status_get(CanStatusReg::kTxRequest), 1u);
    EXPECT_EQ(can.status_get(CanStatusReg::kNewData), 1u);  // until it reaches the shift register
    run_for(kBit);
    EXPECT_EQ(can.status_get(CanStatusReg::kNewData), 0u);
    EXPECT_EQ(can.status_get(CanStatusReg::kTxRequest), 1u);
    settle();

    ASSERT_EQ(on_bus.size(), 1u);
    EXPECT_EQ(on_bus[0].start, set_at);
    EXPECT_EQ(on_bus[0].end, set_at + 93 * kBit);
    ASSERT_EQ(peer_got.size(), 1u);
    EXPECT_EQ(peer_got[0], data_frame(0x0A0, kNative));
    EXPECT_EQ(can.status_get(CanStatusReg::kTxRequest), 0u);
    EXPECT_EQ(can.status_get(CanStatusReg::kMsgVal), 1u);
    const std::uint32_t sts = can.status_get(CanStatusReg::kControl);
    EXPECT_EQ(sts & CanModule::kStsTxOk, CanModule::kStsTxOk);
    EXPECT_EQ(sts & CanModule::kStsLecMask, CanModule::kLecNone);
    EXPECT_EQ(can.status_get(CanStatusReg::kControl) & CanModule::kStsTxOk, 0u);  // read clears it
}

TEST_F(Can0Test, SeveralObjectsPending_Object1GoesFirstWhateverItsIdentifier) {
    start();
    // Both requests are made before the bus looks, so they meet in the shift-register choice.
    can.message_set(2, record(0x001, 0, 0, {2}), CanMsgType::kTx);
    // Object 2 was requested first and its 0x001 would win arbitration on the bus, yet the lower
    // object number decides which frame the controller offers.
    can.message_set(1, record(0x700, 0, 0, {1}), CanMsgType::kTx);
    settle();
    ASSERT_EQ(on_bus.size(), 2u);
    EXPECT_EQ(on_bus[0].frame.id, 0x700u);
    EXPECT_EQ(on_bus[1].frame.id, 0x001u);
}

TEST_F(Can0Test, ReceiveObjectWithMaskZero_TakesEveryDataFrame_StatusBit2ForObject3) {
    start();
    // The mask counts only with kUseIdFilter: a mask of 0 then compares no identifier bits.
    // Without the flag the identifier must match exactly.
    can.message_set(3, record(0, 0, f::kRxIntEnable | f::kUseIdFilter), CanMsgType::kRx);
    struct Case {
        const char* what;
        CanFrame frame;
        bool taken;
    };
    const Case cases[] = {
        {"standard data", data_frame(0x0C0, kExternal), true},
        {"extended data", data_frame(0x1ABCDE01, {1, 2}, true), true},
        {"empty standard data", data_frame(0x7FF, {}), true},
        {"remote frame", remote_frame(0x0C0, 8), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.send(c.frame);
        settle();
        // Object 3 is bit 2, hence 4. This has to be read before message_get(), which takes the
        // new data and clears the bit.
        EXPECT_EQ(can.status_get(CanStatusReg::kNewData), c.taken ? 4u : 0u);
        const CanMsgRecord got = can.message_get(3, false);
        if (c.taken) {
            EXPECT_EQ(got.id, c.frame.id);
            EXPECT_EQ(got.len, c.frame.dlc);
            EXPECT_EQ(got.data, c.frame.data);
            EXPECT_EQ(got.flags & f::kNewData, f::kNewData);
            EXPECT_EQ((got.flags & f::kExtendedId) != 0, c.frame.extended);
            EXPECT_EQ(got.flags & f::kRemoteFrame, 0u);
            EXPECT_EQ(got.mask, 0u);
        } else {
            EXPECT_EQ(got.flags & f::kNewData, 0u);
            // Without new data the record reports length 0, whatever an earlier case left in the
            // object.
            EXPECT_EQ(got.len, 0u);
        }
        // Taken once: the new-data bit is gone and a second read has no data.
        EXPECT_EQ(can.status_get(CanStatusReg::kNewData), 0u);
        EXPECT_EQ(can.message_get(3, false).len, 0u);
    }
    // An unacknowledged frame would have raised the peer's transmit error count, so 0 also covers
    // the remote frame that no object took.
    EXPECT_EQ(peer.tx_errors(), 0u);  // CAN0 acknowledged every one, kept or not
}

TEST_F(Can0Test, Acceptance_ByIdentifierMaskAndIde) {
    struct Case {
        const char* what;
        CanMsgRecord object;
        CanFrame frame;
        bool taken;
    };
    const std::uint32_t filter = f::kUseIdFilter;
    const Case cases[] = {
        {"no mask: same identifier", record(0x0C0, 0, 0), data_frame(0x0C0, {1}), true},
        {"no mask: one bit off", record(0x0C0, 0, 0), data_frame(0x0C1, {1}), false},
        {"no mask: extended frame with the same bits", record(0x0C0, 0, 0),
         data_frame(0x0C0 << 18, {1}, true), false},
        {"mask 700: low bits free", record(0x100, 0x700, filter), data_frame(0x1FF, {1}), true},
        {"mask 700: high bits differ", record(0x100, 0x700, filter), data_frame(0x200, {1}), false},
        {"mask without MXTD takes extended frames", record(0x100, 0x700, filter),
         data_frame(0x100 << 18 | 5, {1}, true), true},
        {"MXTD compares IDE", record(0x100, 0x700, filter | f::kUseExtFilter),
         data_frame(0x100 << 18 | 5, {1}, true), false},
        {"extended object, masked low byte",
         record(0x1ABCDE00, 0x1FFFFF00, filter | f::kExtendedId), data_frame(0x1ABCDE7F, {1}, true),
         true},
        {"extended object, bit 8 differs", record(0x1ABCDE00, 0x1FFFFF00, filter | f::kExtendedId),
         data_frame(0x1ABCDF00, {1}, true), false},
        {"identifier above 7FF makes the object extended", record(0x12345, 0, 0),
         data_frame(0x12345, {1}, true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::CanTestBus net;
        auto& c0 = net.add<CanModule>([] { return 80'000'000u; });
        auto& p = net.add<CanExternalNode>(500'000);
        c0.bit_rate_set(80'000'000, 500'000);
        c0.enable();
        c0.message_set(5, c.object, CanMsgType::kRx);
        net.run_until(kMillisecond);
        p.send(c.frame);
        net.run_until(2 * kMillisecond);
        EXPECT_EQ(c0.status_get(CanStatusReg::kNewData), c.taken ? 1u << 4 : 0u);
    }
}

// Objects 16 and 17 sit on either side of the boundary between the two 16-bit halves, and 1 and 32
// at the outer ends.
TEST_F(Can0Test, StatusWords_BitNMinus1ForObjectN_AcrossBothHalves) {
    start();
    for (unsigned n : {1u, 16u, 17u, 32u}) {
        can.message_set(n, record(0x100 + n, 0, 0), CanMsgType::kRx);
    }
    can.message_set(20, record(0x020, 0, 0, {1}), CanMsgType::kTx);
    settle();
    for (unsigned n : {16u, 32u}) {
        peer.send(data_frame(0x100 + n, {static_cast<std::uint8_t>(n)}));
    }
    settle();
    // Object 20 stays valid after its frame was sent, so bit 19 is set here, but it is absent from
    // the new-data word below.
    EXPECT_EQ(can.status_get(CanStatusReg::kMsgVal),
              1u | 1u << 15 | 1u << 16 | 1u << 19 | 1u << 31);
    EXPECT_EQ(can.status_get(CanStatusReg::kNewData), 1u << 15 | 1u << 31);
    EXPECT_EQ(can.message_get(32, false).data[0], 32);
    // Reading object 32 clears bit 31 alone; object 16 keeps its unread frame.
    EXPECT_EQ(can.status_get(CanStatusReg::kNewData), 1u << 15);
}

TEST_F(Can0Test, TwoReceiveObjectsMatch_LowestNumberTakesTheFrame) {
    start();
    // The catch-all object 5 is set up first, so the result shows that the object number decides
    // and not the order of setup.
    can.message_set(5, record(0, 0, f::kUseIdFilter), CanMsgType::kRx);
    can.message_set(3, record(0x0C0, 0x7FF, f::kUseIdFilter), CanMsgType::kRx);
    peer.send(data_frame(0x0C0, {1}));
    settle();
    EXPECT_EQ(can.status_get(CanStatusReg::kNewData), 1u << 2);
    peer.send(data_frame(0x0C1, {2}));  // object 3 refuses it; object 5 takes it
    settle();
    // Object 3 was not read in between, so its bit 2 is still set beside the new bit 4.
    EXPECT_EQ(can.status_get(CanStatusReg::kNewData), 1u << 2 | 1u << 4);
}

TEST_F(Can0Test, TwoFramesBeforeRead_NewerKept_MessageLostReportedUntilObjectRewritten) {
    start();
    const CanMsgRecord rx = record(0, 0, f::kRxIntEnable | f::kUseIdFilter);
    can.message_set(3, rx, CanMsgType::kRx);
    peer.send(data_frame(0x111, {1, 1, 1}));
    // Both frames arrive before anything reads object 3, so the second overwrites the first and
    // sets the lost-message bit.
    peer.send(data_frame(0x222, {2, 2}));
    settle();
    // object() shows the stored state without consuming it, so the first message_get() below still
    // finds the new data.
    EXPECT_TRUE(can.object(3).msglst);
    CanMsgRecord got = can.message_get(3, false);
    EXPECT_EQ(got.id, 0x222u);
    EXPECT_EQ(got.len, 2u);
    EXPECT_EQ(got.data, data_frame(0x222, {2, 2}).data);
    EXPECT_EQ(got.flags & (f::kNewData | f::kDataLost), f::kNewData | f::kDataLost);
    // Reading does not clear the lost-message bit...
    got = can.message_get(3, false);
    EXPECT_EQ(got.flags & (f::kNewData | f::kDataLost), f::kDataLost);
    // ...writing the object does.
    can.message_set(3, rx, CanMsgType::kRx);
    EXPECT_EQ(can.message_get(3, false).flags & f::kDataLost, 0u);
}

TEST_F(Can0Test, MessageGet_ClearPendingClearsInterruptPendingOnly) {
    start();
    can.message_set(3, record(0, 0, f::kRxIntEnable | f::kUseIdFilter), CanMsgType::kRx);
    peer.send(data_frame(0x111, {1}));
    settle();
    EXPECT_TRUE(can.object(3).intpnd);
    // This read takes the new data but, with false as second argument, leaves the pending
    // interrupt for the next read to clear.
    can.message_get(3, false);
    EXPECT_TRUE(can.object(3).intpnd);
    can.message_get(3, true);
    EXPECT_FALSE(can.object(3).intpnd);
}

TEST_F(Can0Test, OwnFrame_NotReceivedByOwnObjects) {
    start();
    // Object 3 would accept any data frame, so only the rule about own frames keeps 0x0A0 out of
    // it.
    can.message_set(3, record(0, 0, f::kUseIdFilter), CanMsgType::kRx);
    can.message_set(1, record(0x0A0, 0, 0, kNative), CanMsgType::kTx);
    settle();
    ASSERT_EQ(peer_got.size(), 1u);
    EXPECT_EQ(can.status_get(CanStatusReg::kNewData), 0u);
}

TEST_F(Can0Test, AloneOnBus_RetransmitsUntilAcknowledged_ErrorPassiveMeanwhile) {
    peer.set_on_bus(false);
    start();
    can.message_set(1, record(0x0A0, 0, 0, kNative), CanMsgType::kTx);
    settle();
    EXPECT_EQ(can.status_get(CanStatusReg::kTxRequest), 1u);
    EXPECT_EQ(can.err(), 128u);  // TEC 128, REC 0
    std::uint32_t sts = can.status_get(CanStatusReg::kControl);
    EXPECT_EQ(sts & (CanModule::kStsEpass | CanModule::kStsEwarn | CanModule::kStsBoff),
              CanModule::kStsEpass | CanModule::kStsEwarn);
    EXPECT_EQ(sts & CanModule::kStsLecMask, CanModule::kLecAck);
    EXPECT_EQ(sts & CanModule::kStsTxOk, 0u);

    peer.set_on_bus(true);
    settle();
    ASSERT_EQ(peer_got.size(), 1u);
    EXPECT_EQ(can.status_get(CanStatusReg::kTxRequest), 0u);
    EXPECT_EQ(can.err(), 127u);
    sts = can.status_get(CanStatusReg::kControl);
    EXPECT_EQ(sts & (CanModule::kStsEpass | CanModule::kStsTxOk), CanModule::kStsTxOk);
}

TEST_F(Can0Test, PeerAtOtherRate_OnlyErrorsReachCan0) {
    test_support::CanTestBus net;
    auto& c0 = net.add<CanModule>([] { return 80'000'000u; });
    auto& slow = net.add<CanExternalNode>(250'000);
    c0.bit_rate_set(80'000'000, 500'000);
    c0.enable();
    c0.message_set(3, record(0, 0, f::kUseIdFilter), CanMsgType::kRx);
    slow.send(data_frame(0x0C0, kExternal));
    net.run_until(5 * kMillisecond);
    EXPECT_EQ(c0.status_get(CanStatusReg::kNewData), 0u);
    const std::uint32_t sts = c0.status_get(CanStatusReg::kControl);
    EXPECT_EQ(sts & CanModule::kStsRxOk, 0u);
    EXPECT_EQ(sts & CanModule::kStsLecMask, CanModule::kLecStuff);
    EXPECT_GT((c0.err() >> 8) & 0x7F, 0u);
}

TEST_F(Can0Test, RemoteFrames_AnsweredByRxTxRemoteObject_StoredByRxRemoteObject) {
    start();
    // The bytes given here are the answer: this object waits for a remote frame with its
    // identifier and then sends them itself.
    can.message_set(2, record(0x321, 0x7FF, 0, {9, 8, 7}), CanMsgType::kRxTxRemote);
    can.message_set(4, record(0x456, 0x7FF, 0), CanMsgType::kRxRemote);
    peer.send(remote_frame(0x321, 3));
    peer.send(remote_frame(0x456, 2));
    settle();
    // Object 2 answered with its data frame.
    ASSERT_EQ(peer_got.size(), 1u);
    EXPECT_EQ(peer_got[0], data_frame(0x321, {9, 8, 7}));
    // Object 4 holds the request.
    const CanMsgRecord got = can.message_get(4, false);
    EXPECT_EQ(got.flags & (f::kNewData | f::kRemoteFrame), f::kNewData | f::kRemoteFrame);
    EXPECT_EQ(got.id, 0x456u);
    // The length is the one requested; a remote frame carries no data bytes.
    EXPECT_EQ(got.len, 2u);
}

TEST_F(Can0Test, TxRemoteObject_SendsRemoteFrameThenTakesTheAnswer) {
    start();
    // The four zero bytes serve to set the length code of the request; they are not sent.
    can.message_set(6, record(0x222, 0, 0, {0, 0, 0, 0}), CanMsgType::kTxRemote);
    settle();
    ASSERT_EQ(on_bus.size(), 1u);
    EXPECT_EQ(on_bus[0].frame, remote_frame(0x222, 4));
    EXPECT_EQ(can.status_get(CanStatusReg::kTxRequest), 0u);
    peer.send(data_frame(0x222, {1, 2, 3, 4}));
    settle();
    // The answer lands in object 6 itself, with no separate receive object set up for it.
    EXPECT_EQ(can.message_get(6, false).data, data_frame(0x222, {1, 2, 3, 4}).data);
}

TEST_F(Can0Test, NewDataWrittenDuringTransmission_SentAgainWithIt) {
    start();
    can.message_set(1, record(0x0A0, 0, 0, {1}), CanMsgType::kTx);
    run_for(10 * kBit);  // the first frame is on the bus
    // The first frame has already been copied out, so this write does not change it. It leaves new
    // data behind, and the request stays set at the end of the first frame until a second one has
    // carried it.
    can.message_set(1, record(0x0A0, 0, 0, {2}), CanMsgType::kTx);
    settle();
    ASSERT_EQ(peer_got.size(), 2u);
    EXPECT_EQ(peer_got[0].data[0], 1);
    EXPECT_EQ(peer_got[1].data[0], 2);
    EXPECT_EQ(can.status_get(CanStatusReg::kTxRequest), 0u);
}

TEST_F(Can0Test, BadArguments_AreEmulatorLimits) {
    const CanMsgRecord r = record(1, 0, 0, {1});
    EXPECT_THROW(can.message_set(0, r, CanMsgType::kTx), EmulatorLimit);
    EXPECT_THROW(can.message_set(33, r, CanMsgType::kTx), EmulatorLimit);
    EXPECT_THROW(can.message_get(0, false), EmulatorLimit);
    CanMsgRecord too_long = r;
    // The length code has four bits, so 15 is the largest and 16 the first one refused.
    too_long.len = 16;
    EXPECT_THROW(can.message_set(1, too_long, CanMsgType::kTx), EmulatorLimit);
    EXPECT_THROW(can.message_set(1, r, static_cast<CanMsgType>(5)), EmulatorLimit);
    // EXPECT_THROW above shows that the call throws but cannot look at the text, so it is repeated
    // here to compare the message.
    try {
        can.message_set(33, r, CanMsgType::kTx);
    } catch (const EmulatorLimit& e) {
        EXPECT_STREQ(e.what(), "message object 33 is outside 1-32");
    }
}

TEST_F(Can0Test, LengthCode9To15_SentWithEightBytesAndReadBackAsGiven) {
    start();
    can.message_set(3, record(0, 0, f::kUseIdFilter), CanMsgType::kRx);
    CanMsgRecord tx = record(0x0A0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    // Codes 9 to 15 are valid: the frame carries 8 bytes while the code travels unchanged, so the
    // peer must see 12 and not 8.
    tx.len = 12;
    can.message_set(1, tx, CanMsgType::kTx);
    CanFrame in = data_frame(0x0C0, {8, 7, 6, 5, 4, 3, 2, 1});
    in.dlc = 15;
    peer.send(in);
    settle();
    ASSERT_EQ(peer_got.size(), 1u);
    EXPECT_EQ(peer_got[0].dlc, 12);
    EXPECT_EQ(peer_got[0].data, tx.data);
    const CanMsgRecord got = can.message_get(3, false);
    EXPECT_EQ(got.len, 15u);
    EXPECT_EQ(got.data, in.data);
}

// A link whose counters the test sets, to see how the controller reacts to bus-off.
class FakeLink : public CanBusLink {
  public:
    // Nothing to do: the test plays the bus and fetches the frame itself with next_tx().
    void tx_pending() override {}
    // Returns a reference to the public counters, so a value the test writes is what the
    // controller finds at its next look.
    const CanErrorCounters& errors() const override { return counters; }
    void recover_from_bus_off() override { ++recoveries; }
    CanErrorCounters counters;
    int recoveries = 0;
};

TEST(Can0BusOff, BusOffSetsInit_EnableAsksForRecovery) {
    EventQueue q;
    CanModule can(q, [] { return 80'000'000u; });
    FakeLink link;
    can.attached(link);
    can.bit_rate_set(80'000'000, 500'000);
    can.enable();
    q.run_until(kMillisecond);
    ASSERT_TRUE(can.on_bus());
    can.message_set(1, record(0x0A0, 0, 0, {1}), CanMsgType::kTx);
    ASSERT_TRUE(can.next_tx().has_value());
    link.counters.tec = 256;
    can.tx_done(CanTxResult::kBitError);
    EXPECT_EQ(can.ctl() & CanModule::kCtlInit, CanModule::kCtlInit);
    EXPECT_FALSE(can.on_bus());
    EXPECT_EQ(can.status_get(CanStatusReg::kControl) & CanModule::kStsBoff, CanModule::kStsBoff);
    EXPECT_EQ(can.status_get(CanStatusReg::kTxRequest), 1u);  // still wants to send
    can.enable();
    EXPECT_EQ(link.recoveries, 1);
}

}  // namespace
}  // namespace nimbo
