/* zekstat: logs on to the server over XLP, sends one status request and
 * prints the answer as a fixed-width table: the connectors with their
 * instances (default), the database profiles, the plug-in queues, the
 * connector groups or the Veltrum peer nodes. The reply is one option
 * set read in order: certain keys open a new row, the keys after them
 * fill it. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/util.h"
#include "base/version.h"
#include "connector/connector.h"
#include "model/xlp.h"
#include "model/xlpcodec.h"
#include "model/xlpoptions.h"
#include "tools/common/client.h"

namespace {

constexpr int kGetConnectorInfo = 6;
constexpr int kGetDbInfo = 31;
constexpr int kGetPluginInfo = 36;
constexpr int kGetGroupInfo = 37;
constexpr int kGetVeltrumInfo = 38;
/* The key of a Veltrum peer's seconds since it was last heard. */
constexpr int kKeyPeerSilence = 225;

enum bindtype_t { BINDTYPE_TX = 1, BINDTYPE_RX = 2, BINDTYPE_TRX = 3 };

/* One table row. */
struct stats_t {
    int index = 0;
    std::string name;
    std::string dbname;
    std::string type;
    std::string protocol;
    int instances = 0;
    int instances_in_use = 0;
    int maxinstances = 0;
    std::string state;
    int queuesize = 0;
    int maxqueuesize = -1;
    const char* qstats1 = nullptr;
    const char* qstats5 = nullptr;
    const char* qstats15 = nullptr;
};

/* One instance line. */
struct instance_t {
    int index = 0;
    std::string state;
    int mode = 0;
    const char* remoteip = nullptr;
    const char* username = nullptr;
    const char* proxy = nullptr;
    const char* qstats1 = nullptr;
    const char* qstats5 = nullptr;
    const char* qstats15 = nullptr;
    const char* cc = nullptr;
};

/* One Veltrum peer line. */
struct vlpeerinfo_t {
    int url_len = 0;
    int nodeid = 0;
    int receive_diff = -1;
    const char* address = nullptr;
    const char* state = nullptr;
    const char* rsa_mode = nullptr;
};

int detailed = 0;
int wide = 0;
int db = 0;
int plugin = 0;
int groups = 0;
int veltrum = 0;
int skip_inactive = 0;
std::string selected_entry;
bool have_entry = false;
std::string selected_user;
bool have_user = false;
int format = 1;
int namewidth = 0;
int isadmin = 0;

void print_program_help()
{
    static const char* const lines[] = {
        "Syntax:\nzekstat [options]\n",
        "Options:",
        "--host <host>         Server hostname/IP",
        "--port <port>         Server port",
        "--username <username> Username for authentication",
        "--password <password> Password for authentication",
        "--db                  Database connections",
        "--detailed|-x         Instance information (detailed)",
        "--wide                Wide display",
        "--entry|-e <name>     Show only the name connector or database profile",
        "--client|-c <name>    Show only connections by the given client",
        "--plugin              Plug-in queues",
        "--groups              Connector groups",
        "--veltrum             Veltrum peer nodes",
        "--format|-f <1|2>     Connector columns: 1 with INDEX (default), 2 with INUSE",
        "--nz                  Leave out rows and instances without traffic",
        "-w                    Same as --wide",
        "--debug               Log at DEBUG, every log line also on standard output",
        "--help|-h             Display this help information",
    };
    for (const char* line : lines)
        std::printf("%s\n", line);
}

bool is_option(const char* arg, const char* name)
{
    return std::strcmp(arg, name) == 0 || std::strcmp(arg, name + 1) == 0;
}

bool is_inactive(const char* a1, const char* a5, const char* a15)
{
    for (const char* a : {a1, a5, a15})
        if (a != nullptr && std::atof(a) > 0.005)
            return false;
    return true;
}

void print_averages(const char* a1, const char* a5, const char* a15)
{
    std::printf("%7.2f ", a1 != nullptr ? std::atof(a1) : 0.0);
    std::printf("%7.2f ", a5 != nullptr ? std::atof(a5) : 0.0);
    std::printf("%7.2f", a15 != nullptr ? std::atof(a15) : 0.0);
}

void print_name(const std::string& name) { std::printf("%-*.*s ", namewidth, namewidth, name.c_str()); }

