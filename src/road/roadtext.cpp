/*
 * Turns message text into the body and charcode a connector works with, in both directions. The
 * inbound and outbound functions choose source, target and allowed encodings, then share
 * connector_formatmessage2, which narrows the encodings, builds the body, adds a quoted reply when
 * sending, and applies mapping and substitutions. The charcode travels beside the bytes throughout
 * and has to be stored or sent with them. road_text_install hands the outbound functions and the
 * charcode and keyword lookups to the model layer as callbacks.
 */
#include "road/roadtext.h"

#include <climits>

#include "base/charset.h"
#include "base/log.h"
#include "base/matcher.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "model/dynconf3.h"
#include "model/mapping.h"
#include "model/qeutil.h"
#include "road/roaddlr.h"
#include "road/roadrecode.h"

namespace {

// The two masks differ only in bit 0x08, the UTF-8 one: 0x1d8 without 0x08 is 0x1d0.
constexpr int kUnicodeOnly = 0x1d8;     /* no GSM, no ISO-8859-1 */
constexpr int kUnicodeNoUtf8 = 0x1d0;   /* and no UTF-8 */

/* A heap-backed work buffer released at the end of its scope. */
struct TextBuf {
    // Owned by this object alone; copying is deleted because two destructors would release the
    // same heap block.
    vbuf_t b;
    TextBuf() { vbuf_init0(&b); }
    ~TextBuf() { vbuf_freeptr(&b); }
    TextBuf(const TextBuf&) = delete;
    TextBuf& operator=(const TextBuf&) = delete;
};

int global_text_charcode() { return static_cast<int>(dynconf3_get_long_value(nullptr, CONF_DEFAULT_CHARCODE_TEXT, 0)); }

void replace_contents(vbuf_t* out, const vbuf_t* with)
{
    vbuf_init(out);
    vbuf_appendbuf(out, with);
}

/* Applies the connector's mapping of the direction; out changes only when
 * it applied. */
void apply_mapping(const connector_t* c, int direction, vbuf_t* out)
{
    if (c->mapping == nullptr)
        return;
    TextBuf mapped;
    // The mapping reads out while it writes, hence the second buffer. A result of 0 counts as
    // applied here, whereas a substitution list has to return more than 0.
    if (mapping_apply(c->mapping, direction, out, &mapped.b) >= 0)
        replace_contents(out, &mapped.b);
}

/* Applies a substitution list; out changes only when a rule applied. */
void apply_substitutions(sublist_t* list, vbuf_t* out)
{
    if (list == nullptr)
        return;
    TextBuf result;
    if (sublist_exec(list, vbuf_tostring(out), &result.b) > 0)
        replace_contents(out, &result.b);
}

/* Narrows the allowed encodings of a text that came in as Unicode on a
 * connector that must not downgrade it. */
int restrict_unicode(connector_t* c, int original, int allowed, int flags2)
{
    // Judged by the charcode the text first came in with, so text already converted to a smaller
    // set since then is still held to Unicode.
    if ((original != CHARCODE_UCS2 && original != CHARCODE_UTF8) || !(flags2 & CONNECTOR_FLAGBIT_DISABLE_UCS2_DOWNGRADE))
        return allowed;
    allowed &= kUnicodeOnly;
    // Prefers the form the text arrived in: with UTF-16 allowed, a mask of 0x1d8 becomes 0x1d0.
    // Without UTF-16 the UTF-8 bit stays, so the text still has a Unicode form to go out in.
    if (original == CHARCODE_UCS2 && (allowed & RECODE_UTF16))
        allowed &= kUnicodeNoUtf8;
    if (original == CHARCODE_UTF8 && (allowed & RECODE_UTF8))
        allowed &= ~RECODE_UTF16;
    xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG,
            "%s: %s restricting original unicode to to one of 0x%02x\n", "connector_formatmessage2", c->name,
            static_cast<unsigned>(allowed));
    return allowed;
}

/* The body before mapping: a forced MESSAGE, the text as it is, or the
 * text re-encoded; its charcode. */
