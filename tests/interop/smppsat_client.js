// An SMPP client of the npm package "smpp" in a conversation through a
// source-address pool: connects to 127.0.0.1 on the port of argv[2],
// binds as transceiver with system_id argv[3] and password argv[4],
// submits one message from argv[5] to argv[6] with text argv[7], then
// waits for one deliver_sm, printing "answer <command> <status>" per
// answer and "deliver src=<addr> dest=<addr> text=<text>" for the
// deliver_sm (answered with status 0), and unbinds.
'use strict';
const smpp = require('smpp');

const [port, user, password, source, dest, text] = process.argv.slice(2);
const session = smpp.connect({ host: '127.0.0.1', port: Number(port) });
setTimeout(() => { console.log('timeout'); process.exit(2); }, 300000).unref();

session.on('error', (e) => {
    console.log('error ' + e.message);
    process.exit(1);
});
session.on('close', () => process.exit(0));
session.on('deliver_sm', (pdu) => {
    const sm = pdu.short_message && pdu.short_message.message !== undefined
        ? pdu.short_message.message : String(pdu.short_message || '');
    console.log(['deliver', 'src=' + pdu.source_addr, 'dest=' + pdu.destination_addr, 'text=' + sm].join(' '));
    session.send(pdu.response(), () => session.unbind({}, () => session.destroy()));
});
session.on('connect', () => {
    session.bind_transceiver({ system_id: user, password: password }, (pdu) => {
        console.log('answer bind_transceiver_resp ' + pdu.command_status);
        if (pdu.command_status !== 0)
            process.exit(1);
        session.submit_sm({ source_addr: source, destination_addr: dest, short_message: text }, (resp) => {
            console.log('answer submit_sm_resp ' + resp.command_status);
        });
    });
});
