/*
 * Reads the CONNECTOR settings that shape addresses, texts, reports and retries into fields, lists
 * and flag words of a connector_t. road_keys_register ties each key to a reader; the reader takes
 * the key's text through connector_keyreader_t, writes to r.c and returns CONNECTOR_KEY_OK,
 * CONNECTOR_KEY_FAIL or the verdict of r.soft_fail(). Keys with several values are gathered in a
 * connector_keyvalues_t, which some readers hand on to the parsers at the end. Several readers
 * consult fields they do not set, such as protocol, type, parsemessage and failover_all, so those
 * must hold their values before the reader runs.
 */
#include "road/roadkeys.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "connector/connectorkeys.h"
#include "connector/connectorparse.h"
#include "model/dynconf3.h"
#include "model/mapping.h"
#include "road/roaddlr.h"
#include "road/roadretryscheme.h"

namespace {

const char* value_text(const pbuf_t* values, int i)
{
    return vbuf_tostring(static_cast<const vbuf_t*>(pbuf_getat(values, i)));
}

/* Scans one REPLACEPREFIX value into list. */
class ReplacementScanner {
public:
    ReplacementScanner(connector_t* c, list_t* list) : c_(c), list_(list) {}

    // One pass over the characters, with in_new_ telling which side of the slash is being filled.
    // "00/+, 0/+49" gives 00 -> + at the comma and 0 -> +49 at the end of the text. A second slash
    // closes an entry just as a comma does, so "1/2/3/4" gives 1 -> 2 and 3 -> 4.
    void scan(std::string_view text)
    {
        for (size_t i = 0; i < text.size(); i++) {
            char ch = text[i];
            // Only unquoted blanks get here: the backslash branch takes the character after it by
            // itself, so a quoted blank stays in the text.
            if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
                continue;
            // Stepping i here keeps the quoted character away from the separator tests below, so
            // "\," or "\/" puts a comma or slash into the text.
            if (ch == '\\') {
                /* A backslash ending the value has nothing to quote: it is
                 * dropped rather than read past. */
                if (++i < text.size())
                    current().push_back(text[i]);
                continue;
            }
            if (ch == '/' && !in_new_) {
                in_new_ = true;
            } else if (ch == '/' || (ch == ',' && in_new_)) {
                complete();
            } else if (ch == ',') {
                // A comma before the slash means the entry has no replacement side. It is logged
                // and dropped, and the scan goes on with the next entry.
                connector_conflog(c_, LOG_DEBUG, "%s: Ignore `%s'\n", "connector_parse_replacements", old_.c_str());
                reset();
            } else {
                current().push_back(ch);
            }
        }
        // The end of the value closes an open entry like a comma would. "00/" therefore counts as
        // complete and replaces 00 with nothing.
        if (in_new_)
            complete();
        // The same scanner goes on to the next value, so old text without a slash must not run
        // into it.
        reset();
    }

private:
    // The side being filled, returned by reference so that the scan can append to it without
    // testing in_new_ itself.
    std::string& current() { return in_new_ ? new_ : old_; }
    void reset()
    {
        old_.clear();
        new_.clear();
        in_new_ = false;
    }
    // Turns the two collected sides into one replace_t and starts afresh. The texts must be in the
    // entry's buffers before reset() empties old_ and new_.
    void complete()
    {
        connector_conflog(c_, LOG_DEBUG, "%s: Add `%s' -> `%s'\n", "connector_parse_replacements", old_.c_str(),
                          new_.c_str());
        replace_t* r = static_cast<replace_t*>(zek_calloc(1, sizeof(replace_t)));
        vbuf_init0(&r->oldstr);
        vbuf_init0(&r->newstr);
        vbuf_append2(&r->oldstr, old_.data(), static_cast<int>(old_.size()));
        vbuf_append2(&r->newstr, new_.data(), static_cast<int>(new_.size()));
        list_insertx(list_, r);
        reset();
    }

