/*
 * Writes the documents of the Push Access Protocol: the request that carries an entry to the peer,
 * and replies to requests. mms_encodepap decides by the entry's message type. A delivery report
 * becomes a bare XML result notification; otherwise a multipart is built whose first part is the
 * XML control document and, for an MMS, whose second part is the message with its own header
 * fields. The message's parts are lent by the decoded record for the encoding and must be handed
 * back before the multipart is freed.
 */
#include "internet/mms/pap.h"

#include <stdio.h>
#include <strings.h>

#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "internet/mime/mimeencode.h"
#include "internet/mime/rfc822.h"
#include "internet/mms/mmsbody.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "road/roaddlr.h"

namespace {

constexpr const char* kPapStartTag = "<pap product-name=\"ZEK\">\n";

/* One attribute: a blank, the name and the escaped value in quotes. */
void attribute(vbuf_t* out, const char* name, const char* value)
{
    vbuf_append(out, " ");
    vbuf_append(out, name);
    vbuf_append(out, "=\"");
    vbuf_appendcdata(out, value != nullptr ? value : "");
    vbuf_append(out, "\"");
}

void attribute_int(vbuf_t* out, const char* name, int value)
{
    vbuf_append(out, " ");
    vbuf_append(out, name);
    vbuf_append(out, "=\"");
    vbuf_appendint(out, value);
    vbuf_append(out, "\"");
}

/* A date-time in universal time with the zone "Z". */
void attribute_time(vbuf_t* out, const char* name, time_t when)
{
    struct tm tm {};
    gmtime_r(&when, &tm);
    vbuf_append(out, " ");
    vbuf_append(out, name);
    vbuf_append(out, "=\"");
    vbuf_appendtm(out, &tm, 'T');
    vbuf_append(out, "Z\"");
}

void append_doctype(vbuf_t* out, int major, int minor)
{
    vbuf_append(out, "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ");
    vbuf_appendint(out, major);
    vbuf_append(out, ".");
    vbuf_appendint(out, minor);
    vbuf_append(out, "//EN\" \"http://www.wapforum.org/DTD/pap_");
    vbuf_appendint(out, major);
    vbuf_append(out, ".");
    vbuf_appendint(out, minor);
    vbuf_append(out, ".dtd\">\n");
}

/* The code and message-state of a result notification from the entry's
 * final status. */
struct ResultState {
    int code;
    const char* state;
};

// Maps many entry states onto few PAP codes: 1000 is final success, 1001 says that the outcome is
// still open, and 2000 or 2001 is failure. States may share a word under different codes, as
// failed and rejected do. A missing status arrives as -1 and ends in the default, so it is
// reported as undeliverable.
ResultState result_state(int status)
{
    switch (status) {
    case XLP_STATUS_DELIVERED: return {1000, "delivered"};
    case XLP_STATUS_INPROCESS:
    case XLP_STATUS_QUEUED:
    case XLP_STATUS_RELAYED: return {1001, "pending"};
    case XLP_STATUS_FAILED: return {2000, "rejected"};
    case XLP_STATUS_DELETED:
    case XLP_STATUS_CANCELED: return {2001, "aborted"};
    case XLP_STATUS_EXPIRED: return {2001, "expired"};
    case XLP_STATUS_REJECTED: return {2001, "rejected"};
    case XLP_STATUS_ORPHANED: return {2000, "undeliverable"};
    default: return {2001, "undeliverable"};
    }
}

const char* priority_name(int priority)
{
    switch (priority) {
    case -1:
    case 0: return "medium";
    case 1: return "high";
    case 2: return "low";
    default: return "";
    }
}

// Bit 7 is dropped, so 0x81 and 1 both give "advertisement". NULL for a class without a name makes
// the caller leave the header out.
const char* message_class_name(int messageclass)
{
    switch (messageclass & 0x7F) {
    case 0: return "personal";
    case 1: return "advertisement";
    case 2: return "informational";
    case 3: return "auto";
    default: return nullptr;
    }
}

bool is_protocol(const connectorchild_t* cc, protocol_t protocol)
{
    return cc != nullptr && cc->connector != nullptr && cc->connector->protocol == protocol;
}

/* The report address of a push: the entry's DLRADDRESS, else the
 * connector's default. */
const char* report_address(connectorchild_t* cc, QE* qe)
{
    const char* address = qe_option_get(qe, QE_KEY_DLRADDRESS);
    if (address == nullptr && cc != nullptr && cc->connector != nullptr)
        address = connector_option_get(cc->connector, QE_KEY_DLRADDRESS);
    return address;
}

bool wants_report(connectorchild_t* cc, QE* qe, const char* destination)
{
    vbuf_t source;
    vbuf_t dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    const char* from = qe_option_get(qe, QE_KEY_SOURCEADDR);
    vbuf_append(&source, from != nullptr ? from : "");
    vbuf_append(&dest, destination);
    int value = connector_dlrvalue(cc, qe, &source, &dest);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return value > 0;
}

/* The multipart of an MMS entity: SMIL-related when the body has a SMIL
 * part, else by the connector's protocol. */
void entity_type(connectorchild_t* cc, pbuf_t* parts, const char** type, const char** related,
                 const char** start)
{
    *related = nullptr;
    *start = nullptr;
    // A SMIL part describes how the others are presented, so its name becomes the start parameter
    // and its type the related type. In this case the connector's protocol plays no role.
    if (mimepart_t* smil = mime_findsmil(parts)) {
        *type = "application/vnd.wap.multipart.related";
        *related = "application/smil";
        *start = smil->name;
        return;
    }
    *type = is_protocol(cc, PROTOCOL_CMGPAP) ? "multipart/related" : "application/vnd.wap.multipart.mixed";
}

} // namespace

