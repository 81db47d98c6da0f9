#include "internet/mime/mimemail.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "model/xlpkeys.h"

int mimedebug = 0;

namespace {

/* Lines are formatted only while their level passes. */
bool level_passes(int level) { return ZEK_RELAXED_LOAD(xloglevel) >= level; }
bool debugging() { return ZEK_RELAXED_LOAD(mimedebug) && level_passes(LOG_DEBUG); }

#define MIME_LOG2(...)                     \
    do {                                   \
        if (level_passes(LOG_DEBUG2))      \
            xlog(LOG_DEBUG2, __VA_ARGS__); \
    } while (0)
#define MIME_DEBUG(...)                   \
    do {                                  \
        if (debugging())                  \
            xlog(LOG_DEBUG, __VA_ARGS__); \
    } while (0)

/* Fields whose values are split into parameters, by label number. */
enum {
    LABEL_MIME_VERSION,
    LABEL_CONTENT_TYPE,
    LABEL_TRANSFER_ENCODING,
    LABEL_X_PRIORITY,
    LABEL_FROM,
    LABEL_TO,
    LABEL_SUBJECT,
    LABEL_DISPOSITION,
    LABEL_CONTENT_ID,
    LABEL_MESSAGE_ID,
    LABEL_REFERENCES,
    LABEL_COUNT,
};

struct mimelabel {
    const char* label;
    int type;
};

constexpr mimelabel mimelabels[LABEL_COUNT] = {
    {"mime-version", LABEL_MIME_VERSION},   {"content-type", LABEL_CONTENT_TYPE},
    {"content-transfer-encoding", LABEL_TRANSFER_ENCODING},
    {"x-priority", LABEL_X_PRIORITY},       {"from", LABEL_FROM},
    {"to", LABEL_TO},                       {"subject", LABEL_SUBJECT},
    {"content-disposition", LABEL_DISPOSITION},
    {"content-id", LABEL_CONTENT_ID},       {"message-id", LABEL_MESSAGE_ID},
    {"references", LABEL_REFERENCES},
};

constexpr std::string_view kOptionPrefix = "X-ZEK-Option-";
/* Encoded words with a longer charset name or text are kept as written. */
constexpr size_t kMaxWordPart = 1024;
/* Delimiters use at most this much of the boundary parameter. */
constexpr size_t kMaxBoundary = 250;

/* Parse-time record of one part's header. */
struct mimeheader_t {
    int last;                          /* the content ended at a closing delimiter */
    pbuf_t* headerfields[LABEL_COUNT]; /* parameters of each labelled field */
    pbuf_t* headers;                   /* every field, raw value */
};

mimeheader_t* mime_headeralloc() { return static_cast<mimeheader_t*>(zek_calloc(1, sizeof(mimeheader_t))); }

void mime_headerfree(mimeheader_t* h)
{
    if (!h)
        return;
    for (pbuf_t* list : h->headerfields)
        pbuf_free(list);
    pbuf_free(h->headers);
    zek_free(h);
}

/* The unread rest of the document. */
struct Text {
    const char* start; /* the whole document, for looking behind a match */
    const char* p;
    int n;
    int parts = 0; /* the parts made so far */
    /* Counts one more part: false when that is more than a mail may hold. */
    bool count_part()
    {
        if (++parts <= MIME_MAXPARTS)
            return true;
        xlog(LOG_INFO, "%s: more than %d parts\n", "mime_parse", MIME_MAXPARTS);
        return false;
    }
    void skip(int count)
    {
        p += count;
        n -= count;
    }
    /* Skips one line end (CRLF or LF) when the text starts with one. */
    void skip_linebreak()
    {
        if (n >= 2 && p[0] == '\r' && p[1] == '\n')
            skip(2);
        else if (n >= 1 && p[0] == '\n')
            skip(1);
    }
    /* Skips up to and including the next line feed, or to the end. */
    void skip_line()
    {
        const void* lf = memchr(p, '\n', n);
        skip(lf ? static_cast<int>(static_cast<const char*>(lf) - p) + 1 : n);
    }
};

bool istarts(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

/* The parameter value of a labelled field; a NULL or empty name gives the
 * main value. */
const char* mime_getfield(const mimeheader_t* h, int label, const char* name)
{
    const pbuf_t* list = h->headerfields[label];
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* field = static_cast<rfc822_headerfield_t*>(pbuf_getat(list, i));
        bool wanted = (!name || !*name) ? !*field->key : strcasecmp(field->key, name) == 0;
        if (wanted)
            return field->value;
    }
    return nullptr;
}

/* Splits a value into (name, value) parameters: the main value first under
 * the empty name; quotes dropped; a semicolon ends a value even between
 * quotes. */
void split_parameters(std::string_view value, pbuf_t** list)
{
    std::string name, text;
    bool invalue = true;
    auto finish = [&] {
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        rfc822_addfield(list, name.c_str(), text.c_str());
    };
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        if (!invalue) {
            if (c == '=') {
                invalue = true;
                text.clear();
            } else {
                name += c;
            }
            continue;
        }
        if (c == '"')
            continue;
        if (c != ';') {
            text += c;
            continue;
        }
        finish();
        while (i + 1 < value.size() && isspace(static_cast<unsigned char>(value[i + 1])))
            i++;
        name.clear();
        invalue = false;
    }
    if (invalue)
        finish();
}

