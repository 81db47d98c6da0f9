// An SMPP client of the npm package "smpp" that writes texts with the
// package's own encoders (GSM 03.38, Latin-1, UCS-2): connects to
// 127.0.0.1 on the port of argv[2], binds as transmitter with system_id
// argv[3] and password argv[4] and submits each message of the JSON list
// of argv[5], {"dest": <addr>, "dc": <0, 3 or 8>, "utf8": <hex of the
// text in UTF-8>}, one after the other; a text longer than a short message
// goes in message_payload. Prints "answer <dest> <command_status>" per
// answer and "done" when every message is answered.
'use strict';
const smpp = require('smpp');

const port = Number(process.argv[2]);
const messages = JSON.parse(process.argv[5]);
const names = { 0: 'ASCII', 3: 'LATIN1', 8: 'UCS2' };
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();

const session = smpp.connect({ host: '127.0.0.1', port: port });
session.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });

function submit(i) {
    if (i === messages.length) {
        console.log('done');
        session.unbind(() => process.exit(0));
        return;
    }
    const m = messages[i];
    const text = Buffer.from(m.utf8, 'hex').toString('utf8');
    const octets = smpp.encodings[names[m.dc]].encode(text);
    const params = { source_addr: '4612345', destination_addr: m.dest, data_coding: m.dc };
    if (octets.length > 254)
        params.message_payload = octets;
    else
        params.short_message = octets;
    session.submit_sm(params, (pdu) => {
        console.log('answer ' + m.dest + ' ' + pdu.command_status);
        submit(i + 1);
    });
}

session.bind_transmitter({ system_id: process.argv[3], password: process.argv[4] }, (pdu) => {
    if (pdu.command_status !== 0) {
        console.log('bind ' + pdu.command_status);
        process.exit(1);
    }
    submit(0);
});
