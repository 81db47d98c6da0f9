/*
 * Answers an HTTP number look-up by turning it into a queued entry and blocking the request thread
 * until the matching report arrives or the waits run out. The request side parses, authorises,
 * admits, registers a response queue, hands the entry over and waits; the report side enters
 * through hlrlookup_reply on its own. The two sides meet in hlrmap, where the entry's id text
 * leads to the queue, and hlrlock guards each map access. Registration has to come before the
 * hand-over, or an early report would find no queue. Results and errors both end up in the
 * request's statustext.
 */
#include "internet/http/hlrlookup.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/mutex.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/connectorserve.h"
#include "internet/http/httpauth.h"
#include "internet/http/httpclient.h"
#include "internet/http/httprequest.h"
#include "internet/http/httpsend.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roadreceive.h"
#include "routing/accesstype.h"
#include "routing/credit.h"

hlrlookup_tunables_t hlrlookup_tunables = {30, 1000};

namespace {

/* The permission bit that lets a user name the route. */
constexpr int kPermRoute = 0x80000;
/* The validity of a look-up entry, in minutes. */
constexpr int kLookupVp = 15;
/* The credit column look-ups are charged from. */
constexpr const char* kCreditColumn = "creditslookup";

// Given to list_create2 as the item destructor, so a response still queued when the list is
// destroyed is released with it.
void free_response(void* item) { xlp_options_free(static_cast<xlp_oh_t*>(item)); }

/* The queue registered under id, or NULL; caller holds hlrlock. */
list_t* registered(const char* id)
{
    // The size check rejects any value that is not exactly one pointer wide before its bytes are
    // read as a queue address.
    int size = 0;
    const void* value = tcmapget(hlrmap, id, static_cast<int>(std::strlen(id)), &size);
    if (value == nullptr || size != static_cast<int>(sizeof(list_t*)))
        return nullptr;
    // The map holds the bytes of the pointer, not the list itself. They are copied out because the
    // value's memory belongs to the map and is gone after tcmapout.
    list_t* queue = nullptr;
    std::memcpy(&queue, value, sizeof queue);
    return queue;
}

/* The response option set of a look-up's report entry. */
xlp_oh_t* response_of(const QE* qe)
{
    // A report without a status becomes XLP_STATUS_UNKNOWN, which has no case of its own in
    // hlrlookup_outcome and so ends as a failed look-up. The returned set belongs to the caller.
    xlp_oh_t* oh = xlp_options_alloc(8);
    xlp_option_replaceint(oh, XLP_KEY_STATUS, qe_option_getint(qe, QE_KEY_STATUS, XLP_STATUS_UNKNOWN));
    const char* reason = qe_option_get(qe, QE_KEY_REASONTEXT);
    // The reason travels as decimal text: "61" becomes 61, while a missing text or one without
    // leading digits becomes 0.
    xlp_option_replaceint(oh, XLP_KEY_REASON, reason != nullptr ? std::atoi(reason) : 0);
    // Keys the report lacks are left out rather than stored empty, so the answer writers later get
    // NULL for them and skip their elements.
    for (int key : {XLP_KEY_MCC, XLP_KEY_MNC, XLP_KEY_MSC, XLP_KEY_IMSI}) {
        if (const char* text = qe_option_get(qe, key))
            xlp_option_replace(oh, key, text);
    }
    return oh;
}

// Treats NULL and the empty string alike, so callers need only one test before using a text.
bool known(const char* text) { return text != nullptr && *text != '\0'; }

// Writes only the sections that have data: with an MCC but no MNC the hlr element holds mcc alone,
// and with neither it is left out. Values go through vbuf_appendcdata, while the markup around
// them is appended as it stands.
void write_xml(vbuf_t* out, const char* msisdn, const char* mcc, const char* mnc, const char* msc,
               const char* balance)
{
    vbuf_append(out, "<lookupResponse>\n <subscriber>\n  <msisdn>");
    vbuf_appendcdata(out, msisdn);
    vbuf_append(out, "</msisdn>\n </subscriber>\n");
    if (known(mcc) || known(mnc)) {
        vbuf_append(out, " <hlr>\n");
        if (known(mcc)) {
            vbuf_append(out, "  <mcc>");
            vbuf_appendcdata(out, mcc);
            vbuf_append(out, "</mcc>\n");
        }
        if (known(mnc)) {
            vbuf_append(out, "  <mnc>");
            vbuf_appendcdata(out, mnc);
            vbuf_append(out, "</mnc>\n");
        }
        vbuf_append(out, " </hlr>\n");
    }
    if (known(msc)) {
        vbuf_append(out, " <location>\n  <msc>");
        vbuf_appendcdata(out, msc);
        vbuf_append(out, "</msc>\n </location>\n");
    }
    if (known(balance)) {
        vbuf_append(out, " <credits>");
        vbuf_appendcdata(out, balance);
        vbuf_append(out, "</credits>\n");
    }
    vbuf_append(out, "</lookupResponse>\n");
}

// lead must end with the opening quote of the value, since only the closing one is added here.
// value must not be NULL because its length is taken with strlen.
void append_json_member(vbuf_t* out, const char* lead, const char* value)
{
    vbuf_append(out, lead);
    vbuf_append_json(out, value, static_cast<int>(std::strlen(value)));
    vbuf_append(out, "\"");
}

// Each optional section brings its own leading comma. That works because the subscriber object is
// written unconditionally before them. Unlike the XML form, this one takes no balance.
void write_json(vbuf_t* out, const char* msisdn, const char* mcc, const char* mnc, const char* msc)
{
    vbuf_append(out, "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {");
    append_json_member(out, "\n\t\t\t\"msisdn\": \"", msisdn);
    vbuf_append(out, "\n\t\t}");
    if (known(mcc) || known(mnc)) {
        vbuf_append(out, ",\n\t\t\"hlr\": {");
        if (known(mcc))
            append_json_member(out, "\n\t\t\t\"mcc\": \"", mcc);
        // The separator depends on both members: MCC alone or MNC alone must not leave a stray
        // comma inside the object.
        if (known(mcc) && known(mnc))
            vbuf_append(out, ",");
        if (known(mnc))
            append_json_member(out, "\n\t\t\t\"mnc\": \"", mnc);
        vbuf_append(out, "\n\t\t}");
    }
    if (known(msc)) {
        vbuf_append(out, ",\n\t\t\"location\": {");
        append_json_member(out, "\n\t\t\t\"msc\": \"", msc);
        vbuf_append(out, "\n\t\t}");
    }
    vbuf_append(out, "\n\t}\n}");
}

/* MSISDN and ROUTE of a look-up's parameters. */
struct Params {
    std::string msisdn, route;
};

// Collects the two parameters by key. When a key is repeated the last entry wins, and a parameter
// that was not sent stays an empty string.
Params params_of(const postdata_t* pd)
{
    Params p;
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        auto* e = static_cast<const pdentry_t*>(pbuf_getat(pd->entries, i));
        std::string value(vbuf_notnull(&e->value), static_cast<size_t>(vbuf_length(&e->value)));
        // Entries whose name matched no known key carry a NULL key and must be passed over before
        // e->key->key is read.
        if (e->key == nullptr)
            continue;
        if (e->key->key == XLP_KEY_ROUTE)
            p.route = value;
        else if (e->key->key == XLP_KEY_MSISDN)
            p.msisdn = value;
    }
    return p;
}

