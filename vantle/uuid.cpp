#include "vantle/uuid.h"

/* STUB: replaced by the UUID implementation. */
int bt_uuid16_create(bt_uuid_t *, uint16_t) { return 0; }
int bt_uuid32_create(bt_uuid_t *, uint32_t) { return 0; }
int bt_uuid128_create(bt_uuid_t *, uuid128_t) { return 0; }
void bt_uuid_to_uuid128(const bt_uuid_t *, bt_uuid_t *) {}
int bt_uuid_cmp(const bt_uuid_t *, const bt_uuid_t *) { return 0; }
int bt_uuid_to_string(const bt_uuid_t *, char *, size_t) { return -22; }
int bt_string_to_uuid(bt_uuid_t *, const char *) { return -22; }
int bt_uuid_strcmp(const char *, const char *) { return -22; }
int bt_uuid_to_le(const bt_uuid_t *, void *) { return -22; }
void bt_uuid_to_uuid(bt_uuid_t *, uuid_t *) {}
int gatt_uuid_to_string(const uuid_t *, char *, int) { return -1; }
int gatt_string_to_uuid(const char *, int, uuid_t *) { return -22; }