/* An "X-ZEK-Option-" header: the value replaces the option, unless the key
 * is unknown, a system key other than ROUTE and MSGTYPE, or an address. */
void take_option(mimemail_t* mail, std::string_view keyword, const char* value)
{
    std::string name(keyword);
    MIME_DEBUG("%s: key=%s\n", __func__, name.c_str());
    xlp_kwh_t* kwh = xlp_getkwh(name.c_str());
    int key = kwh ? kwh->key : xlp_getkey(name.c_str());
    if (key <= 0)
        return;
    if (!kwh)
        kwh = xlp_getkwhfromkey(key);
    if (xlp_issystemkwh(kwh) && key != XLP_KEY_ROUTE && key != XLP_KEY_MSGTYPE)
        return;
    if (key == XLP_KEY_SOURCEADDR || key == XLP_KEY_DESTADDR || key == XLP_KEY_ORIGIN)
        return;
    MIME_DEBUG("%s: key=%d value=%s\n", __func__, key, value);
    xlp_option_replace(&mail->oh, key, value);
}

void mime_parseheaderline(mimemail_t* mail, mimeheader_t* h, std::string_view line)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    std::string name(line.substr(0, colon));
    size_t v = colon + 1;
    while (v < line.size() && isspace(static_cast<unsigned char>(line[v])))
        v++;
    std::string value(line.substr(v));
    int label = LABEL_COUNT;
    for (int i = 0; i < LABEL_COUNT; i++)
        if (istarts(mimelabels[i].label, name)) {
            label = i;
            break;
        }
    MIME_DEBUG("mime_parseheaderline: 1, i=%d\n", label);
    rfc822_addfield(&h->headers, name.c_str(), value.c_str());
    if (label < LABEL_COUNT) {
        split_parameters(value, &h->headerfields[label]);
        return;
    }
    if (istarts(name, kOptionPrefix))
        take_option(mail, std::string_view(name).substr(kOptionPrefix.size()), value.c_str());
}

/* Reads header lines up to the empty line that ends the block, which is
 * left unread; continuation lines stay in their field after a CRLF. */
void mime_parseheader(mimemail_t* mail, Text& t, mimeheader_t* h)
{
    std::string field;
    auto next_line = [&](std::string& out) {
        const void* lf = memchr(t.p, '\n', t.n);
        int len = lf ? static_cast<int>(static_cast<const char*>(lf) - t.p) : t.n;
        for (int i = 0; i < len; i++)
            if (t.p[i] != '\r')
                out += t.p[i];
        t.skip(lf ? len + 1 : len);
    };
    auto at_empty_line = [&] {
        return t.n == 0 || t.p[0] == '\0' || t.p[0] == '\n' || (t.n >= 2 && t.p[0] == '\r' && t.p[1] == '\n');
    };
    while (!at_empty_line()) {
        field.clear();
        next_line(field);
        while (t.n > 0 && (t.p[0] == ' ' || t.p[0] == '\t')) {
            field += "\r\n";
            next_line(field);
        }
        MIME_LOG2("%s: <%s>\n", __func__, field.c_str());
        mime_parseheaderline(mail, h, field);
    }
}

/* Appends text that stands outside encoded words as UTF-8: well-formed
 * UTF-8 as it is, anything else read as ISO-8859-1. */
void append_raw_header_text(std::string_view raw, vbuf_t* out)
{
    int len = static_cast<int>(raw.size());
    if (utf8_isvalid(raw.data(), len))
        vbuf_append2(out, raw.data(), len);
    else
        xstrcharset2(raw.data(), len, CHARCODE_LATIN1, CHARCODE_UTF8, out);
}

/* A header value unfolded: the line breaks of its folds go, the white
 * space after them stays. */
