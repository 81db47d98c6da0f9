#include "extension/eei/eeidata.h"

#include <cbor.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"

namespace {

/* How deep a peer may nest arrays, maps and tags. */
constexpr int kMaxDepth = 64;

/* Owns one reference of an item for the length of a scope. */
struct Item {
    cbor_item_t* item;
    explicit Item(cbor_item_t* i = nullptr) : item(i) {}
    ~Item()
    {
        if (item != nullptr)
            cbor_decref(&item);
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    cbor_item_t* release()
    {
        cbor_item_t* i = item;
        item = nullptr;
        return i;
    }
};

size_t key_length(const char* key, int keylen)
{
    if (key == nullptr)
        return 0;
    return keylen < 0 ? std::strlen(key) : static_cast<size_t>(keylen);
}

/* Strict UTF-8: no overlong forms, surrogates or code points above
 * U+10FFFF. */
bool valid_utf8(const unsigned char* s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t more = 0;
        uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= more)
            return false;
        for (size_t k = 1; k <= more; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}

/* A text string, or a byte string for bytes that are not UTF-8. */
cbor_item_t* build_text(const char* bytes, size_t len)
{
    const auto* u = reinterpret_cast<const unsigned char*>(bytes != nullptr ? bytes : "");
    if (valid_utf8(u, len))
        return cbor_build_stringn(reinterpret_cast<const char*>(u), len);
    return cbor_build_bytestring(u, len);
}

bool add_member(cbor_item_t* map, const char* name, size_t namelen, cbor_item_t* value)
{
    if (value == nullptr)
        return false;
    Item v(value);
    Item k(cbor_build_stringn(name, namelen));
    if (k.item == nullptr)
        return false;
    return cbor_map_add(map, cbor_pair{k.item, v.item});
}

bool add_member(cbor_item_t* map, const char* name, cbor_item_t* value)
{
    return add_member(map, name, std::strlen(name), value);
}

bool add_text_member(cbor_item_t* map, const char* name, const vbuf_t& text)
{
    if (vbuf_length(&text) == 0)
        return true;
    return add_member(map, name, cbor_build_stringn(vbuf_tostring(&text), vbuf_length(&text)));
}

/* A 32-bit signed value at full width. */
cbor_item_t* build_int32(int64_t value)
{
    if (value < 0)
        return cbor_build_negint32(static_cast<uint32_t>(-1 - value));
    return cbor_build_uint32(static_cast<uint32_t>(value));
}

enum class Encoded { Item, Nothing, Failed };

Encoded named_value_to_cbor(const eei_named_value_t* value, cbor_item_t** out, bool nested);

/* The members of list into the indefinite map. */
bool add_pbuf_members(cbor_item_t* map, const pbuf_t* list)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(list, i));
        if (v == nullptr)
            continue;
        cbor_item_t* item = nullptr;
        Encoded e = named_value_to_cbor(v, &item, true);
        if (e == Encoded::Failed)
            return false;
        if (e == Encoded::Nothing)
            continue;
        if (!add_member(map, vbuf_notnull(&v->key), static_cast<size_t>(vbuf_length(&v->key)), item))
            return false;
    }
    return true;
}

