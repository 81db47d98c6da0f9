/*
 * Reads MM7 SOAP envelopes, PAP push documents and SI or SL documents into a parseinfo_t, and
 * writes MM7 SOAP requests and responses. mms_parse_xml parses the text, screens the tree and
 * picks a reader by root element; the readers walk child elements by name and share that one
 * parseinfo_t. Message data lands in info->mms and, where there is a queue entry, in its options.
 * A refusal travels up as -1, with the reason normally in mm7status or papstatus. In the other
 * direction, mms_encodesoap joins the envelope from soap_request and the message's parts into one
 * multipart body.
 */
#include "internet/mms/mm7.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "base/charset.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "internet/mime/mimeencode.h"
#include "internet/mime/xmldate.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"

namespace {

// Completes the namespace when the connector has no interface version of its own, or an empty one.
constexpr const char* kDefaultInterfaceVersion = "REL-5-MM7-1-2";
constexpr const char* kMM7NamespaceBase = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
// The MM7Version of a response when the caller passes none; requests carry kRequestVersion
// instead.
constexpr const char* kDefaultResponseVersion = "5.6.0";

// Lets a unique_ptr own the parsed document, so that each early return of mms_parse_xml frees the
// whole tree. Node pointers die with it, which is why the readers copy whatever they keep.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Compares the local name alone: libxml2 keeps the namespace prefix out of node->name, so
// "env:Body" and "Body" both match "Body" whatever their namespace. The comparison is
// case-sensitive. Text and comment nodes never match, so callers can pass each child without
// checking its type first.
bool named(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const char* localname(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

/* The text of an element: its own text and CDATA and that of its
 * descendants, entity references left out (they are never expanded). */
void gather(const xmlNode* node, std::string& out)
{
    // Recurses once per element level. mms_parse_xml runs too_deep before any reader, so the
    // recursion stays within kMaxDepth levels.
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
            out += reinterpret_cast<const char*>(c->content);
        else if (c->type == XML_ELEMENT_NODE)
            gather(c, out);
    }
}

// Gives an empty string for an element without text, so callers test for empty and never for null.
// White space is kept; a caller that must ignore it applies trimmed.
std::string text_of(const xmlNode* node)
{
    std::string out;
    gather(node, out);
    return out;
}

/* Only the element's direct text, not that of its child elements. */
std::string own_text(const xmlNode* node)
{
    std::string out;
    for (const xmlNode* c = node->children; c != nullptr; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
            out += reinterpret_cast<const char*>(c->content);
    return out;
}

// A string of nothing but white space comes back empty, because the first loop then runs b up to
// e. The casts matter: isspace is undefined for negative values, which a plain char holding a
// non-ASCII byte can be.
std::string trimmed(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Replaces a heap string held by the record. The slot must own its string, because the old one is
// freed here. The value is a separate std::string, so freeing the slot first cannot destroy what
// is about to be copied.
void set_owned(char*& slot, const std::string& value)
{
    zek_free(slot);
    slot = xstrdup(value.c_str());
}

// Each call replaces the previous sender, so when a request names several, the last one read
// stays.
void set_from(mms_t* mms, const std::string& value)
{
    zek_free(mms->from);
    mms->from = xstrdup(value.c_str());
}

// Records the MM7 status and returns -1 in one step, so a reader can end with "return fail(...)".
// pap_fail does the same for the PAP status.
int fail(parseinfo_t* info, int status)
{
    info->mm7status = status;
    return -1;
}

// A header without a TransactionID is accepted and leaves info->transactionid as it was; one that
// is present but blank is refused. If there are several, the last one stays.
int mms_parse_header(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (!named(c, "TransactionID"))
            continue;
        std::string id = trimmed(text_of(c));
        if (id.empty())
            return fail(info, 2007);
        set_owned(info->transactionid, id);
        xlog(LOG_DEBUG2, "%s: Transaction id `%s'\n", "mms_parse_header", info->transactionid);
    }
    return 0;
}

// Maps the priority words of both MM7 and PAP, ignoring case, to the values 128 to 130 that
// soap_request tests for on the way out. An unknown word is logged and leaves the priority
// unchanged, so this never refuses a message. info->mms must exist already.
int mms_parse_priovalue(parseinfo_t* info, const char* text)
{
    int value = 0;
    if (strcasecmp(text, "high") == 0)
        value = 130;
    else if (strcasecmp(text, "medium") == 0 || strcasecmp(text, "normal") == 0)
        value = 129;
    else if (strcasecmp(text, "low") == 0)
        value = 128;
    // Zero is free to mean "not recognized" because the real values start at 128.
    if (value == 0) {
        xlog(LOG_DEBUG, "%s: Ignoring unrecognized priority %s\n", "mms_parse_priovalue", text);
        return 0;
    }
    mms_setpriority(info->mms, value);
    return 0;
}

// Adds the addresses of one To, Cc or Bcc element to info->recipients, which mms_parse_recipients
// must have pointed at the right list beforehand. An empty address refuses the whole request
// instead of being skipped.
int mms_parse_to(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        bool number = named(c, "Number");
        bool shortcode = named(c, "ShortCode");
        if (!number && !shortcode && !named(c, "RFC2822Address"))
            continue;
        std::string address = text_of(c);
        if (address.empty())
            return fail(info, 2002);
        // Numbers and short codes get the type suffix, so "12345" is stored as "12345/TYPE=PLMN";
        // an RFC2822Address is stored as it came.
        if (number || shortcode)
            address += "/TYPE=PLMN";
        // The type of number is one option of the queue entry, not one per address: a single short
        // code among the recipients sets it to 6 for the entry.
        if (shortcode && info->qe != nullptr)
            qe_option_replaceint(info->qe, QE_KEY_DESTADDRTON, 6);
        mms_add_name(info->recipients, address.data(), static_cast<int>(address.size()));
        xlog(LOG_DEBUG2, "%s: To `%s'\n", "mms_parse_to", address.c_str());
    }
    return 0;
}

// Selects the list by element name and leaves it in info->recipients for mms_parse_to. The pointer
// refers to a list inside info->mms, so the record must exist before this runs.
int mms_parse_recipients(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (named(c, "To"))
            info->recipients = info->mms->to;
        else if (named(c, "Cc"))
            info->recipients = info->mms->cc;
        else if (named(c, "Bcc"))
            info->recipients = info->mms->bcc;
        else
            continue;
        if (mms_parse_to(c, info) != 0)
            return -1;
    }
    return 0;
}

// Reads the typed children of a sender element. Unlike a recipient, an empty sender is skipped
// rather than refused, and the result is always 0.
int mms_parse_senderaddress(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        // Both are reset for each child, so the type options written below describe the address
        // just stored, not an earlier sibling.
        int ton = -1;
        bool rfc2822 = false;
        if (named(c, "ShortCode"))
            ton = 6;
        else if (named(c, "RFC2822Address"))
            rfc2822 = true;
        else if (!named(c, "Number"))
            continue;
        std::string address = trimmed(text_of(c));
        if (address.empty())
            continue;
        set_from(info->mms, address);
        if (info->qe != nullptr && ton == 6)
            qe_option_replaceint(info->qe, QE_KEY_SOURCEADDRTON, 6);
        // An e-mail sender needs two options, the type of number and the address type; a plain
        // Number sets neither of them.
        if (info->qe != nullptr && rfc2822) {
            qe_option_replaceint(info->qe, QE_KEY_SOURCEADDRTON, 5);
            qe_option_replaceint(info->qe, QE_KEY_SOURCEADDRTYPE, 4);
        }
        xlog(LOG_DEBUG2, "%s: From `%s'\n", "mms_parse_senderaddress", address.c_str());
    }
    return 0;
}

