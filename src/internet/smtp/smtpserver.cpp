#include "internet/smtp/smtpserver.h"

#include <openssl/crypto.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/encode.h"
#include "base/io.h"
#include "base/md5.h"
#include "base/mem.h"
#include "base/profiling.h"
#include "base/ssl.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "connector/ccconn.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorserve.h"
#include "internet/smtp/smtpclient.h"
#include "internet/smtp/smtpreceive.h"
#include "internet/smtp/smtpsession.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roadreceive.h"
#include "routing/accesstype.h"
#include "routing/ipaccess.h"

smtpserver_tunables_t smtpserver_tunables = {3000, 3000};

namespace {

/* What the server says first, without its line end. */
std::string greeting() { return std::string("220 ") + smtp_hostname() + " ESMTP"; }

constexpr int kLineMax = 4096;
/* The longest line of an AUTH exchange that the gate reads before the
 * log-in (a command begun is bounded by the gate's budget). */
constexpr int kGateLine = 1024;

/* The prompts of AUTH LOGIN: the Base64 forms of "Username:" and
 * "Password:". */
constexpr const char* kUserPrompt = "334 VXNlcm5hbWU6";
constexpr const char* kPasswordPrompt = "334 UGFzc3dvcmQ6";

bool iequal_prefix(std::string_view line, std::string_view word)
{
    if (line.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); i++)
        if (std::toupper(static_cast<unsigned char>(line[i])) != word[i])
            return false;
    return true;
}

/* One AUTH continuation line; false on read failure or time-out. A
 * session not yet logged in waits for it no longer than its log-in time
 * allows: an AUTH begun and left unanswered ends with it. */
bool read_auth_line(connectorchild_t* cc, std::string* out)
{
    int tenths = smtpserver_tunables.auth_tenths;
    int left = connector_login_left(cc);
    if (left == 0)
        return false;
    if (left > 0 && left * 10 < tenths)
        tenths = left * 10;
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    vbuf_t line;
    vbuf_init0(&line);
    int r = smtp_readline(cc, &line, kLineMax, &deadline);
    if (r >= 0) {
        /* A continuation line carries a secret: the PDU log hides it. */
        smtp_pdudumpraw(cc, "****", 4, 1);
        out->assign(vbuf_notnull(&line), static_cast<size_t>(r));
    }
    vbuf_freeptr(&line);
    return r >= 0;
}

/* Whether the gate wrote prompt to the client already, within the frame
 * it handed over. */
bool gate_said(const connectorchild_t* cc, const char* prompt) { return std::strstr(cc->gatesaid, prompt) != nullptr; }

/* A CRAM-MD5 challenge: a random number, the time's microseconds and the
 * host name. */
std::string cram_challenge()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char challenge[160];
    std::snprintf(challenge, sizeof challenge, "<%ld.%d@%.*s>", ssl_random(), static_cast<int>(tv.tv_usec), 63,
                  smtp_hostname());
    return challenge;
}

/* The challenge the gate offered within the frame it handed over; empty
 * when it offered none. */
std::string gate_challenge(const connectorchild_t* cc)
{
    const char* from = std::strstr(cc->gatesaid, "334 ");
    if (from == nullptr)
        return "";
    std::string text(from + 4, std::strcspn(from + 4, "\r\n"));
    return smtp_unbase64(text.c_str());
}

/* The mechanism an AUTH line names (the text after "AUTH ") as the
 * connector takes it: 1 PLAIN, 2 LOGIN, 4 CRAM-MD5, 0 one it does not
 * take. With XAUTH naming one, the text must begin with that name; with
 * XAUTH empty, any of the three. */
int auth_type(const connector_t* c, const char* mech)
{
    if (c->xauth == nullptr)
        return 0;
    if (*c->xauth) {
        int want = 0;
        smtp_parse_auth(c->xauth, &want);
        return strncasecmp(mech, c->xauth, std::strlen(c->xauth)) == 0 ? want : 0;
    }
    std::string_view m(mech);
    if (iequal_prefix(m, "PLAIN"))
        return 1;
    if (m.size() == 5 && iequal_prefix(m, "LOGIN"))
        return 2;
    if (m.size() == 8 && iequal_prefix(m, "CRAM-MD5"))
        return 4;
    return 0;
}

