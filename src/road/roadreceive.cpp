/*
 * Works on entries on both sides of a connector. On receipt, keyword parsing and the web-address
 * finder rewrite the options of an entry in place, and the total-queue check tells a receiver to
 * refuse, to slow down or to go on. On the way out, qe_unpack turns an entry into the message_t a
 * driver sends: addresses first, then the body or its PDUs, then the remaining fields, since later
 * steps read what earlier ones stored. The limits and the expiry switch come from one process-wide
 * cache of atomics that is refreshed when the second changes.
 */
#include "road/roadreceive.h"

#include <atomic>
#include <climits>
#include <string_view>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/qstats.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorentry.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "model/mapping.h"
#include "model/qeutil.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "road/roadsplit.h"
#include "road/roadtext.h"
#include "store/qedb.h"

namespace {

// Atomic because connector_receive_set_pause may swap the function while receivers are calling it.
std::atomic<void (*)(unsigned int)> pause_func{xpause};
// The second in which the hard limit was last logged, shared by the receivers so that a full
// system writes one such line a second and not one per message.
std::atomic<time_t> total_logged_at{0};
std::atomic<long> total_queue_default{CONNECTOR_TOTAL_QUEUE_DEFAULT};

/* The global settings the receive path reads for every message, taken
 * from the configuration by the one thread that sees a new second, so
 * receivers do not queue on the configuration's lock; a reload shows
 * within a second. */
struct ReceiveSettings {
    // The second the values below belong to; 0 forces a fresh read, as no current time equals it.
    std::atomic<time_t> read_at{0};
    std::atomic<long> noexpire{0};
    std::atomic<long> maxtotal{0};
    std::atomic<long> maxtotal_soft{0};
};

ReceiveSettings receive_settings;

// Returns the cached settings, refreshed first when now differs from the second of the last read.
// The reference is to the shared object, so its values may change between two loads; callers load
// each value once and work on the copy.
const ReceiveSettings& settings(time_t now)
{
    ReceiveSettings& s = receive_settings;
    time_t at = s.read_at.load();
    // The exchange lets one thread through for each new second. A thread that loses it, or arrives
    // while the winner is still reading, does not wait and goes on with the values stored so far.
    if (at != now && s.read_at.compare_exchange_strong(at, now)) {
        s.noexpire.store(dynconf3_get_long_value(nullptr, CONF_NOEXPIRE, 0));
        s.maxtotal.store(dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, total_queue_default.load()));
        s.maxtotal_soft.store(dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE_SOFT, 0));
    }
    return s;
}

}  // namespace

namespace {

int msgtype_of(const QE* qe) { return qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL); }

// A key without a known keyword counts as not being a system key, so copy_option_out still hands
// such an option to the driver.
bool is_system_key(int key)
{
    const xlp_kwh_t* kwh = xlp_getkwhfromkey(key);
    return kwh != nullptr && xlp_issystemkwh(kwh);
}

/* The text keyword parsing reads, in ISO-8859-1; false when there is
 * none. */
bool parse_text(QE* qe, int msgtype, vbuf_t* text)
{
    if (msgtype == XLP_MSGTYPE_NORMAL) {
        int charcode = qe_option_getint(qe, QE_KEY_CHARCODE, CHARCODE_LATIN1);
        // A stored charcode of 0 is read like a missing one, as ISO-8859-1.
        if (charcode == 0)
            charcode = CHARCODE_LATIN1;
        int len = 0;
        const char* body = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
        xstrcharset2(body != nullptr ? body : "", len, charcode, CHARCODE_LATIN1, text);
        return true;
    }
    if (msgtype != XLP_MSGTYPE_MMS)
        return false;
    /* An MMS is read through its subject, else through the first text
     * part of its body, which needs the MMS decoder of the extensions. */
    if (const char* subject = qe_option_get(qe, QE_KEY_SUBJECT); subject != nullptr) {
        vbuf_append(text, subject);
        return true;
    }
    auto fromqe = connector_internet()->mms_fromqe;
    return fromqe != nullptr && fromqe(qe, text, nullptr) == 0;
}