/* The look-up entry for msisdn; NULL (the entry freed) when its address
 * is refused. */
QE* lookup_entry(http_request_t* req, const Params& p, bool take_route)
{
    connectorchild_t* cc = req->cc;
    QE* qe = connector_createqe(cc);
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_HLR_LOOKUP);
    // The answer comes back as a report, so the entry has to ask for one.
    qe_option_replaceint(qe, QE_KEY_DLR, 1);
    // With the default tunables a request waits about 30 seconds, far less than these 15 minutes.
    // A report can therefore arrive after its request has gone, and hlrlookup_reply then drops it.
    qe_option_replaceint(qe, QE_KEY_VP, kLookupVp);
    if (take_route && !p.route.empty())
        qe_option_replace(qe, QE_KEY_ROUTE, p.route.c_str());
    // A non-zero result means the number was refused. The entry is still owned here at that point,
    // so it is freed before NULL is returned.
    if (int rc = connector_setaddresses(cc, qe, nullptr, p.msisdn.c_str(), nullptr); rc != 0) {
        CCLOG(cc, LOG_DEBUG, "number `%s' refused with %d\n", p.msisdn.c_str(), rc);
        qe_free(qe);
        return nullptr;
    }
    http_forwarded_address(req, qe);
    if (known(req->username)) {
        CCLOG(cc, LOG_DEBUG2, "replacing the username with the impersonated one: `%s'\n", req->username);
        qe_option_replace(qe, QE_KEY_USERNAME, req->username);
    }
    return qe;
}

