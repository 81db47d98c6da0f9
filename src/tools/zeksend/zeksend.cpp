/* zeksend: submits one message, or every line of a batch file, over XLP
 * to the server (the default), over UCP, CIMD2 or SMPP through the
 * server's own protocol drivers, or as an MMS PDU posted over HTTP (MM1,
 * EAIF), and ends with an exit status that tells the outcome. */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/avl.h"
#include "base/charset.h"
#include "base/encode.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/matcher.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "base/util.h"
#include "base/version.h"
#include "connector/connector.h"
#include "connector/connectorsend.h"
#include "internet/http/http.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "model/xlpcodec.h"
#include "road/roadsplit.h"
#include "smsc/cimd2/cimd2.h"
#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smppquery.h"
#include "smsc/smscio.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucpsession.h"
#include "tools/common/client.h"

namespace {

constexpr int kMaxOptions = 100;
constexpr size_t kMaxMessage = 65536;
constexpr size_t kMaxRecipient = 255;
/* How long the answer of a UCP, CIMD2 or SMPP request may take, tenths
 * of a second; that of an HTTP post. */
constexpr int kResponseTimeout = 50;
constexpr int kHttpTimeout = 250;
/* The result of a refusing answer (printed with the peer's status). */
constexpr int kRefused = -2;
/* The status of a message the tool does not take (ESME_RX_T_APPN, a
 * temporary application error): the server keeps it for another try. */
constexpr int kSmppTemporaryError = 0x64;
/* The highest UCP transaction number. */
constexpr int kUcpMaxTrn = 99;
/* A batch that could not be read or has a line of the wrong shape. */
constexpr int kBatchWrongInput = 4;

xlp_oh_t* smsoh = nullptr;
std::string recipient;
bool have_recipient = false;
std::string message;
bool have_message = false;
int operation = XLP_SMSCOP_SEND;
int xargs = 2;
int hexencoded = 0;
char* batchfile = nullptr;
char* fromfile = nullptr;
char* uri = nullptr;
int waitdlr = 0;
int foundmessage = 0;
int founddestaddr = 0;
int smscop_query = 0;
std::string query_id;
bool have_query_id = false;

const struct {
    const char* name;
    int protocol;
} kProtocols[] = {
    {"XLP", PROTOCOL_XLP},   {"UCP", PROTOCOL_UCP}, {"CIMD2", PROTOCOL_CIMD2}, {"SMPP", PROTOCOL_SMPP},
    {"OIS", PROTOCOL_OIS},   {"MM1", PROTOCOL_MM1}, {"EAIF", PROTOCOL_EAIF},
};

void print_program_help()
{
    static const char* const lines[] = {
        "Syntax:\nzeksend [options] recipient \"message\"\n",
        "Options:",
        "--help                    Display this help information",
        "--host <host>             Server hostname/IP",
        "--port <port>             Server port",
        "--username <username>     Username for authentication",
        "--password <password>     Password for authentication",
        "--hex                     Message is hex encoded",
        "--quiet | -q              Do not output message id",
        "--batch | -b <filename>   Batch send",
        "--option | -o <key=value> Message option",
        "--protocol <protocol>     Use a different protocol than XLP",
        "--file <filename>         Read the message body from a file",
        "--url <url>               URL to use for the HTTP based protocols",
        "--debug                   Print debug info",
    };
    for (const char* line : lines)
        std::printf("%s\n", line);
}

/* Stores one option of the message: UDH, and MESSAGE under --hex, are
 * hex-decoded and replace an earlier one; the rest are appended. */
void sms_option_add(int key, const char* value, int len)
{
    if (len < 0)
        len = static_cast<int>(std::strlen(value));
    if (key == XLP_KEY_UDH || (key == XLP_KEY_MESSAGE && hexencoded)) {
        std::string decoded(static_cast<size_t>(len) / 2 + 1, '\0');
        int n = hex_decode2(std::string(value, static_cast<size_t>(len)).c_str(), decoded.data(), len);
        xlp_option_replace2(smsoh, key, decoded.data(), n);
        return;
    }
    xlp_option_add2(smsoh, key, value, len);
}

/* One --option key=value; -1 for a value without "=". */
int parse_message_option(const char* arg)
{
    const char* eq = std::strchr(arg, '=');
    if (eq == nullptr) {
        std::printf("Missing '=' in -o parameter\n");
        return -1;
    }
    std::string keytext(arg, static_cast<size_t>(eq - arg));
    int key = xlp_option_key_get(keytext.c_str());
    if (key < 0) {
        std::printf("Invalid message option %s.\n", keytext.c_str());
        return 0;
    }
    if (key == 0)
        return 0;
    const char* value = eq + 1;
    if (key == XLP_KEY_MESSAGE) {
        foundmessage = 1;
        message.assign(value, std::min(std::strlen(value), kMaxMessage));
        have_message = true;
    }
    if (key == XLP_KEY_DESTADDR)
        founddestaddr = 1;
    if (key == XLP_KEY_SMSCOP && std::atoi(value) == XLP_SMSCOP_QUERY)
        smscop_query = 1;
    if (key == XLP_KEY_MESSAGEIDIN) {
        query_id = value;
        have_query_id = true;
    }
    sms_option_add(key, value, -1);
    return 0;
}

/* Whether arg is the option name in its two-dash or one-dash form. */
bool is_option(const char* arg, const char* name)
{
    return std::strcmp(arg, name) == 0 || std::strcmp(arg, name + 1) == 0;
}

bool set_protocol(const char* name)
{
    for (const auto& row : kProtocols) {
        if (std::strcmp(name, row.name) == 0) {
            client_protocol = row.protocol;
            return true;
        }
    }
    std::printf("Invalid protocol.\n");
    return client_protocol != 0;
}

/* The ports --url names are port numbers; else it says which is not. */
bool url_ports_valid(const char* text)
{
    vbuf_t bad;
    vbuf_init0(&bad);
    bool valid = url_check_ports(text, &bad) == 0;
    if (!valid)
        std::printf("Invalid port `%s' in --url: a port is a number from 1 to 65535.\n", vbuf_notnull(&bad));
    vbuf_freeptr(&bad);
    return valid;
}

}  // namespace

