/*
 * Takes an MMS posted over HTTP, turns it into queue entries and writes the reply in the form of
 * the connector's protocol. mms_process checks body and login, picks the MM7, PAP or binary
 * decoder, logs the record and branches on its message type. Messages to be sent go through
 * submit_decoded to mms_submit_counted, which builds the recipient list, applies the admission
 * checks and hands over entries. An Outcome collects status codes and ids on the way, and the
 * reply writers read from it. The submit functions use up the entry whether they succeed or fail,
 * so a caller must not touch it afterwards.
 */
#include "internet/mms/mmsin.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorentry.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "internet/http/httpsend.h"
#include "internet/http/httpserverconn.h"
#include "internet/mms/mm7.h"
#include "internet/mms/mmsbody.h"
#include "internet/mms/mmsqe.h"
#include "internet/mms/pap.h"
#include "internet/wap/wap.h"
#include "internet/wap/wbxml.h"
#include "model/qeutil.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roadreceive.h"
#include "routing/accesstype.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
#include "routing/satpool.h"
#include "store/qedb.h"

namespace {

/* What a request has come to, for its reply. */
struct Outcome {
    // The codes of all protocols are kept side by side because the steps that set them do not look
    // at the protocol; the reply writers pick the one that fits. An empty messageid means the
    // reply names no message.
    int mm1status = 0;
    int mm7status = 1000;
    int papstatus = 1000;
    int papkind = PAP_BADMESSAGE_RESPONSE;
    int messagetype = -1;
    int papmajor = 2;
    int papminor = 0;
    int queued = 0;
    std::string messageid;
    std::string transactionid;
    std::string pushid;
    // Owned by this object and freed by its destructor. An Outcome is handed on by reference,
    // since a copy would free the same text twice.
    char* mm7version = nullptr;
    vbuf_t statustext;
    Outcome() { vbuf_init0(&statustext); }
    ~Outcome()
    {
        zek_free(mm7version);
        vbuf_freeptr(&statustext);
    }
};

// Both share one decoder and one reply format; here they differ in the HTTP status that
// write_reply and result_notification set.
bool is_pap(int protocol) { return protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP; }

// Keeps null pointers away from %s and from functions that need a string.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

void set_text(char** field, const char* value)
{
    // The old text is freed before the new one is copied, so value must not point into *field.
    zek_free(*field);
    *field = value != nullptr ? xstrdup(value) : nullptr;
}

/* The texts a reader's result owns. */
void parseinfo_release(parseinfo_t* info)
{
    // A decoder that keeps the record sets info->mms to null before calling this, or the record
    // would be destroyed here. The other texts have to be copied out first.
    for (char** p : {&info->dlrurl, &info->href, &info->transactionid, &info->messageid, &info->contentid,
                     &info->contentname, &info->statustext, &info->pushid, &info->supportedversions,
                     &info->mm7version}) {
        zek_free(*p);
        *p = nullptr;
    }
    mms_destroy(info->mms);
    info->mms = nullptr;
}

/* The text "Name: value\r\n\r\n" + body + "\r\n" parsed as one MIME
 * message. */
mimemail_t* parse_with_header(const char* name, const char* value, const char* body, int len)
{
    // The HTTP Content-Type stands outside the posted data, yet a MIME parser needs it to learn
    // the type and the boundary. Putting it in front makes the data a complete message.
    std::string text(name);
    text += ": ";
    text += value;
    text += "\r\n\r\n";
    // A negative length counts as none; cast directly to size_t it would become a huge one.
    text.append(body, static_cast<size_t>(len > 0 ? len : 0));
    text += "\r\n";
    return mime_parse2(text.c_str(), static_cast<int>(text.size()), 0, XLP_MSGTYPE_MMS, 0, 0, nullptr, 0);
}

const char* content_type_of(http_request_t* req)
{
    // The result points into the request's headers and is good as long as they are. Null means
    // there is no such header.
    rfc822_headerfield_t* f = rfc822_findheaderornull(req->headers, "Content-Type");
    return f != nullptr ? f->value : nullptr;
}

/* The MMS body of the entry from a content part: its sub-parts, or the
 * part itself when it is a leaf. False when it holds more parts than one
 * message may. */
bool encode_content(mimepart_t* content, QE* qe)
{
    // False comes only from the part limit in mms_encodebody, which leaves qe without content
    // options in that case.
    if (content->parts != nullptr)
        return mms_encodebody(content->parts, qe) == 0;
    /* The part stays in the mail's tree, which frees it: the list only
     * lends it. */
    pbuf_t one;
    pbuf_init(&one, 1, 1, PBUF_NOTOWNED);
    pbuf_append(&one, content);
    int rc = mms_encodebody(&one, qe);
    pbuf_destroy(&one);
    return rc == 0;
}

bool equals_nocase(const char* a, const char* b) { return a != nullptr && strcasecmp(a, b) == 0; }

}  // namespace

/* -- MM7 ------------------------------------------------------------------ */