std::string unfolded(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (char c : in)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

bool only_blanks(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

/* Decodes RFC 2047 encoded words into UTF-8, whatever charset each word
 * names; a word in a charset the converter does not know is kept as
 * written. The value is unfolded first. White space between words stays,
 * but for that between two encoded words, which is no part of the text:
 * mail programs fold a long subject into such words, anywhere in it. */
void mime_decodeheader(std::string_view folded, vbuf_t* out)
{
    std::string text_of_value = unfolded(folded);
    std::string_view in(text_of_value);
    size_t i = 0;
    bool after_word = false;
    while (i < in.size()) {
        size_t word = in.find("=?", i);
        std::string_view between = in.substr(i, word == std::string_view::npos ? std::string_view::npos : word - i);
        if (!(after_word && word != std::string_view::npos && only_blanks(between)))
            append_raw_header_text(between, out);
        if (word == std::string_view::npos)
            return;
        i = word;
        size_t q1 = in.find('?', i + 2);
        size_t q2 = q1 == std::string_view::npos || q1 + 2 >= in.size() ? q1 : in.find('?', q1 + 2);
        if (q2 == std::string_view::npos)
            return;
        size_t textstart = q2 + 1;
        size_t end = in.find("?=", textstart);
        if (end == std::string_view::npos)
            return;
        std::string charset(in.substr(i + 2, q1 - i - 2));
        std::string text(in.substr(textstart, end - textstart));
        std::string_view written = in.substr(i, end + 2 - i);
        i = end + 2;
        after_word = false;
        if (charset.size() > kMaxWordPart || text.size() > kMaxWordPart) {
            vbuf_append2(out, written.data(), static_cast<int>(written.size()));
            continue;
        }
        for (char& c : charset)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        /* RFC 2231 lets a language follow the charset after "*". */
        charset = charset.substr(0, charset.find('*'));
        char encoding = static_cast<char>(tolower(static_cast<unsigned char>(in[q1 + 1])));
        MIME_DEBUG("mime_decodeheader: charset=%s encoding=%c\n", charset.c_str(), encoding);
        vbuf_t decoded;
        vbuf_init0(&decoded);
        if (encoding == 'q')
            xfromqp(text.c_str(), &decoded, 1);
        else if (encoding == 'b')
            xsfrom64(text.c_str(), &decoded);
        if (conv_named_to_utf8(charset.c_str(), vbuf_notnull(&decoded), vbuf_length(&decoded), out) < 0) {
            xlog(LOG_INFO, "%s: encoded word in unknown charset `%s' kept as written\n", __func__, charset.c_str());
            vbuf_append2(out, written.data(), static_cast<int>(written.size()));
        } else {
            after_word = true;
        }
        vbuf_freeptr(&decoded);
    }
}

bool at_line_start(const Text& t, const char* pos) { return pos == t.start || pos[-1] == '\n'; }

/* Finds the delimiter at the start of a line; the offset from t.p, or -1. */
int mime_findboundary(const Text& t, std::string_view delimiter)
{
    const char* from = t.p;
    const char* end = t.p + t.n;
    while (from < end) {
        const void* hit = memmem(from, end - from, delimiter.data(), delimiter.size());
        if (!hit)
            break;
        const char* pos = static_cast<const char*>(hit);
        if (at_line_start(t, pos)) {
            MIME_LOG2("%s: boundary %.*s found at offset %ld, %ld bytes left\n", __func__,
                      static_cast<int>(delimiter.size()), delimiter.data(), static_cast<long>(pos - t.start),
                      static_cast<long>(end - pos));
            return static_cast<int>(pos - t.p);
        }
        from = pos + 1;
    }
    return -1;
}

const char* stackget(const pbuf_t* stack) { return static_cast<const char*>(pbuf_getat(stack, stack->used - 1)); }

/* Skips a found delimiter line; 1 when it was the closing one. */
int skip_delimiter(Text& t, int offset, size_t delimlen)
{
    t.skip(offset + static_cast<int>(delimlen));
    int last = 0;
    if (t.n >= 2 && t.p[0] == '-' && t.p[1] == '-')
        last = 1;
    t.skip_line();
    return last;
}

/* The content up to the next delimiter line of the innermost multipart,
 * without the line break before it; sets h->last at a closing delimiter. */
std::string_view mime_readtoboundary(mimemail_t* mail, Text& t, mimeheader_t* h)
{
    const char* delimiter = stackget(&mail->boundarystack);
    int offset = delimiter ? mime_findboundary(t, delimiter) : -1;
    if (offset < 0) {
        std::string_view all(t.p, t.n);
        t.skip(t.n);
        return all;
    }
    int len = offset;
    if (len > 0 && t.p[len - 1] == '\n')
        len--;
    if (len > 0 && t.p[len - 1] == '\r')
        len--;
    std::string_view content(t.p, len);
    h->last = skip_delimiter(t, offset, strlen(delimiter));
    return content;
}

bool is_multipart(const char* type)
{
    if (!type)
        return false;
    return istarts(type, "multipart/") || strcasecmp(type, "application/vnd.wap.multipart.mixed") == 0 ||
           strcasecmp(type, "application/vnd.wap.multipart.related") == 0;
}

pbuf_t* part_list(pbuf_t** list)
{
    if (!*list)
        *list = pbuf_create(16, 0, mimemail_freepart);
    return *list;
}

bool mime_parsepart(mimemail_t* mail, Text& t, pbuf_t** partlist, int* last);

bool mime_parsemultipart(mimemail_t* mail, Text& t, pbuf_t** partlist, mimeheader_t* h)
{
    if (!t.count_part())
        return false;
    const char* type = mime_getfield(h, LABEL_CONTENT_TYPE, nullptr);
    mimepart_t* part = mimepart_create(type, mime_getfield(h, LABEL_CONTENT_ID, nullptr),
                                       mime_getfield(h, LABEL_CONTENT_TYPE, "name"),
                                       mime_getfield(h, LABEL_CONTENT_TYPE, "start"),
                                       mime_getfield(h, LABEL_CONTENT_TYPE, "type"), nullptr, h->headers);
    pbuf_append(part_list(partlist), part);
    part_list(&part->parts);
    MIME_LOG2("%s: Saving multipart type `%s' in %p\n", __func__, type ? type : "", static_cast<void*>(part));
    for (;;) {
        int childlast = 0;
        const char* before = t.p;
        if (!mime_parsepart(mail, t, &part->parts, &childlast))
            return false;
        MIME_LOG2("%s: remain=%d last=%d\n", __func__, t.n, childlast);
        if (childlast || t.p == before)
            return true;
    }
}

/* Whether a text in charset writes its spaces and line ends as ASCII
 * does (not so UCS-2 and UTF-16). */
bool ascii_lines(const char* charset)
{
    if (!charset)
        return true;
    for (const char* wide : {"ucs-2", "ucs2", "iso-10646-ucs-2", "utf-16", "utf-16be", "utf-16le"})
        if (strcasecmp(charset, wide) == 0)
            return false;
    return true;
}

/* A format=flowed text (RFC 3676) as its writer meant it: a line that
 * ends in a space goes on in the next line of the same quote depth (the
 * space dropped too with DelSp=yes), space-stuffing is undone; the
 * signature separator "-- " stays a line of its own. */
std::string unflowed(std::string_view text, bool delsp)
{
    std::string out;
    bool open = false; /* the last line written is flowed into the next */
    int open_depth = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        bool has_end = lf != std::string_view::npos;
        std::string_view line = text.substr(at, has_end ? lf - at : std::string_view::npos);
        at = has_end ? lf + 1 : text.size();
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        int depth = 0;
        while (static_cast<size_t>(depth) < line.size() && line[depth] == '>')
            depth++;
        line.remove_prefix(static_cast<size_t>(depth));
        if (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (open && depth != open_depth)
            out += "\r\n";
        if (!open || depth != open_depth) {
            out.append(static_cast<size_t>(depth), '>');
            if (depth > 0)
                out += ' ';
        }
        bool flowed = !line.empty() && line.back() == ' ' && line != "-- ";
        if (flowed && delsp)
            line.remove_suffix(1);
        out.append(line);
        open = flowed && has_end;
        open_depth = depth;
        if (!open && has_end)
            out += "\r\n";
    }
    return out;
}

/* The code a converted text is read in when it meets text of another
 * code: octets without a code of their own, and 8-bit data, as Latin-1. */
int reading_code(int code) { return code == CHARCODE_UCS2 || code == CHARCODE_GSM7 ? code : CHARCODE_LATIN1; }

/* Appends a text part's converted text (piece, in code; 0 when the
 * conversion gave it none) to the mail's text and returns the code of
 * the whole. Texts of one code are joined as they are; when the codes
 * differ, the whole is made anew in one code that holds every
 * character: UCS-2 when either text is UCS-2, else GSM for a GSM target,
 * else Latin-1 when every character has a Latin-1 form, else UCS-2. */
int append_text(mimemail_t* mail, const vbuf_t* piece, int code)
{
    int have = mail->charset;
    if (vbuf_length(mail->body) == 0 || vbuf_length(piece) == 0 || reading_code(have) == reading_code(code)) {
        vbuf_appendbuf(mail->body, piece);
        return code != 0 ? code : have;
    }
    vbuf_t joined;
    vbuf_init0(&joined);
    xstrcharset2(vbuf_notnull(mail->body), vbuf_length(mail->body), reading_code(have), CHARCODE_UTF8, &joined);
    xstrcharset2(vbuf_notnull(piece), vbuf_length(piece), reading_code(code), CHARCODE_UTF8, &joined);
    int whole = CHARCODE_UCS2;
    if (reading_code(have) != CHARCODE_UCS2 && reading_code(code) != CHARCODE_UCS2) {
        if ((mail->mimeflags & MIMEFLAG_TARGETS) == MIMEFLAG_GSM)
            whole = CHARCODE_GSM7;
        else if (utf8_fitslatin1(vbuf_notnull(&joined), vbuf_length(&joined)))
            whole = CHARCODE_LATIN1;
    }
    MIME_LOG2("%s: text in code %d joins text in code %d as code %d\n", __func__, code, have, whole);
    vbuf_init(mail->body);
    xstrcharset2(vbuf_notnull(&joined), vbuf_length(&joined), CHARCODE_UTF8, whole, mail->body);
    vbuf_freeptr(&joined);
    return whole;
}

bool mime_parsesinglepart(mimemail_t* mail, Text& t, pbuf_t** partlist, mimeheader_t* h)
{
    if (t.n <= 0)
        return true;
    if (!t.count_part())
        return false;
    std::string_view content = mime_readtoboundary(mail, t, h);
    const char* type = mime_getfield(h, LABEL_CONTENT_TYPE, nullptr);
    if (!type)
        type = "text/plain";
    const char* charset = mime_getfield(h, LABEL_CONTENT_TYPE, "charset");
    const char* encoding = mime_getfield(h, LABEL_TRANSFER_ENCODING, nullptr);
    const char* name = mime_getfield(h, LABEL_CONTENT_TYPE, "name");
    if (!name)
        name = mime_getfield(h, LABEL_DISPOSITION, "filename");
    MIME_LOG2("%s: name=%s type=%s charset=%s encoding=%s len=%d\n", __func__, name ? name : "", type,
              charset ? charset : "", encoding ? encoding : "", static_cast<int>(content.size()));

    vbuf_t* body = vbuf_create(static_cast<int>(content.size()) + 1, 0);
    if (encoding && (strcasecmp(encoding, "quoted-printable") == 0 || strcasecmp(encoding, "base64") == 0)) {
        std::string text(content);
        if (strcasecmp(encoding, "base64") == 0)
            xsfrom64(text.c_str(), body);
        else
            xfromqp(text.c_str(), body, 0);
    } else {
        vbuf_append2(body, content.data(), static_cast<int>(content.size()));
    }
    mimepart_t* part = mimepart_create(type, mime_getfield(h, LABEL_CONTENT_ID, nullptr), name, nullptr, nullptr,
                                       body, h->headers);
    pbuf_append(part_list(partlist), part);
    if (charset && strcasecmp(charset, "utf-8") == 0)
        part->charset = CHARCODE_UTF8;
    /* Only the part that becomes the text says what the text is: an HTML
     * alternative must not relabel text already converted. */
    if (strcasecmp(type, "text/plain") == 0) {
        std::string_view text(vbuf_tostring(body), static_cast<size_t>(vbuf_length(body)));
        std::string joined;
        const char* format = mime_getfield(h, LABEL_CONTENT_TYPE, "format");
        if (format && strcasecmp(format, "flowed") == 0 && ascii_lines(charset)) {
            const char* delsp = mime_getfield(h, LABEL_CONTENT_TYPE, "delsp");
            joined = unflowed(text, delsp && strcasecmp(delsp, "yes") == 0);
            text = joined;
        }
        vbuf_t piece;
        vbuf_init0(&piece);
        int code = 0;
        int rc = mime_append_converted(&piece, mail, text.data(), static_cast<int>(text.size()), charset, &code);
        if (rc == 0) {
            if (code != 0)
                part->charset = code;
            if (int whole = append_text(mail, &piece, code); whole != 0)
                mail->charset = whole;
        }
        vbuf_freeptr(&piece);
        if (rc == 0)
            return true;
        /* A mail that is this one text has nothing else to deliver: it is
         * refused. In a multipart the other parts still are a message, so
         * only this part is left out. */
        if (mail->boundarystack.used == 0) {
            xlog(LOG_WARNING, "%s: mail refused: its text is in charset `%s', which no converter knows\n", __func__,
                 charset);
            return false;
        }
        xlog(LOG_WARNING, "%s: text part in charset `%s' left out: no converter knows that charset\n", __func__,
             charset);
        return true;
    }
    if (strcasecmp(type, "application/octet-stream") == 0) {
        vbuf_appendstripcr2(mail->body, vbuf_tostring(body), vbuf_length(body));
        part->charset = CHARCODE_8BIT;
        mail->charset = CHARCODE_8BIT;
    }
    return true;
}

void take_top_fields(mimemail_t* mail, mimeheader_t* h)
{
    if (const char* from = mime_getfield(h, LABEL_FROM, nullptr)) {
        zek_free(mail->from);
        mail->from = xstrdup(from);
    }
    if (const char* to = mime_getfield(h, LABEL_TO, nullptr)) {
        zek_free(mail->to);
        mail->to = xstrdup(to);
    }
    if (const char* priority = mime_getfield(h, LABEL_X_PRIORITY, nullptr))
        mail->priority = strcasecmp(priority, "high") == 0 || strcmp(priority, "1") == 0;
    if (const char* subject = mime_getfield(h, LABEL_SUBJECT, nullptr))
        mime_decodeheader(subject, &mail->subject);
    if (const char* id = mime_getfield(h, LABEL_MESSAGE_ID, nullptr)) {
        MIME_LOG2("%s: got message-id `%s'\n", __func__, id);
        xlp_option_replace(&mail->oh, XLP_KEY_MESSAGEID, id);
    }
    if (const char* refs = mime_getfield(h, LABEL_REFERENCES, nullptr)) {
        MIME_LOG2("%s: got references `%s'\n", __func__, refs);
        xlp_option_replace(&mail->oh, XLP_KEY_REFERENCES, refs);
    }
    pbuf_free(mail->headers);
    mail->headers = nullptr;
    for (int i = 0; i < pbuf_size(h->headers); i++) {
        auto* field = static_cast<rfc822_headerfield_t*>(pbuf_getat(h->headers, i));
        rfc822_addfield(&mail->headers, field->key, field->value);
    }
}

/* One part: its header block, then a multipart's children or a leaf's
 * content. last (absent at the top level) is set when the part ended at
 * its parent's closing delimiter or the text ran out. false: a text part
 * could not be converted. */
bool mime_parsepart(mimemail_t* mail, Text& t, pbuf_t** partlist, int* last)
{
    bool top = last == nullptr;
    if (t.n <= 0 || t.p[0] == '\0') {
        if (last)
            *last = 1;
        t.skip(t.n);
        return true;
    }
    mimeheader_t* h = mime_headeralloc();
    mime_parseheader(mail, t, h);
    if (top)
        take_top_fields(mail, h);
    if (top && (mail->mimeflags & MIMEFLAG_HEADERONLY)) {
        mime_headerfree(h);
        return true;
    }

    const char* type = mime_getfield(h, LABEL_CONTENT_TYPE, nullptr);
    const char* boundary = mime_getfield(h, LABEL_CONTENT_TYPE, "boundary");
    bool multipart = is_multipart(type) && mail->boundarystack.used < MIME_MAXDEPTH;
    bool pushed = false;
    if (multipart && boundary) {
        std::string delimiter = "--" + std::string(boundary).substr(0, kMaxBoundary);
        MIME_LOG2("%s: using boundary `%s'\n", __func__, delimiter.c_str());
        pbuf_append(&mail->boundarystack, xstrdup(delimiter.c_str()));
        pushed = true;
    }
    pbuf_append(&mail->headerstack, h);
    if (type)
        MIME_DEBUG("%s: type=%s\n", __func__, type);

    bool ok = true;
    if (multipart) {
        int offset = pushed ? mime_findboundary(t, stackget(&mail->boundarystack)) : -1;
        if (offset >= 0) {
            skip_delimiter(t, offset, strlen(stackget(&mail->boundarystack)));
            ok = mime_parsemultipart(mail, t, partlist, h);
        } else {
            t.skip(t.n);
        }
    } else {
        t.skip_linebreak();
        ok = mime_parsesinglepart(mail, t, partlist, h);
    }

    pbuf_extractlast(&mail->headerstack);
    if (pushed)
        zek_free(pbuf_extractlast(&mail->boundarystack));
    /* A nested multipart ends at its closing delimiter; what follows up to
     * the enclosing multipart's next delimiter is no part. */
    if (ok && multipart && !top) {
        const char* outer = stackget(&mail->boundarystack);
        int offset = outer ? mime_findboundary(t, outer) : -1;
        if (offset >= 0)
            h->last = skip_delimiter(t, offset, strlen(outer));
        else {
            t.skip(t.n);
            h->last = 1;
        }
    }
    if (last)
        *last = h->last;
    mime_headerfree(h);
    return ok;
}

bool ends_with_smil(const char* name)
{
    if (!name)
        return false;
    const char* dot = strrchr(name, '.');
    return dot && strcasecmp(dot + 1, "smil") == 0;
}

struct SmilSearch {
    mimepart_t* smil = nullptr;
    mimepart_t* fallback = nullptr;
};

void mime_matchsmil(pbuf_t* parts, int depth, SmilSearch& s)
{
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto* part = static_cast<mimepart_t*>(pbuf_getat(parts, i));
        if (!part)
            continue;
        MIME_LOG2("%s: Name=%s, type=%s, subparts=%s\n", __func__, part->name ? part->name : "",
                  part->content_type ? part->content_type : "", part->parts ? "yes" : "no");
        if (part->parts) {
            mime_matchsmil(part->parts, depth + 1, s);
            continue;
        }
        bool real = part->content_type && strcasecmp(part->content_type, "application/smil") == 0;
        if (real && depth == 0) {
            if (!s.smil)
                s.smil = part;
        } else if (real) {
            s.fallback = part;
        } else if (ends_with_smil(part->name) && !s.fallback) {
            s.fallback = part;
        }
    }
}

bool mime_matchname(const mimepart_t* part, const char* name)
{
    if (part->id) {
        size_t idlen = strlen(part->id);
        if (strncasecmp(part->id, name, idlen) == 0)
            return true;
        if (idlen > 2 && strncasecmp(part->id + 1, name, idlen - 2) == 0)
            return true;
    }
    return part->name && strcasecmp(part->name, name) == 0;
}

int countleafs(const pbuf_t* parts)
{
    int count = 0;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto* part = static_cast<const mimepart_t*>(pbuf_getat(parts, i));
        if (!part)
            continue;
        if (!part->parts)
            count++;
        else if (part->content_type && strcasecmp(part->content_type, "multipart/alternative") == 0 &&
                 pbuf_size(part->parts) > 0)
            count++;
        else
            count += countleafs(part->parts);
    }
    return count;
}