// The result is a view into the caller's text, so it is valid just as long as that text; an
// all-blank text gives an empty view.
std::string_view trimmed(std::string_view s)
{
    constexpr std::string_view space = " \t\r\n\f\v";
    size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

/* The whole match of the web-address finder in text: its start and end,
 * false for none. Runs with the matcher's limits on data of its own, so
 * the connector's compiled pattern is shared by every instance. */
bool find_url(const regexp_matcher_t* matcher, std::string_view text, size_t* start, size_t* end)
{
    if (matcher == nullptr || matcher->regexp == nullptr)
        return false;
    // Match data sized from the pattern has room for every group, so a match gives a positive
    // count; no match and an exceeded limit both give a negative code and end as "none".
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(matcher->regexp, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, MATCHER_MATCH_LIMIT);
    pcre2_set_depth_limit(context, MATCHER_DEPTH_LIMIT);
    int rc = pcre2_match(matcher->regexp, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                         context);
    if (rc > 0) {
        // The first pair of offsets is the whole match: start is its first byte, end the byte
        // after its last one. Both stay untouched without a match.
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        *start = ovector[0];
        *end = ovector[1];
    }
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
    return rc > 0;
}

/* The description of the push: the words around the address, or the
 * whole text when there are none. */
void describe(std::string_view text, size_t start, size_t end, vbuf_t* description)
{
    // With the text "see ADDRESS now" the match is 4 to 11: before becomes "see", after becomes
    // "now", and the description is "see now". The single blank is added just when both sides have
    // words.
    std::string_view before = trimmed(text.substr(0, start));
    std::string_view after = trimmed(text.substr(end));
    if (before.empty() && after.empty()) {
        vbuf_append2(description, text.data(), static_cast<int>(text.size()));
        return;
    }
    vbuf_append2(description, before.data(), static_cast<int>(before.size()));
    if (!before.empty() && !after.empty())
        vbuf_appendbyte(description, ' ');
    vbuf_append2(description, after.data(), static_cast<int>(after.size()));
}

/* The text of a received message or mail for the web-address finder and
 * its charcode; 0, 11 for a mail that cannot be read, -1 when the type is
 * not looked at. */
int wap_text(connectorchild_t* cc, QE* qe, vbuf_t* text, int* charcode)
{
    int msgtype = msgtype_of(qe);
    int len = 0;
    const char* body = qe_option_get2(qe, QE_KEY_MESSAGE, &len);
    *charcode = qe_option_getint(qe, QE_KEY_CHARCODE, 0);
    if (msgtype == XLP_MSGTYPE_NORMAL) {
        vbuf_append2(text, body != nullptr ? body : "", len);
        return 0;
    }
    // The -1 is no refusal: connector_autowap turns it into 0, so an entry of another type passes
    // on unchanged, while the positive code for an unreadable mail reaches the caller.
    if (msgtype != XLP_MSGTYPE_EMAIL) {
        CCLOG(cc, LOG_DEBUG2, "message type %d is not looked at\n", msgtype);
        return -1;
    }
    if (connector_mail_body(qe, body, len, text, charcode) != 0) {
        CCLOG(cc, LOG_WARNING, "mail `%s' cannot be read for web addresses\n", qe_id_s(qe));
        return RECEIVE_REFUSED_EMPTY;
    }
    return 0;
}

// Turns the entry into a WAP push for the address at start to end of text. The entry gets its id
// before the push is built, and its body, type and charcode are replaced together after the
// builder succeeded; without a builder, an id or a built body these three stay as they were. text
// must outlive the call, as the address and the description are cut from it.
void make_push(connectorchild_t* cc, QE* qe, int charcode, std::string_view text, size_t start, size_t end)
{
    std::string_view url = trimmed(text.substr(start, end - start));
    vbuf_t urlbuf, description, body;
    vbuf_init0(&urlbuf);
    vbuf_init0(&description);
    vbuf_init0(&body);
    vbuf_append2(&urlbuf, url.data(), static_cast<int>(url.size()));
    describe(text, start, end, &description);
    CCLOG(cc, LOG_DEBUG, "found url `%s'\n", vbuf_tostring(&urlbuf));
    auto push = connector_internet()->wap_push_si;
    if (push == nullptr) {
        CCLOG(cc, LOG_WARNING, "qe `%s' carries a web address but WAP push is not available; sent as text\n",
              qe_id_s(qe));
    } else if (qe_db_getid(qe) == 0 &&
               push(qe, charcode, vbuf_tostring(&urlbuf), vbuf_tostring(&description), &body) == 0) {
        qe_option_replace2(qe, QE_KEY_MESSAGE, vbuf_tostring(&body), vbuf_length(&body));
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_WAPPUSH);
        // The body is now the binary push and no longer text in the charcode it was received with.
        qe_option_replaceint(qe, QE_KEY_CHARCODE, CHARCODE_8BIT);
    }
    vbuf_freeptr(&urlbuf);
    vbuf_freeptr(&description);
    vbuf_freeptr(&body);
}

}  // namespace