int build_body(connector_t* c, int source, int target, int allowed, int direction, const char* text, int len,
               vbuf_t* out)
{
    int forcedlen = 0;
    const char* forced = connector_foption_get2(c, QE_KEY_MESSAGE, &forcedlen);
    if (forced != nullptr) {
        vbuf_append2(out, forced, forcedlen);
        // A forced MESSAGE is not converted; its bytes are taken to be in target already. This is
        // the one place where target decides the result, elsewhere it is only logged.
        return target;
    }
    if (text == nullptr || len < 0)
        len = 0;
    if (recode_keep_it(source, allowed, direction)) {
        // UTF-16 units are two bytes, so an odd trailing byte is dropped: a length of 7 keeps 6.
        vbuf_append2(out, text, source == CHARCODE_UCS2 ? len & ~1 : len);
        return source;
    }
    int charcode = recode_can_read(source) ? recode(text, len, source, out, allowed) : 0;
    /* A character the chosen alphabet lacks went as a blank: the loss is
     * the connector's to tell. */
    if (int unfit = charcode != source ? recode_unfit(text, len, source, charcode) : 0; unfit > 0)
        xlog_cb(connector_logcheck, c, c->rotate_params, LOG_INFO,
                "%s: %s %d characters of charcode %d replaced by blanks, charcode %d (%s) cannot carry them\n",
                "connector_formatmessage2", c->name, unfit, source, charcode, charset_name(charcode));
    // Charcode 0 stands for no conversion. Empty text returns here with it, since there are no
    // bytes to keep.
    if (charcode != 0 || len == 0)
        return charcode;
    xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG,
            "%s: %s no encoding of 0x%02x takes text of charcode %d, kept as it is\n", "connector_formatmessage2",
            c->name, static_cast<unsigned>(allowed), source);
    // Falls back to the unconverted bytes under their own charcode, even though allowed does not
    // include it, rather than lose the text.
    vbuf_append2(out, text, len);
    return source;
}

void append_converted(vbuf_t* out, const char* text, int len, int from, int to)
{
    if (len < 0)
        len = 0;
    xstrcharset2(text, len, from, to, out);
}

/* Line feeds, separator and quoted reply, written in the body's charcode. */
void append_quoted_reply(const connector_t* c, const QE* qe, int charcode, vbuf_t* out)
{
    int quotedlen = 0;
    const char* quoted = qe_option_get2(qe, QE_KEY_QUOTEDREPLY, &quotedlen);
    if (quoted == nullptr)
        return;
    int seplen = 0;
    const char* separator = connector_option_get2(c, TEXT_KEY_QUOTEDREPLY_SEPARATOR, &seplen);
    if (separator == nullptr) {
        separator = TEXT_QUOTEDREPLY_SEPARATOR;
        // The size is taken from a string literal, less its terminating zero; a pointer in the
        // macro would give the wrong length.
        seplen = sizeof TEXT_QUOTEDREPLY_SEPARATOR - 1;
    }
    // The separator is read as Latin-1 and the quoted text as UTF-8; each is converted to the
    // charcode build_body returned, so the body stays in one encoding.
    append_converted(out, "\n\n", 2, CHARCODE_LATIN1, charcode);
    append_converted(out, separator, seplen, CHARCODE_LATIN1, charcode);
    append_converted(out, "\n", 1, CHARCODE_LATIN1, charcode);
    append_converted(out, quoted, quotedlen, CHARCODE_UTF8, charcode);
}

}  // namespace

int connector_formatmessage2(connector_t* c, QE* qe, int source, int target, int allowed, int direction,
                             const char* text, int len, vbuf_t* out)
{
    if (out == nullptr)
        return 0;
    vbuf_init(out);
    if (c == nullptr)
        return 0;
    int words[3];
    connector_get_all_flags(c, words);
    int flags = words[0], flags2 = words[1];
    xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG,
            "%s: %s source charcode %d, entry charcode %d, target %d, CHARCODE_CONVERT %d\n", __func__, c->name,
            source, qe_option_getint(qe, QE_KEY_CHARCODE, 0), target,
            (flags2 & CONNECTOR_FLAGBIT_CHARCODE_CONVERT) ? 1 : 0);
    // Without ORIGINAL_CHARCODE the source itself counts as the original.
    int original = qe_option_getint(qe, QE_KEY_ORIGINAL_CHARCODE, source);
    allowed = restrict_unicode(c, original, allowed, flags2);
    int charcode = build_body(c, source, target, allowed, direction, text, len, out);
    bool unicode = source == CHARCODE_UCS2 || source == CHARCODE_UTF8;
    // Leaving here skips more than the mapping: the quoted reply, the substitutions and
    // FORCE_CHARCODE do not apply either.
    if ((unicode && (flags & CONNECTOR_FLAGBIT_NOUCS2MAPPING)) ||
        (source == CHARCODE_8BIT && (flags & CONNECTOR_FLAGBIT_NOBINARYMAPPING)))
        return charcode;
    if (direction == RECODE_OUT)
        append_quoted_reply(c, qe, charcode, out);
    // Runs after the quoted reply was added, so mapping and substitutions change the quoted text
    // too. The substitutions see the mapped text; swapping the two calls would change what their
    // rules match.
    apply_mapping(c, direction, out);
    apply_substitutions(c->regexp_message, out);
    if (direction == RECODE_OUT && c->force_charcode != INT_MIN) {
        xlog_cb(connector_logcheck, c, c->rotate_params, LOG_DEBUG, "%s: %s overriding with FORCE_CHARCODE %d\n",
                __func__, c->name, c->force_charcode);
        // Changes only the charcode reported, not the bytes, which remain in the encoding built
        // above. INT_MIN marks the setting as absent, so 0 can be forced.
        return c->force_charcode;
    }
    return charcode;
}

