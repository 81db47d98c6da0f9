/*
 * These helpers create, fill, copy and release the address and report structures used for delivery
 * reports. A typed address pairs a text buffer with two numbers, where -1 stands for none; its
 * setter for a queue entry borrows the text and hands it to the plain address function, which
 * writes the options. A report starts zeroed with its buffers ready for use and is released as one
 * unit.
 */
#include "routing/dlrtype.h"

#include "base/log.h"
#include "base/mem.h"

namespace {

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

}  // namespace

int dlr_permanentstatus(int status)
{
    // A status not listed here, including an unknown one, counts as not permanent.
    switch (status) {
    case XLP_STATUS_DELIVERED:
    case XLP_STATUS_FAILED:
    case XLP_STATUS_DELETED:
    case XLP_STATUS_EXPIRED:
    case XLP_STATUS_REJECTED:
    case XLP_STATUS_CANCELED:
    case XLP_STATUS_ORPHANED:
        return 1;
    default:
        return 0;
    }
}

const char* dlr_get_zek_id(const QE* qe) { return qe_id_s(qe); }

void dlr_address_set_qe(dlr_address_t ta, QE* qe, int key)
{
    if (empty(ta.address))
        return;
    qe_option_replace(qe, key, ta.address);
    if (key == QE_KEY_SOURCEADDR) {
        // The numbers follow the text into the entry; for another key the text alone is stored.
        qe_option_replaceint(qe, QE_KEY_SOURCEADDRTON, ta.ton);
        qe_option_replaceint(qe, QE_KEY_SOURCEADDRNPI, ta.npi);
    } else if (key == QE_KEY_DESTADDR) {
        qe_option_replaceint(qe, QE_KEY_DESTADDRTON, ta.ton);
        qe_option_replaceint(qe, QE_KEY_DESTADDRNPI, ta.npi);
    }
}

typed_address_t* typed_address_create(void)
{
    auto* ta = static_cast<typed_address_t*>(zek_calloc(1, sizeof(typed_address_t)));
    // Zeroed memory would leave 0, which does not read as "none", so -1 is written explicitly.
    ta->ton = static_cast<xlp_addrton_t>(-1);
    ta->npi = static_cast<xlp_addrnpi_t>(-1);
    vbuf_init0(&ta->address);
    return ta;
}

void typed_address_free(typed_address_t* ta)
{
    if (ta == nullptr)
        return;
    vbuf_freeptr(&ta->address);
    zek_free(ta);
}

void typed_address_set(typed_address_t* ta, const char* text, int ton, int npi)
{
    if (ta == nullptr)
        return;
    xlog(LOG_DEBUG2, "%s: save address `%s' ton %d npi %d\n", __func__, text != nullptr ? text : "", ton, npi);
    vbuf_init(&ta->address);
    if (text != nullptr)
        vbuf_append(&ta->address, text);
    ta->ton = static_cast<xlp_addrton_t>(ton);
    ta->npi = static_cast<xlp_addrnpi_t>(npi);
}

void typed_address_set_qe(const typed_address_t* ta, QE* qe, int key)
{
    if (ta == nullptr)
        return;
    dlr_address_set_qe(dlr_address_t{vbuf_tostring(&ta->address), ta->ton, ta->npi}, qe, key);
}

dlrinfo_t* dlrinfo_create(void)
{
    auto* info = static_cast<dlrinfo_t*>(zek_calloc(1, sizeof(dlrinfo_t)));
    info->bufferedstatus = -1;
    info->network_error = -1;
    info->npdus = -1;
    // dlrinfo_free walks the same buffers, so a buffer added to the structure belongs in both
    // lists.
    for (vbuf_t* b : {&info->keyword, &info->err, &info->infotext, &info->mcc, &info->mnc, &info->msc, &info->imsi,
                      &info->sourceaddr, &info->destaddr, &info->statustext, &info->service_type, &info->part_id})
        vbuf_init0(b);
    return info;
}

void dlrinfo_free(dlrinfo_t* info)
{
    if (info == nullptr)
        return;
    for (vbuf_t* b : {&info->keyword, &info->err, &info->infotext, &info->mcc, &info->mnc, &info->msc, &info->imsi,
                      &info->sourceaddr, &info->destaddr, &info->statustext, &info->service_type, &info->part_id})
        vbuf_freeptr(b);
    // Code that keeps proxydata has to clear this pointer first, or the data is freed here.
    zek_free(info->proxydata);
    zek_free(info);
}