enum class Conversion { Copy, CopyUcs2, Latin1ToGsm, SevenBitToGsm, Utf8ToGsm, Utf8ToLatin1, Latin1ToUcs2, Utf8ToUcs2,
                        GsmToLatin1, GsmToUcs2, Raw, Nothing };

struct CharsetRule {
    Conversion conv[4]; /* targets GSM, Latin-1, UCS-2, 8-bit */
    int code[4];        /* charcode stored; -1 unchanged */
};

/* Other: a set the system's converter is asked for. */
enum class Family { None, Latin1, SevenBit, Utf8, Ucs2, EightBit, Gsm, Other };

Family family_of(const char* charset)
{
    if (!charset)
        return Family::None;
    for (const char* n : {"iso-8859-1", "latin1", "latin-1"})
        if (strcasecmp(charset, n) == 0)
            return Family::Latin1;
    if (strcasecmp(charset, "us-ascii") == 0)
        return Family::SevenBit;
    if (strcasecmp(charset, "utf-8") == 0 || strcasecmp(charset, "utf8") == 0)
        return Family::Utf8;
    for (const char* n : {"ucs-2", "ucs2", "ISO-10646-UCS-2"})
        if (strcasecmp(charset, n) == 0)
            return Family::Ucs2;
    if (strcasecmp(charset, "8bit") == 0)
        return Family::EightBit;
    if (strcasecmp(charset, "ia5") == 0 || strcasecmp(charset, "gsm-7") == 0)
        return Family::Gsm;
    return Family::Other;
}