/* Authorised: the entry, its hand-over and the wait; the answer. */
void look_up(http_request_t* req, const Params& p)
{
    // The ROUTE parameter counts if either the connector's flag or the user's permission bit
    // allows it. Otherwise lookup_entry leaves it out without an error, and the look-up goes on
    // without a named route.
    connectorchild_t* cc = req->cc;
    /* The effective user's rights, as this request's login left them. */
    bool take_route = (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_ALLOWROUTE) &
                       CONNECTOR_FLAGBIT_ALLOWROUTE) != 0 ||
                      (access_getpermission(cc) & kPermRoute) != 0;
    QE* qe = lookup_entry(req, p, take_route);
    if (qe == nullptr) {
        http_hlrlookup_set_error(req, HLRLOOKUP_FAILED);
        return;
    }
    // The id is copied because qe is not touched after the hand-over, while the log line, the
    // unregistering and the wait still need it.
    std::string id = qe_id_s(qe);
    // The report may arrive on another thread before connector_handle_received returns, so the
    // queue must be findable by then.
    list_t* queue = hlrlookup_register(cc, id.c_str());
    if (queue == nullptr) {
        qe_free(qe);
        http_hlrlookup_set_error(req, HLRLOOKUP_FAILED);
        return;
    }
    qeid_t qid = {};
    if (int rc = connector_handle_received(cc, qe, &qid); rc != 0) {
        CCLOG(cc, LOG_DEBUG, "look-up `%s' refused with %d\n", id.c_str(), rc);
        // No wait will follow, so the registration and the queue have to be removed here.
        hlrlookup_unregister(queue, id.c_str());
        http_hlrlookup_set_error(req, HLRLOOKUP_FAILED);
        return;
    }
    // The wait destroys the queue on every path; it must not be used or unregistered afterwards,
    // not even on a timeout.
    xlp_oh_t* response = hlrlookup_wait(cc, req->ct, queue, id.c_str());
    if (response == nullptr) {
        http_hlrlookup_set_error(req, HLRLOOKUP_TIMED_OUT);
        return;
    }
    CCLOG(cc, LOG_DEBUG2, "got response with %d options\n", response->noptions);
    vbuf_t balance;
    vbuf_init0(&balance);
    // The balance is looked up only for a successful outcome, as the error document has no place
    // for it. With an impersonated user, that user's balance is the one asked for.
    if (hlrlookup_outcome(xlp_oh_getint(response, XLP_KEY_STATUS, XLP_STATUS_UNKNOWN),
                          xlp_oh_getint(response, XLP_KEY_REASON, 0)) == 0) {
        access_get_charge_balance(cc, &balance, kCreditColumn, known(req->username) ? req->username : nullptr);
        CCLOG(cc, LOG_DEBUG2, "current balance in %s is `%s'\n", kCreditColumn, vbuf_notnull(&balance));
    }
    hlrlookup_write_answer(req, p.msisdn.c_str(), response, vbuf_notnull(&balance));
    vbuf_freeptr(&balance);
    // Freed last, because the network values written into the answer are read from this set.
    xlp_options_free(response);
}

}  // namespace

const char* http_hlrlookup_errtext(int code)
{
    switch (code) {
    case HLRLOOKUP_UNKNOWN_SUBSCRIBER: return "Unknown subscriber";
    case HLRLOOKUP_INVALID_CREDENTIALS: return "Invalid user credentials";
    case HLRLOOKUP_FAILED: return "Lookup failed";
    case HLRLOOKUP_OUT_OF_CREDITS: return "Out of credits";
    case HLRLOOKUP_ABSENT_SUBSCRIBER: return "Absent subscriber";
    case HLRLOOKUP_INVALID_MSISDN: return "Invalid MSISDN";
    case HLRLOOKUP_TIMED_OUT: return "Lookup timed out";
    case HLRLOOKUP_CALL_BARRED: return "Call barred";
    default: return "Unknown error";
    }
}

// Appends to the body and leaves req->status alone, so a caller wanting something other than the
// present HTTP status sets it separately.
void http_hlrlookup_set_error(http_request_t* req, int code)
{
    vbuf_t* out = &req->statustext;
    vbuf_append(out, "<lookupResponse>\n <error>\n  <errorcode>");
    vbuf_appendint(out, code);
    vbuf_append(out, "</errorcode>\n  <errtext>");
    vbuf_append(out, http_hlrlookup_errtext(code));
    vbuf_append(out, "</errtext>\n </error>\n</lookupResponse>\n");
    /* The document is XML whatever the client asked for. */
    req->response_contenttype = HTTP_CONTENTTYPE_XML;
}

