/*
 * Matches text against shell-style wildcards and PCRE2 expressions, and rewrites it with lists of
 * substitution rules. Wildcards need no setup: the pattern is first checked for unclosed sets,
 * then matched. A regular expression is compiled into a matcher once; each group-keeping match
 * then replaces the strings stored there, which the result getters read until the next match or
 * the destroy. Rules are parsed with an expression of their own, and a list feeds the output of
 * one rule to the next. All PCRE2 matches and substitutions share one context that holds the
 * limits.
 */
#include "base/matcher.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "base/mem.h"

namespace {

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
// Owning the match data this way releases it on every return path, including the early return
// after a failed match.
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataFree>;

/* The built-in grammars, indexed by regexp_matcher_pattern_t. */
constexpr const char* builtin_patterns[] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "([%><@?])?\\s*([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*(.*\\S)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};
// Taken from the table itself, so the range check in matcher_init follows when an entry is added.
constexpr int builtin_count = sizeof builtin_patterns / sizeof builtin_patterns[0];

/* The grammar of one substitution rule: s, delimiter, expression,
 * delimiter, replacement, optionally delimiter and flags. */
constexpr const char* subst_grammar =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))"
    "|(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

/* The limits every match and substitution runs under. Built once, then
 * only read, which PCRE2 allows from any number of threads. */
pcre2_match_context* match_context()
{
    // The first caller initialises a local static while others wait, so no thread sees the context
    // before both limits are set.
    static const std::unique_ptr<pcre2_match_context, MatchContextFree> context([] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, MATCHER_MATCH_LIMIT);
        pcre2_set_depth_limit(c, MATCHER_DEPTH_LIMIT);
        return c;
    }());
    return context.get();
}

// PCRE2 tries alternatives from left to right, so the forms with flags must stay first: otherwise
// "s/a/b/g" would match as "s/a/b" and lose its flag. The (?| group restarts the numbering in each
// alternative, so expression, replacement and flags are groups 1, 2 and 3 whatever the delimiter.
const pcre2_code* rule_grammar()
{
    static const CodePtr code([] {
        int error;
        PCRE2_SIZE offset;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(subst_grammar), PCRE2_ZERO_TERMINATED, 0, &error,
                             &offset, nullptr);
    }());
    return code.get();
}

void release_vbuf(void* buffer)
{
    vbuf_destroy(static_cast<vbuf_t*>(buffer));
}

void release_subst(void* rule)
{
    subst_free(static_cast<subst_t*>(rule));
}

/* Matches one bracket set that starts at p (just after "["); stores the
 * position after its "]" in *end. -1 when the set is not closed. */
int match_set(const unsigned char* p, unsigned char c, const unsigned char** end)
{
    bool negate = false;
    if (*p == '!') {
        negate = true;
        p++;
    }
    bool member = false;
    // In first place "]" is a member and does not close the set: "[]a]" accepts "]" or "a", and
    // "[!]]" any character but "]".
    if (*p == ']') {
        member = c == ']';
        p++;
    }
    for (; *p != ']'; p++) {
        if (*p == '\0')
            return -1;
        // A range needs a higher character after the "-". Otherwise its characters count singly:
        // "[a-]" holds "a" and "-", and "[z-a]" holds "z", "-" and "a". Skipping two here plus the
        // loop's own step passes the whole range.
        if (p[1] == '-' && p[2] != ']' && p[2] != '\0' && p[0] < p[2]) {
            if (c >= p[0] && c <= p[2])
                member = true;
            p += 2;
            continue;
        }
        if (*p == c)
            member = true;
    }
    *end = p + 1;
    // Negation is applied only here: for "[!a-c]", "b" is a member and gives 0, while "x" is not
    // and gives 1.
    return member != negate ? 1 : 0;
}

/* Iterative wildcard match: on a mismatch, the last "*" takes one more
 * character of the string. Quadratic at worst, no recursion. */
