// SPDX-License-Identifier: MIT
/*
 * The UUID helpers: parsing, printing, comparison, widening, the
 * little-endian form and the uuid_t conversions, each as one table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vantle/uuid.h"
#include "vantle/vantle.h"

/* The library writes its diagnostics here; these functions never log. */
FILE *kestlog_fd = stderr;

namespace {

// Records and output structures are filled with this before a call. It is not zero, so a byte the
// library left alone can be told from one it cleared.
constexpr uint8_t kSentinel = 0xA5;

// memset rather than member assignment reaches every byte, any padding included. That matters
// because the tests compare whole records over sizeof.
bt_uuid_t sentinel_record()
{
    bt_uuid_t r;
    memset(&r, kSentinel, sizeof(r));
    return r;
}

// Compares raw memory, so for a whole record the tag, the used value bytes and the unused ones all
// have to match.
bool same_bytes(const void *a, const void *b, size_t n)
{
    return memcmp(a, b, n) == 0;
}

/* 32 hexadecimal digits, byte 0 first; written out independently of the
 * code under test. */
uuid128_t bytes_of(const char *hex)
{
    uuid128_t v{};
    // Each byte takes two digits: for "0011..." the step i = 1 reads "11" at offset 2 and stores
    // 0x11 in data[1]. The text must hold at least 32 digits, as its length is not checked here.
    for (size_t i = 0; i < 16; ++i) {
        unsigned byte = 0;
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one. After a bad digit the failure is recorded with the whole text
        // and the loop goes on.
        EXPECT_EQ(sscanf(hex + 2 * i, "%2x", &byte), 1) << hex;
        v.data[i] = static_cast<uint8_t>(byte);
    }
    return v;
}

// Creation starts from a sentinel record, not a zeroed one. If bt_uuid16_create left an unused
// byte alone, it would stay 0xA5 and CreationClearsTheRecord would see it. u32 and u128 do the
// same.
bt_uuid_t u16(uint16_t v)
{
    bt_uuid_t r = sentinel_record();
    bt_uuid16_create(&r, v);
    return r;
}

bt_uuid_t u32(uint32_t v)
{
    bt_uuid_t r = sentinel_record();
    bt_uuid32_create(&r, v);
    return r;
}

// The digits go through bytes_of, not through the library's parser, so an expected value built
// here does not depend on bt_string_to_uuid.
bt_uuid_t u128(const char *hex)
{
    bt_uuid_t r = sentinel_record();
    bt_uuid128_create(&r, bytes_of(hex));
    return r;
}

/* A record with the given tag and every value byte set to fill. */
bt_uuid_t tagged(int32_t type, uint8_t fill)
{
    bt_uuid_t r;
    memset(&r.value, fill, sizeof(r.value));
    // The tag comes in as a plain integer and is cast, so that tables can hold tags such as 7 or
    // -1 that belong to no 16-, 32- or 128-bit UUID.
    r.type = static_cast<bt_uuid_type_t>(type);
    return r;
}

// The Bluetooth base UUID without hyphens, in the form bytes_of reads. A short value sits in its
// first four bytes: 0x180F gives 0000180f followed by the rest of the base, and the base itself
// equals the 16-bit value 0.
const char kBase[] = "00000000000010008000"
                     "00805f9b34fb";

} // namespace

