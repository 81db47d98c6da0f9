/*
 * Parses textual conditions on message options and uses them to pick a result line from a file.
 * Each file line holds a result, a Tab and comma-separated conditions, which are parsed into
 * condition lists. A lookup by file name only registers a list; the first match reads the file,
 * and a refresh makes the next match read it again. Matching walks the lines in file order and
 * returns the result of the first one whose conditions all hold. A mutex guards the registry of
 * lists, while each list has its own read-write lock for its lines and loaded flag.
 */
#include "routing/filterlist.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"

namespace {

// Where both locks are needed, this one is taken before a list's own lock; matching takes only the
// latter.
mutex_t lists_lock = MUTEX_INITIALIZER;
pbuf_t* lists = nullptr; /* filterlist_t*, under lists_lock */

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

const char* skip_blanks(const char* p)
{
    while (is_blank(*p))
        p++;
    return p;
}

int op_of(char c)
{
    switch (c) {
    case '=': return CONDITION_OP_EQ;
    case '<': return CONDITION_OP_LT;
    case '>': return CONDITION_OP_GT;
    case '^': return CONDITION_OP_BEGINS;
    case '$': return CONDITION_OP_ENDS;
    case '~': return CONDITION_OP_REGEXP;
    default: return -1;
    }
}

/* The keyword number of a key text: a keyword name, else a number in any
 * base that fits an int; -1 otherwise. */
int key_of(const std::string& text)
{
    // Names are tried first, so a name made up of digits would win over the number it spells.
    xlp_kwh_t* kwh = xlp_getkwh(text.c_str());
    if (kwh != nullptr)
        return kwh->key;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would reject
    // a good number.
    errno = 0;
    // Base 0 reads the prefix: "10" gives 10, "0x10" gives 16 and "010" gives 8.
    long value = strtol(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0 || value > INT_MAX)
        return -1;
    return static_cast<int>(value);
}

void release_condition(void* c)
{
    condition_free(static_cast<condition_t*>(c));
}

/* Sets the condition's value; -1 (logged) for an expression that does not
 * compile. */
int set_value(condition_t* cond, std::string_view value)
{
    // The value is kept as text whatever the type of the key; compare_ints turns it into a number
    // at match time.
    if (cond->op != CONDITION_OP_REGEXP) {
        cond->value = xlp_option_create_string(cond->key, value.data(), static_cast<int>(value.size()));
        return 0;
    }
    // The view ends at a comma or NUL inside the line, so a copy is needed to give the compiler a
    // terminated expression.
    std::string expression(value);
    cond->re = static_cast<regexp_matcher_t*>(zek_calloc(1, sizeof(regexp_matcher_t)));
    vbuf_t error;
    vbuf_init0(&error);
    long offset = 0;
    int rc = matcher_compile(cond->re, expression.c_str(), &error, &offset);
    if (rc != 0)
        xlog(LOG_ERROR, "%s: regexp `%s' error at %ld: `%s'\n", "conditions_parse", expression.c_str(), offset,
             vbuf_tostring(&error));
    vbuf_freeptr(&error);
    return rc;
}

/* Parses one item starting at *at (a key); appends its condition unless
 * the text ends right after the operator. Moves *at to the "," or NUL
 * after the value. -1 (logged) on an error. */
int parse_item(const char* line, const char** at, pbuf_t* list)
{
    const char* p = *at;
    const char* key_start = p;
    // Blanks before the key are not skipped here; conditions_parse does that after a comma, so a
    // line that starts with a blank is an error.
    while (isalnum(static_cast<unsigned char>(*p)))
        p++;
    if (p == key_start) {
        xlog(LOG_ERROR, "%s: parse error at pos %d: %s\n", "conditions_parse", static_cast<int>(p - line), line);
        return -1;
    }
    std::string key_text(key_start, p);
    int key = key_of(key_text);
    if (key < 0) {
        xlog(LOG_ERROR, "%s: unknown key at pos %d: %s\n", "conditions_parse", static_cast<int>(key_start - line), line);
        return -1;
    }
    xlog(LOG_DEBUG2, "%s: using key %d\n", "conditions_parse", key);
    p = skip_blanks(p);
    int op = op_of(*p);
    if (*p == '\0' || op < 0) {
        xlog(LOG_ERROR, "%s: unknown operator at pos %d: %s\n", "conditions_parse", static_cast<int>(p - line), line);
        return -1;
    }
    xlog(LOG_DEBUG2, "%s: using op %d\n", "conditions_parse", op);
    p = skip_blanks(p + 1);
    const char* value = p;
    // The value runs to the next comma with trailing blanks kept, and there is no escape, so a
    // value or expression can't contain a comma.
    while (*p != '\0' && *p != ',')
        p++;
    *at = p;
    // "5=" at the end of the text adds no condition, while the first item of "5=,6=a" does add
    // one, with an empty value.
    if (p == value && *p == '\0')
        return 0;
    xlog(LOG_DEBUG2, "%s: using value (len=%d) %.*s\n", "conditions_parse", static_cast<int>(p - value),
         static_cast<int>(p - value), value);
    auto* cond = static_cast<condition_t*>(zek_calloc(1, sizeof(condition_t)));
    cond->key = key;
    cond->op = op;
    // Appended before the value is set, so that if set_value fails the condition is released along
    // with the list.
    pbuf_append(list, cond);
    return set_value(cond, std::string_view(value, static_cast<size_t>(p - value)));
}

/* A string comparison by the condition's operator, the message's text on
 * the left. */
bool compare_strings(const condition_t* cond, std::string_view have, std::string_view want)
{
    switch (cond->op) {
    case CONDITION_OP_EQ:
        xlog(LOG_DEBUG2, "%s: Is `%.*s' equal to `%.*s'?\n", "condition_compare", static_cast<int>(have.size()),
             have.data(), static_cast<int>(want.size()), want.data());
        return have == want;
    // Order is by character, not by number: "10" is less than "9".
    case CONDITION_OP_LT: return have.compare(want) < 0;
    case CONDITION_OP_GT: return have.compare(want) > 0;
    case CONDITION_OP_BEGINS:
        xlog(LOG_DEBUG2, "%s: Does '%.*s' begin with %d chars: `%.*s'?\n", "condition_compare",
             static_cast<int>(have.size()), have.data(), static_cast<int>(want.size()), static_cast<int>(want.size()),
             want.data());
        return have.size() >= want.size() && have.substr(0, want.size()) == want;
    case CONDITION_OP_ENDS:
        // The size test must come first: with a longer wanted text the subtraction would wrap
        // around and substr would throw.
        return have.size() >= want.size() && have.substr(have.size() - want.size()) == want;
    case CONDITION_OP_REGEXP:
        return matcher_test(cond->re, have.data(), static_cast<int>(have.size()), 0) == 1;
    default: return true;
    }
}

std::string_view value_text(const condition_t* cond)
{
    if (cond->value == nullptr)
        return {};
    int len = 0;
    const char* text = xlp_option_get2(cond->value, &len);
    return text != nullptr ? std::string_view(text, static_cast<size_t>(len)) : std::string_view();
}

bool compare_ints(const condition_t* cond, int have, std::string_view want_text)
{
    // atoi reads leading digits and gives 0 for text without any, so "12ab" compares as 12.
    int want = atoi(std::string(want_text).c_str());
    switch (cond->op) {
    case CONDITION_OP_EQ: return have == want;
    case CONDITION_OP_LT:
        xlog(LOG_DEBUG2, "%s: Is %d less than %d?\n", "condition_compare", have, want);
        return have < want;
    case CONDITION_OP_GT: return have > want;
    case CONDITION_OP_BEGINS:
    // These two work on the decimal digits, so 4915 begins with "49" and ends with "15".
    case CONDITION_OP_ENDS: return compare_strings(cond, std::to_string(have), want_text);
    case CONDITION_OP_REGEXP:
        xlog(LOG_WARNING, "%s: unsupported value type for regexp matching of key %d\n", "condition_compare", cond->key);
        return false;
    default: return true;
    }
}

/* One SMPPOPTION value "tag:value" tested against a custom-key
 * condition. */
void match_custom(xlp_option_t* option, void* arg)
{
    auto* m = static_cast<condition_match_t*>(arg);
    int len = 0;
    const char* text = xlp_option_get2(option, &len);
    // The callback may run again after a hit; the first match stands and further options are
    // passed over.
    if (m->result != 0 || text == nullptr)
        return;
    std::string_view option_text(text, static_cast<size_t>(len));
    size_t colon = option_text.find(':');
    if (colon == std::string_view::npos)
        return;
    std::string tag(option_text.substr(0, colon));
    char* end = nullptr;
    // Tags are compared as numbers, so "0x1400" and "5120" both fit key 5120.
    long number = strtol(tag.c_str(), &end, 0);
    if (end == tag.c_str() || *end != '\0' || number != m->cond->key)
        return;
    // Only the first colon separates, so "5120:a:b" has the value "a:b".
    std::string_view value = option_text.substr(colon + 1);
    xlog(LOG_DEBUG, "%s: Compare with custom field 0x%x: `%.*s' (length %d) with given `%.*s'\n", "condition_match",
         m->cond->key, static_cast<int>(value.size()), value.data(), static_cast<int>(value.size()), m->condlen,
         m->condstr);
    // Custom values are compared as text even when they look like numbers, so the "<" and ">"
    // operators follow character order here.
    if (compare_strings(m->cond, value, std::string_view(m->condstr, static_cast<size_t>(m->condlen))))
        m->result = 1;
}

/* An option the message lacks: its empty text against an empty value. */
bool compare_missing(const condition_t* cond)
{
    // The wanted value plays no part: equals, begins and ends hold for a missing option, less and
    // greater do not, and an expression is tested against the empty text.
    return compare_strings(cond, std::string_view(""), std::string_view(""));
}

bool condition_match(const condition_t* cond, QE* qe)
{
    // op_of has no character for this operator, so it does not come from parsed text.
    if (cond->op == CONDITION_OP_TRUE)
        return true;
    std::string_view want = value_text(cond);
    if (cond->key >= CONDITION_CUSTOM_KEY_MIN && cond->key <= CONDITION_CUSTOM_KEY_MAX) {
        condition_match_t m{0, cond, static_cast<int>(want.size()), want.data()};
        // With no fitting tag the result stays 0 and the condition fails, unlike an ordinary
        // option that is missing, which goes to compare_missing.
        qe_foreach_keyed_option(qe, QE_KEY_SMPPOPTION, match_custom, &m);
        return m.result != 0;
    }
    xlog(LOG_DEBUG, "%s: comparing key %d with op %d\n", "condition_match", cond->key, cond->op);
    // The type stored in the message, not the condition, decides between numeric and text
    // comparison.
    switch (qe_option_gettype(qe, cond->key)) {
    case -1:
        return compare_missing(cond);
    case XLP_TYPE_INT: return compare_ints(cond, qe_option_getint(qe, cond->key, 0), want);
    case XLP_TYPE_TIME:
        // Times are compared as whole seconds, against a wanted value that is also given in
        // seconds.
        return compare_ints(cond, static_cast<int>(qe_option_gettime(qe, cond->key, 0)), want);
    case XLP_TYPE_STRING: {
        int len = 0;
        const char* have = qe_option_get2(qe, cond->key, &len);
        if (have == nullptr)
            return compare_missing(cond);
        return compare_strings(cond, std::string_view(have, static_cast<size_t>(len)), want);
    }
    default:
        xlog(LOG_WARNING, "%s: ignoring key %d with unknown value type\n", "condition_match", cond->key);
        return false;
    }
}

void release_result(void* r)
{
    auto* line = static_cast<conditional_result_t*>(r);
    pbuf_free(line->conditions);
    zek_free(line->result);
    zek_free(line);
}

/* Reading one file: the lines read so far and whether a line failed. */
struct LoadContext {
    filterlist_t* list;
    pbuf_t* lines;
    // Set when load_line rejects a line, which has already been logged, so filterlist_load does
    // not also report that the file can't be opened.
    bool failed = false;
};

int load_line(void* context, vbuf_t* line, int row)
{
    auto* ctx = static_cast<LoadContext*>(context);
    const char* text = vbuf_tostring(line);
    // The first Tab divides the line: "gold", Tab, "5=49" gives the result "gold" under one
    // condition on key 5.
    const char* tab = strchr(text, '\t');
    if (tab == nullptr) {
        xlog(LOG_ERROR, "%s: missing Tab on line %d in %s\n", "filterlist_load", row, ctx->list->filename);
        ctx->failed = true;
        return -1;
    }
    // A line with nothing after the Tab fails here, since a key is required; one bad line makes
    // the whole load fail.
    pbuf_t* conditions = conditions_parse(tab + 1);
    if (conditions == nullptr) {
        ctx->failed = true;
        return -1;
    }
    auto* r = static_cast<conditional_result_t*>(zek_calloc(1, sizeof(conditional_result_t)));
    // The line record takes over the conditions, and release_result frees them with it.
    r->conditions = conditions;
    r->result = xstrdup(std::string(text, tab).c_str());
    pbuf_append(ctx->lines, r);
    return 0;
}

/* Reads the file into the list; caller holds the write lock. */
void filterlist_load(filterlist_t* list)
{
    LoadContext ctx{list, pbuf_create(16, 16, release_result)};
    int rc = config_read_with_row(list->filename, &ctx, load_line);
    // The old lines can go at this point because the write lock keeps every matching thread out.
    pbuf_free(list->condlist);
    if (rc != 0) {
        if (!ctx.failed)
            xlog(LOG_ERROR, "%s: can't open %s\n", "filterlist_load", list->filename);
        pbuf_free(ctx.lines);
        // After a failed load the list is empty but valid, so nothing matches. The loaded flag
        // stays clear, and the next match tries the file again.
        list->condlist = pbuf_create(1, 16, release_result);
        return;
    }
    // The list now owns the lines read, so ctx.lines must not be freed on this path.
    list->condlist = ctx.lines;
    list->flags |= FILTERLIST_FLAG_LOADED;
    xlog(LOG_INFO, "%s: found %d conditional results in %s\n", "filterlist_load", pbuf_size(ctx.lines), list->filename);
}

/* Loads the list unless it is loaded; then holds its read lock through
 * the guard. */
void ensure_loaded(filterlist_t* list)
{
    {
        // The inner block ends the read lock before the write lock is requested; a thread holding
        // both would wait for itself.
        rwlock_read_guard read(list->lock);
        if ((list->flags & FILTERLIST_FLAG_LOADED) != 0)
            return;
    }
    rwlock_write_guard write(list->lock);
    // Tested again because another thread may have loaded the list between the two locks.
    if ((list->flags & FILTERLIST_FLAG_LOADED) == 0)
        filterlist_load(list);
}

void filterlist_free(void* l)
{
    auto* list = static_cast<filterlist_t*>(l);
    pbuf_free(list->condlist);
    zek_free(list->filename);
    rwlock_free(list->lock);
    zek_free(list);
}

}  // namespace

