#include "routing/veltrum.h"

#include <nng/nng.h>
#include <nng/protocol/pipeline0/push.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/threadtype.h"
#include "routing/vllisten.h"

namespace {

constexpr int kLog = LOGFACILITY_VELTRUM;

constexpr const char* kStateNames[] = {"PROSPECT", "CONTACTED", "GREET_BACK", "ACTIVE",
                                       "QUIVANT",  "RETHORN",   "TERMINATED"};

}  // namespace

/* One other node. */
struct vl_peer_t {
    veltrum_t* node;
    int state;
    vl_peer_info_t url_info;
    nng_socket socket;
    struct timeval last_sent;
    struct timeval last_received; /* zero until something arrives */
    bool key_in_set;              /* the peer's key for traffic to us is known */
    /* The count of what we send to the peer, started at the microsecond
     * the entry was made, so that a restarted node counts on above what
     * it sent before (while its clock goes forward). */
    uint64_t counter_out;
    /* The highest count taken from the peer; a message at or below it is
     * a replay. Kept across restarts in the node's counts file. */
    uint64_t counter_in;
    bool configured;   /* by VELTRUM_PEER, not learned */
    time_t created_at; /* when the entry was made */
    time_t offered_at; /* when our key was last offered */
};

struct veltrum_t {
    vl_peer_info_t url_info;
    vl_listener_t* listener;
    int state;
    /* Made by vl_init_detached: no sockets, no worker. */
    bool detached;
    std::mutex state_lock;
    /* The worker's pause and its end. */
    std::mutex exit_lock;
    std::condition_variable exit_cv;
    bool wake_requested;
    bool worker_done;
    std::vector<vl_peer_t*> peers;
    vl_pns_t* pns;
    vl_counter_cb_t counter_cb;
    /* The highest count taken from each peer URL, and the file beside the
     * private key that keeps them ("" without a key); under state_lock. */
    std::string counts_file;
    std::map<std::string, uint64_t> counts;
    bool counts_failed; /* the last write failed (logged once) */
};

namespace {

uint64_t micros(const struct timeval& tv)
{
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

struct timeval vl_now()
{
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    tv.tv_sec += ZEK_RELAXED_LOAD(vl_tunables.clock_offset_s);
    return tv;
}

bool has_private_key(const veltrum_t* node)
{
    return node->url_info.rsa_key_in != nullptr;
}

bool is_secure(const vl_peer_t* peer)
{
    return (peer->url_info.flags & VL_PEER_TRUSTED) != 0 && peer->url_info.rsa_key_out != nullptr;
}

/* Reads the counts file: lines of a count and a URL. Lines that are not
 * of this form are skipped. */
void load_counts(veltrum_t* node)
{
    std::ifstream in(node->counts_file);
    unsigned long long count = 0;
    std::string url;
    while (in >> count >> url)
        if (url.rfind("tcp://", 0) == 0)
            node->counts[url] = std::max<uint64_t>(node->counts[url], count);
}

/* Writes the counts file anew (a new file renamed over the old one, so a
 * crash leaves one or the other whole). false when it could not be
 * written: logged once until a write succeeds. */
bool save_counts(veltrum_t* node)
{
    std::string tmp = node->counts_file + ".new";
    bool ok = false;
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        for (const auto& [url, count] : node->counts)
            std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(count), url.c_str());
        ok = std::fflush(f) == 0;
        ok = std::fclose(f) == 0 && ok;
        ok = ok && std::rename(tmp.c_str(), node->counts_file.c_str()) == 0;
    }
    if (!ok && !node->counts_failed)
        xlog(kLog | LOG_WARNING, "%s: cannot write `%s': a restart could take recorded messages again\n",
             "vl_read_cb", node->counts_file.c_str());
    node->counts_failed = !ok;
    return ok;
}

/* The count taken from a peer, remembered across restarts. */
void take_count(veltrum_t* node, vl_peer_t* peer, uint64_t count)
{
    peer->counter_in = count;
    if (node->counts_file.empty())
        return;
    node->counts[peer->url_info.url] = count;
    save_counts(node);
}

/* How long a stopping node waits for one socket to close. */
constexpr auto kCloseWait = std::chrono::seconds(5);

/* Closes a socket, waiting at most kCloseWait. libnng 1.5 can lose a
 * connection's pending receive when data arrives just as the connection
 * closes; its close then waits for ever, and so does every later close in
 * the process, as they share one reaper. A stopping node must not hang on
 * that: false (logged) when the close did not end in time, and the socket
 * is left to the thread that still waits for it. */