// The caller provides at least 40 bytes in text: the longest row has 34 characters and its NUL,
// and the fallback is limited to 40.
void pap_getstatustext(int code, char* text)
{
    static constexpr struct {
        int code;
        const char* text;
    } table[] = {
        {1000, "Ok"},
        {1001, "Accepted"},
        {2000, "Bad Request"},
        {2001, "Forbidden"},
        {2002, "Address Error"},
        {2003, "Address Not Found"},
        {2004, "Pushid Not Found"},
        {2005, "Capabilities Mismatch"},
        {2006, "Required Capabilites Not Supported"},
        {2007, "Duplicate Pushid"},
        {2008, "Cancellation Not Possible"},
        {3000, "Internal Server Error"},
        {3001, "Not Implemented"},
        {3002, "Version Not Supported"},
        {3003, "Not Possible"},
        {3004, "Capabilites Matching Not Supported"},
        {3005, "Multiple Addresses Not Supported"},
        {3006, "Transformation Failure"},
        {3007, "Delivery Method Not Possible"},
        {3008, "Capabilities Not Available"},
        {3009, "Network Not Available"},
        {3010, "Bearer Not Available"},
        {3011, "Replacement Not Supported"},
        {4000, "Service Failure"},
        {4001, "Service Unavailable"},
        {5000, "Mobile Client Aborted"},
    };
    for (const auto& row : table) {
        if (row.code == code) {
            std::strcpy(text, row.text);
            return;
        }
    }
    snprintf(text, 40, "Error %d, something", code);
}

void pap_append_versioninfo(vbuf_t* out)
{
    vbuf_append(out, "<?xml version=\"1.0\"?>\n");
    append_doctype(out, 1, 0);
}

// Appends just the suffix, not the address itself, which the callers have written before. An
// address that already has a /TYPE gets nothing, and neither does a mail address.
void mms_ensureaddrtype(vbuf_t* out, const char* address)
{
    if (address == nullptr || std::strstr(address, "/TYPE") != nullptr)
        return;
    int type = XLP_ADDRTYPE_NONE;
    int len = 0;
    mms_getaddrtype(address, &type, &len);
    switch (type) {
    case XLP_ADDRTYPE_PN: vbuf_append(out, "/TYPE=PLMN"); return;
    case XLP_ADDRTYPE_IPV4: vbuf_append(out, "/TYPE=IPV4"); return;
    case XLP_ADDRTYPE_IPV6: vbuf_append(out, "/TYPE=IPV6"); return;
    case XLP_ADDRTYPE_EMAIL: return;
    default: break;
    }
    // Reached only for addresses of undetermined type. A slash after the at sign, as in "a@b/c",
    // is taken for a suffix already there, and nothing is added; the rest are treated as phone
    // numbers.
    const char* slash = std::strrchr(address, '/');
    const char* at = std::strchr(address, '@');
    if (slash != nullptr && at != nullptr && at < slash)
        return;
    vbuf_append(out, "/TYPE=PLMN");
}

