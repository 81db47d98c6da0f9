/*
 * Drives a GSM modem with AT commands, over a serial line or a network connection, to send and
 * receive messages as hexadecimal PDUs. gsm_serve runs the connector's outgoing loop: before an
 * entry is taken, gsm_before_take prepares the modem with gsm_init and gives polling its turn,
 * then gsm_entry sends the entry through connector_send, for which the driver table names
 * gsm_send. gsm_poll lists the modem's stored messages, passes them to the road and deletes those
 * that are settled. Both directions share the instance's FD, whose message and msgtxt hold the
 * latest answer, so each command's answers must be read before the next command goes out.
 */
#include "smsc/modem/gsmmodem.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/profiling.h"
#include "base/throttle.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "model/qeutil.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaftersend.h"
#include "road/roadreceive.h"
#include "road/roadsplit.h"
#include "smsc/gsm.h"
#include "smsc/modem/modem.h"

// Time limits in milliseconds for reading the modem's answers. They are given by position, so
// their order must follow the fields of gsm_tunables_t.
gsm_tunables_t gsm_tunables = {2000, 5000, 1000, 6000, 5000, 500};

namespace {

// Ends the PDU typed after AT+CMGS; the modem keeps collecting input until it sees this character.
constexpr char kCtrlZ = 0x1A;
// Each attempt reads up to twice, so a silent modem holds echo_off for up to eight times
// result_ms.
constexpr int kEchoAttempts = 4;
constexpr int kSendFailed = SEND_DRIVER_FAILED;

/* Failure codes reported for a modem that cannot be prepared. */
constexpr int kFailNotOpened = 1;
constexpr int kFailNoEchoOff = 2;
constexpr int kFailNoPduMode = 3;

// Splits the time into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
void deadline_ms(int ms, deadline_t* deadline) { deadline_init_usecs(ms / 1000, (ms % 1000) * 1000L, deadline); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool on_serial_line(const connectorchild_t* cc) { return cc->connector->conntype == CONNECTOR_CONNTYPE_MODEM; }

/* One line of the PDU log on behalf of the instance. */
void pdulog(connectorchild_t* cc, bool read, const char* text, int status)
{
    // The mask can ask for the file, the database or both, and zero means there is nothing to log.
    // A status of INT32_MIN marks a raw line that was read without a result code: the file line
    // then leaves the status out, and the database gets -1.
    int mask = connector_logpdu(cc);
    if (mask == 0)
        return;
    connector_t* c = cc->connector;
    if (mask & LOGPDU_FILE) {
        if (!read)
            xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s Write: `%s'\n",
                     cc->nameno, text);
        else if (status == INT32_MIN)
            xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s Read: `%s'\n",
                     cc->nameno, text);
        else
            xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU,
                     "%s Read: `%s' (status %d)\n", cc->nameno, text, status);
    }
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, read ? 1 : 0, -1, status == INT32_MIN ? -1 : status, "AT", text);
}

// Reads one answer with a fresh time limit. On 0 the result code is in FD->message and the text in
// FD->msgtxt, where result_ok and result_error look; they describe the latest answer only, so test
// them before reading again.
int read_ms(connectorchild_t* cc, int ms)
{
    deadline_t deadline;
    deadline_ms(ms, &deadline);
    return gsm_read_logged(cc, &deadline);
}

bool result_ok(const connectorchild_t* cc) { return cc->FD->message == MODEM_RESULT_OK; }

bool result_error(const connectorchild_t* cc) { return cc->FD->message == MODEM_RESULT_ERROR; }