/* The continuation lines a client sends after an AUTH line, each after
 * a prompt: LOGIN its user name and password, CRAM-MD5 its answer to the
 * challenge; 0 for another line. By its words alone: whether the
 * connector takes the mechanism is asked of the line once it is whole. */
int continuations(std::string_view line)
{
    if (iequal_prefix(line, "AUTH LOGIN"))
        return 2;
    if (iequal_prefix(line, "AUTH CRAM-MD5"))
        return 1;
    return 0;
}

/* The whole lines at the start of bytes; -1 when a line, whole or
 * begun, is longer than the gate reads. */
int gate_lines(std::string_view bytes)
{
    int lines = 0;
    for (size_t from = 0;; lines++) {
        size_t end = bytes.find('\n', from);
        size_t length = (end == std::string_view::npos ? bytes.size() : end) - from;
        if (length > static_cast<size_t>(kGateLine))
            return -1;
        if (end == std::string_view::npos)
            return lines;
        from = end + 1;
    }
}

/* The gate's answer to an AUTH line before the log-in, the server's
 * own: a mechanism the connector does not take gets 504, PLAIN without
 * its credentials 535; 0 when the AUTH is for an instance. */
int auth_before_login(const connector_t* c, const std::string& line, int used, vbuf_t* answer)
{
    int type = auth_type(c, line.c_str() + 5);
    if (type == 0) {
        vbuf_append(answer, "504 Unsupported protocol\r\n");
        return used;
    }
    if (type == 1 && line.size() < 12) {
        vbuf_append(answer, "535 auth failure\r\n");
        return used;
    }
    return 0;
}

const char* offered(connector_t* c)
{
    int type = 0;
    if (c->xauth != nullptr && *c->xauth)
        smtp_parse_auth(c->xauth, &type);
    return type == 1 ? "PLAIN" : type == 2 ? "LOGIN" : type == 4 ? "CRAM-MD5" : "CRAM-MD5 LOGIN PLAIN";
}

bool tls_offered(smtpsession_t* s) { return s->cc->connector->tls != 0 && !s->tls; }

/* What a command line asks, as the server looks at it in this order; tls
 * while STARTTLS is offered, authed once AUTH succeeded. */
enum class Verb { Ehlo, Helo, Noop, Rset, Help, Quit, Starttls, NeedTls, Mail, Rcpt, Data, Vrfy, Unknown, Auth, NeedAuth };

Verb verb_of(std::string_view line, const connector_t* c, bool tls, bool authed)
{
    static constexpr struct {
        std::string_view word;
        Verb verb;
    } kAlways[] = {{"EHLO ", Verb::Ehlo}, {"HELO ", Verb::Helo}, {"NOOP", Verb::Noop},
                   {"RSET", Verb::Rset},  {"HELP", Verb::Help},  {"QUIT", Verb::Quit}},
      kMail[] = {{"MAIL ", Verb::Mail}, {"RCPT ", Verb::Rcpt}, {"DATA", Verb::Data}, {"VRFY", Verb::Vrfy}};
    for (const auto& row : kAlways)
        if (iequal_prefix(line, row.word))
            return row.verb;
    if (tls && iequal_prefix(line, "STARTTLS"))
        return Verb::Starttls;
    if (tls && c->tls == 2)
        return Verb::NeedTls;
    if (c->xauth == nullptr || authed) {
        for (const auto& row : kMail)
            if (iequal_prefix(line, row.word))
                return row.verb;
        return Verb::Unknown;
    }
    return iequal_prefix(line, "AUTH ") ? Verb::Auth : Verb::NeedAuth;
}

/* The lines of the answer to EHLO (extended 1) or HELO, without their
 * line ends; STARTTLS is named while tls is offered. */