// Collects the header fields that pap_buildmimeparts gives to the message entity. For a record
// without an entry the transaction is empty and the subject is left out.
void mms_addrfc822headers(pbuf_t** list, mms_t* mms, const char* source)
{
    QE* qe = mms->qe;
    rfc822_addfield(list, "Mime-Version", "1.0");
    rfc822_addfield(list, "X-MMS-Message-Type", "m-send-req");
    char version[16];
    // The version byte holds the major number in bits 4 to 6 and the minor in the low four: 0x92
    // gives 9 & 7 = 1 and 2, hence "1.2".
    snprintf(version, sizeof version, "%d.%d", (mms->mmsversion >> 4) & 0x7, mms->mmsversion & 0xF);
    rfc822_addfield(list, "X-MMS-MMS-Version", version);
    rfc822_addfield(list, "X-MMS-Transaction-ID", qe != nullptr ? qe_id_s(qe) : "");
    if (mms->messageclass != -1)
        if (const char* name = message_class_name(mms->messageclass))
            rfc822_addfield(list, "X-MMS-Message-Class", name);
    if (const char* subject = qe != nullptr ? qe_option_get(qe, QE_KEY_SUBJECT) : nullptr)
        rfc822_addfield(list, "Subject", subject);
    if (source != nullptr && *source != '\0') {
        vbuf_t from;
        vbuf_init0(&from);
        vbuf_append(&from, source);
        mms_ensureaddrtype(&from, source);
        rfc822_addfield(list, "From", vbuf_tostring(&from));
        vbuf_freeptr(&from);
    }
    // A fixed text: the real destination is in the address element of the control part, which
    // mms_encodepap_pushmessage writes.
    rfc822_addfield(list, "To", "Undisclosed-recipients");
    // A date of 0 means unknown and gives no header. Otherwise it is written in universal time:
    // 86400 becomes "1970-01-02T00:00:00Z".
    if (mms->date > 0) {
        struct tm tm {};
        time_t when = mms->date;
        gmtime_r(&when, &tm);
        char date[80];
        snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        rfc822_addfield(list, "Date", date);
    }
}

// Appends the push-message element to the control document that mms_encodepap has begun and will
// end. Without an entry the push-id is empty and the time and report attributes are missing.
void mms_encodepap_pushmessage(connectorchild_t* cc, mms_t* mms, mimepart_t* pappart, const char* destination,
                               int msgtype)
{
    (void)msgtype;
    QE* qe = mms->qe;
    vbuf_t* out = pappart->body;
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    const char* dest = destination != nullptr ? destination : "";
    vbuf_append(out, "<push-message");
    attribute(out, "push-id", qe != nullptr ? qe_id_s(qe) : "");
    if (qe != nullptr) {
        // VP is a duration while PAP wants a point in time, so the current time is added: 3600
        // means an hour from now. 0 still writes the attribute; a negative value leaves it out.
        // With a connector, connector_get_vp supplies the value.
        int vp = c != nullptr ? connector_get_vp(c, qe) : qe_option_getint(qe, QE_KEY_VP, -1);
        if (vp >= 0)
            attribute_time(out, "deliver-before-timestamp", xgetsecs2("mms_encodepap_pushmessage") + vp);
        bool usedeltime = c != nullptr && (connector_getflags(c, CONNECTOR_FLAGWORD_USEDELTIME) &
                                           CONNECTOR_FLAGBIT_USEDELTIME) != 0;
        // DELTIME is already a point in time and is written as it stands, unless the connector has
        // the USEDELTIME flag, which suppresses it in mms_encode too.
        time_t deltime = qe_option_gettime(qe, QE_KEY_DELTIME, -1);
        if (!usedeltime && deltime != -1)
            attribute_time(out, "deliver-after-timestamp", deltime);
        // The peer is asked for a result only when a report is wanted and there is an address to
        // send it to; one without the other writes nothing.
        if (wants_report(cc, qe, dest))
            if (const char* address = report_address(cc, qe))
                attribute(out, "ppg-notify-requested-to", address);
    }
    // Address and suffix form a single attribute value, so they are written piecewise, each
    // escaped, rather than through attribute().
    vbuf_append(out, ">\n<address address-value=\"");
    vbuf_appendcdata(out, dest);
    vbuf_t suffix;
    vbuf_init0(&suffix);
    mms_ensureaddrtype(&suffix, dest);
    vbuf_appendcdata(out, vbuf_notnull(&suffix));
    vbuf_freeptr(&suffix);
    vbuf_append(out, "\"/>\n<quality-of-service");
    attribute(out, "priority", priority_name(qe != nullptr ? qe_option_getint(qe, QE_KEY_PRIORITY, -1) : -1));
    vbuf_append(out, " delivery-method=\"unconfirmed\"/>\n</push-message>\n");
}

