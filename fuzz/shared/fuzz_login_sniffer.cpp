// The login sniffer fed arbitrary bytes in arbitrary pieces. The first byte picks the piece
// sizes and how the input ends; the rest is the stream. However the stream is cut, the result
// must be the one of the whole stream fed at once, and the sniffer never takes more than the
// two largest packets it may accept.

#include <cstdlib>
#include <string>

#include "shared/mc_packet.hpp"

using namespace zorv::shared;

namespace {

struct Outcome {
    std::string error;
    std::vector<uint8_t> raw;
    std::optional<MCLoginInfo> info;
    size_t taken = 0;

    bool operator==(const Outcome&) const = default;
};

Outcome sniff(zorv::Bytes input, size_t piece, const zorv::Error& end) {
    LoginSniffer sniffer;
    Outcome out;
    for (size_t at = 0; at < input.size() && !sniffer.finished(); at += piece) {
        zorv::Bytes chunk = input.subspan(at, std::min(piece, input.size() - at));
        size_t n = sniffer.feed(chunk);
        if (n > chunk.size() || (n < chunk.size() && !sniffer.finished())) std::abort();
        out.taken += n;
    }
    if (!sniffer.finished()) sniffer.end(end);
    InitialPackets r = sniffer.take();
    out.error = r.error.message();
    out.raw = std::move(r.raw);
    out.info = std::move(r.loginInfo);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 64 + 1;
    const zorv::Error end = data[0] & 0x40 ? zorv::Errc::timeout : zorv::Errc::eof;
    zorv::Bytes input(data + 1, size - 1);

    Outcome whole = sniff(input, input.size() + 1, end);
    if (whole.taken > 2 * (5 + static_cast<size_t>(maxPacketLength))) std::abort();
    if (whole.raw.size() > whole.taken) std::abort();
    if (!std::equal(whole.raw.begin(), whole.raw.end(), input.begin())) std::abort();
    if (whole.info && !whole.error.empty()) std::abort();
    if (whole.info && whole.info->PlayerName.size() > 16) std::abort();
    if (!(sniff(input, piece, end) == whole)) std::abort();
    return 0;
}
