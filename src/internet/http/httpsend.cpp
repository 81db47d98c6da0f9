/*
 * Turns one HTTP request into message submissions or injected delivery reports, one per recipient,
 * and records a result for the outcomes. Control runs from http_exec_send, which checks the queues
 * and parses the parameters, through submit, which authorises the user and fills a Request, to
 * send_to_recipients, which loops over the destinations. The Request is shared by all recipients:
 * only its destination changes between them, and its fields point into its own strings and into
 * the parsed parameters, so both must outlive the loop. Options are sorted by who may set them:
 * ordinary ones go in with the fields, privileged ones are copied onto the entry after road_accept
 * has accepted it.
 */
#include "internet/http/httpsend.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/charset.h"
#include "base/encode.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorcreate.h"
#include "connector/connectorflags.h"
#include "connector/connectorparse.h"
#include "extension/xlp/xlpsubmit.h"
#include "internet/http/httpauth.h"
#include "internet/http/httprequest.h"
#include "model/xlpkeys.h"
#include "model/xlpoptions.h"
#include "road/road.h"
#include "road/roadaccept.h"
#include "road/roadreceive.h"
#include "routing/accesstype.h"
#include "routing/ipaccess.h"

namespace {

/* The permission bit that lets a user name the route. */
constexpr int kPermRoute = 0x80000;
/* The longest destination any connector carries: a mail address (RFC
 * 5321); a longer one is refused before it costs a queue entry. */
constexpr int kMaxDestaddr = 254;
/* The hexadecimal digits of the longest user data header. */
constexpr int kMaxUdhDigits = 4094;

// With either of these character codes, and no DCS given, take_message expects the message as
// hexadecimal text.
constexpr int kCharcodeBinary = 2;
constexpr int kCharcodeUcs2 = 4;

using xlp::Options;

/* What the walk over the parameters gathers for the front half, and the
 * keys only this path may set on the entry. */
struct Request {
    // Its udh and message pointers lead into the strings below, so a Request must not be copied or
    // moved, nor those strings changed, once they are set.
    accept_fields_t fields;
    // Handed to road_accept through fields.options.
    Options passed;
    // Kept apart from passed, because these were admitted by a connector flag or a user
    // permission; complete puts them on the entry.
    Options privileged;
    Options report; /* the keys of an injected delivery report */
    std::string message, udh, xser_extra;
    // Set as soon as a DLR parameter appears, even an unreadable one; it stops submit from
    // switching reports on because of a DLRADDRESS.
    int dlr_given = 0;
    int dlraddress = 0;
};

/* Even-length hexadecimal text decoded; false for anything else. */
bool unhex(const char* text, int len, std::string* out)
{
    // The copy adds the terminator that the check and the decoder rely on, as they get a bare
    // pointer.
    std::string digits(text, static_cast<size_t>(len));
    if (!valid_hexmessage(digits.c_str()))
        return false;
    // One byte more than the decoded size is reserved for the decoder; the second resize cuts the
    // string to the count it returns.
    out->resize(static_cast<size_t>(len / 2 + 1));
    out->resize(static_cast<size_t>(hex_decode2(digits.c_str(), out->data(), len)));
    return true;
}

// Only the start of the value has to be a number: "12abc" gives 12, while "" and "abc" give the
// fallback. Callers choose a fallback that their own range test or the receiving field can tell
// from a real value.
int to_int(const vbuf_t* v, int fallback)
{
    char* end = nullptr;
    long n = std::strtol(vbuf_notnull(v), &end, 10);
    if (end == vbuf_notnull(v) || n < INT_MIN || n > INT_MAX)
        return fallback;
    return static_cast<int>(n);
}

// CONNECTOR_FLAG expands to two arguments, the flag word and the bit in it, which is why calls
// seem to pass one argument too few.
bool has_flag(connector_t* c, int word, int bit) { return (connector_getflags(c, word) & bit) != 0; }

// Name and value share one option, the name led by its length so that the two can be split again:
// "foo" with "bar" is stored as the byte 3 followed by "foobar".
void add_custom(xlp_oh_t* oh, const char* name, const vbuf_t* value)
{
    std::string bytes(1, static_cast<char>(std::strlen(name)));
    bytes += name;
    bytes.append(vbuf_notnull(value), static_cast<size_t>(vbuf_length(value)));
    xlp_option_add2(oh, XLP_KEY_CUSTOM_OPTION, bytes.data(), static_cast<int>(bytes.size()));
}

/* The UDH parameter: a length byte is put in front when the first byte
 * is not the count of the bytes after it. false: no usable header. */
bool take_udh(const vbuf_t* value, std::string* udh)
{
    // The length is tested first, so an oversized header is refused before it is decoded.
    if (vbuf_length(value) > kMaxUdhDigits || !unhex(vbuf_notnull(value), vbuf_length(value), udh) || udh->empty())
        return false;
    // "050003A70201" decodes to six bytes and starts with 5, so it stays as it is. "0003A70201"
    // decodes to five bytes and starts with 0, not 4, so a 5 is put in front and both forms end up
    // the same.
    if (static_cast<unsigned char>((*udh)[0]) != udh->size() - 1)
        udh->insert(udh->begin(), static_cast<char>(udh->size()));
    return true;
}

/* One further parameter; 0, or a result code with its text in *why. */
int take_entry(http_request_t* req, int type, int perms, const pdentry_t* e, Request* r, const char** why)
{
    connectorchild_t* cc = req->cc;
    connector_t* c = cc->connector;
    accept_fields_t& f = r->fields;
    const vbuf_t* v = &e->value;
    const char* text = vbuf_notnull(v);
    int len = vbuf_length(v);
    // Keywords without a usable key number are kept as custom options if the connector allows it,
    // and otherwise only logged.
    if (e->key == nullptr || e->key->key < 1 || e->key->key > 228) {
        const char* name = e->key != nullptr ? e->key->keyword : e->keyname;
        if (has_flag(c, CONNECTOR_FLAG(ALLOW_CUSTOM_OPTIONS_IN))) {
            CCLOG(cc, LOG_DEBUG2, "save custom option `%s'\n", name);
            add_custom(&r->passed.oh, name, v);
        } else {
            CCLOG(cc, LOG_DEBUG, "invalid key `%s'\n", name);
        }
        return 0;
    }
    bool allowroute = has_flag(c, CONNECTOR_FLAG(ALLOWROUTE));
    int key = e->key->key;
    switch (key) {
    // Nothing to store: sender and recipients are taken from pd->sourceaddr and pd->dests.
    case XLP_KEY_SOURCEADDR:
    case XLP_KEY_DESTADDR:
    case XLP_KEY_ORIGIN:
        return 0;
    case XLP_KEY_SOURCEADDRTON: f.sourceaddr_ton = to_int(v, -1); return 0;
    case XLP_KEY_SOURCEADDRNPI: f.sourceaddr_npi = to_int(v, -1); return 0;
    case XLP_KEY_DESTADDRTON: f.destaddr_ton = to_int(v, -1); return 0;
    case XLP_KEY_DESTADDRNPI: f.destaddr_npi = to_int(v, -1); return 0;
    case XLP_KEY_UDH:
        // A null reason tells submit to quote the offending value in the result; for an oversized
        // header the fixed text is used, so thousands of digits are not echoed.
        if (!take_udh(v, &r->udh)) {
            *why = len > kMaxUdhDigits ? "Inconsistent UDH values." : nullptr;
            return 15;
        }
        f.udh = r->udh.data();
        f.udh_len = static_cast<int>(r->udh.size());
        return 0;
    // INT_MIN as the fallback keeps an unreadable value distinct from a given -1.
    case XLP_KEY_VP: f.vp = to_int(v, INT_MIN); return 0;
    case XLP_KEY_DLR:
        f.dlr = to_int(v, -1);
        r->dlr_given = 1;
        return 0;
    case XLP_KEY_DELTIME:
        // The parameter counts seconds from now, but the option holds a point in time: 60 is
        // stored as the current time plus 60. Zero, negative and unreadable values set no option.
        if (int secs = to_int(v, 0); secs > 0)
            xlp_option_replacetime(&r->passed.oh, XLP_KEY_DELTIME, xgetsecs2(nullptr) + secs);
        return 0;
    case XLP_KEY_CHARCODE:
        if (int code = connector_parse_charcode(c, "CHARCODE", text); code > 0)
            f.charcode = code;
        return 0;
    case XLP_KEY_ROUTE:
    case XLP_KEY_ROUTEDLR:
        // Either the connector's flag or the user's own permission is enough; without both the
        // parameter is dropped silently.
        if (allowroute || (perms & kPermRoute) != 0)
            xlp_option_replace2(&r->privileged.oh, key, text, len);
        return 0;
    case XLP_KEY_STATUS:
        // Type is the request's message type, already replaced by the connector's default when
        // none was given, so a STATUS on an ordinary message has no effect.
        if (type == XLP_MSGTYPE_DLR)
            xlp_option_replace2(&r->report.oh, key, text, len);
        return 0;
    case XLP_KEY_DLRADDRESS:
        xlp_option_replace2(&r->passed.oh, key, text, len);
        // Remembered because a report address implies a wish for reports; submit acts on it once
        // all parameters are read.
        r->dlraddress = 1;
        return 0;
    case XLP_KEY_UDHI: f.udh_indicated = to_int(v, 0) == 1; return 0;
    case XLP_KEY_DCS:
        // A value outside 0 to 255 leaves the field as it was, and take_message then still decides
        // by the character code.
        if (int dcs = to_int(v, -1); dcs >= 0 && dcs <= 255)
            f.dcs = dcs;
        return 0;
    case XLP_KEY_QPRIORITY:
        if (has_flag(c, CONNECTOR_FLAG(ALLOW_QPRIORITY)))
            xlp_option_replaceint(&r->privileged.oh, key, to_int(v, 0));
        return 0;
    case XLP_KEY_XUSERNAME:
        if (allowroute || (perms & XLP_PERM_XUSERNAME) != 0)
            xlp_option_replace2(&r->privileged.oh, key, text, len);
        return 0;
    case XLP_KEY_XSER_EXTRA:
        // r->xser_extra is only scratch space, overwritten by each such parameter; a value that is
        // not hexadecimal is skipped.
        if (unhex(text, len, &r->xser_extra))
            xlp_option_add2(&r->passed.oh, key, r->xser_extra.data(), static_cast<int>(r->xser_extra.size()));
        return 0;
    case XLP_KEY_ORIGID:
    case XLP_KEY_DLRID:
    case XLP_KEY_MESSAGESTATE:
    case XLP_KEY_MESSAGE_ERROR:
    case XLP_KEY_NETWORK_ERROR:
    case XLP_KEY_BUFFEREDSTATUS:
        // Collected for each message type, though only inject reads them. Keys that are not system
        // keys go on to the passed options as well.
        xlp_option_replace2(&r->report.oh, key, text, len);
        if (xlp_issystemkwh(e->key))
            return 0;
        break;
    default:
        // System keys may not be set from outside unless a case above admits them.
        if (xlp_issystemkwh(e->key))
            return 0;
        break;
    }
    xlp_option_add2(&r->passed.oh, key, text, len);
    return 0;
}

/* The message text into r; 0, or 11 for hexadecimal text that decodes to
 * nothing. */
int take_message(connectorchild_t* cc, const postdata_t* pd, Request* r)
{
    // An empty message is no error here; road_accept judges it, and its code 11 becomes "Empty
    // message body not allowed.".
    if (vbuf_length(&pd->message) == 0)
        return 0;
    accept_fields_t& f = r->fields;
    // Must run after all parameters were read, since CHARCODE and DCS may follow the message. With
    // character code 4 and no DCS, "0041" becomes the two bytes 00 41; with a DCS of 0 or more the
    // four characters are kept as they stand.
    if (f.dcs < 0 && (f.charcode == kCharcodeBinary || f.charcode == kCharcodeUcs2)) {
        if (!unhex(vbuf_tostring(&pd->message), vbuf_length(&pd->message), &r->message)) {
            CCLOG(cc, LOG_INFO, "rejecting invalid message data on the way in\n");
            return 11;
        }
    } else {
        r->message.assign(vbuf_tostring(&pd->message), static_cast<size_t>(vbuf_length(&pd->message)));
    }
    // Pointer and length go together, as decoded data may contain zero bytes.
    f.message = r->message.data();
    f.message_len = static_cast<int>(r->message.size());
    return 0;
}

/* The last item of a comma-separated X-Forwarded-For value, trimmed:
 * the address the trusted proxy itself saw (earlier items are whatever
 * the client claimed). */
std::string_view last_hop(std::string_view value)
{
    // "a, b " gives "b"; a value ending in a comma gives an empty view, which the caller skips.
    // The view points into the header text and has no terminator of its own, hence the explicit
    // sizes passed on.
    size_t comma = value.rfind(',');
    if (comma != std::string_view::npos)
        value.remove_prefix(comma + 1);
    size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    size_t end = value.find_last_not_of(" \t");
    return value.substr(start, end - start + 1);
}

}  // namespace

