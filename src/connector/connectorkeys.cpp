/*
 * Reads a connector's configuration section into its connector_t. connector_readkeys walks the
 * table kKeys from top to bottom and calls each row's reader, which stores the value through one
 * of the connector_set_ helpers, refuses it with a log message, or returns CONNECTOR_KEY_FAIL to
 * end the section. The row order is part of the logic, because several readers look at what
 * earlier rows stored. Keys that belong to a layer above go to a function from layer_readers,
 * which has to be registered before sections that use the key are read; without it such a section
 * fails. A refusal is milder: the key is dropped and the walk goes on, and only a test run marks
 * the creation as failed.
 */
#include "connector/connectorkeys.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/throttle.h"
#include "connector/connectorflags.h"
#include "connector/connectorparse.h"
#include "connector/connectorregistry.h"
#include "connector/proxystate.h"
#include "model/xlpkeys.h"

namespace {

// Limits on direction: OUT refuses a key on an incoming connector, IN on an outgoing one. With 0
// the direction is not looked at.
constexpr int OUT = CONNECTOR_KEY_OUT;
constexpr int IN = CONNECTOR_KEY_IN;

// Turns a protocol number into one bit, so that a set of protocols fits into an int and a row can
// carry it as its mask.
constexpr int P(protocol_t protocol)
{
    return CONNECTOR_PROTOBIT(protocol);
}

constexpr int kWindowProtocols = P(PROTOCOL_UCP) | P(PROTOCOL_CIMD2) | P(PROTOCOL_SMPP) | P(PROTOCOL_OIS);
// One bit for each protocol number below PROTOCOL_COUNT, less the one of EBE: with a count of 5,
// (1 << 5) - 1 is 31, five bits. This counts on a protocol's bit being 1 shifted by its number,
// and on the count staying below the width of an int.
constexpr int kAllButEbe = ((1 << PROTOCOL_COUNT) - 1) & ~P(PROTOCOL_EBE);

/* Protocols named in refusal messages, in the order they are named. */
constexpr protocol_t kNamedProtocols[] = {PROTOCOL_CIMD2, PROTOCOL_DLL, PROTOCOL_EBE,  PROTOCOL_GSM, PROTOCOL_HTTP,
                                          PROTOCOL_MM7,   PROTOCOL_SMPP, PROTOCOL_SMTP, PROTOCOL_UCP};

// The result goes into a %s of the log messages, so a key without a name gives "?" instead of a
// null pointer.
const char* keyname(conf_name_t key)
{
    const char* name = dynconf3_get_keyname(key);
    return name != nullptr ? name : "?";
}

// The range is tested before P, which makes a usable bit only from a real protocol number. A
// connector whose protocol is outside the range fits no mask, so keys limited to protocols are
// refused on it. A mask of 0 fits nothing here; connector_valid_option treats 0 as "all" before it
// asks.
bool has_protocol(const connector_t* c, int mask)
{
    return c->protocol >= 0 && c->protocol < PROTOCOL_COUNT && (mask & P(c->protocol)) != 0;
}

bool is_incoming(const connector_t* c)
{
    return c->type == CONNECTOR_TYPE_INCOMING;
}

bool is_outgoing(const connector_t* c)
{
    return c->type == CONNECTOR_TYPE_OUTGOING;
}

/* The text of a key along the INHERIT chain, when present. */
std::optional<std::string> section_text(conf_section_t* section, conf_name_t key)
{
    vbuf_t* text = nullptr;
    int found = 0;
    // found tells a key that is present but empty from one that is missing: the first gives an
    // empty string, the second nullopt. Readers rely on the difference, for instance where an
    // empty value is there to remove something.
    dynconf3_section_get_string_value_or_empty(section, key, &text, &found);
    std::optional<std::string> result;
    // Copied by length into a string of its own, so the result outlives the buffer destroyed
    // below.
    if (found)
        result = std::string(vbuf_notnull(text), static_cast<size_t>(vbuf_length(text)));
    vbuf_destroy(text);
    return result;
}

// Presence is decided by found and not by the value, so a key set to 0 gives 0 while a missing key
// gives nullopt.
std::optional<long> section_number(conf_section_t* section, conf_name_t key)
{
    int found = 0;
    long value = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
    return found ? std::optional<long>(value) : std::nullopt;
}

// Where long has 64 bits a plain cast would lose the upper half: 4294967297 would turn into 1.
// Here it becomes INT_MAX, 2147483647, so a huge setting stays huge.
int clamp_int(long value)
{
    return value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : static_cast<int>(value));
}

}  // namespace

// Gives code outside this source the same limits that the readers here apply.
int connector_clamp_int(long value)
{
    return clamp_int(value);
}

// Appends to out without clearing it. The loop runs over kNamedProtocols and not over the bits, so
// the order of the names is fixed and a protocol outside that list adds nothing. The counter puts
// " and " before each name but the first.
void connector_protonames(int protomask, vbuf_t* out)
{
    int named = 0;
    for (protocol_t protocol : kNamedProtocols) {
        if (!(protomask & P(protocol)))
            continue;
        if (named++ > 0)
            vbuf_append(out, " and ");
        vbuf_append(out, connector_getprotocolstr(protocol));
    }
}

// The gate for keys with limits. The direction is checked first and the protocol only if the
// direction fits, so one call logs at most one message. A refusal returns 0 and the caller skips
// the key, while the section goes on. Only a test run sets creation->rc to -1, so the same stray
// key that fails a verification merely costs a log line in a normal load. Ask only for keys that
// are present, since the refusal is logged whatever the section holds.
int connector_valid_option(creation_t* creation, conf_name_t key, int inout, int protomask)
{
    connector_t* c = creation->connector;
    const char* why = nullptr;
    if ((inout & OUT) && is_incoming(c))
        why = "%s: connector `%s' has option `%s', which can only be used with outgoing connectors\n";
    else if ((inout & IN) && is_outgoing(c))
        why = "%s: connector `%s' has option `%s', which can only be used with incoming connectors\n";
    // Both texts take the same three strings in the same order, so whichever one why points to
    // fits this call.
    if (why != nullptr) {
        connector_conflog(c, LOG_ERROR, why, __func__, c->name, keyname(key));
    } else if (protomask != 0 && !has_protocol(c, protomask)) {
        vbuf_t names;
        vbuf_init0(&names);
        connector_protonames(protomask, &names);
        connector_conflog(c, LOG_ERROR, "%s: connector `%s' has option `%s', which can only be used with the protocols %s\n",
                          __func__, c->name, keyname(key), vbuf_notnull(&names));
        vbuf_freeptr(&names);
    } else {
        return 1;
    }
    if (creation->test)
        creation->rc = -1;
    return 0;
}

// Returns 1 for all but incoming connectors; on those it warns and the caller is expected to skip
// the keyword. It has no creation to mark, so unlike connector_valid_option it does not fail a
// test run.
int connector_outok(connector_t* connector, const char* keyword)
{
    if (!is_incoming(connector))
        return 1;
    connector_conflog(connector, LOG_WARNING, "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n",
                      __func__, keyword, connector->name);
    return 0;
}

// The protocol half of connector_valid_option, for callers that word the list of protocols
// themselves. A mask of 0 is refused here for every protocol; it does not stand for "all".
int connector_validprotocol(creation_t* creation, connector_t* connector, const char* option, int protomask,
                            const char* protonames)
{
    if (has_protocol(connector, protomask))
        return 1;
    connector_conflog(connector, LOG_ERROR, "%s: %s %s can only be used with %s\n", __func__, connector->name, option,
                      protonames);
    if (creation->test)
        creation->rc = -1;
    return 0;
}

// The current value goes in as the default, so a missing key writes back what was there and
// defaults set earlier survive.
void connector_update_if_set(conf_section_t* section, conf_name_t key, int* value)
{
    *value = clamp_int(dynconf3_section_get_long_value(section, key, *value));
}

// The default is the state the bit has now, so a missing key changes nothing. Values above 0 set
// it, 0 and below clear it. With a word of 5 and bit 4, a missing key leaves 5 and a key of 0
// leaves 1.
void connector_set_flag(conf_section_t* section, conf_name_t key, int* word, int bit)
{
    long value = dynconf3_section_get_long_value(section, key, (*word & bit) ? 1 : 0);
    if (value > 0)
        *word |= bit;
    else
        *word &= ~bit;
}

// Presence is tested before the limits: the other way round, a connector would log a refusal for
// each limited key that it never mentions. The return value says whether the key was applied, not
// whether the bit is now on.
int connector_set_flag2(conf_section_t* section, creation_t* creation, conf_name_t key, int inout, int protomask,
                        int* word, int bit)
{
    if (!section_number(section, key) || !connector_valid_option(creation, key, inout, protomask))
        return 0;
    connector_set_flag(section, key, word, bit);
    return 1;
}

// An existing buffer is reset before the read, so the old text does not outlast a key that has
// gone from the section. Returns whether the key was found; the caller decides what a reset buffer
// without a key means.
int connector_set_vbuf(conf_section_t* section, conf_name_t key, vbuf_t** buffer)
{
    int found = 0;
    if (*buffer != nullptr)
        vbuf_init(*buffer);
    dynconf3_section_get_string_value_or_empty(section, key, buffer, &found);
    return found;
}

// Three outcomes: a missing key leaves the buffer as it was, a refused key resets it, and an
// accepted key reads the new text. Both of the first two return 0.
int connector_set_vbuf2(conf_section_t* section, creation_t* creation, conf_name_t key, int inout, int protomask,
                        vbuf_t** buffer)
{
    if (!section_text(section, key))
        return 0;
    if (!connector_valid_option(creation, key, inout, protomask)) {
        if (*buffer != nullptr)
            vbuf_init(*buffer);
        return 0;
    }
    return connector_set_vbuf(section, key, buffer);
}

