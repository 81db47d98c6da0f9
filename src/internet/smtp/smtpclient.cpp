/*
 * Delivers queue entries as mail over SMTP for outgoing connectors. smtp_serve gives smtp_entry to
 * the connector framework; for an entry it connects and logs in unless the instance is already
 * bound, then smtp_send builds the mail and runs MAIL, RCPT and DATA. Replies are read by
 * smtp_readcmdt, which also gathers the server's capabilities in cc->authprotocols. STARTTLS, the
 * login method and the DSN parameters depend on those bits, so smtp_helo must come before them.
 * Reply codes travel back through err to connector_after_send, and smtp_update_retries turns a
 * code into retry flags.
 */
#include "internet/smtp/smtpclient.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/dns.h"
#include "base/encode.h"
#include "base/io.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/mem.h"
#include "base/profiling.h"
#include "base/throttle.h"
#include "base/url.h"
#include "base/util.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorcreate.h"
#include "connector/connectorlog.h"
#include "connector/connectorparse.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/connectorthreads.h"
#include "extension/plugin/pluginhook.h"
#include "internet/smtp/smtpmail.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roadaftersend.h"
#include "road/roaddlr.h"
#include "road/roadretry.h"
#include "road/roadtext.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

namespace {

/* The longest reply or command line read; a longer one is refused. */
constexpr int kLineMax = 4096;
/* Deadlines, tenths of a second. */
constexpr int kReplyTenths = 300;
// This is 300 seconds against 30 for other replies, because a server may process the whole mail
// before it answers the final dot.
constexpr int kDataReplyTenths = 3000;
/* The mail buffer grows in these steps. */
constexpr int kMailChunk = 64 * 1024;

// CONNECTOR_FLAG(X) fills both the word and the bit argument, which is why some callers seem to
// pass one argument too few.
bool flag(connector_t* c, int word, int bit) { return (connector_getflags(c, word) & bit) != 0; }

bool is_mx(connector_t* c) { return flag(c, 0, CONNECTOR_FLAGBIT_MX); }

bool nonempty(const char* s) { return s != nullptr && *s != '\0'; }

/* The capabilities of one 250 line of an EHLO reply. */
void read_capability(connectorchild_t* cc, const char* text)
{
    // The text comes without its code and separator, so "250-AUTH PLAIN LOGIN" arrives as "AUTH
    // PLAIN LOGIN". Names are compared in upper case only, and unknown ones are ignored.
    std::string_view t(text);
    if (t.size() > 5 && t.substr(0, 4) == "AUTH") {
        // The fifth character is skipped unchecked, so "AUTH=LOGIN" is read like "AUTH LOGIN". For
        // "PLAIN LOGIN" the loop takes 0 to 5, continues at 6 and stops when no further space is
        // found.
        std::string_view rest = t.substr(5);
        size_t pos = 0;
        while (pos < rest.size()) {
            size_t end = rest.find(' ', pos);
            std::string_view mech = rest.substr(pos, end == std::string_view::npos ? rest.size() - pos : end - pos);
            if (mech == "PLAIN")
                cc->authprotocols |= SMTP_AUTH_PLAIN;
            else if (mech == "LOGIN")
                cc->authprotocols |= SMTP_AUTH_LOGIN;
            else if (mech == "CRAM-MD5")
                cc->authprotocols |= SMTP_AUTH_CRAM;
            if (end == std::string_view::npos)
                break;
            pos = end + 1;
        }
    } else if (t == "STARTTLS") {
        cc->authprotocols |= SMTP_STARTTLS;
    } else if (t == "DSN" && flag(cc->connector, CONNECTOR_FLAG(DSN))) {
        cc->authprotocols |= SMTP_DSN;
    }
}

/* The host the connection goes to, for TLS server-name indication. */
std::string peer_host(connectorchild_t* cc)
{
    // On an MX connector the host depends on the entry's domain, so the domain of the instance
    // goes before the configured URL. With neither, the result is an empty name.
    connector_t* c = cc->connector;
    if (is_mx(c) && cc->domaininfo != nullptr && cc->domaininfo->domainname != nullptr)
        return cc->domaininfo->domainname;
    if (c->full_url != nullptr)
        return vbuf_notnull(&c->full_url->host);
    return "";
}

// Reads one reply and succeeds only on the wanted code. The code stays in *cmd for the caller;
// with no usable reply it is -1, which fails as well.
int expect(connectorchild_t* cc, int want, int* cmd, vbuf_t* text, const char* step)
{
    smtp_readcmd(cc, cmd, text);
    CCLOG(cc, LOG_DEBUG2, "Got %s = %d\n", step, *cmd);
    return *cmd == want ? 0 : -1;
}

/* The domain of an entry's mail: after the "@" of the recipient, else the
 * connector's DOMAIN. */
bool same_domain(const domaininfo_t* a, const domaininfo_t* b) { return a == b; }

// Gives an empty string instead of NULL, so the result can go straight into a "%s" of a log line.
const char* domain_name(const domaininfo_t* d) { return d != nullptr && d->domainname != nullptr ? d->domainname : ""; }

/* Ends the connection of the instance: QUIT, then the framework's close. */
void hang_up(connectorchild_t* cc)
{
    // Without a connection nothing is sent. The result of QUIT is not looked at, since the
    // connection is closed in either case.
    if (connector_isconnected(cc)) {
        smtp_quit(cc);
        connector_disconnect(cc);
    }
}

}  // namespace

// CR and LF are dropped from the encoder's output because the result goes into a single command
// line, where a line break would end the command early.
std::string smtp_base64(const void* bytes, int len)
{
    vbuf_t out;
    vbuf_init0(&out);
    xsto64(bytes, len, &out);
    std::string text;
    for (int i = 0; i < vbuf_length(&out); i++) {
        char ch = vbuf_notnull(&out)[i];
        if (ch != '\r' && ch != '\n')
            text += ch;
    }
    vbuf_freeptr(&out);
    return text;
}

