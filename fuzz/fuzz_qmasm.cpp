// Fuzz target for the test assembler's text reader and the disassembler: arbitrary text must give a
// chunk or an error message, never a crash; whatever assembles must disassemble; a listing as the
// programs read it is verified and checked for registers lost to calls, whatever its code.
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
    qmasm::Listing listing;
    if (qmasm::parse_listing(text, {"@fuzz.qasm", true}, &listing, &err)) {
        qmasm::Refusal why;
        if (!qmasm::verify(listing.main, &why)) qmasm::refusal_text(listing, why);
        qmasm::listing_warnings(listing);
    }
    return 0;
}
