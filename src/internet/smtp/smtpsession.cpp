/*
 * Keeps the envelope of the mail an SMTP session is taking and writes the session's reply lines. A
 * record from smtpsession_create collects sender and recipients and is emptied by
 * smtpsession_clear, which smtpsession_free runs too. Replies go through smtp_reply, which notes
 * the reply code in a thread-local variable before it writes, so the code has to be read on the
 * same thread.
 */
#include "internet/smtp/smtpsession.h"

#include <cstdlib>
#include <string>

#include "base/mem.h"
#include "connector/ccsession.h"
#include "internet/smtp/smtpclient.h"

thread_local int smtp_last_reply_code = 0;

void smtp_reply(connectorchild_t* cc, const char* text)
{
    // atoi stops at the first character that is no digit, so "554 no valid recipients" gives 554.
    smtp_last_reply_code = std::atoi(text);
    std::string line = std::string(text) + "\r\n";
    /* After a failed write the stream is lost: the session ends, and a
     * client that does not read its answers holds its instance no longer
     * than one write's wait. */
    if (smtp_write(cc, line.c_str(), static_cast<int>(line.size())) != 0)
        cc_setflags(cc, CC_FLAG_ABORT);
}

smtpsession_t* smtpsession_create(connectorthread_t* ct)
{
    auto* s = static_cast<smtpsession_t*>(zek_calloc(1, sizeof(smtpsession_t)));
    vbuf_init0(&s->ret);
    vbuf_init0(&s->envid);
    s->recipients = pbuf_create(8, 8, reinterpret_cast<pbuf_func_free_t>(address_free));
    s->ct = ct;
    s->cc = ct != nullptr ? ct->cc : nullptr;
    return s;
}

void smtpsession_clear(smtpsession_t* s)
{
    address_free(s->from);
    s->from = nullptr;
    s->fromlocal = 0;
    // Empties the list but keeps the list itself for the next mail.
    pbuf_clear(s->recipients);
    vbuf_init(&s->ret);
    vbuf_init(&s->envid);
}

void smtpsession_free(smtpsession_t* s)
{
    if (s == nullptr)
        return;
    smtpsession_clear(s);
    pbuf_free(s->recipients);
    vbuf_freeptr(&s->ret);
    vbuf_freeptr(&s->envid);
    zek_free(s);
}

void smtpsession_addto(smtpsession_t* s, address_t* address) { pbuf_append(s->recipients, address); }

void smtp_data_end(connectorchild_t* cc, pbuf_t* ids)
{
    bool valid = false;
    for (int i = 0; ids != nullptr && i < pbuf_size(ids); i++) {
        const char* id = static_cast<const char*>(pbuf_getat(ids, i));
        // An id that begins with '-' does not count, and a NULL or empty list also ends in the 554
        // reply.
        if (id != nullptr && id[0] != '-')
            valid = true;
    }
    if (!valid) {
        smtp_reply(cc, "554 no valid recipients");
        return;
    }
    std::string line = "250 Message accepted (id=";
    for (int i = 0; i < pbuf_size(ids); i++) {
        if (i > 0)
            line += ",";
        line += static_cast<const char*>(pbuf_getat(ids, i));
    }
    line += ")";
    smtp_reply(cc, line.c_str());
}
