/*
 * Turns SMPP delivery receipts into reports for the routing layer, and builds receipt texts and
 * optional parameters from stored messages. An incoming receipt enters at smpp_handle_dlr, which
 * reads the text by a pattern or else by a fixed-width layout, lets the PDU's own parameters
 * override what the text gave, and passes one dlrinfo_t to dlr_extract_and_send. Outgoing receipts
 * go the other way, from a QE's options through status, date and error conversion into one of
 * several text layouts. The compiled pattern is shared by the reader threads, so
 * smpp_initialize_regexps must have run before the first receipt is matched; until then only the
 * fixed-width layout can be read.
 */
#include "smsc/smpp/smppdlr.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/matcher.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "model/xlpkeys.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

namespace {

/* The GSM network type of network_error_code. */
constexpr int kNetworkTypeGsm = 0x03;
/* The fixed-width layout needs more than this many characters. */
constexpr int kFixedWidthMin = 45;
/* The receipt is addressed to this name when it answers an HLR look-up. */
constexpr const char* kHlrAddress = "HLR";

// Only id, done date and stat are required; the other parts may be absent, and then their groups
// stay unset. The match is anchored at the start but not at the end, so unknown trailing words do
// not spoil it. A dot does not match a newline, so a text part with a line break inside is left
// out while the rest still matches.
constexpr const char* kReceiptPattern =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) *stat:([^ ]*)"
    "(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: +[tT]ext:(.*)$)?";
// Must equal the number of capture groups in kReceiptPattern and the number of pointers in
// each_field; a new group needs all three changed together.
constexpr int kReceiptGroups = 8;

/* The compiled pattern and the match limits, shared by every reader. */
struct Pattern {
    // Null until the pattern has compiled, and null again after smpp_cleanup; smpp_match_dlr_text
    // takes null as "no match".
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
};
Pattern pattern;
std::once_flag pattern_once;
// Process-wide count of receipts dropped for lack of a status, raised by any reader thread. It
// orders no other data, so relaxed access is enough.
std::atomic<long> unrecognised_receipts{0};

struct MatchDataFree {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

/* Each reader thread matches with match data of its own. */
pcre2_match_data* thread_match_data()
{
    // Created on a thread's first match and freed when the thread ends. One pair of offsets is
    // needed for the whole match besides one for each group, hence the plus one.
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> md;
    if (!md)
        md.reset(pcre2_match_data_create(kReceiptGroups + 1, nullptr));
    return md.get();
}

// Runs at most once, through pattern_once. On failure both pointers of the pattern stay null and
// receipts fall through to the fixed-width reading.
void compile_pattern()
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pattern.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kReceiptPattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_ANCHORED, &error, &offset, nullptr);
    if (pattern.code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        xlog(LOG_ERROR, "%s: receipt pattern does not compile at %zu: %s\n", "smpp_initialize_regexps",
             static_cast<size_t>(offset), reinterpret_cast<char*>(message));
        return;
    }
    /* Every receipt is read with the pattern: compiled to machine code
     * where the library can, else matched by the interpreter. The
     * anchoring is compiled in, as machine code takes it only there. */
    pcre2_jit_compile(pattern.code, PCRE2_JIT_COMPLETE);
    // A match that passes one of these limits ends with a negative code, which smpp_match_dlr_text
    // treats like any text that does not match.
    pattern.context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(pattern.context, MATCHER_MATCH_LIMIT);
    pcre2_set_depth_limit(pattern.context, MATCHER_DEPTH_LIMIT);
}

