#include "sim/gdb/session.h"

#include <algorithm>

#include "sim/gdb/description.h"
#include "sim/gdb/packet.h"

namespace nimbo::gdb {
namespace {

// PacketSize is in hex and equals kMaxPacket; the two must be changed together.
constexpr std::string_view kSupported =
    "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
    "vContSupported+;QStartNoAckMode+;ReverseStep+;ReverseContinue+";

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr cuts the length to what is there, so an `s` shorter than the prefix simply compares
    // unequal.
    return s.substr(0, prefix.size()) == prefix;
}

// "A<sep>B" split at the first `sep`.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view s, char sep) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // Later separators stay in the second part, which matters for binary data that may itself
    // contain a `:`.
    return std::make_pair(s.substr(0, at), s.substr(at + 1));
}

// "ADDR,LEN" as two hex numbers, the address within 32 bits.
std::optional<std::pair<std::uint32_t, std::uint64_t>> address_length(std::string_view s) {
    const auto parts = split(s, ',');
    if (!parts) {
        return std::nullopt;
    }
    const auto a = parse_hex(parts->first);
    const auto n = parse_hex(parts->second);
    // Only the address is limited here; each caller sets its own bound on the length.
    if (!a || !n || *a > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<std::uint32_t>(*a), *n);
}

std::optional<std::uint64_t> le_value(const std::vector<std::uint8_t>& bytes) {
    // More than 8 bytes would not fit the result and would shift by 64 or more.
    if (bytes.size() > 8) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first byte is the lowest: 99 01 00 08 gives 0x08000199, the reverse of to_hex_le.
        v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return v;
}

// "Cxx" / "Sxx": a continue or step with a signal of two hex digits.
bool signal_action(std::string_view a) {
    return a.size() == 3 && parse_hex(a.substr(1)).has_value();
}

// A thread of a vCont action: hex digits, or -1 for all threads.
bool thread_id(std::string_view t) {
    return t == "-1" || (!t.empty() && t.size() <= 8 && parse_hex(t).has_value());
}

// The actions of vCont, after "vCont;": each c, s, Cxx or Sxx, with or without a thread. The first
// one is for our one thread (GDB lists the stepped thread first); nullopt when any does not parse.
std::optional<ResumeKind> vcont(std::string_view actions) {
    std::optional<ResumeKind> first;
    for (;;) {
        const auto end = actions.find(';');
        const std::string_view item = actions.substr(0, end);
        const auto colon = item.find(':');
        const std::string_view a = item.substr(0, colon);
        if (colon != std::string_view::npos && !thread_id(item.substr(colon + 1))) {
            return std::nullopt;
        }
        if (a.empty() ||
            (a != "c" && a != "s" && !((a[0] == 'C' || a[0] == 'S') && signal_action(a)))) {
            return std::nullopt;
        }
        if (!first) {
            first = a[0] == 'c' || a[0] == 'C' ? ResumeKind::kContinue : ResumeKind::kStep;
        }
        if (end == std::string_view::npos) {
            return first;
        }
        actions = actions.substr(end + 1);
    }
}

}  // namespace

namespace {

// Queries with a fixed answer: the packet itself, or (with `prefix`) its beginning.
struct FixedReply {
    std::string_view packet;
    bool prefix;
    std::string_view reply;
};
constexpr FixedReply kFixedReplies[] = {
    {"qSupported", true, kSupported},
    {"qAttached", false, "1"},  // quitting GDB detaches and lets the board run on
    {"qAttached:", true, "1"},
    {"qfThreadInfo", false, "m01"},
    {"qsThreadInfo", false, "l"},
    {"qC", false, "QC01"},
    {"qSymbol::", false, "OK"},
    {"vCont?", false, "vCont;c;C;s;S"},
};

Session::Output reply(std::string r) {
    Session::Output out;
    out.replies.push_back(std::move(r));
    return out;
}

}  // namespace

Session::Output Session::handle(std::string_view p) {
    if (p.empty()) {
        return reply("");
    }
    if (exited_ && p[0] != 'q' && p[0] != 'D' && p[0] != 'k' && p[0] != '!' && p[0] != 'R' &&
        p != "?" && !starts_with(p, "vRun;") && !starts_with(p, "vKill")) {
        return reply(kErrState);
    }
    if (auto out = command(p)) {
        return *out;
    }
    return query(p);
}

