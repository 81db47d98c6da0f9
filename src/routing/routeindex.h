/* The index of a routing table, so that routing a message evaluates only
 * the rows that can take it instead of every row.
 *
 * Built with the rows and swapped in with them. Plain prefixes are kept
 * lower-cased in hash maps per prefix length (a message's address is
 * looked up once per length present), "=" patterns and incoming-connector
 * names in hash maps; every row that needs evaluation (an expression, a
 * wildcard, a condition line, an incoming-connector expression) is in a
 * list of its own. A row reached by none of them cannot take the message,
 * so merging the candidates in file order and evaluating only those takes
 * the row that a scan of every row takes.
 *
 * Internal to the routing layer and C++ only: C callers see nothing here.
 */
#ifndef ZEK_ROUTING_ROUTEINDEX_H
#define ZEK_ROUTING_ROUTEINDEX_H

#ifdef __cplusplus

#include <string>
#include <unordered_map>
#include <vector>

#include "routing/routelisttype.h"

struct routeindex_t {
    /* By address (ROUTEPREFIX_SOURCEADDR 0, ROUTEPREFIX_DESTADDR 1): the
     * rows of each lower-cased plain prefix, and the lengths present. */
    std::unordered_map<std::string, std::vector<int>> prefixes[2];
    std::vector<size_t> lengths[2];
    std::unordered_map<std::string, std::vector<int>> exact[2];
    std::unordered_map<std::string, std::vector<int>> incoming;
    std::vector<int> evaluate;
};

/* The index of rows (routelistentry_t*, file order). */
routeindex_t* routeindex_build(const pbuf_t* entries);
void routeindex_free(routeindex_t* index);
/* The rows that may take a message with these values (any may be NULL),
 * ascending and without repeats, into rows (emptied first). */
void routeindex_candidates(const routeindex_t* index, const char* source, const char* dest, const char* incoming,
                           std::vector<int>& rows);

#endif

#endif