int wildcard_match(const unsigned char* p, const unsigned char* s)
{
    const unsigned char* star_p = nullptr;
    const unsigned char* star_s = nullptr;
    while (*s != '\0') {
        if (*p == '*') {
            while (*p == '*')
                p++;
            // The star takes nothing at first; these positions are where a retry resumes.
            // Remembering only the last star is enough, because it can absorb whatever an earlier
            // star would have taken by growing.
            star_p = p;
            star_s = s;
            continue;
        }
        bool ok;
        const unsigned char* next = p + 1;
        if (*p == '[') {
            int r = match_set(p + 1, *s, &next);
            if (r < 0)
                return 0;
            ok = r == 1;
        } else {
            ok = *p != '\0' && (*p == '?' || *p == *s);
        }
        if (ok) {
            p = next;
            s++;
            continue;
        }
        if (star_p == nullptr)
            return 0;
        // Matching "*ab" against "aab": "a" fits, then "b" fails on the second "a". The star now
        // takes the first "a", and the retry from the second one succeeds.
        p = star_p;
        s = ++star_s;
    }
    // The string is used up, so only stars, which can match nothing, may remain: "a*" matches "a",
    // but "a?" does not.
    while (*p == '*')
        p++;
    if (*p != '\0')
        return 0;
    return 1;
}

/* An unclosed "[" anywhere in the pattern makes it match nothing, even
 * when the string ends before the matcher would reach it. */
bool sets_closed(const unsigned char* p)
{
    while (*p != '\0') {
        if (*p != '[') {
            p++;
            continue;
        }
        const unsigned char* end;
        // The character passed is irrelevant; only whether and where the set closes counts. Going
        // on after its end keeps a "[" inside a set, as in "[[]", from being taken for a new one.
        if (match_set(p + 1, 0, &end) < 0)
            return false;
        p = end;
    }
    return true;
}

/* Compiles into the matcher; on failure PCRE2's message and offset. */
int compile_quietly(regexp_matcher_t* matcher, const char* expression, PCRE2_UCHAR (&message)[256], PCRE2_SIZE* offset)
{
    int error;
    // The old pointer is overwritten without being freed, so the matcher must not hold an
    // expression. The results are set up only after a successful compile; the other functions
    // therefore treat a null regexp as a sign not to touch them.
    matcher->regexp =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED, 0, &error, offset, nullptr);
    if (matcher->regexp == nullptr) {
        pcre2_get_error_message(error, message, sizeof message);
        return -1;
    }
    pbuf_init(&matcher->results, 10, 0, release_vbuf);
    return 0;
}

int compile_into(regexp_matcher_t* matcher, const char* expression)
{
    PCRE2_UCHAR message[256];
    PCRE2_SIZE offset = 0;
    if (compile_quietly(matcher, expression, message, &offset) != 0) {
        xlog(LOG_ERROR, "%s: regexp at %p errorpos %ld: `%s'\n", "matcher_init_regexp", static_cast<void*>(matcher->regexp),
             static_cast<long>(offset), reinterpret_cast<const char*>(message));
        return -1;
    }
    return 0;
}

int match_keeping_groups(regexp_matcher_t* matcher, const char* subject, bool log_subject)
{
    if (matcher == nullptr || subject == nullptr || matcher->regexp == nullptr)
        return -1;
    // Clearing comes before the match, so a failed match leaves no groups of an earlier subject
    // behind. The argument check above returns sooner and keeps the old ones.
    pbuf_clear(&matcher->results);
    MatchDataPtr data(pcre2_match_data_create(MATCHER_MAX_PAIRS, nullptr));
    int rc = pcre2_match(matcher->regexp, reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_ZERO_TERMINATED, 0,
                         PCRE2_ANCHORED, data.get(), match_context());
    xlog(LOG_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", "matcher_match", rc, log_subject ? subject : "****");
    if (rc < 0)
        return rc;
    /* 0: more groups took part than there is room for; keep those that fit. */
    if (rc == 0)
        rc = MATCHER_MAX_PAIRS;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    for (int i = 0; i < rc; i++) {
        PCRE2_SIZE start = ovector[2 * i], end = ovector[2 * i + 1];
        // Groups that took no part or are empty get no string, but the others keep their number as
        // slot, so later groups do not move down.
        if (start == PCRE2_UNSET || end <= start)
            continue;
        pbuf_putat(&matcher->results, i, vbuf_createbuf2(subject + start, static_cast<int>(end - start)));
    }
    return rc;
}

} // namespace