Encoded named_value_to_cbor(const eei_named_value_t* value, cbor_item_t** out, bool nested)
{
    *out = nullptr;
    switch (value->valuetype) {
    case EEI_TYPE_STRING:
        if (vbuf_length(&value->strvalue) == 0)
            return Encoded::Nothing;
        *out = cbor_build_bytestring(reinterpret_cast<const unsigned char*>(vbuf_tostring(&value->strvalue)),
                                     static_cast<size_t>(vbuf_length(&value->strvalue)));
        break;
    case EEI_TYPE_INT64:
        *out = eei_build_cbor_int(value->int64value);
        break;
    case EEI_TYPE_ARRAY: {
        int n = pbuf_size(&value->values);
        cbor_item_t** items = n > 0 ? static_cast<cbor_item_t**>(zek_calloc(n, sizeof(cbor_item_t*))) : nullptr;
        size_t count = 0;
        bool ok = true;
        for (int i = 0; i < n && ok; i++) {
            auto* v = static_cast<const eei_named_value_t*>(pbuf_getat(&value->values, i));
            if (v == nullptr)
                continue;
            Encoded e = named_value_to_cbor(v, &items[count], true);
            if (e == Encoded::Failed)
                ok = false;
            else if (e == Encoded::Item)
                count++;
        }
        cbor_item_t* array = ok && count > 0 ? cbor_new_definite_array(count) : nullptr;
        for (size_t i = 0; i < count; i++) {
            if (array != nullptr && !cbor_array_push(array, items[i]))
                ok = false;
            cbor_decref(&items[i]);
        }
        zek_free(items);
        if (!ok) {
            if (array != nullptr)
                cbor_decref(&array);
            return Encoded::Failed;
        }
        if (count == 0)
            return Encoded::Nothing;
        *out = array;
        break;
    }
    case EEI_TYPE_MAP: {
        Item map(cbor_new_indefinite_map());
        if (map.item == nullptr || !add_pbuf_members(map.item, &value->values))
            return Encoded::Failed;
        if (!nested && cbor_map_size(map.item) == 0)
            return Encoded::Nothing;
        *out = map.release();
        break;
    }
    default:
        return Encoded::Failed;
    }
    return *out != nullptr ? Encoded::Item : Encoded::Failed;
}

bool array_append(cbor_item_t** array, cbor_item_t* value)
{
    if (value == nullptr)
        return false;
    Item v(value);
    if (*array == nullptr && (*array = cbor_new_indefinite_array()) == nullptr)
        return false;
    return cbor_array_push(*array, v.item);
}

void release(cbor_item_t** item)
{
    if (*item != nullptr)
        cbor_decref(item);
}

/* Decoding. */

/* Walks one data item of the raw bytes from *pos: its lengths must fit in
 * what is left (every element takes at least one byte), indefinite
 * strings hold chunks of their own kind, nesting is bounded. Linear in
 * the bytes, so nothing a peer declares makes the loader allocate more
 * than the message holds. */
bool well_formed(const uint8_t* p, size_t n, size_t* pos, int depth, bool* is_break)
{
    if (is_break != nullptr)
        *is_break = false;
    if (*pos >= n || depth > kMaxDepth)
        return false;
    uint8_t initial = p[(*pos)++];
    int major = initial >> 5;
    int info = initial & 0x1F;
    if (info == 31) {
        switch (major) {
        case 2:
        case 3:
            for (;;) {
                if (*pos >= n)
                    return false;
                if (p[*pos] == 0xFF) {
                    (*pos)++;
                    return true;
                }
                if ((p[*pos] >> 5) != major || (p[*pos] & 0x1F) == 31)
                    return false;
                if (!well_formed(p, n, pos, depth + 1, nullptr))
                    return false;
            }
        case 4:
        case 5:
            for (size_t items = 0;; items++) {
                bool brk = false;
                if (!well_formed(p, n, pos, depth + 1, &brk))
                    return false;
                if (brk)
                    return major == 4 || items % 2 == 0;
            }
        case 7:
            if (is_break == nullptr)
                return false;
            *is_break = true;
            return true;
        default:
            return false;
        }
    }
    if (info >= 28)
        return false;
    uint64_t arg = static_cast<uint64_t>(info);
    if (info >= 24) {
        size_t width = size_t{1} << (info - 24);
        if (n - *pos < width)
            return false;
        arg = 0;
        for (size_t i = 0; i < width; i++)
            arg = (arg << 8) | p[(*pos)++];
    }
    size_t left = n - *pos;
    switch (major) {
    case 2:
    case 3:
        if (arg > left)
            return false;
        *pos += static_cast<size_t>(arg);
        return true;
    case 4:
    case 5: {
        uint64_t items = major == 5 ? arg * 2 : arg;
        if (arg > left || items > left)
            return false;
        for (uint64_t i = 0; i < items; i++)
            if (!well_formed(p, n, pos, depth + 1, nullptr))
                return false;
        return true;
    }
    case 6:
        return well_formed(p, n, pos, depth + 1, nullptr);
    default:
        return true;
    }
}