mms_t* mms_decodesoap(connectorchild_t* cc, QE* qe, mimemail_t* mail, int* mm7status, char** mm7version)
{
    // Mail and entry stay the caller's; a record that is returned becomes the caller's. A null
    // return comes with *mm7status set to the reason.
    int nparts = pbuf_size(mail->parts);
    CCLOG(cc, LOG_DEBUG2, "SOAP body has %d parts\n", nparts);
    if (nparts <= 0) {
        *mm7status = 2007;
        return nullptr;
    }
    auto* body = static_cast<mimepart_t*>(pbuf_getat(mail->parts, 0));
    pbuf_t* subs = body->parts;
    CCLOG(cc, LOG_DEBUG2, "MIME body '%s' has %d parts, start=%s, type=%s\n", text_or_empty(body->content_type),
          pbuf_size(subs), text_or_empty(body->related_start), text_or_empty(body->related_type));
    mimepart_t* soap = nullptr;
    bool taken_out = false;
    // With a named start the SOAP part is looked up and stays in the tree; without one it is the
    // first part and is taken out. taken_out remembers which, as it decides who frees the part and
    // how the remaining parts are counted below.
    if (body->related_start != nullptr && *body->related_start) {
        soap = subs != nullptr ? mime_findpart(subs, body->related_start) : nullptr;
    } else if (subs != nullptr && pbuf_size(subs) > 0) {
        soap = static_cast<mimepart_t*>(pbuf_extractfirst(subs));
        taken_out = true;
    } else if (subs == nullptr && body->body != nullptr) {
        /* A SOAP document sent on its own. */
        soap = body;
    }
    if (soap == nullptr || soap->body == nullptr) {
        CCLOG(cc, LOG_DEBUG2, "Can't find start entity %s\n", text_or_empty(body->related_start));
        if (taken_out)
            mimemail_freepart(soap);
        *mm7status = 2004;
        return nullptr;
    }
    CCLOG(cc, LOG_DEBUG2, "Parsing SOAP message:\n%.*s\n", vbuf_length(soap->body), vbuf_notnull(soap->body));
    // 1000 is the starting value of both statuses, so any other value after the reading means the
    // reader has set its own.
    parseinfo_t info = {};
    info.qe = qe;
    info.mm7status = 1000;
    info.papstatus = 1000;
    int rc = mms_parse_xml(vbuf_notnull(soap->body), vbuf_length(soap->body), &info);
    mms_t* mms = nullptr;
    // A status set by the reader is passed on when it failed; if it set none, or gave no record,
    // the answer is 4003.
    if (rc != 0 || info.mms == nullptr) {
        *mm7status = rc != 0 && info.mm7status != 1000 ? info.mm7status : 4003;
    } else if (info.messagetype == MMS_M_SEND_REQ || info.messagetype == MMS_MM7_DELIVER_REQ) {
        // The record is moved out and the pointer cleared, so that parseinfo_release at the end
        // does not destroy it.
        mms = info.mms;
        info.mms = nullptr;
        *mm7status = info.mm7status;
        // A content id goes before a content name. When either is given but matches no part, no
        // guess is made from the number of parts.
        const char* ref = info.contentid != nullptr ? info.contentid : info.contentname;
        mimepart_t* content = nullptr;
        if (ref != nullptr && subs != nullptr)
            content = mime_findpart(subs, ref);
        else if (ref == nullptr && subs != nullptr) {
            /* Without a reference the content is the one other part. */
            int left = pbuf_size(subs);
            // With the SOAP part taken out, one part left is the content. With it still in the
            // list there must be two, and the content is the one that is not soap. With more parts
            // the choice would be open, so none is made.
            if (taken_out && left == 1)
                content = static_cast<mimepart_t*>(pbuf_getat(subs, 0));
            else if (!taken_out && left == 2)
                content = static_cast<mimepart_t*>(pbuf_getat(subs, pbuf_getat(subs, 0) == soap ? 1 : 0));
        }
        // A reference may name the SOAP part itself, which must not be sent as the message's
        // content.
        if (content == soap)
            content = nullptr;
        // Too many parts drop the record as well. Content that is not found, by contrast, sets
        // 2007 and still returns the record, and mms_process treats just a null record as a
        // decoding failure.
        if (content != nullptr && !encode_content(content, qe)) {
            CCLOG(cc, LOG_INFO, "Refused content of more than %d parts\n", MMS_MAX_PARTS);
            *mm7status = 2004;
            mms_destroy(mms);
            mms = nullptr;
        } else if (content != nullptr) {
            CCLOG(cc, LOG_DEBUG2, "Saving transaction id <%s>\n", text_or_empty(mms->transactionid));
        } else {
            if (ref != nullptr)
                CCLOG(cc, LOG_DEBUG2, "Can't find mms entity %s\n", ref);
            else
                CCLOG(cc, LOG_DEBUG2, "Didn't find any mms contents\n");
            *mm7status = 2007;
        }
    } else {
        *mm7status = 4003;
    }
    // Copied before the release below frees the original, and also when decoding failed, so the
    // caller learns the version whenever it was read.
    if (mm7version != nullptr) {
        set_text(mm7version, info.mm7version);
    }
    CCLOG(cc, LOG_DEBUG, "Got Transaction ID <%s>, mms version %s at %p, mms->body at %p\n",
          mms != nullptr ? text_or_empty(mms->transactionid) : "", info.mm7version != nullptr ? info.mm7version : "unknown",
          static_cast<void*>(mms), mms != nullptr ? static_cast<void*>(mms->body) : nullptr);
    parseinfo_release(&info);
    // An extracted part is no longer freed with the mail, so it is freed here, after the last
    // comparison and log line that use it.
    if (taken_out)
        mimemail_freepart(soap);
    return mms;
}

mms_t* mm7_decode(connectorchild_t* cc, http_request_t* req, QE* qe, int* mm7status, char** mm7version)
{
    req->status = HTTP_STATUS_200_OK;
    // A missing SOAPAction is logged and otherwise ignored; a missing Content-Type ends decoding,
    // because the data cannot be split without it.
    if (req->soapaction == nullptr)
        CCLOG(cc, LOG_INFO, "Missing SOAPAction: header\n");
    const char* type = content_type_of(req);
    if (type == nullptr) {
        CCLOG(cc, LOG_DEBUG, "Missing Content-Type: header\n");
        *mm7status = 2004;
        return nullptr;
    }
    CCLOG(cc, LOG_DEBUG2, "Got Content-Type %s\n", type);
    mimemail_t* mail = parse_with_header("Content-Type", type, vbuf_notnull(req->data), vbuf_length(req->data));
    if (mail == nullptr) {
        CCLOG(cc, LOG_DEBUG, "Failed parsing SOAP contents\n");
        *mm7status = 2004;
        return nullptr;
    }
    mms_t* mms = mms_decodesoap(cc, qe, mail, mm7status, mm7version);
    // The mail goes as soon as the decoder returns, so neither the record nor the entry may keep
    // pointers into it.
    mimemail_free(mail);
    return mms;
}

/* -- PAP ------------------------------------------------------------------ */

int mms_bodytype(mimepart_t* part, mms_t* mms)
{
    // -1 means the part has no type or one that is not handled. The other results are MM1 message
    // types or the MMS_CONTENT_ kinds.
    if (part == nullptr || part->content_type == nullptr)
        return -1;
    const char* t = part->content_type;
    // A multipart, under its WAP or its MIME name, is taken as a message to send; its headers and
    // content are not looked at here.
    for (const char* multipart : {"application/vnd.wap.multipart.mixed", "application/vnd.wap.multipart.related",
                                  "multipart/mixed", "multipart/related"})
        if (equals_nocase(t, multipart))
            return MMS_M_SEND_REQ;
    if (equals_nocase(t, "application/vnd.wap.mms-message")) {
        int kind = -1;
        if (mms != nullptr) {
            // Reset first, so that without a message type among the part headers the kind stays -1
            // and not the type the PAP document gave. This changes the caller's record; for
            // indications take_push_content sets the type again.
            mms->messagetype = -1;
            for (int i = 0; part->headers != nullptr && i < pbuf_size(part->headers); i++)
                mms_decodeheader(static_cast<const rfc822_headerfield_t*>(pbuf_getat(part->headers, i)), mms);
            kind = mms->messagetype;
        }
        // The field byte and its value are two bytes, hence the length test. A type at the start
        // of the body wins over one from the part headers. The unsigned view is needed because the
        // field byte has its high bit set.
        if (part->body != nullptr && vbuf_length(part->body) > 1) {
            auto* b = reinterpret_cast<const unsigned char*>(vbuf_tostring(part->body));
            if (b[0] == (0x80 | MMS_FN_MESSAGE_TYPE))
                kind = b[1];
        }
        return kind;
    }
    if (equals_nocase(t, "text/vnd.wap.si"))
        return MMS_CONTENT_SI;
    if (equals_nocase(t, "text/vnd.wap.sl"))
        return MMS_CONTENT_SL;
    if (equals_nocase(t, "application/vnd.wap.connectivity-wbxml") ||
        equals_nocase(t, "application/x-wap-prov.browser-settings"))
        return MMS_CONTENT_PROVISIONING;
    return -1;
}

int mms_parse_wap(connectorchild_t* cc, QE* qe, mimepart_t* part)
{
    wsp_t* wsp = part != nullptr && part->body != nullptr ? wsp_parsexml(part->body) : nullptr;
    if (wsp == nullptr) {
        CCLOG(cc, LOG_DEBUG, "XML parse failed for this data:\n%.*s\n", part != nullptr ? vbuf_length(part->body) : 0,
              part != nullptr ? vbuf_notnull(part->body) : "");
        return -1;
    }
    const char* type = text_or_empty(part->content_type);
    // This type goes out by its name, so the well-known code is set to "any" and the text filled
    // in; it also has a destination port of its own.
    if (std::strcmp(type, "application/x-wap-prov.browser-settings") == 0) {
        qe_option_replaceint(qe, QE_KEY_DESTPORT, 49999);
        wsp->wellknown_contenttype = WSP_CT_ANY;
        wsp->publicid_token = 1;
        vbuf_init(&wsp->contenttype);
        vbuf_append(&wsp->contenttype, type);
    }
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_WAPPUSH);
    // The connectivity type gets a source port. Other types get a charset parameter, 0x81 with
    // 0xEA, which is 0x80 | 106 and so UTF-8, the same two bytes append_entry writes for such
    // text.
    if (std::strcmp(type, "application/vnd.wap.connectivity-wbxml") == 0)
        qe_option_replaceint(qe, QE_KEY_SOURCEPORT, 2948);
    else
        vbuf_append2(&wsp->contenttype_params, "\x81\xea", 2);
    // The entry needs its id before the transaction id can be cut from it. The lowest byte is
    // used, so id 0x1234 gives 0x34.
    qe_db_getid(qe);
    wsp->transactionid = static_cast<unsigned char>(qe_id_i(qe) & 0xFF);
    vbuf_t pdu;
    vbuf_init0(&pdu);
    int rc = wsp_compile(wsp, &pdu);
    // MESSAGE is set only when compiling worked; the message type and port options set above stay
    // in the entry either way.
    if (rc == 0)
        qe_option_replace2(qe, QE_KEY_MESSAGE, vbuf_notnull(&pdu), vbuf_length(&pdu));
    vbuf_freeptr(&pdu);
    wsp_free(wsp);
    return rc == 0 ? 0 : -1;
}

