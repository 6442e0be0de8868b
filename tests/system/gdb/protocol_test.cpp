// The GDB server of nimbo-sim against a raw socket: a peer that sends bad, long or broken packets
// gets a clear reply and the server keeps serving; the run ends cleanly when the peer goes.
#include <chrono>

#include "sim/core/errors.h"
#include "tests/system/gdb/gdb_fixture.h"
#include "tests/system/gdb/plain_board.h"

namespace nimbo::gdb_test {
namespace {

using Clock = std::chrono::steady_clock;

// The pin toggle image's reset vector as the vector table holds it, with its Thumb bit.
std::uint32_t pin_toggle_reset_vector() {
    // Taken from the ELF file rather than from the server, so the value a reply is compared with
    // does not depend on the code under test.
    return reset_vector(ElfImage::load_file(kPinToggle));
}
// `p f` right after reset: the PC the reset vector gives, in target byte order.
std::string reset_pc_reply() {
    // Bit 0 of the vector only selects Thumb state and is not part of the PC. A vector of 0x3b9
    // gives PC 0x3b8, which the reply spells "b8030000".
    return target_hex(pin_toggle_reset_vector() & ~1u);
}

TEST_F(GdbTest, RawPackets_GetTheirRepliesAndTheServerKeepsServing) {
    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    ASSERT_NE(sim.port(), 0) << sim.err();
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());