/* Creation clears the record, so the unused value bytes are zero. */
TEST(Uuid, CreationClearsTheRecord)
{
    const uint8_t zeros[16] = {};
    const bt_uuid_t a = u16(0x180F);
    EXPECT_EQ(a.type, BT_UUID_TYPE_16);
    EXPECT_EQ(a.value.u16, 0x180F);
    // The value members share storage. The 16-bit value takes the first 2 of 16 bytes and the
    // other 14 must be zero; for the 32-bit record below it is 4 and 12.
    EXPECT_TRUE(same_bytes(a.value.u128.data + 2, zeros, 14));

    const bt_uuid_t b = u32(0x12345678);
    EXPECT_EQ(b.type, BT_UUID_TYPE_32);
    EXPECT_EQ(b.value.u32, 0x12345678u);
    EXPECT_TRUE(same_bytes(b.value.u128.data + 4, zeros, 12));

    const bt_uuid_t c = u128("00112233445566778899aabbccddeeff");
    EXPECT_EQ(c.type, BT_UUID_TYPE_128);
    const uuid128_t want = bytes_of("00112233445566778899aabbccddeeff");
    EXPECT_TRUE(same_bytes(c.value.u128.data, want.data, 16));
}

// rc decides which fields count. With rc 0 the type selects short_value or hex as the expected
// value; with any other rc the type and both values are ignored.
struct ParseCase {
    const char *text;
    int rc;
    bt_uuid_type_t type;
    uint32_t short_value; /* for 16 and 32 */
    const char *hex;      /* for 128 */
};