// The reason matters only for a failed status: reason 1 gives 5 (absent subscriber), 61 gives 8
// (call barred), and any other, such as 27, gives 6 (invalid MSISDN).
int hlrlookup_outcome(int status, int reason)
{
    switch (status) {
    case XLP_STATUS_DELIVERED: return 0;
    case XLP_STATUS_FAILED:
        if (reason == 1)
            return HLRLOOKUP_ABSENT_SUBSCRIBER;
        if (reason == 61)
            return HLRLOOKUP_CALL_BARRED;
        return HLRLOOKUP_INVALID_MSISDN;
    case XLP_STATUS_EXPIRED: return HLRLOOKUP_TIMED_OUT;
    case XLP_STATUS_REJECTED: return HLRLOOKUP_CALL_BARRED;
    default: return HLRLOOKUP_FAILED;
    }
}

void hlrlookup_write_answer(http_request_t* req, const char* msisdn, const xlp_oh_t* response, const char* balance)
{
    int error = hlrlookup_outcome(xlp_oh_getint(response, XLP_KEY_STATUS, XLP_STATUS_UNKNOWN),
                                  xlp_oh_getint(response, XLP_KEY_REASON, 0));
    vbuf_init(&req->statustext);
    if (error != 0) {
        http_hlrlookup_set_error(req, error);
        return;
    }
    // These may be NULL, and the writers then skip them. They stay the property of response.
    const char* mcc = xlp_oh_get(response, XLP_KEY_MCC);
    const char* mnc = xlp_oh_get(response, XLP_KEY_MNC);
    const char* msc = xlp_oh_get(response, XLP_KEY_MSC);
    // XML is the fallback: any reply type other than JSON gets the XML document.
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON)
        write_json(&req->statustext, msisdn, mcc, mnc, msc);
    else
        write_xml(&req->statustext, msisdn, mcc, mnc, msc, balance);
}

// On success the map refers to the queue but does not own it: the caller must end it with either
// hlrlookup_wait or hlrlookup_unregister.
list_t* hlrlookup_register(connectorchild_t* cc, const char* id)
{
    if (hlrlock == nullptr || hlrmap == nullptr || !known(id))
        return nullptr;
    list_t* queue = list_create2(LISTTYPE_LL, nullptr, free_response, "hlrlookup");
    if (queue == nullptr)
        return nullptr;
    CCLOG(cc, LOG_DEBUG2, "created response queue at %p\n", static_cast<void*>(queue));
    {
        mutex_guard guard(hlrlock);
        // Test and insertion share one lock, so two callers cannot both claim the id. Without the
        // test, tcmapput would overwrite the other request's queue pointer.
        if (registered(id) == nullptr) {
            tcmapput(hlrmap, id, static_cast<int>(std::strlen(id)), &queue, sizeof queue);
            return queue;
        }
    }
    // Reached only when the id is taken. The new queue never entered the map, so no other thread
    // knows it.
    list_destroy(queue);
    return nullptr;
}

void hlrlookup_unregister(list_t* queue, const char* id)
{
    if (queue == nullptr)
        return;
    {
        mutex_guard guard(hlrlock);
        // Compared with the queue, not just tested for presence, so that an entry another request
        // holds under the same id is left in place.
        if (registered(id) == queue)
            tcmapout(hlrmap, id, static_cast<int>(std::strlen(id)));
    }
    list_destroy(queue);
}

xlp_oh_t* hlrlookup_wait(connectorchild_t* cc, connectorthread_t* ct, list_t* queue, const char* id)
{
    /* Zero would wait without limit. */
    int wait_ms = hlrlookup_tunables.wait_ms > 0 ? hlrlookup_tunables.wait_ms : 1;
    xlp_oh_t* response = nullptr;
    for (int i = 0; i < hlrlookup_tunables.waits && response == nullptr; i++) {
        response = static_cast<xlp_oh_t*>(list_timed_extractfirst(queue, wait_ms));
        // A response ends the loop through its condition. Without a thread there is nobody to ask
        // about stopping, so the next wait starts directly.
        if (response != nullptr || ct == nullptr)
            continue;
        int dobreak = 0;
        int docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        // Leaving early still goes through the last check below, which removes the registration.
        if (dobreak)
            break;
    }
    if (response != nullptr) {
        /* The report's side removed the registration when it inserted. */
        CCLOG(cc, LOG_DEBUG2, "got response at %p\n", static_cast<void*>(response));
        list_destroy(queue);
        return response;
    }
    {
        /* A report that came after the last wait is still taken. */
        mutex_guard guard(hlrlock);
        // Holding the lock settles the race with hlrlookup_reply: either its response is already
        // in the queue and is taken here, or it comes later and finds no registration.
        response = static_cast<xlp_oh_t*>(list_extractfirst(queue));
        if (registered(id) == queue)
            tcmapout(hlrmap, id, static_cast<int>(std::strlen(id)));
    }
    list_destroy(queue);
    return response;
}