void condition_free(condition_t* condition)
{
    if (condition == nullptr)
        return;
    // A condition carries either a value or a compiled expression, depending on its operator.
    xlp_option_free(condition->value);
    if (condition->re != nullptr) {
        matcher_destroy(condition->re);
        // matcher_destroy gets the contents, while the structure itself was allocated in set_value
        // and is freed separately.
        zek_free(condition->re);
    }
    zek_free(condition);
}

pbuf_t* conditions_parse(const char* line)
{
    if (line == nullptr)
        return nullptr;
    pbuf_t* list = pbuf_create(4, 4, release_condition);
    const char* p = line;
    while (true) {
        if (parse_item(line, &p, list) != 0) {
            // One bad item discards the conditions already parsed; the caller gets a whole list or
            // none.
            pbuf_free(list);
            return nullptr;
        }
        if (*p == '\0')
            break;
        // Steps over the comma and following blanks, so "5=a, 6=b" gives two conditions and a
        // trailing comma is accepted.
        p = skip_blanks(p + 1);
        if (*p == '\0')
            break;
    }
    xlog(LOG_DEBUG2, "%s: final state, %d conditions\n", "conditions_parse", pbuf_size(list));
    return list;
}

int conditions_match(const pbuf_t* conditions, QE* qe)
{
    int n = pbuf_size(conditions);
    // An empty list matches unconditionally, even without an entry, which is how "5=" alone acts
    // as a catch-all.
    if (n == 0)
        return 1;
    if (qe == nullptr)
        return 0;
    // The conditions are joined by "and", so the first one that fails settles the answer.
    for (int i = 0; i < n; i++) {
        auto* cond = static_cast<const condition_t*>(pbuf_getat(conditions, i));
        if (!condition_match(cond, qe)) {
            xlog(LOG_DEBUG2, "%s: no, comparision with option %d failed\n", "conditions_match", cond->key);
            return 0;
        }
    }
    return 1;
}

