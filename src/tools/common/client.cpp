/*
 * Gives command-line tools a logged-on session with the server and takes it down again.
 * client_init merges the command line with client.cfg, checks host, port and credentials,
 * connects, and wraps the socket in a connector instance whose protocol decides the log-on. The
 * settings and the session live in globals, which the tool uses between client_init and
 * client_exit. A tool must install its option parser with client_options_install before
 * client_init, and that parser can hand the shared options to client_option.
 */
#include "tools/common/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/listtype.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/tcp.h"
#include "base/timeutil.h"
#include "base/util.h"
#include "connector/connector.h"
#include "connector/connectorsend.h"
#include "model/xlp.h"
#include "model/xlpcodec.h"
#include "smsc/cimd2/cimd2session.h"
#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smppsession.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucpsession.h"
#include "store/sctsdb.h"

// The text settings are heap copies owned by this module and replaced through client_setting_set.
// NULL means "not given", which is what lets the settings file fill a gap without overwriting the
// command line; for the port, length 0 means the same.
char* client_host = nullptr;
vbuf_t client_port = {};
char* client_username = nullptr;
char* client_password = nullptr;
int client_protocol = 0;
int quiet = 0;
connectorchild_t* client_cc = nullptr;
// Set only by the SMPP log-on. client_exit takes a value other than NULL as the sign that an
// unbind has to be sent.
connectorthread_t* client_ct = nullptr;