extern "C" int get_options(int argc, char** argv)
{
    bool bad = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char* a = argv[i];
        if (client_option(argc, argv, &i))
            continue;
        if (is_option(a, "--help")) {
            version_info();
            print_program_help();
            std::exit(0);
        } else if (is_option(a, "--protocol")) {
            checkarg(a, i, argc);
            if (!set_protocol(argv[++i]))
                bad = true;
        } else if (is_option(a, "--hex")) {
            hexencoded = 1;
        } else if (std::strcmp(a, "--quiet") == 0 || std::strcmp(a, "-q") == 0) {
            quiet = 1;
        } else if (std::strcmp(a, "--batch") == 0 || std::strcmp(a, "-b") == 0) {
            checkarg(a, i, argc);
            client_setting_set(&batchfile, argv[++i]);
            xargs = 0;
        } else if (is_option(a, "--file")) {
            checkarg(a, i, argc);
            client_setting_set(&fromfile, argv[++i]);
            xargs = 1;
        } else if (std::strcmp(a, "--option") == 0 || std::strcmp(a, "-o") == 0) {
            checkarg(a, i, argc);
            if (parse_message_option(argv[++i]) != 0)
                bad = true;
        } else if (is_option(a, "--url")) {
            checkarg(a, i, argc);
            client_setting_set(&uri, argv[++i]);
            if (!url_ports_valid(uri))
                bad = true;
        } else if (is_option(a, "--query")) {
            operation = XLP_SMSCOP_QUERY;
        } else if (is_option(a, "--waitdlr")) {
            checkarg(a, i, argc);
            waitdlr = std::atoi(argv[++i]);
        } else if (is_option(a, "--debug") || is_option(a, "--debug2")) {
            xloglevel = LOG_DEBUG2;
            logstdout = 1;
        } else {
            fail_invalidoption("zeksend", a);
            bad = true;
        }
    }
    if (founddestaddr && (foundmessage || fromfile != nullptr))
        xargs = 0;
    if (smscop_query)
        xargs = 0;
    if (bad || argc - i != xargs)
        return -1;
    if (xargs >= 1) {
        recipient = argv[i];
        have_recipient = true;
        if (recipient.size() > kMaxRecipient) {
            std::printf("Recipient longer than %zu characters.\n", kMaxRecipient);
            return -1;
        }
    }
    if (xargs >= 2) {
        if (operation <= XLP_SMSCOP_SEND3) {
            message.assign(argv[i + 1], std::min(std::strlen(argv[i + 1]), kMaxMessage));
            have_message = true;
        } else if (!have_query_id) {
            query_id = argv[i + 1];
            have_query_id = true;
        }
    }
    if (operation == XLP_SMSCOP_QUERY && client_protocol != PROTOCOL_SMPP) {
        std::printf("A query needs --protocol SMPP.\n");
        return -1;
    }
    if (hexencoded && batchfile == nullptr && have_message && !valid_hexmessage(message.c_str())) {
        std::printf("Not a valid hex message.\n");
        return -1;
    }
    return i;
}