filterlist_t* filterlist_findbyname(const char* name)
{
    if (name == nullptr)
        return nullptr;
    xlog(LOG_DEBUG, "%s: Finding/adding filterlist %s\n", "filterlist_findbyname", name);
    // Held over both search and append, so two threads asking for the same new name get one shared
    // list.
    mutex_guard guard(&lists_lock);
    if (lists == nullptr)
        lists = pbuf_create(8, 8, filterlist_free);
    for (int i = 0; i < pbuf_size(lists); i++) {
        auto* list = static_cast<filterlist_t*>(pbuf_getat(lists, i));
        // Names are compared as plain text, so two spellings of one path give two separate lists.
        if (strcmp(list->filename, name) == 0)
            return list;
    }
    auto* list = static_cast<filterlist_t*>(zek_calloc(1, sizeof(filterlist_t)));
    list->filename = xstrdup(name);
    // The file is not touched here: the list starts empty with the loaded flag clear, and a
    // missing file shows up at the first match. The returned pointer stays owned by the registry
    // and is valid until filterlists_cleanup.
    list->condlist = pbuf_create(1, 16, release_result);
    list->lock = rwlock_create();
    pbuf_append(lists, list);
    return list;
}

int filterlist_match(filterlist_t* list, QE* qe, vbuf_t* result)
{
    if (list == nullptr || qe == nullptr)
        return 0;
    ensure_loaded(list);
    // ensure_loaded has released its lock by now, so the lines need their own read lock. A refresh
    // slipping in between only clears the flag and leaves the lines usable.
    rwlock_read_guard read(list->lock);
    int n = pbuf_size(list->condlist);
    xlog(LOG_DEBUG, "%s: search %d conditional results\n", "filterlist_match", n);
    // File order is priority, so a specific line has to stand before a general one.
    for (int i = 0; i < n; i++) {
        auto* line = static_cast<conditional_result_t*>(pbuf_getat(list->condlist, i));
        if (conditions_match(line->conditions, qe) == 0)
            continue;
        if (result != nullptr) {
            // The caller's buffer is replaced on a match only; without one it keeps its old
            // content.
            vbuf_init(result);
            vbuf_append(result, line->result);
        }
        xlog(LOG_DEBUG, "%s: return %s\n", "filterlist_match", line->result);
        return 1;
    }
    xlog(LOG_DEBUG, "%s: return NULL at %d\n", "filterlist_match", n);
    return 0;
}

void filterlists_refresh(void)
{
    mutex_guard guard(&lists_lock);
    for (int i = 0; i < pbuf_size(lists); i++) {
        auto* list = static_cast<filterlist_t*>(pbuf_getat(lists, i));
        // Waits until matches running on this list have finished with its flag and lines.
        rwlock_write_guard write(list->lock);
        // The old lines stay in place until the next match reloads the file, so the refresh itself
        // reads nothing.
        list->flags &= ~FILTERLIST_FLAG_LOADED;
    }
}

void filterlists_cleanup(void)
{
    mutex_guard guard(&lists_lock);
    // Frees every list together with its lock, so no thread may still be matching, and pointers
    // from filterlist_findbyname end here.
    pbuf_free(lists);
    // Lets a later filterlist_findbyname create a new registry instead of using the freed one.
    lists = nullptr;
}
