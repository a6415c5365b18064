// SPDX-License-Identifier: MIT
/*
 * Bluetooth UUIDs: 16-bit and 32-bit short forms on the Bluetooth Base UUID
 * 00000000-0000-1000-8000-00805F9B34FB, and full 128-bit UUIDs.  The
 * functions keep no state and log nothing; failures are negative results
 * (-EINVAL, or -1 for gatt_uuid_to_string).
 */
#ifndef VANTLE_UUID_H
#define VANTLE_UUID_H

#include <stddef.h>
#include <stdint.h>

#include "vantle/vantle-export.h"

/* A 128-bit UUID as 16 bytes in big-endian order, the order of its text. */
typedef struct {
    uint8_t data[16];
} uuid128_t;

typedef union {
    uint16_t u16;   /* host byte order */
    uint32_t u32;   /* host byte order */
    uuid128_t u128; /* big-endian */
} bt_uuid_value_t;

/* The tag is a 32-bit signed integer; the fixed underlying type makes every
 * value a host may store in it a valid value of the enumeration. */
typedef enum : int32_t {
    BT_UUID_TYPE_UNSPEC = 0,
    BT_UUID_TYPE_16 = 16,
    BT_UUID_TYPE_32 = 32,
    BT_UUID_TYPE_128 = 128,
} bt_uuid_type_t;

typedef struct {
    bt_uuid_type_t type;
    bt_uuid_value_t value;
} bt_uuid_t;

/* Data-element type descriptors used as the tag of uuid_t. */
enum {
    UUID_DESC_UNSPEC = 0x18,
    UUID_DESC_16 = 0x19,
    UUID_DESC_32 = 0x1A,
    UUID_DESC_128 = 0x1C,
};

typedef struct {
    uint8_t type;
    bt_uuid_value_t value;
} uuid_t;

/* Length of a UUID's text form, without the terminating NUL. */
#define BT_UUID_STRING_LEN 36

extern "C" {
VANTLE_EXPORT int bt_uuid16_create(bt_uuid_t *uuid, uint16_t value);
VANTLE_EXPORT int bt_uuid32_create(bt_uuid_t *uuid, uint32_t value);
VANTLE_EXPORT int bt_uuid128_create(bt_uuid_t *uuid, uuid128_t value);
VANTLE_EXPORT void bt_uuid_to_uuid128(const bt_uuid_t *src, bt_uuid_t *dst);
VANTLE_EXPORT int bt_uuid_cmp(const bt_uuid_t *uuid1, const bt_uuid_t *uuid2);
VANTLE_EXPORT int bt_uuid_to_string(const bt_uuid_t *uuid, char *str, size_t n);
VANTLE_EXPORT int bt_string_to_uuid(bt_uuid_t *uuid, const char *string);
VANTLE_EXPORT int bt_uuid_strcmp(const char *uuid1, const char *uuid2);
VANTLE_EXPORT int bt_uuid_to_le(const bt_uuid_t *uuid, void *dst);
}

/* These three have C++ linkage. */
VANTLE_EXPORT void bt_uuid_to_uuid(bt_uuid_t *src, uuid_t *dst);
VANTLE_EXPORT int gatt_uuid_to_string(const uuid_t *uuid, char *str, int n);
VANTLE_EXPORT int gatt_string_to_uuid(const char *str, int n, uuid_t *uuid);

#endif /* VANTLE_UUID_H */
