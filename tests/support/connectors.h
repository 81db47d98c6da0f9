// What tests of the connector framework share: the list implementations
// and keyword dictionary a connector record needs, and records released
// at the end of a test.
#ifndef ZEK_TESTS_SUPPORT_CONNECTORS_H
#define ZEK_TESTS_SUPPORT_CONNECTORS_H

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/mem.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/vbuf.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/connectorwindow.h"
#include "model/xlp.h"

namespace zektest {

class ConnectorEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
    }
    void TearDown() override
    {
        connector_registry_clear();
        list_clear_registrars();
        xlp_options_shutdown();
    }
};

// A connector record not in the registry, freed at the end of the test.
struct Connector {
    connector_t* c;
    explicit Connector(const char* name) : c(connector_create(name)) {}
    ~Connector() { connector_free(c); }
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;
    connector_t* operator->() const { return c; }
    operator connector_t*() const { return c; }
};

// An instance record of a connector, destroyed at the end of the test.
struct Instance {
    connectorchild_t* cc;
    Instance(connector_t* c, int instance) : cc(connectorchild_create(c, instance)) {}
    ~Instance() { connectorchild_destroy(cc); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    connectorchild_t* operator->() const { return cc; }
    operator connectorchild_t*() const { return cc; }
};

// The events posted to an instance since it was made, kind by kind, each
// as often as it was posted.
inline std::vector<csm_event_t> posted_events(connectorchild_t* cc)
{
    std::vector<csm_event_t> out;
    for (int kind = 0; kind < CC_EVENT_KINDS; kind++)
        out.insert(out.end(), cc_events_posted(cc, static_cast<csm_event_t>(kind)), static_cast<csm_event_t>(kind));
    return out;
}

// The answers an instance's sender has been handed and not written yet.
inline int replies_with_sender(connectorchild_t* cc)
{
    mutex_guard guard(cc->pending_replies_lock);
    return pbuf_size(cc->pending_replies);
}

// The frames the instances queued for their senders, requests first,
// taken out of the queues (with free_pdu their parts freed too).
inline std::vector<std::string> take_pending(std::initializer_list<connectorchild_t*> instances, int free_pdu)
{
    std::vector<std::string> frames;
    auto take = [](const oppending_t* op, const void* arg) {
        auto* out = static_cast<std::vector<std::string>*>(const_cast<void*>(arg));
        out->emplace_back(op->vbuf.ptr, op->vbuf.len);
        return 1;
    };
    for (connectorchild_t* cc : instances)
        cc_foreach_pending(cc, take, &frames, free_pdu);
    return frames;
}

// A connector with no address settings: every address type unset, normal
// as the default message type, logging at INFO.
inline void unconfigured_addresses(connector_t* c)
{
    for (auto& kind : c->addressinfo)
        for (auto& addr : kind)
            for (auto& dir : addr) {
                dir.ton = XLP_ADDRTON_NOT_SET;
                dir.npi = XLP_ADDRNPI_NOT_SET;
            }
    for (int& v : c->tonnpi_values)
        v = -1;
    c->default_msgtype = XLP_MSGTYPE_NORMAL;
    c->loglevel = LOG_INFO;
}

// A case label as a test name: every character but letters and digits
// becomes '_'.
inline std::string label_name(const char* label)
{
    std::string name;
    for (const char* p = label; *p != '\0'; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// The values of a list key as the store hands them over (a pbuf_t of
// vbuf_t*), released with the object.
struct ValueList {
    pbuf_t* list = pbuf_create(4, 4, [](void* v) { vbuf_destroy(static_cast<vbuf_t*>(v)); });
    explicit ValueList(std::initializer_list<const char*> values)
    {
        for (const char* v : values)
            pbuf_append(list, vbuf_createbuf(v));
    }
    ~ValueList() { pbuf_free(list); }
    ValueList(const ValueList&) = delete;
    ValueList& operator=(const ValueList&) = delete;
};

// A list of prefix replacements (REPLACEPREFIX rules), from -> to.
inline list_t* replacements(const std::vector<std::pair<const char*, const char*>>& rules)
{
    list_t* list = list_create2(LISTTYPE_LL, nullptr, nullptr, "test");
    for (const auto& [from, to] : rules) {
        auto* r = static_cast<replace_t*>(zek_calloc(1, sizeof(replace_t)));
        vbuf_init0(&r->oldstr);
        vbuf_init0(&r->newstr);
        vbuf_append(&r->oldstr, from);
        vbuf_append(&r->newstr, to);
        list_insertx(list, r);
    }
    return list;
}

// A list of substitution rules (REGEXP_* keys).
inline sublist_t* substitutions(std::initializer_list<const char*> rules)
{
    sublist_t* list = nullptr;
    for (const char* rule : rules)
        sublist_append(&list, rule, -1);
    return list;
}

// One run of the instance's sender loop, as its worker thread runs it:
// on an idle session it ends the session.
inline void run_sender(connectorchild_t* cc)
{
    connectorthread_t* sender = connectorthread_create(cc);
    connector_sms_serve(sender);
    connectorthread_free(sender);
}

}  // namespace zektest

#endif