/* The state text of a connector or instance state number. */
std::string state_text(int value)
{
    const char* name = connector_getstatestr(value & 0x0F);
    std::string text = name != nullptr ? name : "";
    if (value & 0x10)
        text += "*";
    if (value & 0x1000)
        text += "!";
    return text;
}

/* Reads the reply of op into oh; its RETCODE (a table comes without
 * one), or the negative read result when no reply came. */
int request(BUFF* fb, int op, xlp_oh_t* request_oh, xlp_oh_t* oh)
{
    if (xlp_send_operation(fb, op, request_oh) != 0)
        return -1;
    int rc = xlp_read_operation(fb, oh);
    if (rc < 0)
        return rc;
    return xlp_oh_getint(oh, XLP_KEY_RETCODE, 0);
}

/* The present options of oh, in order. */
template <typename F> void walk(const xlp_oh_t* oh, F&& visit)
{
    for (int i = 0; i < oh->noptions; i++) {
        const xlp_option_t* o = oh->options[i];
        if (o != nullptr && !xlp_option_isdeleted(o))
            visit(o->key, xlp_option_get(o));
    }
}

int longest_value(const xlp_oh_t* oh, int key)
{
    int longest = 0;
    walk(oh, [&](int k, const char* v) {
        if (k == key && v != nullptr)
            longest = std::max(longest, static_cast<int>(std::strlen(v)));
    });
    return longest;
}

/* Connector table. */
/* Prints the row unless --nz leaves it out; whether it was printed. */
bool flushrow(const stats_t& row, int counter)
{
    if (skip_inactive && is_inactive(row.qstats1, row.qstats5, row.qstats15))
        return false;
    print_name(row.name);
    if (format == 1)
        std::printf("%5d ", counter);
    std::printf("%-4.4s ", row.type.c_str());
    std::printf("%-5.5s ", row.protocol.c_str());
    std::printf("%4d ", row.instances);
    if (format == 2)
        std::printf("%5d ", row.instances_in_use);
    std::printf("%4d ", row.maxinstances);
    std::printf("%-6.6s ", row.state.c_str());
    if (row.maxqueuesize >= 0) {
        char q[48];
        std::snprintf(q, sizeof q, "%d/%d", row.queuesize, row.maxqueuesize);
        std::printf("%6s ", q);
    } else {
        std::printf("%6d ", row.queuesize);
    }
    print_averages(row.qstats1, row.qstats5, row.qstats15);
    std::printf("\n");
    return true;
}

void flushinstance(const instance_t& in)
{
    if (!detailed)
        return;
    if (have_user && (in.username == nullptr || selected_user != in.username))
        return;
    if (skip_inactive && is_inactive(in.qstats1, in.qstats5, in.qstats15))
        return;
    std::printf("Instance: %d, state: %s", in.index + 1, in.state.c_str());
    if (in.mode == BINDTYPE_TX)
        std::printf(", MODE: TX");
    else if (in.mode == BINDTYPE_RX)
        std::printf(", MODE: RX");
    else if (in.mode == BINDTYPE_TRX)
        std::printf(", MODE: TRX");
    if (in.remoteip != nullptr)
        std::printf(", IP: %s", in.remoteip);
    if (in.username != nullptr)
        std::printf(", username: %s", in.username);
    if (in.proxy != nullptr)
        std::printf(", proxy: %s", in.proxy);
    if (in.qstats1 != nullptr)
        std::printf(", mps: %s %s %s", in.qstats1, in.qstats5 != nullptr ? in.qstats5 : "",
                    in.qstats15 != nullptr ? in.qstats15 : "");
    std::printf("\n");
}

