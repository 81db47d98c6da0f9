// Fuzz target of the record readers: the first byte picks the record type,
// the rest is the stored value. A reader must never read outside the
// value; a record it accepts must pack to bytes that read back to the same
// bytes (the format is stable after one round).
#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/vbuf.h"
#include "store/kwsessiondb.h"
#include "store/qedb.h"
#include "store/storage.h"
#include "model/xlp.h"
#include "support/records.h"

namespace {

using zektest::Buf;

// The trap ends the process, so libFuzzer reports a crash and keeps the input. Being noreturn, it
// lets callers use a pointer straight after the null check that calls it.
[[noreturn]] void unstable()
{
    __builtin_trap();
}

// Unpack gives an owned record or nullptr, and release frees it. The two packings are compared
// with each other and not with p, since an accepted value may be written differently from how the
// packer writes it. Record appears in no parameter, so each call has to name it.
template <typename Record, typename Unpack, typename Pack, typename Free>
void round_trip(const char* p, int n, Unpack unpack, Pack pack, Free release)
{
    Record* first = unpack(p, n);
    if (first == nullptr)
        return;
    Buf once;
    pack(&once.v, first);
    release(first);
    Record* second = unpack(once.v.ptr, static_cast<int>(once.v.len));
    if (second == nullptr)
        unstable();
    Buf twice;
    pack(&twice.v, second);
    release(second);
    if (once.str() != twice.str())
        unstable();
}

// Adapts a reader that fills the caller's record and returns nonzero on failure to the
// pointer-or-nullptr form round_trip expects. The block is zeroed because a rejected value can
// leave fields unset when dlr_free runs.
dlr_t* unpack_dlr(const char* p, int n)
{
    auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
    if (storage_unpack_dlr(d, p, n) != 0) {
        dlr_free(d);
        return nullptr;
    }
    return d;
}

qeinfo_t* unpack_qeinfo(const char* p, int n)
{
    qeinfo_t* q = qeinfo_create();
    if (storage_unpack_qeinfo(q, p, n) != 0) {
        qeinfo_free(q);
        return nullptr;
    }
    return q;
}

// Looser than round_trip: the repacked options must be accepted again, but their bytes are not
// compared.
void fuzz_qe(const char* p, int n)
{
    vbuf_t name;
    vbuf_init0(&name);
    QE* qe = qe_db_unpack_qe(p, n, 0, &name);
    // Freed before the null check, so a rejected value releases it too.
    vbuf_freeptr(&name);
    if (qe == nullptr)
        return;
    Buf packed;
    storage_pack_qe(&packed.v, qe);
    qe_free2(qe, 0);
    QE* again = qe_create_at(0);
    // The packed value begins with STORAGE_QE_PREFIX bytes that are not options, so both pointer
    // and length move past them.
    if (qe_unpack_options(again, packed.v.ptr + STORAGE_QE_PREFIX,
                          static_cast<int>(packed.v.len) - STORAGE_QE_PREFIX) != 0)
        unstable();
    qe_free2(again, 0);
}

// The reader returns two texts beside the entry, and packing needs all three. Unpacking takes pool
// before list, while packing takes list before pool.
void fuzz_sat(const char* p, int n)
{
    Buf pool, list;
    satentry_t* e = storage_unpack_sat(p, n, &pool.v, &list.v);
    if (e == nullptr)
        return;
    Buf once;
    storage_pack_sat(&once.v, e, vbuf_tostring(&list.v), vbuf_tostring(&pool.v));
    satentry_free(e);
    satentry_t* again = storage_unpack_sat(once.v.ptr, static_cast<int>(once.v.len), &pool.v, &list.v);
    if (again == nullptr)
        unstable();
    Buf twice;
    storage_pack_sat(&twice.v, again, vbuf_tostring(&list.v), vbuf_tostring(&pool.v));
    satentry_free(again);
    if (once.str() != twice.str())
        unstable();
}

// The state is a zeroed local with nothing to release here. Only flags is compared after the
// second reading.
void fuzz_connectorstate(const char* p, int n)
{
    connectorstate_t state = {0};
    if (storage_unpack_connectorstate(p, n, &state) != 0)
        return;
    Buf once;
    storage_pack_connectorstate(&once.v, &state);
    connectorstate_t again = {0};
    if (storage_unpack_connectorstate(once.v.ptr, static_cast<int>(once.v.len), &again) != 0 ||
        again.flags != state.flags)
        unstable();
}

// Entries are packed back to back, with no count or separator added here.
void pack_kwentries(vbuf_t* v, pbuf_t* list)
{
    for (int i = 0; i < pbuf_size(list); i++)
        storage_pack_kwentry(v, static_cast<kwentry_t*>(pbuf_getat(list, i)));
}

/* A value without complete entries gives an empty list, which packs to
 * nothing: only lists with entries go round. */
pbuf_t* unpack_kwentries(const char* p, int n)
{
    pbuf_t* list = storage_unpack_kwstore_entries(p, n, "a-b");
    if (pbuf_size(list) == 0) {
        pbuf_free(list);
        return nullptr;
    }
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        vbuf_init_cache();
        xlp_init_options();
        ZEK_RELAXED_STORE(xloglevel, LOG_CRITICAL);
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const char* p = reinterpret_cast<const char*>(data) + 1;
    // A one-byte input gives n = 0, so the readers also meet an empty value.
    int n = static_cast<int>(size) - 1;
    // Remainders 0 to 5 have their own case and 6 falls to default: a first byte of 9 gives 2,
    // fuzz_sat, and 13 gives 6, the keyword entries. Changing the divisor or the order gives saved
    // inputs another record type.
    switch (data[0] % 7) {
    case 0:
        fuzz_qe(p, n);
        break;
    case 1:
        round_trip<dlr_t>(p, n, unpack_dlr, storage_pack_dlr, dlr_free);
        break;
    case 2:
        fuzz_sat(p, n);
        break;
    case 3:
        round_trip<kwsession_t>(p, n, storage_unpack_kwsession, storage_pack_kwsession, kwsession_free);
        break;
    case 4:
        round_trip<qeinfo_t>(p, n, unpack_qeinfo, storage_pack_qeinfo, qeinfo_free);
        break;
    case 5:
        fuzz_connectorstate(p, n);
        break;
    default:
        round_trip<pbuf_t>(p, n, unpack_kwentries, pack_kwentries, pbuf_free);
        break;
    }
    return 0;
}
