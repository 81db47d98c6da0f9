#include "internet/internet.h"

#include "connector/connector.h"
#include "internet/http/httpclient.h"
#include "internet/http/httpserverconn.h"
#include "internet/mime/mimemail.h"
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

/* The steps of the layers installed earlier that share a slot. */
void (*earlier_release_tables)(void) = nullptr;

}  // namespace

/* The WAP tables (wsp_init, wsp_shutdown) are not built yet. HTTP
 * connectors of both directions are served here; the process-wide state
 * of outgoing ones is released with the tables. */
void internet_install(server_hooks_t* hooks)
{
    earlier_release_tables = hooks->release_tables;
    hooks->release_tables = [] {
        if (earlier_release_tables != nullptr)
            earlier_release_tables();
        http_cleanup();
    };
    qe_hooks_t qe = {};
    qe.mms_destroy = [](void* mms) { mms_destroy(static_cast<mms_t*>(mms)); };
    qe_hooks_install(&qe);
    connector_extension_hooks_t extension = {};
    extension.mail_body = mail_body;
    connector_install_extension_hooks(&extension);
    connector_hooks_t connector = {};
    connector.driver_setup[PROTOCOL_HTTP] = http_func_setup;
    connector.session_server[PROTOCOL_HTTP] = http_server;
    connector_install_hooks(&connector);
}