    // Connector and list are borrowed: the scanner frees neither, and both must outlive it.
    connector_t* c_;
    list_t* list_;
    std::string old_;
    std::string new_;
    bool in_new_ = false;
};


/* RETRYSCHEME: the rows of every file named, along the INHERIT chain. */
int read_retryscheme(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    // Without a value the scheme the connector already has stays in place.
    if (values.size() == 0)
        return CONNECTOR_KEY_OK;
    /* The scheme reader takes plain file names; they point into values. */
    std::unique_ptr<pbuf_t, void (*)(pbuf_t*)> names(pbuf_create(4, 4, PBUF_NOTOWNED), pbuf_free);
    // names is declared after values and so is destroyed first; with PBUF_NOTOWNED its release
    // leaves the strings to values.
    for (int i = 0; i < values.size(); i++)
        pbuf_append(names.get(), const_cast<char*>(values.at(i)));
    r.c->retryscheme = connector_retryscheme_loadlist(names.get());
    return CONNECTOR_KEY_OK;
}

// Picks the connector field for a key as a pointer to member, which lets one reader serve all four
// variants. The default branch stands for plain REPLACEPREFIX, so a new variant needs its own case
// or it would overwrite that list.
list_t* connector_t::*replacement_member(conf_name_t key)
{
    switch (key) {
    case CONF_CONNECTOR_REPLACEPREFIX_IN:
        return &connector_t::replacements_in;
    case CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR:
        return &connector_t::replacements_source;
    case CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN:
        return &connector_t::replacements_source_in;
    default:
        return &connector_t::replacements;
    }
}

/* REPLACEPREFIX and its variants: the rules of every value along the
 * INHERIT chain replace the previous ones, also with none. */
int read_replacements(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    // A reference to the connector's field, so the assignment below stores the new list there.
    list_t*& list = r.c->*replacement_member(key);
    // The old entries go before the list that holds them. The parser returns null when no entry is
    // complete, so "no rules" ends up as a null field and not as an empty list.
    connector_clear_replacements(list);
    if (list != nullptr)
        list_destroy(list);
    list = connector_parse_replacements(r.c, values.get());
    return CONNECTOR_KEY_OK;
}

// An absent key and an empty value both leave the current masquerade key alone. Text the parser
// refuses fails the key outright, without asking r.soft_fail().
int read_masquerade(connector_keyreader_t& r, conf_name_t key, int, int)
{
    std::optional<std::string> value = r.text(key);
    if (!value)
        return CONNECTOR_KEY_OK;
    return connector_parse_masquerade(r.c, value->c_str()) == 0 ? CONNECTOR_KEY_OK : CONNECTOR_KEY_FAIL;
}

// A null matcher can mean "no values" or "does not compile"; only the failed flag tells them
// apart, and only the second fails the key.
int read_valid_destaddr(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    int failed = 0;
    r.c->valid_destaddr_in = connector_compile_regexplist(r.c, values.get(), &failed);
    return failed ? CONNECTOR_KEY_FAIL : CONNECTOR_KEY_OK;
}

// Works like replacement_member: the default branch stands for REGEXP_DESTADDR_IN, the one
// registered substitution key without a case.
sublist_t* connector_t::*sublist_member(conf_name_t key)
{
    switch (key) {
    case CONF_CONNECTOR_REGEXP_MESSAGE:
        return &connector_t::regexp_message;
    case CONF_CONNECTOR_REGEXP_KEYWORD:
        return &connector_t::regexp_keyword;
    case CONF_CONNECTOR_REGEXP_SOURCEADDR:
        return &connector_t::regexp_sourceaddr;
    case CONF_CONNECTOR_REGEXP_SOURCEADDR_IN:
        return &connector_t::regexp_sourceaddr_in;
    case CONF_CONNECTOR_REGEXP_DESTADDR:
        return &connector_t::regexp_destaddr;
    default:
        return &connector_t::regexp_destaddr_in;
    }
}

/* REGEXP_MESSAGE, REGEXP_KEYWORD and the address substitution lists:
 * each value a rule, added to the connector's list. */
int read_sublist(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_keyvalues_t values(r, key);
    sublist_t*& list = r.c->*sublist_member(key);
    for (int i = 0; i < values.size(); i++)
        sublist_append(&list, values.at(i), -1);
    bool addresses_in = key == CONF_CONNECTOR_REGEXP_SOURCEADDR_IN || key == CONF_CONNECTOR_REGEXP_DESTADDR_IN;
    /* DEFAULT_MSGTYPE may come later in the table: its text decides. */
    std::optional<std::string> msgtype = r.text(CONF_CONNECTOR_DEFAULT_MSGTYPE);
    // An absent DEFAULT_MSGTYPE counts as SMS here, as do the two names that read_msgtype maps to
    // type 1.
    bool sms = !msgtype || *msgtype == "NORMAL" || *msgtype == "SMS";
    bool incoming = r.c->type == CONNECTOR_TYPE_INCOMING;
    // The built-in rule is a fallback for incoming SMTP connectors that carry SMS. A single
    // configured value for the key turns it off, and the rule then has to be written out if it is
    // still wanted. With it, "4711@host" becomes "4711".
    if (values.size() == 0 && addresses_in && r.c->protocol == PROTOCOL_SMTP && incoming && sms) {
        /* Mail addresses arrive with their domain; numbers are wanted. */
        sublist_append(&list, "s/@.*//", -1);
        // Two keys can get here, so the log line looks up which one took the default; the "?"
        // keeps a null name away from %s.
        const char* name = dynconf3_get_keyname(key);
        connector_conflog(r.c, LOG_DEBUG, "%s: %s using default %s `s/@.*//'\n", "connector_readkeys", r.c->name,
                          name != nullptr ? name : "?");
    }
    return CONNECTOR_KEY_OK;
}

/* MAPPING: the character mapping file of the connector's texts. */
int read_mapping(connector_keyreader_t& r, conf_name_t key, int, int)
{
    std::optional<std::string> file = r.text(key);
    // An empty file name is treated like an absent key and does not clear a mapping set before.
    if (!file || file->empty())
        return CONNECTOR_KEY_OK;
    r.c->mapping = mapping_load(file->c_str());
    // Whether a file that cannot be loaded stops the connector is left to r.soft_fail(); if it
    // lets this pass, the connector runs with a null mapping.
    return r.c->mapping != nullptr ? CONNECTOR_KEY_OK : r.soft_fail();
}

/* FORCE_DLR and DEFAULT_DLR are the defaults of their _IN and _OUT keys. */
int read_dlr_pair(connector_keyreader_t& r, conf_name_t both, conf_name_t in, conf_name_t out, long fallback, dlrvalue_t* inbound,
                  dlrvalue_t* outbound)
{
    // The common key is resolved first and then serves as the fallback of both directions.
    // FORCE_DLR=3 with FORCE_DLR_IN=1 gives 1 inbound and 3 outbound; with none of the three set,
    // both get the fallback passed in.
    long value = r.number_or(both, fallback);
    *inbound = connector_clamp_int(r.number_or(in, value));
    *outbound = connector_clamp_int(r.number_or(out, value));
    return CONNECTOR_KEY_OK;
}

// With none of the three keys set, both directions are set to -1, where read_default_dlr uses 0.
int read_force_dlr(connector_keyreader_t& r, conf_name_t, int, int)
{
    return read_dlr_pair(r, CONF_CONNECTOR_FORCE_DLR, CONF_CONNECTOR_FORCE_DLR_IN, CONF_CONNECTOR_FORCE_DLR_OUT, -1,
                         &r.c->force_dlr_in, &r.c->force_dlr_out);
}

// Shares the resolution of read_force_dlr, but an unset group ends as 0 in both directions.
int read_default_dlr(connector_keyreader_t& r, conf_name_t, int, int)
{
    return read_dlr_pair(r, CONF_CONNECTOR_DEFAULT_DLR, CONF_CONNECTOR_DEFAULT_DLR_IN, CONF_CONNECTOR_DEFAULT_DLR_OUT, 0,
                         &r.c->default_dlr_in, &r.c->default_dlr_out);
}

/* Present but empty removes validity periods; text that does not start
 * with a number leaves the value unforced. */
int read_force_vp(connector_keyreader_t& r, conf_name_t key, int, int)
{
    std::optional<std::string> value = r.text(key);
    if (!value)
        return CONNECTOR_KEY_OK;
    // An empty value must be caught before the number is parsed: strtol would find no digits in
    // it, and it would look like text to be ignored.
    if (value->empty()) {
        r.c->force_vp = -2;
        return CONNECTOR_KEY_OK;
    }
    char* end = nullptr;
    long vp = strtol(value->c_str(), &end, 10);
    // strtol leaves end at the start when it finds no number. "60min" gives 60, while "abc" keeps
    // the value force_vp had.
    if (end != value->c_str())
        r.c->force_vp = connector_clamp_int(vp);
    return CONNECTOR_KEY_OK;
}

// The protocols for which UTF8 is accepted as a default character code, in both directions.
bool text_protocol_any(const connector_t* c)
{
    return c->protocol == PROTOCOL_HTTP || c->protocol == PROTOCOL_DLL || c->protocol == PROTOCOL_EBE;
}

// Applies the incoming default code. GSM7 and LATIN1 also set the soft default; UTF8 leaves that
// one as it was. A refused code changes no field and does not turn conversion on, even when
// r.soft_fail() lets the connector go on.
int charcode_in(connector_keyreader_t& r, int code)
{
    if (code == CHARCODE_GSM7 || code == CHARCODE_LATIN1) {
        r.c->default_charcode_text_in = code;
        r.c->default_charcode_text_in_soft = code;
    } else if (code == CHARCODE_UTF8 && text_protocol_any(r.c)) {
        r.c->default_charcode_text_in = code;
    } else {
        connector_conflog(r.c, LOG_WARNING,
                          "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The only valid values for "
                          "protocol %s are %s.\n",
                          "connector_readkeys", r.c->name, code, connector_getprotocolstr(r.c->protocol),
                          text_protocol_any(r.c) ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
        return r.soft_fail();
    }
    r.c->flags2 |= CONNECTOR_FLAGBIT_CHARCODE_CONVERT;
    return CONNECTOR_KEY_OK;
}

// Applies the outgoing default code and narrows supported_output_encodings to match. The field and
// the conversion flag are written only after the code has been accepted, so a refusal leaves
// everything as it was.
int charcode_out(connector_keyreader_t& r, int code)
{
    // JSON over HTTP takes no outgoing default: the code is passed over before it is checked, so
    // even an invalid one is accepted here.
    if (r.c->protocol == PROTOCOL_HTTP && r.c->subprotocol == SUBPROTOCOL_JSON)
        return CONNECTOR_KEY_OK;
    bool dll_or_ebe = r.c->protocol == PROTOCOL_DLL || r.c->protocol == PROTOCOL_EBE;
    uint32_t& encodings = r.c->supported_output_encodings;
    // Each branch clears the bits its code rules out, and only LATIN1 also sets one. Starting from
    // 0x3F, GSM7 leaves 0x1F, LATIN1 0x3A, UCS2 0x10 and UTF8 0x0E.
    if (code == CHARCODE_GSM7) {
        encodings &= ~0x20u;
    } else if (code == CHARCODE_LATIN1) {
        encodings = (encodings & ~0x5u) | 0x20u;
    } else if (code == CHARCODE_UCS2 && dll_or_ebe) {
        encodings &= ~0x2Fu;
    } else if (code == CHARCODE_UTF8 && text_protocol_any(r.c)) {
        encodings &= ~0x31u;
    } else {
        // The list in the message must follow the conditions above: UCS2 is for DLL and EBE only,
        // UTF8 for those two and HTTP.
        const char* valid = r.c->protocol == PROTOCOL_HTTP
                                ? "GSM7, LATIN1 and UTF8"
                                : (dll_or_ebe ? "GSM7, LATIN1, UTF8 and UCS2" : "GSM7 and LATIN1");
        connector_conflog(r.c, LOG_WARNING,
                          "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The only valid values "
                          "for protocol %s are %s.\n",
                          "connector_readkeys", r.c->name, code, connector_getprotocolstr(r.c->protocol), valid);
        return r.soft_fail();
    }
    r.c->default_charcode_text_out = code;
    r.c->flags2 |= CONNECTOR_FLAGBIT_CHARCODE_CONVERT;
    return CONNECTOR_KEY_OK;
}

/* DEFAULT_CHARCODE_TEXT is the default of its _IN and _OUT keys. */
int read_charcodes(connector_keyreader_t& r, conf_name_t, int, int)
{
    std::optional<long> both = r.number(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT);
    std::optional<long> in = r.number(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN);
    std::optional<long> out = r.number(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT);
    // A direction's own key wins and the common one fills the gap. After this an empty optional
    // means that neither key was given.
    if (!in)
        in = both;
    if (!out)
        out = both;
    // The global setting alone is enough to turn conversion on, even for a connector without a
    // character code of its own.
    if (dynconf3_get_long_value(r.creation->dc3, CONF_DEFAULT_CHARCODE_TEXT, 0) > 0)
        r.c->flags2 |= CONNECTOR_FLAGBIT_CHARCODE_CONVERT;
    // Incoming is applied first; if it fails, the outgoing code is not looked at.
    if (in && charcode_in(r, connector_clamp_int(*in)) != CONNECTOR_KEY_OK)
        return CONNECTOR_KEY_FAIL;
    if (out && charcode_out(r, connector_clamp_int(*out)) != CONNECTOR_KEY_OK)
        return CONNECTOR_KEY_FAIL;
    // Dynamic HTTP connectors default to UTF8, but only if neither the _OUT nor the common key is
    // there. This path bypasses charcode_out, so supported_output_encodings is not narrowed.
    if (!out && r.c->protocol == PROTOCOL_HTTP && r.c->subprotocol == SUBPROTOCOL_DYNAMIC) {
        r.c->default_charcode_text_out = CHARCODE_UTF8;
        r.c->flags2 |= CONNECTOR_FLAGBIT_CHARCODE_CONVERT;
    }
    connector_conflog(r.c, LOG_DEBUG2, "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n",
                      "connector_readkeys", r.c->name, (r.c->flags2 & CONNECTOR_FLAGBIT_CHARCODE_CONVERT) ? "yes" : "no",
                      r.c->default_charcode_text_out, r.c->force_charcode, r.c->default_charcode_text_in_soft);
    return CONNECTOR_KEY_OK;
}

int read_msgtype(connector_keyreader_t& r, conf_name_t key, int, int)
{
    if (std::optional<std::string> value = r.text(key)) {
        // Names are compared exactly, so lower case is not recognized. NORMAL and SMS share type
        // 1, and the plain numbers tested further down are the ones in this table.
        static constexpr struct {
            const char* name;
            xlp_msgtype_t type;
        } kTypes[] = {{"NORMAL", static_cast<xlp_msgtype_t>(1)}, {"SMS", static_cast<xlp_msgtype_t>(1)},
                      {"EMAIL", static_cast<xlp_msgtype_t>(6)},  {"MMS", static_cast<xlp_msgtype_t>(7)},
                      {"FAX", static_cast<xlp_msgtype_t>(8)}};
        bool known = false;
        for (const auto& t : kTypes)
            if (*value == t.name) {
                r.c->default_msgtype = t.type;
                known = true;
            }
        if (!known) {
            connector_conflog(r.c, LOG_ERROR, "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n", "connector_readkeys",
                              r.c->name, value->c_str());
            // The type falls back to 1 before r.soft_fail() is asked, so a connector that may go
            // on runs as an SMS one.
            r.c->default_msgtype = static_cast<xlp_msgtype_t>(1);
            if (r.soft_fail() != CONNECTOR_KEY_OK)
                return CONNECTOR_KEY_FAIL;
        }
        // PARSEMESSAGE goes with types 1 and 7 only. EMAIL, for example, is type 6, and the
        // connector is then left with 0 instances while the key itself still succeeds. This relies
        // on parsemessage having been read already.
        if (r.c->parsemessage != nullptr && r.c->default_msgtype != 1 && r.c->default_msgtype != 7) {
            connector_conflog(r.c, LOG_WARNING, "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n",
                              "connector_readkeys", value->c_str());
            r.c->instances = 0;
        }
    }
    // Stands outside the block above, so it also covers a type the connector had before with no
    // DEFAULT_MSGTYPE given. It only warns and does not fail the key.
    if (r.c->protocol == PROTOCOL_SMTP && r.c->type == CONNECTOR_TYPE_INCOMING && r.c->default_msgtype == 6 &&
        connector_option_get(r.c, XLP_KEY_DOMAIN) == nullptr)
        connector_conflog(r.c, LOG_WARNING, "%s: Missing domain name for incoming SMTP connector %s\n",
                          "connector_readkeys", r.c->name);
    return CONNECTOR_KEY_OK;
}

// Keeps longmessage within 1 to 255 whether the value was just read or already there: 0 becomes 1
// and 300 becomes 255.
int read_longmessage(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_update_if_set(r.section, key, &r.c->longmessage);
    if (r.c->longmessage < 1)
        r.c->longmessage = 1;
    if (r.c->longmessage > 255) {
        // Logged before the assignment, so that the line shows the value that was configured.
        connector_conflog(r.c, LOG_DEBUG, "%s: Value %d for LONGMESSAGE on connector %s too large, set to 255.\n",
                          "connector_readkeys", r.c->longmessage, r.c->name);
        r.c->longmessage = 255;
    }
    return CONNECTOR_KEY_OK;
}

/* BINARYMAPPING above 0 turns the mapping of binary messages on. */
int read_binarymapping(connector_keyreader_t& r, conf_name_t key, int, int)
{
    // The flag is a negative one, so turning the mapping on means clearing it. A value of 0 or
    // less does not set it; it stays as it was.
    if (r.number_or(key, 0) > 0)
        r.c->flags &= ~CONNECTOR_FLAGBIT_NOBINARYMAPPING;
    return CONNECTOR_KEY_OK;
}

int read_longmode(connector_keyreader_t& r, conf_name_t key, int, int)
{
    std::optional<std::string> value = r.text(key);
    if (!value)
        return CONNECTOR_KEY_OK;
    // Both names must match exactly. Other text, including an empty value, fails the key without
    // asking r.soft_fail(), and longmode keeps its value.
    if (*value == "TRUNCATE" || *value == "REJECT") {
        r.c->longmode = *value == "TRUNCATE" ? XLP_LONGMODE_TRUNCATE : XLP_LONGMODE_REJECT;
        return CONNECTOR_KEY_OK;
    }
    connector_conflog(r.c, LOG_WARNING, "%s: Unrecognized LONGMODE setting `%s' on connector %s\n",
                      "connector_readkeys", value->c_str(), r.c->name);
    return CONNECTOR_KEY_FAIL;
}

int read_failover_all_to_self(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_set_flag(r.section, key, &r.c->flags2, CONNECTOR_FLAGBIT_FAILOVER_ALL_TO_SELF);
    // The clash shows only if failover_all is already filled when this reader runs.
    if (!(r.c->flags2 & CONNECTOR_FLAGBIT_FAILOVER_ALL_TO_SELF) || r.c->failover_all == nullptr)
        return CONNECTOR_KEY_OK;
    connector_conflog(r.c, LOG_ERROR,
                      "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and can't both be "
                      "set. FAILOVER_ALL ignored.\n",
                      "connector_readkeys", r.c->name);
    // FAILOVER_ALL_TO_SELF wins: its flag stays set and the other setting is released. The pointer
    // is cleared so that nothing later uses or frees the old text again.
    zek_free(r.c->failover_all);
    r.c->failover_all = nullptr;
    return r.soft_fail();
}

/* AUTOMATICTONNPI and the TON and NPI it gives each address class. */
int read_automatictonnpi(connector_keyreader_t& r, conf_name_t key, int, int)
{
    connector_set_flag(r.section, key, &r.c->flags, CONNECTOR_FLAGBIT_AUTOMATICTONNPI);
    // The DEFAULT_TON and DEFAULT_NPI values fall back to the connector's own outgoing source
    // settings, so these must be filled in beforehand.
    const addressinfo_t& source = r.c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT];
    // Built on each call and not static, because two of its fallbacks come from the connector at
    // hand.
    const struct {
        conf_name_t key;
        int index;
        long fallback;
    } kValues[] = {
        {CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON, TONNPI_SHORTCODE_TON, 3},
        {CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI, TONNPI_SHORTCODE_NPI, 0},
        {CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON, TONNPI_ALPHA_TON, 5},
        {CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI, TONNPI_ALPHA_NPI, 0},
        {CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON, TONNPI_DEFAULT_TON, source.ton},
        {CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI, TONNPI_DEFAULT_NPI, source.npi},
    };
    // The values are stored whether or not the flag is on. Without any of the keys, short codes
    // get TON 3, alphanumeric addresses TON 5, and both get NPI 0.
    for (const auto& v : kValues)
        r.c->tonnpi_values[v.index] = connector_clamp_int(r.number_or(v.key, v.fallback));
    return CONNECTOR_KEY_OK;
}

/* The protocol's delivery-report support is the default of DLR_SUPPORT.
 * It reads the flag words under their lock, so the pass lets go of it. */
int read_dlr_support(connector_keyreader_t& r, conf_name_t key, int, int)
{
    // The caller must hold flaglock on entry and has it again on return. Calling
    // connector_dlrsupport with the lock held would have it wait for a lock its own thread owns.
    // Other threads may change the flag words in the gap, so no copy of them may be carried across
    // it.
    mutex_unlock(r.c->flaglock);
    int supported = connector_dlrsupport(r.c);
    mutex_lock(r.c->flaglock);
    // The protocol's answer is written first and the key applied after it, so an explicit
    // DLR_SUPPORT overrides the default. Swapping the two would lose the configured value.
    if (supported)
        r.c->flags2 |= CONNECTOR_FLAGBIT_DLR_SUPPORT;
    else
        r.c->flags2 &= ~CONNECTOR_FLAGBIT_DLR_SUPPORT;
    connector_set_flag(r.section, key, &r.c->flags2, CONNECTOR_FLAGBIT_DLR_SUPPORT);
    return CONNECTOR_KEY_OK;
}

}  // namespace