struct StatusText {
    const char* text;
    int status;
    bool fixedwidth; /* also in the fixed-width layout's table */
};
// The stat words read from receipts. UNKNOWN counts as a failure, while BUFFERD, ACCEPTD and
// ENROUTE are intermediate and become RELAYED. The words marked false are refused when the
// fixed-width layout is read.
constexpr StatusText kStatusTexts[] = {
    {"DELIVRD", XLP_STATUS_DELIVERED, true}, {"UNDELIV", XLP_STATUS_FAILED, true},
    {"FAILED", XLP_STATUS_FAILED, true},     {"UNKNOWN", XLP_STATUS_FAILED, false},
    {"EXPIRED", XLP_STATUS_EXPIRED, true},   {"DELETED", XLP_STATUS_DELETED, true},
    {"REJECTD", XLP_STATUS_REJECTED, true},  {"BUFFERD", XLP_STATUS_RELAYED, false},
    {"ACCEPTD", XLP_STATUS_RELAYED, false},  {"ENROUTE", XLP_STATUS_RELAYED, true},
};

/* The written side: stat text and message_state of each XLP status. */
struct StatusOut {
    int status;
    const char* text;
    int state;
};
// Not the inverse of the reading tables: several statuses share a text or a state. RELAYED, for
// example, is written as BUFFERD with state ENROUTE, and that state reads back as INPROCESS.
constexpr StatusOut kStatusOut[] = {
    {XLP_STATUS_DELIVERED, "DELIVRD", SMPP_STATE_DELIVERED}, {XLP_STATUS_INPROCESS, "UNKNOWN", SMPP_STATE_ENROUTE},
    {XLP_STATUS_FAILED, "UNDELIV", SMPP_STATE_UNDELIVERABLE}, {XLP_STATUS_DELETED, "DELETED", SMPP_STATE_DELETED},
    {XLP_STATUS_EXPIRED, "EXPIRED", SMPP_STATE_EXPIRED},      {XLP_STATUS_REJECTED, "REJECTD", SMPP_STATE_REJECTED},
    {XLP_STATUS_CANCELED, "DELETED", SMPP_STATE_DELETED},     {XLP_STATUS_QUEUED, "UNKNOWN", SMPP_STATE_ENROUTE},
    {XLP_STATUS_RELAYED, "BUFFERD", SMPP_STATE_ENROUTE},
};
// Answers for a status without a row, so status_out can return a reference in every case.
constexpr StatusOut kStatusOutOther = {0, "UNKNOWN", SMPP_STATE_UNKNOWN};

const StatusOut& status_out(int status)
{
    for (const auto& row : kStatusOut)
        if (row.status == status)
            return row;
    return kStatusOutOther;
}

bool has_flag(const connectorthread_t* ct, int word, int bit) { return (ct->connector_flags[word] & bit) != 0; }

/* The id a client was given, as the connector shows it on the wire. */
void wire_id(const connectorthread_t* ct, const QE* qe, vbuf_t* out)
{
    vbuf_init(out);
    const char* id = qe_option_get(qe, XLP_KEY_MESSAGEIDIN);
    if (id == nullptr)
        return;
    // The id is sent as stored when HEXID is off, and also when the conversion leaves nothing in
    // out. A message without MESSAGEIDIN leaves out empty.
    if (has_flag(ct, CONNECTOR_FLAG(HEXID)))
        smpp_id_to_hex(id, out);
    if (vbuf_length(out) == 0)
        vbuf_append(out, id);
}

/* SUBMITTS or DONETS, else STARTSECS, as an SMPP absolute time text. */
std::string receipt_date(const QE* qe, int key)
{
    // A missing or non-positive time counts as unset. With STARTSECS missing too, time 0 is
    // formatted.
    time_t t = qe_option_gettime(qe, key, 0);
    if (t <= 0)
        t = qe_option_gettime(qe, XLP_KEY_STARTSECS, 0);
    vbuf_t text;
    vbuf_init0(&text);
    calc_prototime(&text, t, PROTOCOL_SMPP, "00+", 0);
    std::string out(vbuf_notnull(&text), static_cast<size_t>(vbuf_length(&text)));
    vbuf_freeptr(&text);
    return out;
}

void set_vbuf(vbuf_t* b, std::string_view text)
{
    vbuf_init(b);
    vbuf_append2(b, text.data(), static_cast<int>(text.size()));
}

