/*
 * Feeds a text file line by line to a caller's callback and parses rotation settings of the form
 * number, unit, colon, number. The reading half resolves the path, then counts, trims and passes
 * on each row; a nonzero callback result refuses the row, which is reported to stderr and the log.
 * A reader must be initialised before it is read with, and the init functions clear the optional
 * message hooks, so those are set in between. The parsing half works in steps: the text is split
 * into values and a unit letter, the letter becomes a factor, and the value is multiplied by it
 * with an overflow check.
 */
#include "base/configreader.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/util.h"

namespace {

constexpr size_t max_path = 4095;

struct FileClose {
    void operator()(FILE* fp) const { std::fclose(fp); }
};

bool is_trailing_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Only for shortening: the terminator is written at ptr[len], so len must not exceed what the
// buffer already holds.
void set_length(vbuf_t* line, uint32_t len)
{
    line->len = len;
    line->ptr[len] = '\0';
}

/* Cuts the comment (unless kept) and trailing white space; the length
 * that is left. */
uint32_t trim_line(vbuf_t* line, bool keep_hash)
{
    // The hash counts wherever it stands, also inside quotes. "a=1 # x" is cut to 4 bytes at the
    // hash and then to 3 by the blank before it; a row that is all comment gives 0, which the
    // reader skips.
    uint32_t len = line->len;
    if (!keep_hash) {
        const void* hash = std::memchr(line->ptr, '#', len);
        if (hash != nullptr)
            len = static_cast<uint32_t>(static_cast<const char*>(hash) - line->ptr);
    }
    while (len > 0 && is_trailing_space(line->ptr[len - 1]))
        len--;
    set_length(line, len);
    return len;
}

/* The path of a file name: itself when absolute, else below the
 * installation directory. False when it would exceed max_path. */
bool make_path(const char* name, char (&path)[max_path + 1])
{
    int n;
    if (name[0] == '/' || zekdir == nullptr)
        n = std::snprintf(path, sizeof path, "%s", name);
    else
        n = std::snprintf(path, sizeof path, "%s/%s", zekdir, name);
    // snprintf returns the length the whole path would have had, so a value above max_path reveals
    // a truncated path, which must not be opened.
    return n >= 0 && static_cast<size_t>(n) <= max_path;
}

/* The form of a refused line for the message: as the reader's caller
 * wants it shown, else as read. */
std::string shown_line(const config_reader_t* reader, const vbuf_t* line, void* context)
{
    if (reader->showline == nullptr)
        return std::string(line->ptr, line->len);
    vbuf_t shown;
    vbuf_init0(&shown);
    reader->showline(context, line, &shown);
    // The text is copied into the string before the buffer behind it is freed.
    std::string text(vbuf_tostring(&shown), static_cast<size_t>(vbuf_length(&shown)));
    vbuf_freeptr(&shown);
    return text;
}

/* ": " and the reason the caller gives for refusing the line; empty when
 * it gives none. */
std::string reason_of(const config_reader_t* reader, const vbuf_t* line, void* context)
{
    if (reader->explain == nullptr)
        return {};
    vbuf_t why;
    vbuf_init0(&why);
    reader->explain(context, line, &why);
    std::string text = vbuf_length(&why) > 0 ? ": " + std::string(vbuf_tostring(&why), static_cast<size_t>(vbuf_length(&why)))
                                             : std::string();
    vbuf_freeptr(&why);
    return text;
}

// The function name is spelled out because __func__ would name this helper instead of the reader.
void report_refused(int row, const char* path, const std::string& what)
{
    std::fprintf(stderr, "%s: Parse failed on row %d in file %s: %s\n", "config_reader_read", row, path, what.c_str());
    xlog(LOG_WARNING, "%s: Parse failed on row %d in file %s: %s\n", "config_reader_read", row, path, what.c_str());
}

// Handles ASCII letters only, whatever the locale. Other values pass unchanged, including the 0
// that stands for an absent unit.
int lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Logs the text with *** in front of the offending character, so "10?5" shows as "10***?5". The
// pointer at must lie within text. The result is -1 so that the parser can return it directly.
int syntax_error(const char* keyword, const char* text, const char* at)
{
    xlog(LOG_WARNING, "%s: Syntax error in %s: %.*s***%s\n", "dynconf_parse_rotate_values",
         keyword != nullptr ? keyword : "",
         static_cast<int>(at - text), text, at);
    return -1;
}

} // namespace