bool close_within(nng_socket socket, const char* what)
{
    struct state_t {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
    };
    auto state = std::make_shared<state_t>();
    try {
        std::thread([socket, state] {
            nng_close(socket);
            std::lock_guard<std::mutex> guard(state->lock);
            state->done = true;
            state->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        nng_close(socket); /* no thread to spare: wait as before */
        return true;
    }
    std::unique_lock<std::mutex> lock(state->lock);
    if (state->done_cv.wait_for(lock, kCloseWait, [&] { return state->done; }))
        return true;
    xlog(kLog | LOG_WARNING, "%s: the %s did not close within %lld s (a fault of the messaging library); left open\n",
         "vl_shutdown", what, static_cast<long long>(kCloseWait.count()));
    return false;
}

void vl_peer_free(vl_peer_t* peer)
{
    if (peer == nullptr)
        return;
    /* No callback of a peer's socket reaches the entry: it goes even when
     * its socket is left open. */
    if (!peer->node->detached)
        close_within(peer->socket, "connection to a peer node");
    vl_peer_info_clear(&peer->url_info);
    delete peer;
}

/* A new entry with its push socket dialled in the background (a detached
 * node dials nobody); NULL when the socket cannot be made. */
vl_peer_t* vl_peer_create(veltrum_t* node, const char* url, nodeid_t nodeid, int state)
{
    auto* peer = new vl_peer_t{};
    peer->node = node;
    peer->state = state;
    vl_peer_info_init(&peer->url_info, url);
    peer->url_info.nodeid = nodeid;
    vl_peer_info_create_aes_key(&peer->url_info);
    peer->counter_out = micros(vl_now());
    peer->created_at = vl_now().tv_sec;
    if (auto seen = node->counts.find(url); seen != node->counts.end())
        peer->counter_in = seen->second;
    if (node->detached)
        return peer;
    int rv = nng_push0_open(&peer->socket);
    if (rv != 0) {
        xlog(kLog | LOG_WARNING, "%s: func %s returned %d\n", "vl_peer_create", "nng_push0_open", rv);
        vl_peer_info_clear(&peer->url_info);
        delete peer;
        return nullptr;
    }
    /* A node that does not answer is dialled again after a pause that
     * doubles from one round up to redial_max_s, not at the library's
     * default pace of ten times a second. */
    nng_socket_set_ms(peer->socket, NNG_OPT_RECONNMINT, ZEK_RELAXED_LOAD(vl_tunables.tick_ms));
    nng_socket_set_ms(peer->socket, NNG_OPT_RECONNMAXT, 1000 * ZEK_RELAXED_LOAD(vl_tunables.redial_max_s));
    rv = nng_dial(peer->socket, url, nullptr, NNG_FLAG_NONBLOCK);
    if (rv != 0) {
        xlog(kLog | LOG_WARNING, "%s: func %s returned %d\n", "vl_peer_create", "nng_dial", rv);
        vl_peer_free(peer);
        return nullptr;
    }
    return peer;
}

vl_peer_t* find_peer(veltrum_t* node, const char* url)
{
    for (vl_peer_t* p : node->peers)
        if (std::strcmp(p->url_info.url, url) == 0)
            return p;
    return nullptr;
}

/* Every peer gets the peer list again. */
void vl_have_updated_peers(veltrum_t* node)
{
    for (vl_peer_t* p : node->peers)
        p->url_info.flags &= ~VL_PEER_LIST_SENT;
}

/* Whether another learned peer fits. */
bool room_for_peer(veltrum_t* node, const char* url)
{
    if (static_cast<int>(node->peers.size()) < ZEK_RELAXED_LOAD(vl_tunables.max_peers))
        return true;
    xlog(kLog | LOG_WARNING, "%s: already %d peers, not adding %s\n", "vl_read_cb",
         static_cast<int>(node->peers.size()), url);
    return false;
}

/* Sends msg without waiting; on success records the time and moves the
 * peer to new_state. 0 when sent. */
int vl_peer_sendmsg(vl_peer_t* peer, const vbuf_t* msg, int new_state)
{
    nng_msg* m = nullptr;
    if (nng_msg_alloc(&m, 0) != 0)
        return -1;
    if (nng_msg_append(m, msg->ptr, vbuf_length(msg)) != 0 || nng_sendmsg(peer->socket, m, NNG_FLAG_NONBLOCK) != 0) {
        nng_msg_free(m);
        return -1;
    }
    peer->last_sent = vl_now();
    peer->state = new_state;
    return 0;
}

/* Whether a ping is due; pauses a silent peer. */
bool ping_due(vl_peer_t* peer, const struct timeval& now)
{
    long quiet = now.tv_sec - peer->last_received.tv_sec;
    if (peer->last_received.tv_sec != 0 && quiet > ZEK_RELAXED_LOAD(vl_tunables.silence_s)) {
        xlog(kLog | LOG_INFO, "No data from node %d at %s for %ld seconds, will pause outgoing traffic to it.\n",
             static_cast<int>(peer->url_info.nodeid), peer->url_info.url, quiet);
        peer->state = VL_PEER_STATE_QUIVANT;
        return false;
    }
    return now.tv_sec - peer->last_sent.tv_sec >= 1;
}

/* "me" when a ping is due; pauses a silent peer. */
bool vl_peer_ping(vl_peer_t* peer, const struct timeval& now, vbuf_t* msg)
{
    if (!ping_due(peer, now))
        return false;
    vl_peer_add_peer_info(msg, VL_FIELD_ME, &peer->node->url_info, 0);
    return true;
}

/* Sends fields to a secure peer in an encrypted message ("me", our key's
 * digest, the IV, the sealed fields), the fields after the next count so
 * that the peer can tell a replay; on success the peer moves to
 * new_state. 0 when sent. */
int send_sealed(vl_peer_t* peer, const vbuf_t* fields, int new_state)
{
    vbuf_t msg, inner, data;
    vbuf_init0(&msg);
    vbuf_init0(&inner);
    vbuf_init0(&data);
    vbuf_appendbyte(&msg, VL_OP_ENCRYPTED);
    vl_peer_add_peer_info(&msg, VL_FIELD_ME, &peer->node->url_info, 0);
    vl_peer_add_field(&msg, VL_FIELD_SENDER_AES_DIGEST, peer->url_info.aes_digest_out, VL_DIGEST_BYTES);
    uint64_t counter = ++peer->counter_out;
    vl_peer_add_field(&inner, VL_FIELD_COUNTER, &counter, sizeof counter);
    vbuf_appendbuf(&inner, fields);
    unsigned char iv[VL_AES_IV_BYTES];
    int rc = -1;
    if (vl_seal_inner(peer->url_info.aes_key_bytes_out, &inner, iv, &data) == 0) {
        vl_peer_add_field(&msg, VL_FIELD_AES_INIT_VECTOR, iv, VL_AES_IV_BYTES);
        vbuf_append_tlv(&msg, VL_FIELD_ENCRYPTED_DATA, &data);
        rc = vl_peer_sendmsg(peer, &msg, new_state);
    }
    vbuf_freeptr(&msg);
    vbuf_freeptr(&inner);
    vbuf_freeptr(&data);
    return rc;
}

/* The peer list when it is due; true when it was added. It names only
 * trusted peers: a node that merely named itself to us is passed on to
 * nobody, so nobody comes to trust it through us. */
bool vl_peer_add_peers(vl_peer_t* peer, vbuf_t* msg)
{
    if (peer->url_info.flags & VL_PEER_LIST_SENT)
        return false;
    for (vl_peer_t* other : peer->node->peers) {
        if (other == peer || !(other->url_info.flags & VL_PEER_TRUSTED))
            continue;
        if (other->state == VL_PEER_STATE_GREET_BACK || other->state == VL_PEER_STATE_ACTIVE)
            vl_peer_add_peer_info(msg, VL_FIELD_PEER, &other->url_info, 1);
    }
    return true;
}

bool shares_with(const vl_peer_t* peer, bool sealed);

/* The fields that the peer's state asks for, into msg (encrypted when
 * the peer is secure); the state the peer moves to when they are sent.
 * Credit totals only for a peer that shares them. A keyed node sends its
 * peer list likewise; a plain node, which can tell nobody proven, sends
 * its list of trusted peers to every node it meets, so that one
 * configured peer is enough to find the group. */
int state_fields(vl_peer_t* peer, time_t now, vbuf_t* msg, bool* list_added)
{
    bool share = shares_with(peer, is_secure(peer));
    bool list = share || !has_private_key(peer->node);
    switch (peer->state) {
    case VL_PEER_STATE_PROSPECT:
        *list_added = list && vl_peer_add_peers(peer, msg);
        return VL_PEER_STATE_CONTACTED;
    case VL_PEER_STATE_GREET_BACK:
        *list_added = list && vl_peer_add_peers(peer, msg);
        return VL_PEER_STATE_ACTIVE;
    case VL_PEER_STATE_ACTIVE:
        *list_added = list && vl_peer_add_peers(peer, msg);
        if (share)
            vl_pns_append(peer->node->pns, peer->url_info.nodeid, now, msg);
        return VL_PEER_STATE_ACTIVE;
    default:
        return peer->state;
    }
}

bool paused(const vl_peer_t* peer)
{
    return peer->state == VL_PEER_STATE_QUIVANT || peer->state == VL_PEER_STATE_RETHORN ||
           peer->state == VL_PEER_STATE_TERMINATED;
}

/* A paused peer hears "me" now and then, so that two nodes that both
 * paused after an outage find each other again; a secure peer hears it
 * encrypted, since it takes only what proves to come from us. */
void hello_paused(vl_peer_t* peer, const struct timeval& now)
{
    if (now.tv_sec - peer->last_sent.tv_sec < ZEK_RELAXED_LOAD(vl_tunables.hello_s))
        return;
    if (is_secure(peer)) {
        vbuf_t fields;
        vbuf_init0(&fields);
        vl_peer_add_field(&fields, VL_FIELD_EMPTY, nullptr, 0);
        send_sealed(peer, &fields, peer->state);
        vbuf_freeptr(&fields);
        return;
    }
    vbuf_t msg;
    vbuf_init0(&msg);
    vbuf_appendbyte(&msg, VL_OP_PLAIN);
    vl_peer_add_peer_info(&msg, VL_FIELD_ME, &peer->node->url_info, 0);
    vl_peer_sendmsg(peer, &msg, peer->state);
    vbuf_freeptr(&msg);
}

/* The key offer of a secure peer's pass, when our key is not confirmed
 * and not offered (or offered offer_retry_s ago without a confirmation,
 * so a lost offer is made again). It carries our "me", its time and the
 * next count, all under its signature. true when the pass ends with it. */
bool secure_direct(vl_peer_t* peer, const struct timeval& now)
{
    vl_peer_info_t* info = &peer->url_info;
    if (info->flags & VL_PEER_KEY_CONFIRMED)
        return false;
    if ((info->flags & VL_PEER_KEY_SENT) &&
        now.tv_sec - peer->offered_at >= ZEK_RELAXED_LOAD(vl_tunables.offer_retry_s))
        info->flags &= ~VL_PEER_KEY_SENT;
    if (info->flags & VL_PEER_KEY_SENT)
        return false;
    vbuf_t msg;
    vbuf_init0(&msg);
    vbuf_appendbyte(&msg, VL_OP_KEY_OFFER);
    if (vl_peer_append_key_offer(&peer->node->url_info, info, static_cast<uint64_t>(now.tv_sec),
                                 ++peer->counter_out, &msg) == 1 &&
        vl_peer_sendmsg(peer, &msg, VL_PEER_STATE_CONTACTED) == 0) {
        info->flags |= VL_PEER_KEY_SENT;
        peer->offered_at = now.tv_sec;
    }
    vbuf_freeptr(&msg);
    return true;
}

/* Whether the peer is to receive credit totals and peer lists: it is
 * trusted, and a keyed node sends them only encrypted. */
bool shares_with(const vl_peer_t* peer, bool sealed)
{
    return (peer->url_info.flags & VL_PEER_TRUSTED) && (sealed || !has_private_key(peer->node));
}

/* The encrypted part of a secure peer's pass: the confirmation of its key
 * when one came, a request for its key while we hold none, then what the
 * peer's state asks for. Key requests and confirmations go only here, so
 * that the peer can tell they are ours. */
void secure_update(vl_peer_t* peer, const struct timeval& now)
{
    if (secure_direct(peer, now))
        return;
    if (paused(peer)) {
        hello_paused(peer, now);
        return;
    }
    vl_peer_info_t* info = &peer->url_info;
    bool confirm = (info->flags & VL_PEER_KEY_RECEIVED) != 0;
    if (!confirm && !ping_due(peer, now))
        return;
    vbuf_t fields;
    vbuf_init0(&fields);
    if (confirm)
        vl_peer_add_field(&fields, VL_FIELD_RECIPIENT_AES_DIGEST, info->aes_digest_in, VL_DIGEST_BYTES);
    if (!peer->key_in_set)
        vl_peer_add_field(&fields, VL_FIELD_REQUEST_NEW_AES_KEY, nullptr, 0);
    bool list_added = false;
    int new_state = state_fields(peer, now.tv_sec, &fields, &list_added);
    if (confirm)
        new_state = VL_PEER_STATE_ACTIVE;
    bool filled = peer->state == VL_PEER_STATE_ACTIVE || peer->state == VL_PEER_STATE_GREET_BACK;
    if (vbuf_length(&fields) == 0 && filled)
        vl_peer_add_field(&fields, VL_FIELD_EMPTY, nullptr, 0);
    if (vbuf_length(&fields) > 0 && send_sealed(peer, &fields, new_state) == 0) {
        if (list_added)
            info->flags |= VL_PEER_LIST_SENT;
        if (confirm)
            info->flags &= ~VL_PEER_KEY_RECEIVED;
    }
    vbuf_freeptr(&fields);
}

/* Sends the credit totals due to every peer that shares them and can read
 * them now (ACTIVE, and under a confirmed key when secure), outside the
 * rounds. The caller holds state_lock. */
void send_credits_now(veltrum_t* node)
{
    struct timeval now = vl_now();
    for (vl_peer_t* peer : node->peers) {
        bool secure = is_secure(peer);
        if (peer->state != VL_PEER_STATE_ACTIVE || peer->url_info.nodeid == 0 || !shares_with(peer, secure) ||
            (secure && !(peer->url_info.flags & VL_PEER_KEY_CONFIRMED)))
            continue;
        vbuf_t msg;
        vbuf_init0(&msg);
        if (!secure) {
            vbuf_appendbyte(&msg, VL_OP_PLAIN);
            vl_peer_add_peer_info(&msg, VL_FIELD_ME, &node->url_info, 0);
        }
        if (vl_pns_append(node->pns, peer->url_info.nodeid, now.tv_sec, &msg) > 0) {
            if (secure)
                send_sealed(peer, &msg, peer->state);
            else
                vl_peer_sendmsg(peer, &msg, peer->state);
        }
        vbuf_freeptr(&msg);
    }
}

void plain_update(vl_peer_t* peer, const struct timeval& now)
{
    if (paused(peer)) {
        hello_paused(peer, now);
        return;
    }
    if (peer->state == VL_PEER_STATE_CONTACTED)
        return;
    vbuf_t msg;
    vbuf_init0(&msg);
    vbuf_appendbyte(&msg, VL_OP_PLAIN);
    bool go = true;
    if (peer->state == VL_PEER_STATE_ACTIVE)
        go = vl_peer_ping(peer, now, &msg);
    else
        vl_peer_add_peer_info(&msg, VL_FIELD_ME, &peer->node->url_info, 0);
    if (go) {
        bool list_added = false;
        int new_state = state_fields(peer, now.tv_sec, &msg, &list_added);
        if (vl_peer_sendmsg(peer, &msg, new_state) == 0 && list_added)
            peer->url_info.flags |= VL_PEER_LIST_SENT;
    }
    vbuf_freeptr(&msg);
}

/* One worker pass for one peer; caller holds state_lock. */
void vl_peer_update(vl_peer_t* peer)
{
    struct timeval now = vl_now();
    if (is_secure(peer))
        secure_update(peer, now);
    else
        plain_update(peer, now);
}

void wake_worker(void* arg)
{
    auto* node = static_cast<veltrum_t*>(arg);
    std::lock_guard<std::mutex> guard(node->exit_lock);
    node->wake_requested = true;
    node->exit_cv.notify_all();
}

/* Takes out the learned peers from which nothing was taken within
 * learned_expiry_s of their making (the caller frees them outside
 * state_lock): a name that nobody answers for is not dialled for ever,
 * nor does it hold a place among the learned peers. */
std::vector<vl_peer_t*> forget_unproven(veltrum_t* node)
{
    std::vector<vl_peer_t*> gone;
    time_t now = vl_now().tv_sec;
    long expiry = ZEK_RELAXED_LOAD(vl_tunables.learned_expiry_s);
    std::erase_if(node->peers, [&](vl_peer_t* p) {
        if (p->configured || p->last_received.tv_sec != 0 || now - p->created_at < expiry)
            return false;
        xlog(kLog | LOG_INFO, "Forgot the learned node at %s: nothing from it proven in %ld seconds.\n",
             p->url_info.url, expiry);
        gone.push_back(p);
        return true;
    });
    return gone;
}

int vl_worker(void* arg, zekthread_t* self)
{
    auto* node = static_cast<veltrum_t*>(arg);
    xlog(kLog | LOG_DEBUG, "%s: enter\n", "vl_worker");
    zekthread_set_wakeup(self, wake_worker, node);
    for (;;) {
        std::vector<vl_peer_t*> gone;
        {
            std::lock_guard<std::mutex> guard(node->state_lock);
            if (node->state == VL_STATE_EXIT)
                break;
            gone = forget_unproven(node);
            for (vl_peer_t* peer : node->peers)
                vl_peer_update(peer);
        }
        for (vl_peer_t* p : gone)
            vl_peer_free(p);
        std::unique_lock<std::mutex> lock(node->exit_lock);
        node->exit_cv.wait_for(lock, std::chrono::milliseconds(ZEK_RELAXED_LOAD(vl_tunables.tick_ms)),
                               [node] { return node->wake_requested; });
        if (zekthread_stop_requested(self))
            break;
        node->wake_requested = false;
    }
    zekthread_set_wakeup(self, nullptr, nullptr);
    xlog(kLog | LOG_DEBUG, "%s: exit\n", "vl_worker");
    std::lock_guard<std::mutex> guard(node->exit_lock);
    node->worker_done = true;
    node->exit_cv.notify_all();
    return 1;
}

/* Where the parse of one message stands. */
struct parse_t {
    vl_peer_t* sender = nullptr;
    vl_peer_t* keyholder = nullptr; /* the sender, once its digest matched */
    unsigned char iv[VL_AES_IV_BYTES] = {};
    bool inner = false;
    /* What a key offer's signature covers, as the fields came. */
    std::string me;        /* the sender's "me" value */
    std::string signature; /* of the sender's next "aes_key" */
    bool has_time = false;
    uint64_t offer_time = 0;
    bool has_counter = false;
    uint64_t counter = 0;
    /* The message came from a trusted node: proven by its key where keys
     * are in use, else by its "me". */
    bool known = false;
};

void vl_parse_field_with_recursion(veltrum_t* node, const unsigned char* body, size_t len, parse_t& ctx);

/* Whether the fields being read were proven to come from the sender:
 * they stand in the encrypted part under its traffic key. */
bool proven(const parse_t& ctx)
{
    return ctx.inner && ctx.sender != nullptr && ctx.keyholder == ctx.sender;
}

/* Our key is to be offered again because the peer, in a proven message,
 * holds no key or another key of ours. Not when an offer went out within
 * the same second: it may be on its way, and the peer asks again while
 * it lacks our key, so at most one offer a second answers its asking. */
void offer_again(vl_peer_t* peer)
{
    vl_peer_info_t* info = &peer->url_info;
    bool awaited = (info->flags & VL_PEER_KEY_SENT) && !(info->flags & VL_PEER_KEY_CONFIRMED) &&
                   vl_now().tv_sec == peer->offered_at;
    if (!awaited)
        info->flags &= ~(VL_PEER_KEY_SENT | VL_PEER_KEY_CONFIRMED);
}

/* Heard from the peer. */
void vl_peer_update_state(vl_peer_t* peer)
{
    peer->last_received = vl_now();
    if (peer->state == VL_PEER_STATE_CONTACTED || peer->state == VL_PEER_STATE_ACTIVE)
        peer->state = VL_PEER_STATE_ACTIVE;
    else
        peer->state = VL_PEER_STATE_GREET_BACK;
}

/* A "me" or "peer" value as URL and what follows it. */
struct info_field_t {
    std::string url;
    const unsigned char* data = nullptr;
    size_t len = 0;
};

/* false when the value is malformed or names this node. */
bool split_info(veltrum_t* node, const vbuf_t* value, info_field_t* out)
{
    vbuf_t url;
    vbuf_init0(&url);
    size_t rest = 0;
    bool ok = vl_split_peer_field(value, &url, &rest) == 0;
    if (!ok)
        xlog(kLog | LOG_WARNING, "%s: malformed node address in a message\n", "vl_read_cb");
    else
        out->url = vbuf_tostring(&url);
    vbuf_freeptr(&url);
    if (!ok)
        return false;
    out->data = reinterpret_cast<const unsigned char*>(value->ptr) + rest;
    out->len = vbuf_length(value) - rest;
    return out->url != node->url_info.url;
}

/* The node id of a "me" value, into the peer; a change sends the peer
 * lists again. */
void take_node_id(veltrum_t* node, vl_peer_t* peer, const info_field_t& f)
{
    if (vl_peer_update_from_field(&peer->url_info, f.data, f.len, 0)) {
        vl_have_updated_peers(node);
        if (peer->key_in_set)
            vl_peer_info_update_sum(&peer->url_info);
    }
}

void vl_handle_field_me(veltrum_t* node, const vbuf_t* value, parse_t& ctx)
{
    info_field_t f;
    if (ctx.inner || !split_info(node, value, &f))
        return;
    vl_peer_t* peer = find_peer(node, f.url.c_str());
    if (peer != nullptr && has_private_key(node)) {
        /* Anyone can write this address: it names the sender of what
         * follows, and only what proves to come from it counts. */
        xlog(kLog | LOG_DEBUG2, "%s: %s names itself, to be proven\n", "vl_read_cb", peer->url_info.url);
    } else if (peer != nullptr) {
        vl_peer_update_state(peer);
        take_node_id(node, peer, f);
        ctx.known = (peer->url_info.flags & VL_PEER_TRUSTED) != 0;
    } else if (has_private_key(node)) {
        /* A node we do not know cannot prove anything to a keyed node:
         * nodes are learned only from trusted peers' encrypted lists. */
        xlog(kLog | LOG_DEBUG2, "%s: ignored a message naming the unknown node %s\n", "vl_read_cb", f.url.c_str());
    } else if (room_for_peer(node, f.url.c_str())) {
        peer = vl_peer_create(node, f.url.c_str(), 0, VL_PEER_STATE_GREET_BACK);
        if (peer != nullptr) {
            vl_peer_update_from_field(&peer->url_info, f.data, f.len, 0);
            peer->last_received = vl_now();
            node->peers.push_back(peer);
            vl_have_updated_peers(node);
            xlog(kLog | LOG_INFO, "Incoming data from new peer at %s\n", peer->url_info.url);
        }
    }
    ctx.sender = peer;
    ctx.keyholder = nullptr;
    ctx.me.assign(value->ptr, static_cast<size_t>(vbuf_length(value)));
    ctx.signature.clear();
    ctx.has_time = ctx.has_counter = false;
}

void vl_handle_field_peer(veltrum_t* node, const vbuf_t* value, parse_t& ctx)
{
    if (ctx.sender == nullptr || !(ctx.sender->url_info.flags & VL_PEER_TRUSTED))
        return;
    /* A keyed node follows peer lists only under a key that the sender
     * signed: anyone may write a trusted node's address in a plain one. */
    if (has_private_key(node) && !ctx.inner) {
        xlog(kLog | LOG_WARNING, "%s: ignored a plain peer list from %s\n", "vl_read_cb", ctx.sender->url_info.url);
        return;
    }
    info_field_t f;
    if (!split_info(node, value, &f))
        return;
    vl_peer_t* peer = find_peer(node, f.url.c_str());
    if (peer != nullptr) {
        bool changed = !(peer->url_info.flags & VL_PEER_TRUSTED);
        peer->url_info.flags |= VL_PEER_TRUSTED;
        if (vl_peer_update_from_field(&peer->url_info, f.data, f.len, 1) || changed)
            vl_have_updated_peers(node);
    } else if (room_for_peer(node, f.url.c_str())) {
        vl_have_updated_peers(node);
        peer = vl_peer_create(node, f.url.c_str(), 0, VL_PEER_STATE_PROSPECT);
        if (peer != nullptr) {
            peer->url_info.flags |= VL_PEER_TRUSTED;
            vl_peer_update_from_field(&peer->url_info, f.data, f.len, 1);
            node->peers.push_back(peer);
        }
    }
}

void log_digest(const char* fmt, const char* url, const unsigned char* d)
{
    xlog(kLog | LOG_INFO, fmt, url, d[0], d[1], d[2], d[3]);
}

/* A u64 field value; false when it is not 8 bytes. */
bool read_u64(const vbuf_t* value, uint64_t* out)
{
    if (vbuf_length(value) != static_cast<int>(sizeof *out))
        return false;
    std::memcpy(out, value->ptr, sizeof *out);
    return true;
}

/* The offer's "me" value as a buffer. */
void offer_me(const parse_t& ctx, vbuf_t* me)
{
    vbuf_init(me);
    vbuf_append2(me, ctx.me.data(), static_cast<int>(ctx.me.size()));
}

/* Whether the key offer in ctx, with its "aes_key" value, is signed by
 * the sender's configured key, made for this node, fresh in time and
 * above the sender's last count; a refusal is logged, with its step. */
bool offer_is_fresh(veltrum_t* node, vl_peer_t* sender, const vbuf_t* value, const parse_t& ctx)
{
    const char* url = sender->url_info.url;
    if (!is_secure(sender)) {
        xlog(kLog | LOG_WARNING, "%s: refused an AES key from %s without a signature by its configured key\n",
             "vl_read_cb", url);
        return false;
    }
    if (!ctx.has_time || !ctx.has_counter) {
        xlog(kLog | LOG_WARNING,
             "%s: refused a key offer from %s without a time and a count: the node runs an older version, "
             "update it\n",
             "vl_read_cb", url);
        return false;
    }
    vbuf_t me, text, sig, recipient;
    vbuf_init0(&me);
    vbuf_init0(&text);
    vbuf_init0(&sig);
    vbuf_init0(&recipient);
    offer_me(ctx, &me);
    vbuf_append2(&sig, ctx.signature.data(), static_cast<int>(ctx.signature.size()));
    vl_offer_signed_text(&me, ctx.offer_time, ctx.counter, value, &text);
    bool signed_by_sender = vl_verify(&sender->url_info, &text, &sig) == 1;
    /* An offer of the older form names no recipient; whether it is ours
     * shows when its key decrypts. */
    bool named = vl_offer_recipient(&me, &recipient) == 1;
    std::string made_for = named ? vbuf_tostring(&recipient) : "";
    vbuf_freeptr(&me);
    vbuf_freeptr(&text);
    vbuf_freeptr(&sig);
    vbuf_freeptr(&recipient);
    if (!signed_by_sender) {
        xlog(kLog | LOG_WARNING, "%s: refused an AES key from %s without a signature by its configured key\n",
             "vl_read_cb", url);
        return false;
    }
    if (named && made_for != node->url_info.url) {
        xlog(kLog | LOG_WARNING, "%s: refused a key offer from %s made for another node (%s)\n", "vl_read_cb", url,
             made_for.c_str());
        return false;
    }
    long skew = static_cast<long>(vl_now().tv_sec) - static_cast<long>(ctx.offer_time);
    if (skew > ZEK_RELAXED_LOAD(vl_tunables.offer_skew_s) || -skew > ZEK_RELAXED_LOAD(vl_tunables.offer_skew_s)) {
        xlog(kLog | LOG_WARNING, "%s: refused a stale key offer from %s: made %ld s from our clock\n", "vl_read_cb",
             url, skew);
        return false;
    }
    if (ctx.counter <= sender->counter_in) {
        xlog(kLog | LOG_WARNING, "%s: refused a replayed key offer from %s: count %llu, taken up to %llu\n",
             "vl_read_cb", url, static_cast<unsigned long long>(ctx.counter),
             static_cast<unsigned long long>(sender->counter_in));
        return false;
    }
    return true;
}

/* A key offer moves nothing (no count, no key, no node id, no state, no
 * known mark) until every proof holds: signed by the sender's configured
 * key, made for this node, fresh, and its key decrypts with our private
 * key. An offer that another node's traffic carried (recorded on its way
 * and sent here) fails the last proof at the latest. The count is taken
 * after every proof (and written before the offer acts), so a refused
 * offer cannot raise it and shut out the sender. */
void vl_handle_field_aes_key(veltrum_t* node, const vbuf_t* value, parse_t& ctx)
{
    if (ctx.sender == nullptr) {
        xlog(kLog | LOG_DEBUG2, "%s: got aes key from an unknown peer\n", "vl_read_cb");
        return;
    }
    if (!has_private_key(node))
        return;
    bool fresh = offer_is_fresh(node, ctx.sender, value, ctx);
    ctx.signature.clear();
    ctx.has_time = ctx.has_counter = false;
    if (!fresh)
        return;
    vl_peer_t* s = ctx.sender;
    /* The last proof; a key that does not decrypt leaves the one held. */
    if (vl_rsa_decrypt_aes_key(&node->url_info, &s->url_info, value) != 0) {
        xlog(kLog | LOG_WARNING, "%s: refused a key offer from %s whose key does not decrypt with our private key\n",
             "vl_read_cb", s->url_info.url);
        return;
    }
    take_count(node, s, ctx.counter);
    s->key_in_set = true;
    info_field_t f;
    vbuf_t me;
    vbuf_init0(&me);
    offer_me(ctx, &me);
    if (split_info(node, &me, &f))
        take_node_id(node, s, f);
    vbuf_freeptr(&me);
    vl_peer_update_state(s);
    ctx.known = true;
    s->url_info.flags |= VL_PEER_KEY_RECEIVED;
    log_digest("Peer at %s will use an AES key with digest %02x%02x%02x%02x... when sending traffic to us.\n",
               s->url_info.url, s->url_info.aes_digest_in);
}

/* false when the rest of the message is to be ignored. A digest that
 * matches no key we hold changes nothing: anyone can send one, and a peer
 * that really lost our copy of its key finds out by its offer staying
 * unconfirmed. */
bool vl_handle_field_aes_digest_in(const vbuf_t* value, parse_t& ctx)
{
    if (ctx.sender == nullptr || vbuf_length(value) != VL_DIGEST_BYTES)
        return true;
    vl_peer_t* s = ctx.sender;
    if (s->key_in_set && std::memcmp(s->url_info.aes_digest_in, value->ptr, VL_DIGEST_BYTES) == 0) {
        ctx.keyholder = s;
        return true;
    }
    xlog(kLog | LOG_DEBUG2, "%s: traffic from %s under a key we do not hold\n", "vl_read_cb", s->url_info.url);
    return false;
}

/* A key request, taken only in the encrypted part. The peer could not
 * read what we sealed for it, so the confirmation of its key in there is
 * made again too. */
void vl_handle_field_request(const parse_t& ctx)
{
    if (!proven(ctx)) {
        if (ctx.sender != nullptr)
            xlog(kLog | LOG_DEBUG2, "%s: ignored a key request from %s outside its encrypted traffic\n",
                 "vl_read_cb", ctx.sender->url_info.url);
        return;
    }
    offer_again(ctx.sender);
    if (ctx.sender->key_in_set)
        ctx.sender->url_info.flags |= VL_PEER_KEY_RECEIVED;
}

/* A confirmation of our key, taken only in the encrypted part: the digest
 * of our key travels in the clear with our traffic, so outside it proves
 * nothing of the sender. */
bool vl_handle_field_aes_digest_out(const vbuf_t* value, parse_t& ctx)
{
    if (ctx.sender == nullptr || vbuf_length(value) != VL_DIGEST_BYTES)
        return true;
    if (!proven(ctx)) {
        xlog(kLog | LOG_DEBUG2, "%s: ignored a key confirmation from %s outside its encrypted traffic\n",
             "vl_read_cb", ctx.sender->url_info.url);
        return true;
    }
    vl_peer_t* s = ctx.sender;
    if (std::memcmp(s->url_info.aes_digest_out, value->ptr, VL_DIGEST_BYTES) == 0) {
        if (!(s->url_info.flags & VL_PEER_KEY_CONFIRMED))
            log_digest("Peer at %s confirmed our AES key with digest %02x%02x%02x%02x... to be used for traffic to "
                       "them.\n",
                       s->url_info.url, s->url_info.aes_digest_out);
        s->url_info.flags |= VL_PEER_KEY_CONFIRMED;
        return true;
    }
    offer_again(s);
    return true;
}

/* The count that opens decrypted inner fields, and where the rest of them
 * starts; false (logged) when it is missing or not above the last count
 * taken from the sender. */
bool inner_is_fresh(vl_peer_t* sender, const vbuf_t* fields, size_t* rest, uint64_t* counter)
{
    size_t pos = 0;
    uint32_t field = 0;
    vbuf_t value;
    vbuf_init0(&value);
    bool counted = vl_parse_field(reinterpret_cast<const unsigned char*>(fields->ptr), &pos,
                                  static_cast<size_t>(vbuf_length(fields)), &field, &value) == 0 &&
                   field == VL_FIELD_COUNTER && read_u64(&value, counter);
    vbuf_freeptr(&value);
    if (!counted) {
        xlog(kLog | LOG_WARNING,
             "%s: refused encrypted data from %s without a count: the node runs an older version, update it\n",
             "vl_read_cb", sender->url_info.url);
        return false;
    }
    if (*counter <= sender->counter_in) {
        xlog(kLog | LOG_WARNING, "%s: refused replayed encrypted data from %s: count %llu, taken up to %llu\n",
             "vl_read_cb", sender->url_info.url, static_cast<unsigned long long>(*counter),
             static_cast<unsigned long long>(sender->counter_in));
        return false;
    }
    *rest = pos;
    return true;
}

void vl_handle_field_encrypted(veltrum_t* node, const vbuf_t* value, parse_t& ctx)
{
    if (ctx.inner)
        return;
    if (ctx.sender == nullptr) {
        xlog(kLog | LOG_DEBUG2, "%s: encrypted data from unknown sender\n", "vl_read_cb");
        return;
    }
    if (ctx.keyholder != ctx.sender) {
        xlog(kLog | LOG_DEBUG2, "%s: encrypted data from known sender, but with unknown key\n", "vl_read_cb");
        return;
    }
    vbuf_t fields;
    vbuf_init0(&fields);
    size_t rest = 0;
    uint64_t counter = 0;
    if (vl_open_inner(ctx.sender->url_info.aes_key_bytes_in, ctx.iv, value, &fields) != 0) {
        xlog(kLog | LOG_WARNING, "%s: encrypted data from %s does not decrypt\n", "vl_read_cb",
             ctx.sender->url_info.url);
    } else if (inner_is_fresh(ctx.sender, &fields, &rest, &counter)) {
        take_count(node, ctx.sender, counter);
        vl_peer_update_state(ctx.sender);
        ctx.known = true;
        parse_t inner = ctx;
        inner.inner = true;
        vl_parse_field_with_recursion(node, reinterpret_cast<const unsigned char*>(fields.ptr) + rest,
                                      static_cast<size_t>(vbuf_length(&fields)) - rest, inner);
    }
    vbuf_freeptr(&fields);
}

void counter_raised(void* arg, const vl_counter_value_t* value)
{
    auto* node = static_cast<veltrum_t*>(arg);
    if (node->counter_cb != nullptr)
        node->counter_cb(node, value);
}

void vl_handle_field_credit(veltrum_t* node, vl_peer_t* sender, const vbuf_t* value, const parse_t& ctx)
{
    if (sender == nullptr || !(sender->url_info.flags & VL_PEER_TRUSTED) || sender->url_info.nodeid == 0 ||
        (has_private_key(node) && !ctx.inner)) {
        xlog(kLog | LOG_WARNING, "%s: ignored credit values from %s\n", "vl_read_cb",
             sender != nullptr ? sender->url_info.url : "an unknown sender");
        return;
    }
    vl_pns_merge(node->pns, sender->url_info.nodeid, node->url_info.nodeid,
                 reinterpret_cast<const unsigned char*>(value->ptr), static_cast<size_t>(vbuf_length(value)),
                 counter_raised, node);
}

void vl_parse_field_with_recursion(veltrum_t* node, const unsigned char* body, size_t len, parse_t& ctx)
{
    size_t pos = 0;
    uint32_t field = 0;
    vbuf_t value;
    vbuf_init0(&value);
    bool go = true;
    while (go && vl_parse_field(body, &pos, len, &field, &value) == 0) {
        switch (field) {
        case VL_FIELD_ME:
            vl_handle_field_me(node, &value, ctx);
            break;
        case VL_FIELD_PEER:
            vl_handle_field_peer(node, &value, ctx);
            break;
        case VL_FIELD_AES_KEY_SIGNATURE:
            if (!ctx.inner)
                ctx.signature.assign(value.ptr != nullptr ? value.ptr : "", static_cast<size_t>(vbuf_length(&value)));
            break;
        case VL_FIELD_OFFER_TIME:
            if (!ctx.inner)
                ctx.has_time = read_u64(&value, &ctx.offer_time);
            break;
        case VL_FIELD_COUNTER:
            if (!ctx.inner)
                ctx.has_counter = read_u64(&value, &ctx.counter);
            break;
        case VL_FIELD_AES_KEY:
            vl_handle_field_aes_key(node, &value, ctx);
            break;
        case VL_FIELD_REQUEST_NEW_AES_KEY:
            vl_handle_field_request(ctx);
            break;
        case VL_FIELD_SENDER_AES_DIGEST:
            go = vl_handle_field_aes_digest_in(&value, ctx);
            break;
        case VL_FIELD_RECIPIENT_AES_DIGEST:
            go = vl_handle_field_aes_digest_out(&value, ctx);
            break;
        case VL_FIELD_AES_INIT_VECTOR:
            if (vbuf_length(&value) == VL_AES_IV_BYTES)
                std::memcpy(ctx.iv, value.ptr, VL_AES_IV_BYTES);
            break;
        case VL_FIELD_ENCRYPTED_DATA:
            vl_handle_field_encrypted(node, &value, ctx);
            break;
        case VL_FIELD_CREDIT:
            vl_handle_field_credit(node, ctx.sender, &value, ctx);
            break;
        default:
            break;
        }
    }
    vbuf_freeptr(&value);
}

/* One received message, op byte and fields; the caller holds state_lock
 * and the node runs. *known: the message came from a trusted node. */
int receive_locked(veltrum_t* node, const unsigned char* msg, size_t len, bool* known)
{
    *known = false;
    if (len == 0)
        return -1;
    if (msg[0] > VL_OP_ENCRYPTED) {
        xlog(kLog | LOG_WARNING, "%s: got unsupported protocol op %d\n", "vl_read_cb", msg[0]);
        return -1;
    }
    parse_t ctx;
    vl_parse_field_with_recursion(node, msg + 1, len - 1, ctx);
    *known = ctx.known;
    return 0;
}

/* A whole message from the listener; 1 when it came from a trusted node.
 * A stopping node reads nothing more. */
int deliver(void* arg, const unsigned char* msg, size_t len)
{
    auto* node = static_cast<veltrum_t*>(arg);
    std::lock_guard<std::mutex> guard(node->state_lock);
    if (node->state == VL_STATE_EXIT) {
        xlog(kLog | LOG_DEBUG2, "%s: returning, we are shutting down\n", "vl_read_cb");
        return 0;
    }
    bool known = false;
    receive_locked(node, msg, len, &known);
    return known ? 1 : 0;
}

void free_node(veltrum_t* node)
{
    vl_listener_stop(node->listener);
    for (vl_peer_t* p : node->peers)
        vl_peer_free(p);
    vl_pns_free(node->pns);
    vl_peer_info_clear(&node->url_info);
    delete node;
}

/* A node, not yet listening, for the VELTRUM_ME text: its URL, node id,
 * counters and private key (the key file's name goes to keyfile). NULL
 * (logged) for a NULL text, node id 0, no address or a key that does not
 * load. */
veltrum_t* create_node(const char* me, nodeid_t nodeid, vbuf_t* address, vbuf_t* keyfile)
{
    if (me == nullptr || nodeid == 0)
        return nullptr;
    vl_parse_address_cfg(me, address, keyfile);
    xlog(kLog | LOG_DEBUG, "%s: using config `%s'\n", "vl_init", me);
    if (vbuf_length(address) == 0) {
        xlog(kLog | LOG_ERROR, "%s: VELTRUM_ME `%s' names no host and port\n", "vl_init", me);
        return nullptr;
    }
    auto* node = new veltrum_t{};
    char* url = vl_format_url(vbuf_tostring(address));
    vl_peer_info_init(&node->url_info, url);
    zek_free(url);
    node->url_info.nodeid = nodeid;
    node->pns = vl_pns_create();
    /* No worker runs until one is started. */
    node->worker_done = true;
    if (vbuf_length(keyfile) > 0 && vl_set_rsa_key_from_file(&node->url_info, vbuf_tostring(keyfile), 0) != 1) {
        xlog(kLog | LOG_ERROR, "%s: cannot load the private key from `%s'\n", "vl_init", vbuf_tostring(keyfile));
        free_node(node);
        return nullptr;
    }
    if (vbuf_length(keyfile) > 0) {
        node->counts_file = std::string(vbuf_tostring(keyfile)) + ".counts";
        load_counts(node);
    }
    return node;
}

}  // namespace

const char* vl_peer_state_name(int state)
{
    return state >= 0 && state <= VL_PEER_STATE_TERMINATED ? kStateNames[state] : "UNKNOWN";
}

veltrum_t* vl_init(const char* me, nodeid_t nodeid, const char* listen)
{
    vbuf_t address, keyfile;
    vbuf_init0(&address);
    vbuf_init0(&keyfile);
    veltrum_t* node = create_node(me, nodeid, &address, &keyfile);
    if (node == nullptr) {
        vbuf_freeptr(&address);
        vbuf_freeptr(&keyfile);
        return nullptr;
    }
    char* listen_url = vl_format_url(listen != nullptr && *listen != '\0' ? listen : vbuf_tostring(&address));
    node->listener = vl_listener_start(listen_url, deliver, node);
    node->worker_done = node->listener == nullptr;
    if (node->listener != nullptr && zekthread_create(vl_worker, node) != 0) {
        xlog(kLog | LOG_ERROR, "%s: cannot start the node's worker\n", "vl_init");
        node->worker_done = true;
    }
    if (node->worker_done) {
        node->state = VL_STATE_EXIT;
        free_node(node);
        zek_free(listen_url);
        vbuf_freeptr(&address);
        vbuf_freeptr(&keyfile);
        return nullptr;
    }
    if (vbuf_length(&keyfile) > 0)
        xlog(kLog | LOG_INFO, "Listening on %s, using private RSA key from %s\n", listen_url,
             vbuf_tostring(&keyfile));
    else
        xlog(kLog | LOG_INFO, "Listening on %s\n", listen_url);
    zek_free(listen_url);
    vbuf_freeptr(&address);
    vbuf_freeptr(&keyfile);
    return node;
}

veltrum_t* vl_init_detached(const char* me, nodeid_t nodeid)
{
    vbuf_t address, keyfile;
    vbuf_init0(&address);
    vbuf_init0(&keyfile);
    veltrum_t* node = create_node(me, nodeid, &address, &keyfile);
    if (node != nullptr)
        node->detached = true;
    vbuf_freeptr(&address);
    vbuf_freeptr(&keyfile);
    return node;
}

int vl_receive(veltrum_t* node, const unsigned char* msg, size_t len)
{
    if (node == nullptr || (msg == nullptr && len > 0))
        return -1;
    std::lock_guard<std::mutex> guard(node->state_lock);
    if (node->state == VL_STATE_EXIT)
        return -1;
    bool known = false;
    return receive_locked(node, msg, len, &known);
}

int vl_contact(veltrum_t* node, const char* text)
{
    if (node == nullptr || text == nullptr)
        return -1;
    vbuf_t address, keyfile;
    vbuf_init0(&address);
    vbuf_init0(&keyfile);
    vl_parse_address_cfg(text, &address, &keyfile);
    int rc = -1;
    if (vbuf_length(&address) > 0) {
        char* url = vl_format_url(vbuf_tostring(&address));
        std::lock_guard<std::mutex> guard(node->state_lock);
        vl_peer_t* peer = std::strcmp(url, node->url_info.url) != 0 ? find_peer(node, url) : nullptr;
        bool fresh = peer == nullptr && std::strcmp(url, node->url_info.url) != 0;
        if (fresh)
            peer = vl_peer_create(node, url, 0, VL_PEER_STATE_PROSPECT);
        if (peer != nullptr) {
            bool keyed = vl_set_rsa_key_from_file(&peer->url_info, vbuf_tostring(&keyfile), 1) == 1;
            peer->url_info.flags |= VL_PEER_TRUSTED;
            peer->configured = true;
            if (fresh)
                node->peers.push_back(peer);
            vl_have_updated_peers(node);
            if (keyed)
                xlog(kLog | LOG_INFO, "Contacting peer at %s, using public RSA key from %s\n", url,
                     vbuf_tostring(&keyfile));
            else
                xlog(kLog | LOG_INFO, "Contacting peer at %s\n", url);
            rc = 0;
        }
        zek_free(url);
    }
    vbuf_freeptr(&address);
    vbuf_freeptr(&keyfile);
    return rc;
}

void vl_shutdown(veltrum_t** pnode)
{
    if (pnode == nullptr || *pnode == nullptr)
        return;
    veltrum_t* node = *pnode;
    *pnode = nullptr;
    {
        std::lock_guard<std::mutex> guard(node->state_lock);
        node->state = VL_STATE_EXIT;
    }
    {
        std::unique_lock<std::mutex> lock(node->exit_lock);
        node->wake_requested = true;
        node->exit_cv.notify_all();
        node->exit_cv.wait(lock, [node] { return node->worker_done; });
    }
    free_node(node);
}

int vl_cluster_size(veltrum_t* node)
{
    if (node == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(node->state_lock);
    int n = 1;
    for (vl_peer_t* p : node->peers)
        n += p->state == VL_PEER_STATE_ACTIVE ? 1 : 0;
    return n;
}

void vl_set_counter(veltrum_t* node, const vl_counter_value_t* value)
{
    if (node == nullptr || value == nullptr || value->name == nullptr)
        return;
    std::lock_guard<std::mutex> guard(node->state_lock);
    vl_pns_set(node->pns, node->url_info.nodeid, value);
    if ((value->flags & VL_COUNTER_SEND_NOW) && !node->detached)
        send_credits_now(node);
}

void vl_set_counter_cb(veltrum_t* node, vl_counter_cb_t cb)
{
    if (node == nullptr)
        return;
    std::lock_guard<std::mutex> guard(node->state_lock);
    node->counter_cb = cb;
}

int vl_get_counter(veltrum_t* node, const char* name, nodeid_t nodeid, double* p, double* n)
{
    if (node == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(node->state_lock);
    return vl_pns_get(node->pns, name, nodeid, p, n);
}

namespace {

const char* mode_of(const vl_peer_t* p)
{
    if (p->url_info.rsa_key_out == nullptr)
        return "-";
    return (p->url_info.flags & VL_PEER_KEY_CONFIRMED) ? "RSA/AES" : "RSA/-";
}

}  // namespace

int vl_peer_state_of(veltrum_t* node, const char* url, char* mode, int modelen, nodeid_t* nodeid)
{
    if (node == nullptr || url == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(node->state_lock);
    vl_peer_t* p = find_peer(node, url);
    if (p == nullptr)
        return -1;
    if (mode != nullptr && modelen > 0)
        std::snprintf(mode, static_cast<size_t>(modelen), "%s", mode_of(p));
    if (nodeid != nullptr)
        *nodeid = p->url_info.nodeid;
    return p->state;
}

size_t vl_unknown_bytes(veltrum_t* node)
{
    return node != nullptr ? vl_listener_unknown_bytes(node->listener) : 0;
}

int vl_peer_count(veltrum_t* node)
{
    if (node == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(node->state_lock);
    return static_cast<int>(node->peers.size());
}

void vl_generate_xlp(veltrum_t* node, xlp_genveltruminfo_t* info)
{
    if (node == nullptr || info == nullptr || info->oh == nullptr)
        return;
    xlp_option_add(info->oh, XLP_KEY_ADDRESS, node->url_info.url);
    xlp_option_addint(info->oh, XLP_KEY_ID, static_cast<int>(node->url_info.nodeid));
    std::lock_guard<std::mutex> guard(node->state_lock);
    xlp_option_addint(info->oh, XLP_KEY_INSTANCES, static_cast<int>(node->peers.size()));
    for (vl_peer_t* p : node->peers) {
        xlp_option_addint(info->oh, XLP_KEY_ID, static_cast<int>(p->url_info.nodeid));
        xlp_option_add(info->oh, XLP_KEY_ADDRESS, p->url_info.url);
        xlp_option_add(info->oh, XLP_KEY_STATE, vl_peer_state_name(p->state));
        if (p->last_received.tv_sec != 0)
            xlp_option_addint(info->oh, 225, static_cast<int>(info->now - p->last_received.tv_sec));
        xlp_option_add(info->oh, XLP_KEY_MODE, mode_of(p));
    }
}