/* Every field in order, for the loops over them. */
std::array<vbuf_t*, kReceiptGroups> each_field(smpp_dlr_fields_t* f)
{
    // The order is that of the capture groups in kReceiptPattern: group i goes into element i - 1.
    // Reordering the list would put values into the wrong fields without any error.
    return {&f->id, &f->submitdate, &f->donedate, &f->stat, &f->err, &f->mcc, &f->mnc, &f->text};
}

void clear_fields(smpp_dlr_fields_t* f)
{
    for (vbuf_t* b : each_field(f))
        vbuf_init(b);
}

/* Dates of the receipt into the report; a text that does not read is
 * logged and leaves its date unset. */
void set_dates(connectorchild_t* cc, const smpp_dlr_fields_t* f, dlrinfo_t* info)
{
    if (vbuf_length(&f->submitdate) > 0) {
        info->sdate = smpp_parsedate(vbuf_tostring(&f->submitdate));
        if (info->sdate <= 0)
            CCLOG_DLR(cc, LOG_DEBUG, "bad sdatebuf `%s'\n", vbuf_tostring(&f->submitdate));
    }
    if (vbuf_length(&f->donedate) == 0)
        return;
    // Equal texts give equal times, so the second parse is saved. If the submit date did not read,
    // the done date is still parsed and logged on its own.
    if (info->sdate > 0 && vbuf_view(&f->donedate) == vbuf_view(&f->submitdate)) {
        info->ddate = info->sdate;
        return;
    }
    info->ddate = smpp_parsedate(vbuf_tostring(&f->donedate));
    if (info->ddate <= 0)
        CCLOG_DLR(cc, LOG_DEBUG, "bad ddatebuf `%s'\n", vbuf_tostring(&f->donedate));
}

/* The receipt text by the pattern: true when it gave a status. */
bool body_normal(connectorchild_t* cc, dlrinfo_t* info, smpp_dlr_fields_t* f)
{
    // The length is tested first, so a missing or very short message is never compared. Text that
    // fails here goes on to the fixed-width reading.
    if (info->messlen <= 3 || std::strncmp(info->mess, "id:", 3) != 0) {
        CCLOG_DLR(cc, LOG_DEBUG, "message format doesn't match the normal SMPP format\n");
        return false;
    }
    int matched = smpp_match_dlr_text(info->mess, info->messlen, f);
    CCLOG_DLR(cc, LOG_DEBUG2, "receipt pattern match %d\n", matched);
    CCLOG_DLR(cc, LOG_DEBUG, "got keyword `%s' sdate `%s' ddate `%s' stat `%s' err `%s' text `%s'\n",
           vbuf_tostring(&f->id), vbuf_tostring(&f->submitdate), vbuf_tostring(&f->donedate), vbuf_tostring(&f->stat),
           vbuf_tostring(&f->err), vbuf_tostring(&f->text));
    // The result of the match is only logged: without a match all fields are empty, so these
    // appends add nothing and the status below comes out 0. With an unknown word such as
    // "stat:FOO", the id and the word stay in the report, where the log and a later message_state
    // can still use them.
    vbuf_appendbuf(&info->keyword, &f->id);
    vbuf_appendbuf(&info->err, &f->err);
    vbuf_appendbuf(&info->infotext, &f->text);
    vbuf_appendbuf(&info->mcc, &f->mcc);
    vbuf_appendbuf(&info->mnc, &f->mnc);
    vbuf_appendbuf(&info->statustext, &f->stat);
    int status = smpp_statustext_toxlp(vbuf_tostring(&f->stat), 0);
    // False sends handle_body to the fixed-width layout. The dates are then left unset here.
    if (status == 0 && info->status == 0)
        return false;
    if (status != 0)
        info->status = status;
    set_dates(cc, f, info);
    return true;
}

