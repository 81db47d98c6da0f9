/*
 * Writes a queue entry as a text block of key, tab and value lines, converts between data coding
 * bytes and character codes, and duplicates entries. Decisions that depend on the connector go
 * through the services table; small helpers call its functions or fall back to the entry's own
 * options. qe_print drives most of the helpers: it takes the settings once, writes the lines in a
 * fixed order with the message last, and logs a masked copy. The services table is shared by the
 * whole process and read here without a lock, so it should be installed before these functions
 * run.
 */
#include "model/qeutil.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/timeutil.h"

namespace {

// Starts with null pointers. The helpers test the one they need at each call, so a partly filled
// table works too.
qe_ctservices_t services = {};

// The defaults are in place before the callback runs, so a member it leaves alone still has a
// defined value.
qe_ctsettings_t settings_of(connectorthread_t* ct)
{
    qe_ctsettings_t s = {"", 0, -1, -1, 0, 0, 0};
    if (services.settings)
        services.settings(ct, &s);
    // The log calls print logname with %s, which needs a string.
    if (!s.logname)
        s.logname = "";
    return s;
}

/* The most detailed debug lines go to the connector's log. */
void ctlog(connectorthread_t* ct, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

void ctlog(connectorthread_t* ct, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (services.log) {
        services.log(ct, level, fmt, ap);
    } else if (level <= ZEK_RELAXED_LOAD(xloglevel)) {
        // Formatting consumes a va_list, and the text is formatted twice: once to measure it and
        // once to write it. The first pass therefore works on a copy.
        va_list measure;
        va_copy(measure, ap);
        int n = std::vsnprintf(nullptr, 0, fmt, measure);
        va_end(measure);
        // A negative n reports a formatting error and counts as 0 here, so the buffer has room for
        // at least the terminating NUL.
        std::vector<char> line(static_cast<size_t>(std::max(n, 0)) + 1);
        std::vsnprintf(line.data(), line.size(), fmt, ap);
        // The finished line is passed as an argument, not as the format, so a percent sign in it
        // is not interpreted again.
        xlog(level, "%s", line.data());
    }
    va_end(ap);
}

/* Keys whose holder values are written in hexadecimal. */
constexpr int block_hex_keys[] = {5, 11, 115, 155, 156, 171, 181, 198, 210};

/* Keys written from other sources than the holder. */
constexpr int block_skipped_keys[] = {2, 3, 4, 8, 9, 10, 14, 19, 28, 43};

/* Keys whose values are secrets: masked in the logged copy of the block. */
constexpr int block_secret_keys[] = {23, 24};

template <size_t N>
bool listed(const int (&keys)[N], int key)
{
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

/* Starts a block line: the separating line feed, the key and a tab. */
void line_start(vbuf_t* vbuf, int key)
{
    // The line feed goes before a line and not after it, so the first line gets none and the block
    // needs its last one from qe_print.
    if (vbuf_length(vbuf) > 0)
        vbuf_appendbyte(vbuf, '\n');
    vbuf_appendint(vbuf, key);
    vbuf_appendbyte(vbuf, '\t');
}

/* A text value with a line break or tab would forge lines of its own. */
bool forges_lines(std::string_view text) { return text.find_first_of("\r\n\t") != std::string_view::npos; }

void text_line(vbuf_t* vbuf, int key, std::string_view text)
{
    // The block has no escaping, so "a\n7\tb" would read as the value a and a further line for key
    // 7. The whole line is dropped, and the warning names the key but not the value.
    if (forges_lines(text)) {
        xlog(LOG_WARNING, "%s: value of key %d holds a line break or tab and is left out of the block\n", __func__,
             key);
        return;
    }
    line_start(vbuf, key);
    vbuf_append2(vbuf, text.data(), static_cast<int>(text.size()));
}

void number_line(vbuf_t* vbuf, int key, int64_t value)
{
    line_start(vbuf, key);
    vbuf_appendint64(vbuf, value);
}

void hex_line(vbuf_t* vbuf, int key, const void* bytes, int len)
{
    line_start(vbuf, key);
    vbuf_appendhex2(vbuf, bytes, len);
}

std::string_view view_of(const char* text, int len)
{
    // A string_view must not be built from a null pointer with a length above 0, so null becomes
    // an empty view.
    return text ? std::string_view(text, static_cast<size_t>(len)) : std::string_view();
}

std::string_view view_of(const vbuf_t* buffer) { return view_of(vbuf_tostring(buffer), vbuf_length(buffer)); }

/* A present option member as a text line. */
void member_line(vbuf_t* vbuf, QE* qe, int key)
{
    int len = 0;
    // Null means that the option is absent and no line is written.
    const char* text = qe_option_get2(qe, key, &len);
    if (text)
        text_line(vbuf, key, view_of(text, len));
}

/* Defaults standing in for the connector framework's services. */

char* own_keyword(QE* qe, int* keylen)
{
    int len = 0;
    const char* keyword = qe_option_get2(qe, QE_KEY_KEYWORD, &len);
    *keylen = keyword ? len : 0;
    // The copy belongs to the caller, which releases it with zek_free.
    return keyword ? xstrndup(keyword, static_cast<size_t>(len)) : nullptr;
}

char* getkeyword(connectorthread_t* ct, QE* qe, int* keylen)
{
    *keylen = 0;
    // holder_lines frees this result with zek_free, so an installed function has to return memory
    // that fits that, as own_keyword does.
    if (services.getkeyword)
        return services.getkeyword(ct, qe, keylen);
    return own_keyword(qe, keylen);
}

// sourcedest is 0 for the source address and 1 for the destination. The fallback ends in -1, for
// which qe_print writes no line; getaddrnpi works the same way.
int getaddrton(connectorthread_t* ct, QE* qe, int sourcedest, const vbuf_t* addr)
{
    if (services.getaddrton)
        return services.getaddrton(ct, qe, sourcedest, 1, vbuf_notnull(addr));
    return qe_option_getint(qe, sourcedest ? QE_KEY_DESTADDRTON : QE_KEY_SOURCEADDRTON, -1);
}

int getaddrnpi(connectorthread_t* ct, QE* qe, int sourcedest, const vbuf_t* addr)
{
    if (services.getaddrnpi)
        return services.getaddrnpi(ct, qe, sourcedest, 1, vbuf_notnull(addr));
    return qe_option_getint(qe, sourcedest ? QE_KEY_DESTADDRNPI : QE_KEY_SOURCEADDRNPI, -1);
}

int dlrvalue(connectorthread_t* ct, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr)
{
    if (services.dlrvalue)
        return services.dlrvalue(ct, qe, sourceaddr, destaddr);
    return qe_option_getint(qe, QE_KEY_DLR, 0);
}

int getprotocolid(connectorthread_t* ct, QE* qe)
{
    if (services.getprotocolid)
        return services.getprotocolid(ct, qe, -1);
    return qe_option_getint(qe, QE_KEY_PROTOCOLID, -1);
}

int get_vp(connectorthread_t* ct, QE* qe)
{
    if (services.get_vp)
        return services.get_vp(ct, qe);
    return qe_option_getint(qe, QE_KEY_VP, INT_MIN);
}

int getcharcode(connectorthread_t* ct, QE* qe)
{
    if (services.getcharcode)
        return services.getcharcode(ct, qe);
    return qe_option_getint(qe, QE_KEY_CHARCODE, CHARCODE_UNKNOWN);
}

void formatmessage_out(connectorthread_t* ct, QE* qe, int src_charcode, int* dest_charcode, vbuf_t* out)
{
    *dest_charcode = src_charcode;
    // The character code was preset to the source's, so a function that converts nothing may leave
    // it alone.
    if (services.formatmessage_out) {
        services.formatmessage_out(ct, qe, src_charcode, dest_charcode, out);
        return;
    }
    vbuf_init(out);
    int len = 0;
    const char* message = qe_get_message(qe, &len, nullptr);
    vbuf_append2(out, message, len);
}

/* The holder entries of the block, sorted by key in a copy so that the
 * entry keeps its own order. */
void holder_lines(connectorthread_t* ct, QE* qe, vbuf_t* vbuf, const qe_ctsettings_t& s)
{
    // Owns the duplicated options; its destructor frees them on every way out of the function.
    struct Gather {
        std::vector<xlp_option_t*> options;
        bool system;
        ~Gather()
        {
            for (xlp_option_t* o : options)
                xlp_option_free(o);
        }
    } gather{{}, (s.flags & QE_CT_SYSTEM_OPTIONS) != 0};
    // The callback is a plain function pointer, so the lambda captures nothing and reaches its
    // state through arg.
    qe_foreach_oh_option(
        qe,
        [](xlp_option_t* option, void* arg) {
            auto* g = static_cast<Gather*>(arg);
            // The skipped keys get their lines elsewhere; writing them here too would put them in
            // the block twice.
            if (option->key <= 0 || listed(block_skipped_keys, option->key))
                return;
            if (!g->system && xlp_issystemkwh(xlp_getkwhfromkey(option->key)))
                return;
            g->options.push_back(xlp_option_dup(option));
        },
        &gather);
    std::vector<const xlp_option_t*> sorted(gather.options.begin(), gather.options.end());
    // The sort is stable so that options sharing a key stay in the entry's order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const xlp_option_t* a, const xlp_option_t* b) { return a->key < b->key; });
    bool custom_allowed = s.flags & QE_CT_ALLOW_CUSTOM_OPTIONS_OUT;
    for (const xlp_option_t* option : sorted) {
        int key = option->key;
        if (listed(block_hex_keys, key)) {
            hex_line(vbuf, key, vbuf_tostring(&option->vbuf), vbuf_length(&option->vbuf));
        } else if (key == QE_KEY_KEYWORD) {
            int keylen = 0;
            // The holder only decides that a keyword line appears; its value comes from the
            // service, or from the entry when there is none.
            char* keyword = getkeyword(ct, qe, &keylen);
            hex_line(vbuf, key, keyword, keylen);
            zek_free(keyword);
        } else if (key == QE_KEY_SMPPOPTION || key == QE_KEY_CUSTOM_OPTION) {
            vbuf_t text;
            vbuf_init0(&text);
            if (custom_allowed)
                xlp_option_print(option, &text, key == QE_KEY_CUSTOM_OPTION ? XLP_FLAG_CUSTOM_OPTION : 0);
            text_line(vbuf, key, view_of(&text));
            vbuf_freeptr(&text);
        } else {
            text_line(vbuf, key, view_of(&option->vbuf));
        }
    }
}

void udh_line(QE* qe, vbuf_t* vbuf, const qe_ctsettings_t& s)
{
    if (!qe->udh)
        return;
    // The flags are overridden just for udh_generate and then put back, so the entry keeps its
    // own. While this runs, no other thread may use the same header.
    int32_t flags = qe->udh->flags;
    if (s.flags & QE_CT_PRESERVESAR)
        qe->udh->flags = UDH_FLAG_ALWAYS_CONCAT;
    vbuf_t header;
    vbuf_init0(&header);
    udh_generate(qe->udh, &header);
    qe->udh->flags = flags;
    if (vbuf_length(&header) > 0)
        hex_line(vbuf, QE_KEY_UDH, vbuf_tostring(&header), vbuf_length(&header));
    vbuf_freeptr(&header);
}

void message_lines(connectorthread_t* ct, QE* qe, vbuf_t* vbuf)
{
    // Without a message the block gets no line for character code, data coding or message.
    if (!qe_get_message(qe, nullptr, nullptr))
        return;
    int charcode = getcharcode(ct, qe);
    vbuf_t text;
    vbuf_init0(&text);
    int used = charcode;
    // Runs before the lines are written because the conversion may change the character code, and
    // both CHARCODE and DCS must describe the bytes that are sent, not the stored ones.
    formatmessage_out(ct, qe, charcode, &used, &text);
    number_line(vbuf, QE_KEY_CHARCODE, used);
    int dcs = qe_calculate_dcs(ct, qe, used);
    if (dcs >= 0)
        number_line(vbuf, QE_KEY_DCS, dcs);
    hex_line(vbuf, QE_KEY_MESSAGE, vbuf_tostring(&text), vbuf_length(&text));
    vbuf_freeptr(&text);
}

/* The block for the log, with secret values masked. */
void masked_block(const vbuf_t* block, vbuf_t* out)
{
    std::string_view rest = view_of(block);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t tab = line.find('\t');
        // A line without a tab gets key 0, which is not in the secret list, and is copied as it
        // is.
        int key = tab == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(0, tab)).c_str());
        if (listed(block_secret_keys, key)) {
            // For a line with key 23 the tab is at 2, so three bytes stay and the stars replace
            // the rest. A value cannot run on into the next line, because text_line refuses line
            // breaks.
            vbuf_append2(out, line.data(), static_cast<int>(tab + 1));
            vbuf_append(out, "****");
        } else {
            vbuf_append2(out, line.data(), static_cast<int>(line.size()));
        }
        vbuf_appendbyte(out, '\n');
    }
}

}  // namespace

