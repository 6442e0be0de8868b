#include "sim/cli/board_setup.h"

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "sim/board/can_half.h"
#include "sim/cli/stats.h"
#include "sim/core/errors.h"
#include "sim/formats/uart_capture.h"
#include "sim/trace/pin_trace.h"

namespace nimbo::cli {
namespace {

// Peak resident memory of the process so far, in MiB.
double peak_memory_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

GateBuffer::int_type GateBuffer::overflow(int_type c) {
    if (!open_ || traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    return target_->sputc(traits_type::to_char_type(c));
}

std::streamsize GateBuffer::xsputn(const char* s, std::streamsize n) {
    return open_ ? target_->sputn(s, n) : n;
}

// The observers of one board; they go with it.
class BoardSetup::Outputs final : public BoardPart {
  public:
    Outputs(Board& board, std::ostream& uart, std::ostream* vcd)
        : uart_(board.chip().uart0, uart), edges(board.gpio_ports(), PinEdgeLog::Keep::kSummary) {
        if (vcd != nullptr) {
            vcd_ = std::make_unique<PinVcd>(*vcd, board.gpio_ports());
        }
        board_ = &board;
    }
    // A board that goes (replaced by a power-on reset) ends its VCD at its time.
    ~Outputs() override { finish(); }
    void finish() {
        if (vcd_) {
            vcd_->finish(board_->now());
        }
    }

  private:
    Board* board_;
    UartCapture uart_;
    std::unique_ptr<PinVcd> vcd_;

  public:
    PinEdgeLog edges;
};

BoardSetup::BoardSetup(const Options& options)
    : o_(options), image_(ElfImage::load_file(options.firmware)) {
    if (o_.can_log) {
        can_log_file_ = std::make_unique<OutputFile>(*o_.can_log, "CAN log file");
        can_log_ = gate(can_log_file_->stream());
    }
    uart_file_ =
        std::make_unique<OutputFile>(o_.uart.value_or("-"), o_.uart ? "UART file" : "UART output");
    uart_ = gate(uart_file_->stream());
    if (o_.vcd) {
        vcd_file_ = std::make_unique<OutputFile>(*o_.vcd, "VCD file");
        vcd_ = gate(vcd_file_->stream());
    }
}

BoardSetup::~BoardSetup() = default;

BoardSetup::Gated BoardSetup::gate(std::ostream& target) {
    Gated g;
    g.buffer = std::make_unique<GateBuffer>(target.rdbuf());
    g.stream = std::make_unique<std::ostream>(g.buffer.get());
    return g;
}

std::unique_ptr<Board> BoardSetup::build(bool new_history) {
    if (new_history) {
        ++histories_;
    }
    const bool first = histories_ == 0;
    auto board = std::make_unique<Board>(image_);
    board->cpu().set_idle_skip(o_.fast_forward);
    CanHalf& can = board->add_part<CanHalf>(o_.can);
    if (o_.inject) {
        if (!inject_checked_ && *o_.inject != "-" && std::filesystem::is_regular_file(*o_.inject)) {
            can.check_injection(*CandumpReplay::open(*o_.inject, o_.inject_at));
        }
        inject_checked_ = true;
        can.inject(CandumpReplay::open(*o_.inject, o_.inject_at));
    }
    can_ = &can;
    if (can_log_.stream && first) {
        can.log_frames(*can_log_.stream);
    }
    current_ = &board->add_part<Outputs>(*uart_.stream, first ? vcd_.stream.get() : nullptr);
    return board;
}

void BoardSetup::set_live(bool live) {
    for (Gated* g : {&uart_, &vcd_, &can_log_}) {
        if (g->buffer) {
            g->buffer->set_open(live);
        }
    }
}

void BoardSetup::finish() {
    current_->finish();
    for (Gated* g : {&uart_, &vcd_, &can_log_}) {
        if (g->stream) {
            g->stream->flush();
        }
    }
    for (OutputFile* out : {uart_file_.get(), vcd_file_.get(), can_log_file_.get()}) {
        if (out != nullptr) {
            out->finish();
        }
    }
    for (OutputFile* out : {uart_file_.get(), vcd_file_.get(), can_log_file_.get()}) {
        if (out != nullptr) {
            out->commit();
        }
    }
}

std::string BoardSetup::stats(Board& board) const {
    char memory[96];
    std::snprintf(memory, sizeof memory, "peak memory       %.1f MiB\nframes injected   %zu\n",
                  peak_memory_mib(), can_->injected());
    return format_stats(board.stats()) + memory + "pin edges:\n" + current_->edges.summary();
}

}  // namespace nimbo::cli
