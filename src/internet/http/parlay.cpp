/*
 * Turns a posted SOAP notification into a received message or a delivery report and answers it.
 * http_exec_parlay checks the login first, then parlay_parse walks the XML from Envelope through
 * Body to the notification, each level handing matching child elements to the next function. All
 * levels fill one parlay_data_t, whose msgtype afterwards picks take_message or take_receipt.
 * Status 200 and the acknowledgement are set only when that step took the notification. The texts
 * are copied into the record because the XML document is freed when parlay_parse returns.
 */
#include "internet/http/parlay.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "connector/cclog.h"
#include "extension/plugin/dll.h"
#include "internet/http/httpauth.h"
#include "internet/http/httprequest.h"
#include "internet/xmlnode.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

void parlay_acknowledgement(vbuf_t* out, int msgtype)
{
    /* Each operation of the notification service has its own response
     * element: a client's SOAP stack refuses any other. */
    const char* element =
        msgtype == XLP_MSGTYPE_DLR ? "notifySmsDeliveryReceiptResponse" : "notifySmsReceptionResponse";
    vbuf_append(out, "<?xml version=\"1.0\"?>\r\n"
                     "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                     "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">\r\n"
                     "<soapenv:Body>\r\n<ns1:");
    // The name is written twice, as start and end tag, so a receipt yields an empty
    // ns1:notifySmsDeliveryReceiptResponse element inside the Body.
    vbuf_append(out, element);
    vbuf_append(out, "></ns1:");
    vbuf_append(out, element);
    vbuf_append(out, ">\r\n</soapenv:Body>\r\n</soapenv:Envelope>");
}

namespace {

using zek::xml::DocFree;
using zek::xml::named;
using zek::xml::text_of;

const char* name_of(const xmlNode* node) { return zek::xml::localname(node); }

/* An address without a leading "tel:". */
std::string address_of(const xmlNode* node)
{
    std::string text = text_of(node);
    // Searching backwards from position 0 can match only at the very start, so "tel:+4670" becomes
    // "+4670". The comparison is case-sensitive: "TEL:+4670" and other schemes stay whole.
    if (text.rfind("tel:", 0) == 0)
        text.erase(0, 4);
    return text;
}

// Needs data->message to exist already; the caller creates it. The node passed in is itself a
// `message` element, and the child of the same name tested below is the one that holds the text.
void parlay_parse_message(connectorchild_t* cc, xmlNode* node, parlay_data_t* data)
{
    message_t* m = data->message;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        CCLOG(cc, LOG_DEBUG2, "Got child `%s'\n", name_of(c));
        if (named(c, "message")) {
            std::string text = text_of(c);
            vbuf_init(&m->message);
            vbuf_append2(&m->message, text.data(), static_cast<int>(text.size()));
            // Counts bytes, not characters: "é" gives 2. libxml2 keeps text as UTF-8 whatever
            // encoding the document declared, which is why the character code below is fixed.
            m->len = static_cast<int>(text.size());
            m->charcode = CHARCODE_UTF8;
        } else if (named(c, "senderAddress")) {
            std::string a = address_of(c);
            vbuf_init(&m->sourceaddr);
            vbuf_append(&m->sourceaddr, a.c_str());
        } else if (named(c, "smsServiceActivationNumber")) {
            std::string a = address_of(c);
            vbuf_init(&m->destaddr);
            vbuf_append(&m->destaddr, a.c_str());
        }
    }
}

void parlay_parse_notifySmsReception(connectorchild_t* cc, xmlNode* node, parlay_data_t* data)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        CCLOG(cc, LOG_DEBUG2, "Got child `%s'\n", name_of(c));
        if (named(c, "correlator")) {
            // The correlator of a received message is only logged; for a receipt it is the key for
            // matching.
            CCLOG(cc, LOG_DEBUG2, "Got correlator `%s'\n", text_of(c).c_str());
        } else if (named(c, "message")) {
            // Created once, so a second `message` element is written into the same record and one
            // notification yields at most one message.
            if (data->message == nullptr)
                data->message = message_create();
            data->message->messagetype = XLP_MSGTYPE_NORMAL;
            parlay_parse_message(cc, c, data);
            // Set only once a `message` element was seen. A reception without one leaves msgtype 0
            // and is not acknowledged.
            data->msgtype = XLP_MSGTYPE_NORMAL;
        }
    }
}