// The field owns its text, so the old string is freed and the new one is a copy made by xstrdup;
// the pointer passed in must be null or memory that zek_free can release. A missing key leaves
// null, where the helpers for numbers would keep the old value.
int connector_set_string(conf_section_t* section, creation_t*, conf_name_t key, char** string)
{
    zek_free(*string);
    *string = nullptr;
    std::optional<std::string> text = section_text(section, key);
    if (!text)
        return 0;
    *string = xstrdup(text->c_str());
    return 1;
}

// Returns before the string is touched when the key is missing or refused, so the old text stays.
// That differs from calling connector_set_string directly, which clears the field for a missing
// key.
int connector_set_string2(conf_section_t* section, creation_t* creation, conf_name_t key, int inout, int protomask,
                          char** string)
{
    if (!section_text(section, key) || !connector_valid_option(creation, key, inout, protomask))
        return 0;
    return connector_set_string(section, creation, key, string);
}

// Leaves the value alone when it returns 0. read_ops_window depends on the return value, as it
// passes in a local variable that is not the connector's own setting.
int connector_set_int2(conf_section_t* section, creation_t* creation, conf_name_t key, int inout, int protomask,
                       int* value)
{
    std::optional<long> number = section_number(section, key);
    if (!number || !connector_valid_option(creation, key, inout, protomask))
        return 0;
    *value = clamp_int(*number);
    return 1;
}

// A missing key adds nothing, so options the connector already has are kept. A key that is present
// but empty is still added, as an empty text.
void connector_set_option(conf_section_t* section, creation_t* creation, conf_name_t key, int option)
{
    std::optional<std::string> text = section_text(section, key);
    if (text)
        connector_option_add(creation->connector, option, text->c_str());
}

// With inout and protomask both 0 the check lets every connector through, which is why read_option
// can use this one function for rows with and without limits.
void connector_set_option2(conf_section_t* section, creation_t* creation, conf_name_t key, int option, int inout,
                           int protomask)
{
    if (section_text(section, key) && connector_valid_option(creation, key, inout, protomask))
        connector_set_option(section, creation, key, option);
}

void connector_set_foption(conf_section_t* section, creation_t* creation, conf_name_t key, int option)
{
    std::optional<std::string> text = section_text(section, key);
    if (text)
        connector_foption_add(creation->connector, option, text->c_str());
}

std::optional<std::string> connector_keyreader_t::text(conf_name_t key) const
{
    return section_text(section, key);
}

std::optional<long> connector_keyreader_t::number(conf_name_t key) const
{
    return section_number(section, key);
}

long connector_keyreader_t::number_or(conf_name_t key, long fallback) const
{
    return dynconf3_section_get_long_value(section, key, fallback);
}

bool connector_keyreader_t::valid(conf_name_t key, int inout, int mask) const
{
    return connector_valid_option(creation, key, inout, mask) != 0;
}

// For problems that a running daemon can live with. A normal load gets CONNECTOR_KEY_OK and goes
// on with whatever the reader has settled on; a test run gets CONNECTOR_KEY_FAIL, which stops
// connector_readkeys at this row, so problems in later keys are not reported in the same run.
int connector_keyreader_t::soft_fail() const
{
    if (!creation->test)
        return CONNECTOR_KEY_OK;
    creation->rc = -1;
    return CONNECTOR_KEY_FAIL;
}

// Fails the section in a normal load as well as in a test run, unlike soft_fail: the connector
// would otherwise run without something its configuration asks for.
int connector_keyreader_t::unsupported(conf_name_t key) const
{
    connector_conflog(c, LOG_ERROR, "%s: connector `%s' uses %s, which this build does not support\n",
                      "connector_readkeys", c->name, keyname(key));
    return CONNECTOR_KEY_FAIL;
}

// The list owns the values it collects: the lambda passed to pbuf_create destroys a single vbuf,
// and the destructor frees the list as a whole.
connector_keyvalues_t::connector_keyvalues_t(const connector_keyreader_t& r, conf_name_t key)
    : list_(pbuf_create(4, 4, [](void* v) { vbuf_destroy(static_cast<vbuf_t*>(v)); }))
{
    dynconf3_section_append_pbuf(r.section, key, CONF_TYPE_STRING, list_);
}

connector_keyvalues_t::~connector_keyvalues_t()
{
    pbuf_free(list_);
}

// The text belongs to the list, so the pointer must not be used after this object is gone.
const char* connector_keyvalues_t::at(int i) const
{
    return vbuf_tostring(static_cast<const vbuf_t*>(pbuf_getat(list_, i)));
}