// Runs the connector's PARSEMESSAGE pattern over the entry's text and lets each option found
// replace the entry's own. Without a pattern, or for an entry that has no text to parse, nothing
// changes.
void connector_parse_message(connectorchild_t* cc, QE* qe)
{
    connector_t* c = cc->connector;
    if (c == nullptr || c->parsemessage == nullptr || c->parsemessage[0] == '\0')
        return;
    int msgtype = msgtype_of(qe);
    vbuf_t text;
    vbuf_init0(&text);
    if (!parse_text(qe, msgtype, &text)) {
        vbuf_freeptr(&text);
        return;
    }
    xlp_oh_t parsed;
    xlp_oh_init(&parsed, 8);
    parse_message(&parsed, c->parsemessage, vbuf_tostring(&text), vbuf_length(&text), RECEIVE_KEYWORD_MAX,
                  CHARCODE_LATIN1);
    vbuf_t saved;
    vbuf_init0(&saved);
    // The text parsed for an MMS is its subject or a text part, so a MESSAGE option from the
    // pattern would overwrite the whole MMS body; it is set aside here and put back after the
    // loop.
    if (msgtype == XLP_MSGTYPE_MMS)
        qe_option_to_vbuf(qe, QE_KEY_MESSAGE, &saved);
    bool message_parsed = false;
    for (int i = 0; i < parsed.noptions; i++) {
        const xlp_option_t* o = parsed.options[i];
        if (o == nullptr || o->key <= 0 || xlp_option_isdeleted(o))
            continue;
        if (o->key == QE_KEY_KEYWORD)
            CCLOG(cc, LOG_DEBUG, "keyword `%s'\n", xlp_option_get(o));
        // Remembered because the charcode must follow the body: a parsed MESSAGE comes from the
        // ISO-8859-1 copy, while an untouched body keeps its own encoding and so its CHARCODE.
        message_parsed |= o->key == QE_KEY_MESSAGE;
        // A duplicate goes into the entry, as the parsed options are destroyed below.
        qe_option_replace0(qe, xlp_option_dup(o));
    }
    if (msgtype == XLP_MSGTYPE_MMS)
        qe_option_replace2(qe, QE_KEY_MESSAGE, vbuf_tostring(&saved), vbuf_length(&saved));
    else if (message_parsed)
        qe_option_replaceint(qe, QE_KEY_CHARCODE, CHARCODE_LATIN1);
    xlp_oh_destroy(&parsed);
    vbuf_freeptr(&saved);
    vbuf_freeptr(&text);
}

