// An SMPP client of the npm package "smpp" that submits messages: connects
// to 127.0.0.1 on the port of argv[2], binds as transceiver with system_id
// argv[3] and password argv[4], sends the submit_sm parameters of the JSON
// array argv[5] one after the other and prints one line per answer:
// "answer <command> <status> <message_id or ->"; then unbinds and prints
// "unbound at <ms since the epoch>" and "done". With a count in argv[6] it
// first waits for that many deliver_sm, answering each and printing
// "deliver_sm esm_class=<n> text=<text>".
'use strict';
const smpp = require('smpp');

const port = Number(process.argv[2]);
const messages = JSON.parse(process.argv[5]);
const session = smpp.connect({ host: '127.0.0.1', port: port });
setTimeout(() => { console.log('timeout'); process.exit(2); }, 30000).unref();
session.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });

function answer(pdu) {
    const id = pdu.message_id === undefined || pdu.message_id === '' ? '-' : pdu.message_id;
    console.log('answer ' + pdu.command + ' ' + pdu.command_status + ' ' + id);
}

const awaited = Number(process.argv[6] || 0);
let delivered = 0;
let sent = false;
let unbinding = false;

function finish() {
    if (!sent || delivered < awaited || unbinding)
        return;
    unbinding = true;
    session.unbind(() => {
        console.log('unbound at ' + Date.now());
        console.log('done');
        session.destroy();
    });
}

session.on('deliver_sm', (pdu) => {
    const sm = pdu.short_message;
    const text = sm === undefined ? '' : (Buffer.isBuffer(sm) ? sm.toString('latin1')
        : (typeof sm === 'string' ? sm : String(sm.message)));
    console.log('deliver_sm esm_class=' + pdu.esm_class + ' text=' + text);
    session.send(pdu.response());
    delivered++;
    finish();
});

function next(i) {
    if (i === messages.length) {
        sent = true;
        finish();
        return;
    }
    const params = messages[i];
    if (params.short_message_hex !== undefined) {
        params.short_message = Buffer.from(params.short_message_hex, 'hex');
        delete params.short_message_hex;
    }
    session.submit_sm(params, (pdu) => {
        answer(pdu);
        next(i + 1);
    });
}

session.on('connect', () => {
    session.bind_transceiver({ system_id: process.argv[3], password: process.argv[4] }, (pdu) => {
        answer(pdu);
        if (pdu.command_status !== 0)
            process.exit(1);
        next(0);
    });
});