void qe_ctservices_install(const qe_ctservices_t* table) { hooks_install(services, table); }

// Returns the live table, not a copy, so a later install shows through the same pointer.
const qe_ctservices_t* qe_get_ctservices(void) { return &services; }

// Members are carried over one by one, so a new member of QE that should survive duplication has
// to be added here. The copy is created for the same hold time as the original.
QE* qe_duplicate(const QE* qe)
{
    if (!qe)
        return nullptr;
    struct timeval holduntil;
    qe_holduntil(qe, &holduntil);
    QE* copy = qe_create_at_timeval(&holduntil);
    qe_copy_options(copy, qe);
    copy->udh = udh_duplicate(qe->udh);
    qe_set_op_free(copy, qe_op_free(qe));
    qe_set_op_dup(copy, qe_op_dup(qe));
    // The op is copied only through its own duplicate function. Sharing the pointer would leave
    // two entries with one object and the same release function for it.
    if (qe_op(qe) && qe_op_dup(qe))
        qe_set_op(copy, qe_op_dup(qe)(qe_op(qe)));
    copy->flags = qe->flags;
    copy->tries = qe->tries;
    copy->instance = qe->instance;
    qe_set_deltime(copy, qe_deltime(qe));
    qe_set_endsecs(copy, qe_endsecs(qe));
    qe_set_endmsecs(copy, qe_endmsecs(qe));
    copy->retry_offset = qe->retry_offset;
    copy->wants_dlr = qe->wants_dlr;
    copy->npdusacked = qe->npdusacked;
    copy->npdusnaked = qe->npdusnaked;
    copy->op_after_unlock = qe->op_after_unlock;
    if (const profiling_t* queued = qe_profdata(qe); queued != nullptr && queued->start_ns != 0)
        qe_make_extra(copy)->profdata = *queued;
    copy->udh_state = qe->udh_state;
    copy->udh_flags = qe->udh_flags;
    qe_share(copy, qe);
    return copy;
}

