// SPDX-License-Identifier: MIT
/*
 * Bluetooth UUID records: creation, widening to 128 bits, comparison, text
 * forms and the little-endian wire form.  Nothing here keeps state; the only
 * shared datum is the constant base UUID, so any thread may call these.
 */
#include "vantle/uuid.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

/* 00000000-0000-1000-8000-00805F9B34FB, in text order (byte 0 first). */
const uuid128_t bluetooth_base_uuid = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

/* The text form of the base; characters 4 to 7 carry a 16-bit value. */
const char base_uuid_text[] = "00000000-0000-1000-8000-00805f9b34fb";

bool is_valid_type(bt_uuid_type_t type)
{
    return type == BT_UUID_TYPE_16 || type == BT_UUID_TYPE_32 || type == BT_UUID_TYPE_128;
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}

unsigned get_be16(const uint8_t *p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

unsigned get_be32(const uint8_t *p)
{
    return get_be16(p) << 16 | get_be16(p + 2);
}

/* The 8-4-4-4-12 text, lower case, with snprintf's truncation. */
void print_uuid128(const uuid128_t *value, char *str, size_t n)
{
    const uint8_t *b = value->data;
    snprintf(str, n, "%.8x-%.4x-%.4x-%.4x-%.8x%.4x", get_be32(b), get_be16(b + 4), get_be16(b + 6),
             get_be16(b + 8), get_be32(b + 10), get_be16(b + 14));
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char hex_lower(char c)
{
    return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_dash_position(size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

/*
 * The 36-character form: '-' at 8, 13, 18 and 23, a hexadecimal digit
 * everywhere else.  Requiring a digit in every other place keeps out what
 * scanf-style number reading would let through (leading spaces, signs, a
 * "0x" inside a group, a short last group followed by junk), none of which
 * is a UUID.
 */
bool is_uuid128_text(const char *s)
{
    for (size_t i = 0; i < BT_UUID_STRING_LEN; ++i) {
        bool ok = is_dash_position(i) ? s[i] == '-' : hex_value(s[i]) >= 0;
        if (!ok)
            return false;
    }
    return true;
}

/* A valid 36-character text that is the base UUID with any value in
 * characters 4 to 7; the letters of the last group may be in either case. */
bool is_on_base16(const char *s)
{
    for (size_t i = 0; i < BT_UUID_STRING_LEN; ++i) {
        if (i >= 4 && i < 8)
            continue;
        if (hex_lower(s[i]) != base_uuid_text[i])
            return false;
    }
    return true;
}

/* Reads the 36-character form into out; a text on the base with four
 * leading zero digits becomes a 16-bit UUID, anything else a 128-bit one. */
bool parse_uuid_text(const char *s, bt_uuid_t *out)
{
    if (!is_uuid128_text(s))
        return false;

    if (is_on_base16(s)) {
        unsigned v = 0;
        for (size_t i = 4; i < 8; ++i)
            v = v << 4 | static_cast<unsigned>(hex_value(s[i]));
        bt_uuid16_create(out, static_cast<uint16_t>(v));
        return true;
    }

    /* The 32 digits, dashes skipped, are the 16 bytes in order. */
    uuid128_t value = {};
    size_t digit = 0;
    for (size_t i = 0; i < BT_UUID_STRING_LEN; ++i) {
        if (is_dash_position(i))
            continue;
        const int shift = digit % 2 == 0 ? 4 : 0;
        value.data[digit / 2] |= static_cast<uint8_t>(hex_value(s[i]) << shift);
        ++digit;
    }
    bt_uuid128_create(out, value);
    return true;
}

/*
 * A short form of len characters: an optional "0x" or "0X", at least one
 * hexadecimal digit, then the end of the text or, where stop_at_dash is
 * set, a '-' after which the text is ignored.  Spaces and signs are not part
 * of the form, and a value wider than max is refused rather than cut, so
 * that "12180f" cannot pass for 0x180f.
 */
bool parse_short(const char *s, size_t len, bool stop_at_dash, uint32_t max, uint32_t *out)
{
    size_t i = 0;
    if (len >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        i = 2;

    const size_t first_digit = i;
    uint64_t v = 0; /* at most 10 digits: no overflow */
    for (; i < len && hex_value(s[i]) >= 0; ++i)
        v = v << 4 | static_cast<uint64_t>(hex_value(s[i]));

    if (i == first_digit || v > max)
        return false;
    if (i < len && !(stop_at_dash && s[i] == '-'))
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int bt_uuid16_create(bt_uuid_t *uuid, uint16_t value)
{
    memset(uuid, 0, sizeof(*uuid));
    uuid->type = BT_UUID_TYPE_16;
    uuid->value.u16 = value;
    return 0;
}

int bt_uuid32_create(bt_uuid_t *uuid, uint32_t value)
{
    memset(uuid, 0, sizeof(*uuid));
    uuid->type = BT_UUID_TYPE_32;
    uuid->value.u32 = value;
    return 0;
}

int bt_uuid128_create(bt_uuid_t *uuid, uuid128_t value)
{
    memset(uuid, 0, sizeof(*uuid));
    uuid->type = BT_UUID_TYPE_128;
    uuid->value.u128 = value;
    return 0;
}

/* src and dst may be the same record. */
void bt_uuid_to_uuid128(const bt_uuid_t *src, bt_uuid_t *dst)
{
    bt_uuid_t wide;
    switch (src->type) {
    case BT_UUID_TYPE_16:
        bt_uuid128_create(&wide, bluetooth_base_uuid);
        put_be16(wide.value.u128.data + 2, src->value.u16);
        break;
    case BT_UUID_TYPE_32:
        bt_uuid128_create(&wide, bluetooth_base_uuid);
        put_be32(wide.value.u128.data, src->value.u32);
        break;
    case BT_UUID_TYPE_128:
        wide = *src;
        break;
    default:
        return; /* no value to widen: dst stays as it is */
    }
    *dst = wide;
}

/*
 * UUIDs compare as their 128-bit forms, byte 0 first.  A record whose type
 * is not 16, 32 or 128 has no value, so its value bytes are never looked at:
 * such records order before every UUID and among themselves by their tag
 * (two unspecified records are equal).  The result is always -1, 0 or 1, so
 * a comparison can never be mistaken for bt_uuid_strcmp's -EINVAL.
 */
int bt_uuid_cmp(const bt_uuid_t *uuid1, const bt_uuid_t *uuid2)
{
    const bool valid1 = is_valid_type(uuid1->type);
    const bool valid2 = is_valid_type(uuid2->type);
    if (!valid1 || !valid2) {
        if (valid1 != valid2)
            return valid1 ? 1 : -1;
        return (uuid1->type > uuid2->type) - (uuid1->type < uuid2->type);
    }

    bt_uuid_t wide1;
    bt_uuid_t wide2;
    bt_uuid_to_uuid128(uuid1, &wide1);
    bt_uuid_to_uuid128(uuid2, &wide2);
    const int r = memcmp(wide1.value.u128.data, wide2.value.u128.data, sizeof(uuid128_t));
    return (r > 0) - (r < 0);
}

/* A record without a valid type (null, unspecified, or a tag unknown here)
 * prints as "NULL"; its value bytes are never read. */
int bt_uuid_to_string(const bt_uuid_t *uuid, char *str, size_t n)
{
    if (!uuid || !is_valid_type(uuid->type)) {
        snprintf(str, n, "NULL");
        return -EINVAL;
    }

    bt_uuid_t wide;
    bt_uuid_to_uuid128(uuid, &wide);
    print_uuid128(&wide.value.u128, str, n);
    return 0;
}

/* The form follows from the length: 36 characters for the full text, 8 or
 * 10 for a 32-bit value, 4 or 6 for a 16-bit one.  On failure the record is
 * left as it was.  At most 37 characters of the text are looked at. */
int bt_string_to_uuid(bt_uuid_t *uuid, const char *string)
{
    if (!string)
        return -EINVAL;

    const size_t len = strnlen(string, BT_UUID_STRING_LEN + 1);
    bt_uuid_t parsed;
    uint32_t value = 0;
    switch (len) {
    case BT_UUID_STRING_LEN:
        if (!parse_uuid_text(string, &parsed))
            return -EINVAL;
        break;
    case 8:
    case 10:
        if (!parse_short(string, len, false, UINT32_MAX, &value))
            return -EINVAL;
        bt_uuid32_create(&parsed, value);
        break;
    case 4:
    case 6:
        if (!parse_short(string, len, true, UINT16_MAX, &value))
            return -EINVAL;
        bt_uuid16_create(&parsed, static_cast<uint16_t>(value));
        break;
    default:
        return -EINVAL;
    }
    *uuid = parsed;
    return 0;
}

int bt_uuid_strcmp(const char *uuid1, const char *uuid2)
{
    bt_uuid_t a;
    bt_uuid_t b;
    if (bt_string_to_uuid(&a, uuid1) < 0 || bt_string_to_uuid(&b, uuid2) < 0)
        return -EINVAL;
    return bt_uuid_cmp(&a, &b);
}

/* 2 bytes for a 16-bit UUID, 16 for the others, low byte first. */
int bt_uuid_to_le(const bt_uuid_t *uuid, void *dst)
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    switch (uuid->type) {
    case BT_UUID_TYPE_16:
        out[0] = static_cast<uint8_t>(uuid->value.u16);
        out[1] = static_cast<uint8_t>(uuid->value.u16 >> 8);
        return 0;
    case BT_UUID_TYPE_32:
    case BT_UUID_TYPE_128: {
        bt_uuid_t wide;
        bt_uuid_to_uuid128(uuid, &wide);
        for (size_t i = 0; i < sizeof(uuid128_t); ++i)
            out[sizeof(uuid128_t) - 1 - i] = wide.value.u128.data[i];
        return 0;
    }
    default:
        return -EINVAL;
    }
}

void bt_uuid_to_uuid(bt_uuid_t *src, uuid_t *dst)
{
    uint8_t tag;
    switch (src->type) {
    case BT_UUID_TYPE_16:
        tag = UUID_DESC_16;
        break;
    case BT_UUID_TYPE_32:
        tag = UUID_DESC_32;
        break;
    case BT_UUID_TYPE_128:
        tag = UUID_DESC_128;
        break;
    default:
        tag = UUID_DESC_UNSPEC;
        break;
    }
    const bt_uuid_value_t value = src->value;
    dst->type = tag;
    dst->value = value;
}

/* A size of 0 or less leaves str unwritten (a negative int would otherwise
 * become a huge size_t); the result depends on the tag alone, as truncation
 * is never reported. */
int gatt_uuid_to_string(const uuid_t *uuid, char *str, int n)
{
    const size_t room = n > 0 ? static_cast<size_t>(n) : 0;
    switch (uuid->type) {
    case UUID_DESC_16:
        snprintf(str, room, "0x%.4x", static_cast<unsigned>(uuid->value.u16));
        return 0;
    case UUID_DESC_32:
        snprintf(str, room, "0x%.8x", static_cast<unsigned>(uuid->value.u32));
        return 0;
    case UUID_DESC_128:
        print_uuid128(&uuid->value.u128, str, room);
        return 0;
    default:
        snprintf(str, room, "Unsupported type:%d", static_cast<int>(uuid->type));
        return -1;
    }
}

/* The text ends at its NUL; the size is not needed. */
int gatt_string_to_uuid(const char *str, int /* n */, uuid_t *uuid)
{
    bt_uuid_t parsed;
    const int r = bt_string_to_uuid(&parsed, str);
    if (r != 0)
        return r;
    bt_uuid_to_uuid(&parsed, uuid);
    return 0;
}