int xstr_iswildcardchar(int c)
{
    return c == '*' || c == '?' || c == '[' || c == ']';
}

int xstr_containswildcard(const char* str)
{
    if (str == nullptr)
        return 0;
    // Only the characters are looked at, so a lone "]" or an unclosed "[" counts as well.
    return std::strpbrk(str, "*?[]") != nullptr ? 1 : 0;
}

int xstr_wildcardmatch(const char* pattern, const char* str)
{
    if (pattern == nullptr || str == nullptr)
        return 0;
    xlog(LOG_DEBUG2, "xstr_wildcardmatch: pattern=%s str=%s\n", pattern, str);
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    int ret = sets_closed(p) ? wildcard_match(p, reinterpret_cast<const unsigned char*>(str)) : 0;
    xlog(LOG_DEBUG2, "xstr_wildcardmatch: ret=%d\n", ret);
    return ret;
}

int matcher_init(regexp_matcher_t* matcher, regexp_matcher_pattern_t id)
{
    if (matcher == nullptr || id < 0 || id >= builtin_count)
        return -1;
    return compile_into(matcher, builtin_patterns[id]);
}

int matcher_init_regexp(regexp_matcher_t* matcher, const char* expression)
{
    if (matcher == nullptr || expression == nullptr)
        return -1;
    return compile_into(matcher, expression);
}

int matcher_compile(regexp_matcher_t* matcher, const char* expression, vbuf_t* error, long* offset)
{
    if (matcher == nullptr || expression == nullptr)
        return -1;
    PCRE2_UCHAR message[256];
    PCRE2_SIZE at = 0;
    if (compile_quietly(matcher, expression, message, &at) == 0)
        return 0;
    // The message is appended, so text the caller already put into the buffer stays in front of
    // it.
    if (error != nullptr)
        vbuf_append(error, reinterpret_cast<const char*>(message));
    if (offset != nullptr)
        *offset = static_cast<long>(at);
    return -1;
}

int matcher_test(const regexp_matcher_t* matcher, const char* subject, int len, int anchored)
{
    if (matcher == nullptr || subject == nullptr || matcher->regexp == nullptr)
        return 0;
    // The match data is local to the call and nothing is written to the matcher, which is what
    // lets threads share it.
    MatchDataPtr data(pcre2_match_data_create_from_pattern(matcher->regexp, nullptr));
    PCRE2_SIZE length = len < 0 ? PCRE2_ZERO_TERMINATED : static_cast<PCRE2_SIZE>(len);
    int rc = pcre2_match(matcher->regexp, reinterpret_cast<PCRE2_SPTR>(subject), length, 0,
                         anchored != 0 ? PCRE2_ANCHORED : 0, data.get(), match_context());
    // Reaching a limit gives a negative code just like a plain mismatch, so the caller cannot tell
    // the two apart.
    return rc >= 0 ? 1 : 0;
}

int matcher_match(regexp_matcher_t* matcher, const char* subject)
{
    return match_keeping_groups(matcher, subject, true);
}

int matcher_match_unlogged(regexp_matcher_t* matcher, const char* subject)
{
    return match_keeping_groups(matcher, subject, false);
}

const char* matcher_result(regexp_matcher_t* matcher, int i)
{
    if (matcher == nullptr)
        return nullptr;
    // Without an expression the results may never have been set up, so they are not read.
    if (matcher->regexp == nullptr)
        return "";
    auto* result = static_cast<vbuf_t*>(pbuf_getat(&matcher->results, i));
    return result != nullptr ? vbuf_tostring(result) : "";
}