// The string is built from pointer and length rather than as a C string, so decoded bytes after a
// zero byte are kept.
std::string smtp_unbase64(const char* text)
{
    vbuf_t out;
    vbuf_init0(&out);
    xsfrom64(text, &out);
    std::string bytes(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return bytes;
}

// Hands out pointers to the connector's own texts, which the caller must not free. The password is
// never NULL afterwards, but the user name can be, so the login methods check it.
void smtp_get_username_password(connector_t* connector, const char** username, const char** password)
{
    *username = connector->authusername;
    *password = connector->authpassword;
    // Name and password are replaced together, so that a pair never mixes the connector's fields
    // with its options.
    if (*username == nullptr) {
        *username = connector_option_get(connector, XLP_KEY_USERNAME);
        *password = connector_option_get(connector, XLP_KEY_PASSWORD);
    }
    if (*password == nullptr)
        *password = "";
}

// Writes traffic to the PDU log file, the database or both, as the mask from connector_logpdu
// says. A mask of 0 returns before the text is copied.
void smtp_pdudumpraw(connectorchild_t* cc, const char* bytes, int len, int incoming)
{
    if (len <= 0)
        return;
    int mask = connector_logpdu(cc);
    if (mask == 0)
        return;
    std::string text(bytes, static_cast<size_t>(len));
    connector_t* c = cc->connector;
    if (mask & LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, LOG_INFO | LOGFACILITY_PDU, "%s %s %s\n", cc->nameno,
                 incoming ? "Read" : "Write", text.c_str());
    if (mask & LOGPDU_DB)
        connector_logpdu_db(cc, incoming, -1, -1, "SMTP", text.c_str());
}

// Sends bytes but logs shown in their place, which keeps passwords and digests out of the PDU log.
// A negative len means a C string. NULL bytes are accepted only with length 0.
int smtp_write_secret(connectorchild_t* cc, const char* bytes, int len, const char* shown)
{
    if (bytes == nullptr)
        return len == 0 ? 0 : -1;
    if (len < 0)
        len = static_cast<int>(std::strlen(bytes));
    if (len == 0)
        return 0;
    // Without a substitute text the last two bytes, the CR LF of the command, are left out of the
    // log. A text of one or two bytes is therefore sent without being logged.
    if (shown != nullptr)
        smtp_pdudumpraw(cc, shown, static_cast<int>(std::strlen(shown)), 0);
    else if (len >= 3)
        smtp_pdudumpraw(cc, bytes, len - 2, 0);
    return fd_write(cc->FD, bytes, len) == 0 ? 0 : -1;
}

int smtp_write(connectorchild_t* cc, const char* bytes, int len) { return smtp_write_secret(cc, bytes, len, nullptr); }

// Returns the length of the line without its line end, or a negative value on failure. The two
// bytes added to maxlen leave room for CR and LF, so a line of exactly maxlen characters still
// fits.
int smtp_readline(connectorchild_t* cc, vbuf_t* line, int maxlen, const deadline_t* deadline)
{
    int r = fd_read_until(cc->FD, line, '\n', maxlen + 2, deadline);
    // The buffer filled up before a LF came. The rest of the line is skipped, as the next read
    // would otherwise start in the middle of it and take its tail for a reply.
    if (r == -1 && vbuf_length(line) >= maxlen) {
        fd_skip_until(cc->FD, '\n', deadline);
        vbuf_init(line);
        return -3;
    }
    if (r < 0)
        return r;
    vbuf_chop(line, '\r');
    return vbuf_length(line);
}

// Empties the read buffer of the connection. smtp_login calls it between the 220 to STARTTLS and
// the handshake, so that bytes received in clear are not later read as replies that came through
// TLS.
void smtp_drop_readahead(connectorchild_t* cc)
{
    BUFF* fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return;
    fb->rinx = fb->n = 0;
    fd_fb_release(cc->FD, fb);
}

// Reads a whole reply: a "-" after the code, as in "250-DSN", announces another line, anything
// else ends it. The deadline spans all lines together. text is emptied for each line and so ends
// with the text of the last one.
int smtp_readcmdt(connectorchild_t* cc, int* cmd, vbuf_t* text, const deadline_t* deadline)
{
    *cmd = -1;
    vbuf_t line;
    vbuf_init0(&line);
    for (;;) {
        connector_checkrefresh(cc, 0);
        int r = smtp_readline(cc, &line, kLineMax, deadline);
        // A negative result is a failed read, and a usable line needs three digits and a
        // separator. The check also keeps s[3] and s + 4 within the line.
        if (r < 4)
            break;
        const char* s = vbuf_notnull(&line);
        smtp_pdudumpraw(cc, s, r, 1);
        *cmd = std::atoi(std::string(s, 3).c_str());
        if (text != nullptr) {
            vbuf_init(text);
            vbuf_append(text, s + 4);
        }
        // The test is on the code alone, not on the command that was answered. Bits are only added
        // here; smtp_helo resets them before it sends its greeting.
        if (*cmd == 250)
            read_capability(cc, s + 4);
        if (s[3] != '-')
            break;
    }
    vbuf_freeptr(&line);
    return *cmd > 0 ? 0 : -1;
}

int smtp_readcmd(connectorchild_t* cc, int* cmd, vbuf_t* text)
{
    deadline_t deadline;
    deadline_init(kReplyTenths, &deadline);
    return smtp_readcmdt(cc, cmd, text, &deadline);
}

// Greets with EHLO and falls back to HELO. text, when given, receives our own domain name and not
// the server's answer.
int smtp_helo(connectorchild_t* cc, int* cmd, vbuf_t* text)
{
    connector_t* c = cc->connector;
    const char* domain = smtp_getmydomain(c);
    // Clearing first matters for the second greeting after STARTTLS: only what the server
    // announces inside TLS counts from then on.
    cc->authprotocols = 0;
    std::string line = std::string("EHLO ") + domain + "\r\n";
    *cmd = -1;
    if (smtp_write(cc, line.c_str(), -1) == 0)
        smtp_readcmd(cc, cmd, nullptr);
    if (*cmd != 250) {
        // HELO brings no list of capabilities, so neither STARTTLS nor a login method could be
        // found after it. A connector that wants one of them gives up here instead of going on
        // without it.
        if (c->xauth != nullptr || c->tls != 0) {
            CCLOG(cc, LOG_ERROR, "ehlo failed, got %d\n", *cmd);
            return -1;
        }
        CCLOG(cc, LOG_DEBUG, "ehlo failed, got %d\n", *cmd);
        line = std::string("HELO ") + domain + "\r\n";
        *cmd = -1;
        if (smtp_write(cc, line.c_str(), -1) == 0)
            smtp_readcmd(cc, cmd, nullptr);
        if (*cmd != 250) {
            CCLOG(cc, LOG_ERROR, "helo failed, got %d\n", *cmd);
            return -1;
        }
    }
    if (text != nullptr)
        vbuf_append(text, domain);
    return 0;
}

// Sends name and password in one step and expects 235. The log shows "AUTH PLAIN ****" instead of
// the token.
int smtp_auth_plain(connectorchild_t* cc)
{
    const char *user, *password;
    smtp_get_username_password(cc->connector, &user, &password);
    if (!nonempty(user)) {
        CCLOG(cc, LOG_ERROR, "No username!\n");
        return -1;
    }
    // The token holds the user twice, as authorization and as authentication identity, with zero
    // bytes between the parts. User "ab" with password "cd" gives 2+1+2+1+2 = 8 bytes, so the size
    // is passed on instead of using strlen.
    std::string token = std::string(user) + '\0' + user + '\0' + password;
    std::string line = "AUTH PLAIN " + smtp_base64(token.data(), static_cast<int>(token.size())) + "\r\n";
    int cmd = -1;
    if (smtp_write_secret(cc, line.c_str(), -1, "AUTH PLAIN ****") != 0)
        return -1;
    return expect(cc, 235, &cmd, nullptr, "cmd1");
}

// Runs a dialogue of three steps: the command, the user name and the password, the last two in
// base64. The server must answer 334, 334 and 235 in turn, and any other code ends the attempt.
int smtp_auth_login(connectorchild_t* cc)
{
    const char *user, *password;
    smtp_get_username_password(cc->connector, &user, &password);
    if (!nonempty(user)) {
        CCLOG(cc, LOG_ERROR, "No username!\n");
        return -1;
    }
    int cmd = -1;
    if (smtp_write(cc, "AUTH LOGIN\r\n", -1) != 0 || expect(cc, 334, &cmd, nullptr, "cmd1") != 0)
        return -1;
    std::string line = smtp_base64(user, static_cast<int>(std::strlen(user))) + "\r\n";
    if (smtp_write(cc, line.c_str(), -1) != 0 || expect(cc, 334, &cmd, nullptr, "cmd2") != 0)
        return -1;
    line = smtp_base64(password, static_cast<int>(std::strlen(password))) + "\r\n";
    if (smtp_write_secret(cc, line.c_str(), -1, "****") != 0)
        return -1;
    return expect(cc, 235, &cmd, nullptr, "cmd3");
}

// Answers the server's challenge with an HMAC-MD5 keyed by the password, so the password itself is
// not sent. rc stays -1 until the final 235 arrives, which lets all failures after the first
// checks leave through the one exit that frees text.
int smtp_auth_cram(connectorchild_t* cc)
{
    const char *user, *password;
    smtp_get_username_password(cc->connector, &user, &password);
    if (!nonempty(user)) {
        CCLOG(cc, LOG_ERROR, "No username!\n");
        return -1;
    }
    int ulen = static_cast<int>(std::strlen(user));
    int plen = static_cast<int>(std::strlen(password));
    if (ulen >= 256) {
        CCLOG(cc, LOG_ERROR, "Username too long (%d characters)\n", ulen);
        return -1;
    }
    if (plen >= 256) {
        CCLOG(cc, LOG_ERROR, "Password too long (%d characters)\n", plen);
        return -1;
    }
    int cmd = -1;
    vbuf_t text;
    vbuf_init0(&text);
    int rc = -1;
    if (smtp_write(cc, "AUTH CRAM-MD5\r\n", -1) == 0) {
        smtp_readcmd(cc, &cmd, &text);
        CCLOG(cc, LOG_DEBUG, "Got cmd1 = %d\n", cmd);
    }
    if (cmd == 334) {
        std::string challenge = smtp_unbase64(vbuf_notnull(&text));
        CCLOG(cc, LOG_DEBUG2, "challenge %s\n", challenge.c_str());
        /* The response is the user, a space and 32 digits: longer than the
         * 255 characters the exchange allows, it fails. */
        if (challenge.size() <= 255 && ulen + 33 <= 255) {
            unsigned char digest[16];
            if (hmac_md5(challenge.data(), static_cast<int>(challenge.size()), password, plen, digest) == 0) {
                char hex[40];
                // Each round writes two digits and a terminator at 2*i, and the next round
                // overwrites that terminator. After 16 rounds the digits fill 0 to 31 and the last
                // terminator is at 32, within the 40 bytes.
                for (int i = 0; i < 16; i++)
                    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
                std::string response = std::string(user) + " " + hex;
                std::string line = smtp_base64(response.data(), static_cast<int>(response.size())) + "\r\n";
                if (smtp_write_secret(cc, line.c_str(), -1, "****") == 0)
                    rc = expect(cc, 235, &cmd, nullptr, "cmd2");
            }
        } else {
            CCLOG(cc, LOG_ERROR, "CRAM-MD5 challenge or response too long\n");
        }
    }
    vbuf_freeptr(&text);
    return rc;
}

// Takes a new connection from the server's 220 to the bound state: greeting, TLS if configured,
// then authentication. *err holds the server's code or 454 for a TLS failure; it remains -1 when
// there was no reply or the authentication failed.
int smtp_login(connectorchild_t* cc, int* err)
{
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "%s\n", "login");
    *err = -1;
    if (cc->FD == nullptr)
        return -1;
    int cmd = -1;
    smtp_readcmd(cc, &cmd, nullptr);
    if (cmd != 220) {
        *err = cmd;
        return -1;
    }
    if (smtp_helo(cc, &cmd, nullptr) != 0) {
        *err = cmd;
        return -1;
    }
    // With tls 2 a server that does not offer STARTTLS is refused with 454. With other nonzero
    // values TLS is used when offered, and the session otherwise continues in clear.
    if (c->tls != 0) {
        if (c->tls == 2 && !(cc->authprotocols & SMTP_STARTTLS)) {
            CCLOG(cc, LOG_ERROR, "TLS not supported by remote server\n");
            *err = 454;
            return -1;
        }
        if (cc->authprotocols & SMTP_STARTTLS) {
            smtp_write(cc, "STARTTLS\r\n", -1);
            smtp_readcmd(cc, &cmd, nullptr);
            if (cmd != 220) {
                CCLOG(cc, LOG_ERROR, "starttls failed, got %d\n", cmd);
                *err = cmd;
                return -1;
            }
            smtp_drop_readahead(cc);
            std::string host = peer_host(cc);
            if (fd_ssl_new(cc->FD, c->sslinfo, 1, host.c_str(), nullptr) != 1) {
                CCLOG(cc, LOG_ERROR, "TLS failed\n");
                *err = 454;
                return -1;
            }
            // The first greeting's capabilities are void after the handshake, so the greeting is
            // repeated; login methods are often announced only inside TLS.
            if (smtp_helo(cc, &cmd, nullptr) != 0) {
                *err = cmd;
                return -1;
            }
        }
    }
    if (c->xauth != nullptr) {
        std::string want = c->xauth;
        for (char& ch : want)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        int rc = -1;
        // An empty XAUTH picks a method from the server's offer, CRAM-MD5 first, then LOGIN, then
        // PLAIN. If none is offered, rc stays -1 and the login fails.
        if (want.empty()) {
            if (cc->authprotocols & SMTP_AUTH_CRAM)
                rc = smtp_auth_cram(cc);
            else if (cc->authprotocols & SMTP_AUTH_LOGIN)
                rc = smtp_auth_login(cc);
            else if (cc->authprotocols & SMTP_AUTH_PLAIN)
                rc = smtp_auth_plain(cc);
        } else {
            // A named method is used only if the server announced it; there is no fallback to
            // another one. The name was put in upper case above, so "plain" finds PLAIN.
            struct {
                const char* name;
                int bit;
                int (*run)(connectorchild_t*);
            } const mechs[] = {{"PLAIN", SMTP_AUTH_PLAIN, smtp_auth_plain},
                               {"LOGIN", SMTP_AUTH_LOGIN, smtp_auth_login},
                               {"CRAM-MD5", SMTP_AUTH_CRAM, smtp_auth_cram}};
            bool known = false;
            for (const auto& m : mechs) {
                if (want != m.name)
                    continue;
                known = true;
                if (cc->authprotocols & m.bit)
                    rc = m.run(cc);
                else
                    CCLOG(cc, LOG_ERROR, "Requested authorization method %s not supported by the server.\n", m.name);
            }
            if (!known)
                CCLOG(cc, LOG_ERROR, "Unsupported authorization method: `%s'\n", c->xauth);
        }
        if (rc != 0)
            return -1;
    }
    // smtp_entry skips connecting and login while this state holds, so it may be set only after
    // all steps have succeeded.
    cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    return 0;
}