// The length of the text selects the rule, and the value must then fit. "00180f" has 6 characters
// and gives 0x180F, while "12180f" has the same length but exceeds 16 bits and fails. "000000180f"
// fits 32 bits, "ffffffffff" does not. A '-' ends a 4- or 6-character text early, so "12-f" is
// 0x12, but makes the 8-character "1234-678" fail.
TEST(Uuid, ParsesByLength)
{
    const auto T16 = BT_UUID_TYPE_16;
    const auto T32 = BT_UUID_TYPE_32;
    const auto T128 = BT_UUID_TYPE_128;
    const auto NONE = BT_UUID_TYPE_UNSPEC;
    const ParseCase cases[] = {
        /* 36 characters on the base with four leading zeros: 16-bit */
        {"0000180f-0000-1000-8000-00805f9b34fb", 0, T16, 0x180F, nullptr},
        {"0000180F-0000-1000-8000-00805F9B34FB", 0, T16, 0x180F, nullptr},
        {"0000abCD-0000-1000-8000-00805F9b34fB", 0, T16, 0xABCD, nullptr},
        {"00000000-0000-1000-8000-00805f9b34fb", 0, T16, 0x0000, nullptr},
        {"0000ffff-0000-1000-8000-00805f9b34fb", 0, T16, 0xFFFF, nullptr},
        /* off the base by one character, or a 32-bit value on it: 128-bit */
        {"0000180f-0000-1000-8000-00805f9b34fc", 0, T128, 0,
         "0000180f0000100080000080"
         "5f9b34fc"},
        {"0000180f-0000-1000-8000-00805f9b34f0", 0, T128, 0,
         "0000180f0000100080000080"
         "5f9b34f0"},
        {"0000180f-0000-1001-8000-00805f9b34fb", 0, T128, 0,
         "0000180f0000100180000080"
         "5f9b34fb"},
        {"1234180f-0000-1000-8000-00805f9b34fb", 0, T128, 0,
         "1234180f0000100080000080"
         "5f9b34fb"},
        {"0001180f-0000-1000-8000-00805f9b34fb", 0, T128, 0,
         "0001180f0000100080000080"
         "5f9b34fb"},
        {"F000AA00-0451-4000-B000-000000000000", 0, T128, 0, "f000aa0004514000b000000000000000"},
        {"00112233-4455-6677-8899-aabbccddeeff", 0, T128, 0, "00112233445566778899aabbccddeeff"},
        /* 36 characters that are not the text form */
        {"0000180f0-000-1000-8000-00805f9b34fb", -22, NONE, 0, nullptr},
        {"0000180f-0000-1000-8000-00805f9b34f-", -22, NONE, 0, nullptr},
        {"0000180g-0000-1000-8000-00805f9b34fb", -22, NONE, 0, nullptr},
        {"12345678-1234-1234-1234-1234567812zz", -22, NONE, 0, nullptr},
        {"12345678-1234-1234-1234-12345678 abc", -22, NONE, 0, nullptr},
        {"0000 18f-0000-1000-8000-00805f9b34fb", -22, NONE, 0, nullptr},
        {"00000x1f-0000-1000-8000-00805f9b34fb", -22, NONE, 0, nullptr},
        {"0000-001-0000-1000-8000-00805f9b34fb", -22, NONE, 0, nullptr},
        {"+2345678-1234-1234-1234-123456789abc", -22, NONE, 0, nullptr},
        {"0x345678-1234-1234-1234-123456789abc", -22, NONE, 0, nullptr},
        {"12345678-+234-1234-1234-123456789abc", -22, NONE, 0, nullptr},
        /* 8 or 10 characters: 32-bit, the whole text a number */
        {"0000180f", 0, T32, 0x180F, nullptr},
        {"0x0000180f", 0, T32, 0x180F, nullptr},
        {"0X0000180F", 0, T32, 0x180F, nullptr},
        {"ffffffff", 0, T32, 0xFFFFFFFF, nullptr},
        {"0x00180f", 0, T32, 0x180F, nullptr},
        {"000000180f", 0, T32, 0x180F, nullptr},
        {"ffffffffff", -22, NONE, 0, nullptr},
        {"0000180g", -22, NONE, 0, nullptr},
        {"1234-678", -22, NONE, 0, nullptr},
        {" 000180f", -22, NONE, 0, nullptr},
        {"-0000001", -22, NONE, 0, nullptr},
        {"0x0x180f", -22, NONE, 0, nullptr},
        /* 4 or 6 characters: 16-bit, stopping at the end or a '-' */
        {"180f", 0, T16, 0x180F, nullptr},
        {"0x180f", 0, T16, 0x180F, nullptr},
        {"0X180F", 0, T16, 0x180F, nullptr},
        {"12-f", 0, T16, 0x12, nullptr},
        {"12-z", 0, T16, 0x12, nullptr},
        {"0-12", 0, T16, 0x0, nullptr},
        {"0x1-", 0, T16, 0x1, nullptr},
        {"180f-z", 0, T16, 0x180F, nullptr},
        {"00180f", 0, T16, 0x180F, nullptr},
        {"12180f", -22, NONE, 0, nullptr},
        {"180g", -22, NONE, 0, nullptr},
        {"18 f", -22, NONE, 0, nullptr},
        {" 180", -22, NONE, 0, nullptr},
        {"+180", -22, NONE, 0, nullptr},
        {"-180", -22, NONE, 0, nullptr},
        {"--ab", -22, NONE, 0, nullptr},
        {"0x-1", -22, NONE, 0, nullptr},
        /* other lengths */
        {"", -22, NONE, 0, nullptr},
        {"0x", -22, NONE, 0, nullptr},
        {"0x00180f0", -22, NONE, 0, nullptr},
        {"180", -22, NONE, 0, nullptr},
        {"180f0", -22, NONE, 0, nullptr},
        {"0x180f0", -22, NONE, 0, nullptr},
        {"0000180f0", -22, NONE, 0, nullptr},
        {"0000180f-0000-1000-8000-00805f9b34fb0", -22, NONE, 0, nullptr},
        {"0000180f-0000-1000-8000-00805f9b34f", -22, NONE, 0, nullptr},
        {nullptr, -22, NONE, 0, nullptr},
    };

    for (const ParseCase &c : cases) {
        // The trace names the row in each failure message. The last row's text is null, and a
        // std::string must not be built from a null pointer.
        SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : std::string("(null)"));
        bt_uuid_t r = sentinel_record();
        // ASSERT ends the whole test here, because the checks below interpret the record according
        // to the expected result code.
        ASSERT_EQ(bt_string_to_uuid(&r, c.text), c.rc);
        if (c.rc != 0) {
            // A failed parse must leave the caller's record as it was, tag included, so all of it
            // is compared with a fresh sentinel.
            const bt_uuid_t untouched = sentinel_record();
            EXPECT_TRUE(same_bytes(&r, &untouched, sizeof(r))) << "record written on failure";
            continue;
        }
        ASSERT_EQ(r.type, c.type);
        // The expected record is built by the creation functions, whose clearing is checked in
        // CreationClearsTheRecord. A 0xA5 left in an unused byte by the parser therefore shows up
        // as a difference in the comparison below.
        bt_uuid_t want = c.type == BT_UUID_TYPE_16   ? u16(static_cast<uint16_t>(c.short_value))
                         : c.type == BT_UUID_TYPE_32 ? u32(c.short_value)
                                                     : u128(c.hex);
        EXPECT_TRUE(same_bytes(&r, &want, sizeof(r)));
    }
}

