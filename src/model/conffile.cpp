#include "model/conffile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

#include "base/charset.h"
#include "base/configreader.h"
#include "base/log.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/util.h"
#include "model/xlp.h"

/* The environment of the process, kept by the server's entry point. A
 * program without one (the tools, the tests of this library) reads no
 * environment overrides. */
extern "C" char** zek_envp __attribute__((weak));

namespace {

/* One line of a configuration file; the match count says which kind.
 * A value before a comment ends in one non-blank character, [^\s]: that
 * captures what [^\s]+ would, without the backtracking that made a long
 * line cost time growing with the square of its length. */
constexpr const char* line_grammar =
    "(?:^#.*)|(>(?:\\s+#.*)?)|(?:([A-Z]+)\\s+([^\\s]+)\\s+<(?:\\s+#.*)?)"
    "|(?:(?:([^=]+)(?:=(.*[^\\s]))?)?(?:\\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?)";

enum line_kind_t {
    LINE_SECTION_END = 2,
    LINE_SECTION_START = 4,
    LINE_KEY_COMMENT = 5,
    LINE_KEY_VALUE_COMMENT = 6,
    LINE_KEY = 7,
    LINE_KEY_VALUE = 8,
};

/* ZEK_TYPE_NAME__KEY=VALUE or ZEK_KEY=VALUE. */
constexpr const char* env_grammar = "(ZEK_([^_]+)_(.+)__([^=]+)=(.*))|(ZEK_([^=]+)=(.*))";

constexpr int ENV_SECTION = 6;
constexpr int ENV_GLOBAL = 9;

constexpr const char* section_types[CONF_SECTION_COUNT] = {
    nullptr, "CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE",
};

#define CONF_SECRECY_ROW(name, section, keyword, type, importance, secrecy) CONF_KEY_##secrecy,

/* Indexed by key number, as the key table is. */
constexpr int key_secrecy[] = {CONF_KEY_PLAIN, CONF_KEYS(CONF_SECRECY_ROW)};

#undef CONF_SECRECY_ROW

static_assert(std::size(key_secrecy) == CONF_NAME_COUNT, "one secrecy per key");

/* Every keyword with its section type, for the nearest name offered when
 * a line names an unknown one. */
struct known_keyword_t {
    conf_section_no_t section_no;
    const char* keyword; /* NULL: a key without keyword */
};

#define CONF_KNOWN_ROW(name, section, keyword, type, importance, secrecy) {CONF_SECTION_##section, keyword},
#define CONF_KNOWN_ALIAS(name, section, keyword) {CONF_SECTION_##section, keyword},

constexpr known_keyword_t known_keywords[] = {CONF_KEYS(CONF_KNOWN_ROW) CONF_KEY_ALIASES(CONF_KNOWN_ALIAS)};

#undef CONF_KNOWN_ROW
#undef CONF_KNOWN_ALIAS

/* Why the last line was refused, said after the line in the reader's
 * message; set by the refusing code on the reading thread. */
thread_local std::string refusal;

int refuse(std::string why)
{
    refusal = std::move(why);
    return -1;
}

/* text in upper case without blanks around it: how a mistyped name is
 * compared with the known ones. */
std::string folded(std::string_view text)
{
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    std::string out = first == std::string_view::npos ? std::string() : std::string(text.substr(first, last - first + 1));
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

/* The edit distance of a and b (insertions, deletions, replacements and
 * swaps of neighbours each count 1). */
size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

/* Keeps the candidate when it is nearer to text than best so far and
 * near enough to be a slip of the keyboard: a third of its length. */
void consider(const std::string& text, const char* candidate, size_t* best_distance, const char** best)
{
    if (candidate == nullptr)
        return;
    std::string name = candidate;
    if (text.size() > name.size() + 4 || name.size() > text.size() + 4)
        return;
    size_t distance = edit_distance(text, name);
    size_t limit = std::max<size_t>(1, name.size() / 3);
    if (distance <= limit && distance < *best_distance) {
        *best_distance = distance;
        *best = candidate;
    }
}

/* The reason for an unknown keyword: with the nearest keyword of the
 * section type when there is one, else the section type that has it. */
std::string unknown_keyword_reason(conf_section_no_t section_no, std::string_view keyword)
{
    std::string text = folded(keyword);
    size_t best_distance = SIZE_MAX;
    const char* best = nullptr;
    for (const known_keyword_t& k : known_keywords)
        if (k.section_no == section_no)
            consider(text, k.keyword, &best_distance, &best);
    std::string why = "unknown keyword";
    if (best != nullptr) {
        why += ", did you mean `" + std::string(best) + "'?";
        if (best_distance == 0 && keyword.find_first_of(" \t") != std::string_view::npos)
            why += " (a blank before `=' is part of the key)";
        return why;
    }
    for (const known_keyword_t& k : known_keywords) {
        if (k.keyword != nullptr && k.section_no != section_no && text == k.keyword) {
            const char* type = k.section_no == CONF_SECTION_GENERAL ? nullptr : section_types[k.section_no];
            why += type != nullptr ? std::string(" here: `") + k.keyword + "' belongs in a " + type + " section"
                                   : std::string(" here: `") + k.keyword + "' belongs outside the sections";
            break;
        }
    }
    return why;
}

/* The reason for an unknown section type, with the nearest known one. */
std::string unknown_section_reason(const std::string& type)
{
    std::string text = folded(type);
    size_t best_distance = SIZE_MAX;
    const char* best = nullptr;
    for (int no = CONF_SECTION_CONNECTOR; no < CONF_SECTION_COUNT; no++)
        consider(text, section_types[no], &best_distance, &best);
    std::string why = "unknown section type `" + type + "'";
    if (best != nullptr)
        why += ", did you mean `" + std::string(best) + "'?";
    return why;
}

/* The grammars, compiled on first use: the line grammar under the store
 * lock, the environment grammar under the environment lock. */
regexp_matcher_t line_matcher;
regexp_matcher_t env_matcher;

/* The ZEK variables, captured at the first build and applied to every
 * build after it; under the environment lock. */
std::vector<std::string> env_lines;
bool env_captured = false;

bool ensure_matcher(regexp_matcher_t* matcher, const char* grammar)
{
    return matcher->regexp != nullptr || matcher_init_regexp(matcher, grammar) == 0;
}

conf_section_no_t section_no_of(const char* type)
{
    for (int no = CONF_SECTION_CONNECTOR; no < CONF_SECTION_COUNT; no++)
        if (std::strcmp(section_types[no], type) == 0)
            return static_cast<conf_section_no_t>(no);
    return CONF_SECTION_GENERAL;
}

conf_section_no_t reading_section_no(const dynconf3_t* conf)
{
    return conf->current_section != nullptr ? conf->current_section->section_no : CONF_SECTION_GENERAL;
}

/* A suffix that may follow "_" to give a key one more value: nothing, or
 * a number, optionally signed, in decimal, 0x hexadecimal or octal. */
bool is_number_suffix(const char* suffix)
{
    if (*suffix == '\0')
        return true;
    const char* digits = *suffix == '+' || *suffix == '-' ? suffix + 1 : suffix;
    if (*digits < '0' || *digits > '9')
        return false;
    char* end;
    errno = 0;
    std::strtol(suffix, &end, 0);
    return *end == '\0';
}

conf_name_t find_key(conf_section_no_t section_no, const char* keyword)
{
    conf_name_t key = dc3_find_key(section_no, keyword);
    if (key != CONF_NO_NAME)
        return key;
    const char* underscore = std::strrchr(keyword, '_');
    if (underscore == nullptr || !is_number_suffix(underscore + 1))
        return CONF_NO_NAME;
    std::string base(keyword, static_cast<size_t>(underscore - keyword));
    return dc3_find_key(section_no, base.c_str());
}

/* A whole text as a number with base prefix; "" is 0 when allowed. */
bool parse_long(const char* text, bool empty_is_zero, long* result)
{
    if (*text == '\0') {
        *result = 0;
        return empty_is_zero;
    }
    char* end;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *result = value;
    return true;
}

/* A file or directory name below the installation directory unless it is
 * absolute. */
std::string absolute_name(const char* text)
{
    if (text[0] == '/' || zekdir == nullptr)
        return text;
    return std::string(zekdir) + "/" + text;
}

/* Opens a file to check it without updating its access time. The kernel
 * refuses O_NOATIME on files the server's user does not own: those are
 * opened plainly. -1 with errno on failure. */
int open_to_check(const char* path)
{
    int fd = open(path, O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0 && errno == EPERM)
        fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd;
}

int check_file(const char* keyword, const std::string& path, bool executable)
{
    int fd = open_to_check(path.c_str());
    if (fd < 0) {
        int err = errno;
        xlog(LOG_ERROR, "%s: option `%s' refers to file `%s', which cannot be opened (errno=%d)\n", "dc3_add_value",
             keyword, path.c_str(), err);
        return refuse("file `" + path + "' cannot be opened: " + std::strerror(err));
    }
    struct stat st;
    bool runnable = fstat(fd, &st) == 0 && (st.st_mode & S_IXUSR) != 0;
    close(fd);
    if (executable && !runnable) {
        xlog(LOG_ERROR, "%s: option `%s' refers to file `%s', which is not executable\n", "dc3_add_value", keyword,
             path.c_str());
        return refuse("file `" + path + "' is not executable");
    }
    return 0;
}

long loglevel_of(const char* text)
{
    static constexpr struct {
        const char* name;
        long level;
    } levels[] = {
        {"DEBUG2", LOG_DEBUG2}, {"DEBUG", LOG_DEBUG}, {"INFO", LOG_INFO},
        {"WARNING", LOG_WARNING}, {"ERROR", LOG_ERROR}, {"CRITICAL", LOG_CRITICAL},
    };
    for (const auto& l : levels)
        if (std::strcmp(l.name, text) == 0)
            return l.level;
    return LOG_WARNING;
}

/* The minimum TLS versions a configuration may name, as OpenSSL numbers
 * them; 0 for any other text. */
long ssl_version_of(const char* text)
{
    static constexpr struct {
        const char* name;
        long version;
    } versions[] = {
        {"SSL3", SSL3_VERSION}, {"TLS", TLS1_VERSION}, {"TLS1", TLS1_VERSION},
        {"TLS1_1", TLS1_1_VERSION}, {"TLS1_2", TLS1_2_VERSION}, {"TLS1_3", TLS1_3_VERSION},
    };
    for (const auto& v : versions)
        if (std::strcmp(v.name, text) == 0)
            return v.version;
    return 0;
}

bool port_of(const char* text, long* port)
{
    if (parse_long(text, false, port))
        return true;
    struct servent entry;
    struct servent* found = nullptr;
    char buffer[1024];
    if (getservbyname_r(text, "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return false;
    *port = ntohs(static_cast<uint16_t>(found->s_port));
    return true;
}

/* Refuses an address that names a port other than a decimal number from
 * 1 to 65535 (a service name, 0, 68311): -1 with the reason, else 0. */
int refuse_port(const char* keyword, const char* address, const char* shown)
{
    vbuf_t bad;
    vbuf_init0(&bad);
    int rc = url_check_ports(address, &bad);
    std::string port(vbuf_notnull(&bad), static_cast<size_t>(vbuf_length(&bad)));
    vbuf_freeptr(&bad);
    if (rc == 0)
        return 0;
    xlog(LOG_ERROR, "%s: option `%s' has invalid port `%s' in address `%s'\n", "dc3_add_value", keyword, port.c_str(),
         shown);
    return refuse("invalid port `" + port + "' in address `" + shown + "' (a port is a number from 1 to 65535)");
}

void release_url(void* url)
{
    url_free(static_cast<url_t*>(url));
}

/* Fills value from text (NULL: given without value) by the key's type.
 * 0, or -1 when the value is refused. Messages quote the value as shown,
 * its form for the log. */
int convert(conf_value_t* value, conf_type_t type, const char* keyword, const char* text, const char* shown)
{
    constexpr const char* fn = "dc3_add_value";
    const char* t = text != nullptr ? text : "";
    long number = 0;
    switch (type) {
    case CONF_TYPE_BOOLEAN:
        value->long_value = std::strcmp(t, "0") == 0 ? 0 : 1;
        return 0;
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_CONNECTOR_NAME:
        value->string_value = vbuf_createbuf(t);
        return 0;
    case CONF_TYPE_ADDRESS: {
        /* A node's own and its peers' addresses carry options after a
         * comma (", rsa=FILE"). */
        bool has_options = std::strcmp(keyword, "VELTRUM_ME") == 0 || std::strcmp(keyword, "VELTRUM_PEER") == 0;
        std::string address = has_options ? std::string(t, std::strcspn(t, ",")) : std::string(t);
        if (refuse_port(keyword, address.c_str(), shown) != 0)
            return -1;
        value->string_value = vbuf_createbuf(t);
        url_t* url = url_create(t);
        if (url == nullptr && has_options)
            url = url_create(address.c_str());
        if (url == nullptr)
            xlog(LOG_ERROR, "%s: option `%s' has invalid address `%s'\n", fn, keyword, shown);
        value->url_value = refcounter_create(url, release_url);
        return 0;
    }
    case CONF_TYPE_DIRECTORY_NAME: {
        std::string path = absolute_name(t);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        value->string_value = vbuf_createbuf(path.c_str());
        return 0;
    }
    case CONF_TYPE_FILE_NAME:
    case CONF_TYPE_EXECUTABLE_FILE: {
        std::string path = absolute_name(t);
        if (check_file(keyword, path, type == CONF_TYPE_EXECUTABLE_FILE) != 0)
            return -1;
        value->string_value = vbuf_createbuf(path.c_str());
        return 0;
    }
    case CONF_TYPE_FLOAT: {
        errno = 0;
        double d = std::strtod(t, nullptr);
        if (errno == ERANGE) {
            xlog(LOG_WARNING, "%s: option `%s' has invalid decimal value `%s'\n", fn, keyword, shown);
            return refuse(std::string("invalid decimal value `") + shown + "'");
        }
        value->float_value = d;
        value->string_value = vbuf_createbuf(t);
        return 0;
    }
    case CONF_TYPE_INTEGER:
    case CONF_TYPE_NON_NEGATIVE_INTEGER:
    case CONF_TYPE_NON_ZERO_INTEGER:
    case CONF_TYPE_TON:
    case CONF_TYPE_NPI:
        if (!parse_long(t, true, &number)) {
            xlog(LOG_WARNING, "%s: option `%s' has invalid integer value `%s'\n", fn, keyword, shown);
            return refuse(std::string("invalid integer value `") + shown + "'");
        }
        if ((type == CONF_TYPE_NON_NEGATIVE_INTEGER && number < 0) || (type == CONF_TYPE_NON_ZERO_INTEGER && number == 0)) {
            xlog(LOG_ERROR, "%s: option `%s' has invalid integer value `%s'\n", fn, keyword, shown);
            return refuse(std::string("invalid integer value `") + shown + "' (" +
                          (type == CONF_TYPE_NON_ZERO_INTEGER ? "0 is not allowed" : "must not be negative") + ")");
        }
        if ((type == CONF_TYPE_TON || type == CONF_TYPE_NPI) && (number < 0 || number > 255)) {
            xlog(LOG_ERROR, "%s: option `%s' has invalid integer value `%s' (parsed as %ld)\n", fn, keyword, shown, number);
            return refuse(std::string("invalid integer value `") + shown + "' (from 0 to 255)");
        }
        value->long_value = number;
        return 0;
    case CONF_TYPE_PORT:
        if (!port_of(t, &number)) {
            xlog(LOG_WARNING, "%s: option `%s' has unrecognized port `%s'\n", fn, keyword, shown);
            return refuse(std::string("unrecognized port `") + shown + "'");
        }
        if (number < 1 || number > 65535) {
            xlog(LOG_ERROR, "%s: option `%s' has invalid port `%s'\n", fn, keyword, shown);
            return refuse(std::string("invalid port `") + shown + "' (a number from 1 to 65535)");
        }
        value->long_value = number;
        return 0;
    case CONF_TYPE_CHARCODE:
        number = charcode_parse(t);
        if (number < 0) {
            xlog(LOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyword, shown);
            number = 0;
        }
        value->long_value = number;
        return 0;
    case CONF_TYPE_LOGLEVEL:
        value->long_value = loglevel_of(t);
        return 0;
    case CONF_TYPE_SSL_VERSION:
        number = ssl_version_of(t);
        if (number == 0) {
            xlog(LOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyword, shown);
            return refuse(std::string("invalid value `") + shown + "' (SSL3, TLS, TLS1, TLS1_1, TLS1_2 or TLS1_3)");
        }
        value->long_value = number;
        return 0;
    case CONF_TYPE_STATUS:
        number = xlp_getstatus(t);
        if (number < 1) {
            xlog(LOG_ERROR, "%s: option `%s' has invalid value `%s'\n", fn, keyword, shown);
            number = 11;
        }
        value->long_value = number;
        return 0;
    }
    return -1;
}

/* text as a log line may quote it: URL credentials written as "****". */
std::string without_credentials(const char* text)
{
    vbuf_t out;
    vbuf_init0(&out);
    url_append_masked(&out, text);
    std::string shown(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    return shown;
}

/* A value of key as a log line may quote it. */
std::string logged_value(conf_name_t key, const char* text)
{
    if (dc3_key_is_secret(key))
        return "****";
    return without_credentials(text != nullptr ? text : "");
}

/* Whether the key text of a refused line may name a secret: it contains
 * PASSWORD, or names a secret key of any section type (case and blanks
 * around it ignored, as a mistyped key would have them). */
bool names_secret(std::string_view text)
{
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    std::string key = first == std::string_view::npos ? std::string() : std::string(text.substr(first, last - first + 1));
    for (char& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key.find("PASSWORD") != std::string::npos)
        return true;
    for (int no = CONF_SECTION_GENERAL; no < CONF_SECTION_COUNT; no++)
        if (dc3_key_is_secret(find_key(static_cast<conf_section_no_t>(no), key.c_str())))
            return true;
    return false;
}

/* A refused line (or the keyword taken from one) as a message may quote
 * it: the key as written, the value (after the first "=", or after the
 * first blank when there is none) as "****" when the key may name a
 * secret, else with URL credentials masked. */
std::string shown_text(std::string_view text)
{
    size_t split = text.find('=');
    if (split == std::string_view::npos)
        split = text.find_first_of(" \t");
    if (split == std::string_view::npos)
        return without_credentials(std::string(text).c_str());
    std::string_view key = text.substr(0, split);
    std::string shown = without_credentials(std::string(key).c_str());
    shown += text[split];
    shown += names_secret(key) ? "****" : without_credentials(std::string(text.substr(split + 1)).c_str());
    return shown;
}

void show_line(void*, const vbuf_t* line, vbuf_t* shown)
{
    std::string text = shown_text(std::string_view(vbuf_tostring(line), static_cast<size_t>(vbuf_length(line))));
    vbuf_append2(shown, text.data(), static_cast<int>(text.size()));
}

void explain_line(void*, const vbuf_t*, vbuf_t* why)
{
    vbuf_append2(why, refusal.data(), static_cast<int>(refusal.size()));
}

/* The host part of the overlay's name: the host name up to its first
 * dot; empty when there is none usable. */
std::string host_identifier()
{
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string host(name, std::strcspn(name, "."));
    if (host.find('/') != std::string::npos)
        return {};
    return host;
}

/* A read of the rows that parse watches one key: whether a refused row
 * may have been meant for it (its key, a value of it that was refused, or
 * a slip of the keyboard for its name). Under the store lock. */
struct GoodRowsWatch {
    bool on = false;
    conf_name_t key = CONF_NO_NAME;
    bool hit = false;
};
GoodRowsWatch good_rows;

void note_refused_key(dynconf3_t* conf, const std::string& keyword)
{
    if (!good_rows.on)
        return;
    const char* name = dynconf3_get_keyname(good_rows.key);
    if (name == nullptr)
        return;
    if (find_key(reading_section_no(conf), keyword.c_str()) == good_rows.key || folded(keyword) == name ||
        refusal.find("`" + std::string(name) + "'") != std::string::npos)
        good_rows.hit = true;
}

int parse_file_locked(dynconf3_t* conf, const char* file, int missing_ok, int go_on = 0)
{
    if (!ensure_matcher(&line_matcher, line_grammar))
        return -1;
    config_reader_t reader;
    config_reader_init_with_row(&reader, dc3_read_line,
                                CONFIG_READER_KEEP_HASH | (missing_ok ? CONFIG_READER_MISSING_OK : 0) |
                                    (go_on ? CONFIG_READER_GO_ON : 0));
    reader.showline = show_line;
    reader.explain = explain_line;
    return config_reader_read(&reader, file, conf);
}

/* Whether "server.cfg" of the installation directory can be opened; when
 * not, the operator is told (on standard error, as a refused line is, and
 * in the log) which file was looked for, why it failed, and where that
 * directory came from. */
bool main_file_readable()
{
    std::string path = absolute_name("server.cfg");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    int error = errno;
    const char* reason = std::strerror(error);
    /* A file that is there but cannot be read is not a question of the
     * installation directory: the operator is told that instead. */
    if (error != ENOENT && error != ENOTDIR) {
        std::fprintf(stderr, "%s: The configuration file `%s' exists but cannot be read: %s (give the user that "
                     "runs zekd read access to it)\n", "dc3_read_default_files", path.c_str(), reason);
        xlog(LOG_ERROR, "%s: The configuration file `%s' exists but cannot be read: %s\n", "dc3_read_default_files",
             path.c_str(), reason);
        return false;
    }
    const char* env = std::getenv("ZEKDIR");
    std::string origin = env == nullptr ? "ZEKDIR is not set, so the default /etc/zek is used"
                         : *env == '\0' ? "ZEKDIR is empty"
                                         : "ZEKDIR is `" + std::string(env) + "'";
    std::fprintf(stderr, "%s: Cannot read the configuration file `%s': %s (%s; set ZEKDIR to the installation "
                 "directory)\n", "dc3_read_default_files", path.c_str(), reason, origin.c_str());
    xlog(LOG_ERROR, "%s: Cannot read the configuration file `%s': %s (%s)\n", "dc3_read_default_files", path.c_str(),
         reason, origin.c_str());
    return false;
}

std::string group(regexp_matcher_t* matcher, int i)
{
    return matcher_result(matcher, i);
}

} // namespace

int dc3_key_is_secret(conf_name_t key)
{
    if (key <= CONF_NO_NAME || key >= CONF_NAME_COUNT)
        return 0;
    return key_secrecy[key] == CONF_KEY_SECRET ? 1 : 0;
}

int dc3_add_value(dynconf3_t* conf, const char* keyword, const char* value, int from_env)
{
    if (conf == nullptr || keyword == nullptr)
        return -1;
    conf_name_t key = find_key(reading_section_no(conf), keyword);
    const conf_entry_t* entry = dc3_get_entry(key);
    if (key == CONF_NO_NAME || entry == nullptr) {
        xlog(LOG_INFO, "%s: unknown keyword `%s'\n", __func__, shown_text(keyword).c_str());
        return refuse(unknown_keyword_reason(reading_section_no(conf), keyword));
    }
    if (entry->importance == CONF_UNUSED) {
        xlog(LOG_INFO, "%s: keyword `%s' is no longer used and can safely be removed from the configuration\n",
             __func__, keyword);
        return 0;
    }
    const std::string shown = logged_value(key, value);
    xlog(LOG_DEBUG, "%s: set `%s' (key %d) to `%s'\n", __func__, keyword, static_cast<int>(key), shown.c_str());
    const auto* first = static_cast<const conf_value_t*>(pbuf_getat(dc3_get_values(conf, key), 0));
    if (!from_env && first != nullptr && (first->flags & CONF_VALUE_FLAG_FROM_ENV)) {
        xlog(LOG_DEBUG, "%s: Option `%s' already set from the environment\n", __func__, keyword);
        return 0;
    }
    if (value == nullptr && entry->type != CONF_TYPE_BOOLEAN && entry->type != CONF_TYPE_OPTIONAL_STRING) {
        xlog(LOG_WARNING, "%s: option `%s' cannot be empty\n", __func__, keyword);
        return refuse("`" + std::string(keyword) + "' needs a value");
    }
    conf_value_t* converted = dc3_value_create(from_env ? CONF_VALUE_FLAG_FROM_ENV : 0);
    if (convert(converted, entry->type, keyword, value, shown.c_str()) != 0) {
        dc3_value_free(converted);
        return -1;
    }
    return dc3_append_value(conf, key, converted);
}

int dc3_read_line(void* context, vbuf_t* line, int)
{
    auto* conf = static_cast<dynconf3_t*>(context);
    refusal.clear();
    if (conf == nullptr || line == nullptr || vbuf_length(line) == 0)
        return 0;
    if (!ensure_matcher(&line_matcher, line_grammar))
        return -1;
    int kind = matcher_match_unlogged(&line_matcher, vbuf_tostring(line));
    /* Every line matches the grammar (its last kind takes any text): a
     * failed match is the matcher giving up, never a line to skip. */
    if (kind < 0)
        return -1;
    switch (kind) {
    case LINE_SECTION_END:
        dc3_end_section(conf);
        return 0;
    case LINE_SECTION_START: {
        std::string type = group(&line_matcher, 2);
        conf_section_no_t section_no = section_no_of(type.c_str());
        if (section_no == CONF_SECTION_GENERAL) {
            std::string why = unknown_section_reason(type);
            xlog(LOG_INFO, "%s: %s\n", __func__, why.c_str());
            return refuse(why);
        }
        dc3_start_section(conf, section_no, matcher_result(&line_matcher, 3));
        return 0;
    }
    case LINE_KEY_COMMENT:
    case LINE_KEY_VALUE_COMMENT:
    case LINE_KEY:
    case LINE_KEY_VALUE: {
        bool commented = kind == LINE_KEY_COMMENT || kind == LINE_KEY_VALUE_COMMENT;
        std::string key = group(&line_matcher, commented ? 4 : 6);
        /* Blanks before a comment are no key: the line is only a comment. */
        if (kind == LINE_KEY_COMMENT && key.find_first_not_of(" \t\r\v\f") == std::string::npos)
            return 0;
        bool bare = kind == LINE_KEY_COMMENT || kind == LINE_KEY;
        std::string value = bare ? std::string() : group(&line_matcher, commented ? 5 : 7);
        int rc = dc3_add_value(conf, key.c_str(), bare ? nullptr : value.c_str(), 0);
        if (rc != 0)
            note_refused_key(conf, key);
        return rc;
    }
    default:
        return 0;
    }
}

void dc3_load_env_entry(dynconf3_t* conf, const char* entry)
{
    if (conf == nullptr || entry == nullptr || !ensure_matcher(&env_matcher, env_grammar))
        return;
    int rc = matcher_match_unlogged(&env_matcher, entry);
    if (rc < 0)
        return;
    if (rc == ENV_SECTION) {
        conf_section_no_t section_no = section_no_of(matcher_result(&env_matcher, 2));
        if (section_no == CONF_SECTION_GENERAL)
            return;
        std::string name = group(&env_matcher, 3);
        for (size_t at; (at = name.find("_DASH_")) != std::string::npos;)
            name.replace(at, 6, "-");
        std::string key = group(&env_matcher, 4), value = group(&env_matcher, 5);
        dc3_start_section(conf, section_no, name.c_str());
        dc3_add_value(conf, key.c_str(), value.c_str(), 1);
        return;
    }
    if (rc == ENV_GLOBAL) {
        std::string key = group(&env_matcher, 7), value = group(&env_matcher, 8);
        dc3_end_section(conf);
        dc3_add_value(conf, key.c_str(), value.c_str(), 1);
        return;
    }
    /* Only the name: the value may be a secret. */
    std::string name(entry, std::strcspn(entry, "="));
    xlog(LOG_INFO, "%s: match returned unexpected value %d for env: `%s'\n", __func__, rc, name.c_str());
}

void dc3_load_environment(dynconf3_t* conf)
{
    if (conf == nullptr)
        return;
    mutex_guard guard(dynconf3_store.envlock);
    if (!env_captured) {
        env_captured = true;
        char** envp = &zek_envp != nullptr ? zek_envp : nullptr;
        for (char** e = envp; e != nullptr && *e != nullptr; e++)
            if (std::strncmp(*e, "ZEK", 3) == 0)
                env_lines.emplace_back(*e);
    }
    for (const std::string& line : env_lines)
        dc3_load_env_entry(conf, line.c_str());
    dc3_end_section(conf);
}

int dc3_read_default_files(dynconf3_t* conf)
{
    if (conf == nullptr)
        return -1;
    mutex_guard guard(dynconf3_store.lock);
    if (!main_file_readable())
        return -1;
    int rc = parse_file_locked(conf, "server.cfg", 0);
    if (rc != 0)
        return rc;
    std::string host = host_identifier();
    if (host.empty())
        return 0;
    return parse_file_locked(conf, ("server.cfg." + host).c_str(), 1);
}

int dynconf3_parsefile(dynconf3_t* conf, const char* file, int missing_ok)
{
    if (conf == nullptr || file == nullptr)
        return -1;
    mutex_guard guard(dynconf3_store.lock);
    return parse_file_locked(conf, file, missing_ok);
}

void dc3_files_destroy(void)
{
    {
        mutex_guard guard(dynconf3_store.lock);
        matcher_destroy(&line_matcher);
    }
    mutex_guard guard(dynconf3_store.envlock);
    matcher_destroy(&env_matcher);
    env_lines.clear();
    env_captured = false;
}

dynconf3_t* dynconf3_new(void)
{
    dynconf3_t* conf = dc3_create();
    dc3_load_environment(conf);
    dc3_end_section(conf);
    if (dc3_read_default_files(conf) != 0 || dynconf3_verify_mandatory_options(conf) != 0) {
        dynconf3_free(conf);
        return nullptr;
    }
    return conf;
}

int dynconf3_key_from_good_rows(conf_name_t key, long defval, long* value, int* refused)
{
    dynconf3_t* conf = dc3_create();
    dc3_load_environment(conf);
    dc3_end_section(conf);
    int rc = -1;
    {
        mutex_guard guard(dynconf3_store.lock);
        if (main_file_readable()) {
            good_rows = {true, key, false};
            int main_rc = parse_file_locked(conf, "server.cfg", 0, 1);
            std::string host = host_identifier();
            int host_rc = host.empty() ? 0 : parse_file_locked(conf, ("server.cfg." + host).c_str(), 1, 1);
            if (refused != nullptr)
                *refused = main_rc != 0 || host_rc != 0 ? 1 : 0;
            rc = good_rows.hit ? -1 : 0;
            good_rows = {};
        }
    }
    if (rc == 0 && value != nullptr)
        *value = dynconf3_get_long_value(conf, key, defval);
    dynconf3_free(conf);
    return rc;
}

void dynconf3_destroy(void)
{
    if (dynconf3_store.lock == nullptr)
        return;
    dc3_files_destroy();
    {
        mutex_guard guard(dynconf3_store.lock);
        dynconf3_free(dynconf3_store.current);
        dynconf3_store.current = nullptr;
        pbuf_free(dynconf3_store.entries);
        dynconf3_store.entries = nullptr;
    }
    for (TCMAP*& map : dynconf3_store.name_maps) {
        tcmapdel(map);
        map = nullptr;
    }
    mutex_destroy(dynconf3_store.envlock);
    mutex_destroy(dynconf3_store.lock);
    dynconf3_store.envlock = nullptr;
    dynconf3_store.lock = nullptr;
}
