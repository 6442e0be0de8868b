// The ELF loader on arbitrary bytes: a file it accepts is flashed onto a fresh board and run for a
// simulated millisecond. A refused file (InputError), a modelled halt (HardFault and the other
// stop handlers) and an EmulatorLimit are sound outcomes; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/errors.h"
#include "sim/cpu/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    try {
        const nimbo::ElfImage image = nimbo::ElfImage::parse(bytes, "fuzz.elf");
        nimbo::Board board(image);
        (void)board.run_until(nimbo::kMillisecond);
    } catch (const nimbo::InputError&) {
        // not an image the board takes
    } catch (const nimbo::EmulatorLimit&) {
        // the image used what the board does not model
    }
    return 0;
}
