/* EEI messages: the records exchanged with the external server processes
 * that run script plug-ins, URL handlers and drivers, and their encoding
 * as one CBOR map per message (RFC 8949).
 *
 * Conventions of this module:
 * - A message is an indefinite-length map with text-string keys; numbers
 *   keep fixed widths so that scripts see the same types every time.
 * - Nested data travels as named values (eei_named_value_t): strings,
 *   64-bit integers, arrays and maps. Lists of named values are pbuf_t
 *   arrays that own their elements (release eei_named_value_free).
 * - Text that is not valid UTF-8 (a UCS-2 or binary message) is written as
 *   a byte string, never as an invalid text string; the reader takes both.
 * - The reader refuses, rather than trusts, what a peer sends: one map at
 *   the top, lengths that fit in the bytes received, bounded nesting.
 */
#ifndef ZEK_EXTENSION_EEI_EEIDATA_H
#define ZEK_EXTENSION_EEI_EEIDATA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

typedef struct cbor_item_t cbor_item_t;

typedef enum eei_cmd_t {
    EEI_CMD_NOOP = 0,
    EEI_CMD_ALIVE = 1,
    EEI_CMD_EXIT = 2,
    EEI_CMD_HELLO_WORLD = 3,
    EEI_CMD_CALL = 4,
    EEI_CMD_CALL_RESP = 5,
    EEI_CMD_CALL_URL_HANDLER = 6,
    EEI_CMD_CALL_URL_HANDLER_RESP = 7,
    EEI_CMD_CALL_CREATE_CONFIG = 8,
    EEI_CMD_CALL_CREATE_CONFIG_RESP = 9,
    EEI_CMD_CALL_DRIVER_INIT = 10,
    EEI_CMD_CALL_DRIVER_INIT_RESP = 11,
    EEI_CMD_CALL_DLL_FUNC = 12,
    EEI_CMD_CALL_DLL_FUNC_RESP = 13
} eei_cmd_t;

typedef enum eei_type_t {
    EEI_TYPE_NONE = 0,
    EEI_TYPE_STRING = 1,
    EEI_TYPE_INT64 = 2,
    EEI_TYPE_ARRAY = 3,
    EEI_TYPE_MAP = 4
} eei_type_t;

/* One named value; key is empty for array elements. */
typedef struct eei_named_value_t {
    eei_type_t valuetype;
    vbuf_t key;
    int64_t int64value; /* EEI_TYPE_INT64 */
    vbuf_t strvalue;    /* EEI_TYPE_STRING: its bytes */
    pbuf_t values;      /* elements or members, owned */
} eei_named_value_t;

/* One message; all members zero or empty in a new record. */
typedef struct eei_data_t {
    eei_cmd_t cmd;
    int status; /* 0 for success in an answer */
    vbuf_t filename;
    vbuf_t function_name;
    uint64_t function_mask; /* bit n: the script provides function n */
    int32_t result;
    int error_code;
    vbuf_t error_message;
    pbuf_t* connectors; /* named values */
    vbuf_t plugin_arg;
    vbuf_t route;
    vbuf_t route_data;
    vbuf_t tpdu;
    eei_named_value_t* dbprofile; /* a map */
    pbuf_t* connector;  /* named values: the calling instance */
    void* qe_client;    /* QE* to send, not owned */
    pbuf_t* qe_server;  /* named values: the options of an answer */
    pbuf_t* dlrinfo;
    pbuf_t* groups;
    pbuf_t* args;
} eei_data_t;

/* The state while a queue entry is encoded. */
typedef struct eei_qe_info_t {
    bool success;
    cbor_item_t* root;
    int msgclass; /* 1 at start */
    int charcode; /* 0 at start */
    cbor_item_t* smpp_option;
    cbor_item_t* extra_destaddr;
    cbor_item_t* part_id;
    cbor_item_t* custom_option;
} eei_qe_info_t;

/* Records. */
eei_data_t* eei_data_create(eei_cmd_t cmd);
/* Releases the record with its texts and lists, not qe_client; NULL
 * allowed. */
void eei_data_free(eei_data_t* data);
eei_named_value_t* eei_named_value_create(void);
/* NULL when text is NULL or empty; len < 0: up to the text's end. */
eei_named_value_t* eei_named_value_create_string(const char* key, const char* text, int len);
eei_named_value_t* eei_named_value_create_int(const char* key, int64_t value);
/* A string holding the number printed with two decimals. */
eei_named_value_t* eei_named_value_create_decimal(const char* key, double value);
/* Empty containers; keylen < 0: up to the key's end. */
eei_named_value_t* eei_named_value_create_array(const char* key, int keylen);
eei_named_value_t* eei_named_value_create_map(const char* key, int keylen);
void eei_named_value_free(void* value);
/* The first member of list named key becomes the integer value. */
void eei_named_value_map_replace_int(pbuf_t* list, const char* key, int value);
/* The integer, a string read as a decimal number, else defval. */
int64_t eei_named_value_get_int(const eei_named_value_t* value, int64_t defval);
/* Appends to *place, making the list when it is NULL. */
void eei_append_pair(pbuf_t** place, eei_named_value_t* value);
/* Appends a container that has elements, frees it otherwise. */
void eei_append_list(pbuf_t** place, eei_named_value_t* value);
void eei_append_int(pbuf_t** place, const char* key, int keylen, int64_t value);
void eei_append_string(pbuf_t** place, const char* key, int keylen, const void* bytes, int len);

/* The connector-group walk's step (connectorgroup_foreach): appends to
 * the list at *out (a pbuf_t**) one map per member connector, named by
 * the group, with the members "name" and "weight". */
void eei_add_group(vbuf_t* group, pbuf_t* members, void* out);

/* Encoding. */
/* The encoded message (release with zek_free) and its length in *len, or
 * NULL when a member cannot be encoded. */
uint8_t* eei_serialize(const eei_data_t* data, size_t* len);
/* Adds the member "qe" of the entry to the indefinite map; 1, or 0 when
 * it could not be encoded (the member is then left out). */
int eei_cbor_add_qe(QE* qe, cbor_item_t* map);
/* The per-option step of eei_cbor_add_qe (arg: eei_qe_info_t). */
void eei_cbor_add_qe_option(xlp_option_t* option, void* arg);
/* Adds a collected array under name when it has elements; 1, or 0 on a
 * failure of the CBOR library. */
int eei_cbor_add_array(cbor_item_t* map, const char* name, cbor_item_t* array);
/* The list as an indefinite map in *place (NULL when it cannot be
 * encoded): 1 or 0. */
int eei_pbuf_to_cbor(const pbuf_t* list, cbor_item_t** place);
/* Adds the list under name when it has a value that encodes: 1, or 0 on
 * failure. */
int eei_map_add_pbuf(cbor_item_t* map, const pbuf_t* list, const char* name);
/* An integer of the narrowest fixed width that holds value (negative
 * values: eight bytes). */
cbor_item_t* eei_build_cbor_int(int64_t value);

/* Decoding. */
/* A new record, or NULL when the bytes are not one well-formed CBOR map. */
eei_data_t* eei_deserialize(const void* bytes, size_t len);
/* The members of a map with definite text keys as named values; NULL for
 * an item that is not a map or a value that cannot be represented. */
pbuf_t* eei_cbor_to_pbuf(const cbor_item_t* map);

ZEK_END_DECLS

#endif
