/*
 * Reads retry scheme rows from configuration lines and finds the row that applies to a failure. A
 * line is split into fields, parsed into a row on the stack and, if every field is valid, copied
 * into the scheme's list. Several files can fill one list. A lookup then walks that list through
 * row_matches, which hands the level, command and error to connector_match_retryinfo.
 */
#include "road/roadretryscheme.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"

namespace {

// The three required fields are the operation range, the error range and the retry time; up to
// four more follow in fixed order: connects, maxsleep, holddelay and flags.
constexpr int kMinFields = 3;
constexpr int kMaxFields = 7;

/* The blank-separated fields of a line; false when there are more than
 * kMaxFields or one is longer than RETRYSCHEME_MAX_FIELD. */
bool split_fields(std::string_view line, std::string_view (&fields)[kMaxFields], int* count)
{
    *count = 0;
    size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return true;
        size_t end = line.find_first_of(" \t", at);
        std::string_view field = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // The length test also protects the parsers below, which copy a field into a buffer of
        // RETRYSCHEME_MAX_FIELD + 1 bytes without checking again.
        if (*count == kMaxFields || field.size() > RETRYSCHEME_MAX_FIELD)
            return false;
        fields[(*count)++] = field;
        if (end == std::string_view::npos)
            return true;
        at = end;
    }
}

/* One whole number of the field's text from *pos in decimal, "0x"
 * hexadecimal or "0" octal, stopping at the first character that is not
 * part of it; false when there is none or it does not fit an int. */
bool read_number(const char** pos, int* value)
{
    // strtol would accept a sign or leading blank itself. Refusing them keeps '-' free as the
    // range separator, so "5--3" is no range.
    if (**pos == '-' || **pos == '+' || **pos == ' ')
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(*pos, &end, 0);
    if (end == *pos || errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return false;
    *pos = end;
    *value = static_cast<int>(v);
    return true;
}

/* A whole field that is one number. */
bool parse_int(std::string_view field, int* value)
{
    char buf[RETRYSCHEME_MAX_FIELD + 1];
    // The field is a view into the line without a terminator of its own, which strtol needs.
    std::memcpy(buf, field.data(), field.size());
    buf[field.size()] = '\0';
    const char* pos = buf;
    return read_number(&pos, value) && *pos == '\0';
}

/* "*" (any: *any becomes 1) or a range "low-high" or "n". */
bool parse_range(std::string_view field, int* low, int* high, int* any)
{
    *any = 0;
    if (field == "*") {
        *any = 1;
        *low = *high = 0;
        return true;
    }
    char buf[RETRYSCHEME_MAX_FIELD + 1];
    std::memcpy(buf, field.data(), field.size());
    buf[field.size()] = '\0';
    const char* pos = buf;
    // For "400-499" the first number stops at the '-', giving 400, and the second must use up the
    // rest. "400-" fails because no number follows.
    if (!read_number(&pos, low))
        return false;
    if (*pos == '\0') {
        *high = *low;
        return true;
    }
    if (*pos != '-')
        return false;
    ++pos;
    return read_number(&pos, high) && *pos == '\0';
}

bool parse_holddelay(std::string_view field, struct timeval* tv)
{
    char buf[RETRYSCHEME_MAX_FIELD + 1];
    std::memcpy(buf, field.data(), field.size());
    buf[field.size()] = '\0';
    /* Only digits and one point: tv_parse alone would accept a leading
     * number followed by anything. */
    if (buf[0] == '\0' || std::strspn(buf, "0123456789.") != field.size() || std::count(buf, buf + field.size(), '.') > 1)
        return false;
    return tv_parse(tv, buf) == 1;
}

bool parse_row(std::string_view line, retryinfo_t* row)
{
    std::string_view fields[kMaxFields];
    int count = 0;
    if (!split_fields(line, fields, &count) || count < kMinFields)
        return false;
    *row = retryinfo_t{};
    // A row without a letter is a message row. "C5-7" is a connection row for commands 5 to 7,
    // while a bare "C" leaves an empty range and is refused.
    row->level = RETRYINFO_LEVEL_MESSAGE;
    std::string_view ops = fields[0];
    if (!ops.empty() && (ops[0] == 'C' || ops[0] == 'M')) {
        row->level = ops[0] == 'C' ? RETRYINFO_LEVEL_CONNECTION : RETRYINFO_LEVEL_MESSAGE;
        ops.remove_prefix(1);
    }
    int anyop = 0;
    int anyerror = 0;
    if (!parse_range(ops, &row->command_low, &row->command_high, &anyop) ||
        !parse_range(fields[1], &row->error_low, &row->error_high, &anyerror) ||
        !parse_int(fields[2], &row->retrytime))
        return false;
    // Fields left out at the end keep the zeros set above. A row without connects thus gives the
    // instance a limit of 0, with which failed connections lead to pauses but not to the long
    // sleep.
    if (count > 3 && !parse_int(fields[3], &row->connects))
        return false;
    if (count > 4 && !parse_int(fields[4], &row->maxsleep))
        return false;
    if (count > 5 && !parse_holddelay(fields[5], &row->holddelay))
        return false;
    if (count > 6 && !parse_int(fields[6], &row->flags))
        return false;
    // Added after the flags field is parsed, as parse_int overwrites the whole value.
    if (anyop)
        row->flags |= RETRY_FLAG_ANY_COMMAND;
    if (anyerror)
        row->flags |= RETRY_FLAG_ANY_ERROR;
    xlog(LOG_DEBUG,
         "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, maxsleep=%d, "
         "holddelay=%ld.%06ld, flags=%d\n",
         "connector_retryscheme_load_line", count, row->level, row->command_low, row->command_high, row->error_low,
         row->error_high, row->retrytime, row->connects, row->maxsleep, static_cast<long>(row->holddelay.tv_sec),
         static_cast<long>(row->holddelay.tv_usec), row->flags);
    return true;
}

int read_line(void* context, vbuf_t* line)
{
    // The context is the scheme handed to config_reader_read; a line that does not parse is
    // reported to the reader as -1.
    return connector_retryscheme_load_line(static_cast<list_t*>(context), vbuf_notnull(line)) == 0 ? 0 : -1;
}

// Carries the three search values through the single argument of list_search.
struct MatchKey {
    int level;
    int command;
    int error;
};

int row_matches(const void* item, const void* arg)
{
    const auto* key = static_cast<const MatchKey*>(arg);
    return connector_match_retryinfo(static_cast<const retryinfo_t*>(item), key->level, key->command, key->error);
}

}  // namespace