// All values go through one scanner into one list, in the order they are given. The list belongs
// to the caller, who also has to release its entries, as read_replacements does.
list_t* connector_parse_replacements(connector_t* connector, const pbuf_t* values)
{
    list_t* list = list_create_fast(LISTTYPE_LL, nullptr);
    ReplacementScanner scanner(connector, list);
    for (int i = 0; i < pbuf_size(values); i++)
        scanner.scan(value_text(values, i));
    // Callers can take null as "no rules". The list holds no entries at this point, so destroying
    // it is enough.
    if (list_size(list) == 0) {
        list_destroy(list);
        return nullptr;
    }
    return list;
}

// The caller owns the matcher returned. failed is written at once and so must not be null.
regexp_matcher_t* connector_compile_regexplist(connector_t* connector, const pbuf_t* values, int* failed)
{
    *failed = 0;
    if (pbuf_size(values) == 0)
        return nullptr;
    std::string expression;
    for (int i = 0; i < pbuf_size(values); i++) {
        connector_conflog(connector, LOG_DEBUG, "%s: %s valid destaddr `%s'\n", __func__, connector->name,
                          value_text(values, i));
        // Each value gets its own group, so an alternation inside it stays there. Values 49 and
        // 43|41 give "(49)|(43|41)"; the outer group added below makes the anchor hold for every
        // alternative and not just the first.
        expression += (i > 0 ? "|(" : "(") + std::string(value_text(values, i)) + ")";
    }
    /* Anchored: a destination must start with one of them. */
    std::string anchored = "^(?:" + expression + ")";
    regexp_matcher_t* matcher = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    vbuf_t error;
    vbuf_init0(&error);
    long offset = 0;
    // On failure the error text and the matcher are both released, and the caller sees null with
    // failed set to 1.
    if (matcher_compile(matcher, anchored.c_str(), &error, &offset) != 0) {
        connector_conflog(connector, LOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n",
                          __func__, connector->name, expression.c_str(), vbuf_tostring(&error), offset);
        vbuf_freeptr(&error);
        zek_free(matcher);
        *failed = 1;
        return nullptr;
    }
    vbuf_freeptr(&error);
    return matcher;
}