// Writes the xtext form used for DSN parameters: characters 33 to 126 stay, except "+" and "=",
// and other bytes become "+" with two hex digits. "a b=c" turns into "a+20b+3Dc".
void smtp_xtext(const char* value, vbuf_t* out)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; p++) {
        if (*p < 33 || *p > 126 || *p == '+' || *p == '=') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "+%02X", *p);
            vbuf_append(out, hex);
        } else {
            vbuf_appendbyte(out, *p);
        }
    }
}

// Refuses characters that would end the command line or the angle-bracketed path early in MAIL
// FROM and RCPT TO. An empty address passes; smtp_rcpt rejects it for recipients.
int smtp_address_ok(const char* address)
{
    for (const char* p = address; *p; p++)
        if (*p == '\r' || *p == '\n' || *p == '<' || *p == '>')
            return 0;
    return 1;
}

namespace {

/* The ENVID of the entry's mail: SCTS, else MESSAGEIDIN, else "QE" and
 * its id; a notification names it again. */
std::string envelope_id(QE* qe)
{
    // smtp_mail sends this value and smtp_send stores it with dlr_update, so both must get the
    // same text for one entry. An entry 17 without either option gives "QE17".
    const char* envid = qe_option_get(qe, XLP_KEY_SCTS);
    if (envid == nullptr)
        envid = qe_option_get(qe, XLP_KEY_MESSAGEIDIN);
    if (envid != nullptr)
        return envid;
    return "QE" + std::to_string(qe_id_i(qe));
}

}  // namespace

