#include "internet/internet.h"

#include "connector/connector.h"
#include "internet/http/httpserverconn.h"
#include "internet/mime/mimemail.h"
#include "internet/smtp/smtpclient.h"
#include "internet/smtp/smtpserver.h"
#include "internet/mmstype.h"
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

}  // namespace

/* The WAP tables (wsp_init, wsp_shutdown) are not built yet, so the layer
 * fills no slot of the server's hooks. Incoming HTTP connectors are
 * served here; outgoing ones are refused at their set-up. */
void internet_install(server_hooks_t*)
{
    qe_hooks_t qe = {};
    qe.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
    qe_hooks_install(&qe);
    connector_extension_hooks_t extension = {};
    extension.mail_body = mail_body;
    connector_install_extension_hooks(&extension);
    connector_hooks_t connector = {};
    connector.driver_setup[PROTOCOL_HTTP] = http_func_setup;
    connector.session_server[PROTOCOL_HTTP] = http_server;
    connector.driver_setup[PROTOCOL_SMTP] = smtp_func_setup;
    connector.session_server[PROTOCOL_SMTP] = smtp_server;
    connector_install_hooks(&connector);
}
