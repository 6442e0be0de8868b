// The command side of the GDB remote protocol against a fake target, without sockets or a board:
// each packet's replies, what it asks of the target, and what it hands back to the server (run,
// detach, kill).
#include "sim/gdb/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/hex.h"
#include "sim/gdb/description.h"

namespace nimbo::gdb {
namespace {

// A target with a few registers and bytes of memory, which writes down every change asked of it.
class FakeTarget final : public DebugTarget {
  public:
    FakeTarget() {
        regs[0] = 0x11223344;
        regs[15] = 0x3b8;
        regs[32] = 0x0102030405060708;  // d0
        for (std::uint32_t i = 0; i < 4; ++i) {
            memory[0x20000000 + i] = static_cast<std::uint8_t>(0xA0 + i);
        }
    }

    std::optional<std::uint64_t> read_register(unsigned regno) override {
        const auto it = regs.find(regno);
        return it == regs.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    bool write_register(unsigned regno, std::uint64_t value) override {
        calls.push_back("write_register " + std::to_string(regno) + " " + format_hex(value, 1));
        return accept;
    }
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t size) override {
        std::vector<std::uint8_t> out;
        for (std::uint32_t a = address; out.size() < size && memory.count(a) != 0; ++a) {
            out.push_back(memory[a]);
        }
        return out;
    }
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override {
        calls.push_back("write_memory " + format_hex(address, 1) + " " +
                        to_hex(bytes.data(), bytes.size()));
        return accept;
    }
    bool flash_erase(std::uint32_t address, std::uint32_t size) override {
        calls.push_back("flash_erase " + format_hex(address, 1) + " " + format_hex(size, 1));
        return accept;
    }
    bool flash_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) override {
        calls.push_back("flash_write " + format_hex(address, 1) + " " +
                        to_hex(bytes.data(), bytes.size()));
        return accept;
    }
    bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t size) override {
        calls.push_back("insert " + name(kind) + " " + format_hex(address, 1) + " " +
                        std::to_string(size));
        return accept;
    }
    bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t size) override {
        calls.push_back("remove " + name(kind) + " " + format_hex(address, 1) + " " +
                        std::to_string(size));
        return accept;
    }
    StopInfo resume(ResumeKind, const std::function<bool()>&) override {
        ADD_FAILURE() << "the session runs nothing itself";
        return {};
    }
    std::optional<std::string> monitor(std::string_view command) override {
        if (command == "time") {
            return std::string("simulated time 1 s\n");
        }
        if (command == "long") {
            return std::string(1200, 'x');
        }
        return std::nullopt;
    }

    static std::string name(PointKind k) {
        switch (k) {
            case PointKind::kSoftware:
                return "software";
            case PointKind::kHardware:
                return "hardware";
            case PointKind::kWrite:
                return "write";
            case PointKind::kRead:
                return "read";
            case PointKind::kAccess:
                return "access";
        }
        return "?";
    }

    std::map<unsigned, std::uint64_t> regs;
    std::map<std::uint32_t, std::uint8_t> memory;
    std::vector<std::string> calls;
    bool accept = true;  // what every change answers
};

// `O` packets of monitor text.
std::string output(const std::string& text) {
    return "O" + to_hex(text);
}

struct Case {
    const char* what;
    std::string packet;
    std::vector<std::string> replies;
    std::vector<std::string> calls = {};
    std::optional<ResumeKind> resume = std::nullopt;
    bool detach = false;
    bool kill = false;
    bool refused = false;  // the target refuses every change
};

void check(const Case& c) {
    FakeTarget target;
    target.accept = !c.refused;
    Session session(target);
    const Session::Output out = session.handle(c.packet);
    EXPECT_EQ(out.replies, c.replies) << c.what;
    EXPECT_EQ(target.calls, c.calls) << c.what;
    EXPECT_EQ(out.resume, c.resume) << c.what;
    EXPECT_EQ(out.detach, c.detach) << c.what;
    EXPECT_EQ(out.kill, c.kill) << c.what;
}