namespace {

/* The file's content as the message; -1 (after printing why) when it
 * cannot be read whole. */
int loadfile(const char* name, std::string* out)
{
    struct stat st {};
    if (stat(name, &st) != 0) {
        std::printf("Couldn't open `%s': %s\n", name, std::strerror(errno));
        return -1;
    }
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) {
        std::printf("Couldn't open `%s'\n", name);
        return -1;
    }
    out->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = std::fread(out->data(), 1, out->size(), f);
    std::fclose(f);
    if (got != out->size()) {
        std::printf("Couldn't load all data from `%s' (got %d, wanted %d)\n", name, static_cast<int>(got),
                    static_cast<int>(out->size()));
        return -1;
    }
    return 0;
}

/* The bytes a message text stands for: hex-decoded under --hex. */
std::string message_bytes(const std::string& text)
{
    if (!hexencoded)
        return text;
    std::string decoded(text.size() / 2 + 1, '\0');
    int n = hex_decode2(text.c_str(), decoded.data(), static_cast<int>(text.size()));
    decoded.resize(static_cast<size_t>(n));
    return decoded;
}

void flush_out() { std::fflush(stdout); }

/* The id the peer gave the message, on a line of its own as over XLP;
 * nothing under --quiet or when the answer has none. */
void print_id(const char* id)
{
    if (!quiet && id != nullptr && *id != '\0')
        std::printf("%s\n", id);
}

/* The id of the message a receipt reports: its receipted_message_id, else
 * the "id:" word of its text. */
std::string receipt_id(const smpp_op_t* op)
{
    if (vbuf_length(&op->receipted_message_id) > 0)
        return std::string(vbuf_notnull(&op->receipted_message_id), vbuf_length(&op->receipted_message_id));
    std::string text(vbuf_notnull(&op->shortmessage), vbuf_length(&op->shortmessage));
    if (text.rfind("id:", 0) != 0)
        return {};
    return text.substr(3, text.find(' ') == std::string::npos ? std::string::npos : text.find(' ') - 3);
}

/* Writes the answer to a request of the server: the header, and for a
 * deliver_sm or data_sm the empty message_id its answer carries. */
