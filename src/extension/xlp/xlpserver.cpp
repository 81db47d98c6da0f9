#include "extension/xlp/xlpserver.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/profiling.h"
#include "base/timeutil.h"
#include "base/version.h"
#include "connector/cclog.h"
#include "connector/ccsession.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorserve.h"
#include "daemon/refresh.h"
#include "extension/xlp/xlpdeliver.h"
#include "extension/xlp/xlpframe.h"
#include "extension/xlp/xlpmanage.h"
#include "extension/xlp/xlppb.h"
#include "extension/xlp/xlpsubmit.h"
#include "model/xlpcodec.h"
#include "model/xlpoptions.h"
#include "road/roadadmin.h"
#include "road/roadorphans.h"
#include "road/roadreceive.h"
#include "routing/accesstype.h"
#include "routing/connectorgroup.h"
#include "routing/credit.h"
#include "routing/userops.h"

xlpserver_tunables_t xlpserver_tunables = {
    .first_byte_wait = 10,
    .frame_deadline = XLP_READ_TIMEOUT,
    .batch_byte_wait = XLP_READ_TIMEOUT,
};

namespace {

/* Every permission of the ADMIN group: such a user is reported as an
 * administrator. */
constexpr int kAdminPerms = 0xBFFFF;
/* Deleting any user's queued messages. */
constexpr int kPermDeleteAny = 0x20000;
constexpr int kRetOk = 0;
constexpr int kRetNotSupported = 6;
constexpr int kRetDenied = 10;
constexpr int kRetInvalid = 11;
/* The most option bytes of a frame before the session logged in (a
 * LOGON is a few short options), at the gate and on the instance. */
constexpr int kFrameBeforeLogin = 2048;

using xlp::Options;
using xlp::Text;

/* One counted use of the instance's connection buffer. */
class Connection {
public:
    explicit Connection(connectorchild_t* cc) : FD_(cc->FD), fb_(fd_fb_get(cc->FD)) {}
    ~Connection() { fd_fb_release(FD_, fb_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    BUFF* get() const { return fb_; }

private:
    IoData* FD_;
    BUFF* fb_;
};

/* The rest of a request whose STX was read: operation digits, LF, option
 * lines of at most max_bytes and ETX within the frame deadline. The
 * operation, or -2. */
int read_rest_of_frame(BUFF* fb, xlp_oh_t* oh, long max_bytes)
{
    deadline_t deadline;
    deadline_init(xlpserver_tunables.frame_deadline, &deadline);
    char header[4];
    if (xbreadt(fb, header, 4, &deadline) != 4)
        return -2;
    int op = 0;
    for (int i = 0; i < 3; i++) {
        if (header[i] < '0' || header[i] > '9')
            return -2;
        op = op * 10 + (header[i] - '0');
    }
    return xlp_read_data_within(fb, oh, &deadline, max_bytes) == 0 ? op : -2;
}

void post_retcode(connectorchild_t* cc, int op, int retcode) { xlp_post_operation(cc, op + XLP_OP_REPLY, nullptr, retcode); }

/* "ZEK1.0.0.1b": the version module's release and build tag. */
std::string system_type()
{
    char version[VERSION_BUFSIZE];
    std::string text = version_get(version, ZEK_RELEASE);
    return XLP_SYSTEMTYPE_PREFIX + text.substr(0, text.find('/'));
}

/* The bound user's client configuration, read under the instance's user
 * lock and the user's own lock. */
std::string client_config(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    if (cc->au == nullptr)
        return {};
    mutex_guard user(cc->au->lock);
    return cc->au->clientconfig != nullptr ? cc->au->clientconfig : "";
}

std::string remote_ip(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    return cc->remoteip != nullptr ? cc->remoteip : "";
}

void add_login_details(connectorchild_t* cc, xlp_oh_t* reply)
{
    xlp_option_add(reply, XLP_KEY_SYSTEMTYPE, system_type().c_str());
    xlp_option_add(reply, XLP_KEY_CHARCODE, "UTF-8");
    if (vbuf_length(&server_settings.servername) > 0)
        xlp_option_addbuf(reply, XLP_KEY_NAME, &server_settings.servername);
    xlpserver_add_current_credit(cc, reply);
    std::string config = client_config(cc);
    if (!config.empty())
        xlp_option_add(reply, XLP_KEY_CLIENTCONFIG, config.c_str());
    std::string ip = remote_ip(cc);
    if (!ip.empty())
        xlp_option_add(reply, XLP_KEY_REMOTEIP, ip.c_str());
    int perms = access_getpermission(cc);
    if ((perms & kAdminPerms) == kAdminPerms)
        xlp_option_addint(reply, XLP_KEY_ISADMIN, 1);
    xlp_option_addint(reply, XLP_KEY_USERRESPONSECODE, perms);
}

/* DELETEMESSAGE: one message by ID, a user's messages on a CONNECTOR, or
 * the user's orphans. */
int delete_messages(connectorthread_t* ct, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    int isadmin = connector_havepermission(cc, kPermDeleteAny);
    const char* user = vbuf_tostring(&ct->username);
    if (const char* id = xlp_oh_get(request, XLP_KEY_ID))
        return connector_delete_message(cc, id, user, isadmin);
    if (const char* name = xlp_oh_get(request, XLP_KEY_CONNECTOR)) {
        connector_t* connector = connector_getbyname(name);
        return connector != nullptr ? connector_deletemessages(connector, user, isadmin) : -1;
    }
    return orphans_clear(cc);
}

/* Keeps the batch frames' bytes: collects one frame after STX up to ETX,
 * bounded by the codec's frame limit. */
struct BatchFrame {
    Text bytes;
    int count = 0;        /* bytes after STX */
    bool inside = false;
    bool oversized = false;
    /* A refused batch keeps only what tells its end. */
    long keep = xlpcodec_tunables.max_frame_bytes + 4;

    void begin()
    {
        vbuf_init(&bytes.v);
        count = 0;
        inside = true;
        oversized = false;
    }
    void add(char c)
    {
        count++;
        if (oversized)
            return;
        vbuf_appendbyte(&bytes.v, static_cast<unsigned char>(c));
        if (vbuf_length(&bytes.v) > keep) {
            oversized = true;
            vbuf_freeptr(&bytes.v);
            vbuf_init0(&bytes.v);
        }
    }
    bool is_endbatch() const
    {
        return count == 4 && std::strncmp(vbuf_tostring(&bytes.v), "005", 3) == 0;
    }
};

/* One byte of a batch within the batch's wait; false when none came. */
bool next_byte(BUFF* fb, char* c)
{
    deadline_t deadline;
    deadline_init(xlpserver_tunables.batch_byte_wait, &deadline);
    return xbreadt(fb, c, 1, &deadline) == 1;
}

/* The submission of one complete batch frame: 0 or its refusal. */
int submit_frame(connectorchild_t* cc, const BatchFrame& frame)
{
    if (frame.oversized)
        return kRetInvalid;
    int lines = 1;
    const vbuf_t* bytes = &frame.bytes.v;
    for (int i = 0; i < vbuf_length(bytes); i++)
        lines += vbuf_tostring(bytes)[i] == '\n';
    Options oh(lines < 64 ? lines : 64);
    if (xlp_process_chunk(bytes, &oh.oh) != 0)
        return kRetInvalid;
    return job_to_queue(cc, &oh.oh, nullptr, 1);
}

/* The rest of the ENDBATCH frame, so the next request starts clean. */
void skip_to_etx(BUFF* fb)
{
    char c = 0;
    for (long n = 0; n <= xlpcodec_tunables.max_frame_bytes && next_byte(fb, &c); n++)
        if (c == XLP_ETX)
            return;
}

/* What an operation that a connector with users keeps from a session
 * without login answers; 0 when it may run. */
int access_check(connectorthread_t* ct) { return ct->state == ZEKTHREADSTATE_BOUND ? 0 : kRetDenied; }

bool logged_in(const connectorthread_t* ct) { return vbuf_length(&ct->username) > 0; }

/* The operations the dispatch serves beyond LOGON, SENDMESSAGE, LOGOFF,
 * BEGINBATCH and GETROUTELOG. */
bool known_operation(int op)
{
    return (op >= XLP_OP_GETCONNECTORINFO && op <= XLP_OP_DELETEMESSAGE) ||
           (op >= XLP_OP_PBCREATE && op <= XLP_OP_GETVELTRUMINFO);
}

/* What the dispatch answers an operation other than LOGON before the log-in
 * on a connector with users. */
int refusal_before_logon(int op)
{
    switch (op) {
    case XLP_OP_SENDMESSAGE:
    case XLP_OP_BEGINBATCH:
        return kRetDenied;
    case XLP_OP_LOGOFF:
    case XLP_OP_GETROUTELOG:
        return kRetNotSupported;
    default:
        return known_operation(op) ? kRetDenied : kRetNotSupported;
    }
}

/* Whether every option line from from to end begins with a key, as the
 * codec reads it (an empty line is skipped). */
bool options_parse(const char* from, const char* end)
{
    while (from < end) {
        const auto* eol = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
        const char* stop = eol != nullptr ? eol : end;
        const char* p = from;
        while (p < stop && std::isspace(static_cast<unsigned char>(*p)) != 0 && *p != '\r')
            p++;
        if (p < stop && (*p == '+' || *p == '-'))
            p++;
        bool empty = from == stop || (stop - from == 1 && *from == '\r') || *from == '\0';
        if (!empty && (p == stop || *p < '0' || *p > '9'))
            return false;
        from = stop + 1;
    }
    return true;
}

/* Runs one request; true when the session must end. */
bool dispatch(connectorthread_t* ct, int op, xlp_oh_t* request, const char* username, vbuf_t* description)
{
    connectorchild_t* cc = ct->cc;
    switch (op) {
    case XLP_OP_LOGON:
        return xlp_handle_login(cc, username, description, request) != 0;
    case XLP_OP_SENDMESSAGE:
        xlp_handle_send_message(ct, description, request);
        return false;
    case XLP_OP_LOGOFF:
        if (!logged_in(ct)) {
            post_retcode(cc, op, kRetNotSupported);
            return false;
        }
        post_retcode(cc, op, kRetOk);
        connector_log(LOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_FLAG_OK, 0));
        return true;
    case XLP_OP_BEGINBATCH:
        xlp_process_batch(cc, access_check(ct) == 0);
        return false;
    case XLP_OP_GETROUTELOG:
        post_retcode(cc, op, kRetNotSupported);
        return false;
    default:
        break;
    }
    if (!known_operation(op)) {
        CCLOG(cc, LOG_WARNING, "Unknown command %d\n", op);
        post_retcode(cc, op, kRetNotSupported);
        return false;
    }
    bool needs_user = (op >= XLP_OP_PBCREATE && op <= XLP_OP_PBLIST) || op == XLP_OP_GETDBINFO;
    if (int denied = access_check(ct); denied != 0 || (needs_user && !logged_in(ct))) {
        post_retcode(cc, op, kRetDenied);
        return false;
    }
    switch (op) {
    case XLP_OP_GETCONNECTORINFO:
        xlp_handle_get_connector_info(ct, description, request);
        break;
    case XLP_OP_REFRESH:
    case XLP_OP_RELOAD:
        xlp_do_reload(cc, op == XLP_OP_REFRESH, op + XLP_OP_REPLY);
        break;
    case XLP_OP_GETCONNECTORQUEUE:
        xlp_handle_get_connector_queue(ct, description, request);
        break;
    case XLP_OP_GETORPHANS:
        xlp_handle_get_orphans(ct, request);
        break;
    case XLP_OP_QUERYMESSAGE:
        xlp_handle_query_message(ct, description, request);
        break;
    case XLP_OP_DELETEMESSAGE:
        post_retcode(cc, op, delete_messages(ct, request));
        break;
    case XLP_OP_PBLIST:
        xlp_handle_pb_list(ct, request);
        break;
    case XLP_OP_REQUESTMESSAGE:
        xlp_handle_request_message(ct, request);
        break;
    case XLP_OP_CONNECTORHOLD:
        xlp_handle_connector_hold(ct, request);
        break;
    case XLP_OP_DBREQUEST:
        xlp_handle_db_request(ct, request);
        break;
    case XLP_OP_GETFIRSTMESSAGE:
        xlp_handle_get_first_message(ct, request);
        break;
    case XLP_OP_CONFIRMMESSAGE:
        xlp_handle_confirm_message(ct, description, request);
        break;
    case XLP_OP_GETDBINFO:
        xlp_handle_get_db_info(ct, request);
        break;
    case XLP_OP_MOVEMESSAGE:
        xlp_handle_move_message(ct, request);
        break;
    case XLP_OP_FORCECLOSE:
        xlp_handle_force_close(ct, request);
        break;
    case XLP_OP_RESCHEDULEMESSAGE:
        xlp_handle_reschedule_message(ct, request);
        break;
    case XLP_OP_GETPLUGININFO:
        xlp_handle_get_plugin_info(ct, request);
        break;
    case XLP_OP_GETGROUPINFO:
        xlp_oh_clear(request);
        xlp_gengroupinfo(ct, request);
        xlp_post_operation(cc, op + XLP_OP_REPLY, request, 0);
        break;
    case XLP_OP_GETVELTRUMINFO: {
        /* The peer node table (empty without nodes), then the generator's result. */
        xlp_oh_clear(request);
        int rc = xlp_genveltruminfo(cc, request);
        xlp_option_addint(request, XLP_KEY_RETCODE, rc);
        xlp_post_operation(cc, op + XLP_OP_REPLY, request, 0);
        break;
    }
    default:
        /* The phonebook changes. */
        post_retcode(cc, op, pb_action(request, op, vbuf_tostring(&ct->username),
                                       connector_havepermission(cc, XLP_PERM_PB_ADMIN)));
        break;
    }
    return false;
}

}  // namespace

int xlp_read_operation2(connectorchild_t* cc, xlp_oh_t* oh)
{
    Connection connection(cc);
    BUFF* fb = connection.get();
    if (fb == nullptr)
        return -2;
    /* Only the start of a request is awaited briefly, so the loop stays
     * responsive; a begun request gets the whole frame deadline, so a
     * large one on a slow link is not lost. */
    deadline_t first;
    deadline_init(xlpserver_tunables.first_byte_wait, &first);
    char c = 0;
    int r = xbreadt(fb, &c, 1, &first);
    if (r == -1)
        return -1;
    if (r != 1)
        return -2;
    if (c != XLP_STX) {
        CCLOG(cc, LOG_INFO, "request does not begin with STX (0x%02x)\n", c & 0xff);
        return -2;
    }
    /* Until it logged in a client is trusted with small frames only. */
    bool bound = cc_getstate(cc) == ZEKTHREADSTATE_BOUND;
    int op = read_rest_of_frame(fb, oh, bound ? xlpcodec_tunables.max_frame_bytes : kFrameBeforeLogin);
    if (op < 0)
        CCLOG(cc, LOG_INFO, "malformed or incomplete request\n");
    return op;
}

int xlp_handle_login(connectorchild_t* cc, const char* username, vbuf_t* description, const xlp_oh_t* request)
{
    const char* user = username != nullptr ? username : "";
    if (description != nullptr && ZEK_RELAXED_LOAD(profiling_enabled)) {
        vbuf_append(description, " for user ");
        vbuf_append(description, user);
    }
    const char* password = xlp_oh_get(request, XLP_KEY_PASSWORD);
    int rc = accessuser_login(cc, user, password != nullptr ? password : "");
    Options reply;
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, rc);
    if (rc == 0)
        add_login_details(cc, &reply.oh);
    xlp_post_operation(cc, XLP_OP_LOGON + XLP_OP_REPLY, &reply.oh, rc);
    return rc != 0 ? 1 : 0;
}