// Runs on the report's side. The response is built before the lock is taken, so the lock covers
// just the search, the removal and the insertion.
void hlrlookup_reply(connectorchild_t* cc, QE* qe)
{
    if (qe == nullptr)
        return;
    const char* id = qe_option_get(qe, QE_KEY_MESSAGEIDIN);
    CCLOG(cc, LOG_DEBUG2, "enter for original qe `%s'\n", id != nullptr ? id : "");
    if (known(id) && hlrlock != nullptr && hlrmap != nullptr) {
        xlp_oh_t* response = response_of(qe);
        list_t* queue = nullptr;
        {
            /* Inserted under the lock: the request cannot give up and
             * destroy the queue in between. Nothing is logged here. */
            mutex_guard guard(hlrlock);
            queue = registered(id);
            if (queue != nullptr) {
                // Removing the entry together with the insertion means one look-up gets at most
                // one response; a second report with the same id finds nothing and is dropped.
                tcmapout(hlrmap, id, static_cast<int>(std::strlen(id)));
                list_insert(queue, response);
            }
        }
        if (queue != nullptr) {
            // The request may already have freed both objects by now. Only their addresses are
            // printed, and neither may be dereferenced here.
            CCLOG(cc, LOG_DEBUG2, "got response queue at %p\n", static_cast<void*>(queue));
            CCLOG(cc, LOG_DEBUG2, "created response at %p\n", static_cast<void*>(response));
        } else {
            CCLOG(cc, LOG_DEBUG, "no request waits for the look-up `%s'\n", id);
            xlp_options_free(response);
        }
    }
    qe_free(qe);
}

int hlrlookup_admit(http_request_t* req)
{
    accept_fields_t front;
    accept_fields_init(&front);
    front.ct = req->ct;
    front.credits_column = kCreditColumn;
    /* A user without credit is slowed as much as one with. */
    front.throttle_first = 1;
    // The column matches the one given to http_authorize, so both steps look at the same credit.
    int rc = road_accept_user(req->cc, &front);
    if (rc == ACCESS_NO_CREDIT) {
        req->status = HTTP_STATUS_402_PAYMENTREQUIRED;
        http_hlrlookup_set_error(req, HLRLOOKUP_OUT_OF_CREDITS);
    } else if (rc != 0) {
        CCLOG(req->cc, LOG_DEBUG, "look-up refused with %d\n", rc);
        http_hlrlookup_set_error(req, HLRLOOKUP_FAILED);
    }
    return rc;
}

void http_exec_hlrlookup(http_request_t* req)
{
    connectorchild_t* cc = req->cc;
    postdata_t* pd = http_request_parse_postdata(cc, req);
    // Without post data the Params are empty, which leads into the missing-number branch below.
    // Past that branch pd is certain to be non-null.
    Params p = pd != nullptr ? params_of(pd) : Params{};
    if (p.msisdn.empty()) {
        http_hlrlookup_set_error(req, HLRLOOKUP_UNKNOWN_SUBSCRIBER);
        postdata_free(pd);
        return;
    }
    int rc = http_authorize(cc, req, vbuf_notnull(&pd->username), vbuf_notnull(&pd->password),
                            vbuf_notnull(&pd->impersonated), &req->username, kCreditColumn);
    // p holds its own copies of the number and route, so the post data can go before the look-up
    // starts.
    postdata_free(pd);
    if (rc != 0) {
        http_hlrlookup_set_error(req, rc == ACCESS_NO_CREDIT ? HLRLOOKUP_OUT_OF_CREDITS
                                                             : HLRLOOKUP_INVALID_CREDENTIALS);
        return;
    }
    // The refusal has already written its error document, so nothing may be appended here.
    if (hlrlookup_admit(req) != 0)
        return;
    look_up(req, p);
}