namespace {

/* X-Wap-Application-Id (0x2F) x-wap-application:mms.ua (4): the user
 * agent on the handset that takes MMS indications. */
const unsigned char kMmsApplication[] = {0x80 | 0x2F, 0x80 | 0x04};

/* An MM1 indication pushed to the entry: its fields go into the entry's
 * options (its type, HEADER fields, validity), so that an MMS peer gets
 * the indication itself, and MESSAGE holds it as a WSP Push of
 * application/vnd.wap.mms-message for the MMS user agent, the form a
 * handset takes by SMS. False when the indication does not decode. */
bool take_indication(QE* qe, const vbuf_t* pdu)
{
    /* The fields fill a record of their own: the push names the
     * recipients, and a delivery report's To is not one of them. */
    mms_t* fields = mms_create();
    int status = 0;
    // The decoding serves for what it puts into qe; the separate record is dropped at once, on
    // success and on failure alike.
    int rc = mm1_decodeto(fields, qe, reinterpret_cast<const unsigned char*>(vbuf_notnull(pdu)), vbuf_length(pdu),
                          &status, nullptr);
    mms_destroy(fields);
    if (rc != 0)
        return false;
    // As in mms_parse_wap, the id has to exist before its low byte can serve as the push's
    // transaction id.
    qe_db_getid(qe);
    vbuf_t push;
    vbuf_init0(&push);
    wsp_buildheader_push(&push, static_cast<int>(qe_id_i(qe) & 0xFF), WSP_CT_APPL_MMS, nullptr, 0, nullptr,
                         static_cast<int>(sizeof kMmsApplication), kMmsApplication);
    // The indication follows the push header unchanged, so MESSAGE is header plus PDU.
    vbuf_appendbuf(&push, pdu);
    qe_option_replace2(qe, QE_KEY_MESSAGE, vbuf_notnull(&push), vbuf_length(&push));
    vbuf_freeptr(&push);
    return true;
}

/* The content part of a push-message, classified and moved into the
 * entry. False when the content is refused. */
bool take_push_content(connectorchild_t* cc, QE* qe, mms_t* mms, mimepart_t* content, const parseinfo_t* info)
{
    // Besides classifying the content this may set mms->messagetype, which the cases below build
    // on.
    int kind = mms_bodytype(content, mms);
    switch (kind) {
    case MMS_M_SEND_REQ:
        // Keeps the type the record has now, because decoding the part headers just below may
        // overwrite messagetype.
        mms->transporttype = mms->messagetype;
        CCLOG(cc, LOG_DEBUG2, "checking part headers at %p\n", static_cast<void*>(content));
        for (int i = 0; content->headers != nullptr && i < pbuf_size(content->headers); i++)
            mms_decodeheader(static_cast<const rfc822_headerfield_t*>(pbuf_getat(content->headers, i)), mms);
        if (!encode_content(content, qe)) {
            CCLOG(cc, LOG_INFO, "Refused content of more than %d parts\n", MMS_MAX_PARTS);
            return false;
        }
        CCLOG(cc, LOG_DEBUG2, "saving transaction id <%s>\n", text_or_empty(mms->transactionid));
        break;
    case MMS_M_NOTIFICATION_IND:
    case MMS_M_DELIVERY_IND:
        CCLOG(cc, LOG_DEBUG2, "got mm1 encoded indication\n");
        // The indication is decoded before the record's type is changed. On failure the caller
        // destroys the record and reports the request as refused.
        if (!take_indication(qe, content->body)) {
            CCLOG(cc, LOG_INFO, "Refused a corrupt MM1 indication\n");
            return false;
        }
        // The record takes the indication's own type, so mms_process branches on that instead of
        // on the surrounding push.
        mms->messagetype = kind;
        break;
    case MMS_CONTENT_SL:
    case MMS_CONTENT_SI:
    case MMS_CONTENT_PROVISIONING:
        // messagetype is left alone for these contents, so the request goes on as the push message
        // it was.
        mms_parse_wap(cc, qe, content);
        break;
    default:
        // An unsupported kind is not a refusal here: it is stored in the record and true is
        // returned, so that mms_process can answer according to that type.
        if (kind == -1)
            CCLOG(cc, LOG_DEBUG, "can't find mms entity\n");
        CCLOG(cc, LOG_DEBUG2, "got unsupported message type %02x\n", kind);
        mms->messagetype = kind;
        return true;
    }
    bool mms_kind = kind == MMS_M_SEND_REQ || kind == MMS_M_NOTIFICATION_IND || kind == MMS_M_DELIVERY_IND;
    // A report address applies to the MMS kinds alone; service indications, service loads and
    // provisioning go without one.
    if (mms_kind && info->dlrurl != nullptr && *info->dlrurl) {
        qe_option_replaceint(qe, QE_KEY_DLR, 1);
        qe_option_replace(qe, QE_KEY_DLRADDRESS, info->dlrurl);
    }
    return true;
}

}  // namespace