/* Step 1 of preparing: the line itself. */
int open_line(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    // A network connection that is already up returns at once and leaves the state alone, while an
    // open serial line falls through and is marked bound again.
    if (!on_serial_line(cc)) {
        if (connector_isconnected(cc))
            return 0;
        int rc = connector_connect_ct(ct);
        if (rc != 0) {
            CCLOG(cc, LOG_ERROR, "Could not connect\n");
            return -1;
        }
    } else if (!modem_line_open(cc->FD)) {
        if (modem_open(cc) != 0) {
            CCLOG(cc, LOG_ERROR, "Could not open tty %s\n", cc->connector->modem != nullptr ? cc->connector->modem : "");
            /* A modem that refused its init string leaves the line open
             * and locked: nothing may stay behind a failed open. */
            modem_disconnect(cc, 0);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, kFailNotOpened);
            return -1;
        }
    }
    // An instance that was asked to terminate keeps its state, so that opening the line does not
    // make it look ready for work.
    if (connector_shouldterminate(cc) == 0)
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    return 0;
}

// With echo on, the modem first repeats "ATE0" and then answers OK, so the second read finds the
// result; with echo already off the first read finds it. Later steps need this, because an echoed
// command would be read as the answer to itself.
bool echo_off(connectorchild_t* cc)
{
    for (int attempt = 0; attempt < kEchoAttempts; attempt++) {
        gsm_send_logged(cc, cc->FD, "ATE0");
        if (read_ms(cc, gsm_tunables.result_ms) == 0 && result_ok(cc))
            return true;
        /* The first line may be the echo of the command. */
        if (read_ms(cc, gsm_tunables.result_ms) == 0 && result_ok(cc))
            return true;
    }
    return false;
}

void select_store(connectorchild_t* cc)
{
    // No setting, or a name other than ME and SM, leaves the modem's own choice of store in place.
    // The answers are read to clear them from the line but not judged, so a refusal here does not
    // fail the preparation.
    const char* store = cc->connector->gsmstore;
    if (store == nullptr)
        return;
    if (std::strcmp(store, "ME") == 0) {
        gsm_send_logged(cc, cc->FD, "AT+CPMS=\"ME\",\"ME\"");
        read_ms(cc, gsm_tunables.result_ms);
        read_ms(cc, gsm_tunables.result_ms);
    } else if (std::strcmp(store, "SM") == 0) {
        gsm_send_logged(cc, cc->FD, "AT+CPMS=\"SM\",\"SM\",\"SM\"");
        read_ms(cc, gsm_tunables.result_ms);
    }
}

/* A raw line within the line deadline: its length, or -1. */
int read_raw_line(IoData* FD, char* buf)
{
    // The buffer taken here must be released below, which is why the loop leaves by break and not
    // by return.
    BUFF* fb = fd_fb_get(FD);
    if (fb == nullptr)
        return -1;
    deadline_t deadline;
    deadline_ms(gsm_tunables.line_ms, &deadline);
    int stored = 0;
    int rc = -1;
    for (;;) {
        char c;
        if (xbreadt(fb, &c, 1, &deadline) != 1)
            break;
        if (c == '\n') {
            rc = stored;
            break;
        }
        // Characters beyond the buffer are dropped but still read up to the newline, so the next
        // read starts on a new line. One byte stays free for the terminator, and buf must have
        // room for GSM_LINE_SIZE bytes.
        if (c != '\r' && stored < GSM_LINE_SIZE - 1)
            buf[stored++] = c;
    }
    buf[stored] = '\0';
    fd_fb_release(FD, fb);
    return rc;
}

/* The index and status of a "+CMGL:" header; false when it has no number
 * before its first comma or no second comma. */
bool parse_listing_header(const char* line, int* index, int* stat)
{
    // The caller has checked the prefix. "+CMGL: 3,1,,24" gives index 3 and status 1; the outputs
    // are written only when the whole header is accepted.
    const char* p = line + std::strlen("+CMGL:");
    while (*p == ' ' || *p == '\t')
        p++;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    while (*end == ' ')
        end++;
    // The digit test above rules out a negative index, and a number too long for strtol comes back
    // as its maximum, so this limit refuses it too.
    if (*end != ',' || value > 0xFFFF)
        return false;
    const char* second = std::strchr(end + 1, ',');
    if (second == nullptr)
        return false;
    *index = static_cast<int>(value);
    *stat = std::atoi(end + 1);
    return true;
}