// Opens the mail transaction. An empty sender goes out as "<>", the null return path. *cmd holds
// the server's code, or -1 if the write failed or no usable reply came.
int smtp_mail(connectorchild_t* cc, QE* qe, const char* sender, int* cmd)
{
    CCLOG(cc, LOG_DEBUG, "mail from %s\n", sender);
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "MAIL FROM:<");
    vbuf_append(&line, sender);
    vbuf_append(&line, ">");
    // DSN parameters are sent only to a server that announced them. An entry that is itself a
    // delivery report asks for no further report.
    if ((cc->authprotocols & SMTP_DSN) && qe_option_getint(qe, XLP_KEY_MSGTYPE, 1) != XLP_MSGTYPE_DLR) {
        const char* ret = qe_option_get(qe, XLP_KEY_SMTP_RET);
        /* Only the two values RFC 3461 knows go out. */
        bool full = ret != nullptr && strcasecmp(ret, "FULL") == 0;
        vbuf_append(&line, full ? " RET=FULL" : " RET=HDRS");
        vbuf_append(&line, " ENVID=");
        smtp_xtext(envelope_id(qe).c_str(), &line);
    }
    vbuf_append(&line, "\r\n");
    *cmd = -1;
    if (smtp_write(cc, vbuf_notnull(&line), vbuf_length(&line)) == 0)
        smtp_readcmd(cc, cmd, nullptr);
    vbuf_freeptr(&line);
    if (*cmd == 250) {
        connector_readok(cc);
        return 0;
    }
    CCLOG(cc, LOG_DEBUG, "last line returned cmd %d\n", *cmd);
    return -1;
}