// SenderAddress comes in two shapes: with the address directly as its text, or with a Number,
// ShortCode or RFC2822Address inside. The direct text decides which one this is.
int mms_parse_senderidentification(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (!named(c, "SenderAddress"))
            continue;
        // Trimming is what makes the test work: the line breaks between nested elements are also
        // direct text, and untrimmed they would be taken for an address.
        std::string own = trimmed(own_text(c));
        if (own.empty()) {
            mms_parse_senderaddress(c, info);
            continue;
        }
        set_from(info->mms, own);
        xlog(LOG_DEBUG2, "%s: From `%s'\n", "mms_parse_senderidentification", own.c_str());
    }
    return 0;
}

// Finds out where the message body is. "cid:mmsbody" stores "mmsbody" in contentid, to be matched
// against a part's id; any other reference goes whole into contentname. A Content element without
// href is refused.
int mms_parse_content(xmlNode* node, parseinfo_t* info)
{
    xmlChar* href = xmlGetProp(node, reinterpret_cast<const xmlChar*>("href"));
    if (href == nullptr) {
        xlog(LOG_DEBUG2, "%s: Missing contents!\n", "mms_parse_content");
        return fail(info, 2007);
    }
    // xmlGetProp returns an allocated copy, so the value is taken over first and the copy released
    // with xmlFree.
    std::string value = reinterpret_cast<const char*>(href);
    xmlFree(href);
    // compare clamps the range to the string's length, so a reference shorter than four characters
    // simply does not match.
    if (value.compare(0, 4, "cid:") == 0)
        set_owned(info->contentid, value.substr(4));
    else
        set_owned(info->contentname, value);
    xlog(LOG_DEBUG2, "%s: Got contents in `%s'\n", "mms_parse_content", value.c_str());
    return 0;
}

/* Elements whose empty text rejects the request as corrupt. */
bool needs_text(const xmlNode* c)
{
    static constexpr const char* names[] = {"MessageClass", "TimeStamp", "EarliestDeliveryTime",
                                            "ExpiryDate",   "DeliveryReport", "Priority"};
    for (const char* name : names)
        if (named(c, name))
            return true;
    return false;
}

/* A validity period from an expiry: 0 once it has passed, and no more
 * than an int holds for an expiry far ahead (a hostile date must not wrap
 * into a negative period). */
int seconds_until(time_t at, time_t now)
{
    // An expiry equal to now counts as passed. The clamp below has to come before the cast, since
    // the difference may not fit an int.
    if (at <= now)
        return 0;
    return at - now > INT_MAX ? INT_MAX : static_cast<int>(at - now);
}

// Turns an ExpiryDate into a validity period in seconds. A relative expiry counts from base, but
// the period counts from info->now: with a TimeStamp one hour old and an expiry of one day, 82800
// seconds remain of the 86400.
void apply_expiry(parseinfo_t* info, const struct tm& expiry, int relative, const struct tm& base)
{
    // A working copy, since timegm normalizes the structure it is given and the caller's expiry is
    // const.
    struct tm when = expiry;
    if (relative)
        xml_dateadd(&base, &expiry, &when);
    // timegm reads the fields as UTC, matching the gmtime_r that filled base. A result below zero
    // is dropped and leaves the validity period unset.
    time_t at = timegm(&when);
    if (at < 0)
        return;
    if (info->qe != nullptr)
        qe_option_replaceint(info->qe, QE_KEY_VP, seconds_until(at, info->now));
}

// Reads SubmitReq and DeliverReq alike; code is the message type to record. Elements are handled
// in document order and unknown ones are ignored. Without a queue entry the record is still
// filled, but whatever lives only in the options, such as the subject, is dropped.
int mms_parse_submit_and_deliver_req(xmlNode* node, parseinfo_t* info, int code)
{
    const char* fn = "mms_parse_submit_and_deliver_req";
    if (info->mms == nullptr)
        info->mms = mms_create();
    mms_t* mms = info->mms;
    // The record carries the queue entry along, because mms_decodeheader and soap_request reach
    // the options through mms->qe.
    mms->qe = info->qe;
    mms->messagetype = code;
    xlog(LOG_DEBUG, "X-MMS-Message-Type: %x\n", code);
    if (info->qe != nullptr) {
        qe_option_replaceint(info->qe, QE_KEY_MSGTYPE, 7);
        qe_option_replaceint(info->qe, QE_KEY_MSGSUBTYPE, code);
    }
    // Ownership of the transaction id moves from info to the record. Clearing info's pointer keeps
    // the string from having two owners, which would free it twice. The header must have been read
    // by now, or there is nothing to move.
    zek_free(mms->transactionid);
    mms->transactionid = info->transactionid;
    info->transactionid = nullptr;

    // The expiry is only noted in the loop and applied after it, because a relative one depends on
    // TimeStamp, which may follow it in the document.
    bool have_expiry = false;
    int relative = 0;
    struct tm expiry {};
    struct tm base {};
    time_t now = info->now;
    // Until a usable TimeStamp is found, a relative expiry counts from the time of parsing.
    gmtime_r(&now, &base);

    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        xlog(LOG_DEBUG2, "%s: Got child `%s'\n", fn, localname(c));
        // Collected for every child, so for containers such as Recipients it is the text of all
        // descendants. The branches for those ignore it and walk the children themselves.
        std::string text = text_of(c);
        if (text.empty() && needs_text(c))
            return fail(info, 2007);
        if (named(c, "MM7Version")) {
            if (text.empty())
                continue;
            set_owned(info->mm7version, text);
            xlog(LOG_DEBUG2, "%s: MM7version `%s'\n", fn, text.c_str());
        } else if (named(c, "MMSRelayServerID")) {
            if (!text.empty() && info->qe != nullptr)
                qe_option_add(info->qe, QE_KEY_MMS_RELAY_SERVER_ID, text.c_str());
        } else if (named(c, "MessageClass")) {
            mms_setmessageclass_value(mms, text.c_str());
        } else if (named(c, "TimeStamp")) {
            struct tm tm {};
            time_t at = xml_parse_time2(text.c_str(), &tm);
            // An unreadable TimeStamp is ignored and base stays at the current time, whereas an
            // unreadable EarliestDeliveryTime below refuses the request.
            if (at > 0) {
                if (info->qe != nullptr)
                    qe_option_replaceint64(info->qe, QE_KEY_SENDERTS, at);
                gmtime_r(&at, &base);
            }
        } else if (named(c, "EarliestDeliveryTime")) {
            time_t at = xml_parse_time(text.c_str());
            if (at < 1)
                return fail(info, 2007);
            if (info->qe != nullptr)
                qe_option_replacetime(info->qe, QE_KEY_DELTIME, at);
            // ctime_r needs at least 26 bytes, and its text ends in a newline, which is why the
            // format has none.
            char local[32];
            xlog(LOG_DEBUG, "%s: Deliver after %s", fn, ctime_r(&at, local));
        } else if (named(c, "ExpiryDate")) {
            if (xml_parse_date(text.c_str(), &expiry, &relative) != 0)
                return -1;
            set_owned(mms->expirydate, text);
            have_expiry = true;
        } else if (named(c, "DeliveryReport")) {
            if (strcasecmp(text.c_str(), "true") == 0 && info->qe != nullptr)
                qe_option_replaceint(info->qe, QE_KEY_DLR, 1);
        } else if (named(c, "Priority")) {
            mms_parse_priovalue(info, text.c_str());
        } else if (named(c, "Recipients")) {
            if (mms_parse_recipients(c, info) != 0)
                return -1;
        } else if (named(c, "Subject")) {
            if (!text.empty() && info->qe != nullptr)
                qe_option_add(info->qe, QE_KEY_SUBJECT, text.c_str());
            xlog(LOG_DEBUG2, "%s: Subject `%s'\n", fn, text.c_str());
        } else if (named(c, "SenderAddress")) {
            if (!text.empty())
                set_from(mms, text);
            xlog(LOG_DEBUG2, "%s: From `%s'\n", fn, text.c_str());
        } else if (named(c, "Content")) {
            if (mms_parse_content(c, info) != 0)
                return -1;
        } else if (named(c, "SenderIdentification")) {
            mms_parse_senderidentification(c, info);
        } else if (named(c, "Sender")) {
            mms_parse_senderaddress(c, info);
        }
    }
    // Runs once all children are read, so base is final whatever the order of the elements.
    if (have_expiry)
        apply_expiry(info, expiry, relative, base);
    return 0;
}