// Looks for a web address in a received message or mail and makes the entry a WAP push when there
// is one. Gives 0 to go on, whether or not an address was found, and a positive refusal code for a
// mail that cannot be read. A connector without wap_regexp_in skips the search altogether.
int connector_autowap(connectorchild_t* cc, QE* qe)
{
    connector_t* c = cc->connector;
    if (c == nullptr || c->wap_regexp_in == nullptr)
        return 0;
    vbuf_t text;
    vbuf_init0(&text);
    int charcode = 0;
    int rc = wap_text(cc, qe, &text, &charcode);
    if (rc == 0) {
        const regexp_matcher_t* matcher = c->wap_regexp_in;
        // The matcher works on bytes, so UCS2 text is converted to UTF-8 first. The charcode
        // changes with it, because it chooses the pattern below and tells the push builder how the
        // address and description are encoded.
        if (charcode == CHARCODE_UCS2) {
            vbuf_t utf8;
            vbuf_init0(&utf8);
            conv_ucs2_to_utf8(vbuf_tostring(&text), vbuf_length(&text), &utf8);
            vbuf_init(&text);
            vbuf_appendbuf(&text, &utf8);
            vbuf_freeptr(&utf8);
            charcode = CHARCODE_UTF8;
        }
        if (charcode == CHARCODE_UTF8)
            matcher = c->wap_regexp_in_utf8;
        // The view points into text, which therefore is freed after make_push has returned.
        std::string_view view(vbuf_notnull(&text), vbuf_length(&text));
        size_t start = 0, end = 0;
        if (find_url(matcher, view, &start, &end))
            make_push(cc, qe, charcode, view, start, end);
    }
    vbuf_freeptr(&text);
    return rc > 0 ? rc : 0;
}

namespace {

/* Keys never handed to a driver among the further options: addresses
 * with their types, VP, DLR, DELTIME, CHARCODE, ROUTE, PROTOCOLID and
 * KEYWORD have fields or rules of their own. */
bool unpacked_elsewhere(int key)
{
    // The range tests rely on the numeric order of the keys: a new key numbered inside one of
    // these ranges would be withheld from the drivers too.
    return (key >= QE_KEY_SOURCEADDR && key <= QE_KEY_SOURCEADDRNPI) ||
           (key >= QE_KEY_DESTADDR && key <= QE_KEY_DESTADDRNPI) || (key >= QE_KEY_VP && key <= QE_KEY_DELTIME) ||
           key == QE_KEY_CHARCODE || key == QE_KEY_ROUTE || key == QE_KEY_PROTOCOLID || key == QE_KEY_KEYWORD;
}

// What copy_option_out needs on its walk: the list to fill and whether the connector lets custom
// options out.
struct OptionCopy {
    xlp_oh_t* oh;
    bool custom_out;
};

void copy_option_out(xlp_option_t* o, void* arg)
{
    auto* copy = static_cast<OptionCopy*>(arg);
    if (o->key <= 0 || xlp_option_isdeleted(o) || is_system_key(o->key) || unpacked_elsewhere(o->key))
        return;
    // SMPP and custom options leave just on a connector that allows them with
    // ALLOW_CUSTOM_OPTIONS_OUT.
    if ((o->key == QE_KEY_SMPPOPTION || o->key == QE_KEY_CUSTOM_OPTION) && !copy->custom_out)
        return;
    xlp_oh_add0(copy->oh, xlp_option_dup(o));
}

/* The body: split into PDUs, or converted whole; 0 or the status. */
int unpack_body(connectorthread_t* ct, QE* qe, message_t* m)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    if ((ct->connector_flags[1] & CONNECTOR_FLAGBIT_SPLIT) != 0 && m->messagetype != XLP_MSGTYPE_MMS) {
        // The list is created with the function that frees its PDUs. On this path the message's
        // own text, length and UDH are not filled, and the REJECT_EMPTY check below is not
        // reached: the driver has to send from the PDUs.
        m->pdus = pbuf_create(4, 0, [](void* pdu) { qepdu_free(static_cast<qepdu_t*>(pdu)); });
        if (int rc = connector_split(cc, m->pdus, qe, nullptr); rc != 0) {
            CCLOG(cc, LOG_ERROR, "error splitting message %s on the way out\n", qe_id_s(qe));
            return rc;
        }
        auto* first = static_cast<qepdu_t*>(pbuf_getat(m->pdus, 0));
        // The first PDU stands for the whole message here; unpack_fields later derives the DCS
        // from this charcode.
        m->charcode = first != nullptr ? first->charcode : 0;
        m->dlr = first != nullptr ? first->dlr : 0;
        return 0;
    }
    connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &m->charcode, &m->message);
    m->len = vbuf_length(&m->message);
    // Needs the sent addresses, which qe_unpack has filled before it comes here.
    m->dlr = connector_dlrvalue(cc, qe, &m->sourceaddr, &m->destaddr);
    if (qe->udh != nullptr)
        udh_generate(qe->udh, &m->udh);
    // The length is that of the converted text alone, so an entry with a UDH but no text is
    // refused as well.
    if (m->len == 0 && (ct->connector_flags[0] & CONNECTOR_FLAGBIT_REJECT_EMPTY) != 0) {
        CCLOG(cc, LOG_WARNING, "rejecting empty message %s on the way out\n", qe_id_s(qe));
        return RECEIVE_REFUSED_EMPTY;
    }
    return 0;
}

