// Control-frame headers and port assignments from arbitrary bytes: no crash, the length cap
// holds, and whatever decodes encodes back to the same assignment.

#include <cstdlib>

#include "shared/protocol.hpp"

using namespace zorv::shared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zorv::Bytes input(data, size);
    if (size >= frameHeaderSize) {
        zorv::Result<FrameHeader> header = decodeFrameHeader(input.first<frameHeaderSize>());
        if (header && header->length > maxFramePayload) std::abort();
    }
    zorv::Result<PortAssignment> assignment = UnmarshalPortAssignment(input);
    if (!assignment) return 0;
    zorv::Result<std::vector<uint8_t>> again = assignment->Marshal();
    if (!again) std::abort();
    zorv::Result<PortAssignment> back = UnmarshalPortAssignment(*again);
    if (!back || !(*back == *assignment)) std::abort();
    return 0;
}