std::vector<std::string> hello_lines(connector_t* c, bool extended, bool tls, const char* client)
{
    std::vector<std::string> lines;
    if (extended) {
        std::string first = std::string("250-") + smtp_hostname() + " Hello";
        if (*client)
            first += std::string(" ") + client;
        lines.push_back(first);
        if (tls)
            lines.emplace_back("250-STARTTLS");
        lines.push_back(c->xauth != nullptr ? std::string("250 AUTH ") + offered(c) : "250 ok");
        return lines;
    }
    lines.push_back(std::string(c->xauth != nullptr ? "250-" : "250 ") + smtp_hostname() + " Hello " + client);
    if (c->xauth != nullptr)
        lines.push_back(std::string("250 AUTH ") + offered(c));
    return lines;
}

void handle_ehlo(smtpsession_t* s, const char* client)
{
    connectorchild_t* cc = s->cc;
    CCLOG(cc, LOG_DEBUG, "from %s\n", client);
    for (const std::string& line : hello_lines(cc->connector, true, tls_offered(s), client))
        smtp_reply(cc, line.c_str());
}

void handle_helo(smtpsession_t* s, const char* client)
{
    connectorchild_t* cc = s->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "from %s xauth = `%s'\n", client, c->xauth != nullptr ? c->xauth : "(null)");
    for (const std::string& line : hello_lines(c, false, false, client))
        smtp_reply(cc, line.c_str());
}

/* STARTTLS: what was read ahead of it is dropped, and the client starts
 * over with EHLO. */
bool handle_starttls(smtpsession_t* s)
{
    connectorchild_t* cc = s->cc;
    smtp_reply(cc, "220 Ready to start TLS");
    smtp_drop_readahead(cc);
    s->tls = 1;
    smtpsession_clear(s);
    /* A handshake has no more than a log-in: a client that has not
     * logged in what is left of its log-in time, one that needs none
     * (no XAUTH) the log-in time-out. */
    sslinfo_t bounded = *cc->connector->sslinfo;
    int left = connector_login_left(cc);
    if (left < 0)
        left = connector_login_timeout(cc->connector);
    int limit = bounded.handshake_timeout > 0 ? bounded.handshake_timeout : SSL_HANDSHAKE_TIMEOUT_DEFAULT;
    if (left < limit)
        bounded.handshake_timeout = left;
    if (left == 0 || fd_ssl_new(cc->FD, &bounded, 0, nullptr, nullptr) != 1) {
        CCLOG(cc, LOG_ERROR, "TLS failed\n");
        cc_setflags(cc, CC_FLAG_ABORT);
        return false;
    }
    return true;
}

int cram_user(connectorchild_t* cc, char* username)
{
    /* The gate that read the answer offered the challenge itself. */
    std::string offer = gate_challenge(cc);
    if (offer.empty()) {
        offer = cram_challenge();
        CCLOG(cc, LOG_DEBUG, "Offering '%s'\n", offer.c_str());
        smtp_reply(cc, (std::string("334 ") + smtp_base64(offer.data(), static_cast<int>(offer.size()))).c_str());
    }
    const char* challenge = offer.c_str();
    std::string line;
    if (!read_auth_line(cc, &line))
        return -1;
    std::string answer = smtp_unbase64(line.c_str());
    size_t space = answer.rfind(' ');
    if (answer.size() > 255 || space == std::string::npos || space > 255)
        return -1;
    std::string user = answer.substr(0, space);
    std::string digest = answer.substr(space + 1);
    std::snprintf(username, 256, "%s", user.c_str());
    accessuser_t* au = accessuser_getau(cc, user.c_str());
    if (au == nullptr)
        return -1;
    int rc = -1;
    /* Only a password kept in plain text can key the digest. */
    if (au->password != nullptr && au->crypt_password == nullptr && !(au->flags & ACCESSUSER_FLAG_MD5)) {
        unsigned char mac[16];
        char hex[33];
        if (hmac_md5(challenge, static_cast<int>(std::strlen(challenge)), au->password,
                     static_cast<int>(std::strlen(au->password)), mac) == 0) {
            for (int i = 0; i < 16; i++)
                std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
            if (digest.size() == 32 && CRYPTO_memcmp(hex, digest.data(), 32) == 0 && access_validate(cc, au) == 0) {
                connector_set_au(cc, au);
                rc = 0;
            }
        }
    }
    accessuser_release(cc, au);
    return rc;
}