// Fills what is left once addresses and body are known: the number types are derived from the
// addresses as they will be sent, and the DCS from the charcode that unpack_body settled on.
void unpack_fields(connectorthread_t* ct, QE* qe, message_t* m)
{
    connector_t* c = ct->cc->connector;
    const char* source = vbuf_tostring(&m->sourceaddr);
    const char* dest = vbuf_tostring(&m->destaddr);
    m->sourceaddr_ton = connector_getaddrton(c, qe, ADDR_SOURCE, ADDR_SENT, source);
    m->sourceaddr_npi = connector_getaddrnpi(c, qe, ADDR_SOURCE, ADDR_SENT, source);
    m->destaddr_ton = connector_getaddrton(c, qe, ADDR_DEST, ADDR_SENT, dest);
    m->destaddr_npi = connector_getaddrnpi(c, qe, ADDR_DEST, ADDR_SENT, dest);
    // The message may still hold an id from earlier use, which would leak if it were just
    // overwritten.
    zek_free(m->id);
    m->id = xstrdup(qe_id_s(qe));
    // INT_MIN means that no validity period applies; the value already in the message then stays.
    if (int vp = connector_get_vp(c, qe); vp != INT_MIN)
        m->vp = vp;
    vbuf_append(&m->messageid_in, xgetnotnull(qe_option_get(qe, QE_KEY_MESSAGEIDIN)));
    m->status = qe_option_getint(qe, QE_KEY_STATUS, 0);
    m->dcs = qe_calculate_dcs(ct, qe, m->charcode);
    int msgclass = qe_option_getint(qe, QE_KEY_MSGCLASS, INT_MIN);
    // Keeps the two low bits, so 6 becomes 2, while a missing class becomes -1 and stays distinct
    // from class 0.
    m->msgclass = msgclass == INT_MIN ? -1 : (msgclass & 3);
    // With USEDELTIME set the delivery time is not passed on to the driver.
    if ((ct->connector_flags[0] & CONNECTOR_FLAGBIT_USEDELTIME) == 0)
        m->deltime = qe_option_gettime(qe, QE_KEY_DELTIME, 0);
    m->protocolid = connector_getprotocolid(c, qe, 0);
    int keylen = 0;
    if (char* keyword = connector_getkeyword(c, qe, &keylen)) {
        vbuf_append2(&m->keyword, keyword, keylen);
        zek_free(keyword);
    }
    // Ports and concatenation values are passed as separate fields for a connector that sends them
    // as optional parameters instead of a UDH; -1 marks an absent value, as 0 can be a real one.
    if ((ct->connector_flags[0] & CONNECTOR_FLAGBIT_UDHVIAOPTIONAL) != 0) {
        m->sourceport = qe_option_getint(qe, QE_KEY_SOURCEPORT, -1);
        m->destport = qe_option_getint(qe, QE_KEY_DESTPORT, -1);
        m->concatsmsref = qe_option_getint(qe, QE_KEY_CONCATSMSREF, -1);
        m->concatsmsseq = qe_option_getint(qe, QE_KEY_CONCATSMSSEQ, -1);
        m->concatsmsmax = qe_option_getint(qe, QE_KEY_CONCATSMSMAX, -1);
    }
    OptionCopy copy{&m->oh, (ct->connector_flags[1] & CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
    qe_foreach_option(qe, copy_option_out, &copy);
    // A plain pointer and no copy: the entry must stay alive as long as the message is used
    // through it.
    m->qe = qe;
}

// Stores the reason when the caller asked for one and gives the result for qe_unpack to return, so
// that each refusal there sets both.
int refuse_unpack(int* status, int code)
{
    if (status != nullptr)
        *status = code;
    return UNPACK_REFUSED;
}

}  // namespace

// Fills message from the entry for the driver of ct. On UNPACK_REFUSED status, when given, holds
// the reason, and message may be partly filled: a refused body, for instance, leaves the addresses
// in place.
int qe_unpack(connectorthread_t* ct, QE* qe, message_t* message, int* status)
{
    if (status != nullptr)
        *status = 0;
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr || qe == nullptr || message == nullptr)
        return refuse_unpack(status, UNPACK_NO_ENTRY);
    if (int rc = connector_getaddresses(ct->cc, qe, &message->sourceaddr, &message->destaddr); rc != 0)
        return refuse_unpack(status, rc);
    message->messagetype = msgtype_of(qe);
    if (int rc = unpack_body(ct, qe, message); rc != 0)
        return refuse_unpack(status, rc);
    auto fromqe = connector_internet()->mms_fromqe;
    if (message->messagetype == XLP_MSGTYPE_MMS && fromqe != nullptr)
        fromqe(qe, nullptr, &message->mmsbody);
    unpack_fields(ct, qe, message);
    return UNPACK_OK;
}