void config_reader_init(config_reader_t* reader, config_readline_t linereader, int flags)
{
    if (reader == nullptr)
        return;
    reader->flags = flags;
    reader->linereader = linereader;
    reader->linereader_with_row = nullptr;
    reader->showline = nullptr;
    reader->explain = nullptr;
}

void config_reader_init_with_row(config_reader_t* reader, config_readline_with_row_t linereader_with_row, int flags)
{
    if (reader == nullptr)
        return;
    reader->flags = flags;
    // Must be null here, as config_reader_read prefers linereader whenever it is set.
    reader->linereader = nullptr;
    reader->linereader_with_row = linereader_with_row;
    reader->showline = nullptr;
    reader->explain = nullptr;
}

int config_reader_read(config_reader_t* reader, const char* name, void* context)
{
    if (reader == nullptr || name == nullptr)
        return 0;
    char path[max_path + 1];
    if (!make_path(name, path)) {
        xlog(LOG_WARNING, "%s: Path of config file '%s' is longer than %zu bytes\n", __func__, name, max_path);
        return -1;
    }
    // The "e" mode closes the descriptor on exec, so child programs do not inherit it. The smart
    // pointer closes the file on every return below.
    std::unique_ptr<FILE, FileClose> fp(std::fopen(path, "re"));
    if (!fp) {
        if (reader->flags & CONFIG_READER_MISSING_OK)
            return 0;
        xlog(LOG_DEBUG, "%s: Could not load config file '%s'\n", __func__, path);
        return -1;
    }
    xlog(LOG_DEBUG, "%s: Reading `%s'\n", __func__, path);
    // One buffer serves all rows and is freed at the end, so a callback must copy whatever it
    // wants to keep.
    vbuf_t line;
    vbuf_init0(&line);
    /* One byte beyond the cap is kept, so that a longer line shows; the
     * rest of it is read and dropped. */
    vbuf_setmaxlen(&line, CONFIG_READER_MAX_LINE + 1);
    int row = 0;
    int result = 0;
    int refused = 0;
    const bool go_on = (reader->flags & CONFIG_READER_GO_ON) != 0;
    while (vbuf_gets(&line, fp.get()) >= 0) {
        // Counted before any test, so blank, comment and overlong rows keep the reported numbers
        // in step with the file.
        row++;
        // Tested before trimming: a long comment counts towards the cap too, and an overlong row
        // never reaches the callback.
        if (line.len > CONFIG_READER_MAX_LINE) {
            report_refused(row, path, "line longer than " + std::to_string(CONFIG_READER_MAX_LINE) + " bytes");
            result = -1;
        } else if (trim_line(&line, reader->flags & CONFIG_READER_KEEP_HASH) == 0) {
            continue;
        } else {
            result = reader->linereader != nullptr ? reader->linereader(context, &line)
                     : reader->linereader_with_row != nullptr ? reader->linereader_with_row(context, &line, row)
                                                              : 0;
            // Both hooks run after the refusal, on the trimmed line and with the callback's
            // context. The order in which they run is unspecified, so neither may rely on the
            // other.
            if (result != 0)
                report_refused(row, path,
                               "`" + shown_line(reader, &line, context) + "'" + reason_of(reader, &line, context));
        }
        if (result == 0)
            continue;
        if (!go_on)
            break;
        // With CONFIG_READER_GO_ON the refusal is remembered and reading continues. A later
        // refusal overwrites it, so the last nonzero result is the one returned.
        refused = result;
        result = 0;
    }
    if (result == 0)
        result = refused;
    /* A read error (or a directory in place of a file) must not pass as
     * a complete file. */
    if (result == 0 && std::ferror(fp.get())) {
        xlog(LOG_WARNING, "%s: Read error after row %d in file %s\n", __func__, row, path);
        result = -1;
    }
    vbuf_freeptr(&line);
    return result;
}

// With flags 0, comments are cut, a missing file gives -1 and the first refused row ends the
// reading.
int config_read(const char* name, void* context, config_readline_t linereader)
{
    config_reader_t reader;
    config_reader_init(&reader, linereader, 0);
    return config_reader_read(&reader, name, context);
}

int config_read_with_row(const char* name, void* context, config_readline_with_row_t linereader_with_row)
{
    config_reader_t reader;
    config_reader_init_with_row(&reader, linereader_with_row, 0);
    return config_reader_read(&reader, name, context);
}