    const std::string unmapped = hex_digits(kUnmapped);
    struct Case {
        const char* what;
        std::string packet;
        std::string reply;  // a regular expression
    };
    const std::vector<Case> cases = {
        {"stop reason at attach", "?", "T05thread:01;"},
        {"features", "qSupported:multiprocess+;swbreak+", ".*PacketSize=4000.*ReverseStep\\+.*"},
        {"unknown packet", "qNimboUnknown", ""},
        {"unknown v packet", "vMustReplyEmpty", ""},
        {"pc at the reset vector", "pf", reset_pc_reply()},
        {"no such register", "p14", "E03"},
        {"register number not hex", "pzz", "E03"},
        {"memory read of the vector table", "m4,4", target_hex(pin_toggle_reset_vector())},
        {"memory read of unmapped space", "m" + unmapped + ",4", "E01"},
        {"memory read without length", "m0", "E02"},
        {"memory read too long for a reply", "m0,100000", "E02"},
        {"memory write with odd hex", "M20000000,2:123", "E02"},
        {"memory write length mismatch", "M20000000,2:12", "E02"},
        {"memory write to flash", "M0,1:00", "E01"},
        {"memory write to SRAM", "M20001000,2:abcd", "OK"},
        {"memory read back", "m20001000,2", "abcd"},
        {"binary write with an escape", "X20001000,1:}\x03", "OK"},
        {"binary write read back", "m20001000,1", "23"},
        {"binary write with a lone escape", "X20001000,1:}", "E02"},
        {"breakpoint with bad kind", "Z9,100,2", ""},
        {"breakpoint without address", "Z0", "E02"},
        {"watchpoint of length 0", "Z2,20000000,0", "E02"},
        {"threads", "qfThreadInfo", "m01"},
        {"attached", "qAttached", "1"},
        {"monitor time", "qRcmd,74696d65", "O.*"},  // then OK
        {"monitor of hex garbage", "qRcmd,7", "E02"},
        {"target description", "qXfer:features:read:target.xml:0,7ff",
         "m<\\?xml[\\s\\S]*m-profile[\\s\\S]*"},
        {"another annex", "qXfer:features:read:other.xml:0,100", "E00"},
        {"memory map", "qXfer:memory-map:read::0,7ff", "l<\\?xml[\\s\\S]*type=\"flash\"[\\s\\S]*"},
        {"vCont with a bad action", "vCont;q", "E02"},
        {"vCont with a signal not in hex", "vCont;Cxx", "E02"},
        {"vCont for a thread not in hex", "vCont;c:zz", "E02"},
        {"still stopped where it was", "pf", reset_pc_reply()},
        // flash erases whole 1 KiB pages inside flash, checked before anything is done
        {"erase of 4 GiB", "vFlashErase:0,ffffffff", "E01"},
        {"erase past the end of flash", "vFlashErase:3fc00,800", "E01"},
        {"erase from inside a page", "vFlashErase:1,400", "E01"},
        {"erase of part of a page", "vFlashErase:400,200", "E01"},
        {"the refused erases left flash alone", "m0,4", "^(?!ffffffff).{8}$"},
        {"erase of one page", "vFlashErase:800,400", "OK"},
        {"the page reads erased", "m800,4", "ffffffff"},
        {"flash done", "vFlashDone", "OK"},
    };
    for (const auto& k : cases) {
        const std::string r = c.ask(k.packet);
        EXPECT_TRUE(std::regex_match(r, std::regex(k.reply))) << k.what << ": got '" << r << "'";
        if (k.packet.rfind("qRcmd,74", 0) == 0) {
            EXPECT_EQ(c.read_packet(), "OK");
            c.send_raw("+");
        }
    }
    c.send_packet("k");
    EXPECT_EQ(sim.wait(), kExitDebugger);
}

TEST_F(GdbTest, BadChecksum_IsNackedAndTheRetransmissionWorks) {
    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    // The characters of "p f" add up to 0x70 + 0x20 + 0x66 = 0xf6, so a checksum of 00 is wrong.
    c.send_raw("$p f#00");
    EXPECT_EQ(c.read_bytes(1), "-");
    c.send_packet("pf");
    EXPECT_EQ(c.read_bytes(1), "+");
    EXPECT_EQ(c.read_packet(), reset_pc_reply());
    // Our `-` to a reply makes the server send it again.
    c.send_raw("-");
    // No new request was sent, so this can only be the earlier reply repeated.
    EXPECT_EQ(c.read_packet(), reset_pc_reply());
    c.send_raw("+");
    // A detach ends the process with kExitOk, unlike a kill, which gives kExitDebugger.
    c.send_packet("D");
    EXPECT_EQ(c.read_packet(), "OK");
    EXPECT_EQ(sim.wait(), kExitOk);
}

TEST_F(GdbTest, OverlongPacket_GetsAnErrorAndTheServerKeepsServing) {
    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    // 0x40000 bytes take 0x80000 hex digits, so length and data agree and only the size is wrong:
    // 32 times the 0x4000 the server announces as PacketSize.
    c.send_packet("M20000000,40000:" + std::string(0x80000, 'a'));
    EXPECT_EQ(c.read_packet(), "E02");
    c.send_raw("+");
    // A correct answer here shows that no remainder of the long packet was taken for a request.
    EXPECT_EQ(c.ask("pf"), reset_pc_reply());
    c.send_packet("k");
    EXPECT_EQ(sim.wait(), kExitDebugger);
}

TEST_F(GdbTest, ClientDisconnectingMidPacket_EndsTheRunWithItsOutputsWritten) {
    // The stop: the first run of TASK_100ms, as the board without a debugger reaches it.
    PlainBoard plain(kPinToggle);
    const std::uint32_t task = plain.address_of("TASK_100ms");
    // Simulated time does not depend on the host, so the run under the debugger has to stop at
    // exactly this time.
    const SimTime stop = plain.run_to(task).time;

    const fs::path vcd = dir_ / "pins.vcd";
    Sim sim(dir_, kPinToggle, {"--time", "1s", "--vcd", vcd.string(), "--stats"});
    {
        // The inner scope closes the connection at its brace, before the wait for the process
        // below.
        RawClient c(sim.port());
        ASSERT_TRUE(c.connected());
        // Z1 asks for a hardware breakpoint, hence hwbreak in the stop reply; kind 2 is a two-byte
        // Thumb instruction.
        c.send_packet("Z1," + hex_digits(task) + ",2");
        c.read_packet();
        c.send_raw("+");
        c.send_packet("c");
        EXPECT_EQ(c.read_packet(), "T05thread:01;hwbreak:;");
        // The plus acknowledges the stop. The packet after it has no # and no checksum, so the
        // server is still in the middle of it when the connection closes.
        c.send_raw("+$m0,");
    }
    EXPECT_EQ(sim.wait(), kExitDebugger);
    const std::string err = sim.err();
    EXPECT_NE(err.find("connection dropped at " + format_time(stop)), std::string::npos) << err;
    EXPECT_NE(err.find("simulated time    " + format_time(stop)), std::string::npos) << err;
    const std::string trace = test_support::slurp(vcd);
    EXPECT_NE(trace.find("$enddefinitions"), std::string::npos);
    // VCD time stamps are in nanoseconds here: a stop at 100 ms reads #100000000. The newline in
    // the pattern keeps a longer number with the same first digits from matching.
    EXPECT_NE(trace.find("#" + std::to_string(stop / kNanosecond) + "\n"), std::string::npos)
        << "the VCD ends at the stop";
}

TEST_F(GdbTest, SecondClient_IsRefusedWhileOneIsAttached) {
    Sim sim(dir_, kPinToggle, {"--time", "1s"});
    RawClient first(sim.port());
    ASSERT_TRUE(first.connected());
    EXPECT_EQ(first.ask("?"), "T05thread:01;");
    RawClient second(sim.port());
    // The refusal comes unasked; the second client has sent nothing.
    EXPECT_EQ(second.read_packet(), "E.another debugger is attached");
    EXPECT_EQ(second.read_bytes(1), "") << "then the connection closes";
    // The first session still sees the board at reset, so the refused client neither moved it nor
    // took over the connection.
    EXPECT_EQ(first.ask("pf"), reset_pc_reply());
    first.send_packet("D");
    EXPECT_EQ(first.read_packet(), "OK");
    EXPECT_EQ(sim.wait(), kExitOk);
}

TEST_F(GdbTest, InterruptByte_StopsARunningBoardWithinBoundedHostTime) {
    Sim sim(dir_, kBridge, {"--time", "1000s", "--mcp2515", "absent"});
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    c.send_packet("c");
    EXPECT_EQ(c.read_bytes(1), "+");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent = Clock::now();
    c.send_raw("\x03");
    EXPECT_EQ(c.read_packet(), "T02thread:01;");
    const double host = std::chrono::duration<double>(Clock::now() - sent).count();
    // The board looks for the byte between pieces of 10 ms of simulated time; a piece of this
    // all-ROM-call poll takes tens of host milliseconds, several times that under the sanitizers
    // on a busy host. Run to the end, the 1000 s would take over an hour.
    EXPECT_LT(host, 3.0);
    c.send_raw("+");
    // The board is still there and stopped at a time it reached.
    const std::string time = c.ask("qRcmd," + std::string("74696d65"));
    EXPECT_EQ(time[0], 'O');
    c.read_packet();
    c.send_raw("+");
    c.send_packet("k");
    EXPECT_EQ(sim.wait(), kExitDebugger);
}

TEST_F(GdbTest, EndOfTime_IsAStopToLookBackFrom_AndTheRunEndsWhenTheDebuggerGoes) {
    Sim sim(dir_, kPinToggle, {"--time", "50ms"});
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ask("c"), "T05thread:01;replaylog:end;");
    EXPECT_EQ(c.ask("s"), "T05thread:01;replaylog:end;") << "nothing runs past the end";
    EXPECT_EQ(c.ask("bs"), "T05thread:01;") << "one instruction back";
    EXPECT_EQ(c.ask("c"), "T05thread:01;replaylog:end;");
    c.close_now();
    EXPECT_EQ(sim.wait(), kExitOk) << "the run was over when the debugger went";
}