namespace {

constexpr int kSmppInterfaceVersion = 34;

/* The tool's command-line parser (client_options_install). */
client_options_t tool_options = nullptr;

/* The settings file can be read by others than its owner; it holds a
 * password, so the user is told once the command line is known. */
bool config_exposed = false;
// Filled once the settings file has been opened; the warning about its permissions and the origin
// of a port taken from it both name this path.
std::string config_path;

/* The port of the file for the protocol chosen: its own key (SMPP_PORT,
 * UCP_PORT, CIMD2_PORT) when the file has one, else PORT. The command
 * line's --port beats both. */
struct ProtocolPort {
    int protocol;
    const char* key;
    std::string value;
    bool given;
    int lineno;
};
ProtocolPort file_port = {0, "PORT", {}, false, 0};
ProtocolPort protocol_ports[] = {
    {PROTOCOL_SMPP, "SMPP_PORT", {}, false, 0},
    {PROTOCOL_UCP, "UCP_PORT", {}, false, 0},
    {PROTOCOL_CIMD2, "CIMD2_PORT", {}, false, 0},
};
/* Where the port in use was given, for the sentence that refuses it. */
std::string port_origin;

void say(const char* text)
{
    if (!quiet) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
}

std::string settings_path()
{
    // zekdir has to be set before this runs, which client_init does ahead of the option parser.
    std::string path = zekdir != nullptr ? zekdir : "";
    return path + "/client.cfg";
}

/* A value of the file, where the command line gave none. */
void file_setting(char** setting, const std::string& value)
{
    if (*setting == nullptr)
        client_setting_set(setting, value.c_str());
}

// Of a repeated HOST, USERNAME or PASSWORD the first line wins, because file_setting fills only a
// NULL setting. Of a repeated port key the last line wins. Ports are only noted here, since a
// protocol's own key may stand before or after PORT.
void apply_setting(const std::string& key, const std::string& value, int lineno, const std::string& path)
{
    if (key == "HOST") {
        file_setting(&client_host, value);
    } else if (key == "PORT") {
        file_port.value = value;
        file_port.given = true;
        file_port.lineno = lineno;
    } else if (key == "USERNAME") {
        file_setting(&client_username, value);
    } else if (key == "PASSWORD") {
        file_setting(&client_password, value);
    } else {
        for (ProtocolPort& port : protocol_ports) {
            if (key == port.key) {
                port.value = value;
                port.given = true;
                port.lineno = lineno;
                return;
            }
        }
        xlog(LOG_WARNING, "Unknown keyword in file %s line %d: %s\n", path.c_str(), lineno, key.c_str());
    }
}

/* The file's port for the chosen protocol, where the command line gave
 * none. */
void apply_file_port()
{
    if (vbuf_length(&client_port) > 0)
        return;
    const ProtocolPort* chosen = file_port.given ? &file_port : nullptr;
    for (const ProtocolPort& port : protocol_ports)
        if (port.protocol == client_protocol && port.given)
            chosen = &port;
    if (chosen == nullptr)
        return;
    vbuf_append2(&client_port, chosen->value.data(), static_cast<int>(chosen->value.size()));
    port_origin = std::string(chosen->key) + " on line " + std::to_string(chosen->lineno) + " of " + config_path;
}

/* A port is a decimal number from 1 to 65535: no service name, and no
 * larger number (the resolver would take it round to another port). */
bool port_valid()
{
    if (tcp_port_number(vbuf_tostring(&client_port)) > 0)
        return true;
    if (!quiet) {
        std::printf("Invalid port `%s' (%s): a port is a number from 1 to 65535.\n", vbuf_tostring(&client_port),
                    port_origin.c_str());
        std::fflush(stdout);
    }
    return false;
}

/* Whether the start-up still needs the settings file: some setting was
 * not given on the command line. */
bool needs_settings_file()
{
    return client_host == nullptr || vbuf_length(&client_port) == 0 || client_username == nullptr ||
           client_password == nullptr;
}

/* A blank connector of the protocol with its instance 0 on the socket. */
connectorchild_t* make_instance(int protocol, int fd)
{
    connector_t* c = connector_create("client");
    c->protocol = static_cast<protocol_t>(protocol);
    /* The tool is the submitting side: the drivers then submit (UCP 51,
     * CIMD2 3, submit_sm) rather than deliver as a message centre does. */
    c->type = CONNECTOR_TYPE_OUTGOING;
    connectorchild_t* cc = connectorchild_create(c, 0);
    // From here the socket belongs to the instance's FD and is closed through its references, not
    // by a direct close().
    fd_fb_create(cc->FD, fd);
    return cc;
}

void release_instance()
{
    if (client_cc == nullptr)
        return;
    // The connector is fetched before the instance is destroyed, because it outlives the instance
    // and is still needed for the protocol's cleanup and its own release.
    connector_t* c = client_cc->connector;
    connectorchild_destroy(client_cc);
    /* The server frees a driver's per-connector state through a hook its
     * protocol layer installs; a tool installs none and frees it here. */
    if (c->protocol == PROTOCOL_SMPP)
        smpp_cleanup_connector(c);
    connector_free(c);
    client_cc = nullptr;
}

int logon_xlp(int* isadmin)
{
    // This reference to the buffered connection is given back on each path below, before the reply
    // is evaluated; one kept here would hold the socket open past client_exit.
    BUFF* fb = fd_fb_get(client_cc->FD);
    if (fb == nullptr)
        return CLIENT_ERR_LOGON;
    if (xlp_logon(fb, client_username, client_password) != 0) {
        fd_fb_release(client_cc->FD, fb);
        return CLIENT_ERR_LOGON;
    }
    xlp_oh_t reply;
    xlp_oh_init(&reply, 16);
    int op = xlp_read_operation(fb, &reply);
    fd_fb_release(client_cc->FD, fb);
    if (op < 0) {
        xlp_oh_destroy(&reply);
        say("No response from server.\n");
        return CLIENT_ERR_LOGON;
    }
    // Only the lowest bit counts, so 3 gives 1 and 2 gives 0. It is stored before the return code
    // is looked at, so callers should rely on it only after a successful log-on.
    if (isadmin != nullptr)
        *isadmin = xlp_oh_getint(&reply, XLP_KEY_ISADMIN, 0) & 1;
    // A reply without a return code is read as 2, which has no case below and so ends as "Unknown
    // error." rather than as success.
    int retcode = xlp_oh_getint(&reply, XLP_KEY_RETCODE, 2);
    xlp_oh_destroy(&reply);
    switch (retcode) {
    case 0:
        return 0;
    case 3:
        say("Authentication failed.\n");
        break;
    case 10:
        say("No access to server.\n");
        break;
    case 16:
        say("Not enough credits.\n");
        break;
    default:
        say("Unknown error.\n");
        break;
    }
    return CLIENT_ERR_LOGON;
}

/* One SMPP PDU within CLIENT_SMPP_TIMEOUT: its command status, or -1 when
 * none could be read. */
int read_smpp_status()
{
    smpp_op_t op;
    char storage[4000];
    smpp_op_init(&op, storage, sizeof storage);
    deadline_t deadline;
    deadline_init(CLIENT_SMPP_TIMEOUT, &deadline);
    int rc = smpp_read_operation(client_cc->FD, client_cc->nameno, client_cc->interfaceversion, &op, &deadline);
    // The status is copied out before smpp_op_clear. Callers tell three results apart: 0 is
    // accepted, above 0 is refused by the server, below 0 is no usable answer.
    int status = rc == SMPP_READ_OK ? op.header.command_status : -1;
    smpp_op_clear(&op);
    return status;
}

/* A log-on that got no answer in its protocol: the port may be another
 * protocol's (the XLP port of a settings file without the protocol's own
 * port key). */
void say_no_answer(const char* protocol, const char* key)
{
    if (quiet)
        return;
    std::printf("Communication error.\nNo %s answer from %s port %s: is it the %s port? (--port, or %s in "
                "client.cfg, names it)\n",
                protocol, client_host, vbuf_tostring(&client_port), protocol, key);
    std::fflush(stdout);
}

int logon_smpp()
{
    connector_t* c = client_cc->connector;
    c->interfaceversion = kSmppInterfaceVersion;
    connector_option_add(c, XLP_KEY_USERNAME, client_username);
    connector_option_add(c, XLP_KEY_PASSWORD, client_password);
    // Kept in client_ct even when the log-on fails below, so that client_exit can still unbind and
    // free it.
    client_ct = connectorthread_create(client_cc);
    if (smpp_op_bind(client_ct, SMPP_BIND_TRANSCEIVER, client_username, client_password) != 0) {
        say("Communication error.\n");
        return CLIENT_ERR_LOGON;
    }
    // The bind call above only reports whether the request went out; whether the server accepts it
    // is known from this reply.
    int status = read_smpp_status();
    if (status == 0)
        return 0;
    if (status < 0)
        say_no_answer("SMPP", "SMPP_PORT");
    else
        say("Access to server denied.\n");
    return CLIENT_ERR_LOGON;
}

/* The UCP log-on, operation 60 with the user as OAdC and the password in
 * hexadecimal, as an incoming UCP connector of the server asks for. */
int logon_ucp()
{
    connector_t* c = client_cc->connector;
    connector_option_add(c, XLP_KEY_USERNAME, client_username);
    connector_option_add(c, XLP_KEY_PASSWORD, client_password);
    // Needed only to send the log-on, so it is freed at once and client_ct stays NULL; client_exit
    // therefore sends no closing operation for UCP.
    connectorthread_t* ct = connectorthread_create(client_cc);
    int rc = ucp_op_session_management(ct, 1);
    connectorthread_free(ct);
    if (rc != 0) {
        say("Communication error.\n");
        return CLIENT_ERR_LOGON;
    }
    ucp_op_t op;
    char storage[4000];
    ucp_op_init(&op, storage, sizeof storage);
    deadline_t deadline;
    deadline_init(CLIENT_SMPP_TIMEOUT, &deadline);
    rc = ucp_read_operation(client_cc, &op, &deadline);
    // Both values are taken before ucp_op_clear. A failed read gives 0, which is neither 'A' nor
    // 'N' and so leads to the message about a missing answer.
    char answer = rc == 0 ? op.a_or_n : 0;
    int ec = op.field_ec;
    // The number comes from the received header, so it is cleared only when an operation was
    // actually read.
    if (rc == 0)
        ucp_clear_trn(client_cc, op.header.trn);
    ucp_op_clear(&op);
    if (answer == 'A')
        return 0;
    if (answer == 'N') {
        if (!quiet) {
            std::printf("Access to server denied, error code %d.\n", ec);
            std::fflush(stdout);
        }
    } else {
        say_no_answer("UCP", "UCP_PORT");
    }
    return CLIENT_ERR_LOGON;
}

/* The connector, its instance and the log-on of the chosen protocol. */
int open_session(int fd, int* isadmin)
{
    switch (client_protocol) {
    case PROTOCOL_XLP:
        client_cc = make_instance(client_protocol, fd);
        return logon_xlp(isadmin);
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
        client_cc = make_instance(client_protocol, fd);
        if (client_protocol == PROTOCOL_UCP)
            ucp_func_setup(client_cc->connector);
        else if (client_protocol == PROTOCOL_CIMD2)
            cimd2_func_setup(client_cc->connector);
        // Not every driver has this hook, so it is tested first. It runs after the protocol's
        // setup function and before the log-on, which already exchanges operations.
        if (client_cc->connector->protodriver->func_trninfo_init != nullptr)
            client_cc->connector->protodriver->func_trninfo_init(client_cc);
        cc_setstate(client_cc, ZEKTHREADSTATE_NULL);
        // Only UCP logs on at this point; for CIMD2, MM1 and EAIF the result is 0 without anything
        // being sent here.
        return client_protocol == PROTOCOL_UCP ? logon_ucp() : 0;
    case PROTOCOL_SMPP:
        client_cc = make_instance(client_protocol, fd);
        smpp_func_setup(client_cc->connector);
        cc_setstate(client_cc, ZEKTHREADSTATE_NULL);
        return logon_smpp();
    default:
        say("Protocol not supported.\n");
        close(fd);
        return CLIENT_ERR_ARGUMENTS;
    }
}

// Returns the time it is given and ignores the first argument, so a tool gets time stamps without
// opening a stamp database.
time_t stamp_now(const vbuf_t*, time_t now) { return now; }

const scts_db_ops_t kToolStamps = {nullptr, nullptr, stamp_now, nullptr, nullptr};

}  // namespace

