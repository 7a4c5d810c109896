// Fuzz target for the test assembler's text reader and the disassembler: arbitrary text must give a
// chunk or an error message, never a crash; whatever assembles must disassemble.
#include <cstdint>
#include <string>
#include <string_view>

#include "qmasm/qmasm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string err;
    std::string chunk = qmasm::assemble(text, &err);
    if (!chunk.empty()) qmasm::disassemble(chunk, &err);
    qmasm::disassemble(text, &err); // the same bytes read as a chunk
    return 0;
}