/* Reads the listing of AT+CMGL into list (at most GSM_MAX_LISTED). */
void read_listing(connectorchild_t* cc, std::vector<gsmmessage_t>& list)
{
    char line[GSM_LINE_SIZE];
    int over = 0;
    for (;;) {
        // The listing ends with OK, with ERROR or when a line does not arrive in time; messages
        // collected before an ERROR or a timeout are still processed.
        if (gsm_read_logged_line(cc, line) < 0 || starts_with(line, "OK"))
            return;
        if (starts_with(line, "ERROR")) {
            CCLOG(cc, LOG_ERROR, "Could not poll for messages, failed\n");
            return;
        }
        gsmmessage_t m = {};
        if (!starts_with(line, "+CMGL:") || !parse_listing_header(line, &m.index, &m.stat))
            continue;
        char pdu[GSM_LINE_SIZE];
        // The PDU is the line after its header. When a header was refused, its PDU line is skipped
        // by the next round, as it does not start with "+CMGL:".
        int len = gsm_read_logged_line(cc, pdu);
        if (len <= 0)
            continue;
        CCLOG(cc, LOG_DEBUG, "index=%d, stat=%d\n", m.index, m.stat);
        // The PDU was read before this test, so the dialogue stays in step. Messages over the
        // limit are not put in the list and therefore stay in the modem for a later poll.
        if (list.size() >= GSM_MAX_LISTED) {
            CCLOG(cc, LOG_ERROR, "Max messages per session exceeded, %d!\n", GSM_MAX_LISTED + ++over);
            continue;
        }
        m.msglen = len;
        // The copy includes the terminator and belongs to the list's owner: gsm_poll frees it
        // after handling the message.
        m.rawdata = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
        std::memcpy(m.rawdata, pdu, static_cast<size_t>(len) + 1);
        list.push_back(m);
    }
}

/* The road's answers that may change by the next poll: the message
 * stays in the modem to be read again. */
bool refused_for_now(int rc) { return rc == RECEIVE_REFUSED_FULL || rc == ADDQE_FAILED || rc == ADDQE_NOID; }

/* A decoded message (taken) through the receive front half, as every
 * driver's, and on along the road; parts are never held for a merge here,
 * since only SMPP connectors may join received parts. Returns 0 when it
 * was taken, else the refusal. */
int hand_on(connectorthread_t* ct, QE* decoded)
{
    connectorchild_t* cc = ct->cc;
    accept_fields_t f;
    accept_fields_init(&f);
    f.ct = ct;
    // The address and message pointers borrow from decoded, and the header pointer from udh, so
    // both must live until road_accept has returned. Numbers missing from the message are passed
    // as -1.
    f.sourceaddr = qe_option_get(decoded, XLP_KEY_SOURCEADDR);
    f.destaddr = qe_option_get(decoded, XLP_KEY_DESTADDR);
    f.recipient_optional = 1;
    f.sourceaddr_ton = qe_option_getint(decoded, XLP_KEY_SOURCEADDRTON, -1);
    f.sourceaddr_npi = qe_option_getint(decoded, XLP_KEY_SOURCEADDRNPI, -1);
    f.destaddr_ton = qe_option_getint(decoded, XLP_KEY_DESTADDRTON, -1);
    f.destaddr_npi = qe_option_getint(decoded, XLP_KEY_DESTADDRNPI, -1);
    f.dcs = qe_option_getint(decoded, QE_KEY_ORIGINAL_DCS, -1);
    f.message = qe_option_get2(decoded, XLP_KEY_MESSAGE, &f.message_len);
    vbuf_t udh;
    vbuf_init0(&udh);
    udh_generate(decoded->udh, &udh);
    f.udh = vbuf_notnull(&udh);
    f.udh_len = vbuf_length(&udh);
    f.dlr = qe_option_getint(decoded, XLP_KEY_DLR, -1);
    f.before_receive = 1;
    QE* qe = nullptr;
    int rc = road_accept(cc, &f, &qe);
    vbuf_freeptr(&udh);
    // From here only qe, built by road_accept, goes on; decoded is released whether the message
    // was accepted or refused.
    qe_free(decoded);
    if (rc != 0)
        return rc;
    return connector_handle_received(cc, qe, nullptr);
}