void client_install(void) { scts_backend = &kToolStamps; }

void client_setting_set(char** setting, const char* value)
{
    // The old text is freed before the new one is copied, so value must not point into the current
    // setting. A NULL value just clears it.
    zek_free(*setting);
    *setting = value != nullptr ? xstrdup(value) : nullptr;
}

bool client_read_line(FILE* f, std::string* line)
{
    line->clear();
    int ch = 0;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n')
        line->push_back(static_cast<char>(ch));
    // A last line without a line feed is still delivered, and an empty line counts as a line: "a",
    // an empty line and "b" give three true results, then false. A carriage return before the line
    // feed stays in the text.
    return ch != EOF || !line->empty();
}

// Gives 1 when the argument at *i was one of the shared options, with *i moved on to its value, so
// that a caller's loop increment reaches the next argument. Gives 0 with *i unchanged for anything
// else, which the tool handles itself.
int client_option(int argc, char** argv, int* i)
{
    const char* a = argv[*i];
    // Skipping the first character of the name makes "-host" work as well as "--host".
    auto is = [&](const char* name) { return std::strcmp(a, name) == 0 || std::strcmp(a, name + 1) == 0; };
    char** text = nullptr;
    if (is("--host"))
        text = &client_host;
    else if (is("--username"))
        text = &client_username;
    else if (is("--password"))
        text = &client_password;
    else if (!is("--port"))
        return 0;
    // Has to run before the value is read, since the option may be the last argument.
    checkarg(a, *i, argc);
    const char* value = argv[++*i];
    if (text != nullptr) {
        client_setting_set(text, value);
    } else {
        // A repeated --port replaces the earlier value; appending alone would join the two
        // numbers.
        vbuf_freeptr(&client_port);
        vbuf_init0(&client_port);
        vbuf_append(&client_port, value);
        port_origin = "--port";
    }
    return 1;
}