bool is_definite_text(const cbor_item_t* item)
{
    return cbor_isa_string(item) && cbor_string_is_definite(item);
}

std::string_view key_of(const cbor_item_t* key)
{
    return {reinterpret_cast<const char*>(cbor_string_handle(key)), cbor_string_length(key)};
}

/* The bytes of a text or byte string, definite or in chunks. */
bool string_bytes(const cbor_item_t* item, vbuf_t* out)
{
    if (cbor_isa_string(item)) {
        if (cbor_string_is_definite(item)) {
            vbuf_append2(out, cbor_string_handle(item), static_cast<int>(cbor_string_length(item)));
            return true;
        }
        cbor_item_t** chunks = cbor_string_chunks_handle(item);
        for (size_t i = 0; i < cbor_string_chunk_count(item); i++)
            string_bytes(chunks[i], out);
        return true;
    }
    if (cbor_isa_bytestring(item)) {
        if (cbor_bytestring_is_definite(item)) {
            vbuf_append2(out, cbor_bytestring_handle(item), static_cast<int>(cbor_bytestring_length(item)));
            return true;
        }
        cbor_item_t** chunks = cbor_bytestring_chunks_handle(item);
        for (size_t i = 0; i < cbor_bytestring_chunk_count(item); i++)
            string_bytes(chunks[i], out);
        return true;
    }
    return false;
}

/* An integer item as int64: false when it is no integer or lies outside
 * the 64-bit signed range. */
bool int_value(const cbor_item_t* item, int64_t* out)
{
    if (cbor_isa_uint(item)) {
        uint64_t v = cbor_get_int(item);
        if (v > static_cast<uint64_t>(INT64_MAX))
            return false;
        *out = static_cast<int64_t>(v);
        return true;
    }
    if (cbor_isa_negint(item)) {
        uint64_t v = cbor_get_int(item);
        if (v > static_cast<uint64_t>(INT64_MAX))
            return false;
        *out = -1 - static_cast<int64_t>(v);
        return true;
    }
    return false;
}

enum class Decoded { Value, Skipped, Unreadable };

Decoded cbor_to_pair(const cbor_item_t* item, const std::string_view key, eei_named_value_t** out);

bool add_map_members(const cbor_item_t* map, pbuf_t* list)
{
    cbor_pair* pairs = cbor_map_handle(map);
    for (size_t i = 0; i < cbor_map_size(map); i++) {
        if (!is_definite_text(pairs[i].key))
            continue;
        eei_named_value_t* v = nullptr;
        Decoded d = cbor_to_pair(pairs[i].value, key_of(pairs[i].key), &v);
        if (d == Decoded::Unreadable)
            return false;
        if (d == Decoded::Value)
            pbuf_append(list, v);
    }
    return true;
}

