/*
 * Keeps two totals, p and n, per node for each named counter and brings them into agreement
 * between nodes by taking the larger value of each. Local changes enter through vl_pns_set,
 * vl_pns_append writes what a given peer still has to hear into an outgoing message, and
 * vl_pns_merge reads the same layout from an incoming one. What ties them together is a set of
 * flags per entry and peer, recording whether that peer has shown it holds our totals and whether
 * it is owed a reply. All of this state is guarded by pn_lock, which each function takes itself.
 */
#include "routing/vlcounter.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

constexpr int kLog = LOGFACILITY_VELTRUM;
// Node id (4), flags (4), p (8) and n (8), copied in host byte order, so both ends must share byte
// order and double format.
constexpr size_t kRecord = 24;
// The peer's last record was not below our totals; while set, nothing is sent to it unless kForce
// or kSendNow asks for it.
constexpr int kConfirmed = 0x1;
// The peer is owed a record even if confirmed; it goes out with wire flag 1, which marks it as a
// reply.
constexpr int kForce = 0x2;
constexpr int kSendNow = 0x4; /* a local change to be sent now */
// Results of a merge, not peer flags: the values overlap with kConfirmed and kForce, so the two
// sets must not be mixed.
constexpr int kRaised = 0x1;
constexpr int kLower = 0x2;

/* What one peer knows of one entry. */
struct vl_pn_flag_t {
    nodeid_t nodeid;
    int flags;
    // Time of the last append for this peer; an unconfirmed entry is sent once per distinct time
    // value, not on every message.
    time_t sent_at;
};

/* The totals of one node for one counter. */
struct vl_pn_entry_t {
    nodeid_t nodeid;
    std::vector<vl_pn_flag_t> flags;
    double p;
    double n;
};

struct vl_pn_t {
    std::string name;
    std::vector<vl_pn_entry_t> entries;
};

// The reference points into a vector and is valid only until another flag is added to the same
// entry.
vl_pn_flag_t& find_or_create_flag(vl_pn_entry_t& entry, nodeid_t peer)
{
    for (auto& f : entry.flags)
        if (f.nodeid == peer)
            return f;
    entry.flags.push_back(vl_pn_flag_t{peer, 0, 0});
    return entry.flags.back();
}

/* Bit kRaised when a total was raised, kLower when one is below ours. */
int merge_one(const char* what, double incoming, double& ours, nodeid_t nodeid, bool may_raise)
{
    // Differences up to VL_PN_EPSILON count as equal both ways, so rounding causes no traffic. A
    // NaN would also compare as equal, which is why callers refuse non-finite values first.
    if (incoming - ours > VL_PN_EPSILON) {
        if (!may_raise)
            return 0;
        xlog(kLog | LOG_DEBUG2, "%s: incoming %s %.6f for node %d > current %.6f\n", "vl_pn_entry_merge_values", what,
             incoming, static_cast<int>(nodeid), ours);
        ours = incoming;
        return kRaised;
    }
    return ours - incoming > VL_PN_EPSILON ? kLower : 0;
}

// The totals are merged separately, so both bits can be set: ours p 5, n 2 against incoming p 7, n
// 1 gives p 7, n 2 and kRaised | kLower.
int merge_values(vl_pn_entry_t& entry, double p, double n, bool may_raise)
{
    return merge_one("p", p, entry.p, entry.nodeid, may_raise) | merge_one("n", n, entry.n, entry.nodeid, may_raise);
}

void append_values(std::string& log, nodeid_t nodeid, double p, double n)
{
    char text[128];
    std::snprintf(text, sizeof text, "%d:{ p:%.4f, n:%.4f }, ", static_cast<int>(nodeid), p, n);
    log += text;
}

void put(std::string& out, const void* p, size_t n)
{
    out.append(static_cast<const char*>(p), n);
}

}  // namespace

// The two lookup helpers do not lock; the caller holds pn_lock. Counters sit behind unique_ptr so
// that their addresses survive growth of the list.
struct vl_pns_t {
    std::mutex pn_lock;
    std::vector<std::unique_ptr<vl_pn_t>> pns;

    /* NULL when the bound of counters is reached. */
    vl_pn_t* find_or_create(const std::string& name)
    {
        for (auto& pn : pns)
            if (pn->name == name)
                return pn.get();
        if (pns.size() >= VL_PN_MAX_COUNTERS)
            return nullptr;
        pns.push_back(std::make_unique<vl_pn_t>());
        pns.back()->name = name;
        return pns.back().get();
    }