int validated_user(int type, connectorchild_t* cc, const char* line, char* username)
{
    std::string user, password;
    if (type == 1) {
        if (std::strlen(line) < 12)
            return -1;
        std::string token = smtp_unbase64(line + 11);
        size_t a = token.find('\0');
        size_t b = a == std::string::npos ? a : token.find('\0', a + 1);
        if (b == std::string::npos)
            return -1;
        user = token.substr(a + 1, b - a - 1);
        password = token.substr(b + 1);
        CCLOG(cc, LOG_DEBUG, "Got username `%s', password `****'\n", user.c_str());
    } else if (type == 2) {
        std::string l;
        /* Prompts the gate wrote already are not written again. */
        if (!gate_said(cc, kUserPrompt))
            smtp_reply(cc, kUserPrompt);
        if (!read_auth_line(cc, &l))
            return -1;
        user = smtp_unbase64(l.c_str());
        CCLOG(cc, LOG_DEBUG, "Read username '%s'\n", user.c_str());
        if (!gate_said(cc, kPasswordPrompt))
            smtp_reply(cc, kPasswordPrompt);
        if (!read_auth_line(cc, &l)) {
            CCLOG(cc, LOG_DEBUG, "Read password failed\n");
            return -1;
        }
        password = smtp_unbase64(l.c_str());
    } else {
        return cram_user(cc, username);
    }
    if (user.size() > 255 || user.find('\0') != std::string::npos)
        return -1;
    std::snprintf(username, 256, "%s", user.c_str());
    return accessuser_login(cc, user.c_str(), password.c_str()) == 0 ? 0 : -1;
}

}  // namespace

const char* smtp_hostname(void)
{
    static thread_local char host[64];
    if (gethostname(host, sizeof host - 1) != 0)
        std::snprintf(host, sizeof host, "localhost");
    host[63] = '\0';
    return host;
}

int smtp_first_frame(const char* bytes, int len)
{
    const char* end = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(len)));
    if (end == nullptr)
        return 0;
    /* An AUTH that asks for continuation lines is one frame with them. */
    for (int more = continuations(std::string_view(bytes, static_cast<size_t>(end - bytes))); more > 0; more--) {
        end = static_cast<const char*>(std::memchr(end + 1, '\n', static_cast<size_t>(bytes + len - end - 1)));
        if (end == nullptr)
            return 0;
    }
    return 1;
}

int smtp_before_login(connector_t* c, const char* bytes, int len, vbuf_t* answer)
{
    const char* end = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(len)));
    if (end == nullptr)
        return 0;
    int used = static_cast<int>(end - bytes) + 1;
    std::string line(bytes, static_cast<size_t>(used - 1));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    auto reply = [answer](const std::string& text) {
        vbuf_append(answer, text.c_str());
        vbuf_append(answer, "\r\n");
    };
    /* An empty line is ignored, as the server ignores it. */
    if (line.empty())
        return used;
    switch (verb_of(line, c, c->tls != 0, false)) {
    case Verb::Ehlo:
    case Verb::Helo: {
        bool extended = iequal_prefix(line, "EHLO ");
        for (const std::string& text : hello_lines(c, extended, c->tls != 0, line.c_str() + 5))
            reply(text);
        return used;
    }
    case Verb::Noop:
        reply("250 ok");
        return used;
    case Verb::Rset:
        reply("250 Reset state");
        return used;
    case Verb::Help:
        reply("214 No help available");
        return used;
    case Verb::Quit:
        reply("221 Closing connection");
        return -used;
    case Verb::NeedTls:
        reply("530 Must issue a STARTTLS command first");
        return used;
    case Verb::Rcpt:
    case Verb::Data:
        /* No sender can have been given yet. */
        reply("503 Need MAIL first");
        return used;
    case Verb::Vrfy:
        reply("252 We will probably sort it out...");
        return used;
    case Verb::Unknown:
        reply("502 Command unrecognized");
        return used;
    case Verb::NeedAuth:
        reply("530 Authentication required");
        return used;
    case Verb::Auth:
        return auth_before_login(c, line, used, answer);
    case Verb::Starttls:
    case Verb::Mail:
        break;
    }
    return 0;
}