// null_record makes the loop pass a null pointer instead of uuid, which is then only a filler.
// size is the room the call is told it has, not the length of the expected text.
struct PrintCase {
    bool null_record;
    bt_uuid_t uuid;
    size_t size;
    const char *written; /* nullptr: nothing may be written */
    int rc;
};

// The size counts the terminator, so 37 holds the full 36 characters and 10 leaves room for the
// nine of "0000180f-". A cut text still returns 0: the result tells whether the record had a
// value, not whether the text fitted. Size 0 writes nothing, not even a terminator.
TEST(Uuid, PrintsWithSnprintfTruncation)
{
    const char full16[] = "0000180f-0000-1000-8000-00805f9b34fb";
    const PrintCase cases[] = {
        {false, u16(0x180F), 37, full16, 0},
        {false, u16(0x180F), 64, full16, 0},
        {false, u32(0x12345678), 37, "12345678-0000-1000-8000-00805f9b34fb", 0},
        {false, u128("F000AA0004514000B000000000000000"), 37, "f000aa00-0451-4000-b000-000000000000", 0},
        {false, u128("00112233445566778899aabbccddeeff"), 37, "00112233-4455-6677-8899-aabbccddeeff", 0},
        {false, u16(0x180F), 36, "0000180f-0000-1000-8000-00805f9b34f", 0},
        {false, u16(0x180F), 10, "0000180f-", 0},
        {false, u16(0x180F), 1, "", 0},
        {false, u16(0x180F), 0, nullptr, 0},
        {true, {}, 37, "NULL", -22},
        {true, {}, 3, "NU", -22},
        {false, tagged(BT_UUID_TYPE_UNSPEC, 0x11), 37, "NULL", -22},
        /* a tag none of 16, 32, 128: printed as unspecified, value unread */
        {false, tagged(7, 0x11), 37, "NULL", -22},
        {false, tagged(-1, 0x22), 37, "NULL", -22},
        {false, tagged(0x1000, 0x33), 37, "NULL", -22},
    };

    for (const PrintCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.uuid.type) << ", size " << c.size
                                          << ", want \"" << (c.written ? c.written : "") << "\"");
        // Larger than the biggest size in the table, 64, so that a write beyond the given size
        // still lands inside buf, where the loop below finds it. Keep it larger when adding rows.
        char buf[80];
        memset(buf, '#', sizeof(buf));
        ASSERT_EQ(bt_uuid_to_string(c.null_record ? nullptr : &c.uuid, buf, c.size), c.rc);
        // The terminator counts as written. For size 1 the expected text is empty and used is 1,
        // so bytes 1 to 79 must still be '#'; for size 0 all 80 must be.
        const size_t used = c.written ? strlen(c.written) + 1 : 0;
        if (c.written) {
            EXPECT_STREQ(buf, c.written);
        }
        for (size_t i = used; i < sizeof(buf); ++i)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
    }
}