// The packets named by their first letter.
std::optional<Session::Output> Session::command(std::string_view p) {
    Output out;
    switch (p[0]) {
        case '?':
            return reply(last_stop_);
        case 'g':
            return reply(p.size() == 1 ? read_registers() : kErrMalformed);
        case 'G':
            return reply(write_registers(p.substr(1)));
        case 'p':
            return reply(read_register(p.substr(1)));
        case 'P':
            return reply(write_register(p.substr(1)));
        case 'm':
            return reply(read_memory(p.substr(1)));
        case 'M':
            return reply(write_memory(p.substr(1), false));
        case 'X':
            return reply(write_memory(p.substr(1), true));
        case 'Z':
        case 'z':
            return reply(point(p.substr(1), p[0] == 'Z'));
        case 'H':
            return reply("OK");  // one thread: every selection is it
        case '!':
            extended_ = true;
            return reply("OK");
        case 'R':
            target_.restart();  // no reply: GDB waits for none
            exited_ = false;
            return Output{};
        case 'T':
            return reply(p == "T1" || p == "T01" ? "OK" : "E01");
        case 'D':
            out = reply("OK");
            out.detach = true;
            return out;
        case 'k':
            out.kill = true;
            return out;
        case 'c':
        case 's':
        case 'C':
        case 'S':
        case 'b':
            return resume_packet(p);
        default:
            return std::nullopt;
    }
}

// The packets named by a word: queries (q, Q) and v packets.
Session::Output Session::query(std::string_view p) {
    for (const FixedReply& f : kFixedReplies) {
        if (f.prefix ? starts_with(p, f.packet) : p == f.packet) {
            return reply(std::string(f.reply));
        }
    }
    if (p == "QStartNoAckMode") {
        no_ack_ = true;
        return reply("OK");
    }
    if (starts_with(p, "qXfer:")) {
        return reply(xfer(p.substr(6)));
    }
    if (starts_with(p, "qRcmd,")) {
        return monitor(p.substr(6));
    }
    if (starts_with(p, "vCont;")) {
        return resume_packet(p);
    }
    if (starts_with(p, "vRun;")) {
        // The board's program is its image: a file name or arguments change nothing.
        if (!target_.restart()) {
            return reply(kErrState);
        }
        exited_ = false;
        return reply(stop_reply(StopInfo{}));
    }
    if (starts_with(p, "vAttach;")) {
        return reply(last_stop_);  // the one board, stopped where it is
    }
    if (starts_with(p, "vKill")) {
        Output out = reply("OK");
        out.kill = true;
        return out;
    }
    if (starts_with(p, "vFlash")) {
        return reply(flash(p));
    }
    return reply("");  // unknown packet
}

std::string Session::stop_reply(const StopInfo& stop) {
    const std::string thread = "thread:01;";
    std::string r;
    switch (stop.kind) {
        case StopInfo::Kind::kExited:
            exited_ = true;
            r = "W" + hex_byte(static_cast<unsigned>(stop.exit_code));
            break;
        case StopInfo::Kind::kBreakpoint: {
            const auto pc = target_.read_register(15).value_or(0);
            r = "T05" + thread +
                (hw_breaks_.count(static_cast<std::uint32_t>(pc)) ? "hwbreak:;" : "swbreak:;");
            break;
        }
        case StopInfo::Kind::kWatchpoint: {
            const char* name = stop.watch == PointKind::kRead     ? "rwatch"
                               : stop.watch == PointKind::kAccess ? "awatch"
                                                                  : "watch";
            r = "T05" + thread + name + ":" + format_hex(stop.address, 1) + ";";
            break;
        }
        case StopInfo::Kind::kHistoryBegin:
            r = "T05" + thread + "replaylog:begin;";
            break;
        case StopInfo::Kind::kHistoryEnd:
            r = "T05" + thread + "replaylog:end;";
            break;
        default:
            r = "T" + hex_byte(stop.signal) + thread;
            break;
    }
    last_stop_ = r;
    return r;
}

std::string Session::read_registers() {
    std::string r;
    for (const auto& info : registers()) {
        const auto v = target_.read_register(info.regno);
        if (!v) {
            // An unreadable register is filled with one `x` for each hex digit, 8 for a 32-bit
            // one, so the registers after it keep their places in the packet.
            r.append(info.bits / 4, 'x');
        } else {
            r += to_hex_le(*v, info.bits / 8);
        }
    }
    return r;
}

std::string Session::write_registers(std::string_view hex) {
    const auto bytes = parse_hex_bytes(hex);
    std::size_t need = 0;
    for (const auto& info : registers()) {
        need += info.bits / 8;
    }
    // The whole length is checked before the first write, so a packet of the wrong size changes
    // nothing.
    if (!bytes || bytes->size() != need) {
        return kErrMalformed;
    }
    std::size_t at = 0;
    for (const auto& info : registers()) {
        const std::vector<std::uint8_t> one(bytes->begin() + static_cast<long>(at),
                                            bytes->begin() + static_cast<long>(at + info.bits / 8));
        at += info.bits / 8;
        // The dereference relies on no register in the table being wider than 64 bits, the most
        // le_value accepts. A refused register ends the loop, and those before it keep their new
        // values.
        if (!target_.write_register(info.regno, *le_value(one))) {
            return kErrRegister;
        }
    }
    return "OK";
}