int connector_parse_masquerade(connector_t* connector, const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    std::string_view value(text);
    size_t colon = value.find(':');
    // Without a colon, find() gives npos and substr takes the whole text as the key. The first
    // colon ends the key, so a key cannot contain one.
    std::string_view key = value.substr(0, colon);
    if (key.size() != 5) {
        connector_conflog(connector, LOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n",
                          __func__, connector->name);
        return -1;
    }
    int length = 0;
    // "abcde:3" gives prefix length 3, plain "abcde" gives 0. A negative result from the decimal
    // parser marks a length that cannot be read.
    if (colon != std::string_view::npos && (length = connector_parse_decimal(value.substr(colon + 1))) < 0) {
        connector_conflog(connector, LOG_ERROR, "%s: Connector %s, MASQUERADE key has invalid length part.\n",
                          __func__, connector->name);
        return -1;
    }
    // The old key is released only after both parts have passed, so a refused text leaves the
    // previous key and length in force.
    zek_free(connector->masqkey);
    // key is a view into the text and may be followed by the colon, so it goes through a
    // std::string to get its terminator.
    connector->masqkey = xstrdup(std::string(key).c_str());
    connector->prefixlength = length;
    connector_conflog(connector, LOG_DEBUG, "%s: Connector %s uses masquerade key %s, with prefix length %d\n",
                      __func__, connector->name, connector->masqkey, length);
    return 0;
}