int smtp_gate_prompt(connector_t* c, const char* bytes, int len, int* said, vbuf_t* answer)
{
    std::string_view rest(bytes, static_cast<size_t>(len));
    /* A command begun is the budget's, as a first frame is. */
    if (rest.find('\n') == std::string_view::npos)
        return 0;
    int lines = gate_lines(rest);
    if (lines < 0) {
        vbuf_append(answer, "500 Line too long\r\n");
        return -len;
    }
    /* The AUTH line is judged once, as a whole frame would be: one the
     * connector does not take is answered here. */
    if (*said == 0) {
        int used = smtp_before_login(c, bytes, static_cast<int>(rest.find('\n') + 1), answer);
        if (used != 0)
            return used;
    }
    /* A prompt for each line so far, up to the mechanism's. */
    int more = continuations(rest);
    int owed = std::min(lines, more);
    for (int prompt = *said + 1; prompt <= owed; prompt++) {
        if (more == 1) {
            std::string challenge = cram_challenge();
            vbuf_append(answer, ("334 " + smtp_base64(challenge.data(), static_cast<int>(challenge.size()))).c_str());
        } else {
            vbuf_append(answer, prompt == 1 ? kUserPrompt : kPasswordPrompt);
        }
        vbuf_append(answer, "\r\n");
    }
    *said = std::max(*said, owed);
    return 0;
}

/* A first command is short: EHLO or HELO and a host name; an AUTH
 * with its continuation lines is three lines. */
const gate_row_t smtp_gate_row = {
    4 * kGateLine,
    smtp_first_frame,
    "421 Timeout, closing the connection\r\n",
    "500 Line too long\r\n",
    "421 Too many connections, try again later\r\n",
    [](connector_t*, vbuf_t* out) {
        vbuf_append(out, greeting().c_str());
        vbuf_append(out, "\r\n");
    },
    smtp_before_login,
    nullptr,
    nullptr,
    smtp_gate_prompt,
};

void smtp_parse_auth(const char* text, int* type)
{
    std::string_view t(text);
    if (iequal_prefix(t, "PLAIN"))
        *type = 1;
    else if (t.size() == 5 && iequal_prefix(t, "LOGIN"))
        *type = 2;
    else if (t.size() == 8 && iequal_prefix(t, "CRAM-MD5"))
        *type = 4;
    else
        *type = 0;
}

int smtp_handle_auth(connectorchild_t* cc, const char* line, smtpsession_t* s)
{
    connector_t* c = cc->connector;
    const char* mech = line + 5;
    int type = auth_type(c, mech);
    if (type == 0 && *c->xauth)
        CCLOG(cc, LOG_WARNING, "Bad protocol '%s' != '%s'\n", mech, c->xauth);
    else if (type == 0)
        CCLOG(cc, LOG_WARNING, "Bad auth protcol '%s'\n", mech);
    if (type == 0) {
        smtp_reply(cc, "504 Unsupported protocol");
        return -1;
    }
    char username[256] = {};
    if (validated_user(type, cc, line, username) != 0) {
        smtp_reply(cc, "535 auth failure");
        return -1;
    }
    s->seenauth = 1;
    smtp_reply(cc, "235 Go Ahead");
    return 0;
}

int smtp_islocal(connectorchild_t* cc, const char* address)
{
    pbuf_t* domains = cc->connector->localdomains;
    if (domains == nullptr || pbuf_size(domains) == 0)
        return 0;
    const char* at = std::strchr(address, '@');
    if (at == nullptr)
        return 1;
    for (int i = 0; i < pbuf_size(domains); i++) {
        const char* d = static_cast<const char*>(pbuf_getat(domains, i));
        if (d != nullptr && std::strcmp(d, at + 1) == 0)
            return 1;
    }
    return 0;
}

