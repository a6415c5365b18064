// SPDX-License-Identifier: MIT
/*
 * Fuzz target for the UUID helpers.
 *
 * The input is taken twice: as text (at most kMaxText bytes, copied into a
 * NUL-terminated buffer of exactly that size so that ASan sees any read past
 * the end), and, when long enough, as raw bt_uuid_t and uuid_t records with
 * arbitrary tags.  Whatever parses must print, parse back to the same UUID
 * and agree across the bt_ and gatt_ functions; whatever fails must leave
 * its target untouched.  Any disagreement aborts.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vantle/uuid.h"

namespace {

constexpr size_t kMaxText = 64;
constexpr uint8_t kSentinel = 0xA5;

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_uuid: %s\n", what);
        abort();
    }
}

bool is_valid_type(bt_uuid_type_t type)
{
    return type == BT_UUID_TYPE_16 || type == BT_UUID_TYPE_32 || type == BT_UUID_TYPE_128;
}

bool is_valid_tag(uint8_t tag)
{
    return tag == UUID_DESC_16 || tag == UUID_DESC_32 || tag == UUID_DESC_128;
}

/* A heap buffer of exactly n bytes (none for n <= 0), so that ASan reports
 * any write beyond the size a function was given. */
std::unique_ptr<char[]> exact_buffer(long n)
{
    return n > 0 ? std::make_unique<char[]>(static_cast<size_t>(n)) : nullptr;
}

/* The little-endian form against the widened record. */
void check_le(const bt_uuid_t &uuid)
{
    uint8_t le[16];
    memset(le, kSentinel, sizeof(le));
    const int rc = bt_uuid_to_le(&uuid, le);
    if (!is_valid_type(uuid.type)) {
        check(rc == -22, "to_le accepted a record without a type");
        for (uint8_t b : le)
            check(b == kSentinel, "to_le wrote for a record without a type");
        return;
    }
    check(rc == 0, "to_le failed");

    bt_uuid_t wide;
    bt_uuid_to_uuid128(&uuid, &wide);
    check(wide.type == BT_UUID_TYPE_128, "widening lost the type");
    if (uuid.type == BT_UUID_TYPE_16) {
        check(le[0] == wide.value.u128.data[3] && le[1] == wide.value.u128.data[2], "to_le of a 16-bit UUID");
        for (size_t i = 2; i < sizeof(le); ++i)
            check(le[i] == kSentinel, "to_le wrote more than 2 bytes for a 16-bit UUID");
        return;
    }
    for (size_t i = 0; i < sizeof(le); ++i)
        check(le[15 - i] == wide.value.u128.data[i], "to_le byte order");
}

/* A parsed UUID prints, parses back and converts consistently. */
void check_parsed(const char *text, const bt_uuid_t &parsed, const uuid_t &gatt)
{
    check(is_valid_type(parsed.type), "parse gave no type");

    char printed[BT_UUID_STRING_LEN + 1];
    check(bt_uuid_to_string(&parsed, printed, sizeof(printed)) == 0, "print failed");
    check(strlen(printed) == BT_UUID_STRING_LEN, "printed length");
    bt_uuid_t back;
    check(bt_string_to_uuid(&back, printed) == 0, "printed text does not parse");
    check(bt_uuid_cmp(&parsed, &back) == 0, "printed text parses to another UUID");
    check(bt_uuid_strcmp(text, printed) == 0, "strcmp of text and its print");

    uuid_t converted;
    bt_uuid_t source = parsed;
    bt_uuid_to_uuid(&source, &converted);
    check(memcmp(&converted.value, &gatt.value, sizeof(gatt.value)) == 0 && converted.type == gatt.type,
          "gatt parse differs from conversion");
    check(is_valid_tag(gatt.type), "gatt tag");

    char gatt_text[40];
    check(gatt_uuid_to_string(&gatt, gatt_text, sizeof(gatt_text)) == 0, "gatt print failed");
    bt_uuid_t gatt_back;
    check(bt_string_to_uuid(&gatt_back, gatt_text) == 0, "gatt text does not parse");
    check(bt_uuid_cmp(&parsed, &gatt_back) == 0, "gatt text parses to another UUID");

    check_le(parsed);
}

void fuzz_text(const uint8_t *data, size_t size)
{
    const size_t len = size < kMaxText ? size : kMaxText;
    auto text = std::make_unique<char[]>(len + 1);
    memcpy(text.get(), data, len);
    text[len] = '\0';

    bt_uuid_t parsed;
    memset(&parsed, kSentinel, sizeof(parsed));
    const bt_uuid_t before = parsed;
    const int rc = bt_string_to_uuid(&parsed, text.get());
    check(rc == 0 || rc == -22, "parse result");

    uuid_t gatt;
    memset(&gatt, kSentinel, sizeof(gatt));
    const uuid_t gatt_before = gatt;
    /* The size is not consulted; vary it anyway. */
    const int gatt_size = static_cast<int>(len) * 7 - 100;
    check(gatt_string_to_uuid(text.get(), gatt_size, &gatt) == rc, "gatt parse result differs");

    if (rc != 0) {
        check(memcmp(&parsed, &before, sizeof(parsed)) == 0, "record written on failure");
        check(memcmp(&gatt, &gatt_before, sizeof(gatt)) == 0, "gatt record written on failure");
        check(bt_uuid_strcmp(text.get(), "180f") == -22, "strcmp of unparsable text");
        return;
    }
    check_parsed(text.get(), parsed, gatt);
}

/* Records straight from the input: any tag, any value bytes, any size. */
void fuzz_records(const uint8_t *data, size_t size)
{
    if (size < sizeof(bt_uuid_t) + 2)
        return;
    bt_uuid_t uuid;
    memcpy(&uuid, data, sizeof(uuid));
    const long size1 = static_cast<int8_t>(data[sizeof(uuid)]) % 48;
    const long size2 = static_cast<int8_t>(data[sizeof(uuid) + 1]) % 48;

    check(bt_uuid_cmp(&uuid, &uuid) == 0, "record differs from itself");

    auto out = exact_buffer(size1);
    const int rc = bt_uuid_to_string(&uuid, out.get(), size1 > 0 ? static_cast<size_t>(size1) : 0);
    check((rc == 0) == is_valid_type(uuid.type), "print result against type");
    if (rc == 0) {
        char full[BT_UUID_STRING_LEN + 1];
        check(bt_uuid_to_string(&uuid, full, sizeof(full)) == 0, "print failed");
        bt_uuid_t back;
        check(bt_string_to_uuid(&back, full) == 0 && bt_uuid_cmp(&back, &uuid) == 0,
              "printed record parses to another UUID");
    }
    check_le(uuid);

    uuid_t gatt;
    bt_uuid_to_uuid(&uuid, &gatt);
    check(is_valid_tag(gatt.type) == is_valid_type(uuid.type), "tag mapping");
    auto gatt_out = exact_buffer(size2);
    const int grc = gatt_uuid_to_string(&gatt, gatt_out.get(), static_cast<int>(size2));
    check((grc == 0) == is_valid_tag(gatt.type), "gatt print result against tag");

    /* a uuid_t with a raw tag byte */
    uuid_t raw;
    memset(&raw, 0, sizeof(raw));
    raw.type = data[0];
    memcpy(&raw.value, data + 2, sizeof(raw.value));
    auto raw_out = exact_buffer(size1);
    const int rrc = gatt_uuid_to_string(&raw, raw_out.get(), static_cast<int>(size1));
    check((rrc == 0) == is_valid_tag(raw.type), "gatt print of a raw tag");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_text(data, size);
    fuzz_records(data, size);
    return 0;
}
