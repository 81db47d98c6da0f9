/* The SMPP session's own part: the driver's operation table and set-up,
 * the map that tells a UCP partner's error in SMPP, and the read slot
 * (with the answers to a PDU that cannot be framed or parsed). */
#include "smsc/smpp/smppsession.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/cclog.h"
#include "connector/connectorsend.h"
#include "model/map.h"
#include "road/roadaftersend.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppreceipts.h"
#include "smsc/smscio.h"

namespace {

/* Built-in rows of the UCP-to-SMPP map: UCP codes first..last give the
 * SMPP status. */
struct UcpRange {
    int first;
    int last;
    int smpp;
};
constexpr UcpRange kUcpToSmpp[] = {
    {1, 1, 8},     {2, 2, 255},   {3, 4, 3},     {5, 5, 100},   {6, 6, 11},    {7, 7, 13},
    {8, 11, 255},  {12, 13, 6},   {14, 21, 255}, {22, 22, 98},  {23, 23, 21},  {24, 24, 194},
    {25, 25, 255}, {26, 26, 21},  {27, 27, 12},  {28, 30, 255}, {31, 32, 21},  {33, 38, 255},
    {103, 103, 21}, {104, 104, 20},
};

std::string remote_ip(connectorchild_t* cc)
{
    mutex_guard guard(cc->userlock);
    return cc->remoteip != nullptr ? cc->remoteip : "";
}

/* command_length out of range: the body was not read, so nothing after
 * it can be framed. The generic_nack is written before the connection is
 * given up, so the peer learns why. */
int framing_lost(connectorchild_t* cc, const smpp_op_t* op)
{
    CCLOG(cc, LOG_ERROR, "framing lost: command_length %u from %s\n",
            static_cast<unsigned int>(op->header.datalen + SMPP_HEADER_SIZE), remote_ip(cc).c_str());
    smpp_header_t nack = {0, SMPP_GENERIC_NACK, SMPP_STATUS_INVCMDLEN, op->header.trn};
    smpp_pdudump(cc, &nack, nullptr, 0);
    vbuf_t out;
    vbuf_init3(&out, SMPP_HEADER_SIZE + 1, 0);
    smpp_build_generic_nack(&out, op->header.trn, SMPP_STATUS_INVCMDLEN);
    smsc_write_now(cc, out.ptr, static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return SMPP_READ_CLOSED;
}

/* A body that does not parse: a request gets its own response with the
 * parser's status, nothing is taken; a response is dropped. */
int bad_body(connectorthread_t* ct, const smpp_op_t* op)
{
    if (!smpp_is_request(op->header.command_id))
        return SMPP_READ_TIMEOUT;
    smpp_local_op<SMPP_SMALL_STORAGE> resp;
    smpp_init_response(op, &resp.op, op->parse_status);
    return smpp_push_record(ct, &resp.op, nullptr);
}

/* The SMPP driver's operations; transactions are not numbered per
 * instance, so the transaction slots stay empty. */
constexpr protodriver_t smpp_driver = [] {
    protodriver_t d = {};
    d.func_keepalive = smpp_op_enquire_link;
    d.func_login = smpp_login;
    d.func_logout = smpp_logout;
    d.func_pollreceive = smpp_keepalive;
    d.func_readoperation = smpp_readop;
    d.func_send = smpp_send;
    d.func_update_id = smpp_update_id;
    d.func_update_retries = smpp_update_retries;
    return d;
}();

}  // namespace

void smpp_connector_defaults(connector_t* connector)
{
    connector->supported_output_encodings = 0x31;
    connector->smpp_ussd_service_op = -1;
    connector->smpp_key_for_mnc = 0;
    connector->smpp_key_for_mcc = 0;
    connector->smpp_key_for_mncmcc = 0;
    connector->smpp_key_for_msc = 0;
    connector->smpp_key_for_imsi = 0;
}

int smpp_connector_settings(connector_t* connector)
{
    connector->interfaceversion = 34;
    addressinfo_t& dest = connector->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_DEST][ADDRESSINFO_OUT];
    dest.ton = static_cast<xlp_addrton_t>(1);
    dest.npi = static_cast<xlp_addrnpi_t>(1);
    connector->flags2 |= CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_OUT;
    return 0;
}

int smpp_func_setup(connector_t* connector)
{
    if (smsc_driver_setup(connector, &smpp_driver) != 0)
        return -1;
    smpp_initialize_regexps();
    populate_ucp_to_smpp_map(connector);
    return 0;
}

void populate_ucp_to_smpp_map(connector_t* connector)
{
    if (connector == nullptr || connector->ucp_to_smpp_map != nullptr)
        return;
    connector->ucp_to_smpp_map = map_create(MAP_INT);
    for (const UcpRange& row : kUcpToSmpp)
        for (int code = row.first; code <= row.last; code++)
            map_add(connector->ucp_to_smpp_map, code, row.smpp);
}

int smpp_read_ucp_to_smpp_map(connector_t* connector, const char* filename)
{
    if (connector == nullptr || filename == nullptr)
        return -1;
    populate_ucp_to_smpp_map(connector);
    return map_read(connector->ucp_to_smpp_map, filename);
}

void smpp_cleanup_connector(connector_t* connector)
{
    if (connector == nullptr)
        return;
    map_free(connector->ucp_to_smpp_map);
    connector->ucp_to_smpp_map = nullptr;
}

int smpp_readop(connectorthread_t* ct, deadline_t* deadline)
{
    connectorchild_t* cc = ct->cc;
    smsc_begin_pass(ct);
    /* The reader of an outgoing instance reads into a record it can hand
     * to its receipt worker. */
    smpp_receipts_t* receipts = smpp_receipts_of(ct);
    std::optional<smpp_local_op<SMPP_RECORD_STORAGE>> local;
    smpp_op_t* op = receipts != nullptr ? smpp_receipts_record(receipts) : &local.emplace().op;
    int rc = smpp_read_operation(cc->FD, cc->nameno, cc->interfaceversion, op, deadline);
    switch (rc) {
    case SMPP_READ_OK:
        return smpp_process(ct, op);
    case SMPP_READ_BADLENGTH:
        return framing_lost(cc, op);
    case SMPP_READ_BADBODY:
        return bad_body(ct, op);
    default:
        return rc;
    }
}

