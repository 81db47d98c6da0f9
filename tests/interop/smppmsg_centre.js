// A message centre of the npm package "smpp" that takes messages: listens
// on a loopback port it prints as "port <n>", accepts every bind, answers
// each submit_sm and data_sm with the message id "C<n>" (n counting from
// 1) and prints it as one line:
// "got <command> id=C<n> source=<addr> dest=<addr> esm_class=<n>
//  registered_delivery=<n> data_coding=<n> udh=<hex or -> text=<hex>
//  sar=<ref>/<total>/<seq or ->". It serves every session until stopped.
'use strict';
const smpp = require('smpp');

let count = 0;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();

function hex(buffer) {
    return buffer === undefined || buffer.length === 0 ? '-' : Buffer.from(buffer).toString('hex');
}

// The npm package hands short_message as {udh, message} or a buffer or
// text, depending on esm_class and data_coding.
function parts(pdu) {
    const sm = pdu.message_payload !== undefined && pdu.message_payload.length !== 0
        ? pdu.message_payload : pdu.short_message;
    if (sm === undefined)
        return { udh: undefined, text: Buffer.alloc(0) };
    if (Buffer.isBuffer(sm))
        return { udh: undefined, text: sm };
    if (typeof sm === 'string')
        return { udh: undefined, text: Buffer.from(sm, 'latin1') };
    const udh = sm.udh === undefined ? undefined : Buffer.concat(sm.udh.map((e) => Buffer.from(e)));
    const text = Buffer.isBuffer(sm.message) ? sm.message : Buffer.from(String(sm.message || ''), 'latin1');
    return { udh: udh, text: text };
}

function show(pdu, id) {
    const p = parts(pdu);
    const sar = pdu.sar_msg_ref_num === undefined ? '-'
        : pdu.sar_msg_ref_num + '/' + pdu.sar_total_segments + '/' + pdu.sar_segment_seqnum;
    console.log(['got', pdu.command, 'id=' + id, 'source=' + pdu.source_addr, 'dest=' + pdu.destination_addr,
        'esm_class=' + pdu.esm_class, 'registered_delivery=' + pdu.registered_delivery,
        'data_coding=' + pdu.data_coding, 'udh=' + hex(p.udh), 'text=' + hex(p.text), 'sar=' + sar].join(' '));
}

const server = smpp.createServer((session) => {
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => session.send(pdu.response({ system_id: 'npmsmsc' })));
    }
    for (const cmd of ['submit_sm', 'data_sm']) {
        session.on(cmd, (pdu) => {
            const id = 'C' + (++count);
            show(pdu, id);
            session.send(pdu.response({ message_id: id }));
        });
    }
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response(), () => session.close()));
    session.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