/* One listed message: false when it stays in the modem. */
bool take_listed(connectorthread_t* ct, const gsmmessage_t& m)
{
    /* Stored outgoing messages (2 and 3) are only deleted, as are those
     * that do not decode. */
    if (m.stat == 2 || m.stat == 3)
        return true;
    QE* qe = gsm_unpack_tpdu(ct->cc, m.rawdata, m.msglen);
    if (qe == nullptr)
        return true;
    int rc = hand_on(ct, qe);
    if (rc == 0)
        return true;
    CCLOG(ct->cc, LOG_INFO, "message at index %d refused with %d%s\n", m.index, rc,
          refused_for_now(rc) ? ", it stays in the modem" : "");
    // A lasting refusal returns true, so the message is deleted; otherwise each poll would read it
    // and have it refused again.
    return !refused_for_now(rc);
}

/* The service-centre part of a PDU; false for an address that is not a
 * number. */
bool append_sca(connectorchild_t* cc, vbuf_t* out)
{
    connector_t* c = cc->connector;
    const char* sca = connector_option_get(c, XLP_KEY_SCAADDR);
    // Without a configured service centre, the length octet "00" tells the modem to use the one it
    // has stored. With GSMNOSCA set even that octet is left out, and the PDU starts with the
    // message itself.
    if (sca == nullptr || *sca == '\0') {
        if ((connector_getflags(c, CONNECTOR_FLAGWORD_GSMNOSCA) & CONNECTOR_FLAGBIT_GSMNOSCA) == 0)
            vbuf_append(out, "00");
        return true;
    }
    if (*sca == '+')
        sca++;
    size_t digits = std::strlen(sca);
    if (digits == 0 || digits > 20 || std::strspn(sca, "0123456789") != digits) {
        CCLOG(cc, LOG_ERROR, "SCAADDR `%s' is not a number\n", sca);
        return false;
    }
    vbuf_t addr;
    vbuf_init0(&addr);
    int ton = connector_option_getint(c, XLP_KEY_SCAADDRTON, 0);
    int npi = connector_option_getint(c, XLP_KEY_SCAADDRNPI, 0);
    gsm_encode_address(&addr, sca, static_cast<int>(digits), ton, npi);
    char octets[3];
    // The service centre's length counts octets: one for the address type plus one for every two
    // digits, rounded up. Eleven digits give (11 + 3) / 2 = 7, written "07".
    std::snprintf(octets, sizeof octets, "%02X", static_cast<unsigned>((digits + 3) / 2));
    vbuf_append(out, octets);
    // The first two hex characters of the encoded address are its own length, which counts digits,
    // so they are skipped in favour of the octet count above.
    vbuf_append(out, vbuf_tostring(&addr) + 2);
    vbuf_freeptr(&addr);
    return true;
}

// Empty text is refused as well.
bool all_hex(const vbuf_t* text)
{
    const char* p = vbuf_notnull(text);
    int n = vbuf_length(text);
    for (int i = 0; i < n; i++)
        if (!std::isxdigit(static_cast<unsigned char>(p[i])))
            return false;
    return n > 0;
}

