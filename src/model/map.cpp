/*
 * Keeps lookup tables from integer codes to ints and strings in Tokyo Cabinet maps, and walks
 * other maps whose values begin with object pointers. Each add function builds one flat byte
 * record and stores it through put; each getter fetches it through record, checks its size where
 * it needs an int, and decodes it. A load from a file passes one line at a time to read_line,
 * which parses by the map's type and calls the same add functions that code uses. That type steers
 * only the parsing and map_get_string, so callers must choose add and get functions that fit it.
 */
#include "model/map.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"

namespace {

// tcmapput copies key and value into the map, so callers may pass locals and temporaries. With a
// null map the record is dropped without a message.
void put(map_t* map, int key, const void* value, int len)
{
    if (!map)
        return;
    tcmapput(map->map, &key, sizeof key, value, len);
}

/* The record of a key and its size; NULL when absent. */
const char* record(const map_t* map, int key, int* size)
{
    *size = 0;
    if (!map)
        return nullptr;
    return static_cast<const char*>(tcmapget(map->map, &key, sizeof key, size));
}

// Copies the bytes out because rec + offset need not be aligned for an int. The caller has to
// check the record's size first.
int int_at(const char* rec, int offset)
{
    int value;
    std::memcpy(&value, rec + offset, sizeof value);
    return value;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* skip_space(const char* p)
{
    while (is_space(*p))
        p++;
    return p;
}

/* A decimal number with an optional sign after optional white space; the
 * position after its digits, NULL when none leads or it exceeds int. */
const char* read_int(const char* p, int* out)
{
    p = skip_space(p);
    const char* digits = p;
    // Checked before strtol, which returns 0 both for the text 0 and for no number at all; a lone
    // sign or an empty rest fails here.
    if (*digits == '+' || *digits == '-')
        digits++;
    if (*digits < '0' || *digits > '9')
        return nullptr;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long value = std::strtol(p, &end, 10);
    // Where long has 64 bits, 3000000000 converts without ERANGE and only the comparison with
    // INT_MAX rejects it.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return nullptr;
    *out = static_cast<int>(value);
    return end;
}

// Callback of map_read: parses the key, then the fields the map's type asks for, and stores
// nothing unless the required ones were read.
int read_line(void* context, vbuf_t* line)
{
    auto* map = static_cast<map_t*>(context);
    const char* p = vbuf_tostring(line);
    int key = 0, value = 0, value2 = 0;
    p = read_int(p, &key);
    if (!p)
        return -1;
    switch (map->maptype) {
    case MAP_INT:
        if (!read_int(p, &value))
            return -1;
        xlog(LOG_DEBUG2, "%s: n=%d key=%d value=%d\n", __func__, 2, key, value);
        map_add(map, key, value);
        return 0;
    case MAP_INT_INT: {
        p = read_int(p, &value);
        if (!p)
            return -1;
        // The second number is optional: the line "5 7" stores the pair 7 and 0 under key 5.
        int n = read_int(p, &value2) ? 3 : 2;
        if (n == 2)
            value2 = 0;
        xlog(LOG_DEBUG2, "%s: n=%d key=%d value=%d value2=%d\n", __func__, n, key, value, value2);
        map_add2(map, key, value, value2);
        return 0;
    }
    case MAP_STRING: {
        // The text runs to the end of the line, inner blanks included; only the white space before
        // it is dropped.
        const char* text = skip_space(p);
        if (!*text)
            return -1;
        xlog(LOG_DEBUG2, "%s: n=%d key=%d value=`%s'\n", __func__, 2, key, text);
        map_add_string(map, key, text);
        return 0;
    }
    case MAP_INT_STRING: {
        p = read_int(p, &value);
        if (!p)
            return -1;
        // Unlike MAP_STRING, an empty text is accepted here.
        const char* text = skip_space(p);
        xlog(LOG_DEBUG2, "%s: n=%d key=%d value=%d string=`%s'\n", __func__, *text ? 3 : 2, key, value, text);
        map_add_int_string(map, key, value, text);
        return 0;
    }
    default:
        return -1;
    }
}

/* Calls visit with the object pointer at the start of every value. */
template <typename Visit>
void walk_objects(TCMAP* map, Visit visit)
{
    if (!map)
        return;
    // The iterator belongs to the map itself, so a visit that starts another walk over the same
    // map would disturb this one.
    tcmapiterinit(map);
    const char* key;
    while ((key = tcmapiternext2(map)) != nullptr) {
        int size = 0;
        const void* value = tcmapget(map, key, static_cast<int>(std::strlen(key)), &size);
        // Values too short to hold a pointer are skipped, so the copy below does not read past the
        // record.
        if (!value || size < static_cast<int>(sizeof(void*)))
            continue;
        const void* object;
        std::memcpy(&object, value, sizeof object);
        visit(object);
    }
}

}  // namespace

map_t* map_create(maptype_t type)
{
    auto* map = static_cast<map_t*>(zek_calloc(1, sizeof(map_t)));
    map->maptype = type;
    map->map = tcmapnew();
    return map;
}

void map_free(map_t* map)
{
    if (!map)
        return;
    tcmapdel(map->map);
    zek_free(map);
}

void map_add(map_t* map, int key, int value) { put(map, key, &value, sizeof value); }

void map_add2(map_t* map, int key, int value1, int value2)
{
    int values[2] = {value1, value2};
    put(map, key, values, sizeof values);
}

void map_add_string(map_t* map, int key, const char* string)
{
    if (!string)
        return;
    put(map, key, string, static_cast<int>(std::strlen(string)));
}

void map_add_int_string(map_t* map, int key, int value, const char* string)
{
    if (!string || !*string) {
        map_add(map, key, value);
        return;
    }
    // The int's raw bytes come first, then the text: with 4-byte ints, 7 and "ab" make a record of
    // six bytes.
    std::string rec(reinterpret_cast<const char*>(&value), sizeof value);
    rec.append(string);
    put(map, key, rec.data(), static_cast<int>(rec.size()));
}

int map_get(const map_t* map, int key, int defval)
{
    int size = 0;
    const char* rec = record(map, key, &size);
    return rec && size >= static_cast<int>(sizeof(int)) ? int_at(rec, 0) : defval;
}

// Neither output is written when the key is absent.
int map_get_values(const map_t* map, int key, int* first, int* second)
{
    int size = 0;
    const char* rec = record(map, key, &size);
    if (!rec || size < static_cast<int>(sizeof(int)))
        return 0;
    if (first)
        *first = int_at(rec, 0);
    if (second)
        *second = size >= static_cast<int>(2 * sizeof(int)) ? int_at(rec, sizeof(int)) : 0;
    return 1;
}

int map_get_string(const map_t* map, int key, vbuf_t* buffer)
{
    int size = 0;
    const char* rec = record(map, key, &size);
    if (!rec)
        return 0;
    // Of the six bytes made from 7 and "ab" this skips four and appends two. A record with the int
    // alone appends nothing, yet still counts as found.
    int skip = map->maptype == MAP_INT_STRING ? static_cast<int>(sizeof(int)) : 0;
    if (size > skip)
        vbuf_append2(buffer, rec + skip, size - skip);
    return 1;
}

int map_get_int_string(const map_t* map, int key, int defval, vbuf_t* buffer)
{
    int size = 0;
    const char* rec = record(map, key, &size);
    if (!rec || size < static_cast<int>(sizeof(int)))
        return defval;
    vbuf_init(buffer);
    vbuf_append2(buffer, rec + sizeof(int), size - static_cast<int>(sizeof(int)));
    return int_at(rec, 0);
}

int map_read(map_t* map, const char* filename)
{
    if (!map || !filename)
        return -1;
    return config_read(filename, map, read_line);
}

void tcmap_foreach(TCMAP* map, pbuf_func_foreach_t func, void* arg)
{
    if (!func)
        return;
    walk_objects(map, [&](const void* object) { func(const_cast<void*>(object), arg); });
}

void tcmap_foreach_ro(const TCMAP* map, pbuf_func_foreach_ro_t func, const void* arg)
{
    if (!func)
        return;
    /* The iterator is the only state of the map that a walk changes. */
    walk_objects(const_cast<TCMAP*>(map), [&](const void* object) { func(object, arg); });
}
