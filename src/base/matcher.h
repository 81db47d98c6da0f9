/* Patterns of the configuration files and connector settings: shell-style
 * wildcards for names and addresses, compiled regular expressions
 * (PCRE2, Perl-compatible syntax, 8-bit code units) with their capture
 * groups kept as strings, and lists of s/re/repl/flags substitution rules
 * applied one after the other.
 *
 * Conventions of this module:
 * - Every match runs with MATCHER_MATCH_LIMIT and MATCHER_DEPTH_LIMIT:
 *   configured expressions run against text from outside (message
 *   bodies, addresses), so a pattern that would backtrack without end
 *   fails cleanly (as no match, or a failed substitution) instead of
 *   holding a thread.
 * - Every match is anchored at the start of the subject, not at its end.
 * - Subjects are NUL-terminated byte strings; no UTF check is made.
 * - A matcher keeps the results of its last match: one thread uses it at
 *   a time. Substitution rules and lists are read-only once built and
 *   may be shared.
 * - NULL arguments give -1, NULL or nothing.
 */
#ifndef ZEK_BASE_MATCHER_H
#define ZEK_BASE_MATCHER_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>
#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Backtracking steps and nesting depth one match may take. Generous for
 * any sane expression over a message body; a catastrophic one stops
 * within milliseconds. */
#define MATCHER_MATCH_LIMIT 1000000
#define MATCHER_DEPTH_LIMIT 100000

/* Capture pairs a match has room for. */
#define MATCHER_MAX_PAIRS 30

typedef struct regexp_matcher_t {
    pcre2_code* regexp; /* NULL until set up */
    pbuf_t results;     /* one vbuf_t per capture group of the last match,
                           slot 0 the whole match; owns them */
} regexp_matcher_t;

/* The built-in line grammars. */
typedef enum regexp_matcher_pattern_t {
    REGEXP_MATCHER_ACLENTRY = 0,
    REGEXP_MATCHER_HOST_PORT = 1,
    REGEXP_MATCHER_MAPPING_ENTRY = 2,
    REGEXP_MATCHER_ROUTE_PREFIX = 3,
    REGEXP_MATCHER_ROUTE_LIST = 4,
    REGEXP_MATCHER_USERLIST = 5,
    REGEXP_MATCHER_WORD_WORD = 6,
    REGEXP_MATCHER_WORD_REST = 7,
    REGEXP_MATCHER_KEY_EQ_VALUE = 8,
    REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9,
    REGEXP_MATCHER_LIST_HEAD = 10,
    REGEXP_MATCHER_VALUE_SEMI_REST = 11,
} regexp_matcher_pattern_t;

/* One substitution rule. */
typedef struct subst_t {
    pcre2_code* code;     /* NULL when the expression did not compile: the
                             rule then never changes a text */
    uint32_t options;     /* PCRE2_SUBSTITUTE_GLOBAL with flag g */
    vbuf_t replacement;   /* PCRE2 substitution syntax: $1, ${1}, $$ */
} subst_t;

/* Substitution rules applied in order. */
typedef struct sublist_t {
    pbuf_t subs; /* subst_t, owned */
} sublist_t;

/* Wildcards: "?" one character, "*" any sequence, "[...]" a set ("!"
 * first negates, "]" first is a member, "a-z" a range when a < z), every
 * other character itself; no escape. The pattern must consume the whole
 * string; an unclosed "[" matches nothing. */
int xstr_wildcardmatch(const char* pattern, const char* str);
/* 1 when the string holds any of * ? [ ]; 0 for NULL. */
int xstr_containswildcard(const char* str);
int xstr_iswildcardchar(int c);

/* Compiles a built-in grammar into a matcher that holds no expression
 * (zeroed or destroyed); -1 for an unknown id. */
int matcher_init(regexp_matcher_t* matcher, regexp_matcher_pattern_t id);
/* Compiles any expression with default options; -1 (logged at ERROR)
 * when it does not compile. */
int matcher_init_regexp(regexp_matcher_t* matcher, const char* expression);
/* matcher_init_regexp for expressions whose owner reports the failure
 * itself: nothing is logged; on -1 error (when given) receives PCRE2's
 * message and *offset (when given) the position it names. */
int matcher_compile(regexp_matcher_t* matcher, const char* expression, vbuf_t* error, long* offset);
/* Whether the expression matches len bytes of subject (len < 0: up to
 * the NUL), at its start when anchored is non-zero, else anywhere. Keeps
 * no groups, so a matcher used only this way is read-only and may be
 * shared by threads. 1 for a match; 0 for none, also when a limit stopped
 * it or an argument is NULL. */
int matcher_test(const regexp_matcher_t* matcher, const char* subject, int len, int anchored);
/* Releases the previous results, matches and keeps a copy of every
 * non-empty group. Returns 1 + the highest group that took part, a
 * negative number for no match (also when a limit stopped it). */
int matcher_match(regexp_matcher_t* matcher, const char* subject);
/* matcher_match for subjects that may hold a secret (configuration
 * lines): the debug line does not show the subject. */
int matcher_match_unlogged(regexp_matcher_t* matcher, const char* subject);
/* Group i of the last match, "" when empty, absent or beyond the count. */
const char* matcher_result(regexp_matcher_t* matcher, int i);
/* For REGEXP_MATCHER_HOST_PORT: the bracketed address or the host name. */
const char* matcher_result_host(regexp_matcher_t* matcher);
/* For REGEXP_MATCHER_HOST_PORT: the port, NULL when none. */
const char* matcher_result_port(regexp_matcher_t* matcher);
/* Frees the expression and results; the matcher may be set up again. */
void matcher_destroy(regexp_matcher_t* matcher);

/* Parses one rule: "s", a delimiter ("/", "," or ":"), the expression,
 * the delimiter, the replacement, optionally the delimiter and flags (g
 * global, i ignore case). len < 0: up to the NUL. NULL when the text does
 * not fit that grammar. */
subst_t* subst_create(const char* rule, int len);
/* Empties out and writes the input with the rule applied; a text without
 * a match is copied unchanged. -1 for a NULL or inert rule or a failed
 * substitution (a missing group, a limit reached). */
int subst_exec(subst_t* rule, const char* input, vbuf_t* out);
void subst_free(subst_t* rule);

/* Creates the list (at *list) when needed and appends the rule; a rule
 * that does not parse is skipped. */
void sublist_append(sublist_t** list, const char* rule, int len);
/* Applies the rules in order, each to the result of the last that
 * succeeded. Returns how many succeeded; when above 0, out holds the
 * text after all of them. 0 for a NULL list. */
int sublist_exec(sublist_t* list, const char* subject, vbuf_t* out);
void sublist_free(sublist_t* list);

ZEK_END_DECLS

#endif
