/*
 * Translates delivery reports between queue entries and UCP operation 53. Outgoing, an entry's
 * status and error codes become Dst, Rsn and a hex notification text; the error codes go through
 * maps from code to RSN and MERR, and the text comes from a fixed sentence or a parsed template.
 * Incoming, the fields of a 53 fill a dlrinfo_t that is passed to report matching. The global maps
 * and templates sit behind atomic pointers that readers load without a lock. Until the init
 * functions have run, look-ups find nothing, so the status defaults and a plain key-and-value text
 * are used instead.
 */
#include "smsc/ucp/ucpdlr.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/encode.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "base/zonetime.h"
#include "connector/cclog.h"
#include "connector/connectorflags.h"
#include "connector/connectorparse.h"
#include "model/map.h"
#include "model/xlpkeys.h"
#include "road/roadaddressrules.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucppush.h"
#include "store/sctsdb.h"

namespace {

/* Dst values. */
constexpr int kDstDelivered = 0;
constexpr int kDstBuffered = 1;
constexpr int kDstNotDelivered = 2;

/* MERR of a row: a code of its own, or one of these. */
constexpr int kMerrPlus100 = -1; /* the code plus 100 */
// Both markers are negative so that they cannot clash with a real MERR in the tables. They let one
// row cover a range whose MERR follows the code.
constexpr int kMerrSame = -2;    /* the code itself */

// One row covers the codes first to last inclusive, which share an RSN. add_rsn_merr expands it
// into one map entry per code, so the look-up itself knows nothing of ranges.
struct RsnMerr {
    int first;
    int last;
    int rsn;
    int merr;
};

// Network error to RSN and MERR. Code 46 falls in the row 44 to 48 and gives RSN 106 and MERR 146,
// which kMers words as "FCS - message class not supported"; code 244 falls in 243 to 246 and gives
// RSN 10 and MERR 244. A MERR added here needs a row in kMers, or a text in a loaded map, to be
// worded in a notification.
constexpr RsnMerr kNetworkErrors[] = {
    {0, 0, 9, 0},         {1, 1, 101, 101},     {2, 2, 101, 102},     {5, 5, 101, 105},     {9, 9, 101, 109},
    {11, 11, 2, 111},     {12, 12, 125, 112},   {13, 13, 103, 131},   {15, 15, 100, 115},   {21, 21, 100, 121},
    {22, 22, 3, 122},     {31, 31, 209, 133},   {32, 32, 4, 132},     {34, 34, 126, 134},   {35, 35, 127, 2},
    {36, 36, 127, 135},   {40, 40, 210, 140},   {41, 41, 116, 141},   {42, 42, 111, 142},   {43, 43, 208, 143},
    {44, 48, 106, kMerrPlus100},    {49, 49, 210, 149},   {50, 50, 210, 150},   {53, 53, 210, 153},   {54, 54, 210, 154},
    {60, 69, 107, kMerrPlus100},    {71, 71, 107, 171},   {80, 80, 207, 180},   {81, 81, 106, 181},   {82, 82, 127, 182},
    {83, 91, 10, kMerrPlus100},     {92, 92, 119, 192},   {93, 93, 203, 193},   {94, 94, 103, 194},   {240, 240, 5, 240},
    {241, 241, 5, 241},   {242, 242, 5, 242},   {243, 246, 10, kMerrSame},    {305, 305, 10, 305},
};

// Message error to RSN and MERR, kept apart from the network table because the same number means
// different things in each: 11 gives 206 and 6 here, but 2 and 111 there.
constexpr RsnMerr kMessageErrors[] = {
    {6, 6, 106, 12},    {7, 7, 127, 2},     {8, 8, 126, 2},     {10, 10, 101, 6},   {11, 11, 206, 6},
    {20, 20, 109, 37},  {67, 67, 127, 2},   {69, 69, 105, 105}, {72, 72, 127, 6},   {73, 73, 127, 6},
    {80, 80, 206, 6},   {81, 81, 206, 6},   {88, 88, 109, 37},  {97, 97, 127, 22},  {98, 98, 205, 22},
    {192, 192, 203, 2}, {193, 196, 127, 2}, {254, 254, 108, 22}, {255, 255, 127, 2},
};

struct EcRow {
    int first;
    int last;
    int ec;
};

// SMPP status to UCP error code, as inclusive ranges: 13, 14 and 15 all give 7. Numbers between
// the rows, such as 9 or 16, get no entry from this table.
constexpr EcRow kSmppToEc[] = {
    {1, 2, 2},     {3, 4, 4},     {5, 5, 7},     {6, 6, 12},    {7, 8, 2},     {10, 11, 6},   {12, 12, 27},
    {13, 15, 7},   {17, 17, 27},  {19, 19, 27},  {20, 20, 104}, {21, 21, 103}, {51, 51, 4},   {52, 52, 6},
    {64, 64, 6},   {66, 68, 2},   {69, 69, 104}, {72, 73, 6},   {80, 81, 6},   {83, 83, 7},   {84, 85, 2},
    {88, 88, 104}, {97, 98, 22},  {99, 99, 27},  {100, 100, 240}, {101, 101, 241}, {102, 102, 242},
    {103, 103, 247}, {192, 196, 2}, {254, 254, 22}, {255, 255, 2},
};

struct MersRow {
    int merr;
    const char* text;
};

// Built-in wording of a MERR and the last source append_mers tries. It is scanned from the top and
// the first match ends the search, so a second row for the same MERR would have no effect.
constexpr MersRow kMers[] = {
    {0, "unknown"},
    {2, "Syntax error"},
    {4, "Operation not allowed"},
    {6, "AdC not valid"},
    {12, "Priority not allowed"},
    {22, "Time period not valid"},
    {27, "Message not found in SMSC"},
    {101, "unknown subscriber"},
    {102, "GPRS subscription unknown"},
    {103, "Facility not provided"},
    {105, "sub unidentified at msc"},
    {106, "SC congestion"},
    {109, "illegal subscriber at msc"},
    {111, "not provisioned"},
    {112, "equipment illegal at msc"},
    {115, "CUG reject"},
    {121, "facility not supported"},
    {122, "subscriber roamed into different plmn"},
    {131, "call barred"},
    {132, "gprs connection suspended"},
    {133, "sub busy for MT-SMS"},
    {134, "system failure"},
    {135, "unexpected data value"},
    {140, "Memory capacity exceeded"},
    {141, "error in MS receiving messagedata value"},
    {142, "SMS not supported by MS"},
    {143, "FCS - SM type 0 not supported"},
    {144, "FCS - cannot replace short message"},
    {145, "FCS - unspecified TP-PID error"},
    {146, "FCS - message class not supported"},
    {147, "FCS - unspecified TP-DCS error"},
    {148, "FCS - TPDU not supported"},
    {149, "FCS - sms storage full"},
    {150, "FCS - no sms storage capability in sim"},
    {153, "FCS - SIM application toolkit busy"},
    {154, "FCS - SIM data download error"},
    {160, "absent subscriber"},
    {161, "absent subscriber detached"},
    {162, "MS failed to respond to 2 page requests"},
    {163, "restricted area or roaming restriction"},
    {164, "sub deregistered in HLR for non GPRS"},
    {165, "MS purged for non GPRS"},
    {166, "no page response via SGSN"},
    {167, "absent subscriber GPRS detached"},
    {168, "sub deregistered in HLR for PRS"},
    {169, "MS purged for GPRS"},
    {171, "unidentified sub at GPRS"},
    {180, "duplicate invoke ID"},
    {181, "not a supported service"},
    {182, "mistyped parameter"},
    {183, "TCAP transaction timeout at SMSC"},
    {184, "SS7 resource limitation"},
    {185, "error initiating release"},
    {186, "unrecognised error"},
    {187, "unexpected error"},
    {188, "unexpected response from peer"},
    {189, "service completion failure"},
    {190, "invalid response received"},
    {191, "invalid response received"},
    {192, "SS7 TCAP GT translation failure"},
    {193, "decoding problem"},
    {194, "MT IMSI barring"},
    {210, "Memory Capacity Exceeded"},
    {240, "ESME has returned status 0x64 ESME_RX_T_APP N"},
    {241, "ESME has returned status 0x65 ESME_RX_T_APP N"},
    {242, "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not mentioned in error 240 and 241"},
    {243, "ESME has not returned any response within the configured timeout"},
    {244, "ESME is disconnecting"},
    {245, "ESME socket congested or no ACKs returned for the last messages"},
    {246, "ESME has disconnected"},
    {305, "No delivery attempt; message inserted into a Queue"},
    {UCP_MERR_VP_EXCEEDED, "VP exceeded"},
};

/* The four template slots, by report status. */
struct Template {
    // Heap array owned by the template, as is each part's text. Both must come from the zek
    // allocator, because acision_parts_free releases them with zek_free.
    acision_msgpart_t* parts = nullptr;
    int count = 0;
};

// The four templates are published and freed as one block, so a reader that has loaded the pointer
// sees a matching set.
struct Templates {
    Template delivered;
    Template buffered;
    Template deleted;
    Template failed;
};

// Compile-time form of a template part: the literal text comes first, then the value of the key. A
// closing part with ACISION_NONE holds text that follows the last value.
struct DefaultPart {
    const char* text;
    acision_key_t key;
};

// With source 1234, destination 4479, identification 010124120000 and a report time of noon that
// day, this gives "Message for 4479, with identification 010124120000 has been delivered on
// 2024-01-01 at 12:00:00 (1234)."
constexpr DefaultPart kDeliveredParts[] = {{"Message for ", ACISION_MRAD}, {", with identification ", ACISION_MSCTS},
                                           {" has been delivered on ", ACISION_MADD4}, {" at ", ACISION_MADT2},
                                           {" (", ACISION_MOAD}, {").", ACISION_NONE}};
constexpr DefaultPart kBufferedParts[] = {{"Message for ", ACISION_MRAD}, {", with identification ", ACISION_MSCTS},
                                          {" has been buffered (", ACISION_MOAD}, {").", ACISION_NONE}};
constexpr DefaultPart kDeletedParts[] = {{"Message for ", ACISION_MRAD},
                                         {", with identification ", ACISION_MSCTS},
                                         {" could not be delivered, because it has been deleted (", ACISION_MOAD},
                                         {").", ACISION_NONE}};
constexpr DefaultPart kFailedParts[] = {{"Message for ", ACISION_MRAD}, {", with identification ", ACISION_MSCTS},
                                        {" could not be delivered (", ACISION_MOAD}, {"), because ", ACISION_MERS},
                                        {" (code ", ACISION_MERR}, {").", ACISION_NONE}};

/* The published global maps and templates; replaced ones wait in
 * `retired` for ucp_maps_cleanup. */
std::atomic<map_t*> network_map{nullptr};
std::atomic<map_t*> message_map{nullptr};
std::atomic<map_t*> mers_map{nullptr};
// Has no retired list, unlike the maps: ucp_init_templates does nothing once a set is published,
// so a set is only taken away by ucp_maps_cleanup.
std::atomic<Templates*> templates{nullptr};
// Guards only the retired list. The map pointers themselves are swapped atomically, and readers
// never take this lock.
std::mutex retired_lock;
std::vector<map_t*> retired;

// Copies a view into a zek-allocated C string. The terminator is written by hand because a view
// into the middle of a template is not null-terminated.
char* copy_text(std::string_view text)
{
    auto* p = static_cast<char*>(zek_malloc(text.size() + 1));
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

// Copies the literals to the heap although they are constant, so default and parsed templates can
// be freed the same way.
template <size_t N>
Template default_template(const DefaultPart (&rows)[N])
{
    Template t;
    t.count = static_cast<int>(N);
    t.parts = static_cast<acision_msgpart_t*>(zek_calloc(N, sizeof(acision_msgpart_t)));
    for (size_t i = 0; i < N; i++)
        t.parts[i] = {copy_text(rows[i].text), rows[i].key};
    return t;
}

template <size_t N>
Template template_of(const char* text, const DefaultPart (&rows)[N])
{
    if (text == nullptr || *text == '\0')
        return default_template(rows);
    Template t;
    t.parts = acision_parse_msg(text, &t.count);
    return t;
}

void free_template(Template* t) { acision_parts_free(t->parts, t->count); }

/* Publishes a freshly built map in place of *slot's. */
void publish(std::atomic<map_t*>* slot, map_t* fresh)
{
    // The release half of the exchange makes the finished map visible to readers that load with
    // acquire. The old map cannot be freed here, since a look-up on another thread may have loaded
    // the pointer just before the swap.
    map_t* old = slot->exchange(fresh, std::memory_order_acq_rel);
    if (old != nullptr) {
        std::lock_guard<std::mutex> guard(retired_lock);
        retired.push_back(old);
    }
}

void add_rsn_merr(map_t* map, const RsnMerr* rows, size_t n)
{
    for (size_t i = 0; i < n; i++)
        for (int code = rows[i].first; code <= rows[i].last; code++)
            map_add2(map, code, rows[i].rsn,
                     rows[i].merr == kMerrPlus100 ? code + 100 : (rows[i].merr == kMerrSame ? code : rows[i].merr));
}

int lookup(const map_t* map, int code, int* rsn, int* merr)
{
    // The map writes into locals first, so a miss leaves the caller's values alone.
    // ucp_op_delivery_notification relies on this to keep its status defaults when a code has no
    // entry.
    int a = 0;
    int b = 0;
    if (map == nullptr || map_get_values(map, code, &a, &b) == 0)
        return 0;
    *rsn = a;
    *merr = b;
    return 1;
}

bool acision(const connectorchild_t* cc)
{
    return (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_ACISIONMODE) & CONNECTOR_FLAGBIT_ACISIONMODE) != 0;
}

/* The template slot of a status: NULL for a status without one. */
const Template* template_for(const Templates* t, int status)
{
    // A status not listed here gets no template, and ucp_format_dlr_amsg then writes its
    // key-and-value text. The buffered group must stay the same as in buffered(), or Dst and the
    // wording would disagree.
    switch (status) {
    case XLP_STATUS_DELIVERED:
        return &t->delivered;
    case XLP_STATUS_INPROCESS:
    case XLP_STATUS_RELAYED:
    case XLP_STATUS_QUEUED:
        return &t->buffered;
    case XLP_STATUS_DELETED:
        return &t->deleted;
    case XLP_STATUS_EXPIRED:
    case XLP_STATUS_REJECTED:
    case XLP_STATUS_CANCELED:
    case XLP_STATUS_ORPHANED:
    case XLP_STATUS_UNKNOWN:
    case XLP_STATUS_FAILED:
        return &t->failed;
    default:
        return nullptr;
    }
}

bool buffered(int status)
{
    return status == XLP_STATUS_INPROCESS || status == XLP_STATUS_QUEUED || status == XLP_STATUS_RELAYED;
}

void append_local(std::string* out, time_t when, const char* format)
{
    struct tm tm {};
    localtime_r(&when, &tm);
    // Large enough for the two formats in use, at most 10 characters. strftime leaves the array
    // contents unspecified when the result does not fit, so a longer format needs a larger array.
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    *out += text;
}

/* DDMMYYhhmmss in local time to seconds; -1 when it does not read. */
time_t scts_time(const char* text)
{
    // Checking for exactly 12 characters first keeps the fixed offsets below, up to index 11,
    // inside the text.
    if (text == nullptr || std::strlen(text) != 12)
        return -1;
    for (const char* p = text; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            return -1;
    struct tm tm {};
    // Reads two digits at offset i. 310124235959 gives day 31, month 0 (January), year 124 (2024)
    // and 23:59:59; adding 100 to the year places each two-digit year in 2000 to 2099.
    auto two = [text](int i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
    tm.tm_mday = two(0);
    tm.tm_mon = two(2) - 1;
    tm.tm_year = two(4) + 100;
    tm.tm_hour = two(6);
    tm.tm_min = two(8);
    tm.tm_sec = two(10);
    return time_mklocal(&tm);
}

}  // namespace

/* Templates. */

acision_msgpart_t* acision_parse_msg(const char* text, int* count)
{
    // Splits the text at each '@' into pairs of preceding text and key. "To @MRAD at @MADT2."
    // becomes "To " with MRAD, " at " with MADT2, and "." with ACISION_NONE. A text that ends in a
    // keyword gets no closing part.
    std::vector<acision_msgpart_t> parts;
    std::string_view s(text != nullptr ? text : "");
    static constexpr struct {
        const char* word;
        acision_key_t key;
    } kWords[] = {{"MOAD", ACISION_MOAD},   {"MRAD", ACISION_MRAD},   {"MERR", ACISION_MERR}, {"MERS", ACISION_MERS},
                  {"MSCTS", ACISION_MSCTS}, {"MADD4", ACISION_MADD4}, {"MADT2", ACISION_MADT2}};
    size_t pos = 0;
    while (pos < s.size()) {
        size_t at = s.find('@', pos);
        std::string_view run = s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
        if (at == std::string_view::npos) {
            parts.push_back({copy_text(run), ACISION_NONE});
            break;
        }
        size_t end = at + 1;
        // The word runs over capitals and digits as far as it can and is then compared whole, so
        // "@MADT2." reads as MADT2, while "@MRADX" does not match MRAD.
        while (end < s.size() && ((s[end] >= 'A' && s[end] <= 'Z') || (s[end] >= '0' && s[end] <= '9')))
            end++;
        std::string_view word = s.substr(at + 1, end - at - 1);
        acision_key_t key = ACISION_NONE;
        for (const auto& w : kWords)
            if (word == w.word)
                key = w.key;
        // An unknown word is dropped from the output together with its '@', but the text before it
        // is kept as a part without a key.
        if (key == ACISION_NONE)
            xlog(LOG_WARNING, "%s: unknown keyword `%.*s'\n", __func__, static_cast<int>(word.size()), word.data());
        parts.push_back({run.empty() ? nullptr : copy_text(run), key});
        pos = end;
    }
    *count = static_cast<int>(parts.size());
    // An empty or NULL text yields NULL and a count of 0, which acision_parts_free accepts.
    if (parts.empty())
        return nullptr;
    // The copy takes over the text pointers. The vector holds plain pointers and does not free
    // them when it goes out of scope, so each text has one owner, the returned array.
    auto* out = static_cast<acision_msgpart_t*>(zek_calloc(parts.size(), sizeof(acision_msgpart_t)));
    std::memcpy(out, parts.data(), parts.size() * sizeof(acision_msgpart_t));
    return out;
}

void acision_parts_free(acision_msgpart_t* parts, int count)
{
    if (parts == nullptr)
        return;
    for (int i = 0; i < count; i++)
        zek_free(parts[i].text);
    zek_free(parts);
}

void ucp_format_dlr_amsg(connectorchild_t* cc, vbuf_t* out, const char* source, const char* dest, const char* msgid,
                         int status, int merr, time_t when)
{
    source = source != nullptr ? source : "";
    dest = dest != nullptr ? dest : "";
    msgid = msgid != nullptr ? msgid : "";
    std::string text;
    // Without ACISIONMODE the text depends only on whether the message is still buffered; merr and
    // when are not used.
    if (!acision(cc)) {
        text = std::string("Message for ") + dest + ", with identification " + msgid +
               (buffered(status) ? " has been buffered" : " reached final status");
        vbuf_appendhex2(out, text.data(), static_cast<int>(text.size()));
        return;
    }
    const Templates* all = templates.load(std::memory_order_acquire);
    const Template* t = all != nullptr ? template_for(all, status) : nullptr;
    // Reached when no templates are published or the status has no slot. Each value follows its
    // key name, so the receiver still gets all of them except the MERS text.
    if (t == nullptr) {
        text = std::string("MOAD ") + source + " MRAD " + dest + " MERR " + std::to_string(merr) + " MSCTS " + msgid +
               " MADD4 ";
        append_local(&text, when, "%Y-%m-%d");
        text += " MADT2 ";
        append_local(&text, when, "%H:%M:%S");
        vbuf_appendhex2(out, text.data(), static_cast<int>(text.size()));
        return;
    }
    for (int i = 0; i < t->count; i++) {
        const acision_msgpart_t& p = t->parts[i];
        if (p.text != nullptr)
            text += p.text;
        switch (p.key) {
        case ACISION_MOAD:
            text += source;
            break;
        case ACISION_MRAD:
            text += dest;
            break;
        case ACISION_MERR:
            text += std::to_string(merr);
            break;
        // append_mers adds nothing for a MERR it does not know, in which case the text simply goes
        // on with the next part.
        case ACISION_MERS: {
            vbuf_t mers;
            vbuf_init0(&mers);
            append_mers(cc, &mers, merr);
            text.append(vbuf_notnull(&mers), static_cast<size_t>(vbuf_length(&mers)));
            vbuf_freeptr(&mers);
            break;
        }
        case ACISION_MSCTS:
            text += msgid;
            break;
        case ACISION_MADD4:
            append_local(&text, when, "%Y-%m-%d");
            break;
        case ACISION_MADT2:
            append_local(&text, when, "%H:%M:%S");
            break;
        case ACISION_NONE:
            break;
        }
    }
    vbuf_appendhex2(out, text.data(), static_cast<int>(text.size()));
}

/* Operation 53. */

int ucp_op_delivery_notification(connectorthread_t* ct, qepdu_t* qepdu, ucp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    // The default of -1 marks an absent error. Below, a network error counts only above 0, while a
    // message error of 0 is still looked up.
    int message_error = qe_option_getint(qe, QE_KEY_MESSAGE_ERROR, -1);
    int network_error = qe_option_getint(qe, QE_KEY_BUFFEREDSTATUS, -1);
    CCLOG_DLR(cc, LOG_DEBUG, "message error %d network error %d\n", message_error, network_error);
    const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
    source = source != nullptr ? source : "";
    dest = dest != nullptr ? dest : "";
    vbuf_init(&op->field_adc);
    // The report travels back to the sender, so the entry's destination goes into OAdC and its
    // source into AdC. In ACISIONMODE, AdC is instead the session's user name, with an OTOA when
    // its automatic type has one; an empty user name leaves AdC empty.
    if (acision(cc)) {
        std::string user(vbuf_notnull(&ct->username), static_cast<size_t>(vbuf_length(&ct->username)));
        if (!user.empty()) {
            vbuf_append(&op->field_adc, user.c_str());
            const char* otoa = ucp_ton2otoa(connector_automatictype(user.c_str(), static_cast<int>(user.size())));
            if (otoa != nullptr) {
                vbuf_init(&op->field_otoa);
                vbuf_append(&op->field_otoa, otoa);
            }
        }
    } else {
        int type = connector_automatictype(source, static_cast<int>(std::strlen(source)));
        // An alphanumeric source is not written into AdC; "0" stands in its place. The
        // notification text still carries the real source.
        if (type == ADDR_TYPE_ALPHANUMERIC) {
            CCLOG_DLR(cc, LOG_DEBUG2, "got automatic type %d for `%s'\n", type, source);
            vbuf_append(&op->field_adc, "0");
        } else {
            vbuf_append(&op->field_adc, source);
        }
    }
    vbuf_init(&op->field_oadc);
    vbuf_append(&op->field_oadc, dest);
    const char* msgid = qe_option_get(qe, QE_KEY_MESSAGEIDIN);
    msgid = msgid != nullptr ? msgid : "";
    CCLOG_DLR(cc, LOG_DEBUG2, "sending messageid `%s'\n", msgid);
    vbuf_init(&op->field_scts);
    vbuf_append(&op->field_scts, msgid);
    int status = qe_option_getint(qe, QE_KEY_STATUS, XLP_STATUS_UNKNOWN);
    int dst = status == XLP_STATUS_DELIVERED ? kDstDelivered : (buffered(status) ? kDstBuffered : kDstNotDelivered);
    int rsn = 0;
    int merr = 0;
    // Defaults by outcome: 108 and 4 when not delivered, 107 and 0 when buffered, both 0 when
    // delivered. Expired and rejected then change only the MERR, so their RSN stays 108.
    if (dst == kDstNotDelivered) {
        rsn = 108;
        merr = 4;
    } else if (dst == kDstBuffered) {
        rsn = 107;
    }
    if (status == XLP_STATUS_EXPIRED)
        merr = UCP_MERR_VP_EXCEEDED;
    else if (status == XLP_STATUS_REJECTED)
        merr = UCP_MERR_REJECTED;
    // A delivered report skips the maps and keeps 0 for both. Otherwise each hit overwrites RSN
    // and MERR, and the message error wins because it is looked up last. With the built-in rows,
    // network error 1 gives 101 and 101, and message error 20 then replaces them with 109 and 37.
    if (dst > 0) {
        if (network_error > 0)
            ucp_from_network_error(cc, network_error, &rsn, &merr);
        if (message_error >= 0)
            ucp_from_message_error(message_error, &rsn, &merr);
        CCLOG_DLR(cc, LOG_DEBUG2, "network error %d message error %d => rsn %d merr %d\n", network_error, message_error,
               rsn, merr);
    }
    op->field_dst = dst;
    vbuf_init(&op->field_rsn);
    vbuf_appendint0(&op->field_rsn, rsn, 3);
    // Takes the completion time, else the submission time, else the current time, so DSCTS always
    // has a value.
    time_t when = qe_option_gettime(qe, QE_KEY_DONETS, 0);
    if (when <= 0)
        when = qe_option_gettime(qe, QE_KEY_SUBMITTS, 0);
    if (when <= 0)
        when = xgetsecs2(__func__);
    /* A report never precedes the time stamp its message was given. */
    time_t submitted = scts_time(msgid);
    // The message id doubles as SCTS. With id 010124120005 and a completion time of 12:00:03 that
    // day, the report time becomes 12:00:05. An id that is not a time stamp reads as -1 and
    // changes nothing. The adjusted time goes into both DSCTS and the text, so the two agree.
    if (submitted >= 0 && when < submitted)
        when = submitted;
    ucp_scts_text(when, &op->field_dscts);
    op->field_mt = 3;
    vbuf_init(&op->field_msg);
    ucp_format_dlr_amsg(cc, &op->field_msg, source, dest, msgid, status, merr, when);
    return 0;
}

/* A received 53. */

int ucp_handle_dlr(connectorchild_t* cc, const ucp_op_t* op)
{
    dlrinfo_t* info = dlrinfo_create();
    info->cc = cc;
    // The SCTS of the notification is the keyword by which the report finds its message, since it
    // is the identification given when the message was submitted.
    vbuf_init(&info->keyword);
    vbuf_appendbuf(&info->keyword, &op->field_scts);
    // Reverse of the choice made when sending, but coarser: the three buffered statuses come back
    // as INPROCESS, and the various failures as FAILED.
    switch (op->field_dst) {
    case kDstDelivered:
        info->status = XLP_STATUS_DELIVERED;
        break;
    case kDstBuffered:
        info->status = XLP_STATUS_INPROCESS;
        break;
    case kDstNotDelivered:
        info->status = XLP_STATUS_FAILED;
        break;
    default:
        info->status = XLP_STATUS_UNKNOWN;
        break;
    }
    if (vbuf_length(&op->field_dscts) > 0) {
        time_t t = scts_time(vbuf_tostring(&op->field_dscts));
        if (t < 0)
            CCLOG_DLR(cc, LOG_DEBUG, "unsupported dscts format `%s'\n", vbuf_tostring(&op->field_dscts));
        else
            info->ddate = t;
    }
    std::string text;
    // Only an alphanumeric message (MT 3) is decoded. An odd number of hex digits cannot form
    // whole bytes and gives an empty text.
    if (vbuf_length(&op->field_msg) > 0 && op->field_mt == 3) {
        int hexlen = vbuf_length(&op->field_msg);
        text.resize(static_cast<size_t>(hexlen / 2 + 1));
        int n = hexlen % 2 == 0 ? hex_decode2(vbuf_notnull(&op->field_msg), text.data(), hexlen) : 0;
        text.resize(static_cast<size_t>(n));
        // The report borrows the buffer of text, so text must neither change nor go out of scope
        // before dlr_extract_and_send returns. The pointer is taken after the final resize for the
        // same reason.
        info->mess = text.c_str();
        info->messlen = n;
    }
    vbuf_init(&info->err);
    vbuf_appendbuf(&info->err, &op->field_rsn);
    CCLOG_DLR(cc, LOG_DEBUG, "report for %s status %d\n", vbuf_tostring(&info->keyword), info->status);
    int rc = dlr_extract_and_send(cc, vbuf_tostring(&op->field_adc), vbuf_tostring(&op->field_oadc), info, nullptr);
    // Only a full queue is passed on as a failure. Every other result counts as handled, so an
    // unmatched report does not make the centre repeat it.
    return rc == DLR_REPORT_REFUSED_FULL ? -1 : 0;
}

/* Maps. */

void ucp_load_maps(connector_t* connector, const char* merr_file)
{
    // The check makes repeated calls harmless: rows that a file added to this connector's map are
    // not rebuilt or lost.
    if (connector->smpp_to_ucp_ec_map == nullptr) {
        map_t* map = map_create(MAP_INT_STRING);
        for (const EcRow& row : kSmppToEc)
            for (int code = row.first; code <= row.last; code++)
                map_add_int_string(map, code, row.ec, nullptr);
        connector->smpp_to_ucp_ec_map = map;
    }
    if (mers_map.load(std::memory_order_acquire) == nullptr && merr_file != nullptr)
        ucp_read_merr_to_mers_map(nullptr, merr_file);
}

void ucp_populate_network_tree(const char* nec_file, int proxies)
{
    // Only the first call has an effect. Even with no proxies and no file an empty map is
    // published, so a later call with other arguments changes nothing until ucp_maps_cleanup has
    // run.
    if (network_map.load(std::memory_order_acquire) != nullptr)
        return;
    map_t* map = map_create(MAP_INT_INT);
    if (proxies)
        add_rsn_merr(map, kNetworkErrors, std::size(kNetworkErrors));
    if (nec_file != nullptr)
        map_read(map, nec_file);
    publish(&network_map, map);
}

int ucp_read_esme_to_ec_map(connector_t* connector, const char* filename)
{
    if (connector == nullptr || filename == nullptr)
        return -1;
    // Makes sure the built-in rows are in the map before the file is read into it. The NULL file
    // name keeps this call from touching the global error texts.
    ucp_load_maps(connector, nullptr);
    return map_read(connector->smpp_to_ucp_ec_map, filename);
}

int ucp_read_smpp_nec_to_ucp_map(connector_t* connector, const char* filename)
{
    if (connector == nullptr || filename == nullptr)
        return -1;
    map_t* map = map_create(MAP_INT_INT);
    int rc = map_read(map, filename);
    // Unlike the global maps, a connector's old map is freed at once, so no instance of the
    // connector may be using it during this call. The new map is installed whatever map_read
    // returned.
    map_free(connector->smpp_nec_to_ucp_rsn_merr_map);
    connector->smpp_nec_to_ucp_rsn_merr_map = map;
    return rc;
}

int ucp_read_merr_to_mers_map(connector_t* connector, const char* filename)
{
    if (filename == nullptr)
        return 0;
    if (connector != nullptr)
        connector_conflog(connector, LOG_DEBUG2, "%s: %s read merr2mers map %s\n", __func__, connector->name, filename);
    else
        xlog(LOG_DEBUG2, "%s: read global merr2mers map %s\n", __func__, filename);
    map_t* map = map_create(MAP_STRING);
    int rc = map_read(map, filename);
    // The global map goes through publish because other threads may be reading it, while a
    // connector's map is replaced directly under the same condition as in
    // ucp_read_smpp_nec_to_ucp_map.
    if (connector == nullptr) {
        publish(&mers_map, map);
    } else {
        map_free(connector->ucp_merr_to_mers_map);
        connector->ucp_merr_to_mers_map = map;
    }
    return rc;
}

int ucp_from_network_error(connectorchild_t* cc, int code, int* rsn, int* merr)
{
    // A connector's own map replaces the global one instead of adding to it: a code missing there
    // is a miss, even if the global map has it.
    if (cc != nullptr && cc->connector != nullptr && cc->connector->smpp_nec_to_ucp_rsn_merr_map != nullptr)
        return lookup(cc->connector->smpp_nec_to_ucp_rsn_merr_map, code, rsn, merr);
    return lookup(network_map.load(std::memory_order_acquire), code, rsn, merr);
}

int ucp_from_message_error(int code, int* rsn, int* merr)
{
    return lookup(message_map.load(std::memory_order_acquire), code, rsn, merr);
}

void append_mers(connectorchild_t* cc, vbuf_t* out, int merr)
{
    // The global map comes before the connector's here, the opposite of ucp_from_network_error, so
    // a connector's text is used only for a MERR the global map does not word.
    if (map_get_string(mers_map.load(std::memory_order_acquire), merr, out) > 0)
        return;
    if (cc != nullptr && cc->connector != nullptr && cc->connector->ucp_merr_to_mers_map != nullptr &&
        map_get_string(cc->connector->ucp_merr_to_mers_map, merr, out) > 0)
        return;
    for (const MersRow& row : kMers)
        if (row.merr == merr) {
            vbuf_append(out, row.text);
            return;
        }
}

void ucp_cleanup_connector(connector_t* connector)
{
    if (connector == nullptr)
        return;
    // Clearing each pointer matters as much as freeing it: ucp_load_maps and the look-ups test for
    // NULL to decide whether to build a map or fall back.
    for (map_t** m : {&connector->smpp_nec_to_ucp_rsn_merr_map, &connector->smpp_to_ucp_ec_map,
                      &connector->ucp_merr_to_mers_map}) {
        map_free(*m);
        *m = nullptr;
    }
}

void ucp_init_templates(const char* delivered, const char* buffered_text, const char* deleted, const char* failed)
{
    if (templates.load(std::memory_order_acquire) != nullptr)
        return;
    // All four templates are filled in before the release store, so a reader never sees a
    // half-built set.
    auto* t = new Templates;
    t->delivered = template_of(delivered, kDeliveredParts);
    t->buffered = template_of(buffered_text, kBufferedParts);
    t->deleted = template_of(deleted, kDeletedParts);
    t->failed = template_of(failed, kFailedParts);
    templates.store(t, std::memory_order_release);
}

void ucp_init_message_map(const char* esme_file)
{
    if (message_map.load(std::memory_order_acquire) != nullptr)
        return;
    map_t* map = map_create(MAP_INT_INT);
    // Built-in rows go in first and the file is read into the same map, which is published only
    // when complete.
    add_rsn_merr(map, kMessageErrors, std::size(kMessageErrors));
    if (esme_file != nullptr)
        map_read(map, esme_file);
    publish(&message_map, map);
}

void ucp_maps_cleanup(void)
{
    // Frees the published maps directly, then the templates and the retired maps. Call it only
    // when no thread can still be formatting or looking up, since readers hold plain pointers
    // without a reference count.
    for (std::atomic<map_t*>* slot : {&network_map, &message_map, &mers_map})
        map_free(slot->exchange(nullptr));
    Templates* t = templates.exchange(nullptr);
    if (t != nullptr) {
        for (Template* one : {&t->delivered, &t->buffered, &t->deleted, &t->failed})
            free_template(one);
        delete t;
    }
    std::lock_guard<std::mutex> guard(retired_lock);
    for (map_t* m : retired)
        map_free(m);
    retired.clear();
}

int ucp_cleanup(void)
{
    ucp_maps_cleanup();
    scts_db_shutdown();
    return 0;
}