/* What is printed in full parses back to the same UUID. */
TEST(Uuid, PrintedTextParsesBack)
{
    // Some of these come back with another tag. u32(0x180F) prints as a base UUID with four
    // leading zeros and parses as 16-bit, and u128(kBase) parses as the 16-bit value 0.
    const bt_uuid_t records[] = {u16(0),      u16(0x180F),     u16(0xFFFF),
                                 u32(0x180F), u32(0xFFFFFFFF), u128("00112233445566778899aabbccddeeff"),
                                 u128(kBase)};
    for (const bt_uuid_t &r : records) {
        char text[BT_UUID_STRING_LEN + 1];
        ASSERT_EQ(bt_uuid_to_string(&r, text, sizeof(text)), 0);
        SCOPED_TRACE(text);
        bt_uuid_t back = sentinel_record();
        ASSERT_EQ(bt_string_to_uuid(&back, text), 0);
        // Compares by value, since same_bytes would fail for the records whose tag changes on the
        // way.
        EXPECT_EQ(bt_uuid_cmp(&r, &back), 0);
    }
}

// Each pair needs to be listed in one order only, as the loop also compares it the other way
// round.
struct CmpCase {
    bt_uuid_t a;
    bt_uuid_t b;
    int want; /* -1, 0 or 1 */
};

// Short values are compared as if widened onto the base, so the tag does not matter between UUIDs.
// 0xFFFF as 16-bit stands for 0000ffff-... and sorts below the 32-bit 0x00010000, which stands for
// 00010000-....
TEST(Uuid, ComparesAs128BitNumbers)
{
    const CmpCase cases[] = {
        {u16(0x180F), u16(0x180F), 0},
        {u16(0x180F), u32(0x180F), 0},
        {u16(0x180F),
         u128("0000180f0000100080000080"
              "5f9b34fb"),
         0},
        {u32(0xABCD1234),
         u128("abcd12340000100080000080"
              "5f9b34fb"),
         0},
        {u16(0x0000), u128(kBase), 0},
        {u16(0x180F), u16(0x1810), -1},
        {u16(0xFFFF), u32(0x00010000), -1},
        {u16(0x180F),
         u128("0000180f0000100080000080"
              "5f9b34fc"),
         -1},
        /* bytes compare unsigned */
        {u128("80000000000000000000000000000000"), u128("7f000000000000000000000000000000"), 1},
        {u128("000000000000000000000000000000ff"), u128("00000000000000000000000000000001"), 1},
        /* glibc's memcmp returns the byte difference: -22 here */
        {u16(0x1800), u16(0x1816), -1},
        /* records without a value order before UUIDs and by tag among
         * themselves, whatever their value bytes */
        {tagged(BT_UUID_TYPE_UNSPEC, 0x00), tagged(BT_UUID_TYPE_UNSPEC, 0xFF), 0},
        {tagged(7, 0x01), tagged(7, 0x02), 0},
        {tagged(BT_UUID_TYPE_UNSPEC, 0x00), u128("00000000000000000000000000000000"), -1},
        {tagged(7, 0xFF), u16(0), -1},
        {tagged(BT_UUID_TYPE_UNSPEC, 0x00), tagged(7, 0x00), -1},
        {tagged(-5, 0x00), tagged(BT_UUID_TYPE_UNSPEC, 0x00), -1},
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const CmpCase &c = cases[i];
        SCOPED_TRACE(::testing::Message() << "case " << i);
        EXPECT_EQ(bt_uuid_cmp(&c.a, &c.b), c.want);
        // The swapped call must give the opposite sign, and 0 stays 0. This also checks that a
        // record without a value sorts after nothing but another such record with a lower tag,
        // from either side.
        EXPECT_EQ(bt_uuid_cmp(&c.b, &c.a), -c.want);
    }
}

struct StrcmpCase {
    const char *a;
    const char *b;
    int want; /* -22, or the sign of the comparison */
};