using C = Conversion;
constexpr CharsetRule rule_of(Family f)
{
    switch (f) {
    case Family::Latin1:
        return {{C::Latin1ToGsm, C::Copy, C::Latin1ToUcs2, C::Copy}, {1, 3, 4, 3}};
    case Family::SevenBit:
        return {{C::SevenBitToGsm, C::Copy, C::Latin1ToUcs2, C::Copy}, {1, 3, 4, 3}};
    case Family::Utf8:
        return {{C::Utf8ToGsm, C::Utf8ToLatin1, C::Utf8ToUcs2, C::Utf8ToUcs2}, {1, 3, 4, 4}};
    case Family::Ucs2:
        return {{C::Nothing, C::Nothing, C::Nothing, C::CopyUcs2}, {-1, -1, -1, 4}};
    case Family::EightBit:
        return {{C::Nothing, C::Nothing, C::Nothing, C::Copy}, {-1, -1, -1, 2}};
    case Family::Gsm:
        return {{C::Raw, C::GsmToLatin1, C::GsmToUcs2, C::Raw}, {1, 3, 4, 1}};
    default:
        return {{C::Copy, C::Copy, C::Copy, C::Copy}, {-1, -1, -1, -1}};
    }
}

/* Column of a target flag; a target of 0 stands for 8-bit data in the
 * one-byte rows, GSM for UTF-8 and no conversion for the UCS-2 rows. */
