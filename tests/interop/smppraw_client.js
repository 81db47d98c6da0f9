// An SMPP client of the npm package "smpp" behind a raw-passing gateway:
// connects to 127.0.0.1 on the port of argv[2], binds as transceiver with
// system_id argv[3], password argv[4] and the interface version argv[5]
// (a number, 0x34 when missing) and prints "answer <command> <status>".
// When bound it sends enquire_link with sequence number 7777 and a
// submit_sm with sequence number 5, printing each answer as
// "answer <command> <status> seq=<n> id=<message_id or ->", waits for
// one deliver_sm ("deliver_sm seq=<n> text=<text>", answered with
// message_id "R1"), prints "done", unbinds and prints "unbound".
'use strict';
const smpp = require('smpp');

const port = Number(process.argv[2]);
const version = Number(process.argv[5] || 0x34);
const session = smpp.connect({ host: '127.0.0.1', port: port });
setTimeout(() => { console.log('timeout'); process.exit(2); }, 30000).unref();
session.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });

function answer(pdu) {
    const id = pdu.message_id === undefined || pdu.message_id === '' ? '-' : pdu.message_id;
    console.log('answer ' + pdu.command + ' ' + pdu.command_status + ' seq=' + pdu.sequence_number + ' id=' + id);
}

let answered = 0;
let delivered = false;

function finish() {
    if (answered < 2 || !delivered)
        return;
    console.log('done');
    session.unbind(() => {
        console.log('unbound');
        session.destroy();
    });
}

session.on('deliver_sm', (pdu) => {
    const sm = pdu.short_message;
    const text = sm === undefined ? '' : (Buffer.isBuffer(sm) ? sm.toString('latin1')
        : (typeof sm === 'string' ? sm : String(sm.message)));
    console.log('deliver_sm seq=' + pdu.sequence_number + ' text=' + text);
    session.send(pdu.response({ message_id: 'R1' }));
    delivered = true;
    finish();
});

session.on('connect', () => {
    session.bind_transceiver({ system_id: process.argv[3], password: process.argv[4], interface_version: version },
        (pdu) => {
            console.log('answer ' + pdu.command + ' ' + pdu.command_status);
            if (pdu.command_status !== 0) {
                session.destroy();
                return;
            }
            session.send(new smpp.PDU('enquire_link', { sequence_number: 7777 }), (resp) => {
                answer(resp);
                answered++;
                finish();
            });
            session.send(new smpp.PDU('submit_sm', {
                sequence_number: 5, source_addr: '4612345', destination_addr: '4670000001',
                registered_delivery: 1, short_message: 'raw hello',
            }), (resp) => {
                answer(resp);
                answered++;
                finish();
            });
        });
});