TEST(Session, RegisterAndMemoryPackets_GetTheirRepliesAndChangeTheTarget) {
    const std::string unknown = std::string(8, 'x');
    const std::vector<Case> cases = {
        // registers, little-endian in target byte order
        {"read pc", "pf", {"b8030000"}},
        {"read a double register", "p20", {"0807060504030201"}},
        {"read a register the target lacks", "p1", {unknown}},
        {"read a number the description lacks", "p14", {"E03"}},
        {"read a number that is not hex", "pzz", {"E03"}},
        {"write pc", "Pf=bc030000", {"OK"}, {"write_register 15 3bc"}},
        {"write a double register",
         "P20=0100000000000080",
         {"OK"},
         {"write_register 32 8000000000000001"}},
        {"write with a value of the wrong size", "Pf=bc03", {"E02"}},
        {"write without a value", "Pf", {"E02"}},
        {"write a number the description lacks", "P14=00000000", {"E03"}},
        {"write refused",
         "Pf=bc030000",
         {"E03"},
         {"write_register 15 3bc"},
         {},
         false,
         false,
         true},
        {"read all with arguments", "g0", {"E02"}},
        {"write all of the wrong length", "G0011", {"E02"}},
        // memory
        {"read", "m20000000,4", {"a0a1a2a3"}},
        {"read past the readable end", "m20000002,4", {"a2a3"}},
        {"read of nothing readable", "m30000000,4", {"E01"}},
        {"read of no bytes", "m30000000,0", {""}},
        {"read without a length", "m20000000", {"E02"}},
        {"read longer than a reply", "m0,100000", {"E02"}},
        {"read of an address over 32 bits", "m100000000,4", {"E02"}},
        {"write", "M20000000,2:beef", {"OK"}, {"write_memory 20000000 beef"}},
        {"write refused",
         "M20000000,2:beef",
         {"E01"},
         {"write_memory 20000000 beef"},
         {},
         false,
         false,
         true},
        {"write of odd hex", "M20000000,2:bee", {"E02"}},
        {"write whose length is not the data's", "M20000000,3:beef", {"E02"}},
        {"binary write with escapes",
         "X20000000,2:}\x03}\x5d",
         {"OK"},
         {"write_memory 20000000 237d"}},
        {"binary probe of no bytes", "X20000000,0:", {"OK"}},
        {"binary write ending in a lone escape", "X20000000,1:}", {"E02"}},
        // flash programming (load)
        {"erase", "vFlashErase:0,400", {"OK"}, {"flash_erase 0 400"}},
        {"erase refused",
         "vFlashErase:0,400",
         {"E01"},
         {"flash_erase 0 400"},
         {},
         false,
         false,
         true},
        {"erase of an unparsable range", "vFlashErase:0", {"E02"}},
        {"write", "vFlashWrite:100:\x01}\x03", {"OK"}, {"flash_write 100 0123"}},
        {"write at an address over 32 bits", "vFlashWrite:100000000:\x01", {"E02"}},
        {"done", "vFlashDone", {"OK"}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(Session, PointAndRunPackets_AskTheTargetOrTheServer) {
    const std::vector<Case> cases = {
        // breakpoints and watchpoints
        {"software breakpoint", "Z0,3b8,2", {"OK"}, {"insert software 3b8 2"}},
        {"hardware breakpoint", "Z1,3b9,2", {"OK"}, {"insert hardware 3b9 2"}},
        {"write watchpoint", "Z2,20000000,4", {"OK"}, {"insert write 20000000 4"}},
        {"read watchpoint", "Z3,20000000,1", {"OK"}, {"insert read 20000000 1"}},
        {"access watchpoint removed", "z4,20000000,1", {"OK"}, {"remove access 20000000 1"}},
        {"conditions are ignored", "Z0,3b8,2;X2,0a", {"OK"}, {"insert software 3b8 2"}},
        {"refused", "Z0,3b8,2", {"E01"}, {"insert software 3b8 2"}, {}, false, false, true},
        {"a kind we do not offer", "Z9,3b8,2", {""}},
        {"no address", "Z0", {"E02"}},
        {"length 0", "Z2,20000000,0", {"E02"}},
        {"a kind of two characters", "Z00,3b8,2", {"E02"}},
        // running: handed back to the server, which asks for the stop reply afterwards
        {"continue", "c", {}, {}, ResumeKind::kContinue},
        {"continue with a signal", "C05", {}, {}, ResumeKind::kContinue},
        {"step", "s", {}, {}, ResumeKind::kStep},
        {"step with a signal", "S05", {}, {}, ResumeKind::kStep},
        {"reverse continue", "bc", {}, {}, ResumeKind::kReverseContinue},
        {"reverse step", "bs", {}, {}, ResumeKind::kReverseStep},
        {"continue at an address", "c3b8", {""}},
        {"vCont continue", "vCont;c", {}, {}, ResumeKind::kContinue},
        {"vCont step for a thread, then continue", "vCont;s:1;c", {}, {}, ResumeKind::kStep},
        {"vCont continue with a signal", "vCont;C05", {}, {}, ResumeKind::kContinue},
        {"vCont with an action we do not offer", "vCont;t", {"E02"}},
        // a packet that does not parse runs nothing
        {"continue with a signal not in hex", "Cxx", {"E02"}},
        {"step with a signal too long", "S123", {"E02"}},
        {"vCont continue with a signal not in hex", "vCont;Cxx", {"E02"}},
        {"vCont continue for a thread not in hex", "vCont;c:zz", {"E02"}},
        {"vCont step, then a bad action", "vCont;s:1;q", {"E02"}},
        {"vCont without an action", "vCont;", {"E02"}},
        {"vCont for all threads", "vCont;c:-1", {}, {}, ResumeKind::kContinue},
        // ending
        {"detach", "D", {"OK"}, {}, std::nullopt, true},
        {"kill", "k", {}, {}, std::nullopt, false, true},
        {"vKill", "vKill;1", {"OK"}, {}, std::nullopt, false, true},
        // extended-remote
        {"extended mode", "!", {"OK"}},
        {"run on a target that cannot start again", "vRun;", {"E04"}},
        {"attach to the one board", "vAttach;1", {"T05thread:01;"}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(Session, QueriesAndMonitorCommands_GetTheirReplies) {
    const std::vector<Case> cases = {
        {"stop reason before any run", "?", {"T05thread:01;"}},
        {"empty packet", "", {""}},
        {"unknown packet", "qNimbo", {""}},
        {"unknown v packet", "vMustReplyEmpty", {""}},
        {"features",
         "qSupported:multiprocess+;swbreak+",
         {"PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
          "vContSupported+;QStartNoAckMode+;ReverseStep+;ReverseContinue+"}},
        {"no acknowledgements", "QStartNoAckMode", {"OK"}},
        {"attached to an existing process", "qAttached:1", {"1"}},
        {"threads", "qfThreadInfo", {"m01"}},
        {"no more threads", "qsThreadInfo", {"l"}},
        {"current thread", "qC", {"QC01"}},
        {"thread selection", "Hg0", {"OK"}},
        {"our thread is alive", "T01", {"OK"}},
        {"another is not", "T2", {"E01"}},
        {"symbols", "qSymbol::", {"OK"}},
        {"vCont actions", "vCont?", {"vCont;c;C;s;S"}},
        {"another annex", "qXfer:features:read:other.xml:0,10", {"E00"}},
        {"another object", "qXfer:auxv:read::0,10", {""}},
        {"a range that does not parse", "qXfer:features:read:target.xml:0", {"E02"}},
        {"monitor", "qRcmd," + to_hex("time"), {output("simulated time 1 s\n"), "OK"}},
        {"unknown monitor command",
         "qRcmd," + to_hex("nonsense"),
         {output("unknown monitor command 'nonsense'; try: monitor help\n"), "OK"}},
        {"long monitor text in pieces",
         "qRcmd," + to_hex("long"),
         {output(std::string(512, 'x')), output(std::string(512, 'x')),
          output(std::string(176, 'x')), "OK"}},
        {"monitor command of odd hex", "qRcmd,7", {"E02"}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(Session, Documents_ReadInPieces_AreWhole) {
    for (const auto& [annex, whole] :
         {std::pair{std::string("features:read:target.xml:"), target_xml()},
          std::pair{std::string("memory-map:read::"), memory_map_xml()}}) {
        FakeTarget target;
        Session session(target);
        std::string got;
        for (;;) {
            const auto out = session.handle("qXfer:" + annex + format_hex(got.size(), 1) + ",100");
            ASSERT_EQ(out.replies.size(), 1u);
            const std::string& r = out.replies[0];
            ASSERT_FALSE(r.empty()) << annex;
            ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
            got += r.substr(1);
            if (r[0] == 'l') {
                break;
            }
            ASSERT_LE(got.size(), whole.size()) << annex;
        }
        EXPECT_EQ(got, whole) << annex;
    }
}

TEST(Session, StopReplies_SayWhyAndAreRememberedForTheQuestionMark) {
    struct Stop {
        const char* what;
        StopInfo stop;
        std::string reply;
    };
    const std::vector<Stop> stops = {
        {"step", StopInfo{}, "T05thread:01;"},
        {"interrupt",
         {StopInfo::Kind::kInterrupt, kSigInt, 0, PointKind::kWrite, 0, {}},
         "T02thread:01;"},
        {"fault", {StopInfo::Kind::kHalt, kSigSegv, 0, PointKind::kWrite, 3, "x"}, "T0bthread:01;"},
        {"software breakpoint",
         {StopInfo::Kind::kBreakpoint, kSigTrap, 0, PointKind::kWrite, 0, {}},
         "T05thread:01;swbreak:;"},
        {"write watchpoint",
         {StopInfo::Kind::kWatchpoint, kSigTrap, 0x20000010, PointKind::kWrite, 0, {}},
         "T05thread:01;watch:20000010;"},
        {"read watchpoint",
         {StopInfo::Kind::kWatchpoint, kSigTrap, 0x1c, PointKind::kRead, 0, {}},
         "T05thread:01;rwatch:1c;"},
        {"access watchpoint",
         {StopInfo::Kind::kWatchpoint, kSigTrap, 0x1c, PointKind::kAccess, 0, {}},
         "T05thread:01;awatch:1c;"},
        {"beginning of the history",
         {StopInfo::Kind::kHistoryBegin, kSigTrap, 0, PointKind::kWrite, 0, {}},
         "T05thread:01;replaylog:begin;"},
        {"end of the history (the run's time)",
         {StopInfo::Kind::kHistoryEnd, kSigTrap, 0, PointKind::kWrite, 0, {}},
         "T05thread:01;replaylog:end;"},
    };
    for (const Stop& s : stops) {
        FakeTarget target;
        Session session(target);
        EXPECT_EQ(session.stop_reply(s.stop), s.reply) << s.what;
        EXPECT_EQ(session.handle("?").replies, std::vector<std::string>{s.reply}) << s.what;
        EXPECT_FALSE(session.exited()) << s.what;
    }
}

TEST(Session, HardwareBreakpoint_StopSaysHwbreakUntilRemoved) {
    FakeTarget target;
    Session session(target);
    const StopInfo at_breakpoint{StopInfo::Kind::kBreakpoint, kSigTrap, 0,
                                 PointKind::kWrite,           0,        {}};
    // GDB may give the Thumb bit in the address; the stop is at the even pc.
    ASSERT_EQ(session.handle("Z1,3b9,2").replies, std::vector<std::string>{"OK"});
    EXPECT_EQ(session.stop_reply(at_breakpoint), "T05thread:01;hwbreak:;");
    target.regs[15] = 0x3c0;
    EXPECT_EQ(session.stop_reply(at_breakpoint), "T05thread:01;swbreak:;") << "another address";
    target.regs[15] = 0x3b8;
    ASSERT_EQ(session.handle("z1,3b9,2").replies, std::vector<std::string>{"OK"});
    EXPECT_EQ(session.stop_reply(at_breakpoint), "T05thread:01;swbreak:;");
    // One the target refused is not remembered.
    target.accept = false;
    ASSERT_EQ(session.handle("Z1,3b8,2").replies, std::vector<std::string>{"E01"});
    EXPECT_EQ(session.stop_reply(at_breakpoint), "T05thread:01;swbreak:;");
}

TEST(Session, AfterTheRunsEnd_OnlyQueriesAndEndingsAreServed) {
    FakeTarget target;
    Session session(target);
    StopInfo end;
    end.kind = StopInfo::Kind::kExited;
    end.exit_code = 3;
    EXPECT_EQ(session.stop_reply(end), "W03");
    EXPECT_TRUE(session.exited());
    const std::vector<std::pair<std::string, std::vector<std::string>>> after = {
        {"c", {"E04"}},        {"bc", {"E04"}}, {"m20000000,4", {"E04"}}, {"Pf=bc030000", {"E04"}},
        {"Z0,3b8,2", {"E04"}}, {"?", {"W03"}},  {"qC", {"QC01"}},         {"D", {"OK"}},
    };
    for (const auto& [packet, replies] : after) {
        const auto out = session.handle(packet);
        EXPECT_EQ(out.replies, replies) << packet;
        EXPECT_FALSE(out.resume) << packet;
    }
    EXPECT_TRUE(target.calls.empty());
    EXPECT_TRUE(session.handle("k").kill);
    EXPECT_EQ(session.handle("vRun;").replies, std::vector<std::string>{"E04"})
        << "a target that cannot start again stays exited";
    EXPECT_TRUE(session.exited());
}

TEST(Session, WriteAllRegisters_GivesEachToTheTargetInOrder) {
    std::string all;
    std::vector<std::string> expected;
    for (const RegisterInfo& r : registers()) {
        const std::uint64_t value = r.regno + 1;
        all += to_hex_le(value, r.bits / 8);
        expected.push_back("write_register " + std::to_string(r.regno) + " " +
                           format_hex(value, 1));
    }
    FakeTarget target;
    Session session(target);
    EXPECT_EQ(session.handle("G" + all).replies, std::vector<std::string>{"OK"});
    EXPECT_EQ(target.calls, expected);
    // Read back, a register the target lacks is all x.
    const std::string read = session.handle("g").replies.at(0);
    EXPECT_EQ(read.substr(0, 8), "44332211");
    EXPECT_EQ(read.substr(8, 8), "xxxxxxxx");
    EXPECT_EQ(read.size(), all.size());
}

}  // namespace
}  // namespace nimbo::gdb
