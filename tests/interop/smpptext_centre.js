// A message centre of the npm package "smpp" that reads the text of what
// it is sent with the package's own decoders (GSM 03.38, Latin-1, UCS-2):
// listens on a loopback port it prints as "port <n>", accepts every bind,
// answers each submit_sm with status 0 and, once every part of a message
// has come (concatenated by user data header or sar_ TLVs), prints
// "got text dest=<addr> dc=<data_coding> parts=<n> utf8=<hex of the
// decoded text in UTF-8>".
'use strict';
const smpp = require('smpp');

setTimeout(() => { console.log('timeout'); process.exit(2); }, 120000).unref();

// The octets as they came: the parts are joined before decoding, so that
// a character cut between two parts is read whole.
const filter = smpp.PDU.prototype._filter;
smpp.PDU.prototype._filter = function(func) {
    if (func !== 'decode')
        filter.call(this, func);
};

const names = { 0: 'ASCII', 1: 'ASCII', 3: 'LATIN1', 8: 'UCS2' };
const pending = new Map();
let count = 0;

// The concatenation reference, total and sequence of a part; a lone part
// has total 1.
function concat(pdu, sm, udhlen) {
    if (pdu.sar_msg_ref_num !== undefined)
        return { ref: 'sar' + pdu.sar_msg_ref_num, total: pdu.sar_total_segments, seq: pdu.sar_segment_seqnum };
    for (let i = 1; i + 1 < udhlen;) {
        const iei = sm[i], len = sm[i + 1], v = sm.subarray(i + 2, i + 2 + len);
        if (iei === 0x00 && len === 3)
            return { ref: 'u' + v[0], total: v[1], seq: v[2] };
        if (iei === 0x08 && len === 4)
            return { ref: 'u' + ((v[0] << 8) | v[1]), total: v[2], seq: v[3] };
        i += 2 + len;
    }
    return { ref: 'single' + (++count), total: 1, seq: 1 };
}

function take(pdu) {
    const payload = pdu.message_payload !== undefined && pdu.message_payload.length !== 0;
    const sm = Buffer.from(payload ? pdu.message_payload : pdu.short_message || []);
    const udhlen = (pdu.esm_class & 0x40) !== 0 && sm.length !== 0 ? sm[0] + 1 : 0;
    const c = concat(pdu, sm, udhlen);
    const key = pdu.destination_addr + '/' + c.ref;
    const parts = pending.get(key) || [];
    parts[c.seq - 1] = sm.subarray(udhlen);
    pending.set(key, parts);
    if (parts.filter((p) => p !== undefined).length < c.total)
        return;
    pending.delete(key);
    const dc = pdu.data_coding;
    const name = names[dc & 0x0F];
    const text = name ? smpp.encodings[name].decode(Buffer.concat(parts)) : '';
    console.log('got text dest=' + pdu.destination_addr + ' dc=' + dc + ' parts=' + c.total + ' utf8=' +
        Buffer.from(text, 'utf8').toString('hex'));
}

const server = smpp.createServer((session) => {
    session.on('bind_transmitter', (pdu) => session.send(pdu.response()));
    session.on('bind_transceiver', (pdu) => session.send(pdu.response()));
    session.on('bind_receiver', (pdu) => session.send(pdu.response()));
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => { session.send(pdu.response()); session.close(); });
    session.on('submit_sm', (pdu) => {
        session.send(pdu.response({ message_id: 'T' + (++count) }));
        take(pdu);
    });
    session.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