int smtp_addrparse(smtpsession_t* s, const char* line, address_t* address)
{
    const char* lt = std::strchr(line, '<');
    if (lt == nullptr)
        return -1;
    const char* p = lt + 1;
    while (*p == ' ')
        p++;
    const char* gt = std::strchr(p, '>');
    if (gt == nullptr)
        return -1;
    const char* end = gt;
    while (end > p && end[-1] == ' ')
        end--;
    vbuf_init(&address->formatted);
    vbuf_append2(&address->formatted, p, static_cast<int>(end - p));
    std::string_view rest(gt + 1);
    while (!rest.empty()) {
        while (!rest.empty() && rest[0] == ' ')
            rest.remove_prefix(1);
        if (rest.empty())
            break;
        size_t eq = rest.find('=');
        size_t sp = rest.find(' ');
        if (eq == std::string_view::npos || (sp != std::string_view::npos && sp < eq))
            break;
        std::string_view key = rest.substr(0, eq + 1);
        std::string_view value = rest.substr(eq + 1, sp == std::string_view::npos ? std::string_view::npos : sp - eq - 1);
        CCLOG(s->cc, LOG_DEBUG2, "address arg (len %d) `%.*s' -> `%.*s'\n", static_cast<int>(key.size()),
              static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()), value.data());
        if (key == "RET=") {
            vbuf_init(&s->ret);
            vbuf_append2(&s->ret, value.data(), static_cast<int>(value.size()));
        } else if (key == "ENVID=") {
            vbuf_init(&s->envid);
            vbuf_append2(&s->envid, value.data(), static_cast<int>(value.size()));
        } else if (key == "NOTIFY=") {
            address->dlr = !value.empty() && std::string_view("NEVER").starts_with(value) ? 0 : 1;
        } else if (key == "ORCPT=") {
            vbuf_init(&address->orig);
            vbuf_append2(&address->orig, value.data(), static_cast<int>(value.size()));
        }
        if (sp == std::string_view::npos)
            break;
        rest.remove_prefix(sp);
    }
    return 0;
}

int smtp_handle_mail(smtpsession_t* s, const char* line)
{
    connectorchild_t* cc = s->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "from %s\n", line);
    if (connectors_totalqueuesizeexceeded(c, s->ct)) {
        CCLOG(cc, LOG_ERROR, "Server Busy or Out Of Storage\n");
        smtp_reply(cc, "452 server busy or out of storage");
        return -1;
    }
    if (s->from != nullptr) {
        smtp_reply(cc, "503 MAIL already received");
        return -1;
    }
    address_t* a = address_create();
    if (smtp_addrparse(s, line, a) != 0) {
        address_free(a);
        smtp_reply(cc, "555 syntax error");
        return -1;
    }
    if (vbuf_length(&a->formatted) == 0) {
        const char* dflt = c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_IN].address;
        if (dflt != nullptr)
            vbuf_append(&a->formatted, dflt);
    }
    vbuf_appendbuf(&a->orig, &a->formatted);
    int local = smtp_islocal(cc, vbuf_notnull(&a->formatted));
    int forced = 0;
    bool ok = true;
    if (local && !ipaccess_isok(c->localips, &cc->remoteaddr))
        ok = false;
    if (ok && connector_formatsource(cc, &a->formatted, c->default_msgtype, &forced) != 0)
        ok = false;
    if (!ok) {
        address_free(a);
        smtp_reply(cc, "591 access denied");
        return -1;
    }
    s->fromlocal = local;
    s->from = a;
    smtp_reply(cc, "250 ok");
    return 0;
}

int smtp_handle_rcpt(smtpsession_t* s, const char* line)
{
    connectorchild_t* cc = s->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "rcpt to %s\n", line);
    if (s->from == nullptr) {
        smtp_reply(cc, "503 Need MAIL first");
        return -1;
    }
    if (pbuf_size(s->recipients) >= SMTP_MAX_RECIPIENTS) {
        smtp_reply(cc, "452 too many recipients");
        return -1;
    }
    address_t* a = address_create();
    a->dlr = -1;
    if (smtp_addrparse(s, line, a) != 0) {
        address_free(a);
        smtp_reply(cc, "555 syntax error");
        return -1;
    }
    bool nolocal = c->localdomains == nullptr || pbuf_size(c->localdomains) == 0;
    if (!(nolocal || s->fromlocal || smtp_islocal(cc, vbuf_notnull(&a->formatted))) ||
        connector_formatdest(cc, &a->formatted, c->default_msgtype) != 0) {
        address_free(a);
        smtp_reply(cc, "591 access denied");
        return -1;
    }
    CCLOG(cc, LOG_DEBUG2, "Add recipient %s\n", vbuf_notnull(&a->formatted));
    smtpsession_addto(s, a);
    smtp_reply(cc, "250 ok");
    return 0;
}