/* The dialogue of one PDU after it was built: true when the modem took it. */
bool submit_pdu(connectorthread_t* ct, const vbuf_t* pdu, int sca_len, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    IoData* FD = cc->FD;
    char command[32];
    // AT+CMGS expects the length in octets without the service centre part. A PDU of 32 hex
    // characters whose first two are that part gives (32 - 2) / 2 = 15.
    std::snprintf(command, sizeof command, "AT+CMGS=%d", (vbuf_length(pdu) - sca_len) / 2);
    if (gsm_send_logged(cc, FD, command) != 0)
        return false;
    // The outcome of this read is ignored, so a prompt that does not arrive as a readable answer
    // in time does not stop the send; only an error result does.
    read_ms(cc, gsm_tunables.prompt_ms);
    if (result_error(cc))
        return false;
    if (connector_logpdu(cc) & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, cc->connector->name, cc->connector->rotate_params, LOG_INFO | LOGFACILITY_PDU,
                 "%s Write: `%.*s' (destaddr `%s')\n", cc->nameno, vbuf_length(pdu), vbuf_notnull(pdu),
                 vbuf_notnull(&qepdu->destaddr));
    std::string bytes(vbuf_notnull(pdu), static_cast<size_t>(vbuf_length(pdu)));
    bytes.push_back(kCtrlZ);
    if (fd_write(FD, bytes.data(), static_cast<int>(bytes.size())) != 0)
        return false;
    // This reads the modem's first answer to the PDU. A refusal may also come as "+CMS ERROR: "
    // text, which is tested separately below.
    if (read_ms(cc, gsm_tunables.sent_ms) != 0 || result_error(cc)) {
        CCLOG(cc, LOG_ERROR, "bad response\n");
        return false;
    }
    if (starts_with(FD->msgtxt, "+CMS ERROR: ")) {
        CCLOG(cc, LOG_ERROR, "modem error: `%s'\n", FD->msgtxt);
        return false;
    }
    // The final result follows the first answer, and the send counts as done only once it has
    // arrived without an error.
    if (read_ms(cc, gsm_tunables.final_ms) != 0 || result_error(cc))
        return false;
    // Takes up a line that may still follow, so that the next command does not read it as its own
    // answer. The message is already accepted, so the outcome does not matter.
    read_ms(cc, gsm_tunables.drain_ms);
    return true;
}

/* With profiling on, logs how long the send of qe took. */
void profile_send(connectorchild_t* cc, QE* qe, profiling_t* timer)
{
    if (!ZEK_RELAXED_LOAD(profiling_enabled))
        return;
    std::string id = qe_id_s(qe);
    vbuf_t what;
    vbuf_init3(&what, 128, 0);
    for (const char* part : {"sending message ", id.c_str(), " on ", static_cast<const char*>(cc->nameno)})
        vbuf_append(&what, part);
    profiling_complete(timer, &what);
    vbuf_freeptr(&what);
}

/* Sends one entry and finishes it; 0 when it went. */
int send_entry(connectorthread_t* ct, QE* qe, profiling_t* timer)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    // Comes before the timer starts, so time spent in the throttle is not logged as sending time.
    throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    int event = CONNECTOR_EVENT_SEND;
    vbuf_t errtext;
    vbuf_init0(&errtext);
    profiling_start(timer);
    int rc = connector_send(ct, qe, &event, &errtext);
    // Reads the entry's id, so it must run before qe is handed to connector_addqe or
    // connector_after_send.
    profile_send(cc, qe, timer);
    // The entry goes back to the queue without passing connector_after_send, so it is recorded
    // neither as sent nor as failed, and lastop does not move.
    if (rc == SEND_SESSION_ENDED) {
        /* Nothing was sent: it waits as it waited before. */
        vbuf_freeptr(&errtext);
        connector_addqe(c, qe);
        return rc;
    }
    ZEK_RELAXED_STORE(cc->lastop, std::time(nullptr));
    connector_after_send(ct, qe, 1, rc, vbuf_nonempty_string(&errtext), rc == 0 ? AFTERSEND_FLAG_OK : 0);
    vbuf_freeptr(&errtext);
    return rc;
}

// Built at compile time; slots not set here stay null. gsm_func_setup compares against its
// address, so there must be just this one object.
constexpr protodriver_t gsm_driver = [] {
    protodriver_t d = {};
    d.func_pollreceive = gsm_poll;
    d.func_send = gsm_send;
    d.func_serve = gsm_serve;
    return d;
}();

}  // namespace