std::string Session::read_register(std::string_view args) {
    const auto n = parse_hex(args);
    // The bound is tested on the 64-bit number before it is narrowed; 0x100000000 would otherwise
    // turn into register 0.
    const RegisterInfo* info = n && *n < 1000 ? find_register(static_cast<unsigned>(*n)) : nullptr;
    if (info == nullptr) {
        return kErrRegister;
    }
    const auto v = target_.read_register(info->regno);
    return v ? to_hex_le(*v, info->bits / 8) : std::string(info->bits / 4, 'x');
}

std::string Session::write_register(std::string_view args) {
    const auto parts = split(args, '=');
    if (!parts) {
        return kErrMalformed;
    }
    const auto n = parse_hex(parts->first);
    const auto bytes = parse_hex_bytes(parts->second);
    const RegisterInfo* info = n && *n < 1000 ? find_register(static_cast<unsigned>(*n)) : nullptr;
    // An unknown register is reported before the value is looked at, because the expected width
    // comes from its table entry.
    if (info == nullptr) {
        return kErrRegister;
    }
    if (!bytes || bytes->size() != info->bits / 8) {
        return kErrMalformed;
    }
    return target_.write_register(info->regno, *le_value(*bytes)) ? "OK" : kErrRegister;
}

std::string Session::read_memory(std::string_view args) {
    const auto al = address_length(args);
    // Each byte takes two hex digits, so 8192 bytes fill the largest packet of 16384 characters.
    if (!al || al->second > kMaxPacket / 2) {
        return kErrMalformed;
    }
    const auto bytes = target_.read_memory(al->first, static_cast<std::size_t>(al->second));
    // An empty result means failure, except when no bytes were asked for; that case gives an empty
    // reply.
    if (bytes.empty() && al->second > 0) {
        return kErrMemory;
    }
    return to_hex(bytes.data(), bytes.size());
}

std::string Session::write_memory(std::string_view args, bool binary) {
    const auto parts = split(args, ':');
    if (!parts) {
        return kErrMalformed;
    }
    const auto al = address_length(parts->first);
    const auto bytes = binary ? unescape(parts->second) : parse_hex_bytes(parts->second);
    // The length counts decoded bytes: in an X packet, 0x7D 0x03 is the single byte 0x23 and needs
    // a length of 1.
    if (!al || !bytes || bytes->size() != al->second) {
        return kErrMalformed;
    }
    if (bytes->empty()) {
        return "OK";  // GDB's probe for X
    }
    return target_.write_memory(al->first, *bytes) ? "OK" : kErrMemory;
}

std::string Session::point(std::string_view args, bool insert) {
    // TYPE,ADDR,KIND[;conditions]: conditions are not supported and not announced.
    const auto parts = split(args.substr(0, args.find(';')), ',');
    if (!parts || parts->first.size() != 1) {
        return kErrMalformed;
    }
    const auto al = address_length(parts->second);
    // The size is narrowed to 32 bits below, so a larger one is refused here rather than cut; zero
    // is refused as well.
    if (!al || al->second > 0xFFFFFFFFu || al->second == 0) {
        return kErrMalformed;
    }
    PointKind kind;
    switch (parts->first[0]) {
        case '0':
            kind = PointKind::kSoftware;
            break;
        case '1':
            kind = PointKind::kHardware;
            break;
        case '2':
            kind = PointKind::kWrite;
            break;
        case '3':
            kind = PointKind::kRead;
            break;
        case '4':
            kind = PointKind::kAccess;
            break;
        default:
            return "";  // a kind we do not offer
    }
    const auto size = static_cast<std::uint32_t>(al->second);
    const bool ok = insert ? target_.insert_point(kind, al->first, size)
                           : target_.remove_point(kind, al->first, size);
    // Recorded only when the target agreed, so the set matches what is really in place.
    if (ok && kind == PointKind::kHardware) {
        if (insert) {
            // Bit 0 marks Thumb code in a Cortex-M address and is not part of the location.
            // Clearing it stores 0x08000101 as 0x08000100, the form stop_reply looks up with the
            // pc; the erase must do the same.
            hw_breaks_.insert(al->first & ~1u);
        } else {
            hw_breaks_.erase(al->first & ~1u);
        }
    }
    return ok ? "OK" : kErrMemory;
}