mms_t* mms_decodepap(connectorchild_t* cc, QE* qe, const char* contenttype, const char* body, int len,
                     int* papstatus)
{
    // These stay null when the request is a bare XML document. Otherwise mail owns the tree, while
    // document is taken out of it and needs its own freeing.
    mimemail_t* mail = nullptr;
    mimepart_t* document = nullptr;
    pbuf_t* subs = nullptr;
    const char* xml = body;
    int xmllen = len;
    // A bare application/xml body is the PAP document itself and can carry no content part. Any
    // other type is read as a multipart with the document first.
    if (!equals_nocase(contenttype, "application/xml")) {
        mail = parse_with_header("Content-Type", contenttype, body, len);
        if (mail == nullptr) {
            CCLOG(cc, LOG_DEBUG, "Failed parsing PAP contents\n");
            *papstatus = 2000;
            return nullptr;
        }
        CCLOG(cc, LOG_DEBUG2, "MIME body has %d parts\n", pbuf_size(mail->parts));
        if (pbuf_size(mail->parts) <= 0) {
            CCLOG(cc, LOG_DEBUG2, "Can't find any contents at all\n");
            mimemail_free(mail);
            *papstatus = 2000;
            return nullptr;
        }
        auto* top = static_cast<mimepart_t*>(pbuf_getat(mail->parts, 0));
        subs = top->parts;
        CCLOG(cc, LOG_DEBUG2, "MIME body '%s' with type %s in charset %d has %d parts, start=%s, type=%s\n",
              text_or_empty(top->name), text_or_empty(top->content_type), top->charset, pbuf_size(subs),
              text_or_empty(top->related_start), text_or_empty(top->related_type));
        // Taking the document out moves the content part, if there is one, to position 0 of subs,
        // where it is looked up further down.
        document = subs != nullptr ? static_cast<mimepart_t*>(pbuf_extractfirst(subs)) : nullptr;
        if (document == nullptr) {
            CCLOG(cc, LOG_DEBUG2, "Can't find any sub entities\n");
            mimemail_free(mail);
            *papstatus = 2000;
            return nullptr;
        }
        if (document->content_type == nullptr || std::strcmp(document->content_type, "application/xml") != 0 ||
            document->body == nullptr) {
            CCLOG(cc, LOG_DEBUG2, "First part is %s, not application/xml\n", text_or_empty(document->content_type));
            mimemail_freepart(document);
            mimemail_free(mail);
            *papstatus = 2000;
            return nullptr;
        }
        // xml points into the document's buffer and is still read by the parser and the log lines
        // below, so document has to live until the end.
        xml = vbuf_tostring(document->body);
        xmllen = vbuf_length(document->body);
    }
    CCLOG(cc, LOG_DEBUG2, "Parsing PAP xml:\n%.*s\n", xmllen, xml);
    parseinfo_t info = {};
    info.qe = qe;
    info.papstatus = 1000;
    info.mm7status = 1000;
    int rc = mms_parse_xml(xml, xmllen, &info);
    mms_t* mms = nullptr;
    bool refused = false;
    if (rc == 0 && info.mms == nullptr && info.messagetype != -1) {
        /* A request the reader knows but keeps no record for (a cancel, a
         * status query) still needs its kind for the reply. */
        info.mms = mms_create();
        info.mms->qe = qe;
        info.mms->messagetype = info.messagetype;
        set_text(&info.mms->pushid, info.pushid);
    }
    // Version 2.0 and lower majors pass; 2.1 or 3.0 get status 3002. Setting rc sends them through
    // the common failure branch, which keeps a status other than 1000 and puts 2000 in place of an
    // unset one.
    if (rc == 0 && (info.papmajor > 2 || (info.papmajor == 2 && info.papminor > 0))) {
        CCLOG(cc, LOG_DEBUG2, "got PAP version %d.%d, but we only support 2.0\n", info.papmajor, info.papminor);
        info.papstatus = 3002;
        rc = -1;
    }
    if (rc != 0 || info.mms == nullptr) {
        CCLOG(cc, LOG_DEBUG2, "could not parse the PAP XML\n%.*s\n", xmllen, xml);
        *papstatus = info.papstatus != 1000 ? info.papstatus : 2000;
    } else {
        // Taken over before take_push_content and the release, so that the record has one owner
        // from here on.
        mms = info.mms;
        info.mms = nullptr;
        *papstatus = info.papstatus;
        // Either source may name the type. A push without a content part is not refused; it goes
        // on with what the XML gave.
        if (info.messagetype == PAP_PUSH_MESSAGE || mms->messagetype == PAP_PUSH_MESSAGE) {
            mimepart_t* content = subs != nullptr && pbuf_size(subs) > 0
                                      ? static_cast<mimepart_t*>(pbuf_getat(subs, 0))
                                      : nullptr;
            refused = content != nullptr && !take_push_content(cc, qe, mms, content, &info);
        } else if (mms->messagetype != PAP_RESULTNOTIFICATION_MESSAGE) {
            *papstatus = 3001;
        }
        // The version goes along with the record because the reply repeats it. The push id is
        // filled in only where the reader has not set one.
        mms->papmajor = info.papmajor;
        mms->papminor = info.papminor;
        if (mms->pushid == nullptr && info.pushid != nullptr)
            set_text(&mms->pushid, info.pushid);
    }
    // A refused content gives up the whole record, and the null return tells mms_process to send
    // the error reply with 2000.
    if (refused) {
        *papstatus = 2000;
        mms_destroy(mms);
        mms = nullptr;
    }
    parseinfo_release(&info);
    mimemail_freepart(document);
    mimemail_free(mail);
    return mms;
}

mms_t* pap_decode(connectorchild_t* cc, http_request_t* req, QE* qe, int* papstatus)
{
    // Set before any check. error_exit leaves this status alone for PAP, so a document that cannot
    // be read is still answered with 202 and the failure stands in the PAP reply.
    req->status = HTTP_STATUS_202_ACCEPTED;
    const char* type = content_type_of(req);
    if (type == nullptr) {
        CCLOG(cc, LOG_DEBUG, "Missing Content-Type: header\n");
        *papstatus = 2000;
        return nullptr;
    }
    CCLOG(cc, LOG_DEBUG2, "Got Content-Type %s\n", type);
    return mms_decodepap(cc, qe, type, vbuf_notnull(req->data), vbuf_length(req->data), papstatus);
}

/* -- Submission ----------------------------------------------------------- */

void mms_fixdestaddr(const char* address, ccqe_t* ccqe)
{
    // Builds one recipient of ccqe->dests. orig keeps the text as it came, formatted becomes the
    // number or address to use.
    address_t* a = address_create();
    vbuf_append(&a->orig, address);
    const char* text = address;
    // The prefix turns this one recipient into a WAP push: from "WAPPUSH=123" the 8 characters are
    // skipped and "123" is formatted, while orig still holds the whole text.
    if (strncasecmp(text, "wappush=", 8) == 0) {
        a->msgtype = XLP_MSGTYPE_WAPPUSH;
        text += 8;
    }
    int type = -1;
    int len = 0;
    mms_getaddrtype(text, &type, &len);
    a->addrtype = type;
    vbuf_append2(&a->formatted, text, len);
    // The formatting depends on the message type, and a recipient without a type of its own counts
    // as MMS.
    int msgtype = a->msgtype > 0 ? a->msgtype : XLP_MSGTYPE_MMS;
    if (connector_formatdest(ccqe->cc, &a->formatted, msgtype) != 0) {
        CCLOG(ccqe->cc, LOG_INFO, "recipient `%s' refused\n", address);
        address_free(a);
        // One refused recipient is enough to stop the message: mms_submit_counted hands nothing
        // over once allok is 0.
        ccqe->allok = 0;
        return;
    }
    pbuf_append(ccqe->dests, a);
}

namespace {

/* The front of the road for a message to n recipients, once: the
 * receive speed, credit for every recipient and the queues' total; true
 * when it passes. */
bool front_admits(connectorchild_t* cc, int n)
{
    accept_fields_t fields;
    accept_fields_init(&fields);
    // The number of recipients goes into one call, so the answer holds for the message as a whole
    // and there is no partial admission at this point.
    fields.entries = n;
    int rc = road_accept_user(cc, &fields);
    if (rc != 0)
        CCLOG(cc, LOG_INFO, "message to %d recipients refused with %d\n", n, rc);
    return rc == 0;
}

/* The front of the road for one addressed entry: the validity rules on
 * the validity the message asked for, then the receive plug-ins; true
 * when it passes. */
bool front_accepts(connectorchild_t* cc, QE* qe)
{
    accept_fields_t fields;
    accept_fields_init(&fields);
    // INT_MIN stands for a message that asked for no validity, which keeps it apart from any value
    // that was really given.
    fields.vp = qe_option_getint(qe, QE_KEY_VP, INT_MIN);
    fields.before_receive = 1;
    return road_accept_entry(cc, &fields, qe) == 0;
}

/* A delivery report from a push initiator's result notification: matched
 * against the pushed message by its push id. */
int forward_report(ccqe_t* ccqe, QE* qe, const address_t* address)
{
    dlrinfo_t* info = dlrinfo_create();
    // A record is optional here; without one the status is -1 and the keyword stays empty.
    info->status = ccqe->mms != nullptr ? ccqe->mms->status : -1;
    if (ccqe->mms != nullptr && ccqe->mms->pushid != nullptr)
        vbuf_append(&info->keyword, ccqe->mms->pushid);
    info->received_at = xgetsecs2(nullptr);
    const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    int rc = dlr_extract_and_send(ccqe->cc, text_or_empty(source), vbuf_notnull(&address->formatted), info, nullptr);
    // Here 1 is the good result, turned into the 0 or -1 that mms_submitone expects.
    return rc == 1 ? 0 : -1;
}

}  // namespace