// The outer `deliveryStatus` passed in wraps an address and an inner element of the same name that
// carries the status word. If the inner one is absent, data->status keeps the 0 from
// parlay_data_init; if there are several, the last one counts.
void parlay_parse_deliveryStatus(connectorchild_t* cc, xmlNode* node, parlay_data_t* data)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        CCLOG(cc, LOG_DEBUG2, "Got child `%s'\n", name_of(c));
        if (named(c, "address")) {
            std::string a = address_of(c);
            vbuf_init(&data->destaddr);
            vbuf_append(&data->destaddr, a.c_str());
        } else if (named(c, "deliveryStatus")) {
            data->status = parlay_message_status(text_of(c).c_str());
        }
    }
}

void parlay_parse_notifySmsDeliveryReceipt(connectorchild_t* cc, xmlNode* node, parlay_data_t* data)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        CCLOG(cc, LOG_DEBUG2, "Got child `%s'\n", name_of(c));
        if (named(c, "correlator")) {
            std::string id = text_of(c);
            vbuf_init(&data->messageid);
            vbuf_append(&data->messageid, id.c_str());
        } else if (named(c, "deliveryStatus")) {
            parlay_parse_deliveryStatus(cc, c, data);
        }
    }
    // Set whatever children were found, unlike the reception, which needs a `message` element.
    data->msgtype = XLP_MSGTYPE_DLR;
}

// The record has room for one outcome. If a Body holds both kinds, the last one to set msgtype
// decides what http_exec_parlay handles.
void parlay_parse_body(connectorchild_t* cc, xmlNode* node, parlay_data_t* data)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        CCLOG(cc, LOG_DEBUG2, "Got child `%s'\n", name_of(c));
        if (named(c, "notifySmsDeliveryReceipt"))
            parlay_parse_notifySmsDeliveryReceipt(cc, c, data);
        else if (named(c, "notifySmsReception"))
            parlay_parse_notifySmsReception(cc, c, data);
    }
}

void parlay_parse_envelope(connectorchild_t* cc, xmlNode* node, parlay_data_t* data)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        CCLOG(cc, LOG_DEBUG2, "Got child `%s'\n", name_of(c));
        // Other children of the Envelope, such as a SOAP Header, are skipped.
        if (named(c, "Body"))
            parlay_parse_body(cc, c, data);
    }
}

/* The notification's user on a connector with users: the request's Basic
 * credentials must log in. false: the reply says why. */
bool authorised(http_request_t* req)
{
    connectorchild_t* cc = req->cc;
    // Without an auh on the connector, notifications are accepted with no credentials, and
    // req->username is not filled here.
    if (cc->connector == nullptr || cc->connector->auh == nullptr)
        return true;
    const char* user = req->authusername != nullptr ? req->authusername : "";
    const char* password = req->authpassword != nullptr ? req->authpassword : "";
    // An empty user name is refused without asking http_authorize. On success req->username holds
    // the user that take_message puts on the message.
    if (*user != '\0' && http_authorize(cc, req, user, password, "", &req->username, nullptr) == 0)
        return true;
    CCLOG(cc, LOG_INFO, "notification without a valid login refused\n");
    req->status = HTTP_STATUS_401_UNAUTHORIZED;
    req->wwwprompt = 1;
    return false;
}

/* A received message through the receive front half: true when taken. */
bool take_message(http_request_t* req, message_t* m)
{
    connectorchild_t* cc = req->cc;
    // Applies only when a login took place and the message names no user yet.
    if (req->username != nullptr && vbuf_length(&m->username) == 0)
        vbuf_append(&m->username, req->username);
    // Any result other than 0 is a refusal. The message stays with the caller's parlay_data_t,
    // which releases it either way.
    if (dll_dohandle_message(cc, m) != 0) {
        CCLOG(cc, LOG_INFO, "received message from `%s' refused with %d\n", vbuf_notnull(&m->sourceaddr),
              m->status);
        return false;
    }
    CCLOG(cc, LOG_DEBUG, "received message from `%s' taken as `%s'\n", vbuf_notnull(&m->sourceaddr),
          m->id != nullptr ? m->id : "");
    return true;
}

/* A receipt to the report matching: true unless the report has to come
 * again later (no room for it now). */