void xlp_handle_send_message(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request)
{
    connectorchild_t* cc = ct->cc;
    if (!logged_in(ct) || access_check(ct) != 0) {
        post_retcode(cc, XLP_OP_SENDMESSAGE, kRetDenied);
        return;
    }
    if (connectors_totalqueuesizeexceeded(cc->connector, ct)) {
        post_retcode(cc, XLP_OP_SENDMESSAGE, 17);
        return;
    }
    qeid_t id = {};
    int rc = job_to_queue(cc, request, &id, 1);
    Options reply(4);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, rc);
    if (rc == 0) {
        xlp_option_add(&reply.oh, XLP_KEY_ID, id.s[0] != '\0' ? id.s : "0");
        if (description != nullptr && id.s[0] != '\0' && ZEK_RELAXED_LOAD(profiling_enabled)) {
            vbuf_append(description, " with message ");
            vbuf_append(description, id.s);
        }
    }
    xlpserver_add_current_credit(cc, &reply.oh);
    xlp_post_operation(cc, XLP_OP_SENDMESSAGE + XLP_OP_REPLY, &reply.oh, rc);
}

void xlp_process_batch(connectorchild_t* cc, int allowed)
{
    post_retcode(cc, XLP_OP_BEGINBATCH, allowed ? kRetOk : kRetDenied);
    int first = 0;
    {
        Connection connection(cc);
        BUFF* fb = connection.get();
        BatchFrame frame;
        if (!allowed)
            frame.keep = 4;
        /* A refused batch is read only until the session's log-in time
         * is up: it holds no instance longer than a silent client. */
        time_t until = ZEK_RELAXED_LOAD(cc->accepted_at) + connector_login_timeout(cc->connector);
        char c = 0;
        while (fb != nullptr && (allowed || xgetsecs2(nullptr) < until) && next_byte(fb, &c)) {
            if (!frame.inside) {
                if (c == XLP_STX)
                    frame.begin();
                continue;
            }
            if (c == XLP_ETX) {
                frame.inside = false;
                int rc = allowed ? submit_frame(cc, frame) : 0;
                if (first == 0)
                    first = rc;
                continue;
            }
            frame.add(c);
            if (frame.is_endbatch()) {
                skip_to_etx(fb);
                break;
            }
        }
    }
    Options reply(2);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, allowed ? first : kRetDenied);
    xlpserver_add_current_credit(cc, &reply.oh);
    xlp_post_operation(cc, XLP_OP_ENDBATCH + XLP_OP_REPLY, &reply.oh, first);
}