Decoded cbor_to_pair(const cbor_item_t* item, const std::string_view key, eei_named_value_t** out)
{
    *out = nullptr;
    eei_named_value_t* v = eei_named_value_create();
    vbuf_append2(&v->key, key.data(), static_cast<int>(key.size()));
    bool ok = true;
    switch (cbor_typeof(item)) {
    case CBOR_TYPE_UINT:
    case CBOR_TYPE_NEGINT:
        v->valuetype = EEI_TYPE_INT64;
        ok = int_value(item, &v->int64value);
        break;
    case CBOR_TYPE_BYTESTRING:
    case CBOR_TYPE_STRING:
        v->valuetype = EEI_TYPE_STRING;
        string_bytes(item, &v->strvalue);
        break;
    case CBOR_TYPE_ARRAY: {
        v->valuetype = EEI_TYPE_ARRAY;
        cbor_item_t** elements = cbor_array_handle(item);
        for (size_t i = 0; i < cbor_array_size(item) && ok; i++) {
            eei_named_value_t* element = nullptr;
            Decoded d = cbor_to_pair(elements[i], {}, &element);
            if (d == Decoded::Unreadable)
                ok = false;
            else if (d == Decoded::Value)
                pbuf_append(&v->values, element);
        }
        break;
    }
    case CBOR_TYPE_MAP:
        v->valuetype = EEI_TYPE_MAP;
        ok = add_map_members(item, &v->values);
        break;
    default:
        /* Tags, floating-point and simple values have no named form: the
         * item is left out and the rest of the answer is read. */
        xlog(LOG_WARNING, "%s: unhandled cbor data type %d\n", "eei_cbor_to_pair", static_cast<int>(cbor_typeof(item)));
        eei_named_value_free(v);
        return Decoded::Skipped;
    }
    if (!ok) {
        eei_named_value_free(v);
        return Decoded::Unreadable;
    }
    *out = v;
    return Decoded::Value;
}

/* A member whose value must be a map; NULL list for another kind. */
bool read_list(const cbor_item_t* value, pbuf_t** place)
{
    if (!cbor_isa_map(value))
        return true;
    pbuf_t* list = eei_cbor_to_pbuf(value);
    if (list == nullptr)
        return false;
    pbuf_free(*place);
    *place = list;
    return true;
}

bool read_member(eei_data_t* data, std::string_view key, const cbor_item_t* value)
{
    int64_t number = 0;
    bool is_int = false;
    if (cbor_isa_uint(value) || cbor_isa_negint(value)) {
        /* -1 - n for a negative, whatever its width. */
        uint64_t raw = cbor_get_int(value);
        number = cbor_isa_uint(value) ? static_cast<int64_t>(raw) : -1 - static_cast<int64_t>(raw);
        is_int = true;
    }
    if (key == "cmd") {
        /* A command this side does not know reads as none. */
        if (is_int && number >= EEI_CMD_NOOP && number <= EEI_CMD_CALL_DLL_FUNC_RESP)
            data->cmd = static_cast<eei_cmd_t>(number);
    } else if (key == "status") {
        if (is_int)
            data->status = static_cast<int>(number);
    } else if (key == "function_mask") {
        if (is_int)
            data->function_mask = cbor_isa_uint(value) ? cbor_get_int(value) : static_cast<uint64_t>(number);
    } else if (key == "result") {
        if (is_int)
            data->result = static_cast<int32_t>(number);
    } else if (key == "error_code") {
        if (is_int)
            data->error_code = static_cast<int>(number);
    } else {
        struct TextMember {
            std::string_view name;
            vbuf_t eei_data_t::*field;
        };
        static constexpr TextMember kTexts[] = {
            {"filename", &eei_data_t::filename},     {"function_name", &eei_data_t::function_name},
            {"plugin_arg", &eei_data_t::plugin_arg}, {"route", &eei_data_t::route},
            {"route_data", &eei_data_t::route_data}, {"error_message", &eei_data_t::error_message},
            {"tpdu", &eei_data_t::tpdu},
        };
        for (const TextMember& t : kTexts)
            if (key == t.name) {
                vbuf_t* field = &(data->*t.field);
                vbuf_freeptr(field);
                vbuf_init0(field);
                string_bytes(value, field);
                return true;
            }
        struct ListMember {
            std::string_view name;
            pbuf_t* eei_data_t::*field;
        };
        static constexpr ListMember kLists[] = {
            {"qe", &eei_data_t::qe_server},         {"dlrinfo", &eei_data_t::dlrinfo},
            {"connector", &eei_data_t::connector},  {"connectors", &eei_data_t::connectors},
            {"groups", &eei_data_t::groups},        {"args", &eei_data_t::args},
        };
        for (const ListMember& l : kLists)
            if (key == l.name)
                return read_list(value, &(data->*l.field));
        if (key == "dbprofile") {
            eei_named_value_t* v = nullptr;
            Decoded d = cbor_to_pair(value, key, &v);
            if (d == Decoded::Unreadable)
                return false;
            eei_named_value_free(data->dbprofile);
            data->dbprofile = v;
        }
    }
    return true;
}

}  // namespace