void qe_addendtime(QE* qe)
{
    if (!qe)
        return;
    time_t secs = 0;
    int msecs = 0;
    // Both parts come from one reading of the clock, so seconds and milliseconds belong to the
    // same moment.
    xgettime(&secs, &msecs);
    qe_set_endsecs(qe, secs);
    qe_set_endmsecs(qe, msecs);
}

// The first source that has a value wins: the connector's forced value, the DCS option of the
// entry, then a value computed from character code and message class. message_lines passes the
// code after conversion.
int qe_calculate_dcs(connectorthread_t* ct, QE* qe, int charcode)
{
    qe_ctsettings_t s = settings_of(ct);
    if (!qe) {
        ctlog(ct, LOG_DEBUG2, "%s: %s no qe, return -1\n", __func__, s.logname);
        return -1;
    }
    if (s.force_dcs >= 0) {
        ctlog(ct, LOG_DEBUG2, "%s: %s connector force_dcs, return %d\n", __func__, s.logname, s.force_dcs);
        return s.force_dcs;
    }
    int dcs = qe_option_getint(qe, QE_KEY_DCS, -1);
    if (dcs >= 0) {
        ctlog(ct, LOG_DEBUG2, "%s: %s qe->dcs, return %d\n", __func__, s.logname, dcs);
        return dcs;
    }
    int msgclass = qe_option_getint(qe, QE_KEY_MSGCLASS, INT_MIN);
    // Class 1 also stands for "no class" below, so an entry without MSGCLASS and one with class 1
    // get the same result. Other values are cut to two bits, so 6 counts as 2.
    int cls = msgclass == INT_MIN || (s.flags & QE_CT_USESUBUNIT) ? 1 : msgclass & 3;
    int base = 0;
    // Only for these two protocols can the connector's own values for GSM and Latin-1 text replace
    // the 0.
    if (s.protocol == PROTOCOL_CIMD2 || s.protocol == PROTOCOL_SMPP) {
        if (charcode == CHARCODE_GSM7)
            base = s.dcs_for_ia5;
        else if (charcode == CHARCODE_LATIN1)
            base = s.dcs_for_latin1;
    }
    bool dcs4 = s.flags & (QE_CT_CDMA | QE_CT_USESUBUNIT | QE_CT_USE_DCS4_FOR_8BIT);
    switch (charcode) {
    case CHARCODE_8BIT:
        // Unless a flag asks for plain 4, the class goes into the low bits: class 0 gives 0xF4,
        // class 2 gives 0xF6, and class 1 or none gives 0xF5.
        dcs = dcs4 ? 4 : cls == 1 ? 0xF5 : 0xF4 + cls;
        break;
    case CHARCODE_UCS2:
        // Without a class this is the plain value 8. With one, 0x18 carries it in the low bits:
        // class 0 gives 0x18 and class 2 gives 0x1A.
        dcs = cls == 1 ? 8 : 0x18 + cls;
        break;
    case CHARCODE_UNKNOWN:
    case CHARCODE_GSM7:
    case CHARCODE_LATIN1:
        // A real class wins over the connector's text settings: class 0 gives 0xF0 even when
        // force_dcs_text is set.
        dcs = cls != 1 ? 0xF0 + cls : s.force_dcs_text >= 0 ? s.force_dcs_text : base;
        break;
    default:
        // Still 0 here, since base changes only for GSM and Latin-1, which are handled above.
        dcs = base;
        break;
    }
    ctlog(ct, LOG_DEBUG2, "%s: %s normal return for charcode %d, return %d\n", __func__, s.logname, charcode, dcs);
    return dcs;
}