void smpp_answer(const smpp_header_t* request, int status)
{
    char storage[SMPP_HEADER_SIZE + 1];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    if (request->command_id == SMPP_DELIVER_SM || request->command_id == SMPP_DATA_SM) {
        smpp_header_t header = {0, request->command_id | SMPP_RESPONSE_BIT, status, request->trn};
        vbuf_t body;
        vbuf_init0(&body);
        vbuf_appendbyte(&body, '\0');
        smpp_build_record(&out, &header, &body);
        vbuf_freeptr(&body);
    } else {
        smpp_build_error_response(&out, request, status);
    }
    smsc_write_now(client_cc, vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
}

/* Answers a request of the server that is not what the tool waits for: a
 * message (a deliver_sm the user's own client should have) with a
 * temporary error, so that the server keeps it; enquire_link and unbind
 * with success. 1 when the server unbound, which ends the wait. */
int smpp_answer_other(const smpp_op_t* op)
{
    unsigned int id = op->header.command_id;
    if (id & SMPP_RESPONSE_BIT)
        return 0;
    bool link = id == SMPP_ENQUIRE_LINK || id == SMPP_UNBIND;
    xlog(LOG_DEBUG, "%s: answering %s %d with status %d\n", "zeksend", smpp_opname(id), op->header.trn,
         link ? SMPP_STATUS_OK : kSmppTemporaryError);
    smpp_answer(&op->header, link ? SMPP_STATUS_OK : kSmppTemporaryError);
    return id == SMPP_UNBIND ? 1 : 0;
}

/* Reads PDUs into op (initialised) until wanted(op) holds, answering every
 * other request of the server meanwhile; SMPP_READ_OK with op holding the
 * one wanted, else the reader's code (SMPP_READ_TIMEOUT once the deadline
 * has passed, SMPP_READ_CLOSED after the server unbound). */
template <typename Wanted>
int smpp_await(smpp_op_t* op, char* storage, int size, const deadline_t* deadline, Wanted wanted)
{
    for (;;) {
        if (deadline_remains(deadline, nullptr) != 0)
            return SMPP_READ_TIMEOUT;
        int rc = smpp_read_operation(client_cc->FD, client_cc->nameno, client_cc->interfaceversion, op, deadline);
        if ((rc != SMPP_READ_OK && rc != SMPP_READ_BADBODY) || wanted(op))
            return rc;
        bool unbound = false;
        if (rc == SMPP_READ_OK)
            unbound = smpp_answer_other(op) != 0;
        else if ((op->header.command_id & SMPP_RESPONSE_BIT) == 0)
            smpp_answer(&op->header, op->parse_status);
        smpp_op_clear(op);
        smpp_op_init(op, storage, size);
        if (unbound)
            return SMPP_READ_CLOSED;
    }
}

/* Report wait of SMPP: the receipt of the message just sent (any receipt
 * when its id is unknown), answered as taken; other messages the server
 * sends meanwhile are answered with a temporary error. */
void smpp_getdlr(const std::string& id)
{
    smpp_op_t op;
    char storage[4000];
    smpp_op_init(&op, storage, sizeof storage);
    deadline_t deadline;
    deadline_init(waitdlr * 10, &deadline);
    auto report = [&id](const smpp_op_t* o) {
        unsigned int command = o->header.command_id;
        return (command == SMPP_DELIVER_SM || command == SMPP_DATA_SM) && smpp_op_is_receipt(o) &&
               (id.empty() || receipt_id(o) == id);
    };
    if (smpp_await(&op, storage, sizeof storage, &deadline, report) == SMPP_READ_OK) {
        smpp_answer(&op.header, SMPP_STATUS_OK);
        std::printf("Command %x", op.header.command_id);
        if (op.header.command_id == SMPP_DELIVER_SM && op.esm_class >= 0 && (op.esm_class & 0x04))
            std::printf(" (DLR)");
        std::printf("\nState %d\n", op.message_state2);
    }
    smpp_op_clear(&op);
}

/* Report wait of CIMD2: one more operation, not answered. */
void cimd2_getdlr()
{
    cimd2_op_t op;
    char storage[CIMD2_READ_SIZE];
    cimd2_op_init(&op, storage, sizeof storage);
    deadline_t deadline;
    deadline_init(waitdlr * 10, &deadline);
    if (cimd2_read_operation(client_cc, &op, &deadline) == 0) {
        std::printf("Command %d (err %d)\n", static_cast<int>(op.header.operation),
                    op.field_errorcode < 0 ? 0 : op.field_errorcode);
        std::printf("State %d\n", op.field_statuscode < 0 ? 0 : op.field_statuscode);
    }
    cimd2_op_clear(&op);
}

/* The number the request just written went out with. The drivers draw
 * it from the instance's counter: SMPP hands out the counter's value and
 * steps it by one; UCP takes the first free number from the counter
 * (1 to 99) and leaves the counter one past it; CIMD2 (as the
 * application, odd numbers below 256) leaves it two past it. */
int sent_number(int before)
{
    int after = client_cc->trn;
    switch (client_protocol) {
    case PROTOCOL_SMPP:
        return before;
    case PROTOCOL_UCP:
        return after == 1 ? kUcpMaxTrn : after - 1;
    default:
        return (after + 254) % 256;
    }
}

/* Reads the answer to the request numbered seq within kResponseTimeout:
 * 0 for an accepting answer, kRefused (after printing the peer's status)
 * for a refusing one, else the reader's code. What else the server sends
 * meanwhile is no answer: SMPP requests are answered (smpp_answer_other),
 * UCP and CIMD2 operations of the server are left unanswered. id gets the
 * SMPP message id. */
int read_response(int seq, std::string* id)
{
    deadline_t deadline;
    deadline_init(kResponseTimeout, &deadline);
    int rc = 0;
    switch (client_protocol) {
    case PROTOCOL_SMPP: {
        smpp_op_t op;
        char storage[4000];
        smpp_op_init(&op, storage, sizeof storage);
        auto answer = [seq](const smpp_op_t* o) {
            return (o->header.command_id & SMPP_RESPONSE_BIT) != 0 && o->header.trn == seq;
        };
        rc = smpp_await(&op, storage, sizeof storage, &deadline, answer);
        if (rc == SMPP_READ_OK && op.header.command_status != 0) {
            std::printf("Refused, command status %d (0x%x).\n", op.header.command_status,
                        static_cast<unsigned>(op.header.command_status));
            rc = kRefused;
        } else if (rc == SMPP_READ_OK && operation == XLP_SMSCOP_QUERY) {
            std::printf("State %d\nError %d\n", op.message_state, op.error_code);
        } else if (rc == SMPP_READ_OK) {
            id->assign(vbuf_notnull(&op.messageid), vbuf_length(&op.messageid));
            print_id(id->c_str());
        }
        smpp_op_clear(&op);
        break;
    }
    case PROTOCOL_UCP: {
        ucp_op_t op;
        char storage[4000];
        ucp_op_init(&op, storage, sizeof storage);
        for (;;) {
            rc = deadline_remains(&deadline, nullptr) == 0 ? ucp_read_operation(client_cc, &op, &deadline) : -1;
            if (rc != 0)
                break;
            if (op.header.o_r == 'R') {
                /* The answered number is free again: a batch of any
                 * length never runs out of them. */
                ucp_clear_trn(client_cc, op.header.trn);
                if (op.header.trn == seq)
                    break;
            }
            xlog(LOG_DEBUG, "%s: not the answer to %d: %c %d of %d\n", "zeksend", seq, op.header.o_r,
                 op.header.operation, op.header.trn);
            ucp_op_clear(&op);
            ucp_op_init(&op, storage, sizeof storage);
        }
        if (rc == 0) {
            if (op.a_or_n == 'N') {
                std::printf("Refused, error code %d.\n", op.field_ec);
                rc = kRefused;
            } else if (vbuf_length(&op.field_adc) > 0 || vbuf_length(&op.field_scts) > 0) {
                /* The centre's id of the message: recipient and time stamp. */
                print_id((std::string(vbuf_tostring(&op.field_adc)) + ":" + vbuf_tostring(&op.field_scts)).c_str());
            }
        }
        ucp_op_clear(&op);
        break;
    }
    case PROTOCOL_CIMD2: {
        cimd2_op_t op;
        char storage[CIMD2_READ_SIZE];
        cimd2_op_init(&op, storage, sizeof storage);
        for (;;) {
            rc = deadline_remains(&deadline, nullptr) == 0 ? cimd2_read_operation(client_cc, &op, &deadline) : -1;
            if (rc != 0 || (op.header.operation >= CIMD2_RESPONSE_OFFSET && op.header.trn == seq))
                break;
            xlog(LOG_DEBUG, "%s: not the answer to %d: operation %d of %d\n", "zeksend", seq,
                 static_cast<int>(op.header.operation), op.header.trn);
            cimd2_op_clear(&op);
            cimd2_op_init(&op, storage, sizeof storage);
        }
        if (rc == 0 && (op.header.operation == CIMD2_OP_NACK || op.field_errorcode > 0)) {
            std::printf("Refused, error code %d.\n", op.field_errorcode);
            rc = kRefused;
        }
        cimd2_op_clear(&op);
        break;
    }
    default:
        rc = -1;
    }
    return rc;
}

/* A queue entry of the message's options with the message bytes. */
QE* make_entry(const std::string& bytes)
{
    QE* qe = qe_create();
    for (int n = 0; n < smsoh->noptions; n++) {
        xlp_option_t* o = smsoh->options[n];
        if (o == nullptr || o->key <= 0 || xlp_option_isdeleted(o))
            continue;
        int len = 0;
        const char* v = xlp_option_get2(o, &len);
        qe_option_add2(qe, o->key, v, len);
    }
    qe_option_replace2(qe, XLP_KEY_MESSAGE, bytes.data(), static_cast<int>(bytes.size()));
    return qe;
}

/* One message over UCP, CIMD2 or SMPP. */
int do_send(const std::string& bytes)
{
    connector_func_send_t send = client_cc->connector->protodriver->func_send;
    if (send == nullptr)
        return -1;
    xlp_option_replaceint(smsoh, XLP_KEY_SMSCOP, operation);
    QE* qe = make_entry(bytes);
    qepdu_t* pdu = qepdu_create(qe);
    pdu->seqno = 1;
    pdu->charcode = qe_option_getint(qe, XLP_KEY_CHARCODE, CHARCODE_UNKNOWN);
    if (qe->udh != nullptr)
        pdu->udh = udh_duplicate(qe->udh);
    vbuf_append2(&pdu->msg, bytes.data(), static_cast<int>(bytes.size()));
    const char* source = qe_option_get(qe, XLP_KEY_SOURCEADDR);
    const char* dest = qe_option_get(qe, XLP_KEY_DESTADDR);
    vbuf_append(&pdu->sourceaddr, source != nullptr ? source : "");
    vbuf_append(&pdu->destaddr, dest != nullptr ? dest : "");
    connectorthread_t* ct = connectorthread_create(client_cc);
    int before = client_cc->trn;
    int rc = send(ct, pdu);
    if (rc == 0) {
        std::string id;
        rc = read_response(sent_number(before), &id);
        if (rc == 0 && waitdlr > 0) {
            if (client_protocol == PROTOCOL_SMPP)
                smpp_getdlr(id);
            else if (client_protocol == PROTOCOL_CIMD2)
                cimd2_getdlr();
        }
    }
    qepdu_free(pdu);
    qe_free(qe);
    connectorthread_free(ct);
    return rc;
}

/* The SMPP query_sm of --query: the id from -o MESSAGEIDIN or the second
 * positional argument. */
int sms_query()
{
    QE* qe = qe_create();
    qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, query_id.c_str());
    const char* source = xlp_oh_get(smsoh, XLP_KEY_SOURCEADDR);
    if (source != nullptr)
        qe_option_replace(qe, XLP_KEY_SOURCEADDR, source);
    qepdu_t* pdu = qepdu_create(qe);
    pdu->seqno = 1;
    vbuf_append(&pdu->sourceaddr, source != nullptr ? source : "");
    int before = client_cc->trn;
    int rc = smpp_op_query_sm(client_ct, pdu);
    if (rc == 0) {
        std::string id;
        rc = read_response(sent_number(before), &id);
    }
    qepdu_free(pdu);
    qe_free(qe);
    return rc;
}