/* Records. */

eei_data_t* eei_data_create(eei_cmd_t cmd)
{
    auto* data = static_cast<eei_data_t*>(zek_calloc(1, sizeof(eei_data_t)));
    data->cmd = cmd;
    for (vbuf_t* b : {&data->filename, &data->function_name, &data->error_message, &data->plugin_arg, &data->route,
                      &data->route_data, &data->tpdu})
        vbuf_init0(b);
    return data;
}

void eei_data_free(eei_data_t* data)
{
    if (data == nullptr)
        return;
    for (vbuf_t* b : {&data->filename, &data->function_name, &data->error_message, &data->plugin_arg, &data->route,
                      &data->route_data, &data->tpdu})
        vbuf_freeptr(b);
    for (pbuf_t* p : {data->connectors, data->connector, data->qe_server, data->dlrinfo, data->groups, data->args})
        pbuf_free(p);
    eei_named_value_free(data->dbprofile);
    zek_free(data);
}

eei_named_value_t* eei_named_value_create(void)
{
    auto* v = static_cast<eei_named_value_t*>(zek_calloc(1, sizeof(eei_named_value_t)));
    v->valuetype = EEI_TYPE_NONE;
    vbuf_init0(&v->key);
    vbuf_init0(&v->strvalue);
    pbuf_init(&v->values, 0, 0, eei_named_value_free);
    return v;
}

namespace {

eei_named_value_t* named(const char* key, size_t keylen, eei_type_t type)
{
    eei_named_value_t* v = eei_named_value_create();
    v->valuetype = type;
    if (keylen > 0)
        vbuf_append2(&v->key, key, static_cast<int>(keylen));
    return v;
}

}  // namespace

eei_named_value_t* eei_named_value_create_string(const char* key, const char* text, int len)
{
    if (text == nullptr)
        return nullptr;
    size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    if (n == 0)
        return nullptr;
    eei_named_value_t* v = named(key, key_length(key, -1), EEI_TYPE_STRING);
    vbuf_append2(&v->strvalue, text, static_cast<int>(n));
    return v;
}

eei_named_value_t* eei_named_value_create_int(const char* key, int64_t value)
{
    eei_named_value_t* v = named(key, key_length(key, -1), EEI_TYPE_INT64);
    v->int64value = value;
    return v;
}

eei_named_value_t* eei_named_value_create_decimal(const char* key, double value)
{
    char text[64];
    int n = std::snprintf(text, sizeof text, "%.2lf", value);
    eei_named_value_t* v = named(key, key_length(key, -1), EEI_TYPE_STRING);
    vbuf_append2(&v->strvalue, text, n < static_cast<int>(sizeof text) ? n : static_cast<int>(sizeof text) - 1);
    return v;
}

eei_named_value_t* eei_named_value_create_array(const char* key, int keylen)
{
    return named(key, key_length(key, keylen), EEI_TYPE_ARRAY);
}

eei_named_value_t* eei_named_value_create_map(const char* key, int keylen)
{
    return named(key, key_length(key, keylen), EEI_TYPE_MAP);
}

void eei_named_value_free(void* value)
{
    auto* v = static_cast<eei_named_value_t*>(value);
    if (v == nullptr)
        return;
    vbuf_freeptr(&v->key);
    vbuf_freeptr(&v->strvalue);
    pbuf_destroy(&v->values);
    zek_free(v);
}