/* REMOTEIP and REMOTEPORT from the forwarding headers, but only when the
 * socket's peer is one of the connector's trusted proxies: anyone else
 * could name any address. */
void http_forwarded_address(const http_request_t* req, QE* qe)
{
    connectorchild_t* cc = req->cc;
    if (!ipaccess_listed(cc->connector->trusted_proxies, &cc->remoteaddr))
        return;
    if (req->remote_host != nullptr) {
        std::string_view host = last_hop(req->remote_host);
        if (!host.empty())
            qe_option_replace2(qe, QE_KEY_REMOTEIP, host.data(), static_cast<int>(host.size()));
    }
    if (req->remote_port != nullptr) {
        std::string_view port = last_hop(req->remote_port);
        if (!port.empty())
            qe_option_replace2(qe, QE_KEY_REMOTEPORT, port.data(), static_cast<int>(port.size()));
    }
}

namespace {

/* The report of a type 5 request for one recipient: matched and
 * forwarded where the connector allows it (no result line), else 10. */
void inject(http_request_t* req, const postdata_t* pd, const vbuf_t* dest, Request* r)
{
    connectorchild_t* cc = req->cc;
    // Tested for each recipient, so a request with three recipients gets three results with code
    // 10.
    if (!has_flag(cc->connector, CONNECTOR_FLAG(ALLOW_INJECT_DLR))) {
        CCLOG(cc, LOG_INFO, "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n");
        http_request_set_response(req, nullptr, 10, "Injecting delivery report not allowed", nullptr, nullptr);
        return;
    }
    QE* qe = connector_createqe(cc);
    const xlp_oh_t* oh = &r->report.oh;
    for (int i = 0; i < oh->noptions; i++) {
        const xlp_option_t* o = oh->options[i];
        // The option array can hold empty slots and entries marked as deleted; neither belongs on
        // the report.
        if (o == nullptr || xlp_option_isdeleted(o))
            continue;
        int len = 0;
        const char* value = xlp_option_get2(o, &len);
        qe_option_replace2(qe, o->key, value, len);
    }
    // A report that names only DLRID gets it as ORIGID too; a given ORIGID wins.
    if (qe_option_get(qe, QE_KEY_ORIGID) == nullptr) {
        if (const char* dlrid = qe_option_get(qe, QE_KEY_DLRID))
            qe_option_replace2(qe, QE_KEY_ORIGID, dlrid, static_cast<int>(std::strlen(dlrid)));
    }
    // Set after the copied options, so the request's own sender and this recipient are the ones
    // that count.
    qe_option_replace2(qe, QE_KEY_SOURCEADDR, vbuf_notnull(&pd->sourceaddr), vbuf_length(&pd->sourceaddr));
    qe_option_replace2(qe, QE_KEY_DESTADDR, vbuf_notnull(dest), vbuf_length(dest));
    http_forwarded_address(req, qe);
    inject_dlr(cc, qe, qe_option_getint(qe, QE_KEY_BUFFEREDSTATUS, -1), nullptr);
    // The entry is still owned here after the injection and has to be freed; it is not queued by
    // this function.
    qe_free2(qe, 0);
}

/* The keys of this path on an accepted entry. */
void complete(const Request& r, int type, QE* qe)
{
    qe_option_replaceint(qe, QE_KEY_MSGTYPE, type);
    const xlp_oh_t* oh = &r.privileged.oh;
    for (int i = 0; i < oh->noptions; i++) {
        const xlp_option_t* o = oh->options[i];
        // Each entry gets its own duplicate, because the Request keeps the originals for the next
        // recipients.
        if (o != nullptr && !xlp_option_isdeleted(o))
            qe_option_replace0(qe, xlp_option_dup(o));
    }
}

/* One recipient through the front half and the road: 0 with *id, or the
 * refusal. */
int submit_one(http_request_t* req, Request* r, int type, const vbuf_t* dest, qeid_t* id)
{
    *id = qeid_t{};
    // The one field that differs between recipients; it borrows the text from the parameter list.
    r->fields.destaddr = vbuf_tostring(dest);
    QE* qe = nullptr;
    int rc = road_accept(req->cc, &r->fields, &qe);
    // A negative return is no result code a client could read, so it becomes 10; positive codes
    // pass unchanged.
    if (rc != 0)
        return rc < 0 ? 10 : rc;
    // These keys and the forwarded address must be on the entry before the road takes it over, as
    // it is not touched here afterwards.
    complete(*r, type, qe);
    http_forwarded_address(req, qe);
    /* Each part a pre-split hands on before the last gets its own result
     * line; the caller writes the last one's. */
    auto part_accepted = [](void* arg, const qeid_t* part) {
        // The lambda captures nothing, so that it can serve as a plain callback; the request
        // arrives through arg.
        http_request_set_response(static_cast<http_request_t*>(arg), part->s, 0, "OK", nullptr, nullptr);
    };
    return road_handle_received_parts(req->cc, qe, id, part_accepted, req);
}

void result_receiver(http_request_t* req, const vbuf_t* dest)
{
    http_request_set_response(req, nullptr, 8, "Receiver (DESTADDR) ", dest, " not allowed, rejected");
}

void result_sender(http_request_t* req, const postdata_t* pd)
{
    http_request_set_response(req, nullptr, 9, "Sender (SOURCEADDR) ", &pd->sourceaddr, " not allowed, rejected");
}

/* The result of one refused recipient, with its HTTP status. */
void refused(http_request_t* req, const postdata_t* pd, const vbuf_t* dest, int rc)
{
    connectorchild_t* cc = req->cc;
    switch (rc) {
    case 8:
        req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
        result_receiver(req, dest);
        return;
    case 9:
        req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
        result_sender(req, pd);
        return;
    case ACCESS_NO_CREDIT: {
        req->status = HTTP_STATUS_402_PAYMENTREQUIRED;
        vbuf_t user, ip;
        vbuf_init0(&user);
        vbuf_init0(&ip);
        {
            // Name and address are copied under the lock and logged after its release, so the
            // strings cannot change while they are read and the lock is not held during logging.
            mutex_guard guard(cc->userlock);
            vbuf_append(&user, cc->username != nullptr ? cc->username : "");
            vbuf_append(&ip, cc->remoteip != nullptr ? cc->remoteip : "");
        }
        CCLOG(cc, LOG_WARNING, "Invalid credits for %s, IP %s.\n", vbuf_tostring(&user), vbuf_tostring(&ip));
        vbuf_freeptr(&user);
        vbuf_freeptr(&ip);
        http_request_set_response(req, nullptr, rc, "Out of credits", nullptr, nullptr);
        return;
    }
    case 17:
        req->status = HTTP_STATUS_503_SERVERBUSY;
        http_request_set_response(req, nullptr, rc, "Server busy", nullptr, nullptr);
        return;
    default:
        req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
        http_request_set_response(req, nullptr, rc, "Message rejected", nullptr, nullptr);
        return;
    }
}

/* A refusal that holds for every recipient alike: the request fails as a
 * whole with one result. */
bool whole_request_refusal(http_request_t* req, const postdata_t* pd, int rc)
{
    switch (rc) {
    case 9:
        result_sender(req, pd);
        return true;
    case 11:
        http_request_set_response(req, nullptr, 11, "Empty message body not allowed.", nullptr, nullptr);
        return true;
    case 15:
        http_request_set_response(req, nullptr, 15, "Inconsistent UDH values.", nullptr, nullptr);
        return true;
    default:
        return false;
    }
}

/* Steps after the parameters are read and the user authorised. */
int send_to_recipients(http_request_t* req, const postdata_t* pd, int type, Request* r)
{
    int n = pbuf_size(pd->dests);
    vbuf_t* body = &req->statustext;
    // Space for about 20 bytes per recipient is reserved up front to spare repeated growth; it
    // sets no limit.
    vbuf_ensure(body, static_cast<uint32_t>(20 * n));
    int refused8 = 0;
    for (int i = 0; i < n; i++) {
        auto* dest = static_cast<const vbuf_t*>(pbuf_getat(pd->dests, i));
        if (type == XLP_MSGTYPE_DLR) {
            // Reports bypass road_accept, and a refused injection does not turn the return value
            // into -1.
            inject(req, pd, dest, r);
            continue;
        }
        qeid_t id;
        int rc = submit_one(req, r, type, dest, &id);
        if (rc == 0) {
            http_request_set_response(req, id.s, 0, "OK", nullptr, nullptr);
            continue;
        }
        // These causes lie in the shared fields, so the first recipient already shows them. From
        // the second on, a refusal gets its own result, as earlier recipients may have been
        // accepted.
        if (i == 0 && whole_request_refusal(req, pd, rc))
            return -1;
        refused8 += rc == 8;
        refused(req, pd, dest, rc);
    }
    // With three recipients all refused with 8, the 500 set by refused is replaced by 200 and the
    // request fails as a whole. If one of them got through, 500 stays and 0 is returned. submit
    // has ensured that n is at least 1.
    if (refused8 == n) {
        req->status = HTTP_STATUS_200_OK;
        return -1;
    }
    return 0;
}

}  // namespace