/* MM1 and EAIF: the message is posted as an MMS PDU on the connection
 * opened at start-up; 0 for a 2xx answer, else -1. */
int http_submit(const std::string& bytes)
{
    if (uri == nullptr)
        return -1;
    url_t* url = url_create(uri);
    if (url == nullptr) {
        xlog(LOG_ERROR, "%s: Illegal URI format\n", "sms_send");
        return -1;
    }
    client_setting_set(&client_host, vbuf_tostring(&url->host));
    http_request_t* req = http_request_create();
    req->cc = client_cc;
    req->nmethod = HTTP_METHOD_POST;
    vbuf_appendbuf(&req->host, &url->host);
    vbuf_appendbuf(&req->url, &url->path);
    if (vbuf_length(&req->url) == 0)
        vbuf_append(&req->url, "/");
    vbuf_append2(req->data, bytes.data(), static_cast<int>(bytes.size()));
    vbuf_append(req->request_headers, "Content-Type: application/vnd.wap.mms-message\r\n");
    int rc = http_send_request(req, client_cc->FD, 0, nullptr);
    int result = -1;
    if (rc == 0) {
        deadline_t deadline;
        deadline_init(kHttpTimeout, &deadline);
        http_response_t* res = http_read_reqresponse(client_cc, client_cc->FD, &deadline, nullptr);
        xlog(LOG_INFO, "%s: Got response status %d\n", "sms_send", res->status);
        if (res->status >= 200 && res->status < 300)
            result = 0;
        http_response_destroy(res);
    }
    http_request_free(req);
    url_free(url);
    return result;
}