// Names the recipient and, with DSN, says whether notifications are wanted: a dlr of 0 or less
// asks for none, a positive one for success and failure. Only a 250 counts as accepted.
int smtp_rcpt(connectorchild_t* cc, QE* qe, const char* recipient, int* cmd, int dlr)
{
    *cmd = -1;
    if (!nonempty(recipient)) {
        CCLOG(cc, LOG_DEBUG, "rcpt is null\n");
        return -1;
    }
    CCLOG(cc, LOG_DEBUG, "rcpt=%s\n", recipient);
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "RCPT TO:<");
    vbuf_append(&line, recipient);
    vbuf_append(&line, ">");
    if ((cc->authprotocols & SMTP_DSN) && qe_option_getint(qe, XLP_KEY_MSGTYPE, 1) != XLP_MSGTYPE_DLR) {
        vbuf_append(&line, dlr <= 0 ? " NOTIFY=NEVER" : " NOTIFY=SUCCESS,FAILURE");
        vbuf_append(&line, " ORCPT=");
        const char* orcpt = qe_option_get(qe, XLP_KEY_DLRADDRESS);
        std::string value = orcpt != nullptr ? orcpt : std::string("rfc822;") + recipient;
        /* The address type stays readable; the address is xtext. */
        size_t semi = value.find(';');
        // Splitting at the first semicolon leaves the type unescaped: "rfc822;a+b" becomes
        // "rfc822;a+2Bb". A DLRADDRESS without a semicolon gets the rfc822 type put in front.
        if (semi != std::string::npos) {
            vbuf_append2(&line, value.data(), static_cast<int>(semi + 1));
            smtp_xtext(value.c_str() + semi + 1, &line);
        } else {
            vbuf_append(&line, "rfc822;");
            smtp_xtext(value.c_str(), &line);
        }
    }
    vbuf_append(&line, "\r\n");
    if (smtp_write(cc, vbuf_notnull(&line), vbuf_length(&line)) == 0)
        smtp_readcmd(cc, cmd, nullptr);
    vbuf_freeptr(&line);
    if (*cmd == 250)
        return 0;
    CCLOG(cc, LOG_DEBUG, "return cmd %d\n", *cmd);
    return -1;
}

// Prepares text for DATA: a dot that begins a line is doubled, since a lone dot would end the
// mail, and a bare LF gets its CR. "a", LF, ".b" becomes "a", CR, LF, "..b". The start of the text
// counts as a line start.
void smtp_dotstuff(const char* text, int len, vbuf_t* out)
{
    bool linestart = true;
    for (int i = 0; i < len; i++) {
        char ch = text[i];
        if (linestart && ch == '.')
            vbuf_appendbyte(out, '.');
        if (ch == '\n' && (i == 0 || text[i - 1] != '\r'))
            vbuf_appendbyte(out, '\r');
        vbuf_appendbyte(out, ch);
        linestart = ch == '\n';
    }
}