int generate_stats(BUFF* fb)
{
    std::printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    xlp::Options owned_req(4), owned(64);
    xlp_oh_t& req = owned_req.oh;
    xlp_oh_t& oh = owned.oh;
    if (have_entry)
        xlp_option_add(&req, XLP_KEY_CONNECTOR, selected_entry.c_str());
    int rc = request(fb, kGetConnectorInfo, &req, &oh);
    if (rc != 0) {
        std::printf("Operation failed, err %d.\n", rc);
        return rc;
    }
    if (namewidth == 0)
        namewidth = longest_value(&oh, XLP_KEY_CONNECTOR) + 1;
    if (format == 1)
        std::printf("%-*.*s %s %s %s %s %s %s %s %s %s %s\n", namewidth, namewidth, "NAME", "INDEX", "TYPE", "PROTO",
                    "INST", "USED", "STATE ", " QSIZE", " AVG 1M", " AVG 5M", "AVG 15M");
    else
        std::printf("%-*.*s %s %s %s %s %s %s %s %s %s %s\n", namewidth, namewidth, "NAME", "TYPE", "PROTO", "INST",
                    "INUSE", "USED", "STATE ", " QSIZE", " AVG 1M", " AVG 5M", "AVG 15M");
    enum { kNone, kConnector, kInstance } mode = kNone;
    stats_t row;
    instance_t in;
    int counter = 0;
    /* A connector still in connector mode showed no instance. */
    auto close_pending = [&] {
        if (mode == kConnector) {
            if (flushrow(row, counter) && detailed)
                std::printf("No instances\n");
            counter++;
        } else if (mode == kInstance && row.instances > 0) {
            flushinstance(in);
        }
    };
    walk(&oh, [&](int key, const char* v) {
        switch (key) {
        case XLP_KEY_CONNECTOR:
            close_pending();
            row = stats_t{};
            row.name = v;
            mode = kConnector;
            break;
        case XLP_KEY_STATE:
            (mode == kInstance ? in.state : row.state) = state_text(std::atoi(v));
            break;
        case XLP_KEY_PROTOCOL: {
            const char* p = connector_getprotocolstr(std::atoi(v));
            row.protocol = p != nullptr ? p : "";
            break;
        }
        case XLP_KEY_INSTANCES:
            row.instances = std::atoi(v);
            break;
        case XLP_KEY_QUEUESIZE:
            row.queuesize = std::atoi(v);
            break;
        case XLP_KEY_MAXINSTANCES:
            row.maxinstances = std::atoi(v);
            break;
        case XLP_KEY_INSTANCES_INUSE:
            row.instances_in_use = std::atoi(v);
            break;
        case XLP_KEY_MAXQUEUESIZE:
            row.maxqueuesize = std::atoi(v);
            break;
        case XLP_KEY_TYPE: {
            const char* t = connector_gettypestr(std::atoi(v));
            row.type = t != nullptr ? t : "";
            break;
        }
        case XLP_KEY_QSTATS1:
            (mode == kInstance ? in.qstats1 : row.qstats1) = v;
            break;
        case XLP_KEY_QSTATS5:
            (mode == kInstance ? in.qstats5 : row.qstats5) = v;
            break;
        case XLP_KEY_QSTATS15:
            (mode == kInstance ? in.qstats15 : row.qstats15) = v;
            break;
        case XLP_KEY_INSTANCE:
            if (mode == kConnector) {
                flushrow(row, counter);
                counter++;
            } else if (mode == kInstance) {
                flushinstance(in);
            }
            in = instance_t{};
            in.index = std::atoi(v);
            mode = kInstance;
            break;
        case XLP_KEY_USERNAME:
            in.username = v;
            break;
        case XLP_KEY_REMOTEIP:
            in.remoteip = v;
            break;
        case XLP_KEY_MODE:
            in.mode = std::atoi(v);
            break;
        case XLP_KEY_PROXY:
            in.proxy = v;
            break;
        default:
            break;
        }
    });
    close_pending();
    return 0;
}

/* Database table. */
const char* db_state(int value)
{
    switch (value) {
    case 1:
        return "BOUND";
    case 2:
        return "ERROR";
    case 0:
        return "DEAD";
    default:
        return "";
    }
}