// A state machine over the characters: 0 before the first number, 1 in it, 2 after it, 3 after the
// colon, 4 in the second number. "10M:5" gives values 10 and 5, unit 'M' and count 2; "10" gives
// count 1 and unit 0. On a syntax error values may hold a partial result, while count and unit
// stay untouched.
int dynconf_parse_rotate_values(const char* keyword, const char* text, int64_t values[2], int* count, int* unit)
{
    if (text == nullptr || values == nullptr)
        return -1;
    values[0] = 0;
    values[1] = 0;
    int state = 0;
    int letter = 0;
    for (const char* p = text; *p != '\0'; p++) {
        char c = *p;
        bool digit = c >= '0' && c <= '9';
        switch (state) {
        case 0:
            if (digit) {
                values[0] = c - '0';
                state = 1;
            } else if (!is_blank(c)) {
                return syntax_error(keyword, text, p);
            }
            break;
        case 1:
            if (digit) {
                // The first value may use the full 64-bit range; the digit that would overflow it
                // is reported as the syntax error.
                if (__builtin_mul_overflow(values[0], 10, &values[0]) ||
                    __builtin_add_overflow(values[0], c - '0', &values[0]))
                    return syntax_error(keyword, text, p);
            } else if (c == ':') {
                state = 3;
            } else if (std::isalpha(static_cast<unsigned char>(c)) || is_blank(c)) {
                // Zero cannot carry a unit: "0M" is refused, while "0" and "0:5" pass.
                if (values[0] == 0)
                    return syntax_error(keyword, text, p);
                // The unit must touch the digits. A blank also leads to state 2, where only blanks
                // and a colon are accepted, so "10 M" and "10MB" are both refused.
                if (!is_blank(c))
                    letter = static_cast<unsigned char>(c);
                state = 2;
            } else {
                return syntax_error(keyword, text, p);
            }
            break;
        case 2:
            if (c == ':')
                state = 3;
            else if (!is_blank(c))
                return syntax_error(keyword, text, p);
            break;
        case 3:
            if (digit) {
                values[1] = c - '0';
                state = 4;
            } else if (!is_blank(c)) {
                return syntax_error(keyword, text, p);
            }
            break;
        default:
            /* The count is stored as an int by every caller. */
            if (!digit || values[1] > (INT_MAX - (c - '0')) / 10)
                return syntax_error(keyword, text, p);
            // The test above keeps this within INT_MAX. At 214748364 a further 7 passes, since
            // (2147483647 - 7) / 10 is 214748364, but an 8 lowers the limit to 214748363 and is
            // refused.
            values[1] = values[1] * 10 + (c - '0');
            break;
        }
    }
    if (unit != nullptr)
        *unit = letter;
    if (count != nullptr)
        *count = state >= 3 ? 2 : 1;
    return 0;
}

// Seconds per unit, in either case; no unit means seconds. An unknown letter is logged and counts
// as 1, so the caller gets no error. Here 'm' is a minute, whereas dynconf_size_unit reads it as
// 1048576.
int64_t dynconf_time_unit(int unit)
{
    switch (lower(unit)) {
    case 0:
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 3600;
    case 'd':
        return 86400;
    case 'w':
        return 604800;
    default:
        xlog(LOG_WARNING, "%s: unknown unit '%c'\n", __func__, unit);
        return 1;
    }
}

int64_t dynconf_size_unit(int unit)
{
    switch (lower(unit)) {
    case 0:
        return 1;
    case 'k':
        return 1024;
    case 'm':
        return 1048576;
    case 'g':
        return 1073741824;
    default:
        xlog(LOG_WARNING, "%s: unknown unit '%c'\n", __func__, unit);
        return 1;
    }
}

// Turns a parsed value and its factor into the final number: 10 with 'M' as a size gives 10 *
// 1048576 = 10485760. The product goes through a local variable, so *result is unchanged on
// overflow.
int dynconf_scale_value(const char* keyword, int64_t value, int64_t unit, int64_t* result)
{
    int64_t product;
    if (result == nullptr || __builtin_mul_overflow(value, unit, &product)) {
        xlog(LOG_WARNING, "%s: value %lld of %s is too large\n", __func__, static_cast<long long>(value),
             keyword != nullptr ? keyword : "");
        return -1;
    }
    *result = product;
    return 0;
}