const char* matcher_result_host(regexp_matcher_t* matcher)
{
    if (matcher == nullptr)
        return nullptr;
    // For "[::1]:25" group 2 is "::1" and group 3 is unset; for "mail:25" group 2 is unset and
    // group 3 is "mail". Group 5 is "25" in both, without the colon that group 4 includes.
    const char* address = matcher_result(matcher, 2);
    return *address != '\0' ? address : matcher_result(matcher, 3);
}

const char* matcher_result_port(regexp_matcher_t* matcher)
{
    if (matcher == nullptr)
        return nullptr;
    const char* port = matcher_result(matcher, 5);
    return *port != '\0' ? port : nullptr;
}

void matcher_destroy(regexp_matcher_t* matcher)
{
    // A null regexp also marks a matcher already destroyed, so a second call does nothing.
    if (matcher == nullptr || matcher->regexp == nullptr)
        return;
    pcre2_code_free(matcher->regexp);
    matcher->regexp = nullptr;
    pbuf_destroy(&matcher->results);
    std::memset(&matcher->results, 0, sizeof matcher->results);
}

subst_t* subst_create(const char* rule, int len)
{
    if (rule == nullptr || rule_grammar() == nullptr)
        return nullptr;
    // The length is worked out here because the log line below needs it as a precision too.
    PCRE2_SIZE length = len < 0 ? std::strlen(rule) : static_cast<PCRE2_SIZE>(len);
    MatchDataPtr data(pcre2_match_data_create(MATCHER_MAX_PAIRS, nullptr));
    int rc = pcre2_match(rule_grammar(), reinterpret_cast<PCRE2_SPTR>(rule), length, 0, PCRE2_ANCHORED, data.get(),
                         match_context());
    xlog(LOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", __func__, rc, static_cast<int>(length), rule);
    // "s/a/b" returns 3 and "s/a/b/g" returns 4, so anything lower, errors included, has no
    // complete rule.
    if (rc < 3)
        return nullptr;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    auto group = [&](int i) -> std::string_view {
        if (i >= rc || ovector[2 * i] == PCRE2_UNSET)
            return {};
        return {rule + ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]};
    };
    for (int i = 0; i < rc; i++) {
        std::string_view g = group(i);
        if (!g.empty())
            xlog(LOG_DEBUG2, "%s: match %d: %ld .. %ld: `%.*s'\n", __func__, i, static_cast<long>(ovector[2 * i]),
                 static_cast<long>(ovector[2 * i + 1]), static_cast<int>(g.size()), g.data());
    }
    uint32_t compile_options = 0;
    auto* subst = static_cast<subst_t*>(zek_calloc(1, sizeof(subst_t)));
    // Flag g takes effect at substitution and i at compilation, hence two option words. Other
    // letters are ignored and repeats change nothing.
    for (char flag : group(3)) {
        if (flag == 'g')
            subst->options |= PCRE2_SUBSTITUTE_GLOBAL;
        else if (flag == 'i')
            compile_options |= PCRE2_CASELESS;
    }
    std::string_view expression = group(1), replacement = group(2);
    int error;
    PCRE2_SIZE offset;
    // The expression is a slice of the rule text and not NUL-terminated, so its size is passed. If
    // it does not compile, code stays null and the rule is still returned; subst_exec then answers
    // -1.
    subst->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.empty() ? "" : expression.data()),
                                expression.size(), compile_options,
                                &error, &offset, nullptr);
    vbuf_init0(&subst->replacement);
    vbuf_append2(&subst->replacement, replacement.data(), static_cast<int>(replacement.size()));
    return subst;
}

