#include "base/buffered_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/scripted_io.hpp"

namespace zorv {
namespace {

using V = std::vector<uint8_t>;

static_assert(ByteReader<BufferedReader<ScriptedReader>>);

V view(Bytes b) {
    return {b.begin(), b.end()};
}

Result<V> readSome(BufferedReader<ScriptedReader>& reader, size_t size) {
    V out(size);
    Result<size_t> n = run(reader.read_some(out));
    if (!n) return n.error();
    out.resize(*n);
    return out;
}

TEST(BufferedReader, ServesBufferedBytesFirstInOrderAndPassesErrorsOn) {
    ScriptedReader source{{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, Errc::timeout};
    BufferedReader reader(source, 4);

    EXPECT_EQ(*readSome(reader, 2), (V{1, 2}));  // one read of 4 bytes, two handed out
    EXPECT_EQ(view(reader.buffered()), (V{3, 4}));
    reader.consume(1);
    EXPECT_FALSE(run(reader.fill()));  // the leftover moves to the front, room for 3 more
    EXPECT_EQ(view(reader.buffered()), (V{4, 5, 6, 7}));
    EXPECT_EQ(*readSome(reader, 10), (V{4, 5, 6, 7}));
    EXPECT_EQ(source.reads, 2u);

    // Empty buffer and a large read: straight from the source, all of it at once.
    EXPECT_EQ(*readSome(reader, 10), (V{8, 9, 10}));
    EXPECT_TRUE(reader.buffered().empty());

    EXPECT_EQ(readSome(reader, 2).error().message(), "i/o deadline reached");
    EXPECT_TRUE(run(reader.fill()).timeout());
}

}  // namespace
}  // namespace zorv