int generate_dbstats(BUFF* fb)
{
    std::printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    xlp::Options owned_req(4), owned(64);
    xlp_oh_t& req = owned_req.oh;
    xlp_oh_t& oh = owned.oh;
    if (have_entry)
        xlp_option_add(&req, XLP_KEY_DBNAME, selected_entry.c_str());
    int rc = request(fb, kGetDbInfo, &req, &oh);
    if (rc != 0) {
        if (rc == 5 && have_entry)
            std::printf("Database profile `%s' not found\n", selected_entry.c_str());
        else
            std::printf("Operation failed, err %d.\n", rc);
        return rc;
    }
    if (namewidth == 0)
        namewidth = longest_value(&oh, XLP_KEY_NAME) + 1;
    std::printf("%-*.*s %s %-10.10s %-8.8s %s %s\n", namewidth, namewidth, "NAME", "INDEX", "TYPE", "DBNAME", "INST",
                "STATE");
    enum { kNone, kProfile, kInstance } mode = kNone;
    stats_t row;
    int inst_index = 0;
    std::string inst_state;
    int counter = 0;
    auto flushrowdb = [&] {
        print_name(row.name);
        std::printf("%5d %-10.10s %-8.8s %4d %-6.6s\n", counter, row.type.c_str(), row.dbname.c_str(), row.instances,
                    row.state.c_str());
        counter++;
    };
    auto flushinstancedb = [&] {
        if (detailed)
            std::printf("Instance: %d, state: %s\n", inst_index, inst_state.c_str());
    };
    auto close_pending = [&] {
        if (mode == kProfile) {
            flushrowdb();
            if (detailed)
                std::printf("No instances\n");
        } else if (mode == kInstance && row.instances > 0) {
            flushinstancedb();
        }
    };
    bool stopped = false;
    walk(&oh, [&](int key, const char* v) {
        if (stopped)
            return;
        if (v == nullptr) {
            stopped = true;
            return;
        }
        switch (key) {
        case XLP_KEY_NAME:
            close_pending();
            row = stats_t{};
            row.name = v;
            mode = kProfile;
            break;
        case XLP_KEY_TYPE:
            row.type = v;
            break;
        case XLP_KEY_DBNAME:
            row.dbname = v;
            break;
        case XLP_KEY_INSTANCES:
            row.instances = std::atoi(v);
            break;
        case XLP_KEY_INSTANCE:
            if (mode == kProfile)
                flushrowdb();
            else if (mode == kInstance)
                flushinstancedb();
            inst_index = std::atoi(v);
            inst_state.clear();
            mode = kInstance;
            break;
        case XLP_KEY_STATE:
            (mode == kInstance ? inst_state : row.state) = db_state(std::atoi(v));
            break;
        default:
            break;
        }
    });
    close_pending();
    return 0;
}

/* Plug-in table. */
int generate_plugin_stats(BUFF* fb)
{
    xlp::Options owned(64);
    xlp_oh_t& oh = owned.oh;
    int rc = request(fb, kGetPluginInfo, nullptr, &oh);
    if (rc != 0) {
        std::printf("Operation failed, err %d.\n", rc);
        return rc;
    }
    int width = std::max(4, longest_value(&oh, XLP_KEY_NAME));
    std::printf("%-*s  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n", width, "NAME");
    stats_t row;
    bool have_row = false;
    bool row_open = false;
    instance_t in;
    bool have_instance = false;
    auto flush_plugin = [&] {
        if (!have_row)
            return;
        std::printf("%-*s  %4d %5d ", width, row.name.c_str(), row.instances, row.queuesize);
        print_averages(row.qstats1, row.qstats5, row.qstats15);
        std::printf("\n");
        have_row = false;
    };
    auto flushinstance_plugin = [&] {
        if (!have_instance)
            return;
        if (detailed) {
            std::printf(" Instance %d", in.index);
            if (in.cc != nullptr)
                std::printf(", client %s", in.cc);
            std::printf("\n");
        }
        have_instance = false;
    };
    walk(&oh, [&](int key, const char* v) {
        switch (key) {
        case XLP_KEY_NAME:
            flushinstance_plugin();
            flush_plugin();
            row = stats_t{};
            row.name = v;
            have_row = row_open = true;
            break;
        case XLP_KEY_INSTANCES:
            if (row_open)
                row.instances = std::atoi(v);
            break;
        case XLP_KEY_QUEUESIZE:
            if (row_open)
                row.queuesize = std::atoi(v);
            break;
        case XLP_KEY_QSTATS1:
            if (row_open)
                row.qstats1 = v;
            break;
        case XLP_KEY_QSTATS5:
            if (row_open)
                row.qstats5 = v;
            break;
        case XLP_KEY_QSTATS15:
            if (row_open)
                row.qstats15 = v;
            break;
        case XLP_KEY_INSTANCE:
            flush_plugin();
            flushinstance_plugin();
            row_open = false;
            in = instance_t{};
            in.index = std::atoi(v);
            have_instance = true;
            break;
        case XLP_KEY_CONNECTORNAME:
            in.cc = v;
            break;
        default:
            break;
        }
    });
    flushinstance_plugin();
    flush_plugin();
    return 0;
}