int subst_exec(subst_t* rule, const char* input, vbuf_t* out)
{
    if (rule == nullptr || out == nullptr)
        return -1;
    // The output is emptied before the input is read, so input must not point into out.
    vbuf_init(out);
    if (rule->code == nullptr || input == nullptr)
        return -1;
    PCRE2_SPTR replacement = reinterpret_cast<PCRE2_SPTR>(vbuf_tostring(&rule->replacement));
    auto replacement_len = static_cast<PCRE2_SIZE>(vbuf_length(&rule->replacement));
    char* storage = vbuf_ensuredptr(out, 0);
    int rc;
    PCRE2_SIZE outlen;
    for (;;) {
        // PCRE2 overwrites outlen with the length used or needed, so the capacity must be set
        // again before each attempt.
        outlen = out->size;
        rc = pcre2_substitute(rule->code, reinterpret_cast<PCRE2_SPTR>(input), PCRE2_ZERO_TERMINATED, 0,
                              rule->options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, match_context(), replacement,
                              replacement_len, reinterpret_cast<PCRE2_UCHAR*>(storage), &outlen);
        if (rc != PCRE2_ERROR_NOMEMORY)
            break;
        /* outlen now holds the room the result needs, its NUL included. */
        PCRE2_SIZE wanted = outlen > out->size + 16 ? outlen : out->size + 16;
        // Each retry asks for at least 16 bytes more: with 1024 available, a need of 1030 requests
        // 1040 and a need of 3000 requests 3000. Leaving the loop here or after a failed growth
        // keeps rc negative, so the call fails below.
        if (wanted > INT32_MAX)
            break;
        storage = vbuf_ensuredptr(out, static_cast<uint32_t>(wanted));
        if (out->size < wanted)
            break;
    }
    xlog(LOG_DEBUG, "%s: pcre2_substitute returned %d on `%s'\n", __func__, rc, input);
    // A non-negative rc is the number of replacements, so 0 is a success with the text copied
    // unchanged.
    if (rc < 0) {
        vbuf_init(out);
        return -1;
    }
    // PCRE2 wrote straight into the storage, so the buffer's length is set by hand; on success
    // outlen leaves out the NUL.
    out->len = static_cast<uint32_t>(outlen);
    return 0;
}

void subst_free(subst_t* rule)
{
    if (rule == nullptr)
        return;
    pcre2_code_free(rule->code);
    vbuf_freeptr(&rule->replacement);
    zek_free(rule);
}

void sublist_append(sublist_t** list, const char* rule, int len)
{
    if (list == nullptr)
        return;
    // Parsing comes before the list is created, so a bad first rule leaves *list null.
    subst_t* subst = subst_create(rule, len);
    if (subst == nullptr)
        return;
    if (*list == nullptr) {
        *list = static_cast<sublist_t*>(zek_calloc(1, sizeof(sublist_t)));
        pbuf_init(&(*list)->subs, 4, 0, release_subst);
    }
    pbuf_append(&(*list)->subs, subst);
}

int sublist_exec(sublist_t* list, const char* subject, vbuf_t* out)
{
    if (list == nullptr || subject == nullptr || out == nullptr)
        return 0;
    char storage[1024];
    vbuf_t work;
    vbuf_initbuf(&work, storage, sizeof storage);
    vbuf_append(&work, subject);
    int succeeded = 0;
    for (int i = 0; i < pbuf_size(&list->subs); i++) {
        auto* rule = static_cast<subst_t*>(pbuf_getat(&list->subs, i));
        int rc = subst_exec(rule, vbuf_tostring(&work), out);
        xlog(LOG_DEBUG, "%s: subst_exec returned %d input `%s' output `%s' with len %d\n", __func__, rc,
             vbuf_tostring(&work), vbuf_tostring(out), vbuf_length(out));
        // A failed rule leaves work as it was. With s/a/b/, a rule that does not compile and
        // s/b/c/, "a" becomes "b", stays "b", then becomes "c", and the count is 2. A rule that
        // finds no match still counts as succeeded.
        if (rc != 0)
            continue;
        succeeded++;
        vbuf_init(&work);
        vbuf_appendbuf(&work, out);
    }
    /* A failing last rule leaves out empty; the result is the text after
     * the rules that succeeded. */
    if (succeeded > 0) {
        vbuf_init(out);
        vbuf_appendbuf(out, &work);
    }
    // Released only after the final text has been copied to out, and also when no rule succeeded.
    vbuf_freeptr(&work);
    return succeeded;
}

void sublist_free(sublist_t* list)
{
    if (list == nullptr)
        return;
    // The list owns its rules through release_subst, so they go with the array, before the list
    // itself.
    pbuf_destroy(&list->subs);
    zek_free(list);
}