int column_of(int target, Family f)
{
    switch (target) {
    case MIMEFLAG_GSM: return 0;
    case MIMEFLAG_LATIN1: return 1;
    case MIMEFLAG_UCS2: return 2;
    case MIMEFLAG_8BIT: return 3;
    default: break;
    }
    if (f == Family::Utf8)
        return 0;
    if (f == Family::Ucs2 || f == Family::EightBit)
        return -1;
    return 3;
}

/* Two-byte text (big-endian) without its carriage returns: the character
 * U+000D goes, never a byte 0x0D, which is as well the low byte of "č"
 * (U+010D) and the high byte of a whole block; an odd last byte stays. */
void append_ucs2_without_cr(vbuf_t* message, const char* data, int len)
{
    int at = 0;
    for (; at + 1 < len; at += 2)
        if (data[at] != '\0' || data[at + 1] != '\r')
            vbuf_append2(message, data + at, 2);
    if (at < len)
        vbuf_append2(message, data + at, 1);
}

}  // namespace

/* Text in a set of the system's converter (Shift_JIS, KOI8-R,
 * ISO-8859-15, windows-1252, ...) goes through UTF-8, and on as Latin-1
 * when every character has a Latin-1 form, so that Western text keeps
 * its one-byte form. */
static int append_other_charset(vbuf_t* message, mimemail_t* mail, const char* data, int len, const char* charset,
                                int* partcharset)
{
    vbuf_t utf8;
    vbuf_init0(&utf8);
    if (conv_named_to_utf8(charset, data, len, &utf8) < 0) {
        MIME_LOG2("%s: cannot perform conversion for charset %s\n", __func__, charset);
        return -1;
    }
    int rc = 0;
    if (utf8_fitslatin1(vbuf_notnull(&utf8), vbuf_length(&utf8))) {
        vbuf_t latin1;
        vbuf_init0(&latin1);
        conv_utf8_to_latin1(vbuf_notnull(&utf8), vbuf_length(&utf8), &latin1, '?');
        rc = mime_append_converted(message, mail, vbuf_notnull(&latin1), vbuf_length(&latin1), "iso-8859-1",
                                   partcharset);
        vbuf_freeptr(&latin1);
    } else {
        rc = mime_append_converted(message, mail, vbuf_notnull(&utf8), vbuf_length(&utf8), "utf-8", partcharset);
    }
    vbuf_freeptr(&utf8);
    return rc;
}