// Splits a received data coding byte into message class and character code and stores both in the
// entry. Returns the character code, or 0 when the byte does not settle one; with a null entry it
// only computes.
int qe_parsedcs(QE* qe, int dcs)
{
    if (dcs < 0 || dcs > 255) {
        xlog(LOG_DEBUG, "%s: dcs %d is no byte, ignored\n", __func__, dcs);
        return 0;
    }
    int cls = dcs & 3;
    int charcode = 0;
    if (dcs >= 0x80) {
        // Bit 2 marks 8-bit data in this range: 0xF5 gives 8-bit and class 1, while 0xF0 gives
        // class 0 and leaves the character code open.
        charcode = (dcs & 0x04) ? CHARCODE_8BIT : 0;
        int group = dcs >> 4;
        // Groups 12 and 13 are the bytes 0xC0 to 0xDF. The byte itself is kept as DCS, so
        // qe_calculate_dcs later returns it unchanged unless the connector forces another.
        if ((group == 12 || group == 13) && qe)
            qe_option_replaceint(qe, QE_KEY_DCS, dcs);
    } else if (dcs >= 0x10 && dcs <= 0x1F) {
        /* General data coding with a message class: the alphabet is in
         * bits 3-2 (GSM 7-bit, 8-bit data, UCS-2, reserved). */
        constexpr int alphabets[] = {CHARCODE_GSM7, CHARCODE_8BIT, CHARCODE_UCS2, 0};
        // For 0x18 the index is 6 & 3 = 2, so UCS-2, and the low bits give class 0. This is the
        // byte qe_calculate_dcs builds for UCS-2 with class 0.
        charcode = alphabets[(dcs >> 2) & 3];
    } else {
        // Without bit 4 the two low bits are no class. For 0x08 they would read as class 0, so cls
        // is set to 1, which is not stored.
        if (!(dcs & 0x10))
            cls = 1;
        switch (dcs & 0x0F) {
        case 1:
            charcode = CHARCODE_GSM7;
            break;
        case 3:
            charcode = CHARCODE_LATIN1;
            break;
        case 2:
        case 4:
            charcode = CHARCODE_8BIT;
            break;
        case 8:
            charcode = CHARCODE_UCS2;
            break;
        default:
            charcode = 0;
            break;
        }
    }
    xlog(LOG_DEBUG2, "%s: Converted dcs %d to msgclass %d / charcode %d\n", __func__, dcs, cls, charcode);
    if (!qe)
        return charcode;
    // Class 1 is left out because qe_calculate_dcs treats a missing class in the same way.
    if (cls != 1)
        qe_option_addint(qe, QE_KEY_MSGCLASS, cls);
    if (charcode != 0)
        qe_option_replaceint(qe, QE_KEY_CHARCODE, charcode);
    // Kept beside the decoded options, which may be replaced later, so the received values can
    // still be read.
    qe_option_replaceint(qe, QE_KEY_ORIGINAL_DCS, dcs);
    if (charcode != 0)
        qe_option_replaceint(qe, QE_KEY_ORIGINAL_CHARCODE, charcode);
    return charcode;
}

