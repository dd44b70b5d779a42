// The bounded byte reader, the bit readers and the checked size helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/bit_reader.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace velmaro {
namespace {

// Checks that reads and size arithmetic stop at their limits by raising the caller's own error.
// The ByteReader, StreamWindow and Checked tests hand RaiseTruncated to the code they test, and
// its Truncated type lets a test tell this error from other EInvalidGraphic errors. The bit
// readers take no such callback: past the end they yield zero bits. The tests share only the
// constant kBytes, so they can run in any order.
class Truncated : public EInvalidGraphic {
    using EInvalidGraphic::EInvalidGraphic;
};
[[noreturn]] void RaiseTruncated() { throw Truncated("test: truncated"); }

// Each byte is its index plus one, so a value tells where it was read: 0x03 came from index 2.
const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteReader, ReadsAtAndPastEachBoundary) {
    struct Case {
        const char* name;
        std::size_t start;   // position before the read
        int width;           // bytes the read takes
        bool fits;
    };
    // A read fits when start + width <= 9. Each width has one case ending exactly at 9 and one a
    // single byte beyond it.
    const Case cases[] = {
        {"u8 last byte", 8, 1, true},     {"u8 at end", 9, 1, false},
        {"u16 ends at end", 7, 2, true},  {"u16 one short", 8, 2, false},
        {"u32 ends at end", 5, 4, true},  {"u32 one short", 6, 4, false},
        {"u64 ends at end", 1, 8, true},  {"u64 one short", 2, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader r(kBytes, RaiseTruncated);
        r.seek(c.start);
        auto read = [&] {
            // The byte orders are mixed because the values are dropped here; only the distance
            // moved counts.
            switch (c.width) {
                case 1: r.u8(); break;
                case 2: r.u16le(); break;
                case 4: r.u32be(); break;
                default: r.u64le(); break;
            }
        };
        if (c.fits) {
            read();
            EXPECT_EQ(r.pos(), c.start + c.width);
        } else {
            EXPECT_THROW(read(), Truncated);
            EXPECT_EQ(r.pos(), c.start);  // a failed read moves nothing
        }
    }
}

TEST(ByteReader, ByteOrders) {
    ByteReader r(kBytes, RaiseTruncated);
    EXPECT_EQ(r.u16le(), 0x0201);
    EXPECT_EQ(r.u16be(), 0x0304);
    // Four bytes are already consumed, so this takes 05 06 07 08, lowest byte first.
    EXPECT_EQ(r.u32le(), 0x08070605u);
    r.seek(0);
    EXPECT_EQ(r.u32be(), 0x01020304u);
    r.skip(4);
    // The position is 8, which leaves one byte of the eight needed.
    EXPECT_THROW(r.u64be(), Truncated);
}

TEST(ByteReader, SubInsideSubStaysWithinItsBytes) {
    ByteReader r(kBytes, RaiseTruncated);
    r.skip(1);
    ByteReader outer = r.sub(6);  // bytes 1..6
    EXPECT_EQ(r.pos(), 7u);
    outer.skip(1);
    ByteReader inner = outer.sub(3);  // bytes 2..4
    EXPECT_EQ(inner.u8(), 0x03);
    EXPECT_EQ(inner.u16be(), 0x0405);
    EXPECT_THROW(inner.u8(), Truncated);
    // Positions count from the sub-reader's own start, so 4 lies past its three bytes although the
    // parent has more.
    EXPECT_THROW(inner.seek(4), Truncated);
    inner.seek(3);  // the end itself is a position
    EXPECT_TRUE(inner.atEnd());
    // Six bytes, less one skipped and three handed to inner.
    EXPECT_EQ(outer.remaining(), 2u);
    EXPECT_THROW(outer.sub(3), Truncated);
    EXPECT_THROW(r.bytes(3), Truncated);
    // From position 7 an unchecked sum would wrap to 6 and look valid.
    EXPECT_THROW(r.skip(std::numeric_limits<std::uint64_t>::max()), Truncated);
    EXPECT_THROW(r.at(5, std::numeric_limits<std::uint64_t>::max()), Truncated);
    EXPECT_EQ(r.at(8, 1).u8(), 0x09);
}

TEST(StreamWindow, LengthCheckedBeforeAllocation) {
    TMemoryStream s(kBytes.data(), kBytes.size());
    s.SetPosition(2);
    // Only 7 bytes are left, so the refusal must come from comparing lengths, not from a failed
    // allocation.
    EXPECT_THROW(StreamWindow(s, 1ULL << 60, RaiseTruncated), Truncated);
    StreamWindow w(s, 7, RaiseTruncated);
    EXPECT_EQ(w.reader().u8(), 0x03);
    // The window takes all 7 bytes from the stream at once, though its reader has used just one.
    EXPECT_EQ(s.Position(), 9);
    EXPECT_EQ(StreamWindow::Rest(s, RaiseTruncated).size(), 0u);
}

TEST(Checked, WrapAroundIsRefused) {
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(CheckedMul(1ULL << 31, 1ULL << 32, RaiseTruncated), 1ULL << 63);
    EXPECT_THROW(CheckedMul(1ULL << 32, 1ULL << 32, RaiseTruncated), Truncated);
    // 3 * 2^40 still fits; the third factor takes the product past 64 bits.
    EXPECT_THROW(CheckedMul(3, 1ULL << 40, 1ULL << 30, RaiseTruncated), Truncated);
    EXPECT_EQ(CheckedAdd(big - 1, 1, RaiseTruncated), big);
    EXPECT_THROW(CheckedAdd(big, 1, RaiseTruncated), Truncated);
    EXPECT_THROW(CheckedSub(1, 2, RaiseTruncated), Truncated);
    EXPECT_THROW(CheckedInt(1ULL << 31, RaiseTruncated), Truncated);
    EXPECT_THROW(RowBytes(big / 2, 24, 4, RaiseTruncated), Truncated);
}

TEST(Checked, RowBytes) {
    // Bits round up to whole bytes, then to the alignment: 5 x 24 = 120 bits = 15 bytes, padded to
    // 16. Alignment 0 adds no padding.
    struct Case { std::uint64_t width, bits, align, want; };
    const Case cases[] = {
        {1, 1, 1, 1}, {8, 1, 1, 1}, {9, 1, 1, 2}, {9, 1, 4, 4}, {3, 24, 4, 12}, {5, 24, 4, 16},
        {7, 4, 1, 4}, {7, 4, 2, 4}, {0, 24, 4, 0}, {3, 2, 1, 1}, {5, 16, 0, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RowBytes(c.width, c.bits, c.align, RaiseTruncated), c.want)
            << c.width << "x" << c.bits << " align " << c.align;
}

TEST(BitReader, BothOrdersAndTheEnd) {
    const std::vector<std::uint8_t> b = {0b1011'0001, 0b0100'0000};
    MsbBitReader m(b);
    EXPECT_EQ(m.Read(3), 0b101u);
    EXPECT_EQ(m.Read(6), 0b100010u);
    EXPECT_EQ(m.Left(), 7u);
    EXPECT_EQ(m.Peek(13), 0b1000000u << 6);  // zeros past the end
    m.Skip(100);
    EXPECT_TRUE(m.Exhausted());
    EXPECT_EQ(m.Read(5), 0u);

    LsbBitReader l(b);
    EXPECT_EQ(l.Read(3), 0b001u);
    // The five high bits left in the first byte, 10110, are the low part; bit 0 of the second byte
    // goes above them.
    EXPECT_EQ(l.Read(6), 0b010110u);
    l.AlignToByte();
    EXPECT_EQ(l.Position(), 16u);
    EXPECT_EQ(l.Read(9), 0u);
}

// The one-bit read of the MSB reader (the fax decoder's synchronisation)
// gives the bits Read(1) gives, and 0 without moving past the end.
TEST(BitReader, MsbBitMatchesReadOfOne) {
    const std::vector<std::uint8_t> b = {0xA5, 0x3C, 0x81};
    MsbBitReader one(b), many(b);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(one.Bit(), many.Read(1)) << i;
    EXPECT_TRUE(one.Exhausted());
    EXPECT_EQ(one.Bit(), 0u);
    EXPECT_EQ(one.Position(), 24u);
}

}  // namespace
}  // namespace velmaro