void mms_submitone(address_t* address, ccqe_t* ccqe)
{
    connectorchild_t* cc = ccqe->cc;
    // All recipients but the last get a duplicate and the last takes the original. With destno 3
    // the counter goes to 2, 1 and 0, so there are two duplicates and then the entry itself.
    // destno must therefore equal the number of calls.
    QE* qe = --ccqe->destno <= 0 ? ccqe->qe : qe_duplicate(ccqe->qe);
    // Cleared once the original is in use, so that the final qe_free2 in mms_submit_counted does
    // not free it a second time.
    if (qe == ccqe->qe)
        ccqe->qe = nullptr;
    CCLOG(cc, LOG_DEBUG, "Inserting qe with address %.*s and type %d\n", vbuf_length(&address->formatted),
          vbuf_notnull(&address->formatted), address->addrtype);
    // The call gets a copy, so address->formatted keeps its text for the log lines and the
    // delivery report below.
    vbuf_t dest;
    vbuf_init0(&dest);
    vbuf_appendbuf(&dest, &address->formatted);
    int rc = connector_setformattedaddresses(cc, qe, ccqe->sourceaddr, &dest);
    vbuf_freeptr(&dest);
    // The addresses are set first, because front_accepts judges an addressed entry. A refusal
    // frees this recipient's entry alone; the loop goes on with the others, and the message as a
    // whole is reported as failed.
    if (rc != 0 || !front_accepts(cc, qe)) {
        CCLOG(cc, LOG_INFO, "recipient %.*s refused on receipt\n", vbuf_length(&address->formatted),
              vbuf_notnull(&address->formatted));
        ccqe->allok = 0;
        qe_free2(qe, 0);
        return;
    }
    qe_option_replace2(qe, QE_KEY_MMSDESTADDR, vbuf_notnull(&address->orig), vbuf_length(&address->orig));
    if (address->addrtype > 0)
        qe_option_replaceint(qe, QE_KEY_DESTADDRTYPE, address->addrtype);
    /* A result notification names its recipient as the push went out,
     * usually "WAPPUSH=..."; the report stays a report and is never
     * queued as a push of its own. */
    int entrytype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    // The order of these tests decides the type: a report stays a report, then the recipient's own
    // type counts, and otherwise the recipient takes over the type of the entry.
    if (entrytype == XLP_MSGTYPE_DLR)
        address->msgtype = XLP_MSGTYPE_DLR;
    else if (address->msgtype > 0)
        qe_option_replaceint(qe, QE_KEY_MSGTYPE, address->msgtype);
    else
        address->msgtype = entrytype;
    CCLOG(cc, LOG_DEBUG2, "Message has type %d\n", address->msgtype);
    // A report is read and sent on from the entry, which is then freed here. In the other branch
    // connector_handle_received takes the entry over, so it must not be freed afterwards.
    if (address->msgtype == XLP_MSGTYPE_DLR) {
        rc = forward_report(ccqe, qe, address);
        qe_free2(qe, 0);
    } else {
        rc = connector_handle_received(cc, qe, nullptr);
    }
    if (rc == 0)
        ccqe->queued++;
    else
        ccqe->allok = 0;
    CCLOG(cc, LOG_DEBUG, "exit\n");
}

void mms_submit_multi(ccqe_t* ccqe)
{
    connectorchild_t* cc = ccqe->cc;
    QE* qe = ccqe->qe;
    // Taken out of ccqe at once, as every path below hands the entry over or frees it.
    ccqe->qe = nullptr;
    // The caller comes here with more than one recipient, so there is a first one.
    auto* first = static_cast<address_t*>(pbuf_getat(ccqe->dests, 0));
    vbuf_t dest;
    vbuf_init0(&dest);
    vbuf_appendbuf(&dest, &first->formatted);
    int rc = connector_setformattedaddresses(cc, qe, ccqe->sourceaddr, &dest);
    vbuf_freeptr(&dest);
    qe_option_replace2(qe, QE_KEY_MMSDESTADDR, vbuf_notnull(&first->orig), vbuf_length(&first->orig));
    if (first->addrtype > 0)
        qe_option_replaceint(qe, QE_KEY_DESTADDRTYPE, first->addrtype);
    // With recipients A, B and C the entry is addressed to A, and B and C become EXTRA_DESTADDR
    // options, so one entry carries them all.
    for (int i = 1; i < pbuf_size(ccqe->dests); i++) {
        auto* a = static_cast<address_t*>(pbuf_getat(ccqe->dests, i));
        qe_option_add2(qe, QE_KEY_EXTRA_DESTADDR, vbuf_notnull(&a->formatted), vbuf_length(&a->formatted));
    }
    // rc is still the result of setting the addresses; the receive plug-ins run after the extra
    // recipients have been added.
    if (rc != 0 || !front_accepts(cc, qe)) {
        ccqe->allok = 0;
        qe_free2(qe, 0);
        return;
    }
    // One entry was queued, but queued counts recipients, as it does when each has an entry of its
    // own.
    if (connector_handle_received(cc, qe, nullptr) == 0)
        ccqe->queued = pbuf_size(ccqe->dests);
    else
        ccqe->allok = 0;
}

int mms_submit_counted(connectorchild_t* cc, QE* qe, mms_t* mms, vbuf_t* sourceaddr, int* queued)
{
    CCLOG(cc, LOG_DEBUG, "enter from `%.*s'\n", vbuf_length(sourceaddr), vbuf_notnull(sourceaddr));
    // Zeroed, so destno and queued start at 0. This state is shared by the helpers for one message
    // and borrows mms and sourceaddr from the caller.
    ccqe_t ccqe = {};
    ccqe.cc = cc;
    ccqe.qe = qe;
    ccqe.mms = mms;
    ccqe.allok = 1;
    ccqe.sourceaddr = sourceaddr;
    ccqe.dests = pbuf_create(4, 4, [](void* a) { address_free(static_cast<address_t*>(a)); });
    // The three lists are treated alike from here on. Nothing removes duplicates, so an address in
    // both To and Cc is a recipient twice.
    for (pbuf_t* list : {mms->to, mms->cc, mms->bcc})
        for (int i = 0; list != nullptr && i < pbuf_size(list); i++)
            mms_fixdestaddr(static_cast<const char*>(pbuf_getat(list, i)), &ccqe);
    // Counts the recipients that passed mms_fixdestaddr. A message with none fails below, since
    // there is nothing to hand over.
    int n = pbuf_size(ccqe.dests);
    /* Every MMS input (MM1, MM7, EAIF, PAP, XLP) passes the front of the
     * road here: the user's checks once for the message, the validity and
     * the receive plug-ins for each entry it becomes. */
    if (n == 0 || (ccqe.allok && !front_admits(cc, n)))
        ccqe.allok = 0;
    if (ccqe.allok) {
        // One entry for all needs more than one recipient and a connector that allows it;
        // otherwise each recipient gets an entry.
        bool multi = n > 1 && (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_ALLOW_MULTIPLE_RECIPIENTS) &
                               CONNECTOR_FLAGBIT_ALLOW_MULTIPLE_RECIPIENTS) != 0;
        // Has to be set to the length of the loop below, because mms_submitone counts it down to
        // find the last recipient.
        ccqe.destno = n;
        if (multi) {
            mms_submit_multi(&ccqe);
        } else {
            for (int i = 0; i < n; i++)
                mms_submitone(static_cast<address_t*>(pbuf_getat(ccqe.dests, i)), &ccqe);
        }
    }
    /* What was not handed over (a refusal before any hand-over) ends here. */
    qe_free2(ccqe.qe, 0);
    pbuf_free(ccqe.dests);
    CCLOG(cc, LOG_DEBUG2, "exit, allok=%s\n", ccqe.allok ? "yes" : "no");
    // Can be above 0 even when -1 is returned: a recipient refused in the loop does not take back
    // those already queued. submit_decoded tells partial from complete failure by this number.
    if (queued != nullptr)
        *queued = ccqe.queued;
    return ccqe.allok ? 0 : -1;
}