/* Group table. */
struct member_t {
    std::string name;
    std::string weight;
};

std::string build_connector_string(const std::vector<member_t>& members, bool weights)
{
    std::string out;
    for (const member_t& m : members) {
        if (!out.empty())
            out += ", ";
        out += m.name;
        if (weights)
            out += ":" + m.weight;
    }
    return out;
}

int generate_group_stats(BUFF* fb)
{
    xlp::Options owned(64);
    xlp_oh_t& oh = owned.oh;
    int rc = request(fb, kGetGroupInfo, nullptr, &oh);
    if (rc != 0) {
        std::printf("Operation failed, err %d.\n", rc);
        return rc;
    }
    int width = std::max(4, longest_value(&oh, XLP_KEY_NAME));
    std::printf("%-*s  TYPE      CONNECTOR(s)\n", width, "NAME");
    bool have_group = false;
    std::string name, type;
    bool weights = false;
    std::vector<member_t> members;
    auto flush_group = [&] {
        if (have_group)
            std::printf("%-*s  %-8s  %s\n", width, name.c_str(), type.c_str(),
                        build_connector_string(members, weights).c_str());
        have_group = false;
    };
    walk(&oh, [&](int key, const char* v) {
        switch (key) {
        case XLP_KEY_NAME:
            flush_group();
            have_group = true;
            name = v;
            type.clear();
            weights = false;
            members.clear();
            break;
        case XLP_KEY_TYPE: {
            int t = std::atoi(v);
            type = t == 0 ? "LB" : t == 1 ? "FAILOVER" : "";
            weights = t == 0;
            break;
        }
        case XLP_KEY_INSTANCE:
            members.push_back({});
            break;
        case XLP_KEY_CONNECTORNAME:
            if (!members.empty())
                members.back().name = v;
            break;
        case XLP_KEY_PRIORITY:
            if (!members.empty())
                members.back().weight = v;
            break;
        default:
            break;
        }
    });
    flush_group();
    return 0;
}

/* Veltrum table. */
void print_veltrum_peer(vlpeerinfo_t* peer)
{
    char delay[48];
    int s = peer->receive_diff;
    if (s > 172800)
        std::snprintf(delay, sizeof delay, "%d days", s / 86400);
    else if (s > 7200)
        std::snprintf(delay, sizeof delay, "%d hours", s / 3600);
    else if (s > 120)
        std::snprintf(delay, sizeof delay, "%d minutes", s / 60);
    else if (s < 0)
        std::snprintf(delay, sizeof delay, "never");
    else
        std::snprintf(delay, sizeof delay, "%d second%s", s, s == 1 ? "" : "s");
    std::printf("%-5d %-*s %-12s %-8s %s\n", peer->nodeid, peer->url_len, peer->address,
                peer->state != nullptr ? peer->state : "", peer->rsa_mode != nullptr ? peer->rsa_mode : "", delay);
    int url_len = peer->url_len;
    *peer = vlpeerinfo_t{};
    peer->url_len = url_len;
}

int generate_veltrum_stats(BUFF* fb)
{
    xlp::Options owned(64);
    xlp_oh_t& oh = owned.oh;
    if (xlp_send_operation(fb, kGetVeltrumInfo, nullptr) != 0) {
        std::printf("%s: xlp_read_operation returned %d\n", "generate_veltrum_stats", -1);
        return -1;
    }
    int rc = xlp_read_operation(fb, &oh);
    if (rc < 0) {
        std::printf("%s: xlp_read_operation returned %d\n", "generate_veltrum_stats", rc);
        return rc;
    }
    rc = xlp_oh_getint(&oh, XLP_KEY_RETCODE, 0);
    if (rc != 0) {
        std::printf("Operation failed, err %d.\n", rc);
        return rc;
    }
    vlpeerinfo_t peer;
    peer.url_len = longest_value(&oh, XLP_KEY_ADDRESS) + 1;
    const char* own = nullptr;
    walk(&oh, [&](int key, const char* v) {
        switch (key) {
        case XLP_KEY_ADDRESS:
            if (own == nullptr)
                own = v;
            else
                peer.address = v;
            break;
        case XLP_KEY_ID:
            if (peer.address != nullptr)
                print_veltrum_peer(&peer);
            peer.nodeid = std::atoi(v);
            break;
        case XLP_KEY_INSTANCES:
            if (own != nullptr) {
                int count = std::atoi(v);
                std::printf("Veltrum running for node %d on %s with %d peer%s.\n", peer.nodeid, own, count,
                            count == 1 ? "" : "s");
                std::printf("%-5s %-*s %-12s %-8s DELAY\n", "ID", peer.url_len, "URL", "STATE", "CRYPTO");
            }
            break;
        case XLP_KEY_STATE:
            peer.state = v;
            break;
        case XLP_KEY_MODE:
            peer.rsa_mode = v;
            break;
        case kKeyPeerSilence:
            peer.receive_diff = std::atoi(v);
            break;
        default:
            break;
        }
    });
    if (own == nullptr)
        std::printf("Veltrum is not configured on this node.\n");
    else if (peer.address != nullptr)
        print_veltrum_peer(&peer);
    return 0;
}