void eei_named_value_map_replace_int(pbuf_t* list, const char* key, int value)
{
    if (key == nullptr)
        return;
    std::string_view wanted(key);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* v = static_cast<eei_named_value_t*>(pbuf_getat(list, i));
        if (v == nullptr ||
            std::string_view(vbuf_notnull(&v->key), static_cast<size_t>(vbuf_length(&v->key))) != wanted)
            continue;
        v->valuetype = EEI_TYPE_INT64;
        v->int64value = value;
        vbuf_freeptr(&v->strvalue);
        vbuf_init0(&v->strvalue);
        pbuf_clear(&v->values);
        return;
    }
}

int64_t eei_named_value_get_int(const eei_named_value_t* value, int64_t defval)
{
    if (value == nullptr)
        return defval;
    if (value->valuetype == EEI_TYPE_INT64)
        return value->int64value;
    if (value->valuetype != EEI_TYPE_STRING || vbuf_length(&value->strvalue) == 0)
        return defval;
    const char* text = vbuf_tostring(&value->strvalue);
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (end == text || errno != 0)
        return defval;
    return n;
}

void eei_append_pair(pbuf_t** place, eei_named_value_t* value)
{
    if (value == nullptr)
        return;
    if (*place == nullptr)
        *place = pbuf_create(4, 0, eei_named_value_free);
    pbuf_append(*place, value);
}

void eei_append_list(pbuf_t** place, eei_named_value_t* value)
{
    if (value == nullptr)
        return;
    if (pbuf_size(&value->values) == 0) {
        eei_named_value_free(value);
        return;
    }
    eei_append_pair(place, value);
}

void eei_append_int(pbuf_t** place, const char* key, int keylen, int64_t value)
{
    eei_named_value_t* v = named(key, key_length(key, keylen), EEI_TYPE_INT64);
    v->int64value = value;
    eei_append_pair(place, v);
}

void eei_append_string(pbuf_t** place, const char* key, int keylen, const void* bytes, int len)
{
    eei_named_value_t* v = named(key, key_length(key, keylen), EEI_TYPE_STRING);
    if (bytes != nullptr && len > 0)
        vbuf_append2(&v->strvalue, bytes, len);
    eei_append_pair(place, v);
}

void eei_add_group(vbuf_t* group, pbuf_t* members, void* out)
{
    auto** list = static_cast<pbuf_t**>(out);
    for (int i = 0; i < pbuf_size(members); i++) {
        auto* item = static_cast<connectoritem_t*>(pbuf_getat(members, i));
        if (item == nullptr || item->connector == nullptr)
            continue;
        eei_named_value_t* member = eei_named_value_create_map(vbuf_notnull(group), vbuf_length(group));
        if (eei_named_value_t* name = eei_named_value_create_string("name", item->connector->name, -1))
            pbuf_append(&member->values, name);
        pbuf_append(&member->values, eei_named_value_create_int("weight", item->weight));
        eei_append_pair(list, member);
    }
}

/* Encoding. */

cbor_item_t* eei_build_cbor_int(int64_t value)
{
    if (value < 0)
        return cbor_build_negint64(static_cast<uint64_t>(-1 - value));
    if (value > 4294967295LL)
        return cbor_build_uint64(static_cast<uint64_t>(value));
    if (value > 65535)
        return cbor_build_uint32(static_cast<uint32_t>(value));
    if (value >= 256)
        return cbor_build_uint16(static_cast<uint16_t>(value));
    return cbor_build_uint8(static_cast<uint8_t>(value));
}

int eei_pbuf_to_cbor(const pbuf_t* list, cbor_item_t** place)
{
    *place = nullptr;
    Item map(cbor_new_indefinite_map());
    if (map.item == nullptr || !add_pbuf_members(map.item, list))
        return 0;
    *place = map.release();
    return 1;
}