namespace {

constexpr int KEY_OK = CONNECTOR_KEY_OK;
constexpr int KEY_FAIL = CONNECTOR_KEY_FAIL;

using Reader = connector_keyreader_t;
using Values = connector_keyvalues_t;

// Index 0 is flags, 1 is flags2 and everything else is flags3. The CONNECTOR_FLAG macro supplies
// the index together with the bit, which keeps the two from drifting apart in the table.
int* flag_word(const Reader& r, int index)
{
    return index == 0 ? &r.c->flags : (index == 1 ? &r.c->flags2 : &r.c->flags3);
}

// Declared ahead, because a row holds a pointer to a function that itself takes a row.
struct KeyRow;
using key_reader_t = int (*)(Reader& r, const KeyRow& row);

/* One key of the table: how it is read and where it goes. */
struct KeyRow {
    conf_name_t key;
    // Decides which of the fields below count; the functions that build rows fill the unused ones
    // with 0 or null.
    key_reader_t read;
    int inout;  /* OUT, IN or 0 */
    int mask;   /* protocol bits, 0 for all */
    int word;   /* flags: the flag word, 0 flags, 1 flags2, 2 flags3 */
    // The bit within that word. A row built by intoption keeps its "only above 0" switch here
    // instead.
    int bit;
    // The int field that read_number fills, as a pointer to member, so one reader serves many
    // fields; null in rows of other kinds.
    int connector_t::*number;
    // The string field that read_text replaces. It must be one that the connector owns, since the
    // old text is freed.
    char* connector_t::*text;
    int option; /* XLP key number; also the addressinfo index */
};

// The results of the helpers are dropped on purpose: a refused flag leaves the word unchanged and
// must not end the section, so the row reports KEY_OK either way.
int read_flag(Reader& r, const KeyRow& row)
{
    if (row.inout != 0 || row.mask != 0)
        connector_set_flag2(r.section, r.creation, row.key, row.inout, row.mask, flag_word(r, row.word), row.bit);
    else
        connector_set_flag(r.section, row.key, flag_word(r, row.word), row.bit);
    return KEY_OK;
}

int read_number(Reader& r, const KeyRow& row)
{
    // Rows without limits skip the check for presence, as connector_update_if_set keeps the
    // current number by itself when the key is missing.
    if (row.inout != 0 || row.mask != 0)
        connector_set_int2(r.section, r.creation, row.key, row.inout, row.mask, &(r.c->*row.number));
    else
        connector_update_if_set(r.section, row.key, &(r.c->*row.number));
    return KEY_OK;
}

// The branches differ when the key is missing: a row without limits clears the field to null, one
// with limits keeps the text it had. Adding a limit to a row therefore changes this too.
int read_text(Reader& r, const KeyRow& row)
{
    if (row.inout != 0 || row.mask != 0)
        connector_set_string2(r.section, r.creation, row.key, row.inout, row.mask, &(r.c->*row.text));
    else
        connector_set_string(r.section, r.creation, row.key, &(r.c->*row.text));
    return KEY_OK;
}

int read_option(Reader& r, const KeyRow& row)
{
    connector_set_option2(r.section, r.creation, row.key, row.option, row.inout, row.mask);
    return KEY_OK;
}

int read_foption(Reader& r, const KeyRow& row)
{
    connector_set_foption(r.section, r.creation, row.key, row.option);
    return KEY_OK;
}

/* An option given as an integer; bit 1 of row.bit: only above 0. */
int read_intoption(Reader& r, const KeyRow& row)
{
    // The tests run in this order so that a missing key is never refused, while a key on the wrong
    // kind of connector is logged even if its value would have been ignored.
    std::optional<long> value = r.number(row.key);
    if (!value || !r.valid(row.key, row.inout, row.mask) || ((row.bit & 1) && *value <= 0))
        return KEY_OK;
    // For these rows word is not a flag word: 1 sends the number to the forced options, 0 to the
    // ordinary ones.
    if (row.word == 1)
        connector_foption_addint(r.c, row.option, clamp_int(*value));
    else
        connector_option_addint(r.c, row.option, clamp_int(*value));
    return KEY_OK;
}

/* addressinfo keys: row.option is kind * 4 + address * 2 + direction,
 * row.word 0 the text, 1 the TON, 2 the NPI. */
int read_address(Reader& r, const KeyRow& row)
{
    // Takes apart the index that address packs. For 6 the kind is 6 / 4 = 1, the address (6 / 2) %
    // 2 = 1 and the direction 6 % 2 = 0. The address and direction constants have to be 0 or 1 for
    // this to work.
    addressinfo_t* info = &r.c->addressinfo[row.option / 4][(row.option / 2) % 2][row.option % 2];
    if (row.word == 0) {
        connector_set_string(r.section, r.creation, row.key, &info->address);
        return KEY_OK;
    }
    // A missing TON or NPI key leaves the stored number as it is, whereas the text above is
    // cleared when its key is missing.
    std::optional<long> value = r.number(row.key);
    if (value && row.word == 1)
        info->ton = static_cast<xlp_addrton_t>(*value);
    else if (value)
        info->npi = static_cast<xlp_addrnpi_t>(*value);
    return KEY_OK;
}

/* The key, flag word and bit of a flag of connectorflags.h. */
#define FLAG_ROW(name) CONNECTOR_FLAGKEY_##name, CONNECTOR_FLAG(name)

// This and the functions below build rows at compile time, so the table states only what a kind of
// key needs. Left out, inout and mask are 0: no limits.
constexpr KeyRow flag(conf_name_t key, int word, int bit, int inout = 0, int mask = 0)
{
    return {key, read_flag, inout, mask, word, bit, nullptr, nullptr, 0};
}
constexpr KeyRow number(conf_name_t key, int connector_t::*member, int inout = 0, int mask = 0)
{
    return {key, read_number, inout, mask, 0, 0, member, nullptr, 0};
}
constexpr KeyRow text(conf_name_t key, char* connector_t::*member, int inout = 0, int mask = 0)
{
    return {key, read_text, inout, mask, 0, 0, nullptr, member, 0};
}
constexpr KeyRow option(conf_name_t key, int xlpkey, int inout = 0, int mask = 0)
{
    return {key, read_option, inout, mask, 0, 0, nullptr, nullptr, xlpkey};
}
constexpr KeyRow foption(conf_name_t key, int xlpkey)
{
    return {key, read_foption, 0, 0, 0, 0, nullptr, nullptr, xlpkey};
}
/* forced 1: a forced option; positive 1: only values above 0. */
constexpr KeyRow intoption(conf_name_t key, int xlpkey, int inout, int mask, int forced, int positive)
{
    return {key, read_intoption, inout, mask, forced, positive, nullptr, nullptr, xlpkey};
}
// The mirror of read_address: kind 1, address 1 and direction 0 give 1 * 4 + 1 * 2 + 0 = 6. Change
// the two together. The part, text or TON or NPI, travels in the row's word field.
constexpr KeyRow address(conf_name_t key, int part, int kind, int addr, int direction)
{
    return {key, read_address, 0, 0, part, 0, nullptr, nullptr, kind * 4 + addr * 2 + direction};
}
// The limits are only recorded in the row; a reader used here has to check them itself through
// Reader::valid.
constexpr KeyRow special(conf_name_t key, key_reader_t read, int inout = 0, int mask = 0)
{
    return {key, read, inout, mask, 0, 0, nullptr, nullptr, 0};
}

/* The readers registered by the layers above, by key. */
connector_key_reader_fn layer_readers[CONF_NAME_COUNT];
// Functions to call with a creation, kept in the order they were first registered and each held
// once.
std::vector<connector_pass_step_fn> pass_steps;

// A key that is present but empty counts as not used, which is stricter than the presence test of
// section_text.
bool has_value(const Reader& r, conf_name_t key)
{
    std::optional<std::string> value = r.text(key);
    return value && !value->empty();
}

/* Rows whose reader also reads other keys: the row's key first. */
constexpr conf_name_t kKeyGroups[][7] = {
    {CONF_CONNECTOR_FORCE_DLR, CONF_CONNECTOR_FORCE_DLR_IN, CONF_CONNECTOR_FORCE_DLR_OUT, CONF_NAME_COUNT,
     CONF_NAME_COUNT, CONF_NAME_COUNT, CONF_NAME_COUNT},
    {CONF_CONNECTOR_DEFAULT_DLR, CONF_CONNECTOR_DEFAULT_DLR_IN, CONF_CONNECTOR_DEFAULT_DLR_OUT, CONF_NAME_COUNT,
     CONF_NAME_COUNT, CONF_NAME_COUNT, CONF_NAME_COUNT},
    {CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN,
     CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, CONF_NAME_COUNT, CONF_NAME_COUNT, CONF_NAME_COUNT, CONF_NAME_COUNT},
    {CONF_CONNECTOR_AUTOMATICTONNPI, CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON,
     CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI, CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON,
     CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON,
     CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI},
};

/* The key that needs the reader of row key's layer in this section, or
 * CONF_NAME_COUNT when the section does not use it. */
conf_name_t key_in_use(const Reader& r, conf_name_t key)
{
    switch (key) {
    case CONF_CONNECTOR_USERS:
        // USERS_FORCE and USERDB_FORCE count as use as well, and the message then names the plain
        // key. The row of USERS thus answers for four keys that only its reader would handle.
        if (has_value(r, CONF_CONNECTOR_USERS) || has_value(r, CONF_CONNECTOR_USERS_FORCE))
            return CONF_CONNECTOR_USERS;
        if (has_value(r, CONF_CONNECTOR_USERDB) || has_value(r, CONF_CONNECTOR_USERDB_FORCE))
            return CONF_CONNECTOR_USERDB;
        return CONF_NAME_COUNT;
    case CONF_CONNECTOR_ACCESS:
        /* An incoming connector without users is limited to the peers of
         * an access list, which only that layer makes. */
        return has_value(r, key) || (is_incoming(r.c) && !r.users) ? key : CONF_NAME_COUNT;
    case CONF_CONNECTOR_LOCALDOMAINS:
        // LOCALIPS has no row of its own in kKeys, so it is looked for here; with both keys set it
        // is the one named.
        if (has_value(r, CONF_CONNECTOR_LOCALIPS))
            return CONF_CONNECTOR_LOCALIPS;
        return has_value(r, key) ? key : CONF_NAME_COUNT;
    case CONF_CONNECTOR_CHARGES:
        /* A price list is for messages sent: elsewhere it is refused
         * for its direction, and the section goes on. */
        return has_value(r, key) && r.valid(key, OUT, 0) ? key : CONF_NAME_COUNT;
    case CONF_CONNECTOR_NOCHARGEFAILED:
    case CONF_CONNECTOR_CHARGE_SENT_PDUS: {
        /* Turned off, a flag of charging changes nothing to refuse. */
        std::optional<long> on = r.number(key);
        return on && *on > 0 ? key : CONF_NAME_COUNT;
    }
    // CONF_NAME_COUNT fills the shorter groups up to seven and is skipped. The first member with a
    // value is returned rather than the row's own key, so the message names a key that the
    // operator can find in the section.
    case CONF_CONNECTOR_FORCE_DLR:
    case CONF_CONNECTOR_DEFAULT_DLR:
    case CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT:
    case CONF_CONNECTOR_AUTOMATICTONNPI:
        /* Their readers read the keys that they are the default of too. */
        for (const auto& group : kKeyGroups)
            if (group[0] == key)
                for (conf_name_t member : group)
                    if (member != CONF_NAME_COUNT && has_value(r, member))
                        return member;
        return CONF_NAME_COUNT;
    case CONF_CONNECTOR_SATPOOL_LOOKUP:
    case CONF_CONNECTOR_SATPOOL_LOOKUP_IN:
        /* A list: any value along the INHERIT chain uses it. */
        return Values(r, key).size() > 0 ? key : CONF_NAME_COUNT;
    case CONF_CONNECTOR_AUTOWAPPUSH_IN:
    case CONF_CONNECTOR_DLR_TO_SAME_IP: {
        /* Switches: off, they change nothing to refuse. */
        std::optional<long> on = r.number(key);
        return on && *on > 0 ? key : CONF_NAME_COUNT;
    }
    case CONF_CONNECTOR_FORCE_VP:
        /* Present but empty, it removes validity periods. */
        return r.text(key) ? key : CONF_NAME_COUNT;
    default:
        return has_value(r, key) ? key : CONF_NAME_COUNT;
    }
}

/* A key read by the layer that owns its meaning; without that layer a
 * section that uses the key fails. */
int read_layer(Reader& r, const KeyRow& row)
{
    // A registered reader takes over completely: it is called even when the key is missing, gets
    // the row's limits to check for itself, and its result decides whether the section goes on.
    // Without one, an unused key passes and a used key fails the section.
    if (connector_key_reader_fn read = layer_readers[row.key])
        return read(r, row.key, row.inout, row.mask);
    conf_name_t used = key_in_use(r, row.key);
    return used != CONF_NAME_COUNT ? r.unsupported(used) : KEY_OK;
}

constexpr KeyRow layer(conf_name_t key, int inout = 0, int mask = 0)
{
    return {key, read_layer, inout, mask, 0, 0, nullptr, nullptr, 0};
}

int read_prompt(Reader& r, const KeyRow& row)
{
    // The newline is added only after a successful read. With a missing or refused key there may
    // be no buffer to append to, and one kept from before would gain another newline with each
    // read.
    if (connector_set_vbuf2(r.section, r.creation, row.key, row.inout, row.mask, &r.c->prompt))
        vbuf_append(r.c->prompt, "\n");
    return KEY_OK;
}

// connector_set_vbuf leaves a reset buffer behind when the key is missing. Destroying it makes the
// field null, so that "not configured" stays distinct from "configured as empty".
int read_vbuf(Reader& r, vbuf_t** buffer, conf_name_t key)
{
    if (!connector_set_vbuf(r.section, key, buffer) && *buffer != nullptr) {
        vbuf_destroy(*buffer);
        *buffer = nullptr;
    }
    return KEY_OK;
}

int read_route(Reader& r, const KeyRow& row)
{
    return read_vbuf(r, &r.c->route, row.key);
}

int read_default_protocolid(Reader& r, const KeyRow& row)
{
    return read_vbuf(r, &r.c->default_protocolid, row.key);
}

int read_force_protocolid(Reader& r, const KeyRow& row)
{
    return read_vbuf(r, &r.c->force_protocolid, row.key);
}

int read_proxy(Reader& r, const KeyRow& row)
{
    std::optional<std::string> value = r.text(row.key);
    if (!value || !r.valid(row.key, row.inout, row.mask))
        return KEY_OK;
    // The new list is parsed before the old one is cleared. PROXYRAW follows PROXY in kKeys, so
    // when a section has both, the list from PROXYRAW replaces the other one.
    proxyconfig_t* config = proxy_parse(r.c, value->c_str());
    if (row.key == CONF_CONNECTOR_PROXYRAW && config != nullptr)
        config->flags |= PROXYCONFIG_FLAG_RAW;
    proxy_clear(r.c->proxies);
    r.c->proxies = config;
    // The row of CMR comes earlier in kKeys, so a proxy turns this flag on even when the section
    // sets CMR to 0.
    r.c->flags |= CONNECTOR_FLAGBIT_CMR;
    return KEY_OK;
}

int read_interfaceversion(Reader& r, const KeyRow& row)
{
    std::optional<std::string> value = r.text(row.key);
    if (!value || !r.valid(row.key, row.inout, row.mask))
        return KEY_OK;
    // For MM7 the version is kept as text and none of the number rules below apply; the earlier
    // copy is freed first.
    if (r.c->protocol == PROTOCOL_MM7) {
        zek_free(r.c->interfaceversion_str);
        r.c->interfaceversion_str = xstrdup(value->c_str());
        return KEY_OK;
    }
    char* end = nullptr;
    // Base 0 lets the usual C prefixes through: 34 is thirty-four, while 0x34 is read as 52.
    long version = strtol(value->c_str(), &end, 0);
    // end stops at the first character that is not part of the number, so 34x is refused. An empty
    // value needs its own test, because end then points at the terminating null as if all had been
    // read.
    if (value->empty() || *end != '\0') {
        connector_conflog(r.c, LOG_ERROR, "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)\n",
                          "connector_readkeys", r.c->name);
        return KEY_FAIL;
    }
    r.c->interfaceversion = clamp_int(version);
    r.c->flags2 |= CONNECTOR_FLAGBIT_INTERFACEVERSION_SET;
    // A version of 33 sets both bits, 34 sets neither and leaves them as they were. The HEXID row
    // comes later in kKeys, so its reader already sees them.
    if (version <= 33) {
        r.c->flags |= CONNECTOR_FLAGBIT_HEXID;
        r.c->flags2 |= CONNECTOR_FLAGBIT_HEXID_PRESENT;
    }
    return KEY_OK;
}

/* An incoming connector answers calls on its modem line through the modem
 * driver; without it the key fails the section. */
int read_modem(Reader& r, const KeyRow& row)
{
    std::optional<std::string> value = r.text(row.key);
    if (value && !value->empty() && r.c->type == CONNECTOR_TYPE_INCOMING &&
        connector_modem()->disconnect == nullptr)
        return r.unsupported(row.key);
    // Any present key makes this a modem connector with at most one instance. The cut has to come
    // before PERSISTENT_INSTANCES is read, which takes the instance count as its default: 4
    // instances with a modem give 1 persistent one. A missing key clears the modem name but leaves
    // the connection type alone.
    if (connector_set_string(r.section, r.creation, row.key, &r.c->modem)) {
        r.c->conntype = CONNECTOR_CONNTYPE_MODEM;
        if (r.c->instances > 1)
            r.c->instances = 1;
    }
    return KEY_OK;
}

int read_keepalive(Reader& r, const KeyRow& row)
{
    connector_update_if_set(r.section, row.key, &r.c->keepalive);
    // The connector's protodriver must be set before the keys are read, as it is followed here.
    // The message is only a warning and the number is kept, so read_idletimeout still compares
    // against it.
    if (r.c->keepalive > 0 && r.c->protodriver->func_keepalive == nullptr)
        connector_conflog(r.c, LOG_WARNING, "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n",
                          "connector_readkeys", connector_getprotocolstr(r.c->protocol), r.c->name);
    return KEY_OK;
}

int read_persistent_instances(Reader& r, const KeyRow& row)
{
    // A missing key falls back to the connector's instance count and not to an earlier value of
    // this field.
    r.c->persistent_instances = clamp_int(r.number_or(row.key, r.c->instances));
    connector_conflog(r.c, LOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n",
                      "connector_readkeys", r.c->name, r.c->persistent_instances);
    return KEY_OK;
}

/* A protection list whose loader this build lacks fails the section (the
 * loader hangs the list with its release). */
int read_acl(Reader& r, const KeyRow& row)
{
    std::optional<std::string> file = r.text(row.key);
    if (!file || file->empty())
        return KEY_OK;
    // The loader is looked up only once a file name is known to be there, so it is never called
    // for a missing or empty key. read_layer, by contrast, calls a registered reader in either
    // case.
    auto load = connector_key_reader_find(row.key);
    if (load == nullptr)
        return r.unsupported(row.key);
    return load(r, row.key, row.inout, row.mask);
}

int read_username(Reader& r, const KeyRow& row)
{
    std::optional<std::string> value = r.text(row.key);
    if (!value || !r.valid(row.key, OUT, 0))
        return KEY_OK;
    // UCP separates the fields of a packet with '/', so one inside the name would shift the fields
    // after it. This fails the section in a normal load too.
    if (r.c->protocol == PROTOCOL_UCP && value->find('/') != std::string::npos) {
        connector_conflog(r.c, LOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n", "connector_readkeys",
                          r.c->name);
        return KEY_FAIL;
    }
    // CIMD2 ends each parameter with a tab, so a tab in the name would cut it short.
    if (r.c->protocol == PROTOCOL_CIMD2 && value->find('\t') != std::string::npos) {
        connector_conflog(r.c, LOG_ERROR, "%s: %s CIMD2 usernames can't contain tab characters\n", "connector_readkeys",
                          r.c->name);
        return KEY_FAIL;
    }
    connector_option_add(r.c, XLP_KEY_USERNAME, value->c_str());
    return KEY_OK;
}

int read_password(Reader& r, const KeyRow& row)
{
    std::optional<std::string> value = r.text(row.key);
    if (!value || !r.valid(row.key, OUT, 0))
        return KEY_OK;
    if (r.c->protocol == PROTOCOL_OIS && value->size() != 6) {
        connector_conflog(r.c, LOG_WARNING, "%s: %s OIS password must be 6 characters, padding with space\n",
                          "connector_readkeys", r.c->name);
        // size() is unsigned, so for 8 characters 6 - 8 would wrap round to an enormous count; the
        // test keeps append to the shorter values. A password of abc gets three spaces.
        if (value->size() < 6)
            value->append(6 - value->size(), ' ');
    }
    connector_option_add(r.c, XLP_KEY_PASSWORD, value->c_str());
    return KEY_OK;
}

int read_domain(Reader& r, const KeyRow& row)
{
    connector_set_option(r.section, r.creation, row.key, XLP_KEY_DOMAIN);
    // Asks the connector's options and not the section, so a domain added earlier also satisfies
    // the check. The MX flag has no row in kKeys and must already be in flags when the walk
    // begins.
    if (r.c->protocol == PROTOCOL_SMTP && (r.c->flags & CONNECTOR_FLAGBIT_MX) && connector_option_get(r.c, XLP_KEY_DOMAIN) == nullptr) {
        connector_conflog(r.c, LOG_WARNING, "%s: Missing default domain for MX connector %s\n", "connector_readkeys",
                          r.c->name);
        return r.soft_fail();
    }
    return KEY_OK;
}

int read_enum(Reader& r, conf_name_t key, int* value)
{
    connector_update_if_set(r.section, key, value);
    return KEY_OK;
}

int read_qpriority(Reader& r, const KeyRow& row)
{
    return read_enum(r, row.key, &r.c->qpriority);
}

int read_smscop(Reader& r, const KeyRow& row)
{
    // The field is an enum and cannot be passed as an int pointer, so the value takes a detour
    // through a local. Starting from the current value keeps it when the key is missing.
    int value = r.c->smscop;
    read_enum(r, row.key, &value);
    r.c->smscop = static_cast<xlp_operation_t>(value);
    return KEY_OK;
}

/* OPS_MAXPENDING and OPS_MAXOUTSTANDING both set the two window sizes. */
int read_ops_window(Reader& r, const KeyRow& row)
{
    int value = 0;
    if (!connector_set_int2(r.section, r.creation, row.key, 0, row.mask, &value))
        return KEY_OK;
    // The row of WINDOWSIZE comes after both obsolete keys, so a number given there overrides
    // them; between the two obsolete keys the later row wins.
    r.c->opsmaxpending = value;
    r.c->opsmaxoutstanding = value;
    connector_conflog(r.c, LOG_WARNING, "%s: %s %s is obsolete. Please use WINDOWSIZE instead.\n", "connector_readkeys",
                      r.c->name, keyname(row.key));
    return KEY_OK;
}

int read_windowsize(Reader& r, const KeyRow& row)
{
    std::optional<std::string> value = r.text(row.key);
    if (!value)
        return KEY_OK;
    bool window = has_protocol(r.c, kWindowProtocols);
    bool automatic = *value == "auto";
    // "auto" on a protocol without a window is logged at debug level only, since it asks for no
    // particular size. A test run still stops here in both cases.
    if (!window) {
        connector_conflog(r.c, automatic ? LOG_DEBUG : LOG_WARNING,
                          "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", "connector_readkeys",
                          r.c->name);
        return r.soft_fail();
    }
    if (automatic) {
        r.c->flags2 |= CONNECTOR_FLAGBIT_WINDOWSIZE_AUTO;
        return KEY_OK;
    }
    char* end = nullptr;
    long size = strtol(value->c_str(), &end, 10);
    // A negative size gets the same message as one that is not a number; 0 passes. Trailing
    // characters such as in 10x are caught through end.
    if (value->empty() || *end != '\0' || size < 0) {
        connector_conflog(r.c, LOG_WARNING, "%s: Connector %s has non-numeric parameter `%s': `%s'\n",
                          "connector_readkeys", r.c->name, "WINDOWSIZE", value->c_str());
        return r.soft_fail();
    }
    // UCP numbers its operations with two digits, which leaves no room for more than that to be
    // outstanding.
    if (r.c->protocol == PROTOCOL_UCP && size > 99) {
        connector_conflog(r.c, LOG_WARNING, "%s: %s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.\n",
                          "connector_readkeys", r.c->name);
        size = 99;
        // In a normal load soft_fail returns KEY_OK and the lowered size is stored further down;
        // in a test run the row fails and the sizes stay as they were.
        if (r.soft_fail() != KEY_OK)
            return KEY_FAIL;
    }
    /* CIMD2 numbers step by 2 modulo 256: more outstanding requests would
     * share a number. */
    if (r.c->protocol == PROTOCOL_CIMD2 && r.c->subprotocol != SUBPROTOCOL_SMSCI && size > 128) {
        // 256 numbers taken in steps of 2 leave 128 different ones, so 200 is lowered to 128. The
        // SUBPROTOCOL_SMSCI variant is exempt from this limit.
        connector_conflog(r.c, LOG_WARNING,
                          "%s: %s WINDOWSIZE can be at most 128 for a CIMD2 connector. Lowering it to 128.\n",
                          "connector_readkeys", r.c->name);
        size = 128;
        if (r.soft_fail() != KEY_OK)
            return KEY_FAIL;
    }
    r.c->opsmaxpending = clamp_int(size);
    r.c->opsmaxoutstanding = clamp_int(size);
    return KEY_OK;
}

int read_mode(Reader& r, const KeyRow& row)
{
    std::optional<std::string> value = r.text(row.key);
    if (!value)
        return KEY_OK;
    // The comparison is exact, so trx in lower case is not recognised and fails the section, in a
    // normal load as well. The stored number works as two bits: TX is 1, RX is 2, and TRX is 3,
    // both of them.
    if (*value == "TRX" || *value == "TX" || *value == "RX") {
        r.c->mode = *value == "TRX" ? 3 : (*value == "TX" ? 1 : 2);
        return KEY_OK;
    }
    connector_conflog(r.c, LOG_WARNING, "%s: Unrecognized MODE setting `%s' on connector %s\n", "connector_readkeys",
                      value->c_str(), r.c->name);
    return KEY_FAIL;
}

int read_msgdelay(Reader& r, const KeyRow& row)
{
    // The multiplication is done in long and the clamp follows, so a product too large for an int
    // ends at INT_MAX: 5 gives 500, and with a 64-bit long 30000000 gives 2147483647 and not a
    // wrapped number.
    if (std::optional<long> value = r.number(row.key))
        r.c->msgdelay = clamp_int(*value * 100);
    return KEY_OK;
}

int read_idletimeout(Reader& r, const KeyRow& row)
{
    connector_update_if_set(r.section, row.key, &r.c->idletimeout);
    // A timeout of 0 or less is left alone. The row of KEEPALIVE stands earlier in kKeys, so its
    // value is final here. An equal pair is adjusted too, as the timeout has to be the higher one.
    if (r.c->idletimeout <= 0 || r.c->keepalive < r.c->idletimeout)
        return KEY_OK;
    // With a KEEPALIVE of 60 an IDLETIMEOUT of 30 becomes 70, so a quiet connection gets its
    // keepalive before it counts as idle.
    int raised = r.c->keepalive + 10;
    connector_conflog(r.c, LOG_WARNING,
                      "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), idletimeout will "
                      "be changed to %d\n",
                      "connector_readkeys", r.c->name, r.c->idletimeout, r.c->keepalive, raised);
    r.c->idletimeout = raised;
    return r.soft_fail();
}

int read_throughput(Reader& r, const KeyRow& row)
{
    std::optional<long> value = r.number(row.key);
    if (!value)
        return KEY_OK;
    int speed = clamp_int(*value);
    // THROUGHPUT makes a new throttle with one speed for both directions, and the other two keys
    // then adjust one direction each. Their rows must stay behind it in kKeys: read last,
    // THROUGHPUT would destroy the throttle that holds their settings. With THROUGHPUT 10 and
    // THROUGHPUT_IN 5 the connector receives at 5 and sends at 10.
    if (row.key == CONF_CONNECTOR_THROUGHPUT) {
        throttle_destroy(r.c->throttle);
        r.c->throttle = throttle_create(speed, speed);
        connector_conflog(r.c, LOG_DEBUG, "%s: %s setting THROUGHPUT to %d\n", "connector_readkeys", r.c->name, speed);
    } else if (row.key == CONF_CONNECTOR_THROUGHPUT_IN) {
        r.c->throttle = throttle_setspeed(r.c->throttle, THROTTLETYPE_RECEIVE, speed);
        connector_conflog(r.c, LOG_DEBUG, "%s: %s setting incoming THROUGHPUT to %d\n", "connector_readkeys",
                          r.c->name, speed);
    } else {
        r.c->throttle = throttle_setspeed(r.c->throttle, THROTTLETYPE_SEND, speed);
        connector_conflog(r.c, LOG_DEBUG, "%s: %s setting outgoing THROUGHPUT to %d\n", "connector_readkeys",
                          r.c->name, speed);
    }
    return KEY_OK;
}

/* Received parts are merged where the SMPP driver reads them; on any
 * other protocol nothing would merge them, so the key fails the section. */
int read_merge_in(Reader& r, const KeyRow& row)
{
    // Only a value above 0 is refused, so a section for another protocol may still turn the key
    // off; that case goes on to read_flag.
    if (r.number_or(row.key, 0) > 0 && r.c->protocol != PROTOCOL_SMPP)
        return r.unsupported(row.key);
    return read_flag(r, row);
}

/* Plug-ins are found, asked and called through the plug-in layer: without
 * it the key fails the section. */
int read_plugins(Reader& r, const KeyRow& row)
{
    Values values(r, row.key);
    // A section that lists no plug-ins is accepted even when the plug-in layer is absent.
    if (values.size() == 0)
        return KEY_OK;
    /* Without the plug-in code every name would be refused as an unknown
     * plug-in; the operator is told what is really missing. */
    const connector_plugins_t* plugins = connector_plugins();
    auto load = connector_key_reader_find(row.key);
    if (load == nullptr || plugins->have == nullptr || plugins->call == nullptr)
        return r.unsupported(row.key);
    return load(r, row.key, row.inout, row.mask);
}

/* PDULOG and PDULOGDB: either the global or the connector key turns the
 * log on. */
int read_pdulog(Reader& r, const KeyRow& row)
{
    bool db = row.key == CONF_CONNECTOR_PDULOGDB;
    int global = db ? r.creation->pdulogdb : r.creation->pdulog;
    int* word = db ? &r.c->flags2 : &r.c->flags;
    int bit = db ? CONNECTOR_FLAGBIT_PDULOGDB : CONNECTOR_FLAGBIT_PDULOG;
    // The global switch cannot be undone for one connector: with it on, a connector key of 0 still
    // leaves the bit set. The default is 0 and not the present state, so a missing key clears the
    // bit when the global switch is off.
    if (global || r.number_or(row.key, 0) > 0)
        *word |= bit;
    else
        *word &= ~bit;
    return KEY_OK;
}

/* SAVE_SMSCIDS is read after SAVE_SMSCIDS_OUT and wins. */
int read_save_smscids(Reader& r, const KeyRow& row)
{
    // Hands read_flag a temporary row that pairs this key with the bit of SAVE_SMSCIDS_OUT. The
    // reader pointer can be null, as read_flag does not look at it. When this key is missing, the
    // bit keeps the state that the earlier row gave it.
    return read_flag(r, {row.key, nullptr, 0, 0, CONNECTOR_FLAG(SAVE_SMSCIDS_OUT), nullptr, nullptr, 0});
}

int read_error_limit(Reader& r, const KeyRow& row)
{
    std::optional<std::string> value = r.text(row.key);
    if (!value)
        return KEY_OK;
    // The parser writes straight into the connector's two limit fields. A text that it rejects
    // stops a test run, while a normal load goes on.
    if (connector_parse_error_limit(r.c, value->c_str(), &r.c->error_limit_interval, &r.c->error_limit_maxcount) != 0)
        return r.soft_fail();
    return KEY_OK;
}

// Needs exactly one message per request. HTTP is judged by exclusion, so a new HTTP subprotocol is
// eligible until it is listed here; the other protocols are judged by inclusion, so a new one is
// not eligible until its bit is added.
bool csm_eligible(const connector_t* c)
{
    if (c->messages_per_request != 1)
        return false;
    if (c->protocol == PROTOCOL_HTTP) {
        switch (c->subprotocol) {
        case SUBPROTOCOL_MOBILEWAY:
        case SUBPROTOCOL_SWAPCOM:
        case SUBPROTOCOL_SYNIVERSE_HLR:
        case SUBPROTOCOL_TYNTEC_HLR:
        case SUBPROTOCOL_JSON:
            return false;
        default:
            return true;
        }
    }
    return has_protocol(c, P(PROTOCOL_UCP) | P(PROTOCOL_CIMD2) | P(PROTOCOL_SMPP));
}

/* The state machine is chosen when the connector is created; a reload
 * can only take it away from a connector no longer eligible. */
int read_csm(Reader& r, const KeyRow& row)
{
    bool wanted = r.number_or(row.key, 0) > 0;
    // Depends on messages_per_request, so the row of MESSAGES_PER_REQUEST has to come before the
    // one of CSM in kKeys.
    bool eligible = csm_eligible(r.c);
    if (wanted && !eligible) {
        /* The connector runs without the state machine; the operator is
         * told, and a verify run fails the section. */
        if (r.c->messages_per_request != 1)
            connector_conflog(r.c, LOG_WARNING,
                              "%s: %s can not use CSM, which requires MESSAGES_PER_REQUEST 1, not %d\n",
                              "connector_readkeys", r.c->name, r.c->messages_per_request);
        else
            connector_conflog(r.c, LOG_WARNING, "%s: %s can not use CSM, which is not supported for %s\n",
                              "connector_readkeys", r.c->name,
                              section_text(r.section, CONF_CONNECTOR_PROTOCOL).value_or("this protocol").c_str());
        r.c->flags3 &= ~CONNECTOR_FLAGBIT_CSM;
        return r.soft_fail();
    }
    /* A known connector's section is read into a record of its own, so
     * the registry, not the record, tells a reload from a creation. */
    bool known = connector_getbyname2(r.c->name, 1) != nullptr;
    // A connector the registry does not know yet is being created, and this is the one place where
    // the bit can be turned on. A missing key counts as not wanted.
    if (!known) {
        if (wanted && eligible)
            r.c->flags3 |= CONNECTOR_FLAGBIT_CSM;
        else
            r.c->flags3 &= ~CONNECTOR_FLAGBIT_CSM;
        return KEY_OK;
    }
    // On a reload the bit already in the record is taken as the running state, so whoever prepares
    // that record has to carry the bit over. A differing wish is only logged, never applied.
    bool current = (r.c->flags3 & CONNECTOR_FLAGBIT_CSM) != 0;
    if (wanted != current)
        connector_conflog(r.c, LOG_INFO,
                          current ? "%s: %s CSM cannot be changed at runtime, so it will stay enabled\n"
                                  : "%s: %s CSM cannot be changed at runtime, so it will stay disabled\n",
                          "connector_readkeys", r.c->name);
    // A connector that wanted the state machine without being eligible has already returned above,
    // so this is reached only by one that did not ask for it.
    if (!eligible)
        r.c->flags3 &= ~CONNECTOR_FLAGBIT_CSM;
    return KEY_OK;
}

/* Message bodies and options go to the message log unless the global
 * DISABLE_ key or the connector's own ENABLE_ key says otherwise. */
int read_enable_log(Reader& r, const KeyRow& row)
{
    bool body = row.key == CONF_CONNECTOR_ENABLE_MESSAGEBODY;
    int disabled = body ? r.creation->disable_messagebody : r.creation->disable_messageoption;
    int bit = body ? CONNECTOR_FLAGBIT_ENABLE_MESSAGEBODY : CONNECTOR_FLAGBIT_ENABLE_MESSAGEOPTION;
    // The global setting only picks the default, and the connector's own key wins in both
    // directions. Disabled globally with a key of 1 sets the bit; enabled globally with a key of 0
    // clears it; without a key the global choice holds.
    if (r.number_or(row.key, disabled ? 0 : 1) > 0)
        r.c->flags3 |= bit;
    else
        r.c->flags3 &= ~bit;
    return KEY_OK;
}

// Short names for the address rows below, in the order in which address takes them: kind, then
// source or destination, then direction.
constexpr int D = ADDRESSINFO_DEFAULT, F = ADDRESSINFO_FORCED;
constexpr int S = ADDRESSINFO_SOURCE, T = ADDRESSINFO_DEST;
constexpr int I = ADDRESSINFO_IN, O = ADDRESSINFO_OUT;
constexpr int SMPP = P(PROTOCOL_SMPP), UCP = P(PROTOCOL_UCP), GSM = P(PROTOCOL_GSM), HTTP = P(PROTOCOL_HTTP);
constexpr int SMTP = P(PROTOCOL_SMTP), CIMD2 = P(PROTOCOL_CIMD2), DLL = P(PROTOCOL_DLL), EBE = P(PROTOCOL_EBE);
constexpr int MM7 = P(PROTOCOL_MM7), MM1 = P(PROTOCOL_MM1);

/* Every key after the TLS keys, in reading order. */
const KeyRow kKeys[] = {
    flag(FLAG_ROW(FORCECLOSE), 0, HTTP | DLL),
    layer(CONF_CONNECTOR_FORCE_DLR),
    layer(CONF_CONNECTOR_FORCE_VP),
    flag(FLAG_ROW(CMR)),
    special(CONF_CONNECTOR_PROMPT, read_prompt, IN),
    number(CONF_CONNECTOR_LOGMESSAGE, &connector_t::logmessage),
    number(CONF_CONNECTOR_FORCE_CHARCODE, &connector_t::force_charcode),
    flag(FLAG_ROW(NOUSERMESSAGEREFERENCE), 0, SMPP),
    number(CONF_CONNECTOR_FORCE_DCS, &connector_t::force_dcs),
    address(CONF_CONNECTOR_FORCE_SOURCEADDR_IN, 0, F, S, I),
    address(CONF_CONNECTOR_FORCE_SOURCEADDR, 0, F, S, O),
    address(CONF_CONNECTOR_FORCE_DESTADDR_IN, 0, F, T, I),
    address(CONF_CONNECTOR_FORCE_DESTADDR, 0, F, T, O),
    address(CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN, 1, F, S, I),
    address(CONF_CONNECTOR_FORCE_SOURCEADDRTON, 1, F, S, O),
    address(CONF_CONNECTOR_FORCE_DESTADDRTON_IN, 1, F, T, I),
    address(CONF_CONNECTOR_FORCE_DESTADDRTON, 1, F, T, O),
    address(CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN, 2, F, S, I),
    address(CONF_CONNECTOR_FORCE_SOURCEADDRNPI, 2, F, S, O),
    address(CONF_CONNECTOR_FORCE_DESTADDRNPI_IN, 2, F, T, I),
    address(CONF_CONNECTOR_FORCE_DESTADDRNPI, 2, F, T, O),
    foption(CONF_CONNECTOR_FORCE_MESSAGE, XLP_KEY_MESSAGE),
    intoption(CONF_CONNECTOR_TCPSOURCEPORT, XLP_KEY_TCPSOURCEPORT, OUT, kAllButEbe, 0, 0),
    option(CONF_CONNECTOR_TCPSOURCEIP, XLP_KEY_TCPSOURCEIP, OUT, kAllButEbe),
    special(CONF_CONNECTOR_PROXY, read_proxy, IN, UCP | SMPP),
    special(CONF_CONNECTOR_PROXYRAW, read_proxy, IN, UCP | SMPP),
    special(CONF_CONNECTOR_INTERFACEVERSION, read_interfaceversion, 0, SMPP | MM7),
    text(CONF_CONNECTOR_MESSAGEID_PREFIX, &connector_t::messageid_prefix),
    layer(CONF_CONNECTOR_HEXID, 0, SMPP),
    flag(FLAG_ROW(DLR_ERR_HEX), 0, SMPP),
    special(CONF_CONNECTOR_MODEM, read_modem),
    number(CONF_CONNECTOR_MESSAGELENGTH, &connector_t::messagelength),
    layer(CONF_CONNECTOR_INITSTRING),
    special(CONF_CONNECTOR_ROUTE, read_route),
    option(CONF_CONNECTOR_ROUTEDLR, XLP_KEY_ROUTEDLR),
    text(CONF_CONNECTOR_DYNAMIC_DLR_ROUTE, &connector_t::dynamic_dlr_route),
    number(CONF_CONNECTOR_OPSENTEXPIRES, &connector_t::opsentexpires),
    intoption(CONF_CONNECTOR_DLREXPIRES, XLP_KEY_DLREXPIRES, 0, 0, 0, 0),
    number(CONF_CONNECTOR_DLRMINMATCHLENGTH, &connector_t::dlrminmatchlength),
    flag(FLAG_ROW(DLRIGNOREKEYWORD)),
    layer(CONF_CONNECTOR_USERS),
    layer(CONF_CONNECTOR_RETRYSCHEME),
    layer(CONF_CONNECTOR_ACCESS),
    special(CONF_CONNECTOR_KEEPALIVE, read_keepalive),
    flag(FLAG_ROW(STATIC), OUT),
    special(CONF_CONNECTOR_PERSISTENT_INSTANCES, read_persistent_instances),
    text(CONF_CONNECTOR_ADDRESSRANGE, &connector_t::addressrange, OUT, SMPP),
    text(CONF_CONNECTOR_PARSEMESSAGE, &connector_t::parsemessage),
    flag(FLAG_ROW(PRESERVESAR)),
    special(CONF_CONNECTOR_WHITELIST, read_acl),
    special(CONF_CONNECTOR_BLACKLIST, read_acl),
    flag(FLAG_ROW(USEPRIORITY), IN, SMTP),
    flag(FLAG_ROW(USESENDER), IN, SMTP),
    flag(FLAG_ROW(USESUBJECT), IN, SMTP),
    flag(FLAG_ROW(USEDELTIME)),
    text(CONF_CONNECTOR_SEPARATOR, &connector_t::separator, IN, SMTP),
    option(CONF_CONNECTOR_SUBJECT, XLP_KEY_SUBJECT),
    option(CONF_CONNECTOR_SOURCEFULLNAME, XLP_KEY_SOURCEFULLNAME),
    option(CONF_CONNECTOR_DESTFULLNAME, XLP_KEY_DESTFULLNAME),
    layer(CONF_CONNECTOR_QUOTEDSUBJECT, OUT, SMTP),
    number(CONF_CONNECTOR_POLLRECEIVE, &connector_t::pollreceive),
    text(CONF_CONNECTOR_WAITFOR, &connector_t::waitfor),
    number(CONF_CONNECTOR_WAITDELAY, &connector_t::waitdelay),
    number(CONF_CONNECTOR_WAITBEFORECONNECT, &connector_t::waitbeforeconnect),
    number(CONF_CONNECTOR_MAXFAILEDSLEEP, &connector_t::maxfailedsleep),
    number(CONF_CONNECTOR_RETRYTIME, &connector_t::retrytime),
    number(CONF_CONNECTOR_MAXTRIES, &connector_t::qemaxtries),
    number(CONF_CONNECTOR_MAXFAILEDCONNECTS, &connector_t::maxfailedconnects),
    option(CONF_CONNECTOR_AUTHCODE, XLP_KEY_AUTHCODE, 0, UCP),
    special(CONF_CONNECTOR_DEFAULT_PROTOCOLID, read_default_protocolid),
    special(CONF_CONNECTOR_USERNAME, read_username),
    special(CONF_CONNECTOR_PASSWORD, read_password),
    option(CONF_CONNECTOR_SYSTEM_ID, XLP_KEY_USERNAME, IN, SMPP),
    option(CONF_CONNECTOR_SYSTEMTYPE, XLP_KEY_SYSTEMTYPE),
    option(CONF_CONNECTOR_AUTHNPI, XLP_KEY_AUTHNPI, 0, UCP | SMPP),
    option(CONF_CONNECTOR_AUTHTON, XLP_KEY_AUTHTON, 0, UCP | SMPP),
    special(CONF_CONNECTOR_DOMAIN, read_domain),
    layer(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT),
    layer(CONF_CONNECTOR_DEFAULT_DLR),
    option(CONF_CONNECTOR_DEFAULT_DLRADDRESS, XLP_KEY_DLRADDRESS),
    option(CONF_CONNECTOR_DEFAULT_DLRPID, XLP_KEY_DLRPID),
    layer(CONF_CONNECTOR_DEFAULT_MSGTYPE),
    flag(FLAG_ROW(SUPPRESS_ZEKHEADERS), 0, SMTP),
    layer(CONF_CONNECTOR_MIMEBOUNDARY, OUT, SMTP | MM7 | P(PROTOCOL_PAP) | P(PROTOCOL_CMGPAP)),
    special(CONF_CONNECTOR_DEFAULT_QPRIORITY, read_qpriority),
    special(CONF_CONNECTOR_DEFAULT_SMSCOP, read_smscop),
    address(CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN, 0, D, S, I),
    address(CONF_CONNECTOR_DEFAULT_SOURCEADDR, 0, D, S, O),
    address(CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN, 1, D, S, I),
    address(CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, 1, D, S, O),
    address(CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN, 1, D, T, I),
    address(CONF_CONNECTOR_DEFAULT_DESTADDRTON, 1, D, T, O),
    address(CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN, 2, D, S, I),
    address(CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI, 2, D, S, O),
    address(CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN, 2, D, T, I),
    address(CONF_CONNECTOR_DEFAULT_DESTADDRNPI, 2, D, T, O),
    number(CONF_CONNECTOR_DEFAULT_VP, &connector_t::default_vp),
    special(CONF_CONNECTOR_OPS_MAXPENDING, read_ops_window, 0, kWindowProtocols),
    special(CONF_CONNECTOR_OPS_MAXOUTSTANDING, read_ops_window, 0, kWindowProtocols),
    special(CONF_CONNECTOR_WINDOWSIZE, read_windowsize),
    number(CONF_CONNECTOR_OPS_MAXEXPIRED, &connector_t::opsmaxexpired, 0, kWindowProtocols),
    layer(CONF_CONNECTOR_LONGMESSAGE),
    option(CONF_CONNECTOR_REQUIREPREFIX, XLP_KEY_REQUIREPREFIX),
    option(CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR, XLP_KEY_REQUIREPREFIX_SOURCEADDR),
    option(CONF_CONNECTOR_REMOVEPREFIX, XLP_KEY_REMOVEPREFIX),
    option(CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR, XLP_KEY_REMOVEPREFIX_SOURCEADDR),
    layer(CONF_CONNECTOR_REPLACEPREFIX),
    layer(CONF_CONNECTOR_REPLACEPREFIX_IN),
    layer(CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR),
    layer(CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN),
    layer(CONF_CONNECTOR_REGEXP_MESSAGE),
    layer(CONF_CONNECTOR_REGEXP_KEYWORD),
    layer(CONF_CONNECTOR_REGEXP_SOURCEADDR),
    layer(CONF_CONNECTOR_REGEXP_SOURCEADDR_IN),
    layer(CONF_CONNECTOR_REGEXP_DESTADDR),
    layer(CONF_CONNECTOR_REGEXP_DESTADDR_IN),
    flag(FLAG_ROW(GSMNOSCA), 0, GSM),
    flag(FLAG_ROW(GSMNOSCA_IN), 0, GSM),
    text(CONF_CONNECTOR_GSMSTORE, &connector_t::gsmstore, 0, GSM),
    option(CONF_CONNECTOR_SERVICETYPE, XLP_KEY_SERVICETYPE, 0, SMPP),
    layer(CONF_CONNECTOR_MAPPING),
    flag(FLAG_ROW(NOUCS2MAPPING)),
    flag(FLAG_ROW(NOBINARYMAPPING)),
    layer(CONF_CONNECTOR_BINARYMAPPING),
    flag(FLAG_ROW(UDHVIAOPTIONAL), 0, HTTP | SMPP),
    flag(FLAG_ROW(USESUBUNIT), 0, SMPP),
    layer(CONF_CONNECTOR_CDMA, 0, SMPP),
    flag(FLAG_ROW(CDMA_NO_PORTS), 0, SMPP),
    flag(FLAG_ROW(USE_DCS4_FOR_8BIT)),
    number(CONF_CONNECTOR_MAXMESSAGELENGTH, &connector_t::maxmessagelength, IN, SMTP),
    layer(CONF_CONNECTOR_LONGMODE),
    special(CONF_CONNECTOR_MODE, read_mode),
    number(CONF_CONNECTOR_DELAYFIRSTMESSAGE, &connector_t::delayfirstmessage),
    special(CONF_CONNECTOR_MSGDELAY, read_msgdelay),
    special(CONF_CONNECTOR_IDLETIMEOUT, read_idletimeout),
    number(CONF_CONNECTOR_LOGINTIMEOUT, &connector_t::logintimeout, IN),
    number(CONF_CONNECTOR_MAXSESSIONSPERIP, &connector_t::maxsessionsperip, IN),
    special(CONF_CONNECTOR_THROUGHPUT, read_throughput),
    special(CONF_CONNECTOR_THROUGHPUT_IN, read_throughput),
    special(CONF_CONNECTOR_THROUGHPUT_OUT, read_throughput),
    number(CONF_CONNECTOR_SIMULATE, &connector_t::simulate),
    layer(CONF_CONNECTOR_XAUTH),
    layer(CONF_CONNECTOR_XAUTHUSERNAME),
    layer(CONF_CONNECTOR_XAUTHPASSWORD),
    text(CONF_CONNECTOR_VASID, &connector_t::vasid, OUT, MM7),
    text(CONF_CONNECTOR_VASPID, &connector_t::vaspid, OUT, MM7),
    foption(CONF_CONNECTOR_FORCE_SERVICETYPE, XLP_KEY_SERVICETYPE),
    foption(CONF_CONNECTOR_FORCE_SERVICETYPE_IN, XLP_KEY_SERVICETYPEIN),
    flag(FLAG_ROW(MTBILLING), 0, UCP),
    layer(CONF_CONNECTOR_LOCALDOMAINS, IN, SMTP),
    flag(FLAG_ROW(IGNOREMAXTOTALQUEUESIZE)),
    number(CONF_CONNECTOR_FIRST_TRN, &connector_t::first_trn),
    layer(CONF_CONNECTOR_MASQUERADE),
    special(CONF_CONNECTOR_PLUGIN, read_plugins),
    layer(CONF_CONNECTOR_SATPOOL_CREATE),
    layer(CONF_CONNECTOR_SATPOOL_CREATE_IN),
    layer(CONF_CONNECTOR_SATPOOL_LOOKUP),
    layer(CONF_CONNECTOR_SATPOOL_LOOKUP_IN),
    intoption(CONF_CONNECTOR_FORCE_PRIORITY, XLP_KEY_PRIORITY, 0, 0, 1, 0),
    layer(CONF_CONNECTOR_DLR_EXPIRES_STATUS),
    special(CONF_CONNECTOR_FORCE_PROTOCOLID, read_force_protocolid),
    special(CONF_CONNECTOR_PDULOG, read_pdulog),
    special(CONF_CONNECTOR_PDULOGDB, read_pdulog),
    option(CONF_CONNECTOR_SENDERADDRESS, XLP_KEY_SENDERADDRESS),
    text(CONF_CONNECTOR_REDIRECT, &connector_t::redirect),
    text(CONF_CONNECTOR_FAILOVER, &connector_t::failover),
    text(CONF_CONNECTOR_FAILOVER_ALL, &connector_t::failover_all),
    layer(CONF_CONNECTOR_FAILOVER_ALL_TO_SELF),
    option(CONF_CONNECTOR_ORIGIN, XLP_KEY_ORIGIN),
    option(CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR, XLP_KEY_QUOTEDREPLY_SEPARATOR),
    flag(FLAG_ROW(ALLOWROUTE), IN),
    layer(CONF_CONNECTOR_AUTOMATICTONNPI),
    number(CONF_CONNECTOR_MESSAGES_PER_REQUEST, &connector_t::messages_per_request, OUT, HTTP),
    flag(FLAG_ROW(SOURCEADDR_GSM), 0, SMPP),
    option(CONF_CONNECTOR_ARCOR_MOD, XLP_KEY_ARCOR_MOD, OUT, HTTP),
    flag(FLAG_ROW(REJECT_EMPTY)),
    option(CONF_CONNECTOR_SCAADDR, XLP_KEY_SCAADDR, 0, GSM),
    intoption(CONF_CONNECTOR_SCAADDRTON, XLP_KEY_SCAADDRTON, 0, GSM, 0, 1),
    intoption(CONF_CONNECTOR_SCAADDRNPI, XLP_KEY_SCAADDRNPI, 0, GSM, 0, 1),
    flag(FLAG_ROW(REVDLR)),
    flag(FLAG_ROW(REVDLR_IN)),
    layer(CONF_CONNECTOR_ROUTING),
    layer(CONF_CONNECTOR_REDIRECT_ROUTING),
    number(CONF_CONNECTOR_MMS_TEXT_CHARSET, &connector_t::mms_charcode),
    flag(FLAG_ROW(CHARCODE_CONVERT)),
    layer(CONF_CONNECTOR_CHARGES, OUT),
    layer(CONF_CONNECTOR_NOCHARGEFAILED, OUT),
    flag(FLAG_ROW(SYSTEM_OPTIONS), 0, EBE),
    flag(FLAG_ROW(NODLR)),
    layer(CONF_CONNECTOR_DLR_SUPPORT),
    flag(FLAG_ROW(USE_RESPONSE)),
    number(CONF_CONNECTOR_FORCE_DESTPORT_IN, &connector_t::destport_in),
    number(CONF_CONNECTOR_FORCE_SOURCEPORT_IN, &connector_t::sourceport_in),
    layer(CONF_CONNECTOR_AUTOWAPPUSH_IN),
    layer(CONF_CONNECTOR_SMPPTZ),
    layer(CONF_CONNECTOR_MODEM_BPS, 0, GSM),
    flag(FLAG_ROW(RELATIVE_VP), 0, CIMD2 | SMPP),
    flag(FLAG_ROW(RELATIVE_DELTIME), 0, CIMD2 | SMPP),
    layer(CONF_CONNECTOR_LIBRARY, 0, DLL),
    flag(FLAG_ROW(MERGE)),
    {CONNECTOR_FLAGKEY_MERGE_IN, read_merge_in, 0, 0, CONNECTOR_FLAG(MERGE_IN), nullptr, nullptr, 0},
    layer(CONF_CONNECTOR_URLHANDLER),
    layer(CONF_CONNECTOR_TRUSTED_PROXIES, IN, HTTP),
    flag(FLAG_ROW(SPLIT)),
    flag(FLAG_ROW(PRE_SPLIT), IN, HTTP | SMTP),
    flag(FLAG_ROW(SAVE_SMSCIDS_IN)),
    flag(FLAG_ROW(SAVE_SMSCIDS_OUT)),
    special(CONF_CONNECTOR_SAVE_SMSCIDS, read_save_smscids),
    layer(CONF_CONNECTOR_BILLING_PREFIX, 0, SMPP),
    flag(FLAG_ROW(ACISIONMODE), 0, UCP),
    layer(CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, 0, UCP),
    layer(CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, 0, UCP),
    layer(CONF_CONNECTOR_UCP_TO_SMPP_MAP, 0, SMPP),
    layer(CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, 0, UCP),
    layer(CONF_CONNECTOR_ERRORCODE_MAP),
    number(CONF_CONNECTOR_DEFAULT_NT, &connector_t::ucp_default_nt, 0, UCP),
    special(CONF_CONNECTOR_ERROR_LIMIT, read_error_limit),
    layer(CONF_CONNECTOR_USSD_SERVICE_OP, OUT, SMPP),
    layer(CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, SMPP),
    flag(FLAG_ROW(SET_DLR_TEXT)),
    flag(FLAG_ROW(SUPPRESS_FAKE_DLR)),
    flag(FLAG_ROW(SOURCEADDR_IN_DLR), 0, CIMD2),
    flag(FLAG_ROW(ALLOW_CUSTOM_OPTIONS_IN)),
    flag(FLAG_ROW(ALLOW_CUSTOM_OPTIONS_OUT)),
    number(CONF_CONNECTOR_ESMCLASS_CLEARMASK, &connector_t::esmclass_clearmask, 0, SMPP),
    flag(FLAG_ROW(REROUTE_ON_FAIL)),
    text(CONF_CONNECTOR_DLR_FAILOVER, &connector_t::dlr_failover),
    number(CONF_CONNECTOR_DLR_IDSTRIP, &connector_t::dlr_idstrip),
    /* A push initiator's result notifications speak of pushes that went
     * out through an outgoing connector, so a PAP connector takes them
     * only with this flag. */
    flag(FLAG_ROW(ALLOW_INJECT_DLR), 0, P(PROTOCOL_XLP) | HTTP | DLL | SMTP | P(PROTOCOL_PAP) | P(PROTOCOL_CMGPAP)),
    number(CONF_CONNECTOR_MAXQUEUESIZE, &connector_t::maxqueuesize),
    number(CONF_CONNECTOR_MAXQUEUESIZE_SOFT, &connector_t::maxqueuesize_soft),
    text(CONF_CONNECTOR_NOTE, &connector_t::note),
    flag(FLAG_ROW(DISABLE_UCS2_DOWNGRADE)),
    flag(FLAG_ROW(ENABLE_UCS2_UPGRADE)),
    layer(CONF_CONNECTOR_VALID_DESTADDR_IN),
    layer(CONF_CONNECTOR_CHARGE_SENT_PDUS),
    number(CONF_CONNECTOR_MAX_VP, &connector_t::max_vp),
    number(CONF_CONNECTOR_FORCE_DCS_TEXT, &connector_t::force_dcs_text),
    text(CONF_CONNECTOR_DBPROFILE, &connector_t::dbprofile_name),
    number(CONF_CONNECTOR_FORCE_REPLACEIFPRESENT, &connector_t::replace_if_present, OUT, SMPP),
    flag(FLAG_ROW(DLR_IGNORE_RECEIPTED_MESSAGE_ID)),
    flag(FLAG_ROW(DLL_IGNORE_TRANSPORT_STATUS)),
    flag(FLAG_ROW(ALLOW_QPRIORITY), IN, HTTP),
    flag(FLAG_ROW(NO_DISCONNECT_ON_EXPIRE)),
    number(CONF_CONNECTOR_SMPP_KEY_FOR_MNC, &connector_t::smpp_key_for_mnc, 0, SMPP),
    number(CONF_CONNECTOR_SMPP_KEY_FOR_MCC, &connector_t::smpp_key_for_mcc, 0, SMPP),
    number(CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC, &connector_t::smpp_key_for_mncmcc, 0, SMPP),
    number(CONF_CONNECTOR_SMPP_KEY_FOR_MSC, &connector_t::smpp_key_for_msc, 0, SMPP),
    number(CONF_CONNECTOR_SMPP_KEY_FOR_IMSI, &connector_t::smpp_key_for_imsi, 0, SMPP),
    number(CONF_CONNECTOR_DCS_FOR_IA5, &connector_t::dcs_for_ia5),
    number(CONF_CONNECTOR_DCS_FOR_LATIN1, &connector_t::dcs_for_latin1),
    layer(CONF_CONNECTOR_NOTIFY),
    layer(CONF_CONNECTOR_FLOOD),
    special(CONF_CONNECTOR_CSM, read_csm),
    layer(CONF_CONNECTOR_DLR_TO_SAME_IP),
    flag(FLAG_ROW(CACHE_USER_READS), IN),
    flag(FLAG_ROW(BATCH_USER_UPDATES), IN),
    flag(FLAG_ROW(ALLOW_MULTIPLE_RECIPIENTS), IN, MM1),
    special(CONF_CONNECTOR_ENABLE_MESSAGEBODY, read_enable_log),
    special(CONF_CONNECTOR_ENABLE_MESSAGEOPTION, read_enable_log),
    text(CONF_CONNECTOR_COPY_TO, &connector_t::copy_to),
};

}  // namespace