// Texts of different lengths are equal when their values are. One text that does not parse, or a
// null, makes the result -22. That is why the sign must be exact: the bytes 0x00 and 0x16 of
// "1800" and "1816" differ by -22, and returning that difference would look like a parse failure.
TEST(Uuid, ComparesTexts)
{
    const StrcmpCase cases[] = {
        {"180f", "0000180f", 0},
        {"0x180f", "0000180F-0000-1000-8000-00805F9B34FB", 0},
        {"0000180f-0000-1000-8000-00805f9b34fb", "0x0000180f", 0},
        {"1810", "180f", 1},
        {"180f", "1810", -1},
        {"1800", "1816", -1},
        {"180f", "180g", -22},
        {"xyz", "180f", -22},
        {"180f", nullptr, -22},
        {nullptr, nullptr, -22},
    };
    for (const StrcmpCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
        const int r = bt_uuid_strcmp(c.a, c.b);
        if (c.want == -22) {
            EXPECT_EQ(r, -22);
        } else {
            EXPECT_EQ(r, c.want) << "comparisons are -1, 0 or 1, never -22";
        }
    }
}

// A null hex marks a source without a value, for which the call must write nothing.
struct WidenCase {
    bt_uuid_t src;
    const char *hex; /* nullptr: dst stays as it was */
};

TEST(Uuid, WidensTo128Bits)
{
    const WidenCase cases[] = {
        {u16(0x180F), "0000180f0000100080000080"
                      "5f9b34fb"},
        {u16(0xFFFF), "0000ffff0000100080000080"
                      "5f9b34fb"},
        {u32(0x12345678), "123456780000100080000080"
                          "5f9b34fb"},
        {u128("00112233445566778899aabbccddeeff"), "00112233445566778899aabbccddeeff"},
        {tagged(BT_UUID_TYPE_UNSPEC, 0x11), nullptr},
        {tagged(7, 0x11), nullptr},
    };
    for (const WidenCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.src.type));
        // With a sentinel destination, a call that leaves it alone can be told from one that
        // clears it, which the rows without a value depend on.
        bt_uuid_t dst = sentinel_record();
        bt_uuid_to_uuid128(&c.src, &dst);
        const bt_uuid_t want = c.hex ? u128(c.hex) : sentinel_record();
        EXPECT_TRUE(same_bytes(&dst, &want, sizeof(dst)));

        /* in place */
        bt_uuid_t same = c.src;
        // Source and destination are the same record here. The short value shares its storage with
        // the first bytes of the 128-bit result, so it has to be read before those bytes are
        // written, or 0x180F would be lost.
        bt_uuid_to_uuid128(&same, &same);
        // The record started as c.src and not as a sentinel, so unchanged means equal to c.src
        // when the tag has no value.
        const bt_uuid_t want_in_place = c.hex ? u128(c.hex) : c.src;
        EXPECT_TRUE(same_bytes(&same, &want_in_place, sizeof(same)));
    }
}

struct LeCase {
    bt_uuid_t uuid;
    int rc;
    std::vector<uint8_t> written;
};

// The 16-bit form takes 2 bytes, low byte first. A 32-bit UUID has no 4-byte form: it is widened
// onto the base and written as 16 reversed bytes, so 0x12345678 ends up as 78 56 34 12 in the last
// four.
TEST(Uuid, WritesLittleEndian)
{
    const LeCase cases[] = {
        {u16(0x180F), 0, {0x0F, 0x18}},
        {u32(0x12345678),
         0,
         {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}},
        {u128("00112233445566778899aabbccddeeff"),
         0,
         {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
        {tagged(BT_UUID_TYPE_UNSPEC, 0x11), -22, {}},
        {tagged(7, 0x11), -22, {}},
    };
    for (const LeCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.uuid.type));
        // The longest result is 16 bytes, which leaves four to show a write past the end. On
        // failure the expected vector is empty and all 20 must keep their fill.
        uint8_t out[20];
        memset(out, 0xEE, sizeof(out));
        ASSERT_EQ(bt_uuid_to_le(&c.uuid, out), c.rc);
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.written.size()), c.written);
        for (size_t i = c.written.size(); i < sizeof(out); ++i)
            ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written";
    }
}