// An empty StatusCode is refused, but text that is not a number passes and reads as 0, which is
// what strtol returns for it.
int mms_parse_status(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (named(c, "StatusCode")) {
            std::string text = text_of(c);
            if (text.empty())
                return fail(info, 2007);
            info->mm7status = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
            xlog(LOG_DEBUG2, "%s: StatusCode %d\n", "mms_parse_status", info->mm7status);
        } else if (named(c, "StatusText")) {
            set_owned(info->statustext, text_of(c));
            xlog(LOG_DEBUG2, "%s: StatusText `%s'\n", "mms_parse_status", info->statustext);
        }
    }
    return 0;
}

// The message id is kept in info->messageid, not in a message record: a response creates no mms_t.
int mms_parse_submitrsp(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (named(c, "Status")) {
            if (mms_parse_status(c, info) != 0)
                return -1;
        } else if (named(c, "MessageID")) {
            std::string text = text_of(c);
            if (text.empty())
                return fail(info, 2007);
            set_owned(info->messageid, text);
            xlog(LOG_DEBUG2, "%s: MessageID `%s'\n", "mms_parse_submitrsp", info->messageid);
        }
    }
    return 0;
}

// Derives mm7status from a SOAP fault. A client faultcode gives the general 2000, and a
// faultstring that starts with a digit gives its number instead. Both write the same field, so
// with faultcode first, as SOAP orders them, the more specific number wins.
int mms_parse_fault(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (named(c, "faultcode")) {
            std::string text = trimmed(text_of(c));
            if (text == "env:Client" || text == "SOAP-ENV:Client")
                info->mm7status = 2000;
            xlog(LOG_DEBUG2, "%s: Faultcode `%s'\n", "mms_parse_fault", text.c_str());
        } else if (named(c, "faultstring")) {
            std::string text = text_of(c);
            // Base 0 lets strtol accept hexadecimal and octal as well as decimal: "2007 text"
            // gives 2007, while "0x10" gives 16. The digit test keeps ordinary wording from
            // overwriting the status with 0.
            if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
                info->mm7status = static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
            xlog(LOG_DEBUG2, "%s: Faultstring `%s'\n", "mms_parse_fault", text.c_str());
        }
    }
    return 0;
}

// Dispatches on the operation inside the SOAP body. A body without a known operation gets status
// 4003 but still returns 0, so the caller has to look at messagetype or mm7status and not just at
// the result.
int mms_parse_body(xmlNode* node, parseinfo_t* info)
{
    info->messagetype = -1;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        int rc = 0;
        if (named(c, "SubmitReq") || named(c, "DeliverReq")) {
            // Set before the request is read, so a refused request still has its type on record.
            // The response branches likewise store theirs before rc is tested.
            info->messagetype = named(c, "SubmitReq") ? MMS_M_SEND_REQ : MMS_MM7_DELIVER_REQ;
            rc = mms_parse_submit_and_deliver_req(c, info, info->messagetype);
        } else if (named(c, "SubmitRsp")) {
            rc = mms_parse_submitrsp(c, info);
            info->messagetype = MMS_M_SEND_CONF;
        } else if (named(c, "Fault")) {
            rc = mms_parse_fault(c, info);
            info->messagetype = MMS_M_SEND_CONF;
        }
        if (rc != 0)
            return -1;
    }
    if (info->messagetype == -1)
        info->mm7status = 4003;
    return 0;
}

// Handles Header and Body in document order. The header has to come first, since the request
// reader moves the transaction id it stored into the message record.
int mms_parse_envelope(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        int rc = 0;
        if (named(c, "Header"))
            rc = mms_parse_header(c, info);
        else if (named(c, "Body"))
            rc = mms_parse_body(c, info);
        if (rc != 0)
            return -1;
    }
    return 0;
}

/* An attribute's value; false when the element lacks it. */
bool prop(const xmlNode* node, const char* name, std::string& value)
{
    // The returned copy belongs to the caller, so it is moved into value and freed here. When the
    // attribute is missing, value keeps its old content, and callers must go by the result.
    xmlChar* raw = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (raw == nullptr)
        return false;
    value = reinterpret_cast<const char*>(raw);
    xmlFree(raw);
    return true;
}