void mms_encodepap_resultnotification(mms_t* mms, vbuf_t* headers, vbuf_t* body)
{
    QE* qe = mms->qe;
    vbuf_append(headers, "Content-Type: application/xml\r\n");
    pap_append_versioninfo(body);
    vbuf_append(body, kPapStartTag);
    // MESSAGEIDIN goes before the entry's own id, which serves only when that option is missing.
    const char* pushid = qe != nullptr ? qe_option_get(qe, QE_KEY_MESSAGEIDIN) : nullptr;
    if (pushid == nullptr)
        pushid = qe != nullptr ? qe_id_s(qe) : "";
    ResultState result = result_state(qe != nullptr ? qe_option_getint(qe, QE_KEY_STATUS, -1) : -1);
    vbuf_append(body, "<resultnotification-message");
    attribute(body, "push-id", pushid);
    attribute_int(body, "code", result.code);
    attribute(body, "message-state", result.state);
    vbuf_append(body, ">\n<address");
    attribute(body, "address-value", qe != nullptr ? qe_option_get(qe, QE_KEY_DESTADDR) : "");
    vbuf_append(body, "></address>\n<quality-of-service priority=\"medium\" delivery-method=\"unconfirmed\">"
                      "</quality-of-service>\n</resultnotification-message>\n</pap>");
}

void pap_buildmimeparts(connectorchild_t* cc, mms_t* mms, mimepart_t* top, const char* source, int msgtype)
{
    // Other message types leave top with the control part alone; mms_encodepap tells by the number
    // of parts whether there is a list to take back.
    if (msgtype != XLP_MSGTYPE_MMS || top == nullptr || top->parts == nullptr)
        return;
    if (mms->body == nullptr)
        return;
    // The body is split here only if that has not been done yet. If splitting yields no list, an
    // empty one is made, so that the entity has one to lend.
    if (mms->body->parts == nullptr)
        mms_parse_binarybody(mms);
    if (mms->body->parts == nullptr)
        mms->body->parts = pbuf_create(1, 0, mimemail_freepart);
    if (cc != nullptr)
        CCLOG(cc, LOG_DEBUG2, "mms body at %p, parts at %p\n", static_cast<void*>(mms->body),
              static_cast<void*>(mms->body->parts));
    const char* type = nullptr;
    const char* related = nullptr;
    const char* start = nullptr;
    entity_type(cc, mms->body->parts, &type, &related, &start);
    pbuf_t* fields = nullptr;
    mms_addrfc822headers(&fields, mms, source);
    mimepart_t* entity = mimepart_create(type, nullptr, nullptr, start, related, nullptr, fields);
    pbuf_free(fields);
    /* Lent: mms_encodepap gives the list back to the record. */
    entity->parts = mms->body->parts;
    // Has to become the second element: mms_encodepap looks for the entity at index 1 when it
    // takes the lent list back.
    pbuf_append(top->parts, entity);
}