int client_config_read(void)
{
    std::string path = settings_path();
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        // Saved at once, because the output calls that follow may change errno.
        int err = errno;
        // ENOENT and ENOTDIR mean that there is no such file, so the advice is about ZEKDIR. With
        // other errors the user is told about access to the file instead.
        if (!quiet && err != ENOENT && err != ENOTDIR) {
            std::printf("The settings file `%s' exists but cannot be read: %s. Give this user read access to it, "
                        "or give --host, --port, --username and --password.\n",
                        path.c_str(), std::strerror(err));
            std::fflush(stdout);
        } else if (!quiet) {
            const char* env = std::getenv("ZEKDIR");
            std::printf("Could not read the settings file `%s': %s (%s). Give --host, --port, --username and "
                        "--password, or set ZEKDIR to the installation directory.\n",
                        path.c_str(), std::strerror(err),
                        env == nullptr ? "ZEKDIR is not set, so the default /etc/zek is used" : "ZEKDIR names it");
            std::fflush(stdout);
        }
        return -1;
    }
    struct stat st {};
    // A set permission bit for group or others is enough: mode 0640 leaves 040 after the mask and
    // counts as exposed, 0600 leaves 0. The open file is examined, not the path, so the answer
    // belongs to the file being read.
    config_exposed = fstat(fileno(f), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    config_path = path;
    std::string line;
    int lineno = 0;
    while (client_read_line(f, &line)) {
        lineno++;
        // The shortest useful line is one key character, '=' and one value character. Shorter
        // lines, blank ones included, are passed over without a warning but still counted in
        // lineno.
        if (line.size() < 3 || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            xlog(LOG_WARNING, "missing '=' in file `%s' line %d\n", path.c_str(), lineno);
            continue;
        }
        // The split is at the first '=', so "PASSWORD=a=b" gives the value "a=b". Spaces are not
        // trimmed, and "HOST =x" is therefore an unknown keyword.
        apply_setting(line.substr(0, eq), line.substr(eq + 1), lineno, path);
    }
    std::fclose(f);
    return 0;
}

void client_options_install(client_options_t get_options) { tool_options = get_options; }