/* The fixed-width layout of some message centres. */
void body_fixedwidth(connectorchild_t* cc, dlrinfo_t* info, smpp_dlr_fields_t* f)
{
    int scanned = smpp_scan_dlr_fixedwidth(info->mess, info->messlen, f);
    CCLOG_DLR(cc, LOG_DEBUG2, "fixed-width receipt: %s\n", scanned ? "all fields" : "no match");
    if (!scanned)
        return;
    // Replaces rather than appends, since body_normal may already have put values into the same
    // report.
    set_vbuf(&info->keyword, vbuf_view(&f->id));
    set_vbuf(&info->statustext, vbuf_view(&f->stat));
    set_dates(cc, f, info);
    int status = smpp_statustext_toxlp(vbuf_tostring(&f->stat), 1);
    if (status != 0)
        info->status = status;
}

void handle_body(connectorchild_t* cc, dlrinfo_t* info)
{
    // The fields go through init, one or both readings, and free. What the report needs is copied
    // out before the free.
    smpp_dlr_fields_t f;
    smpp_dlr_fields_init(&f);
    if (!body_normal(cc, info, &f))
        body_fixedwidth(cc, info, &f);
    smpp_dlr_fields_free(&f);
}

/* HLR look-up results of a receipt addressed to "HLR". */
void read_hlr(connectorchild_t* cc, const smpp_op_t* op, dlrinfo_t* info)
{
    if (vbuf_strcmp(&op->destaddr, kHlrAddress) != 0)
        return;
    int len = 0;
    const char* mccmnc = xlp_oh_get2(&op->oh, SMPP_TLV_HLR_MCCMNC, &len);
    // The first three characters are the country code and the rest the network code: "20801" gives
    // mcc "208" and mnc "01". A shorter value is ignored, which also keeps the second length from
    // going negative.
    if (mccmnc != nullptr && len >= 3) {
        set_vbuf(&info->mcc, std::string_view(mccmnc, 3));
        set_vbuf(&info->mnc, std::string_view(mccmnc + 3, static_cast<size_t>(len - 3)));
    }
    const char* imsi = xlp_oh_get2(&op->oh, SMPP_TLV_HLR_IMSI, &len);
    if (imsi != nullptr)
        set_vbuf(&info->imsi, std::string_view(imsi, static_cast<size_t>(len)));
    if (vbuf_length(&info->mcc) > 0 || vbuf_length(&info->mnc) > 0)
        CCLOG_DLR(cc, LOG_DEBUG, "got hlr response mcc `%s' mnc `%s' msc `%s' imsi `%s' source `%s' dest `%s'\n",
               vbuf_tostring(&info->mcc), vbuf_tostring(&info->mnc), vbuf_tostring(&info->msc),
               vbuf_tostring(&info->imsi), vbuf_tostring(&op->sourceaddr), vbuf_tostring(&op->destaddr));
}

/* Logged once, then counted. */
void unrecognised(connectorchild_t* cc, const dlrinfo_t* info)
{
    unrecognised_receipts.fetch_add(1, std::memory_order_relaxed);
    std::string what = "unrecognized status \"" + std::string(vbuf_view(&info->statustext)) + "\" in DLR";
    dlr_log_repeated(cc, LOG_INFO, what.c_str());
}

/* The PDU's option set, moved out of the reader's record for the report
 * to own while it is handled. */
struct ReportOptions {
    // Starts as a fresh set; after the swap in smpp_handle_dlr it holds the PDU's options and the
    // reader's record holds the fresh one. The destructor frees whichever set is here on every
    // return path, and copying is deleted because two owners would free the same set twice.
    xlp_oh_t* oh = xlp_options_alloc(0);
    ~ReportOptions() { xlp_options_free(oh); }
    ReportOptions() = default;
    ReportOptions(const ReportOptions&) = delete;
    ReportOptions& operator=(const ReportOptions&) = delete;
};

}  // namespace