// Sends the mail in two steps: the text follows only after a 354, and the server's final word is
// the reply after the closing dot. The caller's mail buffer is not changed, as the stuffed text
// goes into a copy.
int smtp_data(connectorchild_t* cc, vbuf_t* mail, int* cmd)
{
    *cmd = -1;
    if (smtp_write(cc, "DATA\r\n", -1) == 0)
        smtp_readcmd(cc, cmd, nullptr);
    if (*cmd != 354) {
        CCLOG(cc, LOG_ERROR, "error %d\n", *cmd);
        return -1;
    }
    vbuf_t out;
    vbuf_init3(&out, vbuf_length(mail) + 64, kMailChunk);
    smtp_dotstuff(vbuf_notnull(mail), vbuf_length(mail), &out);
    // The CR LF in front finishes a last line that has no line break, so that the dot is alone on
    // its line. It is added after the stuffing, which would otherwise double this dot.
    vbuf_append(&out, "\r\n.\r\n");
    *cmd = -1;
    int rc = smtp_write(cc, vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    if (rc != 0)
        return -1;
    deadline_t deadline;
    deadline_init(kDataReplyTenths, &deadline);
    smtp_readcmdt(cc, cmd, nullptr, &deadline);
    if (*cmd == 250)
        return 0;
    // These three codes count as ordinary refusals of a mail; others are logged but fail in the
    // same way.
    if (*cmd != 552 && *cmd != 554 && *cmd != 591)
        CCLOG(cc, LOG_WARNING, "strange return code %d\n", *cmd);
    return -1;
}

// Drops the current transaction but keeps the session. smtp_entry uses the result to decide
// whether the connection can serve further entries.
int smtp_rset(connectorchild_t* cc)
{
    int cmd = -1;
    if (smtp_write(cc, "RSET\r\n", -1) != 0)
        return -1;
    smtp_readcmd(cc, &cmd, nullptr);
    return cmd == 250 ? 0 : -1;
}

// Waits for the reply but ignores it, and returns 0 in any case: the session is over whatever the
// server says.
int smtp_quit(connectorchild_t* cc)
{
    int cmd = -1;
    if (smtp_write(cc, "QUIT\r\n", -1) == 0)
        smtp_readcmd(cc, &cmd, nullptr);
    return 0;
}

int smtp_logout(connectorthread_t* ct)
{
    /* The server side's sessions end with the client's QUIT. */
    if (ct->cc->connector->type != CONNECTOR_TYPE_OUTGOING)
        return 0;
    CCLOG(ct->cc, LOG_DEBUG, "%s\n", "logout");
    return smtp_quit(ct->cc);
}

namespace {

// errtext must hold 72 bytes. strncpy does not terminate a text of 71 characters or more, so the
// last byte is set by hand.
void set_error(char* errtext, const char* text)
{
    std::strncpy(errtext, text, 71);
    errtext[71] = '\0';
}

/* The mail text of qe into mail; 0, or the code the entry fails with. */
int build_mail(connectorchild_t* cc, QE* qe, const char* sender, const char* recipient, int* dlr, vbuf_t* mail,
               const vbuf_t* source, const vbuf_t* dest)
{
    // Dispatches on the message type. An MMS is converted whole, a report gets a header and a
    // generated body, and other types pass through the charset conversion below. *dlr remains 0
    // for reports and for rejected entries, so no notification is requested for them.
    connector_t* c = cc->connector;
    int msgtype = qe_option_getint(qe, XLP_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL);
    *dlr = 0;
    vbuf_t subject;
    vbuf_init0(&subject);
    const char* s = qe_option_get(qe, XLP_KEY_SUBJECT);
    if (s != nullptr)
        vbuf_append(&subject, s);
    if (msgtype == XLP_MSGTYPE_MMS) {
        *dlr = connector_dlrvalue(cc, qe, source, dest);
        smtp_mmstomime(mail, cc, qe, sender, recipient, vbuf_notnull(&subject), *dlr);
        vbuf_freeptr(&subject);
        return 0;
    }
    if (msgtype == XLP_MSGTYPE_DLR) {
        vbuf_t body;
        vbuf_init0(&body);
        smtp_builddlr(cc, qe, &body, &subject);
        smtp_genheader(mail, cc, qe, sender, recipient, vbuf_notnull(&subject), CHARCODE_LATIN1, 0);
        vbuf_appendbuf(mail, &body);
        vbuf_freeptr(&body);
        vbuf_freeptr(&subject);
        return 0;
    }
    vbuf_t text;
    vbuf_init0(&text);
    int charcode_out = 0;
    int charcode_in = connector_getcharcode(c, qe);
    connector_formatmessage_out(cc, qe, charcode_in, &charcode_out, &text);
    int rc = 0;
    // The length is checked after the conversion, so an entry also counts as empty if nothing is
    // left of its text. 552 then reaches the caller like a server's refusal, though nothing was
    // sent.
    if (flag(c, CONNECTOR_FLAG(REJECT_EMPTY)) && vbuf_length(&text) == 0) {
        CCLOG(cc, LOG_INFO, "rejecting empty message %s on the way out\n", qe_id_s(qe));
        rc = 552;
    } else {
        *dlr = connector_dlrvalue(cc, qe, source, dest);
        // The text of an e-mail entry already is a complete mail, so it gets neither a generated
        // header nor quoted-printable encoding.
        if (msgtype == XLP_MSGTYPE_EMAIL) {
            vbuf_appendbuf(mail, &text);
        } else {
            // This can take the subject out of the text, so it has to run before the header is
            // written. With a result of 7 and a text of 20 bytes the body is the 13 bytes from
            // offset 7; a negative result means the whole text.
            int bodystart = smtp_quotedsubject(c->quotedsubject, charcode_out, vbuf_notnull(&text), vbuf_length(&text),
                                               &subject);
            const char* body = vbuf_notnull(&text) + std::max(bodystart, 0);
            int bodylen = vbuf_length(&text) - std::max(bodystart, 0);
            smtp_genheader(mail, cc, qe, sender, recipient, vbuf_notnull(&subject), charcode_out, *dlr);
            CCLOG(cc, LOG_DEBUG, "charcode=%d charcode_out=%d msglen=%d\n", charcode_in, charcode_out, bodylen);
            xtoqp(body, bodylen, mail);
        }
    }
    vbuf_freeptr(&text);
    vbuf_freeptr(&subject);
    return rc;
}

}  // namespace

// Sends one entry over a session that is logged in. Addresses are checked first and the mail is
// built before MAIL FROM, so an entry that fails in either opens no transaction. Returns 0 on
// success, else -1 with the code in *err, if there is one.
int smtp_send(connectorchild_t* cc, QE* qe, int* err, char* errtext)
{
    connector_t* c = cc->connector;
    vbuf_t source, dest, mail;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_init3(&mail, kMailChunk, kMailChunk);
    int rc = -1;
    int r = connector_getaddresses(cc, qe, &source, &dest);
    if (r == 0 && !smtp_address_ok(vbuf_notnull(&dest)))
        r = 8;
    if (r == 0 && !smtp_address_ok(vbuf_notnull(&source)))
        r = 9;
    // The configured replacement address ends up in RCPT TO as well, so it must pass the same
    // check as the entry's own destination.
    if (c->subaddress != nullptr && !smtp_address_ok(c->subaddress))
        r = 8;
    // 8 stands for a bad destination and 9 for a bad source. Both give 591, a code that
    // smtp_update_retries treats as permanent.
    if (r == 8 || r == 9) {
        set_error(errtext, r == 8 ? "DEST ADDRESS" : "SOURCE ADDRESS");
        *err = 591;
    }
    if (r == 0) {
        CCLOG(cc, LOG_DEBUG, "`%s' -> `%s'\n", vbuf_notnull(&source), vbuf_notnull(&dest));
        const char* domain = connector_option_get(c, XLP_KEY_DOMAIN);
        // Completes a source without "@" by the connector's DOMAIN, so "4501" becomes "4501@" plus
        // that domain. An empty source stays empty and keeps the null return path.
        if (vbuf_length(&source) > 0 && std::strchr(vbuf_notnull(&source), '@') == nullptr && nonempty(domain)) {
            vbuf_append(&source, "@");
            vbuf_append(&source, domain);
        }
        // recipient is a copy, so a replacement leaves dest as the entry's real destination, which
        // build_mail still needs for its report decision.
        std::string recipient = vbuf_notnull(&dest);
        if (c->subaddress != nullptr) {
            recipient = c->subaddress;
            CCLOG(cc, LOG_DEBUG, "Replace destination with `%s'\n", c->subaddress);
        }
        int dlr = 0;
        int built = build_mail(cc, qe, vbuf_notnull(&source), recipient.c_str(), &dlr, &mail, &source, &dest);
        if (built != 0) {
            *err = built;
        } else if (smtp_mail(cc, qe, vbuf_notnull(&source), err) == 0 &&
                   smtp_rcpt(cc, qe, recipient.c_str(), err, dlr) == 0) {
            // Simulation lets the server judge sender and recipient, then drops the transaction
            // instead of sending DATA. The entry counts as sent, but no report record is updated.
            if (c->simulate > 0) {
                smtp_rset(cc);
                rc = 0;
            } else {
                rc = smtp_data(cc, &mail, err);
                /* The notification that comes back names the ENVID: the
                 * report record is found under it. */
                if (rc == 0 && dlr > 0 && (cc->authprotocols & SMTP_DSN))
                    dlr_update(cc, qe, envelope_id(qe).c_str());
            }
        }
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    vbuf_freeptr(&mail);
    return rc;
}

// Translates a code into retry flags. The 4xx range holds the domain and the 5xx range takes away
// the entry's own retry, before single codes are looked at.
void smtp_update_retries(connectorchild_t* cc, int level, int command, int status)
{
    CCLOG(cc, LOG_DEBUG2, "level %d command %d status %d\n", level, command, status);
    bool mx = is_mx(cc->connector);
    if (status >= 400 && status <= 499)
        cc->retryflags |= SMTP_RETRY_HOLDDOMAIN;
    if (status >= 500 && status <= 599)
        cc->retryflags &= ~SMTP_RETRY_ENTRY;
    // Examples: 450 holds the domain and retries the entry; 552 only clears the entry's retry; 454
    // holds the domain, adds the connection failure flag when the connector is not MX, and leaves
    // the entry's retry as it was. -1, no usable reply, is below 500 and gives a retry.
    switch (status) {
    case 454:
    case 500:
    case 501:
        cc->retryflags |= mx ? SMTP_RETRY_HOLDDOMAIN : SMTP_RETRY_CONNFAIL;
        return;
    case 550:
        return;
    default:
        /* 450 included: a greylisting server wants the mail again later. */
        if (status < 500)
            cc->retryflags |= SMTP_RETRY_ENTRY;
    }
}

namespace {

/* The log lines of the loop's steps keep the name of the driver's loop. */
constexpr const char* kLoopName = "smtp_serve";

/* What an SMTP instance keeps from entry to entry: whether it sends by
 * MX (decided once, when it starts) and its profiling timer. */
struct SmtpServe {
    bool mx;
    profiling_t timer;
};

/* One entry, with the domain it is for on an MX connector. */
int smtp_entry(connectorthread_t* ct, QE* qe, domaininfo_t* domain, int /*held*/, void* arg)
{
    // Handles one entry from domain switch to result. Failures before the send return
    // SERVE_STEP_NEXT; once smtp_send has run, the outcome goes to connector_after_send and the
    // step ends with SERVE_STEP_DELAY.
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    auto* s = static_cast<SmtpServe*>(arg);
    bool mx = s->mx;
    profiling_t* timer = &s->timer;
    if (mx) {
        // A connection belongs to one domain, so a different one closes it first. The instance
        // then takes over the reference in domain and releases its old one.
        if (domain != nullptr && !same_domain(domain, cc->domaininfo)) {
            CCLOG_AS(kLoopName, cc, LOG_DEBUG, "switch domain from `%s' to `%s'\n", domain_name(cc->domaininfo),
                     domain_name(domain));
            hang_up(cc);
            if (cc->domaininfo != nullptr)
                dns_domainrelease(cc->domaininfo);
            cc->domaininfo = domain;
        } else if (domain != nullptr) {
            // The instance already holds this domain, so the second reference is given back at
            // once; keeping it would leak one per entry.
            dns_domainrelease(domain);
        } else if (cc->domaininfo == nullptr) {
            connector_retry_or_terminate(cc, qe, 0, CONNECTOR_EVENT_SEND, 0, 501, "Domain Missing");
            return SERVE_STEP_NEXT;
        }
    }
    CCLOG_AS(kLoopName, cc, LOG_DEBUG, "read job %s, mx=%s, domain=%s\n", qe_id_s(qe), mx ? "yes" : "no",
             domain_name(cc->domaininfo));
    // The state and not the mere connection decides, since a connection can be open without a
    // finished login.
    if (cc_getstate(cc) != ZEKTHREADSTATE_BOUND) {
        /* A connection whose login did not finish is not used. */
        if (connector_isconnected(cc))
            connector_disconnect(cc);
        if (connector_connect_ct(ct) != 0) {
            /* The framework has counted the failed connection; the
             * entry waits for the next one. */
            retryornotbusy(qe, cc);
            return SERVE_STEP_NEXT;
        }
        int code = -1;
        if (smtp_login(cc, &code) != 0) {
            CCLOG_AS(kLoopName, cc, LOG_DEBUG, "login failed, got %d\n", code);
            connector_disconnect(cc);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, -1);
            return SERVE_STEP_NEXT;
        }
    }
    // The throttle is asked only once the session is ready, so failed connects and logins use up
    // none of its sending allowance.
    throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    if (connector_plugin_before_send2(cc, qe) != 0)
        return SERVE_STEP_NEXT;
    profiling_start(timer);
    // -1 stays in place if smtp_send fails without setting a code, which tells such a failure
    // apart from a server's refusal.
    int code = -1;
    char errtext[72] = {};
    int rc = smtp_send(cc, qe, &code, errtext);
    if (profiling_enabled) {
        vbuf_t what;
        vbuf_init0(&what);
        vbuf_append(&what, "sending message ");
        vbuf_append(&what, qe_id_s(qe));
        vbuf_append(&what, " on ");
        vbuf_append(&what, cc->nameno);
        profiling_complete(timer, &what);
        vbuf_freeptr(&what);
    }
    // The result is recorded before RSET, which may wait for a reply. RSET clears the half-done
    // transaction so that the next MAIL FROM is not refused; if it fails, the instance is flagged
    // to abort.
    if (rc != 0) {
        connector_after_send(ct, qe, 1, code, errtext[0] ? errtext : nullptr, 0);
        if (smtp_rset(cc) != 0)
            cc_setflags(cc, CC_FLAG_ABORT);
    } else {
        connector_after_send(ct, qe, 1, 0, nullptr, AFTERSEND_FLAG_OK);
    }
    // A requested reconnect waits until the current entry is finished. Clearing the flag keeps the
    // next entry from closing its connection again.
    if (cc_getflags(cc) & CC_FLAG_BOUNCE) {
        hang_up(cc);
        CCLOG_AS(kLoopName, cc, LOG_DEBUG2, "bouncing\n");
        cc_clearflags(cc, CC_FLAG_BOUNCE);
    }
    ZEK_RELAXED_STORE(cc->lastop, std::time(nullptr));
    return SERVE_STEP_DELAY;
}

}  // namespace

void smtp_serve(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    SmtpServe s;
    s.mx = is_mx(cc->connector);
    profiling_init(&s.timer);
    // s lives on this stack frame and comes back to smtp_entry as arg, so it must not be released
    // before connector_serve_outgoing returns. Domains are requested from the framework only for
    // MX.
    serve_steps_t steps = {nullptr, smtp_entry, SERVE_STEPS_MAXFAILSLEEP | (s.mx ? SERVE_STEPS_DOMAIN : 0), &s};
    connector_serve_outgoing(ct, &steps);
    profiling_release(&s.timer);
    CCLOG(cc, LOG_DEBUG, "exit\n");
}

namespace {

// Starts from a zeroed struct, so hooks not named here are null. Connectors keep a pointer to this
// one constant object, which therefore has static lifetime and holds no state of a connector.
const protodriver_t kSmtpClientDriver = [] {
    protodriver_t d = {};
    d.func_logout = smtp_logout;
    d.func_update_retries = smtp_update_retries;
    d.func_serve = smtp_serve;
    return d;
}();

}  // namespace

// The output encodings are set for both directions, while the default character code and its
// conversion concern only connectors that send.
void smtp_connector_defaults(connector_t* connector)
{
    connector->supported_output_encodings = 0x28;
    if (connector->type == CONNECTOR_TYPE_OUTGOING) {
        connector->default_charcode_text_out = 3;
        connector->flags2 |= CONNECTOR_FLAGBIT_CHARCODE_CONVERT;
    }
}

int smtp_connector_address(connector_t* connector, const char* address, const char* subaddress)
{
    (void)address;
    // subaddress must not be NULL, as it is read unchecked. An empty one leaves an earlier value
    // in place; another replaces it, and smtp_send then uses it instead of the destination of its
    // entries.
    if (*subaddress != '\0') {
        zek_free(connector->subaddress);
        connector->subaddress = xstrdup(subaddress);
    }
    return 0;
}

// Sets the message length limit, and on MX connectors an idle timeout, overwriting whatever value
// was there before.
void smtp_connector_addressed(connector_t* connector)
{
    connector->maxmessagelength = 30000;
    if (connector->flags & CONNECTOR_FLAGBIT_MX)
        connector->idletimeout = 300;
}

// Chooses CRAM-MD5 where credentials are configured but no method is. In a test run this makes the
// creation fail with -1; otherwise it is only logged and the connector continues with the default.
void smtp_connector_without_xauth(creation_t* creation, int users)
{
    connector_t* c = creation->connector;
    const char* f = "connector_createone";
    if (c->type == CONNECTOR_TYPE_OUTGOING) {
        // Without a user name xauth is left alone, and while it is NULL smtp_login skips
        // authentication. With the default set, a server that does not offer CRAM-MD5 is refused.
        const char* username = connector_option_get(c, QE_KEY_USERNAME);
        if (username != nullptr && *username != '\0') {
            zek_free(c->xauth);
            c->xauth = xstrdup("CRAM-MD5");
            connector_conflog(c, LOG_ERROR, "%s: Must use XAUTH for %s when USERNAME present. Using default %s.\n", f,
                              c->name, c->xauth);
            if (creation->test)
                creation->rc = -1;
        }
        return;
    }
    if (users) {
        zek_free(c->xauth);
        c->xauth = xstrdup("CRAM-MD5");
        connector_conflog(c, LOG_WARNING, "%s: Must use XAUTH for %s when USERS/USERDB present. Using default %s.\n", f,
                          c->name, c->xauth);
        if (creation->test)
            creation->rc = -1;
    }
}

int smtp_func_setup(connector_t* connector)
{
    connector->protodriver = &kSmtpClientDriver;
    return 0;
}
