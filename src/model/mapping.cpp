/*
 * Replaces byte sequences in text by tables read from a file, and splits a text into XLP options
 * by a template. mapping_load hands each line to read_line, whose Loader remembers the open block;
 * entries gather in a separate array and move into the mapping when the block closes.
 * mapping_apply only reads the finished mapping. parse_message does not use mappings: it walks
 * template and text side by side, taking a name from parse_getkeyword and, for a known keyword,
 * the next field of the text.
 */
#include "model/mapping.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/configreader.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"

namespace {

// Release function of the entry arrays, also called directly for an entry that failed to parse;
// the buffers go before the record that holds them.
void entry_free(void* p)
{
    auto* entry = static_cast<mappingentry_t*>(p);
    vbuf_freeptr(&entry->in);
    vbuf_freeptr(&entry->out);
    zek_free(entry);
}

/* The state of a file being read. */
struct Loader {
    const char* filename;
    mapping_t* mapping;
    mappingtype_t block = MAPPINGTYPE_NONE; /* the open block */
    pbuf_t* entries = nullptr;              /* its entries so far */
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* The whitespace-separated words of a line. */
std::string_view next_word(std::string_view& rest)
{
    size_t start = 0;
    while (start < rest.size() && is_space(rest[start]))
        start++;
    size_t end = start;
    while (end < rest.size() && !is_space(rest[end]))
        end++;
    // At the end of the line the word is empty, which callers take as the sign that nothing is
    // left. The views point into the line and last no longer than its buffer.
    std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
}

/* Quoted text at the start of token, up to the closing quote; false
 * without one. */
bool parse_quoted(std::string_view token, vbuf_t* out)
{
    // Starts at 1 to pass the opening quote, which the caller has already seen. For "yz" the
    // closing quote is found at 3, so 2 bytes are copied.
    size_t close = token.find('"', 1);
    if (close == std::string_view::npos)
        return false;
    vbuf_append2(out, token.data() + 1, static_cast<int>(close - 1));
    return true;
}

/* A token: quoted text, or hexadecimal bytes separated by commas with an
 * optional quoted text at the end. */
bool parse_token(std::string_view token, vbuf_t* out)
{
    if (token.empty())
        return false;
    if (token[0] == '"')
        return parse_quoted(token, out);
    size_t i = 0;
    for (;;) {
        // The whole run of hex digits is counted, so that 414 is refused instead of being read as
        // 41. A single digit gets its own message; other wrong lengths leave the report to
        // read_line.
        size_t digits = 0;
        while (i + digits < token.size() && hex_digit(token[i + digits]) >= 0)
            digits++;
        if (digits == 1) {
            xlog(LOG_ERROR, "%s: Invalid hex value: `%.*s' in a mapping file.\n", "mapping_load",
                 static_cast<int>(token.size()), token.data());
            return false;
        }
        if (digits != 2)
            return false;
        vbuf_appendbyte(out, hex_digit(token[i]) << 4 | hex_digit(token[i + 1]));
        i += 2;
        if (i == token.size())
            return true;
        if (token[i] != ',')
            return false;
        // Another element must follow a comma: at the end of the token the next round counts no
        // digits and fails. C3,A9 appends 0xC3, passes the comma and ends after 0xA9.
        i++;
        if (i < token.size() && token[i] == '"')
            return parse_quoted(token.substr(i), out);
    }
}

bool parse_entry(std::string_view line, pbuf_t* entries)
{
    std::string_view rest = line;
    std::string_view source = next_word(rest);
    std::string_view target = next_word(rest);
    auto* entry = static_cast<mappingentry_t*>(zek_calloc(1, sizeof(mappingentry_t)));
    vbuf_init0(&entry->in);
    vbuf_init0(&entry->out);
    // The source must not be empty: in mapping_apply it would match anywhere and advance by 0
    // bytes, so the loop would not end. The target may be empty when written as "", but a missing
    // one fails in parse_token.
    if (!parse_token(source, &entry->in) || vbuf_length(&entry->in) == 0 || !parse_token(target, &entry->out)) {
        entry_free(entry);
        return false;
    }
    pbuf_append(entries, entry);
    return true;
}

/* "IN <" or "OUT <": the direction, else NONE. */
mappingtype_t block_start(std::string_view line)
{
    std::string_view rest = line;
    std::string_view word = next_word(rest);
    std::string_view bracket = next_word(rest);
    // The blank before the bracket is required and a third word is refused, so "IN<" starts no
    // block.
    if (bracket != "<" || !next_word(rest).empty())
        return MAPPINGTYPE_NONE;
    return word == "IN" ? MAPPINGTYPE_IN : word == "OUT" ? MAPPINGTYPE_OUT : MAPPINGTYPE_NONE;
}

void close_block(Loader* loader)
{
    pbuf_t** table = loader->block == MAPPINGTYPE_IN ? &loader->mapping->in : &loader->mapping->out;
    pbuf_free(*table);
    *table = loader->entries;
    // The mapping owns the array from here on; without this reset mapping_load would free it a
    // second time.
    loader->entries = nullptr;
    loader->block = MAPPINGTYPE_NONE;
}

int read_line(void* context, vbuf_t* buffer, int row)
{
    auto* loader = static_cast<Loader*>(context);
    std::string_view line(vbuf_tostring(buffer), static_cast<size_t>(vbuf_length(buffer)));
    bool ok;
    if (loader->block != MAPPINGTYPE_NONE) {
        // Tested before parse_entry, which would reject the bracket as a bad token.
        if (line == ">") {
            close_block(loader);
            return 0;
        }
        ok = parse_entry(line, loader->entries);
    } else {
        loader->block = block_start(line);
        ok = loader->block != MAPPINGTYPE_NONE;
        if (ok)
            loader->entries = pbuf_create(8, 0, entry_free);
    }
    if (ok)
        return 0;
    xlog(LOG_WARNING, "%s: syntax error on line %d in mapping file `%s'\n", "mapping_load", row, loader->filename);
    return -1;
}

/* The end of a field: the separator, the end of the text, and the
 * characters the text's character set adds. */
bool ends_field(unsigned char c, char separator, int charcode)
{
    if (c == static_cast<unsigned char>(separator))
        return true;
    if (charcode == CHARCODE_LATIN1)
        return c < 0x20 || c == 0x7F || (separator == ' ' && (c == ' ' || (c >= '\t' && c <= '\r')));
    // In the GSM alphabet codes below 0x20 are mostly printable characters, so of these only the
    // line feed is taken as a break.
    if (charcode == CHARCODE_GSM7)
        return separator == ' ' && c == '\n';
    return false;
}

}  // namespace

mapping_t* mapping_load(const char* filename)
{
    if (!filename)
        return nullptr;
    xlog(LOG_DEBUG, "%s: file=%s\n", __func__, filename);
    Loader loader;
    loader.filename = filename;
    loader.mapping = static_cast<mapping_t*>(zek_calloc(1, sizeof(mapping_t)));
    int result = config_read_with_row(filename, &loader, read_line);
    // Reaching the end of the file inside a block is an error, although each line by itself was
    // accepted.
    if (result == 0 && loader.block != MAPPINGTYPE_NONE) {
        xlog(LOG_ERROR, "%s: File `%s' seems to be missing a final '>'\n", __func__, filename);
        result = -1;
    }
    // Set only when a block was still open; the entries of closed blocks have moved into the
    // mapping.
    pbuf_free(loader.entries);
    if (result != 0) {
        mapping_free(loader.mapping);
        return nullptr;
    }
    return loader.mapping;
}

int mapping_apply(const mapping_t* mapping, int type, const vbuf_t* source, vbuf_t* target)
{
    if (!mapping || !target)
        return -1;
    const pbuf_t* table = type == MAPPINGTYPE_IN ? mapping->in : type == MAPPINGTYPE_OUT ? mapping->out : nullptr;
    if (pbuf_size(table) == 0)
        return -1;
    const char* text = vbuf_notnull(source);
    int len = vbuf_length(source);
    // The target may already hold text. start serves only the log line; the returned length
    // includes the earlier text.
    int start = vbuf_length(target);
    int pos = 0;
    while (pos < len) {
        const mappingentry_t* match = nullptr;
        for (int i = 0; i < pbuf_size(table) && !match; i++) {
            auto* entry = static_cast<const mappingentry_t*>(pbuf_getat(table, i));
            int n = vbuf_length(&entry->in);
            // The length test comes first so that memcmp does not read past the end of the source.
            if (n <= len - pos && std::memcmp(text + pos, vbuf_tostring(&entry->in), n) == 0)
                match = entry;
        }
        if (match) {
            // The position moves over source bytes only. With entries A to B and B to C, the text
            // AB becomes BC and not CC.
            vbuf_appendbuf(target, &match->out);
            pos += vbuf_length(&match->in);
        } else {
            vbuf_appendbyte(target, static_cast<unsigned char>(text[pos]));
            pos++;
        }
    }
    xlog(LOG_DEBUG, "%s: Changed `%.*s' to `%.*s'\n", __func__, len, text, vbuf_length(target) - start,
         vbuf_tostring(target) + start);
    return vbuf_length(target);
}

void mapping_free(mapping_t* mapping)
{
    if (!mapping)
        return;
    pbuf_free(mapping->in);
    pbuf_free(mapping->out);
    zek_free(mapping);
}

// For "KEYWORD MESSAGE" the first call gives KEYWORD, a blank and the position of the M; the
// second gives MESSAGE, a NUL separator and NULL. The last name can thus arrive together with
// NULL, so callers must look at name before they stop.
const char* parse_getkeyword(const char* pos, char* name, char* separator)
{
    name[0] = '\0';
    *separator = '\0';
    if (!pos || !*pos)
        return nullptr;
    int n = 0;
    // The extra characters of a long name are passed over but not stored, so the separator after
    // it is still found.
    for (; (*pos >= 'A' && *pos <= 'Z') || (*pos >= 'a' && *pos <= 'z') || (*pos >= '0' && *pos <= '9'); pos++)
        if (n < PARSE_KEYWORD_MAX)
            name[n++] = *pos;
    name[n] = '\0';
    if (!*pos)
        return nullptr;
    *separator = *pos;
    return pos + 1;
}

void parse_message(xlp_oh_t* oh, const char* tmpl, const char* message, int msglen, int kwmaxlen, int charcode)
{
    if (!oh || !tmpl || !message || msglen < 0)
        return;
    char storage[1024];
    vbuf_t copy;
    vbuf_initbuf(&copy, storage, sizeof storage);
    const auto* text = reinterpret_cast<const unsigned char*>(message);
    int rp = 0;
    char name[PARSE_KEYWORD_MAX + 1];
    char separator;
    const char* pos = tmpl;
    do {
        pos = parse_getkeyword(pos, name, &separator);
        // In a do loop, continue goes to the test of pos, so a template that has ended stops here
        // as well.
        if (!name[0])
            continue;
        xlog(LOG_DEBUG, "parse_message: keyword=`%s'\n", name);
        const xlp_kwh_t* kwh = xlp_getkwh(name);
        if (!kwh)
            continue;
        // MESSAGE takes the whole rest and ends the parse; later names in the template are not
        // looked at. With no text left, no MESSAGE option is added, even if a keyword was copied.
        if (kwh->key == XLP_KEY_MESSAGE) {
            if (rp < msglen) {
                xlog(LOG_DEBUG, "parse_message: message=<%.*s> len=%d\n", msglen - rp, message + rp, msglen - rp);
                vbuf_append2(&copy, message + rp, msglen - rp);
                xlp_option_addbuf(oh, XLP_KEY_MESSAGE, &copy);
            }
            break;
        }
        int start = rp;
        while (rp < msglen && !ends_field(text[rp], separator, charcode))
            rp++;
        int fieldlen = rp - start;
        bool terminated = rp < msglen;
        // The character that ended the field can differ from the template's separator, for example
        // a line feed, so the one found is kept for the copy.
        char terminator = terminated ? message[rp] : '\0';
        if (terminated)
            rp++;
        if (kwh->key == XLP_KEY_KEYWORD) {
            // With kwmaxlen 2 the text "INFO hi" gives the keyword IN and the message "IN hi". A
            // negative limit counts as 0.
            int cut = std::min(fieldlen, std::max(kwmaxlen, 0));
            xlp_option_add2(oh, XLP_KEY_KEYWORD, message + start, cut);
            vbuf_append2(&copy, message + start, cut);
            if (terminated)
                vbuf_appendbyte(&copy, static_cast<unsigned char>(terminator));
            xlog(LOG_DEBUG, "%s: kw=<%.*s> kwmaxlen=%d\n", __func__, cut, message + start, kwmaxlen);
        } else if (kwh->key != XLP_KEY_ORIGIN) {
            vbuf_t field;
            vbuf_init0(&field);
            // These fields are converted to Latin-1, while KEYWORD and MESSAGE are passed on with
            // the bytes of the text.
            xstrcharset2(message + start, fieldlen, charcode, CHARCODE_LATIN1, &field);
            xlp_option_addbuf(oh, kwh->key, &field);
            vbuf_freeptr(&field);
        }
    } while (pos);
    vbuf_freeptr(&copy);
}