// Lets other code ask the same question that read_csm asks, answered as 1 or 0.
int connector_csm_eligible(const connector_t* connector)
{
    return csm_eligible(connector) ? 1 : 0;
}

// The first failing row ends the walk with -1. Rows before it have already changed the connector
// and later ones are unread, so the record is then only partly filled. A return of 0 is not the
// whole answer: in a test run connector_valid_option may have set creation->rc to -1 while the
// walk went on, so a caller has to look at both.
int connector_readkeys(conf_section_t* section, creation_t* creation)
{
    connector_t* c = creation->connector;
    // One Reader serves the whole walk, so what a row's reader leaves in it is there for later
    // rows. key_in_use looks at its users field for ACCESS, which is why USERS comes first in
    // kKeys.
    Reader reader{section, creation, c};
    for (const KeyRow& row : kKeys) {
        if (row.read(reader, row) != KEY_OK) {
            creation->rc = -1;
            return -1;
        }
    }
    return 0;
}

int connector_key_reader_register(conf_name_t key, connector_key_reader_fn read)
{
    for (const KeyRow& row : kKeys) {
        if (row.key != key)
            continue;
        // Only these three readers consult layer_readers. For a row with another reader the
        // function would never be called, so the registration is refused with an error instead of
        // being lost unnoticed.
        if (row.read != read_layer && row.read != read_acl && row.read != read_plugins)
            break;
        // The key matched a row of the table, so it is a usable index. A second registration for
        // the same key replaces the first.
        layer_readers[key] = read;
        return 0;
    }
    xlog(LOG_ERROR, "%s: no row of the key table takes a reader for %s\n", __func__, keyname(key));
    return -1;
}

// Takes keys from any caller, so the range is checked before the array is indexed. Null means
// either a key out of range or one without a reader.
connector_key_reader_fn connector_key_reader_find(conf_name_t key)
{
    return key >= 0 && key < CONF_NAME_COUNT ? layer_readers[key] : nullptr;
}

// Null and repeated steps are ignored, so a layer may register again without its step running
// twice. A repeated step keeps its first place in the order.
void connector_pass_step_register(connector_pass_step_fn step)
{
    if (step != nullptr && std::find(pass_steps.begin(), pass_steps.end(), step) == pass_steps.end())
        pass_steps.push_back(step);
}

// Runs the steps in the order of registration. A step must not register another one from inside
// the call: push_back may move the vector's storage while this loop is still walking it.
void connector_pass_steps_run(creation_t* creation)
{
    for (connector_pass_step_fn step : pass_steps)
        step(creation);
}

// Drops the readers and the steps together. Afterwards a section that uses a layer's key fails
// again until that layer registers its reader anew.
void connector_key_readers_clear(void)
{
    std::fill(std::begin(layer_readers), std::end(layer_readers), nullptr);
    pass_steps.clear();
}