/* The width of the name column from the terminal. */
void set_namewidth()
{
    if (wide)
        return;
    int rows = 0, cols = 0;
    if (stty_getwinsize(&rows, &cols) != 0 || cols <= 0)
        return;
    namewidth = std::max(14, std::min(30, cols - 66));
}

}  // namespace

extern "C" int get_options(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char* a = argv[i];
        if (client_option(argc, argv, &i))
            continue;
        if (is_option(a, "--help") || std::strcmp(a, "-h") == 0) {
            version_info();
            print_program_help();
            std::exit(0);
        } else if (is_option(a, "--debug")) {
            xloglevel = LOG_DEBUG;
            logstdout = 1;
        } else if (std::strcmp(a, "--detailed") == 0 || std::strcmp(a, "-x") == 0) {
            detailed = 1;
        } else if (is_option(a, "--db")) {
            db = 1;
        } else if (is_option(a, "--plugin")) {
            plugin = 1;
        } else if (is_option(a, "--groups")) {
            groups = 1;
        } else if (is_option(a, "--veltrum")) {
            veltrum = 1;
        } else if (std::strcmp(a, "--wide") == 0 || std::strcmp(a, "-w") == 0) {
            wide = 1;
        } else if (std::strcmp(a, "--entry") == 0 || std::strcmp(a, "-e") == 0) {
            checkarg(a, i, argc);
            selected_entry = argv[++i];
            have_entry = true;
        } else if (std::strcmp(a, "--client") == 0 || std::strcmp(a, "-c") == 0) {
            checkarg(a, i, argc);
            selected_user = argv[++i];
            have_user = true;
            detailed = 1;
        } else if (std::strcmp(a, "--format") == 0 || std::strcmp(a, "-f") == 0) {
            checkarg(a, i, argc);
            format = std::atoi(argv[++i]);
            if (format != 1 && format != 2) {
                std::printf("The --format option value must be 1 or 2.\n");
                std::fflush(stdout);
                std::exit(1);
            }
        } else if (std::strcmp(a, "--nz") == 0) {
            skip_inactive = 1;
        } else {
            fail_invalidoption("zekstat", a);
            return -1;
        }
    }
    return i;
}

int main(int argc, char** argv)
{
    vbuf_init_cache();
    list_add_registrar(LISTTYPE_LL, ll_register);
    /* The client's connector keeps its queue in an ordered tree. */
    list_add_registrar(LISTTYPE_AVL, avl_register);
    logserver_alloc();
    /* The tool's lines go to a log of its own beside the server's. */
    log_set_program("zekstat");
    client_options_install(get_options);
    int rc = client_init(argc, argv, &isadmin);
    if (rc < 0) {
        client_exit(nullptr);
        logserver_free();
        std::fflush(stdout);
        return -rc;
    }
    set_namewidth();
    BUFF* fb = fd_fb_get(client_cc->FD);
    int result = 0;
    if (db)
        result = generate_dbstats(fb);
    else if (plugin)
        result = generate_plugin_stats(fb);
    else if (groups)
        result = generate_group_stats(fb);
    else if (veltrum)
        result = generate_veltrum_stats(fb);
    else
        result = generate_stats(fb);
    std::fflush(stdout);
    client_exit(fb);
    logserver_free();
    std::fflush(stdout);
    /* A failed request ends with the server's code; a lost reply with 1. */
    return result < 0 ? 1 : result;
}