/* One message by the chosen protocol. */
int send_one(BUFF* fb, const std::string& bytes)
{
    switch (client_protocol) {
    case PROTOCOL_XLP: {
        if (xlp_send_operation(fb, 2, smsoh) != 0)
            return -1;
        xlp_oh_clear(smsoh);
        if (xlp_read_operation(fb, smsoh) < 0)
            return -1;
        const char* id = xlp_oh_get(smsoh, XLP_KEY_ID);
        if (id != nullptr && !quiet)
            std::printf("%s\n", id);
        return xlp_oh_getint(smsoh, XLP_KEY_RETCODE, -1);
    }
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
        return do_send(bytes);
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
        return http_submit(bytes);
    default:
        return -1;
    }
}

/* Every line of the batch file; the first failure, else 0. */
int sms_send_batch(BUFF* fb)
{
    FILE* f = std::fopen(batchfile, "r");
    if (f == nullptr) {
        std::printf("Could not open batch file %s.\n", batchfile);
        return kBatchWrongInput;
    }
    bool xlp = client_protocol == PROTOCOL_XLP;
    if (xlp) {
        xlp_send_operation(fb, 4, nullptr);
        xlp_read_response(fb);
    }
    regexp_matcher_t matcher{};
    matcher_init(&matcher, REGEXP_MATCHER_WORD_REST);
    int result = 0;
    int lineno = 0;
    std::string line;
    while (client_read_line(f, &line)) {
        lineno++;
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        if (line.find('\0') != std::string::npos ||
            matcher_test(&matcher, line.c_str(), static_cast<int>(line.size()), 1) <= 0 ||
            matcher_match_unlogged(&matcher, line.c_str()) <= 0) {
            std::fprintf(stderr, "zeksend: parse error on line %d in file `%s'\n", lineno, batchfile);
            if (result == 0)
                result = kBatchWrongInput;
            break;
        }
        std::string to = matcher_result(&matcher, 1);
        std::string text = matcher_result(&matcher, 2);
        if (hexencoded && !valid_hexmessage(text.c_str())) {
            std::fprintf(stderr, "zeksend: parse error on line %d in file `%s'\n", lineno, batchfile);
            if (result == 0)
                result = kBatchWrongInput;
            break;
        }
        xlp_option_replace(smsoh, XLP_KEY_DESTADDR, to.c_str());
        std::string bytes = message_bytes(text);
        int rc = 0;
        if (xlp) {
            xlp_option_replace2(smsoh, XLP_KEY_MESSAGE, bytes.data(), static_cast<int>(bytes.size()));
            rc = xlp_send_operation(fb, 2, smsoh) == 0 ? 0 : -1;
        } else {
            rc = send_one(fb, bytes);
        }
        if (rc != 0 && result == 0)
            result = rc;
        if (rc == -1 && xlp)
            break;
    }
    matcher_destroy(&matcher);
    std::fclose(f);
    if (xlp) {
        xlp_oh_t reply;
        xlp_oh_init(&reply, 8);
        int rc = xlp_send_operation(fb, 5, nullptr) == 0 && xlp_read_operation(fb, &reply) >= 0
                     ? xlp_oh_getint(&reply, XLP_KEY_RETCODE, -1)
                     : -1;
        xlp_oh_destroy(&reply);
        if (result == 0)
            result = rc;
    }
    return result;
}