void xlpserver_add_current_credit(connectorchild_t* cc, xlp_oh_t* reply)
{
    Text balance;
    access_get_charge_balance(cc, &balance.v, nullptr, nullptr);
    if (vbuf_length(&balance.v) == 0)
        return;
    CCLOG(cc, LOG_DEBUG2, "sends credits `%s'\n", vbuf_tostring(&balance.v));
    xlp_option_addbuf(reply, XLP_KEY_CREDITS, &balance.v);
}

void xlp_server(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    Options request(10);
    Text username, description;
    profiling_t watch;
    profiling_init(&watch);
    for (;;) {
        int dobreak = 0;
        int docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue) {
            /* The connector is held: its clients wait. */
            xpause(static_cast<unsigned>(xlpserver_tunables.first_byte_wait) * 100u);
            continue;
        }
        int op = xlp_read_operation2(cc, &request.oh);
        if (op == -1)
            continue;
        if (op < 0)
            break;
        time_t secs = 0;
        int usecs = 0;
        xgettime2(&secs, &usecs);
        ct->now.tv_sec = secs;
        ct->now.tv_usec = usecs;
        xlp_pdudump(cc, op, &request.oh, 1);
        vbuf_init(&username.v);
        if (const char* user = xlp_oh_get(&request.oh, XLP_KEY_USERNAME))
            vbuf_append(&username.v, user);
        profiling_start(&watch);
        vbuf_init(&description.v);
        vbuf_append(&description.v, "operation ");
        vbuf_append(&description.v, xlp_opname(op));
        CCLOG(cc, LOG_DEBUG2, "operation %d (%s)\n", op, xlp_opname(op));
        xlp_last_retcode = kRetOk;
        bool end = dispatch(ct, op, &request.oh, vbuf_tostring(&username.v), &description.v);
        /* What the server refused is no activity, and before its log-in
         * a session has only its log-in time (ct_update_for_incoming). */
        if (xlp_last_retcode != kRetDenied && xlp_last_retcode != kRetNotSupported &&
            cc_getstate(cc) == ZEKTHREADSTATE_BOUND)
            ZEK_RELAXED_STORE(cc->lastop, secs);
        if (ZEK_RELAXED_LOAD(profiling_enabled)) {
            vbuf_append(&description.v, " on ");
            vbuf_append(&description.v, cclog_name(cc));
            profiling_complete(&watch, &description.v);
        }
        xlp_oh_clear(&request.oh);
        if (end)
            break;
    }
    profiling_release(&watch);
    CCLOG(cc, LOG_DEBUG, "exit\n");
}