int eei_map_add_pbuf(cbor_item_t* map, const pbuf_t* list, const char* name)
{
    if (pbuf_size(list) == 0)
        return 1;
    cbor_item_t* item = nullptr;
    if (eei_pbuf_to_cbor(list, &item) == 0)
        return 0;
    /* A list whose values all encode to nothing is left out like an
     * empty one. */
    if (cbor_map_size(item) == 0) {
        cbor_decref(&item);
        return 1;
    }
    return add_member(map, name, item) ? 1 : 0;
}

int eei_cbor_add_array(cbor_item_t* map, const char* name, cbor_item_t* array)
{
    if (array == nullptr || cbor_array_size(array) == 0)
        return 1;
    return add_member(map, name, cbor_incref(array)) ? 1 : 0;
}

void eei_cbor_add_qe_option(xlp_option_t* option, void* arg)
{
    auto* info = static_cast<eei_qe_info_t*>(arg);
    if (!info->success || option == nullptr || xlp_option_isdeleted(option))
        return;
    if (option->key == XLP_KEY_MSGCLASS) {
        info->msgclass = xlp_option_getint(option, info->msgclass);
        return;
    }
    if (option->key == XLP_KEY_CHARCODE) {
        info->charcode = xlp_option_getint(option, info->charcode);
        return;
    }
    cbor_item_t* value = nullptr;
    switch (option->valuetype) {
    case XLP_TYPE_STRING:
    case XLP_TYPE_TIME: {
        int len = 0;
        const char* text = xlp_option_get2(option, &len);
        if (text == nullptr)
            return;
        value = build_text(text, static_cast<size_t>(len));
        break;
    }
    case XLP_TYPE_INT:
        value = eei_build_cbor_int(option->u.value);
        break;
    case XLP_TYPE_INT64:
        /* The whole 64 bits: a 32-bit cut would corrupt the value. */
        value = eei_build_cbor_int(option->u.value64);
        break;
    default:
        return;
    }
    cbor_item_t** array = nullptr;
    switch (option->key) {
    case XLP_KEY_SMPPOPTION: array = &info->smpp_option; break;
    case XLP_KEY_CUSTOM_OPTION: array = &info->custom_option; break;
    case XLP_KEY_PART_ID: array = &info->part_id; break;
    case XLP_KEY_EXTRA_DESTADDR: array = &info->extra_destaddr; break;
    default: break;
    }
    if (array != nullptr) {
        info->success = array_append(array, value);
        return;
    }
    const char* keyword = xlp_getkeyword(option->key);
    char number[16];
    if (keyword == nullptr) {
        std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(option->key));
        keyword = number;
    }
    info->success = add_member(info->root, keyword, value);
}

int eei_cbor_add_qe(QE* qe, cbor_item_t* map)
{
    Item root(cbor_new_indefinite_map());
    eei_qe_info_t info{root.item != nullptr, root.item, 1, 0, nullptr, nullptr, nullptr, nullptr};
    if (info.success)
        qe_foreach_option(qe, eei_cbor_add_qe_option, &info);
    bool ok = info.success && add_member(root.item, "MSGCLASS", eei_build_cbor_int(info.msgclass)) &&
              add_member(root.item, "CHARCODE", eei_build_cbor_int(info.charcode)) &&
              eei_cbor_add_array(root.item, "SMPPOPTION", info.smpp_option) &&
              eei_cbor_add_array(root.item, "EXTRA_DESTADDR", info.extra_destaddr) &&
              eei_cbor_add_array(root.item, "PART_ID", info.part_id) &&
              eei_cbor_add_array(root.item, "CUSTOM_OPTION", info.custom_option);
    for (cbor_item_t** a : {&info.smpp_option, &info.extra_destaddr, &info.part_id, &info.custom_option})
        release(a);
    if (!ok)
        return 0;
    return add_member(map, "qe", root.release()) ? 1 : 0;
}