int sms_send(BUFF* fb)
{
    if (batchfile != nullptr)
        return sms_send_batch(fb);
    if (!founddestaddr)
        xlp_option_replace(smsoh, XLP_KEY_DESTADDR, recipient.c_str());
    std::string bytes;
    if (fromfile != nullptr) {
        std::string content;
        if (loadfile(fromfile, &content) != 0)
            return -1;
        bytes = message_bytes(content);
    } else {
        bytes = message_bytes(message);
    }
    if (xlp_oh_get(smsoh, XLP_KEY_MESSAGE) == nullptr)
        xlp_option_add2(smsoh, XLP_KEY_MESSAGE, bytes.data(), static_cast<int>(bytes.size()));
    return send_one(fb, bytes);
}

/* Prints the outcome; the exit status. */
int report(int result)
{
    switch (result) {
    case 0:
        return 0;
    case 8:
        std::printf("Invalid destination address\n");
        return 8;
    case 9:
        std::printf("Invalid source address\n");
        return 9;
    case 11:
        std::printf("Invalid message\n");
        return 11;
    case 15:
        std::printf("Failed, invalid UDH.\n");
        return 15;
    case 16:
        std::printf("Insufficient credits\n");
        return 16;
    case 17:
        std::printf("High load on server, come back later.\n");
        return 17;
    case 20:
        std::printf("No valid route\n");
        return 20;
    default:
        std::printf("Unknown error, %d.\n", result);
        return result < 0 ? 100 - result : result;
    }
}