// Gives 1 when the entries of all connectors together exceed the hard limit, else 0, after a pause
// if the soft limit is exceeded. The pause blocks the calling thread. ct supplies the time and the
// flags when given; otherwise the clock and the connector do.
int connectors_totalqueuesizeexceeded(connector_t* connector, connectorthread_t* ct)
{
    time_t now = ct != nullptr ? ct->now.tv_sec : xgetsecs2(__func__);
    const ReceiveSettings& s = settings(now);
    long hard = s.maxtotal.load();
    long soft = s.maxtotal_soft.load();
    // A limit of 0 or less is switched off; with both off the total is not even asked for.
    if (hard <= 0 && soft <= 0)
        return 0;
    int flags = ct != nullptr ? ct->connector_flags[0] : (connector != nullptr ? connector_getflags(connector, 0) : 0);
    if ((flags & CONNECTOR_FLAGBIT_IGNOREMAXTOTALQUEUESIZE) != 0)
        return 0;
    int total = connectors_totalqueuesize_cached(now);
    const char* name = connector != nullptr ? connector->name : "";
    // The limit itself is still allowed: with a limit of 1000, a total of 1000 passes and 1001 is
    // refused.
    if (hard > 0 && total > hard) {
        time_t logged = total_logged_at.load();
        // Of several threads refusing in the same second, the one whose exchange succeeds writes
        // the line.
        if (logged != now && total_logged_at.compare_exchange_strong(logged, now))
            xlog(LOG_DEBUG, "%s: %s Total size %d\n", __func__, name, total);
        return 1;
    }
    if (soft > 0 && total > soft) {
        xlog(LOG_DEBUG, "%s: %s Total size %d, sleeping 0.1 second\n", __func__, name, total);
        pause_func.load()(RECEIVE_SOFT_LIMIT_DELAY_MS);
    }
    return 0;
}

// Replaces the pause made at the soft limit; NULL brings back xpause.
void connector_receive_set_pause(void (*pause)(unsigned int ms))
{
    pause_func.store(pause != nullptr ? pause : xpause);
}

int connectors_noexpire(void)
{
    return settings(xgetsecs2(__func__)).noexpire.load() > 0 ? 1 : 0;
}

// Makes the next caller read the configuration again, even within the second of the last read.
void connector_receive_settings_changed(void)
{
    receive_settings.read_at.store(0);
}

// Sets the hard limit used when the configuration has no MAXTOTALQUEUESIZE. The cache is dropped
// after the store, so that the next read picks up the new default.
void connector_set_total_queue_default(long limit)
{
    total_queue_default.store(limit);
    connector_receive_settings_changed();
}