int mms_submit(connectorchild_t* cc, QE* qe, mms_t* mms, vbuf_t* sourceaddr)
{
    // For callers that need no count; the entry is used up in just the same way.
    return mms_submit_counted(cc, qe, mms, sourceaddr, nullptr);
}

namespace {

/* The sender of an MMS: the address part of from (its type, when known,
 * becomes SOURCEADDRTYPE) formatted for message type MMS into sender; 0,
 * or the refusal. */
int take_sender(connectorchild_t* cc, QE* qe, const char* from, vbuf_t* sender)
{
    int type = -1;
    int len = 0;
    // Splits the text into address and type: len covers the address part alone, and type keeps its
    // -1 when none is recognised, in which case no option is set.
    mms_getaddrtype(from, &type, &len);
    vbuf_append2(sender, from, len);
    CCLOG(cc, LOG_DEBUG, "source %s -> %.*s, type %d\n", from, vbuf_length(sender), vbuf_notnull(sender), type);
    if (type > 0)
        qe_option_replaceint(qe, QE_KEY_SOURCEADDRTYPE, type);
    // The formatting call wants a place for this flag; its value is not used here.
    int forced = 0;
    return connector_formatsource(cc, sender, XLP_MSGTYPE_MMS, &forced);
}

}  // namespace

int mms_submit_pdu(connectorchild_t* cc, QE* qe, const char* pdu, int len, const char* source, const char* dest)
{
    // The results are 0 for success, 11 for a PDU that does not decode, 9 for a refused sender and
    // 8 for a failed submission. The entry is used up in all four cases.
    int status = MMS_STATUS_UNSPECIFIED;
    vbuf_t text;
    vbuf_init0(&text);
    mms_t* mms = mms_decode(qe, reinterpret_cast<const unsigned char*>(pdu), len, &status, &text);
    if (mms == nullptr) {
        CCLOG(cc, LOG_INFO, "MMS Parse Error %d: %s\n", status, vbuf_notnull(&text));
        vbuf_freeptr(&text);
        qe_free2(qe, 0);
        return 11;
    }
    vbuf_freeptr(&text);
    // A source given by the caller goes before the sender in the PDU; an empty one counts as not
    // given.
    const char* from = source != nullptr && *source ? source : text_or_empty(mms->from);
    vbuf_t sender;
    vbuf_init0(&sender);
    int rc = 0;
    if (take_sender(cc, qe, from, &sender) != 0) {
        rc = 9;
        qe_free2(qe, 0);
    } else {
        // A given destination replaces the PDU's recipients. All three lists are cleared first,
        // since mms_submit_counted would otherwise also send to the addresses in the message.
        if (dest != nullptr && *dest) {
            for (pbuf_t* list : {mms->to, mms->cc, mms->bcc})
                pbuf_clear(list);
            mms_add_name(mms->to, dest, static_cast<int>(std::strlen(dest)));
            qe_option_replace(qe, QE_KEY_DESTADDR, dest);
        }
        // The entry belongs to mms_submit from here, which is why this branch does not free it
        // while the refusal above does.
        rc = mms_submit(cc, qe, mms, &sender) == 0 ? 0 : 8;
    }
    vbuf_freeptr(&sender);
    // The record was only lent to the submission, so it is destroyed here on both paths.
    mms_destroy(mms);
    return rc;
}

/* -- PDU log -------------------------------------------------------------- */

void mms_appendattrib(vbuf_t* out, const char* name, const char* value)
{
    // A null value leaves the attribute out altogether. Those present begin with a space, which
    // mms_pdudump cuts off at the front of the line.
    if (value == nullptr)
        return;
    vbuf_append(out, " ");
    vbuf_append(out, name);
    vbuf_append(out, ":");
    vbuf_append(out, value);
}

void mms_appendattrib_int(vbuf_t* out, const char* name, int64_t value)
{
    // -1 is the mark for a field that is not set.
    if (value == -1)
        return;
    char text[32];
    // Single digits are printed as decimal and the rest as hex, so 5 gives "5" and 130 gives
    // "0x82". A negative value other than -1 appears as its 64-bit pattern.
    if (value >= 0 && value < 10)
        std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    else
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    mms_appendattrib(out, name, text);
}

void mms_pdudump(connectorchild_t* cc, mms_t* mms)
{
    // The mask says where to log; 0 means nowhere, and the text is then not built at all.
    int mask = connector_logpdu(cc);
    if (mask == 0 || mms == nullptr)
        return;
    vbuf_t out;
    vbuf_init0(&out);
    mms_appendattrib_int(&out, "TYPE", mms->messagetype);
    mms_appendattrib(&out, "PUSHID", mms->pushid);
    mms_appendattrib(&out, "TRANSACTIONID", mms->transactionid);
    if (is_pap(cc->connector->protocol)) {
        char version[32];
        std::snprintf(version, sizeof version, "%d.%d", mms->papmajor, mms->papminor);
        mms_appendattrib(&out, "PAPVERSION", version);
    }
    mms_appendattrib(&out, "FROM", mms->from);
    mms_appendattrib(&out, "CONTENT-LOCATION", mms->contentlocation);
    mms_appendattrib(&out, "MESSAGEID", mms->messageid);
    mms_appendattrib(&out, "EXPIRYDATE", mms->expirydate);
    mms_appendattrib_int(&out, "DLR", mms->dlr);
    // The comparison with -1 comes before the mask, or an unset date would print as 0xffffffff.
    // The mask keeps the value to 32 bits, free of an extended sign. The message size below is
    // treated likewise.
    mms_appendattrib_int(&out, "DATE", mms->date == -1 ? -1 : static_cast<int64_t>(mms->date & 0xFFFFFFFF));
    // For the class, 0 counts as not set and is turned into the -1 that leaves the attribute out.
    mms_appendattrib_int(&out, "MESSAGE-CLASS", mms->messageclass == 0 ? -1 : mms->messageclass);
    mms_appendattrib_int(&out, "MESSAGE-SIZE", mms->messagesize == -1 ? -1 : (mms->messagesize & 0xFFFFFFFF));
    mms_appendattrib_int(&out, "MESSAGE-TYPE", mms->messagetype);
    mms_appendattrib_int(&out, "MMS-VERSION", mms->mmsversion);
    mms_appendattrib_int(&out, "PRIORITY", mms->priority);
    mms_appendattrib_int(&out, "READ-REPLY", mms->readreply);
    mms_appendattrib_int(&out, "REPORT-ALLOWED", mms->reportallowed);
    mms_appendattrib_int(&out, "RESP-STATUS", mms->respstatus);
    mms_appendattrib_int(&out, "SENDER-VISIBILITY", mms->sendervisibility);
    mms_appendattrib_int(&out, "STATUS", mms->status);
    // The entry's options are copied into a holder of its own for the dump, and the holder is
    // destroyed once its text has been added.
    if (mms->qe != nullptr) {
        xlp_oh_t holder;
        xlp_oh_init(&holder, 8);
        qe_copy_holder(mms->qe, &holder);
        mms_pdudump_oh(cc, &holder, &out);
        xlp_oh_destroy(&holder);
    }
    // The + 1 skips the leading space of the first attribute; the length test keeps it from
    // stepping past an empty text. The result points into out, so out is freed after both logs are
    // written.
    const char* text = vbuf_length(&out) > 0 ? vbuf_tostring(&out) + 1 : "";
    connector_t* c = cc->connector;
    if (mask & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s Read %s\n", cc->nameno,
                 text);
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, 1, -1, -1, nullptr, text);
    vbuf_freeptr(&out);
}

