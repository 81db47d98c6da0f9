#include "model/queuesettle.h"

#include <cstring>

#include "base/mem.h"
#include "model/queueblock.h"
#include "model/udh.h"

using namespace qeblock;

namespace {

/* The receive paths give an entry its original addresses before its
 * addresses, so an original equal to its address holds a text of its own
 * until then; a settling entry, whose texts read before may move anyway,
 * lets it share the address's as one written after would. */
void share_originals(QE* qe)
{
    for (int key : {QE_KEY_ORIGSOURCEADDR, QE_KEY_ORIGDESTADDR}) {
        Rec r, from;
        if (!(qe->optskeys & key_bit(key)) || !find_record(qe, key, Want::any, &r) || r.same || r.number ||
            !find_copied(qe, copied_from(key), &from))
            continue;
        Value value(tag_of(r.type, r.state, r.deleted), key, text_of(qe, r), r.len);
        value.share_with(records_of(qe), from);
        if (!value.same)
            continue;
        uint32_t need = value.size();
        unsigned char* base = records_of(qe);
        value.write(base + r.pos);
        std::memmove(base + r.pos + need, base + r.pos + r.size, qe->optslen - r.pos - r.size);
        qe->optslen -= r.size - need;
    }
}

}  // namespace

void qe_settle(QE* qe)
{
    if (!qe)
        return;
    /* Every accepted message is given an empty header; one that waits
     * keeps none, as an entry loaded from the store has none, and setting
     * a header field makes one again. */
    if (udh_is_empty(qe->udh)) {
        udh_free(qe->udh);
        qe->udh = nullptr;
    }
    if (!qe->opts)
        return;
    free_older_blocks(qe);
    share_originals(qe);
    if (qe->optslen == 0) {
        zek_free(qe->opts);
        qe->opts = nullptr;
        qe->optslinked = 0;
        return;
    }
    /* A block without link was fitted by an earlier settle and has since
     * only been written within its room. */
    if (!qe->optslinked)
        return;
    qe->opts = static_cast<unsigned char*>(zek_realloc(qe->opts, qe->optslen));
    qe->optslinked = 0;
}