void mms_encodepap(connectorchild_t* cc, vbuf_t* headers, vbuf_t* body, mms_t* mms, const char* boundary,
                   const char* source, const char* destination)
{
    QE* qe = mms->qe;
    int msgtype = qe != nullptr ? qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) : XLP_MSGTYPE_MMS;
    if (msgtype == XLP_MSGTYPE_DLR) {
        mms_encodepap_resultnotification(mms, headers, body);
        return;
    }
    vbuf_t base;
    vbuf_init0(&base);
    mms_set_boundary(&base, boundary);

    mimepart_t* control = mimepart_create("application/xml", nullptr, nullptr, nullptr, nullptr,
                                          vbuf_create(1024, 0), nullptr);
    pap_append_versioninfo(control->body);
    vbuf_append(control->body, kPapStartTag);
    if (msgtype == XLP_MSGTYPE_MMS)
        mms_encodepap_pushmessage(cc, mms, control, destination, msgtype);
    vbuf_append(control->body, "</pap>\n");

    // Lives on the stack with literal type names, so only its parts list may be freed, not top
    // itself.
    mimepart_t top = {};
    top.content_type = const_cast<char*>("multipart/related");
    top.related_type = const_cast<char*>("application/xml");
    top.parts = pbuf_create(2, 0, mimemail_freepart);
    pbuf_append(top.parts, control);
    pap_buildmimeparts(cc, mms, &top, source, msgtype);

    xlog(LOG_DEBUG2, "%s: Found %d parts\n", "mms_encodepap", pbuf_size(top.parts));
    mimeinfo_t info = {0, headers, body, &base, cc};
    mime_encodepart(&top, &info);

    /* The body's parts go back to the record before the entity is
     * freed. */
    if (pbuf_size(top.parts) > 1)
        if (auto* entity = static_cast<mimepart_t*>(pbuf_getat(top.parts, 1)))
            entity->parts = nullptr;
    // Frees the control part and the entity along with the list; the lent parts survive because
    // the entity no longer points to them.
    pbuf_free(top.parts);
    vbuf_freeptr(&base);
}

// Replies have two shapes. Where inner is set, the outer element is opened, the result attributes
// go to an element inside it and an end tag follows. Where it is NULL, the outer element carries
// the attributes itself and closes at once. An unknown request type is answered as a bad message,
// without a push-id.
void mms_encodepap_reply(connectorchild_t* cc, vbuf_t* out, int reqtype, int status, int major, int minor,
                         const char* pushid, const char* messageid)
{
    if (cc != nullptr)
        CCLOG(cc, LOG_DEBUG, "paptype %02x, status %d, messageid %s\n", reqtype, status,
              messageid != nullptr ? messageid : "(null)");
    const char* outer = "badmessage-response";
    const char* inner = nullptr;
    switch (reqtype) {
    case PAP_PUSH_RESPONSE:
        outer = "push-response";
        inner = "response-result";
        break;
    case PAP_CANCEL_RESPONSE:
        outer = "cancel-response";
        inner = "cancel-result";
        break;
    case PAP_RESULTNOTIFICATION_RESPONSE: outer = "resultnotification-response"; break;
    case PAP_STATUSQUERY_RESPONSE:
        outer = "statusquery-response";
        inner = "statusquery-result";
        break;
    case PAP_CCQ_RESPONSE: outer = "ccq-response"; break;
    default: break;
    }
    /* Every response to a request about one push names that push, as
     * push initiators match replies by it. */
    bool with_pushid = reqtype == PAP_PUSH_RESPONSE || reqtype == PAP_CANCEL_RESPONSE ||
                       reqtype == PAP_RESULTNOTIFICATION_RESPONSE || reqtype == PAP_STATUSQUERY_RESPONSE;
    vbuf_append(out, "<?xml version=\"1.0\"?>\n");
    append_doctype(out, major, minor);
    vbuf_append(out, kPapStartTag);
    vbuf_append(out, " <");
    vbuf_append(out, outer);
    // Written while the outer element is still open; once inner has been started, attributes land
    // there.
    if (with_pushid && pushid != nullptr)
        attribute(out, "push-id", pushid);
    if (inner != nullptr) {
        vbuf_append(out, ">\n<");
        vbuf_append(out, inner);
    }
    // Only CMGPAP peers get the message id, and only for a status from 1000 to 1999: 1001 carries
    // it, 2000 does not.
    if (is_protocol(cc, PROTOCOL_CMGPAP) && status >= 1000 && status <= 1999 && messageid != nullptr)
        attribute(out, "message-id", messageid);
    /* A status query is not served: the state of the push is unknown. */
    if (reqtype == PAP_STATUSQUERY_RESPONSE)
        attribute(out, "message-state", "unknown");
    attribute_int(out, "code", status);
    // The size that pap_getstatustext relies on.
    char text[40];
    pap_getstatustext(status, text);
    attribute(out, "desc", text);
    vbuf_append(out, "/>\n");
    // Without an inner element the outer one is already closed, and an end tag would make the XML
    // ill-formed.
    if (inner != nullptr) {
        vbuf_append(out, "</");
        vbuf_append(out, outer);
        vbuf_append(out, ">\n");
    }
    vbuf_append(out, "</pap>");
}