// A positive text_charcode replaces an unknown, GSM or Latin-1 code. 8-bit data keeps its code
// whatever text_charcode says, since its bytes are not text.
int charcode_other(int charcode, int text_charcode)
{
    if ((charcode == CHARCODE_UNKNOWN || charcode == CHARCODE_GSM7 || charcode == CHARCODE_LATIN1) &&
        text_charcode > 0) {
        xlog(LOG_DEBUG, "%s: text_charcode is %d (%s), returning that\n", __func__, text_charcode,
             charset_name(text_charcode));
        return text_charcode;
    }
    // Both codes are Unicode encodings, so here the one asked for may replace the other.
    if ((charcode == CHARCODE_UCS2 && text_charcode == CHARCODE_UTF8) ||
        (charcode == CHARCODE_UTF8 && text_charcode == CHARCODE_UCS2))
        return text_charcode;
    xlog(LOG_DEBUG, "%s: incoming charcode is %d (%s), returning that\n", __func__, charcode, charset_name(charcode));
    return charcode;
}

// Text that passes the null and empty tests can still be left out, because text_line refuses line
// breaks and tabs.
void qe_appendnotnull(vbuf_t* vbuf, int key, const char* text)
{
    if (!vbuf || !text || !*text)
        return;
    text_line(vbuf, key, text);
}