// Maps the message_state parameter. Its results differ from those of the stat words in places:
// ENROUTE is INPROCESS here but RELAYED as a word. A value outside the listed states gives
// XLP_STATUS_UNKNOWN.
int smpp_statustoxlp(int message_state)
{
    switch (message_state) {
    case SMPP_STATE_ENROUTE:
        return XLP_STATUS_INPROCESS;
    case SMPP_STATE_DELIVERED:
        return XLP_STATUS_DELIVERED;
    case SMPP_STATE_EXPIRED:
        return XLP_STATUS_EXPIRED;
    case SMPP_STATE_DELETED:
        return XLP_STATUS_DELETED;
    case SMPP_STATE_UNDELIVERABLE:
    case SMPP_STATE_UNKNOWN:
        return XLP_STATUS_FAILED;
    case SMPP_STATE_ACCEPTED:
        return XLP_STATUS_RELAYED;
    case SMPP_STATE_REJECTED:
        return XLP_STATUS_REJECTED;
    default:
        return XLP_STATUS_UNKNOWN;
    }
}

int smpp_statusfromxlp(int status) { return status_out(status).state; }

const char* smpp_statustextfromxlp(int status) { return status_out(status).text; }

// The comparison is exact and case-sensitive, so "delivrd" gives 0. Callers rely on 0 meaning "no
// known word", whether the text is null, empty or unknown.
int smpp_statustext_toxlp(const char* stat, int fixedwidth)
{
    if (stat == nullptr)
        return 0;
    for (const auto& row : kStatusTexts)
        if ((row.fixedwidth || !fixedwidth) && std::strcmp(row.text, stat) == 0)
            return row.status;
    return 0;
}

void smpp_format_dlr_text(int layout, const smpp_dlr_text_t* f, vbuf_t* out)
{
    char buf[SMPP_DLR_TEXT_SIZE];
    // The text is printed with this length as its precision, so a negative length prints nothing
    // and a long text is cut. The other strings are printed as they are and must not be null where
    // the layout uses them.
    int tl = std::clamp(f->textlen, 0, SMPP_DLR_TEXT_FIELD_MAX);
    const char* id = f->id;
    const char* sd = f->submitdate;
    const char* dd = f->donedate;
    const char* st = f->stat;
    const char* err = f->err;
    const char* tx = f->text != nullptr ? f->text : "";
    // Dates arrive as YYMMDDhhmmss and more. Most layouts keep ten characters, so "240131120059"
    // becomes "2401311200"; layout 7 keeps twelve and puts the century in front, giving
    // "20240131120059". Any number without a case gets the full default layout.
    switch (layout) {
    case 1:
        std::snprintf(buf, sizeof buf, "id:%s submit date:%.10s done date:%.10s stat:%s err:%s", id, sd, dd, st, err);
        break;
    case 2:
        std::snprintf(buf, sizeof buf, "id:%s submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s", id, sd, dd,
                      st, err, tl, tx);
        break;
    case 3:
        std::snprintf(buf, sizeof buf, "id:%s submit date:%.10s done date:%.10s stat:%s", id, sd, dd, st);
        break;
    case 4:
        std::snprintf(buf, sizeof buf, "id:%s submit date:%.10s done date:%.10s stat:%s text:%.*s", id, sd, dd, st, tl,
                      tx);
        break;
    case 5:
        std::snprintf(buf, sizeof buf, "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s", id, dd, st, err);
        break;
    case 6:
        std::snprintf(buf, sizeof buf, "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s text:%.*s", id, dd, st,
                      err, tl, tx);
        break;
    case 7:
        std::snprintf(buf, sizeof buf, "id:%s submit date:20%.12s done date:20%.12s stat:%s err:%s", id, sd, dd, st,
                      err);
        break;
    default:
        std::snprintf(buf, sizeof buf,
                      "id:%s sub:001 dlvrd:001 submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s", id, sd, dd,
                      st, err, tl, tx);
        break;
    }
    vbuf_init(out);
    vbuf_append(out, buf);
}