namespace {

/* The XLP driver's operations: the session loop is the framework's
 * session server; only the retry rule is the driver's own. */
constexpr protodriver_t xlp_driver = [] {
    protodriver_t d = {};
    d.func_update_retries = xlp_update_retries;
    return d;
}();

}  // namespace

int xlp_connector_settings(connector_t* connector)
{
    connector->flags |= CONNECTOR_FLAGBIT_ALLOWROUTE;
    return 0;
}

int xlp_func_setup(connector_t* connector)
{
    if (connector == nullptr)
        return -1;
    /* A kept connector's instances read the pointer while a reload sets
     * its driver up again: it is written only the first time. */
    if (connector->protodriver != &xlp_driver)
        connector->protodriver = &xlp_driver;
    return 0;
}

int xlp_before_logon(connector_t* c, const char* bytes, int len, vbuf_t* answer)
{
    if (!connector_must_log_in(c))
        return 0;
    /* The server ends a session whose request does not begin with STX:
     * no later byte can make it one. */
    if (len > 0 && bytes[0] != XLP_STX)
        return -len;
    const auto* stx = static_cast<const char*>(std::memchr(bytes, XLP_STX, static_cast<size_t>(len)));
    const auto* etx = stx != nullptr ? static_cast<const char*>(std::memchr(stx, XLP_ETX, static_cast<size_t>(bytes + len - stx)))
                                     : nullptr;
    if (etx == nullptr)
        return 0;
    int used = static_cast<int>(etx - bytes) + 1;
    /* The server ends a session whose request does not begin with STX
     * and an operation number. */
    if (stx != bytes)
        return -used;
    if (etx - stx < 5)
        return 0;
    int op = 0;
    for (int i = 1; i <= 3; i++) {
        if (stx[i] < '0' || stx[i] > '9')
            return -used;
        op = op * 10 + (stx[i] - '0');
    }
    /* LOGON is the instance's, and so is a refused batch, which the
     * session reads to its end within the log-in time. */
    if (op == XLP_OP_LOGON || op == XLP_OP_BEGINBATCH)
        return 0;
    if (!options_parse(stx + 5, etx))
        return -used;
    if (!known_operation(op) && op != XLP_OP_SENDMESSAGE && op != XLP_OP_LOGOFF && op != XLP_OP_GETROUTELOG)
        CCLOG_CONNECTOR(c, LOG_WARNING, "Unknown command %d\n", op);
    Options reply(1);
    xlp_option_addint(&reply.oh, XLP_KEY_RETCODE, refusal_before_logon(op));
    xlp_encode(op + XLP_OP_REPLY, &reply.oh, answer);
    return used;
}

/* A request is whole at its ETX; one that does not begin with STX is
 * judged at once, so that its session ends without waiting for the
 * log-in time. */
static int xlp_gate_frame(const char* bytes, int len)
{
    if (len > 0 && bytes[0] != XLP_STX)
        return 1;
    return gate_stx_etx_frame(bytes, len);
}

const gate_row_t xlp_gate_row = {kFrameBeforeLogin, xlp_gate_frame, nullptr, nullptr, nullptr, nullptr, xlp_before_logon, nullptr, nullptr, nullptr};
