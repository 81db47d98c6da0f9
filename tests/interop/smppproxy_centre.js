// A message centre of the npm package "smpp" behind a bind proxy: listens
// on a loopback port it prints as "port <n>" and prints what it sees as
// lines:
//   "bind <command> system_id=<id> password=<pw>" for each bind, answered
//   with the status of argv[2] (a number);
//   "got submit_sm id=C<n> session=<k> udh=<hex or -> text=<hex>" for each
//   submit_sm (sessions numbered from 1 as they connect),
//   answered with the next status of the comma list argv[3] (0 after its
//   end) and, on status 0, the message id "C<n>";
//   "receipt sent C<n>" after it sent, for an accepted submit_sm with
//   registered_delivery set, a receipt (deliver_sm, esm_class 4) for it,
//   "receipt answered <status>" when that receipt is answered;
//   "unbind at <ms since the epoch>" when a session unbinds, before its
//   answer.
'use strict';
const smpp = require('smpp');

const bindStatus = Number(process.argv[2] || 0);
const submitStatuses = (process.argv[3] || '').split(',').filter((s) => s !== '').map(Number);
let count = 0;
let sessions = 0;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();

function hex(buffer) {
    return buffer === undefined || buffer.length === 0 ? '-' : Buffer.from(buffer).toString('hex');
}

function show(pdu, id, number) {
    const sm = pdu.short_message;
    let udh;
    let text = Buffer.alloc(0);
    if (Buffer.isBuffer(sm))
        text = sm;
    else if (typeof sm === 'string')
        text = Buffer.from(sm, 'latin1');
    else if (sm !== undefined) {
        udh = sm.udh === undefined ? undefined : Buffer.concat(sm.udh.map((e) => Buffer.from(e)));
        text = Buffer.isBuffer(sm.message) ? sm.message : Buffer.from(String(sm.message || ''), 'latin1');
    }
    console.log(['got', pdu.command, 'id=' + id, 'session=' + number, 'udh=' + hex(udh), 'text=' + hex(text)].join(' '));
}

function receipt(session, pdu, id) {
    const text = 'id:' + id + ' sub:001 dlvrd:001 submit date:2612131200 done date:2612131201 stat:DELIVRD err:000 text:';
    session.deliver_sm({
        source_addr: pdu.destination_addr, destination_addr: pdu.source_addr, esm_class: 4,
        short_message: text, receipted_message_id: id, message_state: 2,
    }, (resp) => console.log('receipt answered ' + resp.command_status));
    console.log('receipt sent ' + id);
}

const server = smpp.createServer((session) => {
    const number = ++sessions;
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => {
            console.log('bind ' + cmd + ' system_id=' + pdu.system_id + ' password=' + pdu.password);
            session.send(pdu.response({ command_status: bindStatus, system_id: 'npmsmsc' }));
        });
    }
    session.on('submit_sm', (pdu) => {
        const status = submitStatuses.length > 0 ? submitStatuses.shift() : 0;
        const id = 'C' + (++count);
        show(pdu, id, number);
        if (status !== 0) {
            session.send(pdu.response({ command_status: status }));
            return;
        }
        session.send(pdu.response({ message_id: id }));
        if (pdu.registered_delivery)
            receipt(session, pdu, id);
    });
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => {
        console.log('unbind at ' + Date.now());
        session.send(pdu.response(), () => session.close());
    });
    session.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