std::string Session::xfer(std::string_view args) {
    // features:read:target.xml:OFF,LEN  or  memory-map:read::OFF,LEN
    std::string document;
    std::string_view range;
    if (starts_with(args, "features:read:target.xml:")) {
        document = target_xml();
        // 25 is the length of the prefix just matched, and 17 that of the memory map one; each
        // must change with its text.
        range = args.substr(25);
    } else if (starts_with(args, "memory-map:read::")) {
        document = memory_map_xml();
        range = args.substr(17);
    } else if (starts_with(args, "features:read:")) {
        return "E00";  // an annex we do not have
    } else {
        return "";
    }
    const auto al = address_length(range);
    if (!al) {
        return kErrMalformed;
    }
    // An offset past the end is pulled back to it, since substr would throw; the reply is then a
    // bare `l`.
    const std::size_t offset = std::min<std::size_t>(al->first, document.size());
    const std::size_t length = std::min<std::uint64_t>(al->second, kMaxPacket / 2);
    const std::string chunk = document.substr(offset, length);
    // `m` says that more follows, `l` that this is the last piece. For a document of 10000 bytes,
    // a request for 0x3000 bytes at 0 returns 8192 with `m`, and the next one at 0x2000 returns
    // the remaining 1808 with `l`.
    return (offset + chunk.size() < document.size() ? "m" : "l") + chunk;
}

Session::Output Session::monitor(std::string_view hex) {
    Output out;
    const auto bytes = parse_hex_bytes(hex);
    if (!bytes) {
        out.replies.push_back(kErrMalformed);
        return out;
    }
    const std::string command(bytes->begin(), bytes->end());
    auto text = target_.monitor(command);
    if (!text) {
        text = "unknown monitor command '" + command + "'; try: monitor help\n";
    }
    // GDB prints each O packet as it comes; keep them well inside the packet size.
    constexpr std::size_t kPiece = 512;
    for (std::size_t at = 0; at < text->size(); at += kPiece) {
        out.replies.push_back("O" + to_hex(std::string_view(*text).substr(at, kPiece)));
    }
    out.replies.push_back("OK");
    out.run_on = target_.take_run_request();
    return out;
}

std::string Session::flash(std::string_view p) {
    if (starts_with(p, "vFlashErase:")) {
        const auto al = address_length(p.substr(12));
        if (!al || al->second > 0xFFFFFFFFu) {
            return kErrMalformed;
        }
        return target_.flash_erase(al->first, static_cast<std::uint32_t>(al->second)) ? "OK"
                                                                                      : kErrMemory;
    }
    if (starts_with(p, "vFlashWrite:")) {
        // The packet carries no length: everything after the first `:` is data, and its size is
        // known once the escapes are undone.
        const auto parts = split(p.substr(12), ':');
        const auto address = parts ? parse_hex(parts->first) : std::nullopt;
        const auto bytes = parts ? unescape(parts->second) : std::nullopt;
        if (!address || *address > 0xFFFFFFFFu || !bytes) {
            return kErrMalformed;
        }
        return target_.flash_write(static_cast<std::uint32_t>(*address), *bytes) ? "OK"
                                                                                 : kErrMemory;
    }
    if (p == "vFlashDone") {
        // Nothing is left to do, as each erase and write was passed to the target when it arrived.
        return "OK";
    }
    return "";
}

Session::Output Session::resume_packet(std::string_view p) {
    Output out;
    // c / s, C / S SIG[;ADDR], bc / bs, vCont;ACTION[:THREAD]...: a resume address is not
    // supported (GDB sets pc itself); a signal is dropped (the board has no signals). A packet
    // that does not parse resumes nothing.
    std::optional<ResumeKind> kind;
    if (p == "c" || p == "s" || p[0] == 'C' || p[0] == 'S') {
        if (p.size() == 1 || signal_action(p.substr(0, p.find(';')))) {
            kind = p[0] == 'c' || p[0] == 'C' ? ResumeKind::kContinue : ResumeKind::kStep;
        }
    } else if (p == "bc") {
        kind = ResumeKind::kReverseContinue;
    } else if (p == "bs") {
        kind = ResumeKind::kReverseStep;
    } else if (starts_with(p, "vCont;")) {
        kind = vcont(p.substr(6));
    }
    if (!kind) {
        out.replies.push_back(p[0] == 'v' || p[0] == 'C' || p[0] == 'S' ? kErrMalformed : "");
        return out;
    }
    out.resume = kind;
    return out;
}

}  // namespace nimbo::gdb