/* A decimal number from outside, held within an int. */
int bounded_int(const char* text)
{
    // Leading digits are enough: "2.0//EN" gives 2, and text without a number gives 0. strtol
    // saturates at the limits of long, and the checks below bring that into int range, so
    // "99999999999" ends as INT_MAX.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Gives the PAP readers a message record, creating it on first use and keeping one that is already
// there. Call it before anything that writes to info->mms, such as mms_parse_address or
// mms_parse_qos.
mms_t* bound_record(parseinfo_t* info)
{
    if (info->mms == nullptr)
        info->mms = mms_create();
    info->mms->qe = info->qe;
    return info->mms;
}

int pap_fail(parseinfo_t* info, int status)
{
    info->papstatus = status;
    return -1;
}

// Serves several elements that share these attributes: response results, bad-message responses and
// result notifications. A missing attribute leaves the earlier value in place, and nothing here
// can fail.
int mms_parse_result(xmlNode* node, parseinfo_t* info)
{
    std::string value;
    if (prop(node, "code", value))
        info->papstatus = bounded_int(value.c_str());
    if (prop(node, "desc", value))
        set_owned(info->statustext, value);
    if (prop(node, "message-id", value))
        set_owned(info->messageid, value);
    return 0;
}

// Requires info->mms, which both callers set up through bound_record. PAP has a single kind of
// recipient here, so each address goes to the To list. A missing address-value is refused with
// status 2000.
int mms_parse_address(xmlNode* node, parseinfo_t* info)
{
    std::string address;
    if (!prop(node, "address-value", address)) {
        xlog(LOG_DEBUG2, "%s: Missing contents!\n", "mms_parse_address");
        return pap_fail(info, 2000);
    }
    xlog(LOG_DEBUG2, "%s: Got contents in `%s'\n", "mms_parse_address", address.c_str());
    /* A WAP push address ("WAPPUSH=...@ppg") or one with its type comes
     * whole; a bare number is a phone number. */
    if (address.find('@') == std::string::npos && address.find("/TYPE=") == std::string::npos)
        address += "/TYPE=PLMN";
    mms_add_name(info->mms->to, address.data(), static_cast<int>(address.size()));
    xlog(LOG_DEBUG2, "%s: To `%s'\n", "mms_parse_address", address.c_str());
    return 0;
}

// Only the priority is taken, with the same words as in MM7; mms_parse_priovalue ignores an
// unknown one.
int mms_parse_qos(xmlNode* node, parseinfo_t* info)
{
    std::string priority;
    if (prop(node, "priority", priority))
        mms_parse_priovalue(info, priority.c_str());
    return 0;
}

/* A timestamp attribute of a push: absent is fine, present must be a
 * date-time. */
int push_time(xmlNode* node, const char* name, time_t* at)
{
    std::string value;
    *at = 0;
    // *at tells the two successes apart: 0 with a result of 0 means the attribute is absent, a
    // positive time means it was read. A present but unreadable value gives -1.
    if (!prop(node, name, value))
        return 0;
    *at = xml_parse_time(value.c_str());
    return *at < 1 ? -1 : 0;
}

// Reads a push submission into the message record. The unsupported requests are checked first, so
// a push refused for one of them creates no record and changes no queue option.
int mms_parse_pushmessage(xmlNode* node, parseinfo_t* info)
{
    const char* fn = "mms_parse_pushmessage";
    std::string value;
    if (prop(node, "replace-push-id", value))
        return pap_fail(info, 3011);
    // Logged as unsupported, yet the address is kept in dlrurl and the push goes on.
    if (prop(node, "ppg-notify-requested-to", value)) {
        xlog(LOG_DEBUG, "%s: Got unsupported flag ppg-notify-requested-to\n", fn);
        set_owned(info->dlrurl, value);
    }
    if (prop(node, "progress-notes-requested", value)) {
        xlog(LOG_DEBUG, "%s: Got unsupported flag progress-notes-requested\n", fn);
        // Only an explicit "true" is refused; any other value asks for nothing and is let through.
        if (strcasecmp(value.c_str(), "true") == 0)
            return pap_fail(info, 3001);
    }
    mms_t* mms = bound_record(info);
    if (info->qe != nullptr) {
        qe_option_replaceint(info->qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
        qe_option_replaceint(info->qe, QE_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    }
    mms->messagetype = 144;
    xlog(LOG_DEBUG, "X-MMS-Message-Type: %x\n", mms->messagetype);
    if (prop(node, "push-id", value)) {
        zek_free(mms->pushid);
        mms->pushid = xstrdup(value.c_str());
    }
    // The latest delivery time becomes a validity period counted from info->now. One already in
    // the past gives 0 and is not refused here.
    time_t before = 0;
    if (push_time(node, "deliver-before-timestamp", &before) != 0)
        return pap_fail(info, 2000);
    if (before > 0 && info->qe != nullptr)
        qe_option_replaceint(info->qe, QE_KEY_VP, seconds_until(before, info->now));
    time_t after = 0;
    if (push_time(node, "deliver-after-timestamp", &after) != 0)
        return pap_fail(info, 2000);
    if (after > 0) {
        if (info->qe != nullptr)
            qe_option_replacetime(info->qe, QE_KEY_DELTIME, after);
        char local[32];
        xlog(LOG_DEBUG, "%s: Deliver after %s", fn, ctime_r(&after, local));
    }
    // Addresses accumulate, while each quality-of-service element overwrites the priority set by
    // the one before.
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        int rc = 0;
        if (named(c, "address"))
            rc = mms_parse_address(c, info);
        else if (named(c, "quality-of-service"))
            rc = mms_parse_qos(c, info);
        if (rc != 0)
            return -1;
    }
    return 0;
}

/* The status of a delivery from a result notification's message-state. */
int message_state_status(const char* state)
{
    static constexpr struct {
        const char* name;
        int status;
    } table[] = {
        {"rejected", XLP_STATUS_REJECTED},  {"pending", XLP_STATUS_QUEUED},   {"delivered", XLP_STATUS_DELIVERED},
        {"undeliverable", XLP_STATUS_ORPHANED}, {"expired", XLP_STATUS_EXPIRED}, {"timeout", XLP_STATUS_EXPIRED},
        {"aborted", XLP_STATUS_CANCELED},   {"cancelled", XLP_STATUS_CANCELED},
    };
    // Several states share a status: "timeout" reports as expired, and "aborted" the same as
    // "cancelled". The comparison ignores case, and a state not listed gives XLP_STATUS_UNKNOWN
    // rather than an error.
    for (const auto& row : table)
        if (strcasecmp(state, row.name) == 0)
            return row.status;
    return XLP_STATUS_UNKNOWN;
}

// Reads a delivery report. The outcome is split: code, desc and message-id go to info through
// mms_parse_result, while push-id, sender and delivery status go to the message record.
int mms_parse_resultnotification(xmlNode* node, parseinfo_t* info)
{
    mms_t* mms = bound_record(info);
    if (info->qe != nullptr)
        qe_option_replaceint(info->qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
    mms->messagetype = 148;
    mms_parse_result(node, info);
    std::string value;
    // Stored in the record, whereas read_pushid keeps the id of other PAP elements in
    // info->pushid.
    if (prop(node, "push-id", value)) {
        zek_free(mms->pushid);
        mms->pushid = xstrdup(value.c_str());
    }
    if (prop(node, "sender-address", value))
        set_from(mms, value);
    if (prop(node, "message-state", value))
        mms->status = message_state_status(value.c_str());
    for (xmlNode* c = node->children; c != nullptr; c = c->next)
        if (named(c, "address") && mms_parse_address(c, info) != 0)
            return -1;
    return 0;
}

/* The push-id attribute of a request or response, kept for the reply
 * that must name it. */
void read_pushid(xmlNode* node, parseinfo_t* info)
{
    std::string value;
    if (prop(node, "push-id", value))
        set_owned(info->pushid, value);
}

// The status comes from the response-result child, not from the element itself. Without such a
// child, papstatus stays as the caller left it.
int mms_parse_pushresponse(xmlNode* node, parseinfo_t* info)
{
    read_pushid(node, info);
    for (xmlNode* c = node->children; c != nullptr; c = c->next)
        if (named(c, "response-result"))
            mms_parse_result(c, info);
    return 0;
}

// Dispatches on the children of the pap root and records the kind of message found. If there are
// several, the last recognized one sets messagetype. Unlike mms_parse_body, a document with no
// known message is a failure here.
int mms_parse_pap(xmlNode* node, parseinfo_t* info)
{
    std::string product;
    if (prop(node, "product-name", product))
        xlog(LOG_DEBUG, "%s: Got pap.productname='%s'\n", "mms_parse_pap", product.c_str());
    info->messagetype = -1;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        // Both are reset per child, so an unknown element or white space between elements neither
        // fails nor disturbs the type already found.
        int rc = 0;
        int kind = -1;
        if (named(c, "push-message")) {
            kind = 144;
            rc = mms_parse_pushmessage(c, info);
        } else if (named(c, "push-response")) {
            kind = 145;
            rc = mms_parse_pushresponse(c, info);
        } else if (named(c, "cancel-message")) {
            kind = 146;
            read_pushid(c, info);
        } else if (named(c, "resultnotification-message")) {
            kind = 148;
            rc = mms_parse_resultnotification(c, info);
        } else if (named(c, "resultnotification-response")) {
            kind = 149;
            rc = mms_parse_result(c, info);
        } else if (named(c, "statusquery-message")) {
            kind = 150;
            read_pushid(c, info);
        } else if (named(c, "ccq-message")) {
            kind = 152;
        } else if (named(c, "badmessage-response")) {
            kind = 154;
            rc = mms_parse_result(c, info);
        }
        if (rc != 0)
            return -1;
        // Reached only after the element was read successfully; a refused one leaves messagetype
        // at its earlier value.
        if (kind != -1)
            info->messagetype = kind;
    }
    if (info->messagetype == -1)
        return pap_fail(info, 2000);
    return 0;
}

// Keeps the link and the description of a service indication. The description reuses contentname,
// the field that holds a content reference in MM7, and becomes an empty string when the element
// has no text.
int mms_parse_indication(xmlNode* node, parseinfo_t* info)
{
    std::string href;
    if (prop(node, "href", href)) {
        set_owned(info->href, href);
        xlog(LOG_DEBUG, "%s: Got href='%s'\n", "mms_parse_indication", href.c_str());
    }
    set_owned(info->contentname, text_of(node));
    xlog(LOG_DEBUG, "%s: Got description='%s'\n", "mms_parse_indication", info->contentname);
    return 0;
}

int mms_parse_si(xmlNode* node, parseinfo_t* info)
{
    for (xmlNode* c = node->children; c != nullptr; c = c->next)
        if (named(c, "indication"))
            mms_parse_indication(c, info);
    return 0;
}

// A service loading has just its link, taken from the root element itself.
int mms_parse_sl(xmlNode* node, parseinfo_t* info)
{
    std::string href;
    if (prop(node, "href", href)) {
        set_owned(info->href, href);
        xlog(LOG_DEBUG, "%s: Got href='%s'\n", "mms_parse_sl", href.c_str());
    }
    return 0;
}

/* The longest version word of a PAP document type read; a longer one
 * leaves the version at 0.0. */
constexpr size_t kMaxVersionWord = 31;

/* The PAP version from the document type's public identifier
 * ("-//WAPFORUM//DTD PAP 2.0//EN"), and the logging of the processing
 * instructions inside the document type. The DTD itself is never
 * loaded. */
void read_pap_version(const xmlDoc* doc, parseinfo_t* info)
{
    const xmlDtd* dtd = doc->intSubset;
    if (dtd == nullptr)
        return;
    // The processing instructions are for the log alone; the version is taken from the public
    // identifier further down.
    for (const xmlNode* c = dtd->children; c != nullptr; c = c->next) {
        if (c->type != XML_PI_NODE)
            continue;
        const char* pi = c->content != nullptr ? reinterpret_cast<const char*>(c->content) : "";
        xlog(LOG_DEBUG2, "%s: Got DTD PI `%s'\n", "mms_parse_xml", pi);
        if (c->name != nullptr && std::strcmp(reinterpret_cast<const char*>(c->name), "wap-pap-ver") == 0) {
            const char* list = std::strstr(pi, "supported-versions=");
            // 19 is the length of "supported-versions=", so the log shows what follows the equals
            // sign.
            if (list != nullptr)
                xlog(LOG_DEBUG2, "%s: Version list: `%s'\n", "mms_parse_xml", list + 19);
        }
    }
    const char* id = reinterpret_cast<const char*>(dtd->ExternalID);
    if (id == nullptr || std::strstr(id, " PAP ") == nullptr)
        return;
    // The " PAP " test above guarantees a space, so strrchr cannot return null here. For the
    // identifier in the comment above, the word is "2.0//EN".
    std::string word = std::strrchr(id, ' ') + 1;
    xlog(LOG_DEBUG2, "%s: DTD %s\n", "mms_parse_xml", id);
    if (word.size() > kMaxVersionWord)
        return;
    // Both numbers stop at the first character that is not a digit: "2.0//EN" gives major 2, and
    // "0//EN" after the dot gives minor 0. Without a dot the minor version is 0.
    info->papmajor = bounded_int(word.c_str());
    size_t dot = word.find('.');
    info->papminor = dot == std::string::npos ? 0 : bounded_int(word.c_str() + dot + 1);
    xlog(LOG_DEBUG, "%s: PAP Version %d.%d\n", "mms_parse_xml", info->papmajor, info->papminor);
}

/* A document that declares entities could grow without bound when they
 * are expanded; nothing this gateway reads needs them. */
bool declares_entities(const xmlDoc* doc)
{
    return (doc->intSubset != nullptr && doc->intSubset->entities != nullptr) ||
           (doc->extSubset != nullptr && doc->extSubset->entities != nullptr);
}

/* No document this gateway reads nests deeper than this; a deeper one is
 * refused before any reader walks it. */
constexpr int kMaxDepth = 64;

// Walks the tree with a loop instead of recursion, because its purpose is to protect the recursive
// readers and so it must not itself use stack in proportion to the depth. The root counts as depth
// 1: 64 nested elements pass, a 65th is refused. Text below the 64th is fine, as only elements are
// measured.
bool too_deep(const xmlNode* root)
{
    int depth = 1;
    const xmlNode* node = root;
    for (;;) {
        bool element = node->type == XML_ELEMENT_NODE;
        if (element && depth > kMaxDepth)
            return true;
        /* Only elements are descended into: an entity reference's
         * children belong to its declaration, not to this tree. */
        if (element && node->children != nullptr) {
            node = node->children;
            ++depth;
            continue;
        }
        // Climbs until an ancestor has a next sibling. Stopping at the root keeps the walk from
        // going on to comments or other nodes that follow the root element in the document.
        while (node != root && node->next == nullptr) {
            node = node->parent;
            --depth;
        }
        if (node == root)
            return false;
        node = node->next;
    }
}

} // namespace

// Entry point for all incoming documents. Returns 0 or -1 and leaves the details in info, which
// must not be null. A root that no reader handles also returns 0, with messagetype untouched; the
// SI and SL readers leave messagetype alone as well.
int mms_parse_xml(const char* text, int len, parseinfo_t* info)
{
    // NONET keeps libxml2 from fetching anything over the network. Entity substitution and DTD
    // loading are left out on purpose of the options, since the text readers rely on references
    // staying unexpanded.
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(
        text != nullptr && len > 0 ? xmlReadMemory(text, len, nullptr, nullptr, options) : nullptr);
    xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc.get()) : nullptr;
    // All three checks must come before any reader, and in this order: the later two need a
    // document, and too_deep needs a root.
    if (root == nullptr || declares_entities(doc.get()) || too_deep(root)) {
        xlog(LOG_DEBUG, "%s: the document is not well-formed XML, declares entities or nests too deep\n", "mms_parse_xml");
        // The kind of document is not known yet, so both the MM7 and the PAP status are set for
        // whichever reply the caller builds.
        info->mm7status = 2007;
        info->papstatus = 2000;
        return -1;
    }
    info->papmajor = 0;
    info->papminor = 0;
    xlog(LOG_DEBUG2, "%s: Got child `%s'\n", "mms_parse_xml", localname(root));
    // Read once per document, so that all periods computed from it refer to the same instant.
    info->now = xgetsecs2("mms_parse_xml");
    if (named(root, "Envelope"))
        return mms_parse_envelope(root, info) != 0 ? -1 : 0;
    // Only reached by documents other than SOAP envelopes, whose PAP version stays at the 0.0 set
    // above.
    read_pap_version(doc.get(), info);
    if (named(root, "pap"))
        return mms_parse_pap(root, info);
    if (named(root, "si"))
        return mms_parse_si(root, info);
    if (named(root, "sl"))
        return mms_parse_sl(root, info);
    return 0;
}

