/* Reading parsed XML documents (libxml2) the way the gateway's SOAP and
 * XML interfaces read them: elements by their local name (the namespace
 * prefix left out), texts gathered from an element and its descendants,
 * entity references never expanded. Header-only and for C++ sources
 * alone (a C caller sees nothing here): its users link libxml2
 * themselves.
 */
#ifndef ZEK_INTERNET_XMLNODE_H
#define ZEK_INTERNET_XMLNODE_H

#ifdef __cplusplus

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>

namespace zek::xml {

/* Frees a parsed document: std::unique_ptr<xmlDoc, DocFree>. */
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

/* An element with that local name. */
inline bool named(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

inline const char* localname(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

/* Appends the text and CDATA of an element and of its descendants. */
inline void gather(const xmlNode* node, std::string& out)
{
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
            out += reinterpret_cast<const char*>(c->content);
        else if (c->type == XML_ELEMENT_NODE)
            gather(c, out);
    }
}

inline std::string text_of(const xmlNode* node)
{
    std::string out;
    gather(node, out);
    return out;
}

}  // namespace zek::xml

#endif

#endif