uint8_t* eei_serialize(const eei_data_t* data, size_t* len)
{
    if (len != nullptr)
        *len = 0;
    if (data == nullptr)
        return nullptr;
    Item map(cbor_new_indefinite_map());
    if (map.item == nullptr)
        return nullptr;
    cbor_item_t* m = map.item;
    bool ok = true;
    if (data->cmd != 0)
        ok = ok && add_member(m, "cmd", cbor_build_uint8(static_cast<uint8_t>(data->cmd & 0xFF)));
    if (data->status != 0)
        ok = ok && add_member(m, "status", cbor_build_uint8(static_cast<uint8_t>(data->status & 0xFF)));
    if (data->result != 0)
        ok = ok && add_member(m, "result", build_int32(data->result));
    if (data->function_mask != 0)
        ok = ok && add_member(m, "function_mask", cbor_build_uint64(data->function_mask));
    ok = ok && add_text_member(m, "filename", data->filename) &&
         add_text_member(m, "function_name", data->function_name) &&
         add_text_member(m, "plugin_arg", data->plugin_arg) && add_text_member(m, "route", data->route) &&
         add_text_member(m, "route_data", data->route_data);
    if (data->error_code != 0)
        ok = ok && add_member(m, "error_code", build_int32(static_cast<int32_t>(data->error_code)));
    ok = ok && add_text_member(m, "error_message", data->error_message) && add_text_member(m, "tpdu", data->tpdu);
    if (data->qe_client != nullptr)
        ok = ok && eei_cbor_add_qe(static_cast<QE*>(data->qe_client), m) != 0;
    ok = ok && eei_map_add_pbuf(m, data->qe_server, "qe") != 0 && eei_map_add_pbuf(m, data->dlrinfo, "dlrinfo") != 0 &&
         eei_map_add_pbuf(m, data->connector, "connector") != 0;
    if (ok && data->dbprofile != nullptr) {
        cbor_item_t* item = nullptr;
        Encoded e = named_value_to_cbor(data->dbprofile, &item, true);
        ok = e == Encoded::Item ? add_member(m, "dbprofile", item) : e == Encoded::Nothing;
    }
    ok = ok && eei_map_add_pbuf(m, data->connectors, "connectors") != 0 &&
         eei_map_add_pbuf(m, data->groups, "groups") != 0 && eei_map_add_pbuf(m, data->args, "args") != 0;
    if (!ok)
        return nullptr;
    unsigned char* buffer = nullptr;
    size_t size = 0;
    size_t written = cbor_serialize_alloc(m, &buffer, &size);
    if (written == 0) {
        std::free(buffer);
        return nullptr;
    }
    auto* out = static_cast<uint8_t*>(zek_malloc(written));
    std::memcpy(out, buffer, written);
    std::free(buffer);
    if (len != nullptr)
        *len = written;
    return out;
}

/* Decoding. */

pbuf_t* eei_cbor_to_pbuf(const cbor_item_t* map)
{
    if (map == nullptr || !cbor_isa_map(map))
        return nullptr;
    pbuf_t* list = pbuf_create(4, 0, eei_named_value_free);
    if (!add_map_members(map, list)) {
        pbuf_free(list);
        return nullptr;
    }
    return list;
}

eei_data_t* eei_deserialize(const void* bytes, size_t len)
{
    if (bytes == nullptr || len == 0)
        return nullptr;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t pos = 0;
    if (!well_formed(p, len, &pos, 0, nullptr) || pos != len)
        return nullptr;
    cbor_load_result loaded{};
    Item root(cbor_load(p, len, &loaded));
    if (root.item == nullptr || loaded.error.code != CBOR_ERR_NONE || !cbor_isa_map(root.item))
        return nullptr;
    eei_data_t* data = eei_data_create(EEI_CMD_NOOP);
    cbor_pair* pairs = cbor_map_handle(root.item);
    for (size_t i = 0; i < cbor_map_size(root.item); i++) {
        if (!is_definite_text(pairs[i].key))
            continue;
        if (!read_member(data, key_of(pairs[i].key), pairs[i].value)) {
            eei_data_free(data);
            return nullptr;
        }
    }
    return data;
}