// The buffer must hold at least 33 bytes: the longest text, "Multiple Addresses Not Supported",
// has 32 characters plus the terminator. A longer entry in the table means checking the callers'
// buffers, such as the 40 bytes in mms_encodesoap_submitresp.
void mm7_getstatustext(int code, char* text)
{
    static constexpr struct {
        int code;
        const char* text;
    } table[] = {
        {1000, "Success"},
        {1100, "Partial Success"},
        {2000, "Client Error"},
        {2001, "Operation Restricted"},
        {2002, "Address Error"},
        {2003, "Address Not Found"},
        {2004, "Multimedia Content Refused"},
        {2005, "Messageid Not Found"},
        {2006, "Linkedid Not Found"},
        {2007, "Message Format Corrupt"},
        {3000, "Server Error"},
        {3001, "Not Possible"},
        {3002, "Message Rejected"},
        {3003, "Multiple Addresses Not Supported"},
        {4000, "General Service Error"},
        {4001, "Improper Identification"},
        {4002, "Unsupported Version"},
        {4003, "Unsupported Operation"},
        {4004, "Validation Error"},
        {4005, "Service Error"},
        {4006, "Service Unavailable"},
        {4007, "Service Denied"},
    };
    const char* found = "Unknown";
    for (const auto& row : table)
        if (row.code == code)
            found = row.text;
    std::strcpy(text, found);
}