void smpp_dlr_err(const QE* qe, int hex, char out[4])
{
    int status = qe_option_getint(qe, XLP_KEY_STATUS, XLP_STATUS_UNKNOWN);
    const char* buffered = qe_option_get(qe, XLP_KEY_BUFFEREDSTATUS);
    const char* error = qe_option_get(qe, XLP_KEY_MESSAGE_ERROR);
    // A delivered message reports "000" even if an error is stored with it. The four bytes copied
    // include the terminating zero.
    if (status == XLP_STATUS_DELIVERED || (buffered == nullptr && error == nullptr)) {
        std::memcpy(out, "000", 4);
        return;
    }
    int key = buffered != nullptr ? XLP_KEY_BUFFEREDSTATUS : XLP_KEY_MESSAGE_ERROR;
    // Clamped so that the result always fills three characters and fits out with its zero. A value
    // of 255 gives "255", or "0ff" in hex; 5000 gives "999", or "fff" in hex. The buffered status
    // wins over the message error when both are stored.
    int value = std::clamp(qe_option_getint(qe, key, 0), 0, hex ? 0xFFF : 999);
    std::snprintf(out, 4, hex ? "%03x" : "%03d", value);
}

void smpp_build_dlr_text(connectorthread_t* ct, QE* qe, vbuf_t* out)
{
    connector_t* c = ct->cc->connector;
    int layout = c != nullptr ? c->dlr_text_format : 0;
    vbuf_t id;
    vbuf_init0(&id);
    wire_id(ct, qe, &id);
    std::string submit = receipt_date(qe, XLP_KEY_SUBMITTS);
    std::string done = receipt_date(qe, XLP_KEY_DONETS);
    char err[4];
    smpp_dlr_err(qe, has_flag(ct, CONNECTOR_FLAG(DLR_ERR_HEX)), err);
    int textlen = 0;
    const char* text = qe_option_get2(qe, XLP_KEY_SMPP_DLR_TEXT, &textlen);
    // The structure only borrows its pointers: id, submit, done and err must outlive the
    // formatting call, so id is freed after it.
    smpp_dlr_text_t f = {vbuf_tostring(&id),
                         submit.c_str(),
                         done.c_str(),
                         smpp_statustextfromxlp(qe_option_getint(qe, XLP_KEY_STATUS, XLP_STATUS_UNKNOWN)),
                         err,
                         text,
                         textlen};
    smpp_format_dlr_text(layout, &f, out);
    vbuf_freeptr(&id);
}

void smpp_add_dlr_optionals(connectorthread_t* ct, QE* qe, unsigned int command_id, smpp_op_t* op)
{
    connectorchild_t* cc = ct->cc;
    // Optional parameters came with interface version 3.4, so older sessions get none, except on
    // data_sm, which is itself a 3.4 command.
    if (cc->interfaceversion <= 33 && command_id != SMPP_DATA_SM)
        return;
    if (command_id == SMPP_DELIVER_SM || command_id == SMPP_DATA_SM) {
        op->message_state2 = smpp_statusfromxlp(qe_option_getint(qe, XLP_KEY_STATUS, XLP_STATUS_UNKNOWN));
        if (qe_option_get(qe, XLP_KEY_MESSAGEIDIN) != nullptr) {
            wire_id(ct, qe, &op->receipted_message_id);
            // The parameter is a C-octet string, so the terminating zero is part of its value and
            // has to be counted in its length.
            vbuf_appendbyte(&op->receipted_message_id, 0);
        }
    }
    int code = qe_option_getint(qe, XLP_KEY_NETWORK_ERROR, 0);
    // The network's own error is preferred; the message error stands in when it is missing or not
    // positive. With neither, no parameter is sent.
    if (code <= 0)
        code = qe_option_getint(qe, XLP_KEY_MESSAGE_ERROR, 0);
    if (code <= 0)
        return;
    CCLOG_DLR(cc, LOG_DEBUG2, "sending network_error_code %d\n", code);
    // One octet of network type, then the code in two octets, high one first: 300 goes out as 03
    // 01 2c. Only the low 16 bits of the code are sent.
    const char octets[3] = {static_cast<char>(kNetworkTypeGsm), static_cast<char>((code >> 8) & 0xFF),
                            static_cast<char>(code & 0xFF)};
    set_vbuf(&op->network_error_code, std::string_view(octets, 3));
}

