#include "sim/cli/board_setup.h"

#include <iostream>

#include "sim/board/can_half.h"
#include "sim/cli/stats.h"
#include "sim/core/errors.h"
#include "sim/formats/uart_capture.h"
#include "sim/trace/pin_trace.h"

namespace nimbo::cli {
namespace {

std::unique_ptr<std::ofstream> open_output(const std::string& path, const char* what) {
    auto out = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    if (!*out) {
        throw InputError(std::string("cannot write the ") + what + " file '" + path + "'");
    }
    return out;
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
        : uart_(board.chip().uart0, uart), edges(board.gpio_ports()) {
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
    if (o_.inject) {
        inject_ = read_candump_file(*o_.inject);
    }
    if (o_.can_log) {
        can_log_file_ = open_output(*o_.can_log, "CAN log");
        can_log_ = gate(*can_log_file_);
    }
    if (o_.uart) {
        uart_file_ = open_output(*o_.uart, "UART");
    }
    uart_ = gate(uart_file_ ? static_cast<std::ostream&>(*uart_file_) : std::cout);
    if (o_.vcd) {
        vcd_file_ = open_output(*o_.vcd, "VCD");
        vcd_ = gate(*vcd_file_);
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
        can.inject(inject_, o_.inject_at, *o_.inject);
    }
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
    uart_.stream->flush();
    if (uart_file_ && !uart_file_->flush()) {
        throw InputError("writing the UART file '" + *o_.uart + "' failed");
    }
    if (vcd_file_ && !vcd_file_->flush()) {
        throw InputError("writing the VCD file '" + *o_.vcd + "' failed");
    }
    if (can_log_file_ && !can_log_file_->flush()) {
        throw InputError("writing the CAN log file '" + *o_.can_log + "' failed");
    }
}

std::string BoardSetup::stats(Board& board) const {
    return format_stats(board.stats()) + "pin edges:\n" + current_->edges.summary();
}

}  // namespace nimbo::cli