namespace {

/* The request after its parameters were read: authorisation, the
 * parameters, then the recipients; 0, or -1 when it failed as a whole. */
int submit(http_request_t* req, const postdata_t* pd)
{
    connectorchild_t* cc = req->cc;
    // Comes before any parameter is judged; the permissions asked for below depend on the user it
    // establishes.
    int rc = http_authorize(cc, req, vbuf_notnull(&pd->username), vbuf_notnull(&pd->password),
                            vbuf_notnull(&pd->impersonated), &req->username, nullptr);
    if (rc != 0) {
        http_request_set_response(req, nullptr, rc, rc == ACCESS_NO_CREDIT ? "Out of credits" : "Login failed",
                                  nullptr, nullptr);
        return -1;
    }
    int type = pd->msgtype != 0 ? pd->msgtype : cc->connector->default_msgtype;
    if (pbuf_size(pd->dests) == 0) {
        http_request_set_response(req, nullptr, 8, "Recipient (DESTADDR) is missing", nullptr, nullptr);
        return -1;
    }
    // All lengths are checked before the first submission, so one overlong recipient fails the
    // request while nothing has been queued yet.
    for (int i = 0; i < pbuf_size(pd->dests); i++)
        if (vbuf_length(static_cast<vbuf_t*>(pbuf_getat(pd->dests, i))) > kMaxDestaddr) {
            http_request_set_response(req, nullptr, 8, "Receiver (DESTADDR) too long, rejected", nullptr, nullptr);
            return -1;
        }
    Request r;
    accept_fields_init(&r.fields);
    r.fields.ct = req->ct;
    r.fields.sourceaddr = vbuf_tostring(&pd->sourceaddr);
    // The request's charset is only the default; a CHARCODE parameter replaces it in take_entry.
    r.fields.charcode = req->charset > 0 ? req->charset : 0;
    r.fields.username = req->username;
    r.fields.before_receive = 1;
    int perms = access_getpermission(cc);
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        auto* e = static_cast<const pdentry_t*>(pbuf_getat(pd->entries, i));
        const char* why = nullptr;
        if (take_entry(req, type, perms, e, &r, &why) == 15) {
            if (why != nullptr)
                http_request_set_response(req, nullptr, 15, why, nullptr, nullptr);
            else
                http_request_set_response(req, nullptr, 15, "Inconsistent UDH values:", &e->value, nullptr);
            return -1;
        }
    }
    // A report address without any DLR parameter asks for reports; an explicit DLR=0 is respected.
    if (r.dlraddress && !r.dlr_given)
        r.fields.dlr = 1;
    if (take_message(cc, pd, &r) != 0) {
        http_request_set_response(req, nullptr, 11, "Invalid message data.", nullptr, nullptr);
        return -1;
    }
    r.fields.options = &r.passed.oh;
    return send_to_recipients(req, pd, type, &r);
}

}  // namespace

int http_exec_send(http_request_t* req)
{
    connectorchild_t* cc = req->cc;
    CCLOG(cc, LOG_DEBUG, "document `%s' contenttype %d\n", vbuf_notnull(&req->url), req->request_contenttype);
    // Checked before parsing, so an overloaded server refuses the request at little cost.
    if (connectors_totalqueuesizeexceeded(cc->connector, req->ct)) {
        CCLOG(cc, LOG_DEBUG, "total queue size exceeded\n");
        req->status = HTTP_STATUS_503_SERVERBUSY;
        http_request_set_response(req, nullptr, 17, "Server busy", nullptr, nullptr);
        return -1;
    }
    postdata_t* pd = http_request_parse_postdata(cc, req);
    if (pd == nullptr) {
        http_request_set_response(req, nullptr, 2, "Mandatory parameters are missing", nullptr, nullptr);
        return -1;
    }
    int result = submit(req, pd);
    // Only now may the parameters go: sender, recipients and other fields were borrowed from them
    // during submit.
    postdata_free(pd);
    CCLOG(cc, LOG_DEBUG, "exit\n");
    return result;
}