int mime_charcode2flag(int charcode)
{
    int flag = charcode == CHARCODE_UNKNOWN ? MIMEFLAG_8BIT
               : charcode == CHARCODE_LATIN1 ? MIMEFLAG_LATIN1
               : charcode == CHARCODE_UCS2   ? MIMEFLAG_UCS2
                                             : MIMEFLAG_GSM;
    MIME_LOG2("%s: charcode %d -> mimeflag %d\n", __func__, charcode, flag);
    return flag;
}

int mime_append_converted(vbuf_t* message, mimemail_t* mail, const char* data, int len, const char* charset,
                          int* partcharset)
{
    int target = mail->mimeflags & MIMEFLAG_TARGETS;
    MIME_LOG2("%s: charset %s destcharset %d\n", __func__, charset ? charset : "(none)", target);
    Family f = family_of(charset);
    if (f == Family::Other)
        return append_other_charset(message, mail, data, len, charset, partcharset);
    int column = column_of(target, f);
    if (column < 0)
        return 0;
    CharsetRule rule = rule_of(f);
    /* A line ends in LF in every text, whatever its charset: the mail's CR
     * would cost a character of the message, and a CR on its own is no
     * text either. */
    vbuf_t lf;
    vbuf_init0(&lf);
    struct Free {
        vbuf_t* b;
        ~Free() { vbuf_freeptr(b); }
    } free_lf{&lf};
    if (f == Family::Latin1 || f == Family::SevenBit || f == Family::Utf8 || f == Family::None) {
        vbuf_appendstripcr2(&lf, data, len);
        data = vbuf_notnull(&lf);
        len = vbuf_length(&lf);
    }
    /* Conversions into GSM take at most maxsize bytes of input. */
    int cut = (mail->maxsize > 0 && mail->maxsize < len) ? mail->maxsize : len;
    switch (rule.conv[column]) {
    case C::Copy: vbuf_appendstripcr2(message, data, len); break;
    case C::CopyUcs2: append_ucs2_without_cr(message, data, len); break;
    case C::Raw: vbuf_append2(message, data, len); break;
    case C::Latin1ToGsm: conv_iso88591_to_gsm(data, cut, message, ' '); break;
    case C::SevenBitToGsm: conv_7bit_to_gsm(data, cut, message, ' '); break;
    case C::Utf8ToGsm: conv_utf8_to_gsm(data, len, message, ' '); break;
    case C::Utf8ToLatin1: conv_utf8_to_latin1(data, len, message, '?'); break;
    case C::Latin1ToUcs2: conv_latin1_to_ucs2(data, len, message); break;
    case C::Utf8ToUcs2: conv_utf8_to_ucs2(data, len, message); break;
    case C::GsmToLatin1: conv_gsm_to_iso88591(data, len, message, ' '); break;
    case C::GsmToUcs2: conv_gsm_to_ucs2(data, len, message); break;
    case C::Nothing: return 0;
    }
    if (partcharset && rule.code[column] >= 0)
        *partcharset = rule.code[column];
    return 0;
}

