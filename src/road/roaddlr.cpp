#include "road/roaddlr.h"

#include <climits>

#include "connector/cclog.h"
#include "road/roadreport.h"

namespace {

/* Keys read here that the entry keeps in its holder. */
constexpr int kKeyXPriority = 147;
constexpr int kKeyOriginalDlr = 228;

bool proxies_raw(connectorchild_t* cc) { return (cc_getproxyflags(cc) & PROXY_FLAG_RAW) != 0; }

bool has_flag(connector_t* connector, int index, int bit)
{
    return (connector_getflags(connector, index) & bit) != 0;
}

bool is_report_type(const QE* qe)
{
    int msgtype = qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NOT_SET);
    return msgtype == XLP_MSGTYPE_DLR || msgtype == XLP_MSGTYPE_DELETE || msgtype == XLP_MSGTYPE_DELETE_RESP;
}

/* The received wish before clamping. */
int received_wish(const connector_t* c, int dlr)
{
    if (c == nullptr || c->force_dlr_in < 0)
        return dlr != -1 ? dlr : (c != nullptr ? c->default_dlr_in : 0);
    bool real_request = dlr > 0 && (dlr & DLR_FAKE) == 0;
    if ((c->force_dlr_in & DLR_FAKE) && real_request)
        return dlr;
    return c->force_dlr_in;
}

}  // namespace

int connector_should_create_dlr2(connectorchild_t* cc, int dlr)
{
    if (cc == nullptr || proxies_raw(cc))
        return 0;
    int wish = received_wish(cc->connector, dlr);
    if (wish < 0)
        wish = 0;
    CCLOG_DLR(cc, LOG_DEBUG, "dlr value %d\n", wish);
    return wish;
}

int connector_should_create_dlr(connectorchild_t* cc, QE* qe)
{
    if (qe == nullptr)
        return 0;
    int wish = connector_should_create_dlr2(cc, qe_option_getint(qe, QE_KEY_DLR, -1));
    if (wish > 0)
        qe_option_replaceint(qe, QE_KEY_DLR, wish);
    else
        qe_option_delete(qe, QE_KEY_DLR);
    return wish;
}

int connector_getdlrvalue(connectorchild_t* cc, QE* qe, int* forced)
{
    if (forced != nullptr)
        *forced = 0;
    if (cc == nullptr || qe == nullptr || qe_option_get(qe, kKeyOriginalDlr) != nullptr)
        return 0;
    connector_t* c = cc->connector;
    if (c != nullptr && c->force_dlr_out >= 0) {
        if (forced != nullptr)
            *forced = 1;
        CCLOG_DLR(cc, LOG_DEBUG2, "force dlr %d\n", c->force_dlr_out);
        return c->force_dlr_out;
    }
    int value = qe_option_getint(qe, QE_KEY_DLR, -1);
    if (value == -1) {
        value = c != nullptr ? c->default_dlr_out : 0;
        CCLOG_DLR(cc, LOG_DEBUG2, "using default dlr %d\n", value);
    } else {
        CCLOG_DLR(cc, LOG_DEBUG2, "using QE->dlr %d\n", value);
    }
    return value;
}

int connector_dlrvalue(connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr)
{
    if (cc == nullptr || qe == nullptr || proxies_raw(cc) || is_report_type(qe))
        return 0;
    int forced = 0;
    int value = connector_getdlrvalue(cc, qe, &forced);
    if (value <= 0)
        return 0;
    connector_t* c = cc->connector;
    if ((value & DLR_FAKE) && has_flag(c, 1, CONNECTOR_FLAGBIT_SUPPRESS_FAKE_DLR)) {
        CCLOG_DLR(cc, LOG_DEBUG2, "ignore fake dlr value %d\n", value);
        return 0;
    }
    /* Without a report from the centre no answer of this send writes the
     * record: the road writes what the send stamped on it at once. */
    bool asked = forced || has_flag(c, 1, CONNECTOR_FLAGBIT_DLR_SUPPORT) || has_flag(c, 0, CONNECTOR_FLAGBIT_NODLR);
    road_entry_submitted(cc, qe, sourceaddr, destaddr, asked ? 1 : 0);
    return asked ? value : 0;
}

int connector_generate_dlr(connector_t* connector, QE* qe, int status)
{
    if (connector == nullptr)
        return 1;
    if (has_flag(connector, 1, CONNECTOR_FLAGBIT_DLR_SUPPORT) && qe_statusok(status))
        return 0;
    if (has_flag(connector, 0, CONNECTOR_FLAGBIT_NODLR))
        return 0;
    if (qe != nullptr && (qe->flags & QE_FLAG_INSTANCE))
        return 0;
    return 1;
}

int connector_getpriovalue(connectorchild_t* cc, QE* qe, int low, int high)
{
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    int forced = connector_foption_getint(c, QE_KEY_PRIORITY, -1);
    if (forced != -1)
        return forced;
    int xpriority = qe != nullptr ? qe_option_getint(qe, kKeyXPriority, -1) : -1;
    if (xpriority != -1)
        return xpriority;
    return qe != nullptr && qe_option_getint(qe, QE_KEY_PRIORITY, 0) == 1 ? high : low;
}

int connector_getprotocolid(connector_t* connector, QE* qe, int defval)
{
    return connector_fqeoption_getint(connector, qe, QE_KEY_PROTOCOLID, defval);
}

const char* connector_getprotocolid_string(connector_t* connector, QE* qe, int* len)
{
    return connector_fqeoption_get2(connector, qe, QE_KEY_PROTOCOLID, len);
}

int connector_dlrsupport(connector_t* connector)
{
    if (connector == nullptr)
        return 0;
    switch (connector->protocol) {
    case PROTOCOL_NONE:
        return 1;
    case PROTOCOL_XLP:
    case PROTOCOL_HTTP:
    case PROTOCOL_OIS:
    case PROTOCOL_GSM:
    case PROTOCOL_EBE:
    case PROTOCOL_FAX:
        return 0;
    case PROTOCOL_SMTP:
        return (connector_getflags(connector, 0) & CONNECTOR_FLAGBIT_DSN) != 0 ? 1 : 0;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
        return connector->type == CONNECTOR_TYPE_INCOMING ? 0 : 1;
    default:
        return 1;
    }
}

int connector_get_vp(connector_t* connector, QE* qe)
{
    int vp = qe_option_getint(qe, QE_KEY_VP, INT_MIN);
    if (connector != nullptr && connector->max_vp >= 0 && vp > connector->max_vp)
        vp = connector->max_vp;
    return vp;
}