// Writes just the namespace value; the caller supplies the quotes around it. The header and the
// body of one message both use this, so they agree on the version.
void connector_append_mm7ns(connector_t* connector, vbuf_t* out)
{
    vbuf_append(out, kMM7NamespaceBase);
    const char* version = connector != nullptr ? connector->interfaceversion_str : nullptr;
    vbuf_appendcdata(out, version != nullptr && *version != '\0' ? version : kDefaultInterfaceVersion);
}

// Writes the reply to a request of the given type: DeliverRsp for a delivery, SubmitRsp for
// anything else. A null cc is allowed and leads to the default namespace. Values supplied by the
// caller go through vbuf_appendcdata, fixed markup through vbuf_append; new fields should keep to
// that split.
void mms_encodesoap_submitresp(connectorchild_t* cc, vbuf_t* out, int messagetype, const char* transactionid,
                               const char* messageid, int status, const char* mm7version)
{
    connector_t* connector = cc != nullptr ? cc->connector : nullptr;
    const char* element = messagetype == MMS_MM7_DELIVER_REQ ? "DeliverRsp" : "SubmitRsp";
    vbuf_append(out, "<?xml version=\"1.0\"?>\n"
                     "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                     "<env:Header>\n<mm7:TransactionID xmlns:mm7=\"");
    connector_append_mm7ns(connector, out);
    vbuf_append(out, "\" env:mustUnderstand=\"1\">");
    vbuf_appendcdata(out, transactionid != nullptr ? transactionid : "0");
    vbuf_append(out, "</mm7:TransactionID>\n</env:Header>\n<env:Body>\n<");
    vbuf_append(out, element);
    vbuf_append(out, " xmlns=\"");
    connector_append_mm7ns(connector, out);
    vbuf_append(out, "\">\n<MM7Version>");
    vbuf_appendcdata(out, mm7version != nullptr ? mm7version : kDefaultResponseVersion);
    vbuf_append(out, "</MM7Version>\n<Status>\n<StatusCode>");
    vbuf_appendint(out, status);
    char text[40];
    mm7_getstatustext(status, text);
    vbuf_append(out, "</StatusCode>\n<StatusText>");
    vbuf_append(out, text);
    vbuf_append(out, "</StatusText>\n</Status>\n");
    /* A submit response always carries a MessageID; a refused request
     * has none of its own, so it gets "0", as a missing transaction id
     * does. */
    if (messagetype != MMS_MM7_DELIVER_REQ) {
        vbuf_append(out, "<MessageID>");
        vbuf_appendcdata(out, messageid != nullptr ? messageid : "0");
        vbuf_append(out, "</MessageID>\n");
    }
    vbuf_append(out, "</");
    vbuf_append(out, element);
    vbuf_append(out, ">\n</env:Body>\n</env:Envelope>\n");
}

// Any word not listed falls back to 128, so a message class never causes a refusal. The comparison
// ignores case.
void mms_setmessageclass_value(mms_t* mms, const char* text)
{
    int value = 128;
    if (strcasecmp(text, "auto") == 0)
        value = 131;
    else if (strcasecmp(text, "advertisement") == 0)
        value = 129;
    else if (strcasecmp(text, "informational") == 0)
        value = 130;
    mms_setmessageclass(mms, value);
}

namespace {

int message_type_value(const char* value)
{
    static constexpr struct {
        const char* dash;
        const char* dot;
        int code;
    } table[] = {
        {"m-send-req", "m-send.req", 128},
        {"m-send-conf", "m-send.conf", 129},
        {"m-notification-ind", "m-notification.ind", 130},
        {"m-notifyresp-ind", "m-notifyresp.ind", 131},
        {"m-retrieve-conf", "m-retrieve.conf", 132},
        {"m-acknowledge-ind", "m-acknowledge.ind", 133},
        {"m-delivery-ind", "m-delivery.ind", 134},
    };
    // Accepts both the dash and the dot spelling, in any case; -1 marks an unknown type.
    for (const auto& row : table)
        if (strcasecmp(value, row.dash) == 0 || strcasecmp(value, row.dot) == 0)
            return row.code;
    return -1;
}

// Packs a version as 128 + 16 * major + minor, so "1.2" becomes 128 + 16 + 2 = 146. The shortcut
// for "1.0" gives the same 144 the formula would.
void apply_version(mms_t* mms, const char* value)
{
    if (std::strcmp(value, "1.0") == 0) {
        mms->mmsversion = 144;
        xlog(LOG_DEBUG, "%s: Incoming MMS Version %d.%d\n", "mms_decodeheader", 1, 0);
        return;
    }
    char* end = nullptr;
    long major = std::strtol(value, &end, 10);
    long minor = 0;
    // strtol leaves end at the first character it did not use, so "1" without a dot keeps the
    // minor version 0.
    if (*end == '.')
        minor = std::strtol(end + 1, nullptr, 10);
    // Adding 16 before the second remainder brings negative input into 0 to 15 too, since % keeps
    // the sign in C++: -1 becomes 15, and 17 becomes 1.
    major = ((major % 16) + 16) % 16;
    minor = ((minor % 16) + 16) % 16;
    mms->mmsversion = static_cast<int>(128 + 16 * major + minor);
    xlog(LOG_DEBUG, "%s: Incoming MMS Version %d.%d\n", "mms_decodeheader", static_cast<int>(major),
         static_cast<int>(minor));
}

} // namespace