// Only the tag is translated; the value bytes are carried over as they are. A 32-bit value is not
// widened, and a record with an unknown tag gets 0x18 but still has its 0x42 bytes copied, unlike
// in bt_uuid_to_uuid128, which then writes nothing.
TEST(Uuid, ConvertsToDataElementRecord)
{
    const struct {
        bt_uuid_t src;
        uint8_t tag;
    } cases[] = {
        {u16(0x180F), 0x19},
        {u32(0x12345678), 0x1A},
        {u128("00112233445566778899aabbccddeeff"), 0x1C},
        {tagged(BT_UUID_TYPE_UNSPEC, 0x42), 0x18},
        {tagged(7, 0x42), 0x18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.src.type));
        bt_uuid_t src = c.src;
        uuid_t dst;
        memset(&dst, kSentinel, sizeof(dst));
        bt_uuid_to_uuid(&src, &dst);
        EXPECT_EQ(dst.type, c.tag);
        // Compared with the table's record, not with the local src that was handed to the call,
        // and over the whole value, so the unused bytes must match too.
        EXPECT_TRUE(same_bytes(&dst.value, &c.src.value, sizeof(dst.value)));
    }
}

namespace {

// Sets the tag directly instead of converting with bt_uuid_to_uuid, and ignores the tag of from. A
// row can thus pair any tag with any value, such as 0xFF with a 16-bit zero.
uuid_t gatt_record(uint8_t tag, const bt_uuid_t &from)
{
    uuid_t u;
    memset(&u, 0, sizeof(u));
    u.type = tag;
    u.value = from.value;
    return u;
}

} // namespace

// size is a signed int, as the function takes it, so that rows can pass negative sizes.
struct GattPrintCase {
    uuid_t uuid;
    int size;
    const char *written; /* nullptr: nothing may be written */
    int rc;
};

// The tag fixes the form: 0x19 gives four digits, 0x1A eight, 0x1C the hyphenated text. Other tags
// are named in decimal, 0x18 as 24, with result -1. As with bt_uuid_to_string, a cut text does not
// change the result: size 4 leaves "0x1" and returns 0.
TEST(Uuid, GattPrintsByTag)
{
    const GattPrintCase cases[] = {
        {gatt_record(0x19, u16(0x180F)), 64, "0x180f", 0},
        {gatt_record(0x19, u16(0x0001)), 64, "0x0001", 0},
        {gatt_record(0x1A, u32(0x180F)), 64, "0x0000180f", 0},
        {gatt_record(0x1A, u32(0xDEADBEEF)), 64, "0xdeadbeef", 0},
        {gatt_record(0x1C, u128("F000AA0004514000B000000000000000")), 64,
         "f000aa00-0451-4000-b000-000000000000", 0},
        {gatt_record(0x18, u16(0)), 64, "Unsupported type:24", -1},
        {gatt_record(0xFF, u16(0)), 64, "Unsupported type:255", -1},
        {gatt_record(0x19, u16(0x180F)), 4, "0x1", 0},
        {gatt_record(0x18, u16(0)), 5, "Unsu", -1},
        /* no room: nothing written, the result still follows the tag */
        {gatt_record(0x19, u16(0x180F)), 0, nullptr, 0},
        {gatt_record(0x1C, u128(kBase)), -1, nullptr, 0},
        {gatt_record(0x18, u16(0)), -100, nullptr, -1},
    };
    for (const GattPrintCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "tag " << static_cast<int>(c.uuid.type) << ", size " << c.size);
        char buf[80];
        memset(buf, '#', sizeof(buf));
        ASSERT_EQ(gatt_uuid_to_string(&c.uuid, buf, c.size), c.rc);
        const size_t used = c.written ? strlen(c.written) + 1 : 0;
        if (c.written) {
            EXPECT_STREQ(buf, c.written);
        }
        // For a zero or negative size used is 0 and the whole buffer is checked. A negative size
        // taken as unsigned would count as a very large one, and the text would show up here.
        for (size_t i = used; i < sizeof(buf); ++i)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
    }
}