// Recognises lines the modem sends unasked, which could otherwise be taken for the answer to a
// command. "CONNECTED" and "RING" must match in full, the other two only at the start: "+CMTI:
// \"SM\",3" is ignored, "RINGING" is not.
int should_be_ignored(const char* text)
{
    if (text == nullptr)
        return 0;
    std::string_view t(text);
    return t == "CONNECTED" || t == "RING" || starts_with(t, "+CMTI:") || starts_with(t, "^");
}

int gsm_send_logged(connectorchild_t* cc, IoData* FD, const char* command)
{
    // Logged before writing, so a command that could not be written appears in the log too.
    pdulog(cc, false, command, 0);
    return modem_command(FD, command);
}

// The one deadline covers the ignored lines as well, so a chatty modem cannot stretch the wait.
// Ignored lines are not logged.
int gsm_read_logged(connectorchild_t* cc, deadline_t* deadline)
{
    for (;;) {
        int rc = mread_message(cc->FD, deadline);
        if (rc != 0)
            return rc;
        if (should_be_ignored(cc->FD->msgtxt))
            continue;
        pdulog(cc, true, cc->FD->msgtxt, cc->FD->message);
        return 0;
    }
}

// Unlike gsm_read_logged, each line gets its own line_ms, so a long listing is not cut off by one
// overall limit. An empty line returns 0 and a timeout -1.
int gsm_read_logged_line(connectorchild_t* cc, char* buf)
{
    for (;;) {
        int n = read_raw_line(cc->FD, buf);
        if (n < 0)
            return -1;
        if (should_be_ignored(buf))
            continue;
        pdulog(cc, true, buf, INT32_MIN);
        return n;
    }
}

void gsm_connector_defaults(connector_t* connector)
{
    connector->supported_output_encodings = 0x12;
    connector->modem_bps = 9600;
}

void gsm_connector_address_defaults(connector_t* connector)
{
    addressinfo_t& dest = connector->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_DEST][ADDRESSINFO_OUT];
    dest.ton = static_cast<xlp_addrton_t>(0);
    dest.npi = static_cast<xlp_addrnpi_t>(0);
}

int gsm_connector_settings(connector_t* connector)
{
    connector->flags3 &= ~CONNECTOR_FLAGBIT_GSMNOSCA_IN;
    return 0;
}

int gsm_func_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    // Writes the pointer only when it differs, so repeating the setup changes nothing.
    if (connector->protodriver != &gsm_driver)
        connector->protodriver = &gsm_driver;
    return 0;
}

// Runs before every poll and whenever the instance is not bound; an open line is kept, but the
// settings are sent again. The order matters: echo goes off before the other commands, and the
// connection is logged as successful only once PDU mode is confirmed.
int gsm_init(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if (open_line(ct) != 0)
        return -1;
    if (!echo_off(cc)) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, kFailNoEchoOff);
        return -1;
    }
    select_store(cc);
    gsm_send_logged(cc, cc->FD, "AT+CMGF=0");
    // A first answer other than OK may be a line left over from selecting the store, so one more
    // read is allowed before the verdict.
    if (read_ms(cc, gsm_tunables.result_ms) != 0 || !result_ok(cc))
        read_ms(cc, gsm_tunables.result_ms);
    if (!result_ok(cc)) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, kFailNoPduMode);
        return -1;
    }
    connector_log(LOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_FLAG_OK, 0, nullptr));
    return 0;
}