// Applies one header field to the record; call it once per field. Fields with no branch here are
// only logged. Values that live in the queue options need mms->qe and are dropped without one.
void mms_decodeheader(const rfc822_headerfield_t* field, mms_t* mms)
{
    if (field == nullptr || field->key == nullptr || mms == nullptr)
        return;
    const char* key = field->key;
    const char* value = field->value != nullptr ? field->value : "";
    if (std::strcmp(key, "Content-Type") == 0)
        return;
    xlog(LOG_DEBUG2, "%s: Found header %s: %s\n", "mms_decodeheader", key, value);
    if (strcasecmp(key, "From") == 0) {
        zek_free(mms->from);
        mms->from = xstrdup(value);
    } else if (strcasecmp(key, "Subject") == 0) {
        if (mms->qe != nullptr)
            qe_option_add(mms->qe, QE_KEY_SUBJECT, value);
    } else if (strcasecmp(key, "X-MMS-Message-Class") == 0) {
        mms_setmessageclass_value(mms, value);
    } else if (strcasecmp(key, "X-MMS-Message-Type") == 0) {
        mms->messagetype = message_type_value(value);
    } else if (strcasecmp(key, "X-MMS-MMS-Version") == 0) {
        apply_version(mms, value);
    } else if (strcasecmp(key, "X-MMS-Priority") == 0) {
        // A value other than these three leaves the priority as it was.
        if (strcasecmp(value, "low") == 0)
            mms_setpriority(mms, 128);
        else if (strcasecmp(value, "normal") == 0)
            mms_setpriority(mms, 129);
        else if (strcasecmp(value, "high") == 0)
            mms_setpriority(mms, 130);
    } else if (strcasecmp(key, "X-MMS-Read-Reply") == 0) {
        if (strcasecmp(value, "yes") == 0)
            mms_setreadreply(mms, 0x80);
    } else if (strcasecmp(key, "X-MMS-Transaction-ID") == 0) {
        zek_free(mms->transactionid);
        mms->transactionid = xstrdup(value);
    } else if (strcasecmp(key, "X-Wap-Application-Id") == 0) {
        if (mms->qe != nullptr)
            qe_option_replace(mms->qe, QE_KEY_WAPAPPLICATION, value);
    } else if (strcasecmp(key, "X-MMS-Expiry") == 0) {
        // Needs the queue entry to store the period, and transport type 144 does not take its
        // expiry from this header.
        if (mms->transporttype == 144 || mms->qe == nullptr)
            return;
        time_t at = mm7_parsedate(value);
        if (at > 0)
            qe_option_replaceint(mms->qe, QE_KEY_VP, seconds_until(at, xgetsecs2("mms_decodeheader")));
    }
}

namespace {

/* The subject as character references of its characters: a UTF-8
 * subject (what the MMS readers store) by its code points, any other by
 * its bytes, which are ISO-8859-1 code points. */
void subject_element(vbuf_t* out, const char* subject)
{
    // mms_text_mib judges the encoding from the bytes; 106 is the registered number of UTF-8.
    int len = static_cast<int>(std::strlen(subject));
    vbuf_append(out, "<Subject>");
    if (mms_text_mib(subject, len) == 106) {
        conv_t cursor;
        conv_init(&cursor, subject, len);
        // The negative value that ends the loop is not a character and is never written.
        for (int32_t cp = get_utf8(&cursor); cp >= 0; cp = get_utf8(&cursor))
            vbuf_append_cdata_char(out, static_cast<uint32_t>(cp));
    } else {
        vbuf_appendcdata(out, subject);
    }
    vbuf_append(out, "</Subject>\n");
}

// The version written into requests, separate from the default used for responses.
constexpr const char* kRequestVersion = "5.3.0";
/* From 20 days on a validity period is written as a date, below as a
 * duration. */
constexpr int kLongestDuration = 1727999;

// The name is written as markup unchanged and must be a plain element name; only the text goes
// through vbuf_appendcdata.
void element(vbuf_t* out, const char* name, const char* text)
{
    vbuf_append(out, "<");
    vbuf_append(out, name);
    vbuf_append(out, ">");
    vbuf_appendcdata(out, text);
    vbuf_append(out, "</");
    vbuf_append(out, name);
    vbuf_append(out, ">\n");
}

// The time is written in UTC, which is what makes the "Z" in the callers' tails correct. The tail
// carries whatever follows the seconds: fraction, zone and, for some callers, the closing tag.
void append_date(vbuf_t* out, time_t when, const char* tail)
{
    struct tm tm {};
    gmtime_r(&when, &tm);
    vbuf_appendtm(out, &tm, 'T');
    vbuf_append(out, tail);
}

// Writes an XML duration and leaves out units that are zero: 93784 seconds become P1DT2H3M4S. The
// argument must be positive, because 0 would leave a bare "P"; soap_request calls this just for vp
// > 0.
void append_duration(vbuf_t* out, int seconds)
{
    vbuf_append(out, "P");
    if (seconds >= 86400) {
        vbuf_appendint(out, seconds / 86400);
        vbuf_append(out, "D");
    }
    seconds %= 86400;
    // Whole days end here, since the "T" may only appear when a time part follows: 86400 gives
    // "P1D".
    if (seconds == 0)
        return;
    vbuf_append(out, "T");
    static constexpr struct {
        int unit;
        const char* letter;
    } units[] = {{3600, "H"}, {60, "M"}, {1, "S"}};
    for (const auto& u : units) {
        if (seconds / u.unit != 0) {
            vbuf_appendint(out, seconds / u.unit);
            vbuf_append(out, u.letter);
        }
        seconds %= u.unit;
    }
}

// A sender address configured on the connector takes precedence over the source of the message.
// source may be empty but not null, as its first character is read.
void append_sender(vbuf_t* out, connector_t* c, QE* qe, const char* source)
{
    const char* vaspid = c != nullptr ? c->vaspid : nullptr;
    const char* vasid = c != nullptr ? c->vasid : nullptr;
    const char* configured = c != nullptr ? connector_option_get(c, QE_KEY_SENDERADDRESS) : nullptr;
    /* A submit request must identify its sender, if only by an empty
     * SenderIdentification: relays that check the MM7 schema refuse a
     * request without one. */
    vbuf_append(out, "<SenderIdentification>\n");
    if (vaspid != nullptr)
        element(out, "VASPID", vaspid);
    if (vasid != nullptr)
        element(out, "VASID", vasid);
    // With no address from either place, the element is closed after the optional VASPID and
    // VASID.
    if (configured == nullptr && *source == '\0') {
        vbuf_append(out, "</SenderIdentification>\n");
        return;
    }
    vbuf_append(out, "<SenderAddress>\n");
    if (configured != nullptr) {
        int type = 0;
        int len = 0;
        mms_getaddrtype(configured, &type, &len);
        // A configured phone number of up to six characters is sent as a short code, a longer one
        // as a Number. The length is the one mms_getaddrtype reports, and only that many
        // characters are written.
        const char* name = type == XLP_ADDRTYPE_EMAIL                ? "RFC2822Address"
                           : type == XLP_ADDRTYPE_PN && len <= 6 ? "ShortCode"
                                                                     : "Number";
        element(out, name, std::string(configured, static_cast<size_t>(len)).c_str());
    } else {
        // For the message's own source, the connector decides by type of number, where 6 means a
        // short code; without a connector it is written as a Number.
        bool shortcode = c != nullptr && connector_getaddrton(c, qe, ADDR_SOURCE, ADDR_SENT, source) == 6;
        const char* name = shortcode ? "ShortCode" : "Number";
        vbuf_append(out, "<");
        vbuf_append(out, name);
        vbuf_append(out, " displayOnly=\"false\">");
        vbuf_appendcdata(out, source);
        vbuf_append(out, "</");
        vbuf_append(out, name);
        vbuf_append(out, ">\n");
    }
    vbuf_append(out, "</SenderAddress>\n</SenderIdentification>\n");
}

// Writes the whole envelope in a fixed element order. Most values are optional and their elements
// are left out when there is nothing to say. source and destination must not be null;
// mms_encodesoap replaces null with an empty string.
void soap_request(vbuf_t* out, connector_t* c, mms_t* mms, const char* subject, const char* source,
                  const char* destination)
{
    QE* qe = mms->qe;
    bool tmobile = c != nullptr && c->subprotocol == SUBPROTOCOL_TMOBILE;
    const char* request = c != nullptr && c->smscop == XLP_SMSCOP_SEND2 ? "DeliverReq" : "SubmitReq";
    vbuf_append(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                     "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<env:Header>\n");
    // The two forms differ in whether the namespace is the default one or bound to the prefix ns1.
    // The closing tag below is chosen by the same flag, and the two must stay in step.
    if (tmobile)
        vbuf_append(out, "<TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xmlns=\"");
    else
        vbuf_append(out, "<ns1:TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" "
                         "xsi:type=\"xsd:string\" xmlns:ns1=\"");
    connector_append_mm7ns(c, out);
    vbuf_append(out, "\">");
    // The transaction id sent is the id of the queue entry, not mms->transactionid, which came
    // with the incoming message.
    vbuf_appendcdata(out, qe != nullptr ? qe_id_s(qe) : "");
    vbuf_append(out, tmobile ? "</TransactionID>\n" : "</ns1:TransactionID>\n");
    vbuf_append(out, "</env:Header>\n<env:Body>\n<");
    vbuf_append(out, request);
    vbuf_append(out, " xmlns=\"");
    connector_append_mm7ns(c, out);
    vbuf_append(out, "\">\n");
    element(out, "MM7Version", kRequestVersion);
    const char* relay = qe != nullptr ? qe_option_get(qe, QE_KEY_MMS_RELAY_SERVER_ID) : nullptr;
    if (relay != nullptr)
        element(out, "MMSRelayServerID", relay);
    append_sender(out, c, qe, source);

    vbuf_append(out, "<Recipients>\n<To>\n");
    if (std::strchr(destination, '@') != nullptr) {
        element(out, "RFC2822Address", destination);
    } else {
        vbuf_append(out, "<Number displayOnly=\"false\">");
        vbuf_appendcdata(out, destination);
        vbuf_append(out, "</Number>\n");
    }
    vbuf_append(out, "</To>\n</Recipients>\n");

    int64_t sent = qe != nullptr ? qe_option_getint64(qe, QE_KEY_SENDERTS, 0) : 0;
    // The sender's own time is passed on when it is known, otherwise the current time. The expiry
    // date below builds on the same value.
    time_t timestamp = sent > 0 ? static_cast<time_t>(sent) : xgetsecs2("mms_encodesoap");
    vbuf_append(out, "<TimeStamp>");
    append_date(out, timestamp, ".000Z</TimeStamp>\n");
    bool usedeltime = c != nullptr && (connector_getflags(c, CONNECTOR_FLAGWORD_USEDELTIME) &
                                       CONNECTOR_FLAGBIT_USEDELTIME) != 0;
    // -1 stands for no delivery time. The element is also left out when the connector has the
    // USEDELTIME flag set.
    time_t deltime = qe != nullptr ? qe_option_gettime(qe, QE_KEY_DELTIME, -1) : -1;
    if (!usedeltime && deltime >= 0) {
        vbuf_append(out, "<EarliestDeliveryTime>");
        append_date(out, deltime, "Z</EarliestDeliveryTime>\n");
    }
    // INT_MIN stands for no validity period. Zero and negative periods are treated the same, so no
    // ExpiryDate is written for them.
    int vp = INT_MIN;
    if (qe != nullptr)
        vp = c != nullptr ? connector_get_vp(c, qe) : qe_option_getint(qe, QE_KEY_VP, INT_MIN);
    if (vp > 0) {
        vbuf_append(out, "<ExpiryDate>");
        // 1727999 seconds are written as P19DT23H59M59S; one second more becomes an absolute date
        // counted from the TimeStamp.
        if (vp > kLongestDuration)
            append_date(out, timestamp + vp, "Z");
        else
            append_duration(out, vp);
        vbuf_append(out, "</ExpiryDate>\n");
    }
    vbuf_append(out, "<DeliveryReport>false</DeliveryReport>\n<ReadReply>false</ReadReply>\n");
    // 129 and unset priorities write no element.
    if (mms->priority == 128)
        element(out, "Priority", "Low");
    else if (mms->priority == 130)
        element(out, "Priority", "High");
    if (subject != nullptr)
        subject_element(out, subject);
    // The reference must equal the id "mmsbody" that mms_encodesoap gives the content part, or the
    // receiver cannot find the message.
    vbuf_append(out, "<DistributionIndicator>false</DistributionIndicator>\n"
                     "<Content allowAdaptations=\"true\" href=\"cid:mmsbody\"/>\n</");
    vbuf_append(out, request);
    vbuf_append(out, ">\n</env:Body>\n</env:Envelope>\n");
}

} // namespace