void free_settings()
{
    xlp_options_free(smsoh);
    smsoh = nullptr;
    client_setting_set(&batchfile, nullptr);
    client_setting_set(&fromfile, nullptr);
    client_setting_set(&uri, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    vbuf_init_cache();
    list_add_registrar(LISTTYPE_LL, ll_register);
    /* The client's connector keeps its queue in an ordered tree. */
    list_add_registrar(LISTTYPE_AVL, avl_register);
    logserver_alloc();
    /* The tool's lines go to a log of its own beside the server's. */
    log_set_program("zeksend");
    smsoh = xlp_options_alloc(kMaxOptions);
    client_options_install(get_options);
    int rc = client_init(argc, argv, nullptr);
    if (rc < 0) {
        client_exit(nullptr);
        free_settings();
        logserver_free();
        flush_out();
        return -rc;
    }
    BUFF* fb = fd_fb_get(client_cc->FD);
    int status = 0;
    if (operation == XLP_SMSCOP_QUERY) {
        status = report(sms_query());
    } else {
        int result = sms_send(fb);
        status = batchfile != nullptr && result == kBatchWrongInput ? kBatchWrongInput : report(result);
    }
    flush_out();
    free_settings();
    client_exit(fb);
    logserver_free();
    flush_out();
    return status;
}
