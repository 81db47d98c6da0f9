// Writes the files of the compatibility fixtures under tests/fixtures/store:
// every store (queue entries, delivery reports, keyword sessions, pool
// sessions, message status, keyword store, connector state) with known
// records, once with each back end. Run once with a target directory; the files it makes
// are committed, so later builds prove they still read what was written.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "base/mem.h"
#include "base/str.h"
#include "base/vbuf.h"
#include "model/spooldir.h"
#include "model/xlp.h"
#include "store/dlrdb.h"
#include "store/kv.h"
#include "store/kwsessiondb.h"
#include "store/kwstoredb.h"
#include "store/qedb.h"
#include "store/qeinfodb.h"
#include "store/qeservice.h"
#include "store/satdb.h"
#include "store/storage.h"
#include "store/storerecords.h"
#include "qerecordfixture.h"

// Holds just the name, which is what the hook installed in main returns when store code asks for a
// connector's name.
struct connector_t {
    const char* name;
};

namespace {

// The delivery report and the connector state spell out the same name, so the records of one back
// end refer to the same connector.
connector_t smsc_a = {"smsc-a"};

void write_queue_entries()
{
    QE* queued = qe_create();
    qe_option_add(queued, QE_KEY_ID, "1001");
    qe_option_add(queued, QE_KEY_DESTADDR, "+4670999");
    qe_option_add(queued, QE_KEY_MESSAGE, "queued on smsc-a");
    // Saved under a connector, while the second entry is saved with a null one: that gives the
    // fixture both an owned entry and an orphan.
    qe_db_save(&smsc_a, queued, nullptr);
    QE* orphan = qe_create();
    qe_option_add(orphan, QE_KEY_ID, "1002");
    qe_option_add(orphan, QE_KEY_DESTADDR, "+4670888");
    qe_option_add(orphan, QE_KEY_MESSAGE, "an orphan");
    qe_db_save(nullptr, orphan, nullptr);
    qe_free2(queued, 0);
    qe_free2(orphan, 0);
}

void write_reports()
{
    // Zeroed memory leaves the fields not set below at null or 0. The strings are duplicated so
    // that the record holds heap copies, not literals.
    auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
    d->id = xstrdup("2001");
    d->created = 1000;
    d->expires = 4102444800;
    d->sourceaddr = xstrdup("+4670111");
    d->destaddr = xstrdup("+4670222");
    d->keyword = xstrdup("smsc-id-1");
    d->connectorname = xstrdup("smsc-a");
    d->flags = DLR_FLAG_CHANGED;
    dlr_db_save(d);
    dlr_free(d);
}

// Fixed ids, written over whatever the create calls left in uuid, so that a session has the same
// id with both back ends and in each run.
const unsigned char kSessionUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kPoolUuid[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void write_keyword_session()
{
    kwsession_t* s = kwsession_create("+4670111", "+4670222");
    s->lifetime = 3600;
    s->expires = 4102444800;
    std::memcpy(s->uuid, kSessionUuid, sizeof s->uuid);
    kwsession_db_save(s);
    kwsession_free2(s, 0);
}

void write_pool_session()
{
    satentry_t* e = satentry_create();
    e->expire = 4102444800;
    vbuf_append(&e->sourceaddr, "+4670333");
    vbuf_append(&e->sat_sourceaddr, "+4670900");
    vbuf_append(&e->destaddr, "+4670444");
    vbuf_append(&e->messageid, "3001");
    std::memcpy(e->uuid, kPoolUuid, sizeof e->uuid);
    vbuf_t data;
    vbuf_init0(&data);
    // The entry is packed here first and saved as ready bytes. The pool name is passed only to
    // this call; none of the fields set above carries it.
    storage_pack_sat(&data, e, "+4670444", "pool-a");
    sat_db_save_data(e, &data);
    vbuf_freeptr(&data);
    satentry_free(e);
}

void write_statuses()
{
    const struct {
        const char* id;
        int status;
        const char* user;
    } rows[] = {{"4001", 2, "alice"}, {"4002", 5, "bob"}, {"4003", 1, "carol"}};
    for (const auto& row : rows) {
        QE* qe = qe_create();
        qe_option_add(qe, QE_KEY_ID, row.id);
        qe_option_add(qe, QE_KEY_USERNAME, row.user);
        // A fixed start time keeps the clock of the run out of this field.
        qe_option_add(qe, QE_KEY_STARTSECS, "1000");
        qeinfo_db_update(qe, row.status);
        qe_free2(qe, 0);
    }
}

void write_keyword_entries()
{
    vbuf_t key;
    vbuf_init0(&key);
    // The key is built from the same two addresses that the entry repeats below as source_out and
    // dest_out; change them together.
    kwstore_build_key(&key, "+4670555", "+4670666", 1);
    kwentry_t* e = kwentry_create_with_key(vbuf_notnull(&key));
    std::strcpy(e->qeid_s, "5001");
    e->kw = vbuf_createbuf("in-1");
    e->source_out = vbuf_createbuf("+4670555");
    e->dest_out = vbuf_createbuf("+4670666");
    e->dlr = 1;
    e->sent_at = 1000;
    kwstore_db_add(e, nullptr);
    kwentry_free(e);
    // Released after the entry, so the key text outlives the entry created from it.
    vbuf_freeptr(&key);
}

/* The connector state store lives in the connector layer; its record is
 * the store codec's, under the connector's name. */
void write_connector_state(kv_kind_t kind)
{
    kv_t* kv = kv_open(kind, "connectorstate", 0);
    connectorstate_t state = {CONNECTORSTATE_FORCED_CLOSE};
    vbuf_t record;
    vbuf_init0(&record);
    storage_pack_connectorstate(&record, &state);
    // The length 6 counts the letters of "smsc-a" without the terminating zero, so it must change
    // with the name.
    kv_put(kv, "smsc-a", 6, record.ptr, record.len);
    vbuf_freeptr(&record);
    kv_close(kv);
}

} // namespace

/* The record of an entry with every kind of option (qe-record.bin: four
 * zero bytes and the option fields) and what an entry loaded from it reads
 * (qe-record.txt). */
void write_queue_entry_record(const std::string& target)
{
    // Both entries are created with the same fixed time, so the dump does not depend on when the
    // program runs.
    QE* qe = qe_create_at(1797408689);
    qerecordfixture::fill(qe);
    vbuf_t record;
    vbuf_init0(&record);
    storage_pack_qe(&record, qe);
    QE* loaded = qe_create_at(1797408689);
    // Unpacking takes only the option fields, hence the step over the four leading bytes: a
    // 100-byte record passes 96 bytes from offset 4. Both files are written only if this succeeds.
    if (qe_unpack_options(loaded, vbuf_tostring(&record) + 4, vbuf_length(&record) - 4) == 0) {
        std::ofstream(target + "/qe-record.bin", std::ios::binary)
            .write(vbuf_tostring(&record), vbuf_length(&record));
        // Dumps the loaded entry, not the filled one, so the text shows what survives packing and
        // unpacking.
        std::ofstream(target + "/qe-record.txt") << qerecordfixture::dump(loaded);
    }
    vbuf_freeptr(&record);
    qe_free2(loaded, 0);
    qe_free2(qe, 0);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s target-directory\n", argv[0]);
        return 2;
    }
    vbuf_init_cache();
    xlp_init_options();
    storerecord_hooks_t records = {};
    // Store code sees connector_t only through this function. The remaining hooks stay zeroed, and
    // the struct lives until main returns.
    records.connector_name = [](const connector_t* c) { return c->name; };
    storerecord_hooks_install(&records);
    const std::string target = argv[1];
    // Stands outside the loop because it packs in memory and uses no back end; its files go
    // straight into the target directory.
    write_queue_entry_record(target);
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        std::string dir = target + (backend == BACKEND_TC ? "/tc" : "/leveldb");
        // Creates one level only, so the target directory must exist beforehand.
        mkdir(dir.c_str(), 0700);
        // Points into dir's own buffer, so dir must stay unchanged until the shutdowns at the end
        // of this pass.
        spooldir = const_cast<char*>(dir.c_str());
        // Each store is told its back end before its init call, and spooldir is already set by
        // then.
        qe_db_setbackend(backend);
        dlr_db_setbackend(backend);
        kwsession_db_setbackend(backend);
        sat_db_setbackend(backend);
        qeinfo_db_setbackend(backend);
        kwstore_db_setbackend(backend);
        // The first init that fails ends the run with status 1, before any record of this back end
        // is written.
        if (qe_db_init() != 0 || dlr_db_init() != 0 || kwsession_db_init() != 0 || sat_db_init() != 0 ||
            qeinfo_db_init() != 0 || kwstore_db_init() != 0)
            return 1;
        write_queue_entries();
        write_reports();
        write_keyword_session();
        write_pool_session();
        write_statuses();
        write_keyword_entries();
        write_connector_state(backend == BACKEND_TC ? KV_TC_HASH : KV_LEVELDB);
        // Closes the stores before the next pass changes spooldir and the back end, which are
        // shared by the whole process.
        qe_db_shutdown();
        dlr_db_shutdown();
        kwsession_db_shutdown();
        sat_db_shutdown();
        qeinfo_db_shutdown();
        kwstore_db_shutdown();
    }
    return 0;
}