// Appends the complete request to headers and body, which stay the caller's. The tree is a
// multipart with two children: the SOAP envelope, then a nested multipart holding the message's
// parts. The part structures live on the stack and borrow what they point to, so everything must
// outlive the mime_encodepart call.
void mms_encodesoap(connectorchild_t* cc, vbuf_t* headers, vbuf_t* body, mms_t* mms, const char* subject,
                    const char* source, const char* destination)
{
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    vbuf_t* soap = vbuf_create(2048, 0);
    soap_request(soap, c, mms, subject, source != nullptr ? source : "", destination != nullptr ? destination : "");

    // An empty list that stands in when the message has no parts, so content.parts is never null.
    pbuf_t none;
    pbuf_init(&none, 1, 0, PBUF_NOTOWNED);
    mimepart_t content = {};
    content.id = const_cast<char*>("mmsbody");
    content.parts = mms->body != nullptr && mms->body->parts != nullptr ? mms->body->parts : &none;
    // With a SMIL part the inner multipart names it as its start; without one, both fields stay
    // null.
    if (mimepart_t* smil = mime_findsmil(content.parts)) {
        content.related_type = const_cast<char*>("application/smil");
        content.related_start = smil->name;
    }
    mimepart_t envelope = {};
    envelope.content_type = const_cast<char*>("text/xml");
    envelope.id = const_cast<char*>("mm7-submit");
    envelope.body = soap;
    pbuf_t children;
    // Not owned: the list holds addresses of stack structures, which must not be freed along with
    // it.
    pbuf_init(&children, 2, 0, PBUF_NOTOWNED);
    pbuf_append(&children, &envelope);
    pbuf_append(&children, &content);
    mimepart_t top = {};
    top.related_type = const_cast<char*>("text/xml");
    // Must match envelope.id, here in angle brackets, so the receiver finds the envelope as the
    // root part.
    top.related_start = const_cast<char*>("<mm7-submit>");
    top.parts = &children;

    vbuf_t boundary;
    vbuf_init0(&boundary);
    mms_set_boundary(&boundary, c != nullptr ? c->mimeboundary : nullptr);
    xlog(LOG_DEBUG2, "%s: Found %d parts\n", "mms_encodesoap", pbuf_size(content.parts));
    mimeinfo_t info = {0, headers, body, &boundary, cc};
    mime_encodepart(&top, &info);
    // Added after the encoder has written its own header fields. Each line carries its own CRLF,
    // and the blank line that ends the header block is left to the caller.
    vbuf_append(headers, "Accept: application/soap+xml, application/dime, multipart/related, text/*\r\n"
                         "User-Agent: ZEK\r\n"
                         "Cache-Control: no-cache\r\n"
                         "Pragma: no-cache\r\n"
                         "SOAPAction: \"\"\r\n");
    /* The stack parts were never given ids by the encoder (they have
     * theirs); the lent body parts stay with the record. */
    pbuf_destroy(&children);
    pbuf_destroy(&none);
    vbuf_freeptr(&boundary);
    // Can go only now, because envelope.body pointed at it during encoding.
    vbuf_destroy(soap);
}