int smtp_handle_data(smtpsession_t* s)
{
    connectorchild_t* cc = s->cc;
    connector_t* c = cc->connector;
    if (s->from == nullptr) {
        smtp_reply(cc, "503 Need MAIL first");
        return -1;
    }
    if (pbuf_size(s->recipients) == 0) {
        smtp_reply(cc, "503 Need RCPT first");
        return -1;
    }
    CCLOG(cc, LOG_DEBUG, "enter\n");
    smtp_reply(cc, "354 Enter mail \".\" ends");
    deadline_t deadline;
    deadline_init(smtpserver_tunables.data_tenths, &deadline);
    int maxlen = c->maxmessagelength > 0 ? c->maxmessagelength : 30000;
    vbuf_t text, line;
    vbuf_init3(&text, 64 * 1024, 64 * 1024);
    vbuf_init0(&line);
    bool toolarge = false, longline = false, inheader = true, first = true;
    int rows = 0, bodylen = 0, rc = 0;
    for (;;) {
        int r = smtp_readline(cc, &line, kLineMax, &deadline);
        if (r == -3) {
            /* The rest of the mail is read and dropped; the session goes
             * on. */
            longline = true;
            continue;
        }
        if (r < 0) {
            /* The rest of the mail would arrive as commands: the
             * connection ends here. */
            CCLOG(cc, LOG_DEBUG, "%s read error\n", cc->nameno);
            if (r != -2)
                smtp_reply(cc, "451 timeout waiting for the mail text");
            rc = -2;
            break;
        }
        const char* l = vbuf_notnull(&line);
        if (r == 1 && l[0] == '.')
            break;
        rows++;
        /* Every line that starts with a dot was stuffed by the client. */
        if (l[0] == '.') {
            l++;
            r--;
        }
        if (r == 0)
            inheader = false;
        if (toolarge || vbuf_length(&text) + r + 2 > maxlen) {
            toolarge = true;
            continue;
        }
        if (!first)
            vbuf_append(&text, "\r\n");
        first = false;
        vbuf_append2(&text, l, r);
        if (!inheader)
            bodylen += r + 2;
    }
    if (rc == 0) {
        CCLOG(cc, LOG_DEBUG, "%s read %d rows\n", cc->nameno, rows);
        smtp_pdudumpraw(cc, vbuf_notnull(&text), vbuf_length(&text), 1);
        CCLOG(cc, LOG_DEBUG, "read %d/%d bytes in %d rows, maxmessagelength %d\n", vbuf_length(&text), bodylen, rows,
              maxlen);
        if (longline) {
            smtp_reply(cc, "500 Line too long");
            rc = -1;
        } else if (toolarge) {
            smtp_reply(cc, "552 Invalid message size");
            rc = -1;
        } else if ((connector_getflags(c, 0) & CONNECTOR_FLAGBIT_REJECT_EMPTY) && bodylen <= 2) {
            CCLOG(cc, LOG_INFO, "rejecting empty message to %s on the way in\n",
                  pbuf_size(s->recipients) > 0
                      ? vbuf_notnull(&static_cast<address_t*>(pbuf_getat(s->recipients, 0))->formatted)
                      : "");
            smtp_reply(cc, "552 Invalid message size");
            smtpsession_clear(s);
            rc = -1;
        } else {
            if (inheader) {
                /* No empty line: all of it is body. */
                vbuf_insert(&text, "\r\n");
            }
            if (smtp_receive_mail(s, vbuf_notnull(&text), vbuf_length(&text)) == 1)
                smtpsession_clear(s);
            else
                rc = -1;
        }
    }
    vbuf_freeptr(&text);
    vbuf_freeptr(&line);
    return rc;
}

