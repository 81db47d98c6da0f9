/* The output queue of a zeksink connection and its writer thread. */
#include "tools/zeksink/sinkwriter.h"

#include <algorithm>
#include <cstdlib>

#include "base/mem.h"

// Holds the process-wide settings and runs the delayed output of a connection. writer_push turns a
// frame into queue entries with a due time and wakes writer_worker, which joins the due entries
// into one write and otherwise sleeps. Ownership of the buffers passes through the queue from the
// pushing thread to the writer, and done on the sink tells the writer to stop once nothing is due.
sink_settings_t sink_settings;

namespace {

time_t wall_clock(void) { return time(nullptr); }
long system_random(void) { return random(); }

/* Most entries the writer joins into one write. */
constexpr int kWriteBatch = 64;

/* R(x): a random number below x. */
long random_below(int x) { return sink_seams.random() % x; }

/* Inserts under the queue's lock and wakes the writer. */
void queue_insert(sink_t* sink, data_t* const* entries, int count)
{
    list_lock(sink->replies);
    for (int i = 0; i < count; i++)
        list_insert(sink->replies, entries[i]);
    list_unlock(sink->replies);
    // Signalled after the insert and under wake, which the writer holds from its look at the queue
    // until it sleeps, so no wake-up is lost.
    zekcond_lock(sink->wake);
    zekcond_signal_locked(sink->wake);
    zekcond_unlock(sink->wake);
}

/* How long the writer may sleep before an entry due at send_at. */
int wait_until_ms(time_t send_at, time_t now)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Due times are whole seconds, so the part of the current second already gone is taken off:
    // one second ahead at .300 gives 700 ms. The cap of 1000 makes the writer look at done again
    // each second.
    long ms = static_cast<long>(send_at - now) * 1000 - tv.tv_usec / 1000;
    return static_cast<int>(std::clamp(ms, 1L, 1000L));
}

}  // namespace

sink_seams_t sink_seams = {wall_clock, system_random};
sink_tunables_t sink_tunables = {300, 50, 100};

void sink_mark(struct timeval* tv) { gettimeofday(tv, nullptr); }

int sink_getid(sink_t* sink)
{
    // Counted on the listener under its lock, so connections with one parent draw from one series.
    sink_t* listener = sink->parent ? sink->parent : sink;
    mutex_guard guard(listener->lock);
    return ++listener->nmails;
}

data_t* data_create(msgtype_t msgtype, time_t send_at, vbuf_t* data)
{
    auto* d = static_cast<data_t*>(zek_calloc(1, sizeof(data_t)));
    d->msgtype = msgtype;
    d->send_at = send_at;
    d->data = data;
    return d;
}

void data_free(void* item)
{
    auto* d = static_cast<data_t*>(item);
    if (!d)
        return;
    vbuf_destroy(d->data);
    zek_free(d);
}

int data_compare(const void* a, const void* b)
{
    const auto* x = static_cast<const data_t*>(a);
    const auto* y = static_cast<const data_t*>(b);
    // MSG_NODELAY entries have send_at 0 and so sort ahead of timed ones.
    if (x->send_at != y->send_at)
        return x->send_at < y->send_at ? -1 : 1;
    return static_cast<int>(x->msgtype) - static_cast<int>(y->msgtype);
}

void writer_push(sink_t* sink, vbuf_t* bytes, msgtype_t msgtype)
{
    const sink_settings_t& s = sink_settings;
    if (msgtype == MSG_NORMAL && s.random_drop_response > 0 && random_below(s.random_drop_response) == 0) {
        vbuf_destroy(bytes);
        return;
    }
    /* In time_t: delays of any size given on the command line add up
     * without overflow. */
    const time_t response_delay = s.response_delay, dlr_delay = s.dlr_delay;
    time_t now = sink_seams.now();
    time_t send_at = now;
    switch (msgtype) {
    case MSG_NORMAL:
        if (response_delay != 0)
            send_at += random_below(s.response_delay);
        // Puts the answer behind the report. With response_delay 2 and dlr_delay 5, a report is
        // due after 4 to 8 seconds and the answer after 9 to 10.
        if (s.dlr_before_reply)
            send_at += dlr_delay + 2 * response_delay;
        break;
    case MSG_DLR:
        send_at += 2 * response_delay + (dlr_delay != 0 ? random_below(s.dlr_delay) : 0);
        break;
    case MSG_SATREPLY:
        send_at += response_delay + (s.sat_delay != 0 ? random_below(s.sat_delay) : 0);
        break;
    case MSG_NODELAY:
        send_at = 0;
        break;
    }
    int copies = msgtype == MSG_DLR && s.dlr_multiply > 1 ? s.dlr_multiply : 1;
    auto** entries = static_cast<data_t**>(zek_calloc(static_cast<size_t>(copies), sizeof(data_t*)));
    entries[0] = data_create(msgtype, send_at, bytes);
    // The copies must be made before queue_insert: after it the writer may already have freed
    // bytes.
    for (int i = 1; i < copies; i++)
        entries[i] = data_create(msgtype, send_at + static_cast<time_t>(i) * dlr_delay,
                                 vbuf_createbuf2(vbuf_tostring(bytes), vbuf_length(bytes)));
    queue_insert(sink, entries, copies);
    zek_free(entries);
}

void* writer_worker(void* arg)
{
    auto* sink = static_cast<sink_t*>(arg);
    vbuf_t out;
    vbuf_init0(&out);
    for (;;) {
        zekcond_lock(sink->wake);
        // Read before the queue is examined, so entries queued before done was set are still seen
        // in this round.
        bool done = sink->done != 0;
        time_t now = sink_seams.now();
        int wait_ms = 1000;
        /* Everything due goes out in queue order, in one write. */
        int taken = 0;
        vbuf_init(&out);
        while (taken < kWriteBatch) {
            auto* d = static_cast<data_t*>(list_extractfirst(sink->replies));
            if (!d)
                break;
            if (d->send_at > now) {
                wait_ms = wait_until_ms(d->send_at, now);
                list_insert(sink->replies, d);
                break;
            }
            vbuf_appendbuf(&out, d->data);
            data_free(d);
            taken++;
        }
        if (taken == 0) {
            /* Once the dialogue has ended only what is due goes out. */
            if (done) {
                zekcond_unlock(sink->wake);
                break;
            }
            zekcond_wait(sink->wake, wait_ms);
            zekcond_unlock(sink->wake);
            continue;
        }
        zekcond_unlock(sink->wake);
        // Written after wake is released, so a slow client does not block writer_push.
        xbwrite(sink->fb, vbuf_tostring(&out), vbuf_length(&out));
    }
    vbuf_freeptr(&out);
    return nullptr;
}