/* -- The request ---------------------------------------------------------- */

namespace {

/* The M-Send.conf of an MM1 reply. */
void write_send_conf(http_request_t* req, const Outcome& o, bool ok)
{
    // This entry is a container for the encoder: it is filled with options, encoded into the reply
    // and freed, and is not queued.
    QE* reply = qe_create();
    qe_option_replaceint(reply, QE_KEY_MSGTYPE, XLP_MSGTYPE_MMS);
    qe_option_replaceint(reply, QE_KEY_MSGSUBTYPE, MMS_M_SEND_CONF);
    vbuf_t field;
    vbuf_init0(&field);
    mms_encode_tag(&field, MMS_FN_TRANSACTION_ID, o.transactionid.c_str(), -1);
    qe_option_add2(reply, QE_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
    // The one buffer is restarted between fields, so that each HEADER option holds exactly one of
    // them.
    vbuf_init(&field);
    mms_encode_tag(&field, MMS_FN_RESPONSE_STATUS, nullptr, o.mm1status);
    qe_option_add2(reply, QE_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
    // The explaining text goes along only with a failure, the message id below only with a
    // success.
    if (!ok && vbuf_length(&o.statustext) > 0) {
        vbuf_init(&field);
        mms_encode_tag(&field, MMS_FN_RESPONSE_TEXT, vbuf_tostring(&o.statustext), vbuf_length(&o.statustext));
        qe_option_add2(reply, QE_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
    }
    vbuf_freeptr(&field);
    if (ok && !o.messageid.empty())
        qe_option_replace(reply, QE_KEY_ID, o.messageid.c_str());
    mms_encode(&req->statustext, req->cc, reply, nullptr, nullptr, nullptr);
    qe_free2(reply, 0);
    req->response_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
}

void write_pap(http_request_t* req, const Outcome& o, int kind, int status, const char* messageid)
{
    // Sets the reply's type and content but not the HTTP status, which stays with the caller. An
    // empty push id is passed as null.
    req->response_contenttype = HTTP_CONTENTTYPE_PAP;
    mms_encodepap_reply(req->cc, &req->statustext, kind, status, o.papmajor, o.papminor,
                        o.pushid.empty() ? nullptr : o.pushid.c_str(), messageid);
}

/* The reply of a submission (also of a failed one). */
void write_reply(http_request_t* req, Outcome& o, bool ok)
{
    int protocol = req->cc->connector->protocol;
    switch (protocol) {
    case PROTOCOL_MM1:
        // A failed submission changes the HTTP status, yet the M-Send.conf is written either way
        // and carries the MM1 status.
        req->status = ok ? HTTP_STATUS_200_OK : HTTP_STATUS_400_BADREQUEST;
        write_send_conf(req, o, ok);
        break;
    case PROTOCOL_EAIF:
        req->response_contenttype = HTTP_CONTENTTYPE_EAIF;
        if (ok) {
            // A success has no content to send back, so the message id travels in a header line
            // instead.
            req->status = HTTP_STATUS_204_NOCONTENT;
            vbuf_append(req->request_headers, "X-Nokia-Mmsc-message-id: ");
            vbuf_append(req->request_headers, o.messageid.c_str());
            vbuf_append(req->request_headers, "\r\n");
        } else {
            req->status = HTTP_STATUS_400_BADREQUEST;
        }
        break;
    case PROTOCOL_MM7:
        // The HTTP status is 200 even for a failed submission; the SOAP reply tells the result in
        // mm7status.
        req->status = HTTP_STATUS_200_OK;
        req->response_contenttype = HTTP_CONTENTTYPE_MM7;
        mms_encodesoap_submitresp(req->cc, &req->statustext, o.messagetype, o.transactionid.c_str(),
                                  o.messageid.empty() ? nullptr : o.messageid.c_str(), o.mm7status, o.mm7version);
        break;
    default:
        // Here the HTTP status depends on the protocol alone and the PAP status carries the
        // result. A success is reported as 1001, whatever papstatus holds.
        req->status = protocol == PROTOCOL_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
        write_pap(req, o, PAP_PUSH_RESPONSE, ok ? 1001 : o.papstatus,
                  o.messageid.empty() ? nullptr : o.messageid.c_str());
        break;
    }
}

/* The error exit: the reply of a request that was not processed. */
int error_exit(http_request_t* req, Outcome& o)
{
    int protocol = req->cc->connector->protocol;
    // MM7 gets an empty reply with 400, whereas PAP gets a document of the kind in papkind and
    // keeps the status set before. The other protocols get no content from here.
    if (protocol == PROTOCOL_MM7) {
        req->response_contenttype = HTTP_CONTENTTYPE_MM7;
        req->status = HTTP_STATUS_400_BADREQUEST;
        vbuf_init(&req->statustext);
    } else if (is_pap(protocol)) {
        write_pap(req, o, o.papkind, o.papstatus, nullptr);
    } else if (protocol == PROTOCOL_EAIF) {
        req->response_contenttype = HTTP_CONTENTTYPE_EAIF;
    }
    // Text left by the binary decoder becomes the HTTP reason phrase. Control characters are
    // replaced because a line break inside it would end the status line early.
    if (req->status != HTTP_STATUS_200_OK && vbuf_length(&o.statustext) > 0) {
        std::string phrase(vbuf_tostring(&o.statustext), static_cast<size_t>(vbuf_length(&o.statustext)));
        /* A reason phrase is one line of visible text. */
        for (char& ch : phrase)
            if (static_cast<unsigned char>(ch) < 32)
                ch = ' ';
        set_text(&req->statusline, phrase.c_str());
    }
    return -1;
}

/* Checks the request's Basic credentials on a connector that asks for
 * them: true when they log in. */
bool basic_login(http_request_t* req)
{
    connectorchild_t* cc = req->cc;
    // A connector that does not ask for credentials lets the request through without looking at
    // any that were sent.
    if (!connector_uses_xauth(cc->connector))
        return true;
    CCLOG(cc, LOG_DEBUG, "Trying basic auth, ruser=%s\n", text_or_empty(req->authusername));
    // Both name and password must be there before the login is tried; a missing one fails in the
    // same way as a wrong one.
    if (req->authusername != nullptr && req->authpassword != nullptr &&
        accessuser_login(cc, req->authusername, req->authpassword) == 0)
        return true;
    CCLOG(cc, LOG_ERROR, "Basic auth failed\n");
    return false;
}

/* A decoded message (kinds 128, 130, 134, 135, 144) to its recipients:
 * true when all were queued. */
bool submit_decoded(http_request_t* req, QE* qe, mms_t* mms, Outcome& o)
{
    connectorchild_t* cc = req->cc;
    // The push id is kept with the entry as the id the message came in under.
    if (mms->pushid != nullptr)
        qe_option_replace(qe, QE_KEY_MESSAGEIDIN, mms->pushid);
    vbuf_t source;
    vbuf_init0(&source);
    bool ok = false;
    // The sender is checked before the record is tied to the entry, which is why the refusal frees
    // the two separately.
    if (take_sender(cc, qe, text_or_empty(mms->from), &source) != 0) {
        o.mm7status = 2002;
        o.papstatus = 2002;
        o.mm1status = 130;
        mms_destroy(mms);
        qe_free2(qe, 0);
    } else {
        // From here the record goes with the entry, so it is not destroyed in this branch and must
        // not be used after the submission.
        qe_set_mms(qe, mms);
        qe_db_getid(qe);
        // Copied before the submission, because the entry is gone afterwards and the reply still
        // needs the id.
        o.messageid = qe_id_s(qe);
        int rc = mms_submit_counted(cc, qe, mms, &source, &o.queued);
        CCLOG(cc, LOG_DEBUG2, "mms_submit returned %d\n", rc);
        ok = rc == 0;
        if (!ok) {
            // If two of three recipients were queued, the answer is 1100 and the message id stays.
            // If none was, it is 2002 and the id is dropped, as no message exists under it.
            o.mm7status = o.queued > 0 ? 1100 : 2002;
            o.papstatus = 2001;
            o.mm1status = 130;
            if (o.queued == 0)
                o.messageid.clear();
        } else {
            o.mm1status = 128;
        }
    }
    vbuf_freeptr(&source);
    return ok;
}

/* A push initiator's result notification, forwarded as a delivery report
 * of the pushed message. */
void result_notification(http_request_t* req, QE* qe, mms_t* mms, Outcome& o)
{
    connectorchild_t* cc = req->cc;
    o.papstatus = 1001;
    // This type is what makes mms_submitone forward a report instead of queueing the entry, so it
    // has to be set before the submission.
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
    qe_db_getid(qe);
    vbuf_t source;
    vbuf_init0(&source);
    // The source address is moved out of the options into the form the submission expects, which
    // then sets it again in the entry together with the destination.
    qe_option_to_vbuf(qe, QE_KEY_SOURCEADDR, &source);
    qe_option_delete(qe, QE_KEY_SOURCEADDR);
    // The record is detached because it is destroyed here after the submission, while the entry is
    // freed inside it. forward_report still reads status and push id from the record through ccqe.
    qe_set_mms(qe, nullptr);
    if (mms_submit(cc, qe, mms, &source) != 0) {
        o.mm7status = 2002;
        o.papstatus = 2001;
    }
    vbuf_freeptr(&source);
    mms_destroy(mms);
    req->status = req->cc->connector->protocol == PROTOCOL_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
    o.papkind = PAP_RESULTNOTIFICATION_RESPONSE;
    write_pap(req, o, o.papkind, o.papstatus, nullptr);
}

}  // namespace

int mms_process(http_request_t* req)
{
    connectorchild_t* cc = req->cc;
    int protocol = cc->connector->protocol;
    Outcome o;
    // The default for exits that set no status of their own, such as a missing body.
    req->status = HTTP_STATUS_400_BADREQUEST;
    CCLOG(cc, LOG_DEBUG, "enter\n");
    if (vbuf_length(req->data) <= 0) {
        CCLOG(cc, LOG_DEBUG, "no body\n");
        o.mm7status = 2004;
        return error_exit(req, o);
    }
    // The login comes before an entry is created or the data parsed, so a failure has nothing to
    // clean up. wwwprompt goes with the 401.
    if (!basic_login(req)) {
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        req->wwwprompt = 1;
        o.mm7status = 2001;
        o.papstatus = 2001;
        return error_exit(req, o);
    }
    // From here the entry has to be freed or handed on in every branch. The record joins it once
    // decoding has worked.
    QE* qe = connector_createqe(cc);
    http_forwarded_address(req, qe);
    mms_t* mms = nullptr;
    int mm1status = MMS_STATUS_UNSPECIFIED;
    if (protocol == PROTOCOL_MM7)
        mms = mm7_decode(cc, req, qe, &o.mm7status, &o.mm7version);
    else if (is_pap(protocol))
        mms = pap_decode(cc, req, qe, &o.papstatus);
    else
        mms = mms_decode(qe, reinterpret_cast<const unsigned char*>(vbuf_notnull(req->data)), vbuf_length(req->data),
                         &mm1status, &o.statustext);
    // The decoders have left their status in o, and error_exit turns it into the reply.
    if (mms == nullptr) {
        CCLOG(cc, LOG_DEBUG, "Could not parse the incoming MMS.\n");
        qe_free2(qe, 0);
        return error_exit(req, o);
    }
    CCLOG(cc, LOG_DEBUG, "Got message type 0x%02x\n", mms->messagetype);
    // The dump and the copies below come before the switch, since its branches destroy the record
    // or give it away while the reply still needs its ids and version.
    mms_pdudump(cc, mms);
    o.messagetype = mms->messagetype;
    o.pushid = text_or_empty(mms->pushid);
    o.transactionid = text_or_empty(mms->transactionid);
    if (is_pap(protocol)) {
        o.papmajor = mms->papmajor;
        o.papminor = mms->papminor;
    }
    switch (mms->messagetype) {
    case MMS_M_SEND_REQ:
    case MMS_M_NOTIFICATION_IND:
    case MMS_M_DELIVERY_IND:
    case MMS_MM7_DELIVER_REQ:
    case PAP_PUSH_MESSAGE:
        // The submission is an argument and so is finished before write_reply starts; o is passed
        // by reference, so the reply sees the codes and the message id the submission has set.
        write_reply(req, o, submit_decoded(req, qe, mms, o));
        return 0;
    // Such a message is acknowledged and dropped: record and entry are freed and nothing is
    // queued. MM1 and EAIF get a plain 200 without content.
    case MMS_M_NOTIFYRESP_IND:
        req->status = HTTP_STATUS_200_OK;
        mms_destroy(mms);
        qe_free2(qe, 0);
        if (protocol == PROTOCOL_MM7)
            write_reply(req, o, true);
        else if (is_pap(protocol))
            write_pap(req, o, PAP_BADMESSAGE_RESPONSE, o.papstatus, nullptr);
        return 0;
    case PAP_RESULTNOTIFICATION_MESSAGE:
        result_notification(req, qe, mms, o);
        return 0;
    // These requests are recognised but not carried out: each is answered with its own kind of
    // response and status 3001.
    case PAP_CANCEL_MESSAGE:
        o.papkind = PAP_CANCEL_RESPONSE;
        o.papstatus = 3001;
        break;
    case PAP_STATUSQUERY_MESSAGE:
        o.papkind = PAP_STATUSQUERY_RESPONSE;
        o.papstatus = 3001;
        break;
    case PAP_CCQ_MESSAGE:
        o.papkind = PAP_CCQ_RESPONSE;
        o.papstatus = 3001;
        break;
    default:
        o.mm7status = 4003;
        o.papkind = PAP_BADMESSAGE_RESPONSE;
        o.papstatus = 3001;
        break;
    }
    // Reached only by the cases that break; those that return have already disposed of record and
    // entry.
    mms_destroy(mms);
    qe_free2(qe, 0);
    return error_exit(req, o);
}

void mms_process_request(http_request_t* req)
{
    req->status = HTTP_STATUS_400_BADREQUEST;
    // A method other than POST gets the 400 set above and no content.
    if (req->nmethod != HTTP_METHOD_POST)
        return;
    req->status = HTTP_STATUS_200_OK;
    // The result can be ignored because mms_process has put status and content of the reply into
    // req in either case.
    mms_process(req);
}

void mms_server(connectorthread_t* ct) { http_serve_with(ct, mms_process_request); }