void road_keys_register(void)
{
    connector_key_reader_register(CONF_CONNECTOR_RETRYSCHEME, read_retryscheme);
    // One reader serves the whole group; the key it is called with tells it which list to fill.
    for (conf_name_t key : {CONF_CONNECTOR_REPLACEPREFIX, CONF_CONNECTOR_REPLACEPREFIX_IN,
                            CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN})
        connector_key_reader_register(key, read_replacements);
    connector_key_reader_register(CONF_CONNECTOR_MASQUERADE, read_masquerade);
    connector_key_reader_register(CONF_CONNECTOR_VALID_DESTADDR_IN, read_valid_destaddr);
    for (conf_name_t key : {CONF_CONNECTOR_REGEXP_MESSAGE, CONF_CONNECTOR_REGEXP_KEYWORD, CONF_CONNECTOR_REGEXP_SOURCEADDR,
                            CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, CONF_CONNECTOR_REGEXP_DESTADDR,
                            CONF_CONNECTOR_REGEXP_DESTADDR_IN})
        connector_key_reader_register(key, read_sublist);
    connector_key_reader_register(CONF_CONNECTOR_MAPPING, read_mapping);
    // Only the common key of a group is registered here. Its reader fetches the _IN and _OUT keys
    // itself, as do read_default_dlr and read_charcodes, and read_automatictonnpi does so for its
    // TON and NPI keys.
    connector_key_reader_register(CONF_CONNECTOR_FORCE_DLR, read_force_dlr);
    connector_key_reader_register(CONF_CONNECTOR_FORCE_VP, read_force_vp);
    connector_key_reader_register(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, read_charcodes);
    connector_key_reader_register(CONF_CONNECTOR_DEFAULT_DLR, read_default_dlr);
    connector_key_reader_register(CONF_CONNECTOR_DEFAULT_MSGTYPE, read_msgtype);
    connector_key_reader_register(CONF_CONNECTOR_LONGMESSAGE, read_longmessage);
    connector_key_reader_register(CONF_CONNECTOR_BINARYMAPPING, read_binarymapping);
    connector_key_reader_register(CONF_CONNECTOR_LONGMODE, read_longmode);
    connector_key_reader_register(CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, read_failover_all_to_self);
    connector_key_reader_register(CONF_CONNECTOR_AUTOMATICTONNPI, read_automatictonnpi);
    connector_key_reader_register(CONF_CONNECTOR_DLR_SUPPORT, read_dlr_support);
}