// The caller chooses a defval that means "unset", such as -1 for an address type or INT_MIN for
// the validity period, so that 0 is still written.
void qe_appendnotdefault(vbuf_t* vbuf, int key, int64_t value, int64_t defval)
{
    if (!vbuf || value == defval)
        return;
    number_line(vbuf, key, value);
}

// Fills vbuf with the complete block, discarding its earlier content; for a null entry it stays
// empty. The addresses come from the arguments and not from the entry, so the caller decides which
// form is written.
void qe_print(connectorthread_t* ct, QE* qe, vbuf_t* vbuf, const vbuf_t* sourceaddr, const vbuf_t* destaddr)
{
    if (!vbuf)
        return;
    vbuf_init(vbuf);
    if (!qe)
        return;
    qe_ctsettings_t s = settings_of(ct);
    // Written directly, since the buffer has just been emptied and needs no line feed first.
    vbuf_append(vbuf, "1\t");
    vbuf_append(vbuf, qe_id_s(qe));
    number_line(vbuf, QE_KEY_MSGTYPE, qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL));
    int mode = qe_option_getint(qe, QE_KEY_MESSAGEMODE, -1);
    if (mode > 0)
        number_line(vbuf, QE_KEY_MESSAGEMODE, mode);
    member_line(vbuf, qe, QE_KEY_CONNECTOR);

    holder_lines(ct, qe, vbuf, s);

    if (vbuf_length(sourceaddr) > 0)
        text_line(vbuf, QE_KEY_SOURCEADDR, view_of(sourceaddr));
    qe_appendnotdefault(vbuf, QE_KEY_SOURCEADDRTON, getaddrton(ct, qe, 0, sourceaddr), -1);
    qe_appendnotdefault(vbuf, QE_KEY_SOURCEADDRNPI, getaddrnpi(ct, qe, 0, sourceaddr), -1);
    if (vbuf_length(destaddr) > 0)
        text_line(vbuf, QE_KEY_DESTADDR, view_of(destaddr));
    qe_appendnotdefault(vbuf, QE_KEY_DESTADDRTON, getaddrton(ct, qe, 1, destaddr), -1);
    qe_appendnotdefault(vbuf, QE_KEY_DESTADDRNPI, getaddrnpi(ct, qe, 1, destaddr), -1);

    int dlr = dlrvalue(ct, qe, sourceaddr, destaddr);
    if (dlr > 0)
        number_line(vbuf, QE_KEY_DLR, dlr);
    int pid = getprotocolid(ct, qe);
    if (pid > 0)
        number_line(vbuf, QE_KEY_PROTOCOLID, pid);

    udh_line(qe, vbuf, s);

    int len = 0;
    const char* subaddr = qe_option_get2(qe, QE_KEY_SOURCESUBADDRESS, &len);
    if (subaddr)
        hex_line(vbuf, QE_KEY_SOURCESUBADDRESS, subaddr, len);
    for (int key : {QE_KEY_REMOTEIP, QE_KEY_ROUTE, QE_KEY_SMSCID})
        member_line(vbuf, qe, key);
    qe_appendnotnull(vbuf, QE_KEY_USERNAME, qe_option_get(qe, QE_KEY_USERNAME));
    member_line(vbuf, qe, QE_KEY_XUSERNAME);

    qe_appendnotdefault(vbuf, QE_KEY_VP, get_vp(ct, qe), INT_MIN);
    // Presence decides here and for the class below, because 0 is a value of its own and must not
    // be mistaken for an absent option.
    if (qe_option_isset(qe, QE_KEY_SMSCOP))
        number_line(vbuf, QE_KEY_SMSCOP, qe_option_getint(qe, QE_KEY_SMSCOP, 0));
    if (qe_option_isset(qe, QE_KEY_MSGCLASS))
        number_line(vbuf, QE_KEY_MSGCLASS, qe_option_getint(qe, QE_KEY_MSGCLASS, 0));
    int status = qe_option_getint(qe, QE_KEY_STATUS, 0);
    if (status > 0)
        number_line(vbuf, QE_KEY_STATUS, status);
    if (qe_option_isset(qe, QE_KEY_STARTSECS))
        number_line(vbuf, QE_KEY_STARTSECS, qe_option_gettime(qe, QE_KEY_STARTSECS, 0));
    qe_appendnotdefault(vbuf, QE_KEY_STARTMSECS, qe_option_getint(qe, QE_KEY_STARTMSECS, -1), -1);
    // A negative time means that no end was recorded; qe_addendtime sets both parts.
    if (qe_endsecs(qe) >= 0)
        number_line(vbuf, QE_KEY_ENDSECS, qe_endsecs(qe));
    if (qe_endmsecs(qe) >= 0)
        number_line(vbuf, QE_KEY_ENDMSECS, qe_endmsecs(qe));
    if (qe_option_isset(qe, QE_KEY_QPRIORITY))
        number_line(vbuf, QE_KEY_QPRIORITY, qe_option_getint(qe, QE_KEY_QPRIORITY, 3));
    member_line(vbuf, qe, QE_KEY_ORIGSOURCEADDR);
    member_line(vbuf, qe, QE_KEY_ORIGDESTADDR);

    message_lines(ct, qe, vbuf);
    // Closes the last line, as line_start writes line feeds only between lines.
    vbuf_appendbyte(vbuf, '\n');

    vbuf_t logged;
    vbuf_init0(&logged);
    // Masking works on a separate buffer, so the caller's block keeps the real values and must not
    // be logged itself.
    masked_block(vbuf, &logged);
    ctlog(ct, LOG_DEBUG, "%s: %s QE block: `%s'\n", __func__, s.logname, vbuf_tostring(&logged));
    vbuf_freeptr(&logged);
}
