// Fuzz target of the SMTP server's command reading: the input is what a
// client sends on its connection. Each line is read by the server's line
// reader (a line over the command limit is skipped whole) and taken as
// the server takes it: MAIL and RCPT by the envelope handlers of one
// session, RSET clears the envelope, AUTH's mechanism name and its base64
// answer are decoded. After DATA the rest of the input is the mail text,
// read as the receiving half reads it: a MIME document whose
// delivery-status parts give the fields of a report. No read may leave
// the input, the envelope never holds more recipients than a mail may
// have, and the session releases all it took.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/vbuf.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "internet/mime/mimemail.h"
#include "internet/smtp/smtpclient.h"
#include "internet/smtp/smtpreceive.h"
#include "internet/smtp/smtpserver.h"
#include "model/dynconf3.h"
#include "model/xlp.h"

namespace {

[[noreturn]] void unstable() { __builtin_trap(); }

constexpr int kLineMax = 4096;

bool command(std::string_view line, std::string_view word)
{
    if (line.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); i++)
        if ((line[i] & ~0x20) != word[i])
            return false;
    return true;
}

/* The incoming SMTP connector one session runs on. */
connectorchild_t* instance()
{
    static connectorchild_t* cc = [] {
        connector_t* c = connector_create("smtpin");
        c->type = CONNECTOR_TYPE_INCOMING;
        c->protocol = PROTOCOL_SMTP;
        return connectorchild_create(c, 0);
    }();
    return cc;
}

void read_dsn_parts(const pbuf_t* parts)
{
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto* part = static_cast<const mimepart_t*>(pbuf_getat(parts, i));
        smtp_dsn_t dsn;
        smtp_dsn_read(part, &dsn);
        if (part->parts != nullptr)
            read_dsn_parts(part->parts);
    }
}

void read_mail(connectorchild_t* cc, std::string_view text)
{
    connector_t* c = cc->connector;
    mimemail_t* mail = mime_parse2(text.data(), static_cast<int>(text.size()), 30000, c->default_msgtype, 0, 0,
                                   nullptr, 0);
    if (mail != nullptr)
        read_dsn_parts(mail->parts);
    mimemail_free(mail);
}

/* Takes one command line; false after DATA. */
bool take(smtpsession_t* s, const std::string& line)
{
    if (command(line, "MAIL "))
        smtp_handle_mail(s, line.c_str());
    else if (command(line, "RCPT "))
        smtp_handle_rcpt(s, line.c_str());
    else if (command(line, "RSET"))
        smtpsession_clear(s);
    else if (command(line, "AUTH ")) {
        int type = 0;
        smtp_parse_auth(line.c_str() + 5, &type);
        size_t space = line.find(' ', 5);
        if (space != std::string::npos)
            smtp_unbase64(line.c_str() + space + 1);
    } else if (command(line, "DATA"))
        return false;
    if (pbuf_size(s->recipients) > SMTP_MAX_RECIPIENTS)
        unstable();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static const bool ready = [] {
        vbuf_init_cache();
        xlp_init_options();
        dynconf3_init();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        /* The replies go to a client that has gone: the write fails
         * instead of ending the process. */
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ready;
    if (size > 60000)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    if (write(sv[1], bytes, size) != static_cast<ssize_t>(size))
        unstable();
    close(sv[1]);
    connectorchild_t* cc = instance();
    fd_fb_create(cc->FD, sv[0]);
    smtpsession_t* s = smtpsession_create(nullptr);
    s->cc = cc;
    vbuf_t line;
    vbuf_init0(&line);
    bool data = false;
    for (;;) {
        deadline_t deadline;
        deadline_init(10, &deadline);
        vbuf_init(&line);
        int r = smtp_readline(cc, &line, kLineMax, &deadline);
        if (r == -3)
            continue;
        if (r < 0)
            break;
        if (!take(s, std::string(vbuf_notnull(&line), static_cast<size_t>(r)))) {
            data = true;
            break;
        }
    }
    if (data) {
        /* What the reader holds ahead and what is still on the
         * connection: the mail text. */
        std::string text;
        BUFF* fb = fd_fb_get(cc->FD);
        if (fb->n > fb->rinx)
            text.assign(fb->rbuf + fb->rinx, static_cast<size_t>(fb->n - fb->rinx));
        fd_fb_release(cc->FD, fb);
        char more[4096];
        ssize_t n = 0;
        while ((n = read(sv[0], more, sizeof more)) > 0)
            text.append(more, static_cast<size_t>(n));
        read_mail(cc, text);
    }
    vbuf_freeptr(&line);
    smtpsession_free(s);
    BUFF* fb = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, fb);
    fd_fb_release(cc->FD, fb);
    return 0;
}