bool take_receipt(connectorchild_t* cc, parlay_data_t* data)
{
    dlrinfo_t* info = dlrinfo_create();
    time_t now = std::time(nullptr);
    // The parser reads no time from the notification, so the moment of arrival serves as both
    // delivery and receipt time.
    info->ddate = now;
    info->received_at = now;
    info->status = data->status;
    info->cc = cc;
    vbuf_appendbuf(&info->keyword, &data->messageid);
    int rc = dlr_extract_and_send(cc, nullptr, vbuf_tostring(&data->destaddr), info, nullptr);
    CCLOG(cc, LOG_DEBUG, "receipt for `%s' status %d: %d\n", vbuf_notnull(&data->messageid), data->status, rc);
    // Every other result counts as taken, so the sender gets its acknowledgement and has no reason
    // to repeat the receipt.
    return rc != DLR_REPORT_REFUSED_FULL;
}

}  // namespace

void parlay_data_init(parlay_data_t* data)
{
    // Must run before parlay_parse: msgtype 0 stands for nothing usable, and the null message
    // pointer is what makes the parser create one.
    std::memset(data, 0, sizeof *data);
    vbuf_init0(&data->messageid);
    vbuf_init0(&data->destaddr);
}

void parlay_data_destroy(parlay_data_t* data)
{
    vbuf_freeptr(&data->messageid);
    vbuf_freeptr(&data->destaddr);
    message_free(data->message);
    data->message = nullptr;
}

// Exact, case-sensitive comparison: "DeliveredToNetwork", "deliveredtoterminal" and a null pointer
// all give XLP_STATUS_UNKNOWN.
int parlay_message_status(const char* text)
{
    if (text != nullptr && std::strcmp(text, "DeliveredToTerminal") == 0)
        return XLP_STATUS_DELIVERED;
    if (text != nullptr && std::strcmp(text, "DeliveryImpossible") == 0)
        return XLP_STATUS_FAILED;
    return XLP_STATUS_UNKNOWN;
}

int parlay_parse(connectorchild_t* cc, http_request_t* req, parlay_data_t* data)
{
    // NONET keeps libxml2 from fetching anything over the network, and the other two silence its
    // messages about bad input. Recovery is not enabled, so a malformed body gives no document and
    // ends in the return of 2.
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    const char* body = vbuf_notnull(req->data);
    int len = vbuf_length(req->data);
    std::unique_ptr<xmlDoc, DocFree> doc(len > 0 ? xmlReadMemory(body, len, nullptr, nullptr, options) : nullptr);
    // Null whenever doc is null, so the test below may read doc->intSubset once root is known to
    // be set.
    xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc.get()) : nullptr;
    /* A document type declaration could define entities: no notification
     * needs one. */
    if (root == nullptr || doc->intSubset != nullptr) {
        CCLOG(cc, LOG_DEBUG2, "Returning %d\n", 2);
        return 2;
    }
    CCLOG(cc, LOG_DEBUG, "Got top tag `%s'\n", name_of(root));
    // A different root element still returns 0; the caller recognises it by msgtype remaining 0.
    if (named(root, "Envelope"))
        parlay_parse_envelope(cc, root, data);
    CCLOG(cc, LOG_DEBUG2, "Returning %d\n", 0);
    return 0;
}

void http_exec_parlay(http_request_t* req)
{
    connectorchild_t* cc = req->cc;
    CCLOG(cc, LOG_DEBUG2, "parsing post data for soapaction %s:\n%s\n",
          req->soapaction != nullptr ? req->soapaction : "", vbuf_notnull(req->data));
    // Comes before parsing, so the body of a refused request is never read as XML and the 401 set
    // by authorised stands.
    if (!authorised(req))
        return;
    parlay_data_t data;
    parlay_data_init(&data);
    bool taken = false;
    if (parlay_parse(cc, req, &data) == 0) {
        if (data.msgtype == XLP_MSGTYPE_NORMAL && data.message != nullptr)
            taken = take_message(req, data.message);
        else if (data.msgtype == XLP_MSGTYPE_DLR)
            taken = take_receipt(cc, &data);
    }
    int msgtype = data.msgtype;
    parlay_data_destroy(&data);
    // An unreadable body, an unknown element, a refused message and a full report queue all end
    // here, with the status left as it was before the call and no acknowledgement written.
    if (!taken)
        return;
    req->status = HTTP_STATUS_200_OK;
    parlay_acknowledgement(&req->statustext, msgtype);
}