void gsm_poll(connectorthread_t* ct, void* /*arg*/)
{
    connectorchild_t* cc = ct->cc;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    if (gsm_init(ct) != 0 || !modem_line_open(cc->FD))
        return;
    /* A message taken now could not be queued and would be lost: it
     * stays in the modem until there is room. */
    if (connectors_totalqueuesizeexceeded(cc->connector, ct) != 0) {
        CCLOG(cc, LOG_DEBUG, "queues full, messages stay in the modem\n");
        return;
    }
    // In PDU mode 4 lists messages of every status. Asking only for unread ones would miss those
    // that an earlier poll read but left in the modem.
    gsm_send_logged(cc, cc->FD, "AT+CMGL=4");
    std::vector<gsmmessage_t> list;
    // The whole listing is read before any message is handled, since a delete command sent in
    // between would mix its answer with the remaining lines.
    read_listing(cc, list);
    for (gsmmessage_t& m : list) {
        // Deleting comes after the road has taken the message: a stop between the two steps can
        // bring the message in twice but does not lose it.
        if (take_listed(ct, m)) {
            char command[32];
            std::snprintf(command, sizeof command, "AT+CMGD=%d", m.index);
            gsm_send_logged(cc, cc->FD, command);
            read_ms(cc, gsm_tunables.result_ms);
        }
        std::free(m.rawdata);
    }
    ZEK_RELAXED_STORE(cc->lastop, std::time(nullptr));
}

// On 0 qepdu has been freed here; on failure it is untouched and still belongs to the caller. One
// without an entry has nothing to send and counts as done.
int gsm_send(connectorthread_t* ct, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    if (qepdu->qe == nullptr) {
        qepdu_free(qepdu);
        return 0;
    }
    if (!modem_line_open(cc->FD))
        return kSendFailed;
    vbuf_t pdu;
    vbuf_init0(&pdu);
    bool ok = append_sca(cc, &pdu);
    // Measured before the message is appended, because submit_pdu must leave this part out of the
    // announced length.
    int sca_len = vbuf_length(&pdu);
    if (ok && gsm_encode_qepdu(&pdu, ct, qepdu) <= 0)
        ok = false;
    // A stray control character in the PDU could end the modem's input early and have the rest
    // read as commands, so anything but hex digits is refused before the dialogue starts.
    if (ok && !all_hex(&pdu)) {
        CCLOG(cc, LOG_ERROR, "refused PDU text for destaddr `%s'\n", vbuf_notnull(&qepdu->destaddr));
        ok = false;
    }
    ok = ok && submit_pdu(ct, &pdu, sca_len, qepdu);
    vbuf_freeptr(&pdu);
    if (!ok)
        return kSendFailed;
    qepdu_free(qepdu);
    return 0;
}

namespace {

/* The log lines of the loop's steps keep the name of the driver's loop. */
constexpr const char* kLoopName = "gsm_serve";

/* Before an entry is waited for: the modem set up, what it received read. */
int gsm_before_take(connectorthread_t* ct, void* /*arg*/)
{
    connectorchild_t* cc = ct->cc;
    // A modem that cannot be prepared ends this round before an entry is taken, so the queue is
    // left as it is.
    if (cc_getstate(cc) != ZEKTHREADSTATE_BOUND && gsm_init(ct) != 0) {
        CCLOG_AS(kLoopName, cc, LOG_ERROR, "Could not init GSM modem\n");
        return SERVE_STEP_NEXT;
    }
    ct_update(ct);
    check_pollreceive(ct, 0, nullptr);
    return SERVE_STEP_TAKE;
}

int gsm_entry(connectorthread_t* ct, QE* qe, domaininfo_t* /*domain*/, int /*held*/, void* arg)
{
    // Only a successful send asks for the loop's delay step; a failed send or an ended session
    // goes straight to the next round.
    return send_entry(ct, qe, static_cast<profiling_t*>(arg)) == 0 ? SERVE_STEP_DELAY : SERVE_STEP_NEXT;
}

}  // namespace

void gsm_serve(connectorthread_t* ct)
{
    profiling_t timer;
    profiling_init(&timer);
    // The timer is lent to gsm_entry through the last field, so it must stay alive until
    // connector_serve_outgoing returns and is released only then.
    serve_steps_t steps = {gsm_before_take, gsm_entry, SERVE_STEPS_MAXFAILSLEEP, &timer};
    connector_serve_outgoing(ct, &steps);
    profiling_release(&timer);
}