    // The returned pointer is valid only until another entry is added to this counter. NULL means
    // that VL_PN_MAX_NODES is reached.
    static vl_pn_entry_t* find_or_create_entry(vl_pn_t* pn, nodeid_t nodeid)
    {
        for (auto& e : pn->entries)
            if (e.nodeid == nodeid)
                return &e;
        if (pn->entries.size() >= VL_PN_MAX_NODES)
            return nullptr;
        pn->entries.push_back(vl_pn_entry_t{nodeid, {}, 0, 0});
        return &pn->entries.back();
    }
};

vl_pns_t* vl_pns_create(void)
{
    return new vl_pns_t();
}

void vl_pns_free(vl_pns_t* pns)
{
    delete pns;
}

// Merges like a peer's record but may raise any node's totals; own serves only the log. A value
// below the current totals leaves them unchanged.
void vl_pns_set(vl_pns_t* pns, nodeid_t own, const vl_counter_value_t* value)
{
    if (pns == nullptr || value == nullptr || value->name == nullptr || !std::isfinite(value->p) ||
        !std::isfinite(value->n))
        return;
    std::lock_guard<std::mutex> guard(pns->pn_lock);
    vl_pn_t* pn = pns->find_or_create(value->name);
    vl_pn_entry_t* entry = pn != nullptr ? vl_pns_t::find_or_create_entry(pn, value->nodeid) : nullptr;
    if (entry == nullptr) {
        xlog(kLog | LOG_WARNING, "%s: no room for counter `%s' of node %d\n", "vl_set_counter", value->name,
             static_cast<int>(value->nodeid));
        return;
    }
    if (merge_values(*entry, value->p, value->n, true) & kRaised)
        xlog(kLog | LOG_DEBUG2, "%s: name %s nodeid %d p %.4f n %.4f\n", "vl_set_counter", value->name,
             static_cast<int>(own), entry->p, entry->n);
    for (auto& f : entry->flags) {
        // Every known peer must confirm again, even if no total rose. A peer without a flag yet
        // needs nothing here, since its first append creates an unconfirmed one.
        f.flags &= ~kConfirmed;
        if (value->flags & VL_COUNTER_SEND_NOW)
            f.flags |= kSendNow;
    }
}

// Adds one field per counter that has something for the recipient and returns the number of
// fields. The value is the name, a NUL, then the records.
int vl_pns_append(vl_pns_t* pns, nodeid_t recipient, time_t now, vbuf_t* msg)
{
    if (pns == nullptr || recipient == 0)
        return 0;
    int fields = 0;
    std::lock_guard<std::mutex> guard(pns->pn_lock);
    for (auto& pn : pns->pns) {
        std::string value = pn->name;
        value.push_back('\0');
        std::string log;
        size_t records = 0;
        for (auto& entry : pn->entries) {
            vl_pn_flag_t& f = find_or_create_flag(entry, recipient);
            bool force = (f.flags & kForce) != 0;
            xlog(kLog | LOG_DEBUG2, "%s: pn entry nodeid %d confirmed? %s force? %s\n", "vl_peer_add_credit",
                 static_cast<int>(entry.nodeid), (f.flags & kConfirmed) ? "yes" : "no", force ? "yes" : "no");
            // Sends when forced, when marked send-now, or when unconfirmed and not yet sent at
            // this time. Unconfirmed totals are thus repeated until the peer answers, which covers
            // a lost message.
            if (!force && !(f.flags & kSendNow) && ((f.flags & kConfirmed) != 0 || f.sent_at == now))
                continue;
            uint32_t flags = force ? 1 : 0;
            put(value, &entry.nodeid, 4);
            put(value, &flags, 4);
            put(value, &entry.p, 8);
            put(value, &entry.n, 8);
            xlog(kLog | LOG_DEBUG2, "%s: will send nodeid %d p %.4f n %.4f to nodeid %d\n", "vl_peer_add_credit",
                 static_cast<int>(entry.nodeid), entry.p, entry.n, static_cast<int>(recipient));
            append_values(log, entry.nodeid, entry.p, entry.n);
            f.sent_at = now;
            // kConfirmed stays as it is: only a record from the peer can set it.
            f.flags &= ~(kForce | kSendNow);
            records++;
        }
        if (records == 0)
            continue;
        vl_peer_add_field(msg, VL_FIELD_CREDIT, value.data(), static_cast<long>(value.size()));
        xlog(kLog | LOG_INFO, "Send credits to node %d: %s:{ %s }\n", static_cast<int>(recipient), pn->name.c_str(),
             log.c_str());
        fields++;
    }
    return fields;
}