TEST_F(GdbTest, EmulatorLimit_StopsWithSigillAndTheBoardStaysInspectable) {
    ASSERT_TRUE(test_support::image_built(LIMIT_IMAGE));
    Sim sim(dir_, LIMIT_IMAGE, {"--time", "1s"});
    RawClient c(sim.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ask("c"), "T04thread:01;");
    EXPECT_EQ(c.ask("c"), "T04thread:01;") << "the board cannot go on";
    EXPECT_NE(c.ask("g"), "E01");
    const std::string why = c.ask("qRcmd,776879");  // monitor why
    EXPECT_EQ(why.rfind("O", 0), 0u);
    EXPECT_NE(why.find("656d756c61746f72206c696d6974"), std::string::npos)  // "emulator limit"
        << why;
    EXPECT_EQ(c.read_packet(), "OK");
    c.send_raw("+");
    c.send_packet("D");
    EXPECT_EQ(c.read_packet(), "OK");
    EXPECT_EQ(sim.wait(), kExitLimit);
    EXPECT_NE(sim.err().find("emulator limit"), std::string::npos) << sim.err();
}

TEST_F(GdbTest, BadGdbAddress_IsRefusedWithStatus2) {
    // In turn: a port above 65535, no number, an octet above 255, host and port both empty, and a
    // character after the port.
    for (const std::string bad : {"70000", "abc", "10.0.0.300:1234", ":", "1234x"}) {
        const auto r = test_support::run_captured(NIMBO_SIM, {"--gdb", bad, kPinToggle}, dir_);
        EXPECT_EQ(r.status, kExitInput) << bad;
        EXPECT_NE(r.err.find("bad --gdb"), std::string::npos) << bad << ": " << r.err;
    }
}

}  // namespace
}  // namespace nimbo::gdb_test

namespace nimbo::gdb_test {
namespace {

TEST_F(GdbTest, PortInUse_IsRefusedWithStatus2AndLeavesTheOutputsAlone) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so the system picks a free one, and getsockname below
    // tells which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const fs::path uart = dir_ / "uart.txt";
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before the simulator starts.
    std::ofstream(uart) << "keep me";
    const auto r = test_support::run_captured(
        NIMBO_SIM,
        {"--gdb", std::to_string(ntohs(a.sin_port)), "--uart", uart.string(), kPinToggle}, dir_);
    // The socket has to stay open until the simulator has exited, or the port would be free again.
    close(taken);
    EXPECT_EQ(r.status, kExitInput);
    EXPECT_NE(r.err.find("cannot listen for GDB on 127.0.0.1:"), std::string::npos) << r.err;
    // Unchanged contents show that a refused start does not truncate an output file.
    EXPECT_EQ(test_support::slurp(uart), "keep me");
}

}  // namespace
}  // namespace nimbo::gdb_test