// tag and value are read only when rc is 0. Of value, only the value bytes are compared, since the
// expected tag has its own column.
struct GattParseCase {
    const char *text;
    int size;
    int rc;
    uint8_t tag;
    bt_uuid_t value;
};

// The length is taken from the text, not from size. With size 4 the 36-character text still gives
// 0x180F and is not cut to "0000"; 0, -7 and 1000 make no difference either.
TEST(Uuid, GattParsesIgnoringSize)
{
    const bt_uuid_t none = sentinel_record();
    const GattParseCase cases[] = {
        {"0000180f-0000-1000-8000-00805f9b34fb", 38, 0, 0x19, u16(0x180F)},
        {"0000180f-0000-1000-8000-00805f9b34fb", 4, 0, 0x19, u16(0x180F)},
        {"0000180f-0000-1000-8000-00805f9b34fb", 0, 0, 0x19, u16(0x180F)},
        {"0000180f-0000-1000-8000-00805f9b34fb", -7, 0, 0x19, u16(0x180F)},
        {"1234180f-0000-1000-8000-00805f9b34fb", 38, 0, 0x1C,
         u128("1234180f0000100080000080"
              "5f9b34fb")},
        {"0x0000180f", 38, 0, 0x1A, u32(0x180F)},
        {"180f", 1000, 0, 0x19, u16(0x180F)},
        {"180f0", 38, -22, 0, none},
        {"0000180g-0000-1000-8000-00805f9b34fb", 38, -22, 0, none},
        {nullptr, 38, -22, 0, none},
    };
    for (const GattParseCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.text ? c.text : "(null)") << ", size " << c.size);
        uuid_t out;
        memset(&out, kSentinel, sizeof(out));
        ASSERT_EQ(gatt_string_to_uuid(c.text, c.size, &out), c.rc);
        if (c.rc != 0) {
            // A failed parse must leave the output untouched, as bt_string_to_uuid does with its
            // record.
            uuid_t untouched;
            memset(&untouched, kSentinel, sizeof(untouched));
            EXPECT_TRUE(same_bytes(&out, &untouched, sizeof(out))) << "record written on failure";
            continue;
        }
        EXPECT_EQ(out.type, c.tag);
        EXPECT_TRUE(same_bytes(&out.value, &c.value.value, sizeof(out.value)));
    }
}

/* A service UUID as the bus gives it, through both records and both texts. */
TEST(Uuid, ServiceUuidThroughBothForms)
{
    for (const char *text :
         {"0000180f-0000-1000-8000-00805f9b34fb", "0000180F-0000-1000-8000-00805F9B34FB"}) {
        SCOPED_TRACE(text);
        bt_uuid_t parsed;
        ASSERT_EQ(bt_string_to_uuid(&parsed, text), 0);
        char canonical[BT_UUID_STRING_LEN + 1];
        ASSERT_EQ(bt_uuid_to_string(&parsed, canonical, sizeof(canonical)), 0);
        // Both spellings must come out in lower case, so the printed text can serve as one
        // canonical form.
        EXPECT_STREQ(canonical, "0000180f-0000-1000-8000-00805f9b34fb");

        uuid_t record;
        ASSERT_EQ(gatt_string_to_uuid(text, 38, &record), 0);
        char short_form[16];
        ASSERT_EQ(gatt_uuid_to_string(&record, short_form, sizeof(short_form)), 0);
        EXPECT_STREQ(short_form, "0x180f");
        // Compares the 6-character form with the original 36-character text, so the value must
        // have survived the parse into uuid_t, the short print and the parse back.
        EXPECT_EQ(bt_uuid_strcmp(short_form, text), 0);
    }
}