void smtp_server(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    smtpsession_t* s = smtpsession_create(ct);
    /* Without XAUTH a client has nothing to log in with: its session is
     * bound from the start (the gate answered what it said before its
     * first MAIL), and only its idle time-out bounds it. */
    if (c->xauth == nullptr && cc_getstate(cc) == ZEKTHREADSTATE_CONNECTED)
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    if (!cc->greeted)
        smtp_reply(cc, greeting().c_str());
    vbuf_t linebuf;
    vbuf_init0(&linebuf);
    profiling_t watch;
    profiling_init(&watch);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue) {
            /* The connector is held: the client waits. */
            xpause(100);
            continue;
        }
        if (cc_getflags(cc) & CC_FLAG_ABORT)
            break;
        deadline_t deadline;
        deadline_init(10, &deadline);
        int r = smtp_readline(cc, &linebuf, kLineMax, &deadline);
        if (r == -2)
            break;
        if (r == -3) {
            smtp_reply(cc, "502 Command unrecognized");
            continue;
        }
        if (r <= 0)
            continue;
        std::string line(vbuf_notnull(&linebuf), static_cast<size_t>(r));
        if (iequal_prefix(line, "AUTH "))
            smtp_pdudumpraw(cc, "AUTH ****", 9, 1);
        else
            smtp_pdudumpraw(cc, line.c_str(), r, 1);
        profiling_start(&watch);
        smtp_last_reply_code = 0;
        bool timed = false;
        bool quit = false;
        switch (verb_of(line, c, tls_offered(s), s->seenauth != 0)) {
        case Verb::Ehlo:
            handle_ehlo(s, line.c_str() + 5);
            break;
        case Verb::Helo:
            handle_helo(s, line.c_str() + 5);
            break;
        case Verb::Noop:
            smtp_reply(cc, "250 ok");
            break;
        case Verb::Rset:
            smtpsession_clear(s);
            smtp_reply(cc, "250 Reset state");
            break;
        case Verb::Help:
            smtp_reply(cc, "214 No help available");
            break;
        case Verb::Quit:
            smtp_reply(cc, "221 Closing connection");
            quit = true;
            break;
        case Verb::Starttls:
            timed = true;
            quit = !handle_starttls(s);
            break;
        case Verb::NeedTls:
            smtp_reply(cc, "530 Must issue a STARTTLS command first");
            break;
        case Verb::Mail:
            smtp_handle_mail(s, line.c_str());
            break;
        case Verb::Rcpt:
            smtp_handle_rcpt(s, line.c_str());
            break;
        case Verb::Data:
            timed = true;
            quit = smtp_handle_data(s) == -2;
            break;
        case Verb::Vrfy:
            smtp_reply(cc, "252 We will probably sort it out...");
            break;
        case Verb::Unknown:
            smtp_reply(cc, "502 Command unrecognized");
            break;
        case Verb::Auth:
            timed = true;
            /* A refused log-in ends the instance's hold at once: the
             * client tries again at the gate, or is closed. */
            if (smtp_handle_auth(cc, line.c_str(), s) != 0) {
                cc_refuse_login(cc);
                quit = true;
            }
            break;
        case Verb::NeedAuth:
            CCLOG(cc, LOG_DEBUG, "Not 'AUTH '\n");
            smtp_reply(cc, "530 Authentication required");
            break;
        }
        /* Only what the server took counts as activity. */
        if (smtp_last_reply_code > 0 && smtp_last_reply_code < 400)
            ZEK_RELAXED_STORE(cc->lastop, std::time(nullptr));
        if (timed && profiling_enabled) {
            vbuf_t what;
            vbuf_init0(&what);
            vbuf_append(&what, "incoming command ");
            vbuf_append(&what, iequal_prefix(line, "AUTH ") ? "AUTH ****" : line.c_str());
            vbuf_append(&what, " on ");
            vbuf_append(&what, cc->nameno);
            profiling_complete(&watch, &what);
            vbuf_freeptr(&what);
        }
        /* What the gate said belonged to the frame it handed over. */
        cc->gatesaid[0] = '\0';
        if (quit)
            break;
    }
    profiling_release(&watch);
    vbuf_freeptr(&linebuf);
    smtpsession_free(s);
}