// Returns the option parser's own result, 0 or more, once the session is open, and otherwise the
// code of the step that failed. The steps depend on each other: options, then file, then checks,
// then connection.
int client_init(int argc, char** argv, int* isadmin)
{
    if (isadmin != nullptr)
        *isadmin = 0;
    client_install();
    zek_free(zekdir);
    zekdir = zekdir_init();
    // Must come before the option parser, which may write the port through client_option.
    vbuf_init0(&client_port);
    xlp_init_options();
    /* The command line first: help and wrong arguments need no settings
     * file, and its values are not overwritten by the file's. */
    if (tool_options == nullptr) {
        xlog(LOG_ERROR, "client_init: the tool installed no option parser\n");
        say("Wrong arguments\n");
        return CLIENT_ERR_ARGUMENTS;
    }
    int first = tool_options(argc, argv);
    if (first < 0) {
        say("Wrong arguments\n");
        return CLIENT_ERR_ARGUMENTS;
    }
    if (client_protocol == 0)
        client_protocol = PROTOCOL_XLP;
    // When the command line gives all four settings the file is not opened at all, so a missing
    // file does no harm and config_exposed stays false.
    if (needs_settings_file()) {
        if (client_config_read() != 0)
            return CLIENT_ERR_ARGUMENTS;
        apply_file_port();
    }
    if (config_exposed) {
        xlog(LOG_WARNING, "client_init: `%s' can be read by other users; it holds a password\n",
             config_path.c_str());
        if (!quiet)
            std::printf("Warning: `%s' can be read by other users; it holds a password (chmod 600).\n",
                        config_path.c_str());
    }
    // An empty host is refused as well: "HOST=" in the file or an empty --host is stored as an
    // empty string, not as NULL.
    if (client_host == nullptr || *client_host == '\0') {
        say("Server host missing.\n");
        return CLIENT_ERR_HOST;
    }
    if (vbuf_length(&client_port) == 0) {
        say("Server port missing.\n");
        return CLIENT_ERR_HOST;
    }
    if (!port_valid())
        return CLIENT_ERR_ARGUMENTS;
    // Only a value given nowhere is refused here; an empty password goes on to the server, which
    // decides.
    if (client_username == nullptr || client_password == nullptr) {
        say("Username and password must be specified.\n");
        return CLIENT_ERR_CREDENTIALS;
    }
    // Cleared so that the number printed below cannot be left over from an earlier call, such as
    // the reading of the settings file.
    errno = 0;
    int fd = tcp_make_connection_unblocked(client_host, &client_port, nullptr, 0, nullptr, CLIENT_CONNECT_TIMEOUT,
                                           nullptr, nullptr);
    if (fd < 0) {
        int err = errno;
        if (!quiet) {
            std::printf("Could not connect to server, errno=%d.\n", err);
            if (err == ECONNREFUSED)
                std::printf("Is it running and does it have a connector for me?\n");
            std::fflush(stdout);
        }
        return CLIENT_ERR_CONNECT;
    }
    int rc = open_session(fd, isadmin);
    return rc != 0 ? rc : first;
}

// fb is the tool's own reference to the connection, or NULL when it holds none; it is released
// here and must not be used afterwards. The function also clears up after a client_init that
// failed part of the way.
int client_exit(BUFF* fb)
{
    if (client_cc != nullptr && client_protocol == PROTOCOL_XLP && fb != nullptr && fb->fd >= 0 &&
        xlp_logoff(fb) == 0)
        xlp_read_response(fb);
    // The unbind and its answer need the socket, so they come before the references are released.
    // The status is read but not used, and the wait for it is limited by the deadline in
    // read_smpp_status.
    if (client_ct != nullptr) {
        if (smpp_op_unbind(client_ct) == 0)
            read_smpp_status();
        connectorthread_free(client_ct);
        client_ct = nullptr;
    }
    if (client_cc != nullptr) {
        if (fb != nullptr)
            fd_fb_release(client_cc->FD, fb);
        /* The descriptor's own reference: the last one closes the socket. */
        BUFF* own = fd_fb_get_for_close(client_cc->FD);
        if (own != nullptr) {
            // Two releases: one for the reference just fetched, one for the descriptor's own.
            fd_fb_release(client_cc->FD, own);
            fd_fb_release(client_cc->FD, own);
        }
        // Comes after the releases above, which still reach the descriptor through client_cc->FD.
        release_instance();
    }
    zek_free(zekdir);
    zekdir = nullptr;
    xlp_options_shutdown();
    list_clear_registrars();
    // Back to NULL, the state that stands for "not given".
    client_setting_set(&client_host, nullptr);
    client_setting_set(&client_username, nullptr);
    client_setting_set(&client_password, nullptr);
    vbuf_freeptr(&client_port);
    return 0;
}