mimemail_t* mime_parse(const char* text, int len, int maxsize, int mimeflags, const char* boundary)
{
    mimemail_t* mail = mimemail_create();
    mail->boundary = boundary;
    mail->mimeflags = mimeflags;
    mail->maxsize = maxsize;
    mail->body = vbuf_create(1024, 0);
    if (maxsize > 0)
        vbuf_setmaxlen(mail->body, static_cast<uint32_t>(maxsize));
    if (!text || len < 0)
        len = 0;
    if (level_passes(LOG_DEBUG2)) {
        ZEK_RELAXED_STORE(mimedebug, 1);
        xlog(LOG_DEBUG, "mime_parse: msg=<%.*s>\n", len < 1024 ? len : 1024, text ? text : "");
    }
    Text t{text, text, len};
    if (!mime_parsepart(mail, t, &mail->parts, nullptr)) {
        mimemail_free(mail);
        return nullptr;
    }
    if (mimeflags & MIMEFLAG_HEADERONLY)
        vbuf_append2(mail->body, t.p, t.n);
    return mail;
}

mimemail_t* mime_parse2(const char* text, int len, int maxsize, int msgtype, int usesubject, int usesender,
                        const char* boundary, int charcode)
{
    int flags = 0;
    if (msgtype == XLP_MSGTYPE_EMAIL)
        flags = MIMEFLAG_HEADERONLY;
    else
        flags = (usesubject ? MIMEFLAG_SUBJECT : 0) | (usesender ? MIMEFLAG_SENDER : 0);
    return mime_parse(text, len, maxsize, flags + mime_charcode2flag(charcode), boundary);
}

mimepart_t* mime_findsmil(pbuf_t* parts)
{
    SmilSearch s;
    mime_matchsmil(parts, 0, s);
    MIME_LOG2("%s: Got smil=%p, smil2=%p\n", __func__, static_cast<void*>(s.smil), static_cast<void*>(s.fallback));
    if (s.smil)
        return s.smil;
    if (s.fallback && (!s.fallback->content_type || strcasecmp(s.fallback->content_type, "application/smil") != 0)) {
        zek_free(s.fallback->content_type);
        s.fallback->content_type = xstrdup("application/smil");
    }
    return s.fallback;
}

mimepart_t* mime_findpart(pbuf_t* parts, const char* name)
{
    if (!name)
        return nullptr;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto* part = static_cast<mimepart_t*>(pbuf_getat(parts, i));
        if (!part)
            continue;
        MIME_DEBUG("%s: Looking for %s, name=%s/%s, type=%s\n", __func__, name, part->id ? part->id : "",
                   part->name ? part->name : "", part->content_type ? part->content_type : "");
        if (mime_matchname(part, name))
            return part;
        if (mimepart_t* found = mime_findpart(part->parts, name))
            return found;
    }
    return nullptr;
}

int mime_countnamedleafs(pbuf_t* parts)
{
    int count = countleafs(parts);
    MIME_DEBUG("%s: Found %d parts\n", __func__, count);
    return count;
}

mimemail_t* mimemail_create(void)
{
    auto* mail = static_cast<mimemail_t*>(zek_calloc(1, sizeof(mimemail_t)));
    vbuf_init0(&mail->subject);
    xlp_oh_init(&mail->oh, 4);
    pbuf_init(&mail->headerstack, 4, 0, PBUF_NOTOWNED);
    pbuf_init(&mail->boundarystack, 4, 0, PBUF_NOTOWNED);
    return mail;
}

void mimemail_free(mimemail_t* mail)
{
    if (!mail)
        return;
    zek_free(mail->from);
    zek_free(mail->to);
    vbuf_destroy(mail->body);
    vbuf_freeptr(&mail->subject);
    xlp_oh_destroy(&mail->oh);
    pbuf_free(mail->parts);
    pbuf_free(mail->headers);
    pbuf_destroy(&mail->headerstack);
    pbuf_destroy(&mail->boundarystack);
    zek_free(mail);
}

mimepart_t* mimepart_create(const char* type, const char* id, const char* name, const char* start,
                            const char* starttype, vbuf_t* body, pbuf_t* headers)
{
    auto* part = static_cast<mimepart_t*>(zek_calloc(1, sizeof(mimepart_t)));
    auto copy = [](const char* s) { return s ? xstrdup(s) : nullptr; };
    part->content_type = copy(type);
    part->id = copy(id);
    part->name = copy(name);
    part->related_start = copy(start);
    part->related_type = copy(starttype);
    part->body = body;
    if (headers) {
        part->headers = pbuf_create(pbuf_size(headers) + 8, 0, rfc822_headerfield_free);
        pbuf_appendall(part->headers, headers);
        memset(headers->ptr, 0, sizeof(void*) * static_cast<size_t>(headers->used));
        headers->used = 0;
    }
    return part;
}

void mimemail_freepart(void* element)
{
    auto* part = static_cast<mimepart_t*>(element);
    if (!part)
        return;
    MIME_LOG2("%s: Clearing part %s, type %s\n", __func__, part->name ? part->name : "noname",
              part->content_type ? part->content_type : "notype");
    zek_free(part->content_type);
    zek_free(part->id);
    zek_free(part->name);
    zek_free(part->related_type);
    zek_free(part->related_start);
    vbuf_destroy(part->body);
    pbuf_free(part->parts);
    pbuf_free(part->headers);
    zek_free(part);
}