list_t* connector_retryscheme_loadlist(const pbuf_t* filenames)
{
    list_t* scheme = list_create2(LISTTYPE_LL, nullptr, nullptr, __func__);
    for (int i = 0; i < pbuf_size(filenames); i++) {
        // The result of a load is not checked, so a file that fails does not keep the later ones
        // from being read. The list returned may be empty.
        auto* name = static_cast<const char*>(pbuf_getat(filenames, i));
        if (name != nullptr)
            connector_retryscheme_load(scheme, name);
    }
    return scheme;
}

int connector_retryscheme_load(list_t* scheme, const char* filename)
{
    if (scheme == nullptr || filename == nullptr)
        return -1;
    config_reader_t reader;
    config_reader_init(&reader, read_line, 0);
    // Rows enter the scheme as they are read, so after a failure those read before it remain.
    int rc = config_reader_read(&reader, filename, scheme);
    xlog(LOG_DEBUG, "%s: retry scheme %s %s, %d rows in the scheme\n", __func__, filename,
         rc == 0 ? "loaded" : "not (fully) loaded", list_size(scheme));
    return rc;
}

int connector_retryscheme_load_line(list_t* scheme, const char* line)
{
    if (scheme == nullptr || line == nullptr)
        return -1;
    // Parsing into a local row first means that a refused line allocates nothing and leaves the
    // scheme unchanged.
    retryinfo_t row;
    if (!parse_row(line, &row))
        return -1;
    auto* copy = static_cast<retryinfo_t*>(zek_malloc(sizeof(retryinfo_t)));
    *copy = row;
    list_insertx(scheme, copy);
    return 0;
}

void connector_retryscheme_destroy(list_t* scheme)
{
    if (scheme != nullptr)
        list_destroy(scheme);
}

int connector_match_retryinfo(const retryinfo_t* row, int level, int command, int error)
{
    if (row == nullptr || row->level != level)
        return 0;
    // Both ends of a range belong to it: 400-499 matches 400 and 499 but not 500. With the any
    // flag set, the bounds, which are 0 for "*", are not looked at.
    if (!(row->flags & RETRY_FLAG_ANY_COMMAND) && (command < row->command_low || command > row->command_high))
        return 0;
    if (row->flags & RETRY_FLAG_ANY_ERROR)
        return 1;
    return error >= row->error_low && error <= row->error_high ? 1 : 0;
}

// The row returned still belongs to the scheme and must not be used after the scheme is destroyed.
// NULL, for no scheme or no match, makes connector_update_retries use the connector's defaults.
const retryinfo_t* connector_retryscheme_find(list_t* scheme, int level, int command, int error)
{
    if (scheme == nullptr)
        return nullptr;
    MatchKey key{level, command, error};
    return static_cast<const retryinfo_t*>(list_search(scheme, row_matches, &key));
}
