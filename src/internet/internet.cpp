#include "internet/internet.h"

#include <strings.h>

#include <cstring>

#include "base/charset.h"
#include "base/mem.h"
#include "connector/connector.h"
#include "internet/http/hlrlookup.h"
#include "internet/http/httpclient.h"
#include "internet/http/httpserverconn.h"
#include "internet/http/httptransport.h"
#include "internet/internetkeys.h"
#include "internet/mime/mimemail.h"
#include "internet/mms/mms.h"
#include "internet/mms/mmsin.h"
#include "internet/mms/mmsout.h"
#include "internet/mms/mmsqe.h"
#include "internet/smtp/smtpclient.h"
#include "internet/smtp/smtpserver.h"
#include "internet/wap/wap.h"
#include "internet/wap/wbxml.h"
#include "model/queuetype.h"
#include "model/xlp.h"

namespace {

/* The text a mail carries for an SMS: its body cut to this many bytes. */
constexpr int kMailBodyMax = 30000;

/* The text of a received or queued mail (header, line feed, body) in
 * the character set of charcode; the mail's own charset, when one of its
 * parts declared it, replaces charcode. */
int mail_body(const char* mail, int len, vbuf_t* text, int* charcode)
{
    mimemail_t* parsed = mime_parse2(mail, len, kMailBodyMax, XLP_MSGTYPE_NORMAL, 0, 0, nullptr, *charcode);
    if (parsed == nullptr)
        return -1;
    vbuf_appendbuf(text, parsed->body);
    if (parsed->charset != 0)
        *charcode = parsed->charset;
    mimemail_free(parsed);
    return 0;
}

/* A text of the message in the push document's character set: UTF-8
 * stays, a GSM text becomes ISO-8859-1 like every other byte text. */
void push_text(const char* text, int charcode, vbuf_t* out)
{
    if (charcode == CHARCODE_GSM7)
        xstrcharset2(text, static_cast<int>(strlen(text)), CHARCODE_GSM7, CHARCODE_LATIN1, out);
    else
        vbuf_append(out, text);
}

/* The automatic push: a Service Indication that points at url with
 * the words around it as its text, under the low byte of the entry's id
 * as transaction id. */
int wap_push_si(QE* qe, int charcode, const char* url, const char* description, vbuf_t* body)
{
    wapdata_t* data = wapdata_create2(charcode);
    data->pushtype = WAP_PUSHTYPE_SI;
    push_text(url, charcode, &data->href);
    vbuf_t desc;
    vbuf_init0(&desc);
    push_text(description, charcode, &desc);
    data->si_desc = xstrdup(vbuf_notnull(&desc));
    vbuf_freeptr(&desc);
    wsp_buildheader_push(body, static_cast<int>(qe_id_i(qe) & 0xFF), WSP_CONTENTTYPE_SIC, nullptr, 0, nullptr, 0,
                         nullptr);
    wap_builddata_push(body, 2, WAP_PUSHTYPE_SI, data);
    wapdata_free(data);
    return 0;
}

/* The first text/plain part of a body, depth first; NULL when none. */
const mimepart_t* first_text(const pbuf_t* parts)
{
    for (int i = 0; parts != nullptr && i < pbuf_size(parts); i++) {
        auto* part = static_cast<const mimepart_t*>(pbuf_getat(parts, i));
        if (part->parts != nullptr) {
            if (const mimepart_t* text = first_text(part->parts))
                return text;
        } else if (part->content_type != nullptr && strcasecmp(part->content_type, "text/plain") == 0) {
            return part;
        }
    }
    return nullptr;
}

/* An MMS entry's record for the connectors: its body part, and the text
 * of its first text part in ISO-8859-1 (as it is without a charset). */
int mms_fromqe(QE* qe, vbuf_t* text, void** body)
{
    mms_t* mms = mms_createfromqe(qe);
    if (body != nullptr)
        *body = mms->body;
    if (text == nullptr)
        return 0;
    const mimepart_t* part = first_text(mms->body->parts);
    if (part == nullptr || part->body == nullptr)
        return -1;
    if (part->charset != 0)
        xstrcharset2(vbuf_notnull(part->body), vbuf_length(part->body), part->charset, CHARCODE_LATIN1, text);
    else
        vbuf_appendbuf(text, part->body);
    return 0;
}

/* The push token tables: built before the connectors start, read without
 * a lock while they run, released after they stop. */
int start_step(layer_start_t point, const layer_args_t*)
{
    if (point == LAYER_START_TOKENS)
        wsp_init();
    return 0;
}

/* The process-wide state of outgoing HTTP connectors goes with the
 * tables. */
void stop_step(layer_stop_t point, int)
{
    if (point == LAYER_STOP_TABLES)
        http_cleanup();
}

}  // namespace

const layer_t internet_layer = {
    .name = "internet",
    .init = internet_install,
    .start = start_step,
    .refresh = nullptr,
    .loop = nullptr,
    .expire = nullptr,
    .stop = stop_step,
    .release = wsp_shutdown,
    .keys = nullptr,
};

/* The WAP tables are set up and released here. HTTP
 * connectors of both directions, SMTP connectors and MMS connectors
 * of both directions are served here, and the automatic WAP push of received
 * texts is built here, as is the answer of HLR look-ups waiting on HTTP
 * requests; the
 * process-wide state of outgoing HTTP connectors is released with the
 * tables. The CONNECTOR keys of mail and web peers are read here
 * (internetkeys.h). */
void internet_install(void)
{
    qe_hooks_t qe = {};
    qe.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
    qe_hooks_install(&qe);
    connector_hooks_t extension = {};
    static const connector_internet_t internet = {wap_push_si, mail_body, mms_fromqe, mms_submit_pdu,
                                                  hlrlookup_reply};
    extension.internet = &internet;
    connector_install_hooks(&extension);
    static const connector_driver_t http = {http_func_setup,
                                            nullptr,
                                            http_server,
                                            &http_gate_row,
                                            http_connector_defaults,
                                            nullptr,
                                            http_connector_settings,
                                            nullptr,
                                            nullptr,
                                            0,
                                            nullptr};
    /* An empty XAUTH of SMTP is set: it lets the strongest mechanism be
     * chosen. */
    static const connector_driver_t smtp = {smtp_func_setup,
                                            nullptr,
                                            smtp_server,
                                            &smtp_gate_row,
                                            smtp_connector_defaults,
                                            nullptr,
                                            nullptr,
                                            smtp_connector_address,
                                            smtp_connector_addressed,
                                            1,
                                            smtp_connector_without_xauth};
    /* The MMS interfaces are HTTP requests: their clients' first frame is
     * an HTTP request line. */
    static const connector_driver_t mms = {mms_func_setup,
                                           nullptr,
                                           mms_server,
                                           &http_gate_row,
                                           mms_connector_defaults,
                                           nullptr,
                                           mms_connector_settings,
                                           nullptr,
                                           nullptr,
                                           0,
                                           mms_connector_without_xauth};
    connector_hooks_t connector = {};
    connector.driver[PROTOCOL_HTTP] = &http;
    connector.driver[PROTOCOL_SMTP] = &smtp;
    connector.protodriver_http_transport = httptransport_setup;
    for (protocol_t p : {PROTOCOL_MM1, PROTOCOL_EAIF, PROTOCOL_MM7, PROTOCOL_PAP, PROTOCOL_CMGPAP})
        connector.driver[p] = &mms;
    connector_install_hooks(&connector);

    internet_keys_register();
}
