// An SMPP client of the npm package "smpp" that sends a burst: connects to
// 127.0.0.1 on the port of argv[2], binds as transceiver with system_id
// argv[3] and password argv[4], then sends argv[5] submit_sm at once,
// without waiting for answers, with the texts "m1", "m2", ... and
// registered_delivery argv[6]. Prints one line per answer:
// "answer submit_sm_resp <status> <message_id or ->", one per receipt
// (deliver_sm), which it acknowledges:
// "receipt esm_class=<n> message_state=<n> id=<receipted_message_id>";
// once every message is answered and, with registered_delivery 1, every
// receipt arrived, it unbinds and prints "done".
'use strict';
const smpp = require('smpp');

const port = Number(process.argv[2]);
const total = Number(process.argv[5]);
const registered = Number(process.argv[6] || 0);
const session = smpp.connect({ host: '127.0.0.1', port: port });
let answered = 0;
let receipts = 0;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 45000).unref();
session.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });

function finish() {
    if (answered < total || (registered === 1 && receipts < total))
        return;
    session.unbind(() => {
        console.log('done');
        session.destroy();
    });
}

session.on('deliver_sm', (pdu) => {
    const id = pdu.receipted_message_id === undefined ? '-' : pdu.receipted_message_id;
    console.log('receipt esm_class=' + pdu.esm_class + ' message_state=' + pdu.message_state + ' id=' + id);
    session.send(pdu.response());
    receipts++;
    finish();
});

session.on('connect', () => {
    session.bind_transceiver({ system_id: process.argv[3], password: process.argv[4] }, (pdu) => {
        console.log('answer ' + pdu.command + ' ' + pdu.command_status + ' -');
        if (pdu.command_status !== 0)
            process.exit(1);
        for (let i = 1; i <= total; i++) {
            const params = { source_addr: '4612345', destination_addr: '46700' + String(i).padStart(5, '0'),
                short_message: 'm' + i, registered_delivery: registered };
            session.submit_sm(params, (resp) => {
                const id = resp.message_id === undefined || resp.message_id === '' ? '-' : resp.message_id;
                console.log('answer submit_sm_resp ' + resp.command_status + ' ' + id);
                answered++;
                finish();
            });
        }
    });
});