int connector_formatmessage_in(connectorchild_t* cc, QE* qe, const char* text, int len)
{
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr)
        return 0;
    connector_t* c = cc->connector;
    // A stored charcode of 0 and a missing one look the same here, and both take the connector's
    // default.
    int source = qe_option_getint(qe, QE_KEY_CHARCODE, 0);
    if (source == 0 && c->default_charcode_text_in > 0)
        source = c->default_charcode_text_in;
    int target = charcode_other(source, global_text_charcode());
    // The soft default is applied after target was computed, so it changes how the input is read
    // but not the target. Moving it up would make it act like the firm default above.
    if (source == 0 && c->default_charcode_text_in_soft > 0) {
        source = c->default_charcode_text_in_soft;
        xlog_cb(connectorchild_logcheck, cc, c->rotate_params, LOG_DEBUG, "%s: %s interpreting input as %d (%s)\n",
                __func__, cc->nameno, source, charset_name(source));
    }
    TextBuf body;
    int charcode = connector_formatmessage2(c, qe, source, target, TEXT_ENCODINGS_IN, RECODE_IN, text, len, &body.b);
    // The entry is changed only once the new body is complete in its own buffer; charcode and text
    // are replaced together because neither can be read without the other.
    qe_option_replaceint(qe, QE_KEY_CHARCODE, charcode);
    qe_option_replace2(qe, QE_KEY_MESSAGE, vbuf_notnull(&body.b), vbuf_length(&body.b));
    return vbuf_length(&body.b);
}

void connector_formatmessage_out(connectorchild_t* cc, QE* qe, int src_charcode, int* dest_charcode, vbuf_t* out)
{
    // Both results are cleared before the checks, so a caller that passed a missing child or entry
    // finds charcode 0 and an empty body.
    if (dest_charcode != nullptr)
        *dest_charcode = 0;
    if (out == nullptr)
        return;
    vbuf_init(out);
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr)
        return;
    connector_t* c = cc->connector;
    int target = charcode_other(src_charcode, c->default_charcode_text_out);
    int len = 0;
    const char* text = qe_get_message(qe, &len, nullptr);
    int charcode = connector_formatmessage2(c, qe, src_charcode, target, static_cast<int>(c->supported_output_encodings),
                                            RECODE_OUT, text, len, out);
    if (dest_charcode != nullptr)
        *dest_charcode = charcode;
}

int connector_getcharcode(connector_t* connector, QE* qe)
{
    (void)connector;
    // INT_MIN tells a missing option from a stored 0: a stored 0 is returned as it is, and only a
    // missing one falls back to the global default.
    int charcode = qe_option_getint(qe, QE_KEY_CHARCODE, INT_MIN);
    return charcode != INT_MIN ? charcode : global_text_charcode();
}

char* connector_getkeyword(connector_t* c, QE* qe, int* len)
{
    if (len != nullptr)
        *len = 0;
    int keylen = 0;
    const char* keyword = qe_option_get2(qe, QE_KEY_KEYWORD, &keylen);
    if (keyword == nullptr)
        return nullptr;
    TextBuf result;
    vbuf_append2(&result.b, keyword, keylen);
    if (c != nullptr) {
        // Substitutions come before the mapping here, the reverse of the order used for the body,
        // so keyword rules match the unmapped keyword.
        apply_substitutions(c->regexp_keyword, &result.b);
        apply_mapping(c, MAPPINGTYPE_OUT, &result.b);
    }
    if (len != nullptr)
        *len = vbuf_length(&result.b);
    // The bytes pass to the caller, out of reach of the TextBuf destructor. The length has to be
    // read before this, while the buffer still holds them.
    return vbuf_steal(&result.b);
}

void road_text_install(void)
{
    qe_ctservices_t services = {};
    services.getkeyword = [](connectorthread_t* ct, QE* qe, int* keylen) {
        // The callbacks follow ct->cc without a check, so the thread must have a child; only
        // formatmessage_out passes cc on to a function that accepts NULL.
        return connector_getkeyword(ct->cc->connector, qe, keylen);
    };
    services.getcharcode = [](connectorthread_t* ct, QE* qe) { return connector_getcharcode(ct->cc->connector, qe); };
    services.formatmessage_out = [](connectorthread_t* ct, QE* qe, int src_charcode, int* dest_charcode, vbuf_t* out) {
        connector_formatmessage_out(ct->cc, qe, src_charcode, dest_charcode, out);
    };
    services.get_vp = [](connectorthread_t* ct, QE* qe) { return connector_get_vp(ct->cc->connector, qe); };
    qe_ctservices_install(&services);
}