void smpp_dlr_fields_init(smpp_dlr_fields_t* f)
{
    for (vbuf_t* b : each_field(f))
        vbuf_init0(b);
}

void smpp_dlr_fields_free(smpp_dlr_fields_t* f)
{
    for (vbuf_t* b : each_field(f))
        vbuf_freeptr(b);
}

void smpp_initialize_regexps(void)
{
    // May be called repeatedly and from several threads: later callers wait for a running
    // compilation and then find it done.
    std::call_once(pattern_once, compile_pattern);
}

void smpp_cleanup(void)
{
    // No reader may be matching any more, as the shared pattern is used without a lock. Resetting
    // the pointers makes later matches return 0 instead of using freed memory.
    pcre2_match_context_free(pattern.context);
    pcre2_code_free(pattern.code);
    pattern = Pattern{};
}

int smpp_match_dlr_text(const char* text, int len, smpp_dlr_fields_t* f)
{
    // Cleared before any return, so a failed match never leaves values of an earlier text in the
    // fields.
    clear_fields(f);
    if (pattern.code == nullptr || text == nullptr || len < 0)
        return 0;
    pcre2_match_data* md = thread_match_data();
    int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text), static_cast<PCRE2_SIZE>(len), 0, 0, md,
                         pattern.context);
    // Negative codes cover both "no match" and errors. Zero would mean too few offset pairs, which
    // the size chosen in thread_match_data rules out.
    if (rc <= 0)
        return 0;
    std::array<vbuf_t*, kReceiptGroups> groups = each_field(f);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // rc is one more than the highest group that took part. For "id:7 done date:2401 stat:DELIVRD"
    // it is 5: group 1 spans offsets 3 to 4, group 2 is unset and skipped, so the submit date
    // stays empty, and groups 3 and 4 are copied. The copies are needed because this thread's next
    // match overwrites the offsets.
    for (int i = 1; i < rc && i <= kReceiptGroups; i++) {
        if (ov[2 * i] == PCRE2_UNSET)
            continue;
        set_vbuf(groups[i - 1], std::string_view(text + ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    return 1;
}

int smpp_scan_dlr_fixedwidth(const char* text, int len, smpp_dlr_fields_t* f)
{
    clear_fields(f);
    // The seven widths add up to 10+3+3+10+10+7+3 = 46 characters, so a text of 45 or fewer cannot
    // hold them all.
    if (text == nullptr || len <= kFixedWidthMin)
        return 0;
    // The message is bounded by its length, while sscanf reads up to a zero; the copy supplies
    // that zero.
    std::string subject(text, static_cast<size_t>(len));
    // Each buffer is one longer than the width in its conversion, for the terminating zero. Change
    // the widths and the sizes together.
    char id[11], sub[4], dlvrd[4], sdate[11], ddate[11], stat[8], err[4];
    int n = std::sscanf(subject.c_str(), "%10[0-9]%3[0-9]%3[0-9]%10[0-9]%10[0-9]%7[A-Z]%3[0-9]", id, sub, dlvrd,
                        sdate, ddate, stat, err);
    // All seven conversions must succeed; sub and dlvrd are read only to step over them. Values
    // are kept as text, so an id of "0000000123" keeps its zeros.
    if (n < 7)
        return 0;
    set_vbuf(&f->id, id);
    set_vbuf(&f->submitdate, sdate);
    set_vbuf(&f->donedate, ddate);
    set_vbuf(&f->stat, stat);
    set_vbuf(&f->err, err);
    return 1;
}

// The caller in set_dates takes a result of 0 or less as a date that did not read.
time_t smpp_parsedate(const char* text) { return calc_parsetime(text, PROTOCOL_SMPP); }

long smpp_dlr_unrecognised_count(void) { return unrecognised_receipts.load(std::memory_order_relaxed); }

// Returns 1 only when post_response was given and the report matched; otherwise 0, with the
// answer's status in resp. Without post_response an unmatched receipt is still answered OK; with
// it, the answer is "invalid message id".
int smpp_handle_dlr(connectorthread_t* ct, smpp_op_t* op, smpp_op_t* resp, post_response_t* post_response,
                    void* proxydata)
{
    connectorchild_t* cc = ct->cc;
    resp->header.command_status = SMPP_STATUS_OK;
    ReportOptions data;
    int len = 0;
    /* The text stays in the PDU: the matching reads it only during the
     * call, and a report it holds keeps a copy of its own. */
    const char* message = smpp_op_message(op, &len);
    dlrinfo_t* info = dlrinfo_create();
    info->cc = cc;
    info->post_response = post_response;
    info->proxydata = proxydata;
    info->mess = message;
    info->messlen = std::max(len, 0);
    CCLOG_DLR(cc, LOG_DEBUG, "message=%.*s\n", info->messlen, info->mess);
    /* A receipt answers a message taken long ago: the total of the queues
     * holds back new submissions, never it. Its room is the report
     * store's and its originator's queue's (DLR_REPORT_REFUSED_FULL). */
    handle_body(cc, info);
    // Applied after the text, so a message_state in the PDU overrides the stat word. Zero or less
    // leaves the text's status in place.
    if (op->message_state2 > 0) {
        int status = smpp_statustoxlp(op->message_state2);
        CCLOG_DLR(cc, LOG_DEBUG, "SMPP status %d => XLP status %d\n", op->message_state2, status);
        info->status = status;
    }
    // Neither the text nor the PDU gave a status. The receipt is still answered OK, and the report
    // is freed here because it is never handed on.
    if (info->status == 0) {
        unrecognised(cc, info);
        dlrinfo_free(info);
        return 0;
    }
    // The parameter replaces the id read from the text, unless the connector's flag says to ignore
    // it.
    if (!has_flag(ct, CONNECTOR_FLAG(DLR_IGNORE_RECEIPTED_MESSAGE_ID)) && vbuf_length(&op->receipted_message_id) > 0)
        set_vbuf(&info->keyword, vbuf_view(&op->receipted_message_id));
    /* HEXID converts the ids of responses only: a receipt quotes the id
     * the way the message centre keeps it, which is the decimal one. */
    bool reversed = has_flag(ct, CONNECTOR_FLAG(REVDLR_IN));
    // A receipt travels back from the original recipient to the original sender, so its
    // destination is normally the originator; REVDLR_IN swaps the two roles.
    const vbuf_t* originator = reversed ? &op->sourceaddr : &op->destaddr;
    const vbuf_t* recipient = reversed ? &op->destaddr : &op->sourceaddr;
    // Any other length is ignored. Reading the octets as unsigned keeps values from 0x80 up from
    // turning negative: 03 01 2c gives 1 * 256 + 44 = 300.
    if (vbuf_length(&op->network_error_code) == 3) {
        auto* octets = reinterpret_cast<const unsigned char*>(vbuf_tostring(&op->network_error_code));
        info->network_error = (octets[1] << 8) | octets[2];
        CCLOG_DLR(cc, LOG_DEBUG2, "got network error code %d\n", info->network_error);
    }
    // Must come before the swap below, since it looks up its parameters in op->oh.
    read_hlr(cc, op, info);
    std::swap(*data.oh, op->oh);
    info->oh = data.oh;
    set_vbuf(&info->service_type, vbuf_view(&op->service_type));
    int delayed = 0;
    info->delayed = &delayed;
    int matched = dlr_extract_and_send(cc, vbuf_tostring(originator), vbuf_tostring(recipient), info, nullptr);
    // A full store is passed on as "message queue full", a refusal of this attempt, unlike the
    // "invalid message id" of a receipt that matches nothing.
    if (matched == DLR_REPORT_REFUSED_FULL) {
        resp->header.command_status = SMPP_STATUS_MSGQFUL;
        return 0;
    }
    if (post_response == nullptr)
        return 0;
    if (matched != 0)
        return 1;
    resp->header.command_status = SMPP_STATUS_INVMSGID;
    return 0;
}