// Returns the number of complete records read, refused ones included, or 0 if the name is missing,
// empty, too long or finds no room.
int vl_pns_merge(vl_pns_t* pns, nodeid_t sender, nodeid_t own, const unsigned char* value, size_t len,
                 vl_pns_raised_t raised, void* arg)
{
    if (pns == nullptr || value == nullptr || sender == 0)
        return 0;
    const void* nul = std::memchr(value, 0, len);
    if (nul == nullptr)
        return 0;
    size_t nlen = static_cast<const unsigned char*>(nul) - value;
    if (nlen == 0 || nlen > VL_PN_MAX_NAME)
        return 0;
    std::string name(reinterpret_cast<const char*>(value), nlen);
    int read = 0;
    std::string log;
    {
        std::lock_guard<std::mutex> guard(pns->pn_lock);
        vl_pn_t* pn = pns->find_or_create(name);
        if (pn == nullptr)
            return 0;
        // The NUL lies within len, so len - at cannot wrap. With a 3-byte name and len 52, records
        // start at 4 and 28; leftover bytes short of a record are ignored.
        for (size_t at = nlen + 1; len - at >= kRecord; at += kRecord) {
            vl_counter_value_t v{name.c_str(), 0, 0, 0, 0};
            std::memcpy(&v.nodeid, value + at, 4);
            std::memcpy(&v.flags, value + at + 4, 4);
            std::memcpy(&v.p, value + at + 8, 8);
            std::memcpy(&v.n, value + at + 16, 8);
            read++;
            xlog(kLog | LOG_DEBUG2, "%s: got key `%s' nodeid %d p %.4lf n %.4lf\n", "vl_handle_field_credit",
                 name.c_str(), static_cast<int>(v.nodeid), v.p, v.n);
            if (!std::isfinite(v.p) || !std::isfinite(v.n) || v.nodeid == 0) {
                xlog(kLog | LOG_WARNING, "%s: refused a value of `%s' for node %d from node %d\n",
                     "vl_handle_field_credit", name.c_str(), static_cast<int>(v.nodeid), static_cast<int>(sender));
                continue;
            }
            vl_pn_entry_t* entry = vl_pns_t::find_or_create_entry(pn, v.nodeid);
            if (entry == nullptr)
                continue;
            // Peers cannot raise this node's own totals. A higher value for them is ignored and
            // yields no bit, so the sender still becomes confirmed below.
            int r = merge_values(*entry, v.p, v.n, v.nodeid != own);
            vl_pn_flag_t& f = find_or_create_flag(*entry, sender);
            if (f.flags & kConfirmed) {
                // A confirmed peer that sends a plain record has not yet heard from us that we
                // agree, so it gets a reply. A record that is itself a reply gets none, or two
                // agreeing nodes would answer each other forever.
                if (v.flags & 1) {
                    xlog(kLog | LOG_DEBUG2, "%s: confirmed + is_confirmation => force stays as %s\n",
                         "vl_handle_field_credit", (f.flags & kForce) ? "yes" : "no");
                } else {
                    xlog(kLog | LOG_DEBUG2, "%s: confirmed => force: %s => yes\n", "vl_handle_field_credit",
                         (f.flags & kForce) ? "yes" : "no");
                    f.flags |= kForce;
                }
            }
            if (r & kRaised) {
                xlog(kLog | LOG_DEBUG2, "%s: updated => force: %s => yes\n", "vl_handle_field_credit",
                     (f.flags & kForce) ? "yes" : "no");
                // The other peers may lack the new total, so they are sent it again; the sender's
                // flag is cleared too and set again below unless one of its totals is lower than
                // ours.
                for (auto& other : entry->flags)
                    other.flags &= ~kConfirmed;
                f.flags |= kForce;
            }
            if (!(r & kLower))
                f.flags |= kConfirmed;
            append_values(log, v.nodeid, v.p, v.n);
            // The entry text ends in ", ", so inserting two characters before the end puts the
            // marks ahead of the separator.
            if (f.flags & kConfirmed)
                log.insert(log.size() - 2, " /confirmed");
            if (f.flags & kForce)
                log.insert(log.size() - 2, " /force");
            // Runs with pn_lock held, so the callback must not call back into these functions. It
            // gets the sender's values rather than the merged totals, and the name pointer is
            // valid only during the call.
            if ((r & kRaised) && raised != nullptr)
                raised(arg, &v);
        }
    }
    if (read > 0)
        xlog(kLog | LOG_INFO, "Merge credits from node %d: %s:{ %s }\n", static_cast<int>(sender), name.c_str(),
             log.c_str());
    return read;
}

// Leaves *p and *n untouched when it returns 0; both pointers must be valid.
int vl_pns_get(vl_pns_t* pns, const char* name, nodeid_t nodeid, double* p, double* n)
{
    if (pns == nullptr || name == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(pns->pn_lock);
    for (auto& pn : pns->pns) {
        if (pn->name != name)
            continue;
        for (auto& e : pn->entries) {
            if (e.nodeid != nodeid)
                continue;
            *p = e.p;
            *n = e.n;
            return 1;
        }
    }
    return 0;
}
